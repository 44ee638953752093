// The estimator's importance report, with the few helpers its figures share.
#pragma once

#include <string>

#include "importance/feature_importance.hpp"  // figure_stamp
#include "module/pyenv.hpp"

namespace moltra {

// Rows x features (or ALE panels) from which a report step that works feature by feature shows
// the cross-validation's progress bar: below it the step takes well under a few seconds.
constexpr double kProgressRowFeatures = 100000.0;

// Methods of ZEZAVUvezizaru: importance, _get_categ_predic, _get_Perm_raw_imp.
void define_importance_report_methods(py::dict ns);

// Shows a finished chart and closes it (the current figure and the chart's own).
void show_and_close(py::handle fig);

}  // namespace moltra
