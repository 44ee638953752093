// The Python face of the least-squares kernel.
#include <pybind11/numpy.h>

#include <string>

#include "module/validation.hpp"
#include "module/classes.hpp"
#include "solvers/turbosolve.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

namespace {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Gives null for a notice without text, and print_solve_notice then prints nothing.
const char* notice_text(SolveNotice notice) {
    switch (notice) {
        case SolveNotice::IllConditioned:
            return "Gram matrix is not singular but severely ill-conditioned";
        case SolveNotice::FallbackNoRidge:
            return "Singular Gram and no ridge penalty. Fallback solver triggered.";
        case SolveNotice::FallbackNotEnoughRidge:
            return "Singular Gram and not enough ridge penalty. Fallback solver triggered.";
        default:
            return nullptr;
    }
}

bool is_positive(py::handle v) {
    // Python's own comparison, which returns -1 with an error set when it fails; that error is
    // passed on to the caller.
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

TurboOptions turbo_options(bool fit_intercept, py::handle ridge, double ridge_scale) {
    TurboOptions opts;
    opts.fit_intercept = fit_intercept;
    opts.ridge_scale = ridge_scale;
    // Identity, not truth: ridge=1 means a penalty value of 1.0, not the automatic mode. Even a
    // given value is added only when ridge_scale is above 0, as add_ridge returns early otherwise.
    if (ridge.is(py::handle(Py_False))) {
        opts.ridge = RidgeMode::Off;
    } else if (ridge.is(py::handle(Py_True))) {
        opts.ridge = RidgeMode::Auto;
    } else {
        opts.ridge = RidgeMode::Value;
        opts.ridge_value = G("np").attr("float64")(ridge).cast<double>();
    }
    return opts;
}

void print_solve_notice(SolveNotice notice, py::handle verbose) {
    const char* text = notice_text(notice);
    if (text && is_positive(verbose)) print_line(text);
}

TurboResult turbosolve_checked(py::handle X_obj, py::handle y_obj, const TurboOptions& opts,
                               py::handle verbose) {
    // Converts to row-major doubles, copying if the input has another type or layout. X and y must
    // outlive the maps made from them below.
    auto X = CArray::ensure(X_obj);
    auto y = CArray::ensure(y_obj);
    if (!X || !y) {
        PyErr_Clear();
        throw py::type_error("turbosolve: X and y must be numeric arrays");
    }
    if (X.ndim() != 2) {
        throw py::value_error("turbosolve: X must be a two-dimensional array, got " +
                              std::to_string(X.ndim()) + " dimension(s)");
    }
    if (y.ndim() != 1) {
        throw py::value_error("turbosolve: y must be a one-dimensional array, got " +
                              std::to_string(y.ndim()) + " dimension(s)");
    }
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    if (static_cast<long>(y.shape(0)) != n) {
        throw py::value_error("turbosolve: y has " + std::to_string(y.shape(0)) +
                              " values but X has " + std::to_string(n) + " rows");
    }
    const long k = opts.fit_intercept ? p + 1 : p;
    // Without rows, turbo_underdetermined would compute k / n with n = 0 for k from 1 to 2000, so
    // that case raises here. A larger k skips the ratio and gets all-zero coefficients.
    if (n == 0 && k > 0 && k <= 2000) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    ConstRowMap Xm(X.data(), n, p);
    ConstVecMap ym(y.data(), n);
    TurboResult res;
    {
        // The kernel works on plain C++ data, so other Python threads can run meanwhile. The block
        // ends before the notice is printed, which needs the GIL.
        py::gil_scoped_release nogil;
        res = turbosolve_kernel(Xm, ym, opts);
    }
    print_solve_notice(res.notice, verbose);
    return res;
}

// Builds the Python function: the wrapper checks its arguments, solves through turbosolve_checked,
// and returns the coefficients alone or paired with the sum of squared errors.
py::object make_turbosolve() {
    auto fn = [](py::object X, py::object y, py::object fit_intercept, py::object ridge,
                 py::object ridge_scale_arg, py::object SSE, py::object verbose) -> py::object {
        check_arguments("turbosolve", {{"X", X},
                                       {"y", y},
                                       {"fit_intercept", fit_intercept},
                                       {"ridge", ridge},
                                       {"ridge_scale", ridge_scale_arg},
                                       {"SSE", SSE},
                                       {"verbose", verbose}});
        // No rows would divide by zero in the ridge's scale.
        if (py::len(G("np").attr("shape")(X)) > 0 &&
            py::tuple(G("np").attr("shape")(X))[0].cast<Py_ssize_t>() == 0) {
            // A scalar X has an empty shape, so the length test keeps the index in range and
            // leaves the rejection to the dimension check in turbosolve_checked.
            throw py::value_error("X has 0 rows; turbosolve needs at least 1 row.");
        }
        const double ridge_scale = number_value(ridge_scale_arg);
        const bool intercept = py::bool_(fit_intercept);
        TurboOptions opts = turbo_options(intercept, ridge, ridge_scale);
        TurboResult res = turbosolve_checked(X, y, opts, verbose);
        // Copied into an array that Python owns, since res ends with this call. With an intercept,
        // entry 0 holds it.
        py::array_t<double> betas(res.betas.size());
        std::copy(res.betas.data(), res.betas.data() + res.betas.size(), betas.mutable_data());
        if (!py::bool_(SSE)) return betas;
        // The arrays converted inside turbosolve_checked are gone by now, so X and y are converted
        // again.
        auto Xa = CArray::ensure(X);
        auto ya = CArray::ensure(y);
        ConstRowMap Xm(Xa.data(), Xa.shape(0), Xa.shape(1));
        ConstVecMap ym(ya.data(), ya.shape(0));
        // The residuals leave out the ridge term, so this is the error of the fit, not the
        // penalised objective.
        const double sse = turbo_sse(Xm, ym, res.betas, intercept);
        return py::make_tuple(betas, G("np").attr("float64")(sse));
    };
    const auto fit_intercept = py::arg("fit_intercept") = true;
    const auto ridge = py::arg("ridge") = true;
    const auto ridge_scale = py::arg("ridge_scale") = kRidgeScale;
    const auto SSE = py::arg("SSE") = true;
    const auto verbose = py::arg("verbose") = 1;
    // The defaults are named variables so that the objects recorded here are the same ones bound
    // to the function below, and the two cannot drift apart.
    for (const py::arg_v* a : {&fit_intercept, &ridge, &ridge_scale, &SSE, &verbose}) {
        record_bound_default("turbosolve", a->name, a->value);
    }
    return py::cpp_function(fn, py::name("turbosolve"), py::scope(module_handle()),
                            py::arg("X"), py::arg("y"), fit_intercept, ridge, ridge_scale, SSE,
                            verbose, py::doc(documented("turbosolve").c_str()));
}

}  // namespace moltra
