// Sizes computed from a caller's counts: checked for overflow and against the
// machine's memory before anything is allocated or drawn, so that an
// impossible request fails as MemoryError or OverflowError up front.
// Pure C++, no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <unistd.h>

namespace quelvar::sizes {

/// `a * b`, false when it overflows.
inline bool multiply(std::size_t a, std::size_t b, std::size_t &product) {
    return !__builtin_mul_overflow(a, b, &product);
}

/// `a + b`, false when it overflows.
inline bool add(std::size_t a, std::size_t b, std::size_t &sum) { return !__builtin_add_overflow(a, b, &sum); }

/// The machine's physical memory in bytes; the largest size when unknown.
inline std::size_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    std::size_t bytes;
    if (pages <= 0 || page_size <= 0 ||
        !multiply(static_cast<std::size_t>(pages), static_cast<std::size_t>(page_size), bytes))
        return std::numeric_limits<std::size_t>::max();
    return bytes;
}

/// True when `count` items of `item_bytes` each could be held in memory at once.
inline bool fits_in_memory(std::size_t count, std::size_t item_bytes) {
    std::size_t bytes;
    return multiply(count, item_bytes, bytes) && bytes <= physical_memory();
}

}  // namespace quelvar::sizes
