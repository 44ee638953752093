// SHAP explanations that depend on nothing but the model and the row. With more than a handful
// of features the library samples feature orderings from NumPy's global random stream; every
// explanation here draws from the same seeded stream, so that a row gets the same contributions
// in every report, mode and call, whichever rows were explained before it.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// The reports explain a tree over p features with SHAP only while 2p + 1 <= 500; beyond that
// they say instead that the number of features exceeds 250 (kShapTooManyFeatures).
constexpr long kShapInputLimit = 500;
inline bool shap_can_explain(long p) { return 2 * p + 1 <= kShapInputLimit; }
constexpr const char* kShapTooManyFeatures =
    "exceeds 250, more than what SHAP explainer can handle.";

// The library's explainer of `model` over the background table `background`, its algorithm
// and budget left to the library.
py::object shap_explainer(py::handle model, py::handle background);

// `explainer` applied to the table `rows` (one row as a rule), without its progress bar.
py::object shap_explain(py::handle explainer, py::handle rows);

}  // namespace moltra
