// Row orders of the root data set's feature columns, computed once per training so that no
// node of the final tree sorts a column again. Plain C++ over Eigen, no Python.
#pragma once

#include <cstdint>
#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// For each column j < orders.size() of `data`, writes into orders[j] (room for data.rows()
// entries) the rows in ascending order of that column with the NaN rows after all others;
// equal values keep their row order. The caller owns the buffers, so that the orders are
// written where they are kept, without a second copy of them.
void presort_columns_kernel(const ConstStridedMap& data, const std::vector<int64_t*>& orders);

}  // namespace moltra
