/*
 * Scores held-out predictions, measures tree depth and creates the NaN-filled matrices in which
 * unscored cells stay recognisable. The C++ functions serve the fold loops directly, and
 * define_fold_utility_methods offers the same work as estimator methods, adding the input
 * conversion and length check that Python arguments need.
 */
#include "depth_selection/fold_utils.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <stdexcept>

#include "module/classes.hpp"

namespace moltra {

namespace {

// One- or two-dimensional targets/predictions (arrays, Series, one-column tables) as a flat
// float vector; values pair by position.
py::array_t<double> flat_values(py::object v) {
    py::object np = G("np");
    // One-dimensional input goes straight to asarray. Input with more dimensions is flattened, and
    // an object without a working flatten, such as a pandas table, is flattened through its
    // `values` array.
    if (py::len(np.attr("shape")(v)) > 1) {
        try {
            v = v.attr("flatten")();
        } catch (py::error_already_set&) {
            v = v.attr("values").attr("flatten")();
        }
    }
    return py::array_t<double, py::array::c_style | py::array::forcecast>(np.attr("asarray")(v));
}

}  // namespace

double fold_score(const Eigen::Ref<const Eigen::VectorXd>& truey,
                  const Eigen::Ref<const Eigen::VectorXd>& estimatedy) {
    const double sse = (truey - estimatedy).squaredNorm();
    // Targets (1, 2, 3) with predictions (1, 2, 4) score 1 / 2 = 0.5, and predicting the mean
    // scores 1. An empty fold gives NaN. A single row has zero SST and passes the check below, so
    // it gives infinity, or NaN for an exact prediction.
    const double ybar = truey.size() ? truey.mean() : std::numeric_limits<double>::quiet_NaN();
    const double sst = (truey.array() - ybar).square().sum();
    if (sst == 0.0 && truey.size() > 1) throw std::invalid_argument("Constant y vector");
    return sse / sst;
}

int tree_depth(py::handle node) {
    py::object left = node.attr("left"), right = node.attr("right");
    if (left.is_none() && right.is_none()) return 0;
    // A missing child counts as depth 0, so a node with one leaf child has depth 1.
    int dl = left.is_none() ? 0 : tree_depth(left);
    int dr = right.is_none() ? 0 : tree_depth(right);
    return 1 + std::max(dl, dr);
}

py::array nan_matrix(long n, long p) {
    py::array_t<double> out({n, p});
    double* d = out.mutable_data();
    std::fill(d, d + n * p, std::numeric_limits<double>::quiet_NaN());
    return out;
}

void define_fold_utility_methods(py::dict ns) {
    def_method(
        ns, "_cv_score",
        [](py::object, py::object truey, py::object estimatedy) {
            auto t = flat_values(truey);
            auto e = flat_values(estimatedy);
            // fold_score subtracts the vectors element by element and needs equal lengths, so this
            // check comes first.
            if (t.size() != e.size()) {
                throw py::value_error("truey and estimatedy differ in length (" +
                                      std::to_string(t.size()) + " and " +
                                      std::to_string(e.size()) + ")");
            }
            // The maps view the memory of t and e without copying, so both arrays must outlive
            // them.
            Eigen::Map<const Eigen::VectorXd> tm(t.data(), t.size()), em(e.data(), e.size());
            try {
                return fold_score(tm, em);
            } catch (const std::invalid_argument& err) {
                throw py::value_error(err.what());
            }
        },
        method_doc("_cv_score", "truey, estimatedy",
                   "Fold score: SSE of the predictions over the SST of the targets."),
        py::arg("truey"), py::arg("estimatedy"));
    def_method(
        ns, "_get_tree_depth",
        [](py::object self, py::object node) {
            return tree_depth(node.is_none() ? self.attr("root") : node);
        },
        method_doc("_get_tree_depth", "node=None", "Depth of the tree below node (root by default)."),
        py::arg("node") = py::none());
    def_method(
        ns, "_nanMatrix", [](py::object, long n, long p) { return nan_matrix(n, p); },
        method_doc("_nanMatrix", "n, p", "An (n, p) float array of NaN."), py::arg("n"),
        py::arg("p"));
}

}  // namespace moltra
