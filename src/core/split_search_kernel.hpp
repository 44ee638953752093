// The split search of one tree node over sufficient statistics: per feature, the rows walk
// in sorted order into the left children (forward) and into the right children (backward),
// each child's factored Gram matrix is updated in O(k^2) per row, and each candidate is scored
// from it in O(k^2) instead of being refitted from its rows. The results agree, to rounding,
// with a refit of every child by the least-squares solver's normal equations, on the node's columns
// standardised by the node's means and standard deviations and the target less the node's
// mean, with the node's automatic ridge on those columns (so that no fit depends on units).
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/split_rule.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

struct SplitSearchOptions {
    bool inCV = false;
    int curr_depth = 0;
    SplitRules rules;  // max_depth and stoppingR2
    double y_lo = -std::numeric_limits<double>::infinity();  // clipping range of every fit
    double y_hi = std::numeric_limits<double>::infinity();
    // Fill statistics for missing numeric cells (applied only when `fill` is true); one entry
    // per column listed in `fill_cols`, in that order.
    bool fill = false;
    std::vector<double> fill_vals;
    std::vector<long> fill_cols;
    // Columns whose distinct values are never thinned (target-encoded categorical columns).
    std::vector<char> is_categorical;  // size p, or empty
};

// The threshold recorded for a missingness split, which has none; Python sees the
// integer of the same value.
constexpr double kMissingSplitThreshold = 12321.0;

// One candidate split, the record a split keeps from the walk that scores it to the Node made
// of it, with its own comparisons.
struct SplitCandidate {
    int type = kNoSplit;  // a SplitType
    long feature = -1;
    double threshold = kMissingSplitThreshold;
    double red = -INFINITY;  // the parent's SSE less the children's
    double r2_left = 0.0, r2_right = 0.0;

    bool found() const { return type != kNoSplit; }
    // A strictly larger reduction: of equal candidates the first met stays, and a reduction
    // that is not a number never improves.
    bool improves(const SplitCandidate& best) const { return red > best.red; }
    // Both children fit so well that the search ends at this candidate. min() of the two
    // values as Python takes it: the first unless the second is less.
    bool stops(double stoppingR2) const {
        const double m = r2_right < r2_left ? r2_right : r2_left;
        return m > stoppingR2;
    }
};

// A node's rows divided between its children: per node row whether it goes left. Each child
// keeps its rows in the node's order.
struct RowDivision {
    std::vector<char> goes_left;
    long n_left = 0;

    long size() const { return static_cast<long>(goes_left.size()); }
    long n_right() const { return size() - n_left; }
    // The children's rows of a row-major table of `width` values per node row.
    template <typename T>
    void copy_rows(const T* src, long width, T* left, T* right) const {
        for (long i = 0; i < size(); ++i, src += width) {
            if (goes_left[static_cast<size_t>(i)]) {
                left = std::copy(src, src + width, left);
            } else {
                right = std::copy(src, src + width, right);
            }
        }
    }
};

// The division of a node's rows (`data`: features then target, missing cells NaN) by the
// routing rule of a split found on them.
RowDivision divide_rows(const ConstRowMap& data, const SplitCandidate& split);

// A node's search: its best candidate (none found: no admissible candidate), the parent fit
// and the division of the node's rows by that candidate.
struct SplitSearchResult {
    SplitCandidate best;
    Eigen::VectorXd betas;           // parent fit: intercept, then one per non-constant column
    RowDivision rows;                // empty when nothing was found
    SolveNotice parent_notice = SolveNotice::None;
    bool found() const { return best.found(); }
};

// Node rows of each feature in ascending order of that feature, missing values last, as local
// row numbers 0..n-1. Built from the reference set's presorted index by a membership filter.
// `sorted_ref[j]` orders column j of the reference set; `row_indices[k]` is node row k's
// position there. Throws std::out_of_range for a position outside [0, n_ref).
std::vector<std::vector<int32_t>> narrow_sorted_index(
    const std::vector<const int64_t*>& sorted_ref, long n_ref, const int64_t* row_indices, long n);

// The children's sorted lists, in local row numbers of each child, from the parent's lists and
// the division of its rows (so a tree builder never filters the reference set again).
void split_sorted_index(const std::vector<std::vector<int32_t>>& sorted_node,
                        const RowDivision& division,
                        std::vector<std::vector<int32_t>>& sorted_left,
                        std::vector<std::vector<int32_t>>& sorted_right);

// One node of split_search_nodes: `data` is n x (p + 1), features then target, missing cells
// NaN; `(*sorted)[j]` lists the node's rows in ascending order of column j, missing last (the
// lists must outlive the call); and its options.
struct NodeSearch {
    ConstRowMap data;
    const std::vector<std::vector<int32_t>>* sorted;
    SplitSearchOptions opts;
};

// The split search on several nodes at once, one result per node in their order: each is the
// result that node's search alone gives, bit for bit. The features of all the nodes share the
// threads, so that the nodes of a tree level are searched in parallel. Throws
// std::invalid_argument when a list is not a permutation of the node's rows in that order.
// The walk runs for AVX2 where the processor has it, unless the environment variable
// MOLTRA_BASELINE_WALK is 1 when the first search runs; both give the same numbers bit for bit.
std::vector<SplitSearchResult> split_search_nodes(const std::vector<NodeSearch>& nodes);

}  // namespace moltra
