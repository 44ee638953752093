// The split search with Python-side inputs: of the nodes of a tree level at once, as tree
// building calls it, and of one node, as the estimator's split-search methods run it.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "core/split_search_kernel.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// The depth part of the options (inCV, curr_depth, max_depth), all that thinning needs.
SplitSearchOptions split_depth_options(py::handle est, bool inCV, int curr_depth);

// Options of a search read from the estimator: catvar, max_depth, stoppingR2, YLB_root0,
// YUB_root0, and the fill statistics (df_NAs, stat_vals, non_categ_cols) for p features.
SplitSearchOptions split_search_options(py::handle est, long num_features, bool inCV,
                                        int curr_depth);

// The node's rows of each feature in ascending order (local row numbers), from the
// estimator's `sorted_ix_dict` narrowed to `row_indices` (positions in a reference set of
// `n_ref` rows).
std::vector<std::vector<int32_t>> node_sorted_index(py::handle est, py::handle row_indices,
                                                    long n_ref, long num_features);

// Writes the eleven keys of a best_split record into `best_split`, in the record's order.
void update_best_split(py::dict best_split, py::handle split_type, py::handle feature_index,
                       py::handle dataset_left, py::handle dataset_right,
                       py::handle indices_left, py::handle indices_right,
                       py::handle curr_SSE_red, py::handle betas, py::handle R2_left,
                       py::handle R2_right, py::handle threshold);

// A node's children: their data sets and positions, new C-ordered arrays with the rows in the
// node's order (positions of the type `row_indices` has).
struct ChildRows {
    py::object dataset_left, dataset_right, indices_left, indices_right;
};

// The node's data set and positions (one per row of `division`) divided between its children.
ChildRows divide_node(const RowDivision& division, py::handle dataset, py::handle row_indices);

// What a Node and a best_split record show of a found split, as Python objects.
struct SplitFields {
    py::object split_type, feature_index, threshold, SSE_red, betas;
};
SplitFields split_fields(const SplitSearchResult& res);

// The eleven-key best_split record of a search (an empty dict when nothing was found), which
// `_get_best_split` returns: children's data sets and indices are new arrays in the node's row
// order.
py::dict best_split_record(const SplitSearchResult& res, py::handle dataset,
                           py::handle row_indices);

// `a` as an array whose shape may be read: a float64 array in any layout as it is, anything
// else as a row-major float64 conversion. Throws when `a` does not convert.
py::array float_array_any_layout(py::handle a);

// One node of a tree level's search: its data set (features then target), positions in the
// reference set, feature count, depth, and its sorted lists (nullptr: narrowed from the
// estimator's `sorted_ix_dict`; else they must outlive the call).
struct NodeSplitRequest {
    py::object dataset;
    py::object row_indices;
    long num_features;
    int curr_depth;
    const std::vector<std::vector<int32_t>>* sorted;
};

// A node's outcome: the search's result, the row-major data set it searched (which
// divide_node divides), and whether a search ran (only then has the parent fit a solver notice
// to print).
struct NodeSplit {
    SplitSearchResult result;
    py::object data;
    bool searched = false;
};

// The searches of several nodes at once, one outcome per node in their order, each the
// outcome of that node's own search; their features share the threads. Nothing is printed:
// the caller prints each searched node's notice where the node's own search would have.
// `options`, when given, are the search options of every node (their depth aside), read once
// for a whole growth; else each node's are read from the estimator.
std::vector<NodeSplit> get_best_splits(py::handle est, const std::vector<NodeSplitRequest>& nodes,
                                       py::handle ref_ds, bool inCV,
                                       const SplitSearchOptions* options = nullptr);

// The whole search of one node, as the estimator method `_get_best_split` runs it: the node's
// sorted lists narrowed from `sorted_ix_dict`, the kernel without the GIL, and the parent fit's
// solver notice printed when verboseCV > 0.
py::dict get_best_split(py::handle est, py::handle dataset, long num_features,
                        py::handle row_indices, py::handle ref_ds, bool inCV, int curr_depth);

// The search's steps as estimator methods (_get_unique_values, _should_skip,
// _SSE_reduction_wrapper, _SSE_reduction, _update_best_split), over the search's own kernels.
void define_split_search_step_methods(py::dict ns);

}  // namespace moltra
