// Grid of accumulated-local-effect curves: which features, the filled training table the
// curves are computed on, the layout of the panels, the panels themselves and the file.
#include "importance/ale_grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "importance/importance_report.hpp"
#include "module/own_figure.hpp"

namespace moltra {
namespace {

constexpr size_t kMaxPanels = 24;

bool contains(py::handle container, py::handle item) {
    return truthy(py::module_::import("operator").attr("contains")(container, item));
}

// Hides the axis offset text, shows ticks with 3 significant digits (or one-digit scientific
// notation when the default formatter had an offset) and sets the axis title.
void format_axis_with_sci(py::object ax, const std::string& axis, const std::string& label,
                          double fontsize = 9) {
    if (axis != "x" && axis != "y") throw py::value_error("Axis must be 'x' or 'y'");
    py::object axis_obj = ax.attr(axis == "x" ? "xaxis" : "yaxis");
    axis_obj.attr("get_offset_text")().attr("set_visible")(false);
    long exponent = 0;
    py::object formatter = axis_obj.attr("get_major_formatter")();
    if (py::isinstance(formatter, G("ScalarFormatter")) && truthy(formatter.attr("get_useOffset")())) {
        // matplotlib 3.11 deprecates reading this attribute; the value is still right, so the
        // notice is kept away from the user's output.
        py::object guard = G("warnings").attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            G("warnings").attr("simplefilter")("ignore");
            exponent = formatter.attr("orderOfMagnitude").cast<long>();
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    const char* spec = exponent != 0 ? "{:.0e}" : "{:.3g}";
    py::cpp_function fmt([spec](py::object value, py::object) { return py::str(spec).format(value); });
    axis_obj.attr("set_major_formatter")(G("FuncFormatter")(fmt));
    ax.attr(axis == "x" ? "set_xlabel" : "set_ylabel")(label, py::arg("fontsize") = fontsize);
}

std::vector<py::object> requested_features(py::object ALE_plot, const std::string& kind_,
                                           py::ssize_t p, py::object rel_importance) {
    std::vector<py::object> feats;
    if (py::isinstance<py::str>(ALE_plot) && ALE_plot.cast<std::string>() == "auto") {
        if (p < 25) {
            for (py::ssize_t j = 0; j < p; ++j) feats.push_back(py::int_(j));
        } else {
            if (kind_ == "Model-Class") {
                print_line("25 or more features implicitly requested, selecting the 24 with highest "
                           "Ghost importance.");
            }
            py::object order = G("np").attr("argsort")(rel_importance);
            py::list desc = py::list(order.attr("__getitem__")(py::slice(py::none(), py::none(), py::int_(-1))).attr("tolist")());
            for (size_t k = 0; k < kMaxPanels; ++k) feats.push_back(desc[k]);
        }
    } else if (py::isinstance<py::list>(ALE_plot) && py::len(ALE_plot) > 0) {
        py::list l = ALE_plot;
        if (l.size() > kMaxPanels) {
            print_line("Only the first 24 requested features will be plotted. Leave default "
                       "ALE_plot value for top 24 instead.");
        }
        for (size_t k = 0; k < std::min(l.size(), kMaxPanels); ++k) feats.push_back(l[k]);
    }
    return feats;
}

py::object filled_training_table(py::object self, py::object data_train, py::ssize_t p) {
    py::object X_train = data_train.attr("iloc").attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), py::int_(-1), py::none())));
    py::object df_NAs = self.attr("df_NAs");
    if (df_NAs.is_none()) return X_train;
    int msg_cnt = 0;
    print_line("\u26A0\uFE0F Note: there are missing values in training data:");
    py::print(df_NAs);
    print_line("ALE plots cannot handle missing values natively, and so, to allow plotting:");
    py::object catvar = self.attr("catvar");
    if (!catvar.is_none()) {
        for (py::ssize_t kk = 0; kk < p; ++kk) {
            const double missing =
                py::float_(df_NAs.attr("iloc").attr("__getitem__")(py::make_tuple(kk, 0))).cast<double>();
            if (missing > 0 && contains(catvar, py::int_(kk))) {
                print_line("- Categorical variables are assigned a 'nan' category, then target-encoded");
                ++msg_cnt;
                break;
            }
        }
    }
    if (catvar.is_none() || static_cast<py::ssize_t>(py::len(catvar)) < p) {
        print_line("- Numeric variables are median-imputed");
        ++msg_cnt;
    }
    if (msg_cnt == 2) print_line("\u2139\uFE0F Note: both steps may introduce distortions.\n");
    if (msg_cnt == 1) print_line("\u2139\uFE0F Note: this step may introduce distortions.\n");
    py::object medians = X_train.attr("median")();
    return X_train.attr("fillna")(medians);
}

