// Dense least squares with a small data-scaled ridge: the normal equations for ordinary
// problems, a minimum-norm SVD solve for strongly underdetermined ones.
#pragma once

#include <Eigen/Dense>

namespace moltra {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Contiguous views: a strided inner dimension would keep Eigen off its vectorised products.
using ConstRowMap = Eigen::Map<const RowMatrix>;
// Rows that are contiguous but lie any distance apart (the leading columns of a wider table).
using ConstRowRef = Eigen::Ref<const RowMatrix, 0, Eigen::OuterStride<>>;
// Any layout (a data frame's columns, a column slice): for walks that need no products.
using ConstStridedMap =
    Eigen::Map<const RowMatrix, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;

enum class RidgeMode { Off, Auto, Value };

// The automatic ridge, relative to the data: turbosolve's default and the split search's.
constexpr double kRidgeScale = 1e-12;

struct TurboOptions {
    bool fit_intercept = true;
    RidgeMode ridge = RidgeMode::Auto;
    double ridge_value = 0.0;  // used with RidgeMode::Value
    double ridge_scale = kRidgeScale;
};

enum class SolveNotice { None, IllConditioned, FallbackNoRidge, FallbackNotEnoughRidge };

enum class SolveRoute { Underdetermined, NormalLU, NormalCholesky, NormalSymmetric, Fallback };

struct TurboResult {
    Eigen::VectorXd betas;
    SolveNotice notice = SolveNotice::None;
    SolveRoute route = SolveRoute::NormalLU;
};

// True when the minimum-norm route is taken (n < k and (k > 2000 or k / n > 5)).
bool turbo_underdetermined(long n, long k);

// Solves ATA * b = ATy in place of the normal-equations route (ridge already added).
// Returns false when the system is singular for the solver of its size band, which sends
// the caller to the least-squares fallback. `notice`/`route` report what happened.
bool solve_gram(Eigen::MatrixXd& ATA, const Eigen::VectorXd& ATy, Eigen::VectorXd& betas,
                SolveRoute& route, SolveNotice& notice);

// Adds the penalty of `opts` to the diagonal of ATA in place.
void add_ridge(Eigen::MatrixXd& ATA, const TurboOptions& opts);

// Minimum-norm least squares of A b = y with singular values below rcond * s_max dropped.
Eigen::VectorXd min_norm_lstsq(const Eigen::Ref<const Eigen::MatrixXd>& A,
                               const Eigen::Ref<const Eigen::VectorXd>& y, double rcond);

// The whole solver. Requires n > 0 or k <= n (the caller reports the division by zero).
TurboResult turbosolve_kernel(const ConstRowRef& X, const ConstVecMap& y, const TurboOptions& opts);

// Sum of squared residuals of y - [1|X] b (or y - X b without intercept).
double turbo_sse(const ConstRowMap& X, const ConstVecMap& y, const Eigen::VectorXd& betas,
                 bool fit_intercept);

}  // namespace moltra
