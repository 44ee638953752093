// The fold loop of progressive cross-validation and its end-of-fold step (early stop at 99 %
// accuracy, or the drop of one candidate depth).
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// The fold loop: returns (winner,) after an early stop, else (result,
// result_with_globalTrunc, result_with_psi01, result_with_both, depth_list_copy, alive_ix).
// `depth_list_copy` (a list) is marked in place: dropped depths become NaN.
py::tuple progressive_cv_result(py::object self, long n_folds, py::object fold_set,
                                py::object trunc_list, py::object X, py::object y, long p,
                                py::object depth_list, py::object depth_list_copy,
                                py::object seDepth, double start_time0);

// Stores the four R² matrices (1 − each error matrix) and CV_tot_minutes.
void progressive_cv_res_out(py::object self, py::object result, py::object result_with_globalTrunc,
                            py::object result_with_both, py::object result_with_psi01,
                            double start_time0);

// Adds _ProCV_result, _ProCV_res_out and _ProCV_fold_end to the estimator's namespace.
void define_progressive_cv_methods(py::dict ns);

}  // namespace moltra
