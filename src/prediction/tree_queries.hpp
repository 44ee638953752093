// Walks over a fitted tree that report and training code share.
#pragma once

#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// Identifiers of the terminal nodes (no children), left to right.
std::vector<long> leaf_ids(py::handle root);

// Fills the estimator's `summary` (node id to record) from `tree` (root when None).
void node_info(py::object self, py::object tree, py::object parent_id, int rnd);

}  // namespace moltra
