// Detection of repeated columns: plain C++ over Eigen, no Python.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace moltra {

using ConstColMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>>;

// For every column of `values` (rows by columns, column-major), the position of the leftmost
// earlier column that holds equal values in every row, or -1 when there is none. NaN matches
// NaN and -0.0 matches 0.0. Columns whose `kind` differs are never equal (numbers and
// category codes live in different spaces).
std::vector<int64_t> find_repeated_columns(const ConstColMajorMap& values,
                                           const std::vector<int>& kind);

}  // namespace moltra
