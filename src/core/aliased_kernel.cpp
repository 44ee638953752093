/*
 * Separates the listed columns into independent ones and ones that are, within a tolerance, linear
 * combinations of columns kept earlier plus a constant. Columns are centred and orthogonalised in
 * the order of `cols`, so of two equivalent columns the earlier is kept. Each aliased column's
 * coefficients are then turned into an intercept and weights on the original scale.
 */
#include "core/aliased_kernel.hpp"

namespace moltra {

Aliasing aliased_columns(const ConstRowMap& X, const std::vector<Eigen::Index>& cols,
                         double tol) {
    Aliasing out;
    const Eigen::Index n = X.rows();
    const auto k = static_cast<Eigen::Index>(cols.size());
    Eigen::MatrixXd Q(n, k);                          // orthonormal basis of the kept columns
    Eigen::MatrixXd R = Eigen::MatrixXd::Zero(k, k);  // centred kept columns = Q R
    std::vector<double> kept_means;
    std::vector<double> aliased_means;
    std::vector<Eigen::VectorXd> on_kept;  // an aliased column's coefficients on the kept so far
    Eigen::Index r = 0;
    for (Eigen::Index j = 0; j < k; ++j) {
        Eigen::VectorXd v = X.col(cols[static_cast<size_t>(j)]);
        const double mean = v.mean();
        v.array() -= mean;
        const double spread = v.norm();
        Eigen::VectorXd h = Eigen::VectorXd::Zero(r);
        // The second pass removes what rounding left after the first; h sums both, so it still
        // describes the whole projection.
        for (int pass = 0; pass < 2 && r > 0; ++pass) {
            const Eigen::VectorXd g = Q.leftCols(r).transpose() * v;
            v.noalias() -= Q.leftCols(r) * g;
            h += g;
        }
        const double rest = v.norm();
        // The test is relative to the column's own spread, so units do not matter. A constant
        // column has spread 0 and counts as aliased.
        if (rest <= tol * spread) {
            out.aliased.push_back(cols[static_cast<size_t>(j)]);
            aliased_means.push_back(mean);
            on_kept.push_back(r > 0 ? Eigen::VectorXd(
                                          R.topLeftCorner(r, r).triangularView<Eigen::Upper>().solve(h))
                                    : Eigen::VectorXd());
        } else {
            Q.col(r) = v / rest;
            R.col(r).head(r) = h;
            R(r, r) = rest;
            kept_means.push_back(mean);
            out.kept.push_back(cols[static_cast<size_t>(j)]);
            ++r;
        }
    }
    const auto n_aliased = static_cast<Eigen::Index>(out.aliased.size());
    out.combination = Eigen::MatrixXd::Zero(r + 1, n_aliased);
    for (Eigen::Index a = 0; a < n_aliased; ++a) {
        const Eigen::VectorXd& c = on_kept[static_cast<size_t>(a)];
        // Undoes the centring: for 2x + 3 with x averaging 5, the mean 13 less 2 * 5 gives 3.
        double icpt = aliased_means[static_cast<size_t>(a)];
        // Columns kept after this one have no coefficient here; their rows stay zero.
        for (Eigen::Index i = 0; i < c.size(); ++i) {
            out.combination(1 + i, a) = c(i);
            icpt -= c(i) * kept_means[static_cast<size_t>(i)];
        }
        out.combination(0, a) = icpt;
    }
    return out;
}

}  // namespace moltra
