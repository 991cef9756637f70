#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace nimbrel {

// For scratch of one value per neighbour pair, which a cutoff far beyond the
// cell makes hundreds of megabytes: zeroing it at once would keep a cancel
// waiting, so it grows in steps of 8 MB of doubles with `stop` read between.
// Only for scratch whose old values are never read (every pass writes it
// before it reads), so scratch that must grow is given up instead of copied,
// and it never shrinks. False once `stop` holds.
template <class T, class Stop>
bool grow_scratch(std::vector<T>& v, std::size_t n, Stop&& stop) {
    constexpr std::size_t kStep = std::size_t(1) << 20;
    if (v.size() >= n) return true;
    if (v.capacity() < n) {
        std::vector<T>().swap(v);
        v.reserve(n);
    }
    while (v.size() < n) {
        if (stop()) return false;
        v.resize(std::min(n, v.size() + kStep));
    }
    return true;
}

}  // namespace nimbrel
