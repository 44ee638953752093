// The steps of the split search as estimator methods: the distinct values of a sorted column,
// the thinning rule, the three least-squares fits of one candidate with the SSE reduction and
// the children's R², and the recording of a better candidate. They run the kernels the search
// itself runs (split_block_kernel, SplitRules::thins), so their results are the search's.
#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/helpers.hpp"
#include "core/preprocessing.hpp"
#include "core/split_block_kernel.hpp"
#include "core/split_search.hpp"
#include "module/arrays.hpp"
#include "module/classes.hpp"
#include "solvers/turbosolve.hpp"

namespace moltra {

namespace {

// The missingness split's threshold as Python sees it: an integer.
long missing_split_threshold() { return static_cast<long>(kMissingSplitThreshold); }

// Copies the values into a new NumPy array, so the result stays valid after the fit that holds the
// vector has gone out of scope.
py::array_t<double> to_array(const Eigen::VectorXd& v) {
    py::array_t<double> out(v.size());
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

// The check on the column count means that shape(1) - 1, the number of features, is never
// negative. A table with only a target column or with no rows passes.
CArray table_of(py::handle h, const char* what) {
    CArray a = as_double_array(h);
    if (a.ndim() != 2 || a.shape(1) < 1) {
        throw py::value_error(std::string(what) +
                              " must be a table of feature columns and the target last");
    }
    return a;
}

// Flattens its input, so a list, a row and an n x 1 column all become the same vector of n values.
CArray vector_of(py::handle h) {
    return as_double_array(G("np").attr("ravel")(G("np").attr("asarray")(h)));
}

// A view and not a copy: the array passed in must outlive the map.
ConstVecMap vec(const CArray& a) { return ConstVecMap(a.data(), a.size()); }

// The list is handed on as given; nothing here sorts it or checks its order.
py::object get_unique_values(py::object /*self*/, py::object sorted_list) {
    CArray v = vector_of(sorted_list);
    const std::vector<double> u = split_unique_values(v.data(), static_cast<long>(v.size()));
    py::array_t<double> out(static_cast<py::ssize_t>(u.size()));
    std::copy(u.begin(), u.end(), out.mutable_data());
    return out;
}

// The rules are built from the estimator's own settings at each call, so a changed setting takes
// effect at once.
bool should_skip(py::object self, long num_unique_vals, long num_features, bool inCV,
                 int curr_depth) {
    return split_depth_options(self, inCV, curr_depth)
        .rules.thins(num_unique_vals, num_features, inCV, curr_depth);
}

// The floor of a child's total sum of squares on this estimator's training target.
double sst_floor_of(py::handle self) { return target_square_floor(self, kSplitSSTFloor); }

// Works from given predictions and fits nothing. Example: y = 0, 2, 8, 10 predicted as 5 has SSE
// 68; children 0, 2 predicted as 1 and 8, 10 predicted as 9 have SSE 2 each, so the reduction is
// 64. The left child's squares about the parent's mean 5 sum to 34, giving R² = 1 - 2/34, about
// 0.94; about its own mean they would sum to 2 and give 0.
py::tuple sse_reduction_method(py::object self, py::object y_parent, py::object yhat_parent,
                               py::object y_l_child, py::object yhat_l_child,
                               py::object y_r_child, py::object yhat_r_child) {
    const CArray y = vector_of(y_parent), yh = vector_of(yhat_parent), yl = vector_of(y_l_child),
                 yhl = vector_of(yhat_l_child), yr = vector_of(y_r_child),
                 yhr = vector_of(yhat_r_child);
    // Only each target and its own predictions are compared; that the children together make up
    // the parent is left to the caller.
    if (y.size() != yh.size() || yl.size() != yhl.size() || yr.size() != yhr.size()) {
        throw py::value_error("each target needs one prediction per value");
    }
    // Each child's R² from its total sum of squares about the parent's target mean, as the
    // search scores a candidate.
    double centre = y.size() ? vec(y).mean() : 0.0;
    // A missing or infinite target makes the mean non-finite, and that centre would spoil the R²
    // of both children, even of one whose own values are finite.
    if (!std::isfinite(centre)) centre = 0.0;
    const double sse = block_sse(vec(y), vec(yh)), sse_l = block_sse(vec(yl), vec(yhl)),
                 sse_r = block_sse(vec(yr), vec(yhr));
    const double floor = sst_floor_of(self);
    return py::make_tuple(sse - (sse_l + sse_r), 1.0 - sse_l / block_sst(vec(yl), centre, floor),
                          1.0 - sse_r / block_sst(vec(yr), centre, floor));
}

// The fits of a parent and its two children as the search makes them: every block on the
// parent's standardised non-constant columns, with the parent's target mean and ridge.
py::tuple sse_reduction_wrapper(py::object self, py::object dataset, py::object dataset_left,
                                py::object dataset_right) {
    const CArray parent = table_of(dataset, "dataset");
    const CArray left = table_of(dataset_left, "dataset_left");
    const CArray right = table_of(dataset_right, "dataset_right");
    const py::ssize_t p = parent.shape(1) - 1;
    // The maps below read p values per row from each table, so a table of another width would be
    // read out of step with its rows.
    if (left.shape(1) != p + 1 || right.shape(1) != p + 1) {
        throw py::value_error("the three data sets must have the same columns");
    }
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object features = py::slice(py::none(), py::int_(-1), py::none());
    // Puts the filled features into the caller's array and returns the target as an owned vector;
    // the copy is needed because y is local and vec only views it.
    auto split = [&](const CArray& ds, CArray& X) {
        // Only the features are filled; missing targets stay as they are.
        X = as_double_array(fill_nas(self, py::object(ds)[py::make_tuple(all, features)]));
        const CArray y = as_double_array(py::object(ds)[py::make_tuple(all, py::int_(-1))]);
        return Eigen::VectorXd(vec(y));
    };
    // These arrays own the memory that the maps below view, so they have to live until the last
    // fit is done.
    CArray X, X_left, X_right;
    const Eigen::VectorXd y = split(parent, X), y_left = split(left, X_left),
                          y_right = split(right, X_right);
    const ConstRowMap Xp(X.data(), X.shape(0), p);
    RowMatrix Z;
    // Fills Z with the parent's standardised columns and ns with the scaling behind them. The
    // children reuse ns, so a column constant in the parent is left out of their fits too.
    const NodeScaling ns = scale_node(
        static_cast<long>(Xp.rows()), static_cast<long>(p),
        [&](long r, long j) { return Xp(r, j); }, Z);
    double cy = y.size() ? y.mean() : 0.0;
    if (!std::isfinite(cy)) cy = 0.0;
    // One clipping range serves all three fits, which keeps their errors comparable.
    const double lo = self.attr("YLB_root0").cast<double>();
    const double hi = self.attr("YUB_root0").cast<double>();
    // Standardises a child with the parent's centres and scales, not its own, before fitting it.
    auto child = [&](const CArray& Xc, const Eigen::VectorXd& yc) {
        return fit_block(standardise_block(ConstRowMap(Xc.data(), Xc.shape(0), p), ns), yc, ns,
                         cy, lo, hi);
    };
    const BlockFit fit = fit_block(Z, y, ns, cy, lo, hi);
    const BlockFit fit_left = child(X_left, y_left), fit_right = child(X_right, y_right);
    py::object verbose = self.attr("verboseCV");
    // Notices are printed after all three fits, in the order parent, left, right.
    for (const BlockFit* f : {&fit, &fit_left, &fit_right}) print_solve_notice(f->notice, verbose);
    // Only the parent's coefficients are returned; the children contribute their errors and R².
    return py::make_tuple(to_array(fit.betas), fit.sse - (fit_left.sse + fit_right.sse),
                          fit_left.r2, fit_right.r2);
}

}  // namespace

void define_split_search_step_methods(py::dict ns) {
    def_method(ns, "_get_unique_values", get_unique_values,
               method_doc("_get_unique_values", "sorted_list",
                          "The distinct values of an ascending list with missing values last."),
               py::arg("sorted_list"));
    def_method(ns, "_should_skip", should_skip,
               method_doc("_should_skip", "num_unique_vals, num_features, inCV, curr_depth",
                          "Whether a column's distinct values are thinned to every second one."),
               py::arg("num_unique_vals"), py::arg("num_features"), py::arg("inCV"),
               py::arg("curr_depth"));
    def_method(ns, "_SSE_reduction_wrapper", sse_reduction_wrapper,
               method_doc("_SSE_reduction_wrapper", "dataset, dataset_left, dataset_right",
                          "The least-squares fits of a parent and its two children: the parent's "
                          "betas, the SSE reduction and the children's R²."),
               py::arg("dataset"), py::arg("dataset_left"), py::arg("dataset_right"));
    def_method(ns, "_SSE_reduction", sse_reduction_method,
               method_doc("_SSE_reduction",
                          "y_parent, yhat_parent, y_l_child, yhat_l_child, y_r_child, "
                          "yhat_r_child",
                          "function to compute reduction in SSE "),
               py::arg("y_parent"), py::arg("yhat_parent"), py::arg("y_l_child"),
               py::arg("yhat_l_child"), py::arg("y_r_child"), py::arg("yhat_r_child"));
    // best_split is declared as a dict, so another type is refused before the body runs. The
    // signature text and the default threshold come from the same function and cannot drift apart.
    def_method(
        ns, "_update_best_split",
        [](py::object /*self*/, py::dict best_split, py::object split_type,
           py::object feature_index, py::object dataset_left, py::object dataset_right,
           py::object indices_left, py::object indices_right, py::object curr_SSE_red,
           py::object betas, py::object R2_left, py::object R2_right, py::object threshold) {
            update_best_split(best_split, split_type, feature_index, dataset_left, dataset_right,
                              indices_left, indices_right, curr_SSE_red, betas, R2_left,
                              R2_right, threshold);
            // The first item is the caller's own dict, not a copy.
            return py::make_tuple(best_split, curr_SSE_red);
        },
        method_doc("_update_best_split",
                   ("best_split, split_type, feature_index, dataset_left, dataset_right, "
                    "indices_left, indices_right, curr_SSE_red, betas, R2_left, R2_right, "
                    "threshold=" +
                    std::to_string(missing_split_threshold()))
                       .c_str(),
                   "Records a better candidate in best_split; returns (best_split, "
                   "curr_SSE_red)."),
        py::arg("best_split"), py::arg("split_type"), py::arg("feature_index"),
        py::arg("dataset_left"), py::arg("dataset_right"), py::arg("indices_left"),
        py::arg("indices_right"), py::arg("curr_SSE_red"), py::arg("betas"), py::arg("R2_left"),
        py::arg("R2_right"), py::arg("threshold") = missing_split_threshold());
}

}  // namespace moltra
