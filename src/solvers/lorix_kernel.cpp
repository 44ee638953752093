/*
 * Scores the positions of a penalised regression path on one test fold, for a grid of mixes
 * between the penalised fit and a least-squares refit on the same columns, and later picks one
 * cell from the scores of the folds. score_path_positions leaves two kinds of row open: repeated
 * column sets, noted in copy_from, and sets whose signs differ after the refit, put in pending.
 * Pending rows have to be filled from score_subpath before finish_path_scores runs, since a repeat
 * may point at one. Large buffers are kept per thread while a FoldScratchScope lives.
 */
#include "solvers/lorix_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

namespace moltra {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();
// Above this many distinct refit columns a shared Gram would cost more memory than it saves.
constexpr long kMaxSharedGram = 2000;

double sign_of(double v) {
    if (v > 0.0) return 1.0;
    if (v < 0.0) return -1.0;
    if (v == 0.0) return 0.0;
    return kNaN;
}

double mean_sq_error(const Eigen::Ref<const Eigen::VectorXd>& pred,
                     const Eigen::Ref<const Eigen::VectorXd>& y) {
    // An empty test fold scores NaN, and choose_cell takes a NaN average for the minimum.
    if (y.size() == 0) return kNaN;
    return (y - pred).squaredNorm() / static_cast<double>(y.size());
}

struct FoldScratch {
    std::vector<double> preds, xu;
    int scopes = 0;
};
// One instance per thread, so folds scored in parallel need no lock.
thread_local FoldScratch fold_scratch;

// A rows x cols matrix in `buf`; a buffer that grows takes some room to spare, since the
// next fold may be a row larger.
Eigen::Map<Eigen::MatrixXd> scratch_matrix(std::vector<double>& buf, long rows, long cols) {
    const size_t need = static_cast<size_t>(std::max(rows * cols, 0L));
    // A need of 1600 doubles allocates 1700. Growing may move the storage and invalidate earlier
    // maps on the same buffer; old values remain, so callers overwrite the whole matrix.
    if (buf.size() < need) buf.resize(need + need / 16);
    return Eigen::Map<Eigen::MatrixXd>(buf.data(), rows, cols);
}

// Columns `cols` of X, in that order, into `out` (X.rows() x cols.size()).
void gather_columns_into(const ConstColMap& X, const std::vector<long>& cols,
                         Eigen::Ref<Eigen::MatrixXd> out) {
    for (size_t c = 0; c < cols.size(); ++c) out.col(static_cast<long>(c)) = X.col(cols[c]);
}

Eigen::MatrixXd gather_columns(const ConstColMap& X, const std::vector<long>& cols) {
    Eigen::MatrixXd out(X.rows(), static_cast<long>(cols.size()));
    gather_columns_into(X, cols, out);
    return out;
}

// Least squares without intercept on the active columns, exactly the route turbosolve takes
// for a problem with more rows than columns, from a Gram block given by the caller.
TurboResult refit_from_gram(Eigen::MatrixXd ATA, const Eigen::VectorXd& ATy, const ConstColMap& X,
                            const ConstVecMap& y, const std::vector<long>& active) {
    TurboOptions opts;
    opts.fit_intercept = false;
    opts.ridge = RidgeMode::Auto;
    add_ridge(ATA, opts);
    TurboResult res;
    // False means an exactly zero pivot. Only then are the training columns gathered for an SVD
    // solve without the ridge, with a cut-off of 200 * kEps for 200 rows and 5 columns.
    if (solve_gram(ATA, ATy, res.betas, res.route, res.notice)) return res;
    res.route = SolveRoute::Fallback;
    const Eigen::MatrixXd A = gather_columns(X, active);
    const long n = A.rows(), k = A.cols();
    res.betas = min_norm_lstsq(A, y, kEps * static_cast<double>(std::max(n, k)));
    res.notice = SolveNotice::FallbackNotEnoughRidge;
    return res;
}

}  // namespace

std::vector<long> active_columns(const Eigen::Ref<const Eigen::VectorXd>& beta) {
    std::vector<long> cols;
    double mx = 0.0;
    for (long j = 0; j < beta.size(); ++j) {
        const double a = std::abs(beta(j));
        if (std::isnan(a)) return cols;
        mx = std::max(mx, a);
    }
    // The cut is relative: with a largest magnitude of 2.0, entries up to 2e-09 are dropped. For
    // an all-zero beta the cut is 0 and the strict test below selects nothing.
    const double cut = 1e-09 * mx;
    for (long j = 0; j < beta.size(); ++j) {
        if (std::abs(beta(j)) > cut) cols.push_back(j);
    }
    return cols;
}

