// ZEZAVUvezizaru.importance: assembles the data to score, ranks the features by direct,
// systemic or ghost-variable importance, returns the table of relative scores and draws the
// bar chart; on request compares the ranking with the marginal correlations.
#include "importance/importance_report.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "depth_selection/standard_cv.hpp"  // ProgressBar
#include "importance/ale_grid.hpp"
#include "importance/ghost_importance_kernel.hpp"
#include "importance/marginal_importance.hpp"
#include "module/arrays.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"
#include "prediction/internal_predictions.hpp"
#include "solvers/adaptive_support.hpp"
#include "solvers/turbosolve.hpp"

namespace moltra {

// pyplot holds on to its open figures, so each one is closed once shown; otherwise repeated
// reports would pile them up in memory.
void show_and_close(py::handle fig) {
    show_figure(fig);
    G("plt").attr("close")(fig);
}

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

void print_title(const std::string& title) {
    print_line(title);
    // The length is taken from a Python string because it counts characters. The UTF-8 bytes of
    // the chart and trademark signs would make the underline too long.
    const size_t width = py::len(py::str(title));
    print_line(std::string(width, '='));
}

std::string title_of(const std::string& kind_) {
    const std::string tail = kind_ == "Model-Class"
                                 ? " Variable Importance (Ghost Variable Method)"
                                 : " Variable Importance ('One Permutation Is All You Need')";
    return "\U0001F4CA VIDEZ\u2122 " + kind_ + tail;
}

// Gives a contiguous row-major array of doubles. An array that already has this form comes back as
// the same object, not a copy, so a caller that means to write into the result must copy first.
DoubleArray as_doubles(py::handle obj) {
    DoubleArray arr = DoubleArray::ensure(obj);
    if (!arr) throw py::error_already_set();
    return arr;
}

// ---------------------------------------------------------------- ghost variables

py::object get_categ_predic(py::object self, py::object X, py::object y) {
    (void)self;
    py::object np = G("np");
    py::object clf = G("LogisticRegression")(py::arg("class_weight") = "balanced",
                                             py::arg("solver") = "lbfgs", py::arg("max_iter") = 1000);
    py::object Xf = np.attr("asarray")(X, py::arg("dtype") = "float64");
    {
        // A model the report fits for itself: its convergence notes are not the reader's
        // concern, and the caller's warning filters stay as they were.
        IgnoreConvergenceWarnings quiet;
        // The labels are fitted as text, so a category 2.0 becomes the class "2.0" rather than a
        // number on a scale; the last line of the function turns the chosen class back into a
        // double.
        clf.attr("fit")(Xf, np.attr("asarray")(y).attr("astype")(py::str("str")));
    }
    py::object proba = clf.attr("predict_proba")(np.attr("asarray")(X, py::arg("dtype") = "float64"));
    // The columns of the probabilities follow classes_, which is sorted as text, so "10.0" comes
    // before "2.0". On a tie argmax takes the first class in that order.
    py::object best = np.attr("argmax")(proba, py::arg("axis") = 1);
    return clf.attr("classes_").attr("__getitem__")(best).attr("astype")("float64");
}

// Permutes column v inside the caller's X_data, predicts, and puts the column back. X_v_original
// must hold its own values: a view into X_data would change with the permuted column, and the
// restore would then have nothing to restore from.
py::object get_perm_raw_imp(py::object self, py::object v, py::object n, py::object X_data,
                            py::object X_v_original, py::object y_data, py::object MSPE) {
    py::object np = G("np");
    py::object perm = np.attr("array")(X_v_original, py::arg("copy") = true);
    // Draws from NumPy's global random state, so the result repeats only if the caller seeds it.
    np.attr("random").attr("shuffle")(perm);
    py::tuple col = py::make_tuple(all_rows(), v);
    X_data.attr("__setitem__")(col, perm);
    py::object y_hat_v;
    try {
        y_hat_v = self.attr("predict")(X_data, py::arg("OOD_info") = false);
    } catch (...) {
        // The column is restored on failure too, so that an exception from predict does not leave
        // the caller's table permuted.
        X_data.attr("__setitem__")(col, X_v_original);
        throw;
    }
    X_data.attr("__setitem__")(col, X_v_original);
    const double mspe_v = self.attr("_SSE")(y_data, y_hat_v).cast<double>() / n.cast<double>();
    const double ratio = mspe_v / MSPE.cast<double>() - 1.0;
    // With a baseline of 2.0, a permuted error of 2.5 gives 0.25 and one of 1.8 gives 0 rather
    // than -0.1. NaN is let through instead of being turned into 0.
    return py::float_(std::isnan(ratio) || ratio > 0.0 ? ratio : 0.0);
}

// Scores every feature by replacing it with its ghost; leaves the direction scores in
// feature_colors and returns the shares of the raw scores.
py::object ghost_importance(py::object self, py::object X_, py::object y_, py::ssize_t n,
                            py::ssize_t p, bool show_direction) {
    py::object np = G("np");
    print_title(title_of("Model-Class"));

    DoubleArray X_in = as_doubles(X_);
    // The baseline is predicted from the table with its gaps still in it, which is why the loop
    // below puts the NaNs back before each prediction.
    py::object y_hat_obj = np.attr("asarray")(self.attr("_predict2")(X_in), py::arg("dtype") = "float64");
    DoubleArray y_hat_arr = as_doubles(y_hat_obj);
    const double mspe = self.attr("_SSE")(y_, y_hat_obj).cast<double>() / static_cast<double>(n);

    // The mask is taken before the gaps are filled; afterwards there would be no telling which
    // cells were missing.
    py::object mask_obj = np.attr("isnan")(X_in);
    const bool nas_present = truthy(np.attr("any")(mask_obj));
    py::object filled = nas_present ? self.attr("_fill_NAs")(X_in) : py::object(X_in);
    // A forced copy: the loop writes into this table through W, and X_in may share memory with the
    // caller's data. Because W is a view of working, each change made through W is what _predict2
    // sees when it is handed working.
    DoubleArray working = as_doubles(np.attr("array")(filled, py::arg("dtype") = "float64", py::arg("order") = "C"));
    // A second copy that is never written to; the filled values of the missing cells are restored
    // from it.
    DoubleArray original = as_doubles(np.attr("array")(working, py::arg("copy") = true));
    auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask_obj);

