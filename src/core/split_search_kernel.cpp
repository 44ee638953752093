#include "core/split_search_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace moltra {

namespace {

constexpr double kRidgeScale = 1e-12;  // the solver's automatic ridge, as split scoring uses it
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

// Node data prepared once: filled non-constant columns, raw and centred on the node means.
struct NodeData {
    long n = 0, p = 0, q = 0;
    std::vector<long> nc;
    RowMatrix Xnc;  // n x q, filled, raw units
    RowMatrix Z;    // n x q, Xnc minus the column centres
    Eigen::VectorXd y, yc;
    Eigen::VectorXd c;  // column centres
    double cy = 0.0;
    double lo = 0.0, hi = 0.0;
    // Each row's distance from the centre in the metric of the node's covariance S: any block
    // whose rows lie within radius d has |b.z| <= d * sqrt(b'Sb), a bound much tighter than the
    // box of column extremes when several slopes are active.
    bool has_radius = false;
    Eigen::VectorXd radius;
    Eigen::MatrixXd S;
};

// Running sums of the outer products of [1, z, y - cy] (upper triangle) with the per-column
// extremes of z, enough to fit a block and to bound its predictions.
struct Acc {
    long D = 0, q = 0;
    std::vector<double> g, mn, mx;
    double rmax = 0.0;
    explicit Acc(long q_ = 0) : D(q_ + 2), q(q_), g(D * D, 0.0), mn(q_, INFINITY), mx(q_, -INFINITY) {}
    void add_row(const NodeData& nd, long r) {
        double a[64];
        std::vector<double> big;
        double* v = a;
        if (D > 64) {
            big.resize(D);
            v = big.data();
        }
        v[0] = 1.0;
        const double* z = nd.Z.data() + r * q;
        for (long j = 0; j < q; ++j) v[j + 1] = z[j];
        v[D - 1] = nd.yc(r);
        if (nd.has_radius) rmax = std::max(rmax, nd.radius(r));
        for (long i = 0; i < D; ++i) {
            double* gi = g.data() + i * D;
            const double vi = v[i];
            for (long j = i; j < D; ++j) gi[j] += vi * v[j];
        }
        for (long j = 0; j < q; ++j) {
            // NaN must stick, so the bound test cannot pass on a block holding one.
            const double x = z[j];
            if (std::isnan(x)) {
                mn[j] = mx[j] = NAN;
            } else if (!std::isnan(mn[j])) {
                mn[j] = std::min(mn[j], x);
                mx[j] = std::max(mx[j], x);
            }
        }
    }
    void set_sum(const Acc& A, const Acc& B) {
        for (size_t i = 0; i < g.size(); ++i) g[i] = A.g[i] + B.g[i];
        rmax = std::max(A.rmax, B.rmax);
        for (long j = 0; j < q; ++j) {
            if (std::isnan(A.mn[j]) || std::isnan(B.mn[j])) {
                mn[j] = mx[j] = NAN;
            } else {
                mn[j] = std::min(A.mn[j], B.mn[j]);
                mx[j] = std::max(A.mx[j], B.mx[j]);
            }
        }
    }
    double G(long i, long j) const { return i <= j ? g[i * D + j] : g[j * D + i]; }
};

// A proof that a walk's child is not clipped, carried from one threshold to the next: the
// extremes of the predictions of reference coefficients over the child's rows. The child's
// own coefficients change little between neighbouring thresholds, so the extremes plus a
// bound on the change usually settle the question without visiting the rows again.
struct Certificate {
    bool valid = false;
    Eigen::VectorXd bref;
    double mn = 0.0, mx = 0.0;
    void add_row(const NodeData& nd, long r) {
        if (!valid) return;
        const long q = nd.q;
        const double* z = nd.Z.data() + r * q;
        double pr = bref(0);
        for (long j = 0; j < q; ++j) pr += bref(j + 1) * z[j];
        if (std::isnan(pr)) {
            valid = false;
            return;
        }
        mn = std::min(mn, pr);
        mx = std::max(mx, pr);
    }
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

class Scorer {
   public:
    explicit Scorer(const NodeData& nd, bool refit) : nd_(nd), refit_(refit) {
        const long k = nd.q + 1;
        M_.resize(k, k);
        rhs_.resize(k);
        b_.resize(k);
    }

