// Marginal importance: each feature's absolute correlation with the training target, as a
// share of the total over all features.
#pragma once

#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// The one-column table "Importance" indexed by the feature names, sorted from the largest
// share down and rounded to `rnd` decimals (handed to DataFrame.round as given). Pearson's
// correlation for a depth-0 model, Kendall's tau-b for a tree. With `plot` the bar chart of the
// ten largest shares is shown (never saved). Reads only the training state of `self`.
py::object marginal_importance(py::handle self, bool plot, py::handle rnd);

// The same table, and the column position of each of its rows: names alone do not tell
// two training columns of the same name apart.
py::object marginal_importance(py::handle self, bool plot, py::handle rnd,
                               std::vector<Py_ssize_t>& positions);

}  // namespace moltra
