/*
 * Compares the requested profile with the training profiles that have the highest and lowest
 * stored predictions, and says which factors make up the gap. explain_extreme_search picks the two
 * rows and splits each gap into per-feature effects: by the node's coefficients when both profiles
 * share a leaf, otherwise by differences of SHAP values. explain_extreme_table then selects the
 * largest effects, lays them out as a table and words the closing sentence. The two communicate
 * through ctx.ext_max and ctx.ext_min, whose present flag tells whether effects exist. Both rely
 * on fields set by earlier sections, such as ref_leaf, the scaled arrays and shap_vals.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/preprocessing.hpp"
#include "explain/explain_context.hpp"
#include "explain/extreme_search_kernel.hpp"
#include "module/shap_explainer.hpp"
#include "prediction/number_format.hpp"

namespace moltra {

namespace {

py::slice all_() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

// Meant for one scalar: for an array, isna returns an array, which does not cast to bool.
bool is_missing(py::handle v) { return G("pd").attr("isna")(v).cast<bool>(); }

py::object floats(py::handle x) { return G("np").attr("asarray")(x, py::arg("dtype") = "float64"); }

// Switches the compact form off because read_double has to turn this text back into a number when
// the table is built.
std::string plain_number(const ExplainContext& ctx, double x) {
    NumberFormat f;
    f.decimal_places = ctx.rnd;
    f.use_compact = false;
    return smart_round_str(x, f);
}

// The counterpart of plain_number. The result is the rounded value the text shows, not the effect
// it was made from.
double read_double(const std::string& text) {
    return py::float_(G("np").attr("float64")(text)).cast<double>();
}

std::string value_text(const ExplainContext& ctx, py::handle v) {
    return is_missing(v) ? "missing" : ctx.fmt(v);
}

// predict takes a table of rows, so the profile is reshaped to one row of p values, and the single
// result is taken out again.
double untruncated_prediction(py::object self, py::object row, long p) {
    return G("np").attr("ravel")(self.attr("predict")(row.attr("reshape")(1, p),
                                                      py::arg("truncation") = false))[py::int_(0)]
        .cast<double>();
}

// The sign of d sets both prefix and colour. With the aim "increase", 3.2 becomes "+3.2" in green;
// with "decrease" the same text is red. A negative text must bring its own minus, since none is
// added, and zero gets yellow without a sign.
std::string marked_gap(double d, const std::string& s, bool increase) {
    if (d > 0) return "+" + s + (increase ? " 🟢" : " 🔴");
    if (d < 0) return s + (increase ? " 🔴" : " 🟢");
    return s + " 🟡";
}

}  // namespace

// Fills both sides of the comparison and the texts of the request. A side whose effects cannot be
// computed keeps present = false, and the table leaves it out.
void explain_extreme_search(ExplainContext& ctx) {
    py::object np = G("np");
    py::object self = ctx.self;
    const long p = ctx.p;
    const bool increase = ctx.aim == "increase";

    if (!ctx.summary()) {
        print_line("🔹 Where this Profile Stands");
        print_line(std::string(text_length("🔹 Where this Profile Stands"), '-'));
        print_line("This table compares your profile to others with the lowest and highest "
                   "predictions.");
        print_line("It shows which factors may drive extreme outcomes. Note: ∆Prediction = "
                   "Requested - (Low or High).");
    }

    // Two columns of the stored table are used by position: the last holds the fitted predictions,
    // the first the leaf number of each row. Reordering that table would break both reads.
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    auto y_pred = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        floats(table.attr("iloc")[py::make_tuple(all_(), -1)].attr("to_numpy")()));
    py::object node_ids = floats(table.attr("iloc")[py::make_tuple(all_(), 0)].attr("to_numpy")());
    // The Eigen maps below read raw memory, so the data must be contiguous row-major doubles;
    // forcecast converts when it is not. These array objects own the buffers and have to outlive
    // the maps.
    auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        ctx.X_encoded_scaled);
    auto xs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        ctx.x_encoded_scaled);
    if (!y_pred || !rows || !xs) throw py::error_already_set();
    const long n = static_cast<long>(y_pred.size());
    // Checked before mapping, because the maps trust n and p and would read beyond the buffers if
    // the shapes differed. An empty table is refused too, as it has no extreme to pick.
    if (n == 0 || rows.ndim() != 2 || rows.shape(0) != n || rows.shape(1) != p || xs.size() != p)
        throw py::value_error("the stored training table does not match the model's features");
    ExtremeRows ext;
    {
        Eigen::Map<const Eigen::VectorXd> Y(y_pred.data(), n);
        Eigen::Map<const ProfileRows> R(rows.data(), n, p);
        Eigen::Map<const Eigen::VectorXd> x(xs.data(), p);
        // The search touches plain C++ memory only, so other Python threads may run meanwhile. No
        // Python object may be used until this block ends and the lock is taken back.
        py::gil_scoped_release nogil;
        ext = extreme_rows_kernel(Y, R, x, ctx.noise.tolerance);
    }

    py::object X_obj = ctx.X_train_copy;
    if (py::hasattr(X_obj, "to_numpy")) X_obj = X_obj.attr("to_numpy")(py::arg("dtype") = "object");
    // Index 0 is the highest and 1 the lowest in sides, chosen, values, leaves, leaf_nodes and
    // which; the loops depend on all of them keeping that order.
    ExtremeSide* sides[2] = {&ctx.ext_max, &ctx.ext_min};
    const long chosen[2] = {ext.closest_max, ext.closest_min};
    const double values[2] = {ext.max_pred, ext.min_pred};
    long leaves[2];
    py::object leaf_nodes[2];
    for (int s = 0; s < 2; ++s) {
        ExtremeSide& side = *sides[s];
        // Starting from a fresh value empties the text lists, which are filled by push_back
        // further down and would otherwise grow if the section ran again on the same context.
        side = ExtremeSide{};
        side.pred_ext = values[s];
        side.ix = chosen[s];
        side.x_array_closest = X_obj[py::int_(side.ix)];
        leaves[s] = static_cast<long>(node_ids[py::int_(side.ix)].cast<double>());
        leaf_nodes[s] = self.attr("_find_leaf_node")(side.x_array_closest);
    }
    // Notes: the lowest first.
    ctx.ext_min.truncated =
        truncation_note(ctx, ctx.ext_min.pred_ext, "The lowest prediction", leaf_nodes[1]);
    ctx.ext_max.truncated =
        truncation_note(ctx, ctx.ext_max.pred_ext, "The highest prediction", leaf_nodes[0]);

    std::vector<double> betas;  // built once, when an extreme lies in the request's node
    const char* which[2] = {"highest", "lowest"};
    for (int s = 0; s < 2; ++s) {
        ExtremeSide& side = *sides[s];
        side.untruncated = untruncated_prediction(self, side.x_array_closest, p);
        if (ctx.pred_truncated || side.truncated) {
            // Each profile enters with its untruncated prediction if it was truncated, else with
            // its ordinary one. A request cut to 10 from 12.4 against an untouched extreme of 15
            // gives 12.4 - 15 = -2.6, where the plain gap is -5.
            const double gap = ctx.noise((ctx.pred_truncated ? ctx.pred_UNtruncated : ctx.pred) -
                                         (side.truncated ? side.untruncated : side.pred_ext));
            side.has_delta_untruncated = true;
            side.delta_untruncated_text = ctx.fmt(gap);
        }
        // Gaps within the noise become exactly zero here, which is what lets the table's sentence
        // test pred_delta == 0.
        side.pred_delta = ctx.noise(ctx.pred - side.pred_ext);

        py::object x_enc = ctx.has_catvar
                               ? self.attr("fitted_encoder").attr("transform")(side.x_array_closest)
                               : side.x_array_closest;
        x_enc = np.attr("ravel")(floats(
            py::hasattr(x_enc, "to_numpy") ? x_enc.attr("to_numpy")() : x_enc));
        // Missing values are filled under the same flag as for the request, so the two vectors
        // subtracted below have had the same treatment.
        py::object x_enc_noNAs = ctx.NAs_present ? np.attr("ravel")(fill_nas(self, x_enc)) : x_enc;

        side.delta.assign(static_cast<size_t>(p), 0.0);
        // In the same leaf both predictions come from one linear model, so the intercept cancels
        // and each effect is slope times difference. A slope of 2 with values 5 and 8 gives -6.
        // betas[j + 1] skips the intercept at index 0.
        if (leaves[s] == ctx.ref_leaf) {
            if (betas.empty()) betas = node_betas(ctx);
            for (long j = 0; j < p; ++j)
                side.delta[j] =
                    ctx.noise(betas[j + 1] * (ctx.x_encoded_noNAs[py::int_(j)].cast<double>() -
                                              x_enc_noNAs[py::int_(j)].cast<double>()));
        } else if (shap_can_explain(p)) {
            // In different leaves no common slope exists. Both profiles are explained by the same
            // explainer, and the request's SHAP value minus the extreme's is taken as the effect
            // of each feature.
            py::object xShap = G("pd").attr("DataFrame")(x_enc.attr("reshape")(1, p),
                                                         py::arg("columns") = ctx.colnamesX_noInt);
            py::object sv = shap_explain(ctx.explainer, xShap.attr("astype")("float64"));
            py::object row = np.attr("ravel")(floats(sv.attr("values")[py::int_(0)]));
            py::object own = np.attr("ravel")(floats(ctx.shap_vals));
            for (long j = 0; j < p; ++j)
                side.delta[j] = ctx.noise(own[py::int_(j)].cast<double>() -
                                          row[py::int_(j)].cast<double>());
        } else {
            if (!ctx.summary()) {
                print_line("");
                print_line(std::string("⚠️ Profile with ") + which[s] +
                           " prediction falls in a different leaf, and the number of features " +
                           kShapTooManyFeatures);
            }
            // Skips the present flag and the text lists, so code that reads those lists must test
            // present first. pred_ext and the truncation fields are already set at this point.
            continue;
        }
        side.present = true;
        // Three parallel lists by feature position: the value in its own coding, the effect as a
        // plain number to be read back, and the effect with sign and colour for display.
        for (long j = 0; j < p; ++j) {
            side.orig_val_list_noPred.push_back(value_text(ctx, side.x_array_closest[py::int_(j)]));
            side.value_list_float_noPred.push_back(plain_number(ctx, side.delta[j]));
            side.value_list_noPred.push_back(color_shap(ctx.fmt(side.delta[j]), ctx.aim));
        }
        side.pred_delta_compact = marked_gap(side.pred_delta, ctx.fmt(side.pred_delta), increase);
        side.pred_delta_str = plain_number(ctx, side.pred_delta);
    }

    // Filled whether or not a side is present, and cleared first so that its indices keep matching
    // the feature positions.
    ctx.orig_val_list_noPred.clear();
    for (long j = 0; j < p; ++j)
        ctx.orig_val_list_noPred.push_back(value_text(ctx, ctx.x_array[py::int_(j)]));
}

void explain_extreme_table(ExplainContext& ctx) {
    py::object np = G("np");
    const long p = ctx.p;
    const bool increase = ctx.aim == "increase";
    ExtremeSide& hi = ctx.ext_max;
    ExtremeSide& lo = ctx.ext_min;
    // After this return at least one side exists, so order is set below and can be dereferenced
    // without a test.
    if (!hi.present && !lo.present) return;

    // The side the aim points to orders the factors when both are there.
    const ExtremeSide* order = nullptr;
    const ExtremeSide* companion = nullptr;
    if (hi.present && lo.present) {
        order = increase ? &hi : &lo;
        companion = increase ? &lo : &hi;
    } else {
        order = hi.present ? &hi : &lo;
    }
    std::vector<double> abs_order(static_cast<size_t>(p));
    for (long j = 0; j < p; ++j) abs_order[j] = std::fabs(order->delta[j]);
    // argsort is ascending and the slice with step -1 turns it round, so the largest effect comes
    // first: sizes 0.5, 3, 1 sort to positions 0, 2, 1 and end as 1, 2, 0.
    py::object by_size = np.attr("argsort")(np.attr("asarray")(py::cast(abs_order)))[py::slice(
        std::nullopt, std::nullopt, -1)];
    std::vector<long> ix_sorted(static_cast<size_t>(p));
    for (long i = 0; i < p; ++i) ix_sorted[i] = by_size[py::int_(i)].cast<long>();

    // Joint selection: both running sums must reach their share, at most nine factors.
    double total1 = 0.0, total2 = 0.0;
    for (long j = 0; j < p; ++j) {
        total1 += std::fabs(order->delta[j]);
        if (companion) total2 += std::fabs(companion->delta[j]);
    }
    // The ordering side must reach the full share and its companion half of it. With
    // prop_explained 0.9 and totals of 10 and 8, the sums have to reach 9 and 3.6. Without a
    // companion the second condition is dropped.
    const double threshold1 = ctx.prop_explained * total1;
    const double threshold2 = ctx.prop_explained / 2.0 * total2;
    double cumsum1 = 0.0, cumsum2 = 0.0;
    long k = 0;
    bool stopped = false;
    for (long i = 0; i < p; ++i) {
        const long j = ix_sorted[i];
        // The running sums add the rounded effects while the totals use the unrounded ones, so
        // rounding can keep a sum below its threshold to the end. The loop then finishes unstopped
        // and all p factors are taken.
        cumsum1 += std::fabs(read_double(order->value_list_float_noPred[j]));
        if (companion) cumsum2 += std::fabs(read_double(companion->value_list_float_noPred[j]));
        ++k;
        if (k == 9 || (cumsum1 >= threshold1 && (!companion || cumsum2 >= threshold2))) {
            stopped = true;
            break;
        }
    }
    // With p = 10 and a stop at nine, the tenth factor is added. The number left out is therefore
    // either 0 or at least 2, which keeps the "other factors" label in step with the tests on
    // outside.
    if (!stopped || p - k == 1) k = p;  // a single left-out column joins the table
    const long num_left_out = p - k;
    std::vector<long> sel(ix_sorted.begin(), ix_sorted.begin() + k);
    std::vector<long> outside(ix_sorted.begin() + k, ix_sorted.end());

    const bool w_o_trunc = ctx.pred_truncated || lo.truncated || hi.truncated;
    // Row labels, the cells of side_columns and the requested column are built separately and
    // joined by position. A row added to one must be added to all, in the same place.
    py::list row_names;
    for (long j : sel) row_names.append(ctx.names[j]);
    if (num_left_out > 1) row_names.append(std::to_string(num_left_out) + " other factors");
    row_names.append("Prediction");
    if (w_o_trunc) row_names.append("Prediction (w/o truncation)");

    auto side_columns = [&](const ExtremeSide& side, std::vector<std::string>& diff,
                            std::vector<std::string>& vals) {
        for (long j : sel) {
            diff.push_back(side.value_list_noPred[j]);
            vals.push_back(side.orig_val_list_noPred[j]);
        }
        if (!outside.empty()) {
            double others_sum = 0.0, top_sum_abs = 0.0;
            for (long j : outside) others_sum += side.delta[j];
            for (long j : sel) top_sum_abs += std::fabs(side.delta[j]);
            // The others count by the size of their net sum, so opposite effects among them
            // cancel. A net -1 beside 9 in the listed factors gives 1 / (9 + 1) = 10%.
            const double perc = std::fabs(others_sum) / (top_sum_abs + std::fabs(others_sum)) * 100;
            std::string text = ctx.fmt(others_sum);
            // When all sums are zero the division gives NaN, which fails this test, so no
            // percentage is written. Python's round takes halves to the even number: 12.5 becomes
            // 12.
            if (perc > 0) {
                const long whole = py::int_(py::module_::import("builtins").attr("round")(perc))
                                       .cast<long>();
                text += " (" + std::to_string(whole) + "%)";
            }
            diff.push_back(color_shap(text, ctx.aim));
            vals.push_back("");
        }
        diff.push_back(side.pred_delta_compact);
        vals.push_back(ctx.fmt(side.pred_ext));
        if (w_o_trunc) {
            vals.push_back(ctx.fmt(side.truncated ? side.untruncated : side.pred_ext));
            // The untruncated gap text exists under just this condition. If the extra row is there
            // because of the other side alone, the ordinary gap is repeated.
            diff.push_back(ctx.pred_truncated || side.truncated
                               ? color_shap(side.delta_untruncated_text, ctx.aim)
                               : side.pred_delta_compact);
        }
    };
    std::vector<std::string> requested;
    for (long j : sel) requested.push_back(ctx.orig_val_list_noPred[j]);
    if (!outside.empty()) requested.push_back("");
    requested.push_back(ctx.fmt(ctx.pred));
    if (w_o_trunc) requested.push_back(ctx.fmt(ctx.pred_truncated ? ctx.pred_UNtruncated : ctx.pred));

    std::vector<std::string> lo_diff, lo_vals, hi_diff, hi_vals;
    if (lo.present) side_columns(lo, lo_diff, lo_vals);
    if (hi.present) side_columns(hi, hi_diff, hi_vals);
    // A feature's numbers side by side: different values never read alike.
    for (size_t r = 0; r < sel.size(); ++r) {
        const long j = sel[r];
        // Categorical codes are labels, so they keep the text already stored and are not spaced
        // apart as numbers.
        if (ctx.is_categorical(j)) continue;
        std::vector<py::object> cells;
        if (lo.present) cells.push_back(lo.x_array_closest[py::int_(j)]);
        cells.push_back(ctx.x_array[py::int_(j)]);
        if (hi.present) cells.push_back(hi.x_array_closest[py::int_(j)]);
        std::vector<double> numbers;
        for (const py::object& v : cells) {
            const std::optional<double> x = is_missing(v) ? std::nullopt : real_number(v);
            if (x) numbers.push_back(*x);
        }
        // One missing or non-numeric cell leaves the whole row with its earlier texts, since
        // distinct_texts needs all the values to tell them apart.
        if (numbers.size() != cells.size()) continue;
        NumberFormat f;
        f.decimal_places = ctx.rnd;
        const std::vector<std::string> texts = distinct_texts(numbers, f);
        // Walks the texts in the order the cells were pushed: low, requested, high. With the low
        // side absent, the request is at index 0.
        size_t at = 0;
        if (lo.present) lo_vals[r] = texts[at++];
        requested[r] = texts[at++];
        if (hi.present) hi_vals[r] = texts[at];
    }
    py::list records, columns;
    for (size_t r = 0; r < requested.size(); ++r) {
        py::list rec;
        if (lo.present) {
            rec.append(lo_diff[r]);
            rec.append(lo_vals[r]);
        }
        rec.append(requested[r]);
        if (hi.present) {
            rec.append(hi_vals[r]);
            rec.append(hi_diff[r]);
        }
        // Rows are tuples matched to columns by position, which allows the label "∆Prediction" to
        // occur twice when both sides are shown.
        records.append(py::tuple(rec));
    }
    if (lo.present) {
        columns.append("∆Prediction");
        columns.append("Low");
    }
    columns.append("Requested");
    if (hi.present) {
        columns.append("High");
        columns.append("∆Prediction");
    }
    py::object df = G("pd").attr("DataFrame")(records, py::arg("columns") = columns,
                                              py::arg("index") = row_names);
    if (!ctx.summary()) {
        print_line("");
        print_line(df.attr("to_string")().cast<std::string>());
    }

    // The sentence on the factors that keep the request from the extreme the aim points to.
    const bool proceed = (increase && hi.present) || (!increase && lo.present);
    if (!proceed) return;
    const ExtremeSide& target = increase ? hi : lo;
    const std::string qualifier3 = increase ? "highest" : "lowest";
    const std::string action = increase ? "reduced" : "increased";
    print_line("");
    std::vector<std::string> feat_delta_name;
    double relevant_diff_sum = 0.0;
    for (long j : sel) {
        // Reads the rounded text, so an effect displayed as zero is not named. For "increase" the
        // negative effects count: they are what holds the request below the highest prediction.
        const double d = read_double(target.value_list_float_noPred[j]);
        if (!(increase ? d < 0 : d > 0)) continue;
        const std::string& name = ctx.names[j];
        py::object v = ctx.x_array[py::int_(j)], w = target.x_array_closest[py::int_(j)];
        std::string phrase;
        if (is_missing(v)) {
            phrase = "missing " + name;
        } else if (is_missing(w)) {
            phrase = "not missing " + name;
        } else if (ctx.has_catvar &&
                   std::find(ctx.cat_cols.begin(), ctx.cat_cols.end(), name) != ctx.cat_cols.end()) {
            const std::string vt = py::str(v).cast<std::string>(), wt = py::str(w).cast<std::string>();
            phrase = v.not_equal(w) ? name + " being '" + vt + "' (instead of '" + wt + "')"
                                    : "the same value of " + name;
        } else {
            const double a = py::float_(v).cast<double>(), b = py::float_(w).cast<double>();
            // Equal values can still carry an effect, because SHAP values also depend on the other
            // features and the profiles may lie in different leaves; hence the wording "the same".
            phrase = a > b ? "higher " + name : a < b ? "lower " + name : "the same " + name;
        }
        feat_delta_name.push_back(phrase);
        relevant_diff_sum += d;
    }
    if (ctx.summary() && !ctx.zero_relevant_factors && ctx.num_decoded_levels_to_report == 0)
        print_line("");
    const double pred_delta = target.pred_delta;
    // Tested before the empty list, so a request that already matches the extreme gets this
    // message even when no factor was collected.
    if (pred_delta == 0) {
        print_line("Your requested profile already achieves the " + qualifier3 + " prediction.");
        return;
    }
    if (feat_delta_name.empty()) return;
    // The collected effects share one sign, so they add up without cancelling: -2.1 and -0.4 are
    // reported as 2.5. Factors outside the selection are not part of the amount.
    const std::string amount = ctx.fmt(std::fabs(relevant_diff_sum));
    const std::string head =
        ctx.intro_sec4 + " Compared to the profile with the " + qualifier3 + " prediction, ";
    const std::string tail = " " + action + " your prediction by " + amount + ".";
    const size_t m = feat_delta_name.size();
    if (m == 1) {
        print_line(head + feat_delta_name[0] + tail);
    } else if (m == 2) {
        print_line(head + feat_delta_name[0] + " and " + feat_delta_name[1] + tail);
    } else {
        std::string feats_str;
        // Joins all but the last phrase, which follows with ", and "; this branch has at least
        // three phrases, as smaller counts are handled above.
        for (size_t i = 0; i + 1 < m; ++i) feats_str += (i ? ", " : "") + feat_delta_name[i];
        feats_str += ", and " + feat_delta_name.back();
        print_line(head + "the combination of " + feats_str + tail);
    }
}

}  // namespace moltra
