// The profile comparison chart: scales the shown features to their training ranges, arranges
// them round the circle so that neighbouring spokes carry similar values, and draws the radar
// (three features or more) or the dumbbell chart.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "compare/compare_charts.hpp"
#include "explain/explain_context.hpp"

namespace moltra {

namespace {

using Vec = std::vector<double>;

// NumPy does the conversion, so a list, an array or a data frame column all end up as one flat
// float64 vector. Input it cannot convert raises a Python error here, before anything is drawn.
Vec doubles(py::handle values) {
    Vec out;
    for (py::handle v : G("np").attr("ravel")(
             G("np").attr("asarray")(values, py::arg("dtype") = "float64"))) {
        out.push_back(v.cast<double>());
    }
    return out;
}

py::list to_list(const Vec& v) {
    py::list out;
    for (double x : v) out.append(x);
    return out;
}

}  // namespace

// Jumps are taken round the closed circle, and the worse of the two profiles counts. Pairs compare
// by their first part, so the mean jump decides and the largest jump only breaks ties. For one
// profile {0.1, 0.5, 0.9} the jumps are 0.4, 0.4 and 0.8: mean about 0.53, largest 0.8.
std::pair<double, double> circular_score(const Vec& v1, const Vec& v2) {
    auto jumps = [](const Vec& v, double& mean, double& largest) {
        const size_t n = v.size();
        double sum = 0;
        largest = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < n; ++i) {
            // The last element is paired with the first, because the radar's outline closes there.
            const double d = i + 1 < n ? std::fabs(v[i + 1] - v[i]) : std::fabs(v[0] - v[n - 1]);
            sum += d;
            largest = std::max(largest, d);
        }
        mean = sum / n;
    };
    double m1, l1, m2, l2;
    jumps(v1, m1, l1);
    jumps(v2, m2, l2);
    return {std::max(m1, m2), std::max(l1, l2)};
}

