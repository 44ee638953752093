// Plain loops behind the explanation report's level words and factor selection.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

namespace moltra {

// Mean of the left- and right-continuous empirical distribution functions of `values` at v:
// (count below v + count at or below v) / (2n). Missing training values count in n but never
// below or at v, as the empirical distribution of the raw column would have them.
inline double midrank_quantile_kernel(const Eigen::Ref<const Eigen::VectorXd>& values, double v) {
    const Eigen::Index n = values.size();
    if (n == 0) return std::nan("");
    long below = 0, at_or_below = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double t = values[i];
        if (t < v) ++below;
        if (t <= v) ++at_or_below;
    }
    return static_cast<double>(below + at_or_below) / (2.0 * static_cast<double>(n));
}

struct TopFactors {
    long k = 0;
    double cumsum = 0.0;
    double total = 0.0;
};

// Walks the absolute contributions from the largest down until `cap` factors are taken or
// they cover prop * total; never leaves exactly one factor out, since naming it costs no more
// than a line for "1 other factors".
inline TopFactors select_top_factors_kernel(std::vector<double> abs_vals, double prop, long cap) {
    std::sort(abs_vals.begin(), abs_vals.end(), [](double a, double b) { return a > b; });
    TopFactors out;
    const long p = static_cast<long>(abs_vals.size());
    for (double a : abs_vals) out.total += a;
    const double threshold = prop * out.total;
    for (long i = 0; i < p; ++i) {
        out.cumsum += abs_vals[i];
        ++out.k;
        if (out.k == cap || out.cumsum >= threshold) {
            if (p - out.k == 1) {
                out.cumsum += abs_vals[out.k];
                ++out.k;
            }
            return out;
        }
    }
    return out;
}

}  // namespace moltra
