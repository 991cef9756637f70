#pragma once
// The machine's memory, for refusing buffers that cannot be backed. Linux
// hands out address space it does not have and later kills the process that
// touches it; a request larger than the machine's memory is refused up front
// instead, as the allocator would on a system that does not overcommit.

namespace nimbrel {

// Bytes of memory the machine has, or 0 when it cannot tell.
double physical_memory_bytes();

// std::bad_alloc when `bytes` is not below the machine's memory (nothing is
// refused where the size is unknown).
void check_fits_memory(double bytes);

}  // namespace nimbrel
