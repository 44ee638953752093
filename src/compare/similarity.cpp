/*
 * Measures how alike two scaled profiles are by the angle between them, seen from the midpoint
 * 0.5, and turns a percentage into a graded gauge text. The C++ functions hold the logic. Of the
 * Python forms, the angular one repeats the calculation with NumPy operations, while the grading
 * one delegates to its C++ counterpart. No state is kept between calls; a change to the angular
 * formula has to be made in both versions.
 */
#include "compare/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "module/classes.hpp"

namespace moltra {

namespace {

// Below this length a centred vector has no usable direction, and dividing by its norm would be
// meaningless. Both angular versions share the limit.
constexpr double kDegenerateNorm = 1e-16;

}  // namespace

double angular_similarity(const std::vector<double>& a, const std::vector<double>& b,
                          bool default0) {
    std::vector<double> ac(a.size()), bc(b.size());
    for (size_t i = 0; i < a.size(); ++i) ac[i] = (a[i] - 0.5) * 2;
    for (size_t i = 0; i < b.size(); ++i) bc[i] = (b[i] - 0.5) * 2;
    auto norm = [](const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v) s += x * x;
        return std::sqrt(s);
    };
    const double norm_a = norm(ac), norm_b = norm(bc);
    // Tested before the lengths, so a profile lying wholly at 0.5, or an empty one, gets the
    // default even against a profile of another length.
    if (norm_a < kDegenerateNorm || norm_b < kDegenerateNorm) return default0 ? 0.0 : 0.5;
    if (ac.size() != bc.size()) {
        throw std::invalid_argument("profiles of different lengths cannot be compared");
    }
    double dot = 0.0;
    for (size_t i = 0; i < ac.size(); ++i) dot += ac[i] * bc[i];
    // For {1, 0.5} and {0.5, 1} the centred vectors are (1, 0) and (0, 1): the cosine is 0, the
    // angle pi/2 and the result 0.5.
    double cosine = dot / (norm_a * norm_b);
    // Rounding can push the cosine just past 1, where acos gives NaN.
    if (!std::isnan(cosine)) cosine = std::clamp(cosine, -1.0, 1.0);
    return 1 - std::acos(cosine) / M_PI;
}

SimilarityGrade sim_final(double sim_perc) {
    double p = sim_perc;
    if (!std::isnan(p)) p = std::clamp(p, 0.0, 100.0);
    const char* label = "Very low";
    const char* bar = "▱▱▱▱";
    // The grade follows the unrounded value, so 94.6 is "High" although the text shows 95%.
    if (p >= 95) {
        label = "Very high";
        bar = "▰▰▰▰";
    } else if (p >= 80) {
        label = "High";
        bar = "▰▰▰▱";
    } else if (p >= 60) {
        label = "Moderate";
        bar = "▰▰▱▱";
    } else if (p >= 20) {
        label = "Low";
        bar = "▰▱▱▱";
    }
    // NaN fails every comparison above and must stop here, because converting it to an integer is
    // undefined.
    if (std::isnan(p)) throw py::value_error("cannot convert float NaN to integer");
    // Halfway cases go to the even neighbour (the default rounding mode).
    const long long whole = static_cast<long long>(std::nearbyint(p));
    return {std::string(bar) + " (" + label + ", " + std::to_string(whole) + "%)", label};
}

py::object angular_similarity_py(py::object a, py::object b, py::object default0) {
    py::object np = G("np");
    a = np.attr("asarray")(a);
    b = np.attr("asarray")(b);
    py::object a_c = (a - py::float_(0.5)) * py::int_(2);
    py::object b_c = (b - py::float_(0.5)) * py::int_(2);
    py::object norm = np.attr("linalg").attr("norm");
    py::object norm_a = norm(a_c);
    py::object norm_b = norm(b_c);
    py::float_ threshold(kDegenerateNorm);
    if (py::bool_(norm_a < threshold) || py::bool_(norm_b < threshold)) {
        return py::float_(py::bool_(default0) ? 0.0 : 0.5);
    }
    // Length mismatches are left to np.dot, which raises its own ValueError.
    py::object cosine = np.attr("clip")(np.attr("dot")(a_c, b_c) / (norm_a * norm_b), -1, 1);
    return py::int_(1) - np.attr("arccos")(cosine) / np.attr("pi");
}

py::tuple sim_final_py(py::object sim_perc) {
    const SimilarityGrade g = sim_final(py::float_(sim_perc).cast<double>());
    return py::make_tuple(g.text, g.label);
}

void define_similarity_methods(py::dict ns) {
    ns["_angular_similarity"] = py::staticmethod(py::cpp_function(
        angular_similarity_py, py::name("_angular_similarity"), py::arg("a"), py::arg("b"),
        py::arg("default0") = false,
        py::doc(function_doc("_angular_similarity", "a, b, default0=False",
                             "How alike two min-max scaled profiles are, from 0 (mirror "
                             "images) to 1 (same direction about the midpoint 0.5).")
                    .c_str())));
    ns["_sim_final"] = py::staticmethod(py::cpp_function(
        sim_final_py, py::name("_sim_final"), py::arg("sim_perc"),
        py::doc(function_doc("_sim_final", "sim_perc",
                             "The gauge text and label of a similarity percentage.")
                    .c_str())));
}

}  // namespace moltra
