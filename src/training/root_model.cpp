// The single-model roads of fit: the small-sample model (at most p + 1 rows) and the
// root-only model (depth 0 requested or chosen, or a sample that cannot be split).
#include "training/root_model.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/helpers.hpp"
#include "core/leaf_options.hpp"

namespace moltra {

namespace {

// Yields an owned object rather than a lazy accessor, so the attribute is read once, at the call.
py::object attr(py::handle self, const char* name) { return self.attr(name); }

bool verbose(py::handle self) { return attr(self, "verboseCV") > py::int_(0); }

// The root model is the tree's depth-0 node: its tolerance is the root's.
py::object leaf_tolerance(py::handle self) {
    return py::float_(LeafTolerance(self.attr("EN_tol")).at_depth(0));
}

// Sklearn's convergence warnings stay silent for the rest of the process from the first model
// fit of a training on.
void ignore_convergence_warnings() {
    G("warnings").attr("simplefilter")("ignore", G("ConvergenceWarning"));
}

// The order is lowest target, highest target, lower spread, upper spread, and fit_root_only_model
// passes the entries on by position. _get_leaf_sigmas returns the spreads first, so the two tuples
// are not interchangeable.
py::tuple root_summary(py::handle self) {
    return py::make_tuple(self.attr("Ymin_root"), self.attr("Ymax_root"),
                          self.attr("sigma_YL_root"), self.attr("sigma_YH_root"));
}

}  // namespace

// Builds the root model step by step: estimate intercept and slopes on the scaled features,
// predict the training rows, let _get_trunc pick a constant from those predictions, turn it into
// bounds, then score the clipped predictions. The target range, the spreads and the truncation
// candidates must already be settled, because they are read here and not computed.
void fit_small_sample_root_model(py::handle self, const TrainingContext& ctx, const RootData& rd) {
    py::object np = G("np");
    const bool lorix = lorix_leaves(self);
    print_line(lorix ? "n ≤ p + 1: fitting just a Lorix model"
                     : "n ≤ p + 1: fitting just an Adaptive Net model");
    self.attr("max_depth") = py::int_(0);
    py::object EN_tol = leaf_tolerance(self);
    const Py_ssize_t n = ctx.n, p = ctx.p;
    py::object X = rd.X_noNAs_LM_scaled;
    py::object Y = ctx.Y;

    py::object est_intercept, est_coefs;
    bool keepEN = true;
    ignore_convergence_warnings();
    // One or two rows are too few to cross-validate a penalty, so the model is the mean with zero
    // slopes: targets 4 and 6 give intercept 5. keepEN stays true on this path.
    if (n < 3) {
        est_intercept = np.attr("mean")(Y);
        est_coefs = np.attr("zeros")(p);
    } else if (lorix) {
        // Below ten rows the standard-error multiplier is forced to 0; at n = 10 the configured
        // seEN applies again.
        py::object effective_se = n >= 10 ? py::object(self.attr("seEN")) : py::object(py::int_(0));
        // There cannot be more folds than rows: n_foldsEN = 10 with n = 6 gives 6 folds.
        py::object folds = py::module_::import("builtins").attr("min")(self.attr("n_foldsEN"),
                                                                        py::int_(n));
        py::object model = G("Lorix")(
            py::arg("l1_ratio") = self.attr("l1_ratio"), py::arg("relax") = self.attr("relax"),
            py::arg("n_alphas") = self.attr("n_alphas"), py::arg("cv_n_folds") = folds,
            py::arg("se_mult") = effective_se, py::arg("tol") = EN_tol,
            py::arg("TS") = self.attr("TS"));
        model.attr("fit")(X, Y);
        est_intercept = model.attr("intercept_");
        est_coefs = model.attr("coef_");
        // A fit without relaxation keeps its penalised estimates.
        py::object theta = model.attr("theta_star_");
        // A theta of exactly 0.1 still counts as penalised, while 0.05 makes keepEN false. On this
        // road the flag is only stored and handed to the root node; it triggers no pruning here.
        keepEN = theta.is_none() || theta >= py::float_(0.1);
    } else {
        py::object model = G("AdaptiveNetCV")(
            py::arg("l1_ratio") = self.attr("l1_ratio"), py::arg("gamma") = self.attr("gamma"),
            py::arg("alphas") = self.attr("n_alphas"), py::arg("cv_n_folds") = self.attr("n_foldsEN"),
            py::arg("tol") = EN_tol, py::arg("TS") = self.attr("TS"));
        model.attr("fit")(X, Y);
        est_intercept = model.attr("intercept_");
        est_coefs = model.attr("coef_");
    }
    self.attr("keepEN_root") = py::bool_(keepEN);

    // Flattened to one contiguous row of doubles, so that coefs.at(j) takes a single index
    // whatever shape the estimator returned.
    auto coefs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("asarray")(est_coefs, py::arg("dtype") = "float64").attr("ravel")());
    // Slot 0 holds the intercept and slot j + 1 the slope of feature j, hence the shifts by one in
    // the loops below.
    py::array_t<double> betas(p + 1);
    {
        auto bm = betas.mutable_unchecked<1>();
        bm(0) = py::float_(est_intercept).cast<double>();
        for (Py_ssize_t j = 0; j < p; ++j) bm(j + 1) = coefs.at(j);
    }
    self.attr("betas_LM") = betas;
    // The slopes belong to the scaled features, so they may only be multiplied with the scaled X,
    // never with the raw columns.
    py::object slopes = betas[py::slice(1, p + 1, 1)];
    py::object Y_hat = py::object(betas[py::int_(0)]) + np.attr("asarray")(X, py::arg("dtype") = "float64")
                                                .attr("__matmul__")(slopes);

