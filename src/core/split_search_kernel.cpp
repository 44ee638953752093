#include "core/split_search_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/parallel_kernel.hpp"
#include "core/split_block_kernel.hpp"
#include "core/split_walk_types.hpp"

namespace moltra {

namespace split_walk {

NodeData prepare_node(const ConstRowMap& data, const SplitSearchOptions& o) {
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
        // A hair of slack covers the rounding of the triangular solve.
        double slack = 1e-12;
        if (llt.info() != Eigen::Success) {
            // Columns that repeat others (a time of day beside its hour and minute) leave S
            // singular. S plus a hair of ridge is positive definite, and the bound |b.z| <= r
            // sqrt(b'Sb) holds for it as for S, as long as the radii, the spreads and every
            // quadratic form use the same matrix; its worse conditioning gets more slack.
            const double diag = nd.S.diagonal().maxCoeff();
            if (std::isfinite(diag) && diag > 0.0) {
                nd.S.diagonal().array() += 1e-7 * diag;
                llt.compute(nd.S);
                slack = 1e-9;
            }
        }
        if (llt.info() == Eigen::Success) {
            parallel_row_blocks(n, static_cast<double>(q * q), [&](long begin, long end) {
                Eigen::VectorXd w(q);
                for (long r = begin; r < end; ++r) {
                    w = Z.row(r).transpose();
                    llt.matrixL().solveInPlace(w);
                    nd.W(r, q + 1) = w.norm() * (1.0 + slack);
                }
            });
            nd.has_radius = true;
            nd.s_norm = std::sqrt(nd.S.cwiseAbs().rowwise().sum().maxCoeff()) * (1.0 + slack);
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
    nd.sst_floor = split_sst_floor(nd.lo, nd.hi);
    return nd;
}

// The walks, for the baseline instruction set and for AVX2, chosen when the process runs.
namespace base {
#include "core/split_walk.inc"
}  // namespace base
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "core/split_walk.inc"
}  // namespace avx2
#pragma GCC pop_options

// The AVX2 walk where the processor has it, unless MOLTRA_BASELINE_WALK=1 asks for the
// baseline one (read once, at the first search), so that both can be compared on one machine.
// Measured gain of the AVX2 walk: about 1.4x on a root search of 40,000 rows x 8 features and
// of 40,000 x 20.
bool use_avx2_walk() {
    static const bool yes = [] {
        const char* forced = std::getenv("MOLTRA_BASELINE_WALK");
        if (forced && std::string(forced) == "1") return false;
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

}  // namespace split_walk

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

RowDivision divide_rows(const ConstRowMap& data, const SplitCandidate& split) {
    RowDivision d;
    const long n = data.rows();
    d.goes_left.resize(static_cast<size_t>(n));
    for (long r = 0; r < n; ++r) {
        const bool left = goes_left(split.type, split.threshold, data(r, split.feature));
        d.goes_left[static_cast<size_t>(r)] = left ? 1 : 0;
        d.n_left += left;
    }
    return d;
}

void split_sorted_index(const std::vector<std::vector<int32_t>>& sorted_node,
                        const RowDivision& division,
                        std::vector<std::vector<int32_t>>& sorted_left,
                        std::vector<std::vector<int32_t>>& sorted_right) {
    const std::vector<char>& goes_left = division.goes_left;
    const long n = division.size();
    std::vector<int32_t> child_pos(n);
    int32_t nl = 0, nr = 0;
    for (long r = 0; r < n; ++r) child_pos[r] = goes_left[r] ? nl++ : nr++;
    const long p = static_cast<long>(sorted_node.size());
    sorted_left.assign(p, {});
    sorted_right.assign(p, {});
    // Each feature's lists are its own, so the features may be split on several threads.
    run_tasks(
        p, parallel_workers(p, static_cast<double>(n)),
        [&](int, long j) {
            sorted_left[j].reserve(nl);
            sorted_right[j].reserve(nr);
            for (int32_t r : sorted_node[j]) {
                (goes_left[r] ? sorted_left[j] : sorted_right[j]).push_back(child_pos[r]);
            }
        });
}

std::vector<SplitSearchResult> split_search_nodes(const std::vector<NodeSearch>& nodes) {
    using namespace split_walk;
    const size_t count = nodes.size();
    std::vector<SplitSearchResult> res(count);
    // Prepared data of the nodes that have candidates, in node order; the jobs point into it.
    std::vector<NodeData> prepared;
    std::vector<double> sse_parent;
    std::vector<size_t> searched;
    prepared.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const ConstRowMap& data = nodes[i].data;
        const long n = data.rows(), p = data.cols() - 1;
        if (!split_has_candidates(n, p)) continue;
        if (static_cast<long>(nodes[i].sorted->size()) != p) {
            throw std::invalid_argument("one sorted row list per feature is needed");
        }
        prepared.push_back(prepare_node(data, nodes[i].opts));
        const NodeData& nd = prepared.back();
        // The parent's fit does not depend on the candidate: once per node, from its rows.
        BlockFit parent = fit_block(nd.W.leftCols(nd.q), nd.y, nd.sc, nd.cy, nd.lo, nd.hi);
        res[i].betas = std::move(parent.betas);
        res[i].parent_notice = parent.notice;
        sse_parent.push_back(parent.sse);
        searched.push_back(i);
    }
    std::vector<NodeJob> jobs;
    for (size_t s = 0; s < searched.size(); ++s) {
        jobs.push_back({&nodes[searched[s]], &prepared[s], sse_parent[s]});
    }
    const std::vector<SplitCandidate> best =
        use_avx2_walk() ? avx2::search_nodes(jobs) : base::search_nodes(jobs);

    for (size_t s = 0; s < searched.size(); ++s) {
        if (!best[s].found()) continue;
        SplitSearchResult& r = res[searched[s]];
        r.best = best[s];
        r.rows = divide_rows(nodes[searched[s]].data, r.best);
    }
    return res;
}

}  // namespace moltra
