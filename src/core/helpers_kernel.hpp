// Numeric kernels of the shared helpers: plain Eigen, callable without the GIL.
#pragma once

#include <Eigen/Dense>

namespace moltra {

// Sum of squared differences between y and y_hat (equal lengths).
inline double sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y,
                         const Eigen::Ref<const Eigen::VectorXd>& y_hat) {
    return (y - y_hat).squaredNorm();
}

// Sum of squared differences between y and one value, e.g. the total sum of squares.
inline double sse_kernel(const Eigen::Ref<const Eigen::VectorXd>& y, double value) {
    return (y.array() - value).square().sum();
}

}  // namespace moltra
