#include "solvers/enet_path.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "solvers/enet_cd_kernel.hpp"

namespace moltra {

namespace {

using FArray = py::array_t<double, py::array::f_style>;
using Vector = py::array_t<double, py::array::c_style>;

// The iteration limit and the largest seed the library's path function uses by default.
constexpr unsigned kMaxIter = 1000;
constexpr long kRandRMax = 2147483647;

const char* const kConvergenceMessage =
    "Objective did not converge. You might want to increase the number of iterations, check "
    "the scale of the features or consider increasing regularisation.";
const char* const kNoL1Message =
    "Coordinate descent without L1 regularization may lead to unexpected results and is "
    "discouraged. Set l1_ratio > 0 to add L1 regularization.";

// The level-1 BLAS routines of SciPy that scikit-learn's compiled solver is linked against.
const CdBlas& solver_blas() {
    static const CdBlas blas = [] {
        py::object capi = py::module_::import("scipy.linalg.cython_blas").attr("__pyx_capi__");
        auto pointer = [&](const char* name) {
            py::object capsule = capi[name];
            void* ptr = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
            if (ptr == nullptr) throw py::error_already_set();
            return ptr;
        };
        CdBlas b;
        b.dot = reinterpret_cast<decltype(b.dot)>(pointer("ddot"));
        b.axpy = reinterpret_cast<decltype(b.axpy)>(pointer("daxpy"));
        b.asum = reinterpret_cast<decltype(b.asum)>(pointer("dasum"));
        return b;
    }();
    return blas;
}

// NumPy's own matrix-vector product for a C-ordered float matrix: `np.dot(Q, w)` memsets its
// output and calls cblas_dgemv(row-major, no transpose, ...) of the BLAS NumPy is linked with.
// Looked up among NumPy's own libraries, so that it is exactly that routine; the pip wheels'
// 64-bit-integer OpenBLAS exports it under this name. Null when it cannot be found, and the
// caller then goes through NumPy.
using NumpyGemv = void (*)(int order, int trans, int64_t m, int64_t n, double alpha,
                           const double* a, int64_t lda, const double* x, int64_t incx,
                           double beta, double* y, int64_t incy);
NumpyGemv numpy_gemv() {
    static const NumpyGemv gemv = []() -> NumpyGemv {
        py::object core = py::module_::import("numpy._core._multiarray_umath");
        py::object file = py::getattr(core, "__file__", py::none());
        if (!py::isinstance<py::str>(file)) return nullptr;
        void* handle = dlopen(file.cast<std::string>().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return nullptr;
        // A handle's lookup covers the library and what it was linked against.
        void* sym = dlsym(handle, "scipy_cblas_dgemv64_");
        dlclose(handle);  // NumPy keeps the library loaded
        return reinterpret_cast<NumpyGemv>(sym);
    }();
    return gemv;
}
constexpr int kCblasRowMajor = 101, kCblasNoTrans = 111;

// The keywords Lorix passes, read when they are of the plain types the fast route handles.
struct PathCall {
    double l1_ratio = 0.5;
    long n_alphas = 100;
    double eps = 1e-3;
    double tol = 1e-4;
    py::object alphas = py::none();
    py::object coef_init = py::none();
};

std::optional<PathCall> read_call(py::dict kwargs, long p) {
    PathCall c;
    bool checked = false;
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        py::handle v = item.second;
        if (key == "check_input") {
            if (v.ptr() != Py_True) return std::nullopt;
            checked = true;
        } else if (key == "l1_ratio") {
            if (!is_plain_real(v)) return std::nullopt;
            c.l1_ratio = py::cast<double>(v);
            if (!(c.l1_ratio > 0)) return std::nullopt;
        } else if (key == "n_alphas") {
            if (!is_plain_int(v)) return std::nullopt;
            c.n_alphas = py::cast<long>(v);
            if (c.n_alphas < 1) return std::nullopt;
        } else if (key == "eps") {
            if (!is_plain_real(v)) return std::nullopt;
            c.eps = py::cast<double>(v);
            if (!(c.eps > 0)) return std::nullopt;
        } else if (key == "tol") {
            if (!is_plain_real(v)) return std::nullopt;
            c.tol = py::cast<double>(v);
        } else if (key == "alphas") {
            if (v.is_none()) continue;
            if (!py::isinstance<py::array>(v)) return std::nullopt;
            Vector a = Vector::ensure(v);
            if (!a || a.ndim() != 1 || a.size() < 1) return std::nullopt;
            c.alphas = a;
        } else if (key == "coef_init") {
            if (v.is_none()) continue;
            if (!py::isinstance<py::array>(v)) return std::nullopt;
            Vector w = Vector::ensure(v);
            if (!w || w.ndim() != 1 || static_cast<long>(w.size()) != p) return std::nullopt;
            c.coef_init = w;
        } else {
            return std::nullopt;
        }
    }
    if (!checked) return std::nullopt;
    return c;
}

void warn(PyObject* category, const std::string& message) {
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

std::string gap_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    return buf;
}

// NumPy's geomspace(start, stop, num) for 0 < stop < start, with its arithmetic: the
// logarithms and the powers by NumPy's own functions, the evenly spaced exponents between them
// as its linspace forms them, and the two ends set back to start and stop.
Vector geometric_grid(double start, double stop, long num) {
    py::object np = G("np");
    auto log10 = [&](double v) {
        py::array_t<double> zero_d(std::vector<py::ssize_t>{});
        *zero_d.mutable_data() = v;
        return py::cast<double>(np.attr("log10")(zero_d));
    };
    const double log_start = log10(start), log_stop = log10(stop);
    const double delta = log_stop - log_start;
    Vector exponents(num);
    double* e = exponents.mutable_data();
    const long div = num - 1;
    const double step = div > 0 ? delta / static_cast<double>(div) : 0.0;
    for (long i = 0; i < num; ++i) {
        const auto k = static_cast<double>(i);
        double v;
        if (div <= 0) {
            v = k * delta;
        } else if (step == 0) {
            v = k / static_cast<double>(div) * delta;
        } else {
            v = k * step;
        }
        e[i] = v + log_start;
    }
    if (num > 1) e[num - 1] = log_stop;
    Vector out = Vector::ensure(np.attr("power")(10.0, exponents));
    if (num > 0) out.mutable_data()[0] = start;
    if (num > 1) out.mutable_data()[num - 1] = stop;
    return out;
}

// Penalties in decreasing order: the automatic grid of the library, or the given values sorted.
Vector penalty_grid(const PathCall& c, const FArray& X, const Vector& y, const Vector* Xy) {
    if (c.alphas.is_none() && Xy != nullptr) {
        // The library's largest useful penalty from X'y, then its geometric grid.
        double top = 0.0;
        for (py::ssize_t j = 0; j < Xy->size(); ++j)
            top = std::max(top, Xy->data()[j] * Xy->data()[j]);
        const double alpha_max = std::sqrt(top) / (static_cast<double>(X.shape(0)) * c.l1_ratio);
        constexpr double kResolution = 1e-15;
        if (alpha_max <= kResolution) {
            Vector flat(c.n_alphas);
            std::fill(flat.mutable_data(), flat.mutable_data() + c.n_alphas, kResolution);
            return flat;
        }
        return geometric_grid(alpha_max, alpha_max * c.eps, c.n_alphas);
    }
    if (c.alphas.is_none()) {
        py::object grid =
            py::module_::import("sklearn.linear_model._coordinate_descent")
                .attr("_alpha_grid")(X, y, py::arg("Xy") = py::none(),
                                     py::arg("l1_ratio") = c.l1_ratio,
                                     py::arg("fit_intercept") = false, py::arg("eps") = c.eps,
                                     py::arg("n_alphas") = c.n_alphas);
        return Vector::ensure(grid);
    }
    Vector given = py::reinterpret_borrow<Vector>(c.alphas);
    Vector out(given.size());
    std::copy(given.data(), given.data() + given.size(), out.mutable_data());
    if (out.size() > 1)
        std::sort(out.mutable_data(), out.mutable_data() + out.size(), std::greater<>());
    return out;
}

}  // namespace

std::optional<DirectPath> direct_path(py::handle path_func, py::dict kwargs, py::handle X_obj,
                                      py::handle y_obj) {
    py::object library = py::module_::import("sklearn.linear_model").attr("enet_path");
    if (!path_func.is(library)) return std::nullopt;
    // Only float arrays already in the solver's layout: anything else goes through the library.
    if (!py::isinstance<FArray>(X_obj) || !py::isinstance<Vector>(y_obj)) return std::nullopt;
    const FArray X = py::reinterpret_borrow<FArray>(X_obj);
    const Vector y = py::reinterpret_borrow<Vector>(y_obj);
    if (X.ndim() != 2 || y.ndim() != 1) return std::nullopt;
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    if (static_cast<long>(y.size()) != n || p < 1) return std::nullopt;
    std::optional<PathCall> call = read_call(kwargs, p);
    if (!call) return std::nullopt;
    const PathCall& c = *call;

    py::object np = G("np");
    py::object dot = np.attr("dot");
    // More rows than columns: the library solves on the Gram matrix, formed by the same calls.
    const bool gram = n > p;
    Vector Q, Xy;
    if (gram) {
        Q = Vector({p, p});
        Xy = Vector(p);
        py::object Xt = X.attr("T");
        dot(Xt, X, py::arg("out") = Q);
        dot(Xt, y, py::arg("out") = Xy);
    }
    const Vector alphas = penalty_grid(c, X, y, gram ? &Xy : nullptr);
    const long A = static_cast<long>(alphas.size());

    Vector w(p);
    if (c.coef_init.is_none()) {
        std::fill(w.mutable_data(), w.mutable_data() + p, 0.0);
    } else {
        const Vector init = py::reinterpret_borrow<Vector>(c.coef_init);
        std::copy(init.data(), init.data() + p, w.mutable_data());
    }
    DirectPath out{alphas, FArray({p, A})};
    double* coefs = out.coefs.mutable_data();
    const double nd = static_cast<double>(n);
    py::object rng = np.attr("random").attr("mtrand").attr("_rand");

    if (!gram) {
        // Fewer rows than columns: the library's compiled solver on the design itself.
        py::object solve =
            py::module_::import("sklearn.linear_model._cd_fast").attr("enet_coordinate_descent");
        for (long i = 0; i < A; ++i) {
            const double alpha = alphas.data()[i];
            solve(w, alpha * c.l1_ratio * nd, alpha * (1.0 - c.l1_ratio) * nd, X, y, kMaxIter,
                  c.tol, rng, false, false, true);
            std::copy(w.data(), w.data() + p, coefs + i * p);
        }
        return out;
    }

    // Each solve of the library draws one seed from the global generator (unused in cyclic
    // order); drawing them here keeps that generator's stream where the library leaves it.
    rng.attr("randint")(0, kRandRMax, py::arg("size") = A);
    const double y_norm2 = py::cast<double>(dot(y, y));
    const CdBlas& blas = solver_blas();
    CdWork work;
    // Q w starts every solve, computed by NumPy's own product as the library does: its BLAS
    // routine called directly where it can be found (then consecutive solves run without the
    // interpreter), else NumPy's product without the dispatch layer around it (plain arrays
    // have nothing to dispatch to), writing into the solver's work vector.
    Vector Qw(p);
    const NumpyGemv gemv = p >= 2 ? numpy_gemv() : nullptr;
    py::object product = py::getattr(dot, "_implementation", dot);
    PyObject* product_args[] = {Q.ptr(), w.ptr(), Qw.ptr()};
    py::object converge_warning = G("ConvergenceWarning");
    auto l1_of = [&](long i) { return alphas.data()[i] * c.l1_ratio * nd; };
    auto l2_of = [&](long i) { return alphas.data()[i] * (1.0 - c.l1_ratio) * nd; };
    long i = 0;
    while (i < A) {
        // The warnings come in the library's order: before a solve without L1 penalty, after
        // a solve that did not converge.
        if (l1_of(i) == 0) warn(PyExc_UserWarning, kNoL1Message);
        if (gemv == nullptr) {
            PyObject* start = PyObject_Vectorcall(product.ptr(), product_args, 3, nullptr);
            if (start == nullptr) throw py::error_already_set();
            Py_DECREF(start);
        }
        CdResult r;
        {
            py::gil_scoped_release nogil;
            while (true) {
                if (gemv != nullptr) {
                    std::memset(Qw.mutable_data(), 0, sizeof(double) * static_cast<size_t>(p));
                    gemv(kCblasRowMajor, kCblasNoTrans, p, p, 1.0, Q.data(), p, w.data(), 1, 0.0,
                         Qw.mutable_data(), 1);
                }
                r = enet_cd_gram(w.mutable_data(), l1_of(i), l2_of(i), Q.data(), Xy.data(),
                                 y_norm2, Qw.mutable_data(), static_cast<int>(p), kMaxIter, c.tol,
                                 blas, work);
                std::copy(w.data(), w.data() + p, coefs + i * p);
                ++i;
                if (!r.converged || gemv == nullptr || i >= A || l1_of(i) == 0) break;
            }
        }
        if (!r.converged) {
            warn(converge_warning.ptr(), std::string(kConvergenceMessage) + " Duality gap: " +
                                             gap_text(r.gap) + ", tolerance: " + gap_text(r.tol));
        }
    }
    return out;
}

}  // namespace moltra