    RowMap W(working.mutable_data(), n, p);
    const ConstRowMap W0(original.data(), n, p);
    const ConstVecMap y_hat(y_hat_arr.data(), n);
    const bool* na = mask.data();

    std::vector<double> imp(static_cast<size_t>(p), 0.0);
    py::array_t<double> colors(p);
    std::fill(colors.mutable_data(), colors.mutable_data() + p, 0.0);
    // The attribute is set to the array before the loop, and the loop then writes the directions
    // into that same array. Without show_direction it stays at zeros.
    self.attr("feature_colors") = colors;

    py::object catvar = self.attr("catvar");
    const TurboOptions opts = turbo_options(false, py::bool_(true), kRidgeScale);
    // A categorical feature's ghost is a logistic regression on the others: on a large table
    // the step takes a while, and then shows how far it is.
    const bool show_progress =
        static_cast<double>(n) * static_cast<double>(p) >= kProgressRowFeatures;
    ProgressBar bar;
    if (show_progress) bar.draw(0, static_cast<long>(p));
    for (py::ssize_t v = 0; v < p; ++v) {
        // Membership is tested by Python's own operator on the column position v, so catvar may be
        // any container that supports it.
        const bool categorical =
            !catvar.is_none() && truthy(py::module_::import("operator").attr("contains")(catvar, v));
        Eigen::VectorXd ghost;
        if (categorical) {
            // The ghost is fitted on filled data, as the end of each pass has put the filled
            // values back. A NaN left here would reach the regression.
            py::object others = np.attr("delete")(working, v, py::arg("axis") = 1);
            py::object col = working.attr("__getitem__")(py::make_tuple(all_rows(), v));
            DoubleArray g = as_doubles(get_categ_predic(self, others, np.attr("array")(col)));
            ghost = ConstVecMap(g.data(), n);
        } else {
            SolveNotice notice = SolveNotice::None;
            {
                // The solve works on Eigen memory alone, so other Python threads may run
                // meanwhile. The notice is printed after this block, when the GIL is held again.
                py::gil_scoped_release release;
                ghost = numeric_ghost(ConstRowMap(W.data(), n, p), v, opts, notice);
            }
            print_solve_notice(notice, py::int_(1));
        }
        // A real copy of the column, taken before the next line overwrites it; it serves both the
        // score and the restore.
        const Eigen::VectorXd x_v = W.col(v);
        W.col(v) = ghost;
        // Blanks the originally missing cells of all columns, column v included, so the model
        // meets the same gaps as in the baseline. The difference in predictions then comes from
        // the ghost and not from the filling.
        for (py::ssize_t i = 0; i < n * p; ++i) {
            if (na[i]) W.data()[i] = std::numeric_limits<double>::quiet_NaN();
        }
        DoubleArray y_hat_v_arr = as_doubles(np.attr("asarray")(self.attr("_predict2")(working), py::arg("dtype") = "float64"));
        const ConstVecMap y_hat_v(y_hat_v_arr.data(), n);
        GhostScore s;
        {
            py::gil_scoped_release release;
            s = ghost_score(ghost, x_v, y_hat_v, y_hat, mspe, show_direction);
            // Undoes both edits, the ghost and the NaNs, so that the next feature starts from the
            // filled table. The next ghost would otherwise be fitted on this feature's ghost.
            W.col(v) = x_v;
            for (py::ssize_t i = 0; i < n * p; ++i) {
                if (na[i]) W.data()[i] = W0.data()[i];
            }
        }
        imp[static_cast<size_t>(v)] = s.score;
        if (show_direction) colors.mutable_data()[v] = s.direction;
        if (show_progress) bar.draw(static_cast<long>(v) + 1, static_cast<long>(p));
    }
    if (show_progress) bar.line("");

