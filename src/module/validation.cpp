/*
 * Checks what callers pass to the entry points and turns accepted values into the forms the
 * computing code reads. An argument's contract states its kinds, range, words and shape;
 * normalised() holds a value against it and returns the same object or a converted one, or raises.
 * The docstrings are written from the same contracts, so help and refusals agree. Further checks
 * relate inputs to each other: X to Y, catvar to the columns, a table to the names seen at fit.
 * For fit, options and arguments are normalised first, then row counts are compared, then the
 * columns are inspected.
 */
#include "module/validation.hpp"

#include "module/doc_sections.hpp"

#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <string>
#include <vector>

namespace moltra {

namespace {

// Python's repr, so that text appears in quotes in a message and '3' can be told from 3.
std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

// The class is looked up through the module's namespace at each call, so module_name has to be
// bound there; an unbound name raises.
bool is_instance(py::handle value, const char* module_name, const char* type_name) {
    return py::isinstance(value, G(module_name).attr(type_name));
}

// Python's abstract number classes take in NumPy's integer and float scalars, but also bool: True
// is an Integral. Code that must tell True from 1 asks is_bool_value as well.
bool is_integral(py::handle value) { return is_instance(value, "numbers", "Integral"); }
bool is_real(py::handle value) { return is_instance(value, "numbers", "Real"); }
bool is_frame(py::handle value) { return is_instance(value, "pd", "DataFrame"); }
bool is_series(py::handle value) { return is_instance(value, "pd", "Series"); }
bool is_ndarray(py::handle value) { return is_instance(value, "np", "ndarray"); }

// Python's `a < b`.
bool less(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    // A negative result means that the two values cannot be ordered and a Python error is set; it
    // is passed on, not read as false.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// One letter for NumPy and pandas types alike: b, i, u, f and c for booleans, integers, unsigned
// integers, floats and complex numbers, M and m for dates and durations, O for objects. pandas'
// categorical and string types answer O too, so that letter alone does not prove an object column.
std::string dtype_kind(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>(); }

bool nullable_number_dtype(py::handle dtype) {
    py::object pd = G("pd");
    // Extension types such as Int64 or boolean can hold pd.NA, which a NumPy float array cannot; a
    // plain NumPy dtype needs no conversion and is answered at once.
    if (!py::isinstance(dtype, pd.attr("api").attr("extensions").attr("ExtensionDtype"))) {
        return false;
    }
    py::object types = pd.attr("api").attr("types");
    return truthy(types.attr("is_numeric_dtype")(dtype)) ||
           truthy(types.attr("is_bool_dtype")(dtype));
}

bool text_dtype(py::handle dtype) { return py::isinstance(dtype, G("pd").attr("StringDtype")); }

// Text of pandas' string dtype as plain objects, with NaN for a missing cell.
py::object object_values(py::handle column) {
    // The change to object comes first: on a column that still has the string dtype, where() could
    // put that dtype's own missing marker in place of the NaN.
    py::object values = column.attr("astype")("object");
    return values.attr("where")(column.attr("notna")(), G("np").attr("nan"));
}

py::object float_values(py::handle column) {
    // Without na_value a nullable column holding pd.NA cannot become float64. The result is a
    // NumPy array with no index, so masks apply to it by position.
    return column.attr("to_numpy")(py::arg("dtype") = "float64",
                                   py::arg("na_value") = G("np").attr("nan"));
}

py::object column_at(py::handle frame, Py_ssize_t j) {
    // This is frame.iloc[:, j]. Position is used because labels may repeat, and frame[label] would
    // then give a frame instead of a series.
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::int_(j))];
}

// The first few positions where `mask` is true, as "3" or "3, 8, 12, ...".
std::string positions_text(py::handle mask) {
    py::list where = G("np").attr("flatnonzero")(mask).attr("tolist")();
    std::string out;
    // At most five positions are written: a mask true at rows 3 to 8 gives "3, 4, 5, 6, 7, ...".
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

void check_bounds(py::handle y_LB, py::handle y_UB) {
    // The pair is compared only when both bounds are numbers, so None on either side sets no
    // limit. Equal bounds pass, and so does NaN, for which lo > hi is false.
    if (!is_real(y_LB) || !is_real(y_UB)) return;
    const double lo = py::float_(py::reinterpret_borrow<py::object>(y_LB)).cast<double>();
    const double hi = py::float_(py::reinterpret_borrow<py::object>(y_UB)).cast<double>();
    if (lo > hi) {
        throw py::value_error("y_LB must not be above y_UB; got y_LB=" + repr_text(y_LB) +
                              " and y_UB=" + repr_text(y_UB) + ".");
    }
}

// A frame of one column and arrays of shape (n,) or (n, 1) pass; (n, 2) and arrays of three
// dimensions do not. Other types are not looked at, which is why fit turns lists into arrays
// before it calls this.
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
    // With copy off the frame can share the array's memory, which suffices because the checks only
    // read from it.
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
        // A string is iterable as well; going through it would report its first character instead
        // of the whole text, so it is refused beforehand.
        fail(catvar);
    } else {
        entries = py::list(py::reinterpret_borrow<py::object>(catvar));
    }
    for (py::handle entry : entries) {
        // The limits are compared as Python integers before any cast, so a negative or huge entry
        // is refused instead of wrapping around. With p = 3, entries 0 to 2 pass while -1 and 3
        // fail.
        if (!is_integral(entry) || less(entry, py::int_(0)) || !less(entry, py::int_(p))) {
            fail(entry);
        }
        // Indexing relies on the range test just made. A position listed twice sets the same flag
        // again.
        categorical[entry.cast<size_t>()] = 1;
    }
    return categorical;
}

