/*
 * Reads the machine's physical memory once through sysconf and throws std::bad_alloc for any
 * request that would not fit below it.
 */
#include "core/memory.hpp"

#include <unistd.h>

#include <new>

namespace nimbrel {

double physical_memory_bytes() {
    static const double bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page_size > 0 ? static_cast<double>(pages) * static_cast<double>(page_size)
                                          : 0.0;
    }();
    return bytes;
}

void check_fits_memory(double bytes) {
    const double physical = physical_memory_bytes();
    // The negated comparison refuses a NaN size as well.
    if (physical > 0.0 && !(bytes < physical)) throw std::bad_alloc();
}

}  // namespace nimbrel
