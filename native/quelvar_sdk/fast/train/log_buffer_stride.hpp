// Stride arithmetic of the adaptive log buffer on machine integers.
//
// The buffer's steps and stride are Python integers of any size; these helpers
// answer the common case, where both fit in 64 bits, without touching Python
// objects. Each returns std::nullopt when the 64-bit answer would be wrong, and
// the caller then falls back to Python's own integer arithmetic.
#pragma once

#include <cstdint>
#include <optional>

namespace quelvar::log_buffer {

/// Whether `step` lies on the grid of `stride`, as Python's `step % stride == 0`.
/// Unknown for a zero stride (Python raises) and for -1, where C++ division of the
/// smallest integer overflows.
inline std::optional<bool> on_stride(std::int64_t step, std::int64_t stride) {
    if (stride == 0 || stride == -1) return std::nullopt;
    return step % stride == 0;
}

/// The ceiling of `size / capacity` for a positive capacity and a size of zero or
/// more; unknown otherwise (Python's floor division decides the other signs).
inline std::optional<std::int64_t> ceil_ratio(std::int64_t size, std::int64_t capacity) {
    if (capacity <= 0 || size < 0) return std::nullopt;
    return size / capacity + (size % capacity != 0 ? 1 : 0);
}

/// `stride * ratio`, unknown when the product leaves 64 bits.
inline std::optional<std::int64_t> grow_stride(std::int64_t stride, std::int64_t ratio) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(stride, ratio, &product)) return std::nullopt;
    return product;
}

}  // namespace quelvar::log_buffer
