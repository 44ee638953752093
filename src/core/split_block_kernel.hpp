// The pieces of the split search that work on one block of rows at a time: the distinct values
// of a sorted column, the clipped least-squares fit of a child from its rows, its SSE and the
// floored total sum of squares behind a child's R². Plain C++ over Eigen.
#pragma once

#include <Eigen/Dense>

#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// The floor of a child's total sum of squares (a constant or one-row child).
constexpr double kSplitSSTFloor = 1e-09;

// Total sum of squares from the one-pass sums s = sum(y - c) and ss = sum((y - c)^2) of n
// values about a centre c; kSplitSSTFloor when n <= 1 or the result is not positive.
inline double split_fast_sst(long n, double s, double ss) {
    if (n <= 1) return kSplitSSTFloor;
    const double sst = ss - s * s / static_cast<double>(n);
    return sst > 0.0 ? sst : kSplitSSTFloor;
}

// The distinct values of an ascending list with missing values last: the first element, then
// every present element that differs from the last kept one, and the first missing element
// after position 0.
std::vector<double> split_unique_values(const double* values, long n);

// A child's least-squares fit on the columns of Xb (already filled and chosen): the solver with
// its automatic ridge, then the predictions clipped to [lo, hi].
struct BlockFit {
    Eigen::VectorXd betas;  // intercept, then one slope per column of Xb
    Eigen::VectorXd pred;   // clipped predictions, one per row
    SolveNotice notice = SolveNotice::None;
};
BlockFit fit_clipped_block(const ConstRowMap& Xb, const ConstVecMap& yb, double lo, double hi);

// Sum of the squared differences, in row order.
double block_sse(const ConstVecMap& y, const ConstVecMap& pred);

// The floored total sum of squares of y, taken about `centre` (the node's target mean).
double block_sst(const ConstVecMap& y, double centre);

}  // namespace moltra
