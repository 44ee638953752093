// Regularisation paths computed as the library path functions compute them (the same penalty
// grid, warm starts, Gram matrix and compiled solver, hence the same coefficients), without
// their per-call validation and preprocessing.
#pragma once

#include <pybind11/numpy.h>

#include <optional>

#include "module/pyenv.hpp"

namespace moltra {

// A keyword value of the plain Python kinds the direct path routes take (a bool is refused, as
// it would be read as a number): anything else goes to the library's own function.
inline bool is_plain_real(py::handle v) {
    return !PyBool_Check(v.ptr()) && (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()));
}
inline bool is_plain_int(py::handle v) { return !PyBool_Check(v.ptr()) && PyLong_Check(v.ptr()); }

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
