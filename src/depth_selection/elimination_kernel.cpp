/*
 * Judges candidate depths from their mean errors after a fold. early_stop_rule looks for a
 * near-perfect depth under the four prediction options, and elimination_rule ranks the alive
 * depths by the basic option to name one to drop. Both answer with column positions, not depth
 * values, and change nothing themselves; the caller acts on the result.
 */
#include "depth_selection/elimination_kernel.hpp"

#include "depth_selection/cv_kernel.hpp"

#include <cmath>
#include <limits>

namespace moltra {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Both reductions come from the fold loops' shared NaN-ignoring column statistics.
Eigen::VectorXd nan_column_means(const Eigen::Ref<const ErrorMatrix>& m) {
    return nan_column_stats_kernel(m).mean;
}

Eigen::VectorXd nan_column_std(const Eigen::Ref<const ErrorMatrix>& m) {
    return nan_column_stats_kernel(m).pop_std;
}

EarlyStop early_stop_rule(const std::array<Eigen::VectorXd, 4>& means) {
    EarlyStop out;
    for (int opt = 0; opt < 4; ++opt) {
        const double P = kOptionPenalty[static_cast<size_t>(opt)];
        const Eigen::VectorXd& e = means[static_cast<size_t>(opt)];
        int first = -1;
        for (Eigen::Index j = 0; j < e.size(); ++j) {
            // NaN fails this test, so a column without a score cannot qualify.
            if (e[j] / P < 0.01) {
                first = static_cast<int>(j);
                break;
            }
        }
        if (first < 0) continue;
        out.stop = true;
        out.option = opt;
        // Same expression order as the R² comparison it states, so ties round the same way.
        const bool prefer_first = e.size() > 0 && 0.99 - (1.0 - e[0] / P) < 0.005;
        // Basic errors (0.013, 0.009) first qualify at column 1, but column 0 has R² 0.987, only
        // 0.003 short of 0.99, so column 0 wins.
        out.winner_ix = prefer_first ? 0 : first;
        out.mean_error = e[out.winner_ix];
        return out;
    }
    return out;
}

Elimination elimination_rule(const Eigen::VectorXd& basic_means, const Eigen::VectorXd& basic_se,
                             const std::vector<int>& alive_ix, int folds_run, double seDepth) {
    Elimination out;
    for (Eigen::Index j = 0; j < basic_means.size(); ++j) {
        if (basic_means[j] > 1.0) out.worse_than_constant.push_back(static_cast<int>(j));
    }
    // Alive positions without a scored fold cannot be ranked: drop the deepest of them.
    for (auto it = alive_ix.rbegin(); it != alive_ix.rend(); ++it) {
        if (std::isnan(basic_means[*it])) {
            out.max_loc = out.loser_ix = *it;
            out.max_error = kNaN;
            out.se_margin = seDepth * basic_se[*it];
            out.lower_bound = kNaN;
            break;
        }
    }
    bool have_min = false;
    for (int j : alive_ix) {
        const double v = basic_means[j];
        if (std::isnan(v)) continue;
        if (!have_min || v < out.min_error) {
            out.min_error = v;
            out.leader_ix = j;
            have_min = true;
        }
    }
    if (!have_min) {
        out.min_error = kNaN;
        out.leader_ix = alive_ix.front();
    }
    // The leader is already known here, and an unscored depth has been named the loser. Past this
    // point no alive mean is NaN.
    if (out.loser_ix >= 0) return out;

    bool have_max = false;
    for (int j : alive_ix) {
        const double v = basic_means[j];
        if (!have_max || v >= out.max_error) {  // >=: the last position holding the maximum
            out.max_error = v;
            out.max_loc = j;
            have_max = true;
        }
    }
    out.se_margin = seDepth * basic_se[out.max_loc];
    out.lower_bound = out.max_error - out.se_margin / std::sqrt(static_cast<double>(folds_run));
    for (int j : alive_ix) {
        // Later hits overwrite earlier ones, so the deepest depth in the band goes even if it is
        // not the worst. Means (0.50, 0.30, 0.49) with a margin of 0.04 after 4 folds give a bound
        // of 0.50 - 0.04 / 2 = 0.48, and position 2 is the loser.
        if (basic_means[j] >= out.lower_bound) out.loser_ix = j;
    }
    if (out.loser_ix < 0) out.loser_ix = out.max_loc;  // a NaN margin: fall back to the maximum
    return out;
}

}  // namespace moltra
