/*
 * Turns a node's target range and fitted values into clipping bounds. choose_trunc_kernel takes
 * the number of active slopes, which active_slopes can supply by listing them, and settles a
 * multiplier either by a fixed rule or by scoring each candidate's clipped error.
 * truncation_bounds_kernel then widens the node's range by a chosen multiplier and narrows the
 * result by the user and global limits. Nothing is kept between calls; the search writes its
 * errors into a buffer the caller owns.
 */
#include "core/truncation_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moltra {

// The threshold is relative to the largest slope, so rescaling all slopes keeps the same ones
// active. Slopes (2, 1e-9, -4) give a threshold of 4e-9 and positions 0 and 2; the intercept takes
// no part.
std::vector<Eigen::Index> active_slopes(const Eigen::Ref<const Eigen::VectorXd>& betas) {
    std::vector<Eigen::Index> out;
    const Eigen::Index k = betas.size() - 1;
    if (k <= 0) return out;
    const auto slopes = betas.tail(k).cwiseAbs();
    const double top = slopes.maxCoeff();
    if (!(top > 0.0)) return out;  // all slopes exactly zero
    const double thr = 1e-09 * top;
    for (Eigen::Index j = 0; j < k; ++j) {
        if (slopes(j) > thr) out.push_back(j);
    }
    return out;
}

void clip_kernel(const Eigen::Ref<const Eigen::VectorXd>& values, double LB, double UB,
                 Eigen::Ref<Eigen::VectorXd> out) {
    for (Eigen::Index i = 0; i < values.size(); ++i) out(i) = clip_value(values(i), LB, UB);
}

double clipped_sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                          const Eigen::Ref<const Eigen::VectorXd>& y_hat, double LB, double UB) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double r = y(i) - clip_value(y_hat(i), LB, UB);
        s += r * r;
    }
    return s;
}

// The factor depends on the position in the list and not on the candidate's value, so reordering
// candidates changes the choice. Position 3 gives 1.0202, or 1.032 in time-series mode.
double trunc_penalty(Eigen::Index j, bool ts) {
    if (j == 0) return 1.0;
    if (j == 1) return ts ? 1.03 : 1.02;
    const double jm1 = static_cast<double>(j - 1);
    return ts ? 1.03 + jm1 * 0.001 : 1.02 + jm1 * 0.0001;
}

namespace {

// Takes the tightest limit on each side. The result may be crossed, in which case clip_value puts
// every number at UB.
void effective_interval(double leaf_LB, double leaf_UB, const TruncSettings& s, double& LB,
                        double& UB) {
    if (s.trunc_global) {
        LB = std::max({leaf_LB, s.YLB_root0, s.y_LB});
        UB = std::min({leaf_UB, s.YUB_root0, s.y_UB});
    } else {
        LB = std::max(leaf_LB, s.y_LB);
        UB = std::min(leaf_UB, s.y_UB);
    }
}

}  // namespace

TruncPick choose_trunc_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                              const Eigen::Ref<const Eigen::VectorXd>& y_hat,
                              Eigen::Index n_active, const std::vector<double>& candidates,
                              const LeafRange& leaf, const TruncSettings& s, double* sse_vec) {
    TruncPick pick;
    // The fixed rules run in order of precedence, and each returns before sse_vec is written.
    if (static_cast<double>(y.size()) < s.min_samples_trunc) {
        pick.rule = TruncRule::TooFewRows;
        pick.value = 999;
        return pick;
    }
    const auto T = static_cast<Eigen::Index>(candidates.size());
    if (s.ts && s.not_stationary) {
        pick.rule = TruncRule::NonStationary;
        pick.value = 100;
        return pick;
    }
    if (n_active == 0 || T == 0) {
        pick.rule = TruncRule::NoSlope;
        pick.value = 0.1;
        return pick;
    }
    if (T == 1) {
        pick.rule = TruncRule::Single;
        pick.index = 0;
        pick.value = candidates[0];
        return pick;
    }
    const double inf = std::numeric_limits<double>::infinity();
    Eigen::Index best = 0;
    double best_pen = 0.0;
    for (Eigen::Index i = 0; i < T; ++i) {
        const double t = candidates[static_cast<size_t>(i)];
        const double leaf_LB = leaf.ymin - t * leaf.sigma_yl;
        const double leaf_UB = leaf.ymax + t * leaf.sigma_yh;
        double err = inf;
        // Only the node's own interval decides emptiness, before the user/global bounds.
        if (leaf_LB < leaf_UB) {
            double LB, UB;
            effective_interval(leaf_LB, leaf_UB, s, LB, UB);
            err = clipped_sse_kernel(y, y_hat, LB, UB);
        }
        // The caller gets the raw error; the penalty serves the ranking alone. Errors 100 and 97
        // at positions 0 and 1 rank as 100 and 98.94, so position 1 wins, while 99 would rank as
        // 100.98 and lose. If every interval is empty, infinity never beats infinity and position
        // 0 stays.
        sse_vec[i] = err;
        const double pen = err * trunc_penalty(i, s.ts);
        // argmin semantics: strict improvement only, and a NaN is taken as the minimum.
        if (i == 0) {
            best_pen = pen;
        } else if (!std::isnan(best_pen) && (std::isnan(pen) || pen < best_pen)) {
            best = i;
            best_pen = pen;
        }
    }
    pick.rule = TruncRule::Searched;
    pick.index = best;
    pick.value = candidates[static_cast<size_t>(best)];
    return pick;
}

TruncBounds truncation_bounds_kernel(double t_star, const std::vector<double>& candidates,
                                     const LeafRange& leaf, const TruncSettings& s) {
    TruncBounds b;
    b.t = t_star;
    // Reads b.t at each call, so calling it again after the halving uses the new multiplier.
    auto node_bounds = [&]() {
        b.leaf_LB = std::max(leaf.ymin - b.t * leaf.sigma_yl, s.y_LB);
        b.leaf_UB = std::min(leaf.ymax + b.t * leaf.sigma_yh, s.y_UB);
    };
    node_bounds();
    // Equal bounds count as crossed. With ymin = ymax = 3, both sigmas 2, t = 0, candidates 0, 1,
    // 3 and open user bounds, t becomes 0.5 and the bounds 2 and 4. With zero sigmas the second
    // pass cannot separate them.
    if (b.leaf_LB >= b.leaf_UB) {
        double smallest = std::numeric_limits<double>::infinity();
        bool any = false;
        for (double c : candidates) {
            if (c > 0.0) {
                any = true;
                smallest = std::min(smallest, c);
            }
        }
        if (any) {
            b.t = smallest / 2.0;
            b.halved = true;
            node_bounds();
        }
    }
    effective_interval(b.leaf_LB, b.leaf_UB, s, b.eff_LB, b.eff_UB);
    return b;
}

}  // namespace moltra
