// The adaptive elastic net as the leaf-model fitter and the root model call it from C++.
#pragma once

#include <pybind11/pybind11.h>

namespace moltra {

namespace py = pybind11;

// Constructs AdaptiveNetCV(l1_ratio=..., gamma=..., alphas=..., cv_n_folds=..., tol=..., TS=...)
// (the other options at their defaults) and fits it on (X, y); returns the fitted object,
// whose `intercept_` and `coef_` are the model.
py::object fit_adaptive_net_cv(py::handle X, py::handle y, py::handle l1_ratio, py::handle gamma,
                               py::handle alphas, py::handle cv_n_folds, py::handle tol,
                               py::handle TS);

}  // namespace moltra
