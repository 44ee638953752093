// The permutation importance engine (FeatureImportance) as the estimator's importance report
// uses it from C++.
#pragma once

#include <string>

#include "module/file_names.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// A new FeatureImportance with its default options, fitted on `predict_fn` (a callable taking
// the full n x p matrix and returning one prediction per row) and the feature table `X`.
py::object fit_feature_importance(py::object predict_fn, py::object X, py::object y,
                                  bool perm_optimal = true, bool prescreen = false);

// The importance metric lower-cased; ValueError "metric must be one of {mae, mse, rmse}"
// for anything else.
std::string checked_importance_metric(py::handle metric);


}  // namespace moltra
