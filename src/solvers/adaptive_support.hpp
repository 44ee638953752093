// Binding helpers shared by the two adaptive learners: their option-storing initialisers,
// the class signature, array views and the convergence-warning context.
#pragma once

#include <Eigen/Dense>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One constructor option: its name and default value.
struct OptionSpec {
    const char* name;
    py::object default_value;
};

// Initialiser that stores every option unchanged under its own name, positionally or by
// keyword, with Python's usual errors for unknown or repeated arguments. Bound under the
// class name so that pybind11 does not take it for its own constructor.
// The class's docstring is the table's description of its __init__.
void define_option_init(py::dict ns, const char* class_name, std::vector<OptionSpec> options);

// Ignores scikit-learn's convergence warnings until destroyed, inside a warnings context that
// restores the caller's filters.
class IgnoreConvergenceWarnings {
public:
    IgnoreConvergenceWarnings();
    ~IgnoreConvergenceWarnings();
    IgnoreConvergenceWarnings(const IgnoreConvergenceWarnings&) = delete;
    IgnoreConvergenceWarnings& operator=(const IgnoreConvergenceWarnings&) = delete;

private:
    py::object context_;
};

// A fresh float64 array holding `values` with the given shape.
py::array_t<double> new_array(const double* values, std::vector<py::ssize_t> shape);

// Any numeric array as a vector of doubles.
Eigen::VectorXd to_vector(py::handle a);

// A (rows, p), such as X or a coefficient matrix, multiplied (or divided, with `divide`)
// column-wise by the p weights, as a new float64 array.
py::array_t<double> weigh_columns(py::handle A, const Eigen::VectorXd& w, bool divide);

// Python's min(a, b), keeping the caller's own number types.
py::object py_min(py::handle a, py::handle b);

bool is_integral(py::handle value);

// The column names of a data frame given to fit, kept as feature_names_in_ (and removed when
// fit is given an array), as scikit-learn's estimators keep them.
void record_feature_names(py::handle self, py::handle X);
// The names of a frame X given to a fitted model against those of fit (see checked_rows).
void check_feature_names(py::handle self, py::handle X);
// X given to a fitted model, checked as scikit-learn checks it, in messages that name the
// model's own class: a frame must carry the names of fit in their order (a warning when only
// one side has names); with `width`, X must hold n_features_in_ columns. Returns X as a
// two-dimensional array.
py::object checked_rows(py::handle self, py::handle X, bool width);

}  // namespace moltra
