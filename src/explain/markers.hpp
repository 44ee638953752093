// The split of a node's non-zero coefficient positions into numeric and categorical columns,
// for the sentence of the explanation report that names the features a prediction goes with.
// (The effect markers themselves are color_shap in explain_context.hpp.)
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// Positions of `beta_ix_list` (into the node's non-zero slopes) split by whether the column
// they stand for (`nonzero_full_indices`[ix]) is categorical, as (numeric, categoric); each
// list keeps input order. An out-of-range position raises IndexError.
std::pair<std::vector<long>, std::vector<long>> filter_numeric(
    const std::vector<long>& nonzero_full_indices, const std::set<long>& catvar_set,
    const std::vector<long>& beta_ix_list);

}  // namespace moltra
