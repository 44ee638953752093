// Grid of accumulated-local-effect curves: which features, the filled training table the
// curves are computed on, the layout of the panels, the panels themselves and the file. The
// effects are those of the ALE library's one-feature continuous and discrete tables, computed
// here with the model's batch predictions and the native kernel, and drawn as the library
// draws them: its own drawing visits every row in Python and takes minutes on large tables.
#include "importance/ale_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/helpers_kernel.hpp"
#include "depth_selection/standard_cv.hpp"
#include "importance/ale_kernel.hpp"
#include "importance/importance_report.hpp"
#include "module/own_figure.hpp"

namespace moltra {
namespace {

// With 4 columns this makes at most 6 rows. The messages and the threshold of 25 features in
// requested_features spell the number out, so they have to change with it.
constexpr size_t kMaxPanels = 24;
// The two column names below and the legend text repeat the 95%, so a new level must be changed
// there too.
constexpr double kConfidence = 0.95;
const char* const kLowerCI = "lowerCI_95%";
const char* const kUpperCI = "upperCI_95%";

// Python's own `in`, so equality follows the container: a plain int also matches a NumPy integer.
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
    // Stays 0 unless the axis still has a ScalarFormatter that uses an offset; 0 selects the
    // three-digit format below.
    long exponent = 0;
    py::object formatter = axis_obj.attr("get_major_formatter")();
    if (py::isinstance(formatter, G("ScalarFormatter")) && truthy(formatter.attr("get_useOffset")())) {
        // matplotlib 3.11 deprecates reading this attribute; the value is still right, so the
        // notice is kept away from the user's output.
        py::object guard = G("warnings").attr("catch_warnings")();
        // The context manager is driven by hand, so __exit__ has to run on both paths. Otherwise
        // the "ignore" filter would stay active for the rest of the session.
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
    // A non-zero order of magnitude gives ticks such as 2e-05; without one, 0.12345 shows as
    // 0.123.
    const char* spec = exponent != 0 ? "{:.0e}" : "{:.3g}";
    // matplotlib calls this long after the function has returned. It captures a pointer to a
    // string literal, which lives as long as the program.
    py::cpp_function fmt([spec](py::object value, py::object) { return py::str(spec).format(value); });
    axis_obj.attr("set_major_formatter")(G("FuncFormatter")(fmt));
    ax.attr(axis == "x" ? "set_xlabel" : "set_ylabel")(label, py::arg("fontsize") = fontsize);
}

// Turns the user's request into feature positions. "auto", in whatever letter case, takes all
// features when there are fewer than 25 and the 24 most important otherwise. A non-empty list or
// tuple is taken in its own order, cut at 24. Other input gives an empty result, on which
// draw_ale_grid returns without drawing.
std::vector<py::object> requested_features(py::object ALE_plot, const std::string& kind_,
                                           py::ssize_t p, py::object rel_importance) {
    std::vector<py::object> feats;
    if (py::isinstance<py::str>(ALE_plot) &&
        py::str(ALE_plot.attr("lower")()).cast<std::string>() == "auto") {
        if (p < 25) {
            for (py::ssize_t j = 0; j < p; ++j) feats.push_back(py::int_(j));
        } else {
            if (kind_ == "Model-Class") {
                print_line("25 or more features implicitly requested, selecting the 24 with highest "
                           "Ghost importance.");
            }
            // argsort ascends, so the order is reversed to put the most important feature first.
            // The loop then takes 24 entries unconditionally, which relies on `rel_importance`
            // having one entry per feature.
            py::object order = G("np").attr("argsort")(rel_importance);
            py::list desc = py::list(order.attr("__getitem__")(py::slice(py::none(), py::none(), py::int_(-1))).attr("tolist")());
            for (size_t k = 0; k < kMaxPanels; ++k) feats.push_back(desc[k]);
        }
    } else if ((py::isinstance<py::list>(ALE_plot) || py::isinstance<py::tuple>(ALE_plot)) &&
               py::len(ALE_plot) > 0) {
        py::list l(ALE_plot);
        if (l.size() > kMaxPanels) {
            print_line("Only the first 24 requested features will be plotted. Leave default "
                       "ALE_plot value for top 24 instead.");
        }
        for (size_t k = 0; k < std::min(l.size(), kMaxPanels); ++k) feats.push_back(l[k]);
    }
    return feats;
}

// Returns the training table without its last column. If missing values were recorded, it tells
// the user how they are handled and fills the gaps in a new frame, leaving `data_train` unchanged.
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
            // One categorical column with missing cells is enough for the message, so the loop
            // stops at the first.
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
    // The counter counts kinds of step, not columns. It ends at 0, 1 or 2 and picks the singular
    // or plural wording.
    if (msg_cnt == 2) print_line("\u2139\uFE0F Note: both steps may introduce distortions.\n");
    if (msg_cnt == 1) print_line("\u2139\uFE0F Note: this step may introduce distortions.\n");
    // pandas leaves missing cells out of a median, so each column is filled from its observed
    // values. A column with none has a NaN median and stays unfilled; filled_column refuses it
    // later.
    py::object medians = X_train.attr("median")();
    return X_train.attr("fillna")(medians);
}

// Without a base object the array copies the data, so the vector may go out of scope afterwards.
py::array_t<double> as_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Flattens the model's answer to contiguous float64, so a result of shape (n, 1) is accepted. The
// size check matters because the kernels read one value per row through bare pointers and would
// run past the end of a shorter answer.
py::array_t<double> predictions(py::object model, py::object frame) {
    py::object np = G("np");
    py::object raw = model.attr("predict")(frame);
    py::array_t<double> y = np.attr("ascontiguousarray")(
        np.attr("asarray")(raw, py::arg("dtype") = "float64").attr("ravel")());
    if (y.size() != static_cast<py::ssize_t>(py::len(frame))) {
        throw py::value_error("the model's predict returned " + std::to_string(y.size()) +
                              " values for " + std::to_string(py::len(frame)) + " rows");
    }
    return y;
}

using TableArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The rows of `M` where `keep` is set (all rows when `keep` is empty), with column j set to
// `value` row by row, as a frame shaped like the training table for the model's `predict`.
py::object moved_frame(const TableArray& M, py::ssize_t j, const std::vector<char>& keep,
                       const std::vector<double>& value, py::object X_train) {
    const auto n = static_cast<size_t>(M.shape(0)), p = static_cast<size_t>(M.shape(1));
    // `value` has one entry per kept row, so its length sets the number of output rows; it must
    // equal the number of set flags in `keep`, or n when `keep` is empty.
    py::array_t<double> out({static_cast<py::ssize_t>(value.size()), M.shape(1)});
    double* dst = out.mutable_data();
    {
        // The kernel works on raw buffers, so other Python threads can run while the rows are
        // copied.
        py::gil_scoped_release release;
        ale_moved_rows(M.data(), n, p, static_cast<size_t>(j), keep.empty() ? nullptr : keep.data(),
                       value.data(), dst);
    }
    // The row labels go through the same mask as the rows. Without it the index would be longer
    // than the data and pandas would refuse the frame.
    py::object index = X_train.attr("index");
    if (!keep.empty()) {
        py::array_t<bool> mask(static_cast<py::ssize_t>(n));
        std::copy(keep.begin(), keep.end(), mask.mutable_data());
        index = index[mask];
    }
    return G("pd").attr("DataFrame")(out, py::arg("index") = index,
                                     py::arg("columns") = X_train.attr("columns"));
}

// The effect table in the ALE library's shape: indexed by the grid values under the feature's
// label, with the effect, the rows behind each value and the 95% confidence band
// (the t quantile of the rows' spread of differences).
py::object effect_table(const AleEffect& e, py::object label, bool integer_size) {
    py::object np = G("np");
    const size_t m = e.grid.size();
    std::vector<double> dof;
    // The t distribution needs at least one degree of freedom, so values with fewer than 2 rows
    // are left out and `dof` can be shorter than the grid.
    for (size_t k = 0; k < m; ++k) {
        if (e.rows[k] >= 2) dof.push_back(static_cast<double>(e.rows[k] - 1));
    }
    // This is 0.975: a two-sided 95% band leaves 2.5% in each tail.
    const double critical = 1.0 - (1.0 - kConfidence) / 2.0;
    std::vector<double> quantile(dof.size());
    if (!dof.empty()) {
        py::object ppf = G("st").attr("t").attr("ppf")(critical, as_array(dof));
        py::array_t<double> q =
            np.attr("asarray")(ppf, py::arg("dtype") = "float64").attr("ravel")();
        auto qa = q.unchecked<1>();
        for (size_t k = 0; k < dof.size(); ++k) quantile[k] = qa(static_cast<py::ssize_t>(k));
    }
    std::vector<double> lower(m), upper(m);
    // Walks the shorter quantile list and must advance under the same test that filled `dof`. With
    // rows of 5, 1 and 8, `dof` is 4 and 7, and the third value reads quantile[1].
    size_t at = 0;
    for (size_t k = 0; k < m; ++k) {
        // NaN carries over into both bounds, so a value with too few rows keeps its effect but has
        // no band.
        double half = std::numeric_limits<double>::quiet_NaN();
        if (e.rows[k] >= 2) {
            // Standard error times t quantile: a spread of 2 over 16 rows gives 2 / 4 * 2.13, a
            // half width of about 1.07.
            half = e.sd[k] / std::sqrt(static_cast<double>(e.rows[k])) * quantile[at++];
        }
        lower[k] = e.eff[k] - half;
        upper[k] = e.eff[k] + half;
    }
    py::dict cols;
    cols["eff"] = as_array(e.eff);
    // The discrete table and the table of a constant column hold whole row counts and store them
    // as int64; the ordinary continuous table keeps its sizes as floats.
    cols["size"] = integer_size ? py::object(as_array(e.size).attr("astype")("int64"))
                                : py::object(as_array(e.size));
    cols[kLowerCI] = as_array(lower);
    cols[kUpperCI] = as_array(upper);
    py::object index = G("pd").attr("Index")(as_array(e.grid), py::arg("name") = label);
    return G("pd").attr("DataFrame")(cols, py::arg("index") = index);
}

// Column j of the filled table; a column that filling left with missing cells (no value to
// fill from) has no effect to draw.
std::vector<double> filled_column(const TableArray& M, py::ssize_t j, py::handle label) {
    std::vector<double> x = ale_column(M.data(), static_cast<size_t>(M.shape(0)),
                                       static_cast<size_t>(M.shape(1)), static_cast<size_t>(j));
    // NaN has no place in an ordering, so sorting the levels or searching the intervals could not
    // work with it.
    if (std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
        throw py::value_error("ALE plot of '" + py::str(label).cast<std::string>() +
                              "': the column has missing values after filling");
    }
    return x;
}

// The continuous panel: the effect line, a rug of the rows (each nudged by a uniform draw
// within half the smallest gap between distinct values, seeded, in row order) 5 points
// below the lowest value of the table, and the confidence band.
void draw_continuous(py::object table, const std::vector<double>& x, py::object label,
                     py::object fig, py::object ax) {
    py::object np = G("np");
    const double gap = ale_smallest_gap(x.data(), x.size());
    std::vector<double> rug(x);
    // Each mark moves by at most half the smallest gap, so with a gap of 1 a row at 3 stays
    // between 2.5 and 3.5 and is not mistaken for a neighbouring value. When the gap is not
    // finite, the marks stay on the raw values.
    if (std::isfinite(gap)) {
        py::array_t<double> nudge = G("np").attr("random").attr("RandomState")(kRandomSeed).attr("uniform")(
            -gap / 2, gap / 2, py::arg("size") = static_cast<py::ssize_t>(x.size()));
        auto u = nudge.unchecked<1>();
        for (size_t i = 0; i < rug.size(); ++i) rug[i] += u(static_cast<py::ssize_t>(i));
    }
    // A one-element list selects a frame with its index. Given that as sole argument, matplotlib
    // takes x from the index, which holds the grid values.
    py::list eff_only;
    eff_only.append("eff");
    ax.attr("plot")(table[eff_only]);
    // The shift is in points, not data units, so the rug keeps its distance from the curve
    // whatever the y scale becomes.
    py::object tr = py::module_::import("matplotlib.transforms")
                        .attr("offset_copy")(ax.attr("transData"), py::arg("fig") = fig,
                                             py::arg("x") = 0.0, py::arg("y") = -5,
                                             py::arg("units") = "points");
    // Row counts are not on the effect scale, so that column is dropped before taking the minimum.
    // What remains is the lowest point of the line and its band, NaN bounds skipped.
    py::object lowest = table.attr("drop")("size", py::arg("axis") = 1).attr("min")().attr("min")();
    ax.attr("plot")(as_array(rug),
                    np.attr("full")(static_cast<py::ssize_t>(rug.size()), lowest), "|",
                    py::arg("color") = "k", py::arg("alpha") = 0.2, py::arg("transform") = tr);
    ax.attr("fill_between")(table.attr("index"), py::arg("y1") = table[kLowerCI],
                            py::arg("y2") = table[kUpperCI], py::arg("alpha") = 0.2,
                            py::arg("color") = "grey",
                            py::arg("label") = "95% confidence interval");
    ax.attr("legend")();
    ax.attr("set_xlabel")(label);
    ax.attr("set_ylabel")("Effect on prediction (centered)");
    ax.attr("set_title")("1D ALE Plot - Continuous");
}

// The discrete panel: the effects with their confidence bars at the positions 0, 1, ... of
// the values, and the rows of every value as bars on a secondary axis.
void draw_discrete(py::object table, py::object label, py::object fig, py::object ax) {
    ax.attr("set_xlabel")(label);
    ax.attr("set_ylabel")("Effect on prediction (centered)");
    py::list upper_only;
    upper_only.append(kUpperCI);
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    // errorbar wants a length, not a bound, so the effect is subtracted from the upper bound. The
    // band is symmetric, so one side serves for both.
    py::object yerr = table[upper_only]
                          .attr("subtract")(table["eff"], py::arg("axis") = 0)
                          .attr("iloc")[py::make_tuple(all_rows, 0)];
    // As text the values become categories: 1, 5 and 20 are drawn at 0, 1 and 2, evenly spaced.
    // draw_ale_grid relies on this when it sets the ticks.
    py::object positions = table.attr("index").attr("astype")(py::str("str"));
    ax.attr("errorbar")(positions, table["eff"], py::arg("yerr") = yerr, py::arg("capsize") = 3,
                        py::arg("marker") = "o", py::arg("linestyle") = "dashed",
                        py::arg("color") = "black");
    // Row counts need a scale of their own. draw_ale_grid later finds this axis as the last one
    // added to the figure.
    py::object ax2 = ax.attr("twinx")();
    ax2.attr("set_ylabel")("Size", py::arg("color") = "lightblue");
    ax2.attr("bar")(positions, table["size"], py::arg("alpha") = 0.1, py::arg("align") = "center");
    ax2.attr("tick_params")(py::arg("axis") = "y", py::arg("labelcolor") = "lightblue");
    ax2.attr("set_title")("1D ALE Plot - Discrete/Categorical");
    fig.attr("tight_layout")();
}

// Accumulated local effect of a continuous feature (column j of M) over the intervals between
// its quantiles, drawn into `ax`; returns the effect table.
py::object continuous_panel(py::object X_train, const TableArray& M, py::ssize_t j,
                            py::object label, py::object model, long grid_size, py::object fig,
                            py::object ax) {
    const std::vector<double> x = filled_column(M, j, label);
    const size_t n = x.size();
    std::vector<double> edges;
    std::vector<std::int32_t> code(n);
    {
        py::gil_scoped_release release;
        edges = ale_edges(x.data(), n, grid_size);
        ale_interval_codes(x.data(), n, edges, code.data());
    }
    py::object table;
    // An interval needs two edges. The branch fills the effect by hand, and its row count of 0
    // keeps effect_table from asking for a t quantile.
    if (edges.size() < 2) {
        // A constant column has no interval: the effect is undefined.
        AleEffect e;
        e.grid = edges;
        e.eff = {std::numeric_limits<double>::quiet_NaN()};
        e.size = {0.0};
        e.sd = {std::numeric_limits<double>::quiet_NaN()};
        e.rows = {0};
        table = effect_table(e, label, true);
    } else {
        // Each row is predicted twice, with this feature set to the lower and then the upper end
        // of the row's own interval and the other features untouched. A row with 7 in an interval
        // from 5 to 10 is predicted at 5 and at 10; the difference is its local effect.
        std::vector<double> at_lower(n), at_upper(n);
        ale_interval_ends(edges, code.data(), n, at_lower.data(), at_upper.data());
        py::array_t<double> y_lower = predictions(model, moved_frame(M, j, {}, at_lower, X_train));
        py::array_t<double> y_upper = predictions(model, moved_frame(M, j, {}, at_upper, X_train));
        AleEffect e;
        {
            // The GIL is released around the kernels only; the predictions above call the model in
            // Python and need it.
            py::gil_scoped_release release;
            e = ale_continuous_effect(edges, code.data(), y_lower.data(), y_upper.data(), n);
        }
        table = effect_table(e, label, false);
    }
    draw_continuous(table, x, label, fig, ax);
    return table;
}

// Accumulated local effect of a discrete feature (column j of M) from each value to the next,
// drawn into `ax`; returns the effect table.
py::object discrete_panel(py::object X_train, const TableArray& M, py::ssize_t j,
                          py::object label, py::object model, py::object fig, py::object ax) {
    const std::vector<double> x = filled_column(M, j, label);
    const size_t n = x.size();
    std::vector<double> levels(x);
    std::vector<std::int32_t> code(n);
    {
        py::gil_scoped_release release;
        // The distinct values in ascending order: 3, 1, 3, 2 gives the levels 1, 2, 3. The codes
        // then tie each row to its level.
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        ale_level_codes(x.data(), n, levels, code.data());
    }
    AleEffect e;
    // A single value has no neighbour to move to, so the effect is 0 for all rows and, with a row
    // count of 0 for the spread, no band is drawn.
    if (levels.size() < 2) {
        e.grid = levels;
        e.eff = {0.0};
        e.size = {static_cast<double>(n)};
        e.sd = {std::numeric_limits<double>::quiet_NaN()};
        e.rows = {0};
    } else {
        AleLevelMoves moves;
        {
            py::gil_scoped_release release;
            moves = ale_level_moves(levels, code.data(), n);
        }
        // Three predictions are compared: the table as it is, the rows below the top level moved
        // one level up, and the rows above the lowest moved one level down. Rows at an end have no
        // neighbour on that side and are masked out, so `y_up` and `y_down` can be shorter than
        // `y`.
        py::array_t<double> y = predictions(model, X_train);
        py::array_t<double> y_up =
            predictions(model, moved_frame(M, j, moves.below_top, moves.up, X_train));
        py::array_t<double> y_down =
            predictions(model, moved_frame(M, j, moves.above_lowest, moves.down, X_train));
        // Declared last in the block, so it is destroyed first: the GIL is held again before the
        // three arrays above give up their Python references.
        py::gil_scoped_release release;
        e = ale_discrete_effect(levels, code.data(), y.data(), y_up.data(), y_down.data(), n);
    }
    py::object table = effect_table(e, label, true);
    draw_discrete(table, label, fig, ax);
    return table;
}

// Rounds to 5 decimals, and float64 makes whole numbers print with a decimal point: 3 gives "3.0"
// and 0.123456789 gives "0.12346".
std::string float64_text(py::handle v) {
    py::object np = G("np");
    return py::str(np.attr("float64")(np.attr("round")(np.attr("float64")(v), 5))).cast<std::string>();
}

}  // namespace