    double total = 0.0;
    for (double x : imp) total += x;
    py::array_t<double> rel(p);
    for (py::ssize_t v = 0; v < p; ++v) {
        // Scores of 0.3 and 0.1 become shares of 0.75 and 0.25. If the total is zero or NaN the
        // raw scores are returned undivided.
        rel.mutable_data()[v] = total > 0.0 ? imp[static_cast<size_t>(v)] / total : imp[static_cast<size_t>(v)];
    }
    return rel;
}

// ---------------------------------------------------------------- bar chart

py::object importance_bar_chart(py::object df_sorted, const std::string& kind_, py::ssize_t p,
                                bool show_direction, py::handle filename) {
    py::object np = G("np");
    py::object plt = G("plt");
    py::object mcolors = G("colors");
    // The table arrives sorted by importance, so its first ten rows are the ten largest; with
    // fewer features the slice is simply shorter.
    py::object top10 = df_sorted.attr("iloc").attr("__getitem__")(py::slice(0, 10, 1));
    // The last column depends on the mode: the raw direction scores in "colors" when directions
    // are shown, the importances otherwise. These values set the bar colours, while the bar
    // lengths come from widths.
    py::object last = top10.attr("iloc").attr("__getitem__")(py::make_tuple(all_rows(), -1));
    py::object values = np.attr("asarray")(last.attr("to_numpy")(), py::arg("dtype") = "float64");
    const double most_neg = np.attr("min")(values).cast<double>();
    const double most_pos = np.attr("max")(values).cast<double>();
    if (!(most_neg < 0.0 || most_pos > 0.0)) {
        print_line("All importance scores are zero, skipping plot.");
        return df_sorted;
    }
    // The stamp is checked before anything is drawn, so a bad name leaves no figure behind.
    const std::string stamp = figure_stamp(filename);
    py::object lsc = mcolors.attr("LinearSegmentedColormap");
    py::object cmap, norm, widths;
    py::tuple fig_ax = plt.attr("subplots")();
    py::object fig = fig_ax[0], ax = fig_ax[1];
    if (show_direction) {
        widths = top10["Signed Importance"];
        // With scores of one sign only, the scale runs from gray at zero to a single colour.
        // TwoSlopeNorm needs its centre strictly between its limits, so it could not be used here.
        if (most_neg >= 0.0 && most_pos > 0.0) {
            cmap = lsc.attr("from_list")("gray_to_red", py::make_tuple("lightgray", "#FF0051"));
            norm = mcolors.attr("Normalize")(py::arg("vmin") = 0.0, py::arg("vmax") = most_pos);
        } else if (most_neg < 0.0 && most_pos <= 0.0) {
            cmap = lsc.attr("from_list")("blue_to_gray", py::make_tuple("#008BFB", "lightgray"));
            norm = mcolors.attr("Normalize")(py::arg("vmin") = most_neg, py::arg("vmax") = 0.0);
        } else {
            cmap = lsc.attr("from_list")("blue_gray_red",
                                         py::make_tuple("#008BFB", "lightgray", "#FF0051"));
            // The limits are made symmetric: scores from -2 to 5 give a scale from -5 to 5. A move
            // of the same size therefore has the same strength of colour in either direction.
            norm = mcolors.attr("TwoSlopeNorm")(py::arg("vmin") = std::min(most_neg, -most_pos),
                                                py::arg("vcenter") = 0.0,
                                                py::arg("vmax") = std::max(-most_neg, most_pos));
        }
        // The bars are coloured by hand, so there is no plotted object for a colour bar to read.
        // This stand-alone mappable carries the map and the scale, and its empty array holds no
        // data.
        py::object sm = G("ScalarMappable")(py::arg("cmap") = cmap, py::arg("norm") = norm);
        sm.attr("set_array")(py::list());
        py::object cbar = plt.attr("colorbar")(sm, py::arg("ax") = ax, py::arg("fraction") = 0.046,
                                               py::arg("pad") = 0.04);
        cbar.attr("set_label")("Direction (negative \u2192 positive)");
        // The column was needed for the colours alone and is taken out of the table handed back.
        // top10 was cut earlier and keeps its own columns.
        df_sorted = df_sorted.attr("drop")("colors", py::arg("axis") = 1);
    } else {
        widths = top10["Importance"];
        cmap = lsc.attr("from_list")("teal_gradient",
                                     py::make_tuple("#D0F5F3", "#19e6df", "#17CFC8", "#0ABAB5"));
        norm = mcolors.attr("Normalize")(py::arg("vmin") = 0.0, py::arg("vmax") = most_pos);
    }
    // The norm scales each value to the range of the map, and the map turns it into one colour per
    // bar.
    py::object bar_colors = cmap(norm(values));
    ax.attr("barh")(py::list(top10.attr("index")), widths, py::arg("color") = bar_colors);
    // Horizontal bars are stacked from the bottom up; turning the axis over puts the most
    // important feature on top.
    ax.attr("invert_yaxis")();
    for (const char* side : {"top", "left", "right"}) {
        ax.attr("spines")[side].attr("set_visible")(false);
    }
    std::string title = p > 10 ? "VIDEZ\u2122 Top 10 " : "VIDEZ\u2122 ";
    title += kind_ + " Variable Importance Scores";
    if (show_direction) title += " (Signed)";
    plt.attr("title")(title);
    plt.attr("xlabel")("Relative Importance");
    // The file must be written before show_and_close, which closes the figure. The name has no
    // directory, so it lands in the current one.
    fig.attr("savefig")(kind_ + "_Importance_plot_" + stamp + ".png", py::arg("bbox_inches") = "tight",
                        py::arg("dpi") = 500);
    show_and_close(fig);
    return df_sorted;
}

