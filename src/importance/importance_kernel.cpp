/*
 * Perturbs one feature at a time and scores the effect on the predictions. standardize_kernel
 * yields the working matrix Z with the mu and sigma that perturbed_full_matrix_kernel needs to
 * return to raw units; that kernel takes its row order from the caller or from
 * cyclic_rank_sources. The predictions on the perturbed matrix then go to score_feature_kernel,
 * which compares them with the baseline. Missing cells stay NaN, and each kernel settles whether
 * they count as not moved or propagate.
 */
#include "importance/importance_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace moltra {

using Eigen::Index;

std::vector<Index> cyclic_rank_sources(const StridedColumn& col) {
    const Index n = col.size();
    std::vector<Index> sources(static_cast<size_t>(n));
    std::iota(sources.begin(), sources.end(), Index{0});
    if (n < 2) return sources;
    // For the values 30, 10, 20, 40 the shift is 2: row 0 has rank 2, which wraps to rank 0, so it
    // receives the 10 of row 1, while row 1 receives the 30 of row 0.
    const Index k = n / 2;
    std::vector<Index> sorted_idx(sources);
    // NaN sorts after every number; a stable sort keeps equal values in row order.
    std::stable_sort(sorted_idx.begin(), sorted_idx.end(), [&col](Index a, Index b) {
        const double va = col[a], vb = col[b];
        // Two NaNs must compare as equal, or the ordering would break what stable_sort requires.
        if (std::isnan(va)) return false;
        return std::isnan(vb) || va < vb;
    });
    std::vector<Index> ranks(static_cast<size_t>(n));
    // Inverts sorted_idx, so that a row's rank can be looked up directly.
    for (Index q = 0; q < n; ++q) ranks[static_cast<size_t>(sorted_idx[static_cast<size_t>(q)])] = q;
    for (Index i = 0; i < n; ++i) {
        sources[static_cast<size_t>(i)] =
            sorted_idx[static_cast<size_t>((ranks[static_cast<size_t>(i)] + k) % n)];
    }
    return sources;
}

void nansign_kernel(const double* x, Index n, double* out) {
    for (Index i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = std::isnan(v) ? 0.0 : (v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0));
    }
}

namespace {

// Unlike nansign_kernel, keeps NaN, so an unknown move gives an unknown local score.
double plain_sign(double v) {
    if (std::isnan(v)) return v;
    return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
}

}  // namespace

void perturbed_full_matrix_kernel(const PerturbationInput& in, Index j, ImpMap out) {
    const Index n = in.Z.rows();
    const Index p = in.Z.cols();
    // Copying everything first leaves the unused columns as stored; the loop below overwrites the
    // used ones only.
    out = in.X_full;

    // The permuted column j in working units.
    Eigen::VectorXd pert_j(n);
    if (in.perm != nullptr) {
        for (Index i = 0; i < n; ++i) pert_j[i] = in.Z(in.perm[i], j);
    } else {
        // Z is row-major, so column j starts at offset j and its next value lies p doubles further
        // on.
        StridedColumn col(in.Z.data() + j, n, Eigen::InnerStride<>(p));
        const std::vector<Index> src = cyclic_rank_sources(col);
        for (Index i = 0; i < n; ++i) pert_j[i] = in.Z(src[static_cast<size_t>(i)], j);
    }

    for (Index k = 0; k < p; ++k) {
        const Index c = in.used_cols[static_cast<size_t>(k)];
        double rho = 0.0;
        bool shifted = false;
        if (k != j && in.corr != nullptr) {
            rho = in.corr[j * p + k];
            // A NaN correlation fails the comparison and never propagates.
            shifted = std::abs(rho) > in.corr_tol;
        }
        // With a correlation of 0.8 and a displacement of 1.5 in j, a shifted column moves by 1.2
        // in working units. The displacement is measured against the unpermuted column in Z.
        for (Index i = 0; i < n; ++i) {
            double z;
            if (k == j) {
                z = pert_j[i];
            } else if (shifted && !std::isnan(pert_j[i] - in.Z(i, j))) {
                // A row whose displacement of j is unknown (a missing cell on either side)
                // carries nothing over.
                z = in.Z(i, k) + rho * (pert_j[i] - in.Z(i, j));
            } else {
                z = in.Z(i, k);
            }
            out(i, c) = in.sigma != nullptr ? z * in.sigma[k] + in.mu[k] : z;
        }
    }
}

