/*
 * Settles the target-side settings that later phases read: the stationarity verdict, the
 * truncation candidates, the target's range and spreads, the fold count and the row count a split
 * must exceed. The candidates and their error array go into the context, the rest onto the Python
 * estimator as attributes. The context's table, target, feature count and fold count must be
 * filled before these functions run.
 */
#include <string>

#include "core/leaf_options.hpp"
#include "module/validation.hpp"
#include "training/training_context.hpp"

namespace moltra {

void test_stationarity(py::handle self, TrainingContext& ctx) {
    if (!truthy(self.attr("TS"))) return;
    print_line("~ Time Series mode engaged (beta)");
    py::object interpolation_warning =
        py::module_::import("statsmodels.tools.sm_exceptions").attr("InterpolationWarning");
    // Set before the guard opens, so this filter outlives the function; the future-warning filter
    // set inside is undone by __exit__, on the throwing path too.
    G("warnings").attr("simplefilter")("ignore", interpolation_warning);
    // Newer statsmodels announce a change of their result type with a future-warning; the
    // p-value stays the second entry either way, so the notice is kept from the user.
    double adf_pval = 0.0, kpss_pval = 0.0;
    py::object guard = G("warnings").attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        G("warnings").attr("simplefilter")("ignore", py::handle(PyExc_FutureWarning));
        adf_pval = G("adfuller")(ctx.Y)[py::int_(1)].cast<double>();
        kpss_pval = G("kpss")(ctx.Y)[py::int_(1)].cast<double>();
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    // ADF has a unit root as its null hypothesis and KPSS has stationarity, so both must agree:
    // p-values 0.30 and 0.01 give true, 0.30 and 0.10 give false.
    const bool not_stationary = adf_pval > 0.05 && kpss_pval <= 0.05;
    self.attr("notStationary") = py::bool_(not_stationary);
    if (not_stationary) {
        print_line("Series is NOT stationary. Extrapolation enabled.");
        self.attr("trunc") = py::int_(100);
        self.attr("scaling") = py::str("none");
    }
}

void settle_truncation_candidates(py::handle self, TrainingContext& ctx) {
    py::object option = self.attr("trunc_list");
    if (single_truncation_candidate(option)) {
        print_line("Supplied trunc_list value of " + py::str(option).cast<std::string>() +
                   " to be used both during tree building and final prediction.");
    }
    // A list of the candidates (the option itself when it is a list, as fit leaves it).
    ctx.trunc_list = py::list(truncation_candidates(option, truthy(self.attr("TS"))));
    ctx.T = static_cast<Py_ssize_t>(py::len(ctx.trunc_list));
    ctx.SSE_vec = ctx.T > 1 ? G("np").attr("zeros")(ctx.T) : py::object(py::none());
}

void set_root_target_range(py::handle self, TrainingContext& ctx) {
    py::tuple spreads = self.attr("_get_leaf_sigmas")(ctx.Y);
    self.attr("sigma_YL_root") = spreads[0];
    self.attr("sigma_YH_root") = spreads[1];
    self.attr("Ymin_root") = spreads[2];
    self.attr("Ymax_root") = spreads[3];
    // A separate copy of the plain range, because fit_small_sample_root_model overwrites YLB_root
    // and YUB_root yet still needs it for truncGlobal.
    self.attr("YLB_root0") = spreads[2];
    self.attr("YUB_root0") = spreads[3];
    const std::string cv = estimator_word(self, "CV");
    if (cv == "standard") {
        self.attr("n_folds") = ctx.n_folds;
    } else if (cv == "pro") {
        self.attr("n_folds") = py::int_(py::len(self.attr("depth_list")));
    }
    self.attr("YLB_root") = spreads[2];
    self.attr("YUB_root") = spreads[3];
}

void set_feature_names_and_split_size(py::handle self, TrainingContext& ctx) {
    self.attr("colnamesX") = py::list(ctx.X.attr("columns"));
    // With p = 4 the floor is 11: a setting of 5 is raised, 20 stays. As n must exceed it, an even
    // split leaves at least p + 2 rows per side.
    const py::int_ floor_size(2 * ctx.p + 3);
    if (py::object(self.attr("min_samples_split")) < floor_size) self.attr("min_samples_split") = floor_size;
}

}  // namespace moltra
