// The isolation forest's trees as flat arrays: the builder that reproduces the
// Python forest node for node from the legacy generator, and the scorer that
// walks blocks of rows through every tree.
//
// A tree is stored in pre-order: node 0 is the root and every child comes after
// its parent, the left subtree before the right. Building partitions row
// indices in place instead of copying rows; the order of rows inside a node
// never matters, because a node's draws depend only on which rows reach it.
// Pure C++, no Python object.
#pragma once

#include "numpy_legacy_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quelvar::thornel {

/// A strided, read-only view of a two-dimensional array of `Element`.
template <typename Element>
struct MatrixView {
    const char *data = nullptr;     ///< address of element [0, 0]
    std::ptrdiff_t row_stride = 0;  ///< bytes from one row to the next
    std::ptrdiff_t column_stride = 0;  ///< bytes from one column to the next
    std::size_t rows = 0;           ///< number of rows
    std::size_t columns = 0;        ///< number of columns

    Element at(std::size_t row, std::size_t column) const {
        return *reinterpret_cast<const Element *>(data + static_cast<std::ptrdiff_t>(row) * row_stride +
                                                  static_cast<std::ptrdiff_t>(column) * column_stride);
    }
};

/// One tree: parallel arrays indexed by node, in pre-order.
struct FlatTree {
    std::vector<std::int64_t> split_feature;  ///< tested column, -1 at a leaf
    std::vector<double> split_value;          ///< cut point; rows below it go left
    std::vector<std::int32_t> left;           ///< index of the left child, -1 at a leaf
    std::vector<std::int32_t> right;          ///< index of the right child, -1 at a leaf
    std::vector<std::int64_t> size;           ///< training rows that reached the node
    std::vector<std::int64_t> height;         ///< the node's stored height (its depth when built here)

    std::size_t node_count() const { return size.size(); }
    bool is_leaf(std::size_t node) const { return left[node] < 0 || right[node] < 0; }

    /// Appends a node with no children yet and returns its index.
    std::int32_t add(std::int64_t feature, double value, std::int64_t rows, std::int64_t depth) {
        split_feature.push_back(feature);
        split_value.push_back(value);
        left.push_back(-1);
        right.push_back(-1);
        size.push_back(rows);
        height.push_back(depth);
        return static_cast<std::int32_t>(size.size() - 1);
    }
};

// ---------------------------------------------------------------------------
// Building

/// How a tree build ended.
enum class BuildOutcome {
    complete,          ///< the tree is whole
    range_not_finite,  ///< a node's split range was NaN or infinite: `uniform` refuses it
    out_of_memory,     ///< the builder could not allocate
};

/// The largest and smallest of some values, NaN when any value is NaN, as
/// NumPy's `max` and `min` give them.
template <typename Element>
void extremes(const Element *values, std::size_t count, Element &largest, Element &smallest) {
    Element high = values[0], low = high;
    bool saw_nan = std::isnan(high);
    for (std::size_t i = 1; i < count; ++i) {
        const Element value = values[i];
        saw_nan |= std::isnan(value);
        high = value > high ? value : high;
        low = value < low ? value : low;
    }
    if (saw_nan) high = low = std::numeric_limits<Element>::quiet_NaN();
    largest = high;
    smallest = low;
}

