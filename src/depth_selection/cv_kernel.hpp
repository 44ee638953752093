// Numeric work of the fold loops that grows with held-out rows or folds: plain Eigen, no
// Python, safe to run without the GIL.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace moltra {

using CvRowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// b0 + X[:, cols] . b[1:], one value per row of X.
Eigen::VectorXd linear_predictions_kernel(const Eigen::Ref<const CvRowMatrix>& X,
                                          const std::vector<Eigen::Index>& cols,
                                          const Eigen::Ref<const Eigen::VectorXd>& betas);

// Clips every value to [lo, hi]; NaN stays NaN.
void clip_kernel(Eigen::Ref<Eigen::VectorXd> v, double lo, double hi);

// NaN-ignoring column reductions of an error matrix (folds x candidates).
struct NanColumnStats {
    Eigen::VectorXd mean;     // NaN for a column without a value
    Eigen::VectorXd pop_std;  // divisor = number of values in the column
    Eigen::VectorXi count;
};
NanColumnStats nan_column_stats_kernel(const Eigen::Ref<const CvRowMatrix>& M);

// Mean of the non-NaN values of column j weighted by w (plain mean when w is empty).
double weighted_nan_mean_kernel(const Eigen::Ref<const CvRowMatrix>& M, Eigen::Index j,
                                const std::vector<double>& w);

}  // namespace moltra
