#include "training/presort_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

namespace moltra {

std::vector<std::vector<int64_t>> presort_columns_kernel(const ConstRowMap& data,
                                                          Eigen::Index num_features) {
    const Eigen::Index n = data.rows();
    std::vector<std::vector<int64_t>> orders(static_cast<size_t>(num_features));
    // Each column's numbers sorted as (value, row) pairs held side by side: the row breaks
    // ties, so the order is the stable one by value, without reading the table by stride
    // in every comparison. NaN rows follow in row order.
    std::vector<std::pair<double, int64_t>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (Eigen::Index j = 0; j < num_features; ++j) {
        std::vector<int64_t>& order = orders[static_cast<size_t>(j)];
        order.clear();
        order.reserve(static_cast<size_t>(n));
        keyed.clear();
        for (Eigen::Index i = 0; i < n; ++i) {
            const double v = data(i, j);
            if (!std::isnan(v)) keyed.emplace_back(v, static_cast<int64_t>(i));
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
        });
        for (const auto& kv : keyed) order.push_back(kv.second);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(data(i, j))) order.push_back(static_cast<int64_t>(i));
        }
    }
    return orders;
}

}  // namespace moltra