std::string float64_text(py::handle v) {
    py::object np = G("np");
    return py::str(np.attr("float64")(np.attr("round")(np.attr("float64")(v), 5))).cast<std::string>();
}

}  // namespace

void draw_ale_grid(py::object self, py::object ALE_plot, py::object data_train,
                   py::object rel_importance, const std::string& kind_, py::object filename) {
    py::object np = G("np");
    py::object plt = G("plt");
    const py::ssize_t p = py::len(self.attr("colnamesX"));
    std::vector<py::object> feats = requested_features(ALE_plot, kind_, p, rel_importance);
    const long nfeats = static_cast<long>(feats.size());
    if (nfeats == 0) return;
    const std::string stamp = figure_stamp(filename);
    py::object X_train = filled_training_table(self, data_train, p);

    long num_cols;
    if (nfeats < 5) num_cols = nfeats;
    else if (nfeats == 5) num_cols = 3;
    else if (nfeats <= 9) num_cols = nfeats % 3 == 0 ? 3 : 4;
    else num_cols = 4;
    const long num_rows = static_cast<long>(std::ceil(static_cast<double>(nfeats) / num_cols));
    py::tuple fig_axes = plt.attr("subplots")(num_rows, num_cols,
                                              py::arg("figsize") = py::make_tuple(5 * num_cols, 5 * num_rows),
                                              py::arg("sharey") = true);
    py::object fig = fig_axes[0];
    py::list axes_flat;
    if (nfeats == 1) axes_flat.append(fig_axes[1]);
    else axes_flat = py::list(np.attr("asarray")(fig_axes[1]).attr("flatten")().attr("tolist")());
    const double fsize_x = std::min(12.0 * std::pow(num_cols, 0.25) * std::pow(num_rows, 0.2), 24.0);
    const double fsize_y = std::min(12.0 * std::pow(num_cols, 0.2) * std::pow(num_rows, 0.25), 22.0);
    double padding = fsize_x / 12.0;

    py::list names = py::module_::import("builtins").attr("list")(self.attr("colnamesX"));
    // PyALE finds a feature by its column label: with repeated names the columns are labelled
    // by position for the computation, while the panels keep the names.
    py::list labels = names;
    if (py::len(py::set(names)) < names.size()) {
        labels = py::list();
        for (size_t j = 0; j < names.size(); ++j) labels.append(py::str(std::to_string(j)));
        X_train = X_train.attr("set_axis")(labels, py::arg("axis") = 1);
    }
    py::object catvar = self.attr("catvar");
    py::object logger = py::module_::import("logging").attr("getLogger")("PyALE._ALE_generic");
    for (long i = 0; i < nfeats; ++i) {
        logger.attr("setLevel")(py::module_::import("logging").attr("WARNING"));
        py::object ax = axes_flat[static_cast<size_t>(i)];
        py::object feature_ix = feats[static_cast<size_t>(i)];
        py::object feature_name = names[feature_ix];
        py::object feature_label = labels[feature_ix];
        py::object column = X_train[feature_label];
        const long n_unique = column.attr("nunique")().cast<long>();
        const bool categorical = !catvar.is_none() && contains(catvar, feature_ix);
        bool discrete = categorical;
        if (!discrete) {
            const double n_train = static_cast<double>(py::len(X_train));
            const std::string dtype = py::str(column.attr("dtype").attr("name")).cast<std::string>();
            discrete = dtype == "object" || dtype == "category" || (n_unique <= 4 && n_train > 20) ||
                       static_cast<double>(n_unique) < std::min(10.0, 0.05 * n_train);
        }
        py::list feature_list;
        feature_list.append(feature_label);
        py::object ale_eff = G("ale")(py::arg("X") = X_train, py::arg("model") = self.attr("ale_wrapper"),
                                      py::arg("feature") = feature_list,
                                      py::arg("feature_type") = discrete ? "discrete" : "continuous",
                                      py::arg("grid_size") = std::max<long>(std::min<long>(n_unique - 1, 20), 1),
                                      py::arg("fig") = fig, py::arg("ax") = ax);
        const std::string name_text = py::str(feature_name).cast<std::string>();
        if (discrete) {
            py::list all_axes = ax.attr("get_figure")().attr("get_axes")();
            py::object secondary = all_axes[all_axes.size() - 1];
            secondary.attr("set_ylabel")("Category Size", py::arg("fontsize") = 0.95 * fsize_y);
            secondary.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = 0.8 * fsize_y);
            ax.attr("set_title")("");
            secondary.attr("set_title")("");
            padding = fsize_x / 8.0;
            py::list ale_X = py::list(np.attr("asarray")(ale_eff.attr("index")).attr("tolist")());
            py::list xticks, xticklabels;
            for (size_t k = 0; k < ale_X.size(); ++k) {
                xticks.append(py::int_(k));
                xticklabels.append(float64_text(ale_X[k]));
            }
            format_axis_with_sci(ax, "x", name_text, fsize_x);
            if (categorical) {
                py::object table = self.attr("fitted_encoder").attr("encoding_tables").attr("get")(feature_name, py::none());
                if (!table.is_none()) {
                    py::dict lookup;
                    py::list enc = table["Encoded Value"].attr("tolist")();
                    py::list orig = table["Original Value"].attr("tolist")();
                    for (size_t r = 0; r < enc.size(); ++r) lookup[enc[r]] = orig[r];
                    xticklabels = py::list();
                    for (auto v : ale_X) {
                        xticklabels.append(lookup.contains(v) ? py::str(lookup[v]) : py::str("NA"));
                    }
                }
            }
            ax.attr("set_xticks")(xticks);
            ax.attr("set_xticklabels")(xticklabels, py::arg("fontsize") = fsize_x);
            py::list labels = ax.attr("get_xticklabels")();
            if (n_unique < 10) {
                for (auto lab : labels) { lab.attr("set_rotation")(30); lab.attr("set_ha")("right"); }
            } else {
                for (auto lab : labels) { lab.attr("set_rotation")(90); lab.attr("set_ha")("center"); }
                if (n_unique >= 20) {
                    const long step = std::max<long>(2, static_cast<long>(std::ceil(n_unique / 20.0)));
                    for (size_t j = 0; j < labels.size(); ++j) {
                        if (static_cast<long>(j) % step != 0) labels[j].attr("set_visible")(false);
                    }
                }
            }
        } else {
            format_axis_with_sci(ax, "x", name_text, fsize_x);
            for (auto lab : py::list(ax.attr("get_xticklabels")())) {
                lab.attr("set_rotation")(30);
                lab.attr("set_ha")("right");
            }
        }
        py::object legend = ax.attr("get_legend")();
        if (!legend.is_none()) legend.attr("remove")();
        ax.attr("set_title")("");
        ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = 0.75 * fsize_x);
        ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = 0.8 * fsize_y);
    }
    for (long ii = 0; ii < nfeats; ++ii) {
        py::object ax = axes_flat[static_cast<size_t>(ii)];
        if (ii % num_cols == 0) format_axis_with_sci(ax, "y", "Effect on Prediction", fsize_y);
        else ax.attr("set_ylabel")("");
    }
    for (size_t k = static_cast<size_t>(nfeats); k < axes_flat.size(); ++k) fig.attr("delaxes")(axes_flat[k]);
    fig.attr("tight_layout")(py::arg("pad") = 1.08 * std::max(padding, 1.0));
    fig.attr("savefig")("ALE_plot_" + stamp + ".png", py::arg("bbox_inches") = "tight", py::arg("dpi") = 250);
    show_figure(fig);
    plt.attr("close")(fig);
}

}  // namespace moltra
