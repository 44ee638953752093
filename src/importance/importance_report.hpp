// The estimator's importance report, with the few helpers its figures share.
#pragma once

#include <string>

#include "importance/feature_importance.hpp"  // figure_stamp
#include "module/pyenv.hpp"

namespace moltra {

// Methods of ZEZAVUvezizaru: importance, _get_categ_predic, _get_Perm_raw_imp.
void define_importance_report_methods(py::dict ns);

// Python truth value of an object.
bool truthy(py::handle obj);

// Shows a finished chart and closes it (the current figure and the chart's own).
void show_and_close(py::handle fig);

}  // namespace moltra