// Rows whose target is present, after the checks of the target's values; None when the
// target is not numbers or not one per row (training reports those).
py::object present_targets(py::handle Y, Py_ssize_t n) {
    py::object np = G("np");
    // ravel turns a target of shape (n, 1) into n values, so that the length test below compares
    // values with rows.
    py::object values = np.attr("ravel")(np.attr("asarray")(Y));
    const std::string kind = dtype_kind(values.attr("dtype"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        // An object array may still hold plain numbers and gets an attempt at conversion; other
        // kinds, such as text or dates, are left at once.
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
    // all() over no values is true, so without n > 0 an empty target would be reported as wholly
    // missing.
    if (n > 0 && truthy(missing.attr("all")())) {
        throw py::value_error("Y has no values: every target is missing.");
    }
    py::object infinite = np.attr("isinf")(values);
    if (truthy(infinite.attr("any")())) {
        throw py::value_error("Y holds infinite values (at row positions " +
                              positions_text(infinite) + "); give finite targets.");
    }
    // Inverted, the mask is true where a target exists; check_feature_column uses it to pick the
    // cells that count.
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
    // This test has to precede the object branch: a categorical dtype also reports kind "O" and
    // would be parsed as text there.
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        // Categories that are numbers read as numbers; words need catvar.
        if (truthy(pd.attr("api").attr("types").attr("is_numeric_dtype")(
                dtype.attr("categories").attr("dtype")))) {
            return;
        }
        throw py::value_error(name +
                              " holds categories that are text; list its position in catvar "
                              "to use it as a category, or convert it to numbers.");
    }
    py::object values;
    if (kind == "O") {
        // coerce turns a cell that is not a number into NaN. The column is refused here only if it
        // had a cell present and no number came out: "3", "a" passes, "a", "b" does not. A column
        // of missing cells alone goes on to the "no values" message.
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
    // Rows without a target do not count when a mask is given. A column holding 1 and NaN whose
    // first row has no target keeps only the NaN, and is refused as having no values. With None,
    // all rows count.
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

// ---------------------------------------------------------------- declared contracts

// A refused type is a TypeError that is also a ValueError: code written against the older
// messages, which were all value errors, keeps catching it.
[[noreturn]] void raise_type_refusal(const std::string& message) {
    // Built at the first refusal and kept for the process, so later refusals raise the very same
    // class. The class holds its own references to its bases, so the local tuple can be released.
    static PyObject* cls = [] {
        PyObject* bases = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
        PyObject* c = PyErr_NewException("moltra.ArgumentTypeError", bases, nullptr);
        Py_DECREF(bases);
        return c;
    }();
    PyErr_SetString(cls, message.c_str());
    throw py::error_already_set();
}

std::string number_text(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The "g" format drops a trailing ".0" and keeps six significant digits: 1.0 is written 1,
    // 0.05 stays as it is, and 1000000 becomes 1e+06.
    return py::str(py::float_(v).attr("__format__")("g")).cast<std::string>();
}

// An infinite limit means no limit in the texts, though in_range still compares with it.
bool bounded_below(const Contract& c) { return std::isfinite(c.lo); }
bool bounded_above(const Contract& c) { return std::isfinite(c.hi); }

// Limits 0 and 1, both closed, give " from 0 to 1"; with 0 open they give " above 0 and at most
// 1"; a lower limit of 1 alone gives " of at least 1", and no finite limit gives nothing. The
// leading space joins the text to the noun before it.
std::string range_text(const Contract& c) {
    const bool lo = bounded_below(c), hi = bounded_above(c);
    if (lo && hi && !c.lo_open && !c.hi_open) {
        return " from " + number_text(c.lo) + " to " + number_text(c.hi);
    }
    if (lo && hi) {
        return (c.lo_open ? " above " : " of at least ") + number_text(c.lo) +
               (c.hi_open ? " and below " : " and at most ") + number_text(c.hi);
    }
    std::string out;
    if (lo) out += c.lo_open ? " above " + number_text(c.lo) : " of at least " + number_text(c.lo);
    if (lo && hi) out += " and";
    if (hi) out += c.hi_open ? " below " + number_text(c.hi) : " of at most " + number_text(c.hi);
    return out;
}

// A single word stands alone in quotes; two give "one of {'a', 'b'}".
std::string words_text(const Contract& c) {
    if (c.words.size() == 1) return "'" + c.words[0] + "'";
    std::string out = "one of {";
    for (size_t k = 0; k < c.words.size(); ++k) out += (k ? ", '" : "'") + c.words[k] + "'";
    return out + "}";
}

std::string accepted_text(const Contract& c) {
    // A phrase set by described() replaces everything that would be composed from the kinds, the
    // range and the words.
    if (!c.accepts_text.empty()) return c.accepts_text;
    std::vector<std::string> parts;
    using namespace accepts;
    if (c.kinds & none) parts.push_back("None");
    if (c.kinds & boolean) parts.push_back("True or False");
    if (c.kinds & text) parts.push_back(c.words.empty() ? "text" : words_text(c));
    if (c.kinds & integer) parts.push_back("a whole number" + range_text(c));
    else if (c.kinds & number) parts.push_back("a number" + range_text(c));
    const std::string list = c.non_empty ? "a non-empty list" : "a list";
    if (c.kinds & integers) parts.push_back(list + " of whole numbers" + range_text(c));
    else if (c.kinds & numbers) parts.push_back(list + " of numbers" + range_text(c));
    if (c.kinds & table) parts.push_back("a table of values (an array, a data frame, a series or a list of rows)");
    if (c.kinds & function) parts.push_back("a function");
    if (c.kinds & node) parts.push_back("a Node of this model");
    if (c.kinds & splitter) parts.push_back("a splitter object");
    if (c.kinds & mapping) parts.push_back("a dict");
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        // Commas separate the parts except before the last one: None, a function and a dict give
        // "None, a function or a dict".
        if (k) out += k + 1 == parts.size() ? " or " : ", ";
        out += parts[k];
    }
    return out;
}

// A short text of a value for a message: its repr, or its type for a long one.
std::string shown_value(py::handle value) {
    std::string r = repr_text(value);
    // Arrays and frames often have a long repr or one of several lines; naming their type keeps
    // the message on one line.
    if (r.size() <= 60 && r.find('\n') == std::string::npos) return r;
    return "a value of type " + py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// A number contract named alpha with limits 0 and 1 refuses 2 with "alpha must be a number from 0
// to 1; got 2." A message set by refused_with() is used whole, without the value.
std::string refusal_text(const Contract& c, py::handle value) {
    if (!c.message.empty()) return c.message;
    // NaN is a float, so "must be a number; got nan." alone would not say what is wrong.
    const bool nan = PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    return c.name + " must be " + accepted_text(c) + "; got " + shown_value(value) +
           (nan ? ", which stands for a missing value." : ".");
}

bool is_bool_value(py::handle v) {
    // NumPy's bool_ is not a subclass of Python's bool, so it needs a test of its own.
    return PyBool_Check(v.ptr()) || py::isinstance(v, G("np").attr("bool_"));
}

bool in_range(const Contract& c, double d) {
    // NaN is settled first because comparisons with it are false: the negated tests below would
    // refuse it even where nan_allowed() was set.
    if (std::isnan(d)) return c.nan_ok;
    // Written so that infinity follows the open flags: an infinite upper limit accepts infinity
    // when closed and refuses it when open.
    if (c.lo_open ? !(d > c.lo) : !(d >= c.lo)) return false;
    if (c.hi_open ? !(d < c.hi) : !(d <= c.hi)) return false;
    return true;
}

double as_double(py::handle v) {
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// How a single number fares: 0 accepted, 1 wrong kind, 2 out of range.
int number_verdict(const Contract& c, py::handle v, bool whole) {
    // Booleans are turned away before the number test, which would let True through as 1.
    if (is_bool_value(v) || !is_real(v)) return 1;
    double d;
    try {
        d = as_double(v);
    } catch (py::error_already_set&) {
        // An integer beyond the range of a double, such as 10**400, raises in float() and ends up
        // here.
        return 1;
    }
    // A float with a whole value serves as a whole number: 3.0 passes, 3.5 does not. isfinite is
    // needed because floor(inf) equals inf. The verdict is 2, not 1, since the type is right and
    // only the value is not.
    if (whole && !is_integral(v) && !(std::isfinite(d) && d == std::floor(d))) return 2;
    return in_range(c, d) ? 0 : 2;
}

// What counts as a table besides frames and indexes. A range is absent here, so it can only be
// read as a list of numbers, through list_entries.
bool is_sequence(py::handle v) {
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || is_ndarray(v) || is_series(v);
}

bool is_index(py::handle v) { return is_instance(v, "pd", "Index"); }

// The entries of a list, tuple, range, one-dimensional array, Index or Series; None for
// anything else.
py::object list_entries(py::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyRange_Check(v.ptr())) {
        return py::list(py::reinterpret_borrow<py::object>(v));
    }
    if (is_ndarray(v)) {
        // tolist() on an array of two dimensions would yield lists, and on one of none a bare
        // number, so both are turned away. For one dimension it also turns NumPy scalars into
        // Python numbers.
        if (py::len(v.attr("shape")) != 1) return py::none();
        return v.attr("tolist")();
    }
    if (is_series(v) || is_index(v)) return v.attr("tolist")();
    return py::none();
}

// An accepted number as the Python number its kind reads: an int for a whole number, the
// value itself when it is already a plain int or float.
py::object number_form(const Contract& c, py::handle v, bool whole) {
    py::object same = py::reinterpret_borrow<py::object>(v);
    // Only an exact int stays the same object; np.int64(3) and 3.0 both become 3. Handing back the
    // same object matters, since normalised() compares pointers to see whether a list changed.
    if (whole) return PyLong_CheckExact(v.ptr()) ? same : py::object(py::int_(same));
    // After real_number() a whole value becomes a float too, 2 turning into 2.0; without it an int
    // stays an int.
    if (c.real) return PyFloat_CheckExact(v.ptr()) ? same : py::object(py::float_(as_double(v)));
    if (PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr())) return same;
    if (is_integral(v)) return py::int_(same);
    return py::float_(as_double(v));
}

std::string dimensions_text(py::handle rows) {
    const size_t dims = py::len(G("np").attr("shape")(rows));
    if (dims == 0) return "a single value";
    return "an array of " + std::to_string(dims) + " dimensions";
}

// A table shaped as its declaration reads it.
py::object shaped_rows(const Contract& c, py::object v) {
    if (c.shape == RowShape::features) {
        if (is_frame(v)) return v;
        if (is_series(v)) {
            // to_frame() would call the column of a nameless series 0; x0 is the name
            // feature_frame gives the first column of an array.
            return v.attr("name").is_none() ? v.attr("to_frame")(py::arg("name") = "x0")
                                            : v.attr("to_frame")();
        }
        py::object rows = as_rows(v);
        const size_t dims = py::len(rows.attr("shape"));
        // One dimension means one feature: five values become a table of shape (5, 1).
        if (dims == 1) return rows.attr("reshape")(-1, 1);
        if (dims != 2) {
            throw py::value_error(c.name +
                                  " must be a table with one row per observation (a data frame, "
                                  "a two-dimensional array, or a series or one-dimensional array "
                                  "for a single feature); got " +
                                  dimensions_text(rows) + ".");
        }
        // For a list or tuple of rows the array served only to count dimensions, and the caller's
        // object goes on unchanged; other inputs go on as the converted array.
        return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ? v : rows;
    }
    if (c.shape == RowShape::target && is_ndarray(v)) {
        py::tuple shape = v.attr("shape");
        // An (n, 1) target is flattened to n values. Other shapes pass as they are; refusing them
        // is left to check_target_shape.
        if (shape.size() == 2 && shape[1].cast<Py_ssize_t>() == 1) return v.attr("ravel")();
    }
    return v;
}

}  // namespace

// Branches on the type of the value in a fixed order: None, boolean, text, number, table, list of
// numbers, then other objects. The order matters because the types overlap. When nothing has to
// change, the very object that came in is returned, and check_options relies on that. A type
// outside the contract raises the class from raise_type_refusal; an accepted type with a value
// outside its range or words raises ValueError.
py::object normalised(const Contract& c, py::handle v) {
    using namespace accepts;
    const unsigned k = c.kinds;
    py::object same = py::reinterpret_borrow<py::object>(v);
    if (k & anything) return same;
    auto refuse_type = [&] { raise_type_refusal(refusal_text(c, v)); };
    auto refuse_value = [&] { throw py::value_error(refusal_text(c, v)); };
    if (v.is_none()) {
        if (k & none) return same;
        refuse_type();
    }
    // Stands before the number branch, as is_real(True) holds: a contract for numbers alone
    // refuses True instead of reading it as 1. NumPy's bool_ comes out as Python's bool.
    if (is_bool_value(v)) {
        if (k & boolean) return PyBool_Check(v.ptr()) ? same : py::object(py::bool_(truthy(v)));
        refuse_type();
    }
    if (py::isinstance<py::str>(v)) {
        if (!(k & text)) refuse_type();
        if (c.words.empty()) {
            if (!c.lower_text) return same;
            py::object lowered = v.attr("lower")();
            return lowered.equal(v) ? same : lowered;
        }
        const std::string word = py::str(v.attr("lower")()).cast<std::string>();
        // Case does not matter for the match, and the declared spelling is what comes back: with
        // "Auto" declared, "AUTO" gives "Auto".
        for (const auto& w : c.words) {
            if (word == py::str(py::str(w).attr("lower")()).cast<std::string>()) {
                return v.cast<std::string>() == w ? same : py::object(py::str(w));
            }
        }
        refuse_value();
    }
    if (is_real(v)) {
        if (k & (integer | number)) {
            // A whole value is required only when integer is declared without number; with both,
            // fractions pass.
            const bool whole = !(k & number);
            if (number_verdict(c, v, whole) != 0) refuse_value();
            return number_form(c, v, whole);
        }
        // A lone number can stand for a table when no number kind is declared. For feature rows
        // shaped_rows refuses it, since it has no dimension; otherwise it passes unchanged.
        if (k & table) return shaped_rows(c, same);
        if (k & boolean) {
            const double d = as_double(v);
            // A flag may be given as 0 or 1, also as 0.0 or 1.0. Anything else, 2 or NaN for
            // example, is refused for its value, not its type.
            if (d == 0.0 || d == 1.0) return py::bool_(d == 1.0);
            refuse_value();
        }
        refuse_type();
    }
    // Tested before the lists of numbers: under a contract that takes both, a list counts as a
    // table and its entries are not judged one by one.
    if ((k & table) && (is_sequence(v) || is_frame(v) || is_index(v))) return shaped_rows(c, same);
    if (k & (integers | numbers)) {
        py::object entries = list_entries(v);
        if (!entries.is_none()) {
            const bool whole = !(k & numbers);
            // A list or tuple whose entries are already plain numbers is kept as it is.
            bool changed = !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr());
            py::list out;
            for (py::handle entry : entries) {
                const int verdict = number_verdict(c, entry, whole);
                // An entry of the wrong type raises the type refusal, one out of range a
                // ValueError; either message shows the whole list, not the entry.
                if (verdict == 1) refuse_type();
                if (verdict == 2) refuse_value();
                py::object n = number_form(c, entry, whole);
                // number_form hands back the same object when it had nothing to do, so a different
                // pointer means a converted entry. Read as whole numbers, [1, 2] stays the
                // caller's list, while [1, 2.0] comes back as a new list [1, 2].
                changed = changed || n.ptr() != entry.ptr();
                out.append(n);
            }
            if (c.non_empty && py::len(out) == 0) refuse_value();
            return changed ? py::object(out) : same;
        }
    }
    if ((k & function) && PyCallable_Check(v.ptr())) return same;
    if ((k & node) && py::isinstance(v, G("Node"))) return same;
    // Any object with a split attribute is accepted. Python text has one as well, but was settled
    // in the text branch above.
    if ((k & splitter) && py::hasattr(v, "split")) return same;
    if ((k & mapping) && PyDict_Check(v.ptr())) return same;
    refuse_type();
    return same;  // not reached
}

