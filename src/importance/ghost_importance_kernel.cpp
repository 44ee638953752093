/*
 * Builds a feature's ghost and measures how far the model's predictions move when the ghost takes
 * its place. numeric_ghost copies the other columns side by side, regresses the feature on them
 * and returns the fitted values. The caller predicts with that column in place and passes both
 * sets of predictions to ghost_score, which keeps no state.
 */
#include "importance/ghost_importance_kernel.hpp"

#include <cmath>
#include <limits>

namespace moltra {

Eigen::VectorXd numeric_ghost(const ConstRowMap& X, Eigen::Index v, const TurboOptions& opts,
                              SolveNotice& notice) {
    const Eigen::Index n = X.rows(), p = X.cols();
    RowMatrix others(n, p - 1);
    // The guards skip an empty block when v is the first or the last column.
    if (v > 0) others.leftCols(v) = X.leftCols(v);
    if (v < p - 1) others.rightCols(p - 1 - v) = X.rightCols(p - 1 - v);
    const Eigen::VectorXd target = X.col(v);
    const TurboResult res = turbosolve_kernel(ConstRowMap(others.data(), n, p - 1),
                                              ConstVecMap(target.data(), n), opts);
    notice = res.notice;
    return others * res.betas;
}

GhostScore ghost_score(const Eigen::Ref<const Eigen::VectorXd>& ghost,
                       const Eigen::Ref<const Eigen::VectorXd>& x_v,
                       const Eigen::Ref<const Eigen::VectorXd>& y_hat_v,
                       const Eigen::Ref<const Eigen::VectorXd>& y_hat, double mspe,
                       bool with_direction) {
    const Eigen::Index n = y_hat.size();
    GhostScore out;
    double sum_sq = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = y_hat_v[i] - y_hat[i];
        sum_sq += d * d;
    }
    out.score = sum_sq / static_cast<double>(n) / mspe;
    if (!with_direction) return out;

    double zeros = 0.0, dot = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double dx = ghost[i] - x_v[i];
        double s;
        // A NaN sign is not counted as a zero, so it makes the direction NaN.
        if (std::isnan(dx)) s = std::numeric_limits<double>::quiet_NaN();
        else s = static_cast<double>((dx > 0) - (dx < 0));
        if (s == 0.0) zeros += 1.0;
        dot += s * (y_hat_v[i] - y_hat[i]);
    }
    const double prop_zeros = zeros / static_cast<double>(n);
    const double prop_nonzeros = 1.0 - prop_zeros;
    // When no row moved, direction stays 0, which also avoids dividing by zero.
    if (prop_zeros < 1.0) {
        const double n_active = std::ceil(static_cast<double>(n) * prop_nonzeros);
        out.direction = dot / prop_nonzeros / n_active;
    }
    return out;
}

}  // namespace moltra
