#include "solvers/turbosolve_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moltra {

bool turbo_underdetermined(long n, long k) {
    return n < k && (k > 2000 || static_cast<double>(k) / static_cast<double>(n) > 5.0);
}

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

Eigen::MatrixXd design_matrix(const ConstRowRef& X, bool fit_intercept) {
    const long n = X.rows(), p = X.cols();
    Eigen::MatrixXd A(n, fit_intercept ? p + 1 : p);
    if (fit_intercept) {
        A.col(0).setOnes();
        A.rightCols(p) = X;
    } else {
        A = X;
    }
    return A;
}

// LU with partial pivoting that reports an exactly zero pivot, as LAPACK's getrf does.
bool lu_solve(Eigen::MatrixXd M, Eigen::VectorXd b, Eigen::VectorXd& x) {
    const long k = M.rows();
    bool singular = false;
    for (long c = 0; c < k; ++c) {
        long piv = c;
        double best = std::abs(M(c, c));
        for (long r = c + 1; r < k; ++r) {
            if (std::abs(M(r, c)) > best) {
                best = std::abs(M(r, c));
                piv = r;
            }
        }
        if (best == 0.0 || std::isnan(best)) {
            if (best == 0.0) singular = true;
            continue;
        }
        if (piv != c) {
            M.row(c).swap(M.row(piv));
            std::swap(b(c), b(piv));
        }
        for (long r = c + 1; r < k; ++r) {
            const double f = M(r, c) / M(c, c);
            M(r, c) = f;
            if (f != 0.0) {
                M.row(r).tail(k - c - 1) -= f * M.row(c).tail(k - c - 1);
                b(r) -= f * b(c);
            }
        }
    }
    if (singular) return false;
    x = M.triangularView<Eigen::Upper>().solve(b);
    return true;
}

// The normal equations [1|X]'[1|X] b = [1|X]'y (X'X b = X'y without intercept), built one
// triangle and mirrored. Each entry of the triangle gathers the rows four at a time by the
// same formula, in row order, whatever its position: the matrix is exactly symmetric and
// equal columns give exactly equal rows, so an exact singularity shows as an exactly zero
// pivot (a blocked matrix product can round the entries of two equal columns differently).
void normal_equations(const ConstRowRef& X, const ConstVecMap& y, bool fit_intercept,
                      Eigen::MatrixXd& ATA, Eigen::VectorXd& ATy) {
    const long n = X.rows(), p = X.cols(), q = p + 2;
    const long off = fit_intercept ? 1 : 0;
    // Four rows extended by y and a one (their products give X'y and the column sums); the
    // rows past the end stay zero and add nothing.
    Eigen::Matrix<double, Eigen::Dynamic, 4> R(q, 4);
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(q, q);  // lower triangle, G(i, j) with i >= j
    for (long r0 = 0; r0 < n; r0 += 4) {
        if (r0 + 4 > n) R.setZero();
        for (long t = 0; t < 4 && r0 + t < n; ++t) {
            std::copy_n(X.row(r0 + t).data(), p, R.col(t).data());
            R(p, t) = y(r0 + t);
            R(p + 1, t) = 1.0;
        }
        const double *a0 = R.col(0).data(), *a1 = R.col(1).data(), *a2 = R.col(2).data(),
                     *a3 = R.col(3).data();
        for (long j = 0; j < q; ++j) {
            const double b0 = a0[j], b1 = a1[j], b2 = a2[j], b3 = a3[j];
            double* g = G.col(j).data();
            for (long i = j; i < q; ++i) {
                g[i] += (a0[i] * b0 + a1[i] * b1) + (a2[i] * b2 + a3[i] * b3);
            }
        }
    }
    ATA.resize(p + off, p + off);
    ATy.resize(p + off);
    if (fit_intercept) {
        ATA(0, 0) = static_cast<double>(n);
        ATA.block(1, 0, p, 1) = G.row(p + 1).head(p).transpose();
        ATy(0) = G(p + 1, p);
    }
    ATA.bottomRightCorner(p, p).triangularView<Eigen::Lower>() = G.topLeftCorner(p, p);
    ATy.tail(p) = G.row(p).head(p).transpose();
    ATA.triangularView<Eigen::StrictlyUpper>() = ATA.transpose();
}

}  // namespace

