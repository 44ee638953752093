/*
 * Summarises a node's rows in plain loops over doubles, holding no state between calls. The
 * spreads come from one sorted copy of the target, which yields the range, the distinct count and
 * the median split together. The feature ranking runs in two stages: `target_correlations_kernel`
 * gives a vector with undefined entries set to 0, and `top_correlation_kernel` scans it, so the
 * scan meets no NaN.
 */
#include "core/leaf_stats_kernel.hpp"

#include <algorithm>
#include <cmath>

namespace moltra {

namespace {

// Standard deviation with `ddof` degrees of freedom removed (NaN when nothing is left).
double std_dev(const double* first, Eigen::Index count, int ddof) {
    Eigen::Map<const Eigen::VectorXd> v(first, count);
    const double mean = v.mean();
    const double ss = (v.array() - mean).square().sum();
    return std::sqrt(ss / static_cast<double>(count - ddof));
}

}  // namespace

LeafSigmas leaf_sigmas_kernel(const Eigen::Ref<const Eigen::VectorXd>& y) {
    const Eigen::Index n = y.size();
    std::vector<double> sorted(y.data(), y.data() + n);
    std::sort(sorted.begin(), sorted.end());
    LeafSigmas out{0.0, 0.0, sorted.front(), sorted.back()};

    Eigen::Index distinct = 1;
    // Counting stops at 4, since the code below asks only whether there are fewer than that.
    for (Eigen::Index i = 1; i < n && distinct < 4; ++i) {
        if (sorted[i] != sorted[i - 1]) ++distinct;
    }
    // For 1, 1, 2, 2 there are two distinct values, and both spreads become the population
    // deviation 0.5.
    if (distinct < 4) {
        out.sigma_low = out.sigma_high = std_dev(y.data(), n, 0);
        return out;
    }
    const double median =
        n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    // Sorted order: the low part is a prefix, the high part the rest.
    const Eigen::Index n_low =
        std::lower_bound(sorted.begin(), sorted.end(), median) - sorted.begin();
    // For 1, 2, 3, 10 the median is 2.5, so both parts have two values: the low spread is that of
    // 1 and 2 (about 0.71), the high one that of 3 and 10 (about 4.95).
    const Eigen::Index n_high = n - n_low;
    if (n_low > 1 && n_high > 1) {
        out.sigma_low = std_dev(sorted.data(), n_low, 1);
        out.sigma_high = std_dev(sorted.data() + n_low, n_high, 1);
    } else {
        // Ties at the median can empty a side: 1, 2, 2, 2, 2, 3, 4 has median 2 and one value
        // below it, too few for a sample deviation.
        out.sigma_low = out.sigma_high = std_dev(y.data(), n, 1);
    }
    return out;
}

std::vector<Eigen::Index> non_constant_cols_kernel(const ConstStridedMap& X) {
    const Eigen::Index n = X.rows(), p = X.cols();
    std::vector<Eigen::Index> cols;
    if (n <= 1) {
        for (Eigen::Index j = 0; j < p; ++j) cols.push_back(j);
        return cols;
    }
    std::vector<char> varies(static_cast<size_t>(p), 0);
    // The strides tell which neighbours are adjacent in memory; both branches give the same flags.
    if (X.outerStride() >= X.innerStride()) {
        // Row by row, following the storage order.
        for (Eigen::Index i = 1; i < n; ++i) {
            for (Eigen::Index j = 0; j < p; ++j) {
                if (!(X(i, j) == X(0, j))) varies[j] = 1;
            }
        }
    } else {
        // Column by column (a table's columns): a column is done at its first differing row.
        for (Eigen::Index j = 0; j < p; ++j) {
            for (Eigen::Index i = 1; i < n && !varies[j]; ++i) {
                if (!(X(i, j) == X(0, j))) varies[j] = 1;
            }
        }
    }
    for (Eigen::Index j = 0; j < p; ++j) {
        if (varies[j]) cols.push_back(j);
    }
    return cols;
}

Eigen::VectorXd target_correlations_kernel(const ConstRowMap& ds) {
    const Eigen::Index n = ds.rows(), k = ds.cols();
    const Eigen::Index p = k > 0 ? k - 1 : 0;
    Eigen::VectorXd corr = Eigen::VectorXd::Zero(p);
    if (n < 2 || p == 0) return corr;

    const Eigen::RowVectorXd mean = ds.colwise().mean();
    Eigen::VectorXd sxx = Eigen::VectorXd::Zero(k);
    Eigen::VectorXd sxy = Eigen::VectorXd::Zero(p);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double dy = ds(i, p) - mean[p];
        for (Eigen::Index j = 0; j < k; ++j) {
            // At j = p this equals dy, so sxx[p] collects the target's own sum of squares.
            const double dx = ds(i, j) - mean[j];
            sxx[j] += dx * dx;
            if (j < p) sxy[j] += dx * dy;
        }
    }
    // An exactly constant column has no correlation, even when its mean is not exact.
    std::vector<char> constant(static_cast<size_t>(k), 1);
    for (Eigen::Index i = 1; i < n; ++i) {
        for (Eigen::Index j = 0; j < k; ++j) {
            if (ds(i, j) != ds(0, j)) constant[j] = 0;
        }
    }
    // Leaving here keeps a constant target from reaching the division by sd_y; the result stays
    // all zeros.
    if (constant[p]) return corr;
    const double dof = static_cast<double>(n - 1);
    const double sd_y = std::sqrt(sxx[p] / dof);
    for (Eigen::Index j = 0; j < p; ++j) {
        if (constant[j]) continue;
        // Same order of operations as corrcoef: covariance over each standard deviation.
        double c = sxy[j] / dof / sd_y / std::sqrt(sxx[j] / dof);
        // A NaN becomes 0 so that it cannot upset the later comparisons, and the clamp removes
        // rounding excess just beyond 1 or -1.
        if (std::isnan(c)) c = 0.0;
        corr[j] = std::clamp(c, -1.0, 1.0);
    }
    return corr;
}

TopCorrelation top_correlation_kernel(const ConstRowMap& ds) {
    const Eigen::VectorXd corr = target_correlations_kernel(ds);
    TopCorrelation best;
    for (Eigen::Index j = 0; j < corr.size(); ++j) {
        // The first column is taken even at correlation 0, so a feature is found whenever there is
        // one. Correlations 0.4, -0.7, 0.7 give feature 1 with -0.7.
        if (best.feature < 0 || std::abs(corr[j]) > std::abs(best.correlation)) {
            best.feature = j;
            best.correlation = corr[j];
        }
    }
    return best;
}

}  // namespace moltra
