/*
 * Closes the report with one sentence naming up to three leading factors of the prediction. They
 * come from the contributions when the feature count allows these, otherwise from the terminal
 * node's coefficients, and both sources fill the same three parallel lists. Each entry becomes a
 * phrase with an arrow for its direction.
 */
#include <pybind11/stl.h>

#include <algorithm>

#include "core/helpers.hpp"
#include "explain/explain_context.hpp"
#include "module/shap_explainer.hpp"

namespace moltra {

void explain_conclusion(ExplainContext& ctx) {
    std::vector<std::string> top_factors, top_adjectives;
    std::vector<double> top_factors_vals;
    if (shap_can_explain(ctx.p)) {
        const size_t n = std::min<size_t>(3, ctx.top5_names_conclusion.size());
        // The name, value and adjective lists run in parallel by rank; a shorter one raises
        // through at().
        for (size_t i = 0; i < n; ++i) {
            top_factors.push_back(ctx.top5_names_conclusion[i]);
            top_factors_vals.push_back(ctx.top5_abs_shapvals_conclusion.at(i));
            top_adjectives.push_back(ctx.adjectives_top5.at(i));
        }
    } else if (!ctx.zero_relevant_factors) {
        // Too many features for the contributions: the terminal node's model names the drivers.
        const size_t n = std::min<size_t>(3, ctx.sorted_beta_ix.size());
        for (size_t i = 0; i < n; ++i) {
            // Three numberings meet here: sorted_beta_ix points into colnamesX_nz, sorted_beta_val
            // goes by rank, and the adjectives follow the position in ctx.names, hence the lookup
            // by name.
            const std::string& name =
                ctx.colnamesX_nz.at(static_cast<size_t>(ctx.sorted_beta_ix[i]));
            top_factors.push_back(name);
            top_factors_vals.push_back(ctx.sorted_beta_val.at(i));
            const auto at = std::find(ctx.names.begin(), ctx.names.end(), name);
            top_adjectives.push_back(
                ctx.adjectives.at(static_cast<size_t>(at - ctx.names.begin())));
        }
    }

    const std::string nameY = target_name(ctx.self);
    std::vector<std::string> phrases;
    for (size_t i = 0; i < top_factors.size(); ++i) {
        const std::string arrow = top_factors_vals[i] > 0 ? "⬆" : "⬇";
        const std::string& name = top_factors[i];
        const bool categorical =
            ctx.has_catvar &&
            std::find(ctx.cat_cols.begin(), ctx.cat_cols.end(), name) != ctx.cat_cols.end();
        // A numeric factor's adjective is joined to the name directly, so it must bring its own
        // trailing space. A category is quoted after the name, as in "colour ('red': price ⬆)".
        phrases.push_back(categorical
                              ? name + " ('" + top_adjectives[i] + "': " + nameY + " " + arrow + ")"
                              : top_adjectives[i] + name + " (" + nameY + " " + arrow + ")");
    }
    const size_t n_rep = phrases.size();
    // Also reached when the context reports zero relevant factors, which leaves the lists empty.
    if (n_rep == 0) {
        if (ctx.summary()) print_line("");
        print_line("VIDEZ™ identifies no clearly dominant factors.");
        return;
    }
    std::string joined = phrases[0];
    // Handles one to three phrases, which relies on the cap of three above.
    if (n_rep == 2) joined += " and " + phrases[1];
    if (n_rep == 3) joined += ", " + phrases[1] + ", and " + phrases[2];
    std::string starter;
    if (ctx.summary()) {
        print_line("");
        starter = "🔹 Conclusion: ";
    } else {
        print_heading("🔹 Conclusion");
    }
    const std::string what = n_rep == 1 ? " as the top driver"
                                        : " as the top " + std::to_string(n_rep) + " drivers";
    print_line(starter + "Across multiple perspectives, VIDEZ™ identifies " + joined + what +
               " of this prediction — providing transparent insights for informed "
               "decision-making.");
}

}  // namespace moltra
