// Summaries of the rows of one node: target spreads, varying columns and the feature most
// correlated with the target. Plain Eigen, run without the GIL.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

struct LeafSigmas {
    double sigma_low;   // spread below the median
    double sigma_high;  // spread at and above the median
    double ymin;
    double ymax;
};

// Range and spreads of the targets of a node (y non-empty, no NaN). Fewer than 4 distinct
// values: both spreads are the population standard deviation; otherwise the sample standard
// deviations of the values below the median and of those at or above it, or of all values
// when either part has a single value or none.
LeafSigmas leaf_sigmas_kernel(const Eigen::Ref<const Eigen::VectorXd>& y);

// Ascending positions of the columns where some row differs from the first one (NaN differs
// from everything); every column when X has at most one row.
std::vector<Eigen::Index> non_constant_cols_kernel(const ConstStridedMap& X);

// Pearson correlation of each feature column of `ds` with its last column (the target), as
// NumPy's corrcoef computes it; 0 where it is undefined (a constant column or target, one row).
Eigen::VectorXd target_correlations_kernel(const ConstRowMap& ds);

struct TopCorrelation {
    Eigen::Index feature = -1;  // -1 when ds has no feature column
    double correlation = 0.0;
};

// The feature with the largest absolute correlation with the target (the first one on ties).
TopCorrelation top_correlation_kernel(const ConstRowMap& ds);

}  // namespace moltra
