/*
 * Minimises ||y - Xw||^2 / (2n) plus an l1 and a squared l2 penalty for a sequence of penalties,
 * each warm-started from the previous solution. For one penalty, an outer loop measures the
 * duality gap, screens out columns and picks a working set, and an inner loop runs coordinate
 * descent on that set. The residual R must equal y - Xw throughout, up to rounding, since gaps,
 * dual points and updates are all derived from it. A second part replaces the library's dot and
 * axpy for short vectors, provided a trial run gives identical bits.
 */
#include "solvers/celer_lasso_kernel.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/interrupt.hpp"

// Every expression below keeps the operand order of the library's solver: the results must
// round the same way, so no reassociation or fused multiply-add may change them.

namespace moltra {

namespace {

// Given as priority to columns that should come last when a working set is picked.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kK = 6;        // extrapolation depth of the dual point
constexpr int kGapFreq = 10;  // epochs between two gap evaluations of a working-set problem

// Adapts the Fortran calling convention, in which lengths, factors and strides are passed by
// address; one is therefore a member rather than a literal. Vectors must be contiguous, and the
// referenced routine table must outlive this object.
struct Blas {
    const CelerBlas& f;
    int one = 1;
    double dot(int n, const double* x, const double* y) {
        return f.dot(&n, const_cast<double*>(x), &one, const_cast<double*>(y), &one);
    }
    void axpy(int n, double a, const double* x, double* y) {
        f.axpy(&n, &a, const_cast<double*>(x), &one, y, &one);
    }
    double nrm2(int n, const double* x) { return f.nrm2(&n, const_cast<double*>(x), &one); }
    void copy(int n, const double* x, double* y) {
        f.copy(&n, const_cast<double*>(x), &one, y, &one);
    }
    void scal(int n, double a, double* x) { f.scal(&n, &a, x, &one); }
};

// Soft-thresholding: with u = 2, an x of 5 gives 3, -5 gives -3 and 1 gives 0. This step is what
// makes coefficients exactly zero.
inline double soft(double x, double u) {
    if (x > u) return x - u;
    if (x < -u) return x + u;
    return 0;
}

inline double sq(double x) { return x * x; }

// One penalty's view of the data, without ownership. X is stored column by column, and the index
// is widened before the multiplication so that j * n does not overflow int.
struct Problem {
    Blas& blas;
    const double* X;
    const double* y;
    int n, p;
    double alpha, l1_ratio;
    const double* col(int j) const { return X + static_cast<long>(j) * n; }
};

// max over the columns not skipped of |X_j' theta - alpha (1 - l1_ratio) w_j|.
double dual_norm(Problem& pb, const double* theta, const double* w, const int* skip) {
    double best = 0.;
    for (int j = 0; j < pb.p; ++j) {
        // A null mask includes each column. If all are skipped the result is 0, and rescale then
        // leaves its point unchanged.
        if (skip != nullptr && skip[j]) continue;
        double v = pb.blas.dot(pb.n, theta, pb.col(j));
        if (pb.l1_ratio != 1) v -= pb.alpha * (1 - pb.l1_ratio) * 1.0 * w[j];
        v = std::fabs(v);
        const double r = v / 1.0;
        best = r > best ? r : best;
    }
    return best;
}

double norm_w2(const double* w, int p) {
    double s = 0.;
    for (int j = 0; j < p; ++j) s += 1.0 * sq(w[j]);
    return s;
}

// Computes (||y||^2 - ||y - n theta||^2) / (2n), less the l2 term. With n = 2, y = (2, 0) and
// theta = (1, 0) that is 4 / 4 = 1. For a theta that was rescaled, nw2 must carry the square of
// the scaling, because the l2 part of the dual point shrinks along with it.
double dual(const Problem& pb, double norm_y2, double nw2, const double* theta) {
    double d = 0.;
    for (int i = 0; i < pb.n; ++i) d -= sq(pb.y[i] - pb.n * theta[i]);
    d *= 0.5 / pb.n;
    d += norm_y2 / (2. * pb.n);
    if (pb.l1_ratio != 1.0) d -= 0.5 * pb.alpha * (1 - pb.l1_ratio) * nw2;
    return d;
}

// R has to match w on entry; it is not recomputed here. Zero coefficients add nothing and are
// skipped.
double primal(Problem& pb, const double* R, const double* w) {
    double v = pb.blas.dot(pb.n, R, R) / (2. * pb.n);
    for (int j = 0; j < pb.p; ++j) {
        if (w[j]) v += pb.alpha * 1.0 * (pb.l1_ratio * std::fabs(w[j]) + 0.5 * (1. - pb.l1_ratio) * sq(w[j]));
    }
    return v;
}

// theta = R / n
void dual_point(Problem& pb, double* out, const double* R) {
    const double tmp = 1. / pb.n;
    pb.blas.copy(pb.n, R, out);
    pb.blas.scal(pb.n, tmp, out);
}

// Scales theta into the dual feasible set; returns the scaling.
double rescale(Problem& pb, double* theta, const double* w, const int* skip) {
    const double dn = dual_norm(pb, theta, w, skip);
    // The limit is alpha * l1_ratio: with a limit of 1 and a norm of 4, theta is multiplied by
    // 0.25. Skipped columns are not checked, so a point scaled for a working set may still violate
    // the constraint of a column outside it.
    if (dn > pb.alpha * pb.l1_ratio) {
        const double s = pb.alpha * pb.l1_ratio / dn;
        pb.blas.scal(pb.n, s, theta);
        return s;
    }
    return 1.;
}

// Buffers for one penalty, reused by successive working sets. last keeps residuals from oldest to
// newest; ones is the right-hand side of the linear system and receives its solution.
struct Accel {
    std::vector<double> last;  // K x n
    std::vector<double> U;     // (K - 1) x n
    std::vector<double> UtU;   // (K - 1) x (K - 1)
    std::vector<double> ones;  // K - 1
};

// Extrapolates the residual from recent ones, using weights that sum to 1 and make the combined
// successive differences small. out is written only once epoch / kGapFreq reaches kK, so callers
// must test that before reading it.
void accel_point(Problem& pb, const CelerBlas& f, int epoch, const double* R, double* out,
                 Accel& a) {
    const int n = pb.n;
    // The first call comes at epoch 10 and fills row 1. At epoch 60 the shift below leaves epochs
    // 10 to 50 in rows 0 to 4 and puts epoch 60 in row 5.
    const int slot = epoch / kGapFreq;
    if (slot < kK) {
        pb.blas.copy(n, R, &a.last[static_cast<size_t>(slot) * n]);
        return;
    }
    // Ascending k copies each row before it is overwritten; the oldest is dropped.
    for (int k = 0; k < kK - 1; ++k) pb.blas.copy(n, &a.last[static_cast<size_t>(k + 1) * n], &a.last[static_cast<size_t>(k) * n]);
    pb.blas.copy(n, R, &a.last[static_cast<size_t>(kK - 1) * n]);
    for (int k = 0; k < kK - 1; ++k) {
        for (int i = 0; i < n; ++i) {
            a.U[static_cast<size_t>(k) * n + i] =
                a.last[static_cast<size_t>(k + 1) * n + i] - a.last[static_cast<size_t>(k) * n + i];
        }
    }
    // The matrix is symmetric, so each product is computed once and mirrored.
    for (int k = 0; k < kK - 1; ++k) {
        for (int j = k; j < kK - 1; ++j) {
            a.UtU[k * (kK - 1) + j] = pb.blas.dot(n, &a.U[static_cast<size_t>(k) * n], &a.U[static_cast<size_t>(j) * n]);
            a.UtU[j * (kK - 1) + k] = a.UtU[k * (kK - 1) + j];
        }
    }
    for (int k = 0; k < kK - 1; ++k) a.ones[k] = 1.;
    char uplo = 'U';
    int m = kK - 1, one = 1, info = 0;
    // posv overwrites the matrix with its factor and ones with the solution, which is why both are
    // refilled on each call.
    f.posv(&uplo, &m, &one, a.UtU.data(), &m, a.ones.data(), &m, &info);
    // The factorisation fails when the differences are linearly dependent, for instance when the
    // residual has stopped changing. The full weight then goes to row kK - 2, the residual of the
    // previous check.
    if (info != 0) {
        for (int k = 0; k < kK - 2; ++k) a.ones[k] = 0;
        a.ones[kK - 2] = 1;
    }
    double sum_z = 0.;
    for (int k = 0; k < kK - 1; ++k) sum_z += a.ones[k];
    // Weights summing to 1 leave a constant sequence of residuals where it is.
    for (int k = 0; k < kK - 1; ++k) a.ones[k] /= sum_z;
    for (int i = 0; i < n; ++i) out[i] = 0.;
    for (int k = 0; k < kK - 1; ++k) {
        for (int i = 0; i < n; ++i) out[i] += a.ones[k] * a.last[static_cast<size_t>(k) * n + i];
    }
    // Division by n turns the combined residual into a dual point; the caller still has to rescale
    // it.
    pb.blas.scal(n, 1. / n, out);
}

// One penalty: w, R (= y - Xw) and theta are updated in place.
void solve_one(Problem& pb, const CelerBlas& f, const WorkingSetPicker& pick,
               const std::vector<double>& norms, double* w, double* R, double* theta, int p0,
               float tol, int max_iter, int max_epochs, std::vector<CelerNotice>& notices) {
    const int n = pb.n, p = pb.p;
    // The stopping rule scales with the primal objective at w = 0.
    tol = static_cast<float>(tol * (sq(pb.blas.nrm2(n, pb.y)) / n));
    if (p0 > p) p0 = p;

    int ws_size = 0;
    // Reported as it stands if max_iter allows no iteration.
    double gap = -1;
    std::vector<double> prios(static_cast<size_t>(p));
    // screened accumulates over the outer iterations of this penalty, whereas notin_ws is rebuilt
    // for each working set.
    std::vector<int> screened(static_cast<size_t>(p), 0), notin_ws(static_cast<size_t>(p), 0);
    int n_screened = 0;
    Accel acc;
    acc.last.assign(static_cast<size_t>(kK) * n, 0.0);
    acc.U.assign(static_cast<size_t>(kK - 1) * n, 0.0);
    acc.UtU.assign(static_cast<size_t>((kK - 1) * (kK - 1)), 0.0);
    acc.ones.assign(kK - 1, 1.0);

    const double norm_y2 = sq(pb.blas.nrm2(n, pb.y));
    double wn2 = norm_w2(w, p);
    double scaling = 1.0;
    // The starting dual value of 0 below fits this zero vector: at theta = 0 the two y terms
    // cancel.
    std::vector<double> theta_in(static_cast<size_t>(n), 0.0), thetacc(static_cast<size_t>(n), 0.0);
    double d_obj_from_inner = 0.;
    std::vector<int> ws;

    bool converged = false;
    for (int t = 0; t < max_iter; ++t) {
        interrupt_point();
        double d_obj;
        // In the first iteration theta is used as the caller scaled it; later it is rebuilt from
        // the residual the inner loop left behind.
        if (t != 0) {
            dual_point(pb, theta, R);
            scaling = rescale(pb, theta, w, screened.data());
            if (pb.l1_ratio != 1) wn2 = norm_w2(w, p);
            d_obj = dual(pb, norm_y2, sq(scaling) * wn2, theta);
            // The inner loop made theta_in feasible for the working set alone, so it is rescaled
            // against the unscreened columns before the two dual values are compared.
            scaling = rescale(pb, theta_in.data(), w, screened.data());
            d_obj_from_inner = dual(pb, norm_y2, sq(scaling) * wn2, theta_in.data());
        } else {
            d_obj = dual(pb, norm_y2, sq(scaling) * wn2, theta);
        }
        // The higher dual value gives the smaller gap. theta has to be replaced along with it,
        // because the priorities below are computed from theta.
        if (d_obj_from_inner > d_obj) {
            d_obj = d_obj_from_inner;
            pb.blas.copy(n, theta_in.data(), theta);
        }
        const double highest_d_obj = d_obj;
        const double p_obj = primal(pb, R, w);
        // With a feasible dual point this bounds how far the objective lies above its minimum,
        // which makes it a usable stopping test.
        gap = p_obj - highest_d_obj;
        if (gap <= tol) {
            converged = true;
            break;
        }
        // The dual optimum lies within this distance of theta: a gap of 0.08 with n = 4 gives
        // sqrt(0.04) = 0.2.
        const double radius = std::sqrt(2 * gap / n);

        // Priorities: distance of each column to its dual constraint; far ones are screened.
        for (int j = 0; j < p; ++j) {
            // A column of norm zero cannot change the fit and would cause a division by zero
            // below.
            if (screened[j] || norms[j] == 0. || 1.0 == 0.) {
                prios[j] = kInf;
                continue;
            }
            double v = pb.blas.dot(n, theta, pb.col(j));
            double nj = norms[j];
            if (pb.l1_ratio != 1) {
                v -= pb.alpha * (1 - pb.l1_ratio) * 1.0 * w[j];
                nj = sq(nj);
                nj += std::sqrt(nj + pb.alpha * (1 - pb.l1_ratio) * 1.0);
            }
            // In the pure l1 case with alpha = 1, |v| = 0.4 and a column norm of 2, the distance
            // is 0.6 / 2 = 0.3. Above a radius of 0.2, the constraint cannot be active at the
            // optimum, so the coefficient is zero there.
            prios[j] = (pb.alpha * pb.l1_ratio * 1.0 - std::fabs(v)) / nj;
            if (prios[j] > radius) {
                screened[j] = 1;
                n_screened += 1;
            }
        }
        int nnz = 0;
        // Current nonzero coefficients are put ahead of columns at zero or positive distance, so
        // that the inner loop can go on adjusting them.
        for (int j = 0; j < p; ++j) {
            if (w[j] != 0) {
                prios[j] = -1.;
                nnz += 1;
            }
        }
        // The first set follows the warm start or p0. Later sets are twice the support, leaving
        // room for new columns: 7 nonzeros give 14, or 10 if just 10 columns remain unscreened.
        if (t == 0) {
            ws_size = nnz == 0 ? p0 : nnz;
        } else {
            ws_size = 2 * nnz;
        }
        if (ws_size > p - n_screened) ws_size = p - n_screened;
        if (ws_size == p) {
            ws.resize(static_cast<size_t>(p));
            for (int j = 0; j < p; ++j) ws[j] = j;
        } else {
            // pick has to leave at least ws_size column indices in ws, as the loops below read
            // that many.
            pick(prios, ws_size, ws);
        }
        for (int j = 0; j < p; ++j) notin_ws[j] = 1;
        for (int k = 0; k < ws_size; ++k) notin_ws[ws[k]] = 0;

        // Solving the subproblem much more tightly than the current overall gap would be wasted,
        // as the working set is about to change. The limit shrinks with the gap.
        const double tol_in = 0.3 * gap;
        // Zero is a valid lower bound because the primal objective is never negative.
        double highest_d_obj_in = 0;
        double gap_in = 0.;
        bool inner_done = false;
        // Gap evaluations since which no coordinate has moved: once the extrapolation history
        // holds nothing but the current residual, every later epoch repeats the last one.
        int still = 0;
        bool moved = true;
        int epoch = 0;
        // epoch is declared outside the loop because the notice after it reports the value.
        for (epoch = 0; epoch < max_epochs; ++epoch) {
            // Epoch 0 is left out, since no coordinate has been updated yet.
            if (epoch != 0 && epoch % kGapFreq == 0) {
                // A solve may run for seconds; inside a parallel loop Ctrl-C ends it here.
                interrupt_point();
                dual_point(pb, theta_in.data(), R);
                scaling = rescale(pb, theta_in.data(), w, notin_ws.data());
                if (pb.l1_ratio != 1) wn2 = norm_w2(w, p);
                double d_obj_in = dual(pb, norm_y2, sq(scaling) * wn2, theta_in.data());
                // Called at each check to record R, even while there is too little history to
                // extrapolate from.
                accel_point(pb, f, epoch, R, thetacc.data(), acc);
                if (epoch / kGapFreq >= kK) {
                    scaling = rescale(pb, thetacc.data(), w, notin_ws.data());
                    const double d_obj_accel = dual(pb, norm_y2, sq(scaling) * wn2, thetacc.data());
                    // Extrapolation may give a worse point, so it is taken only when it raises the
                    // dual value. Copying into theta_in also makes it available to the outer loop.
                    if (d_obj_accel > d_obj_in) {
                        d_obj_in = d_obj_accel;
                        pb.blas.copy(n, thetacc.data(), theta_in.data());
                    }
                }
                // Dual values can fall between checks; an earlier bound stays valid, so the
                // highest is kept.
                if (d_obj_in > highest_d_obj_in) highest_d_obj_in = d_obj_in;
                const double p_obj_in = primal(pb, R, w);
                gap_in = p_obj_in - highest_d_obj_in;
                if (gap_in < tol_in) {
                    inner_done = true;
                    break;
                }
                still = moved ? 0 : still + 1;
                moved = false;
                if (still > kK + 1 && epoch / kGapFreq > kK) {
                    // Makes the notice below report the same epoch as a loop that ran to its end.
                    epoch = max_epochs;
                    break;
                }
            }
            for (int k = 0; k < ws_size; ++k) {
                const int j = ws[k];
                if (norms[j] == 0. || 1.0 == kInf) continue;
                const double old = w[j];
                const double* Xj = pb.col(j);
                // The minimiser along column j without the penalty. R already reflects the earlier
                // updates of this epoch.
                w[j] += pb.blas.dot(n, Xj, R) / sq(norms[j]);
                if (pb.l1_ratio != 1.) {
                    // With n = 4, a squared norm of 4, alpha = 0.5 and l1_ratio = 0.5 the
                    // threshold is 0.25 and the divisor 1.25, so 3 becomes 2.75 / 1.25 = 2.2.
                    w[j] = soft(w[j], pb.alpha * pb.l1_ratio / sq(norms[j]) * n * 1.0) /
                           (1 + pb.alpha * (1 - pb.l1_ratio) * 1.0 / sq(norms[j]) * n);
                } else {
                    w[j] = soft(w[j], pb.alpha / sq(norms[j]) * n * 1.0);
                }
                const double tmp = old - w[j];
                // Adding (old - new) * X_j keeps R equal to y - Xw without a full product.
                if (tmp != 0.) pb.blas.axpy(n, tmp, Xj, R);
                // A switch between 0.0 and -0.0 also counts, because an epoch repeats exactly only
                // when the bits are the same.
                if (tmp != 0. || std::signbit(old) != std::signbit(w[j])) moved = true;
            }
        }
        // The first field tells an unfinished subproblem from the outer notice below. The epoch is
        // clamped to 0 for the case that max_epochs is 0.
        if (!inner_done) notices.push_back({true, epoch - 1 < 0 ? 0 : epoch - 1, gap_in, tol_in});
    }
    if (!converged) notices.push_back({false, 0, gap, static_cast<double>(tol)});
}

}  // namespace

// Smallest penalty at which the pure l1 solution is entirely zero, max |X_j'y| / n: a maximum of 8
// with n = 4 gives 2. The l1_ratio of 1 set here keeps the l2 term out.
double celer_alpha_max(const double* X, const double* y, int n, int p, const CelerBlas& f) {
    Blas blas{f};
    Problem pb{blas, X, y, n, p, 1.0, 1.0};
    std::vector<double> w(static_cast<size_t>(p), 0.0);
    return dual_norm(pb, y, w.data(), nullptr) / n;
}

// The solution for penalty t fills p consecutive entries of coefs from t * p on. Results depend on
// the order of the penalties, because w, R and theta carry over from one to the next.
CelerPathResult celer_lasso_path(const CelerPathInput& in, const CelerBlas& f,
                                 const WorkingSetPicker& pick) {
    Blas blas{f};
    const int n = in.n, p = in.p;
    const auto A = static_cast<long>(in.alphas.size());
    CelerPathResult out;
    out.coefs.assign(static_cast<size_t>(p) * static_cast<size_t>(A), 0.0);
    std::vector<double> norms(static_cast<size_t>(p));
    // Column norms do not depend on the penalty, so they are computed once.
    for (int j = 0; j < p; ++j) norms[j] = blas.nrm2(n, in.X + static_cast<long>(j) * n);

    std::vector<double> w(static_cast<size_t>(p), 0.0), R(static_cast<size_t>(n)),
        theta(static_cast<size_t>(n)), prev_theta(static_cast<size_t>(n));
    // solve_one scales its own copy, so each penalty starts from the unscaled value.
    const float tol = static_cast<float>(in.tol);
    int p0 = in.p0;
    for (long t = 0; t < A; ++t) {
        const double alpha = in.alphas[static_cast<size_t>(t)];
        Problem pb{blas, in.X, in.y, n, p, alpha, in.l1_ratio};
        if (t > 0) {
            const double* prev = &out.coefs[static_cast<size_t>(t - 1) * p];
            // R is not rebuilt here: it still belongs to the previous solution, which is the one
            // loaded into w.
            int nz = 0;
            for (int j = 0; j < p; ++j) {
                w[j] = prev[j];
                nz += prev[j] != 0;
            }
            const double ratio = in.alphas[static_cast<size_t>(t)] / in.alphas[static_cast<size_t>(t - 1)];
            // In the pure l1 case this keeps theta feasible: going from a penalty of 1 to 0.8
            // shrinks both the constraint and theta by 0.8.
            for (int i = 0; i < n; ++i) theta[i] = prev_theta[i] * ratio;
            p0 = nz > 1 ? nz : 1;
        } else {
            if (in.coef_init != nullptr) {
                int nz = 0;
                for (int j = 0; j < p; ++j) {
                    w[j] = in.coef_init[j];
                    nz += w[j] != 0.;
                }
                // A starting vector with more nonzeros than p0 enlarges the first working set to
                // hold them.
                p0 = nz > p0 ? nz : p0;
                for (int i = 0; i < n; ++i) R[i] = 0;
                for (int j = 0; j < p; ++j) {
                    // R first collects Xw, and the loop after this one turns it into y - Xw.
                    if (w[j] != 0) blas.axpy(n, w[j], in.X + static_cast<long>(j) * n, R.data());
                }
                for (int i = 0; i < n; ++i) R[i] = in.y[i] - R[i];
            } else {
                for (int i = 0; i < n; ++i) R[i] = in.y[i];
            }
            for (int i = 0; i < n; ++i) theta[i] = R[i];
            const double dn = dual_norm(pb, theta.data(), w.data(), nullptr);
            const double x = dn / (alpha * in.l1_ratio);
            // With n = 4, dn = 8 and a limit of 1, x = 8 and theta = R / 8, which meets the limit
            // at w = 0. If x is below n, the natural R / n already does.
            const double div = static_cast<double>(n) > x ? static_cast<double>(n) : x;
            for (int i = 0; i < n; ++i) theta[i] = theta[i] / div;
        }
        solve_one(pb, f, pick, norms, w.data(), R.data(), theta.data(), p0, tol, in.max_iter,
                  in.max_epochs, out.notices);
        std::copy(w.begin(), w.end(), out.coefs.begin() + static_cast<long>(t) * p);
        // theta now holds the dual point solve_one ended with, from which the next penalty starts.
        prev_theta = theta;
    }
    return out;
}

}  // namespace moltra

