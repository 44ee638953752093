// The radar chart of two scaled profiles: static (saved, optionally shown) and interactive.
#include <cmath>
#include <string>

#include "compare/compare_charts.hpp"
#include "module/file_names.hpp"
#include "module/own_figure.hpp"

namespace moltra {

namespace {

// Both charts use these two colours, so a profile looks the same in the static and the interactive
// version.
constexpr const char* kColour1 = "#004494";
constexpr const char* kColour2 = "#FC0";

// The values as a list of floats followed by their first value, closing the polygon.
py::list closed(py::handle values) {
    py::list out;
    for (py::handle v : G("np").attr("asarray")(values, py::arg("dtype") = "float64")) {
        out.append(py::float_(v.cast<double>()));
    }
    // An empty input stays empty, as there is no first value to repeat. Three values give four
    // entries, which must match the equally extended angles or names they are plotted against.
    if (py::len(out) > 0) out.append(out[0]);
    return out;
}

// Draws on a new figure, saves it as a PNG in every case and shows it only when `plot` is set. The
// values are expected already scaled to 0 to 1, one per feature and in spoke order; nothing is
// scaled or reordered here.
void plot_radar(py::object self, py::object features, py::object values1, py::object values2,
                double explained_diff, py::object title, py::object filename, bool plot) {
    const std::string stamp = figure_stamp(filename);
    py::object plt = G("plt"), np = G("np");
    py::list names;
    for (py::handle f : features) names.append(f);
    const long N = py::len(names);
    py::list angles, tick_angles;
    for (long i = 0; i < N; ++i) {
        // Spokes are evenly spaced: four features give 0, pi/2, pi and 3pi/2. The product is a
        // double before the division by N, so no integer division takes place.
        angles.append(py::float_(2 * M_PI * i / N));
        tick_angles.append(py::float_(2 * M_PI * i / N));
    }
    // Only the plotted angles are closed. The tick angles keep N entries, because Matplotlib wants
    // as many tick positions as labels.
    if (N > 0) angles.append(angles[0]);
    py::list v1 = closed(values1), v2 = closed(values2);

    py::tuple fa = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(6, 6),
                                        py::arg("subplot_kw") = py::dict(py::arg("polar") = true));
    py::object fig = fa[0], ax = fa[1];
    // Together with the negative direction this puts the first feature at the top and lets the
    // others follow clockwise.
    ax.attr("set_theta_zero_location")("N");
    ax.attr("set_theta_direction")(-1);
    ax.attr("set_rlabel_position")(90);
    ax.attr("spines")["polar"].attr("set_color")("lightgrey");
    // A fixed radial range keeps charts comparable; automatic limits would stretch small profiles
    // to fill the circle.
    ax.attr("set_ylim")(0, 1.0);
    py::object r_ticks = np.attr("linspace")(0.2, 1.0, 5);

    ax.attr("plot")(angles, v1, py::arg("linewidth") = 1, py::arg("linestyle") = "solid",
                    py::arg("label") = "Profile 1", py::arg("color") = kColour1,
                    py::arg("marker") = "o", py::arg("markersize") = 4);
    ax.attr("fill")(angles, v1, kColour1, py::arg("alpha") = 0.3, py::arg("zorder") = 2);
    ax.attr("plot")(angles, v2, py::arg("linewidth") = 1, py::arg("linestyle") = "solid",
                    py::arg("label") = "Profile 2", py::arg("color") = kColour2,
                    py::arg("marker") = "o", py::arg("markersize") = 4);
    ax.attr("fill")(angles, v2, kColour2, py::arg("alpha") = 0.33, py::arg("zorder") = 2);

