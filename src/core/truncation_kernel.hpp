// Truncation of a node's fitted values: the choice of the multiplier t* among the candidates by
// penalised clipped error, the node and effective bounds for a chosen t*, and clipping. Plain
// Eigen, no Python, so callers run it without the GIL.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <vector>

namespace moltra {

// The estimator state the truncation reads, captured once per call.
struct TruncSettings {
    double min_samples_trunc = 20;
    bool ts = false;              // time-series mode: steeper penalties
    bool not_stationary = false;  // only meaningful when ts is true
    bool trunc_global = false;    // also clip to the training target range
    double YLB_root0 = -INFINITY, YUB_root0 = INFINITY;
    double y_LB = -INFINITY, y_UB = INFINITY;
};

// A node's target summary.
struct LeafRange {
    double ymin = 0, ymax = 0;
    double sigma_yl = 0, sigma_yh = 0;
};

// How t* was settled. The fixed values are 999, 100 and 0.1; Single and Searched pick an
// entry of the candidate list.
enum class TruncRule { TooFewRows, NonStationary, NoSlope, Single, Searched };

struct TruncPick {
    TruncRule rule = TruncRule::NoSlope;
    Eigen::Index index = -1;  // position in the candidate list for Single / Searched
    double value = 0.1;       // t* as a number
};

// Active slopes of b = (b0, b1..bk): positions j-1 of the slopes with |bj| > 1e-9 * max |b|.
std::vector<Eigen::Index> active_slopes(const Eigen::Ref<const Eigen::VectorXd>& betas);

// NumPy's clip: raise to LB, then lower to UB (so LB > UB leaves every value at UB); NaN in
// the value or a bound gives NaN.
inline double clip_value(double v, double LB, double UB) {
    if (v != v || LB != LB || UB != UB) return v + LB + UB;  // NaN
    if (v < LB) v = LB;
    if (v > UB) v = UB;
    return v;
}

void clip_kernel(const Eigen::Ref<const Eigen::VectorXd>& values, double LB, double UB,
                 Eigen::Ref<Eigen::VectorXd> out);

// Sum of (y - clip(y_hat, LB, UB))^2 without materialising the clipped values.
double clipped_sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                          const Eigen::Ref<const Eigen::VectorXd>& y_hat, double LB, double UB);

// Penalty factor of candidate position j (1, then 1.02 + (j-1) 1e-4, or 1.03 + (j-1) 1e-3 in
// time-series mode).
double trunc_penalty(Eigen::Index j, bool ts);

// Chooses t* for a model with `n_active` active slopes. When the search runs, sse_vec[i] (room
// for candidates.size() entries) receives the unpenalised clipped error of candidate i or
// +infinity for an empty own interval; sse_vec may be null only when no search runs. Ties keep
// the earliest candidate.
TruncPick choose_trunc_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                              const Eigen::Ref<const Eigen::VectorXd>& y_hat,
                              Eigen::Index n_active, const std::vector<double>& candidates,
                              const LeafRange& leaf, const TruncSettings& s, double* sse_vec);

// Node and effective bounds for a chosen t*. When the node bounds cross, t* becomes half the
// smallest positive candidate (when there is one) and the bounds are recomputed once.
struct TruncBounds {
    double t = 0;
    bool halved = false;
    double leaf_LB = 0, leaf_UB = 0;  // contain the user bounds, never the training range
    double eff_LB = 0, eff_UB = 0;    // the interval fitted values are clipped to
};

TruncBounds truncation_bounds_kernel(double t_star, const std::vector<double>& candidates,
                                     const LeafRange& leaf, const TruncSettings& s);

}  // namespace moltra
