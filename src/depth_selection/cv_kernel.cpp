/*
 * Computes linear predictions, clips them and reduces error matrices column by column. The
 * reductions skip NaN cells in both the sum and the divisor, so a fold without a score neither
 * counts as zero nor dilutes the mean. The functions share no state.
 */
#include "depth_selection/cv_kernel.hpp"

#include <cmath>
#include <limits>

namespace moltra {

Eigen::VectorXd linear_predictions_kernel(const Eigen::Ref<const CvRowMatrix>& X,
                                          const std::vector<Eigen::Index>& cols,
                                          const Eigen::Ref<const Eigen::VectorXd>& betas) {
    // The k-th slope belongs to column cols[k] of X, so betas needs one entry more than cols.
    // Without any coefficient the intercept counts as 0.
    Eigen::VectorXd out = Eigen::VectorXd::Constant(X.rows(), betas.size() ? betas[0] : 0.0);
    for (size_t k = 0; k < cols.size(); ++k) {
        out.noalias() += X.col(cols[k]) * betas[static_cast<Eigen::Index>(k) + 1];
    }
    return out;
}

void clip_kernel(Eigen::Ref<Eigen::VectorXd> v, double lo, double hi) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        double& x = v[i];
        if (std::isnan(x)) continue;
        // The upper test runs last, so crossed limits leave every number at hi.
        if (x < lo) x = lo;
        if (x > hi) x = hi;
    }
}

NanColumnStats nan_column_stats_kernel(const Eigen::Ref<const CvRowMatrix>& M) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    NanColumnStats s;
    s.mean = Eigen::VectorXd::Constant(M.cols(), nan);
    s.pop_std = Eigen::VectorXd::Constant(M.cols(), nan);
    s.count = Eigen::VectorXi::Zero(M.cols());
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
        double sum = 0.0;
        int c = 0;
        for (Eigen::Index i = 0; i < M.rows(); ++i) {
            if (!std::isnan(M(i, j))) {
                sum += M(i, j);
                ++c;
            }
        }
        s.count[j] = c;
        // A column without a value keeps the NaN set above and avoids 0/0. A column (0.2, NaN,
        // 0.4) gives count 2, mean 0.3 and deviation 0.1.
        if (c == 0) continue;
        const double mean = sum / c;
        double ss = 0.0;
        for (Eigen::Index i = 0; i < M.rows(); ++i) {
            if (!std::isnan(M(i, j))) ss += (M(i, j) - mean) * (M(i, j) - mean);
        }
        s.mean[j] = mean;
        s.pop_std[j] = std::sqrt(ss / c);
    }
    return s;
}

double weighted_nan_mean_kernel(const Eigen::Ref<const CvRowMatrix>& M, Eigen::Index j,
                                const std::vector<double>& w) {
    double num = 0.0, den = 0.0;
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
        if (std::isnan(M(i, j))) continue;
        // Non-empty weights are indexed by row and need one entry per row of M. Values (0.2, NaN,
        // 0.5) with weights (1, 5, 2) give 1.2 / 3 = 0.4.
        const double wi = w.empty() ? 1.0 : w[static_cast<size_t>(i)];
        num += wi * M(i, j);
        den += wi;
    }
    return den == 0.0 ? std::numeric_limits<double>::quiet_NaN() : num / den;
}

}  // namespace moltra
