// In-place pruning of a fold's tree: internal nodes at a target depth become model nodes
// fitted on their own rows, so the tree predicts as if grown to that depth.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// Refits one internal node from its `ds` and writes the model fields (ybar, betas, p_true,
// Fpval, SSE, yLB, yUB, ymin, ymax, sigma_yL, sigma_yH, trunc_star, n, nc_ix, keepEN,
// scaler). The leaf model is fitted through the estimator's `_fit_leaf_model`.
void refit_node_as_model(py::handle est, py::handle node);

// Walks the tree (left before right): grown leaves are left alone, internal nodes at
// `target_depth` are refitted and nothing below them is visited. Callers prune deepest first.
void make_smaller_tree(py::handle est, py::handle tree, long target_depth);

}  // namespace moltra
