#include <pybind11/numpy.h>

#include <algorithm>
#include <map>
#include <set>

#include "explain/explain_context.hpp"
#include "module/own_figure.hpp"
#include "prediction/paths.hpp"

namespace moltra {

namespace {

// One condition per feature and direction: the deepest split of each, features by descending
// index, a feature's directions by descending code.
std::vector<std::string> printed_conditions(const RootToLeafPath& path) {
    const size_t n = path.feature_indices.size();
    if (n <= 1) return path.conditions;
    // feature -> code -> last position; std::string orders by byte, which for UTF-8 is the
    // order of the characters' codes.
    std::map<long, std::map<std::string, size_t>> deepest;
    for (size_t i = 0; i < n; ++i) deepest[path.feature_indices[i]][path.directions[i]] = i;
    std::vector<size_t> relevant_ix;
    for (const auto& [feature, codes] : deepest)
        for (const auto& [code, pos] : codes) relevant_ix.push_back(pos);
    std::vector<std::string> out;
    for (auto it = relevant_ix.rbegin(); it != relevant_ix.rend(); ++it)
        out.push_back(path.conditions[*it]);
    return out;
}

}  // namespace

void explain_decision_path(ExplainContext& ctx) {
    const bool printing = !ctx.summary();
    if (printing) print_heading("🔹 How Your Prediction Was Made");
    if (ctx.tree_depth <= 0) {
        if (printing)
            print_line("The table below shows how key factors contributed to your prediction.");
        return;
    }
    if (printing) {
        print_line("This section explains the model's logic: your profile followed a path "
                   "through the decision tree, landing in a group where certain key factors "
                   "influenced the prediction.");
    }

    // The guard clears the marks even when the drawing fails.
    MarkedPath marked(ctx.self, ctx.x_encoded, ctx.colnamesX, ctx.X_train_copy, ctx.X_encoded,
                      ctx.rnd);
    ctx.printout_list = printed_conditions(marked.path());
    if (printing) {
        const std::string name = "Root-to-Leaf_path_" + figure_stamp(ctx.filename);
        {
            OwnFigure own;  // the drawing lands on the current figure
            ctx.self.attr("plot_tree")(name, py::arg("indiv") = true);
        }
        // Only now is the file there to be spoken of (the drawing fails without Graphviz).
        print_line("The 'root-to-leaf' plot illustrating this path has been conveniently "
                   "saved to your device.");
        const size_t n = ctx.printout_list.size();
        if (n > 0) {
            std::string sentence = "Your profile falls into a group with ";
            for (size_t i = 0; i < n; ++i) {
                sentence += ctx.printout_list[i];
                sentence += i + 1 == n ? "." : (i + 2 == n ? " and " : ", ");
            }
            print_line("");
            print_text(sentence);  // the next section's text continues this line
        }
    }
    ctx.curr_node = marked.reset();
}

}  // namespace moltra
