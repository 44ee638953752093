// Distance ordering of training rows around one profile (closest-profile search).
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace moltra {

using ProfileRows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows in ascending squared distance to x; a term that is not a number (missing in the row or
// the profile) adds nothing. Ties keep row order, so the result is the same run after run.
inline std::vector<long> order_by_distance_kernel(const Eigen::Ref<const ProfileRows>& rows,
                                                  const Eigen::Ref<const Eigen::VectorXd>& x) {
    const Eigen::Index n = rows.rows(), p = rows.cols();
    std::vector<double> d(static_cast<size_t>(n), 0.0);
    for (Eigen::Index r = 0; r < n; ++r) {
        double s = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) {
            const double t = rows(r, j) - x[j];
            if (!std::isnan(t)) s += t * t;
        }
        d[r] = s;
    }
    std::vector<long> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0L);
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return d[a] < d[b]; });
    return order;
}

}  // namespace moltra