// ---------------------------------------------------------------- correlation analysis

std::string list_text(const std::vector<py::object>& names) {
    // Python's own list formatting is used, so names appear quoted as in Python and names that are
    // not strings are printed as well.
    py::list l;
    for (const auto& n : names) l.append(n);
    return py::repr(l).cast<std::string>();
}

// Prints the target's correlations, then sorts the features into four lists by comparing their
// conditional importance with their marginal importance. It returns nothing. df_out must be in
// training column order, since positions in it are matched with positions from
// marginal_importance.
void correlation_analysis(py::object self, py::object data_train, py::object df_out,
                          py::ssize_t p, const std::string& kind_, int rnd) {
    py::object np = G("np");
    py::object pd = G("pd");
    print_line("Stage 1: " + kind_ + " Variable Importance - Completed");
    const bool linear = self.attr("tree_depth").cast<long>() == 0;
    const std::string cor_type = linear ? "Pearson" : "Kendall";
    py::object cormat = data_train.attr("corr")(py::arg("method") = linear ? "pearson" : "kendall");
    print_line("Stage 2: " + cor_type + " Correlation Analysis");
    // The target is the last column of data_train, so the last row of the matrix holds its
    // correlations; the slice drops its correlation with itself.
    py::object target_row = cormat.attr("iloc").attr("__getitem__")(py::make_tuple(-1, py::slice(0, -1, 1)));
    py::object cors = np.attr("round")(np.attr("asarray")(target_row.attr("to_numpy")(), py::arg("dtype") = "float64"), rnd);
    py::object abs_cors = np.attr("round")(np.attr("abs")(cors), rnd);
    py::dict cols;
    cols["tmp"] = cors;
    // The table is ordered by absolute size but shows the signed value, so this helper column
    // exists only for the sort and is dropped right after it.
    cols["Abs. corr"] = abs_cors;
    py::object table = pd.attr("DataFrame")(cols, py::arg("index") = self.attr("colnamesX"));
    table = table.attr("sort_values")("Abs. corr", py::arg("ascending") = false, py::arg("kind") = "stable",
                                      py::arg("na_position") = "last")
                .attr("drop")(py::arg("columns") = "Abs. corr");
    // Python's round takes halves to the even number: 13 features give 6.5 and so 6. The result is
    // then held between 5 and 20 and never above p: 50 features give 20, and 3 features give 3.
    long top = py::int_(py::module_::import("builtins").attr("round")(static_cast<double>(p) / 2.0)).cast<long>();
    top = std::min<long>(std::min<long>(std::max<long>(top, 5), 20), static_cast<long>(p));
    const std::string heading = "Top " + std::to_string(top) + " features with largest " + cor_type +
                                " correlation with target";
    py::dict rename;
    rename["tmp"] = heading;
    table = table.attr("rename")(py::arg("columns") = rename);
    py::print(table.attr("head")(top));

    // Both rankings are kept as column positions: two training columns may share a name.
    py::object by_position = df_out.attr("reset_index")(py::arg("drop") = true);
    py::object sorted = by_position.attr("sort_values")("Importance", py::arg("ascending") = false,
                                                        py::arg("kind") = "stable",
                                                        py::arg("na_position") = "last");
    // A and B list column positions from most to least important, A by the report's scores and B
    // by the marginal ones.
    std::vector<Py_ssize_t> A, B;
    for (py::handle j : sorted.attr("index")) A.push_back(j.cast<Py_ssize_t>());
    py::object marg = marginal_importance(self, false, py::int_(9), B);
    py::list names = py::list(df_out.attr("index"));
    std::vector<double> cond(names.size()), margin(names.size());
    std::vector<double> rank_in_A(names.size()), rank_in_B(names.size());
    {
        auto c = as_double_array(by_position["Importance"].attr("to_numpy")());
        auto m = as_double_array(marg.attr("iloc").attr("__getitem__")(
            py::make_tuple(all_rows(), 0)).attr("to_numpy")());
        for (size_t i = 0; i < names.size(); ++i) {
            cond[i] = c.data()[i];
            // The marginal table comes in rank order, so row i belongs to column B[i], while the
            // conditional scores are already in column order.
            margin[static_cast<size_t>(B[i])] = m.data()[i];
            // Inverts the rankings: with A = 2, 0, 1, column 2 gets rank 0, column 0 rank 1 and
            // column 1 rank 2.
            rank_in_A[static_cast<size_t>(A[i])] = static_cast<double>(i);
            rank_in_B[static_cast<size_t>(B[i])] = static_cast<double>(i);
        }
    }
    const double pd_ = static_cast<double>(p);
    // The thresholds scale with the number of features. For p = 10 the ranks must differ by more
    // than 4.5 to count as far apart, the lower half starts after rank 5, and an even share is
    // 0.1.
    const double half_gap = (pd_ - 1.0) / 2.0, half = pd_ / 2.0, even = 1.0 / pd_;
    // The smallest step that survives rounding to rnd digits: 0.01 for two digits.
    const double negligible = std::pow(10.0, -rnd);
    std::vector<py::object> w1, w2, w3, w4;
    // Strong alone, weak given the rest. For p = 10, a marginal share of 0.25 against a
    // conditional one of 0.04 gives a ratio of 6.25, above 5, and lies on both sides of 0.1; the
    // feature is listed if it also ranks in the lower half by A or its share is below the
    // negligible level.
    for (size_t b = 0; b < B.size(); ++b) {
        const size_t j = static_cast<size_t>(B[b]);
        py::object f = names[j];
        const double a = rank_in_A[j], c = cond[j], m = margin[j];
        const double distance = a - static_cast<double>(b);
        // The floor keeps a zero share from causing a division by zero; the ratio just becomes
        // very large.
        const double imp_ratio = m / std::max(c, 1e-16);
        if ((distance > half_gap || imp_ratio > 5) && m > even && c < even &&
            (a + 1 > half || c < negligible))
            w1.push_back(f);
    }
    // The opposite case, strong given the rest and weak alone. The order of the list follows A,
    // and there is no extra condition on a low rank.
    for (size_t a = 0; a < A.size(); ++a) {
        const size_t j = static_cast<size_t>(A[a]);
        py::object f = names[j];
        const double b = rank_in_B[j], c = cond[j], m = margin[j];
        const double distance = b - static_cast<double>(a);
        const double imp_ratio = c / std::max(m, 1e-16);
        if ((distance > half_gap || imp_ratio > 5) && c > even && m < even) w2.push_back(f);
    }
    // Here both measures must agree: ranks close together and both shares on the same side of the
    // even share. The four lists cannot overlap, because each asks for a different combination of
    // sides. A feature that meets no condition, such as one with a share of exactly 1/p, is not
    // listed.
    for (size_t a = 0; a < A.size(); ++a) {
        const size_t j = static_cast<size_t>(A[a]);
        py::object f = names[j];
        const double b = rank_in_B[j], c = cond[j], m = margin[j];
        const double distance = std::abs(b - static_cast<double>(a));
        const double ad = static_cast<double>(a);
        if (distance < half_gap && c > even && m > even) {
            w3.push_back(f);
        } else if (distance < half_gap && c < even && m < even && (ad + 1 > half || c < negligible) &&
                   (b + 1 > half || m < negligible)) {
            w4.push_back(f);
        }
    }
    print_line("Stage 3: VIDEZ\u2122 Analysis Integration with " + kind_ + " Variable Importance");
    print_line("Important variables in isolation but less so given the rest:");
    print_line(list_text(w1));
    print_line("(Might be strongly correlated with 1 or more covariates in the model)");
    print_line("Important variables given the rest of the covariates in the model, but found less "
               "important based on their marginal correlation:");
    print_line(list_text(w2));
    print_line("Important variables both marginally and conditionally:");
    print_line(list_text(w3));
    print_line("Less important variables both marginally and conditionally:");
    print_line(list_text(w4));
}

