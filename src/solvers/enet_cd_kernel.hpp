// Coordinate descent for the elastic net on a precomputed Gram matrix, step for step the
// computation of scikit-learn's compiled solver (cyclic order, gap-safe screening, no sign
// constraint), so that paths solved here equal the library's bit for bit. The level-1 BLAS
// routines are the ones that solver calls, handed in by the caller. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <vector>

namespace moltra {

// Fortran-interface BLAS routines (arguments by pointer).
struct CdBlas {
    double (*dot)(int* n, double* x, int* incx, double* y, int* incy) = nullptr;
    void (*axpy)(int* n, double* a, double* x, int* incx, double* y, int* incy) = nullptr;
    double (*asum)(int* n, double* x, int* incx) = nullptr;
};

struct CdResult {
    double gap = 0.0;
    double tol = 0.0;  // the tolerance on the gap: the given one times y'y
    unsigned n_iter = 0;
    bool converged = true;
};

// Minimises 1/2 w'Qw - q'w + alpha |w|_1 + beta/2 |w|^2 (+ 1/2 y'y) from the start w, in place.
// Q is p x p row-major, Qw must hold Q w on entry (kept up to date), y_norm2 is y'y.
// `work` is scratch space, resized as needed.
struct CdWork {
    std::vector<double> XtA;
    std::vector<std::uint32_t> active;
    std::vector<std::uint8_t> excluded;
};
CdResult enet_cd_gram(double* w, double alpha, double beta, const double* Q, const double* q,
                      double y_norm2, double* Qw, int p, unsigned max_iter, double tol,
                      const CdBlas& blas, CdWork& work);

}  // namespace moltra
