// The working-set lasso / elastic-net solver of celer (dense design, unit weights, no sign
// constraint, pruned working sets, dual extrapolation), step for step as its compiled solver
// computes it, so that paths solved here equal the library's bit for bit. The level-1 BLAS
// routines and the linear solve are the ones the library calls, handed in by the caller; so is
// the choice of the working set, which the library leaves to NumPy's partial sort. Plain C++,
// no Python; inside a parallel loop's task it ends early when Ctrl-C stops the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace moltra {

// Fortran-interface BLAS and LAPACK routines (arguments by pointer).
struct CelerBlas {
    double (*dot)(int* n, double* x, int* incx, double* y, int* incy) = nullptr;
    void (*axpy)(int* n, double* a, double* x, int* incx, double* y, int* incy) = nullptr;
    double (*nrm2)(int* n, double* x, int* incx) = nullptr;
    void (*copy)(int* n, double* x, int* incx, double* y, int* incy) = nullptr;
    void (*scal)(int* n, double* a, double* x, int* incx) = nullptr;
    void (*posv)(char* uplo, int* n, int* nrhs, double* a, int* lda, double* b, int* ldb,
                 int* info) = nullptr;
};

// The `size` positions of the smallest of `prios` (length p), in the order the library's partial
// sort returns them; size < p.
using WorkingSetPicker = std::function<void(const std::vector<double>& prios, int size,
                                            std::vector<int>& ws)>;

struct CelerPathInput {
    const double* X = nullptr;  // n x p, column-major
    const double* y = nullptr;  // n
    int n = 0, p = 0;
    double l1_ratio = 1.0;
    std::vector<double> alphas;  // decreasing
    double tol = 1e-6;           // as given; the solver holds it in single precision
    const double* coef_init = nullptr;  // p values, or null
    int max_iter = 20, max_epochs = 50000, p0 = 10;
};

// A convergence notice of the library: `inner` for a working-set problem, else the outer loop;
// `gap` and `tol` are the numbers the library's message quotes.
struct CelerNotice {
    bool inner = false;
    int epoch = 0;
    double gap = 0.0, tol = 0.0;
};

struct CelerPathResult {
    std::vector<double> coefs;  // p x A, column-major
    std::vector<CelerNotice> notices;  // in the order the library raises them
};

CelerPathResult celer_lasso_path(const CelerPathInput& in, const CelerBlas& blas,
                                 const WorkingSetPicker& pick);

// The alpha_max of the library's automatic grid: max_j |X_j' y| / n.
double celer_alpha_max(const double* X, const double* y, int n, int p, const CelerBlas& blas);

}  // namespace moltra

namespace moltra {

// `lib` with its dot product and axpy replaced by routines of this module that give the same
// results bit for bit, found by checking candidate evaluation orders against `lib` itself on
// vectors of every length a blocked kernel distinguishes; `lib` unchanged when none matches
// (another processor, another library build). The replacements pass long vectors, which the
// library may split among threads, to `lib`.
CelerBlas with_short_vector_routines(const CelerBlas& lib);

}  // namespace moltra
