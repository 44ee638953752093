/*
 * Puts the findings for the group into running prose, using the lists and flags that
 * explain_leaf_factors left in ctx. A sentence grows from up to three pieces: the path conditions,
 * the numeric factors and the categories. print_text is used where a later piece may continue the
 * line and print_line where the text ends, so each piece picks its capitals and leading space by
 * what precedes it. A constant node gets no sentence.
 */
#include <set>

#include "core/helpers.hpp"
#include "explain/explain_context.hpp"
#include "explain/markers.hpp"

namespace moltra {

std::string rounded_average(py::handle ybar, int rnd);  // leaf_factors.cpp

namespace {

// "a", "a and b", "a, b and c", each list closed by `last`.
std::string joined(const std::vector<std::string>& items, const std::string& last) {
    // An empty list gives an empty string without `last`, so the closing full stop would be lost;
    // callers check for entries first.
    std::string out;
    const size_t n = items.size();
    for (size_t i = 0; i < n; ++i)
        out += items[i] + (i + 1 == n ? last : (i + 2 == n ? " and " : ", "));
    return out;
}

}  // namespace

void explain_leaf_narrative(ExplainContext& ctx) {
    const bool printing = !ctx.summary();
    if (!ctx.constant_node) {
        const std::string adjective = ctx.aim == "increase" ? "higher" : "lower";
        const std::string nameY = target_name(ctx.self);
        print_line("");
        const size_t num_feats_in_path = ctx.tree_depth > 0 ? ctx.printout_list.size() : 0;
        if (ctx.tree_depth > 0) {
            std::string lead = ctx.intro_sec3 + " For cases like the one at hand with ";
            // Every condition is followed by a separator, the last one included, because the main
            // clause comes next: three conditions read "a, b and c, ".
            for (size_t i = 0; i < num_feats_in_path; ++i)
                lead += ctx.printout_list[i] +
                        (i + 2 == num_feats_in_path ? " and " : std::string(", "));
            print_text(lead);
        }
        if (ctx.zero_relevant_factors) {
            print_line("no additional statistically relevant factors were found and so the "
                       "prediction is in this case set at the group average (" +
                       rounded_average(ctx.curr_node.attr("ybar"), ctx.rnd) + ").");
        } else {
            const std::set<long> catvar_set(ctx.catvar.begin(), ctx.catvar.end());
            std::vector<long> nonzero_full_indices;
            // Categorical columns are recorded by full column number, so the positions are
            // translated first. The order is kept, which lets the entries of pos_betas_ix and
            // neg_betas_ix index this vector.
            for (long i : ctx.nonzero_indices)
                nonzero_full_indices.push_back(ctx.non_constant_ix.at(static_cast<size_t>(i)));
            const std::vector<long> pos_num =
                filter_numeric(nonzero_full_indices, catvar_set, ctx.pos_betas_ix).first;
            const std::vector<long> neg_num =
                filter_numeric(nonzero_full_indices, catvar_set, ctx.neg_betas_ix).first;
            const bool numeric_list = !pos_num.empty() || !neg_num.empty();
            // Takes positions into colnamesX_nz, not full column numbers; at() throws if the two
            // are mixed up and the index runs out of range.
            auto names_at = [&](const std::vector<long>& ix) {
                std::vector<std::string> out;
                for (long j : ix) out.push_back(ctx.colnamesX_nz.at(static_cast<size_t>(j)));
                return out;
            };
            if (numeric_list) {
                // With seven non-zero slopes, five of them ranked and one of those categorical,
                // four are reported and the verb becomes "is primarily associated with".
                const size_t reported = pos_num.size() + neg_num.size();
                const std::string verb = reported < ctx.colnamesX_nz.size()
                                             ? " is primarily associated with"
                                             : " is associated with";
                // Starts in lower case when the path conditions already opened the sentence;
                // otherwise it brings its own lead-in.
                std::string out = ctx.tree_depth > 0 && num_feats_in_path > 0
                                      ? "a " + adjective + " value of " + nameY + verb + " "
                                      : ctx.intro_sec3 + " A " + adjective + " value of " +
                                            nameY + verb + " ";
                // Larger values first: of the slopes that push towards the aim.
                const auto& first = ctx.aim == "increase" ? pos_num : neg_num;
                // The other sign needs smaller values to reach the same aim. For "decrease" with
                // slopes of -3 on income and +2 on age the text is "larger values of income, as
                // well as smaller values of age."
                const auto& second = ctx.aim == "increase" ? neg_num : pos_num;
                if (!first.empty())
                    out += "larger values of " +
                           joined(names_at(first), second.empty() ? "." : ", as well as ");
                if (!second.empty()) out += "smaller values of " + joined(names_at(second), ".");
                print_text(out);  // stays open unless categories follow
            }
            // Set even when it is 0, because the spacing at the end of the function depends on it.
            ctx.num_decoded_levels_to_report =
                static_cast<long>(ctx.decoded_levels_to_report.size());
            const size_t levels = ctx.decoded_levels_to_report.size();
            if (levels >= 1) {
                // The leading space and the capital are for a category sentence that follows the
                // numeric one on the same line.
                std::string out = levels >= 2 ? (numeric_list ? " Likewise, the categories "
                                                              : "categories ")
                                              : (numeric_list ? " Category " : "category ");
                std::vector<std::string> items;
                // explain_leaf_factors appends to both lists together, so index k refers to one
                // factor in each.
                for (size_t k = 0; k < levels; ++k)
                    items.push_back("'" + ctx.decoded_levels_to_report[k] + "' for " +
                                    ctx.catval_names_to_report[k]);
                out += joined(items, std::string(levels == 1 ? " correlates" : " correlate") +
                                         " most with " + adjective + " " + nameY + ".");
                print_line(out);
            }
        }
    }
    if (printing) {
        print_line("");
        // Without a category sentence the numeric text has left its line open, so the first call
        // merely ends that line and a second one is needed for the blank line. In the other cases
        // the line is already closed.
        if (!ctx.zero_relevant_factors && ctx.num_decoded_levels_to_report == 0) print_line("");
    }
}

}  // namespace moltra