FeatureScore score_feature_kernel(const ConstImpMap& X_full_pert, const ConstImpMap& X_full,
                                  Index c, const double* y_pred, const double* y_orig,
                                  ImportanceMetric metric, double* local, Index local_stride) {
    const Index n = X_full.rows();
    Eigen::VectorXd diff_y(n), diff_x(n), sign_dx(n);
    for (Index i = 0; i < n; ++i) {
        diff_y[i] = y_pred[i] - y_orig[i];
        diff_x[i] = X_full_pert(i, c) - X_full(i, c);
    }
    nansign_kernel(diff_x.data(), n, sign_dx.data());

    Index zeros = 0;
    double dot = 0.0;
    for (Index i = 0; i < n; ++i) {
        // A row with a missing cell on either side has sign 0 and so counts as not moved.
        if (sign_dx[i] == 0.0) ++zeros;
        dot += sign_dx[i] * diff_y[i];
    }
    FeatureScore score;
    const double prop_zeros = static_cast<double>(zeros) / static_cast<double>(n);
    const double prop_nonzeros = 1.0 - prop_zeros;
    if (prop_zeros < 1.0) {
        // Rounded as the product is, so one more than the moved rows at times.
        const double n_active = std::ceil(static_cast<double>(n) * prop_nonzeros);
        score.colour = dot / prop_nonzeros / n_active;
    }
    if (metric == ImportanceMetric::unknown) {
        score.raw = std::nan("");
        return score;
    }

    double total = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double d = diff_y[i];
        const double inst = metric == ImportanceMetric::mae ? std::abs(d) : d * d;
        total += inst;
        // Positive when the prediction moved the same way as the feature, negative when it moved
        // the other way.
        if (local != nullptr) local[i * local_stride] = inst * plain_sign(diff_x[i] * d);
    }
    const double mean = total / static_cast<double>(n);
    score.raw = metric == ImportanceMetric::rmse ? std::sqrt(mean) : mean;
    return score;
}

void standardize_kernel(const ConstImpMap& X, Eigen::VectorXd& mu, Eigen::VectorXd& sigma,
                        ImpRowMatrix& Z) {
    const Index n = X.rows(), p = X.cols();
    // Over the cells present in each column: a missing cell stays missing in Z and leaves the
    // column's other cells on the common scale.
    mu = Eigen::VectorXd::Zero(p);
    sigma = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd count = Eigen::VectorXd::Zero(p);
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < p; ++k) {
            if (std::isnan(X(i, k))) continue;
            mu[k] += X(i, k);
            count[k] += 1.0;
        }
    }
    // A column without a single present cell gets a NaN mean and, below, a deviation of 1.
    for (Index k = 0; k < p; ++k) mu[k] = count[k] > 0 ? mu[k] / count[k] : std::nan("");
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < p; ++k) {
            if (!std::isnan(X(i, k))) sigma[k] += (X(i, k) - mu[k]) * (X(i, k) - mu[k]);
        }
    }
    for (Index k = 0; k < p; ++k) {
        sigma[k] = count[k] > 0 ? std::sqrt(sigma[k] / count[k]) : 0.0;
        // Without this, a constant column would be divided 0 by 0 and turn into NaN instead of
        // zeros.
        if (sigma[k] == 0.0) sigma[k] = 1.0;
    }
    Z.resize(n, p);
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < p; ++k) Z(i, k) = (X(i, k) - mu[k]) / sigma[k];
    }
}

bool any_difference_above_kernel(const double* a, const double* b, Index size, double tol) {
    for (Index i = 0; i < size; ++i) {
        if (std::abs(a[i] - b[i]) > tol) return true;
    }
    return false;
}

}  // namespace moltra
