// Sign markers of the explanation report's effects, and the split of coefficient positions
// into numeric and categorical columns.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// The printed effect with an explicit sign and a marker for the chosen aim: "+0.35 🟢" for
// "increase", "-1.2K 🟢" for any other aim. Only the exact text "0" counts as zero ("🟡").
std::string color_shap(const std::string& value, const std::string& aim = "increase");

// Positions of `beta_ix_list` (into the node's non-zero slopes) split by whether the column
// they stand for (`nonzero_full_indices`[ix]) is categorical; each list keeps input order.
// An out-of-range position raises IndexError.
std::pair<std::vector<long>, std::vector<long>> filter_numeric(
    const std::vector<long>& nonzero_full_indices, const std::set<long>& catvar_set,
    const std::vector<long>& beta_ix_list);

// Adds _color_shap(value, aim='increase') to the estimator's class namespace.
void define_marker_methods(py::dict ns);

}  // namespace moltra
