// The discrepancy estimate for many relabellings of the pooled rows against one
// kernel matrix, from the products of the kernel with the X-side label vectors.
//
// With 0/1 labels, K·lab_y = K·1 − K·lab_x, so one product per relabelling is
// enough: every term of the estimate is a labelled sum of that product, of the
// kernel's row sums or of its diagonal. The sums are taken in double precision,
// so the estimate carries only the rounding of the float32 products.
// Pure C++, no Python object.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quelvar::vantic {

/// What every relabelling shares: the kernel's row sums and diagonal.
struct KernelSums {
    std::vector<double> row_sums;  ///< (K·1)_i
    std::vector<double> diagonal;  ///< K_ii
    double all_row_sums = 0.0;     ///< sum of `row_sums`
    double all_diagonal = 0.0;     ///< sum of `diagonal`
};

/// Row sums and diagonal of a row-major N × N kernel.
template <typename Element>
KernelSums kernel_sums(const Element *kernel, std::size_t n) {
    KernelSums sums;
    sums.row_sums.assign(n, 0.0);
    sums.diagonal.assign(n, 0.0);
    // Each row's sum is one chain of additions in column order; eight rows are
    // summed side by side so that eight chains advance at once.
    constexpr std::size_t together = 8;
    std::size_t i = 0;
    for (; i + together <= n; i += together) {
        double total[together] = {};
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t r = 0; r < together; ++r) total[r] += kernel[(i + r) * n + j];
        for (std::size_t r = 0; r < together; ++r) sums.row_sums[i + r] = total[r];
    }
    for (; i < n; ++i) {
        const Element *row = kernel + i * n;
        double total = 0.0;
        for (std::size_t j = 0; j < n; ++j) total += row[j];
        sums.row_sums[i] = total;
    }
    for (std::size_t k = 0; k < n; ++k) sums.diagonal[k] = kernel[k * n + k];
    for (std::size_t i = 0; i < n; ++i) {
        sums.all_row_sums += sums.row_sums[i];
        sums.all_diagonal += sums.diagonal[i];
    }
    return sums;
}

/// One relabelling's estimate. `labels` is its X-side 0/1 vector and
/// `product` = K·labels. The terms and their conditions are the estimate's:
/// a side's within term only when n(n − 1) > 0, the cross term only when both
/// sides have rows; below zero it is clamped to zero. `no_term_or_clamped` tells
/// whether the result is the plain 0.0 of the clamp or of an empty estimate.
template <typename Element>
double squared_discrepancy(const Element *labels, const Element *product, const KernelSums &sums, std::size_t n,
                           std::int64_t n_x, std::int64_t n_y, bool &no_term_or_clamped) {
    // Four interleaved partial sums per quantity, combined in a fixed order: the
    // additions no longer wait on one another, and the result stays the same
    // from run to run.
    // The lanes are held as two pairs of doubles, which the processor adds
    // pair by pair; each lane's additions are the same, in the same order.
    constexpr std::size_t lanes = 4;
    typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
    const auto pair_at = [](const auto *values) {
        typedef std::remove_cv_t<std::remove_pointer_t<decltype(values)>> Value;
        typedef Value Loaded __attribute__((vector_size(2 * sizeof(Value))));
        Loaded loaded;
        std::memcpy(&loaded, values, sizeof loaded);
        return __builtin_convertvector(loaded, Pair);
    };
    Pair within_pairs[2] = {}, total_pairs[2] = {}, row_sum_pairs[2] = {}, diagonal_pairs[2] = {};
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t at = i + 2 * half;
            const Pair label = pair_at(labels + at);
            const Pair value = pair_at(product + at);
            within_pairs[half] += label * value;
            total_pairs[half] += value;
            row_sum_pairs[half] += label * pair_at(sums.row_sums.data() + at);
            diagonal_pairs[half] += label * pair_at(sums.diagonal.data() + at);
        }
    double within[lanes], totals[lanes], row_sums[lanes], diagonal[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        within[lane] = within_pairs[lane / 2][lane % 2];
        totals[lane] = total_pairs[lane / 2][lane % 2];
        row_sums[lane] = row_sum_pairs[lane / 2][lane % 2];
        diagonal[lane] = diagonal_pairs[lane / 2][lane % 2];
    }
    for (; i < n; ++i) {
        const double label = static_cast<double>(labels[i]);
        const double value = static_cast<double>(product[i]);
        within[0] += label * value;
        totals[0] += value;
        row_sums[0] += label * sums.row_sums[i];
        diagonal[0] += label * sums.diagonal[i];
    }
    const double within_x = (within[0] + within[1]) + (within[2] + within[3]);
    const double product_total = (totals[0] + totals[1]) + (totals[2] + totals[3]);
    const double labelled_row_sums = (row_sums[0] + row_sums[1]) + (row_sums[2] + row_sums[3]);
    const double labelled_diagonal = (diagonal[0] + diagonal[1]) + (diagonal[2] + diagonal[3]);
    // lab_x·K·lab_x, lab_y·K·lab_y and lab_x·K·lab_y from K·lab_y = K·1 − K·lab_x.
    const double sum_x = within_x;
    const double sum_y = (sums.all_row_sums - labelled_row_sums) - (product_total - within_x);
    const double sum_xy = labelled_row_sums - within_x;
    const double diagonal_y = sums.all_diagonal - labelled_diagonal;

    double value = 0.0;
    bool any_term = false;
    const std::int64_t denominator_x = n_x * (n_x - 1), denominator_y = n_y * (n_y - 1);
    if (denominator_x > 0) {
        value += (sum_x - labelled_diagonal) / static_cast<double>(denominator_x);
        any_term = true;
    }
    if (denominator_y > 0) {
        value += (sum_y - diagonal_y) / static_cast<double>(denominator_y);
        any_term = true;
    }
    if (n_x > 0 && n_y > 0) {
        value -= 2.0 * sum_xy / static_cast<double>(n_x * n_y);
        any_term = true;
    }
    no_term_or_clamped = !any_term;
    if (value < 0.0) {
        value = 0.0;
        no_term_or_clamped = true;
    }
    return value;
}

}  // namespace quelvar::vantic
