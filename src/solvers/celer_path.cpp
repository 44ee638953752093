/*
 * Runs a celer path solve in C++ when the Python call has a form this code can reproduce, and
 * otherwise returns nullopt before any solving. Preparation checks the arguments, looks up the
 * BLAS and partial-sort routines through Python, and packs raw pointers together with the arrays
 * that own them into a job. The solve then fills the job's result, choosing working sets either
 * with NumPy's compiled selection routine or through np.argpartition. Finishing turns the result
 * into NumPy arrays and raises the stored notices as Python warnings. Preparing and finishing work
 * on Python objects and so need the interpreter lock.
 */
#include "solvers/celer_path.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace moltra {

namespace {

using FArray = py::array_t<double, py::array::f_style>;
using Vector = py::array_t<double, py::array::c_style>;

// The level-1 BLAS and the LAPACK routines of SciPy that celer's compiled solver calls.
const CelerBlas& celer_blas() {
    // A static local, so the imports and the routine checks run once per process. If the lambda
    // throws, the static stays uninitialised and the next call tries again.
    static const CelerBlas blas = [] {
        auto pointer = [](const char* module, const char* name) {
            // Cython publishes a module's C functions in this dictionary, one capsule per
            // function. A capsule opens only to a caller that passes its exact name, so its own
            // name is read and handed back.
            py::object capi = py::module_::import(module).attr("__pyx_capi__");
            py::object capsule = capi[name];
            void* ptr = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
            // PyCapsule_GetPointer has already set a Python error when it returns null, and this
            // throw carries it on.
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

// The defaults stand for keywords the call leaves out. With `alphas` None a grid is built from
// `n_alphas` and `eps`; with `alphas` given, those two are read but have no effect.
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
    // Anything unfamiliar gives nullopt instead of being skipped, so a keyword that could change
    // the answer is not silently dropped.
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
            // Written as a negated range test so that NaN, for which every comparison is false, is
            // refused too. Zero must be refused because the automatic grid divides by this ratio.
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
            // The isinstance test converts nothing: a list, a float32 array or a strided view
            // fails it.
            if (!py::isinstance<Vector>(v)) return std::nullopt;
            Vector a = py::reinterpret_borrow<Vector>(v);
            if (a.ndim() != 1 || a.size() < 1) return std::nullopt;
            c.alphas = a;
        } else if (key == "coef_init") {
            if (v.is_none()) continue;
            if (!py::isinstance<Vector>(v)) return std::nullopt;
            Vector w = py::reinterpret_borrow<Vector>(v);
            // The solver reads p values through a bare pointer, so a shorter vector would be read
            // past its end.
            if (w.ndim() != 1 || static_cast<long>(w.size()) != p) return std::nullopt;
            c.coef_init = w;
        } else {
            return std::nullopt;
        }
    }
    // Both keywords must be present, not merely free of conflict, since the solver handles just
    // the pruned lasso and no default is assumed for them.
    if (!lasso || !pruned) return std::nullopt;
    return c;
}

// Three significant digits in exponent form: 12345.678 becomes "1.23e+04".
std::string sci2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return buf;
}

// Python's shortest round-trip form, which C++ formatting does not give by default: 0.1 prints as
// "0.1", where std::to_string would print "0.100000".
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
    // A negative return means a warning filter turned the warning into an exception. It is passed
    // on, and the notices after this one are not raised.
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0) throw py::error_already_set();
}

// NumPy's partial sort of a float vector, np.argpartition(v, kth) with a single kth: NumPy hands
// it to a compiled selection routine of the processor's instruction set, which is looked up
// here so that the working sets can be chosen without the interpreter. It is taken only after
// it has given np.argpartition's own answer, element for element, on vectors of every length up
// to 300 (ties at -1 and infinities as the working-set priorities have them); null when none is
// found or it differs (another NumPy build), and np.argpartition is then called.
using ArgSelect = void (*)(double* v, long* order, long num, long kth);

ArgSelect checked_argselect(ArgSelect f, py::handle argpartition) {
    // The fixed start value makes each run test the same vectors. It must not be zero, because the
    // shifts and xors below would then yield zero forever.
    std::uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    using Index = py::array_t<long long, py::array::c_style | py::array::forcecast>;
    std::vector<double> v;
    std::vector<long> order;
    for (long n = 1; n <= 300; ++n) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            py::array_t<double> a(n);
            double* d = a.mutable_data();
            for (long i = 0; i < n; ++i) {
                const std::uint64_t r = next();
                // The top 53 bits scaled by 2^-53 lie in [0, 1), so the values lie in [-0.5, 0.5).
                d[i] = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0) - 0.5;
                // Pattern 0 keeps the plain values, pattern 1 sets about two in five entries to
                // -1, and pattern 2 also sets about one in five to infinity.
                if (pattern >= 1 && r % 5 < 2) d[i] = -1.0;
                if (pattern == 2 && r % 5 == 2) d[i] = std::numeric_limits<double>::infinity();
            }
            // One random position and the middle one, both within 0 to n - 1; for n = 1 both are
            // 0. That makes 300 x 3 x 2 = 1800 comparisons for a routine that passes.
            for (long kth : {static_cast<long>(next() % static_cast<std::uint64_t>(n)), n / 2}) {
                Index ref = Index::ensure(argpartition(a, kth));
                if (!ref) throw py::error_already_set();
                // Values and order are refilled for each trial because the routine receives both
                // through writable pointers.
                v.assign(d, d + n);
                order.resize(static_cast<size_t>(n));
                std::iota(order.begin(), order.end(), 0L);
                f(v.data(), order.data(), n, kth);
                for (long i = 0; i < n; ++i) {
                    // The whole permutation is compared, not just which entries fall before `kth`,
                    // because the picker hands on the leading positions in the order they come.
                    if (order[static_cast<size_t>(i)] != ref.data()[i]) return nullptr;
                }
            }
        }
    }
    return f;
}