// ---------------------------------------------------------------- the report

py::object caller_frame(py::object X) {
    // Rows are matched by position from here on, so the caller's index is dropped. A
    // one-dimensional array becomes a single column.
    py::object pd = G("pd");
    if (py::isinstance(X, pd.attr("DataFrame"))) return X.attr("reset_index")(py::arg("drop") = true);
    py::object arr = G("np").attr("array")(X, py::arg("copy") = true);
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    return pd.attr("DataFrame")(arr);
}

py::object caller_series(py::object y) {
    py::object pd = G("pd");
    if (py::isinstance(y, pd.attr("Series"))) return y.attr("reset_index")(py::arg("drop") = true);
    // Of a table or a two-dimensional array, only the first column is taken as the target.
    if (py::isinstance(y, pd.attr("DataFrame"))) {
        return y.attr("iloc").attr("__getitem__")(py::make_tuple(all_rows(), 0)).attr("reset_index")(py::arg("drop") = true);
    }
    py::object arr = G("np").attr("array")(y, py::arg("copy") = true);
    if (arr.attr("ndim").cast<int>() == 2) arr = arr.attr("__getitem__")(py::make_tuple(all_rows(), 0));
    return pd.attr("Series")(arr);
}

py::object importance(py::object self, py::object kind, py::object X, py::object y, py::object metric,
                      py::object show_direction_obj, py::object perm_optimal, py::object prescreen,
                      py::object corr_quantile, py::object corAnalysis, py::object plot,
                      py::object ALE_plot, py::object filename, py::object rnd) {
    const InternalPredictions internal;
    check_arguments("ZEZAVUvezizaru.importance", {{"kind", kind},
                                                 {"X", X},
                                                 {"y", y},
                                                 {"metric", metric},
                                                 {"show_direction", show_direction_obj},
                                                 {"perm_optimal", perm_optimal},
                                                 {"prescreen", prescreen},
                                                 {"corr_quantile", corr_quantile},
                                                 {"corAnalysis", corAnalysis},
                                                 {"plot", plot},
                                                 {"ALE_plot", ALE_plot},
                                                 {"filename", filename},
                                                 {"rnd", rnd}});
    // The check has refused any other value and written `kind` as one of its three words.
    const std::string kind_s = kind.cast<std::string>();
    require_fitted_estimator(self);
    // Figure names are settled before anything is printed or written.
    if (!filename.is_none()) figure_stamp(filename);
    // Scoring needs predictions and targets for the same rows; mixing the caller's X with the
    // training y, or the reverse, would pair unrelated rows.
    if (X.is_none() != y.is_none()) {
        throw py::value_error("X and y must be given together (or both left as None).");
    }
    std::tie(X, y) = checked_importance_data(self, X, y, ALE_plot, rnd);
    py::object np = G("np");
    py::object pd = G("pd");
    const bool show_direction = truthy(show_direction_obj);
    const int rnd_i = rnd.cast<int>();

    py::tuple encoded = self.attr("_get_X_encoded")();
    py::object X_encoded = encoded[0];
    py::object train_table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    // The target is the second column from the end of the training table. It is shaped n x 1 so
    // that hstack can place it beside the features.
    py::object y_train = np.attr("asarray")(
        train_table.attr("iloc").attr("__getitem__")(py::make_tuple(all_rows(), -2)).attr("to_numpy")())
                             .attr("reshape")(-1, 1);
    py::object colnamesX = self.attr("colnamesX");
    // A fresh list: py::list of a list would share it, and the append would change colnamesX.
    py::list train_columns = py::module_::import("builtins").attr("list")(colnamesX);
    train_columns.append(self.attr("nameY"));
    py::object X_enc_arr = np.attr("asarray")(X_encoded, py::arg("dtype") = "float64");
    if (X_enc_arr.attr("ndim").cast<int>() == 1) X_enc_arr = X_enc_arr.attr("reshape")(-1, 1);
    // Features first, target last: the correlation steps find the target by this position.
    py::object data_train = pd.attr("DataFrame")(
        np.attr("hstack")(py::make_tuple(X_enc_arr, np.attr("asarray")(y_train, py::arg("dtype") = "float64"))),
        py::arg("columns") = train_columns);

    const bool callers_data = !X.is_none();
    py::object X_, y_;
    if (callers_data) {
        X_ = caller_frame(X);
        y_ = caller_series(y);
    } else {
        // Training data comes from _get_X_encoded already encoded. The caller's data is still raw
        // at this point and is encoded further down.
        X_ = X_enc_arr;
        y_ = y_train.attr("ravel")();
    }
    py::tuple shape = X_.attr("shape");
    const py::ssize_t n = shape[0].cast<py::ssize_t>();
    const py::ssize_t p = shape.size() > 1 ? shape[1].cast<py::ssize_t>() : 1;

    // With a single feature there is nothing to rank, so a correlation table is returned at once.
    // It is computed from the training data even when the caller supplied X and y, and no plot is
    // drawn on this path.
    if (p == 1) {
        const bool linear = self.attr("tree_depth").cast<long>() == 0;
        print_line(std::string("Only 1 feature present. Reporting ") + (linear ? "Pearson" : "Kendall") +
                   " correlation with response:");
        py::object cm = data_train.attr("corr")(py::arg("method") = linear ? "pearson" : "kendall");
        py::object row = cm.attr("iloc").attr("__getitem__")(py::make_tuple(-1, py::slice(0, -1, 1)));
        py::dict cols;
        cols["Correlation"] = row.attr("to_numpy")();
        return pd.attr("DataFrame")(cols, py::arg("index") = colnamesX).attr("round")(rnd);
    }
    if (p < 1) throw py::value_error("No features detected.");

    if (callers_data) {
        py::object catvar = self.attr("catvar");
        py::object rows;
        if (!catvar.is_none()) {
            py::object encoder = self.attr("fitted_encoder");
            py::object values = X_.attr("to_numpy")();
            py::list out;
            // The encoder is given one row at a time, and its results are gathered into a table of
            // n rows.
            for (py::ssize_t i = 0; i < n; ++i) {
                out.append(encoder.attr("transform")(values.attr("__getitem__")(i)));
            }
            rows = pd.attr("DataFrame")(out);
        } else {
            rows = X_;
        }
        // Both routes end in one matrix of doubles, which is what ghost_importance and the engine
        // expect.
        X_ = np.attr("asarray")(rows.attr("astype")("float64").attr("to_numpy")(), py::arg("dtype") = "float64");
        if (X_.attr("ndim").cast<int>() == 1) X_ = X_.attr("reshape")(-1, 1);
    }

    print_line("");

    std::string kind_;
    py::object rel_importance, feature_colors;
    if (kind_s == "model_class") {
        kind_ = "Model-Class";
        // This branch does not use metric, perm_optimal, prescreen or corr_quantile; its scores
        // are always relative to the baseline squared error.
        rel_importance = ghost_importance(self, X_, y_, n, p, show_direction);
        feature_colors = self.attr("feature_colors");
    } else {
        py::object X_df = pd.attr("DataFrame")(X_, py::arg("columns") = colnamesX);
        py::object fi = G("FeatureImportance")();
        // The engine receives the bound method _predict2, so every perturbed table is scored by
        // this fitted estimator.
        fi.attr("fit")(self.attr("_predict2"), X_df, y_, py::arg("perm_optimal") = perm_optimal,
                       py::arg("prescreen") = prescreen);
        kind_ = kind_s == "direct" ? "Direct" : "Systemic";
        print_title(title_of(kind_));
        if (kind_s == "direct") {
            rel_importance = fi.attr("direct_importance")(py::arg("metric") = metric);
        } else {
            rel_importance = fi.attr("systemic_importance")(
                py::arg("metric") = metric, py::arg("corr_quantile") = corr_quantile,
                py::arg("plot_heatmap") = plot, py::arg("filename") = filename);
        }
        // The engine's direction and local scores cover the used features only; they are
        // spread over the training columns, in their order, with 0 for the unused ones.
        py::object used = np.attr("asarray")(fi.attr("mask_used_"), py::arg("dtype") = "bool");
        // With the first and third of three features used, scores 0.3 and -0.1 become 0.3, 0,
        // -0.1. Indexing by ellipsis and mask fills the last axis, so one line serves both a
        // vector of directions and a matrix of local scores. None, and scores already p wide, pass
        // through without being spread.
        auto all_columns = [&](py::object scores) {
            if (scores.is_none()) return scores;
            scores = np.attr("asarray")(scores, py::arg("dtype") = "float64");
            py::tuple shape = scores.attr("shape");
            if (shape[shape.size() - 1].cast<py::ssize_t>() == p) return scores;
            py::list full_shape(shape);
            full_shape[full_shape.size() - 1] = py::int_(p);
            py::object full = np.attr("zeros")(py::tuple(full_shape));
            full[py::make_tuple(py::ellipsis(), used)] = scores;
            return full;
        };
        // Read only after direct_importance or systemic_importance has run, so that it belongs to
        // this scoring.
        self.attr("importance_local") = all_columns(fi.attr("local_importance_matrix"));
        py::object colors = all_columns(fi.attr("colors_toPlot"));
        self.attr("feature_colors") = colors;
        feature_colors = colors;
    }

    py::dict cols;
    cols["Importance"] = np.attr("asarray")(rel_importance, py::arg("dtype") = "float64");
    if (show_direction) {
        py::object fc = np.attr("asarray")(feature_colors, py::arg("dtype") = "float64");
        // The size comes from the importance and the sign from the direction: 0.4 with a direction
        // of -0.02 gives -0.4. A direction of exactly 0 gives 0 whatever the importance.
        cols["Signed Importance"] = np.attr("asarray")(cols["Importance"]) * np.attr("sign")(fc);
        cols["colors"] = fc;
    }
    py::object df_out = pd.attr("DataFrame")(cols, py::arg("index") = colnamesX);
    // Sorting comes before "Importance" is dropped, so the signed table is ordered by size and a
    // strong negative feature can stand first. Ties keep the training column order.
    py::object df_final = df_out.attr("sort_values")("Importance", py::arg("ascending") = false,
                                                     py::arg("kind") = "stable", py::arg("na_position") = "last");
    if (show_direction) df_final = df_final.attr("drop")(py::arg("columns") = "Importance");

    draw_ale_grid(self, ALE_plot, data_train, rel_importance, kind_, filename);
    if (truthy(plot)) df_final = importance_bar_chart(df_final, kind_, p, show_direction, filename);
    // Takes df_out and not df_final: the analysis needs the rows in column order and the
    // "Importance" column, which df_final may have lost.
    if (truthy(corAnalysis)) correlation_analysis(self, data_train, df_out, p, kind_, rnd_i);
    // Rounding is left to the end, so the chart and the analysis work with full precision.
    return df_final.attr("round")(rnd);
}

}  // namespace

