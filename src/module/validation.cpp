#include "module/validation.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace moltra {

namespace {

std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

bool is_instance(py::handle value, const char* module_name, const char* type_name) {
    return py::isinstance(value, G(module_name).attr(type_name));
}

bool is_integral(py::handle value) { return is_instance(value, "numbers", "Integral"); }
bool is_real(py::handle value) { return is_instance(value, "numbers", "Real"); }
bool is_frame(py::handle value) { return is_instance(value, "pd", "DataFrame"); }
bool is_series(py::handle value) { return is_instance(value, "pd", "Series"); }
bool is_ndarray(py::handle value) { return is_instance(value, "np", "ndarray"); }

bool truthy(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Python's `a < b`.
bool less(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A whole number at least `minimum`: an integer, or a float with a whole value.
bool whole_at_least(py::handle value, long long minimum) {
    if (is_integral(value)) return !less(value, py::int_(minimum));
    if (!is_real(value)) return false;
    const double d = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    return std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(minimum);
}

std::string dtype_kind(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>(); }

bool nullable_number_dtype(py::handle dtype) {
    py::object pd = G("pd");
    if (!py::isinstance(dtype, pd.attr("api").attr("extensions").attr("ExtensionDtype"))) {
        return false;
    }
    py::object types = pd.attr("api").attr("types");
    return truthy(types.attr("is_numeric_dtype")(dtype)) ||
           truthy(types.attr("is_bool_dtype")(dtype));
}

py::object float_values(py::handle column) {
    return column.attr("to_numpy")(py::arg("dtype") = "float64",
                                   py::arg("na_value") = G("np").attr("nan"));
}

py::object column_at(py::handle frame, Py_ssize_t j) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::int_(j))];
}

// The first few positions where `mask` is true, as "3" or "3, 8, 12, ...".
std::string positions_text(py::handle mask) {
    py::list where = G("np").attr("flatnonzero")(mask).attr("tolist")();
    std::string out;
    const size_t shown = std::min<size_t>(where.size(), 5);
    for (size_t k = 0; k < shown; ++k) {
        if (k) out += ", ";
        out += py::str(where[k]).cast<std::string>();
    }
    if (where.size() > shown) out += ", ...";
    return out;
}

// ---------------------------------------------------------------- training options

const char* const kTargetShape =
    "Y must be a single target column (a series or a one-dimensional array).";

void require_whole(py::handle value, const char* name, const char* alternatives) {
    if (!whole_at_least(value, 0)) {
        throw py::value_error(std::string(name) + " must be " + alternatives +
                              "a whole number of at least 0; got " + repr_text(value) + ".");
    }
}

// Options the constructor stores as given; a wrong one would otherwise train a mean-only
// model silently or fail deep inside training.
void check_training_options(py::handle self) {
    py::object verbose = py::getattr(self, "verboseCV", py::none());
    if (!is_real(verbose)) {
        throw py::value_error("verboseCV must be a number (0 prints the least); got " +
                              repr_text(verbose) + ".");
    }
    py::object max_depth = py::getattr(self, "max_depth", py::none());
    if (!max_depth.is_none()) require_whole(max_depth, "max_depth", "None or ");
    require_whole(py::getattr(self, "min_samples_split", py::none()), "min_samples_split", "");

    py::object depth_list = py::getattr(self, "depth_list", py::none());
    if (py::isinstance<py::str>(depth_list) && depth_list.cast<std::string>() == "auto") return;
    const std::string message =
        "depth_list must be 'auto' or a non-empty list of whole numbers of at least 0; got " +
        repr_text(depth_list) + ".";
    if (py::isinstance<py::str>(depth_list) || !py::isinstance<py::iterable>(depth_list)) {
        throw py::value_error(message);
    }
    size_t count = 0;
    for (py::handle depth : depth_list) {
        if (!whole_at_least(depth, 0)) throw py::value_error(message);
        ++count;
    }
    if (count == 0) throw py::value_error(message);
}

