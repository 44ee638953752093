// Additional graphical summaries of the detailed comparison report, and the bar chart of the
// listed features' effects on the prediction difference.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "compare/compare_charts.hpp"
#include "compare/compare_sections.hpp"
#include "explain/explain_context.hpp"
#include "module/file_names.hpp"
#include "module/own_figure.hpp"

namespace moltra {

namespace {

// Draws one bar per feature in the given order, labels each with its value, then saves, shows and
// closes the figure. The two inputs are matched by position, so their lengths are checked before
// any figure is created.
void plot_feature_differences_bar(py::object self, py::object features, py::object diffs,
                                  double explained_diff, py::object filename) {
    const std::string stamp = figure_stamp(filename);
    py::list names;
    for (py::handle f : features) names.append(f);
    std::vector<double> d;
    for (py::handle v : G("np").attr("ravel")(
             G("np").attr("asarray")(diffs, py::arg("dtype") = "float64"))) {
        d.push_back(v.cast<double>());
    }
    const long n = py::len(names);
    if (static_cast<long>(d.size()) != n) {
        throw py::value_error("features and diffs must have the same length.");
    }
    py::list x, colours, heights;
    // These record whether both signs occur, since the dashed zero line is drawn only when bars
    // point both ways.
    bool any_pos = false, any_neg = false;
    double abs_sum = 0;
    for (long i = 0; i < n; ++i) {
        x.append(i);
        heights.append(d[i]);
        // Zero takes the colour of the positive bars, in line with the label placement below,
        // which also counts zero as positive.
        colours.append(d[i] >= 0 ? "#FC0" : "#004494");
        any_pos |= d[i] > 0;
        any_neg |= d[i] < 0;
        abs_sum += std::fabs(d[i]);
    }
    // The average size of the effects sets the gap between bars and labels, so the gap follows the
    // scale of the data. The test for n avoids dividing zero by zero.
    const double avg_abs_diff = n > 0 ? abs_sum / n : 0.0;
    py::object plt = G("plt");
    // The width grows by 0.6 inch per bar but never falls below 6: ten features give 6 inches,
    // twenty give 12.
    py::tuple fa = plt.attr("subplots")(
        py::arg("figsize") = py::make_tuple(std::max(6.0, 0.6 * n), 4));
    py::object fig = fa[0], ax = fa[1];
    py::object bars = ax.attr("bar")(x, heights, py::arg("color") = colours,
                                     py::arg("edgecolor") = "black", py::arg("alpha") = 0.8);
    if (any_pos && any_neg) {
        ax.attr("axhline")(0, py::arg("color") = "gray", py::arg("linewidth") = 1,
                           py::arg("linestyle") = "--", py::arg("alpha") = 0.7);
    }
    // Names shrink as bars are added, within 7 to 12 points: one feature gives 18, capped at 12;
    // four give 9; nine give 6, raised to 7.
    const double size_x = n > 0 ? std::min(std::max(18.0 / std::sqrt(double(n)), 7.0), 12.0) : 12.0;
    ax.attr("set_xticks")(x);
    ax.attr("set_xticklabels")(names, py::arg("fontsize") = size_x, py::arg("rotation") = 0,
                               py::arg("ha") = "center");
    ax.attr("set_ylabel")("Effect on Prediction Difference", py::arg("fontsize") = 11);
    ax.attr("set_title")("VIDEZ™ Effect on Prediction Difference by Feature",
                         py::arg("fontsize") = 14, py::arg("fontweight") = "bold",
                         py::arg("pad") = 15);
    // The bars come back in the order they were passed, so this counter pairs each one with its
    // difference.
    long i = 0;
    for (py::handle bar : bars) {
        const double v = d[i++];
        const double sign = (v > 0) - (v < 0);
        const double cx = bar.attr("get_x")().cast<double>() + bar.attr("get_width")().cast<double>() / 2;
        // Labels sit just beyond the end of the bar, above positive and below negative ones. For
        // 0.4 and -0.2 the average is 0.3 and the gap 0.0045, so they stand at 0.4045 and -0.2045.
        // A zero bar has sign 0 and no gap.
        ax.attr("text")(cx, v + sign * 0.015 * avg_abs_diff, py::str("{:.2f}").format(v),
                        py::arg("ha") = "center", py::arg("va") = v >= 0 ? "bottom" : "top",
                        py::arg("fontsize") = 7);
    }
    py::object p_root = self.attr("p_root");
    // As in the radar charts, the note is added only when features are left out, but this one
    // speaks of the prediction difference.
    if (n < py::cast<long>(p_root)) {
        const std::string X = py::str(p_root).cast<std::string>();
        const std::string P = py::str("{:.0f}").format(explained_diff).cast<std::string>();
        // This piece ends with the closing bracket that both wordings below open, so neither adds
        // its own.
        const std::string share = std::string(explained_diff < 100 ? "over " : "") + P +
                                  "% of total prediction difference)";
        const std::string note =
            n == 1 ? "Only the top feature (out of " + X + ") is shown (accounting for " + share
                   : "Only top " + std::to_string(n) + " features (out of " + X +
                         ") shown (accounting for " + share;
        fig.attr("text")(0.5, 0.01, note, py::arg("ha") = "center", py::arg("fontsize") = 8,
                         py::arg("color") = "gray");
    }
    // Keeps the lowest 5% of the figure free for the note, which the layout would otherwise not
    // take into account.
    fig.attr("tight_layout")(py::arg("rect") = py::make_tuple(0, 0.05, 1, 1));
    fig.attr("savefig")("Bar_chart_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 300);
    show_figure(fig);
    plt.attr("close")(fig);
}

// Saves and shows the SHAP waterfall of one profile. It sets `data` on the explanation object it
// is given, so the one held in the report's state changes too.
void waterfall(CompareState& c, py::object explanation, py::object x_array,
               const std::string& prefix) {
    // The chart shows the profile's own values, not the encoded ones.
    explanation.attr("data") = x_array.attr("reshape")(1, -1);
    // The waterfall draws on the current figure: make that one of the report's own.
    OwnFigure own;
    // With show off, the chart stays undisplayed until it has been saved below.
    G("shap").attr("plots").attr("waterfall")(explanation.attr("__getitem__")(0),
                                              py::arg("show") = false);
    own.figure().attr("savefig")(prefix + figure_stamp(c.filename) + ".png",
                                 py::arg("bbox_inches") = "tight", py::arg("dpi") = 500);
    show_figure(own.figure());
}

}  // namespace

// Runs only for the detailed report. The heading and introduction are printed before the check for
// contributions, so they appear even when no chart follows.
void graphical_summaries_section(CompareState& c) {
    if (c.mode != "detailed") return;
    print_line("");
    print_line("🔸 Additional Graphical Summaries");
    print_line(std::string(32, '-'));
    if (in_notebook()) {
        print_line("The graphs below offer visual insights into the factors driving prediction "
                   "differences between the two requested profiles.");
    } else {
        print_line("The graphs saved to your device offer visual insights into the factors "
                   "driving prediction differences between the two requested profiles.");
    }
    // Without contributions (different leaves, too many features for SHAP) there is nothing
    // to draw: the warning of the takeaway says why.
    if (!c.has_contributions) return;
    // Rounding down keeps the footnote's "over" truthful: with 0.127 left out, 87.3 becomes 87 and
    // the note says "over 87%".
    const double perc_explained = std::floor((1 - c.prop_left_out) * 100);
    std::vector<double> diffs;
    std::vector<std::string> names;
    // Names and differences are collected in one pass, so they stay aligned and the bars follow
    // the order of top_ix.
    for (long j : c.top_ix) {
        diffs.push_back(c.delta_feat_contributions[j]);
        names.push_back(c.colnames[j]);
    }
    // No features, or a single one without effect, would give an empty-looking chart, so it is
    // skipped. Two or more are drawn even if all are zero.
    if (diffs.size() > 1 || (diffs.size() == 1 && diffs[0] != 0)) {
        // The report's bar chart is always named after the date.
        c.self.attr("_plot_feature_differences_bar")(G("np").attr("array")(py::cast(names)),
                                                     py::cast(diffs), perc_explained);
    }
    // Each profile gets its own chart, told apart by the file prefix; unlike the bar chart, these
    // names use the report's filename.
    if (c.shap_mode) {
        waterfall(c, c.shap_values_x1, c.x1_array, "Waterfall_plot_x1_");
        waterfall(c, c.shap_values_x2, c.x2_array, "Waterfall_plot_x2_");
    }
}

// The filename must stay optional, because the report section calls this method without one.
void define_bar_chart_method(py::dict ns) {
    def_method(ns, "_plot_feature_differences_bar", &plot_feature_differences_bar,
               method_doc("_plot_feature_differences_bar",
                          "features, diffs, explained_diff, filename=None",
                          "Saves and shows the bar chart of each feature's effect on the "
                          "prediction difference."),
               py::arg("features"), py::arg("diffs"), py::arg("explained_diff"),
               py::arg("filename") = py::none());
}

}  // namespace moltra
