// The options that decide how a terminal node is fitted, each read by one rule: the
// candidate truncation multipliers, the leaf learner's tolerance and the learner itself.
// Training, depth selection, pruning and the tree growth all read them through these.
#pragma once

#include <optional>

#include "module/pyenv.hpp"

namespace moltra {

// Whether `trunc_list` names a single candidate: a number (Python's or NumPy's), not text.
bool single_truncation_candidate(py::handle trunc_option);

// The candidate truncation multipliers that `trunc_list` names: a new automatic list for
// "auto" (first entry 100 in time-series mode, 3 otherwise, then -0.01 ... -2), a new
// one-element list for a single number, and the option object itself otherwise.
py::object truncation_candidates(py::handle trunc_option, bool time_series);

// The leaf learner's tolerance `EN_tol`: a value of the float type is used as given at every
// node (an integer does not count); any other value ("auto") leaves it to the caller's rule.
struct LeafTolerance {
    std::optional<double> given;
    LeafTolerance() = default;
    explicit LeafTolerance(py::handle option);
    // A node of a tree: 1e-05 at the root, 0.0001 at depth 1, 0.001 deeper.
    double at_depth(int depth) const;
    // A caller with a fallback of its own.
    double or_else(double fallback) const { return given ? *given : fallback; }
};

// The depth-0 model of a cross-validation fold falls back to this tolerance, not to the
// root's 1e-05 of a tree.
constexpr double kFoldRootTolerance = 0.0001;

// The options the assembly of a terminal node reads, read once for a whole growth by
// `leaf_options` (training has stored them in their normalised form by then).
struct LeafOptions {
    py::object trunc_list;  // the option as set; `candidates` makes each node's list from it
    bool time_series = false;
    bool not_stationary = false;  // training's stationarity verdict, read only in time-series mode
    double min_samples_trunc = 0.0;
    LeafTolerance tolerance;
    bool trunc_global = false;
    double y_LB = 0.0, y_UB = 0.0;
    bool mdl_leaves = false;
    bool unscaled = false;  // `scaling` is "none" (in any letter case)
    py::object feature_names;  // colnamesX

    py::object candidates() const { return truncation_candidates(trunc_list, time_series); }
};

LeafOptions leaf_options(py::handle est);

// Whether the terminal nodes are fitted by Lorix: `model_in_leaves` read as its normalised
// word ("lorix" in any letter case); any other word selects AdaptiveNetCV.
bool lorix_leaves(py::handle est);

}  // namespace moltra