ArgSelect numpy_argselect() {
    // A null outcome is cached as well, so a failed lookup or check is not repeated.
    static const ArgSelect fn = []() -> ArgSelect {
        py::object core = py::module_::import("numpy._core._multiarray_umath");
        py::object file = py::getattr(core, "__file__", py::none());
        py::object features = py::getattr(core, "__cpu_features__", py::none());
        if (!py::isinstance<py::str>(file) || !py::isinstance<py::dict>(features)) return nullptr;
        // NumPy's dispatch order: the widest instruction set the processor has (the names
        // differ between NumPy releases).
        const std::pair<const char*, const char*> targets[] = {
            {"X86_V4", "_ZN2np10qsort_simd17ArgQSelect_X86_V4IdEEvPT_Plll"},
            {"AVX512_SKX", "_ZN2np10qsort_simd21ArgQSelect_AVX512_SKXIdEEvPT_Plll"},
            {"X86_V3", "_ZN2np10qsort_simd17ArgQSelect_X86_V3IdEEvPT_Plll"},
            {"AVX2", "_ZN2np10qsort_simd15ArgQSelect_AVX2IdEEvPT_Plll"},
        };
        py::dict has = py::reinterpret_borrow<py::dict>(features);
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so the symbol
        // comes from the copy NumPy itself runs and no second one is loaded.
        void* handle = dlopen(file.cast<std::string>().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return nullptr;
        void* sym = nullptr;
        for (const auto& [feature, name] : targets) {
            // The search ends at the first supported feature even if its symbol is absent. A
            // processor with both AVX512_SKX and AVX2 does not fall back to the AVX2 routine,
            // which could order ties differently from the one NumPy picks.
            if (!has.contains(feature) || !py::bool_(has[feature])) continue;
            sym = dlsym(handle, name);
            break;
        }
        dlclose(handle);  // NumPy keeps the library loaded
        if (sym == nullptr) return nullptr;
        return checked_argselect(reinterpret_cast<ArgSelect>(sym), G("np").attr("argpartition"));
    }();
    return fn;
}

}  // namespace

std::optional<CelerPathJob> prepare_celer_path(py::handle path_func, py::dict kwargs,
                                               py::handle X_obj, py::handle y_obj) {
    py::object library = py::module_::import("celer").attr("celer_path");
    // Compared by identity, so a wrapper or a replacement under the same name is declined.
    if (!path_func.is(library)) return std::nullopt;
    // The solver walks raw double pointers with X stored column by column, so other layouts and
    // element types are declined here, not converted.
    if (!py::isinstance<FArray>(X_obj) || !py::isinstance<Vector>(y_obj)) return std::nullopt;
    const FArray X = py::reinterpret_borrow<FArray>(X_obj);
    const Vector y = py::reinterpret_borrow<Vector>(y_obj);
    if (X.ndim() != 2 || y.ndim() != 1) return std::nullopt;
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    // The upper bound of 2^30 keeps the later casts of n and p to int exact. Empty data is
    // declined as well.
    if (static_cast<long>(y.size()) != n || n < 1 || p < 1 || n > 1L << 30 || p > 1L << 30) {
        return std::nullopt;
    }
    std::optional<PathCall> call = read_call(kwargs, p);
    if (!call) return std::nullopt;
    const PathCall& c = *call;
    CelerPathJob job;
    // Set up here, under the interpreter lock, for every solve that follows on any thread.
    job.blas = &celer_blas();
    job.argselect = numpy_argselect();
    py::object np = G("np");

    if (c.alphas.is_none()) {
        const double alpha_max = celer_alpha_max(X.data(), y.data(), static_cast<int>(n),
                                                 static_cast<int>(p), *job.blas);
        // The relative grid runs from 1 down to `eps`: with eps = 0.01 and three alphas it is 1,
        // 0.1, 0.01.
        const Vector grid = Vector::ensure(np.attr("geomspace")(1, c.eps, c.n_alphas,
                                                                py::arg("dtype") = np.attr("float64")));
        if (!grid) throw py::error_already_set();
        job.alphas = Vector(grid.size());
        // The L1 part of the penalty is alpha times `l1_ratio`, so dividing makes that part equal
        // alpha_max at the first grid point. With alpha_max = 0.6 and a ratio of 0.5, top is 1.2
        // and the grid above becomes 1.2, 0.12, 0.012.
        const double top = alpha_max / c.l1_ratio;
        for (py::ssize_t i = 0; i < grid.size(); ++i) job.alphas.mutable_data()[i] = top * grid.data()[i];
    } else {
        // np.sort returns a copy, so the caller's array keeps its order.
        py::object sorted = np.attr("sort")(c.alphas);
        // The solver expects decreasing alphas: 0.1, 1, 0.5 becomes 1, 0.5, 0.1. Flip gives a view
        // with a negative stride, which `ensure` copies into contiguous memory.
        job.alphas = Vector::ensure(np.attr("flip")(sorted));
        if (!job.alphas) throw py::error_already_set();
    }

    // The job holds references to the arrays, which keeps the raw pointers in `in` valid for as
    // long as the job lives. Moving the job does not move the NumPy buffers.
    job.X = X;
    job.y = y;
    CelerPathInput& in = job.in;
    in.X = X.data();
    in.y = y.data();
    in.n = static_cast<int>(n);
    in.p = static_cast<int>(p);
    in.l1_ratio = c.l1_ratio;
    in.alphas.assign(job.alphas.data(), job.alphas.data() + job.alphas.size());
    in.tol = c.tol;
    if (!c.coef_init.is_none()) {
        job.coef_init = py::reinterpret_borrow<Vector>(c.coef_init);
        in.coef_init = job.coef_init.data();
    }
    return job;
}

