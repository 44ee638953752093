/*
 * Fits a child's rows by ridge least squares in the node's standardised coordinates and scores the
 * result. standardise_block maps raw cells into those coordinates; fit_block takes rows already
 * mapped, solves for the centred target, clips the predictions and converts the coefficients back
 * to data units. Its R² and block_sst both go through child_sst, so a constant target yields the
 * floor.
 */
#include "core/split_block_kernel.hpp"

#include <cmath>

namespace moltra {

std::vector<double> split_unique_values(const double* values, long n) {
    std::vector<double> out;
    if (n <= 0) return out;
    out.push_back(values[0]);
    double last = values[0];
    // Starts false even when values[0] is missing, so {NaN, NaN, NaN} gives {NaN, NaN}, while {1,
    // 1, 2, NaN, NaN} gives {1, 2, NaN}.
    bool missing_kept = false;  // a missing value kept after the first position
    for (long i = 1; i < n; ++i) {
        const double v = values[i];
        bool keep;
        if (std::isnan(v)) {
            keep = !missing_kept;
            missing_kept = missing_kept || keep;
        } else {
            keep = !(v == last);
        }
        if (keep) {
            out.push_back(v);
            last = v;
        }
    }
    return out;
}

RowMatrix standardise_block(const ConstRowMap& X, const NodeScaling& ns) {
    const long m = X.rows(), q = static_cast<long>(ns.nc.size());
    RowMatrix Z(m, q);
    for (long t = 0; t < q; ++t) {
        const long j = ns.nc[static_cast<size_t>(t)];
        for (long r = 0; r < m; ++r) Z(r, t) = (X(r, j) - ns.c(t)) / ns.s(t);
    }
    return Z;
}

BlockFit fit_block(const ConstRowRef& Zb, const Eigen::Ref<const Eigen::VectorXd>& yb,
                   const NodeScaling& ns, double cy, double lo, double hi) {
    const long m = Zb.rows(), q = Zb.cols();
    Eigen::VectorXd ycb(m);
    double sc = 0.0, ssc = 0.0, ymn = INFINITY, ymx = -INFINITY;
    for (long r = 0; r < m; ++r) {
        ycb(r) = yb(r) - cy;
        sc += ycb(r);
        ssc += ycb(r) * ycb(r);
        track_range(ymn, ymx, ycb(r));
    }
    BlockFit out;
    // betas has one entry here even when q > 0; the other branch gives q + 1.
    if (m <= 1 || q == 0) {
        const double mean = m > 0 ? yb.mean() : cy;
        out.sse = (yb.array() - mean).square().sum();
        out.pred = Eigen::VectorXd::Constant(m, mean);
        out.betas = Eigen::VectorXd::Constant(1, mean);
    } else {
        TurboOptions opts;
        opts.ridge = RidgeMode::Value;
        opts.ridge_value = ns.lam;
        const TurboResult res = turbosolve_kernel(Zb, ConstVecMap(ycb.data(), m), opts);
        out.pred = Zb * res.betas.tail(q);
        double sse = 0.0;
        for (long r = 0; r < m; ++r) {
            // The bounds are in the target's units, so cy is added back before clipping. sse
            // measures the clipped predictions, while betas describe the unclipped line.
            double v = out.pred(r) + res.betas(0) + cy;
            if (v < lo) v = lo;
            if (v > hi) v = hi;
            out.pred(r) = v;
            const double e = yb(r) - v;
            sse += e * e;
        }
        out.sse = sse;
        // Back to the data's units: slope b / s, intercept less the centres' share.
        out.betas.resize(q + 1);
        out.betas.tail(q) = res.betas.tail(q).cwiseQuotient(ns.s);
        // With b = 6, s = 2, c = 5, a solver intercept of 0 and cy = 10, the slope is 3 and the
        // intercept 10 - 15 = -5; x = 7 gives 16 either way.
        out.betas(0) = res.betas(0) + cy - ns.c.dot(out.betas.tail(q));
        out.notice = res.notice;
    }
    out.r2 = 1.0 - out.sse / child_sst(m, sc, ssc, ymn, ymx, split_sst_floor(lo, hi));
    return out;
}

double block_sse(const ConstVecMap& y, const ConstVecMap& pred) {
    double sse = 0.0;
    for (long r = 0; r < y.size(); ++r) {
        const double e = y(r) - pred(r);
        sse += e * e;
    }
    return sse;
}

double block_sst(const ConstVecMap& y, double centre, double floor) {
    double s = 0.0, ss = 0.0, ymn = INFINITY, ymx = -INFINITY;
    for (long r = 0; r < y.size(); ++r) {
        // Shifting by centre leaves the total unchanged but keeps s * s / n small against ss,
        // which limits cancellation.
        const double d = y(r) - centre;
        s += d;
        ss += d * d;
        track_range(ymn, ymx, d);
    }
    return child_sst(static_cast<long>(y.size()), s, ss, ymn, ymx, floor);
}

}  // namespace moltra
