// Small helpers shared by both cross-validation procedures.
#pragma once

#include <pybind11/numpy.h>

#include <Eigen/Dense>

#include "module/pyenv.hpp"

namespace moltra {

// SSE of the predictions over the SST of the held-out targets around their own mean.
// Throws std::invalid_argument("Constant y vector") for a constant fold of two or more rows.
double fold_score(const Eigen::Ref<const Eigen::VectorXd>& truey,
                  const Eigen::Ref<const Eigen::VectorXd>& estimatedy);

// Depth of the tree below `node`, walking `left`/`right` (pruned model nodes keep theirs).
int tree_depth(py::handle node);

// A float64 array of shape (n, p) filled with NaN.
py::array nan_matrix(long n, long p);

}  // namespace moltra
