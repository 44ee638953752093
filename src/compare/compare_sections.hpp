// Sections of the comparison report that live outside compare.cpp; each reads and sets the
// working values of the one call in `CompareState`.
#pragma once

#include "compare/compare_state.hpp"

namespace moltra {

// The features that differ most on the root model's scale, their chart and a summing-up line.
void differences_section(CompareState& c);

// SHAP values of both profiles with one explainer over the training table; sets shap_mode.
void compute_shap(CompareState& c);

// Each profile's top SHAP factors, the paired pies (outside summary mode) and the ranking
// sentence; computes the SHAP values when the contributions came from a shared node.
void drivers_section(CompareState& c);

// Detailed mode: the root-to-leaf path sentences with their drawings, then the coefficient
// report of the terminal node(s) reached.
void paths_and_coefficients_section(CompareState& c);

// Detailed mode: the effect bar chart and both SHAP waterfalls.
void graphical_summaries_section(CompareState& c);

}  // namespace moltra