    ax.attr("set_xticks")(tick_angles);
    ax.attr("set_xticklabels")(names, py::arg("fontsize") = 11);
    // The built-in radial labels are blanked because the loop below writes its own percentages.
    ax.attr("set_yticklabels")(py::list());
    // Each label sits two degrees beside the first spoke, so the spoke does not run through it. A
    // radius of 0.2 reads "20%".
    for (py::handle r : r_ticks) {
        const double rv = r.cast<double>();
        ax.attr("text")(np.attr("deg2rad")(2), rv,
                        py::str("{:.0f}%").format(rv * 100), py::arg("ha") = "center",
                        py::arg("va") = "bottom", py::arg("fontsize") = 8,
                        py::arg("color") = "gray");
    }
    ax.attr("set_title")(title, py::arg("size") = 14, py::arg("weight") = "bold",
                         py::arg("pad") = 20);
    py::object p_root = self.attr("p_root");
    // The footnote appears only when some features are left out. With all p_root features shown
    // there is nothing to explain.
    if (py::int_(N) < p_root) {
        fig.attr("text")(0.5, 0.02, profile_chart_footnote(N, p_root, explained_diff, ""),
                         py::arg("ha") = "center", py::arg("fontsize") = 8,
                         py::arg("color") = "gray");
    }
    ax.attr("grid")(true, py::arg("color") = "lightgrey", py::arg("alpha") = 0.6);
    // The legend lies outside the axes; the tight bounding box used when saving keeps it in the
    // image.
    ax.attr("legend")(py::arg("loc") = "lower right",
                      py::arg("bbox_to_anchor") = py::make_tuple(1.25, -0.05));
    fig.attr("tight_layout")();
    fig.attr("savefig")("Radar_chart_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 400);
    // Showing comes after saving and before closing. Pyplot keeps a figure alive until it is
    // closed, so without the close repeated reports would pile up figures.
    if (plot) show_figure(fig);
    plt.attr("close")(fig);
}

// Takes the same arguments as plot_radar, so a caller can pass both the same list, but it writes
// no file and ignores the filename.
py::object plot_radar_plotly(py::object self, py::object features, py::object values1,
                             py::object values2, double explained_diff, py::object title,
                             py::object /*filename*/) {
    // Imported on use, so Plotly is needed only when the interactive chart is really drawn.
    py::object go = py::module_::import("plotly.graph_objects");
    py::list names;
    for (py::handle f : features) names.append(py::str(f));
    const long n = py::len(names);
    py::list theta;
    for (py::handle f : names) theta.append(f);
    // The first name is repeated to pair with the extra value that closed() appends; without it
    // the last point would have no angle.
    if (n > 0) theta.append(names[0]);
    py::object fig = go.attr("Figure")();
    fig.attr("add_trace")(go.attr("Scatterpolar")(
        py::arg("r") = closed(values1), py::arg("theta") = theta, py::arg("fill") = "toself",
        py::arg("name") = "Profile 1", py::arg("line") = py::dict(py::arg("color") = kColour1)));
    fig.attr("add_trace")(go.attr("Scatterpolar")(
        py::arg("r") = closed(values2), py::arg("theta") = theta, py::arg("fill") = "toself",
        py::arg("name") = "Profile 2", py::arg("line") = py::dict(py::arg("color") = kColour2)));
    py::object p_root = self.attr("p_root");
    fig.attr("update_layout")(
        py::arg("title") = py::dict(
            py::arg("text") = title, py::arg("x") = 0.5, py::arg("xanchor") = "center",
            py::arg("font") = py::dict(py::arg("size") = 20, py::arg("color") = "black",
                                       py::arg("family") = "Arial", py::arg("weight") = "bold")),
        py::arg("polar") = py::dict(py::arg("radialaxis") = py::dict(
            py::arg("visible") = true, py::arg("showticklabels") = false)),
        py::arg("showlegend") = true, py::arg("template") = "plotly_white",
        py::arg("margin") = py::dict(py::arg("t") = 100, py::arg("b") = 80, py::arg("l") = 50,
                                     py::arg("r") = 50));
    // Same condition as in the static chart, so both carry the footnote or neither does. The
    // negative y places it below the plot, in the bottom margin set above.
    if (py::int_(n) < p_root) {
        fig.attr("add_annotation")(
            py::arg("text") = profile_chart_footnote(n, p_root, explained_diff, "Note: "),
            py::arg("x") = 0.5, py::arg("y") = -0.15, py::arg("xref") = "paper",
            py::arg("yref") = "paper", py::arg("showarrow") = false,
            py::arg("font") = py::dict(py::arg("size") = 10, py::arg("color") = "gray"),
            py::arg("align") = "center");
    }
    // This must come before show(): under Streamlit the caller receives the figure and displays it
    // itself.
    if (streamlit_present()) return fig;
    fig.attr("show")();
    return py::none();
}

}  // namespace

// Looks among the modules already loaded rather than importing Streamlit, so the check neither
// loads it nor fails where it is not installed.
bool streamlit_present() {
    return py::module_::import("sys").attr("modules").contains("streamlit");
}

// Builds the note for both radar charts; the prefix is the only difference between them. With 3
// shown, p_root 12 and 87 explained it reads "Only top 3 features (out of 12) shown (accounting
// for over 87% of total scaled feature difference)". At 100 the word "over" is dropped.
std::string profile_chart_footnote(long n_shown, py::handle p_root, double explained_diff,
                                   const std::string& prefix) {
    const std::string P = py::str(p_root).cast<std::string>();
    const std::string E = py::str("{:.0f}").format(explained_diff).cast<std::string>();
    const std::string share = std::string(explained_diff < 100 ? "over " : "") + E;
    if (n_shown == 1) {
        return prefix + "Only the top feature (out of " + P + ") is shown (accounting for " +
               share + "% of total scaled feature difference)";
    }
    return prefix + "Only top " + std::to_string(n_shown) + " features (out of " + P +
           ") shown (accounting for " + share + "% of total scaled feature difference)";
}

// Argument names and defaults stand both in the signature text and in the py::arg list, so a
// changed parameter has to be edited in both. The comparison chart passes `plot` by keyword, so
// that name must stay.
void define_radar_methods(py::dict ns) {
    def_method(ns, "_plot_radar", &plot_radar,
               method_doc("_plot_radar",
                          "features, values1, values2, explained_diff, title, filename=None, "
                          "plot=True",
                          "Saves (and shows) the radar chart of two scaled profiles."),
               py::arg("features"), py::arg("values1"), py::arg("values2"),
               py::arg("explained_diff"), py::arg("title"), py::arg("filename") = py::none(),
               py::arg("plot") = true);
    def_method(ns, "_plot_radar_plotly", &plot_radar_plotly,
               method_doc("_plot_radar_plotly",
                          "features, values1, values2, explained_diff, title, filename=None",
                          "Shows the interactive radar chart, or returns it under Streamlit."),
               py::arg("features"), py::arg("values1"), py::arg("values2"),
               py::arg("explained_diff"), py::arg("title"), py::arg("filename") = py::none());
}

}  // namespace moltra