void check_bounds(py::handle y_LB, py::handle y_UB) {
    if (!is_real(y_LB) || !is_real(y_UB)) return;
    const double lo = py::float_(py::reinterpret_borrow<py::object>(y_LB)).cast<double>();
    const double hi = py::float_(py::reinterpret_borrow<py::object>(y_UB)).cast<double>();
    if (lo > hi) {
        throw py::value_error("y_LB must not be above y_UB; got y_LB=" + repr_text(y_LB) +
                              " and y_UB=" + repr_text(y_UB) + ".");
    }
}

void check_target_shape(py::handle Y) {
    if (is_frame(Y) && py::len(Y.attr("columns")) != 1) throw py::value_error(kTargetShape);
    if (is_ndarray(Y)) {
        py::tuple shape = Y.attr("shape");
        if (shape.size() > 2 || (shape.size() == 2 && shape[1].cast<Py_ssize_t>() != 1)) {
            throw py::value_error(kTargetShape);
        }
    }
}

// The feature table as a frame to inspect (array columns named as training names them), or
// None when X is neither a table nor a two-dimensional array: training reports those.
py::object feature_frame(py::object X) {
    if (is_frame(X)) return X;
    if (!is_ndarray(X) || py::len(X.attr("shape")) != 2) return py::none();
    py::list names;
    const Py_ssize_t p = py::tuple(X.attr("shape"))[1].cast<Py_ssize_t>();
    for (Py_ssize_t j = 0; j < p; ++j) names.append(py::str("x" + std::to_string(j)));
    return G("pd").attr("DataFrame")(X, py::arg("columns") = names, py::arg("copy") = false);
}

// Which columns catvar names; ValueError for anything but positions of X.
std::vector<char> categorical_columns(py::handle catvar, Py_ssize_t p) {
    std::vector<char> categorical(static_cast<size_t>(p), 0);
    if (catvar.is_none()) return categorical;
    auto fail = [&](py::handle entry) {
        throw py::value_error("catvar must hold positions of columns of X, from 0 to " +
                              std::to_string(p - 1) + "; got " + repr_text(entry) + ".");
    };
    py::list entries;
    if (is_integral(catvar)) {
        entries.append(catvar);
    } else if (py::isinstance<py::str>(catvar) || !py::isinstance<py::iterable>(catvar)) {
        fail(catvar);
    } else {
        entries = py::list(py::reinterpret_borrow<py::object>(catvar));
    }
    for (py::handle entry : entries) {
        if (!is_integral(entry) || less(entry, py::int_(0)) || !less(entry, py::int_(p))) {
            fail(entry);
        }
        categorical[entry.cast<size_t>()] = 1;
    }
    return categorical;
}

// Rows whose target is present, after the checks of the target's values; None when the
// target is not numbers or not one per row (training reports those).
py::object present_targets(py::handle Y, Py_ssize_t n) {
    py::object np = G("np");
    py::object values = np.attr("ravel")(np.attr("asarray")(Y));
    const std::string kind = dtype_kind(values.attr("dtype"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        if (kind != "O") return py::none();
        try {
            values = values.attr("astype")("float64");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            return py::none();
        }
    }
    values = values.attr("astype")("float64");
    if (static_cast<Py_ssize_t>(py::len(values)) != n) return py::none();
    py::object missing = np.attr("isnan")(values);
    if (n > 0 && truthy(missing.attr("all")())) {
        throw py::value_error("Y has no values: every target is missing.");
    }
    py::object infinite = np.attr("isinf")(values);
    if (truthy(infinite.attr("any")())) {
        throw py::value_error("Y holds infinite values (at row positions " +
                              positions_text(infinite) + "); give finite targets.");
    }
    return missing.attr("__invert__")();
}

// One feature column that is not categorical: it must hold numbers, some of them present,
// none infinite. Text is what training reads as numbers (every cell that is not one becomes
// missing), so a column with no number at all is text that catvar should have named.
void check_feature_column(py::handle column, py::handle label, py::handle present) {
    py::object pd = G("pd"), np = G("np");
    py::object dtype = column.attr("dtype");
    const std::string kind = dtype_kind(dtype);
    const std::string name = "Column " + repr_text(label) + " of X";
    if (kind == "M" || kind == "m") {
        throw py::value_error(name +
                              " holds dates or times; give them as numbers (for example days "
                              "since a start date), or leave the column out.");
    }
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) return;
    py::object values;
    if (kind == "O") {
        py::object numbers = pd.attr("to_numeric")(column, py::arg("errors") = "coerce");
        if (truthy(column.attr("notna")().attr("any")()) &&
            truthy(numbers.attr("isna")().attr("all")())) {
            throw py::value_error(name +
                                  " holds text; list its position in catvar to use it as a "
                                  "category, or convert it to numbers.");
        }
        values = float_values(numbers);
    } else if (truthy(pd.attr("api").attr("types").attr("is_numeric_dtype")(dtype)) &&
               kind != "c") {
        values = float_values(column);
    } else {
        return;
    }
    if (!present.is_none()) values = values[present];
    if (py::len(values) > 0 && truthy(np.attr("isnan")(values).attr("all")())) {
        throw py::value_error(name + " has no values: every cell is missing. Fill it or leave "
                                     "the column out.");
    }
    py::object infinite = np.attr("isinf")(values);
    if (truthy(infinite.attr("any")())) {
        throw py::value_error(name + " holds infinite values; give numbers, or NaN for a "
                                     "missing value.");
    }
}

}  // namespace

