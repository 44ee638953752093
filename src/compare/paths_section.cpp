// Decision paths and leaf coefficients of the detailed comparison report.
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "compare/compare_sections.hpp"
#include "module/file_names.hpp"
#include "module/own_figure.hpp"
#include "prediction/paths.hpp"

namespace moltra {

namespace {

// One condition per pair of feature and direction code, that of its deepest split; ordered by
// feature position, then by direction code (byte order of the codes: ">", "NA", "NA>", "NA≤",
// "≤").
std::vector<std::string> relevant_conditions(const RootToLeafPath& path) {
    const size_t n = path.feature_indices.size();
    if (n <= 1) return path.conditions;
    std::map<long, std::map<std::string, size_t>> deepest;
    for (size_t i = 0; i < n; ++i) deepest[path.feature_indices[i]][path.directions[i]] = i;
    std::vector<std::string> out;
    for (const auto& [feature, by_code] : deepest) {
        for (const auto& [code, pos] : by_code) out.push_back(path.conditions[pos]);
    }
    return out;
}

std::string joined(const std::vector<std::string>& conds) {
    std::string out;
    const size_t k = conds.size();
    for (size_t i = 0; i < k; ++i) {
        if (i > 0) out += (i + 1 == k) ? " and " : ", ";
        out += conds[i];
    }
    return out;
}

void print_no_newline(const std::string& s) {
    py::print(py::str(s), py::arg("end") = "");
}

// Prints one profile's path sentence, draws the tree with that path marked and clears the marks
// (also when the drawing fails).
void one_path(CompareState& c, py::object x, const std::string& opening, py::handle leaf,
              bool reverse, bool blank_before, const std::string& prefix) {
    MarkedPath marked(c.self, x, c.colnamesX, c.X_train_copy, c.X_encoded, c.rnd);
    std::vector<std::string> conds = relevant_conditions(marked.path());
    if (reverse) std::reverse(conds.begin(), conds.end());
    if (!conds.empty()) {
        if (blank_before) print_line("");
        print_line(opening + joined(conds) + " (Node ID: " +
                   py::str(leaf).cast<std::string>() + ").");
    }
    // The date is read when the drawing is made.
    const std::string name = prefix + figure_stamp(c.filename);
    {
        OwnFigure own;  // the drawing lands on the current figure
        c.self.attr("plot_tree")(name, py::arg("indiv") = true);
    }
    marked.reset();
}

}  // namespace

void paths_and_coefficients_section(CompareState& c) {
    if (c.mode != "detailed") return;
    if (py::cast<long>(c.self.attr("tree_depth")) > 0) {
        print_line("");
        print_line("🔸 Root-to-Leaf Path");
        print_line("-------------------");
        if (c.same_leaf) {
            one_path(c, c.x1_encoded, "Both profiles fall into a group with ", c.leaf_x1, false,
                     false, "Root-to-Leaf_path_x1_x2_");
        } else {
            one_path(c, c.x1_encoded, "The first profile falls into a group with ", c.leaf_x1,
                     false, false, "Root-to-Leaf_path_x1_");
            one_path(c, c.x2_encoded, "On the other hand, the second profile falls into a group with ",
                     c.leaf_x2, true, true, "Root-to-Leaf_path_x2_");
        }
    }
    print_line("");
    print_line("🔸 Model Coefficients");
    print_no_newline("--------------------");
    py::object leaves;
    if (c.same_leaf) {
        leaves = c.leaf_x1;
    } else {
        py::list both;
        both.append(c.leaf_x1);
        both.append(c.leaf_x2);
        leaves = both;
    }
    c.self.attr("show_leaf_coefficients")(leaves);
}

}  // namespace moltra
