// The comparison report's charts, bound as estimator methods.
#pragma once

#include <string>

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

}  // namespace moltra
