// The dumbbell chart of two scaled profiles, for one or two shown features.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "compare/compare_charts.hpp"
#include "module/file_names.hpp"
#include "module/own_figure.hpp"

namespace moltra {

namespace {

// Flattens numeric input of any shape into doubles, so the length check in the caller counts
// single values rather than rows.
std::vector<double> floats(py::handle values) {
    std::vector<double> out;
    for (py::handle v : G("np").attr("ravel")(
             G("np").attr("asarray")(values, py::arg("dtype") = "float64"))) {
        out.push_back(v.cast<double>());
    }
    return out;
}

// Sorts the features by gap, draws one row for each, saves the chart as a PNG and then shows it.
// The values are drawn as given; no scaling happens here.
void plot_dumbbell(py::object self, py::object features, py::object values1,
                   py::object values2, double explained_diff, py::object title,
                   py::object filename) {
    const std::string stamp = figure_stamp(filename);
    std::vector<py::object> names;
    // Each handle is borrowed into an owning object, so the names stay alive after the iterator
    // has moved on.
    for (py::handle f : features) names.push_back(py::reinterpret_borrow<py::object>(f));
    const std::vector<double> v1 = floats(values1), v2 = floats(values2);
    const long n = static_cast<long>(names.size());
    // Everything below indexes the three lists by the same position, so unequal lengths must be
    // refused before any figure is opened.
    if (static_cast<long>(v1.size()) != n || static_cast<long>(v2.size()) != n) {
        throw py::value_error("features, values1 and values2 must have the same length.");
    }
    std::vector<double> diff(n);
    for (long i = 0; i < n; ++i) diff[i] = std::fabs(v1[i] - v2[i]);
    std::vector<long> ix(n);
    std::iota(ix.begin(), ix.end(), 0);
    // Largest gap first. Values 0.2 and 0.9 against 0.3 and 0.1 have gaps of 0.1 and 0.8, so the
    // second feature takes row 0.
    std::stable_sort(ix.begin(), ix.end(), [&](long a, long b) { return diff[a] < diff[b]; });
    std::reverse(ix.begin(), ix.end());
    py::list labels, a, b, y;
    for (long i = 0; i < n; ++i) {
        labels.append(names[ix[i]]);
        a.append(v1[ix[i]]);
        b.append(v2[ix[i]]);
        y.append(i);
    }
    py::object plt = G("plt");
    // The height grows by half an inch per row on a base of three: two features make a figure 4
    // inches high.
    py::tuple fa = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(6, 0.5 * n + 3));
    py::object fig = fa[0], ax = fa[1];
    // The connecting lines have a lower zorder than the dots, so they end beneath them whatever
    // the order of drawing.
    for (long i = 0; i < n; ++i) {
        ax.attr("plot")(py::make_tuple(a[i], b[i]), py::make_tuple(i, i),
                        py::arg("color") = "gray", py::arg("linewidth") = 1.5,
                        py::arg("zorder") = 1);
    }
    ax.attr("scatter")(a, y, py::arg("label") = "Profile 1", py::arg("color") = "#004494",
                       py::arg("s") = 70, py::arg("zorder") = 2);
    ax.attr("scatter")(b, y, py::arg("label") = "Profile 2", py::arg("color") = "#FC0",
                       py::arg("s") = 70, py::arg("zorder") = 2);
    ax.attr("set_yticks")(y);
    ax.attr("set_yticklabels")(labels);
    // Row 0 would otherwise sit at the bottom; turning the axis puts the largest gap at the top.
    ax.attr("invert_yaxis")();
    ax.attr("set_xlabel")("Scaled feature value");
    ax.attr("set_title")(title, py::arg("weight") = "bold", py::arg("pad") = 10);
    py::object p_root = self.attr("p_root");
    // The footnote tells the reader that features are left out, so it is dropped once all p_root
    // features are shown.
    if (n < py::cast<long>(p_root)) {
        fig.attr("text")(0.5, 0, profile_chart_footnote(n, p_root, explained_diff, ""),
                         py::arg("ha") = "center", py::arg("fontsize") = 8,
                         py::arg("color") = "gray");
    }
    ax.attr("legend")(py::arg("frameon") = false);
    fig.attr("tight_layout")();
    // Saving comes before showing and closing, while the figure is still intact. The tight box
    // also takes in the footnote at the lower edge.
    fig.attr("savefig")("Dumbbell_plot_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 300);
    show_figure(fig);
    // pyplot keeps a reference to each figure it opens, so repeated reports would pile them up
    // without this call.
    plt.attr("close")(fig);
}

}  // namespace

void define_dumbbell_method(py::dict ns) {
    // The signature in the doc text is written by hand, so it has to change together with the
    // argument list below it.
    def_method(ns, "_plot_dumbbell", &plot_dumbbell,
               method_doc("_plot_dumbbell",
                          "features, values1, values2, explained_diff, title, filename=None",
                          "Saves and shows the dumbbell chart of two scaled profiles."),
               py::arg("features"), py::arg("values1"), py::arg("values2"),
               py::arg("explained_diff"), py::arg("title"), py::arg("filename") = py::none());
}

}  // namespace moltra
