// The pieces of the split search that work on one node or one block of rows at a time, shared
// by the search and by its step methods: the distinct values of a sorted column, a node's
// standardisation and ridge, the least-squares fit of a child from its rows and the floored
// total sum of squares behind a child's R². Plain C++ over Eigen.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "core/parallel_kernel.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// The floor of a child's total sum of squares (a constant or one-row child) in units of the
// squared range of the training target.
constexpr double kSplitSSTFloor = 1e-09;

// The floor of a child's total sum of squares for a tree whose training target spans
// [y_lo, y_hi]. A constant child's error is the ridge's pull on its intercept, which grows with
// the square of the target's unit; a floor in the same unit keeps its R² (and so the early
// stop) independent of that unit. A target without a finite positive range keeps the bare floor.
inline double split_sst_floor(double y_lo, double y_hi) {
    return target_square_floor(kSplitSSTFloor, y_lo, y_hi);
}

// The distinct values of an ascending list with missing values last: the first element, then
// every present element that differs from the last kept one, and the first missing element
// after position 0.
std::vector<double> split_unique_values(const double* values, long n);

// A running range of values; a NaN sticks, so that no test on the range can pass on a block
// holding one. Written without branches, so that a loop over columns vectorises: a NaN x fails
// both comparisons and lands in both ends, and an end that is already NaN stays.
inline void track_range(double& lo, double& hi, double x) {
    const double l = lo, h = hi;
    lo = l != l ? l : (x >= l ? l : x);
    hi = h != h ? h : (x <= h ? h : x);
}

// track_range for q columns.
inline void track_ranges(double* lo, double* hi, const double* x, long q) {
    for (long j = 0; j < q; ++j) track_range(lo[j], hi[j], x[j]);
}

// One-pass total sum of squares from s = sum(y - c) and ss = sum((y - c)^2) of n values about
// a centre c, with the floor when n <= 1 or the result is not positive.
inline double fast_sst(long n, double s, double ss, double floor) {
    if (n <= 1) return floor;
    const double sst = ss - s * s / static_cast<double>(n);
    return sst > 0.0 ? sst : floor;
}

// A block's total sum of squares from its sums and the range [ymn, ymx] of its target: a
// constant target has none, whatever residue the one-pass form leaves.
inline bool constant_target(double ymn, double ymx) { return ymn == ymx; }
inline double child_sst(long n, double s, double ss, double ymn, double ymx, double floor) {
    return constant_target(ymn, ymx) ? floor : fast_sst(n, s, ss, floor);
}

// The floored total sum of squares of y about `centre` (the node's target mean).
double block_sst(const ConstVecMap& y, double centre, double floor);

// A node's standardisation. Every fit of a node (its own and its children's) is made on its
// filled non-constant columns standardised by their means and standard deviations over the
// present cells, with one ridge: the solver's automatic ridge of the node on those columns.
// A ridge sized on raw columns would act differently on a column given in other units, so the
// tree would depend on them; on standardised columns it is negligible for every column alike.
struct NodeScaling {
    std::vector<long> nc;  // the non-constant columns (a NaN differs from everything)
    Eigen::VectorXd c, s;  // their centres and scales (1 for a column without spread)
    double lam = 0.0;      // the node's ridge
};

// The standardisation of a node of n rows and p columns whose filled cell (r, j) is cell(r, j).
// W is resized to n x (q + extra) for q non-constant columns and its first q columns receive
// the standardised columns (a NaN left by the filling stays NaN); the rest is left to the caller.
template <typename Cell>
NodeScaling scale_node(long n, long p, Cell&& cell, RowMatrix& W, long extra = 0) {
    NodeScaling ns;
    if (n > 0) {
        for (long j = 0; j < p; ++j) {
            const double x0 = cell(0, j);
            for (long r = 1; r < n; ++r) {
                if (cell(r, j) != x0) {
                    ns.nc.push_back(j);
                    break;
                }
            }
        }
    }
    const long q = static_cast<long>(ns.nc.size());
    W.resize(n, q + extra);
    ns.c = Eigen::VectorXd::Zero(q);
    ns.s = Eigen::VectorXd::Ones(q);
    // Each column's mean and spread on its own thread, then the rows on theirs: every number
    // is summed in the order of one thread.
    run_tasks(q, parallel_workers(q, 2.0 * static_cast<double>(n)), [&](int, long t) {
        const long j = ns.nc[t];
        double sum = 0.0;
        long cnt = 0;
        for (long r = 0; r < n; ++r) {
            const double x = cell(r, j);
            if (std::isfinite(x)) {
                sum += x;
                ++cnt;
            }
        }
        const double c = cnt ? sum / static_cast<double>(cnt) : 0.0;
        double ss = 0.0;
        for (long r = 0; r < n; ++r) {
            const double x = cell(r, j);
            if (std::isfinite(x)) ss += (x - c) * (x - c);
        }
        const double sd = cnt ? std::sqrt(ss / static_cast<double>(cnt)) : 0.0;
        ns.c(t) = c;
        if (sd > 0.0 && std::isfinite(sd)) ns.s(t) = sd;
    });
    parallel_row_blocks(n, static_cast<double>(q), [&](long begin, long end) {
        for (long r = begin; r < end; ++r) {
            for (long t = 0; t < q; ++t) W(r, t) = (cell(r, ns.nc[t]) - ns.c(t)) / ns.s(t);
        }
    });
    ns.lam = kRidgeScale * (static_cast<double>(n) + W.leftCols(q).squaredNorm()) /
             static_cast<double>(q + 1);
    return ns;
}

// The block of rows X's cells on the node's non-constant columns, standardised as the node's.
RowMatrix standardise_block(const ConstRowMap& X, const NodeScaling& ns);

// A child's least-squares fit from its rows: Zb holds its rows of the node's standardised
// columns, yb its target. The fit is made on the target less the node's mean cy with the
// node's ridge, its predictions clipped to [lo, hi]; a block of at most one row, or a node
// without non-constant columns, gets its mean (an empty block: no error, no coefficients'
// worth of data, so its "mean" is the node's cy). Its R² is against the SST floored at
// split_sst_floor(lo, hi).
struct BlockFit {
    Eigen::VectorXd betas;  // in the data's units: intercept, then one slope per column
    Eigen::VectorXd pred;   // clipped predictions, one per row
    double sse = 0.0;
    double r2 = 0.0;        // against the floored total sum of squares about cy
    SolveNotice notice = SolveNotice::None;
};
BlockFit fit_block(const ConstRowRef& Zb, const Eigen::Ref<const Eigen::VectorXd>& yb,
                   const NodeScaling& ns, double cy, double lo, double hi);

// Sum of the squared differences, in row order.
double block_sse(const ConstVecMap& y, const ConstVecMap& pred);

}  // namespace moltra