    // Least-squares fit of a block from its rows through the solver itself.
    ChildScore refit(const Segments& s, Eigen::VectorXd* betas_out = nullptr,
                     SolveNotice* notice = nullptr) const {
        const long m = s.size(), q = nd_.q;
        Eigen::VectorXd yb(m);
        double sc = 0.0, ssc = 0.0;
        {
            long i = 0;
            s.for_each([&](int32_t r) {
                yb(i++) = nd_.y(r);
                sc += nd_.yc(r);
                ssc += nd_.yc(r) * nd_.yc(r);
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
            s.for_each([&](int32_t r) { Xb.row(i++) = nd_.Xnc.row(r); });
            TurboResult res = turbosolve_kernel(ConstRowMap(Xb.data(), m, q),
                                                ConstVecMap(yb.data(), m), TurboOptions{});
            Eigen::VectorXd pred = Xb * res.betas.tail(q);
            for (long r = 0; r < m; ++r) {
                const double e = yb(r) - clip(pred(r) + res.betas(0), nd_.lo, nd_.hi);
                sse += e * e;
            }
            if (betas_out) *betas_out = res.betas;
            if (notice) *notice = res.notice;
        }
        out.sse = sse;
        out.r2 = 1.0 - sse / fast_sst(m, sc, ssc);
        return out;
    }

    ChildScore score(const Acc& A, const Segments& s, Certificate* cert = nullptr) {
        if (refit_) return refit(s);
        const long q = nd_.q, k = q + 1, yi = q + 1;
        const double n = A.G(0, 0);
        const double Syy = A.G(yi, yi), Sy = A.G(0, yi);
        ChildScore out;
        const double sst = fast_sst(static_cast<long>(n), Sy, Syy);
        if (q == 0) {
            out.sse = std::max(0.0, Syy - Sy * Sy / n);
            out.r2 = 1.0 - out.sse / sst;
            return out;
        }
        // The ridge is fixed in the data's own units: a multiple of the mean diagonal of the
        // raw bordered Gram matrix, added to every raw coefficient. In centred coordinates
        // b' = T b (T shifts the intercept by c.b) it becomes lambda * T^-T T^-1, and the
        // target's centre enters the right-hand side through the intercept's penalty.
        const Eigen::VectorXd& c = nd_.c;
        double diag = n;
        for (long j = 0; j < q; ++j) {
            diag += A.G(j + 1, j + 1) + 2.0 * c(j) * A.G(0, j + 1) + n * c(j) * c(j);
        }
        const double lam = kRidgeScale * diag / static_cast<double>(k);
        for (long i = 0; i < k; ++i) {
            for (long j = i; j < k; ++j) {
                double r;
                if (i == 0) {
                    r = (j == 0) ? 1.0 : -c(j - 1);
                } else {
                    r = c(i - 1) * c(j - 1) + (i == j ? 1.0 : 0.0);
                }
                M_(i, j) = M_(j, i) = A.G(i, j) + lam * r;
            }
            rhs_(i) = A.G(i, yi);
        }
        rhs_(0) -= nd_.cy * lam;
        for (long j = 0; j < q; ++j) rhs_(j + 1) += nd_.cy * lam * c(j);
        llt_.compute(M_);
        if (llt_.info() != Eigen::Success) return refit(s);
        b_ = llt_.solve(rhs_);
        // SSE = y'y' - 2 b'g + b'G b, with G the unpenalised block.
        double bg = 0.0, bGb = 0.0;
        for (long i = 0; i < k; ++i) {
            bg += b_(i) * A.G(i, yi);
            double row = 0.0;
            for (long j = 0; j < k; ++j) row += A.G(i, j) * b_(j);
            bGb += b_(i) * row;
        }
        double sse = Syy - 2.0 * bg + bGb;
        // The sums hold only when no prediction leaves the clipping range; the block's box of
        // column extremes bounds the predictions cheaply, and rows are visited only when the
        // box reaches outside the range.
        double plo = b_(0), phi = b_(0);
        for (long j = 0; j < q; ++j) {
            const double u = b_(j + 1) * A.mn[j], v = b_(j + 1) * A.mx[j];
            plo += std::min(u, v);
            phi += std::max(u, v);
            if (std::isnan(u) || std::isnan(v)) plo = phi = NAN;
        }
        if (nd_.has_radius && !std::isnan(plo)) {
            const double half = A.rmax * std::sqrt(std::max(0.0, (b_.tail(q).transpose() * nd_.S *
                                                                  b_.tail(q))(0)));
            plo = std::max(plo, b_(0) - half);
            phi = std::min(phi, b_(0) + half);
        }
        bool proven = plo + nd_.cy >= nd_.lo && phi + nd_.cy <= nd_.hi;
        if (!proven && cert && cert->valid && nd_.has_radius) {
            const Eigen::VectorXd d = b_ - cert->bref;
            const double e = A.rmax * std::sqrt(std::max(
                                          0.0, (d.tail(q).transpose() * nd_.S * d.tail(q))(0)));
            const double lo = cert->mn + d(0) - e, hi = cert->mx + d(0) + e;
            proven = lo + nd_.cy >= nd_.lo && hi + nd_.cy <= nd_.hi;
        }
        if (!proven) {
            sse = 0.0;
            double mn = INFINITY, mx = -INFINITY;
            bool finite = true;
            s.for_each([&](int32_t r) {
                const double* z = nd_.Z.data() + r * q;
                double pr = b_(0);
                for (long j = 0; j < q; ++j) pr += b_(j + 1) * z[j];
                if (std::isnan(pr)) finite = false;
                mn = std::min(mn, pr);
                mx = std::max(mx, pr);
                const double e = nd_.y(r) - clip(nd_.cy + pr, nd_.lo, nd_.hi);
                sse += e * e;
            });
            if (cert) {
                cert->valid = finite;
                cert->bref = b_;
                cert->mn = mn;
                cert->mx = mx;
            }
        } else if (sse < 0.0 && !std::isnan(sse)) {
            sse = 0.0;  // rounding residue of a perfect fit
        }
        out.sse = sse;
        out.r2 = 1.0 - sse / sst;
        return out;
    }

   private:
    const NodeData& nd_;
    bool refit_;
    Eigen::MatrixXd M_;
    Eigen::VectorXd rhs_, b_;
    Eigen::LLT<Eigen::MatrixXd> llt_;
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
    nd.Xnc.resize(n, q);
    for (long t = 0; t < q; ++t) nd.Xnc.col(t) = Xf.col(nd.nc[t]);
    nd.c = Eigen::VectorXd::Zero(q);
    for (long t = 0; t < q; ++t) {
        double s = 0.0;
        long cnt = 0;
        for (long r = 0; r < n; ++r) {
            const double x = nd.Xnc(r, t);
            if (std::isfinite(x)) {
                s += x;
                ++cnt;
            }
        }
        nd.c(t) = cnt ? s / static_cast<double>(cnt) : 0.0;
    }
    nd.Z = nd.Xnc.rowwise() - nd.c.transpose();
    if (q > 0 && nd.Z.allFinite()) {
        nd.S = (nd.Z.transpose() * nd.Z) / static_cast<double>(n);
        Eigen::LLT<Eigen::MatrixXd> llt(nd.S);
        if (llt.info() == Eigen::Success) {
            nd.radius.resize(n);
            Eigen::VectorXd w(q);
            for (long r = 0; r < n; ++r) {
                w = nd.Z.row(r).transpose();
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
    nd.lo = o.y_lo;
    nd.hi = o.y_hi;
    return nd;
}

struct Candidate {
    int type;
    long k;  // threshold index (types 2 and 3)
    double sse_l, r2_l, sse_r, r2_r;
};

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

std::vector<std::vector<int32_t>> narrow_sorted_index(
    const std::vector<const int64_t*>& sorted_ref, long n_ref, const int64_t* row_indices, long n) {
    std::vector<int32_t> local(n_ref, -1);
    for (long k = 0; k < n; ++k) {
        const int64_t r = row_indices[k];
        if (r < 0 || r >= n_ref) throw std::out_of_range("row index out of range of the reference set");
        local[r] = static_cast<int32_t>(k);
    }
    std::vector<std::vector<int32_t>> out(sorted_ref.size());
    for (size_t j = 0; j < sorted_ref.size(); ++j) {
        auto& v = out[j];
        v.reserve(n);
        for (long i = 0; i < n_ref; ++i) {
            const int64_t r = sorted_ref[j][i];
            if (r < 0 || r >= n_ref) throw std::out_of_range("sorted index out of range of the reference set");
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
    const long min_samples = p + 1;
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

    double best = -INFINITY;
    long best_feature = -1, best_pos = 0;
    int best_type = 0;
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
        Acc miss(q), run(q), tmp(q);
        if (n_miss > 0) {
            for (long i = n_present; i < n; ++i) miss.add_row(nd, L[i]);
        }
        // Forward: rows enter the left child in ascending order.
        long at = 0;
        Certificate c2, c3;
        for (long k = 0; k < K; ++k) {
            if (!sc2[k] && !sc3[k]) continue;
            for (; at < pos[k]; ++at) {
                run.add_row(nd, L[at]);
                c2.add_row(nd, L[at]);
                c3.add_row(nd, L[at]);
            }
            if (sc2[k]) l2[k] = scorer.score(run, Segments{Lp, pos[k], nullptr, 0}, &c2);
            if (sc3[k]) {
                tmp.set_sum(run, miss);
                l3[k] = scorer.score(tmp, Segments{Lp, pos[k], Lm, n_miss}, &c3);
            }
        }
        // Backward: the right child's present rows, accumulated from the top.
        run = Acc(q);
        at = n_present;
        Certificate c2r, c3r;
        for (long k = K - 1; k >= 0; --k) {
            if (!sc2[k] && !sc3[k]) continue;
            for (; at > pos[k]; --at) {
                run.add_row(nd, L[at - 1]);
                c2r.add_row(nd, L[at - 1]);
                c3r.add_row(nd, L[at - 1]);
            }
            if (sc2[k]) {
                tmp.set_sum(run, miss);
                r2[k] = scorer.score(tmp, Segments{Lp + pos[k], n - pos[k], nullptr, 0}, &c2r);
            }
            if (sc3[k]) {
                r3[k] = scorer.score(run, Segments{Lp + pos[k], n_present - pos[k], nullptr, 0},
                                     &c3r);
            }
        }
        if (sc1) {
            for (; at > 0; --at) run.add_row(nd, L[at - 1]);
            l1 = scorer.score(miss, Segments{Lm, n_miss, nullptr, 0});
            r1 = scorer.score(run, Segments{Lp, n_present, nullptr, 0});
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
