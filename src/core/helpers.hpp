// Small helpers shared by the estimator's methods and reports: sums of squares, the texts of
// elapsed times and rounded statistics, and plain name lists.
#pragma once

#include <initializer_list>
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

// The wall clock that elapsed times are measured with: Python's time.time(), reached through
// the module's namespace.
inline double wall_clock() { return G("time").attr("time")().cast<double>(); }

// `number` rounded to digits + 1 significant digits, keeping its numeric type. NaN and
// infinities are returned unchanged.
py::object precision_round(py::handle number, int digits = 3);
double precision_round(double number, int digits = 3);

// The F distribution's cumulative probability at F, with the value SciPy's distribution object
// gives (its support and NaN rules, then the special function it evaluates inside the support)
// but without that object's per-call argument handling.
double f_distribution_cdf(double F, double dfn, double dfd);

// The p-value of a regression's F-test with dfn and dfd degrees of freedom: the F
// distribution's upper tail at F, 1 - cdf.
inline double f_test_p_value(double F, double dfn, double dfd) {
    return 1.0 - f_distribution_cdf(F, dfn, dfd);
}

// `target_square_floor(base, ...)` over this estimator's training target range (YLB_root0,
// YUB_root0); the bare `base` before training has set that range.
double target_square_floor(py::handle self, double base);

// A new list of the elements of `names` (index, array, series or list) taken by position.
py::list get_names(py::handle names);
// The same names as texts (str() of each element), for C++ reports.
std::vector<std::string> name_strings(py::handle names);

// The target's name as the reports write it: "y" when the target came without a name.
std::string target_name(py::handle self);

// The reports' zero band for a fitted estimator: from the largest magnitude among its stored
// training predictions and `predictions`.
NoiseFloor prediction_noise_floor(py::handle self, std::initializer_list<double> predictions);

}  // namespace moltra
