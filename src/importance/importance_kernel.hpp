// Numeric work of the permutation importance engine that grows with rows and features: the
// deterministic perturbations, the perturbed prediction inputs, the per-feature scores and
// the standardization. Plain Eigen, no Python, safe to run without the GIL.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace moltra {

using ImpRowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstImpMap = Eigen::Map<const ImpRowMatrix>;
using ImpMap = Eigen::Map<ImpRowMatrix>;
using StridedColumn = Eigen::Map<const Eigen::VectorXd, 0, Eigen::InnerStride<>>;

// For the cyclic shift of ranks by n / 2: entry i is the row whose value row i receives.
// Values are ranked ascending with every NaN after the numbers; equal values keep their row
// order. Columns of fewer than two values map every row to itself.
std::vector<Eigen::Index> cyclic_rank_sources(const StridedColumn& col);

// Sign of every element, 0 for NaN (a missing value counts as not moved).
void nansign_kernel(const double* x, Eigen::Index n, double* out);

// The state one perturbation reads. `used_cols[k]` is the full-matrix position of used
// feature k. `perm` (n row indices) replaces the cyclic rank shift when given. `corr`
// (p x p, row-major) is read only when propagating; `mu` and `sigma` only when the working
// matrix is standardized.
struct PerturbationInput {
    ConstImpMap Z;
    ConstImpMap X_full;
    const std::vector<Eigen::Index>& used_cols;
    const Eigen::Index* perm = nullptr;
    const double* corr = nullptr;
    double corr_tol = 0.0;
    const double* mu = nullptr;
    const double* sigma = nullptr;
};

// Writes into `out` (n x p_orig) the full matrix with used feature j permuted, its change
// carried over to the features whose |correlation| with it exceeds the tolerance (when `corr`
// is given), every used column brought back to raw units, the other columns as stored.
void perturbed_full_matrix_kernel(const PerturbationInput& in, Eigen::Index j, ImpMap out);

enum class ImportanceMetric { mae, mse, rmse, unknown };

struct FeatureScore {
    double colour = 0.0;  // signed direction score
    double raw = 0.0;     // NaN when the metric is unknown
};

// Scores one feature from the perturbed and stored values of its full column c and the
// perturbed and baseline predictions. When `local` is given (and the metric known), writes
// the signed per-row scores to local[i * local_stride].
FeatureScore score_feature_kernel(const ConstImpMap& X_full_pert, const ConstImpMap& X_full,
                                  Eigen::Index c, const double* y_pred, const double* y_orig,
                                  ImportanceMetric metric, double* local,
                                  Eigen::Index local_stride);

// Column means and population standard deviations over the present (non-NaN) cells (0 replaced
// by 1), and the standardized matrix (value - mean) / sd, NaN where the cell is missing.
void standardize_kernel(const ConstImpMap& X, Eigen::VectorXd& mu, Eigen::VectorXd& sigma,
                        ImpRowMatrix& Z);

// Whether any |a[i] - b[i]| is strictly above tol (a NaN difference never is).
bool any_difference_above_kernel(const double* a, const double* b, Eigen::Index size, double tol);

}  // namespace moltra
