/*
 * Turns Python arrays, numbers and name lists into input for the numeric kernels, and formats
 * numbers and times with Python's own round and str. The double overloads wrap their arguments and
 * take the same Python path, so both give the same result. Callers must hold the GIL; only sse
 * lets go of it, while its kernel runs on plain memory.
 */
#include "core/helpers.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "module/arrays.hpp"

namespace moltra {

namespace {


std::string shape_text(const CArray& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        s += std::to_string(a.shape(i));
        // One dimension keeps the trailing comma of a Python tuple, "(3,)"; two give "(3, 2)".
        s += (a.ndim() == 1 || i + 1 < a.ndim()) ? "," : "";
        if (i + 1 < a.ndim()) s += " ";
    }
    return s + ")";
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

}  // namespace

double f_distribution_cdf(double F, double dfn, double dfd) {
    // Written as !(x > 0) so that NaN degrees of freedom are caught too.
    if (!(dfn > 0) || !(dfd > 0) || std::isnan(F)) return std::nan("");
    // Also takes negative infinity, so the infinity test below sees only the positive one.
    if (F <= 0) return 0.0;
    if (std::isinf(F)) return 1.0;
    // Looked up once and kept for the life of the process (never released at exit).
    static PyObject* fdtr =
        py::object(py::module_::import("scipy.special").attr("fdtr")).release().ptr();
    return py::cast<double>(py::handle(fdtr)(dfn, dfd, F));
}

double sse(py::handle y, py::handle y_hat) {
    CArray ya = as_double_array(y);
    CArray ha = as_double_array(y_hat);
    const Eigen::Index ny = ya.size();
    const Eigen::Index nh = ha.size();
    Eigen::Map<const Eigen::VectorXd> ym(ya.data(), ny);
    Eigen::Map<const Eigen::VectorXd> hm(ha.data(), nh);
    // A single value (a number or a one-element array) is compared with every row.
    if (nh == 1 && ha.ndim() <= 1) {
        const double v = hm[0];
        py::gil_scoped_release nogil;
        return sse_kernel(ym, v);
    }
    // The mirrored case gives the same sum, as a squared difference does not depend on the order.
    // A (1, 1) array is not treated as a single value and goes to the shape check.
    if (ny == 1 && ya.ndim() <= 1) {
        const double v = ym[0];
        py::gil_scoped_release nogil;
        return sse_kernel(hm, v);
    }
    // Equal sizes are not enough: (2, 3) and (3, 2) both hold six values but do not match.
    bool same_shape = ya.ndim() == ha.ndim();
    for (py::ssize_t i = 0; same_shape && i < ya.ndim(); ++i) {
        same_shape = ya.shape(i) == ha.shape(i);
    }
    if (!same_shape) {
        throw py::value_error("operands could not be broadcast together with shapes " +
                              shape_text(ya) + " " + shape_text(ha) + " ");
    }
    // Declared after the arrays, so it is destroyed first: the GIL is held again before their
    // references are dropped.
    py::gil_scoped_release nogil;
    return sse_kernel(ym, hm);
}

std::string get_smart_time(py::handle secs_elapsed, py::handle rnd) {
    py::object round = builtin("round");
    py::object secs = py::reinterpret_borrow<py::object>(secs_elapsed);
    // The rounded seconds choose the unit, but minutes and hours are computed from the unrounded
    // ones. With two decimals, 59.996 rounds to 60.0 and becomes "1 minute.", while 3599.9 stays
    // below 3600 and reads "60.0 minutes."
    py::object s = round(secs, rnd);
    if (s < py::int_(60)) {
        if (s.equal(py::int_(1))) return "1 second.";
        return py::str(s).cast<std::string>() + " seconds.";
    }
    if (s < py::int_(3600)) {
        py::object m = round(secs / py::int_(60), rnd);
        if (m.equal(py::int_(1))) return "1 minute.";
        return py::str(m).cast<std::string>() + " minutes.";
    }
    py::object h = round(secs / py::int_(3600), rnd);
    if (h.equal(py::int_(1))) return "1 hour.";
    return py::str(h).cast<std::string>() + " hours.";
}

std::string get_smart_time(double secs_elapsed, std::optional<int> rnd) {
    py::object r = rnd ? py::object(py::int_(*rnd)) : py::object(py::none());
    return get_smart_time(py::float_(secs_elapsed), r);
}

py::object precision_round(py::handle number, int digits) {
    // The exponent comes from the six-decimal scientific text, after that text's own rounding.
    const std::string text = py::str("{:e}").attr("format")(number).cast<std::string>();
    const auto pos = text.find('e');
    if (pos == std::string::npos) {
        // "nan", "inf": no exponent, nothing to round.
        return py::reinterpret_borrow<py::object>(number);
    }
    const int exponent = std::stoi(text.substr(pos + 1));
    // The number of decimals may be negative. With digits = 3, 0.0012345678 has exponent -3 and
    // rounds to six decimals, 0.001235; 123456 has exponent 5 and rounds to hundreds, 123500.
    return builtin("round")(number, digits - exponent);
}

double precision_round(double number, int digits) {
    return precision_round(py::float_(number), digits).cast<double>();
}

py::list get_names(py::handle names) {
    // A series is read by position, not by its labels.
    py::object seq = py::hasattr(names, "iloc") ? names.attr("iloc")
                                                : py::reinterpret_borrow<py::object>(names);
    const py::ssize_t n = py::len(names);
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) out.append(seq[py::int_(i)]);
    return out;
}

std::vector<std::string> name_strings(py::handle names) {
    std::vector<std::string> out;
    for (auto item : get_names(names)) out.push_back(py::str(item).cast<std::string>());
    return out;
}

std::string target_name(py::handle self) {
    py::object name = self.attr("nameY");
    return name.is_none() ? std::string("y") : py::str(name).cast<std::string>();
}

// Both bounds are needed; if either is absent or None, the base is returned unchanged. Otherwise
// the three-argument overload does the arithmetic.
double target_square_floor(py::handle self, double base) {
    py::object lo = py::getattr(self, "YLB_root0", py::none());
    py::object hi = py::getattr(self, "YUB_root0", py::none());
    if (lo.is_none() || hi.is_none()) return base;
    return target_square_floor(base, lo.cast<double>(), hi.cast<double>());
}

NoiseFloor prediction_noise_floor(py::handle self, std::initializer_list<double> predictions) {
    // Stays 0 when nothing finite is found. NaN and infinities are skipped, since one infinite
    // prediction would otherwise set the whole scale.
    double scale = 0.0;
    for (double v : predictions)
        if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
    py::object table = py::getattr(self, "df_Leaf_X_train_original_Y_Yhat", py::none());
    // A table without columns is skipped, because asking for its last column would raise.
    if (!table.is_none() && py::len(table.attr("columns")) > 0) {
        // Selects all rows of the last column by position, whatever its label.
        py::object fitted = table.attr("iloc")[py::make_tuple(
            py::slice(std::nullopt, std::nullopt, std::nullopt), -1)];
        CArray values = as_double_array(fitted.attr("to_numpy")(py::arg("dtype") = "float64"));
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            const double v = values.data()[i];
            if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
        }
    }
    return noise_floor_kernel(scale);
}

}  // namespace moltra
