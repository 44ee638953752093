#include "training/presort_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

namespace moltra {

void presort_columns_kernel(const ConstStridedMap& data, const std::vector<int64_t*>& orders) {
    const Eigen::Index n = data.rows();
    // Each column's numbers sorted as (value, row) pairs held side by side: the row breaks
    // ties, so the order is the stable one by value, without reading the table by stride
    // in every comparison. NaN rows follow in row order.
    std::vector<std::pair<double, int64_t>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (size_t col = 0; col < orders.size(); ++col) {
        const Eigen::Index j = static_cast<Eigen::Index>(col);
        int64_t* order = orders[col];
        keyed.clear();
        for (Eigen::Index i = 0; i < n; ++i) {
            const double v = data(i, j);
            if (!std::isnan(v)) keyed.emplace_back(v, static_cast<int64_t>(i));
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
        });
        int64_t* out = order;
        for (const auto& kv : keyed) *out++ = kv.second;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(data(i, j))) *out++ = static_cast<int64_t>(i);
        }
    }
}

}  // namespace moltra
