/*
 * Works out how much each feature moves the prediction away from the average and leaves the result
 * in the context for the rest of the report. A tree of depth 0 is explained exactly from its root
 * coefficients, a deeper one through a SHAP explainer, which also yields a text table on the
 * estimator and, in detailed mode, a saved waterfall figure. With too many features for SHAP, a
 * deeper tree is skipped and flagged. Both routes end in the same length check and noise removal.
 */
#include <pybind11/numpy.h>

#include "explain/explain_context.hpp"
#include "module/own_figure.hpp"
#include "module/shap_explainer.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {


// Exact contributions of the root linear model: each column's share of the model's change
// from the average training profile to the request.
py::object linear_contributions(ExplainContext& ctx) {
    py::object np = G("np");
    py::object root = ctx.self.attr("root");
    const bool unscaled = estimator_word(ctx.self, "scaling") == "none";
    // The coefficients are multiplied by unscaled columns below, so a model fitted on scaled data
    // has to supply betas_orig.
    py::object betas = np.attr("asarray")(root.attr(unscaled ? "betas" : "betas_orig"),
                                          py::arg("dtype") = "float64");
    // The intercept is dropped because it cancels against the average profile. A coefficient of 2
    // with a request at 5 and a mean of 3 contributes 4.
    py::object betas_orig = np.attr("ravel")(betas)[py::slice(1, std::nullopt, std::nullopt)];
    py::object feat_means = np.attr("mean")(ctx.X_encoded_noNAs, py::arg("axis") = 0);
    return betas_orig.attr("__mul__")(ctx.x_encoded_noNAs.attr("__sub__")(feat_means));
}

// Leaves the explainer and its result in the context; store_shap_table reads the base value from
// there, so this has to run first.
py::object shap_contributions(ExplainContext& ctx) {
    py::object np = G("np");
    py::object pd = G("pd");
    // The request and the background data carry the same column names in the same order, so that
    // the explainer can match them.
    py::object xShap = pd.attr("DataFrame")(ctx.x_encoded.attr("reshape")(1, ctx.p),
                                            py::arg("columns") = ctx.colnamesX_noInt);
    py::object X_encoded_df =
        pd.attr("DataFrame")(ctx.X_encoded, py::arg("columns") = ctx.colnamesX_noInt);
    ctx.explainer =
        shap_explainer(ctx.self.attr("_predict2"), X_encoded_df.attr("astype")("float64"));
    ctx.shap_values = shap_explain(ctx.explainer, xShap.attr("astype")("float64"));
    // The figure shows the request's own values (labels, unencoded numbers).
    ctx.shap_values.attr("data") = ctx.x_array.attr("reshape")(1, ctx.p);

    if (ctx.detailed()) {
        // The waterfall draws on the current figure: make that one of the report's own.
        OwnFigure own;
        // With show off the plot stays on the current figure, so that it can be saved before it is
        // displayed.
        G("shap").attr("plots").attr("waterfall")(ctx.shap_values[py::int_(0)],
                                                  py::arg("show") = false);
        own.figure().attr("savefig")("Waterfall_plot_" + figure_stamp(ctx.filename) + ".png",
                                     py::arg("bbox_inches") = "tight", py::arg("dpi") = 500);
        show_figure(own.figure());
    }
    return np.attr("asarray")(ctx.shap_values.attr("values")[py::int_(0)],
                              py::arg("dtype") = "float64");
}