// Exhaustive search: it scores all n! orders, so the caller must keep n small. Only a strictly
// lower score replaces the best, so among equal scores the order met first, the lexicographically
// smallest, stays.
std::vector<long> best_circular_order(const Vec& v1, const Vec& v2) {
    const long n = static_cast<long>(v1.size());
    std::vector<long> perm(n), best;
    std::iota(perm.begin(), perm.end(), 0);
    std::pair<double, double> best_score;
    Vec a(n), b(n);
    do {
        for (long i = 0; i < n; ++i) {
            a[i] = v1[perm[i]];
            b[i] = v2[perm[i]];
        }
        const auto score = circular_score(a, b);
        // The empty test accepts the first permutation whatever its score, so a score that is not
        // a number still leaves a valid order.
        if (best.empty() || score < best_score) {
            best = perm;
            best_score = score;
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Starts at the feature with the highest average of the two profiles and keeps stepping to the
// nearest one left, without weighing the closing jump. With v1 {0.2, 0.9, 0.8} and v2 {0.3, 0.7,
// 0.6} the averages are 0.25, 0.8 and 0.7, so it starts at 1, goes to 2 (jump 0.1 against 0.7) and
// ends with 0.
std::vector<long> greedy_circular_order(const Vec& v1, const Vec& v2) {
    const long n = static_cast<long>(v1.size());
    if (n == 0) return {};
    long current = 0;
    for (long i = 1; i < n; ++i) {
        if ((v1[i] + v2[i]) / 2 > (v1[current] + v2[current]) / 2) current = i;
    }
    std::vector<long> order{current}, remaining;
    for (long i = 0; i < n; ++i) {
        if (i != current) remaining.push_back(i);
    }
    while (!remaining.empty()) {
        const long last = order.back();
        size_t best = 0;
        bool found = false;
        double min_jump = std::numeric_limits<double>::infinity();
        for (size_t r = 0; r < remaining.size(); ++r) {
            const long next = remaining[r];
            const double jump = std::max(std::fabs(v1[last] - v1[next]),
                                         std::fabs(v2[last] - v2[next]));
            if (jump < min_jump) {
                min_jump = jump;
                best = r;
                found = true;
            }
        }
        // A jump that is not a number passes no comparison: the next feature in column order
        // follows, so every feature is still placed once.
        if (!found) best = 0;
        order.push_back(remaining[best]);
        // Erasing keeps the rest in column order, on which both the tie-break (first one wins) and
        // the fallback above depend.
        remaining.erase(remaining.begin() + best);
    }
    return order;
}

namespace {

void plot_profile_comparison(py::object self, py::object features, py::object values1,
                             py::object values2, py::object similarity, double explained_diff,
                             py::object train_mins, py::object train_maxs,
                             py::object filename) {
    const Vec x1 = doubles(values1), x2 = doubles(values2);
    const size_t n = x1.size();
    if (x2.size() != n || static_cast<size_t>(py::len(features)) != n) {
        throw py::value_error("features, values1 and values2 must have the same length.");
    }
    Vec vmin(n), vmax(n);
    // Both bounds are needed; if either is None, the other is ignored.
    if (!train_mins.is_none() && !train_maxs.is_none()) {
        vmin = doubles(train_mins);
        vmax = doubles(train_maxs);
        if (vmin.size() != n || vmax.size() != n) {
            throw py::value_error("train_mins and train_maxs must have one value per feature.");
        }
    } else {
        // The two profiles serve as their own range: 3 against 5 scales to 0 and 1, and equal
        // values both scale to 0.
        for (size_t j = 0; j < n; ++j) {
            vmin[j] = std::min(x1[j], x2[j]);
            vmax[j] = std::max(x1[j], x2[j]);
        }
    }
    Vec s1(n), s2(n);
    for (size_t j = 0; j < n; ++j) {
        double denom = vmax[j] - vmin[j];
        // A feature with a zero range would divide by zero; with 1 it shows its plain offset from
        // the minimum.
        if (denom == 0.0) denom = 1.0;
        s1[j] = (x1[j] - vmin[j]) / denom;
        s2[j] = (x2[j] - vmin[j]) / denom;
    }
    const std::string title =
        "VIDEZ™ Profile Comparison (" + py::str(similarity).cast<std::string>() + " Similarity)";
    const bool jupyter = in_notebook();
    // The dumbbell gets the features in their given order and unclamped, so a value outside its
    // training range stays outside 0 to 1.
    if (n < 3) {
        self.attr("_plot_dumbbell")(features, to_list(s1), to_list(s2), explained_diff, title,
                                    filename);
        return;
    }
    // Keep every point off the radar's centre and rim.
    for (size_t j = 0; j < n; ++j) {
        // This also pulls in values beyond the training range: 1.3 becomes 0.98. The ordering
        // below works on the clamped values, the ones that are drawn.
        s1[j] = std::clamp(s1[j], 0.02, 0.98);
        s2[j] = std::clamp(s2[j], 0.02, 0.98);
    }
    std::vector<long> order;
    {
        // The search touches only C++ vectors, so other Python threads may run meanwhile. No
        // Python object may be used inside this block.
        py::gil_scoped_release nogil;
        // Nine features mean 362,880 orders; ten would mean 3,628,800, hence the greedy order from
        // there on.
        order = n < 10 ? best_circular_order(s1, s2) : greedy_circular_order(s1, s2);
    }
    Vec r1(n), r2(n);
    py::list ordered_ix;
    for (size_t i = 0; i < n; ++i) {
        r1[i] = s1[order[i]];
        r2[i] = s2[order[i]];
        ordered_ix.append(order[i]);
    }
    // The names take the same permutation as r1 and r2, otherwise spokes would carry the wrong
    // labels. A plain list cannot be indexed by a list, so the names become an array first.
    py::object names = G("np").attr("asarray")(features).attr("__getitem__")(ordered_ix);
    if (jupyter) {
        // In a notebook the static chart is saved but not shown, since the interactive one is
        // displayed in its place.
        self.attr("_plot_radar")(names, to_list(r1), to_list(r2), explained_diff, title,
                                 filename, py::arg("plot") = false);
        self.attr("_plot_radar_plotly")(names, to_list(r1), to_list(r2), explained_diff, title,
                                        filename);
    } else {
        self.attr("_plot_radar")(names, to_list(r1), to_list(r2), explained_diff, title,
                                 filename);
    }
}

}  // namespace

void define_profile_chart_method(py::dict ns) {
    def_method(ns, "_plot_profile_comparison", &plot_profile_comparison,
               method_doc("_plot_profile_comparison",
                          "features, values1, values2, similarity, explained_diff, "
                          "train_mins=None, train_maxs=None, filename=None",
                          "Draws the profile comparison chart: radar for three features or "
                          "more, dumbbell otherwise."),
               py::arg("features"), py::arg("values1"), py::arg("values2"),
               py::arg("similarity"), py::arg("explained_diff"),
               py::arg("train_mins") = py::none(), py::arg("train_maxs") = py::none(),
               py::arg("filename") = py::none());
}

}  // namespace moltra
