/*
 * Finds, among the training rows in the request's terminal node, the nearest one whose prediction
 * lies far enough in the wanted direction, and explains the gap between the two. Leaf and
 * truncation state go into the context first, then distances on scaled features give the search
 * order. The accepted row is compared with the request through the node's linear coefficients, and
 * the resulting effects feed both the table and the narrative. Raw predictions are computed only
 * for a side that was truncated. With no acceptable row it ends after a message, or silently in
 * summary mode.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>

#include "core/preprocessing.hpp"
#include "explain/explain_context.hpp"
#include "module/shap_explainer.hpp"
#include "explain/factor_kernel.hpp"
#include "explain/profile_search_kernel.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

// A fresh slice per use: a Python object held in a global would be released after the
// interpreter has shut down.
py::slice all_() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

// For single cells only: on an array pandas returns an array, which does not cast to one bool.
bool is_missing(py::handle v) { return G("pd").attr("isna")(v).cast<bool>(); }

py::object floats(py::handle x) { return G("np").attr("asarray")(x, py::arg("dtype") = "float64"); }

double as_double(py::handle v) {
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// Python's round takes ties to the even number, so 12.5 gives 12 and 13.5 gives 14.
long whole(double v) {
    return py::int_(py::module_::import("builtins").attr("round")(v)).cast<long>();
}

// One phrase; "a and b"; "a, b, or c".
std::string join_or(const std::vector<std::string>& items) {
    // The list must hold at least one item, since the last line reads items.back().
    if (items.size() == 1) return items[0];
    if (items.size() == 2) return items[0] + " and " + items[1];
    std::string out;
    for (size_t i = 0; i + 1 < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + ", or " + items.back();
}

int sign(double v) { return (v > 0) - (v < 0); }

}  // namespace

// Tests the value against each bound by exact equality and stops at the first match. Summary mode
// suppresses only the printed note; the return value is the same, and callers use it to decide
// whether a raw prediction is needed.
bool truncation_note(const ExplainContext& ctx, double value, const std::string& subject,
                     py::handle node) {
    py::object self = ctx.self;
    struct Bound {
        const char* attr;
        py::handle owner;
        const char* words;
        const char* closing;
    };
    // The order decides the wording when bounds coincide: with y_LB and Ymin_root both 0, a value
    // of 0 is reported against the user-defined bound.
    const Bound bounds[6] = {
        {"y_LB", self, "the user-defined lower bound of ", "."},
        {"y_UB", self, "the user-defined upper bound of ", "."},
        {"Ymin_root", self, "the training minimum (", ")."},
        {"Ymax_root", self, "the training maximum (", ")."},
        {"yLB", node, "the calculated leaf lower bound (", ")."},
        {"yUB", node, "the calculated leaf upper bound (", ")."},
    };
    for (const Bound& b : bounds) {
        py::object bound = b.owner.attr(b.attr);
        // None means that the bound is not set; converting it to a number would raise.
        if (bound.is_none()) continue;
        const double t = as_double(bound);
        if (value == t) {
            if (!ctx.summary())
                print_line("ℹ️ " + subject + " was truncated at " + b.words + ctx.fmt(t) + b.closing);
            return true;
        }
    }
    return false;
}

// Besides printing, this sets the context's current node, leaf id, truncation state and scaled
// matrices. All of that happens before the search, so it is in place even when the function
// returns early.
void explain_closest_profile(ExplainContext& ctx) {
    py::object np = G("np");
    py::object self = ctx.self;
    const long p = ctx.p;
    const bool increase = ctx.aim == "increase";
    const std::string pred_diff_dir = increase ? "higher" : "lower";
    const double min_diff = as_double(ctx.min_diff);
    const std::string min_diff_text = str_text(ctx.min_diff);

    if (!ctx.summary()) {
        print_heading("🔹 Closest Profile");
        if (min_diff > 0) {
            print_line("This table compares the requested profile to the most similar one with a "
                       "prediction at least " + min_diff_text + " " + pred_diff_dir +
                       " in the same cohort.");
            print_line("It shows how differences in attributes affect the requested prediction in "
                       "the direction of interest.");
        } else {
            print_line("This table compares the requested profile to the most similar one with a " +
                       pred_diff_dir + " prediction in the same cohort.");
            print_line("It shows how small differences in attributes affect the requested "
                       "prediction in the direction of interest.");
        }
    }

    // Cohort: the training rows of the request's terminal node, with their stored predictions.
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    ctx.curr_node = self.attr("_find_leaf_node")(ctx.x_array);
    ctx.ref_leaf = py::int_(ctx.curr_node.attr("node_id")).cast<long>();
    // The table's first column holds the node id of each training row and its last column the
    // stored prediction; both are read by position.
    py::object node_ids = floats(table.attr("iloc")[py::make_tuple(all_(), 0)].attr("to_numpy")());
    // This one mask selects rows from the table, from X_train_copy and from the scaled matrix, so
    // all three must keep the same row order.
    py::object leaf_mask = node_ids.attr("__eq__")(ctx.ref_leaf);
    py::object X_train_copy_leaf =
        ctx.X_train_copy.attr("to_numpy")(py::arg("dtype") = "object")[leaf_mask];
    py::object all_preds = floats(table.attr("iloc")[py::make_tuple(all_(), -1)].attr("to_numpy")());
    py::object pred_leaf = all_preds[leaf_mask];

    ctx.pred_truncated = truncation_note(ctx, ctx.pred, "Your prediction", ctx.curr_node);
    if (ctx.pred_truncated) {
        // Filled only for a truncated prediction; the reads further down are guarded by
        // pred_truncated for that reason.
        ctx.pred_UNtruncated = np.attr("ravel")(self.attr("predict")(
            ctx.x_original, py::arg("truncation") = false))[py::int_(0)].cast<double>();
    }

    // An estimator without the attribute is treated like one whose scaler is None: distances then
    // use the unscaled columns.
    py::object scaler = py::getattr(self, "scaler_root", py::none());
    if (estimator_word(self, "scaling") == "none" || scaler.is_none()) {
        ctx.X_encoded_scaled = ctx.X_encoded_noNAs;
        ctx.x_encoded_scaled = ctx.x_encoded;
    } else {
        ctx.X_encoded_scaled = floats(scaler.attr("transform")(ctx.X_encoded_noNAs));
        // The scaler works on two-dimensional input, so the request becomes a one-row matrix and
        // is flattened again afterwards.
        ctx.x_encoded_scaled =
            np.attr("ravel")(floats(scaler.attr("transform")(ctx.x_encoded.attr("reshape")(1, p))));
    }
    // The Eigen maps below read this memory directly, which is why it must be contiguous doubles,
    // and why rows and xs have to outlive the maps.
    auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        ctx.X_encoded_scaled[leaf_mask]);
    auto xs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        ctx.x_encoded_scaled);
    if (!rows || !xs) throw py::error_already_set();
    const long n_leaf = static_cast<long>(rows.shape(0));
    std::vector<long> order;
    {
        Eigen::Map<const ProfileRows> R(rows.data(), n_leaf, p);
        Eigen::Map<const Eigen::VectorXd> x(xs.data(), p);
        // From here to the end of the block no Python object may be touched. The lock is taken
        // back when the block closes, before the Python calls that follow.
        py::gil_scoped_release nogil;
        order = order_by_distance_kernel(R, x);
    }

    // The nearest row is left out: it is the request itself when the request is a training row.
    auto preds = pred_leaf.cast<py::array_t<double>>();
    bool found = false;
    py::object x_array_closest;
    double pred_closest = 0.0;
    // The order holds positions within the leaf, not within the training set, and matches preds
    // and X_train_copy_leaf. A leaf with one row or none skips the loop and counts as nothing
    // found.
    for (long i = 1; i < n_leaf && !found; ++i) {
        const long r = order[i];
        const double pc = preds.at(r);
        // A stored prediction that differs from the request's only by rounding noise is equal
        // to it, neither higher nor lower.
        const double gain = ctx.noise(increase ? pc - ctx.pred : ctx.pred - pc);
        // The gain is positive in the wanted direction: for an increase, a request at 10 and a row
        // at 12.5 gain 2.5, which passes a minimum of 2. With a minimum of 0 an equal prediction
        // passes too, which is how the narrative can meet a zero gap.
        const bool better = gain >= min_diff;
        if (!better) continue;
        py::object row = X_train_copy_leaf[py::int_(r)];
        // Rows that match the request in all p features are passed over, because a further
        // duplicate would leave nothing to compare.
        long equal = 0;
        for (long j = 0; j < p; ++j) {
            py::object a = row[py::int_(j)], b = ctx.x_array[py::int_(j)];
            // Missing cells are skipped before the comparison, since NaN is unequal to itself and
            // pandas' NA has no truth value. Such a feature does not count as equal.
            if (is_missing(a) || is_missing(b)) continue;
            if (a.equal(b)) ++equal;
        }
        if (equal < p) {
            found = true;
            x_array_closest = row;
            pred_closest = pc;
        }
    }

    if (!found) {
        if (!ctx.summary()) {
            print_line(min_diff > 0 ? "No observations with a prediction at least " +
                                          min_diff_text + " " + pred_diff_dir +
                                          " in the same cohort."
                                    : "No observations with a " + pred_diff_dir +
                                          " prediction in the same cohort.");
        }
        return;
    }

    // Differences are request minus closest throughout, here and in the effects. When the aim is
    // an increase, 10 against 12.5 therefore shows as -2.5.
    const double pred_delta_closest = ctx.noise(ctx.pred - pred_closest);
    const bool pred_closest_truncated =
        truncation_note(ctx, pred_closest, "The closest profile's prediction", ctx.curr_node);
    double pred_closest_UNtruncated = 0.0;
    if (pred_closest_truncated) {
        py::object row = x_array_closest.attr("reshape")(1, p);
        pred_closest_UNtruncated = np.attr("ravel")(self.attr("predict")(
            row, py::arg("truncation") = false))[py::int_(0)].cast<double>();
    }
    const bool any_truncated = ctx.pred_truncated || pred_closest_truncated;
    // Each side uses its raw prediction only if it was truncated; otherwise its normal prediction
    // already serves.
    const double delta_untrunc =
        ctx.noise((ctx.pred_truncated ? ctx.pred_UNtruncated : ctx.pred) -
                  (pred_closest_truncated ? pred_closest_UNtruncated : pred_closest));

    // Effects of the differences under the node's linear model.
    py::object x_encoded_closest =
        ctx.has_catvar ? self.attr("fitted_encoder").attr("transform")(x_array_closest)
                       : x_array_closest;
    // The closest row takes the same route as the request, encoding first and then filling of
    // missing values, so that the two can be subtracted column by column.
    x_encoded_closest = np.attr("ravel")(floats(x_encoded_closest));
    py::object x_encoded_closest_noNAs =
        ctx.NAs_present ? np.attr("ravel")(fill_nas(self, x_encoded_closest)) : x_encoded_closest;
    const std::vector<double> betas = node_betas(ctx);
    std::vector<double> effect(static_cast<size_t>(p)), magnitude(static_cast<size_t>(p));
    for (long j = 0; j < p; ++j) {
        // Entry 0 of the coefficients is the intercept, which cancels in a difference, hence j +
        // 1. A coefficient of 2 with 3 in the request and 5 in the closest row gives an effect of
        // -4.
        effect[j] = ctx.noise(betas[j + 1] * (ctx.x_encoded_noNAs[py::int_(j)].cast<double>() -
                                              x_encoded_closest_noNAs[py::int_(j)].cast<double>()));
        magnitude[j] = std::fabs(effect[j]);
    }
    const TopFactors top = select_top_factors_kernel(magnitude, ctx.prop_explained, 9);
    const long k = top.k;
    double prop_left_out = 0.0, residual_contrib_perc = 0.0, others_sum = 0.0;
    // When no feature has an effect the total is 0 and the shares stay at 0 instead of dividing by
    // it. Otherwise, a covered magnitude of 18 out of 20 leaves 0.1, shown as 10%; a remainder
    // below 1e-06 is taken as rounding.
    if (top.total != 0.0) {
        prop_left_out = 1.0 - top.cumsum / top.total;
        if (prop_left_out < 1e-06) prop_left_out = 0.0;
        else residual_contrib_perc = prop_left_out * 100.0;
    }
    // The ascending sort is reversed, so the largest magnitudes come first and the first k of them
    // become the listed factors.
    py::object by_size = np.attr("argsort")(np.attr("asarray")(py::cast(magnitude)))[py::slice(
        std::nullopt, std::nullopt, -1)];
    std::vector<long> sel, rest;
    for (long i = 0; i < p; ++i) (i < k ? sel : rest).push_back(by_size[py::int_(i)].cast<long>());
    std::string adverb = "entirely ";
    if (!rest.empty()) {
        // If a factor outside the list also pushes the request away from the aim, the listed ones
        // explain the gap only "mainly".
        for (long j : rest)
            if ((increase && effect[j] < 0) || (!increase && effect[j] > 0)) adverb = "mainly ";
        if (prop_left_out > 0)
            for (long j : rest) others_sum += effect[j];
    }

    // Comparison table.
    py::list row_names, requested, closest, effects;
    // Effects are appended in the order of sel, and the narrative later reads effects[i] for
    // sel[i]; the summary rows must therefore come after this loop.
    for (long j : sel) {
        py::object rv = ctx.x_array[py::int_(j)], cv = x_array_closest[py::int_(j)];
        row_names.append(ctx.names[j]);
        // Only two present values go to the paired formatter; a missing one is spelled out
        // instead.
        if (is_missing(rv) || is_missing(cv)) {
            requested.append(is_missing(rv) ? "missing" : ctx.fmt(rv));
            closest.append(is_missing(cv) ? "missing" : ctx.fmt(cv));
        } else {
            const auto [rt, ct] = ctx.fmt_pair(rv, cv);
            requested.append(rt);
            closest.append(ct);
        }
        effects.append(color_shap(ctx.fmt(effect[j]), ctx.aim));
    }
    if (p - k > 0) {
        row_names.append(std::to_string(p - k) + " other factors");
        requested.append("");
        closest.append("");
        std::string text = ctx.fmt(others_sum);
        // The percentage is a share of total magnitude, not of the signed sum beside it. Leftover
        // effects of 1.5 and -0.5 out of a total of 20 sum to 1 but count as 10%.
        if (residual_contrib_perc > 0) text += " (" + std::to_string(whole(residual_contrib_perc)) + "%)";
        effects.append(color_shap(text, ctx.aim));
    }
    // Each row appends to all four lists, because row_names becomes the index of the frame and
    // must match the columns in length.
    row_names.append("Prediction");
    const auto pred_texts = ctx.fmt_predictions(ctx.pred, pred_closest);
    requested.append(pred_texts.first);
    closest.append(pred_texts.second);
    effects.append(color_shap(ctx.fmt(pred_delta_closest), ctx.aim));
    std::string trunc_explainer;
    if (any_truncated) {
        row_names.append("Prediction (w/o truncation)");
        const auto raw =
            ctx.fmt_predictions(ctx.pred_truncated ? ctx.pred_UNtruncated : ctx.pred,
                             pred_closest_truncated ? pred_closest_UNtruncated : pred_closest);
        requested.append(raw.first);
        closest.append(raw.second);
        effects.append(color_shap(ctx.fmt(delta_untrunc), ctx.aim));
        // Truncation can hide the direction of the gap. With both predictions cut to 100 from 108
        // and 103, the shown gap is 0 and the raw one 5, so the text has to say which it means.
        if (sign(pred_delta_closest) != sign(delta_untrunc))
            trunc_explainer = ", if we ignore prediction truncation";
    }
    // Summary mode drops only the printing; the effects list is still needed below.
    if (!ctx.summary()) {
        py::dict cols;
        cols["Requested"] = requested;
        cols["Closest"] = closest;
        cols["Effect"] = effects;
        py::object df = G("pd").attr("DataFrame")(cols, py::arg("index") = row_names);
        print_line("");
        print_line("Closest profile comparison table:");
        print_line("");
        print_line(df.attr("to_string")().cast<std::string>());
    }

    // Narrative.
    double pred = ctx.pred, pred_c = pred_closest;
    // The raw predictions enter the narrative only when their direction differs from the shown
    // one, in step with the phrase that announces it.
    if (!trunc_explainer.empty()) {
        if (ctx.pred_truncated) pred = ctx.pred_UNtruncated;
        if (pred_closest_truncated) pred_c = pred_closest_UNtruncated;
    }
    const double pred_delta = ctx.noise(pred - pred_c);
    const std::string pred_delta_w = pred_delta > 0 ? "higher" : "lower";
    // An effect is request minus closest, so a negative one holds the request back when the aim is
    // an increase, and a positive one when it is a decrease.
    const char relevant_sign = increase ? '-' : '+';
    // The first list describes how the request differs, the second what would have to change, for
    // the factors that work against the aim. With 5 in the request and 3 in the closest row, the
    // phrases are "higher x" and "x were lower".
    std::vector<std::string> feat_delta_name, feat_delta_name_v2;
    // A feature without effect explains nothing of the gap, though it may sit in the table.
    const bool some_effect =
        std::any_of(sel.begin(), sel.end(), [&](long j) { return effect[j] != 0.0; });
    for (long i = 0; i < k; ++i) {
        const long j = sel[i];
        // If no listed factor has an effect, all are kept, so that the joined phrase is not empty.
        if (some_effect && effect[j] == 0.0) continue;
        const std::string& name = ctx.names[j];
        py::object rv = ctx.x_array[py::int_(j)], cv = x_array_closest[py::int_(j)];
        // The direction is read from the first character of the finished cell, so color_shap must
        // leave the sign in front; otherwise the second list would stay empty.
        const std::string cell = py::str(effects[py::int_(i)]).cast<std::string>();
        const bool against = !cell.empty() && cell[0] == relevant_sign;
        if (is_missing(rv)) {
            feat_delta_name.push_back("missing " + name);
            if (against) feat_delta_name_v2.push_back(name + " were not missing");
        } else if (is_missing(cv)) {
            feat_delta_name.push_back("not missing " + name);
            if (against) feat_delta_name_v2.push_back(name + " were missing");
        } else if (ctx.is_categorical(j)) {
            if (!rv.equal(cv)) {
                feat_delta_name.push_back(name + " being '" + str_text(rv) + "' (instead of '" +
                                          str_text(cv) + "')");
                if (against)
                    feat_delta_name_v2.push_back(name + " were '" + str_text(cv) + "' (instead of '" +
                                                 str_text(rv) + "')");
            } else {
                feat_delta_name.push_back("the same value of " + name);
            }
        } else if (as_double(rv) > as_double(cv)) {
            feat_delta_name.push_back("higher " + name);
            if (against) feat_delta_name_v2.push_back(name + " were lower");
        } else {
            feat_delta_name.push_back("lower " + name);
            if (against) feat_delta_name_v2.push_back(name + " were higher");
        }
    }
    const bool pred2_zero = pred_c == 0.0;
    // Dividing by the absolute value keeps the sign right for negative predictions: -95 against
    // -100 is +5%. A closest prediction of 0 allows no percentage, so the prediction itself is
    // used and later printed as a plain value.
    const double pred_delta_perc = pred2_zero ? pred : (pred - pred_c) / std::fabs(pred_c) * 100.0;
    std::string qualifier, qualifier2;
    if (std::fabs(pred_delta_perc) < 10) {
        qualifier = "slightly ";
        if (pred_delta_perc > 0 && pred2_zero) qualifier2 = "(+" + ctx.fmt(pred) + ") ";
        else if (pred_delta_perc > 0) qualifier2 = "(+" + std::to_string(whole(pred_delta_perc)) + "%) ";
        else if (!pred2_zero) qualifier2 = "(" + std::to_string(whole(pred_delta_perc)) + "%) ";
        else qualifier2 = "(" + ctx.fmt(pred) + ") ";
    }
    const auto [pred_text, closest_text] = ctx.fmt_predictions(pred, pred_c);
    const std::string qualifier0 =
        (!ctx.summary() || !shap_can_explain(p)) ? " (" + pred_text + ")" : "";
    const std::string versus = " than that of its closest profile with a " + pred_diff_dir +
                               " one (" + closest_text + ")" + trunc_explainer + ". ";
    print_line("");
    // Reached when the gap is zero after noise removal.
    if (pred_delta == 0) {
        print_line("The closest profile, despite not being identical to the requested profile, is "
                   "close enough to warrant the same prediction.");
    } else if ((pred_delta > 0 && increase) || (pred_delta < 0 && !increase)) {
        // The search only accepts rows at least min_diff ahead, so with a minimum of 0 or more the
        // request can lead only once raw predictions have replaced the truncated ones.
        const std::string head = ctx.intro_sec2 + qualifier0 + " already is " + pred_delta_w + versus;
        // Without a factor working against the aim there is no change to suggest, so the sentence
        // explains the gap instead.
        if (feat_delta_name_v2.empty())
            print_line(head + "This difference is " + adverb + "explained by " +
                       join_or(feat_delta_name) + ".");
        else
            print_line(head + "It could be even " + pred_delta_w + " if " +
                       join_or(feat_delta_name_v2) + ".");
    } else {
        // The leading space of versus is cut because a space already stands before it, whether or
        // not qualifier2 is filled: "slightly lower (-5%) than that of".
        const std::string head = ctx.intro_sec2 + qualifier0 + " is " + qualifier + pred_delta_w +
                                 " " + qualifier2 + versus.substr(1);
        if (!feat_delta_name_v2.empty())
            print_line(head + "This gap could be reduced if " + join_or(feat_delta_name_v2) + ".");
        else  // no listed factor works against the aim: the smaller ones together do
            print_line(head + "This gap is " + adverb + "explained by " + join_or(feat_delta_name) +
                       ".");
    }
}

}  // namespace moltra
