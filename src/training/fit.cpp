// Training entry: the banner, then the preparation phases in their fixed order.
#include <limits>
#include <string>
#include <tuple>

#include "module/classes.hpp"
#include "module/validation.hpp"
#include "prediction/internal_predictions.hpp"
#include "training/depth_selection_call.hpp"
#include "training/root_model.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

// What a depth selection leaves on the estimator; a new training starts without it, so that
// no result of an earlier data set is read as this one's.
constexpr const char* kDepthSelectionResults[] = {
    "CV_tot_minutes",      "n_in_folds",          "n_root_cv_avg",
    "regCV_R2_results",    "CV_mean_scores",      "CV_SE_mean_scores",
    "ProCV_R2_results",    "ProCV_R2_results_GT", "ProCV_R2_results_both",
    "ProCV_R2_results_psi", "ProCV_R2_results_psi01", "ProCV_R2_Final_results_byFold",
    "depth_list_tested"};

void reset_depth_selection_results(py::handle self) {
    self.attr("R2_CV_Avg") = py::none();
    py::dict state = self.attr("__dict__");
    for (const char* name : kDepthSelectionResults) {
        if (state.contains(name)) PyDict_DelItemString(state.ptr(), name);
    }
}

// For the length of a fit the linear algebra library runs its calls on the calling thread, as
// scikit-learn's k-means does around its own parallel loops. The fit's parallel work is on our
// threads; the library's would only compete with them for the cores (an idle one spins for a
// while after every call it shared), and its results, a long dot product's included, then no
// longer depend on how many threads it was given. The caller's limits come back afterwards.
class OneBlasThread {
  public:
    OneBlasThread()
        : limits_(py::module_::import("threadpoolctl")
                      .attr("threadpool_limits")(py::arg("limits") = 1,
                                                 py::arg("user_api") = "blas")) {}
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;
    ~OneBlasThread() {
        try {
            limits_.attr("restore_original_limits")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the caller's BLAS thread limits");
        }
    }

  private:
    py::object limits_;
};

RootData root_data(const TrainingContext& ctx) {
    RootData rd;
    rd.dataset = ctx.dataset;
    rd.dataset_noNAs = ctx.dataset_noNAs;
    rd.X_noNAs_LM_scaled = ctx.X_noNAs_LM_scaled;
    rd.scaler = ctx.scaler;
    rd.Y_copy = ctx.Y_copy;
    return rd;
}

// Exactly one road fits the model and leaves it in `root`; the first rule that holds wins.
void fit_model(py::handle self, TrainingContext& ctx) {
    py::object max_depth = self.attr("max_depth");
    const bool depth_zero = !max_depth.is_none() && max_depth.equal(py::int_(0));
    const bool cv = ctx.n_folds > py::int_(1);
    if (ctx.n <= ctx.p + 1) {
        fit_small_sample_root_model(self, ctx, root_data(ctx));
    } else if (depth_zero) {
        fit_root_only_model(self, ctx, root_data(ctx), RootOnlyEntry::RequestedDepthZero);
    } else if (py::int_(ctx.n) <= self.attr("min_samples_split") ||
               ctx.n_folds.equal(py::int_(1))) {
        fit_root_only_model(self, ctx, root_data(ctx), RootOnlyEntry::NoSplit);
    } else {
        if (cv) {
            select_depth(self, ctx);
            py::object chosen = self.attr("max_depth");
            if (!chosen.is_none() && chosen.equal(py::int_(0))) {
                fit_root_only_model(self, ctx, root_data(ctx), RootOnlyEntry::ChosenDepthZero);
                return;
            }
        }
        grow_final_tree(self, ctx);
    }
}

py::object fit(py::object self, py::object X, py::object Y, py::object catvar, py::object y_LB,
               py::object y_UB, py::object check_data) {
    print_training_banner(self);
    const OneBlasThread one_blas_thread;
    const InternalPredictions internal;
    std::tie(X, Y) = checked_training_data(self, X, Y, catvar, y_LB, y_UB, check_data);
    TrainingContext ctx;
    normalise_inputs(self, ctx, X, Y);
    reset_depth_selection_results(self);
    check_and_clean_data(self, ctx, catvar, y_LB, y_UB, truthy(check_data));
    count_missing_values(ctx);
    settle_fold_count(self, ctx);
    settle_candidate_depths(self, ctx);
    test_stationarity(self, ctx);
    settle_truncation_candidates(self, ctx);
    set_root_target_range(self, ctx);
    set_feature_names_and_split_size(self, ctx);
    report_categorical_and_missing(self, ctx);
    build_root_dataset(self, ctx);
    fit_model(self, ctx);
    build_post_fit_tables(self, ctx);
    print_training_report(self, ctx);
    return self;
}

}  // namespace

void define_training_methods(py::dict ns) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e999 reads back as infinity: the text signature admits only literals.
    def_method(ns, "fit", &fit,
               documented("ZEZAVUvezizaru.fit"),
               py::arg("X"), py::arg("Y"), py::arg("catvar") = py::none(),
               py::arg("y_LB") = py::float_(-inf), py::arg("y_UB") = py::float_(inf),
               py::arg("check_data") = py::bool_(true));
    def_method(
        ns, "_remove_repeated_columns",
        [](py::object /*self*/, py::object df) {
            py::list removed;
            py::object cleaned = remove_repeated_columns(df, removed);
            return py::make_tuple(cleaned, removed);
        },
        method_doc("_remove_repeated_columns", "df",
                   "The table without columns that repeat an earlier column, and the labels "
                   "of the removed columns."),
        py::arg("df"));
}

}  // namespace moltra
