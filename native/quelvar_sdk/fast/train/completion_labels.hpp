// Completion-only labels on a plain row-major buffer of token ids: everything up
// to the end of the first response template is ignored, a row without the
// template is ignored whole, and padding never trains.
//
// Needs no Python object, so the collator runs it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelvar::completion_labels {

/// Where the first complete occurrence of `template_ids` starts in `row`, or -1.
/// A template cut off by the end of the row is no occurrence.
template <typename Id>
std::ptrdiff_t first_occurrence(const Id *row, std::size_t length, const std::int64_t *template_ids,
                                std::size_t template_length) {
    if (template_length == 0 || template_length > length) return -1;
    const std::int64_t first = template_ids[0];
    const std::size_t last_start = length - template_length;
    for (std::size_t start = 0; start <= last_start; ++start) {
        if (static_cast<std::int64_t>(row[start]) != first) continue;
        std::size_t matched = 1;
        while (matched < template_length &&
               static_cast<std::int64_t>(row[start + matched]) == template_ids[matched]) {
            ++matched;
        }
        if (matched == template_length) return static_cast<std::ptrdiff_t>(start);
    }
    return -1;
}

/// Masks `labels` (rows x length, row-major) in place and returns, per row, the
/// end of its first template occurrence, or -1 for a row without one (now all
/// `ignore_index`). When `attention_mask` is given (same shape), every position
/// whose mask is 0 is set to `ignore_index` after the template masking.
template <typename Id, typename Mask>
std::vector<std::ptrdiff_t> mask_completion_labels(Id *labels, std::size_t rows, std::size_t length,
                                                   const std::int64_t *template_ids,
                                                   std::size_t template_length, Id ignore_index,
                                                   const Mask *attention_mask) {
    std::vector<std::ptrdiff_t> ends(rows, -1);
    for (std::size_t row_index = 0; row_index < rows; ++row_index) {
        Id *row = labels + row_index * length;
        const std::ptrdiff_t start = first_occurrence(row, length, template_ids, template_length);
        const std::size_t masked_prefix =
            start < 0 ? length : static_cast<std::size_t>(start) + template_length;
        if (start >= 0) ends[row_index] = static_cast<std::ptrdiff_t>(masked_prefix);
        for (std::size_t position = 0; position < masked_prefix; ++position) row[position] = ignore_index;
        if (attention_mask != nullptr) {
            const Mask *mask = attention_mask + row_index * length;
            for (std::size_t position = masked_prefix; position < length; ++position) {
                if (mask[position] == 0) row[position] = ignore_index;
            }
        }
    }
    return ends;
}

}  // namespace quelvar::completion_labels
