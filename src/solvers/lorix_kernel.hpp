// Scoring of a regularisation path on a test fold, with relaxation toward least squares, and
// the one-standard-error choice over the cross-validated score table. Plain Eigen, no Python.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

using ColMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using ConstColMap = Eigen::Map<const ColMatrix>;

// Columns j with |beta_j| > 1e-09 * max|beta| (a NaN anywhere selects nothing).
std::vector<long> active_columns(const Eigen::Ref<const Eigen::VectorXd>& beta);

// Sign (-1, 0, +1) of every element agrees; a NaN never agrees.
bool signs_agree(const Eigen::Ref<const Eigen::VectorXd>& a,
                 const Eigen::Ref<const Eigen::VectorXd>& b);

// `count` evenly spaced values from start to stop, the last one exactly stop.
Eigen::VectorXd even_grid(double start, double stop, long count);

struct FoldData {
    ConstColMap X_train_c;   // n_train x p, centred
    ConstVecMap y_train_c;   // n_train
    ConstRowMap X_test;      // n_test x p, uncentred
    ConstVecMap y_test;      // n_test
    ConstColMap path_coefs;  // p x (at least n_alphas); the first n_alphas columns are scored
    ConstVecMap Xt_mean;     // p
    double yt_mean;
    ConstVecMap theta_grid;  // n_thetas
    long n_alphas;
};

// An active set whose penalised and least-squares signs disagree: its row needs a relaxed
// sub-path solved by the caller at penalties theta_grid * alpha of `position`.
struct PendingSubpath {
    long position;
    std::vector<long> active;
    Eigen::VectorXd beta_active;
};

struct PathScores {
    RowMatrix mse;                        // n_alphas x n_thetas
    std::vector<long> copy_from;          // per position: earlier position with the same set, or -1
    std::vector<PendingSubpath> pending;  // rows still to be scored by score_subpath
    std::vector<SolveNotice> notices;     // least-squares notices, in the order met
};

// Scores every path position for every theta, except the sign-unstable sets (left pending).
PathScores score_path_positions(const FoldData& fold);

// The folds of one cross-validation score their positions in working memory they share: their
// arrays have nearly the same sizes, and memory handed back to the system after one fold
// would be faulted in afresh by the next. The memory stays while a scope lives (scopes nest,
// per thread) and goes back when the outermost one ends.
class FoldScratchScope {
   public:
    FoldScratchScope();
    ~FoldScratchScope();
    FoldScratchScope(const FoldScratchScope&) = delete;
    FoldScratchScope& operator=(const FoldScratchScope&) = delete;
};

// Test MSE of each column of `coefs_sub` (p_active x n_thetas) on the active columns.
Eigen::VectorXd score_subpath(const FoldData& fold, const std::vector<long>& active,
                              const ConstColMap& coefs_sub);

// Copies the rows of positions answered by an earlier position's active set.
void finish_path_scores(PathScores& scores);

// The choice over the fold-score table mse(i, k, f) stored at i * (T * F) + k * F + f.
struct CvChoice {
    long lambda_idx;
    long theta_idx;
};
CvChoice choose_cell(const std::vector<double>& mse3d, long n_alphas, long n_thetas, long n_folds,
                     bool use_se, double se_mult, bool fewer_rows_than_columns);

// The folds of the library's KFold(n_splits=k, shuffle=True, random_state=seed) on n rows
// (2 <= k <= n): the rows permuted by its legacy Mersenne Twister shuffle, consecutive blocks of
// the permutation as test folds (the first n % k of them one row longer), train and test rows
// each in increasing order.
struct FoldRows {
    std::vector<long> train;
    std::vector<long> test;
};
std::vector<FoldRows> shuffled_kfold(long n, long k, std::uint32_t seed);

// Column means of the rows `rows` of X (all rows when `rows` is null) and those rows minus
// the means, written column-major to `centred` (n_rows x p).
void centre_rows(const ConstRowMap& X, const long* rows, long n_rows, Eigen::VectorXd& means,
                 double* centred);

}  // namespace moltra
