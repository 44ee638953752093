// The tree-node record and the tests every tree walk shares.
#pragma once

#include "core/split_rule.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// A node with both a mean and a linear model answers for every row that reaches it, even
// when depth selection left its children in place.
inline bool is_model_node(py::handle node) {
    return !node.attr("ybar").is_none() && !node.attr("betas").is_none();
}

// A walk moves on from a node while its threshold is set.
inline bool is_split_node(py::handle node) { return !node.attr("threshold").is_none(); }

// Creates a Node with the given fields (everything else at its default).
py::object make_node(py::kwargs fields);

}  // namespace moltra