bool signs_agree(const Eigen::Ref<const Eigen::VectorXd>& a,
                 const Eigen::Ref<const Eigen::VectorXd>& b) {
    for (long j = 0; j < a.size(); ++j) {
        if (!(sign_of(a(j)) == sign_of(b(j)))) return false;
    }
    return true;
}

Eigen::VectorXd even_grid(double start, double stop, long count) {
    Eigen::VectorXd g(std::max(count, 0L));
    if (count <= 0) return g;
    if (count == 1) {
        g(0) = start;
        return g;
    }
    const double step = (stop - start) / static_cast<double>(count - 1);
    for (long i = 0; i < count - 1; ++i) g(i) = start + static_cast<double>(i) * step;
    g(count - 1) = stop;
    return g;
}

std::vector<FoldRows> shuffled_kfold(long n, long k, std::uint32_t seed) {
    std::mt19937 gen(seed);  // seeded as the legacy generator seeds from one integer
    // A uniform draw from [0, max] by masked rejection, as the legacy shuffle draws.
    auto interval = [&gen](std::uint64_t max) -> std::uint64_t {
        if (max == 0) return 0;
        std::uint64_t mask = max;
        // Sets every bit below the highest one: max 5 (binary 101) gives mask 7, so a masked draw
        // of 6 or 7 is thrown away and drawn again, which keeps 0 to 5 equally likely.
        for (int shift : {1, 2, 4, 8, 16, 32}) mask |= mask >> shift;
        std::uint64_t value;
        while ((value = (static_cast<std::uint64_t>(gen()) & mask)) > max) {
        }
        return value;
    };
    std::vector<long> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0L);
    // Swaps each slot, from the last down, with one at or below it. Changing the direction or the
    // order of draws would give other folds for the same seed.
    for (long i = n - 1; i >= 1; --i) {
        std::swap(order[static_cast<size_t>(i)],
                  order[static_cast<size_t>(interval(static_cast<std::uint64_t>(i)))]);
    }
    std::vector<FoldRows> folds(static_cast<size_t>(k));
    std::vector<char> in_test(static_cast<size_t>(n));
    long start = 0;
    for (long f = 0; f < k; ++f) {
        // 10 rows in 3 folds give test sizes 4, 3 and 3.
        const long size = n / k + (f < n % k ? 1 : 0);
        std::fill(in_test.begin(), in_test.end(), 0);
        for (long r = start; r < start + size; ++r) {
            in_test[static_cast<size_t>(order[static_cast<size_t>(r)])] = 1;
        }
        FoldRows& fold = folds[static_cast<size_t>(f)];
        // Scanning row numbers upward, not the permutation, is what leaves both lists sorted.
        for (long r = 0; r < n; ++r) {
            (in_test[static_cast<size_t>(r)] ? fold.test : fold.train).push_back(r);
        }
        start += size;
    }
    return folds;
}

// Needs two passes, as the means must be complete before a row is shifted. The caller provides
// room for n_rows * p doubles in `centred`.
void centre_rows(const ConstRowMap& X, const long* rows, long n_rows, Eigen::VectorXd& means,
                 double* centred) {
    const long p = X.cols();
    means = Eigen::VectorXd::Zero(p);
    for (long r = 0; r < n_rows; ++r) means += X.row(rows ? rows[r] : r).transpose();
    means /= static_cast<double>(n_rows);  // no rows: NaN means, as the mean of nothing
    Eigen::Map<ColMatrix> out(centred, n_rows, p);
    for (long r = 0; r < n_rows; ++r) {
        out.row(r) = X.row(rows ? rows[r] : r) - means.transpose();
    }
}

FoldScratchScope::FoldScratchScope() { ++fold_scratch.scopes; }

FoldScratchScope::~FoldScratchScope() {
    // Swapping with a fresh vector releases the memory, which clear() would keep. The count is per
    // thread, so a scope must end on the thread that opened it.
    if (--fold_scratch.scopes == 0) {
        std::vector<double>().swap(fold_scratch.preds);
        std::vector<double>().swap(fold_scratch.xu);
    }
}

