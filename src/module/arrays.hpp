// NumPy inputs at the boundary: one conversion to a contiguous float64 array.
#pragma once

#include <pybind11/numpy.h>

#include "module/pyenv.hpp"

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

}  // namespace moltra
