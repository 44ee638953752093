// Ghost-variable scoring: the least-squares ghost of one feature from the others, and the
// score and direction of the predictions' change when the model sees the ghost.
#pragma once

#include <Eigen/Dense>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

using RowMap = Eigen::Map<RowMatrix>;

// Ghost of column v of X: X without column v times its least-squares coefficients on the other
// columns through the origin (the options of `opts`). X must have at least two columns.
Eigen::VectorXd numeric_ghost(const ConstRowMap& X, Eigen::Index v, const TurboOptions& opts,
                              SolveNotice& notice);

struct GhostScore {
    double score = 0.0;      // mean squared change of the predictions over the baseline MSPE
    double direction = 0.0;  // signed mean change along the ghost's displacement
};

// `ghost` and `x_v` are the ghost and the filled values of the feature, `y_hat_v` and `y_hat`
// the predictions with and without the ghost; NaN propagates as in NumPy.
GhostScore ghost_score(const Eigen::Ref<const Eigen::VectorXd>& ghost,
                       const Eigen::Ref<const Eigen::VectorXd>& x_v,
                       const Eigen::Ref<const Eigen::VectorXd>& y_hat_v,
                       const Eigen::Ref<const Eigen::VectorXd>& y_hat, double mspe,
                       bool with_direction);

}  // namespace moltra
