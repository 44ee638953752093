// The comparison report's charts, bound as estimator methods.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// Footnote of a profile chart showing `n_shown` of `p_root` features; `prefix` is "" for the
// static chart and "Note: " for the interactive one.
std::string profile_chart_footnote(long n_shown, py::handle p_root, double explained_diff,
                                   const std::string& prefix);

// True when a module named "streamlit" is loaded: interactive charts are then handed back.
bool streamlit_present();

// Adds _plot_radar and _plot_radar_plotly to the estimator's class namespace.
void define_radar_methods(py::dict ns);

// Adds _plot_profile_comparison.
void define_profile_chart_method(py::dict ns);

// Score of a circular arrangement of two profiles' values: (larger mean circular jump, larger
// largest circular jump); lower is smoother.
std::pair<double, double> circular_score(const std::vector<double>& v1,
                                         const std::vector<double>& v2);
// The lexicographically first arrangement of lowest score (exhaustive: for few features).
std::vector<long> best_circular_order(const std::vector<double>& v1,
                                      const std::vector<double>& v2);
// Nearest-neighbour arrangement starting at the largest mean value.
std::vector<long> greedy_circular_order(const std::vector<double>& v1,
                                        const std::vector<double>& v2);

// Adds _plot_feature_differences_bar.
void define_bar_chart_method(py::dict ns);

// Adds _plot_dumbbell.
void define_dumbbell_method(py::dict ns);

// Adds _plot_pred_contribution_pies and _plot_pred_contribution_pies_plotly.
void define_pie_methods(py::dict ns);

}  // namespace moltra
