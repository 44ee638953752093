// Depth selection methods of the estimator: in-place pruning and standard cross-validation.
#include "depth_selection/pruning.hpp"
#include "depth_selection/standard_cv.hpp"
#include "module/classes.hpp"

namespace moltra {

// Each lambda forwards its Python arguments to a C++ function and adds no numeric work of its own.
// The py::arg names are what Python callers use as keywords, so renaming one changes the
// interface, and their order must follow the lambda's parameters.
void define_depth_selection_methods(py::dict ns) {
    def_method(
        ns, "_make_smaller_tree",
        [](py::object self, py::object tree, long target_depth) {
            make_smaller_tree(self, tree, target_depth);
        },
        method_doc("_make_smaller_tree", "tree, target_depth",
                   "Prune the tree in place: nodes at target_depth become model nodes fitted "
                   "on their own rows."),
        py::arg("tree"), py::arg("target_depth"));
    // Every argument is required here, unlike `_CV`, which supplies its own defaults for the fold
    // count, the depths and the standard-error multiplier.
    def_method(
        ns, "_CV_result",
        [](py::object self, long n_folds, long num_depths, py::object fold_set,
           py::object trunc_list, py::object X, py::object y, long p, py::object depth_list) {
            return cv_result(self, n_folds, num_depths, fold_set, trunc_list, X, y, p,
                             depth_list);
        },
        method_doc("_CV_result", "n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list",
                   "Fold scores (SSE/SST of each held-out fold) per fold and candidate depth."),
        py::arg("n_folds"), py::arg("num_depths"), py::arg("fold_set"), py::arg("trunc_list"),
        py::arg("X"), py::arg("y"), py::arg("p"), py::arg("depth_list"));
    def_method(
        ns, "_CV",
        [](py::object self, py::object dataset, py::object trunc_list, py::object n_folds,
           py::object depth_list, py::object seDepth) {
            // None stands for the documented default [0, 1, 2, 3]. The list is built anew for each
            // such call, because a list held as the default argument would be shared, and a change
            // made to it during one call would show up in the next.
            if (depth_list.is_none()) {
                py::list standard;
                for (int d = 0; d < 4; ++d) standard.append(d);
                depth_list = standard;
            }
            return standard_cv(self, dataset, trunc_list, n_folds, depth_list, seDepth);
        },
        method_doc("_CV", "dataset, trunc_list, n_folds=5, depth_list=[0, 1, 2, 3], seDepth=0.25",
                   "Choose the tree depth by standard cross-validation."),
        py::arg("dataset"), py::arg("trunc_list"), py::arg("n_folds") = 5,
        py::arg("depth_list") = py::none(), py::arg("seDepth") = 0.25);
}

}  // namespace moltra
