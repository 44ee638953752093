#include "core/split_search_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/split_block_kernel.hpp"

namespace moltra {

namespace {

// A child is at most two ranges of a feature's sorted row list.
struct Segments {
    const int32_t* a = nullptr;
    long na = 0;
    const int32_t* b = nullptr;
    long nb = 0;
    long size() const { return na + nb; }
    template <typename F>
    void for_each(F&& f) const {
        for (long i = 0; i < na; ++i) f(a[i]);
        for (long i = 0; i < nb; ++i) f(b[i]);
    }
};

struct ChildScore {
    double sse = 0.0;
    double r2 = 0.0;
};

// Node data prepared once. Every fit of the node (the parent's and every child's) is made on
// the node's standardised columns (NodeScaling) and on the target less the node's mean, with
// the node's ridge.
struct NodeData {
    long n = 0, p = 0, q = 0;
    NodeScaling sc;  // non-constant columns, their centres and scales, the ridge
    // n x (q + 2): per row the standardised columns, then y - cy, then the row's radius
    // (below), packed so that the walks touch one place per row.
    RowMatrix W;
    Eigen::VectorXd y, yc;
    double cy = 0.0;
    double lo = 0.0, hi = 0.0;
    // Each row's distance from the centre in the metric of the node's covariance S: any block
    // whose rows lie within radius d has |b.z| <= d * sqrt(b'Sb), a bound much tighter than the
    // box of column extremes when several slopes are active.
    bool has_radius = false;
    Eigen::MatrixXd S;
    const double* w(long r) const { return W.data() + r * (q + 2); }
};

// A child's running fit while rows join it: the factors L D L' of the augmented Gram matrix
// of [1, z, y - cy] over the child's rows, with the node's ridge on the k coefficients
// ([[G + lam I, g], [g', y'y]]), updated in O(k^2) per row (a positive rank-one update of the
// factors, which needs neither square roots nor a downdate since rows only join). A candidate
// then costs one unit triangular back substitution instead of a factorisation, and its error
// comes from D's last entry, y'y - g'(G + lam I)^-1 g, without the cancellation of
// y'y - 2b'g + b'Gb. Besides the factors: the
// row count, the target's sums (for the SST), the per-column extremes of z and y - cy (to
// bound predictions and to tell a constant target) and the largest radius. The walks are
// written for a compile-time column count QQ (or -1 when only known at run time), so that
// the small loops of the common narrow nodes unroll.
struct Chain {
    long D = 0, q = 0;
    std::vector<double> U;  // D x D row-major: U(j, i) = L(i, j) for i > j (unit diagonal)
    std::vector<double> d;
    double m = 0.0, sy = 0.0, syy = 0.0;
    std::vector<double> mn, mx;
    double ymn = INFINITY, ymx = -INFINITY;
    double rmax = 0.0;
    Chain(long q_, double lam)
        : D(q_ + 2), q(q_), U(D * D, 0.0), d(D, lam), mn(q_, INFINITY), mx(q_, -INFINITY) {
        d[D - 1] = 0.0;
    }
    template <int QQ>
    void add_row(const NodeData& nd, long r) {
        const long q = QQ >= 0 ? QQ : this->q;
        const long D = q + 2;
        double a[QQ >= 0 ? QQ + 2 : 64];
        std::vector<double> big;
        double* v = a;
        if (QQ < 0 && D > 64) {
            big.resize(D);
            v = big.data();
        }
        v[0] = 1.0;
        const double* z = nd.W.data() + r * D;
        for (long j = 0; j <= q; ++j) v[j + 1] = z[j];
        if (nd.has_radius) rmax = std::max(rmax, z[q + 1]);
        for (long j = 0; j < q; ++j) track_range(mn[j], mx[j], z[j]);
        track_range(ymn, ymx, z[q]);
        m += 1.0;
        sy += z[q];
        syy += z[q] * z[q];
        double w = 1.0;  // the weight of what is left of the row
        double* Up = U.data();
        for (long j = 0; j < D; ++j) {
            const double pj = v[j];
            if (pj == 0.0) continue;
            const double dbar = d[j] + w * pj * pj;
            const double beta = pj * w / dbar;
            w = d[j] * w / dbar;
            d[j] = dbar;
            double* Uj = Up + j * D;
            for (long i = j + 1; i < D; ++i) {
                v[i] -= pj * Uj[i];
                Uj[i] += beta * v[i];
            }
        }
    }
};

// The rows to watch for clipping while a walk goes on. A row's prediction under coefficients
// that differ from a reference by d moves by at most |d0| + r * sqrt(d'Sd) (r the row's
// covariance radius). The watch holds the rows of the child whose reference prediction lies
// within A + C r of the range's edges or beyond; the others cannot leave the range while
// |d0| <= A and sqrt(d'Sd) <= C. The child's coefficients change little between neighbouring
// thresholds, so one watch serves many candidates, and as the child grows along the walk only
// its new rows are examined.
struct WatchedRow {
    int32_t row;
    double slack;   // how far inside the range the reference prediction lies (< 0: outside)
    double radius;  // the row's covariance radius
};
struct ClipWatch {
    bool valid = false;
    std::vector<double> bref;
    double A = 0.0, C = 0.0;
    // The places of the walked feature's sorted list examined so far: the child's one or two
    // ranges.
    long alo = 0, ahi = 0, blo = 0, bhi = 0;
    std::vector<WatchedRow> rows;
};

double clip(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// Children are scored in groups of kLanes: each back substitution is small and a chain of
// dependent steps, so several advance side by side, one per lane. Every lane performs exactly
// the operations a lone child would.
constexpr int kLanes = 8;
// How far a clipping watch reaches, in units of the spread of its reference's predictions.
constexpr double kReach = 0.25;
constexpr long kAheadWatch = 16;

class Scorer {
   public:
    explicit Scorer(const NodeData& nd, bool refit) : nd_(nd), refit_(refit) {
        const long q = nd.q, k = q + 1, D = q + 2;
        R_.assign(D * D * kLanes, 0.0);
        mn_.assign(q * kLanes, 0.0);
        mx_.assign(q * kLanes, 0.0);
        b_.assign(k * kLanes, 0.0);
        d_.assign(k, 0.0);
        cf_.assign(k, 0.0);
    }

    // Least-squares fit of a block from its rows through the solver itself; `betas_out` gets
    // the coefficients in the data's own units.
    ChildScore refit(const Segments& s, Eigen::VectorXd* betas_out = nullptr,
                     SolveNotice* notice = nullptr) const {
        const long m = s.size(), q = nd_.q;
        RowMatrix Zb(m, q);
        Eigen::VectorXd yb(m);
        long i = 0;
        s.for_each([&](int32_t r) {
            yb(i) = nd_.y(r);
            Zb.row(i++) = nd_.W.row(r).head(q);
        });
        BlockFit fit = fit_block(Zb, yb, nd_.sc, nd_.cy, nd_.lo, nd_.hi);
        if (betas_out) *betas_out = std::move(fit.betas);
        if (notice) *notice = fit.notice;
        return ChildScore{fit.sse, fit.r2};
    }

    // The feature being walked: its sorted row list.
    void set_feature(const int32_t* list) { list_ = list; }

    // Queues the child whose running fit is C and whose rows are `s`; `watch`, when given, is
    // the walk's clipping watch. The score lands in *out at the latest by the next flush().
    template <int QQ>
    void push(const Chain& C, const Segments& s, ClipWatch* watch, ChildScore* out) {
        if (refit_) {
            *out = refit(s);
            return;
        }
        const long q = QQ >= 0 ? QQ : nd_.q, D = q + 2;
        if (q == 0) {
            *out = score_mean(C);
            return;
        }
        const int l = count_;
        double* R = R_.data();
        const double* c = C.U.data();
        // The unit diagonal of L is implied; its place holds D.
        for (long i = 0; i < D; ++i) {
            R[(i * D + i) * kLanes + l] = C.d[i];
            for (long j = i + 1; j < D; ++j) R[(i * D + j) * kLanes + l] = c[i * D + j];
        }
        for (long j = 0; j < q; ++j) {
            mn_[j * kLanes + l] = C.mn[j];
            mx_[j * kLanes + l] = C.mx[j];
        }
        yconst_[l] = constant_target(C.ymn, C.ymx);
        yval_[l] = C.ymn;
        sst_[l] = child_sst(static_cast<long>(C.m), C.sy, C.syy, C.ymn, C.ymx);
        rmax_[l] = C.rmax;
        seg_[l] = s;
        watch_[l] = watch;
        out_[l] = out;
        if (++count_ == kLanes) flush<QQ>();
    }

    // Scores every queued child, in the order they were queued.
    template <int QQ>
    void flush() {
        const int m = count_;
        if (m == 0) return;
        const long q = QQ >= 0 ? QQ : nd_.q, k = q + 1, yi = q + 1, D = q + 2;
        constexpr int W = kLanes;
        double* R = R_.data();
        // Idle lanes repeat the first one, so that they compute harmless numbers.
        for (int l = m; l < W; ++l) {
            for (long i = 0; i < D; ++i) {
                for (long j = i; j < D; ++j) R[(i * D + j) * W + l] = R[(i * D + j) * W];
            }
            for (long j = 0; j < q; ++j) {
                mn_[j * W + l] = mn_[j * W];
                mx_[j * W + l] = mx_[j * W];
            }
            rmax_[l] = rmax_[0];
        }
        // L(j, i) at r(i, j) for i < j, D(i) at r(i, i).
        auto r = [&](long i, long j) -> const double* { return R + (i * D + j) * W; };
        // Back substitution L_kk' b = L_yk' (the factor's last row); the penalised error is
        // D_yy = SSE + lam |b|^2.
        double* b = b_.data();
        double pen[W];
        for (int l = 0; l < W; ++l) pen[l] = 0.0;
        for (long i = k - 1; i >= 0; --i) {
            double t[W];
            const double* riy = r(i, yi);
            for (int l = 0; l < W; ++l) t[l] = riy[l];
            for (long u = i + 1; u < k; ++u) {
                const double* riu = r(i, u);
                for (int l = 0; l < W; ++l) t[l] -= riu[l] * b[u * W + l];
            }
            for (int l = 0; l < W; ++l) {
                b[i * W + l] = t[l];
                pen[l] += t[l] * t[l];
            }
        }
        double sse[W];
        const double* dyy = r(yi, yi);
        for (int l = 0; l < W; ++l) sse[l] = dyy[l] - nd_.sc.lam * pen[l];
        // A constant target a (centred) lies in the span of the intercept, so the fit misses it
        // only by the ridge's pull: b = a e0 - lam a w with w = M^-1 e0, and the residuals are
        // lam a X w, whose sum of squares lam^2 a^2 (w0 - lam |w|^2) is exact to the rounding
        // of that small quantity itself (the floor SST makes it decide the R^2).
        for (int l = 0; l < m; ++l) {
            if (!yconst_[l]) continue;
            double* w = cf_.data();
            for (long i = 0; i < k; ++i) {
                double t = i == 0 ? 1.0 : 0.0;
                for (long j = 0; j < i; ++j) t -= r(j, i)[l] * w[j];
                w[i] = t;
            }
            for (long i = 0; i < k; ++i) w[i] /= r(i, i)[l];
            double ww = 0.0;
            for (long i = k - 1; i >= 0; --i) {
                double t = w[i];
                for (long u = i + 1; u < k; ++u) t -= r(i, u)[l] * w[u];
                w[i] = t;
                ww += t * t;
            }
            const double la = nd_.sc.lam * yval_[l];
            sse[l] = std::max(0.0, la * la * (w[0] - nd_.sc.lam * ww));
        }
        // That error holds only when no prediction leaves the clipping range. The block's box of
        // column extremes bounds the predictions, and so does the covariance radius; rows are
        // visited only when neither keeps them inside the range.
        double plo[W], phi[W];
        bool boxnan[W];
        for (int l = 0; l < W; ++l) {
            plo[l] = phi[l] = b[l];
            boxnan[l] = false;
        }
        for (long j = 0; j < q; ++j) {
            for (int l = 0; l < W; ++l) {
                const double bj = b[(j + 1) * W + l];
                const double u = bj * mn_[j * W + l], v = bj * mx_[j * W + l];
                plo[l] += std::min(u, v);
                phi[l] += std::max(u, v);
                boxnan[l] = boxnan[l] || std::isnan(u) || std::isnan(v);
            }
        }
        double half[W];
        if (nd_.has_radius) quad_S<QQ>(b + W, W, half);
        for (int l = 0; l < m; ++l) {
            ChildScore& out = *out_[l];
            double lo = plo[l], hi = phi[l];
            if (boxnan[l]) lo = hi = NAN;
            if (nd_.has_radius && !std::isnan(lo)) {
                const double h = rmax_[l] * std::sqrt(std::max(0.0, half[l]));
                lo = std::max(lo, b[l] - h);
                hi = std::min(hi, b[l] + h);
            }
            double s_l = sse[l];
            if (inside(lo, hi)) {
                if (s_l < 0.0 && !std::isnan(s_l)) s_l = 0.0;  // rounding residue of a perfect fit
            } else {
                s_l = clipped_sse<QQ>(seg_[l], b, l, watch_[l], s_l, half[l]);
            }
            out.sse = s_l;
            out.r2 = 1.0 - s_l / sst_[l];
        }
        count_ = 0;
    }

   private:
    bool inside(double lo, double hi) const {
        return lo + nd_.cy >= nd_.lo && hi + nd_.cy <= nd_.hi;
    }

    // A child without non-constant columns: its mean.
    ChildScore score_mean(const Chain& C) const {
        const long n = static_cast<long>(C.m);
        ChildScore out;
        out.sse = constant_target(C.ymn, C.ymx)
                      ? 0.0
                      : std::max(0.0, C.syy - C.sy * C.sy / static_cast<double>(n));
        out.r2 = 1.0 - out.sse / child_sst(n, C.sy, C.syy, C.ymn, C.ymx);
        return out;
    }

    // The clipped error of lane l's coefficients when some prediction may leave the range:
    // the unclipped error (`sums`) corrected on the watched rows of the child, or, without a
    // watch or a radius, from all the child's rows.
    template <int QQ>
    double clipped_sse(const Segments& s, const double* b, int l, ClipWatch* watch, double sums,
                       double bSb) {
        if (!watch || !nd_.has_radius || !list_ || std::isnan(sums)) return visit<QQ>(s, b, l);
        const long q = QQ >= 0 ? QQ : nd_.q, k = q + 1;
        const long alo = s.a ? s.a - list_ : 0, ahi = alo + s.na;
        const long blo = s.b ? s.b - list_ : 0, bhi = blo + s.nb;
        double d0 = 0.0, se = 0.0;
        // A child only grows along its walk; a watch that holds rows outside it is renewed.
        bool fresh = watch->valid && alo <= watch->alo && ahi >= watch->ahi &&
                     blo <= watch->blo && bhi >= watch->bhi;
        if (fresh) {
            double* d = d_.data();
            for (long i = 0; i < k; ++i) d[i] = b[i * kLanes + l] - watch->bref[i];
            double e2;
            quad_S<QQ>(d + 1, 1, &e2);
            d0 = std::abs(d[0]);
            se = std::sqrt(std::max(0.0, e2));
            fresh = d0 <= watch->A && se <= watch->C;
        }
        if (fresh) {
            examine<QQ>(*watch, alo, watch->alo);
            examine<QQ>(*watch, watch->ahi, ahi);
            examine<QQ>(*watch, blo, watch->blo);
            examine<QQ>(*watch, watch->bhi, bhi);
        } else {
            renew<QQ>(*watch, b, l, bSb);
            examine<QQ>(*watch, alo, ahi);
            examine<QQ>(*watch, blo, bhi);
            d0 = se = 0.0;
        }
        watch->alo = alo;
        watch->ahi = ahi;
        watch->blo = blo;
        watch->bhi = bhi;
        // Only the watched rows whose slack lies within their reach can be clipped.
        const double* cf = lane_coefficients<QQ>(b, l);
        double corr = 0.0;
        for (const WatchedRow& w : watch->rows) {
            if (w.slack > d0 + w.radius * se) continue;
            const double* z = nd_.w(w.row);
            const double pr = prediction<QQ>(cf, z);
            const double p = nd_.cy + pr;
            if (p < nd_.lo || p > nd_.hi) {
                const double e = nd_.y(w.row) - clip(p, nd_.lo, nd_.hi), u = z[q] - pr;
                corr += e * e - u * u;
            }
        }
        const double base = sums < 0.0 ? 0.0 : sums;  // rounding residue of a perfect fit
        return base + corr;
    }

    // Lane l's coefficients become the watch's reference, with nothing examined yet. The reach
    // is a quarter of the spread sqrt(b'Sb) of their predictions over the node, and as much
    // again for a row of typical radius sqrt(q) (the radii's root mean square).
    template <int QQ>
    void renew(ClipWatch& w, const double* b, int l, double bSb) {
        const long q = QQ >= 0 ? QQ : nd_.q, k = q + 1;
        w.bref.resize(k);
        for (long i = 0; i < k; ++i) w.bref[i] = b[i * kLanes + l];
        const double spread = std::sqrt(std::max(0.0, bSb));
        w.A = kReach * spread;
        w.C = kReach * spread / std::sqrt(static_cast<double>(q));
        w.rows.clear();
        w.alo = w.ahi = w.blo = w.bhi = 0;
        w.valid = true;
    }

    // Adds the rows at places [from, to) of the walked list that the watch must hold.
    template <int QQ>
    void examine(ClipWatch& w, long from, long to) {
        const long q = QQ >= 0 ? QQ : nd_.q;
        const double lo = nd_.lo - nd_.cy, hi = nd_.hi - nd_.cy;
        for (long i = from; i < to; ++i) {
            if (i + kAheadWatch < to) {
                const char* a = reinterpret_cast<const char*>(nd_.w(list_[i + kAheadWatch]));
                __builtin_prefetch(a);
                __builtin_prefetch(a + (q + 2) * sizeof(double) - 1);
            }
            const int32_t r = list_[i];
            const double* z = nd_.w(r);
            const double pr = prediction<QQ>(w.bref.data(), z);
            // A prediction that is not a number is always looked at again.
            double slack = std::min(pr - lo, hi - pr);
            if (std::isnan(slack)) slack = -INFINITY;
            const double radius = z[q + 1];
            if (slack <= w.A + w.C * radius) w.rows.push_back({r, slack, radius});
        }
    }

    // The clipped error of lane l's coefficients over the child's rows.
    template <int QQ>
    double visit(const Segments& s, const double* b, int l) {
        const double* cf = lane_coefficients<QQ>(b, l);
        double sse = 0.0;
        s.for_each([&](int32_t r) {
            const double e = nd_.y(r) - clip(nd_.cy + prediction<QQ>(cf, nd_.w(r)), nd_.lo, nd_.hi);
            sse += e * e;
        });
        return sse;
    }

    // Lane l's coefficients, contiguous.
    template <int QQ>
    const double* lane_coefficients(const double* b, int l) {
        const long k = (QQ >= 0 ? QQ : nd_.q) + 1;
        for (long i = 0; i < k; ++i) cf_[i] = b[i * kLanes + l];
        return cf_.data();
    }

    // The centred prediction cf[0] + cf[1:].z of a row, in four partial sums so that the
    // products do not wait on one another.
    template <int QQ>
    double prediction(const double* cf, const double* z) const {
        const long q = QQ >= 0 ? QQ : nd_.q;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        long j = 0;
        for (; j + 4 <= q; j += 4) {
            s0 += cf[j + 1] * z[j];
            s1 += cf[j + 2] * z[j + 1];
            s2 += cf[j + 3] * z[j + 2];
            s3 += cf[j + 4] * z[j + 3];
        }
        for (; j < q; ++j) s0 += cf[j + 1] * z[j];
        return cf[0] + ((s0 + s1) + (s2 + s3));
    }

    // w'Sw for the node covariance S, per lane: w's entry j of lane l is w[j * stride + l].
    template <int QQ>
    void quad_S(const double* w, int stride, double* out) const {
        const long q = QQ >= 0 ? QQ : nd_.q;
        const double* S = nd_.S.data();
        double t[kLanes];
        for (int l = 0; l < stride; ++l) t[l] = 0.0;
        for (long i = 0; i < q; ++i) {
            double row[kLanes];
            for (int l = 0; l < stride; ++l) row[l] = 0.0;
            for (long j = i + 1; j < q; ++j) {
                const double sij = S[i * q + j];
                for (int l = 0; l < stride; ++l) row[l] += sij * w[j * stride + l];
            }
            const double sii = S[i * q + i];
            for (int l = 0; l < stride; ++l) {
                const double wi = w[i * stride + l];
                t[l] += wi * (sii * wi + 2.0 * row[l]);
            }
        }
        for (int l = 0; l < stride; ++l) out[l] = t[l];
    }

    const NodeData& nd_;
    bool refit_;
    const int32_t* list_ = nullptr;  // the walked feature's sorted list
    int count_ = 0;
    std::vector<double> R_, mn_, mx_, b_, d_, cf_, pref_;
    double rmax_[kLanes] = {};
    bool yconst_[kLanes] = {};  // the child's target is constant, at yval_ (centred)
    double yval_[kLanes] = {};
    double sst_[kLanes] = {};
    Segments seg_[kLanes];
    ClipWatch* watch_[kLanes] = {};
    ChildScore* out_[kLanes] = {};
};

NodeData prepare(const ConstRowMap& data, const SplitSearchOptions& o) {
    NodeData nd;
    nd.n = data.rows();
    nd.p = data.cols() - 1;
    const long n = nd.n, p = nd.p;
    // The filled value of a cell, read where it is needed so that no filled copy is made.
    std::vector<double> fill(p, NAN);
    if (o.fill) {
        for (size_t t = 0; t < o.fill_cols.size(); ++t) fill[o.fill_cols[t]] = o.fill_vals[t];
    }
    auto cell = [&](long r, long j) {
        const double x = data(r, j);
        return std::isnan(x) ? fill[j] : x;
    };
    nd.sc = scale_node(n, p, cell, nd.W, 2);
    nd.q = static_cast<long>(nd.sc.nc.size());
    const long q = nd.q;
    const auto Z = nd.W.leftCols(q);
    nd.has_radius = false;
    if (q > 0 && Z.allFinite()) {
        nd.S = (Z.transpose() * Z) / static_cast<double>(n);
        Eigen::LLT<Eigen::MatrixXd> llt(nd.S);
        if (llt.info() == Eigen::Success) {
            Eigen::VectorXd w(q);
            for (long r = 0; r < n; ++r) {
                w = Z.row(r).transpose();
                llt.matrixL().solveInPlace(w);
                // A hair of slack covers the rounding of the triangular solve.
                nd.W(r, q + 1) = w.norm() * (1.0 + 1e-12);
            }
            nd.has_radius = true;
        }
    }
    if (!nd.has_radius) nd.W.col(q + 1).setZero();
    nd.y = data.col(p);
    nd.cy = n ? nd.y.mean() : 0.0;
    if (!std::isfinite(nd.cy)) nd.cy = 0.0;
    nd.yc = nd.y.array() - nd.cy;
    nd.W.col(q) = nd.yc;
    nd.lo = o.y_lo;
    nd.hi = o.y_hi;
    return nd;
}

// The walks visit rows in another feature's order, so their data is fetched ahead.
constexpr long kAhead = 16;
inline void prefetch_row(const NodeData& nd, int32_t r) {
    const char* a = reinterpret_cast<const char*>(nd.w(r));
    __builtin_prefetch(a);
    __builtin_prefetch(a + (nd.q + 2) * sizeof(double) - 1);
}

struct Candidate {
    int type;
    long k;  // threshold index (types 2 and 3)
    double sse_l, r2_l, sse_r, r2_r;
};

// Every feature's candidates in order, recording the best into `res` (QQ as for Chain).
template <int QQ>
void search_features(const ConstRowMap& data, const std::vector<std::vector<int32_t>>& sorted_node,
                     const SplitSearchOptions& o, const NodeData& nd, Scorer& scorer,
                     double sse_parent, SplitSearchResult& res, long& best_feature, int& best_type,
                     long& best_pos) {
    const long n = data.rows(), p = data.cols() - 1;
    const long min_samples = p + 1;
    const long q = nd.q;
    double best = -INFINITY;
    std::vector<char> seen(n);
    std::vector<double> uvals;
    std::vector<long> pos;
    std::vector<Candidate> cands;

    for (long j = 0; j < p; ++j) {
        const std::vector<int32_t>& L = sorted_node[j];
        if (static_cast<long>(L.size()) != n) {
            throw std::invalid_argument("sorted row list of feature " + std::to_string(j) +
                                        " does not hold the node's rows");
        }
        // Check the order the walk relies on: a permutation, ascending, missing last.
        std::fill(seen.begin(), seen.end(), 0);
        long n_present = 0;
        bool in_missing = false;
        double prev = -INFINITY;
        uvals.clear();
        for (long i = 0; i < n; ++i) {
            const int32_t r = L[i];
            if (i + kAhead < n) {
                const int32_t ra = L[i + kAhead];
                if (ra >= 0 && ra < n) __builtin_prefetch(data.data() + ra * (p + 1) + j);
            }
            if (r < 0 || r >= n || seen[r]) {
                throw std::invalid_argument("sorted row list of feature " + std::to_string(j) +
                                            " is not a permutation of the node's rows");
            }
            seen[r] = 1;
            const double x = data(r, j);
            if (std::isnan(x)) {
                in_missing = true;
                continue;
            }
            if (in_missing || x < prev) {
                throw std::invalid_argument("sorted row list of feature " + std::to_string(j) +
                                            " does not order the column ascending, missing last");
            }
            if (uvals.empty() || x != prev) uvals.push_back(x);
            prev = x;
            ++n_present;
        }
        const long n_miss = n - n_present;
        if (n_present == 0) continue;  // all missing: no candidate
        const long num_unique = static_cast<long>(uvals.size()) + (n_miss > 0 ? 1 : 0);
        if (num_unique <= 1) continue;
        const bool categorical =
            !o.is_categorical.empty() && o.is_categorical[static_cast<size_t>(j)];
        if (!categorical && split_should_skip(num_unique, p, o)) {
            size_t w = 0;
            for (size_t i = 0; i < uvals.size(); i += 2) uvals[w++] = uvals[i];
            uvals.resize(w);
        }
        const long K = static_cast<long>(uvals.size()) - 1;
        std::vector<double> thr(std::max(K, 0L));
        pos.assign(std::max(K, 0L), 0);
        {
            long ptr = 0;
            for (long k = 0; k < K; ++k) {
                thr[k] = (uvals[k] + uvals[k + 1]) / 2.0;
                while (ptr < n_present && data(L[ptr], j) <= thr[k]) ++ptr;
                pos[k] = ptr;
            }
        }
        // Which thresholds each walk scores: both children above p + 1 rows, and the walk
        // ends once the right child is too small.
        auto scored = [&](long shift) {
            std::vector<char> f(std::max(K, 0L), 0);
            for (long k = 0; k < K; ++k) {
                const long nl = pos[k] + shift, nr = n - nl;
                if (nl > min_samples && nr > min_samples) {
                    f[k] = 1;
                } else if (nr <= min_samples) {
                    break;
                }
            }
            return f;
        };
        const std::vector<char> sc2 = scored(0);
        const std::vector<char> sc3 = n_miss > 0 ? scored(n_miss) : std::vector<char>(K, 0);
        const bool sc1 = n_miss > 0 && n_miss > min_samples && n_present > min_samples;

        std::vector<ChildScore> l2(K), r2(K), l3(K), r3(K);
        ChildScore l1, r1;
        const int32_t* Lp = L.data();
        const int32_t* Lm = L.data() + n_present;
        scorer.set_feature(L.data());
        // Each kind of child has its own running fit: the type-2 left and type-3 right
        // children hold present rows only, the other two also the missing rows, whose fit
        // starts theirs (and is the missingness split's left child).
        const bool any2 = std::find(sc2.begin(), sc2.end(), 1) != sc2.end();
        const bool any3 = std::find(sc3.begin(), sc3.end(), 1) != sc3.end();
        Chain miss(q, nd.sc.lam);
        if (n_miss > 0) {
            for (long i = n_present; i < n; ++i) miss.template add_row<QQ>(nd, L[i]);
        }
        // Forward: rows enter the left children in ascending order.
        long at = 0;
        {
            Chain left2(q, nd.sc.lam), left3 = miss;
            ClipWatch c2, c3;
            for (long k = 0; k < K; ++k) {
                if (!sc2[k] && !sc3[k]) continue;
                for (; at < pos[k]; ++at) {
                    if (at + kAhead < n) prefetch_row(nd, L[at + kAhead]);
                    if (any2) left2.template add_row<QQ>(nd, L[at]);
                    if (any3) left3.template add_row<QQ>(nd, L[at]);
                }
                if (sc2[k]) {
                    scorer.template push<QQ>(left2, Segments{Lp, pos[k], nullptr, 0}, &c2,
                                             &l2[k]);
                }
                if (sc3[k]) {
                    scorer.template push<QQ>(left3, Segments{Lp, pos[k], Lm, n_miss}, &c3,
                                             &l3[k]);
                }
            }
            scorer.template flush<QQ>();
        }
        // Backward: the right children's present rows join from the top.
        Chain right2 = miss, right3(q, nd.sc.lam);
        at = n_present;
        ClipWatch c2r, c3r;
        for (long k = K - 1; k >= 0; --k) {
            if (!sc2[k] && !sc3[k]) continue;
            for (; at > pos[k]; --at) {
                if (at > kAhead) prefetch_row(nd, L[at - 1 - kAhead]);
                if (any2) right2.template add_row<QQ>(nd, L[at - 1]);
                if (any3 || sc1) right3.template add_row<QQ>(nd, L[at - 1]);
            }
            if (sc2[k]) {
                scorer.template push<QQ>(right2, Segments{Lp + pos[k], n - pos[k], nullptr, 0},
                                         &c2r, &r2[k]);
            }
            if (sc3[k]) {
                scorer.template push<QQ>(
                    right3, Segments{Lp + pos[k], n_present - pos[k], nullptr, 0}, &c3r, &r3[k]);
            }
        }
        scorer.template flush<QQ>();
        if (sc1) {
            for (; at > 0; --at) right3.template add_row<QQ>(nd, L[at - 1]);
            scorer.template push<QQ>(miss, Segments{Lm, n_miss, nullptr, 0}, nullptr, &l1);
            scorer.template push<QQ>(right3, Segments{Lp, n_present, nullptr, 0}, nullptr, &r1);
            scorer.template flush<QQ>();
        }

        cands.clear();
        if (sc1) cands.push_back({1, -1, l1.sse, l1.r2, r1.sse, r1.r2});
        for (long k = 0; k < K; ++k) {
            if (sc2[k]) cands.push_back({2, k, l2[k].sse, l2[k].r2, r2[k].sse, r2[k].r2});
        }
        for (long k = 0; k < K; ++k) {
            if (sc3[k]) cands.push_back({3, k, l3[k].sse, l3[k].r2, r3[k].sse, r3[k].r2});
        }
        bool stop = false;
        for (const Candidate& cd : cands) {
            const double red = sse_parent - (cd.sse_l + cd.sse_r);
            if (red > best) {
                best = red;
                res.found = true;
                res.split_type = cd.type;
                res.feature_index = j;
                res.threshold = cd.type == 1 ? 12321.0 : thr[cd.k];
                res.SSE_red = red;
                res.R2_left = cd.r2_l;
                res.R2_right = cd.r2_r;
                best_feature = j;
                best_type = cd.type;
                best_pos = cd.type == 1 ? 0 : pos[cd.k];
            }
            // min() of the two values as Python takes it: the first unless the second is less.
            const double m = cd.r2_r < cd.r2_l ? cd.r2_r : cd.r2_l;
            if (m > o.stoppingR2) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
}

}  // namespace

bool split_should_skip(long num_unique_vals, long num_features, const SplitSearchOptions& o) {
    const double u = static_cast<double>(num_unique_vals);
    const double up = u * static_cast<double>(num_features);
    if (o.inCV) return num_unique_vals > 10;
    const double scale = std::pow(2.0, o.curr_depth);
    if (o.curr_depth == 0 || (o.has_max_depth && o.curr_depth + 1.0 == o.max_depth)) {
        return u > 250.0 / scale && up > 1000.0 / scale;
    }
    return u > 25.0 / scale && up > 100.0 / scale;
}

std::vector<std::vector<int32_t>> narrow_sorted_index(const std::vector<const int64_t*>& sorted_ref,
                                                      long n_ref, const int64_t* row_indices,
                                                      long n) {
    std::vector<int32_t> local(n_ref, -1);
    for (long k = 0; k < n; ++k) {
        const int64_t r = row_indices[k];
        if (r < 0 || r >= n_ref)
            throw std::out_of_range("row index out of range of the reference set");
        local[r] = static_cast<int32_t>(k);
    }
    std::vector<std::vector<int32_t>> out(sorted_ref.size());
    for (size_t j = 0; j < sorted_ref.size(); ++j) {
        auto& v = out[j];
        v.reserve(n);
        for (long i = 0; i < n_ref; ++i) {
            const int64_t r = sorted_ref[j][i];
            if (r < 0 || r >= n_ref)
                throw std::out_of_range("sorted index out of range of the reference set");
            if (local[r] >= 0) v.push_back(local[r]);
        }
    }
    return out;
}

void split_sorted_index(const std::vector<std::vector<int32_t>>& sorted_node,
                        const std::vector<char>& goes_left,
                        std::vector<std::vector<int32_t>>& sorted_left,
                        std::vector<std::vector<int32_t>>& sorted_right) {
    const long n = static_cast<long>(goes_left.size());
    std::vector<int32_t> child_pos(n);
    int32_t nl = 0, nr = 0;
    for (long r = 0; r < n; ++r) child_pos[r] = goes_left[r] ? nl++ : nr++;
    sorted_left.assign(sorted_node.size(), {});
    sorted_right.assign(sorted_node.size(), {});
    for (size_t j = 0; j < sorted_node.size(); ++j) {
        sorted_left[j].reserve(nl);
        sorted_right[j].reserve(nr);
        for (int32_t r : sorted_node[j]) {
            (goes_left[r] ? sorted_left[j] : sorted_right[j]).push_back(child_pos[r]);
        }
    }
}

SplitSearchResult split_search_kernel(const ConstRowMap& data,
                                      const std::vector<std::vector<int32_t>>& sorted_node,
                                      const SplitSearchOptions& o) {
    SplitSearchResult res;
    const long n = data.rows(), p = data.cols() - 1;
    if (p < 1 || n < 2 * p + 4) return res;  // no candidate can leave both children big enough
    if (static_cast<long>(sorted_node.size()) != p) {
        throw std::invalid_argument("one sorted row list per feature is needed");
    }

    const NodeData nd = prepare(data, o);
    Scorer scorer(nd, o.refit_each_candidate);
    const long q = nd.q;

    // The parent's fit does not depend on the candidate: once per node, from its rows.
    std::vector<int32_t> all(n);
    for (long r = 0; r < n; ++r) all[r] = static_cast<int32_t>(r);
    const ChildScore parent =
        scorer.refit(Segments{all.data(), n, nullptr, 0}, &res.betas, &res.parent_notice);
    const double sse_parent = parent.sse;

    long best_feature = -1, best_pos = 0;
    int best_type = 0;
    switch (q) {
#define MOLTRA_SEARCH_CASE(Q)                                                               \
    case Q:                                                                                 \
        search_features<Q>(data, sorted_node, o, nd, scorer, sse_parent, res, best_feature, \
                           best_type, best_pos);                                            \
        break;
        MOLTRA_SEARCH_CASE(1)
        MOLTRA_SEARCH_CASE(2)
        MOLTRA_SEARCH_CASE(3)
        MOLTRA_SEARCH_CASE(4)
        MOLTRA_SEARCH_CASE(5)
        MOLTRA_SEARCH_CASE(6)
        MOLTRA_SEARCH_CASE(7)
        MOLTRA_SEARCH_CASE(8)
        MOLTRA_SEARCH_CASE(9)
        MOLTRA_SEARCH_CASE(10)
        MOLTRA_SEARCH_CASE(11)
        MOLTRA_SEARCH_CASE(12)
#undef MOLTRA_SEARCH_CASE
        default:
            search_features<-1>(data, sorted_node, o, nd, scorer, sse_parent, res, best_feature,
                                best_type, best_pos);
    }

    if (res.found) {
        res.goes_left.assign(n, 0);
        const std::vector<int32_t>& L = sorted_node[best_feature];
        for (long i = 0; i < n; ++i) {
            const bool missing = std::isnan(data(L[i], best_feature));
            bool left;
            if (best_type == 1) {
                left = missing;
            } else if (missing) {
                left = best_type == 3;
            } else {
                left = i < best_pos;
            }
            res.goes_left[L[i]] = left ? 1 : 0;
        }
    }
    return res;
}

}  // namespace moltra
