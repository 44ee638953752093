#include "solvers/celer_path.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "solvers/celer_lasso_kernel.hpp"

namespace moltra {

namespace {

using FArray = py::array_t<double, py::array::f_style>;
using Vector = py::array_t<double, py::array::c_style>;

// The level-1 BLAS and the LAPACK routines of SciPy that celer's compiled solver calls.
const CelerBlas& celer_blas() {
    static const CelerBlas blas = [] {
        auto pointer = [](const char* module, const char* name) {
            py::object capi = py::module_::import(module).attr("__pyx_capi__");
            py::object capsule = capi[name];
            void* ptr = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
            if (ptr == nullptr) throw py::error_already_set();
            return ptr;
        };
        const char* b = "scipy.linalg.cython_blas";
        CelerBlas f;
        f.dot = reinterpret_cast<decltype(f.dot)>(pointer(b, "ddot"));
        f.axpy = reinterpret_cast<decltype(f.axpy)>(pointer(b, "daxpy"));
        f.nrm2 = reinterpret_cast<decltype(f.nrm2)>(pointer(b, "dnrm2"));
        f.copy = reinterpret_cast<decltype(f.copy)>(pointer(b, "dcopy"));
        f.scal = reinterpret_cast<decltype(f.scal)>(pointer(b, "dscal"));
        f.posv = reinterpret_cast<decltype(f.posv)>(pointer("scipy.linalg.cython_lapack", "dposv"));
        return with_short_vector_routines(f);
    }();
    return blas;
}

struct PathCall {
    double l1_ratio = 1.0;
    long n_alphas = 100;
    double eps = 1e-3;
    double tol = 1e-6;
    py::object alphas = py::none();
    py::object coef_init = py::none();
};

// The keywords Lorix passes, read when they are of the plain types the fast route handles.
std::optional<PathCall> read_call(py::dict kwargs, long p) {
    PathCall c;
    bool lasso = false, pruned = false;
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        py::handle v = item.second;
        if (key == "pb") {
            if (!py::isinstance<py::str>(v) || py::str(v).cast<std::string>() != "lasso") {
                return std::nullopt;
            }
            lasso = true;
        } else if (key == "prune") {
            if (!is_plain_int(v) || py::cast<long>(v) != 1) return std::nullopt;
            pruned = true;
        } else if (key == "l1_ratio") {
            if (!is_plain_real(v)) return std::nullopt;
            c.l1_ratio = py::cast<double>(v);
            if (!(c.l1_ratio > 0 && c.l1_ratio <= 1)) return std::nullopt;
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
            if (!py::isinstance<Vector>(v)) return std::nullopt;
            Vector a = py::reinterpret_borrow<Vector>(v);
            if (a.ndim() != 1 || a.size() < 1) return std::nullopt;
            c.alphas = a;
        } else if (key == "coef_init") {
            if (v.is_none()) continue;
            if (!py::isinstance<Vector>(v)) return std::nullopt;
            Vector w = py::reinterpret_borrow<Vector>(v);
            if (w.ndim() != 1 || static_cast<long>(w.size()) != p) return std::nullopt;
            c.coef_init = w;
        } else {
            return std::nullopt;
        }
    }
    if (!lasso || !pruned) return std::nullopt;
    return c;
}

std::string sci2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return buf;
}

std::string py_repr(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

void warn_notice(PyObject* category, const CelerNotice& n) {
    std::string message;
    if (n.inner) {
        message = "Inner solver did not converge at epoch: " + std::to_string(n.epoch) +
                  ", gap: " + sci2(n.gap) + " > " + sci2(n.tol);
    } else {
        message = "Objective did not converge: duality gap: " + py_repr(n.gap) +
                  ", tolerance: " + py_repr(n.tol) +
                  ". Increasing `tol` may make the solver faster without affecting the results "
                  "much. \nFitting data with very small alpha causes precision issues.";
    }
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace

std::optional<DirectPath> direct_celer_path(py::handle path_func, py::dict kwargs,
                                            py::handle X_obj, py::handle y_obj) {
    py::object library = py::module_::import("celer").attr("celer_path");
    if (!path_func.is(library)) return std::nullopt;
    if (!py::isinstance<FArray>(X_obj) || !py::isinstance<Vector>(y_obj)) return std::nullopt;
    const FArray X = py::reinterpret_borrow<FArray>(X_obj);
    const Vector y = py::reinterpret_borrow<Vector>(y_obj);
    if (X.ndim() != 2 || y.ndim() != 1) return std::nullopt;
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    if (static_cast<long>(y.size()) != n || n < 1 || p < 1 || n > 1L << 30 || p > 1L << 30) {
        return std::nullopt;
    }
    std::optional<PathCall> call = read_call(kwargs, p);
    if (!call) return std::nullopt;
    const PathCall& c = *call;
    const CelerBlas& blas = celer_blas();
    py::object np = G("np");

    Vector alphas;
    if (c.alphas.is_none()) {
        const double alpha_max =
            celer_alpha_max(X.data(), y.data(), static_cast<int>(n), static_cast<int>(p), blas);
        const Vector grid = Vector::ensure(np.attr("geomspace")(1, c.eps, c.n_alphas,
                                                                py::arg("dtype") = np.attr("float64")));
        if (!grid) throw py::error_already_set();
        alphas = Vector(grid.size());
        const double top = alpha_max / c.l1_ratio;
        for (py::ssize_t i = 0; i < grid.size(); ++i) alphas.mutable_data()[i] = top * grid.data()[i];
    } else {
        py::object sorted = np.attr("sort")(c.alphas);
        alphas = Vector::ensure(np.attr("flip")(sorted));
        if (!alphas) throw py::error_already_set();
    }

    CelerPathInput in;
    in.X = X.data();
    in.y = y.data();
    in.n = static_cast<int>(n);
    in.p = static_cast<int>(p);
    in.l1_ratio = c.l1_ratio;
    in.alphas.assign(alphas.data(), alphas.data() + alphas.size());
    in.tol = c.tol;
    if (!c.coef_init.is_none()) in.coef_init = py::reinterpret_borrow<Vector>(c.coef_init).data();

    // The working sets come from NumPy's partial sort, as in the library.
    py::object argpartition = np.attr("argpartition");
    std::vector<long> scratch;
    const WorkingSetPicker pick = [&](const std::vector<double>& prios, int size,
                                      std::vector<int>& ws) {
        Vector a(static_cast<py::ssize_t>(prios.size()));
        std::copy(prios.begin(), prios.end(), a.mutable_data());
        using Index = py::array_t<long long, py::array::c_style | py::array::forcecast>;
        Index order = Index::ensure(argpartition(a, size));
        if (!order) throw py::error_already_set();
        ws.resize(static_cast<size_t>(size));
        for (int k = 0; k < size; ++k) ws[k] = static_cast<int>(order.data()[k]);
    };
    CelerPathResult r = celer_lasso_path(in, blas, pick);

    const long A = static_cast<long>(in.alphas.size());
    DirectPath out{alphas, FArray({p, A})};
    std::copy(r.coefs.begin(), r.coefs.end(), out.coefs.mutable_data());
    if (!r.notices.empty()) {
        py::object category = G("ConvergenceWarning");
        for (const CelerNotice& notice : r.notices) warn_notice(category.ptr(), notice);
    }
    return out;
}

}  // namespace moltra