PathScores score_path_positions(const FoldData& fold) {
    // Without an outer scope in the caller this is the outermost one, and the buffers are freed on
    // return.
    const FoldScratchScope scope;
    const long A = fold.n_alphas, T = fold.theta_grid.size();
    const long n_train = fold.X_train_c.rows();
    PathScores out;
    out.mse = RowMatrix::Zero(A, T);
    out.copy_from.assign(static_cast<size_t>(A), -1);

    const auto coefs = fold.path_coefs.leftCols(A);
    // All penalised test predictions in one product, on the uncentred scale.
    Eigen::RowVectorXd intercepts = (fold.yt_mean - (fold.Xt_mean.transpose() * coefs).array()).matrix();
    const long n_test = fold.X_test.rows();
    Eigen::Map<Eigen::MatrixXd> preds = scratch_matrix(fold_scratch.preds, n_test, A);
    preds.noalias() = fold.X_test * coefs;
    // Adds yt_mean - Xt_mean'beta to each column, which makes coefficients from centred data fit
    // the raw test rows.
    preds.rowwise() += intercepts;

    const double mean_only = mean_sq_error(
        Eigen::VectorXd::Constant(fold.y_test.size(), fold.yt_mean), fold.y_test);

    // Distinct active sets in path order; only the first position of each is scored.
    std::map<std::vector<long>, long> first_of;
    std::vector<std::pair<long, std::vector<long>>> refits;
    for (long i = 0; i < A; ++i) {
        std::vector<long> act = active_columns(coefs.col(i));
        if (act.empty()) {
            // No active column leaves the training mean as the prediction, whatever theta is.
            out.mse.row(i).setConstant(mean_only);
            continue;
        }
        auto it = first_of.find(act);
        if (it != first_of.end()) {
            out.copy_from[static_cast<size_t>(i)] = it->second;
            continue;
        }
        // Stored as a copy, because act may be moved next, and before its signs are known, so a
        // repeat can point at a pending row.
        first_of.emplace(act, i);
        if (n_train > static_cast<long>(act.size())) {
            refits.emplace_back(i, std::move(act));
        } else {
            // With no more training rows than active columns there is no refit, so the penalised
            // score serves for every theta.
            out.mse.row(i).setConstant(mean_sq_error(preds.col(i), fold.y_test));
        }
    }
    if (refits.empty()) return out;

    // One Gram over every column that some refit uses; each refit takes its block from it.
    std::vector<long> where(static_cast<size_t>(fold.X_train_c.cols()), -1);
    // `used` lists columns in order of first use and `where` inverts it: sets {4, 7} and {2, 4}
    // give used = 4, 7, 2, so the second set reads rows and columns 2 and 0 of the Gram.
    std::vector<long> used;
    for (const auto& r : refits) {
        for (long j : r.second) {
            if (where[static_cast<size_t>(j)] < 0) {
                where[static_cast<size_t>(j)] = static_cast<long>(used.size());
                used.push_back(j);
            }
        }
    }
    const bool shared = static_cast<long>(used.size()) <= kMaxSharedGram;
    Eigen::MatrixXd gram;
    Eigen::VectorXd xty;
    if (shared) {
        Eigen::Map<Eigen::MatrixXd> XU =
            scratch_matrix(fold_scratch.xu, n_train, static_cast<long>(used.size()));
        gather_columns_into(fold.X_train_c, used, XU);
        gram.noalias() = XU.transpose() * XU;
        xty.noalias() = XU.transpose() * fold.y_train_c;
    }

    for (auto& [i, act] : refits) {
        const long k = static_cast<long>(act.size());
        Eigen::MatrixXd ATA(k, k);
        Eigen::VectorXd ATy(k);
        if (shared) {
            for (long a = 0; a < k; ++a) {
                const long ua = where[static_cast<size_t>(act[a])];
                ATy(a) = xty(ua);
                for (long b = 0; b < k; ++b) ATA(a, b) = gram(ua, where[static_cast<size_t>(act[b])]);
            }
        } else {
            const Eigen::MatrixXd Xs = gather_columns(fold.X_train_c, act);
            ATA.noalias() = Xs.transpose() * Xs;
            ATy.noalias() = Xs.transpose() * fold.y_train_c;
        }
        TurboResult res = refit_from_gram(std::move(ATA), ATy, fold.X_train_c, fold.y_train_c, act);
        if (res.notice != SolveNotice::None) out.notices.push_back(res.notice);

        Eigen::VectorXd beta_active(k);
        for (long a = 0; a < k; ++a) beta_active(a) = coefs(act[a], i);
        // When a sign differs, a coefficient would reach or cross zero between the two fits, so
        // the straight-line mix below is not used and the row is left to the caller.
        if (!signs_agree(beta_active, res.betas)) {
            out.pending.push_back({i, act, beta_active});
            continue;
        }
        // Relaxed predictions interpolate linearly between the least-squares and the
        // penalised predictions, so every theta costs one vector update, not a refit.
        double icpt = fold.yt_mean;
        Eigen::VectorXd pred_ols = Eigen::VectorXd::Zero(fold.X_test.rows());
        for (long a = 0; a < k; ++a) {
            pred_ols.noalias() += res.betas(a) * fold.X_test.col(act[a]);
            icpt -= fold.Xt_mean(act[a]) * res.betas(a);
        }
        pred_ols.array() += icpt;
        // Theta 1 gives the penalised prediction and 0 the least-squares one; for predictions 2
        // and 3, theta 0.5 gives 3 + 0.5 * (2 - 3) = 2.5.
        const Eigen::VectorXd diff = preds.col(i) - pred_ols;
        for (long t = 0; t < T; ++t) {
            out.mse(i, t) = mean_sq_error(pred_ols + fold.theta_grid(t) * diff, fold.y_test);
        }
    }
    return out;
}