// ---------------------------------------------------------------- shared checks

void require_fitted(py::handle obj, const char* class_name,
                    std::initializer_list<const char*> state) {
    for (const char* name : state) {
        if (py::getattr(obj, name, py::none()).is_none()) {
            throw py::value_error(std::string("This ") + class_name +
                                  " instance is not fitted yet: call 'fit' before predicting.");
        }
    }
}

void require_fitted_estimator(py::handle self, std::initializer_list<const char*> state) {
    require_fitted(self, "ZEZAVUvezizaru", state);
}

std::string word_choice(py::handle value, std::initializer_list<const char*> allowed,
                        const char* message) {
    if (!py::isinstance<py::str>(value)) throw py::value_error(message);
    const std::string word = py::str(value.attr("lower")()).cast<std::string>();
    for (const char* a : allowed) {
        if (word == a) return word;
    }
    throw py::value_error(message);
}

void require_integer(py::handle value, const char* name) {
    if (!is_integral(value)) {
        throw py::value_error(std::string(name) + " must be an integer; got " + repr_text(value) +
                              ".");
    }
}

py::object plain_dtypes(py::object data) {
    if (is_frame(data)) {
        const py::list dtypes(data.attr("dtypes"));
        const Py_ssize_t p = static_cast<Py_ssize_t>(py::len(dtypes));
        py::object out = py::none();
        for (Py_ssize_t j = 0; j < p; ++j) {
            if (!nullable_number_dtype(dtypes[static_cast<size_t>(j)])) continue;
            if (out.is_none()) out = data.attr("copy")();
            out.attr("isetitem")(j, float_values(column_at(data, j)));
        }
        return out.is_none() ? data : out;
    }
    if (is_series(data) && nullable_number_dtype(data.attr("dtype"))) {
        return G("pd").attr("Series")(float_values(data), py::arg("index") = data.attr("index"),
                                      py::arg("name") = data.attr("name"));
    }
    return data;
}

py::object plain_target(py::object target) {
    target = plain_dtypes(target);
    const bool single_column = is_frame(target) && py::len(target.attr("columns")) == 1;
    py::object dtype;
    if (is_series(target) || is_ndarray(target)) dtype = target.attr("dtype");
    if (single_column) dtype = target.attr("dtypes").attr("iloc")[py::int_(0)];
    if (dtype && py::isinstance(dtype, G("np").attr("dtype")) && dtype_kind(dtype) == "b") {
        return target.attr("astype")("float64");
    }
    return target;
}