void add_ridge(Eigen::MatrixXd& ATA, const TurboOptions& opts) {
    if (opts.ridge == RidgeMode::Off || !(opts.ridge_scale > 0.0)) return;
    const long k = ATA.rows();
    if (opts.ridge == RidgeMode::Value) {
        ATA.diagonal().array() += opts.ridge_value;
        return;
    }
    // The automatic penalty of each column is ridge_scale times its own diagonal entry, so that
    // it stays small for every column whatever the columns' units: one sized on the mean
    // diagonal lets a column in large units wipe out the coefficients of the others. A column
    // without energy of its own (all zeros) takes the mean diagonal, which keeps the system
    // solvable as before.
    double avg;
    if (k <= 1000) {
        avg = k > 0 ? ATA.diagonal().mean() : std::numeric_limits<double>::quiet_NaN();
    } else {
        // 1001 positions of linspace(0, k - 1), truncated toward zero.
        const double step = static_cast<double>(k - 1) / 1000.0;
        double s = 0.0;
        for (int i = 0; i < 1001; ++i) {
            long pos = (i == 1000) ? k - 1 : static_cast<long>(static_cast<double>(i) * step);
            s += ATA(pos, pos);
        }
        avg = s / 1001.0;
    }
    for (long j = 0; j < k; ++j) {
        const double d = ATA(j, j);
        ATA(j, j) = d + opts.ridge_scale * (d > 0.0 ? d : avg);
    }
}

bool solve_gram(Eigen::MatrixXd& ATA, const Eigen::VectorXd& ATy, Eigen::VectorXd& betas,
                SolveRoute& route, SolveNotice& notice) {
    const long k = ATA.rows();
    if (k < 10) {
        route = SolveRoute::NormalLU;
        return lu_solve(ATA, ATy, betas);
    }
    route = SolveRoute::NormalCholesky;
    Eigen::LLT<Eigen::MatrixXd> llt(ATA);
    if (llt.info() == Eigen::Success) {
        betas = llt.solve(ATy);
        return true;
    }
    // Not positive definite: a pivoted solve of the symmetric system, failing only when it is
    // exactly singular.
    route = SolveRoute::NormalSymmetric;
    if (!lu_solve(ATA, ATy, betas)) return false;
    notice = SolveNotice::IllConditioned;
    return true;
}

Eigen::VectorXd min_norm_lstsq(const Eigen::Ref<const Eigen::MatrixXd>& A,
                               const Eigen::Ref<const Eigen::VectorXd>& y, double rcond) {
    if (A.rows() == 0 || A.cols() == 0) return Eigen::VectorXd::Zero(A.cols());
    Eigen::BDCSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(rcond);
    return svd.solve(y);
}

TurboResult turbosolve_kernel(const ConstRowRef& X, const ConstVecMap& y, const TurboOptions& opts) {
    const long n = X.rows(), p = X.cols();
    const long k = opts.fit_intercept ? p + 1 : p;
    TurboResult res;
    if (turbo_underdetermined(n, k)) {
        res.route = SolveRoute::Underdetermined;
        Eigen::MatrixXd A = design_matrix(X, opts.fit_intercept);
        // Small problems follow NumPy's cut-off (eps * max(n, k)), large ones SciPy's (eps).
        const double rcond = (n * k > 8300) ? kEps : kEps * static_cast<double>(std::max(n, k));
        res.betas = min_norm_lstsq(A, y, rcond);
        return res;
    }

    Eigen::MatrixXd ATA;
    Eigen::VectorXd ATy;
    normal_equations(X, y, opts.fit_intercept, ATA, ATy);
    add_ridge(ATA, opts);
    if (solve_gram(ATA, ATy, res.betas, res.route, res.notice)) return res;

    res.route = SolveRoute::Fallback;
    Eigen::MatrixXd A = design_matrix(X, opts.fit_intercept);
    res.betas = min_norm_lstsq(A, y, kEps * static_cast<double>(std::max(n, k)));
    res.notice = opts.ridge == RidgeMode::Off ? SolveNotice::FallbackNoRidge
                                              : SolveNotice::FallbackNotEnoughRidge;
    return res;
}

double turbo_sse(const ConstRowMap& X, const ConstVecMap& y, const Eigen::VectorXd& betas,
                 bool fit_intercept) {
    Eigen::VectorXd r = y;
    if (fit_intercept) {
        r.noalias() -= X * betas.tail(betas.size() - 1);
        r.array() -= betas(0);
    } else {
        r.noalias() -= X * betas;
    }
    return r.squaredNorm();
}

}  // namespace moltra
