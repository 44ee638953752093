// The paired contribution pies of two profiles: static (saved, optionally shown) and
// interactive.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "compare/compare_charts.hpp"
#include "module/file_names.hpp"
#include "module/own_figure.hpp"

namespace moltra {

namespace {

// The length is repeated as the modulus in pie_colours, so the two must change together.
const char* const kPalette[15] = {"#a6cef3", "#b2df8a", "#8dd3c7", "#fb9a99", "#ffff99",
                                  "#fdbf6f", "#cab2d6", "#d9d9d9", "#ffcccb", "#b5ead7",
                                  "#FFE066", "#B1C0F8", "#e0f060", "#fed9a6", "#b3cde3"};

// Labels go through Python's str, so numpy strings and other objects work as names too.
std::vector<std::string> labels_of(py::handle features) {
    std::vector<std::string> out;
    for (py::handle f : features) out.push_back(py::str(f).cast<std::string>());
    return out;
}

// Listed features, the trailing rest slice not counted. `rest_slice` comes from the caller that
// built the slices: a feature's name may read like a rest label.
long listed(const std::vector<std::string>& labels, bool rest_slice) {
    // An empty pie with the flag set counts as zero, not as minus one.
    const long n = static_cast<long>(labels.size());
    return rest_slice && n > 0 ? n - 1 : n;
}

// Signs are kept here: shares drops them for the slice sizes, while the interactive pies still
// show them on hover.
std::vector<double> doubles(py::handle values) {
    std::vector<double> out;
    for (py::handle v : G("np").attr("ravel")(G("np").attr("asarray")(values,
                                                                      py::arg("dtype") = "float64"))) {
        out.push_back(v.cast<double>());
    }
    return out;
}

// Slice sizes: magnitudes over their sum. All-zero contributions give equal slices, so the pie
// still shows every listed label.
py::list shares(const std::vector<double>& v) {
    double total = 0;
    for (double x : v) total += std::fabs(x);
    py::list out;
    for (double x : v) {
        // Contributions of 3 and -1 become 0.75 and 0.25, and four zeros become 0.25 each. An
        // empty list never reaches the division.
        out.append(py::float_(total > 0 ? std::fabs(x) / total : 1.0 / v.size()));
    }
    return out;
}

// One colour per distinct label over both pies, in order of first appearance.
std::pair<py::list, py::list> pie_colours(const std::vector<std::string>& a,
                                          const std::vector<std::string>& b) {
    // Maps each label to its place in the shared order. The size is read before the insertion, so
    // the first label gets 0, and a label seen again keeps its first number. Pies with A, B and B,
    // C yield A 0, B 1 and C 2, so B has one colour in both.
    std::map<std::string, size_t> index;
    for (const auto* labels : {&a, &b}) {
        for (const auto& l : *labels) index.emplace(l, index.size());
    }
    auto colours = [&](const std::vector<std::string>& labels) {
        py::list out;
        // From the sixteenth distinct label on, the colours repeat from the start of the palette.
        for (const auto& l : labels) out.append(kPalette[index.at(l) % 15]);
        return out;
    };
    return {colours(a), colours(b)};
}

// The share text brings its own closing bracket, which both sentences rely on. With one feature of
// 10 and 95% it reads "Only the top feature (out of 10) is shown (accounting for >95% of Profile
// 1's prediction)". The ">" fits a share that the caller has rounded down, and it is left out at
// 100.
std::string pie_footnote(long n, py::handle p_root, double perc, const std::string& label) {
    const std::string X = py::str(p_root).cast<std::string>();
    const std::string P = py::str("{:.0f}").format(perc).cast<std::string>();
    const std::string share = (perc < 100 ? ">" : "") + P + "% of " + label + "'s prediction)";
    if (n == 1) return "Only the top feature (out of " + X + ") is shown (accounting for " + share;
    return "Only top " + std::to_string(n) + " features (out of " + X +
           ") shown (accounting for " + share;
}

// One size serves both pies, so they look alike even when their counts differ. It shrinks with the
// mean count and stays between 7 and 14: a mean of 4 gives 12, a mean of 1 would give 24 and is
// held at 14, and a mean of 16 would give 6 and is raised to 7.
double text_size(long n1, long n2) {
    const double mean_size = (n1 + n2) / 2.0;
    return std::min(std::max(24.0 / std::sqrt(mean_size), 7.0), 14.0);
}

py::list py_strings(const std::vector<std::string>& v) {
    py::list out;
    for (const auto& s : v) out.append(py::str(s));
    return out;
}

// Draws both pies on one figure and saves it in every case; the plot flag decides only whether it
// is shown too. The rest flags affect the counts for text size and footnotes, not the slices
// themselves.
void plot_pies(py::object self, py::object features1, py::object features2, py::object shap1,
               py::object shap2, double perc_explained1, double perc_explained2,
               py::object filename, bool plot, bool rest_slice1, bool rest_slice2) {
    const std::string stamp = figure_stamp(filename);
    const auto l1 = labels_of(features1), l2 = labels_of(features2);
    const long n1 = listed(l1, rest_slice1), n2 = listed(l2, rest_slice2);
    // Both label lists go in together, because a feature must have the same colour on either side
    // for the pies to be compared.
    const auto [c1, c2] = pie_colours(l1, l2);
    py::list perc1 = shares(doubles(shap1)), perc2 = shares(doubles(shap2));
    py::object plt = G("plt");
    py::tuple fa = plt.attr("subplots")(1, 2, py::arg("figsize") = py::make_tuple(12, 6));
    py::object fig = fa[0], axes = fa[1];
    const double size = text_size(n1, n2);
    // The labels are held by reference to l1 and l2, which live until the function ends; the lists
    // are Python handles and cheap to copy.
    struct Pie {
        py::list perc;
        const std::vector<std::string>& labels;
        py::list colours;
        const char* title;
    };
    const Pie pies[2] = {{perc1, l1, c1, "Profile 1"}, {perc2, l2, c2, "Profile 2"}};
    for (int i = 0; i < 2; ++i) {
        py::object ax = axes.attr("__getitem__")(i);
        // The slices start at twelve o'clock and run clockwise in the order given, so the
        // strongest factor comes first and the rest slice closes the circle when the caller has
        // sorted them that way.
        py::tuple parts = ax.attr("pie")(
            pies[i].perc, py::arg("labels") = py_strings(pies[i].labels),
            py::arg("colors") = pies[i].colours, py::arg("autopct") = "%.0f%%",
            py::arg("startangle") = 90, py::arg("counterclock") = false);
        for (py::handle t : parts[1]) t.attr("set_fontsize")(size);
        // The third part holds the percentage texts, which matplotlib returns only when autopct is
        // set. They are made slightly smaller than the labels so that they fit inside the slices.
        if (py::len(parts) > 2) {
            for (py::handle t : parts[2]) t.attr("set_fontsize")(0.9 * size);
        }
        ax.attr("set_title")(pies[i].title, py::arg("fontsize") = 16,
                             py::arg("fontweight") = "bold");
    }
    fig.attr("suptitle")("VIDEZ™ Feature Contribution to Prediction", py::arg("fontsize") = 18,
                         py::arg("fontweight") = "bold", py::arg("y") = 1.01);
    py::object p_root = self.attr("p_root");
    const long p = py::cast<long>(p_root);
    // Each pie is judged on its own, so one may carry a footnote and the other none. The x
    // positions 0.25 and 0.75 are fractions of the figure width, the middle of each half.
    if (n1 < p) {
        fig.attr("text")(0.25, 0.05, pie_footnote(n1, p_root, perc_explained1, "Profile 1"),
                         py::arg("ha") = "center", py::arg("fontsize") = 9,
                         py::arg("color") = "gray");
    }
    if (n2 < p) {
        fig.attr("text")(0.75, 0.05, pie_footnote(n2, p_root, perc_explained2, "Profile 2"),
                         py::arg("ha") = "center", py::arg("fontsize") = 9,
                         py::arg("color") = "gray");
    }
    fig.attr("tight_layout")();
    fig.attr("savefig")("Pie_charts_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 300);
    // The file has been written by now, so a caller that passes plot as false still gets it.
    // Closing applies in both cases, so no figure stays open in pyplot.
    if (plot) show_figure(fig);
    plt.attr("close")(fig);
}

// Adds the value of the profile to each name, so "age" with 42 becomes "age (42)". Without values
// the names stay plain. Labels and values are paired by position, and values beyond the last label
// are ignored.
py::list slice_labels(const std::vector<std::string>& labels, py::handle values) {
    if (values.is_none()) return py_strings(labels);
    py::list out;
    size_t i = 0;
    for (py::handle v : values) {
        if (i >= labels.size()) break;
        out.append(py::str(labels[i] + " (" + py::str(v).cast<std::string>() + ")"));
        ++i;
    }
    return out;
}

// Builds the same pair of pies with plotly, using the same slice sizes, colours and text size rule
// as the static chart, but writes no file. Depending on where it runs, it hands the figure back or
// shows it and returns None.
py::object plot_pies_plotly(py::object self, py::object features1, py::object features2,
                            py::object shap1, py::object shap2, double perc_explained1,
                            double perc_explained2, py::object values1, py::object values2,
                            bool rest_slice1, bool rest_slice2) {
    // plotly is imported inside the call, so it is needed only when the interactive pies are
    // requested.
    py::object go = py::module_::import("plotly.graph_objects");
    py::object make_subplots = py::module_::import("plotly.subplots").attr("make_subplots");
    const auto l1 = labels_of(features1), l2 = labels_of(features2);
    const long n1 = listed(l1, rest_slice1), n2 = listed(l2, rest_slice2);
    const double outside_size = text_size(n1, n2), inside_size = outside_size * 0.9;
    const auto s1 = doubles(shap1), s2 = doubles(shap2);
    // Colours are assigned from the plain names, before the values are added to them. With the
    // values included, a feature that differs between the profiles would have two labels and so
    // two colours.
    const auto [c1, c2] = pie_colours(l1, l2);
    py::object p_root = self.attr("p_root");
    const long p = py::cast<long>(p_root);
    // Unlike the static chart, a pie that shows everything gets a note saying so instead of none.
    auto make_footnote = [&](long n, double perc, const std::string& label) -> std::string {
        if (n >= p) return "All features displayed";
        return pie_footnote(n, p_root, perc, label);
    };
    // The specs are a list of rows, each a list of cells, and must match the one row and two
    // columns asked for. Pie traces need cells of type "domain"; the default cell is an x-y plot
    // and does not accept them.
    py::list cell_row;
    cell_row.append(py::dict(py::arg("type") = "domain"));
    cell_row.append(py::dict(py::arg("type") = "domain"));
    py::list specs;
    specs.append(cell_row);
    py::object fig = make_subplots(py::arg("rows") = 1, py::arg("cols") = 2,
                                   py::arg("specs") = specs,
                                   py::arg("subplot_titles") = py::make_tuple("Profile 1", "Profile 2"));
    // Sizes and hover numbers come from different lists: perc sets the slices, while custom
    // carries the signed contributions for the hover text, so a slice can show a negative number.
    // The slices print only percentages and the legend is off, so the names appear on hover.
    auto trace = [&](py::list labels, py::list perc, py::list colours, const char* name,
                     const std::vector<double>& custom) {
        return go.attr("Pie")(
            py::arg("labels") = labels, py::arg("values") = perc,
            py::arg("direction") = "clockwise",
            py::arg("marker") = py::dict(py::arg("colors") = colours,
                                         py::arg("line") = py::dict(py::arg("color") = "white",
                                                                    py::arg("width") = 1)),
            py::arg("name") = name,
            py::arg("hovertemplate") =
                "<b>%{label}</b><br>Contribution: %{customdata:.2f}<extra></extra>",
            py::arg("customdata") = py::cast(custom), py::arg("textinfo") = "percent",
            py::arg("textfont_size") = outside_size,
            py::arg("insidetextfont") = py::dict(py::arg("size") = inside_size,
                                                 py::arg("color") = "black"),
            py::arg("textposition") = "inside", py::arg("showlegend") = false);
    };
    // The labels here include the values, while the colours were matched to the plain names by
    // position. Both lists must therefore keep the same order.
    fig.attr("add_trace")(trace(slice_labels(l1, values1), shares(s1), c1, "Profile 1", s1),
                          py::arg("row") = 1, py::arg("col") = 1);
    fig.attr("add_trace")(trace(slice_labels(l2, values2), shares(s2), c2, "Profile 2", s2),
                          py::arg("row") = 1, py::arg("col") = 2);
    // Positions are in paper units, where 0 to 1 spans the plotting area, so y = -0.1 lies just
    // below it. Annotations draw an arrow by default, which has to be turned off for a plain
    // footnote.
    auto note = [&](const std::string& t, double x) {
        return py::dict(py::arg("text") = t, py::arg("x") = x, py::arg("y") = -0.1,
                        py::arg("xref") = "paper", py::arg("yref") = "paper",
                        py::arg("showarrow") = false,
                        py::arg("font") = py::dict(py::arg("size") = 11, py::arg("color") = "gray"));
    };
    // Added to the cell titles that make_subplots set as annotations, not in their place.
    fig.attr("add_annotation")(note(make_footnote(n1, perc_explained1, "Profile 1"), 0.22));
    fig.attr("add_annotation")(note(make_footnote(n2, perc_explained2, "Profile 2"), 0.78));
    fig.attr("update_layout")(
        py::arg("title") = py::dict(
            py::arg("text") = "VIDEZ™ Feature Contribution to Prediction", py::arg("x") = 0.5,
            py::arg("xanchor") = "center",
            py::arg("font") = py::dict(py::arg("size") = 20, py::arg("color") = "black",
                                       py::arg("family") = "Arial", py::arg("weight") = "bold")),
        py::arg("showlegend") = false,
        py::arg("margin") = py::dict(py::arg("t") = 60, py::arg("b") = 40, py::arg("l") = 20,
                                     py::arg("r") = 20),
        py::arg("template") = "plotly_white");
    // Under Streamlit the caller has to render the returned figure itself, as nothing is shown
    // here.
    if (streamlit_present()) return fig;
    fig.attr("show")();
    return py::none();
}

}  // namespace

void define_pie_methods(py::dict ns) {
    // The names and defaults here are what Python callers rely on, and their order must follow the
    // parameters of plot_pies after self. With plot left at its default the chart is saved and
    // shown.
    def_method(ns, "_plot_pred_contribution_pies", &plot_pies,
               method_doc("_plot_pred_contribution_pies",
                          "features1, features2, shap1, shap2, perc_explained1, perc_explained2, "
                          "filename=None, plot=True, rest_slice1=False, rest_slice2=False",
                          "Saves (and shows) the paired contribution pies of two profiles; "
                          "rest_slice1/2: the last slice of that pie gathers the features left "
                          "out."),
               py::arg("features1"), py::arg("features2"), py::arg("shap1"), py::arg("shap2"),
               py::arg("perc_explained1"), py::arg("perc_explained2"),
               py::arg("filename") = py::none(), py::arg("plot") = true,
               py::arg("rest_slice1") = false, py::arg("rest_slice2") = false);
    // There is no filename or plot argument, since this version saves nothing. Leaving out the
    // values gives slices labelled by name alone.
    def_method(ns, "_plot_pred_contribution_pies_plotly", &plot_pies_plotly,
               method_doc("_plot_pred_contribution_pies_plotly",
                          "features1, features2, shap1, shap2, perc_explained1, perc_explained2, "
                          "values1=None, values2=None, rest_slice1=False, rest_slice2=False",
                          "Shows the interactive paired contribution pies, or returns them "
                          "under Streamlit; rest_slice1/2: the last slice of that pie gathers "
                          "the features left out."),
               py::arg("features1"), py::arg("features2"), py::arg("shap1"), py::arg("shap2"),
               py::arg("perc_explained1"), py::arg("perc_explained2"),
               py::arg("values1") = py::none(), py::arg("values2") = py::none(),
               py::arg("rest_slice1") = false, py::arg("rest_slice2") = false);
}

}  // namespace moltra
