#include "training/presort_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace moltra {

void presort_columns_kernel(const ConstStridedMap& data, const std::vector<int64_t*>& orders) {
    const Eigen::Index n = data.rows();
    for (size_t col = 0; col < orders.size(); ++col) {
        const Eigen::Index j = static_cast<Eigen::Index>(col);
        int64_t* order = orders[col];
        std::iota(order, order + n, int64_t{0});
        // NaN rows go to the end first, so the sort compares numbers only.
        int64_t* numbers_end = std::stable_partition(
            order, order + n, [&](int64_t i) { return !std::isnan(data(i, j)); });
        std::stable_sort(order, numbers_end,
                         [&](int64_t a, int64_t b) { return data(a, j) < data(b, j); });
    }
}

}  // namespace moltra