    // Active slopes: above 1e-09 times the largest one.
    double max_beta = 1e-09;
    // The cut is relative to the largest slope: with a largest slope of 2.0 it is 2e-09, so a
    // slope of 1e-12 is inactive. If every slope is zero the cut is zero too, and the strict
    // comparison then leaves the list empty.
    if (p > 0) {
        max_beta = 0.0;
        for (Py_ssize_t j = 1; j <= p; ++j) max_beta = std::max(max_beta, std::fabs(betas.at(j)));
    }
    // Holds zero-based feature positions in ascending order, so the intercept's slot is taken off
    // again.
    std::vector<long long> active;
    for (Py_ssize_t j = 1; j <= p; ++j) {
        if (std::fabs(betas.at(j)) > max_beta * 1e-09) active.push_back(j - 1);
    }
    py::array_t<long long> cols_ix(static_cast<py::ssize_t>(active.size()));
    std::copy(active.begin(), active.end(), cols_ix.mutable_data());

    self.attr("betas_LM_orig") =
        self.attr("_unscale_betas")(est_intercept, est_coefs, py::int_(p), rd.scaler);
    // The choice is made on the unclipped fitted values; clipping has to wait until the constant
    // is known.
    py::object trunc = self.attr("_get_trunc")(
        ctx.trunc_list, cols_ix, self.attr("Ymin_root"), self.attr("Ymax_root"),
        self.attr("sigma_YL_root"), self.attr("sigma_YH_root"), Y, Y_hat, ctx.SSE_vec);
    const bool trunc_global = truthy(self.attr("truncGlobal"));
    if (verbose(self)) {
        print_line("Fitting a depth-0 tree with truncation constant of " + str_text(trunc) +
                   (trunc_global ? " and truncation at root range." : ""));
    }
    // Widens the target range by t spreads on each side: a minimum of 10 with a lower spread of 2
    // and t = 3 gives a lower bound of 4. It reads the unchanging Ymin_root and Ymax_root, so
    // calling it again replaces the bounds and does not add to them.
    auto bounds = [&](py::object t) {
        self.attr("YLB_root") = attr(self, "Ymin_root") - t * attr(self, "sigma_YL_root");
        self.attr("YUB_root") = attr(self, "Ymax_root") + t * attr(self, "sigma_YH_root");
    };
    bounds(trunc);
    // Crossing bounds fall back to the plain target range.
    if (attr(self, "YLB_root") >= attr(self, "YUB_root")) {
        trunc = py::int_(0);
        bounds(trunc);
    }
    self.attr("trunc") = trunc;

    py::object builtins = py::module_::import("builtins");
    py::object lb, ub;
    // Global truncation also holds predictions inside the observed range. With YLB_root 4,
    // YLB_root0 10 and y_LB 0, the lower limit is 10; without it, 4. The user's y_LB and y_UB
    // apply in both cases.
    if (trunc_global) {
        lb = builtins.attr("max")(self.attr("YLB_root"), self.attr("YLB_root0"), self.attr("y_LB"));
        ub = builtins.attr("min")(self.attr("YUB_root"), self.attr("YUB_root0"), self.attr("y_UB"));
    } else {
        lb = builtins.attr("max")(self.attr("YLB_root"), self.attr("y_LB"));
        ub = builtins.attr("min")(self.attr("YUB_root"), self.attr("y_UB"));
    }
    // Raise to LB first, then lower to UB, so crossed bounds leave every value at UB.
    py::object Y_hat_star = np.attr("minimum")(np.attr("maximum")(Y_hat, lb), ub);
    // The error is measured on the clipped values, while Y_hat_LM keeps the unclipped ones, so
    // SSE_LM cannot be recomputed from Y_hat_LM without clipping again.
    self.attr("SSE_LM") = py::float_(sse(Y, Y_hat_star));
    self.attr("Y_hat_LM") = Y_hat;
    self.attr("_generate_rootNode")(rd.Y_copy, py::int_(n), rd.dataset, rd.dataset_noNAs,
                                    rd.X_noNAs_LM_scaled, rd.scaler, py::bool_(keepEN), cols_ix);
}

