// The end-of-fold rules of progressive cross-validation, over the error matrices (rows =
// folds, columns = candidate depths, NaN = not scored). Plain Eigen, no Python.
#pragma once

#include <Eigen/Dense>

#include <array>
#include <vector>

namespace moltra {

using ErrorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The four prediction options, always in this order.
enum ProOption { kBasic = 0, kGlobalTrunc = 1, kPsi01 = 2, kBoth = 3 };

// An option's mean errors are divided by its penalty before they meet a threshold, so the
// options that change the model must beat basic by 1 %, 4 % and 5 %.
inline constexpr std::array<double, 4> kOptionPenalty = {1.0, 0.99, 0.96, 0.95};

// Mean of each column over its scored (non-NaN) cells; NaN for a column never scored.
Eigen::VectorXd nan_column_means(const Eigen::Ref<const ErrorMatrix>& m);
// Population standard deviation (divisor = scored cells) of each column; NaN when unscored.
Eigen::VectorXd nan_column_std(const Eigen::Ref<const ErrorMatrix>& m);

struct EarlyStop {
    bool stop = false;
    int option = -1;          // ProOption of the first option that reached the threshold
    int winner_ix = -1;       // column of the winning depth
    double mean_error = 0.0;  // the option's unpenalised mean error there
};

// 99 % accuracy: the first option (in ProOption order) with a penalised mean error below
// 0.01 at some depth stops; the first listed depth wins when its penalised R² is within
// 0.005 of 0.99, else the shallowest qualifying one.
EarlyStop early_stop_rule(const std::array<Eigen::VectorXd, 4>& means);

struct Elimination {
    std::vector<int> worse_than_constant;  // positions (dropped ones too) with basic error > 1
    int leader_ix = -1;                    // first alive position with the smallest error
    double min_error = 0.0;
    int max_loc = -1;                      // last alive position with the largest error
    double max_error = 0.0;
    double se_margin = 0.0;                // seDepth × SE at max_loc
    double lower_bound = 0.0;
    int loser_ix = -1;                     // the deepest alive position within the band
};

// Drops one alive depth: the deepest whose basic mean error is at least
// max_error − seDepth·SE(max_loc)/√folds_run. An alive depth without any scored fold (its
// predictions all failed) counts as the worst: the deepest such depth is dropped.
// `alive_ix` must hold at least one position.
Elimination elimination_rule(const Eigen::VectorXd& basic_means, const Eigen::VectorXd& basic_se,
                             const std::vector<int>& alive_ix, int folds_run, double seDepth);

}  // namespace moltra
