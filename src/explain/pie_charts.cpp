/*
 * Draws the shares of a prediction as a pie, either as a matplotlib PNG or as an interactive
 * plotly figure. Both entry points pass the contributions through one helper that yields shares,
 * colours and a text size, then build their footnote from its count of named wedges, so the two
 * charts agree. Wedge sizes drop the sign of a contribution; the plotly hover text still shows it.
 * The matplotlib path closes its figure on success and on failure, while the plotly path returns
 * the figure or shows it.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "explain/explain_context.hpp"
#include "module/own_figure.hpp"

namespace moltra {

namespace {

// Handed out by wedge position; the sixteenth wedge starts again at the first colour.
const char* const premium_light_colors[15] = {
    "#a6cef3", "#b2df8a", "#8dd3c7", "#fb9a99", "#ffff99", "#fdbf6f", "#cab2d6", "#d9d9d9",
    "#ffcccb", "#b5ead7", "#FFE066", "#B1C0F8", "#e0f060", "#fed9a6", "#b3cde3"};

// What both charts need from the raw input. Labels, shares and colours run in parallel: index i
// describes the same wedge in all three.
struct PieData {
    std::vector<std::string> labels;
    py::list shares;
    py::list colors;
    long n = 0;          // named factors (the gathering wedge excluded)
    double size = 14.0;  // label text size
};

// `rest_slice`: the last wedge gathers the factors left out; the caller that built it knows,
// whatever its label reads.
PieData pie_data(py::handle features, py::handle contributions, bool rest_slice) {
    PieData d;
    for (py::handle f : features) d.labels.push_back(py::str(f).cast<std::string>());
    std::vector<double> mags;
    double total = 0.0;
    for (py::handle c : contributions) {
        // A wedge can show magnitude alone, so contributions of 3 and -1 become shares of 0.75 and
        // 0.25.
        mags.push_back(std::fabs(py::float_(py::reinterpret_borrow<py::object>(c)).cast<double>()));
        total += mags.back();
    }
    if (mags.size() != d.labels.size())
        throw py::value_error("features and contributions must have the same length");
    // Written as a negation so that a NaN total is refused along with 0. Empty input also ends
    // here, because its sum stays 0.
    if (!(total > 0.0))
        throw py::value_error("the contributions are all 0: there is no share to draw");
    for (double m : mags) d.shares.append(m / total);
    // A repeated label keeps the colour of its last position, at every place it occurs.
    std::map<std::string, const char*> colour_of;
    for (size_t i = 0; i < d.labels.size(); ++i) colour_of[d.labels[i]] = premium_light_colors[i % 15];
    for (const auto& l : d.labels) d.colors.append(colour_of[l]);
    d.n = static_cast<long>(d.labels.size());
    // The gathering wedge keeps its share and colour but counts neither in the footnote nor in the
    // text size.
    if (rest_slice && d.n > 0) --d.n;
    // The text shrinks with the square root of the count, held between 7 and 14: 2 named factors
    // give 16.97, cut to 14; 9 give 8; 16 give 6, raised to 7. The inner max keeps the division
    // defined when the gathering wedge is the sole one.
    d.size = std::min(std::max(24.0 / std::sqrt(static_cast<double>(std::max<long>(d.n, 1))), 7.0),
                      14.0);
    return d;
}

// "Only top 3 features (out of 12) shown (accounting for over 85% of this prediction)"; empty
// when every feature is named.
std::string footnote(long n, long p_root, double perc_explained, const char* end) {
    if (n >= p_root) return "";
    const bool over = perc_explained < 100;
    // Python's round returns an integer and sends halves to the even neighbour, so 84.5 prints as
    // 84 and 85.5 as 86.
    const std::string P = py::str(py::module_::import("builtins").attr("round")(perc_explained))
                              .cast<std::string>();
    std::string s = n == 1 ? "Only the top feature (out of " + std::to_string(p_root) +
                                 (over ? ") is shown (accounting for over "
                                       : ") is shown (accounting for ")
                           : "Only top " + std::to_string(n) + " features (out of " +
                                 std::to_string(p_root) +
                                 (over ? ") shown (accounting for over " : ") shown (accounting for ");
    return s + P + end;
}

// Goes through Python's int, so a NumPy integer in the attribute is accepted too.
long p_root_of(py::handle self) { return py::int_(self.attr("p_root")).cast<long>(); }

}  // namespace

// Writes the static chart to the working directory as a PNG and, when `plot` is set, shows it as
// well. `perc_explained` feeds the footnote and has no influence on the wedges.
void plot_pred_contribution_pie(py::object self, py::object features, py::object shap_vals,
                                double perc_explained, py::object filename, bool plot,
                                bool rest_slice) {
    // The stamp and the data are settled before a figure exists, so an exception in either leaves
    // no figure open.
    const std::string stamp = figure_stamp(filename);
    PieData d = pie_data(features, shap_vals, rest_slice);
    py::object plt = G("plt");
    py::list labels;
    for (const auto& l : d.labels) labels.append(l);
    py::tuple fig_ax = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(6, 6));
    py::object fig = fig_ax[0], ax = fig_ax[1];
    // pyplot holds on to a figure until it is closed, so the error path has to close it too before
    // passing the exception on.
    try {
        // With autopct set, the result holds wedges, label texts and percentage texts, in that
        // order. A start at 90 degrees running clockwise puts the first wedge at the top.
        py::tuple parts = ax.attr("pie")(d.shares, py::arg("labels") = labels,
                                         py::arg("autopct") = "%1.0f%%",
                                         py::arg("startangle") = 90,
                                         py::arg("counterclock") = false,
                                         py::arg("colors") = d.colors);
        fig.attr("suptitle")("VIDEZ™ Feature Contribution to Prediction",
                             py::arg("fontweight") = "bold", py::arg("fontsize") = 18,
                             py::arg("y") = 1);
        const std::string note =
            footnote(d.n, p_root_of(self), perc_explained, "% of this prediction)");
        if (!note.empty()) {
            fig.attr("text")(0.5, 0.05, note, py::arg("ha") = "center", py::arg("fontsize") = 9,
                             py::arg("color") = "gray");
        }
        // Element 1 holds the labels and element 2 the percentages, which are drawn a tenth
        // smaller to fit inside the wedges.
        for (py::handle t : parts[1]) t.attr("set_fontsize")(d.size);
        for (py::handle t : parts[2]) t.attr("set_fontsize")(0.9 * d.size);
        fig.attr("tight_layout")();
        // Saving comes before showing, so the file is there even if the display step throws.
        fig.attr("savefig")("Pie_chart_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                            py::arg("dpi") = 300);
        if (plot) show_figure(fig);
    } catch (...) {
        plt.attr("close")(fig);
        throw;
    }
    plt.attr("close")(fig);
}

// Interactive counterpart, which writes no file. With Streamlit loaded it returns the figure for
// the caller to place; otherwise it shows the figure and returns None.
py::object plot_pred_contribution_pie_plotly(py::object self, py::object features,
                                             py::object shap_values, double perc_explained,
                                             py::object values, bool rest_slice) {
    PieData d = pie_data(features, shap_values, rest_slice);
    py::object go = py::module_::import("plotly.graph_objects");
    py::list display;
    if (values.is_none()) {
        for (const auto& l : d.labels) display.append(l);
    } else {
        size_t i = 0;
        for (py::handle v : values) {
            // A label reads, for instance, "age (42)". The at() call throws when `values` has more
            // entries than there are features.
            display.append(d.labels.at(i++) + " (" + py::str(v).cast<std::string>() + ")");
        }
    }
    py::list custom;
    // The signed contributions travel as customdata because the wedge values are magnitudes; the
    // hover template prints them with two decimals.
    for (py::handle c : shap_values) custom.append(py::float_(py::reinterpret_borrow<py::object>(c)));

    py::dict marker;
    marker["colors"] = d.colors;
    py::dict line;
    line["color"] = "white";
    line["width"] = 1;
    marker["line"] = line;
    py::dict textfont, insidefont;
    textfont["size"] = d.size;
    insidefont["size"] = 0.9 * d.size;
    insidefont["color"] = "black";
    py::object trace = go.attr("Pie")(
        py::arg("labels") = display, py::arg("values") = d.shares,
        py::arg("direction") = "clockwise", py::arg("marker") = marker, py::arg("name") = "Profile",
        py::arg("hovertemplate") = "<b>%{label}</b><br>Contribution: %{customdata:.2f}<extra></extra>",
        py::arg("customdata") = custom, py::arg("textinfo") = "percent",
        py::arg("textfont") = textfont, py::arg("insidetextfont") = insidefont,
        py::arg("textposition") = "inside", py::arg("showlegend") = false);
    py::list data;
    data.append(trace);
    py::object fig = go.attr("Figure")(py::arg("data") = data);

    py::dict font;
    font["size"] = 20;
    font["color"] = "black";
    font["family"] = "Arial";
    font["weight"] = "bold";
    py::dict title;
    title["text"] = "VIDEZ™ Feature Contribution to Prediction";
    title["x"] = 0.5;
    title["xanchor"] = "center";
    title["font"] = font;
    py::dict margin;
    margin["t"] = 60;
    margin["b"] = 40;
    margin["l"] = 20;
    margin["r"] = 20;
    fig.attr("update_layout")(py::arg("title") = title, py::arg("showlegend") = false,
                              py::arg("margin") = margin, py::arg("template") = "plotly_white");
    const std::string note = footnote(d.n, p_root_of(self), perc_explained, "% of the prediction)");
    if (!note.empty()) {
        py::dict nfont;
        nfont["size"] = 12;
        nfont["color"] = "gray";
        // Paper coordinates run from 0 to 1 over the plotting area, so this puts the note centred
        // just below the pie.
        fig.attr("add_annotation")(py::arg("text") = note, py::arg("x") = 0.5, py::arg("y") = -0.1,
                                   py::arg("xref") = "paper", py::arg("yref") = "paper",
                                   py::arg("showarrow") = false, py::arg("font") = nfont);
    }
    if (streamlit_loaded()) return fig;
    fig.attr("show")();
    return py::none();
}

}  // namespace moltra