// Differs from the small-sample road in leaving estimation, truncation and bounds to
// _fit_leaf_model; this function copies the results onto the estimator, optionally replaces the
// coefficients by pruned ones, and installs the root.
void fit_root_only_model(py::handle self, const TrainingContext& ctx, const RootData& rd,
                         RootOnlyEntry entry) {
    const bool lorix = lorix_leaves(self);
    switch (entry) {
        case RootOnlyEntry::RequestedDepthZero:
            print_line(lorix
                           ? "Desired (or determined) max depth of 0: fitting just a Lorix model."
                           : "Desired (or determined) max depth of 0: fitting just an Adaptive Net "
                             "model.");
            break;
        case RootOnlyEntry::NoSplit:
            if (verbose(self)) {
                // Two causes share this entry, and the sample size is tested first: n = 11 with
                // min_samples_split = 11 reports the size, and only a larger sample is put down to
                // the single fold.
                if (py::int_(ctx.n) <= self.attr("min_samples_split")) {
                    print_line("Sample size of " + std::to_string(ctx.n) + " does not exceed " +
                               str_text(self.attr("min_samples_split")) + " required to split.");
                    print_line(lorix ? "   Fitting just a Lorix model."
                                     : "   Fitting just an Adaptive Net model.");
                } else {
                    print_line(lorix ? "n_folds set to 1: Fitting just a Lorix model."
                                     : "n_folds set to 1: Fitting just an Adaptive Net model.");
                }
            }
            // Done whatever the verbosity; the other two entries leave max_depth untouched.
            self.attr("max_depth") = py::int_(0);
            break;
        case RootOnlyEntry::ChosenDepthZero:
            if (verbose(self)) {
                print_line(lorix ? "(Fitting just a Lorix model)."
                                 : "(Fitting just an Adaptive Net model).");
            }
            break;
    }

    py::object EN_tol = leaf_tolerance(self);
    py::object n = py::int_(ctx.n), p = py::int_(ctx.p);
    py::object X = rd.X_noNAs_LM_scaled;
    py::tuple root = root_summary(self);
    ignore_convergence_warnings();
    // The result is read by position: both coefficient sets, error, fitted values, then from entry
    // 5 the columns, the two bounds, the constant and the keepEN flag.
    py::tuple fitted = self.attr("_fit_leaf_model")(n, p, ctx.trunc_list, X, ctx.Y, root[0],
                                                    root[1], root[2], root[3], ctx.SSE_vec,
                                                    rd.scaler, py::arg("EN_tol") = EN_tol);
    self.attr("betas_LM") = fitted[0];
    self.attr("betas_LM_orig") = fitted[1];
    py::object leaf_SSE = fitted[2];
    py::object leaf_Y_hat = fitted[3];
    py::object cols_ix = fitted[5];
    self.attr("YLB_root") = fitted[6];
    self.attr("YUB_root") = fitted[7];
    self.attr("trunc") = fitted[8];
    py::object keepEN = fitted[9];
    py::object lorix_feats = cols_ix;

    // Pruning is for fits whose penalty was mostly relaxed away; a penalised fit keeps its own
    // estimates.
    if (truthy(self.attr("MDL_leaves")) && !truthy(keepEN)) {
        py::tuple pruned = self.attr("MDL_coef_pruning")(
            cols_ix, self.attr("betas_LM"), self.attr("betas_LM_orig"), leaf_Y_hat, leaf_SSE, n, p,
            X, ctx.Y, ctx.trunc_list, root[0], root[1], root[2], root[3], ctx.SSE_vec, rd.scaler);
        self.attr("betas_LM") = pruned[0];
        self.attr("betas_LM_orig") = pruned[1];
        // The pruning result lists fitted values before the error, the reverse of the leaf
        // learner's order. The bounds and the constant from the leaf fit are not replaced here.
        leaf_Y_hat = pruned[3];
        leaf_SSE = pruned[4];
    }
    self.attr("SSE_LM") = leaf_SSE;
    self.attr("Y_hat_LM") = leaf_Y_hat;
    self.attr("keepEN_root") = keepEN;
    self.attr("_generate_rootNode")(rd.Y_copy, n, rd.dataset, rd.dataset_noNAs, X, rd.scaler,
                                    keepEN, lorix_feats);
}

}  // namespace moltra
