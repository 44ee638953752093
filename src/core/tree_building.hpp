// Growing the estimator's tree and wrapping a depth-0 model into its one-node root, for
// training and cross-validation to call from C++.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/leaf_options.hpp"
#include "core/preprocessing.hpp"
#include "core/progress.hpp"
#include "core/split_search_kernel.hpp"

#include "module/pyenv.hpp"

namespace moltra {

// What one growth shares between its nodes. The options it reads are read from the estimator
// once, into typed records: the rules and the leaf options when the growth starts, the search
// options at the first node that searches and the fill at the first terminal node (every node
// of a growth has the same columns).
struct TreeGrowth {
    bool inCV = true;
    py::object ref_ds;
    SplitRules rules;
    std::optional<SplitSearchOptions> search;
    LeafOptions leaf;
    std::optional<FillPlan> fill;
    // The process-wide convergence-warning filter is installed at the first terminal node.
    bool warning_filter_installed = false;
    // The growth's progress line (none when the growth prints nothing), and its terminal
    // nodes: how many there are once the splits are known, and how many are fitted.
    GrowthProgress* progress = nullptr;
    long leaves_total = 0, leaves_done = 0;
};

// `_build_tree(dataset, row_indices, ref_ds, inCV, curr_depth, curr_R2, node_id)`: grows the
// subtree of a node and returns (node, next_id), next_id being the first preorder id the
// subtree did not use. The estimator's `sorted_ix_dict` must order every column of `ref_ds`
// before a node that may split is reached; it is narrowed once, at this call's node, and the
// children receive their own sorted row lists from then on.
py::tuple build_tree(py::handle est, py::handle dataset, py::handle row_indices,
                     py::handle ref_ds, bool inCV = true, int curr_depth = 0,
                     double curr_R2 = 0.0, long node_id = 1);

// The final tree of a training (`inCV` false) or the tree of one fold (`inCV` true), grown
// from all rows of `dataset` (which is also the reference set); returns the root node.
py::object grow_tree(py::handle est, py::handle dataset, bool inCV);

// The terminal node of a node's rows (the assembly of a leaf: filling, spreads, scaling, leaf
// fit, pruning outside cross-validation, statistics).
py::object terminal_node(py::handle est, TreeGrowth& growth, py::handle dataset,
                         py::handle row_indices, int curr_depth, long node_id);

// `_generate_rootNode`: stores the one-node root of a depth-0 model as the estimator's `root`.
void generate_root_node(py::handle est, py::handle Y_copy, py::handle n, py::handle dataset,
                        py::handle dataset_noNAs, py::handle X_noNAs_LM_scaled,
                        py::handle scaler, py::handle keepEN, py::handle lorix_feats);

}  // namespace moltra