// Adds the report and two helpers to the class namespace. The defaults given here are the ones
// Python callers get, and importance itself sees them as ordinary Python objects that go through
// the same argument check.
void define_importance_report_methods(py::dict ns) {
    def_method(ns, "importance", &importance,
               documented("ZEZAVUvezizaru.importance"),
               py::arg("kind") = "direct", py::arg("X") = py::none(), py::arg("y") = py::none(),
               py::arg("metric") = "mae", py::arg("show_direction") = false,
               py::arg("perm_optimal") = true, py::arg("prescreen") = false,
               py::arg("corr_quantile") = 0.95, py::arg("corAnalysis") = false,
               py::arg("plot") = true, py::arg("ALE_plot") = "auto", py::arg("filename") = py::none(),
               py::arg("rnd") = 2);
    def_method(ns, "_get_categ_predic", &get_categ_predic,
               method_doc("_get_categ_predic", "X, y",
                          "Most probable value of a categorical column given the other columns."),
               py::arg("X"), py::arg("y"));
    def_method(ns, "_get_Perm_raw_imp", &get_perm_raw_imp,
               method_doc("_get_Perm_raw_imp", "v, n, X_data, X_v_original, y_data, MSPE",
                          "Relative increase of the mean squared prediction error when column v is "
                          "randomly permuted (never negative)."),
               py::arg("v"), py::arg("n"), py::arg("X_data"), py::arg("X_v_original"),
               py::arg("y_data"), py::arg("MSPE"));
}

}  // namespace moltra