// --- short-vector routines -------------------------------------------------------------------

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The target attribute and the CPU test used below are GNU extensions, and the intrinsics exist on
// x86 alone.
#define MOLTRA_SHORT_VECTORS 1
#endif

namespace moltra {

namespace {

// Longer vectors go to the library, which may share them among threads.
constexpr int kShortLimit = 8192;

// The replacements are plain function pointers and cannot carry the library with them, so it is
// kept here. One table is shared by the process, and it must be set before a replacement can
// forward a call.
CelerBlas g_lib;  // the library's routines, for the vectors the replacements pass on

#ifdef MOLTRA_SHORT_VECTORS

// The blocked dot product: four 4-lane accumulators fed by fused multiply-adds over blocks of
// 16, reduced in order `Red`, then the remainder one element at a time (fused or not).
template <int Red, bool FusedTail>
__attribute__((target("avx2,fma"))) double dot_blocked(int* pn, double* x, int* incx, double* y,
                                                      int* incy) {
    const int n = *pn;
    // Strides other than 1 are forwarded too, since the block loads read neighbouring elements.
    if (n > kShortLimit || *incx != 1 || *incy != 1) return g_lib.dot(pn, x, incx, y, incy);
    if (n <= 0) return 0.0;
    // Rounds down to a multiple of 16: 37 gives 32 and leaves 5 for the tail.
    const int n1 = n & -16;
    double dot = 0.0;
    if (n1) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < n1; i += 16) {
            a0 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), a0);
            a1 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4), a1);
            a2 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 8), _mm256_loadu_pd(y + i + 8), a2);
            a3 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 12), _mm256_loadu_pd(y + i + 12), a3);
        }
        __m128d h;
        // The order of additions decides the last bits. Variant 0 folds each accumulator to two
        // lanes before summing them; the other sums the accumulators first and folds once.
        if (Red == 0) {
            const __m128d h0 = _mm_add_pd(_mm256_castpd256_pd128(a0), _mm256_extractf128_pd(a0, 1));
            const __m128d h1 = _mm_add_pd(_mm256_castpd256_pd128(a1), _mm256_extractf128_pd(a1, 1));
            const __m128d h2 = _mm_add_pd(_mm256_castpd256_pd128(a2), _mm256_extractf128_pd(a2, 1));
            const __m128d h3 = _mm_add_pd(_mm256_castpd256_pd128(a3), _mm256_extractf128_pd(a3, 1));
            h = _mm_add_pd(_mm_add_pd(h0, h1), _mm_add_pd(h2, h3));
        } else {
            const __m256d s = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
            h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
        }
        h = _mm_hadd_pd(h, h);
        dot = _mm_cvtsd_f64(h);
    }
    for (int i = n1; i < n; ++i) {
        // A fused step rounds once and a separate product and sum twice, so the two can differ in
        // the last bit.
        if (FusedTail) {
            dot = std::fma(y[i], x[i], dot);
        } else {
            const double prod = y[i] * x[i];
            dot = dot + prod;
        }
    }
    return dot;
}