/// Builds one tree on `rows` (the drawn row indices, reordered in place) with
/// the generator's draws in the order the recursive builder makes them:
/// depth-first, a node's `randint` and `uniform`, then its left subtree, then
/// its right subtree. The comparison runs in `Element`, with the split value
/// rounded to `Element`, as NumPy compares an array with a Python float.
template <typename Element>
BuildOutcome build_tree(const MatrixView<Element> &matrix, std::uint32_t *rows, std::size_t row_count,
                        std::int64_t max_height, numpy_legacy_generator::MT19937 &generator, FlatTree &tree) {
    struct Pending {
        std::size_t begin, end;  ///< the node's rows in `rows`
        std::int64_t height;     ///< the node's depth
        std::int32_t parent;     ///< -1 for the root
        bool is_left;            ///< which child of `parent` it is
    };
    std::vector<Pending> stack;
    stack.push_back({0, row_count, 0, -1, false});
    // The node's column, read once from the scattered rows, then used for both
    // the extremes and the partition; it moves with `rows`.
    std::vector<Element> values(row_count);
    const auto column_count = static_cast<std::int64_t>(matrix.columns);
    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        const std::size_t count = pending.end - pending.begin;
        const auto leaf = [&] {
            return tree.add(-1, std::numeric_limits<double>::quiet_NaN(), static_cast<std::int64_t>(count),
                            pending.height);
        };
        std::int32_t node;
        if (pending.height >= max_height || count <= 1) {
            node = leaf();
        } else {
            const std::int64_t feature = numpy_legacy_generator::randint(generator, 0, column_count);
            Element *column = values.data() + pending.begin;
            for (std::size_t i = 0; i < count; ++i)
                column[i] = matrix.at(rows[pending.begin + i], static_cast<std::size_t>(feature));
            Element largest, smallest;
            extremes(column, count, largest, smallest);
            if (largest == smallest) {
                node = leaf();
            } else {
                const double low = static_cast<double>(smallest);
                const double range = static_cast<double>(largest) - low;
                if (!std::isfinite(range)) return BuildOutcome::range_not_finite;
                const double split = numpy_legacy_generator::uniform(generator, low, range);
                const Element cut = static_cast<Element>(split);
                std::uint32_t *node_rows = rows + pending.begin;
                std::size_t below = 0, above = count;
                while (true) {
                    while (below < above && column[below] < cut) ++below;
                    while (below < above && !(column[above - 1] < cut)) --above;
                    if (below >= above) break;
                    std::swap(column[below], column[above - 1]);
                    std::swap(node_rows[below], node_rows[above - 1]);
                    ++below;
                    --above;
                }
                if (below == 0 || below == count) {
                    node = leaf();
                } else {
                    node = tree.add(feature, split, static_cast<std::int64_t>(count), pending.height);
                    // Right is pushed first so that the left subtree is built, and draws, first.
                    stack.push_back({pending.begin + below, pending.end, pending.height + 1, node, false});
                    stack.push_back({pending.begin, pending.begin + below, pending.height + 1, node, true});
                }
            }
        }
        if (pending.parent >= 0) (pending.is_left ? tree.left : tree.right)[pending.parent] = node;
    }
    return BuildOutcome::complete;
}

// ---------------------------------------------------------------------------
// Scoring

/// One test of a tree prepared for scoring: the column and the split value
/// side by side, so a step reads one cache line of the tree, not two.
template <typename Element>
struct Test {
    std::int32_t feature;  ///< tested column (0 at a leaf of the linked form)
    Element split;         ///< cut point in the rows' element type; rows below it go left
};

/// A tree prepared for scoring. Shallow trees are padded to a complete binary
/// tree, so a row takes the same number of steps in every branch and needs no
/// child index: node i's children are 2i+1 and 2i+2. A leaf above the last
/// level copies its value into every padded leaf below it, so whichever way
/// the padded tests send a row, it ends with that value. Deep trees keep the
/// linked form.
struct ScoringTree {
    int levels = 0;                          ///< depth of the complete form; -1 for the linked form
    std::vector<Test<float>> tests_float;    ///< split values rounded to float32, for float32 rows
    std::vector<Test<double>> tests_double;  ///< split values as stored, for float64 rows
    std::vector<double> leaf_path;           ///< per leaf (complete form) or per node (linked form)
    std::vector<std::int32_t> left, right;   ///< linked form only
    std::int64_t largest_feature = -1;       ///< the largest column any test reads
    bool split_beyond_float32 = false;       ///< some finite split value becomes infinite in float32

    void set_test(std::size_t at, std::int64_t feature, double split) {
        tests_float[at] = {static_cast<std::int32_t>(feature), static_cast<float>(split)};
        tests_double[at] = {static_cast<std::int32_t>(feature), split};
    }
};

