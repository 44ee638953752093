#include "module/own_figure.hpp"

namespace moltra {

OwnFigure::OwnFigure() {
    py::object plt = G("plt");
    // gcf() would open a figure when there is none.
    previous_ = py::len(plt.attr("get_fignums")()) > 0 ? plt.attr("gcf")().attr("number")
                                                       : py::object(py::none());
    interactive_ = plt.attr("isinteractive")().cast<bool>();
    figure_ = plt.attr("figure")();
}

OwnFigure::~OwnFigure() {
    try {
        py::object plt = G("plt");
        plt.attr("close")(figure_);
        if (!previous_.is_none() && py::list(plt.attr("get_fignums")()).contains(previous_))
            plt.attr("figure")(previous_);
        if (plt.attr("isinteractive")().cast<bool>() != interactive_)
            plt.attr(interactive_ ? "ion" : "ioff")();
    } catch (py::error_already_set&) {
        // Nothing to restore into: the figure state is pyplot's, and the call's own error (if
        // any) is the one to report.
    }
}

}  // namespace moltra
