// Columns of a node's design that repeat, to rounding, what the intercept and the columns
// before them already hold. Plain Eigen, no Python.
#pragma once

#include <Eigen/Dense>

#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// A column is aliased when the part of it that the intercept and the kept columns before it
// leave unexplained is at most this fraction of its own spread (the root of its centred sum of
// squares). Its direction then carries at most 1e-12 of the column's share of the Gram
// diagonal, the level at which the least-squares refits' automatic ridge (1e-12 of the mean
// diagonal) already dominates: what a refit reads there is rounding, not data.
inline constexpr double kAliasTolerance = 1e-6;

struct Aliasing {
    std::vector<Eigen::Index> kept;     // columns of X, in the order given
    std::vector<Eigen::Index> aliased;  // columns of X, in the order given
    // One column per aliased column: an intercept, then one coefficient per kept column, so
    // that X.col(aliased[a]) equals combination(0, a) + sum_j combination(1 + j, a) *
    // X.col(kept[j]) to the tolerance (kept columns after the aliased one get 0).
    Eigen::MatrixXd combination;
};

// Walks `cols` in order (a Gram-Schmidt pass with reorthogonalisation on the centred columns):
// a column is kept when it adds a direction of its own, otherwise aliased. Deterministic.
Aliasing aliased_columns(const ConstRowMap& X, const std::vector<Eigen::Index>& cols,
                         double tol = kAliasTolerance);

}  // namespace moltra
