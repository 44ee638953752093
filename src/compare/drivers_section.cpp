// Drivers of each prediction: each profile's own top SHAP factors, the paired pies and whether
// the two profiles rank their factors alike.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "compare/compare_sections.hpp"
#include "explain/explain_context.hpp"
#include "module/shap_explainer.hpp"

namespace moltra {

namespace {

// The three lists run in parallel, largest magnitude first, with the rest entry last if there is
// one. Named features keep the sign of their SHAP value, while the rest entry holds a sum of
// magnitudes.
struct Drivers {
    std::vector<std::string> names;
    std::vector<double> shap;
    py::list values;
    double perc_explained = 100;
    bool rest_slice = false;  // the last name gathers the features left out
};

// Ranks by absolute SHAP value, so a strong negative factor counts as much as a strong positive
// one. The values shown beside the names are read from x_array at the same positions, so it must
// follow the order of colnames.
Drivers top_factors(const CompareState& c, const std::vector<double>& shap, py::handle x_array) {
    const long p = static_cast<long>(shap.size());
    std::vector<double> a(p);
    for (long j = 0; j < p; ++j) a[j] = std::fabs(shap[j]);
    std::vector<double> s = a;
    std::sort(s.begin(), s.end(), std::greater<double>());
    const double total = std::accumulate(s.begin(), s.end(), 0.0);
    // The target is capped at 90% even when prop_explained is 1.0. Magnitudes 50, 30, 15, 3 and 2
    // give a threshold of 90: the sums run 50, 80, 95, so three factors are named and two are left
    // over.
    const double threshold = std::min(c.prop_explained, 0.9) * total;
    double cumsum = 0;
    long k = 0;
    bool stopped = false;
    for (long i = 0; i < p; ++i) {
        cumsum += s[i];
        ++k;
        // Seven factors at most are taken here; the step below can add an eighth.
        if (k == 7 || cumsum >= threshold) {
            stopped = true;
            break;
        }
    }
    // A rest entry for one feature would take as much room as the feature itself, so that feature
    // is named instead. Its share goes into cumsum, which brings the explained share to 100.
    if (stopped && p - k == 1) {
        cumsum += s[k];
        ++k;
    }
    Drivers d;
    // All-zero SHAP values leave nothing uncovered.
    d.perc_explained = total > 0 ? std::floor(cumsum / total * 100) : 100.0;
    // Largest magnitude first, with ties in falling position. The k leading positions carry the
    // same magnitudes that the walk summed.
    std::vector<long> order(p);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](long i, long j) { return a[i] < a[j]; });
    std::reverse(order.begin(), order.end());
    // A feature that does not move the prediction is no driver, even when the walk took it
    // to avoid leaving a single feature out.
    while (k > 1 && a[order[k - 1]] == 0.0) --k;
    // The trim above stops at one, so a profile whose SHAP values are all zero still lists one
    // factor. Magnitudes 6, 4 and 0 end with two names and no rest entry, since the dropped zero
    // adds nothing to the sum.
    for (long i = 0; i < k; ++i) {
        const long j = order[i];
        d.names.push_back(c.colnames[j]);
        d.shap.push_back(shap[j]);
        d.values.append(x_array.attr("__getitem__")(j));
    }
    // The share is rounded down, so even a small remainder gives 99 or less and brings in the rest
    // entry. In the example above it is named "Other (2)" and has size 5. All three lists must
    // grow together here.
    if (d.perc_explained < 100) {
        d.rest_slice = true;
        d.names.push_back("Other (" + std::to_string(p - k) + ")");
        d.shap.push_back(total - cumsum);
        d.values.append(py::str(""));
    }
    return d;
}

py::object name_array(const std::vector<std::string>& names) {
    return G("np").attr("array")(py::cast(names));
}

// Gives text such as "A > B > Other (4)"; the rest entry is part of the ranking.
std::string ranking(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " > " : "") + names[i];
    return out;
}

}  // namespace

// Reuses SHAP values already in the state and asks for them only when they are absent and p allows
// it. The second check reads the flag again after that call; if it is still unset, the section
// prints nothing at all.
void drivers_section(CompareState& c) {
    if (!c.shap_mode && shap_can_explain(c.p)) compute_shap(c);
    if (!c.shap_mode) return;
    const Drivers d1 = top_factors(c, c.shap_vals_x1, c.x1_array);
    const Drivers d2 = top_factors(c, c.shap_vals_x2, c.x2_array);
    if (c.mode != "summary") {
        print_line("");
        py::object names1 = name_array(d1.names), names2 = name_array(d2.names);
        py::object shap1 = py::cast(d1.shap), shap2 = py::cast(d2.shap);
        // A notebook gets the static chart as a file only, with plot set to false, and then the
        // interactive one on screen. Elsewhere the static method runs with its default and shows
        // the chart as well. Only the interactive pies receive the feature values.
        if (in_notebook()) {
            print_line("Complementing this, the pie charts below reveal how the main prediction "
                       "drivers compare for each profile.");
            c.self.attr("_plot_pred_contribution_pies")(names1, names2, shap1, shap2,
                                                        d1.perc_explained, d2.perc_explained,
                                                        c.filename, py::arg("plot") = false,
                                                        py::arg("rest_slice1") = d1.rest_slice,
                                                        py::arg("rest_slice2") = d2.rest_slice);
            c.self.attr("_plot_pred_contribution_pies_plotly")(
                names1, names2, shap1, shap2, d1.perc_explained, d2.perc_explained, d1.values,
                d2.values, py::arg("rest_slice1") = d1.rest_slice,
                py::arg("rest_slice2") = d2.rest_slice);
        } else {
            print_line("Complementing this, the pie charts saved to your device show how the "
                       "main prediction drivers compare for each profile.");
            c.self.attr("_plot_pred_contribution_pies")(names1, names2, shap1, shap2,
                                                        d1.perc_explained, d2.perc_explained,
                                                        c.filename,
                                                        py::arg("rest_slice1") = d1.rest_slice,
                                                        py::arg("rest_slice2") = d2.rest_slice);
        }
    }
    const std::string r1 = ranking(d1.names), r2 = ranking(d2.names);
    const bool summary = c.mode == "summary";
    if (summary) print_line("");
    // Alike means the same names in the same order, including the rest label with its count. The
    // SHAP sizes play no part, so equal rankings may rest on quite different magnitudes.
    if (d1.names != d2.names) {
        print_line(std::string(summary ? "🔸 The two profiles differ" : "Takeaway: The two profiles differ") +
                   " in how important each factor is to their respective individual "
                   "predictions. Specifically, " +
                   r1 + " for the first profile, while " + r2 + " for the second.");
    } else {
        print_line(std::string(summary ? "🔸 Both" : "Takeaway: Both") +
                   " profiles share the same feature importance ranking for their "
                   "predictions: " +
                   r1 + ".");
    }
}

}  // namespace moltra
