/*
 * Turns one prediction into level words and prints the opening block of the report. Each input is
 * ranked within its training column first, and the resulting words go into ctx.adjectives in
 * factor order, because explain_key_factors looks them up by factor index. Outside summary mode
 * the block shows the prediction and, if one is given, the actual value with its gap; summary mode
 * prints a fixed heading instead. Both branches set the lead-in phrases that later sentences start
 * with. An aim of "auto" is finally replaced in ctx by a concrete direction, so this step has to
 * run before the code that compares ctx.aim.
 */
#include <cmath>

#include "core/helpers.hpp"
#include "explain/explain_context.hpp"
#include "module/shap_explainer.hpp"

namespace moltra {

namespace {

// The bounds are strict, so q = 0.9 is still "high " and q = 0.4 is "low ". The trailing space
// lets a caller put the word straight in front of a column name.
std::string feature_word(double q) {
    if (q > 0.9) return "very high ";
    if (q > 0.6) return "high ";
    if (q > 0.4) return "medium ";
    if (q > 0.1) return "low ";
    return "very low ";
}

// Level word of a prediction or an observed value; a missing value has no level.
std::string target_word(double q, double v) {
    // The value is tested rather than q, because a NaN fails every comparison below and would
    // otherwise end as "very low".
    if (std::isnan(v)) return "missing";
    if (q > 0.9) return "very high";
    if (q > 0.6) return "high";
    if (q > 0.4) return "moderate";
    if (q > 0.1) return "low";
    return "very low";
}

// Asking pandas makes None and NaT count as missing along with NaN. The argument must be a single
// value: for an array isna returns an array, which has no single truth value.
bool is_missing(py::handle v) { return G("pd").attr("isna")(v).cast<bool>(); }

py::object table_column(py::handle table, int position) {
    return table.attr("iloc")[py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt),
                                             position)]
        .attr("to_numpy")(py::arg("dtype") = "float64");
}

}  // namespace

void explain_header(ExplainContext& ctx) {
    py::object self = ctx.self;
    // Both columns are taken from the right end of the table, so the number of columns before them
    // does not matter.
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    py::object targets = table_column(table, -2);
    py::object fitted = table_column(table, -1);

    // Level words, in every mode: the sections and the conclusion name factors by them.
    ctx.adjectives.clear();
    for (long j = 0; j < ctx.p; ++j) {
        py::object v = ctx.x_array[py::int_(j)];
        if (ctx.is_categorical(j)) {
            // A category serves as its own word and gets no trailing space, since it is later
            // shown in quotes after the column name. The numeric branches below do add the space,
            // also for "missing ".
            ctx.adjectives.push_back(is_missing(v) ? "missing" : py::str(v).cast<std::string>());
        } else if (is_missing(v)) {
            ctx.adjectives.push_back("missing ");
        } else {
            py::object column = ctx.X_encoded_noNAs.attr("__getitem__")(py::make_tuple(
                py::slice(std::nullopt, std::nullopt, std::nullopt), j));
            ctx.adjectives.push_back(
                feature_word(midrank_quantile(column, py::float_(v).cast<double>())));
        }
    }
    // The prediction is ranked among the training targets, not among the fitted values. The actual
    // value below uses the same base, so the two words can be compared.
    const std::string adjective_y_hat =
        target_word(midrank_quantile(targets, ctx.pred), ctx.pred);
    const std::string nameY = target_name(self);

    if (!ctx.summary()) {
        const std::string title = std::string("🗂 VIDEZ™ ") +
                                  (ctx.detailed() ? "In-Depth " : "") + "Prediction Report";
        print_line("");
        print_line(title);
        // The underline needs the length of the text, not title.size(), which counts UTF-8 bytes
        // and would give four for the first symbol alone.
        print_line(std::string(text_length(title), '='));
        print_line("");
        print_line("📈 Predicted " + nameY + ": " + ctx.fmt(ctx.pred) + " (" + adjective_y_hat +
                   ")");
        if (!ctx.actual.is_none()) {
            const double actual = py::float_(ctx.actual).cast<double>();
            const std::string adjective_y =
                target_word(midrank_quantile(targets, actual), actual);
            // A missing or infinite value has no rounded form and no relative gap.
            const bool finite = std::isfinite(actual);
            print_line("✅ Actual " + nameY + ": " +
                       (finite ? ctx.fmt(ctx.actual) : py::str(ctx.actual).cast<std::string>()) +
                       " (" + adjective_y + ")");
            if (finite && actual != 0.0) {
                // Dividing by the magnitude keeps the sign meaningful for negative values: a
                // prediction of -8 against an actual -10 gives 2 / 10 = +20%, that is, above the
                // actual value.
                const double delta_pct_pred = (ctx.pred - actual) / std::fabs(actual) * 100.0;
                const double a = std::fabs(delta_pct_pred);
                const char* opening = a < 10     ? "✨ Discrepancy: "
                                      : a < 50   ? "ℹ️ Discrepancy: "
                                      : a < 100  ? "⚠️ Discrepancy: "
                                      : a >= 100 ? "🚨 Discrepancy: "
                                                 : "ℹ️ Discrepancy: ";  // undefined gap
                print_line(opening + ctx.fmt(delta_pct_pred) + "%");
            } else if (finite) {
                // The actual value is 0 here, so a percentage has no denominator. The absolute gap
                // is then the prediction itself, printed without a percent sign.
                print_line("ℹ️ Discrepancy: " + ctx.fmt(ctx.pred));
            }
        }
        ctx.intro_sec1 = "Summary: This prediction";
        ctx.intro_sec2 = "Summary: Your prediction";
        ctx.intro_sec3 = "Summary:";
        ctx.intro_sec4 = "Summary:";
    } else {
        print_line("");
        print_line("📋 VIDEZ™ Prediction Executive Summary");
        print_line("=====================================");
        ctx.intro_sec1 = "🔹 This prediction";
        // "It" reads on from a sentence that has already named the prediction; when
        // shap_can_explain is false the phrase names the prediction itself.
        ctx.intro_sec2 = !shap_can_explain(ctx.p) ? "🔹 Your prediction" : "🔹 It";
        ctx.intro_sec3 = "🔹";
        ctx.intro_sec4 = "🔹";
    }

    const double median_pred = G("np").attr("median")(fitted).cast<double>();
    print_line("");
    if (ctx.aim == "auto") {
        // A prediction equal to the median counts as not above it: with a median of 10, a
        // prediction of 12 sets "decrease" and one of 10 sets "increase".
        const bool above = ctx.pred > median_pred;
        ctx.aim = above ? "decrease" : "increase";
        print_line("ℹ️ Aim: auto (set to '" + ctx.aim + "', as the requested prediction (" +
                   ctx.fmt(ctx.pred) + ") " + (above ? "is above" : "is not above") +
                   " the median prediction (" + ctx.fmt(median_pred) + ")).");
    } else {
        print_line("ℹ️ Aim: " + ctx.aim);
    }
    if (ctx.summary()) {
        print_line("(This parameter only affects text phrasing; all analyses remain neutral.)");
    } else {
        print_line("(This parameter only affects text phrasing and the color choice (🟢/🔴) "
                   "for positive and negative effects; all numerical and graphical analyses "
                   "remain neutral.)");
    }
}

}  // namespace moltra
