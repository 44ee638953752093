#include "training/presort_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace moltra {

std::vector<std::vector<int64_t>> presort_columns_kernel(const ConstRowMap& data,
                                                          Eigen::Index num_features) {
    const Eigen::Index n = data.rows();
    std::vector<std::vector<int64_t>> orders(static_cast<size_t>(num_features));
    for (Eigen::Index j = 0; j < num_features; ++j) {
        std::vector<int64_t>& order = orders[static_cast<size_t>(j)];
        order.resize(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), int64_t{0});
        // NaN rows go to the end first, so the sort compares numbers only.
        auto numbers_end = std::stable_partition(order.begin(), order.end(), [&](int64_t i) {
            return !std::isnan(data(i, j));
        });
        std::stable_sort(order.begin(), numbers_end,
                         [&](int64_t a, int64_t b) { return data(a, j) < data(b, j); });
    }
    return orders;
}

}  // namespace moltra
