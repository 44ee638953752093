/*
 * Solves the elastic net by cyclic coordinate descent on a Gram matrix, updating w in place.
 * enet_cd_gram first measures the duality gap and returns at once if it is small enough; otherwise
 * it alternates passes over the active coordinates with new gap checks and screenings. Two pieces
 * of state tie the steps together: Qw must equal Q times w after every change of w, and XtA,
 * written by the gap computation, is what the screening reads. A screening therefore has to follow
 * a gap computation for the same w.
 */
#include "solvers/enet_cd_kernel.hpp"

#include <cmath>

// Every expression below keeps the operand order of the library's solver: the results must
// round the same way, so no reassociation or fused multiply-add may change them.

namespace moltra {

namespace {

// The library's own helpers: a NaN compares false, so fmax(NaN, y) is y and fsign(NaN) is -1.
inline double fmax_(double x, double y) { return x > y ? x : y; }

inline double fsign(double f) {
    if (f == 0) return 0;
    if (f > 0) return 1.0;
    return -1.0;
}

// Reads a[0] unconditionally, so n must be at least 1.
inline double abs_max(int n, const double* a) {
    double m = std::fabs(a[0]);
    for (int i = 1; i < n; ++i) {
        const double d = std::fabs(a[i]);
        if (d > m) m = d;
    }
    return m;
}

// Turns values into the pointers that the Fortran interface takes. The const_casts only satisfy
// its signatures: dot, asum and the x of axpy are read, not written.
struct Blas {
    const CdBlas& f;
    int one = 1;
    double dot(int n, const double* x, const double* y) {
        return f.dot(&n, const_cast<double*>(x), &one, const_cast<double*>(y), &one);
    }
    void axpy(int n, double a, const double* x, double* y) {
        f.axpy(&n, &a, const_cast<double*>(x), &one, y, &one);
    }
    double asum(int n, const double* x) { return f.asum(&n, const_cast<double*>(x), &one); }
};

struct Gap {
    double gap;
    double dual_norm_XtA;
};

// When the dual norm exceeds alpha, the dual point is scaled back to feasibility. With alpha 1 and
// a dual norm of 2, const_ is 0.5 and the gap starts from 0.5 * (1 + 0.25) = 0.625 times R_norm2.
Gap gap_enet_gram(Blas& blas, int p, const double* w, double alpha, double beta, const double* Qw,
                  const double* q, double y_norm2, double* XtA) {
    const double q_dot_w = blas.dot(p, w, q);
    for (int j = 0; j < p; ++j) XtA[j] = q[j] - Qw[j] - beta * w[j];
    const double dual_norm_XtA = abs_max(p, XtA);
    const double wQw = blas.dot(p, w, Qw);
    // This is the squared residual norm expanded, so the design matrix itself is not needed.
    const double R_norm2 = y_norm2 + wQw - 2.0 * q_dot_w;
    double w_norm2 = 0.0;
    if (beta > 0) w_norm2 = blas.dot(p, w, w);
    double const_, gap;
    if (dual_norm_XtA > alpha) {
        const_ = alpha / dual_norm_XtA;
        const double A_norm2 = R_norm2 * (const_ * const_);
        gap = 0.5 * (R_norm2 + A_norm2);
    } else {
        const_ = 1.0;
        gap = R_norm2;
    }
    const double l1_norm = blas.asum(p, w);
    gap += (alpha * l1_norm - const_ * (y_norm2 - q_dot_w) +
            0.5 * beta * (1 + const_ * const_) * w_norm2);
    return {gap, dual_norm_XtA};
}

// Rebuilds the active list from all p columns, so a column excluded earlier can come back. With
// alpha 1 and a gap of 0.02 the radius is 0.2: a column at distance 0.15 stays, one at 0.25 is
// dropped.
std::uint32_t screen_features(Blas& blas, const double* Q, const double* XtA, double* w, double* Qw,
                              CdWork& work, double alpha, double beta, double gap,
                              double dual_norm_XtA, int p) {
    std::uint32_t n_active = 0;
    // Rounding may leave the gap slightly negative.
    const double radius = std::sqrt(2 * std::fabs(gap)) / alpha;
    for (int j = 0; j < p; ++j) {
        // The cast comes before the product because j * p can exceed an int, as with p = 50000.
        const double Qjj = Q[static_cast<long>(j) * p + j];
        if (Qjj == 0) {
            w[j] = 0;
            work.excluded[j] = 1;
            continue;
        }
        const double Xj_theta = XtA[j] / fmax_(alpha, dual_norm_XtA);
        const double d_j = (1 - std::fabs(Xj_theta)) / std::sqrt(Qjj + beta);
        if (d_j <= radius) {
            work.active[n_active] = static_cast<std::uint32_t>(j);
            work.excluded[j] = 0;
            ++n_active;
        } else {
            // The column's share leaves Qw while w[j] still holds its old value; clearing w[j]
            // first would leave Qw stale.
            blas.axpy(p, -w[j], Q + static_cast<long>(j) * p, Qw);
            w[j] = 0;
            work.excluded[j] = 1;
        }
    }
    return n_active;
}

}  // namespace

CdResult enet_cd_gram(double* w, double alpha, double beta, const double* Q, const double* q,
                      double y_norm2, double* Qw, int p, unsigned max_iter, double tol,
                      const CdBlas& f, CdWork& work) {
    Blas blas{f};
    work.XtA.assign(static_cast<size_t>(p), 0.0);
    work.active.resize(static_cast<size_t>(p));
    work.excluded.resize(static_cast<size_t>(p));
    double* XtA = work.XtA.data();

    CdResult res;
    const double d_w_tol = tol;
    tol *= y_norm2;
    res.tol = tol;

    Gap g = gap_enet_gram(blas, p, w, alpha, beta, Qw, q, y_norm2, XtA);
    res.gap = g.gap;
    if (0 <= g.gap && g.gap <= tol) return res;  // a singular Q can give a negative gap
    std::uint32_t n_active =
        screen_features(blas, Q, XtA, w, Qw, work, alpha, beta, g.gap, g.dual_norm_XtA, p);

    unsigned n_iter = 0;
    bool stopped = false;
    for (n_iter = 0; n_iter < max_iter; ++n_iter) {
        double w_max = 0.0, d_w_max = 0.0;
        for (std::uint32_t f_iter = 0; f_iter < n_active; ++f_iter) {
            const int j = static_cast<int>(work.active[f_iter]);
            const double* Qj = Q + static_cast<long>(j) * p;
            if (Qj[j] == 0.0) continue;
            const double w_j = w[j];
            // Adding w_j * Qj[j] back removes the coordinate's own effect. For tmp = 3, alpha = 1,
            // Qj[j] = 1.5 and beta = 0.5, the new w[j] is 2 / 2 = 1.
            const double tmp = q[j] - Qw[j] + w_j * Qj[j];
            w[j] = fsign(tmp) * fmax_(std::fabs(tmp) - alpha, 0) / (Qj[j] + beta);
            if (w[j] != w_j) blas.axpy(p, w[j] - w_j, Qj, Qw);
            const double d_w_j = std::fabs(w[j] - w_j);
            if (d_w_j > d_w_max) d_w_max = d_w_j;
            if (std::fabs(w[j]) > w_max) w_max = std::fabs(w[j]);
        }
        // The gap costs more than a coordinate step, so it waits for small relative changes or the
        // last pass. Testing w_max first avoids dividing zero by zero.
        if (w_max == 0.0 || d_w_max / w_max <= d_w_tol || n_iter == max_iter - 1) {
            g = gap_enet_gram(blas, p, w, alpha, beta, Qw, q, y_norm2, XtA);
            res.gap = g.gap;
            if (g.gap <= tol) {
                stopped = true;
                break;
            }
            n_active =
                screen_features(blas, Q, XtA, w, Qw, work, alpha, beta, g.gap, g.dual_norm_XtA, p);
        }
    }
    if (!stopped) {
        res.converged = false;
        if (max_iter > 0) n_iter = max_iter - 1;  // the last index the loop reached
    }
    res.n_iter = n_iter + 1;
    return res;
}

}  // namespace moltra
