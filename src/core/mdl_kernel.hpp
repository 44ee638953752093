// Backward elimination of a node's slopes under a description-length criterion. Each step drops
// the weakest slope and refits the rest by least squares with an intercept from the bordered
// Gram matrix built once for the starting columns, under the same ridge, solver bands and
// fallback as turbosolve. Plain Eigen, no Python.
#pragma once

#include <Eigen/Dense>

#include <vector>

#include "core/truncation_kernel.hpp"
#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// The floor of an error inside the criterion's logarithm, in units of the training target's
// squared range (target_square_floor): an exact fit's error is rounding in the target's unit,
// so a floor in a fixed unit would decide between models of a small-unit target.
constexpr double kMdlErrorFloor = 1e-12;

// n ln(max(S, floor) / n) + 2 k (sqrt n - 1) / sqrt n + 2 ln(k) / sqrt n, for k coefficients
// counting the intercept.
double mdl_criterion(double n, Eigen::Index k, double sse, double floor);

struct MdlInput {
    const ConstRowMap* X = nullptr;  // n x p design the leaf model was fitted on
    const ConstVecMap* y = nullptr;
    std::vector<Eigen::Index> active;  // starting active columns of X, increasing
    Eigen::VectorXd betas;             // intercept, then one slope per active column
    double sse = 0;                    // error of the starting model's truncated fit
    double n = 0;                      // rows, as the criterion counts them
    double sse_floor = kMdlErrorFloor;  // the criterion's error floor, in the target's unit
    std::vector<double> candidates;    // truncation multipliers
    LeafRange leaf;
    TruncSettings settings;
    TurboOptions solver;  // turbosolve's defaults: intercept, automatic ridge 1e-12
};

struct MdlResult {
    std::vector<Eigen::Index> active;  // kept columns, in the starting order
    Eigen::VectorXd betas;             // intercept, then the kept slopes
    bool accepted = false;             // a smaller model replaced the starting one
    Eigen::VectorXd y_hat;             // truncated fitted values of the kept model (when accepted)
    double sse = 0;
    std::vector<SolveNotice> notices;  // solver notices of the refits, in order
    bool searched = false;             // some truncation search wrote sse_vec
};

// Runs the elimination. `sse_vec` has room for candidates.size() entries (scratch shared by
// the truncation searches).
MdlResult mdl_prune_kernel(const MdlInput& in, double* sse_vec);

}  // namespace moltra