namespace {

const Contract& contract_named(const EntryContract& entry, const std::string& name) {
    for (const auto& c : entry.args) {
        if (c.name == name) return c;
    }
    // The name comes from the C++ caller, not from the user, so a miss is a programming error and
    // no value error.
    throw std::logic_error("no declaration of " + name + " in " + entry.qualname);
}

// 1e999 overflows a double and reads as infinity, which lets a signature give infinity as a plain
// literal. The parameter list below the signature shows inf instead.
std::string shown_default(const std::string& text) {
    if (text == "1e999") return "inf";
    if (text == "-1e999") return "-inf";
    return text;
}

}  // namespace

// ---------------------------------------------------------------- declared contracts

Contract& Contract::range(double low, double high, bool low_open, bool high_open) {
    // The setters from here to nan_allowed() change this contract and return it, so that they
    // chain onto arg(). Limits 0 and 1 with low_open true and high_open false accept 0.5 and 1 but
    // not 0.
    lo = low;
    hi = high;
    lo_open = low_open;
    hi_open = high_open;
    return *this;
}
Contract& Contract::one_of(std::vector<std::string> accepted) {
    words = std::move(accepted);
    return *this;
}
// Replaces the phrase after "must be" in messages and docstrings. What is accepted still follows
// from the kinds, so the two have to be kept in step by hand.
Contract& Contract::described(std::string accepted) {
    accepts_text = std::move(accepted);
    return *this;
}
// Replaces the whole refusal, for a wrong type and a wrong value alike; the docstring keeps its
// own phrase.
Contract& Contract::refused_with(std::string fixed_message) {
    message = std::move(fixed_message);
    return *this;
}
Contract& Contract::at_least_one() {
    non_empty = true;
    return *this;
}
Contract& Contract::feature_rows() {
    shape = RowShape::features;
    return *this;
}
Contract& Contract::target_values() {
    shape = RowShape::target;
    return *this;
}
Contract& Contract::lower_cased() {
    lower_text = true;
    return *this;
}
// Changes the form of an accepted number, not which numbers are accepted. It has no effect where
// whole numbers are required, as number_form handles those first.
Contract& Contract::real_number() {
    real = true;
    return *this;
}
Contract& Contract::nan_allowed() {
    nan_ok = true;
    return *this;
}