// Chooses the features, fills the table, draws one panel per feature and saves the figure as a PNG
// before showing it. The panel functions style each plot as if it stood alone, so the loop
// restyles every panel right after drawing it, and the y labels follow once all panels exist.
void draw_ale_grid(py::object self, py::object ALE_plot, py::object data_train,
                   py::object rel_importance, const std::string& kind_, py::object filename) {
    py::object np = G("np");
    py::object plt = G("plt");
    const py::ssize_t p = py::len(self.attr("colnamesX"));
    std::vector<py::object> feats = requested_features(ALE_plot, kind_, p, rel_importance);
    const long nfeats = static_cast<long>(feats.size());
    // An empty request ends here, before the user is told about missing values and before a figure
    // is opened.
    if (nfeats == 0) return;
    const std::string stamp = figure_stamp(filename);
    py::object X_train = filled_training_table(self, data_train, p);

    // Up to 4 features share one row; 5 go as 3 and 2; 6 and 9 in threes; 7, 8 and from 10 on in
    // fours. Ten features thus take 3 rows and leave 2 places empty.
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
    // For a 1 by 1 grid, subplots returns a bare axes object instead of an array, so there is
    // nothing to flatten.
    if (nfeats == 1) axes_flat.append(fig_axes[1]);
    else axes_flat = py::list(np.attr("asarray")(fig_axes[1]).attr("flatten")().attr("tolist")());
    // Text grows slowly with the grid, up to a cap. One panel gets 12 for both axes; 4 columns by
    // 6 rows come to about 24.3 and 24.8, cut to 24 and 22.
    const double fsize_x = std::min(12.0 * std::pow(num_cols, 0.25) * std::pow(num_rows, 0.2), 24.0);
    const double fsize_y = std::min(12.0 * std::pow(num_cols, 0.2) * std::pow(num_rows, 0.25), 22.0);
    double padding = fsize_x / 12.0;

    py::list names = py::module_::import("builtins").attr("list")(self.attr("colnamesX"));
    // The effect tables are indexed under the feature's column label, as the ALE library's
    // are: with repeated names the columns are labelled by position, while the panels keep
    // the names.
    py::list labels = names;
    // A set smaller than the list means repeated names. Selecting by such a name would return a
    // frame of several columns instead of one column.
    if (py::len(py::set(names)) < names.size()) {
        labels = py::list();
        for (size_t j = 0; j < names.size(); ++j) labels.append(py::str(std::to_string(j)));
        X_train = X_train.attr("set_axis")(labels, py::arg("axis") = 1);
    }
    py::object catvar = self.attr("catvar");
    py::object logger = py::module_::import("logging").attr("getLogger")("PyALE._ALE_generic");
    py::object model = self.attr("ale_wrapper");
    // One row-major copy serves all panels. The kernels step through it by pointer, so the layout
    // has to be C order.
    TableArray M = np.attr("array")(X_train.attr("to_numpy")(py::arg("dtype") = "float64"),
                                    py::arg("dtype") = "float64", py::arg("order") = "C");
    // Two predictions of the whole table per panel plus the drawing of every row: a large grid
    // takes seconds, and then shows how far it is, as the cross-validation does.
    const bool show_progress =
        static_cast<double>(py::len(X_train)) * static_cast<double>(nfeats) >= kProgressRowFeatures;
    ProgressBar bar;
    // One step per panel plus a last one for layout and saving, so the bar does not look finished
    // while the file is still being written.
    if (show_progress) bar.draw(0, nfeats + 1);
    for (long i = 0; i < nfeats; ++i) {
        logger.attr("setLevel")(py::module_::import("logging").attr("WARNING"));
        py::object ax = axes_flat[static_cast<size_t>(i)];
        py::object feature_ix = feats[static_cast<size_t>(i)];
        py::object feature_name = names[feature_ix];
        py::object feature_label = labels[feature_ix];
        py::object column = X_train[feature_label];
        const long n_unique = column.attr("nunique")().cast<long>();
        const bool categorical = !catvar.is_none() && contains(catvar, feature_ix);
        // Other than declared categories, a feature is discrete if its dtype is object or
        // category, if it has up to 4 values in more than 20 rows, or if its values number fewer
        // than both 10 and 5% of the rows. With 1000 rows, 9 values are discrete and 10 are
        // continuous; with 100 rows the limit falls to 5.
        bool discrete = categorical;
        if (!discrete) {
            const double n_train = static_cast<double>(py::len(X_train));
            const std::string dtype = py::str(column.attr("dtype").attr("name")).cast<std::string>();
            discrete = dtype == "object" || dtype == "category" || (n_unique <= 4 && n_train > 20) ||
                       static_cast<double>(n_unique) < std::min(10.0, 0.05 * n_train);
        }
        // k distinct values span k - 1 gaps, so more intervals than that make no sense: 8 values
        // give 7, and 500 give the maximum of 20. The outer max raises the 0 of a constant column
        // to 1.
        const long grid_size = std::max<long>(std::min<long>(n_unique - 1, 20), 1);
        py::object ale_eff = discrete ? discrete_panel(X_train, M, feature_ix.cast<py::ssize_t>(),
                                                       feature_label, model, fig, ax)
                                      : continuous_panel(X_train, M, feature_ix.cast<py::ssize_t>(),
                                                         feature_label, model, grid_size, fig, ax);
        if (show_progress) bar.draw(i + 1, nfeats + 1);
        const std::string name_text = py::str(feature_name).cast<std::string>();
        if (discrete) {
            // draw_discrete has just added its size axis, so it is the last in the figure's list.
            // It has to be fetched now, before another discrete panel adds its own.
            py::list all_axes = ax.attr("get_figure")().attr("get_axes")();
            py::object secondary = all_axes[all_axes.size() - 1];
            secondary.attr("set_ylabel")("Category Size", py::arg("fontsize") = 0.95 * fsize_y);
            secondary.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = 0.8 * fsize_y);
            ax.attr("set_title")("");
            secondary.attr("set_title")("");
            // Category labels need more room. One discrete panel widens the spacing of the whole
            // figure, because the layout is computed once after the loop.
            padding = fsize_x / 8.0;
            py::list ale_X = py::list(np.attr("asarray")(ale_eff.attr("index")).attr("tolist")());
            py::list xticks, xticklabels;
            // Ticks go to the positions 0, 1, ... at which draw_discrete placed the values; the
            // values themselves become the texts.
            for (size_t k = 0; k < ale_X.size(); ++k) {
                xticks.append(py::int_(k));
                xticklabels.append(float64_text(ale_X[k]));
            }
            // This comes before the tick texts are set, because it installs a formatter of its own
            // that would replace them.
            format_axis_with_sci(ax, "x", name_text, fsize_x);
            if (categorical) {
                py::object table = self.attr("fitted_encoder").attr("encoding_tables").attr("get")(feature_name, py::none());
                if (!table.is_none()) {
                    py::dict lookup;
                    py::list enc = table["Encoded Value"].attr("tolist")();
                    py::list orig = table["Original Value"].attr("tolist")();
                    // Maps encoded numbers back to the categories they stand for. The match is
                    // exact, so a value that is not in the table, such as a filled-in median,
                    // shows as "NA". If two categories share an encoded value, the later row gives
                    // the text.
                    for (size_t r = 0; r < enc.size(); ++r) lookup[enc[r]] = orig[r];
                    xticklabels = py::list();
                    for (auto v : ale_X) {
                        xticklabels.append(lookup.contains(v) ? py::str(lookup[v]) : py::str("NA"));
                    }
                }
            }
            // Positions first, then texts: with fixed ticks, matplotlib requires as many labels as
            // there are positions.
            ax.attr("set_xticks")(xticks);
            ax.attr("set_xticklabels")(xticklabels, py::arg("fontsize") = fsize_x);
            // Local to this branch; it hides the list of column labels above, which the next pass
            // of the loop still needs.
            py::list labels = ax.attr("get_xticklabels")();
            if (n_unique < 10) {
                for (auto lab : labels) { lab.attr("set_rotation")(30); lab.attr("set_ha")("right"); }
            } else {
                for (auto lab : labels) { lab.attr("set_rotation")(90); lab.attr("set_ha")("center"); }
                if (n_unique >= 20) {
                    // Keeps every step-th label: 20 to 40 values give a step of 2, and 45 give 3,
                    // so labels 0, 3, 6 and so on stay. The points and bars of the others remain.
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
        // The continuous panel comes with a legend and a title meant for a single plot; in the
        // grid both are taken off.
        if (!legend.is_none()) legend.attr("remove")();
        ax.attr("set_title")("");
        ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = 0.75 * fsize_x);
        ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = 0.8 * fsize_y);
    }
    // The y scale is shared, so the first panel of each row carries the label for the rest. This
    // waits until after the loop because the panel functions write their own y labels.
    for (long ii = 0; ii < nfeats; ++ii) {
        py::object ax = axes_flat[static_cast<size_t>(ii)];
        if (ii % num_cols == 0) format_axis_with_sci(ax, "y", "Effect on Prediction", fsize_y);
        else ax.attr("set_ylabel")("");
    }
    // Places beyond the last feature would otherwise appear as empty frames.
    for (size_t k = static_cast<size_t>(nfeats); k < axes_flat.size(); ++k) fig.attr("delaxes")(axes_flat[k]);
    // 1.08 is matplotlib's default padding, in font heights. The max keeps it from falling below
    // that default.
    fig.attr("tight_layout")(py::arg("pad") = 1.08 * std::max(padding, 1.0));
    fig.attr("savefig")("ALE_plot_" + stamp + ".png", py::arg("bbox_inches") = "tight", py::arg("dpi") = 250);
    if (show_progress) {
        // The last step is reported once the file is written, and the line is ended before
        // anything is displayed.
        bar.draw(nfeats + 1, nfeats + 1);
        bar.line("");
    }
    show_figure(fig);
    // pyplot would keep the figure in memory after it was shown, so it is closed explicitly.
    plt.attr("close")(fig);
}

}  // namespace moltra