py::object as_rows(py::object rows) {
    if (is_ndarray(rows)) return rows;
    if (is_frame(rows) || is_series(rows)) return plain_dtypes(rows);
    py::object np = G("np");
    try {
        return np.attr("asarray")(rows, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return np.attr("asarray")(rows, py::arg("dtype") = "object");
}

py::object checked_profile(py::handle self, py::object profile, const char* arg) {
    py::object rows = as_rows(profile);
    py::object np = G("np");
    const size_t p = py::len(self.attr("colnamesX"));
    py::tuple shape = np.attr("shape")(rows);
    if (shape.size() > 2) {
        throw py::value_error(std::string(arg) + " must be one profile; got an array of " +
                              std::to_string(shape.size()) + " dimensions.");
    }
    if (shape.size() == 2 && shape[0].cast<Py_ssize_t>() != 1) {
        throw py::value_error(std::string(arg) + " must be one profile (one row); got a table of " +
                              std::to_string(shape[0].cast<Py_ssize_t>()) + " rows.");
    }
    const size_t size = np.attr("size")(rows).cast<size_t>();
    if (size != p) {
        throw py::value_error(std::string(arg) + " must hold one value per feature of the model (" +
                              std::to_string(p) + "); got " + std::to_string(size) + ".");
    }
    return rows;
}

// ---------------------------------------------------------------- entry points

std::pair<py::object, py::object> checked_training_data(py::handle self, py::object X,
                                                        py::object Y, py::handle catvar,
                                                        py::handle y_LB, py::handle y_UB,
                                                        bool check_data) {
    check_training_options(self);
    check_bounds(y_LB, y_UB);
    X = plain_dtypes(X);
    Y = plain_target(Y);
    check_target_shape(Y);
    py::object frame = feature_frame(X);
    if (frame.is_none()) return {X, Y};
    py::tuple shape = frame.attr("shape");
    const Py_ssize_t n = shape[0].cast<Py_ssize_t>(), p = shape[1].cast<Py_ssize_t>();
    if (n == 0) throw py::value_error("X has no rows: fit needs at least one training row.");
    if (p == 0) throw py::value_error("X has no columns: fit needs at least one feature.");
    const std::vector<char> categorical = categorical_columns(catvar, p);
    py::object present = present_targets(Y, n);
    // Rows without a target are dropped before training when the data are checked.
    if (!check_data) present = py::none();
    py::object labels = frame.attr("columns");
    for (Py_ssize_t j = 0; j < p; ++j) {
        if (categorical[static_cast<size_t>(j)]) continue;
        check_feature_column(column_at(frame, j), labels[py::int_(j)], present);
    }
    return {X, Y};
}

std::pair<py::object, py::object> checked_importance_data(py::handle self, py::object X,
                                                          py::object y, py::handle ALE_plot,
                                                          py::handle rnd) {
    require_integer(rnd, "rnd");
    const Py_ssize_t p = static_cast<Py_ssize_t>(py::len(self.attr("colnamesX")));
    // Only a list chooses features; any other value switches the grid off.
    if (PyList_Check(ALE_plot.ptr())) {
        for (py::handle entry : ALE_plot) {
            if (!is_integral(entry) || less(entry, py::int_(0)) || !less(entry, py::int_(p))) {
                throw py::value_error("ALE_plot must be 'auto' or a list of feature positions, "
                                      "from 0 to " +
                                      std::to_string(p - 1) + "; got " + repr_text(entry) + ".");
            }
        }
    }
    if (X.is_none() || y.is_none()) return {X, y};
    X = plain_dtypes(X);
    y = plain_target(y);
    py::object np = G("np");
    py::tuple x_shape = np.attr("shape")(X);
    if (x_shape.size() < 1 || x_shape.size() > 2) {
        throw py::value_error("X must be a table with one column per feature; got " +
                              std::to_string(x_shape.size()) + " dimensions.");
    }
    const Py_ssize_t rows = x_shape[0].cast<Py_ssize_t>();
    const Py_ssize_t cols = x_shape.size() == 1 ? 1 : x_shape[1].cast<Py_ssize_t>();
    if (cols != 0 && cols != p) {
        throw py::value_error("X has " + std::to_string(cols) +
                              " columns, but the model was fitted on " + std::to_string(p) +
                              " features.");
    }
    py::tuple y_shape = np.attr("shape")(y);
    const Py_ssize_t targets = y_shape.size() == 0 ? 1 : y_shape[0].cast<Py_ssize_t>();
    if (targets != rows) {
        throw py::value_error("X has " + std::to_string(rows) + " rows but y has " +
                              std::to_string(targets) +
                              " values; give one target value per row of X.");
    }
    return {X, y};
}

}  // namespace moltra
