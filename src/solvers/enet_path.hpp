// Regularisation paths computed as the library path functions compute them (the same penalty
// grid, warm starts, Gram matrix and compiled solver, hence the same coefficients), without
// their per-call validation and preprocessing.
#pragma once

#include <pybind11/numpy.h>

#include <optional>

#include "module/pyenv.hpp"

namespace moltra {

struct DirectPath {
    py::array_t<double> alphas;
    py::array_t<double, py::array::f_style> coefs;  // one row per design column
};

// path_func(X, y, **kwargs) for the library's `enet_path` called with the keywords Lorix
// passes ({"check_input": True} plus l1_ratio, n_alphas or alphas, eps, tol, coef_init);
// nothing (std::nullopt) for any other function or keyword set, which the caller then calls
// itself. X must be a Fortran-ordered float array, y a contiguous float vector.
std::optional<DirectPath> direct_path(py::handle path_func, py::dict kwargs, py::handle X,
                                      py::handle y);

}  // namespace moltra