Contract arg(std::string name, unsigned kinds, std::string default_text, std::string meaning) {
    Contract c;
    c.name = std::move(name);
    c.kinds = kinds;
    c.default_text = std::move(default_text);
    c.meaning = std::move(meaning);
    return c;
}

const EntryContract& contract_of(const std::string& qualname) {
    for (const auto& e : entry_contracts()) {
        if (e.qualname == qualname) return e;
    }
    throw std::logic_error("no declared contract for " + qualname);
}

void check_arguments(const char* qualname, std::initializer_list<Argument> values) {
    const EntryContract& entry = contract_of(qualname);
    // The normalised value is written back through the pointer into the caller's variable. When
    // one argument is refused, those listed before it have already been replaced.
    for (const Argument& a : values) *a.value = normalised(contract_named(entry, a.name), *a.value);
}

void check_options(py::handle self, const char* qualname) {
    for (const auto& c : contract_of(qualname).args) {
        // A missing attribute is treated as None, so it passes only where the contract allows
        // None.
        py::object stored = py::getattr(self, c.name.c_str(), py::none());
        py::object value = normalised(c, stored);
        // Only a converted value is stored; an option that already had its final form keeps the
        // object the user gave.
        if (value.ptr() != stored.ptr()) py::setattr(self, c.name.c_str(), value);
    }
}

