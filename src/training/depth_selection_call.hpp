// The tree branch's depth selection by cross-validation, and the estimate of how long the
// final training will take, extrapolated from the time the cross-validation took.
#pragma once

#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "module/pyenv.hpp"

namespace moltra {

// The benchmark table of leaf-model costs: 20 rows of (n, p, multiplier), integers.
py::array_t<long long> leaf_cost_benchmarks();

// Cost of one leaf-model fit, in least-squares fits, for a leaf of `n_current` rows and
// `p_current` columns: linear interpolation over the Delaunay triangulation of the benchmark
// (n, p) points; outside their hull a blend of the nearest benchmark and a linear formula.
// Unbounded: the caller corrects and clamps it.
double get_lorix_multiplier(double n_current, double p_current, py::handle benchmarks);

// The leaf multiplier after the small- and large-leaf corrections and the clamp to [30, 7000],
// for the average leaf of `n_root` rows split `max_depth` times.
double corrected_lorix_multiplier(double n_root, double p_root, double max_depth);

// When `n_folds` > 1: chooses the depth by the estimator's CV mode ('pro': `_ProCV`,
// 'standard': `_CV`), stores it in `max_depth`, and with verboseCV > 0 announces it and
// prints the expected time to completion. Returns that time's text when it was estimated
// (a selection that scored no folds, e.g. a single candidate depth, gives none).
std::optional<std::string> select_depth(py::handle self, py::object dataset, py::object trunc_list,
                                        py::object n_folds);

struct TrainingContext;
// The tree branch's step: select_depth over the context's root data set, truncation
// candidates and fold count; the estimate's text is kept in `ctx.auto_time`.
void select_depth(py::handle self, TrainingContext& ctx);

}  // namespace moltra
