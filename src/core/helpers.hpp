// Small helpers shared by the estimator's methods and reports: sums of squares, the texts of
// elapsed times and rounded statistics, and plain name lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// Sum over i of (y[i] - y_hat[i])^2. `y` is an array or series; `y_hat` an array of the same
// length or a single number. Mismatched lengths raise ValueError as NumPy's broadcasting does.
double sse(py::handle y, py::handle y_hat);

// Elapsed time as text: "1 second.", "12.3 seconds.", "1.5 minutes.", "2.0 hours." ...
// `rnd` is the number of decimals (None for whole numbers); the unit is chosen from the
// seconds rounded to `rnd`, with Python's own rounding and number text.
std::string get_smart_time(py::handle secs_elapsed, py::handle rnd);
std::string get_smart_time(double secs_elapsed, std::optional<int> rnd = 2);

// `number` rounded to digits + 1 significant digits, keeping its numeric type. NaN and
// infinities are returned unchanged.
py::object precision_round(py::handle number, int digits = 3);
double precision_round(double number, int digits = 3);

// A new list of the elements of `names` (index, array, series or list) taken by position.
py::list get_names(py::handle names);
// The same names as texts (str() of each element), for C++ reports.
std::vector<std::string> name_strings(py::handle names);

// A NumPy scalar as the Python scalar it holds; any other object unchanged. Under NumPy 2 the
// repr of a NumPy scalar names its type ("np.float64(0.5)"), which no report should show.
py::object plain_scalar(py::handle value);

}  // namespace moltra
