// Feature differences at a glance: the features in which the two profiles differ most on the
// root model's scale, their chart and one summing-up sentence.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "compare/compare_sections.hpp"
#include "explain/explain_context.hpp"

namespace moltra {

namespace {

// Goes through numpy, so a list, a row or a nested array of numbers all come out as one flat
// vector of doubles. A value that cannot be read as a number raises a Python error here.
std::vector<double> floats(py::handle x) {
    std::vector<double> out;
    for (py::handle v : G("np").attr("ravel")(
             G("np").attr("asarray")(x, py::arg("dtype") = "float64"))) {
        out.push_back(v.cast<double>());
    }
    return out;
}

// None and a float NaN count as missing. numpy's float64 passes the first check as a subclass of
// Python's float, while float32 and the like need the second one. A string or an integer is never
// missing.
bool missing(py::handle v) {
    if (v.is_none()) return true;
    if (py::isinstance<py::float_>(v) || py::isinstance(v, G("np").attr("floating"))) {
        return std::isnan(v.cast<double>());
    }
    return false;
}

}  // namespace

// Ranks the features by their gap on the scaled vectors, then names them with the values from
// x1_array and x2_array. The chart is skipped in summary mode, but the closing sentence is printed
// in every mode.
void differences_section(CompareState& c) {
    const bool full = c.mode != "summary";
    if (full) {
        print_line("");
        print_line("🔸 Feature Differences at a Glance");
        print_line(std::string(33, '-'));
    }
    const std::vector<double> s1 = floats(c.x1_encoded_scaled), s2 = floats(c.x2_encoded_scaled);
    const long p = static_cast<long>(std::min(s1.size(), s2.size()));
    std::vector<double> delta(p);
    for (long j = 0; j < p; ++j) delta[j] = std::fabs(s1[j] - s2[j]);
    std::vector<double> sorted = delta;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double total = std::accumulate(sorted.begin(), sorted.end(), 0.0);
    // Gaps of 4, 3, 2 and 1 with prop_explained 0.6 give a threshold of 6: the walk sums 4, then
    // 7, and stops at k = 2 with 70% explained. The total adds the gaps in the same order as the
    // walk, so a proportion of 1.0 can still be reached.
    const double threshold = c.prop_explained * total;
    double cumsum = 0;
    long k = 0;
    bool stopped = false;
    for (long i = 0; i < p; ++i) {
        cumsum += sorted[i];
        ++k;
        // At most ten features are taken here. If all gaps are zero the threshold is zero too, and
        // the walk stops at the first one.
        if (k == 10 || cumsum >= threshold) {
            stopped = true;
            break;
        }
    }
    // A single leftover feature is taken in rather than left out, so eleven features can be listed
    // when p is 11. With the gaps above and a proportion of 0.8, the walk stops at k = 3 and this
    // step makes it 4.
    if (stopped && p - k == 1) {
        cumsum += sorted[k];
        ++k;
    }
    // No difference at all on this scale: nothing is left uncovered.
    const double explained_diff = total > 0 ? std::floor(100 * cumsum / total) : 100.0;

    // Positions by falling gap, cut to the k that the walk counted. Reversing a stable ascending
    // sort puts tied features in falling position: gaps 2, 5, 2 give the order 1, 2, 0.
    std::vector<long> order(p);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return delta[a] < delta[b]; });
    std::reverse(order.begin(), order.end());
    order.resize(k);

    if (full) {
        const std::vector<double> v1 = floats(c.x1_encoded_noNAs), v2 = floats(c.x2_encoded_noNAs);
        py::list names, vals1, vals2, mins, maxs;
        for (long j : order) {
            names.append(c.colnames[j]);
            vals1.append(v1[j]);
            vals2.append(v2[j]);
            mins.append(c.mins[j]);
            maxs.append(c.maxs[j]);
        }
        // This only picks the word for the sentence. The plotting method is not told the type, so
        // the cut at three features has to agree with the chart it draws.
        const std::string type_plot = k < 3 ? "dumbbell" : "radar";
        if (in_notebook()) {
            print_line("The " + type_plot + " plot below reveals the main feature differences "
                       "between the two requested profiles.");
        } else {
            print_line("The " + type_plot + " plot saved to your device shows the main feature "
                       "differences between the two requested profiles.");
        }
        c.self.attr("_plot_profile_comparison")(G("np").attr("array")(names), vals1, vals2,
                                                c.sim_qualitative, explained_diff, mins, maxs,
                                                c.filename);
    }

    std::vector<std::string> entries;
    for (long j : order) {
        py::object a = c.x1_array.attr("__getitem__")(j), b = c.x2_array.attr("__getitem__")(j);
        // Values that print alike are left out of the sentence, so it can name fewer features than
        // the chart shows.
        if (str_text(a) == str_text(b)) continue;
        const std::string& name = c.colnames[j];
        const bool categorical = c.is_categorical(j);
        auto shown = [&](py::handle v) {
            return categorical ? str_text(v) : smart_round_str(v, c.fmt());
        };
        const bool ma = missing(a), mb = missing(b);
        if (ma && !mb) {
            entries.push_back(name + " (missing vs. " + shown(b) + ")");
        } else if (!ma && mb) {
            entries.push_back(name + " (" + shown(a) + " vs. missing)");
        } else if (categorical) {
            // The texts differ here, yet the values may still be equal, as 1 and 1.0 are. A
            // negative result means that the comparison itself raised, and the pending Python
            // error must be passed on.
            const int ne = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
            if (ne < 0) throw py::error_already_set();
            entries.push_back(ne ? name + " being '" + str_text(a) + "' instead of '" + str_text(b) + "'"
                                 : "the same value of " + name);
        } else {
            const auto [ta, tb] = distinct_texts(a, b, c.fmt());
            entries.push_back(name + " (" + ta + " vs. " + tb + ")");
        }
    }
    const long n = static_cast<long>(entries.size());
    // m counts every feature with a gap on the scale, not just the k listed ones. With p_root 8
    // and m 5, three entries read "at least 3 factors", five get no qualifier, and eight or more
    // read "all".
    const long m = std::count_if(delta.begin(), delta.end(), [](double d) { return d > 0; });
    const long p_root = py::cast<long>(c.self.attr("p_root"));
    std::string adverb, adverb2;
    if (n < p_root && n < m) {
        adverb2 = "at least ";
    } else if (n < p_root && n > m) {
        adverb = "meaningfully ";
    } else if (n >= p_root) {
        adverb2 = "all ";
    }
    print_line("");
    // A list that stops short of the features that differ says so in every mode.
    const std::string opening =
        full ? "Takeaway: The two profiles differ " + adverb + "in " + adverb2
             : "🔸 Concretely, they differ " + adverb + "in " +
                   (adverb2 == "at least " ? adverb2 : std::string());
    if (n == 0) {
        // The profiles differ only where both values print alike (both missing, or values
        // that encode alike): no value to name.
        print_line(full ? "Takeaway: The two profiles show no visible difference in their "
                          "main features."
                        : "🔸 Concretely, they show no visible difference in their main "
                          "features.");
    } else if (n == 1) {
        print_line(opening + entries[0] + ".");
    } else {
        std::string listed;
        // Joins all entries but the last, which is added after ", and ". This branch needs two or
        // more entries; a single one is printed above without a count.
        for (long i = 0; i + 1 < n; ++i) listed += (i ? ", " : "") + entries[i];
        print_line(opening + std::to_string(n) + " factors: " + listed + ", and " +
                   entries.back() + ".");
    }
}

}  // namespace moltra
