// Scoring methods of FeatureImportance around its permutation loop: the metric check, the
// spreading of the used features' scores over all input columns and their normalisation, the
// standardisation and correlation threshold of systemic importance, and its heatmap.
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "importance/importance_report.hpp"

namespace moltra {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* const kMetricMessage = "metric must be one of {mae, mse, rmse}";

// Returns the metric name in lower case, so "MAE" and "mae" both come out as "mae". The comparison
// is exact after that: surrounding spaces or any other name raise ValueError with the text above,
// which has to list the same names as the test below.
std::string checked_metric(py::handle metric) {
    // A metric that is not text fails here with AttributeError, as lower() is missing.
    const std::string m = py::str(metric.attr("lower")()).cast<std::string>();
    if (m != "mae" && m != "mse" && m != "rmse") throw py::value_error(kMetricMessage);
    return m;
}

// Raw scores of the used features spread over all input columns, then (optionally) shares that
// sum to 1 with the shares below `tol` cleared and the rest renormalised.
py::array_t<double> spread_and_normalise(py::object self, py::handle raw, bool normalize,
                                         double tol) {
    py::object np = G("np");
    DoubleArray raw_arr = DoubleArray::ensure(np.attr("ravel")(raw));
    if (!raw_arr) throw py::error_already_set();
    py::array_t<bool, py::array::c_style | py::array::forcecast> mask =
        py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
            np.attr("asarray")(self.attr("mask_used_"), py::arg("dtype") = "bool"));
    const py::ssize_t p_orig = self.attr("p_orig").cast<py::ssize_t>();
    // The loop below reads p_orig entries through a raw pointer, so the mask length has to match
    // before it starts.
    if (mask.size() != p_orig) throw py::value_error("mask_used_ must have p_orig entries");

    std::vector<double> out(static_cast<size_t>(p_orig), 0.0);
    const double* r = raw_arr.data();
    const bool* m = mask.data();
    // k walks the compact scores while j walks the input columns, and k moves only on a used
    // column. With mask {1, 0, 1} and scores {3, 1}, out becomes {3, 0, 1}, and the shares further
    // down are {0.75, 0, 0.25}.
    py::ssize_t k = 0;
    for (py::ssize_t j = 0; j < p_orig; ++j) {
        if (!m[j]) continue;
        // Tested before r[k] is read, so a short score array raises instead of being read past its
        // end. The check after the loop catches the opposite case, so the scores and the used
        // columns must match one to one.
        if (k >= raw_arr.size()) throw py::value_error("fewer scores than used features");
        out[static_cast<size_t>(j)] = r[k++];
    }
    if (k != raw_arr.size()) throw py::value_error("more scores than used features");