void solve_celer_path(CelerPathJob& job) {
    // This branch uses no Python objects of its own, unlike the one below, which calls into NumPy
    // for each working set and needs the interpreter lock.
    if (job.native()) {
        // The working sets from NumPy's compiled partial sort, in buffers of this solve's own.
        std::vector<double> values;
        std::vector<long> order;
        const ArgSelect argselect = job.argselect;
        const WorkingSetPicker pick = [&](const std::vector<double>& prios, int size,
                                          std::vector<int>& ws) {
            // The priorities arrive const and the routine wants a writable pointer, so they are
            // copied. The buffers outlive each pick and are reused by the next.
            values.assign(prios.begin(), prios.end());
            order.resize(prios.size());
            std::iota(order.begin(), order.end(), 0L);
            // `size` serves as the zero-based split position, valid because it is less than p. For
            // priorities 3, -1, 2, 0 and size 2, the first two positions are 1 and 3, in whichever
            // order the routine leaves them.
            argselect(values.data(), order.data(), static_cast<long>(values.size()), size);
            ws.assign(order.begin(), order.begin() + size);
        };
        job.result = celer_lasso_path(job.in, *job.blas, pick);
        return;
    }
    // The working sets come from NumPy's partial sort, as in the library.
    py::object argpartition = G("np").attr("argpartition");
    const WorkingSetPicker pick = [&](const std::vector<double>& prios, int size,
                                      std::vector<int>& ws) {
        Vector a(static_cast<py::ssize_t>(prios.size()));
        std::copy(prios.begin(), prios.end(), a.mutable_data());
        using Index = py::array_t<long long, py::array::c_style | py::array::forcecast>;
        // `ensure` converts the indices if NumPy's index type differs from long long; a failed
        // conversion returns an empty handle with the Python error set.
        Index order = Index::ensure(argpartition(a, size));
        if (!order) throw py::error_already_set();
        ws.resize(static_cast<size_t>(size));
        for (int k = 0; k < size; ++k) ws[k] = static_cast<int>(order.data()[k]);
    };
    job.result = celer_lasso_path(job.in, *job.blas, pick);
}

DirectPath celer_path_arrays(const CelerPathJob& job) {
    const long p = job.in.p;
    const long A = static_cast<long>(job.in.alphas.size());
    DirectPath out{job.alphas, FArray({p, A})};
    // Both sides are column-major p x A, so one flat copy puts the coefficients of alpha k in
    // column k. The alphas are shared with the job, not copied.
    std::copy(job.result.coefs.begin(), job.result.coefs.end(), out.coefs.mutable_data());
    return out;
}

void warn_celer_notices(const CelerPathJob& job) {
    // Returns before the warning category is looked up when there is nothing to report.
    if (job.result.notices.empty()) return;
    py::object category = G("ConvergenceWarning");
    for (const CelerNotice& notice : job.result.notices) warn_notice(category.ptr(), notice);
}

// If a warning filter raises, the exception leaves here and the arrays already built are dropped,
// so the caller gets either a result or an error.
DirectPath finish_celer_path(const CelerPathJob& job) {
    DirectPath out = celer_path_arrays(job);
    warn_celer_notices(job);
    return out;
}

// The three stages in one call on the current thread. Nullopt can come just from preparation;
// later failures surface as exceptions.
std::optional<DirectPath> direct_celer_path(py::handle path_func, py::dict kwargs,
                                            py::handle X_obj, py::handle y_obj) {
    std::optional<CelerPathJob> job = prepare_celer_path(path_func, kwargs, X_obj, y_obj);
    if (!job) return std::nullopt;
    solve_celer_path(*job);
    return finish_celer_path(*job);
}

}  // namespace moltra