// Reads one option in its normalised form and leaves the attribute as it is, unlike check_options.
py::object option_value(py::handle self, const char* qualname, const char* name) {
    return normalised(contract_named(contract_of(qualname), name),
                      py::getattr(self, name, py::none()));
}

std::string estimator_word(py::handle self, const char* name) {
    return py::str(estimator_option(self, name)).cast<std::string>();
}

void check_target_rows(py::handle X, py::handle y, const char* y_name) {
    py::object np = G("np");
    py::tuple x_shape = np.attr("shape")(X), y_shape = np.attr("shape")(y);
    // np.shape gives an empty tuple for a single number, which has no rows to count, so nothing is
    // compared then.
    if (x_shape.size() == 0 || y_shape.size() == 0) return;
    const Py_ssize_t rows = x_shape[0].cast<Py_ssize_t>();
    const Py_ssize_t targets = y_shape[0].cast<Py_ssize_t>();
    if (rows != targets) {
        throw py::value_error("X has " + std::to_string(rows) + " rows but " + y_name + " has " +
                              std::to_string(targets) +
                              " values; give one target value per row of X.");
    }
}

namespace {

// A label as the messages show it: text in quotes, anything else as Python writes it.
std::string label_text(py::handle label) {
    // Converting to str first makes a text subclass such as NumPy's str_ plain, as its own repr
    // may carry the class name.
    if (py::isinstance<py::str>(label)) return repr_text(py::str(label));
    return repr_text(label);
}

std::string names_text(const std::vector<py::object>& names) {
    std::string out = "[";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += label_text(names[k]);
    }
    return out + "]";
}

bool same_label(py::handle a, py::handle b) {
    // This call takes an object as equal to itself without asking it, so a NaN label matches the
    // same NaN object.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        PyErr_Clear();  // labels that do not compare (arrays, say) are different names
        return false;
    }
    return r == 1;
}

// A plain search, run only once the names are known to differ, so its cost falls on calls that are
// about to fail.
bool holds_label(const std::vector<py::object>& labels, py::handle label) {
    return std::any_of(labels.begin(), labels.end(),
                       [&](const py::object& l) { return same_label(l, label); });
}

std::vector<py::object> label_list(py::handle labels) {
    std::vector<py::object> out;
    for (py::handle label : labels) out.push_back(py::reinterpret_borrow<py::object>(label));
    return out;
}

// True equals 1 in Python, so a boolean label has to be kept apart from a position.
bool integer_label(py::handle label) { return is_integral(label) && !is_bool_value(label); }

// The labels a row or a table carries: a frame's columns, a series' index. None for arrays,
// lists and numbers. Labels 0, 1, 2, ... in order are the positions pandas gives a frame or a
// series made without labels; unless the model's own names are numbers, they are read by
// position, as an array is.
py::object row_labels(py::handle X, const std::vector<py::object>& trained) {
    py::object labels;
    if (is_frame(X)) labels = X.attr("columns");
    else if (is_series(X)) labels = X.attr("index");
    else return py::none();
    if (std::any_of(trained.begin(), trained.end(),
                    [](const py::object& t) { return integer_label(t); })) {
        return labels;
    }
    Py_ssize_t k = 0;
    for (py::handle label : labels) {
        // Labels 0, 1, 2 run through to the end and give None, meaning by position; 0, 2, 1 or 1,
        // 2, 3 are returned as labels and compared by name.
        if (!integer_label(label) || !same_label(label, py::int_(k))) return labels;
        ++k;
    }
    return py::none();
}

}  // namespace

