// NumPy inputs at the boundary: one conversion to a contiguous float64 array, or a view
// of a float64 array in its own layout.
#pragma once

#include <pybind11/numpy.h>

#include <optional>
#include <utility>

#include "module/pyenv.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A float64 contiguous view of `h` (copied only when needed); a value NumPy cannot convert
// raises NumPy's own error.
inline CArray as_double_array(py::handle h) {
    CArray a = CArray::ensure(h);
    if (!a) {
        PyErr_Clear();
        G("np").attr("asarray")(h, py::arg("dtype") = "float64");
        throw py::type_error("could not convert the input to a float array");
    }
    return a;
}

// `h` read in place when it is a float64 array of two dimensions with positive strides (any
// layout), so that a walk over its cells needs no copy; nothing otherwise.
inline std::optional<std::pair<py::array_t<double>, ConstStridedMap>> strided_double_view(
    py::handle h) {
    using Floats = py::array_t<double>;
    if (!py::isinstance<Floats>(h)) return std::nullopt;
    Floats a = py::reinterpret_borrow<Floats>(h);
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    if (a.ndim() != 2 || a.strides(0) <= 0 || a.strides(1) <= 0 || a.strides(0) % item != 0 ||
        a.strides(1) % item != 0) {
        return std::nullopt;
    }
    ConstStridedMap m(
        a.data(), a.shape(0), a.shape(1),
        Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(a.strides(0) / item, a.strides(1) / item));
    return std::make_pair(std::move(a), m);
}

}  // namespace moltra
