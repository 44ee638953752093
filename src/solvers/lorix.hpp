// Building and fitting a Lorix from other C++ code (the terminal-node model fits).
#pragma once

#include <Eigen/Dense>

#include <optional>

#include "module/pyenv.hpp"

namespace moltra {

// The constructor options a caller may set; `verbose` is left at the class default of 1.
struct LorixOptions {
    double l1_ratio = 0.95;
    bool relax = true;
    long n_alphas = 50;
    long cv_n_folds = 5;
    double se_mult = 1.0;
    std::optional<double> tol;  // none: the built-in tolerances
    bool TS = false;
};

// A new module-level Lorix object (through the class in the module namespace, so the object
// is the same as one a user builds).
py::object make_lorix(const LorixOptions& opts);

struct LorixFit {
    py::object model;  // the fitted object, holding every fitted attribute
    double intercept = 0.0;
    Eigen::VectorXd coef;
    double theta_star = 1.0;
};

// make_lorix(opts).fit(X, y) and its three results read back.
LorixFit fit_lorix(const LorixOptions& opts, py::handle X, py::handle y);

}  // namespace moltra