    if (normalize) {
        double total = 0.0;
        for (double v : out) total += v;
        // A negative total also fails this test and leaves the raw scores in place, since dividing
        // by it would flip their signs.
        if (total > 0.0) {  // false for 0 and for NaN: the raw spread is returned then
            bool marked = false;
            for (double& v : out) {
                v /= total;
                // Negative shares fall below a positive tol too. Scores {3, -1, 2} have total 4
                // and shares {0.75, -0.25, 0.5}; the middle one is cleared, 1.25 is kept, and the
                // result is {0.6, 0, 0.4}.
                if (v < tol) marked = true;
            }
            if (marked) {
                double kept = 0.0;
                for (double& v : out) {
                    if (v < tol) v = 0.0;
                    kept += v;
                }
                // Every share below tol: zeros rather than a 0/0 of every entry.
                if (kept > 0.0) {
                    for (double& v : out) v /= kept;
                }
            }
        }
    }
    py::array_t<double> result(p_orig);
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

// Scores the used features without propagation. The raw scores, still one per used feature, are
// kept in scores_direct_, while the caller gets the array spread over all input columns. The
// metric is checked first so that a bad name fails before any scoring.
py::object direct_importance(py::object self, py::object metric, py::object normalize,
                             py::object return_local, double tol) {
    const std::string m = checked_metric(metric);
    py::object raw = self.attr("_compute_importances")(
        py::arg("propagate") = false, py::arg("metric") = m, py::arg("return_local") = return_local);
    self.attr("scores_direct_") = raw;
    return spread_and_normalise(self, raw, truthy(normalize), tol);
}

// Picks the scoring method by name on the Python object, so an override in a subclass is honoured.
// Extra keywords go to that method unchanged: tau or corr_quantile fit only with systemic=True,
// because direct_importance takes neither.
py::object get_importance_dict(py::object self, py::object metric, py::object normalize,
                               py::object systemic, py::kwargs kwargs) {
    const std::string m = checked_metric(metric);
    const char* method = truthy(systemic) ? "systemic_importance" : "direct_importance";
    py::object scores =
        self.attr(method)(py::arg("metric") = m, py::arg("normalize") = normalize, **kwargs);
    py::list names = py::list(self.attr("feature_names_"));
    // tolist turns the array into plain Python floats, so the dictionary holds no NumPy scalars.
    py::list values = py::list(G("np").attr("asarray")(scores, py::arg("dtype") = "float64").attr("tolist")());
    py::dict out;
    const size_t count = std::min(py::len(names), py::len(values));
    // Names and scores are paired by position. A repeated feature name keeps only the score of its
    // last column.
    for (size_t j = 0; j < count; ++j) out[names[j]] = values[j];
    return out;
}

py::object columns_frame(py::handle matrix, py::handle names) {
    return G("pd").attr("DataFrame")(matrix, py::arg("columns") = names);
}

// Fills the state that systemic_importance reads afterwards: mu_, sigma_, corr_, corr_tol_, Z_ and
// corr_masked_. It expects corr_tol_ and corr_quantile to be set already; a corr_tol_ of None asks
// for the threshold to be derived from shuffled data.
void prepare_standardization_and_correlations(py::object self) {
    py::object np = G("np");
    py::object X_full = np.attr("asarray")(self.attr("X_full_"));
    py::object mask = np.attr("asarray")(self.attr("mask_used_"), py::arg("dtype") = "bool");
    py::object X_used =
        X_full.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), mask));

    py::object mu;
    // Text columns fail in the mean or in the conversion to float. Either error is re-raised as
    // ValueError with the original as its cause, before any attribute of self has been changed.
    try {
        mu = np.attr("asarray")(X_used.attr("mean")(py::arg("axis") = 0), py::arg("dtype") = "float64");
        X_used = np.attr("asarray")(X_used, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ValueError,
                       "Because SVI relies on correlations, all features must be numeric or have a "
                       "numeric encoding Consider ordinal encoding (if there is a meaningful order), "
                       "one-hot encoding or target-encoding.");
        throw py::error_already_set();
    }
    self.attr("mu_") = mu;
    py::object sigma = X_used.attr("std")(py::arg("axis") = 0);
    // A constant column has deviation 0, and dividing by it would give NaN. With 1 in its place, a
    // column {3, 3, 3} becomes {0, 0, 0}.
    sigma = np.attr("where")(sigma.attr("__eq__")(0.0), 1.0, sigma);
    self.attr("sigma_") = sigma;
    py::object Z = (X_used - mu).attr("__truediv__")(sigma);

    py::object names = self.attr("feature_names_used_");
    // The correlations get a DataFrame so that the columns carry their names; there must be
    // exactly one name per selected column, or pandas raises.
    py::object corr = self.attr("_compute_correlations")(columns_frame(Z, names));
    self.attr("corr_") = corr;

    const bool verbose = truthy(self.attr("verbose"));
    py::object tau = self.attr("corr_tol_");
    // A threshold given by the caller is used as it is, and the shuffling below is skipped. If
    // there are no correlations either, corr_tol_ stays None.
    if (!tau.is_none()) {
        if (verbose) {
            print_line("User-defined correlation tolerance \u03c4 = " +
                       py::str("{:.4f}").format(tau).cast<std::string>());
        }
    } else if (!corr.is_none()) {
        const py::ssize_t p = Z.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        // One generator, started from the estimator's seed, serves every column in turn, so with a
        // fixed integer seed the derived threshold is repeatable but depends on the column order.
        py::object rng = np.attr("random").attr("default_rng")(self.attr("seed"));
        py::object Z_null = np.attr("zeros")(Z.attr("shape"));
        py::slice all{py::none(), py::none(), py::none()};
        // Each column is shuffled on its own. It keeps its values, mean and spread, but its
        // pairing with the other columns is broken, so the correlations left are those that arise
        // by chance.
        for (py::ssize_t j = 0; j < p; ++j) {
            py::tuple col = py::make_tuple(all, j);
            Z_null.attr("__setitem__")(col, rng.attr("permutation")(Z.attr("__getitem__")(col)));
        }
        py::object Rnull =
            np.attr("asarray")(self.attr("_compute_correlations")(columns_frame(Z_null, names)));
        // k=1 leaves out the diagonal and takes each pair once: 5 features give 10 null
        // correlations.
        py::object iu = np.attr("triu_indices")(p, py::arg("k") = 1);
        py::object null_vals = np.attr("abs")(Rnull.attr("__getitem__")(iu));
        if (py::len(null_vals) == 0) {
            // One used feature: no pair, nothing to propagate; a zero threshold marks nothing.
            tau = py::float_(0.0);
        } else {
            // inverted_cdf returns one of the observed null values and does not interpolate. With
            // 10 values, a quantile of 0.5 gives the 5th smallest and 0.95 gives the largest.
            tau = py::float_(np.attr("quantile")(null_vals, self.attr("corr_quantile"),
                                                 py::arg("method") = "inverted_cdf"));
        }
        self.attr("corr_tol_") = tau;
        if (verbose) {
            print_line("Correlation tolerance \u03c4 = " +
                       py::str("{:.4f}").format(tau).cast<std::string>() + " (quantile=" +
                       py::str(self.attr("corr_quantile")).cast<std::string>() + ")");
        }
    }
    self.attr("Z_") = Z;
    self.attr("_standardized") = true;
    if (corr.is_none()) {
        self.attr("corr_masked_") = py::none();
    } else {
        py::object C = np.attr("abs")(np.attr("asarray")(corr, py::arg("dtype") = "float64"));
        // The comparison includes equality, so a correlation exactly at the threshold survives. An
        // undefined correlation compares false and becomes 0. Signs are already gone, so strong
        // negative correlations count like positive ones.
        self.attr("corr_masked_") = np.attr("where")(C.attr("__ge__")(tau), C, 0.0);
    }
}

