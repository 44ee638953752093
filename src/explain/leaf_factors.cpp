/*
 * Reads the linear model of one node and turns its non-zero slopes into a ranked table of at most
 * five factors, each with a plain sentence. Columns are addressed in steps: a position among the
 * non-zero slopes leads through ctx.nonzero_indices to a position among the non-constant columns,
 * and from there through ctx.non_constant_ix to the full column number. Early returns cover a node
 * without varying columns and one without non-zero slopes, and the flags they set steer
 * explain_leaf_narrative. That function reads the lists stored here, so it must run afterwards;
 * summary mode fills them too.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "core/helpers.hpp"
#include "core/model_report.hpp"
#include "core/preprocessing.hpp"
#include "core/target_encoder.hpp"
#include "explain/explain_context.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

// Flattening first lets a scalar, a row or a column matrix all become a plain list, since the cast
// to a vector needs one dimension.
std::vector<double> double_list(py::handle x) {
    py::object arr = G("np").attr("ravel")(G("np").attr("asarray")(x, py::arg("dtype") = "float64"));
    return arr.cast<std::vector<double>>();
}

// The categories of one column that occur among the node's training rows, in the encoder's
// text form (every training row when the table names no row of the node).
std::set<std::string> group_categories(const ExplainContext& ctx, py::handle node, long column) {
    py::object np = G("np");
    py::object all = py::slice(std::nullopt, std::nullopt, std::nullopt);
    py::object table = ctx.self.attr("df_Leaf_X_train_original_Y_Yhat");
    py::object ids = np.attr("asarray")(table.attr("iloc")[py::make_tuple(all, 0)],
                                        py::arg("dtype") = "float64");
    // An element-wise comparison that gives one flag per training row. The flags then select rows
    // of X_train_copy, so that table and the leaf table must hold the rows in the same order.
    py::object in_node = ids.attr("__eq__")(py::float_(node.attr("node_id")));
    py::object values = ctx.X_train_copy.attr("iloc")[py::make_tuple(all, column)].attr(
        "to_numpy")(py::arg("dtype") = "object");
    if (in_node.attr("any")().cast<bool>()) values = values[in_node];
    std::set<std::string> out;
    for (py::handle v : category_texts(values)) out.insert(str_text(v));
    return out;
}

}  // namespace

// The group average as NumPy rounds it, written as the shortest text that reads back the same
// (through a Python float: NumPy 2 writes its own scalars as "np.float64(...)").
std::string rounded_average(py::handle ybar, int rnd) {
    // An average of 2.345678 with rnd = 3 gives "2.346", and a whole number keeps its decimal, as
    // in "5.0". The function sits outside the unnamed namespace because the narrative code links
    // to it.
    py::object r = G("np").attr("round")(py::float_(py::reinterpret_borrow<py::object>(ybar)), rnd);
    return py::repr(py::float_(r.cast<double>())).cast<std::string>();
}

void explain_leaf_factors(ExplainContext& ctx) {
    py::object np = G("np");
    py::object self = ctx.self;
    py::object node = ctx.curr_node;
    const bool printing = !ctx.summary();

    py::object X_leaf = fill_nas(self, node.attr("X_node"));
    py::object nc_obj = np.attr("ravel")(np.attr("asarray")(node.attr("nc_ix"), py::arg("dtype") = "int64"));
    ctx.non_constant_ix = nc_obj.cast<std::vector<long>>();

    // Without varying columns there are no slopes to rank. The message is printed here because
    // explain_leaf_narrative writes no sentence for a constant node.
    if (ctx.non_constant_ix.empty()) {
        ctx.constant_node = true;
        ctx.zero_relevant_factors = true;
        if (printing) {
            print_line("ℹ️ All columns have constant values in this group. Only a constant was "
                       "fitted (average response in group).");
            print_line("Predicted constant: " + rounded_average(node.attr("ybar"), ctx.rnd));
        }
        return;
    }

    // Cut down to the non-constant columns, so that its columns line up with nc_obj and with the
    // slopes after the intercept.
    py::object X_leaf_nc_ix = np.attr("asarray")(X_leaf).attr("__getitem__")(
        py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), nc_obj));
    // With scaling, "betas" refers to scaled inputs and "betas_orig" to the original units;
    // without it, "betas" already is in original units.
    const bool scaled = estimator_word(self, "scaling") != "none";
    py::object betas_orig_withInt = scaled ? node.attr("betas_orig") : node.attr("betas");
    const std::vector<double> with_int = double_list(betas_orig_withInt);
    // The first entry is the intercept and is skipped. The vector must not be empty, as begin() +
    // 1 would then be invalid.
    const std::vector<double> betas_orig(with_int.begin() + 1, with_int.end());
    std::vector<double> betas_scaled;
    if (scaled) {
        const std::vector<double> b = double_list(node.attr("betas"));
        betas_scaled.assign(b.begin() + 1, b.end());
    }

    ctx.colnamesX_nz.clear();
    ctx.nonzero_indices.clear();
    // For non-constant columns {0, 2, 5} and slopes {1.5, 0, -2} this stores the positions {0, 2}
    // and the names of columns 0 and 5. The comparison with 0 is exact, so a tiny slope still
    // counts as relevant.
    for (size_t i = 0; i < betas_orig.size() && i < ctx.non_constant_ix.size(); ++i) {
        if (betas_orig[i] != 0.0) {
            ctx.nonzero_indices.push_back(static_cast<long>(i));
            ctx.colnamesX_nz.push_back(ctx.names.at(static_cast<size_t>(ctx.non_constant_ix[i])));
        }
    }
    ctx.zero_relevant_factors = false;

    if (ctx.colnamesX_nz.empty()) {
        ctx.zero_relevant_factors = true;
        print_line("");
        print_line("No additional relevant factors found for profiles in this group. Predicted "
                   "constant: " + rounded_average(node.attr("ybar"), ctx.rnd) +
                   " (group average).");
        return;
    }

    // Rank by the slopes on scaled inputs when there are any, so units do not decide.
    std::vector<double> ranked;
    for (long i : ctx.nonzero_indices)
        ranked.push_back(scaled ? betas_scaled.at(static_cast<size_t>(i))
                                : betas_orig[static_cast<size_t>(i)]);
    // Holds positions into ranked, and so into nonzero_indices and colnamesX_nz, not column
    // numbers. Slopes {0.2, -0.9, 0.5} give the order {1, 2, 0}. The stable sort leaves equal
    // magnitudes in column order.
    std::vector<long> order(ranked.size());
    std::iota(order.begin(), order.end(), 0L);
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
        return std::fabs(ranked[static_cast<size_t>(a)]) > std::fabs(ranked[static_cast<size_t>(b)]);
    });
    // Only the ranking is cut. colnamesX_nz keeps all names, and the narrative compares against
    // its size to tell whether some factors go unmentioned.
    if (order.size() > 5) order.resize(5);
    ctx.sorted_beta_ix = order;
    ctx.sorted_beta_val.clear();
    ctx.pos_betas_ix.clear();
    ctx.neg_betas_ix.clear();
    ctx.colnamesX_nz_sorted.clear();
    for (long j : order) {
        const double v = ranked[static_cast<size_t>(j)];
        ctx.sorted_beta_val.push_back(v);
        // These lists inherit the ranking, so the narrative names the strongest factor of each
        // sign first.
        if (v > 0) ctx.pos_betas_ix.push_back(j);
        if (v < 0) ctx.neg_betas_ix.push_back(j);
        ctx.colnamesX_nz_sorted.push_back(ctx.colnamesX_nz[static_cast<size_t>(j)]);
    }

    const bool increase = ctx.aim == "increase";
    const std::string nameY = target_name(self);
    py::list assoc, explanation;
    ctx.catval_names_to_report.clear();
    ctx.decoded_levels_to_report.clear();
    for (size_t r = 0; r < order.size(); ++r) {
        const bool positive = ctx.sorted_beta_val[r] > 0;
        assoc.append(positive ? "Direct" : "Inverse");
        const std::string& name = ctx.colnamesX_nz[static_cast<size_t>(order[r])];
        if (std::find(ctx.cat_cols.begin(), ctx.cat_cols.end(), name) != ctx.cat_cols.end()) {
            ctx.catval_names_to_report.push_back(name);
            // Sorted by encoded value, so the first row has the lowest code and the last one the
            // highest; the choice between the two ends below depends on it.
            py::object table = self.attr("fitted_encoder").attr("encoding_tables")[py::str(name)]
                                   .attr("sort_values")("Encoded Value");
            py::object levels = table.attr("__getitem__")("Original Value");
            // Only a category that the group holds can be named for the group.
            const long column =
                ctx.non_constant_ix.at(static_cast<size_t>(ctx.nonzero_indices.at(order[r])));
            // The set holds text, so each level has to pass through str_text as well before the
            // lookup; a number would not match its text form.
            const std::set<std::string> present = group_categories(ctx, node, column);
            py::list held;
            for (py::handle level : levels)
                if (present.count(str_text(level))) held.append(level);
            // If no level of the table occurs in the group, the full table stays in use, so that
            // the lookup below still has a row to read.
            if (py::len(held) > 0) levels = G("pd").attr("Series")(held);
            // The category that moves the target towards the aim.
            const bool largest = positive == increase;
            // The highest code fits when slope sign and aim agree, the lowest when they differ.
            // With codes a = 1, b = 4, c = 9, a group holding a and b, a negative slope and the
            // aim "increase", the choice is a.
            const long at = largest ? static_cast<long>(py::len(levels)) - 1 : 0;
            const std::string level = str_text(levels.attr("iloc")[py::int_(at)]);
            ctx.decoded_levels_to_report.push_back(level);
            explanation.append("Category '" + level + "' is associated with " +
                               (increase ? "higher" : "lower") + " values of " + nameY + " ✅");
        } else {
            // The same rule for a numeric factor: a negative slope with the aim "decrease" gives
            // "Higher", because larger inputs lower the target.
            const bool higher = positive == increase;
            explanation.append(std::string(higher ? "Higher " : "Lower ") + name +
                               " is associated with " + (increase ? "higher" : "lower") +
                               " values of " + nameY + " ✅");
        }
    }
    ctx.num_decoded_levels_to_report = 0;

    if (printing) {
        py::dict cols;
        cols["Association"] = assoc;
        cols["What this means for you"] = explanation;
        // The two lists and the index each have one entry per ranked factor; pandas raises an
        // error if their lengths differ.
        py::object sec3_df = G("pd").attr("DataFrame")(
            cols, py::arg("index") = py::cast(ctx.colnamesX_nz_sorted));
        print_line(ctx.tree_depth > 0 ? "Key factors in this group, ranked by importance:"
                                      : "Key factors, ranked by importance:");
        print_line("");
        print_line(str_text(sec3_df.attr("to_string")()));
    }

    const bool print_table = ctx.detailed();
    if (print_table) {
        print_line("");
        print_line("Showing destandardized regression coefficients");
    }
    // Called in every mode because its count of categorical variables is stored in ctx;
    // print_table is true in detailed mode alone.
    CoefSummary summary = make_coef_summary_table(self, nc_obj, X_leaf_nc_ix,
                                                  get_names(self.attr("colnamesX")),
                                                  betas_orig_withInt, node, ctx.rnd, print_table);
    ctx.num_catvars_in_sum_table = summary.num_catvars;

    if (print_table && ctx.has_catvar && ctx.num_catvars_in_sum_table > 0)
        print_encoding_tables(self, py::cast(ctx.colnamesX_nz));
}

}  // namespace moltra
