// Progressive cross-validation of the tree depth: everything around the fold loop (early
// exits, the splitter, the hand-over to standard cross-validation, the start report and the
// final choice of depth and prediction option).
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// `_ProCV`: returns the chosen depth, an element of `depth_list` as stored there. Leaves
// depth_list_tested and, after a full fold loop, ProCV_R2_results (and the option matrices
// outside time-series mode), ProCV_R2_Final_results_byFold, R2_CV_Avg and CV_tot_minutes on
// the estimator; may switch truncGlobal on and set psi to 0.1.
py::object progressive_cv(py::object self, py::object dataset, py::object trunc_list,
                          py::object depth_list, py::object seDepth);

// Adds _ProCV to the estimator's namespace.
void define_progressive_driver_methods(py::dict ns);

}  // namespace moltra
