// Numeric kernels of the shared helpers: plain Eigen, callable without the GIL.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace moltra {

// The seed of every random draw the module makes (shuffled folds, the target encoder's folds,
// SHAP's feature orderings, the ALE rug's nudges, the estimators' `seed`), so that the same call
// gives the same result every time.
constexpr int kRandomSeed = 123;

// Sum of squared differences between y and y_hat (equal lengths).
inline double sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                         const Eigen::Ref<const Eigen::VectorXd>& y_hat) {
    return (y - y_hat).squaredNorm();
}

// Sum of squared differences between y and one value, e.g. the total sum of squares.
inline double sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y, double value) {
    return (y.array() - value).square().sum();
}

// A tolerance on sums of squares of the training target (errors, total sums of squares), given
// as `base` in units of the target's squared range [y_lo, y_hi]: such sums grow with the square
// of the target's unit, and a fixed tolerance would let that unit decide what counts as no
// error or no spread. A target without a finite positive range keeps the bare `base`.
inline double target_square_floor(double base, double y_lo, double y_hi) {
    const double range = y_hi - y_lo;
    if (!(range > 0.0) || !std::isfinite(range * range)) return base;
    return base * range * range;
}

// A contribution to a prediction, or a difference between two predictions, no larger than this
// share of the predictions' magnitude is floating-point noise: the reports treat it as zero.
// Predictions and contributions are sums of terms of about that magnitude, each rounded to
// machine precision, so their noise is a few units of rounding of it; a wider band would hide
// real differences between large predictions.
constexpr double kPredictionNoiseShare = 16 * std::numeric_limits<double>::epsilon();

// The zero band of the reports: values within `tolerance` of zero read as exactly zero, so
// that no noise is named as a driver, given a direction or taken as a difference.
struct NoiseFloor {
    double tolerance = 0.0;

    bool is_zero(double v) const { return std::fabs(v) <= tolerance; }
    double operator()(double v) const { return is_zero(v) ? 0.0 : v; }
};

// The band for predictions of magnitude up to `scale` (NaN and infinity give no band).
inline NoiseFloor noise_floor_kernel(double scale) {
    return {std::isfinite(scale) ? kPredictionNoiseShare * std::fabs(scale) : 0.0};
}

}  // namespace moltra
