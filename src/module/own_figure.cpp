/*
 * Gives a report a pyplot figure of its own, displays it, and checks beforehand that a notebook
 * has what interactive charts need. The constructor reads pyplot's state before it opens the
 * figure; the destructor closes that figure first and then puts the state back. Display and
 * library check both go by the name of the back end.
 */
#include "module/own_figure.hpp"

#include <cctype>
#include <string>

namespace moltra {

namespace {

bool notebook_backend() {
    std::string backend = py::str(G("mpl").attr("get_backend")()).cast<std::string>();
    // Lower case makes the searches below independent of the name's case. tolower is undefined for
    // a negative char, hence the unsigned cast.
    for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return backend.find("inline") != std::string::npos ||
           backend.find("ipykernel") != std::string::npos;
}

}  // namespace

void show_figure(py::handle fig) {
    if (notebook_backend()) {
        py::module_::import("IPython.display").attr("display")(fig);
    } else {
        G("plt").attr("show")();
    }
}

void require_notebook_libraries(const char* who) {
    if (!notebook_backend()) return;
    struct Needed {
        const char* module;
        const char* package;
        const char* shown_as;
    };
    static const Needed needed[] = {{"plotly.graph_objects", "plotly", "Plotly"},
                                    {"plotly.subplots", "plotly", "Plotly"},
                                    {"IPython.display", "ipython", "IPython"}};
    py::object importlib = py::module_::import("importlib");
    for (const auto& n : needed) {
        try {
            importlib.attr("import_module")(n.module);
        } catch (py::error_already_set& e) {
            // ModuleNotFoundError derives from ImportError, so one test covers both; an error of
            // another type raised during the import passes on unchanged.
            if (!e.matches(PyExc_ImportError)) throw;
            const std::string message =
                std::string(who) + "() in a notebook shows interactive charts, which need " +
                n.shown_as + ", and " + n.shown_as +
                " is not installed. Install the notebook extra: pip install \"moltra[notebook]\" "
                "(or the package alone: pip install " + n.package + ").";
            PyErr_SetString(PyExc_ModuleNotFoundError, message.c_str());
            throw py::error_already_set();
        }
    }
}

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
        // The caller's figure may have been closed meanwhile, and figure() with an unknown number
        // would open an empty one, so the number is looked up first.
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
