// celer's lasso path computed as its path function computes it (the same penalty grid, warm
// starts, working sets and compiled-solver arithmetic, hence the same coefficients), without
// its per-call validation and the interpreter between its penalties.
#pragma once

#include <optional>

#include "module/pyenv.hpp"
#include "solvers/celer_lasso_kernel.hpp"
#include "solvers/enet_path.hpp"

namespace moltra {

// One call of the library's path function, read under the interpreter lock (prepare), solved
// (solve) and turned into arrays and warnings under the lock again (finish). When native(), the
// solve touches no Python and may run on any thread without the lock, beside other solves.
struct CelerPathJob {
    py::array_t<double, py::array::f_style> X;
    py::array_t<double, py::array::c_style> y, alphas, coef_init;  // held for `in`'s pointers
    CelerPathInput in;
    const CelerBlas* blas = nullptr;
    // NumPy's compiled partial sort, when it can be called directly; the working sets then need
    // no interpreter.
    void (*argselect)(double* v, long* order, long num, long kth) = nullptr;
    CelerPathResult result;
    bool native() const { return argselect != nullptr; }
};

// The job for path_func(X, y, **kwargs) when path_func is the library's `celer_path` called
// with the keywords Lorix passes ({"pb": "lasso", "prune": 1} plus l1_ratio, n_alphas or
// alphas, eps, tol, coef_init); nothing (std::nullopt) for any other function or keyword set,
// which the caller then calls itself. X must be a Fortran-ordered float array, y a contiguous
// float vector. Everything the solve needs from the interpreter is set up here.
std::optional<CelerPathJob> prepare_celer_path(py::handle path_func, py::dict kwargs,
                                               py::handle X, py::handle y);

// Solves the job: without Python when job.native(), else under the interpreter lock.
void solve_celer_path(CelerPathJob& job);

// The solved job's (alphas, coefs) as arrays, and its convergence warnings raised in the
// library's order; both under the interpreter lock. finish_celer_path does both.
DirectPath celer_path_arrays(const CelerPathJob& job);
void warn_celer_notices(const CelerPathJob& job);
DirectPath finish_celer_path(const CelerPathJob& job);

// prepare, solve and finish in one go.
std::optional<DirectPath> direct_celer_path(py::handle path_func, py::dict kwargs, py::handle X,
                                            py::handle y);

}  // namespace moltra