// Names are compared first, but only to collect the detail; the width is reported before the
// names, with that detail attached. A model fitted on a, b and c that gets a frame X with a and c
// answers "X has 2 columns, but the model was fitted on 3 features. Columns missing: ['b']."
void check_feature_columns(py::handle self, py::handle X, const char* arg) {
    const std::vector<py::object> trained = label_list(self.attr("colnamesX"));
    const size_t p = trained.size();
    const std::string who(arg);
    // Labelled rows are matched by name, whatever the type of their labels; rows without
    // labels are read by position and only their width counts.
    std::string detail;
    bool names_differ = false;
    py::object labels = row_labels(X, trained);
    if (!labels.is_none()) {
        const std::vector<py::object> given = label_list(labels);
        // Unequal counts settle the matter and keep the loop from running, so trained[k] stays
        // within bounds.
        names_differ = given.size() != p;
        for (size_t k = 0; k < given.size() && !names_differ; ++k) {
            names_differ = !same_label(given[k], trained[k]);
        }
        if (names_differ) {
            std::vector<py::object> unseen, missing;
            for (const auto& g : given) {
                if (!holds_label(trained, g)) unseen.push_back(g);
            }
            for (const auto& t : trained) {
                if (!holds_label(given, t)) missing.push_back(t);
            }
            if (!unseen.empty()) detail += " Columns not seen at fit: " + names_text(unseen) + ".";
            if (!missing.empty()) detail += " Columns missing: " + names_text(missing) + ".";
            // With equal counts and distinct names, finding none unseen and none missing leaves
            // only the order: fit saw a, b and X brings b, a.
            if (detail.empty()) {
                detail = " The columns are in another order: " + names_text(given) +
                         "; fit saw " + names_text(trained) + ".";
            }
        }
    }
    // The width of a table, of a labelled row, and of one number (a row of one column, so
    // only of a model with a single feature).
    py::tuple shape = G("np").attr("shape")(as_rows(py::reinterpret_borrow<py::object>(X)));
    // Starts at the expected width, so a form that none of the cases below covers, such as a
    // one-dimensional array, is not judged here.
    size_t cols = p;
    if (shape.size() == 2) cols = shape[1].cast<size_t>();
    if (shape.size() == 1 && is_series(X)) cols = shape[0].cast<size_t>();
    if (shape.size() == 0) cols = 1;
    if (cols != p) {
        throw py::value_error(who + " has " + std::to_string(cols) +
                              (cols == 1 ? " column" : " columns") +
                              ", but the model was fitted on " + std::to_string(p) +
                              " features." + detail);
    }
    if (names_differ) {
        throw py::value_error("The column names of " + who +
                              " should match the feature names passed during fit, in the same "
                              "order." + detail);
    }
}

