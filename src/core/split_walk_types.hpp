// The types the split search's parts share, defined once for both builds of the walk (the
// baseline and the AVX2 instruction set, see split_walk.inc): a child's rows as ranges of a
// feature's sorted list (Segments), a child's score (ChildScore), the node's data prepared once
// (NodeData), one feature's outcome (FeatureBest) and the node's choice as an ordered reduction
// over the features (NodeChoice); a candidate itself is the search's record (SplitCandidate in
// split_search_kernel.hpp). Everything here is independent of the instruction set. Plain C++
// over Eigen.
//
// The walk's parts include this header first; split_search_kernel.cpp includes it before the
// two namespaces of the walk, so the parts may assume every standard header listed here.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/split_block_kernel.hpp"
#include "core/split_search_kernel.hpp"

namespace moltra::split_walk {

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

// How a child that may be clipped is scored: its exact clipped error; only bounds on it, when
// they can be had without a pass over its rows; or not at all (its candidate cannot win).
enum class ClipScoring : char { kExact, kBounds, kSkip };

// A child's error and R^2. Where `exact` is false, sse is an upper bound on the clipped error
// and sse_lb a lower one (r2 and r2_hi the R^2 of each); else sse_lb equals sse.
struct ChildScore {
    double sse = 0.0;
    double r2 = 0.0;
    double sse_lb = 0.0;
    double r2_hi = 0.0;
    bool exact = true;
    ClipScoring scoring = ClipScoring::kExact;  // set before the child is queued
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
    double sst_floor = kSplitSSTFloor;  // split_sst_floor(lo, hi)
    // Each row's distance from the centre in the metric of the node's covariance S: any block
    // whose rows lie within radius d has |b.z| <= d * sqrt(b'Sb), a bound much tighter than the
    // box of column extremes when several slopes are active.
    bool has_radius = false;
    Eigen::MatrixXd S;
    // sqrt of the largest absolute row sum of S, a bound on sqrt of S's largest eigenvalue:
    // sqrt(d'Sd) <= s_norm |d| for any d.
    double s_norm = 0.0;
    const double* w(long r) const { return W.data() + r * (q + 2); }
};

// The node's data from its rows (`data`: features then target, missing cells NaN).
NodeData prepare_node(const ConstRowMap& data, const SplitSearchOptions& o);

// One feature's outcome: its first candidate of largest reduction among those met before
// (and including) the first that stops the search, whether one stopped it, or why its rows
// could not be walked. It reads nothing of other features.
struct FeatureBest {
    SplitCandidate best;
    bool stop = false;
    std::exception_ptr error;
    // Where some children were only bounded (see FeatureWorker::score_feature): `best` is the
    // best of the exactly scored candidates, lo_max the largest reduction any candidate is
    // sure to reach, `pending` the bounded candidates with the most each can reach, and
    // `unsure` says that a bounded candidate might stop the search (the feature must then be
    // scored exactly).
    struct Pending {
        int type;
        long k;
        double red_hi;
    };
    double lo_max = -INFINITY;
    std::vector<Pending> pending;
    bool unsure = false;
};

// One node of a search: the node as asked for, its prepared data and its parent fit's SSE, all
// only read.
struct NodeJob {
    const NodeSearch* node;
    const NodeData* nd;
    double sse_parent;
};

// The node's choice: the features' outcomes taken in order 0..p-1, the best by the same
// strict order across features as within one. A feature whose outcome stops the search ends
// it, so a later feature's error is raised only when no earlier feature stopped.
struct NodeChoice {
    SplitCandidate best;
    // Takes the next feature's outcome; true when the search ends there.
    bool take(const FeatureBest& f) {
        if (f.error) std::rethrow_exception(f.error);
        if (f.best.found() && f.best.improves(best)) best = f.best;
        return f.stop;
    }
};

}  // namespace moltra::split_walk
