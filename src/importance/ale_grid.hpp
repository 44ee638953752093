// The grid of accumulated-local-effect curves drawn by the importance report.
#pragma once

#include <string>

#include "module/pyenv.hpp"

namespace moltra {

// Chooses the features from `ALE_plot` ("auto" or a list of positions), draws one panel per
// feature, saves the grid as "ALE_plot_" + stamp + ".png" and shows it. Nothing happens when
// the choice is empty. A large grid shows a progress bar while it is computed and saved.
void draw_ale_grid(py::object self, py::object ALE_plot, py::object data_train,
                   py::object rel_importance, const std::string& kind_, py::object filename);

}  // namespace moltra