// Draws only the features that take part in at least one surviving correlation, saves the chart as
// a PNG under a relative name, then shows it.
void draw_propagation_heatmap(py::object self, py::handle filename) {
    py::object np = G("np");
    py::object plt = G("plt");
    py::object masked = np.attr("asarray")(self.attr("corr_masked_"), py::arg("dtype") = "float64");
    // The masked entries are magnitudes or 0, so a column sum above 0 means that at least one
    // entry survived.
    py::object shown = np.attr("flatnonzero")(masked.attr("sum")(py::arg("axis") = 0).attr("__gt__")(0));
    const size_t m = py::len(shown);
    if (m == 0) {
        print_line("\u2139\uFE0F No correlations exceeded the threshold; skipping heatmap.");
        return;
    }
    const std::string stamp = figure_stamp(filename);
    // ix_ takes the same rows and columns: for shown = {0, 2} the result is the 2 x 2 block of
    // features 0 and 2.
    py::object reduced = masked.attr("__getitem__")(np.attr("ix_")(shown, shown));
    py::list all_names = py::list(self.attr("feature_names_used_"));
    py::list names;
    // These positions count used features, not input columns, so the labels must come from
    // feature_names_used_.
    for (auto i : shown) names.append(all_names[i.cast<py::ssize_t>()]);

    py::tuple fig_ax = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(6, 5));
    py::object fig = fig_ax[0], ax = fig_ax[1];
    // The fixed 0 to 1 range keeps colours comparable between charts, whatever the largest
    // correlation shown.
    py::object im = ax.attr("imshow")(reduced, py::arg("cmap") = "viridis", py::arg("vmin") = 0,
                                      py::arg("vmax") = 1);
    py::object ticks = np.attr("arange")(m);
    ax.attr("set_xticks")(ticks);
    ax.attr("set_yticks")(ticks);
    ax.attr("set_xticklabels")(names, py::arg("rotation") = 90);
    ax.attr("set_yticklabels")(names);
    std::string title;
    if (truthy(self.attr("_tau_user_defined"))) {
        title = "Impact Propagation Heatmap (User-defined \u03c4 = " +
                py::str("{:.2f}").format(self.attr("corr_tol_")).cast<std::string>() + ")";
    } else {
        // The title gives the upper tail of the null distribution: a quantile of 0.95 is shown as
        // α = 0.05. A threshold set by the user has no such level, hence the separate title above.
        const double alpha = 1.0 - self.attr("corr_quantile").cast<double>();
        title = "Impact Propagation Heatmap (\u03c4 = " +
                py::str("{:.2f}").format(self.attr("corr_tol_")).cast<std::string>() +
                ", \u03b1 = " + py::str("{:.2f}").format(alpha).cast<std::string>() + ")";
    }
    ax.attr("set_title")(title);
    fig.attr("colorbar")(im, py::arg("ax") = ax, py::arg("fraction") = 0.046, py::arg("pad") = 0.04);
    plt.attr("tight_layout")();
    // Saving has to come before show_and_close, which closes the figure.
    fig.attr("savefig")("Impact_Propagation_Heatmap_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 500);
    show_and_close(fig);
}