void check_fit_rows(py::handle X, py::handle y, Py_ssize_t minimum, const char* who,
                    bool finite) {
    py::object np = G("np");
    // Lists become arrays and nullable columns become floats before anything is measured, so all
    // the checks below see the same table.
    py::object rows_of_X = as_rows(py::reinterpret_borrow<py::object>(X));
    check_target_rows(rows_of_X, y);
    py::tuple shape = np.attr("shape")(rows_of_X);
    if (shape.size() == 0) return;
    const Py_ssize_t rows = shape[0].cast<Py_ssize_t>();
    if (rows < minimum) {
        throw py::value_error("X has " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                              "; " + who + " needs at least " + std::to_string(minimum) +
                              (minimum == 1 ? " row." : " rows."));
    }
    py::object values;
    try {
        // The conversion is itself the test for numbers. Its result serves only the finiteness
        // test below, and the caller's X stays as it was.
        values = np.attr("asarray")(rows_of_X, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        throw py::value_error(std::string("X holds values that are not numbers; ") + who +
                              " needs numbers in every cell.");
    }
    // Without finite, NaN and infinite cells are left for the caller to deal with.
    if (!finite) return;
    if (!truthy(np.attr("isfinite")(values).attr("all")())) {
        throw py::value_error(std::string("X holds missing or infinite values; ") + who +
                              " needs finite numbers in every cell.");
    }
}

bool flag_value(py::handle value) { return truthy(value); }
// No contract is applied here: int() cuts 3.7 to 3, and a number too large for a C++ int fails the
// cast. The value should have been normalised beforehand.
int whole_value(py::handle value) {
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<int>();
}
double number_value(py::handle value) { return as_double(value); }

// Builds the signature and the text from the same contract that does the checking. The dot in the
// qualified name decides between a method, whose signature starts with self, and a plain function.
std::string documented(const std::string& qualname) {
    const EntryContract& entry = contract_of(qualname);
    const auto dot = qualname.rfind('.');
    const bool method = dot != std::string::npos;
    std::string name = method ? qualname.substr(dot + 1) : qualname;
    // Python finds a signature only when the docstring starts with the function's own name, and an
    // initialiser is bound under its class name: "Lorix.__init__" is therefore documented as
    // Lorix.
    if (name == "__init__") name = qualname.substr(0, dot);
    std::string params;
    for (const auto& c : entry.args) {
        if (!params.empty()) params += ", ";
        params += c.name;
        // An empty default text marks a required argument. Arguments a and b, where b has the
        // default text "None", give "a, b=None".
        if (!c.default_text.empty()) params += "=" + c.default_text;
    }
    std::string body = entry.summary;
    if (!entry.args.empty()) {
        // NumPy's docstring layout: an underlined heading, then one line per argument with its
        // meaning indented beneath.
        body += "\n\nParameters\n----------\n";
        for (const auto& c : entry.args) {
            body += c.name + " : " + accepted_text(c);
            if (!c.default_text.empty()) body += ", default=" + shown_default(c.default_text);
            body += "\n    " + c.meaning + "\n";
        }
    }
    body += doc_sections(qualname);
    return method ? method_doc(name.c_str(), params.c_str(), body.c_str())
                  : function_doc(name.c_str(), params.c_str(), body.c_str());
}

std::string described(const std::string& qualname) {
    const std::string doc = documented(qualname);
    const auto start = doc.find("\n--\n\n");
    // The 5 skips the marker itself: a newline, two dashes and two newlines. What remains is the
    // text without its signature.
    return start == std::string::npos ? doc : doc.substr(start + 5);
}

py::dict contracts_as_data() {
    py::dict out;
    for (const auto& e : entry_contracts()) {
        py::dict args;
        for (const auto& c : e.args) {
            py::list kinds;
            static const char* const names[] = {"none",     "boolean",  "integer", "number",
                                                "text",     "integers", "numbers", "table",
                                                "function", "anything", "node",    "splitter",
                                                "mapping"};
            // Bit b of the kinds is written as names[b], so the names have to keep the order of
            // the bits in accepts, and a new kind needs both a name and a higher limit here.
            for (unsigned b = 0; b < 13; ++b) {
                if (c.kinds & (1u << b)) kinds.append(names[b]);
            }
            py::dict d;
            d["kinds"] = py::tuple(kinds);
            // None says that the argument has no default; a default of None appears as the text
            // "None".
            d["default"] = c.default_text.empty() ? py::object(py::none()) : py::str(c.default_text);
            d["range"] = py::make_tuple(c.lo, c.hi, c.lo_open, c.hi_open);
            py::list words;
            for (const auto& w : c.words) words.append(w);
            d["words"] = py::tuple(words);
            d["accepts"] = accepted_text(c);
            d["meaning"] = c.meaning;
            d["message"] = c.message;
            d["nan"] = c.nan_ok;
            args[py::str(c.name)] = d;
        }
        out[py::str(e.qualname)] = args;
    }
    return out;
}

// ---------------------------------------------------------------- shared checks

void require_fitted(py::handle obj, const char* class_name,
                    std::initializer_list<const char*> state) {
    for (const char* name : state) {
        // An absent attribute and one that is None both count as not fitted, so all the names in
        // state must hold a value.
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
    // Unlike normalised(), this returns the lower-case word and raises the same message for a
    // wrong type and an unknown word. The entries of allowed must be lower case themselves, or
    // they never match.
    if (!py::isinstance<py::str>(value)) throw py::value_error(message);
    const std::string word = py::str(value.attr("lower")()).cast<std::string>();
    for (const char* a : allowed) {
        if (word == a) return word;
    }
    throw py::value_error(message);
}

void require_integer(py::handle value, const char* name) {
    // Stricter than a contract for whole numbers: 3.0 is refused here although its value is whole.
    if (!is_integral(value)) {
        throw py::value_error(std::string(name) + " must be an integer; got " + repr_text(value) +
                              ".");
    }
}

// An Int64 column holding 1 and pd.NA becomes float64 with 1.0 and NaN.
py::object plain_dtypes(py::object data) {
    if (is_frame(data)) {
        const py::list dtypes(data.attr("dtypes"));
        const Py_ssize_t p = static_cast<Py_ssize_t>(py::len(dtypes));
        py::object out = py::none();
        for (Py_ssize_t j = 0; j < p; ++j) {
            py::handle dtype = dtypes[static_cast<size_t>(j)];
            const bool number = nullable_number_dtype(dtype), words = text_dtype(dtype);
            if (!number && !words) continue;
            // Copied at the first column that needs a change, so the caller's frame is left alone,
            // and a frame without such columns comes back as the same object.
            if (out.is_none()) out = data.attr("copy")();
            py::object column = column_at(data, j);
            // isetitem replaces the column by position, which works with repeated labels and takes
            // the new dtype; assignment through iloc may keep the old one.
            out.attr("isetitem")(j, number ? float_values(column) : object_values(column));
        }
        return out.is_none() ? data : out;
    }
    if (is_series(data) && nullable_number_dtype(data.attr("dtype"))) {
        // Index and name are carried over, because the index of a series may hold the feature
        // names that row_labels reads.
        return G("pd").attr("Series")(float_values(data), py::arg("index") = data.attr("index"),
                                      py::arg("name") = data.attr("name"));
    }
    return data;
}

py::object plain_target(py::object target) {
    // Nullable booleans are floats after this step, so only NumPy's own bool is left for the test
    // below.
    target = plain_dtypes(target);
    const bool single_column = is_frame(target) && py::len(target.attr("columns")) == 1;
    py::object dtype;
    if (is_series(target) || is_ndarray(target)) dtype = target.attr("dtype");
    if (single_column) dtype = target.attr("dtypes").attr("iloc")[py::int_(0)];
    // dtype stays null for a list or a frame of several columns, so it is tested before it is
    // used. A boolean target becomes 1.0 and 0.0.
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
        // Text that spells a number is converted as well: "2.5" becomes 2.5.
        return np.attr("asarray")(rows, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    // Reached by a row such as [1.5, "red"]. The object dtype keeps each cell's own type, where
    // NumPy's default would turn 1.5 into text.
    return np.attr("asarray")(rows, py::arg("dtype") = "object");
}

py::object checked_profile(py::handle self, py::object profile, const char* arg) {
    // Only frames and series can carry names, so arrays and lists are judged by the number of
    // their cells further down.
    if (is_frame(profile) || is_series(profile)) check_feature_columns(self, profile, arg);
    py::object rows = as_rows(profile);
    py::object np = G("np");
    const size_t p = py::len(self.attr("colnamesX"));
    py::tuple shape = np.attr("shape")(rows);
    if (shape.size() > 2) {
        throw py::value_error(std::string(arg) + " must be one profile; got an array of " +
                              std::to_string(shape.size()) + " dimensions.");
    }
    // For four features the shapes (4,) and (1, 4) pass; (4, 1) is a table of four rows and is
    // refused.
    if (shape.size() == 2 && shape[0].cast<Py_ssize_t>() != 1) {
        throw py::value_error(std::string(arg) + " must be one profile (one row); got a table of " +
                              std::to_string(shape[0].cast<Py_ssize_t>()) + " rows.");
    }
    // All cells are counted whatever the shape, so a single number is a full profile for a model
    // with one feature.
    const size_t size = np.attr("size")(rows).cast<size_t>();
    if (size != p) {
        throw py::value_error(std::string(arg) + " must hold one value per feature of the model (" +
                              std::to_string(p) + "); got " + std::to_string(size) + ".");
    }
    // A numeric feature must be read as a number; categorical ones may hold any label.
    py::list cells = np.attr("ravel")(np.attr("asarray")(rows, py::arg("dtype") = "object"))
                         .attr("tolist")();
    py::object catvar = py::getattr(self, "catvar", py::none());
    std::vector<char> categorical(p, 0);
    if (!catvar.is_none()) {
        for (py::handle j : catvar) {
            const auto k = j.cast<size_t>();
            // A position outside the profile is passed over, as writing it would run past the end
            // of the flags.
            if (k < p) categorical[k] = 1;
        }
    }
    py::list names = self.attr("colnamesX");
    for (size_t j = 0; j < p; ++j) {
        py::handle cell = cells[j];
        // Only text in a numeric feature is tried: "2.5" reads as a number and passes, "red" is
        // refused. The number read is thrown away, so the returned rows still hold the text where
        // as_rows kept it.
        if (categorical[j] || !py::isinstance<py::str>(cell)) continue;
        try {
            (void)as_double(cell);
        } catch (py::error_already_set&) {
            throw py::value_error(std::string(arg) + " holds text (" + repr_text(cell) +
                                  ") for the numeric feature " + repr_text(names[j]) +
                                  "; give a number, or NaN for a missing value.");
        }
    }
    return rows;
}


// ---------------------------------------------------------------- entry points

std::pair<py::object, py::object> checked_training_data(py::handle self, py::object X,
                                                        py::object Y, py::object& catvar,
                                                        py::object& y_LB, py::object& y_UB,
                                                        py::object& check_data_arg) {
    check_options(self, "ZEZAVUvezizaru.__init__");
    // The last four are references, so their normalised values reach the caller as well; X and Y
    // travel back in the returned pair.
    check_arguments("ZEZAVUvezizaru.fit", {{"X", X},
                                           {"Y", Y},
                                           {"catvar", catvar},
                                           {"y_LB", y_LB},
                                           {"y_UB", y_UB},
                                           {"check_data", check_data_arg}});
    const bool check_data = truthy(check_data_arg);
    check_bounds(y_LB, y_UB);
    X = as_rows(X);
    // as_rows goes first so that a list has a dtype and a shape; plain_target and
    // check_target_shape both look for them.
    Y = plain_target(as_rows(Y));
    check_target_shape(Y);
    check_target_rows(X, Y, "Y");
    py::object frame = feature_frame(X);
    if (frame.is_none()) return {X, Y};
    py::tuple shape = frame.attr("shape");
    const Py_ssize_t n = shape[0].cast<Py_ssize_t>(), p = shape[1].cast<Py_ssize_t>();
    if (n == 0) throw py::value_error("X has no rows: fit needs at least one training row.");
    // Refused before categorical_columns runs, whose message would otherwise offer positions from
    // 0 to -1.
    if (p == 0) throw py::value_error("X has no columns: fit needs at least one feature.");
    const std::vector<char> categorical = categorical_columns(catvar, p);
    // Called even when check_data is off, because its refusals of infinite or wholly missing
    // targets apply either way; only the mask is dropped below.
    py::object present = present_targets(Y, n);
    // Rows without a target are dropped before training when the data are checked.
    if (!check_data) present = py::none();
    py::object labels = frame.attr("columns");
    for (Py_ssize_t j = 0; j < p; ++j) {
        // A column named in catvar may hold text, which the number checks would refuse.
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
    // Only a list (any sequence arrives here as a list or tuple) chooses features; any other
    // value switches the grid off.
    if (PyList_Check(ALE_plot.ptr()) || PyTuple_Check(ALE_plot.ptr())) {
        for (py::handle entry : ALE_plot) {
            // Same rule as for catvar in fit: with three features, 0 to 2 pass and -1 and 3 are
            // refused, compared as Python integers.
            if (!is_integral(entry) || less(entry, py::int_(0)) || !less(entry, py::int_(p))) {
                throw py::value_error("ALE_plot must be 'auto' or a list of feature positions, "
                                      "from 0 to " +
                                      std::to_string(p - 1) + "; got " + repr_text(entry) + ".");
            }
        }
    }
    // Without both tables there is nothing to compare. rnd and ALE_plot have been checked by now,
    // so mistakes in them are reported in any case.
    if (X.is_none() || y.is_none()) return {X, y};
    if (is_frame(X)) check_feature_columns(self, X, "X");
    X = plain_dtypes(X);
    y = plain_target(y);
    py::object np = G("np");
    py::tuple x_shape = np.attr("shape")(X);
    if (x_shape.size() < 1 || x_shape.size() > 2) {
        throw py::value_error("X must be a table with one column per feature; got " +
                              std::to_string(x_shape.size()) + " dimensions.");
    }
    const Py_ssize_t rows = x_shape[0].cast<Py_ssize_t>();
    // One dimension is read as one feature: shape (50,) means 50 rows of a single column.
    const Py_ssize_t cols = x_shape.size() == 1 ? 1 : x_shape[1].cast<Py_ssize_t>();
    // A permuted column of fewer than two rows is the column itself: every score would be 0.
    if (rows < 2) {
        throw py::value_error("X has " + std::to_string(rows) +
                              (rows == 1 ? " row" : " rows") +
                              "; importance needs at least 2 rows to permute.");
    }
    if (cols != 0 && cols != p) {
        throw py::value_error("X has " + std::to_string(cols) +
                              " columns, but the model was fitted on " + std::to_string(p) +
                              " features.");
    }
    py::tuple y_shape = np.attr("shape")(y);
    // A lone number counts as one target, which cannot match, since at least two rows are certain
    // by now.
    const Py_ssize_t targets = y_shape.size() == 0 ? 1 : y_shape[0].cast<Py_ssize_t>();
    if (targets != rows) {
        throw py::value_error("X has " + std::to_string(rows) + " rows but y has " +
                              std::to_string(targets) +
                              " values; give one target value per row of X.");
    }
    return {X, y};
}

}  // namespace moltra