/// The deepest complete form worth its memory; deeper trees stay linked.
constexpr int deepest_complete_form = 10;

/// Structural depth of a tree: edges on its longest root-to-leaf walk.
inline int tree_depth(const FlatTree &tree) {
    std::vector<int> depth(tree.node_count(), 0);
    int deepest = 0;
    for (std::size_t node = 0; node < tree.node_count(); ++node) {
        deepest = std::max(deepest, depth[node]);
        if (tree.is_leaf(node)) continue;
        depth[static_cast<std::size_t>(tree.left[node])] = depth[node] + 1;
        depth[static_cast<std::size_t>(tree.right[node])] = depth[node] + 1;
    }
    return deepest;
}

/// `leaf_path[node]` is what a row that stops at `node` adds: the node's
/// stored height plus the average path length of its size.
inline ScoringTree prepare_scoring_tree(const FlatTree &tree, const std::vector<double> &leaf_path) {
    ScoringTree scoring;
    for (std::size_t node = 0; node < tree.node_count(); ++node)
        if (!tree.is_leaf(node)) {
            scoring.largest_feature = std::max(scoring.largest_feature, tree.split_feature[node]);
            const double split = tree.split_value[node];
            if (std::isfinite(split) && std::isinf(static_cast<float>(split))) scoring.split_beyond_float32 = true;
        }
    const int depth = tree_depth(tree);
    if (depth <= deepest_complete_form) {
        scoring.levels = depth;
        const std::size_t tests = (std::size_t{1} << depth) - 1;
        scoring.tests_float.assign(tests, {0, 0.0f});
        scoring.tests_double.assign(tests, {0, 0.0});
        scoring.leaf_path.assign(tests + 1, 0.0);
        // (flat node, complete-form position, level) from the root down.
        struct Place { std::int32_t node; std::size_t position; int level; };
        std::vector<Place> stack{{0, 0, 0}};
        while (!stack.empty()) {
            const Place place = stack.back();
            stack.pop_back();
            const auto node = static_cast<std::size_t>(place.node);
            if (tree.is_leaf(node)) {
                // Every padded leaf below this position: a contiguous run on the last level.
                const int below = depth - place.level;
                const std::size_t first = ((place.position + 1) << below) - 1 - tests;
                std::fill_n(scoring.leaf_path.begin() + static_cast<std::ptrdiff_t>(first), std::size_t{1} << below,
                            leaf_path[node]);
                continue;
            }
            scoring.set_test(place.position, tree.split_feature[node], tree.split_value[node]);
            stack.push_back({tree.left[node], 2 * place.position + 1, place.level + 1});
            stack.push_back({tree.right[node], 2 * place.position + 2, place.level + 1});
        }
    } else {
        scoring.levels = -1;
        scoring.tests_float.assign(tree.node_count(), {0, 0.0f});
        scoring.tests_double.assign(tree.node_count(), {0, 0.0});
        scoring.leaf_path = leaf_path;
        scoring.left = tree.left;
        scoring.right = tree.right;
        for (std::size_t node = 0; node < tree.node_count(); ++node) {
            if (tree.is_leaf(node)) scoring.left[node] = scoring.right[node] = -1;
            else scoring.set_test(node, tree.split_feature[node], tree.split_value[node]);
        }
    }
    return scoring;
}

template <typename Element>
const Test<Element> *tests_of(const ScoringTree &tree) {
    if constexpr (sizeof(Element) == sizeof(float)) return tree.tests_float.data();
    else return tree.tests_double.data();
}

/// Rows walked side by side through one tree: sixteen independent walks the
/// processor overlaps, and a block of rows (24 KB at 384 float32 columns) that
/// stays near while every tree walks it.
constexpr std::size_t rows_in_step = 16;

