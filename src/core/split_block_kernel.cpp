#include "core/split_block_kernel.hpp"

#include <cmath>

namespace moltra {

std::vector<double> split_unique_values(const double* values, long n) {
    std::vector<double> out;
    if (n <= 0) return out;
    out.push_back(values[0]);
    double last = values[0];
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

BlockFit fit_clipped_block(const ConstRowMap& Xb, const ConstVecMap& yb, double lo, double hi) {
    const long m = Xb.rows(), q = Xb.cols();
    const TurboResult res = turbosolve_kernel(Xb, yb, TurboOptions{});
    BlockFit out;
    out.pred = Xb * res.betas.tail(q);
    for (long r = 0; r < m; ++r) {
        double v = out.pred(r) + res.betas(0);
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        out.pred(r) = v;
    }
    out.betas = res.betas;
    out.notice = res.notice;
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

double block_sst(const ConstVecMap& y, double centre) {
    double s = 0.0, ss = 0.0;
    for (long r = 0; r < y.size(); ++r) {
        const double d = y(r) - centre;
        s += d;
        ss += d * d;
    }
    return split_fast_sst(static_cast<long>(y.size()), s, ss);
}

}  // namespace moltra