// y += a x: fused multiply-adds over blocks of 16, then the remainder (fused or not).
template <bool FusedTail>
__attribute__((target("avx2,fma"))) void axpy_blocked(int* pn, double* pa, double* x, int* incx,
                                                     double* y, int* incy) {
    const int n = *pn;
    if (n > kShortLimit || *incx != 1 || *incy != 1) {
        g_lib.axpy(pn, pa, x, incx, y, incy);
        return;
    }
    const double a = *pa;
    // A zero factor leaves y untouched even where x holds infinities or NaN, as the reference BLAS
    // does.
    if (n <= 0 || a == 0.0) return;
    const int n1 = n & -16;
    const __m256d va = _mm256_set1_pd(a);
    // n1 is a multiple of 16, so steps of 4 end exactly on it.
    for (int i = 0; i < n1; i += 4) {
        _mm256_storeu_pd(y + i, _mm256_fmadd_pd(va, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
    }
    for (int i = n1; i < n; ++i) {
        if (FusedTail) {
            y[i] = std::fma(a, x[i], y[i]);
        } else {
            const double prod = a * x[i];
            y[i] = y[i] + prod;
        }
    }
}

using DotFn = double (*)(int*, double*, int*, double*, int*);
using AxpyFn = void (*)(int*, double*, double*, int*, double*, int*);

// Deterministic test vectors of varied sign and magnitude.
struct Stream {
    // The shifts would turn a zero state into zero forever, so the seed must be nonzero. Being
    // fixed, it gives each check the same numbers.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    double next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 53 bits become a value in [0, 1); with the exponent from -8 to 7 the result lies
        // in [-64, 64).
        const double u = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
        const int e = static_cast<int>((s >> 3) % 16) - 8;
        return (u - 0.5) * std::ldexp(1.0, e);
    }
};

// Unlike ==, this tells 0.0 from -0.0 and accepts a NaN with equal bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lengths 1 to 300 cover each possible tail and up to 18 full blocks. One differing result rejects
// the candidate.
bool dot_matches(DotFn f, const CelerBlas& lib) {
    Stream r;
    std::vector<double> x(300), y(300);
    int one = 1;
    for (int trial = 0; trial < 4; ++trial) {
        for (int n = 1; n <= 300; ++n) {
            for (int i = 0; i < n; ++i) {
                x[i] = r.next();
                y[i] = r.next();
            }
            if (!same_bits(f(&n, x.data(), &one, y.data(), &one),
                           lib.dot(&n, x.data(), &one, y.data(), &one))) {
                return false;
            }
        }
    }
    return true;
}

bool axpy_matches(AxpyFn f, const CelerBlas& lib) {
    Stream r;
    std::vector<double> x(300), y1(300), y2(300);
    int one = 1;
    for (int trial = 0; trial < 4; ++trial) {
        for (int n = 1; n <= 300; ++n) {
            double a = r.next();
            for (int i = 0; i < n; ++i) {
                x[i] = r.next();
                // Both outputs must start from the same values, as axpy adds to what is there.
                y1[i] = y2[i] = r.next();
            }
            f(&n, &a, x.data(), &one, y1.data(), &one);
            lib.axpy(&n, &a, x.data(), &one, y2.data(), &one);
            if (std::memcmp(y1.data(), y2.data(), sizeof(double) * static_cast<size_t>(n)) != 0) {
                return false;
            }
        }
    }
    return true;
}

#endif

}  // namespace

// Returns the library's table with dot and axpy replaced where a candidate matched; the other
// routines stay the library's own.
CelerBlas with_short_vector_routines(const CelerBlas& lib) {
    CelerBlas out = lib;
#ifdef MOLTRA_SHORT_VECTORS
    // Executing these instructions on a processor without them would crash, so the test comes
    // before the trial runs.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return out;
    g_lib = lib;
    // The first variant that agrees is taken. If none does, the library's routine stays in place.
    for (DotFn f : {&dot_blocked<0, true>, &dot_blocked<0, false>, &dot_blocked<1, true>,
                    &dot_blocked<1, false>}) {
        if (dot_matches(f, lib)) {
            out.dot = f;
            break;
        }
    }
    for (AxpyFn f : {&axpy_blocked<true>, &axpy_blocked<false>}) {
        if (axpy_matches(f, lib)) {
            out.axpy = f;
            break;
        }
    }
#endif
    return out;
}

}  // namespace moltra
