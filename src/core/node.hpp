// The tree-node record and the tests every tree walk shares.
#pragma once

#include <cmath>

#include "module/pyenv.hpp"

namespace moltra {

// Split types: 1 missing vs present (missing left), 2 present and <= threshold left,
// 3 missing or <= threshold left.
inline bool goes_left(int split_type, double threshold, double value) {
    const bool missing = std::isnan(value);
    switch (split_type) {
        case 1:
            return missing;
        case 2:
            return !missing && value <= threshold;
        default:
            return missing || value <= threshold;
    }
}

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
