// Lorix: a relaxed elastic net whose path position and relaxation weight are chosen by
// cross-validation. The paths come from celer and scikit-learn; scoring and refits are C++.
#include "solvers/lorix.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "core/parallel_kernel.hpp"
#include "module/validation.hpp"
#include "module/classes.hpp"
#include "solvers/adaptive_support.hpp"
#include "solvers/celer_path.hpp"
#include "solvers/enet_path.hpp"
#include "solvers/lorix_kernel.hpp"
#include "solvers/turbosolve.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

namespace {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FArray = py::array_t<double, py::array::f_style | py::array::forcecast>;
using IndexArray = py::array_t<long, py::array::c_style | py::array::forcecast>;

// Every constructor option, so that scikit-learn's clone and set_params carry each of them.
constexpr const char* kParamNames[] = {"l1_ratio", "relax", "n_alphas", "cv_n_folds",
                                       "se_mult",  "tol",   "TS",       "verbose"};

// Compares through Python's own operators, with op being one of Py_LT, Py_GT and so on, so any
// option value that can be ordered against a float works. A value that cannot, such as None,
// raises the Python error here.
bool compare(py::handle a, double b, int op) {
    py::float_ rhs(b);
    int r = PyObject_RichCompareBool(a.ptr(), rhs.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Converts to the memory order and element type that Array names, which may give a new array or
// the caller's own. Data pointers taken from the result are valid only while an array object
// holding that buffer is alive.
template <typename Array>
Array as_array(py::handle obj, const char* what) {
    auto a = Array::ensure(obj);
    if (!a) {
        PyErr_Clear();
        throw py::type_error(std::string("Lorix: ") + what + " must be a numeric array");
    }
    return a;
}

CArray matrix_arg(py::handle obj, const char* what) {
    CArray a = as_array<CArray>(obj, what);
    if (a.ndim() != 2) {
        throw py::value_error(std::string("Lorix: ") + what +
                              " must be a two-dimensional array, got " +
                              std::to_string(a.ndim()) + " dimension(s)");
    }
    return a;
}

// A negative `expected` accepts any length; otherwise the length must match exactly, because
// callers go on to wrap the raw buffer in maps of that size.
CArray vector_arg(py::handle obj, const char* what, long expected) {
    CArray a = as_array<CArray>(obj, what);
    if (a.ndim() != 1) {
        throw py::value_error(std::string("Lorix: ") + what +
                              " must be a one-dimensional array, got " +
                              std::to_string(a.ndim()) + " dimension(s)");
    }
    if (expected >= 0 && static_cast<long>(a.shape(0)) != expected) {
        throw py::value_error(std::string("Lorix: ") + what + " has " +
                              std::to_string(a.shape(0)) + " values, expected " +
                              std::to_string(expected));
    }
    return a;
}

// Copies the values, so the array stays valid after v is gone.
py::array_t<double> vector_out(const Eigen::VectorXd& v) {
    py::array_t<double> out(v.size());
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

py::object np_float(double v) { return G("np").attr("float64")(v); }

// Columns `cols` of a column-major matrix as a new Fortran-ordered array.
FArray fortran_columns(const ConstColMap& X, const std::vector<long>& cols) {
    // The direct path routes take a design only as a Fortran-ordered float array, so building the
    // block in this order keeps them usable for the sub-problems.
    FArray out({X.rows(), static_cast<long>(cols.size())});
    Eigen::Map<ColMatrix> m(out.mutable_data(), X.rows(), static_cast<long>(cols.size()));
    for (size_t c = 0; c < cols.size(); ++c) m.col(static_cast<long>(c)) = X.col(cols[c]);
    return out;
}

// Runs `call` with FutureWarning ignored, restoring the caller's filters afterwards.
template <typename F>
py::object without_future_warnings(F&& call) {
    // The context manager is driven by hand, so __exit__ has to be called on both ways out. A
    // Python error caught here is held by the C++ exception, which leaves the interpreter free to
    // run __exit__ before the error is thrown on.
    py::object ctx = G("warnings").attr("catch_warnings")();
    ctx.attr("__enter__")();
    py::object result;
    try {
        G("warnings").attr("simplefilter")("ignore", py::handle(PyExc_FutureWarning));
        result = call();
    } catch (...) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// A solver's (alphas, coefs) with coefs as a column-major array of `rows` rows.
struct PathResult {
    // Both members own references to their arrays, so maps over their data stay valid as long as
    // the result lives.
    CArray alphas;
    FArray coefs;
};

// Looks only at the first two items, so a solver may return further ones. The row count is checked
// here; the number of penalties is left to the callers, since some accept a short path and others
// do not.
PathResult read_path(py::object triple, long rows) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(triple);
    PathResult r{as_array<CArray>(seq[0], "path penalties"), as_array<FArray>(seq[1], "path coefficients")};
    if (r.coefs.ndim() != 2 || static_cast<long>(r.coefs.shape(0)) != rows) {
        throw py::value_error("Lorix: the path solver returned coefficients of an unexpected shape");
    }
    return r;
}

// solver[0](X, y, **kw) as (alphas, coefs); the library's own path function is computed
// directly, any other through a call (with FutureWarning ignored when `quiet` is set).
PathResult solve_path(py::tuple solver, py::handle X, py::handle y, py::dict kw, long rows,
                      bool quiet) {
    // Each direct route answers with nothing when the function or its keywords are not its own,
    // and the next one is then tried. Direct results are packed as a triple like a library result,
    // so that read_path checks both in the same way.
    if (std::optional<DirectPath> direct = direct_path(solver[0], kw, X, y)) {
        return read_path(py::make_tuple(direct->alphas, direct->coefs, py::none()), rows);
    }
    if (std::optional<DirectPath> direct = direct_celer_path(solver[0], kw, X, y)) {
        return read_path(py::make_tuple(direct->alphas, direct->coefs, py::none()), rows);
    }
    if (quiet) {
        return read_path(without_future_warnings([&] { return solver[0](X, y, **kw); }), rows);
    }
    return read_path(solver[0](X, y, **kw), rows);
}

// One relaxed sub-path to solve: its solver and arguments, and its job when the solver is
// the direct celer route.
struct SubpathCall {
    // Keeps the solver, design and keywords even when there is a job, because finish_subpath falls
    // back on them when there is none.
    py::tuple solver;
    FArray X;
    py::dict kw;
    std::optional<CelerPathJob> job;
};

// Solves the calls' jobs that need no interpreter, on the threads the caller allows (one when
// this already runs inside a parallel loop); each job is solved by one thread as it would be
// alone, and keeps its own results, so that none depends on the thread count.
void solve_side_by_side(const std::vector<SubpathCall*>& calls) {
    std::vector<CelerPathJob*> jobs;
    double work = 0.0;
    for (SubpathCall* call : calls) {
        // Jobs that still need the interpreter are left out here; finish_subpath solves them later
        // under the lock.
        if (call->job && call->job->native()) {
            jobs.push_back(&*call->job);
            const CelerPathInput& in = call->job->in;
            // The cost of a job is taken as rows times columns times penalties. Jobs of 100 x 10
            // and 100 x 30 with 11 penalties each add up to 44000, and the average of 22000 per
            // task goes to parallel_workers.
            work += static_cast<double>(in.n) * in.p * static_cast<double>(in.alphas.size());
        }
    }
    // Leaving here also keeps the average below from dividing by zero tasks.
    if (jobs.empty()) return;
    const long tasks = static_cast<long>(jobs.size());
    int workers = parallel_workers(tasks, work / static_cast<double>(tasks));
#ifdef _OPENMP
    // An enclosing parallel region already occupies the threads, so no second level is opened.
    if (omp_in_parallel()) workers = 1;
#endif
    if (tasks_running_here() > 0) workers = 1;
    // The jobs collected above touch no Python, which is what allows the lock to be given up for
    // the whole run.
    py::gil_scoped_release nogil;
    run_tasks(tasks, workers, [&](int, long t) { solve_celer_path(*jobs[static_cast<size_t>(t)]); });
}

// The call's path: its solved job finished (warnings raised now), its job solved here when
// that needs the interpreter, or its solver called as solve_path calls it.
PathResult finish_subpath(SubpathCall& call, py::handle y, long rows) {
    // A native job must already have gone through solve_side_by_side, since finishing it only
    // reads its result. Calls are to be finished in their original order, because this is the
    // point where their warnings appear.
    if (call.job) {
        if (!call.job->native()) solve_celer_path(*call.job);
        DirectPath direct = finish_celer_path(*call.job);
        return read_path(py::make_tuple(direct.alphas, direct.coefs, py::none()), rows);
    }
    return solve_path(call.solver, call.X, y, call.kw, rows, false);
}

// The solver's own keywords are written last, so they win over the common ones on a clash. The
// keyword set also decides whether a direct route accepts the call.
py::dict path_kwargs(py::handle self, py::handle tol, py::handle solver_kwargs) {
    py::dict kw;
    kw["l1_ratio"] = self.attr("l1_ratio");
    kw["n_alphas"] = self.attr("n_alphas");
    kw["eps"] = 0.001;
    kw["tol"] = tol;
    for (auto item : py::reinterpret_borrow<py::dict>(solver_kwargs)) kw[item.first] = item.second;
    return kw;
}

// Differs from path_kwargs in giving explicit penalties instead of their number, and in starting
// the solver from beta_init, the coefficients already found for these columns.
py::dict subpath_kwargs(py::handle self, const Eigen::VectorXd& beta_init, py::array_t<double> alphas,
                        py::handle tol, py::handle solver_kwargs) {
    py::dict kw;
    kw["l1_ratio"] = self.attr("l1_ratio");
    kw["coef_init"] = vector_out(beta_init);
    kw["alphas"] = alphas;
    kw["eps"] = 0.001;
    kw["tol"] = tol;
    for (auto item : py::reinterpret_borrow<py::dict>(solver_kwargs)) kw[item.first] = item.second;
    return kw;
}

// Time series folds keep the order of the rows. The other kind is shuffled with a fixed seed, so
// repeated fits on the same data get the same folds.
py::object make_splitter(py::handle self) {
    py::object folds = self.attr("cv_n_folds");
    if (py::bool_(self.attr("TS"))) return G("TimeSeriesSplit")(py::arg("n_splits") = folds);
    return G("KFold")(py::arg("n_splits") = folds, py::arg("shuffle") = true,
                      py::arg("random_state") = kRandomSeed);
}

// The training and test rows of every fold: the library's shuffled k-fold split reproduced
// when that is the splitter in use, otherwise the rows the splitter gives.
std::vector<FoldRows> fold_rows(py::handle self, py::handle X, long n) {
    py::object folds = self.attr("cv_n_folds");
    // The reproduced split may stand in only for scikit-learn's own KFold with a true integer
    // count. A replaced KFold, a bool or any other count type goes through the splitter object.
    const bool plain_kfold =
        !py::bool_(self.attr("TS")) &&
        G("KFold").is(py::module_::import("sklearn.model_selection").attr("KFold")) &&
        PyLong_Check(folds.ptr()) && !PyBool_Check(folds.ptr());
    if (plain_kfold) {
        const long k = folds.cast<long>();
        // The splitter's own errors stand for the others.
        if (k >= 2 && k <= n) return shuffled_kfold(n, k, kRandomSeed);
    }
    std::vector<FoldRows> out;
    // The rows later index raw buffers without bounds checks, so they are copied and checked here.
    // A negative index is refused rather than counted from the end.
    auto rows_of = [n](py::handle obj, const char* what) {
        IndexArray a = as_array<IndexArray>(obj, what);
        std::vector<long> rows(a.data(), a.data() + a.size());
        for (long r : rows) {
            if (r < 0 || r >= n) throw py::index_error("Lorix: fold index out of range");
        }
        return rows;
    };
    for (py::handle split : make_splitter(self).attr("split")(X)) {
        py::tuple parts = py::reinterpret_borrow<py::tuple>(split);
        out.push_back({rows_of(parts[0], "train indices"), rows_of(parts[1], "test indices")});
    }
    return out;
}

// Strictly within five percent of square: for p = 100 this holds for n from 96 to 104.
bool in_square_band(double n, double p) { return n > 0.95 * p && n < 1.05 * p; }

// ---------------------------------------------------------------------------------------------

void lorix_init(py::object self, py::object l1_ratio, py::object relax, py::object n_alphas,
                py::object cv_n_folds, py::object se_mult, py::object tol, py::object TS,
                py::object verbose) {
    // Options are stored exactly as given, without conversion or checks, so that get_params hands
    // back the same objects. The checks run when fit is called.
    self.attr("l1_ratio") = l1_ratio;
    self.attr("relax") = relax;
    self.attr("n_alphas") = n_alphas;
    self.attr("cv_n_folds") = cv_n_folds;
    self.attr("se_mult") = se_mult;
    self.attr("tol") = tol;
    self.attr("TS") = TS;
    self.attr("verbose") = verbose;
    // None marks the model as not fitted; predict tests coef_ for it.
    self.attr("coef_") = py::none();
    self.attr("intercept_") = py::none();
    self.attr("lambda_star_idx_") = py::none();
    self.attr("theta_star_") = py::none();
}

// Chooses by shape alone, except near square where l1_ratio counts too. The keyword map is part of
// the choice: the direct routes recognise a call by these exact keywords, so changing one sends
// the problem to the slower library call.
py::tuple get_solver(py::object self, py::object n_obj, py::object p_obj) {
    const double n = py::float_(n_obj), p = py::float_(p_obj);
    py::dict enet_kw;
    enet_kw["check_input"] = true;
    py::dict celer_kw;
    celer_kw["pb"] = "lasso";
    celer_kw["prune"] = 1;
    const py::tuple enet = py::make_tuple(G("enet_path"), enet_kw);
    const py::tuple celer = py::make_tuple(G("celer_path"), celer_kw);
    if (p < 50) return enet;
    // With n = p = 200 and l1_ratio 0.95 this gives celer; with n = p = 400 it gives enet,
    // whatever the ratio.
    if (in_square_band(n, p)) {
        return (compare(self.attr("l1_ratio"), 0.3, Py_GT) && n < 350) ? celer : enet;
    }
    // For p = 200, 100 rows lead to celer and 300 rows to enet.
    if (n < 0.95 * p) return celer;
    return enet;
}

// One fold's scoring between its start (the arrays read, the positions scored, the relaxed
// sub-paths' solvers chosen and prepared) and its end (the sub-paths read and scored, in order).
// Between the two, the direct celer sub-paths of one or several folds are solved side by side.
struct FoldScoring {
    // These arrays own the buffers that the maps inside `fold` point into, so they must live as
    // long as `fold` and must not be reassigned once it is built.
    FArray Xtr, coefs;
    CArray ytr, Xte, yte, alphas, means, grid;
    long A = 0, T = 0;
    std::unique_ptr<FoldData> fold;
    PathScores scores;
    // Entry i belongs to entry i of scores.pending; both the start and the end of a fold rely on
    // that order.
    std::vector<SubpathCall> calls;
    std::optional<CelerPathJob> fold_path;  // the fold's own path, whose warnings wait too
};

// Does the first part of a fold: checks the inputs, scores what needs no further path, and
// prepares one call per pending sub-path. The result must pass through solve_folds_side_by_side
// before end_path_mse, or native jobs would be read unsolved.
std::unique_ptr<FoldScoring> begin_path_mse(py::handle self, py::handle X_train_c,
                                            py::handle y_train_c, py::handle X_test,
                                            py::handle y_test, py::handle path_coefs,
                                            py::handle path_alphas, py::handle Xt_mean,
                                            py::handle yt_mean) {
    auto f = std::make_unique<FoldScoring>();
    f->Xtr = as_array<FArray>(X_train_c, "X_train_c");
    if (f->Xtr.ndim() != 2) throw py::value_error("Lorix: X_train_c must be a two-dimensional array");
    const long n_train = static_cast<long>(f->Xtr.shape(0)), p = static_cast<long>(f->Xtr.shape(1));
    f->ytr = vector_arg(y_train_c, "y_train_c", n_train);
    f->Xte = matrix_arg(X_test, "X_test");
    if (static_cast<long>(f->Xte.shape(1)) != p) {
        throw py::value_error("Lorix: X_test and X_train_c have different numbers of columns");
    }
    const long n_test = static_cast<long>(f->Xte.shape(0));
    f->yte = vector_arg(y_test, "y_test", n_test);
    const long A = f->A = self.attr("n_alphas").cast<long>();
    f->coefs = as_array<FArray>(path_coefs, "path_coefs");
    // The path may be longer than n_alphas but not shorter, since positions up to A - 1 are read;
    // perform_cv pads short paths beforehand.
    if (f->coefs.ndim() != 2 || static_cast<long>(f->coefs.shape(0)) != p ||
        static_cast<long>(f->coefs.shape(1)) < A) {
        throw py::value_error("Lorix: path_coefs must have one row per column and n_alphas columns");
    }
    f->alphas = vector_arg(path_alphas, "path_alphas", -1);
    if (static_cast<long>(f->alphas.shape(0)) < A) {
        throw py::value_error("Lorix: path_alphas must hold n_alphas values");
    }
    f->means = vector_arg(Xt_mean, "Xt_mean", p);
    f->grid = vector_arg(self.attr("theta_grid"), "theta_grid", -1);
    const long T = f->T = static_cast<long>(f->grid.shape(0));
    const double ymean = py::float_(py::reinterpret_borrow<py::object>(yt_mean));

    // Built only after all the arrays are stored in f, because the maps take raw pointers from
    // them. The test rows are passed uncentred, together with the training means.
    f->fold.reset(new FoldData{ConstColMap(f->Xtr.data(), n_train, p),
                               ConstVecMap(f->ytr.data(), n_train),
                               ConstRowMap(f->Xte.data(), n_test, p),
                               ConstVecMap(f->yte.data(), n_test),
                               ConstColMap(f->coefs.data(), p, static_cast<long>(f->coefs.shape(1))),
                               ConstVecMap(f->means.data(), p),
                               ymean,
                               ConstVecMap(f->grid.data(), T),
                               A});
    {
        // Scoring works on the maps alone, so other Python threads may run meanwhile.
        py::gil_scoped_release nogil;
        f->scores = score_path_positions(*f->fold);
    }

    // The relaxed sub-paths are independent problems. The solver of each is chosen here, in
    // order; those on the direct celer route are solved side by side without the interpreter,
    // each by one thread exactly as alone, and every other one runs in its turn at the end,
    // where the results are read, in order, with their warnings.
    py::object cv_tol = self.attr("cv_tol_");
    f->calls.reserve(f->scores.pending.size());
    for (const PendingSubpath& sub : f->scores.pending) {
        const long k = static_cast<long>(sub.active.size());
        const double lambda_val = f->alphas.data()[sub.position];
        // Each weight in the grid scales the penalty of this position. With a penalty of 0.2 and
        // weights 1, 0.9, 0.8 the sub-path runs over 0.2, 0.18, 0.16, so column t of its result
        // belongs to weight t.
        Eigen::VectorXd relaxed = f->fold->theta_grid * lambda_val;
        SubpathCall call;
        // Looked up on self, so an override is honoured, and asked with k active columns rather
        // than p: a wide problem can have narrow sub-problems that suit the other solver.
        call.solver = self.attr("_get_solver")(n_train, k);
        call.X = fortran_columns(f->fold->X_train_c, sub.active);
        call.kw = subpath_kwargs(self, sub.beta_active, vector_out(relaxed), cv_tol, call.solver[1]);
        // Stays empty when the chosen solver is not the direct celer route; finish_subpath then
        // calls the solver itself.
        call.job = prepare_celer_path(call.solver[0], call.kw, call.X, f->ytr);
        f->calls.push_back(std::move(call));
    }
    return f;
}

// Solves the direct celer sub-paths of all the folds side by side.
void solve_folds_side_by_side(std::vector<std::unique_ptr<FoldScoring>>& folds) {
    // The pointers are gathered only once every fold's list is complete, since adding a call to a
    // list could move its elements. The folds sit behind unique_ptr, so growth of the outer vector
    // does not matter.
    std::vector<SubpathCall*> calls;
    for (auto& f : folds) {
        for (SubpathCall& call : f->calls) calls.push_back(&call);
    }
    solve_side_by_side(calls);
}

// The fold's score table (n_alphas x n_thetas); its notices printed and its warnings raised in
// the order of a fold scored from start to end in one go.
py::array_t<double> end_path_mse(FoldScoring& f) {
    // The order is fixed: first the warnings of the fold's own path, then the refit notices, then
    // each sub-path's warnings as it is finished below.
    if (f.fold_path) warn_celer_notices(*f.fold_path);
    // The refits inside cross-validation report at turbosolve's default verbosity.
    for (SolveNotice notice : f.scores.notices) print_solve_notice(notice, py::int_(1));
    const long T = f.T, A = f.A;
    for (size_t i = 0; i < f.calls.size(); ++i) {
        const PendingSubpath& sub = f.scores.pending[i];
        const long k = static_cast<long>(sub.active.size());
        PathResult path = finish_subpath(f.calls[i], f.ytr, k);
        // The result fills one table row of T weights, so a path of any other length cannot be
        // matched to them.
        if (static_cast<long>(path.coefs.shape(1)) != T) {
            throw py::value_error("Lorix: the relaxed path has an unexpected number of penalties");
        }
        f.scores.mse.row(sub.position) =
            score_subpath(*f.fold, sub.active, ConstColMap(path.coefs.data(), k, T)).transpose();
    }
    // Runs last because the rows of the pending positions are filled in only by the loop above.
    finish_path_scores(f.scores);

    py::array_t<double> out({A, T});
    std::copy(f.scores.mse.data(), f.scores.mse.data() + A * T, out.mutable_data());
    return out;
}

// Runs the three stages for a single fold. perform_cv uses the same stages with several folds
// waiting together, so both ways share their scoring code.
py::array_t<double> compute_path_mse(py::object self, py::object X_train_c, py::object y_train_c,
                                     py::object X_test, py::object y_test, py::object path_coefs,
                                     py::object path_alphas, py::object Xt_mean, py::object yt_mean) {
    std::vector<std::unique_ptr<FoldScoring>> folds;
    folds.push_back(begin_path_mse(self, X_train_c, y_train_c, X_test, y_test, path_coefs,
                                   path_alphas, Xt_mean, yt_mean));
    solve_folds_side_by_side(folds);
    return end_path_mse(*folds.front());
}

// The method is this module's own, neither replaced on the instance nor overridden in a
// subclass: perform_cv may then score the folds without calling it, and solve the relaxed
// sub-paths of all folds side by side.
bool own_path_mse(py::handle method) {
    // A plain function set on the instance is not a bound method and fails here. An override in a
    // subclass is bound, but to another function than the one in Lorix's own class dictionary, so
    // it fails the last comparison.
    if (!PyMethod_Check(method.ptr())) return false;
    py::object entry = G("Lorix").attr("__dict__")["_compute_path_mse"];
    py::object func = py::getattr(entry, "__func__", entry);
    return PyMethod_GET_FUNCTION(method.ptr()) == func.ptr();
}

// For each fold it centres the training rows, solves a path and has it scored; then one cell is
// chosen from the scores of all folds. Folds scored by this module's own method wait so that their
// sub-paths can share threads, while any foreign solver or scoring method first forces the waiting
// folds to end.
py::tuple perform_cv(py::object self, py::object X_obj, py::object y_obj) {
    CArray X = matrix_arg(X_obj, "X");
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    CArray y = vector_arg(y_obj, "y", n);
    const long A = self.attr("n_alphas").cast<long>();
    const long T = self.attr("n_thetas").cast<long>();
    const long F = self.attr("cv_n_folds").cast<long>();
    py::object grid = self.attr("theta_grid");
    py::object cv_tol = self.attr("cv_tol_");
    ConstRowMap Xm(X.data(), n, p);

    // Every cell is written by the fold loop; NaN marks any that a short splitter left out.
    std::vector<double> mse3d(static_cast<size_t>(A * T * F), std::nan(""));
    const FoldScratchScope scratch;
    // The fold index runs fastest, which keeps one cell's scores adjacent. With T = 11 and F = 5,
    // position 2, weight 3 and fold 1 land at (2 * 11 + 3) * 5 + 1 = 126. The shape check guards
    // the raw reads below.
    auto store = [&](py::object fold_scores, long idx) {
        CArray s = as_array<CArray>(fold_scores, "fold scores");
        if (s.ndim() != 2 || static_cast<long>(s.shape(0)) != A || static_cast<long>(s.shape(1)) != T) {
            throw py::value_error("Lorix: fold scores must have shape (n_alphas, n_thetas)");
        }
        for (long i = 0; i < A; ++i) {
            for (long k = 0; k < T; ++k) mse3d[static_cast<size_t>((i * T + k) * F + idx)] = s.data()[i * T + k];
        }
    };
    // Folds begun and not yet ended: their relaxed sub-paths are solved together, then each
    // fold ends in turn.
    std::vector<std::unique_ptr<FoldScoring>> waiting;
    std::vector<long> waiting_idx;
    // Ends the folds in the order they began, which is also the order of their warnings. Both
    // lists are cleared together because they are matched by index; calling this with nothing
    // waiting does nothing.
    auto end_waiting = [&] {
        solve_folds_side_by_side(waiting);
        for (size_t w = 0; w < waiting.size(); ++w) store(end_path_mse(*waiting[w]), waiting_idx[w]);
        waiting.clear();
        waiting_idx.clear();
    };
    long fold_idx = 0;
    for (const FoldRows& fold : fold_rows(self, X, n)) {
        // A surplus fold would be written into the slots of the next cell, or past the end of the
        // table.
        if (fold_idx >= F) throw py::value_error("Lorix: the splitter gave more folds than cv_n_folds");
        const long* train = fold.train.data();
        const long* test = fold.test.data();
        const long n_tr = static_cast<long>(fold.train.size()),
                   n_te = static_cast<long>(fold.test.size());

        FArray X_train_c({n_tr, p});
        CArray X_test({n_te, p});
        py::array_t<double> y_train_c(n_tr), y_test(n_te);
        Eigen::VectorXd Xt_mean;
        double yt_mean = 0.0;
        {
            py::gil_scoped_release nogil;
            // The means come from the training rows alone, so the held-out rows have no influence
            // on the model they test.
            centre_rows(Xm, train, n_tr, Xt_mean, X_train_c.mutable_data());
            for (long i = 0; i < n_tr; ++i) yt_mean += y.data()[train[i]];
            yt_mean /= static_cast<double>(n_tr);
            for (long i = 0; i < n_tr; ++i) {
                y_train_c.mutable_data()[i] = y.data()[train[i]] - yt_mean;
            }
            // Test rows and targets are copied as they are; the scoring gets the training means
            // separately to account for the shift.
            Eigen::Map<RowMatrix> xt(X_test.mutable_data(), n_te, p);
            for (long i = 0; i < n_te; ++i) {
                xt.row(i) = Xm.row(test[i]);
                y_test.mutable_data()[i] = y.data()[test[i]];
            }
        }

        py::tuple solver = self.attr("_get_solver")(n_tr, p);
        py::dict kw = path_kwargs(self, cv_tol, solver[1]);
        // A fold path on the direct celer route keeps its warnings until its fold ends; any
        // other path solver runs once the folds begun before it have ended.
        std::optional<CelerPathJob> fold_job = prepare_celer_path(solver[0], kw, X_train_c, y_train_c);
        PathResult path;
        // The path is solved now, since its coefficients decide which sub-paths exist; only its
        // warnings are put off, and so the job is kept.
        if (fold_job) {
            solve_celer_path(*fold_job);
            DirectPath direct = celer_path_arrays(*fold_job);
            path = read_path(py::make_tuple(direct.alphas, direct.coefs, py::none()), p);
        } else {
            // The earlier folds end first, so that their warnings come before those this solver
            // call may raise.
            end_waiting();
            path = solve_path(solver, X_train_c, y_train_c, kw, p, true);
        }
        const long m = static_cast<long>(path.coefs.shape(1));
        // The padding below repeats the last position, so there has to be at least one.
        if (m == 0) throw py::value_error("Lorix: the path solver returned no penalty values");
        py::object coefs = path.coefs, alphas = path.alphas;
        // The scoring expects exactly n_alphas positions to be present. With m = 48 and A = 50,
        // columns 48 and 49 become copies of column 47, and so do their penalties.
        if (m < A) {
            // Edge padding: the missing tail repeats the last position.
            FArray padded({p, A});
            py::array_t<double> padded_alphas(A);
            Eigen::Map<ColMatrix> dst(padded.mutable_data(), p, A);
            ConstColMap src(path.coefs.data(), p, m);
            dst.leftCols(m) = src;
            for (long j = m; j < A; ++j) dst.col(j) = src.col(m - 1);
            for (long j = 0; j < A; ++j) {
                padded_alphas.mutable_data()[j] = path.alphas.data()[std::min(j, static_cast<long>(path.alphas.size()) - 1)];
            }
            coefs = padded;
            alphas = padded_alphas;
        }

        // Fetched through self so that a replacement is found; own_path_mse then decides whether
        // calling it can be skipped.
        py::object method = self.attr("_compute_path_mse");
        if (own_path_mse(method)) {
            // Scored as the method scores it, its relaxed sub-paths solved beside those of the
            // other folds.
            waiting.push_back(begin_path_mse(self, X_train_c, y_train_c, X_test, y_test, coefs,
                                             alphas, vector_out(Xt_mean), np_float(yt_mean)));
            // Handed over so that end_path_mse can raise the path's warnings in this fold's turn.
            waiting.back()->fold_path = std::move(fold_job);
            waiting_idx.push_back(fold_idx);
        } else {
            // A foreign method may warn or print on its own, so earlier folds are ended and this
            // fold's path warnings raised before it is called.
            end_waiting();
            if (fold_job) warn_celer_notices(*fold_job);
            store(method(X_train_c, y_train_c, X_test, y_test, coefs, alphas, vector_out(Xt_mean),
                         np_float(yt_mean)),
                  fold_idx);
        }
        ++fold_idx;
    }
    // Folds still waiting after the loop have not been stored yet, and the choice below needs
    // their scores.
    end_waiting();

    py::object se_mult = self.attr("se_mult");
    // A zero or negative se_mult turns the standard error rule off, and the multiplier is then
    // passed as 0.
    const bool use_se = compare(se_mult, 0.0, Py_GT);
    const double mult = use_se ? static_cast<double>(py::float_(se_mult)) : 0.0;
    CvChoice c;
    {
        py::gil_scoped_release nogil;
        c = choose_cell(mse3d, A, T, F, use_se, mult, n < p);
    }
    // Returns the position on the path, not a penalty value, and the weight as read from
    // theta_grid.
    return py::make_tuple(py::int_(c.lambda_idx), grid[py::int_(c.theta_idx)]);
}

// The route without relaxation: a cross-validating estimator picks its own penalty on the centred
// data. Only the intercept has to be worked out here, since the estimator is told not to fit one.
void fit_plain(py::object self, long n, long p, py::object X_c, py::object y_c,
               const Eigen::VectorXd& X_mean, double y_mean) {
    py::object cv = make_splitter(self);
    py::object tol = self.attr("tol").is_none() ? py::object(py::float_(0.0001)) : self.attr("tol");
    const double nd = static_cast<double>(n), pd = static_cast<double>(p);
    bool celer;
    // The same shape rule as get_solver, but with a higher l1_ratio bound near square. At n = p =
    // 200 and l1_ratio 0.35, get_solver picks celer while this picks the scikit-learn estimator.
    if (p < 50) {
        celer = false;
    } else if (in_square_band(nd, pd)) {
        celer = compare(self.attr("l1_ratio"), 0.4, Py_GT) && nd < 350;
    } else {
        celer = nd < 0.95 * pd;
    }
    py::object model;
    if (celer) {
        model = G("CelerNetCV")(py::arg("l1_ratio") = self.attr("l1_ratio"), py::arg("alphas") = 50,
                                py::arg("cv") = cv, py::arg("fit_intercept") = false,
                                py::arg("tol") = tol);
    } else {
        // copy_X is off because X_c is a private centred copy made by fit, which the estimator may
        // overwrite; the means needed below are held separately.
        model = G("ScikitNetCV")(py::arg("l1_ratio") = self.attr("l1_ratio"), py::arg("alphas") = 50,
                                 py::arg("cv") = cv, py::arg("fit_intercept") = false,
                                 py::arg("copy_X") = false, py::arg("tol") = tol);
    }
    model.attr("fit")(X_c, y_c);
    py::object coef = model.attr("coef_");
    CArray c = vector_arg(coef, "coef_", p);
    // Undoes the centring: a row equal to the column means is predicted as y_mean.
    const double icpt = y_mean - X_mean.dot(ConstVecMap(c.data(), p));
    self.attr("coef_") = coef;
    self.attr("intercept_") = np_float(icpt);
    // A weight of 1 stands for the penalised coefficients without any relaxation.
    self.attr("theta_star_") = 1.0;
}

// With relaxation on, cross-validation chooses a path position and a weight, a path on all rows
// gives the penalised coefficients, and a refit on their active columns is mixed in by that
// weight. The attributes set along the way are inputs of the later steps, so their order matters.
py::object fit(py::object self, py::object X_obj, py::object y_obj) {
    // Done on the original object, because the conversion to a plain array drops any column names.
    record_feature_names(self, X_obj);
    CArray X = matrix_arg(X_obj, "X");
    const long n = static_cast<long>(X.shape(0)), p = static_cast<long>(X.shape(1));
    CArray y = vector_arg(y_obj, "y", n);
    // The means of nothing would be read from an empty buffer.
    if (n == 0) throw py::value_error("Lorix: X and y must hold at least one row, got 0");
    ConstRowMap Xm(X.data(), n, p);
    ConstVecMap ym(y.data(), n);
    // NaN would flow through the solvers into a silently meaningless model.
    if (!Xm.allFinite() || !ym.allFinite()) {
        throw py::value_error("Lorix: X and y must not contain NaN or infinite values");
    }
    self.attr("n_samples") = py::int_(n);
    self.attr("n_features") = py::int_(p);
    // Caps the folds at half the rows: 7 rows with 5 folds asked for give 3, and 100 rows keep 5.
    // Under 4 rows the count is 2. The result goes back on the instance, where the splitter and
    // perform_cv read it.
    if (n < 4) {
        self.attr("cv_n_folds") = py::int_(2);
    } else {
        py::object current = self.attr("cv_n_folds");
        py::object half = py::int_(n / 2);
        // Compared as Python objects, so a count that is not a C integer is not converted here.
        int lt = PyObject_RichCompareBool(half.ptr(), current.ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        self.attr("cv_n_folds") = lt ? half : current;
    }

    FArray X_c({n, p});
    py::array_t<double> y_c(n);
    Eigen::VectorXd X_mean;
    double y_mean = 0.0;
    {
        py::gil_scoped_release nogil;
        centre_rows(Xm, nullptr, n, X_mean, X_c.mutable_data());
        y_mean = ym.mean();
        Eigen::Map<Eigen::VectorXd>(y_c.mutable_data(), n) = ym.array() - y_mean;
    }

    if (!py::bool_(self.attr("relax"))) {
        fit_plain(self, n, p, X_c, y_c, X_mean, y_mean);
        return self;
    }

    // The relaxation grid depends only on the shape of the data.
    Eigen::VectorXd grid;
    py::object main_tol, cv_tol;
    // Very wide data gets a shorter grid that stops above zero. For n = 100 and p = 2000 the ratio
    // is 7.60 / 10 = 0.76, so six weights run from 1 down to about 0.38. The bounds keep the
    // lowest weight between 0.01 and 1.
    if (static_cast<double>(p) > 15.0 * static_cast<double>(n)) {
        const double ratio = std::log(static_cast<double>(p)) / std::sqrt(static_cast<double>(n));
        const double theta_min = std::min(1.0, std::max(0.01, 0.5 * ratio));
        grid = even_grid(1.0, theta_min, 6);
        main_tol = py::float_(0.0001);
        cv_tol = py::float_(0.0001);
    } else {
        grid = even_grid(1.0, 0.0, 11);
        // The last weight is tiny instead of 0, so that a positive penalty times it stays
        // positive; the enet route warns about a solve without an L1 penalty.
        grid(10) = 1e-09;
        main_tol = py::float_(0.0001);
        cv_tol = py::float_(0.001);
    }
    py::object tol = self.attr("tol");
    if (!tol.is_none()) {
        // A given tol is used as it is in cross-validation, while the final path is never looser
        // than 0.0001. A tol of 0.001 gives 0.0001 for the final path and 0.001 for the folds; a
        // tol of 1e-6 gives 1e-6 for both.
        int lt = PyObject_RichCompareBool(tol.ptr(), py::float_(0.0001).ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        main_tol = lt ? tol : py::object(py::float_(0.0001));
        cv_tol = tol;
    }
    // Must be set before _perform_cv runs, which reads the grid, its size and cv_tol_ from the
    // instance.
    self.attr("theta_grid") = vector_out(grid);
    self.attr("n_thetas") = py::int_(grid.size());
    self.attr("main_tol_") = main_tol;
    self.attr("cv_tol_") = cv_tol;

    // Gets the uncentred data, because each fold centres on its own training rows.
    py::tuple choice = self.attr("_perform_cv")(X, y);
    self.attr("lambda_star_idx_") = choice[0];
    self.attr("theta_star_") = choice[1];

    py::tuple solver = self.attr("_get_solver")(n, p);
    py::dict kw = path_kwargs(self, main_tol, solver[1]);
    // This path has its own penalty grid, derived from all the rows, so the choice of
    // cross-validation carries over as a position and not as a penalty value.
    PathResult path = solve_path(solver, X_c, y_c, kw, p, true);
    const long m = static_cast<long>(path.coefs.shape(1));
    if (m == 0) throw py::value_error("Lorix: the path solver returned no penalty values");
    long idx = self.attr("lambda_star_idx_").cast<long>();
    // The full path can be shorter than the folds' padded ones. Padding repeated the last column,
    // so falling back to the last position follows the same rule; the stored index is corrected to
    // match.
    if (idx >= m) {
        idx = m - 1;
        self.attr("lambda_star_idx_") = py::int_(idx);
    }
    if (idx < 0) throw py::index_error("Lorix: path position out of range");

    const Eigen::VectorXd beta = ConstColMap(path.coefs.data(), p, m).col(idx);
    const std::vector<long> active = active_columns(beta);
    const long k = static_cast<long>(active.size());
    Eigen::VectorXd coef = Eigen::VectorXd::Zero(p);
    // With no active column there is nothing to refit: every coefficient is zero and the
    // prediction is the mean of y.
    if (k == 0) {
        self.attr("coef_") = vector_out(coef);
        self.attr("intercept_") = np_float(y_mean);
        return self;
    }
    Eigen::VectorXd beta_active(k);
    for (long a = 0; a < k; ++a) beta_active(a) = beta(active[a]);
    const double theta_star = py::float_(self.attr("theta_star_"));

    // This stays the answer when there are no more rows than active columns, as the refit below is
    // then skipped.
    Eigen::VectorXd final_active = beta_active;
    if (n > k) {
        ConstColMap Xcm(X_c.data(), n, p);
        // The solver kernel takes row-major data while X_c is column-major, so the active columns
        // are copied into the other layout.
        RowMatrix Xs(n, k);
        for (long a = 0; a < k; ++a) Xs.col(a) = Xcm.col(active[a]);
        TurboOptions opts;
        // Both sides are already centred, so an intercept would have nothing to add.
        opts.fit_intercept = false;
        opts.ridge = RidgeMode::Auto;
        TurboResult ols;
        {
            py::gil_scoped_release nogil;
            ols = turbosolve_kernel(ConstRowMap(Xs.data(), n, k), ConstVecMap(y_c.data(), n), opts);
        }
        print_solve_notice(ols.notice, self.attr("verbose"));
        // When the signs agree, the two solutions are mixed directly. With theta_star 0.3, a
        // penalised value of 2 and a refitted value of 3 give 0.6 + 2.1 = 2.7.
        if (signs_agree(beta_active, ols.betas)) {
            final_active = theta_star * beta_active + (1.0 - theta_star) * ols.betas;
        } else {
            // With differing signs a straight mix could pass through zero, so the penalised
            // problem is solved again on the active columns, at lambda_star scaled by each weight
            // and starting from beta_active.
            const double lambda_star = path.alphas.data()[idx];
            Eigen::VectorXd relaxed = grid * lambda_star;
            py::tuple sub_solver = self.attr("_get_solver")(n, k);
            PathResult sub = solve_path(
                sub_solver, fortran_columns(ConstColMap(X_c.data(), n, p), active), y_c,
                subpath_kwargs(self, beta_active, vector_out(relaxed), main_tol, sub_solver[1]), k,
                false);
            long idx_sub = 0;
            // Picks the grid weight nearest to theta_star, the first one on a tie. A weight taken
            // from the grid matches exactly; the search also covers one supplied by an overriding
            // _perform_cv.
            for (long t = 1; t < grid.size(); ++t) {
                if (std::abs(grid(t) - theta_star) < std::abs(grid(idx_sub) - theta_star)) idx_sub = t;
            }
            // A solver that returned fewer penalties than weights would make the column read below
            // run out of bounds.
            if (idx_sub >= static_cast<long>(sub.coefs.shape(1))) {
                throw py::value_error("Lorix: the relaxed path has an unexpected number of penalties");
            }
            final_active = ConstColMap(sub.coefs.data(), k, sub.coefs.shape(1)).col(idx_sub);
        }
    }
    // Puts the k values back at their original columns; the others keep the zero they started
    // with.
    for (long a = 0; a < k; ++a) coef(active[a]) = final_active(a);
    self.attr("coef_") = vector_out(coef);
    self.attr("intercept_") = np_float(y_mean - X_mean.dot(coef));
    return self;
}

// Accepts a table of rows, giving an array, or a single row as a vector, giving one number.
py::object predict(py::object self, py::object X_obj) {
    py::object coef_obj = self.attr("coef_");
    if (coef_obj.is_none()) {
        throw py::value_error("This Lorix instance is not fitted yet: call fit before predict");
    }
    CArray coef = vector_arg(coef_obj, "coef_", -1);
    const long p = static_cast<long>(coef.shape(0));
    const double icpt = py::float_(self.attr("intercept_"));
    // A frame is matched to the columns of fit by name, as scikit-learn's estimators match it.
    check_feature_names(self, X_obj);
    CArray X = as_array<CArray>(X_obj, "X");
    // A vector counts as one row only if its length is p. Any other vector falls through to the
    // check below and is refused with the expected column count.
    if (X.ndim() == 1 && static_cast<long>(X.shape(0)) == p) {
        return np_float(ConstVecMap(X.data(), p).dot(ConstVecMap(coef.data(), p)) + icpt);
    }
    if (X.ndim() != 2 || static_cast<long>(X.shape(1)) != p) {
        throw py::value_error("Lorix: X must have " + std::to_string(p) + " columns");
    }
    const long n = static_cast<long>(X.shape(0));
    py::array_t<double> out(n);
    {
        // The output is a new array that overlaps neither input, which is what noalias requires to
        // write the product straight into it.
        py::gil_scoped_release nogil;
        Eigen::Map<Eigen::VectorXd> o(out.mutable_data(), n);
        o.noalias() = ConstRowMap(X.data(), n, p) * ConstVecMap(coef.data(), p);
        o.array() += icpt;
    }
    return out;
}

}  // namespace

void define_lorix(py::dict ns) {
    ns["__doc__"] = described("Lorix.__init__");
    def_method(ns, "__init__", "Lorix", &lorix_init,
               documented("Lorix.__init__"),
               py::arg("l1_ratio") = 0.95, py::arg("relax") = true, py::arg("n_alphas") = 50,
               py::arg("cv_n_folds") = 5, py::arg("se_mult") = 1, py::arg("tol") = py::none(),
               py::arg("TS") = false, py::arg("verbose") = 1);

    def_method(
        ns, "get_params",
        [](py::object self, py::object deep) {
            (void)deep;
            py::dict d;
            // Reads the attributes as they are now, so values changed by set_params are reported.
            for (const char* name : kParamNames) d[name] = self.attr(name);
            return d;
        },
        method_doc("get_params", "deep=True", "Every constructor option as a new dict."),
        py::arg("deep") = true);

    def_method(
        ns, "set_params",
        [](py::object self, py::kwargs parameters) {
            for (auto item : parameters) py::setattr(self, item.first, item.second);
            return self;
        },
        method_doc("set_params", "**parameters", "Sets each given attribute; returns self."));

    def_method(ns, "_get_solver", &get_solver,
               method_doc("_get_solver", "n, p",
                          "(path function, keyword map) for a problem of n rows and p columns."),
               py::arg("n"), py::arg("p"));

    def_method(ns, "fit",
               [](py::object self, py::object X, py::object y) {
                   // Neither the constructor nor set_params checks the options, so they are
                   // checked at each fit, before the data is looked at. The row check comes before
                   // the conversion and asks for at least two rows, as cross-validation has to
                   // split them.
                   check_options(self, "Lorix.__init__");
                   check_arguments("Lorix.fit", {{"X", X}, {"y", y}});
                   check_fit_rows(X, y, 2, "Lorix (it cross-validates)");
                   return fit(self, X, y);
               },
               documented("Lorix.fit"),
               py::arg("X"), py::arg("y"));

    def_method(ns, "predict",
               [](py::object self, py::object X) {
                   check_arguments("Lorix.predict", {{"X", X}});
                   return predict(self, X);
               },
               documented("Lorix.predict"), py::arg("X"));

    // Registered as a method because fit looks it up on the instance, which lets a subclass
    // replace the selection step alone.
    def_method(ns, "_perform_cv", &perform_cv,
               method_doc("_perform_cv", "X, y",
                          "Cross-validated (path position, relaxation weight)."),
               py::arg("X"), py::arg("y"));

    // The name matters twice: perform_cv fetches the method by it, and own_path_mse looks up the
    // same entry in the class dictionary to recognise it.
    def_method(ns, "_compute_path_mse", &compute_path_mse,
               method_doc("_compute_path_mse",
                          "X_train_c, y_train_c, X_test, y_test, path_coefs, path_alphas, "
                          "Xt_mean, yt_mean",
                          "Test MSE of every (path position, relaxation weight) on one fold."),
               py::arg("X_train_c"), py::arg("y_train_c"), py::arg("X_test"), py::arg("y_test"),
               py::arg("path_coefs"), py::arg("path_alphas"), py::arg("Xt_mean"),
               py::arg("yt_mean"));
}

// An unset tol becomes None, which lets fit use its separate defaults for the folds and the final
// path. The verbosity is not passed on and keeps the constructor's default.
py::object make_lorix(const LorixOptions& opts) {
    py::object tol = opts.tol ? py::object(py::float_(*opts.tol)) : py::object(py::none());
    return G("Lorix")(py::arg("l1_ratio") = opts.l1_ratio, py::arg("relax") = opts.relax,
                      py::arg("n_alphas") = opts.n_alphas, py::arg("cv_n_folds") = opts.cv_n_folds,
                      py::arg("se_mult") = opts.se_mult, py::arg("tol") = tol,
                      py::arg("TS") = opts.TS);
}

// Goes through the Python class, so C++ callers get the same checks and results as Python ones; an
// error raised by fit leaves this function as an exception.
LorixFit fit_lorix(const LorixOptions& opts, py::handle X, py::handle y) {
    LorixFit out;
    out.model = make_lorix(opts);
    out.model.attr("fit")(X, y);
    out.intercept = py::float_(out.model.attr("intercept_"));
    CArray c = as_array<CArray>(out.model.attr("coef_"), "coef_");
    out.coef = ConstVecMap(c.data(), static_cast<long>(c.size()));
    // Is a number on both routes of fit: cross-validation sets it when relaxing, and fit_plain
    // sets it to 1.
    out.theta_star = py::float_(out.model.attr("theta_star_"));
    return out;
}

}  // namespace moltra
