// How alike two profiles are, for the comparison report: the angular similarity of two
// min-max scaled profiles and its graded label with a four-cell gauge.
#pragma once

#include <string>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// 1 - angle / pi between (a - 0.5) * 2 and (b - 0.5) * 2: 1 for the same direction, 0.5 at
// right angles, 0 for mirror images. A pair with a (near) zero centred vector gives 0.0 when
// `default0`, else 0.5. NaN or infinite entries give NaN. Vectors of different lengths that
// are not degenerate raise std::invalid_argument.
double angular_similarity(const std::vector<double>& a, const std::vector<double>& b,
                          bool default0 = false);

struct SimilarityGrade {
    std::string text;   // e.g. "▰▰▰▱ (High, 87%)"
    std::string label;  // "Very high", "High", "Moderate", "Low" or "Very low"
};

// Grade of a similarity percentage (clipped to [0, 100]); ValueError for NaN.
SimilarityGrade sim_final(double sim_perc);

// Python forms with NumPy's semantics, for scripts and tests: _angular_similarity(a, b,
// default0=False) and _sim_final(sim_perc) as static methods of the estimator.
py::object angular_similarity_py(py::object a, py::object b, py::object default0);
py::tuple sim_final_py(py::object sim_perc);

// Adds the two static methods to the estimator's class namespace.
void define_similarity_methods(py::dict ns);

}  // namespace moltra