// Reuses the prepared state when threshold and quantile are unchanged, otherwise rebuilds it, then
// scores with propagation if any correlation survived the threshold. Raw scores stay in
// scores_systemic_; the returned array covers all input columns.
py::object systemic_importance(py::object self, py::object metric, py::object corr_quantile,
                               py::object tau, py::object normalize, py::object plot_heatmap,
                               py::object filename, py::object return_local, double tol) {
    const std::string m = checked_metric(metric);
    // Both bounds are allowed: 0 picks the smallest null correlation as threshold and 1 the
    // largest.
    if (corr_quantile > py::int_(1) || corr_quantile < py::int_(0)) {
        throw py::value_error("corr_quantile must be in [0,1]");
    }
    self.attr("_tau_user_defined") = !tau.is_none();
    // Neither attribute need exist before the first call, so a missing one reads as None.
    py::object current_tau = py::getattr(self, "corr_tol_", py::none());
    py::object stored_q = py::getattr(self, "corr_quantile", py::none());
    // After a derived threshold, corr_tol_ holds a number, so a further call with tau=None differs
    // from it and prepares again.
    if (tau.not_equal(current_tau) || corr_quantile.not_equal(stored_q)) {
        self.attr("_standardized") = false;
    }
    if (!truthy(py::getattr(self, "_standardized", py::bool_(false)))) {
        // Both values must be stored before the preparation, which reads them from self. Writing
        // None here also replaces an earlier derived threshold, which would otherwise be taken for
        // one given by the user.
        self.attr("corr_tol_") = tau;
        self.attr("corr_quantile") = py::float_(corr_quantile);
        self.attr("_prepare_standardization_and_correlations")();
    }
    py::object masked = py::getattr(self, "corr_masked_", py::none());
    const bool active = !masked.is_none() && truthy(G("np").attr("any")(
                                                 G("np").attr("asarray")(masked).attr("__ne__")(0)));
    self.attr("_has_active_propagation") = active;
    if (!active) {
        // Nothing to carry over: score the raw columns, exactly as direct importance does.
        py::object np = G("np");
        py::object mask = np.attr("asarray")(self.attr("mask_used_"), py::arg("dtype") = "bool");
        self.attr("Z_") = np.attr("asarray")(self.attr("X_full_"))
                              .attr("__getitem__")(py::make_tuple(
                                  py::slice(py::none(), py::none(), py::none()), mask));
        // Z_ now holds raw columns instead of standardised ones, so the next call must prepare
        // again even with the same tau and quantile.
        self.attr("_standardized") = false;
    }
    py::object raw = self.attr("_compute_importances")(
        py::arg("propagate") = active, py::arg("metric") = m, py::arg("return_local") = return_local);
    self.attr("scores_systemic_") = raw;
    py::array_t<double> result = spread_and_normalise(self, raw, truthy(normalize), tol);
    // With correlations present but none above the threshold, the heatmap function prints a notice
    // and draws nothing; without correlations it is not called.
    if (truthy(plot_heatmap) && !masked.is_none()) draw_propagation_heatmap(self, filename);
    return result;
}

}  // namespace

// Python sees the defaults from the py::arg values, while the signature strings only repeat them
// as text, so a changed default has to be edited in both places.
void define_feature_importance_scoring_methods(py::dict ns) {
    def_method(ns, "direct_importance", &direct_importance,
               method_doc("direct_importance", "metric='mae', normalize=True, return_local=True, tol=1e-16",
                          "Direct permutation importance of every input column, as shares that "
                          "sum to 1 by default."),
               py::arg("metric") = "mae", py::arg("normalize") = true,
               py::arg("return_local") = true, py::arg("tol") = 1e-16);
    def_method(ns, "get_importance_dict", &get_importance_dict,
               method_doc("get_importance_dict", "metric='mae', normalize=True, systemic=False, **kwargs",
                          "Convenience wrapper to return importance as a dictionary.\n"
                          "Passes through extra arguments (e.g., tau, corr_quantile) to the impact "
                          "methods."),
               py::arg("metric") = "mae", py::arg("normalize") = true,
               py::arg("systemic") = false);
    def_method(ns, "systemic_importance", &systemic_importance,
               method_doc("systemic_importance",
                          "metric='mae', corr_quantile=0.95, tau=None, normalize=True, "
                          "plot_heatmap=False, filename=None, return_local=True, tol=1e-16",
                          "corr_quantile: quantile of null correlations used as tolerance threshold.\n"
                          "    0.0 = ignore correlations smaller than smallest null correlation,\n"
                          "    0.5 = ignore correlations smaller than median null correlation,\n"
                          "    1.0 = only ignore correlations smaller than all null correlations"),
               py::arg("metric") = "mae", py::arg("corr_quantile") = 0.95,
               py::arg("tau") = py::none(), py::arg("normalize") = true,
               py::arg("plot_heatmap") = false, py::arg("filename") = py::none(),
               py::arg("return_local") = true, py::arg("tol") = 1e-16);
    // systemic_importance calls this through self by its Python name, so the name here and the one
    // used there must stay the same.
    def_method(ns, "_prepare_standardization_and_correlations",
               [](py::object self) { prepare_standardization_and_correlations(self); },
               method_doc("_prepare_standardization_and_correlations", "",
                          "Standardises the used features, computes their correlations and the "
                          "propagation threshold."));
}

}  // namespace moltra
