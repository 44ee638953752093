// Row orders of the root data set's feature columns, computed once per training so that no
// node of the final tree sorts a column again. Plain C++ over Eigen, no Python.
#pragma once

#include <cstdint>
#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// For each of the first `num_features` columns of `data`, the rows in ascending order of that
// column with the NaN rows after all others; equal values keep their row order.
std::vector<std::vector<int64_t>> presort_columns_kernel(const ConstRowMap& data,
                                                          Eigen::Index num_features);

}  // namespace moltra
