// Calling the least-squares solver from other C++ code with Python-side inputs.
#pragma once

#include "module/pyenv.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// Options from turbosolve's Python arguments; `ridge` is tested by identity with True/False.
TurboOptions turbo_options(bool fit_intercept, py::handle ridge, double ridge_scale);

// Validates shapes, runs the kernel without the GIL and prints its notice when verbose > 0.
TurboResult turbosolve_checked(py::handle X, py::handle y, const TurboOptions& opts,
                               py::handle verbose);

// Prints the solver's notice line when `verbose` > 0.
void print_solve_notice(SolveNotice notice, py::handle verbose);

}  // namespace moltra