// Row a of coefs_sub belongs to active[a], so the sub-path must keep the column order of the set.
// Entry t of the result is the score for column t.
Eigen::VectorXd score_subpath(const FoldData& fold, const std::vector<long>& active,
                              const ConstColMap& coefs_sub) {
    const long T = coefs_sub.cols();
    Eigen::VectorXd row(T);
    for (long t = 0; t < T; ++t) {
        double icpt = fold.yt_mean;
        Eigen::VectorXd pred = Eigen::VectorXd::Zero(fold.X_test.rows());
        for (size_t a = 0; a < active.size(); ++a) {
            const double b = coefs_sub(static_cast<long>(a), t);
            pred.noalias() += b * fold.X_test.col(active[a]);
            icpt -= fold.Xt_mean(active[a]) * b;
        }
        pred.array() += icpt;
        row(t) = mean_sq_error(pred, fold.y_test);
    }
    return row;
}

void finish_path_scores(PathScores& scores) {
    for (size_t i = 0; i < scores.copy_from.size(); ++i) {
        const long src = scores.copy_from[i];
        // A source is the first position of its set and has copy_from -1 itself, so one pass is
        // enough.
        if (src >= 0) scores.mse.row(static_cast<long>(i)) = scores.mse.row(src);
    }
}

CvChoice choose_cell(const std::vector<double>& mse3d, long n_alphas, long n_thetas, long n_folds,
                     bool use_se, double se_mult, bool fewer_rows_than_columns) {
    const long A = n_alphas, T = n_thetas, F = n_folds;
    RowMatrix avg(A, T), se(A, T);
    for (long i = 0; i < A; ++i) {
        for (long k = 0; k < T; ++k) {
            // With T = 5 and F = 3, cell i = 2, k = 1 starts at (2 * 5 + 1) * 3 = 33.
            const double* cell = mse3d.data() + (i * T + k) * F;
            double s = 0.0;
            for (long f = 0; f < F; ++f) s += cell[f];
            const double m = s / static_cast<double>(F);
            double ss = 0.0;
            for (long f = 0; f < F; ++f) ss += (cell[f] - m) * (cell[f] - m);
            avg(i, k) = m;
            // A single fold makes this 0 / 0 for a finite score. With use_se the threshold is then
            // NaN, no cell passes, and the plain minimum is returned.
            se(i, k) = std::sqrt(ss / static_cast<double>(F - 1)) / std::sqrt(static_cast<double>(F));
        }
    }
    // First minimum in row-major order; a NaN cell counts as the minimum.
    long i0 = 0, k0 = 0;
    bool found_nan = false;
    for (long i = 0; i < A && !found_nan; ++i) {
        for (long k = 0; k < T; ++k) {
            if (std::isnan(avg(i, k))) {
                i0 = i;
                k0 = k;
                found_nan = true;
                break;
            }
            if (avg(i, k) < avg(i0, k0)) {
                i0 = i;
                k0 = k;
            }
        }
    }
    const double threshold = use_se ? avg(i0, k0) + se_mult * se(i0, k0) : avg(i0, k0);

    long best = -1;
    // Takes the first position with a theta inside the threshold, not the best one: for a minimum
    // of 1.00, se 0.04 and se_mult 1, an earlier row reaching 1.03 wins.
    for (long i = 0; i < A && best < 0; ++i) {
        for (long k = 0; k < T; ++k) {
            if (avg(i, k) <= threshold) {
                best = i;
                break;
            }
        }
    }
    if (best < 0) return {i0, k0};

    double lowest = std::numeric_limits<double>::infinity();
    for (long k = 0; k < T; ++k) {
        if (avg(best, k) <= threshold) lowest = std::min(lowest, avg(best, k));
    }
    long pick = -1;
    for (long k = 0; k < T; ++k) {
        if (avg(best, k) <= threshold && avg(best, k) == lowest) {
            // Later ties overwrite pick: for equal lows at k = 1 and 3, wide data return 1 and the
            // others 3.
            pick = k;
            // Wide data keep the least relaxation among ties, the others the most.
            if (fewer_rows_than_columns) break;
        }
    }
    return {best, pick};
}

}  // namespace moltra
