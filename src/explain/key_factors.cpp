/*
 * Splits the SHAP values of one prediction into key factors and a remainder, then reports them as
 * a ranked list, a pie chart and a closing sentence. The kernel decides how many factors are named
 * and the argsort decides which ones; the two fit together because both rank by magnitude.
 * ctx.adjectives and a settled ctx.aim must be in place, as explain_header leaves them. The key
 * factors are also stored in ctx for the conclusion. Summary mode prints just the closing
 * sentence, but the values behind it are computed in every mode.
 */
#include <cmath>

#include "explain/explain_context.hpp"
#include "explain/factor_kernel.hpp"

namespace moltra {

namespace {

bool is_missing(py::handle v) { return G("pd").attr("isna")(v).cast<bool>(); }

// Needs at least two items: back() on an empty vector is undefined, and a single item would read
// ", and a". Three items give "a, b, and c".
std::string join_in_words(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i + 1 < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + ", and " + items.back();
}

}  // namespace

void explain_key_factors(ExplainContext& ctx) {
    py::object np = G("np");
    const long p = ctx.p;
    std::vector<double> shap(static_cast<size_t>(p)), abs_vals(static_cast<size_t>(p));
    for (long j = 0; j < p; ++j) {
        shap[j] = ctx.shap_vals[py::int_(j)].cast<double>();
        abs_vals[j] = std::fabs(shap[j]);
    }
    // With magnitudes 5, 3, 1, 1 and a proportion of 0.75 the threshold is 7.5, so the walk stops
    // at 5 + 3 = 8 with k = 2. With 5, 3, 2 it stops there too, but the lone leftover is taken in
    // and k becomes 3. By the same rule the cap of 7 can yield 8. The kernel sorts its own copy,
    // so abs_vals stays in factor order.
    const TopFactors top = select_top_factors_kernel(abs_vals, ctx.prop_explained, 7);
    const long k = top.k;

    double prop_left_out = 0.0;
    long residual_contrib_perc = 0;
    double others_sum = 0.0, others_sum_abs = 0.0;
    double perc_explained = 0.0;
    // With a total of 0 the shares would be 0 / 0, so all of them keep their zero start values.
    if (top.total != 0.0) {
        prop_left_out = 1.0 - top.cumsum / top.total;
        // A share this small is treated as rounding residue of the running sum. Setting it to 0
        // also keeps the remainder's sums and its impact note out of the report.
        if (prop_left_out < 1e-06) {
            prop_left_out = 0.0;
        } else {
            // The left-out share is rounded up and the explained share down: 12.3% left out is
            // shown as 13, next to 87 explained, so neither figure flatters the selection.
            residual_contrib_perc = static_cast<long>(std::ceil(100.0 * prop_left_out));
        }
        perc_explained = std::floor(100.0 * top.cumsum / top.total);
    }

    // Same order as the SHAP table: ascending index sort of the magnitudes, reversed.
    py::object order =
        np.attr("argsort")(np.attr("abs")(ctx.shap_vals))[py::slice(std::nullopt, std::nullopt, -1)];
    // The order is a permutation of all factor indices, so each factor lands in exactly one of the
    // two lists, still sorted by magnitude.
    std::vector<long> key_ix, left_out;
    for (long i = 0; i < p; ++i)
        (i < k ? key_ix : left_out).push_back(order[py::int_(i)].cast<long>());

    std::vector<std::string> top5_names;
    std::vector<double> top5_vals;
    ctx.adjectives_top5.clear();
    for (long j : key_ix) {
        top5_names.push_back(ctx.names[j]);
        top5_vals.push_back(shap[j]);
        ctx.adjectives_top5.push_back(ctx.adjectives[j]);
    }
    // Copied before the remainder row is appended below, so the conclusion receives key factors
    // alone. The values keep their sign, and there are k of them, which may be more than five.
    ctx.top5_names_conclusion = top5_names;
    ctx.top5_abs_shapvals_conclusion = top5_vals;

    std::string adverb = "entirely";
    const long num_left_out = p - k;
    if (!left_out.empty()) {
        // A single left-out factor that pushes against the aim is enough to weaken the adverb.
        for (long j : left_out) {
            if ((ctx.aim == "increase" && shap[j] < 0) || (ctx.aim != "increase" && shap[j] > 0))
                adverb = "mainly";
        }
        if (prop_left_out > 0) {
            // Two sums are kept because opposite signs cancel: left-out values of +2 and -2 give 0
            // for the list row but 4 for the pie slice.
            for (long j : left_out) {
                others_sum += shap[j];
                others_sum_abs += abs_vals[j];
            }
        }
        // From here these two vectors can be one entry longer than key_ix, which is why the loop
        // below checks i against k before it looks up a factor.
        top5_vals.push_back(others_sum);
        top5_names.push_back(std::to_string(num_left_out) + " other factors");
    }

    if (!ctx.summary()) {
        print_line("");
        print_line("The most influential factors, ranked by their contribution to your "
                   "prediction, are listed below:");
        print_line("");
    }
    std::vector<std::string> adj_name;
    for (size_t i = 0; i < top5_names.size(); ++i) {
        const std::string mark = color_shap(ctx.fmt(top5_vals[i]), ctx.aim);
        if (static_cast<long>(i) < k) {
            const long j = key_ix[i];
            py::object value = ctx.x_array[py::int_(j)];
            const std::string orig = is_missing(value) ? "missing" : ctx.fmt(value);
            const bool categorical = ctx.is_categorical(j);
            if (!ctx.summary()) {
                print_line(categorical ? " - " + ctx.names[j] + " (" + orig + "): " + mark
                                       : " - " + capitalize(ctx.adjectives[j]) + ctx.names[j] +
                                             " (" + orig + "): " + mark);
            }
            // Built in summary mode as well, since the closing sentence quotes it. A numeric
            // factor reads "high age", a categorical one "colour ('red')".
            adj_name.push_back(categorical ? ctx.names[j] + " ('" + ctx.adjectives[j] + "')"
                                           : ctx.adjectives[j] + ctx.names[j]);
        } else if (!ctx.summary()) {
            print_line(residual_contrib_perc > 0
                           ? " - " + top5_names[i] + ": " + mark + " (impact < " +
                                 std::to_string(residual_contrib_perc) + "%)"
                           : " - " + top5_names[i] + ": " + mark);
        }
    }

    // With a tree the reference is the SHAP base value, the level from which the contributions are
    // counted; without one it is the mean of the fitted column.
    double avg_pred;
    if (ctx.tree_depth > 0) {
        avg_pred = np.attr("ravel")(ctx.shap_values.attr("base_values"))[py::int_(0)].cast<double>();
    } else {
        py::object table = ctx.self.attr("df_Leaf_X_train_original_Y_Yhat");
        avg_pred = np.attr("mean")(table.attr("iloc")[py::make_tuple(
                                       py::slice(std::nullopt, std::nullopt, std::nullopt), -1)]
                                       .attr("to_numpy")(py::arg("dtype") = "float64"))
                       .cast<double>();
    }
    std::string predic_status;
    std::vector<std::string> relevant;
    const double gap = ctx.noise(ctx.pred - avg_pred);
    // Keeps the key factors that push the way the gap points. For a prediction of 12 against an
    // average of 10, contributions of +3, -1.5 and +0.5 leave the first and the third. With no gap
    // every non-zero factor stays, as they offset each other.
    for (long i = 0; i < k; ++i) {
        const double v = shap[key_ix[i]];
        if (gap < 0) {
            if (v < 0) relevant.push_back(adj_name[i]);
        } else if (gap > 0) {
            if (v > 0) relevant.push_back(adj_name[i]);
        } else if (v != 0) {
            relevant.push_back(adj_name[i]);
        }
    }
    // "equal to the" carries its own article because the sentence continues with " average" in all
    // three cases.
    predic_status = gap < 0 ? "lower than" : gap > 0 ? "higher than" : "equal to the";

    if (!ctx.summary()) {
        print_line("");
        py::list features, values, texts;
        for (long i = 0; i < k; ++i) {
            features.append(top5_names[i]);
            values.append(shap[key_ix[i]]);
            texts.append(ctx.x_array[py::int_(key_ix[i])]);
        }
        // The remainder gets a slice only when it has weight. An empty text is appended with it so
        // that features, values and texts keep the same length.
        const bool rest_slice = others_sum_abs > 0;
        if (rest_slice) {
            features.append("Other (" + std::to_string(num_left_out) + ")");
            values.append(others_sum_abs);
            texts.append("");
        }
        if (!(top.total > 0.0)) {
            // Every contribution is 0: a pie of shares has nothing to show.
            print_line("ℹ️ No pie chart: every factor's contribution to this prediction is 0.");
        } else if (in_notebook()) {
            print_line("Complementing this, the pie chart below reveals how much each factor "
                       "contributed to this prediction, expressed as a share of the total impact.");
            plot_pred_contribution_pie(ctx.self, features, values, perc_explained, ctx.filename,
                                       false, rest_slice);
            plot_pred_contribution_pie_plotly(ctx.self, features, values, perc_explained, texts,
                                              rest_slice);
        } else {
            print_line("Complementing this, the pie chart saved to your device shows how much "
                       "each factor contributed to this prediction, expressed as a share of the "
                       "total impact.");
            // The flag before rest_slice is true in this branch, where the text announces a saved
            // chart, and false in the notebook branch.
            plot_pred_contribution_pie(ctx.self, features, values, perc_explained, ctx.filename,
                                       true, rest_slice);
        }
    }

    print_line("");
    const std::string head = ctx.intro_sec1 + " (" + ctx.fmt(ctx.pred) + ") is " + predic_status +
                             " average (" + ctx.fmt(avg_pred) + ")";
    if (relevant.size() == 1) {
        print_line(head + ", " + adverb + " due to a key factor: " + relevant[0] + ".");
    } else if (relevant.size() >= 2) {
        print_line(head + ", " + adverb + " due to " + std::to_string(relevant.size()) +
                   " key factors: " + join_in_words(relevant) + ".");
    } else if (gap == 0 && !(top.total > 0.0)) {
        print_line(head + ".");  // nothing moves this prediction away from the average
    } else {
        // No key factor points the way of the gap: the left-out factors together do.
        print_line(head + ", due to the combined effect of smaller factors.");
    }
}

}  // namespace moltra