// The one-row table of the prediction, the average prediction and the nine largest
// contributions (then the rest summed), stored as text on the estimator.
void store_shap_table(ExplainContext& ctx, py::object order) {
    // The order lists feature positions by falling magnitude. Columns and row grow together, one
    // heading for each value.
    py::object np = G("np");
    py::object builtins = py::module_::import("builtins");
    const long shown = std::min<long>(9, ctx.p);
    py::list columns, row;
    columns.append("prediction");
    row.append(builtins.attr("round")(ctx.pred, ctx.rnd));
    const double base =
        np.attr("ravel")(ctx.shap_values.attr("base_values"))[py::int_(0)].cast<double>();
    columns.append("avg pred.");
    row.append(builtins.attr("round")(base, ctx.rnd));
    double others_sum = 0.0;
    for (long i = 0; i < ctx.p; ++i) {
        const long j = order[py::int_(i)].cast<long>();
        const double v = ctx.shap_vals[py::int_(j)].cast<double>();
        // With 12 features, the first nine get columns of their own and the other three are added
        // up.
        if (i < shown) {
            columns.append(ctx.colnamesX[static_cast<size_t>(j)]);
            row.append(builtins.attr("round")(v, ctx.rnd));
        } else {
            others_sum += v;
        }
    }
    // Matches the cap of nine above: with nine features or fewer nothing has been summed, and the
    // column is left out.
    if (ctx.p > 9) {
        columns.append("Others");
        row.append(builtins.attr("round")(others_sum, ctx.rnd));
    }
    py::list rows;
    rows.append(row);
    py::object table = G("pd").attr("DataFrame")(rows, py::arg("columns") = columns);
    std::string text = table.attr("to_string")(py::arg("index") = false).cast<std::string>();
    // Stored in every mode; only the printing depends on the detail level.
    ctx.self.attr("SHAP_table") = text;
    if (ctx.detailed()) {
        print_line("\nTable of SHAP values");
        print_line(text);
    }
}

}  // namespace

// Fills ctx.shap_vals with one cleaned value per feature, in column order. On the skipped route it
// returns before that, so users of the values must look at skip_section1 first.
void explain_contributions(ExplainContext& ctx) {
    ctx.skip_section1 = false;
    // A tree of depth 0 passes whatever its feature count, since its contributions need no
    // explainer.
    if (!shap_can_explain(ctx.p) && ctx.tree_depth > 0) {
        if (!ctx.summary())
            print_line(std::string("\n⚠️ Number of features ") + kShapTooManyFeatures);
        ctx.skip_section1 = true;
        return;
    }
    const bool linear = ctx.tree_depth == 0;
    if (!ctx.summary()) {
        print_heading("🔹 Key Factors Behind This Prediction");
        const bool up = ctx.aim == "increase";
        if (linear) {
            print_line("Top factors driving this prediction, based on linear model coefficients "
                       "learnt from data.");
            print_line(up ? "Positive factors push the prediction upward (🟢) relative to the "
                            "average; negative ones lower it (🔴)."
                          : "Positive factors push the prediction upward (🔴) relative to the "
                            "average; negative ones lower it (🟢).");
        } else {
            print_line("Top factors driving this prediction, based on SHAP (SHapley Additive "
                       "exPlanations) values.");
            print_line("SHAP values show how much each feature increases or decreases this "
                       "prediction relative to the average prediction.");
            print_line(up ? "Positive factors push the prediction upward (🟢); negative ones "
                            "lower it (🔴)."
                          : "Positive factors push the prediction upward (🔴); negative ones "
                            "lower it (🟢).");
        }
    }
    py::object contributions = linear ? linear_contributions(ctx) : shap_contributions(ctx);
    // The loop below reads exactly p entries, so a model with another number of coefficients is
    // rejected here with a clear message.
    if (py::len(contributions) != static_cast<size_t>(ctx.p)) {
        throw py::value_error("the model's coefficients do not line up with the " +
                              std::to_string(ctx.p) + " feature columns");
    }
    // The explainer's sums leave rounding noise on features that do not act at all.
    py::array_t<double> cleaned(ctx.p);
    for (long j = 0; j < ctx.p; ++j)
        cleaned.mutable_data()[j] = ctx.noise(contributions[py::int_(j)].cast<double>());
    ctx.shap_vals = cleaned;
    // The table needs the explainer's base value, which the linear route does not produce.
    if (!linear) {
        // The sort runs on magnitudes, so strong negative contributions rank beside strong
        // positive ones; the reversal puts the largest first.
        py::object order = G("np").attr("argsort")(G("np").attr("abs")(ctx.shap_vals))[py::slice(
            std::nullopt, std::nullopt, -1)];
        store_shap_table(ctx, order);
    }
}

}  // namespace moltra
