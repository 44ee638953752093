// The two-profile comparison report: how alike two profiles are, how far and why their
// predictions differ, and a graded conclusion.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "compare/compare_charts.hpp"
#include "compare/compare_sections.hpp"
#include "compare/compare_state.hpp"
#include "compare/similarity.hpp"
#include "core/helpers.hpp"
#include "module/file_names.hpp"
#include "module/classes.hpp"
#include "module/shap_explainer.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"
#include "prediction/internal_predictions.hpp"
#include "prediction/number_format.hpp"
#include "prediction/predictable.hpp"

namespace moltra {

namespace {

using Vec = std::vector<double>;

// The C API answers -1 when the comparison itself raises, and that Python error is passed on as a
// C++ exception instead of being read as true. An object compared with itself counts as equal
// without its own comparison being called.
bool rich(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Gives -1, 0 or 1, with zero as a direction of its own: a zero difference and a positive one have
// different signs.
int sign_of(double x) { return (x > 0) - (x < 0); }

// Whole-number text of a percentage, halves to the even neighbour.
std::string whole(double x) {
    // Converting NaN or infinity to an integer is undefined in C++, so those values take their
    // text from a Python float instead.
    if (!std::isfinite(x)) return str_text(py::float_(x));
    return std::to_string(static_cast<long long>(std::nearbyint(x)));
}

// Copies the values out as one flat run of doubles, so the result stays valid whatever later
// happens to the Python object. The C-contiguous flag is what lets the data pointer and the size
// describe the whole range.
Vec to_vec(py::handle x) {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        G("np").attr("ravel")(G("np").attr("asarray")(x, py::arg("dtype") = "float64")));
    if (!a) throw py::error_already_set();
    return Vec(a.data(), a.data() + a.size());
}

bool any_missing(py::handle x) {
    return truthy(G("np").attr("any")(G("pd").attr("isna")(x)));
}

// For a single value pandas answers with one boolean, either Python's or NumPy's. For a container
// it answers with an array, which has no single truth value, so anything but a lone boolean counts
// as not missing.
bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    py::object r = G("pd").attr("isna")(v);
    return py::isinstance<py::bool_>(r) || py::isinstance(r, G("np").attr("bool_"))
               ? truthy(r)
               : false;
}

// On a two-dimensional array this yields a whole row; compute_shap uses that to take row 0.
py::object item(py::handle arr, long j) { return arr.attr("__getitem__")(j); }

// Positions ordered by decreasing value: the reverse of a stable ascending sort, so the later
// column comes first among equal values.
std::vector<long> decreasing_order(const Vec& v) {
    // For {1, 3, 3} the stable ascending order is 0, 1, 2 and its reverse is 2, 1, 0, so column 2
    // precedes column 1 although their values are equal.
    std::vector<long> ix(v.size());
    std::iota(ix.begin(), ix.end(), 0);
    std::stable_sort(ix.begin(), ix.end(), [&](long a, long b) { return v[a] < v[b]; });
    std::reverse(ix.begin(), ix.end());
    return ix;
}

// Flat array of a profile: arrays as they are, pandas objects through their values, anything
// else through the array constructor.
py::object flat_profile(py::handle x) {
    py::object np = G("np");
    py::object arr;
    // Arrays are tested first because they have no to_numpy method.
    if (py::isinstance(x, np.attr("ndarray"))) {
        arr = py::reinterpret_borrow<py::object>(x);
    } else {
        try {
            arr = x.attr("to_numpy")();
        } catch (py::error_already_set&) {
            arr = np.attr("array")(x);
        }
    }
    // flatten returns a new array, so the report's later rewriting of the profile does not reach
    // the object the caller passed in.
    return arr.attr("flatten")();
}

// With categorical columns, whole numbers of the numeric columns become integers so that the
// report shows them without decimals.
py::object integerise(py::handle arr, const std::vector<long>& catvar_pos) {
    py::object s = G("pd").attr("Series")(arr);
    py::object iloc = s.attr("iloc");
    const long n = py::len(s);
    for (long j = 0; j < n; ++j) {
        // Category positions are left untouched, since a label need not convert to a float.
        if (std::find(catvar_pos.begin(), catvar_pos.end(), j) != catvar_pos.end()) continue;
        const double v = py::float_(iloc.attr("__getitem__")(j)).cast<double>();
        // The finiteness test comes before the cast, which has no defined result for NaN or
        // infinity. So 3.0 becomes 3, while 3.5 and NaN stay floats.
        if (std::isfinite(v) && v == std::trunc(v)) {
            iloc.attr("__setitem__")(j, py::int_(static_cast<long long>(v)));
        } else {
            iloc.attr("__setitem__")(j, py::float_(v));
        }
    }
    // The object type lets integers, floats and category labels stand side by side; a numeric type
    // would force them into one kind.
    return G("np").attr("asarray")(s, py::arg("dtype") = "object");
}

// ---------------------------------------------------------------------------------------
// Profile similarity

void similarity_section(CompareState& c) {
    // Rescales both encoded profiles by each column's range in the encoded table, takes the
    // angular similarity of the two results, and names the features with the smallest and largest
    // squared gap. Besides printing, it leaves the column ranges and the similarity label in the
    // state; conclusion_section reads the label.
    const bool full = c.mode != "summary";
    if (full) {
        print_line("");
        print_line("🔸 Profile Similarity");
        print_line("--------------------");
        print_line("We measure how close the feature patterns of the requested profiles are "
                   "based on angular similarity.");
        print_line("Meaning: 0% = opposite profiles, 50% = uncorrelated, 100% = identical.");
        if (c.has_catvar) {
            print_line("For categorical variables, similarity reflects how categories influence '" +
                       target_name(c.self) + "' rather than their literal meaning.");
        }
    }
    py::object np = G("np");
    py::object Xf = np.attr("asarray")(c.X_encoded_noNAs, py::arg("dtype") = "float64");
    c.mins = to_vec(np.attr("min")(Xf, py::arg("axis") = 0));
    c.maxs = to_vec(np.attr("max")(Xf, py::arg("axis") = 0));
    const Vec x1 = to_vec(c.x1_encoded_noNAs), x2 = to_vec(c.x2_encoded_noNAs);
    const size_t p = x1.size();
    Vec v1(p), v2(p), sq(p);
    for (size_t j = 0; j < p; ++j) {
        // Each value is placed within its column's range, so that features with large units do not
        // dominate. With a minimum of 10 and a maximum of 30, the values 15 and 25 become 0.25 and
        // 0.75, a squared gap of 0.25.
        const double lo = j < c.mins.size() ? c.mins[j] : 0.0;
        double div = j < c.maxs.size() ? c.maxs[j] - lo : 1.0;
        // A column with a single value has a zero range; dividing by 1 instead avoids a division
        // by zero.
        if (div == 0.0) div = 1.0;
        v1[j] = (x1[j] - lo) / div;
        v2[j] = (j < x2.size() ? x2[j] - lo : NAN) / div;
        sq[j] = (v1[j] - v2[j]) * (v1[j] - v2[j]);
    }
    const double cos_sim = angular_similarity(v1, v2);
    // Capped at 99 because profiles that differ can still point in the same direction and score a
    // full 100, while prepare has already refused identical ones. A similarity of 0.998 is thus
    // reported as 99%.
    const double perc = std::min(100.0 * cos_sim, 99.0);
    SimilarityGrade grade = sim_final(perc);
    c.sim_qualitative = grade.label;

    std::optional<long> closest, furthest;
    // With a single feature the most similar and the most different would be the same one, so both
    // stay empty and the sentences about them are left out.
    if (p >= 2) {
        std::vector<long> order(p);
        std::iota(order.begin(), order.end(), 0);
        // Stability settles ties: among equal gaps the lowest column is named as most similar and
        // the highest as most different.
        std::stable_sort(order.begin(), order.end(),
                         [&](long a, long b) { return sq[a] < sq[b]; });
        closest = order.front();
        furthest = order.back();
    }
    // Categories and strings are quoted, a NaN reads "missing", other floats are rounded to the
    // report's format, and anything else, such as the integers made by integerise, is shown as it
    // is.
    auto shown = [&](py::handle arr, long j) -> std::string {
        py::object v = item(arr, j);
        if (c.is_categorical(j)) return "'" + str_text(v) + "'";
        if (py::isinstance<py::float_>(v)) {
            const double d = v.cast<double>();
            return std::isnan(d) ? "missing" : smart_round_str(d, c.fmt());
        }
        if (py::isinstance<py::str>(v)) return "'" + str_text(v) + "'";
        return str_text(v);
    };
    // Both profiles' values of one feature, written so that different numbers read apart.
    auto shown_pair = [&](long j, const char* between) {
        py::object a = item(c.x1_array, j), b = item(c.x2_array, j);
        std::string ta = shown(c.x1_array, j), tb = shown(c.x2_array, j);
        if (!c.is_categorical(j) && py::isinstance<py::float_>(a) &&
            py::isinstance<py::float_>(b)) {
            const double x = a.cast<double>(), y = b.cast<double>();
            // Both numbers go in together, because rounding each alone could give 1.001 and 1.002
            // the same text at two decimals. A NaN on either side keeps the separate texts, so it
            // still reads "missing".
            if (!std::isnan(x) && !std::isnan(y)) std::tie(ta, tb) = distinct_texts(x, y, c.fmt());
        }
        return " (" + ta + between + tb + ")";
    };
    if (full) {
        print_line("");
        print_line(" - Similarity: " + grade.text);
        if (closest) {
            print_line(" - Most similar in: " + c.colnames[*closest] +
                       shown_pair(*closest, " and "));
            print_line(" - Most different in: " + c.colnames[*furthest] +
                       shown_pair(*furthest, " vs. "));
        }
    } else {
        // The label stands in the middle of a sentence in summary mode, so the lower-case form is
        // stored back; conclusion_section restores the capital when it opens a sentence with it.
        std::string low = c.sim_qualitative;
        std::transform(low.begin(), low.end(), low.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        c.sim_qualitative = low;
        print_line("");
        std::string line = "🔸 The requested profiles show " + low + " overall similarity (" +
                           whole(perc) + "%)";
        if (closest) {
            line += ", being most similar in " + c.colnames[*closest] +
                    " while most different in " + c.colnames[*furthest] + ".";
        } else {
            line += ".";
        }
        print_line(line);
    }
}

// ---------------------------------------------------------------------------------------
// Predictions and truncation notes

bool truncation_note(CompareState& c, double pred, py::handle node, const std::string& who) {
    // A truncated prediction is recognised by being exactly equal to a bound, without tolerance.
    // The bounds are tried in the order listed and the first match ends the search, so at most one
    // note is printed per profile, naming the user's limit before a training or leaf limit of the
    // same value.
    struct Bound {
        double value;
        const char* before;
        const char* after;
    };
    const Bound bounds[] = {
        {py::float_(c.self.attr("y_LB")).cast<double>(), "user-defined lower bound of ", "."},
        {py::float_(c.self.attr("y_UB")).cast<double>(), "user-defined upper bound of ", "."},
        {py::float_(c.self.attr("Ymin_root")).cast<double>(), "training minimum (", ")."},
        {py::float_(c.self.attr("Ymax_root")).cast<double>(), "training maximum (", ")."},
        {py::float_(node.attr("yLB")).cast<double>(), "calculated leaf lower bound (", ")."},
        {py::float_(node.attr("yUB")).cast<double>(), "calculated leaf upper bound (", ")."},
    };
    for (const Bound& b : bounds) {
        if (pred == b.value) {
            // Summary mode drops only the sentence. The result is still true, so the caller goes
            // on to fetch the prediction without truncation.
            if (c.mode != "summary") {
                print_line("ℹ️ The " + who + " profile's prediction was truncated at the " +
                           b.before + smart_round_str(b.value, c.fmt()) + b.after);
            }
            return true;
        }
    }
    return false;
}

// Finds each profile's leaf and prediction, then the difference between the predictions. The
// leaves must come first because truncation_note reads their bounds, and contribution_section
// later compares their ids to choose its method.
void prediction_section(CompareState& c) {
    if (c.mode != "summary") {
        print_line("");
        print_line("🔸 Prediction Difference Analysis");
        print_line("--------------------------------");
        print_line("In this section we compare head-to-head the two requested profiles and relate "
                   "them to their predictions.");
        print_line("The table below shows how their differences in attributes affect their model "
                   "predictions.");
    }
    c.node_x1 = c.self.attr("_find_leaf_node")(c.x1_array);
    c.leaf_x1 = c.node_x1.attr("node_id");
    c.node_x2 = c.self.attr("_find_leaf_node")(c.x2_array);
    c.leaf_x2 = c.node_x2.attr("node_id");
    c.pred_x1 = py::float_(c.self.attr("predict")(c.x1_array)).cast<double>();
    c.pred_x2 = py::float_(c.self.attr("predict")(c.x2_array)).cast<double>();
    // Built from both predictions and kept in the state, because the contributions, SHAP values
    // and prediction texts of later sections are passed through the same filter. It has to exist
    // before the first difference is taken.
    c.noise = prediction_noise_floor(c.self, {c.pred_x1, c.pred_x2});
    c.pred_delta = c.noise(c.pred_x1 - c.pred_x2);
    auto untruncated = [&](py::handle x) {
        return py::float_(c.self.attr("predict")(x, py::arg("truncation") = false))
            .cast<double>();
    };
    c.pred_x1_truncated = truncation_note(c, c.pred_x1, c.node_x1, "first");
    // The untruncated value is filled in only when the flag is set, so other code has to test the
    // flag before reading it.
    if (c.pred_x1_truncated) c.pred_x1_UNtruncated = untruncated(c.x1_array);
    c.pred_x2_truncated = truncation_note(c, c.pred_x2, c.node_x2, "second");
    if (c.pred_x2_truncated) c.pred_x2_UNtruncated = untruncated(c.x2_array);
    if (c.pred_x1_truncated || c.pred_x2_truncated) {
        // Each side uses its untruncated value only if it was truncated. If the first prediction
        // was cut from 120 to 100 and the second is an ordinary 90, the reported difference is 10
        // and the untruncated one 30.
        const double a = c.pred_x1_truncated ? c.pred_x1_UNtruncated : c.pred_x1;
        const double b = c.pred_x2_truncated ? c.pred_x2_UNtruncated : c.pred_x2;
        c.pred_delta_UNtruncated_float = c.noise(a - b);
        c.pred_delta_UNtruncated = smart_round_str(c.pred_delta_UNtruncated_float, c.fmt());
    }
}

// ---------------------------------------------------------------------------------------
// Contributions to the prediction difference

void contribution_section(CompareState& c) {
    // Splits the prediction difference into one signed amount per feature. In a shared leaf each
    // amount is the leaf's coefficient times the difference in the feature; in different leaves it
    // is the difference of two SHAP values. has_contributions tells the entry function whether
    // there is a table to build.
    const bool detailed = c.mode == "detailed";
    // Cleared first because compute_shap sets it to true when the SHAP route is taken.
    c.shap_mode = false;
    c.same_leaf = rich(c.leaf_x1, c.leaf_x2, Py_EQ);
    if (c.same_leaf) {
        if (detailed) print_line("ℹ️ The two profiles belong to the same leaf in the decision tree.");
        // The profile values multiplied below are encoded but not scaled, so with a scaling
        // estimator the coefficients are taken from betas_orig.
        const bool unscaled = estimator_word(c.self, "scaling") == "none";
        const Vec source = to_vec(c.node_x1.attr(unscaled ? "betas" : "betas_orig"));
        const Vec nc = to_vec(c.node_x1.attr("nc_ix"));
        // Slot 0 holds the intercept and slot j + 1 the coefficient of column j. The leaf lists
        // only the columns in nc_ix, so the others stay zero: nc_ix {2, 5} with source {7, 1.5,
        // -3} puts 1.5 in slot 3 and -3 in slot 6.
        Vec betas(c.p + 1, 0.0);
        if (!nc.empty() && !source.empty()) {
            betas[0] = source[0];
            for (size_t i = 0; i < nc.size() && i + 1 < source.size(); ++i) {
                const long col = static_cast<long>(nc[i]);
                if (col >= 0 && col < c.p) betas[col + 1] = source[i + 1];
            }
        }
        const Vec x1 = to_vec(c.x1_encoded_noNAs), x2 = to_vec(c.x2_encoded_noNAs);
        c.delta_feat_contributions.assign(c.p, 0.0);
        for (long j = 0; j < c.p && j < static_cast<long>(x1.size()) &&
                        j < static_cast<long>(x2.size());
             ++j) {
            // The intercept is the same for both profiles and cancels out, so it is not used here.
            // A coefficient of 1.5 with values 4 and 2 contributes +3.
            c.delta_feat_contributions[j] = c.noise(betas[j + 1] * (x1[j] - x2[j]));
        }
        c.has_contributions = true;
        return;
    }
    if (detailed) print_line("ℹ️ The two profiles belong to different leaves in the decision tree.");
    // When SHAP cannot handle this many features, has_contributions is not set here, and
    // takeaway_section explains why to the reader.
    if (shap_can_explain(c.p)) {
        compute_shap(c);
        c.delta_feat_contributions.resize(c.p);
        for (long j = 0; j < c.p; ++j) {
            // Both sets of SHAP values come from one explainer and share its baseline, so
            // subtracting them feature by feature leaves only what separates the two profiles.
            c.delta_feat_contributions[j] = c.noise(c.shap_vals_x1[j] - c.shap_vals_x2[j]);
        }
        c.has_contributions = true;
    }
}

// ---------------------------------------------------------------------------------------
// Contribution table

std::string value_text(CompareState& c, py::handle v) {
    if (is_missing(v)) return "missing";
    return smart_round_str(v, c.fmt());
}

// Only the plus needs adding, since a negative number brings its own sign; zero gets none.
std::string signed_text(CompareState& c, double x) {
    std::string out = x > 0 ? "+" : "";
    out += smart_round_str(x, c.fmt());
    return out;
}

void contribution_table(CompareState& c) {
    // Picks the features that carry most of the difference, prints them as a table, then prepares
    // the words, phrases and sums that takeaway_section turns into sentences. It needs the
    // contributions from contribution_section and the predictions from prediction_section.
    const Vec& contrib = c.delta_feat_contributions;
    const long p = static_cast<long>(contrib.size());
    Vec a(p);
    for (long j = 0; j < p; ++j) a[j] = std::fabs(contrib[j]);
    Vec s = a;
    std::sort(s.begin(), s.end(), std::greater<double>());
    double total = 0.0;
    // Added in the same sorted order as the running sum below, so both round alike and the running
    // sum can reach the total exactly when prop_explained is 1.
    for (double v : s) total += v;
    const double threshold = c.prop_explained * total;
    double cumsum = 0.0;
    long k = 0;
    bool stopped = false;
    // Takes the largest effects until their share is reached or nine are chosen. For effects 5,
    // -3, 1, 1 and a share of 0.8 the threshold is 8; the running sum goes 5, 8 and stops at two
    // features, leaving 20% to "2 other factors".
    for (long i = 0; i < p; ++i) {
        cumsum += s[i];
        ++k;
        if (k == 9 || cumsum >= threshold) {
            stopped = true;
            break;
        }
    }
    // A single leftover feature is listed by name, as the row for other factors would take up the
    // same space. The table can therefore hold ten named features.
    if (stopped && p - k == 1) {
        cumsum += s[k];
        ++k;
    }
    if (!stopped) k = p;

    double prop_left_out = 0.0, residual = 0.0, others_sum = 0.0;
    // With no effects at all there is no share to compute, and dividing by the total would give
    // NaN.
    if (total != 0.0) {
        prop_left_out = 1.0 - cumsum / total;
        // A remainder this small is treated as rounding error of the sums and shown without a
        // percentage.
        if (prop_left_out < 1e-06) {
            prop_left_out = 0.0;
        } else {
            residual = prop_left_out * 100.0;
        }
    }
    c.prop_left_out = prop_left_out;
    const std::vector<long> order = decreasing_order(a);
    // order ranks the same absolute values that s holds sorted, so its first k positions are the
    // features counted in the running sum.
    c.top_ix.assign(order.begin(), order.begin() + k);
    std::vector<long> outside(order.begin() + k, order.end());

    std::vector<std::string> labels, col1, col2, effect;
    for (long j : c.top_ix) {
        labels.push_back(c.colnames[j]);
        py::object a = item(c.x1_array, j), b = item(c.x2_array, j);
        if (is_missing(a) || is_missing(b)) {
            col1.push_back(value_text(c, a));
            col2.push_back(value_text(c, b));
        } else {
            const auto [ta, tb] = distinct_texts(a, b, c.fmt());
            col1.push_back(ta);
            col2.push_back(tb);
        }
        effect.push_back(signed_text(c, contrib[j]));
    }
    if (!outside.empty()) {
        if (prop_left_out > 0) {
            // This sum keeps the signs while the percentage counts absolute sizes. Left-out
            // effects of +1 and -1 add up to 0 yet still account for a share of the total.
            for (long j : outside) others_sum += contrib[j];
        }
        labels.push_back(std::to_string(outside.size()) + " other factors");
        col1.emplace_back("");
        col2.emplace_back("");
        std::string e = signed_text(c, others_sum);
        if (residual > 0) e += " (" + whole(residual) + "%)";
        effect.push_back(e);
    }
    labels.emplace_back("Prediction");
    const auto preds = prediction_texts(c.pred_x1, c.pred_x2, c.fmt(), c.noise);
    col1.push_back(preds.first);
    col2.push_back(preds.second);
    effect.push_back(signed_text(c, c.pred_delta));
    if (c.pred_x1_truncated || c.pred_x2_truncated) {
        labels.emplace_back("Prediction (w/o truncation)");
        const auto raw = prediction_texts(c.pred_x1_truncated ? c.pred_x1_UNtruncated : c.pred_x1,
                                          c.pred_x2_truncated ? c.pred_x2_UNtruncated : c.pred_x2,
                                          c.fmt(), c.noise);
        col1.push_back(raw.first);
        col2.push_back(raw.second);
        effect.push_back(c.pred_delta_UNtruncated);
    }
    if (c.mode != "summary") {
        // The three columns and the labels are filled in step, one entry per row, because pandas
        // refuses lists of unequal length.
        py::dict data;
        data["Profile 1"] = py::cast(col1);
        data["Profile 2"] = py::cast(col2);
        data["Effect"] = py::cast(effect);
        py::object df = G("pd").attr("DataFrame")(data, py::arg("index") = py::cast(labels));
        print_line("");
        print_line("Profile comparison table:");
        print_line("");
        print_line(str_text(df.attr("to_string")()));
    }

    // A truncation that flips the direction of the difference: the later sentences quote the
    // predictions without truncation.
    if ((c.pred_x1_truncated || c.pred_x2_truncated) &&
        sign_of(c.pred_delta) != sign_of(c.pred_delta_UNtruncated_float)) {
        // Done after the table is built, so its rows keep the truncated predictions, while the
        // sections that follow read the replaced values from the state.
        if (c.pred_x1_truncated) c.pred_x1 = c.pred_x1_UNtruncated;
        if (c.pred_x2_truncated) c.pred_x2 = c.pred_x2_UNtruncated;
    }
    if (c.pred_delta > 0) {
        c.pred_delta_w = "higher";
        c.action = "increase";
    } else if (c.pred_delta == 0) {
        // No action word is set for equal predictions; takeaway_section returns before it would
        // need one.
        c.pred_delta_w = "equal";
    } else {
        c.pred_delta_w = "lower";
        c.action = "reduce";
    }

    // One phrase per entry of top_ix, in the same order, because the selection below pairs them by
    // position. The arrow shows the effect on the prediction and not the direction of the value,
    // so "higher" may well stand beside a downward arrow.
    std::vector<std::string> phrases;
    for (long j : c.top_ix) {
        const double cj = contrib[j];
        const std::string arrow = cj > 0 ? "⬆" : (cj == 0 ? "=" : "⬇");
        const std::string& name = c.colnames[j];
        py::object F = item(c.x1_array, j), S = item(c.x2_array, j);
        std::string ph;
        // Missing values are settled before any comparison, since NaN is neither greater than,
        // equal to nor less than a number. If both are missing, the wording follows the first
        // profile.
        if (is_missing(F)) {
            ph = "missing " + name;
        } else if (is_missing(S)) {
            ph = "not missing " + name;
        } else if (c.is_categorical(j)) {
            // Categories are compared only for being the same or not, as their labels carry no
            // order.
            ph = rich(F, S, Py_NE)
                     ? name + " being '" + str_text(F) + "' instead of '" + str_text(S) + "'"
                     : "the same value of " + name;
        } else if (rich(F, S, Py_GT)) {
            ph = "higher " + name;
        } else if (rich(F, S, Py_EQ)) {
            ph = "identical " + name;
        } else {
            ph = "lower " + name;
        }
        phrases.push_back(ph + " (" + arrow + ")");
    }

    const bool pred2_zero = c.pred_x2 == 0.0;
    // Dividing by the absolute value keeps the sign of the difference when predictions are
    // negative: -5 against -10 gives +50, a higher prediction.
    const double perc = pred2_zero ? c.pred_x1 : (c.pred_x1 - c.pred_x2) / std::fabs(c.pred_x2) * 100;
    c.qualifier = std::fabs(perc) < 10 ? " slightly" : "";
    const bool up = perc > 0;
    if (pred2_zero) {
        // Against a zero second prediction there is no percentage: the first prediction itself.
        c.qualifier2 = std::string("(") + (up ? "+" : "") + smart_round_str(c.pred_x1, c.fmt()) +
                       ") ";
    } else {
        c.qualifier2 = std::string("(") + (up ? "+" : "") + whole(perc) + "%) ";
    }
    c.feat_delta_name.clear();
    c.relevant_diff_sum = 0.0;
    for (size_t i = 0; i < c.top_ix.size(); ++i) {
        const double cj = contrib[c.top_ix[i]];
        // Keeps only the listed features that push in the direction of the overall difference.
        // With effects +5, -3 and +1 and a higher first prediction, the first and third are named
        // and their sum is 6.
        if (up ? cj > 0 : cj < 0) {
            c.feat_delta_name.push_back(phrases[i]);
            c.relevant_diff_sum += cj;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Takeaway

void takeaway_section(CompareState& c) {
    // Without contributions the table function has not run, so the words and sums used further
    // down were never prepared.
    if (!c.has_contributions) {
        if (c.mode != "summary") {
            print_line("");
            print_line(std::string("⚠️ Requested profiles fall in different leaves, and the "
                                   "number of features ") + kShapTooManyFeatures);
        }
        return;
    }
    print_line("");
    const auto [p1, p2] = prediction_texts(c.pred_x1, c.pred_x2, c.fmt(), c.noise);
    const std::string opening =
        (c.mode == "summary" ? "🔸 The first profile's prediction (" : "Takeaway: The first profile's prediction (") +
        p1 + ")";
    if (c.pred_delta == 0) {
        print_line("The second profile, despite not being identical to the first profile, is "
                   "close enough to warrant the same prediction.");
        return;
    }
    // The qualifiers bring their own spaces, one leading and the other trailing, so the parts read
    // "is slightly higher (+5%) than that of the second".
    std::string line = opening + " is" + c.qualifier + " " + c.pred_delta_w + " " + c.qualifier2 +
                       "than that of the second (" + p2 + ").";
    const auto& f = c.feat_delta_name;
    // The sign is dropped because the verb, "increases" or "reduces", already tells the direction.
    const std::string amount = smart_round_str(std::fabs(c.relevant_diff_sum), c.fmt());
    if (f.size() == 1) {
        line += " This outcome is influenced by " + f[0] + ", which " + c.action +
                "s the first prediction by " + amount + ".";
    } else if (f.size() >= 2) {
        std::string joined;
        if (f.size() == 2) {
            joined = f[0] + " and " + f[1];
        } else {
            for (size_t i = 0; i + 1 < f.size(); ++i) joined += (i ? ", " : "") + f[i];
            joined += ", or " + f.back();
        }
        line += " This outcome is influenced by " + joined + ", which together " + c.action +
                " the first prediction by " + amount + ".";
    }
    print_line(line);
}

// ---------------------------------------------------------------------------------------
// Conclusion

void conclusion_section(CompareState& c) {
    print_line("");
    std::string starter;
    if (c.mode == "summary") {
        starter = "🔸 Conclusion: ";
    } else {
        print_line("🔸 Conclusion");
        print_line("------------");
    }
    // Grades the prediction difference relative to the size of the second prediction and sets that
    // grade beside the similarity label stored by similarity_section.
    const double abs_delta = std::fabs(c.pred_delta);
    std::optional<double> ref;
    if (c.pred_x2 != 0) {
        // The first prediction stands in when the second is zero. If both are zero nothing is left
        // to divide by, and the section ends with its own sentence.
        ref = std::fabs(c.pred_x2);
    } else if (c.pred_x1 != 0) {
        ref = std::fabs(c.pred_x1);
    }
    if (!ref) {
        print_line(starter + "In this case, a " + c.sim_qualitative +
                   " profile similarity didn't yield any measurable prediction difference overall.");
        return;
    }
    const double r = abs_delta / *ref;
    std::string grade;
    // The limits are strict, so a value on a limit falls into the lower grade: a difference of 20
    // against a second prediction of 100 gives 0.2 and is "small".
    if (r > 1) {
        grade = "very large";
    } else if (r > 0.5) {
        grade = "large";
    } else if (r > 0.2) {
        grade = "moderate";
    } else if (r > 0.05) {
        grade = "small";
    } else {
        grade = "very small";
    }
    std::string sim = c.sim_qualitative;
    for (size_t i = 0; i < sim.size(); ++i) {
        // The label may arrive in lower case from summary mode, so its first letter is raised for
        // the start of the sentence. The casts matter because these functions are undefined for
        // negative character values.
        sim[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(sim[i]))
                                          : std::tolower(static_cast<unsigned char>(sim[i])));
    }
    const bool big = grade == "very large" || grade == "large";
    print_line(starter + sim + " profile similarity translates into a " + grade +
               (big ? " prediction difference, in this case."
                    : " prediction difference overall, in this case."));
}

// ---------------------------------------------------------------------------------------
// Entry

void prepare(CompareState& c, py::object x1, py::object x2) {
    // Fills the state that all later sections read: column names, flat profiles, and their
    // encoded, filled and scaled forms. Nothing is printed here, so input it rejects leaves no
    // half-written report behind.
    py::object np = G("np");
    py::object self = c.self;
    py::object names = self.attr("colnamesX");
    for (py::handle n : names) c.colnames.push_back(str_text(n));
    c.colnamesX = py::cast(c.colnames);
    c.p = py::cast<long>(self.attr("p_root"));
    py::object catvar = self.attr("catvar");
    c.has_catvar = !catvar.is_none();
    if (c.has_catvar) {
        for (py::handle j : catvar) c.catvar_pos.push_back(py::cast<long>(j));
    }
    c.x1_array = flat_profile(x1);
    c.x2_array = flat_profile(x2);
    py::object eq = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(c.x1_array.ptr(), c.x2_array.ptr(), Py_EQ));
    if (!eq) throw py::error_already_set();
    // The mean of the elementwise comparison is the share of equal entries, so 1.0 means that
    // every feature matches.
    if (py::float_(np.attr("mean")(eq)).cast<double>() == 1.0) {
        throw py::value_error("The two profiles supplied are identical.");
    }
    py::tuple enc = self.attr("_get_X_encoded")(c.x1_array, c.x2_array);
    c.X_encoded = enc[0];
    c.x1_encoded = enc[1];
    c.x2_encoded = enc[2];
    c.X_train_copy = enc[3];
    // Before the title: a report on a prediction that is not a number would be false throughout.
    require_predictable(self, c.x1_array, c.x1_encoded, "the first profile x1");
    require_predictable(self, c.x2_array, c.x2_encoded, "the second profile x2");
    if (c.has_catvar) {
        // This waits until the encoder has received the profiles as given. From here on, the leaf
        // search, the predictions and the tables work with the rewritten values.
        c.x1_array = integerise(c.x1_array, c.catvar_pos);
        c.x2_array = integerise(c.x2_array, c.catvar_pos);
    }
    if (py::isinstance(c.X_encoded, G("pd").attr("DataFrame"))) {
        c.X_encoded = c.X_encoded.attr("values");
    }
    auto filled = [&](py::object x) -> py::object {
        // The filled form is kept apart from the original: similarity and coefficients need
        // complete numbers, while compute_shap works on the unfilled encoding.
        return any_missing(x) ? self.attr("_fill_NAs")(x) : x;
    };
    c.X_encoded_noNAs = filled(c.X_encoded);
    c.x1_encoded_noNAs = filled(c.x1_encoded);
    c.x2_encoded_noNAs = filled(c.x2_encoded);
    py::object scaler = self.attr("scaler_root");
    if (!scaler.is_none()) {
        auto scaled = [&](py::object x) {
            // The scaler works on tables, so the profile goes in as a single row and the result is
            // flattened again.
            py::object m = np.attr("asarray")(x).attr("reshape")(1, c.p);
            return np.attr("ravel")(scaler.attr("transform")(m));
        };
        c.x1_encoded_scaled = scaled(c.x1_encoded_noNAs);
        c.x2_encoded_scaled = scaled(c.x2_encoded_noNAs);
    } else {
        // Without a scaler the scaled fields refer to the same objects as the filled ones, so a
        // change made in place to one would show in the other.
        c.x1_encoded_scaled = c.x1_encoded_noNAs;
        c.x2_encoded_scaled = c.x2_encoded_noNAs;
    }
}

void print_title(const CompareState& c) {
    print_line("");
    if (c.mode == "summary") {
        print_line("📋 VIDEZ™ Profile Comparison Executive Summary");
        print_line(std::string(45, '='));
        return;
    }
    const bool detailed = c.mode == "detailed";
    print_line(std::string("🗂 VIDEZ™ ") + (detailed ? "In-Depth " : "") +
               "Profile Comparison Report");
    print_line(std::string(detailed ? 43 : 34, '='));
}

// Runs the whole report and returns None; its product is the printed text and the charts.
// Arguments are checked and the state is prepared before the title appears. The sections then
// depend on their order: predictions supply the leaves, the leaves decide how contributions are
// computed, and the contributions feed the table, whose wording the takeaway prints.
py::object compare(py::object self, py::object x1, py::object x2, py::object mode,
                   py::object prop_explained, py::object filename, int rnd) {
    // A named local, so that it lives until the report returns and spans every prediction made on
    // the way.
    const InternalPredictions internal;
    CompareState c;
    c.self = self;
    c.mode = word_choice(mode, {"summary", "report", "detailed"},
                         "mode must be one of {'summary', 'report', 'detailed'}.");
    require_fitted_estimator(self);
    x1 = checked_profile(self, x1, "x1");
    x2 = checked_profile(self, x2, "x2");
    // A figure name is a plain stamp: checked before anything is printed or written.
    c.stamp = figure_stamp(filename);
    require_notebook_libraries("compare");
    c.filename = filename;
    c.prop_explained = py::float_(prop_explained).cast<double>();
    c.rnd = rnd;
    prepare(c, x1, x2);
    print_title(c);
    similarity_section(c);
    differences_section(c);
    prediction_section(c);
    contribution_section(c);
    // Skipped when there are no contributions, because the table would have no effects to rank.
    if (c.has_contributions) contribution_table(c);
    takeaway_section(c);
    drivers_section(c);
    paths_and_coefficients_section(c);
    graphical_summaries_section(c);
    conclusion_section(c);
    return py::none();
}

}  // namespace

// Explains both profiles with a single explainer, which gives their values a common baseline and
// makes them comparable. It relies on prepare for the encoded data and on prediction_section for
// the noise filter, so it cannot run before either.
void compute_shap(CompareState& c) {
    py::object pd = G("pd"), np = G("np");
    py::list cols;
    for (const auto& n : c.colnames) cols.append(n);
    auto one_row = [&](py::handle x) -> py::object {
        py::object arr = np.attr("asarray")(x);
        // Input that is not one-dimensional is passed through as it is; only a flat profile is
        // turned into a one-row table with the column names.
        if (py::len(arr.attr("shape")) != 1) return py::reinterpret_borrow<py::object>(x);
        py::object row;
        try {
            row = arr.attr("reshape")(1, c.p);
        } catch (py::error_already_set&) {
            row = np.attr("asarray")(x.attr("values")).attr("reshape")(1, c.p);
        }
        return pd.attr("DataFrame")(row, py::arg("columns") = cols);
    };
    c.shap_mode = true;
    c.xShap_x1 = one_row(c.x1_encoded);
    c.X_encoded_df = pd.attr("DataFrame")(c.X_encoded, py::arg("columns") = cols);
    c.explainer = shap_explainer(c.self.attr("_predict2"), c.X_encoded_df.attr("astype")("float"));
    c.shap_values_x1 = shap_explain(c.explainer, c.xShap_x1.attr("astype")("float"));
    // Only one row was explained, so row 0 holds the profile's values, one per feature.
    c.shap_vals_x1 = to_vec(item(np.attr("asarray")(c.shap_values_x1.attr("values")), 0));
    for (double& v : c.shap_vals_x1) v = c.noise(v);
    c.xShap_x2 = one_row(c.x2_encoded);
    c.shap_values_x2 = shap_explain(c.explainer, c.xShap_x2.attr("astype")("float"));
    c.shap_vals_x2 = to_vec(item(np.attr("asarray")(c.shap_values_x2.attr("values")), 0));
    for (double& v : c.shap_vals_x2) v = c.noise(v);
}

// The positions refer to columns of the original profile, so the index must be a feature number
// and not a rank in a sorted list.
bool CompareState::is_categorical(long j) const {
    return has_catvar && std::find(catvar_pos.begin(), catvar_pos.end(), j) != catvar_pos.end();
}

NumberFormat CompareState::fmt() const {
    NumberFormat f;
    f.decimal_places = rnd;
    return f;
}

void define_compare_methods(py::dict ns) {
    // The arguments are taken as plain Python objects so that check_arguments sees them before any
    // conversion; rnd becomes an integer only afterwards. With prop_explained at its default of
    // 1.0, the table names features until the full effect is covered or its row limit is reached.
    def_method(ns, "compare",
               [](py::object self, py::object x1, py::object x2, py::object mode,
                  py::object prop_explained, py::object filename, py::object rnd) {
                   check_arguments("ZEZAVUvezizaru.compare", {{"x1", x1},
                                                              {"x2", x2},
                                                              {"mode", mode},
                                                              {"prop_explained", prop_explained},
                                                              {"filename", filename},
                                                              {"rnd", rnd}});
                   return compare(self, x1, x2, mode, prop_explained, filename, whole_value(rnd));
               },
               documented("ZEZAVUvezizaru.compare"),
               py::arg("x1"), py::arg("x2"), py::arg("mode") = "report",
               py::arg("prop_explained") = 1.0, py::arg("filename") = py::none(),
               py::arg("rnd") = 2);
    define_radar_methods(ns);
    define_pie_methods(ns);
    define_dumbbell_method(ns);
    define_profile_chart_method(ns);
    define_bar_chart_method(ns);
}

}  // namespace moltra
