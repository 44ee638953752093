#include "core/split_search_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace moltra {

namespace {

constexpr double kRidgeScale = 1e-12;  // the solver's automatic ridge scale
constexpr double kSSTFloor = 1e-09;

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
// the filled non-constant columns standardised by the node's means and standard deviations,
// with one ridge for the node: the solver's automatic ridge of the parent on those columns.
// A ridge sized on raw columns would act differently on a column given in other units, so the
// tree would depend on them; on standardised columns it is negligible for every column alike.
struct NodeData {
    long n = 0, p = 0, q = 0;
    std::vector<long> nc;
    // n x (q + 2): per row the standardised columns, then y - cy, then the row's radius
    // (below), packed so that the walks touch one place per row.
    RowMatrix W;
    Eigen::VectorXd y, yc;
    Eigen::VectorXd c, s;  // column centres and scales
    double lam = 0.0;      // the node's ridge
    double cy = 0.0;
    double lo = 0.0, hi = 0.0;
    // Each row's distance from the centre in the metric of the node's covariance S: any block
    // whose rows lie within radius d has |b.z| <= d * sqrt(b'Sb), a bound much tighter than the
    // box of column extremes when several slopes are active.
    bool has_radius = false;
    Eigen::VectorXd radius;
    Eigen::MatrixXd S;
    const double* w(long r) const { return W.data() + r * (q + 2); }
};

// Running sums of the outer products of [1, z, y - cy] (upper triangle) with the per-column
// extremes of z and of y - cy, enough to fit a block, to bound its predictions and to tell a
// constant target. The walks are written for
// a compile-time column count QQ (or -1 when only known at run time), so that the small loops
// of the common narrow nodes unroll.
struct Acc {
    long D = 0, q = 0;
    std::vector<double> g, mn, mx;
    double ymn = INFINITY, ymx = -INFINITY;
    double rmax = 0.0;
    explicit Acc(long q_ = 0)
        : D(q_ + 2), q(q_), g(D * D, 0.0), mn(q_, INFINITY), mx(q_, -INFINITY) {}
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
        track_range(ymn, ymx, z[q]);
        double* gd = g.data();
        for (long i = 0; i < D; ++i) {
            double* gi = gd + i * D;
            const double vi = v[i];
            for (long j = i; j < D; ++j) gi[j] += vi * v[j];
        }
        double* pmn = mn.data();
        double* pmx = mx.data();
        for (long j = 0; j < q; ++j) track_range(pmn[j], pmx[j], z[j]);
    }
    // NaN must stick, so that no test on the range can pass on a block holding one.
    static void track_range(double& lo, double& hi, double x) {
        if (std::isnan(x)) {
            lo = hi = NAN;
        } else if (!std::isnan(lo)) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
    static void merge_range(double& lo, double& hi, double lo2, double hi2) {
        if (std::isnan(lo) || std::isnan(lo2)) {
            lo = hi = NAN;
        } else {
            lo = std::min(lo, lo2);
            hi = std::max(hi, hi2);
        }
    }
};

// The rows to watch for clipping while a walk goes on. Predictions of reference coefficients
// are taken over every node row; a row whose prediction keeps a distance tau inside the range
// cannot leave it under coefficients within tau of the reference (intercept shift plus the
// radius bound on the slopes' change). The child's coefficients change little between
// neighbouring thresholds, so the same few watched rows serve many candidates.
struct ClipWatch {
    bool valid = false;
    std::vector<double> bref;
    double tau = 0.0;
    std::vector<int32_t> rows;
    long debt = 0;  // rows visited since the watch went stale
};

double clip(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// One-pass total sum of squares on the centred target, with its floor.
double fast_sst(long n, double s, double ss) {
    if (n <= 1) return kSSTFloor;
    const double sst = ss - s * s / static_cast<double>(n);
    return sst > 0.0 ? sst : kSSTFloor;
}

// A block's total sum of squares from its sums and the range of its target: a constant target
// has none, whatever residue the one-pass form leaves.
bool constant_target(double ymn, double ymx) { return ymn == ymx; }
double child_sst(long n, double s, double ss, double ymn, double ymx) {
    return constant_target(ymn, ymx) ? kSSTFloor : fast_sst(n, s, ss);
}

// Children are scored in groups of kLanes: each fit is small (a dozen coefficients), and its
// factorisation is a chain of dependent steps, so several fits advance side by side, one per
// lane. Every lane performs exactly the operations a lone fit would.
constexpr int kLanes = 8;

class Scorer {
   public:
    explicit Scorer(const NodeData& nd, bool refit) : nd_(nd), refit_(refit) {
        const long q = nd.q, k = q + 1, D = q + 2;
        G_.assign(D * D * kLanes, 0.0);
        mn_.assign(q * kLanes, 0.0);
        mx_.assign(q * kLanes, 0.0);
        L_.assign(k * k * kLanes, 0.0);
        b_.assign(k * kLanes, 0.0);
        d_.assign(k, 0.0);
    }

    // Least-squares fit of a block from its rows through the solver itself; `betas_out` gets
    // the coefficients in the data's own units.
    ChildScore refit(const Segments& s, Eigen::VectorXd* betas_out = nullptr,
                     SolveNotice* notice = nullptr) const {
        const long m = s.size(), q = nd_.q;
        Eigen::VectorXd yb(m);
        double sc = 0.0, ssc = 0.0, ymn = INFINITY, ymx = -INFINITY;
        {
            long i = 0;
            s.for_each([&](int32_t r) {
                yb(i++) = nd_.y(r);
                sc += nd_.yc(r);
                ssc += nd_.yc(r) * nd_.yc(r);
                Acc::track_range(ymn, ymx, nd_.yc(r));
            });
        }
        ChildScore out;
        double sse = 0.0;
        if (m <= 1 || q == 0) {
            const double mean = yb.mean();
            sse = (yb.array() - mean).square().sum();
            if (betas_out) *betas_out = Eigen::VectorXd::Constant(1, mean);
        } else {
            RowMatrix Xb(m, q);
            long i = 0;
            s.for_each([&](int32_t r) { Xb.row(i++) = nd_.W.row(r).head(q); });
            TurboOptions opts;
            opts.ridge = RidgeMode::Value;
            opts.ridge_value = nd_.lam;
            TurboResult res =
                turbosolve_kernel(ConstRowMap(Xb.data(), m, q), ConstVecMap(yb.data(), m), opts);
            Eigen::VectorXd pred = Xb * res.betas.tail(q);
            for (long r = 0; r < m; ++r) {
                const double e = yb(r) - clip(pred(r) + res.betas(0), nd_.lo, nd_.hi);
                sse += e * e;
            }
            if (betas_out) {
                // Back to the data's units: slope b / s, intercept less the centres' share.
                Eigen::VectorXd& b = *betas_out;
                b.resize(q + 1);
                b.tail(q) = res.betas.tail(q).cwiseQuotient(nd_.s);
                b(0) = res.betas(0) - nd_.c.dot(b.tail(q));
            }
            if (notice) *notice = res.notice;
        }
        out.sse = sse;
        out.r2 = 1.0 - sse / child_sst(m, sc, ssc, ymn, ymx);
        return out;
    }

    // The feature being walked: its sorted row list and the place of each row in that list.
    void set_feature(const int32_t* list, const int32_t* rank) {
        list_ = list;
        rank_ = rank;
    }

    // Queues the child whose sums are A (+ B when given) and whose rows are `s`; `watch`, when
    // given, is the walk's clipping watch. The score lands in *out at the latest by the next
    // flush().
    template <int QQ>
    void push(const Acc& A, const Acc* B, const Segments& s, ClipWatch* watch, ChildScore* out) {
        if (refit_) {
            *out = refit(s);
            return;
        }
        const long q = QQ >= 0 ? QQ : nd_.q, D = q + 2;
        if (q == 0) {
            *out = score_mean(A, B);
            return;
        }
        const int l = count_;
        double* G = G_.data();
        const double* a = A.g.data();
        if (B) {
            const double* bb = B->g.data();
            for (long i = 0; i < D; ++i) {
                for (long j = i; j < D; ++j)
                    G[(i * D + j) * kLanes + l] = a[i * D + j] + bb[i * D + j];
            }
        } else {
            for (long i = 0; i < D; ++i) {
                for (long j = i; j < D; ++j) G[(i * D + j) * kLanes + l] = a[i * D + j];
            }
        }
        for (long j = 0; j < q; ++j) {
            double lo = A.mn[j], hi = A.mx[j];
            if (B) Acc::merge_range(lo, hi, B->mn[j], B->mx[j]);
            mn_[j * kLanes + l] = lo;
            mx_[j * kLanes + l] = hi;
        }
        double ylo = A.ymn, yhi = A.ymx;
        if (B) Acc::merge_range(ylo, yhi, B->ymn, B->ymx);
        yconst_[l] = constant_target(ylo, yhi);
        yval_[l] = ylo;
        rmax_[l] = B ? std::max(A.rmax, B->rmax) : A.rmax;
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
        double* G = G_.data();
        // Idle lanes repeat the first one, so that they compute harmless numbers.
        for (int l = m; l < W; ++l) {
            for (long i = 0; i < D; ++i) {
                for (long j = i; j < D; ++j) G[(i * D + j) * W + l] = G[(i * D + j) * W];
            }
            for (long j = 0; j < q; ++j) {
                mn_[j * W + l] = mn_[j * W];
                mx_[j * W + l] = mx_[j * W];
            }
            rmax_[l] = rmax_[0];
        }
        auto g = [&](long i, long j) -> const double* { return G + (i * D + j) * W; };  // i <= j
        double sst[W];
        for (int l = 0; l < W; ++l) {
            const long nl = static_cast<long>(g(0, 0)[l]);
            sst[l] = yconst_[l] ? kSSTFloor : fast_sst(nl, g(0, yi)[l], g(yi, yi)[l]);
        }
        // The node's ridge on every standardised coefficient; the target's centre enters the
        // right-hand side through the intercept's penalty.
        const double lam = nd_.lam;
        // Row-wise Cholesky factor of the penalised matrix M = L L', M's entry (i, j), j <= i,
        // formed where it is first needed; a pivot that is not positive sends the child to a
        // refit.
        double* Lm = L_.data();
        auto Lp = [&](long i, long j) { return Lm + (i * k + j) * W; };
        double inv[64 * W];
        std::vector<double> inv_big;
        double* iv = inv;
        if (k > 64) {
            inv_big.assign(k * W, 0.0);
            iv = inv_big.data();
        }
        bool ok[W];
        for (int l = 0; l < W; ++l) ok[l] = true;
        for (long i = 0; i < k; ++i) {
            for (long j = 0; j <= i; ++j) {
                double t[W];
                const double* gji = g(j, i);
                if (j == i) {
                    for (int l = 0; l < W; ++l) t[l] = gji[l] + lam;
                } else {
                    for (int l = 0; l < W; ++l) t[l] = gji[l];
                }
                const double* li = Lp(i, 0);
                const double* lj = Lp(j, 0);
                for (long u = 0; u < j; ++u) {
                    for (int l = 0; l < W; ++l) t[l] -= li[u * W + l] * lj[u * W + l];
                }
                double* out = Lp(i, j);
                if (j < i) {
                    for (int l = 0; l < W; ++l) out[l] = t[l] * iv[j * W + l];
                } else {
                    for (int l = 0; l < W; ++l) {
                        const bool pos = !(t[l] <= 0.0);
                        ok[l] = ok[l] && pos;
                        out[l] = std::sqrt(pos ? t[l] : 1.0);
                        iv[i * W + l] = 1.0 / out[l];
                    }
                }
            }
        }
        // Forward and back substitution; the right-hand side is the block's X'y with the
        // intercept's penalty on the target's centre.
        double* b = b_.data();
        const double cy = nd_.cy;
        for (long i = 0; i < k; ++i) {
            double t[W];
            const double* giy = g(i, yi);
            if (i == 0) {
                for (int l = 0; l < W; ++l) t[l] = giy[l] - cy * lam;
            } else {
                for (int l = 0; l < W; ++l) t[l] = giy[l];
            }
            const double* li = Lp(i, 0);
            for (long u = 0; u < i; ++u) {
                for (int l = 0; l < W; ++l) t[l] -= li[u * W + l] * b[u * W + l];
            }
            for (int l = 0; l < W; ++l) b[i * W + l] = t[l] * iv[i * W + l];
        }
        for (long i = k - 1; i >= 0; --i) {
            double t[W];
            for (int l = 0; l < W; ++l) t[l] = b[i * W + l];
            for (long u = i + 1; u < k; ++u) {
                const double* lu = Lp(u, i);
                for (int l = 0; l < W; ++l) t[l] -= lu[l] * b[u * W + l];
            }
            for (int l = 0; l < W; ++l) b[i * W + l] = t[l] * iv[i * W + l];
        }
        // SSE = y'y' - 2 b'g + b'G b, with G the unpenalised block.
        double sse[W], bg[W], bGb[W];
        for (int l = 0; l < W; ++l) bg[l] = bGb[l] = 0.0;
        for (long i = 0; i < k; ++i) {
            double row[W];
            for (int l = 0; l < W; ++l) row[l] = 0.0;
            for (long j = i + 1; j < k; ++j) {
                const double* gij = g(i, j);
                for (int l = 0; l < W; ++l) row[l] += gij[l] * b[j * W + l];
            }
            const double* gii = g(i, i);
            const double* giy = g(i, yi);
            for (int l = 0; l < W; ++l) {
                const double bi = b[i * W + l];
                bg[l] += bi * giy[l];
                bGb[l] += bi * (gii[l] * bi + 2.0 * row[l]);
            }
        }
        const double* gyy = g(yi, yi);
        for (int l = 0; l < W; ++l) sse[l] = gyy[l] - 2.0 * bg[l] + bGb[l];
        // The sums hold only when no prediction leaves the clipping range. The block's box of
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
            if (!ok[l]) {
                out = refit(seg_[l]);
                continue;
            }
            double lo = plo[l], hi = phi[l];
            if (boxnan[l]) lo = hi = NAN;
            if (nd_.has_radius && !std::isnan(lo)) {
                const double h = rmax_[l] * std::sqrt(std::max(0.0, half[l]));
                lo = std::max(lo, b[l] - h);
                hi = std::min(hi, b[l] + h);
            }
            double s_l = sse[l];
            if (yconst_[l]) {
                // A constant target is fitted all but exactly, and its SST is the floor, so the
                // sums' rounding residue would decide its R^2: its residuals are summed instead.
                s_l = visit<QQ>(seg_[l], b, l);
            } else if (inside(lo, hi)) {
                if (s_l < 0.0 && !std::isnan(s_l)) s_l = 0.0;  // rounding residue of a perfect fit
            } else {
                s_l = clipped_sse<QQ>(seg_[l], b, l, watch_[l], s_l, half[l]);
            }
            out.sse = s_l;
            out.r2 = 1.0 - s_l / sst[l];
        }
        count_ = 0;
    }

   private:
    bool inside(double lo, double hi) const {
        return lo + nd_.cy >= nd_.lo && hi + nd_.cy <= nd_.hi;
    }

    // A child without non-constant columns: its mean.
    ChildScore score_mean(const Acc& A, const Acc* B) const {
        const long yi = 1, D = 2;
        const double n = A.g[0] + (B ? B->g[0] : 0.0);
        const double Sy = A.g[yi] + (B ? B->g[yi] : 0.0);
        const double Syy = A.g[yi * D + yi] + (B ? B->g[yi * D + yi] : 0.0);
        double ylo = A.ymn, yhi = A.ymx;
        if (B) Acc::merge_range(ylo, yhi, B->ymn, B->ymx);
        ChildScore out;
        out.sse = constant_target(ylo, yhi) ? 0.0 : std::max(0.0, Syy - Sy * Sy / n);
        out.r2 = 1.0 - out.sse / child_sst(static_cast<long>(n), Sy, Syy, ylo, yhi);
        return out;
    }

    // The clipped error of lane l's coefficients when some prediction may leave the range:
    // the error from the sums (`sums`) corrected on the watched rows of the child, or, for a
    // small child or without a radius, from all the child's rows.
    template <int QQ>
    double clipped_sse(const Segments& s, const double* b, int l, ClipWatch* watch, double sums,
                       double bSb) {
        if (!watch || !nd_.has_radius || !rank_ || std::isnan(sums)) return visit<QQ>(s, b, l);
        const long q = QQ >= 0 ? QQ : nd_.q, k = q + 1;
        bool fresh = false;
        if (watch->valid) {
            double* d = d_.data();
            for (long i = 0; i < k; ++i) d[i] = b[i * kLanes + l] - watch->bref[i];
            double e2;
            quad_S<QQ>(d + 1, 1, &e2);
            const double shift = std::abs(d[0]) + rmax_[l] * std::sqrt(std::max(0.0, e2));
            fresh = shift <= watch->tau;
        }
        if (!fresh) {
            // A new watch costs a pass over the node, so children are visited instead until
            // those visits have cost as much.
            if (watch->debt + s.size() < nd_.n) {
                watch->debt += s.size();
                return visit<QQ>(s, b, l);
            }
            renew<QQ>(*watch, b, l, bSb);
            watch->debt = 0;
        }
        const long a1 = s.a ? s.a - list_ : 0, a2 = s.b ? s.b - list_ : 0;
        double corr = 0.0;
        for (const int32_t r : watch->rows) {
            const long rk = rank_[r];
            if (!((rk >= a1 && rk < a1 + s.na) || (rk >= a2 && rk < a2 + s.nb))) continue;
            const double* z = nd_.w(r);
            double pr = b[l];
            for (long j = 0; j < q; ++j) pr += b[(j + 1) * kLanes + l] * z[j];
            const double p = nd_.cy + pr;
            if (p < nd_.lo || p > nd_.hi) {
                const double e = nd_.y(r) - clip(p, nd_.lo, nd_.hi), u = z[q] - pr;
                corr += e * e - u * u;
            }
        }
        const double base = sums < 0.0 ? 0.0 : sums;  // rounding residue of a perfect fit
        return base + corr;
    }

    // Lane l's coefficients become the watch's reference; tau is half the spread sqrt(b'Sb)
    // of their predictions over the node.
    template <int QQ>
    void renew(ClipWatch& w, const double* b, int l, double bSb) {
        const long q = QQ >= 0 ? QQ : nd_.q, k = q + 1;
        w.bref.resize(k);
        for (long i = 0; i < k; ++i) w.bref[i] = b[i * kLanes + l];
        w.tau = 0.5 * std::sqrt(std::max(0.0, bSb));
        const double lo = nd_.lo - nd_.cy + w.tau, hi = nd_.hi - nd_.cy - w.tau;
        w.rows.clear();
        for (long r = 0; r < nd_.n; ++r) {
            const double* z = nd_.w(r);
            double pr = w.bref[0];
            for (long j = 0; j < q; ++j) pr += w.bref[j + 1] * z[j];
            if (!(pr >= lo && pr <= hi)) w.rows.push_back(static_cast<int32_t>(r));
        }
        w.valid = true;
    }

    // The clipped error of lane l's coefficients over the child's rows.
    template <int QQ>
    double visit(const Segments& s, const double* b, int l) const {
        const long q = QQ >= 0 ? QQ : nd_.q;
        double sse = 0.0;
        s.for_each([&](int32_t r) {
            const double* z = nd_.w(r);
            double pr = b[l];
            for (long j = 0; j < q; ++j) pr += b[(j + 1) * kLanes + l] * z[j];
            const double e = nd_.y(r) - clip(nd_.cy + pr, nd_.lo, nd_.hi);
            sse += e * e;
        });
        return sse;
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
    const int32_t* list_ = nullptr;  // the walked feature's sorted list, and each row's place in it
    const int32_t* rank_ = nullptr;
    int count_ = 0;
    std::vector<double> G_, mn_, mx_, L_, b_, d_;
    double rmax_[kLanes] = {};
    bool yconst_[kLanes] = {};  // the child's target is constant, at yval_ (centred)
    double yval_[kLanes] = {};
    Segments seg_[kLanes];
    ClipWatch* watch_[kLanes] = {};
    ChildScore* out_[kLanes] = {};
};

NodeData prepare(const ConstRowMap& data, const SplitSearchOptions& o) {
    NodeData nd;
    nd.n = data.rows();
    nd.p = data.cols() - 1;
    const long n = nd.n, p = nd.p;
    RowMatrix Xf = data.leftCols(p);
    if (o.fill) {
        for (size_t t = 0; t < o.fill_cols.size(); ++t) {
            const long j = o.fill_cols[t];
            const double v = o.fill_vals[t];
            for (long r = 0; r < n; ++r) {
                if (std::isnan(Xf(r, j))) Xf(r, j) = v;
            }
        }
    }
    // Non-constant columns of the node's filled matrix; a NaN differs from everything.
    for (long j = 0; j < p; ++j) {
        for (long r = 1; r < n; ++r) {
            if (Xf(r, j) != Xf(0, j)) {
                nd.nc.push_back(j);
                break;
            }
        }
    }
    nd.q = static_cast<long>(nd.nc.size());
    const long q = nd.q;
    // Centres and scales over the present cells (a NaN left by the filling stays NaN).
    nd.c = Eigen::VectorXd::Zero(q);
    nd.s = Eigen::VectorXd::Ones(q);
    RowMatrix Z(n, q);
    for (long t = 0; t < q; ++t) {
        const long j = nd.nc[t];
        double sum = 0.0;
        long cnt = 0;
        for (long r = 0; r < n; ++r) {
            const double x = Xf(r, j);
            if (std::isfinite(x)) {
                sum += x;
                ++cnt;
            }
        }
        const double c = cnt ? sum / static_cast<double>(cnt) : 0.0;
        double ss = 0.0;
        for (long r = 0; r < n; ++r) {
            const double x = Xf(r, j);
            if (std::isfinite(x)) ss += (x - c) * (x - c);
        }
        const double sd = cnt ? std::sqrt(ss / static_cast<double>(cnt)) : 0.0;
        nd.c(t) = c;
        if (sd > 0.0 && std::isfinite(sd)) nd.s(t) = sd;
        for (long r = 0; r < n; ++r) Z(r, t) = (Xf(r, j) - c) / nd.s(t);
    }
    // The solver's automatic ridge of the parent on the standardised columns.
    nd.lam = kRidgeScale * (static_cast<double>(n) + Z.squaredNorm()) / static_cast<double>(q + 1);
    if (q > 0 && Z.allFinite()) {
        nd.S = (Z.transpose() * Z) / static_cast<double>(n);
        Eigen::LLT<Eigen::MatrixXd> llt(nd.S);
        if (llt.info() == Eigen::Success) {
            nd.radius.resize(n);
            Eigen::VectorXd w(q);
            for (long r = 0; r < n; ++r) {
                w = Z.row(r).transpose();
                llt.matrixL().solveInPlace(w);
                // A hair of slack covers the rounding of the triangular solve.
                nd.radius(r) = w.norm() * (1.0 + 1e-12);
            }
            nd.has_radius = true;
        }
    }
    nd.y = data.col(p);
    nd.cy = n ? nd.y.mean() : 0.0;
    if (!std::isfinite(nd.cy)) nd.cy = 0.0;
    nd.yc = nd.y.array() - nd.cy;
    nd.W.resize(n, q + 2);
    nd.W.leftCols(q) = Z;
    nd.W.col(q) = nd.yc;
    if (nd.has_radius) {
        nd.W.col(q + 1) = nd.radius;
    } else {
        nd.W.col(q + 1).setZero();
    }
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

// Every feature's candidates in order, recording the best into `res` (QQ as for Acc).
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
    std::vector<int32_t> rank(n);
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
        for (long i = 0; i < n; ++i) rank[L[i]] = static_cast<int32_t>(i);
        scorer.set_feature(L.data(), rank.data());
        Acc miss(q), run(q);
        const Acc* has_miss = n_miss > 0 ? &miss : nullptr;
        if (n_miss > 0) {
            for (long i = n_present; i < n; ++i) miss.template add_row<QQ>(nd, L[i]);
        }
        // Forward: rows enter the left child in ascending order.
        long at = 0;
        ClipWatch c2, c3;
        for (long k = 0; k < K; ++k) {
            if (!sc2[k] && !sc3[k]) continue;
            for (; at < pos[k]; ++at) {
                if (at + kAhead < n) prefetch_row(nd, L[at + kAhead]);
                run.template add_row<QQ>(nd, L[at]);
            }
            if (sc2[k]) {
                scorer.template push<QQ>(run, nullptr, Segments{Lp, pos[k], nullptr, 0}, &c2,
                                         &l2[k]);
            }
            if (sc3[k]) {
                scorer.template push<QQ>(run, has_miss, Segments{Lp, pos[k], Lm, n_miss}, &c3,
                                         &l3[k]);
            }
        }
        scorer.template flush<QQ>();
        // Backward: the right child's present rows, accumulated from the top.
        run = Acc(q);
        at = n_present;
        ClipWatch c2r, c3r;
        for (long k = K - 1; k >= 0; --k) {
            if (!sc2[k] && !sc3[k]) continue;
            for (; at > pos[k]; --at) {
                if (at > kAhead) prefetch_row(nd, L[at - 1 - kAhead]);
                run.template add_row<QQ>(nd, L[at - 1]);
            }
            if (sc2[k]) {
                scorer.template push<QQ>(
                    run, has_miss, Segments{Lp + pos[k], n - pos[k], nullptr, 0}, &c2r, &r2[k]);
            }
            if (sc3[k]) {
                scorer.template push<QQ>(run, nullptr,
                                         Segments{Lp + pos[k], n_present - pos[k], nullptr, 0},
                                         &c3r, &r3[k]);
            }
        }
        scorer.template flush<QQ>();
        if (sc1) {
            for (; at > 0; --at) run.template add_row<QQ>(nd, L[at - 1]);
            scorer.template push<QQ>(miss, nullptr, Segments{Lm, n_miss, nullptr, 0}, nullptr, &l1);
            scorer.template push<QQ>(run, nullptr, Segments{Lp, n_present, nullptr, 0}, nullptr,
                                     &r1);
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
