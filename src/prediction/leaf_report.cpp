// The coefficient tables of chosen terminal nodes, left to right, with the encoding tables of
// the categorical columns each model uses.
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "core/helpers.hpp"
#include "core/model_report.hpp"
#include "module/classes.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

// Prints as it goes, reading what it shows from the node. A leaf without usable columns returns
// before X_node or any coefficient is touched; otherwise the node's rows are rebuilt, the matching
// coefficients are picked, and both go to make_coef_summary_table.
void report_leaf(py::object self, py::handle node, bool enc_table, int rnd) {
    py::object np = G("np");
    print_line("");
    print_line("Terminal Node ID: " + str_text(node.attr("node_id")));
    py::object nc_ix = np.attr("asarray")(node.attr("nc_ix"), py::arg("dtype") = "int64");
    // An empty nc_ix leaves nothing to tabulate, so the rounded ybar is the whole report and the
    // encoding tables are skipped as well.
    if (py::len(nc_ix) == 0) {
        print_line("All columns have constant values. Fitting just a constant (average response "
                   "in leaf).");
        print_line("Predicted constant: " + str_text(np.attr("round")(node.attr("ybar"), rnd)));
        return;
    }
    // Missing values are filled before the columns are cut out. Column k of X_nc then belongs to
    // feature nc_ix[k]: with nc_ix = [0, 3], X_nc has two columns and the second is feature 3.
    py::object X = np.attr("asarray")(self.attr("_fill_NAs")(node.attr("X_node")));
    py::object X_nc = X.attr("__getitem__")(
        py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), nc_ix));
    py::object betas;
    if (estimator_word(self, "scaling") != "none") {
        print_line("Showing destandardized regression coefficients");
        betas = node.attr("betas_orig");
    } else {
        betas = node.attr("betas");
    }
    CoefSummary s = make_coef_summary_table(self, nc_ix, X_nc, feature_name_list(self), betas,
                                            node, rnd, true);
    if (enc_table && !py::getattr(self, "catvar", py::none()).is_none() && s.num_catvars > 0) {
        print_encoding_tables(self, s.colnamesX_nz);
    }
}

// Works in two passes: the first collects the node identifiers and checks the selection against
// them, the second prints. One unknown identifier among valid ones therefore raises before any
// line is printed.
void show_leaf_coefficients(py::object self, py::object leaves, py::object enc_table, int rnd) {
    require_fitted_estimator(self);
    py::object selection = leaves;
    if (py::isinstance<py::str>(leaves) && str_text(leaves) == "all") {
        selection = self.attr("leafIDs");
    } else if (py::isinstance<py::int_>(leaves)) {
        // A lone number is wrapped so that the check below and the membership test of the second
        // walk can both treat it as a sequence.
        py::list one;
        one.append(leaves);
        selection = one;
    }
    // An identifier that no node bears would print nothing: name the terminal nodes there are.
    // (An internal node's identifier selects nothing, as "all" of its terminal nodes do not
    // include it.)
    py::set node_ids;
    // A missing root becomes None, which the loop skips just as it skips the children of a leaf.
    std::vector<py::object> walk{py::getattr(self, "root", py::none())};
    while (!walk.empty()) {
        py::object node = walk.back();
        walk.pop_back();
        if (node.is_none()) continue;
        node_ids.add(node.attr("node_id"));
        walk.push_back(node.attr("left"));
        walk.push_back(node.attr("right"));
    }
    std::vector<std::string> unknown;
    // repr keeps text and numbers apart in the message: the string '3' is shown with its quotes,
    // the number 3 without.
    for (py::handle id : selection) {
        if (!node_ids.contains(id)) unknown.push_back(py::repr(id).cast<std::string>());
    }
    if (!unknown.empty()) {
        std::string named;
        for (size_t i = 0; i < unknown.size(); ++i) named += (i ? ", " : "") + unknown[i];
        throw py::value_error(std::string("No node of this model has the identifier") +
                              (unknown.size() == 1 ? " " : "s ") + named +
                              "; its terminal nodes are " +
                              py::repr(py::list(self.attr("leafIDs"))).cast<std::string>() + ".");
    }
    const bool with_tables = truthy(enc_table);
    // In-order walk: terminal nodes come left to right, each reported once.
    std::vector<py::object> stack;
    // The stack holds the ancestors whose left side is being walked. For a root 0 with leaves 1
    // and 2, 0 and 1 are pushed, 1 is popped and reported, then 0 is popped and the walk moves
    // right to 2.
    py::object current = py::getattr(self, "root", py::none());
    while (!stack.empty() || !current.is_none()) {
        if (!current.is_none()) {
            stack.push_back(current);
            current = current.attr("left");
            continue;
        }
        py::object node = stack.back();
        stack.pop_back();
        if (node.attr("left").is_none() && node.attr("right").is_none()) {
            // The loop runs over nodes, so an identifier listed twice still prints once. A
            // comparison that fails returns -1 with the Python error already set, which the next
            // line passes on.
            const int r = PySequence_Contains(selection.ptr(), node.attr("node_id").ptr());
            if (r < 0) throw py::error_already_set();
            if (r == 1) report_leaf(self, node, with_tables, rnd);
        }
        // For a leaf this is None, so the next turn pops the nearest ancestor whose right side is
        // still to be walked.
        current = node.attr("right");
    }
}

}  // namespace

void define_leaf_report_methods(py::dict ns) {
    def_method(ns, "show_leaf_coefficients",
               [](py::object self, py::object leaves, py::object enc_table, py::object rnd) {
                   check_arguments("ZEZAVUvezizaru.show_leaf_coefficients",
                                   {{"leaves", leaves}, {"enc_table", enc_table}, {"rnd", rnd}});
                   show_leaf_coefficients(self, leaves, enc_table, whole_value(rnd));
               },
               documented("ZEZAVUvezizaru.show_leaf_coefficients"),
               py::arg("leaves") = py::str("all"), py::arg("enc_table") = py::bool_(true),
               py::arg("rnd") = 2);
}

}  // namespace moltra
