// Node summaries for Python callers and the orchestration code: the same results as the
// estimator methods _get_leaf_sigmas, _non_constant_cols and _get_topcorfeat.
#pragma once

#include <pybind11/numpy.h>

#include "core/leaf_stats_kernel.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// (sigma_YL, sigma_YH, Ymin, Ymax) of a 1-D target array as a tuple of floats. An empty array
// raises NumPy's ValueError for an empty minimum.
py::tuple get_leaf_sigmas(py::handle Y);
LeafSigmas get_leaf_sigmas_values(py::handle Y);

// Ascending int64 array of the positions of the columns that vary among the rows of X (a 2-D
// array or table). Non-numeric (object) tables are compared element by element as well.
py::array non_constant_cols(py::handle X);

// (topfeat, topcor): the entry of `colnamesX` whose column of `dataset_noNAs` (features in
// colnamesX order, target last) correlates most strongly with the target, and that signed
// correlation as a float.
py::tuple get_topcorfeat(py::handle colnamesX, py::handle dataset_noNAs);

}  // namespace moltra
