// A figure that a report opens for itself, so that drawing helpers which draw on pyplot's
// current figure (shap's waterfall, the tree drawing) never draw on one of the caller's.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// While it lives, a new figure is pyplot's current figure. On leaving (also by an exception)
// that figure is closed, and the figure that was current before and pyplot's interactive mode
// are as the caller had them.
class OwnFigure {
public:
    OwnFigure();
    ~OwnFigure();
    OwnFigure(const OwnFigure&) = delete;
    OwnFigure& operator=(const OwnFigure&) = delete;

    py::object figure() const { return figure_; }

private:
    py::object figure_;
    py::object previous_;  // number of the caller's current figure, or None
    bool interactive_ = false;
};

// Shows the report's own figure `fig`, and no other. Under a notebook's inline back end pyplot's
// show() displays every open figure and then closes them all, the caller's too; the notebook's
// display of the one figure leaves the others open. Elsewhere pyplot's show() closes nothing.
// The caller closes `fig` afterwards.
void show_figure(py::handle fig);

// In a notebook the reports draw interactive charts as well: ModuleNotFoundError, naming what to
// install, when Plotly or IPython is missing there. Called before a report prints anything, so
// that it never stops halfway. `who` names the report ("explain").
void require_notebook_libraries(const char* who);

}  // namespace moltra