/// Adds, for each row in [begin, end), every tree's path length in tree order
/// to `sums[row]`. A row goes left when its value is below the split value,
/// compared in `Element`; NaN therefore goes right. `contiguous` rows have
/// adjacent columns, which saves the column stride's multiplication per step
/// and lets the next block of rows be fetched while this one is walked.
template <typename Element, bool contiguous>
void add_path_lengths_to(const std::vector<ScoringTree> &trees, const MatrixView<Element> &matrix, std::size_t begin,
                         std::size_t end, double *sums) {
    constexpr std::size_t line = 64;
    const std::size_t lines_per_row = (matrix.columns * sizeof(Element) + line - 1) / line;
    for (std::size_t block = begin; block < end; block += rows_in_step) {
        const std::size_t count = std::min(rows_in_step, end - block);
        const char *row_data[rows_in_step];
        double total[rows_in_step];
        for (std::size_t r = 0; r < rows_in_step; ++r) {
            // Lanes past the last row walk the block's first row and are dropped.
            const std::size_t row = block + (r < count ? r : 0);
            row_data[r] = matrix.data + static_cast<std::ptrdiff_t>(row) * matrix.row_stride;
            total[r] = r < count ? sums[row] : 0.0;
        }
        const auto value_at = [&](std::size_t r, std::int32_t column) {
            if constexpr (contiguous) return reinterpret_cast<const Element *>(row_data[r])[column];
            else return *reinterpret_cast<const Element *>(row_data[r] + column * matrix.column_stride);
        };
        // The next block's rows, a share after each tree, so they are near when it starts.
        const std::size_t next = block + rows_in_step;
        const std::size_t next_lines = contiguous && next < end ? std::min(rows_in_step, end - next) * lines_per_row : 0;
        std::size_t fetched = 0, tree_number = 0;
        for (const ScoringTree &tree : trees) {
            if constexpr (contiguous) {
                const std::size_t due = next_lines * ++tree_number / trees.size();
                for (; fetched < due; ++fetched)
                    __builtin_prefetch(matrix.data +
                                       static_cast<std::ptrdiff_t>(next + fetched / lines_per_row) * matrix.row_stride +
                                       static_cast<std::ptrdiff_t>((fetched % lines_per_row) * line));
            }
            const Test<Element> *tests = tests_of<Element>(tree);
            if (tree.levels >= 0) {
                // Full-width positions index the tests without a widening step per level.
                std::size_t position[rows_in_step] = {};
                for (int level = 0; level < tree.levels; ++level)
                    for (std::size_t r = 0; r < rows_in_step; ++r) {
                        const Test<Element> test = tests[position[r]];
                        position[r] = 2 * position[r] + 1 + static_cast<std::size_t>(!(value_at(r, test.feature) < test.split));
                    }
                const double *leaf_path = tree.leaf_path.data() - ((std::size_t{1} << tree.levels) - 1);
                for (std::size_t r = 0; r < rows_in_step; ++r) total[r] += leaf_path[position[r]];
            } else {
                for (std::size_t r = 0; r < count; ++r) {
                    std::int32_t node = 0;
                    while (tree.left[static_cast<std::size_t>(node)] >= 0) {
                        const auto n = static_cast<std::size_t>(node);
                        node = value_at(r, tests[n].feature) < tests[n].split ? tree.left[n] : tree.right[n];
                    }
                    total[r] += tree.leaf_path[static_cast<std::size_t>(node)];
                }
            }
        }
        for (std::size_t r = 0; r < count; ++r) sums[block + r] = total[r];
    }
}

template <typename Element>
void add_path_lengths(const std::vector<ScoringTree> &trees, const MatrixView<Element> &matrix, std::size_t begin,
                      std::size_t end, double *sums) {
    if (matrix.column_stride == static_cast<std::ptrdiff_t>(sizeof(Element)))
        add_path_lengths_to<Element, true>(trees, matrix, begin, end, sums);
    else
        add_path_lengths_to<Element, false>(trees, matrix, begin, end, sums);
}

}  // namespace quelvar::thornel
