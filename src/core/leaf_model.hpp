// The linear model of one node: the learner fit with its truncation constant and bounds, the
// truncated fitted values of any coefficient vector, and the description-length pruning of the
// slopes. Tree building, training and cross-validation call these directly; the estimator's
// methods `_get_trunc`, `_get_Y_hat_star`, `_fit_leaf_model` and `MDL_coef_pruning` are thin
// wrappers of the same functions.
#pragma once

#include <pybind11/numpy.h>

#include <vector>

#include "core/mdl_kernel.hpp"
#include "core/truncation_kernel.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// The estimator state the truncation reads: min_samples_trunc, TS, notStationary (only in
// time-series mode), truncGlobal, YLB_root0/YUB_root0 (only with truncGlobal), y_LB, y_UB.
TruncSettings trunc_settings(py::handle est);

// A candidate list kept as given, so that a chosen t* is handed back as the list's own element
// (an int stays an int), together with its entries as numbers.
struct TruncCandidates {
    py::object list;
    std::vector<double> values;
};
TruncCandidates trunc_candidates(py::handle trunc_list);

// Node target summary from Python numbers (leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH).
LeafRange leaf_range(py::handle ymin, py::handle ymax, py::handle sigma_yl, py::handle sigma_yh);

// `_get_trunc`: t* as a Python object (999, 100, 0.1 or an element of trunc_list). Writes the
// candidates' errors into SSE_vec when it searches (None: a private scratch array is used).
py::object get_trunc(py::handle est, py::handle trunc_list, py::handle cols_ix,
                     const LeafRange& leaf, py::handle Y, py::handle Y_hat, py::handle SSE_vec);

// `_get_Y_hat_star`: betas[0] + X betas[1:] clipped with the t* chosen for it.
py::array_t<double> get_y_hat_star(py::handle est, py::handle betas, py::handle X,
                                   py::handle trunc_list, const LeafRange& leaf, py::handle Y,
                                   py::handle SSE_vec);

// The leaf learner's tolerance for a node at `depth`: the option itself when it is a float,
// otherwise 1e-05 at depth 0, 1e-04 at depth 1 and 1e-03 deeper.
py::object resolve_en_tol(py::handle en_tol_option, long depth);

// The ten results of `_fit_leaf_model` (betas_orig stays None with cv true).
struct LeafFitResult {
    py::array_t<double> betas;          // intercept, one slope per column of X_scaled (scaled units)
    py::object betas_orig = py::none();  // the same model in the data's own units
    double sse = 0;                      // error of the truncated fitted values
    py::array_t<double> y_hat_star;      // truncated fitted values
    py::array_t<long long> non_zero_betas_ix;  // 0, then active slope positions + 1
    py::array_t<long long> cols_ix;            // active slope positions
    double yLB = 0, yUB = 0;                   // node bounds (user bounds in, training range out)
    py::object t_star = py::none();            // t* finally used
    bool keepEN = true;                        // the penalised estimates are kept (no pruning)

    py::tuple tuple() const;     // (betas, betas_orig, SSE, Y_hat_star, non_zero_betas_ix,
                                 //  cols_ix, yLB, yUB, t_star, keepEN)
    py::tuple cv_tuple() const;  // (betas, yLB, yUB)
};

// `_fit_leaf_model`: runs the learner `model_in_leaves` selects ("lorix": Lorix, anything else:
// AdaptiveNetCV; fewer than 3 rows: the mean model), then the truncation. With cv true the
// coefficients are not converted to the data's own units.
LeafFitResult fit_leaf_model(py::handle est, long n, long p, py::handle trunc_list,
                             py::handle X_scaled, py::handle Y, const LeafRange& leaf,
                             py::handle SSE_vec, py::handle scaler,
                             py::handle leaf_non_constant_ix, py::handle EN_tol, bool cv);

// The six results of `MDL_coef_pruning`.
struct PruneResult {
    py::object betas;       // p + 1 entries, exactly 0 outside the kept slopes
    py::object betas_orig;  // the same in the data's own units
    long p_true = 0;        // kept active slopes
    py::object y_hat;       // truncated fitted values of the kept model
    py::object sse;         // their error
    py::object ssr;         // SST - sse, or None without SST

    py::tuple tuple() const;  // (betas, betas_orig, p_true, Y_hat, SSE, SSR)
};

// `MDL_coef_pruning`: backward elimination from the leaf fit's active slopes while the
// criterion does not increase; refits print turbosolve's notices (verbose 1).
PruneResult mdl_coef_pruning(py::handle est, py::handle cols_ix, py::handle leaf_betas,
                             py::handle leaf_betas_orig, py::handle leaf_Y_hat,
                             py::handle leaf_SSE, long n, long p, py::handle leaf_X,
                             py::handle leaf_y, py::handle trunc_list, const LeafRange& leaf,
                             py::handle SSE_vec, py::handle scaler,
                             py::handle leaf_non_constant_ix, py::handle SST);

}  // namespace moltra
