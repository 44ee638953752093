// The tree the estimator keeps: its depth announced when no cross-validation chose it, every
// feature column presorted once, then grown on all training rows.
#include <algorithm>
#include <string>

#include <pybind11/numpy.h>

#include "core/leaf_options.hpp"
#include "module/arrays.hpp"
#include "training/presort_kernel.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

void announce_depth(py::handle self) {
    const bool verbose = py::float_(self.attr("verboseCV")).cast<double>() > 0;
    const bool lorix = lorix_leaves(self);
    if (self.attr("max_depth").is_none()) {
        self.attr("max_depth") = py::int_(2);
        if (verbose) {
            print_line(lorix
                           ? "Proceeding to train a Lorix™ Tree with default max depth of 2."
                           : "Proceeding to train an AdaptiveNet Tree with default max depth of 2.");
        }
    } else if (verbose) {
        const std::string head =
            lorix ? "Proceeding to train a Lorix™ Tree with requested max depth of "
                  : "Proceeding to train an Adaptive Net Tree with requested max depth of ";
        print_line(head + py::str(self.attr("max_depth")).cast<std::string>() + ".");
    }
}

py::dict presorted_indices(py::handle dataset, Py_ssize_t p) {
    using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // The root data set is read in its own layout (its columns come from a table); anything
    // that is not a float64 array is converted once.
    auto view = strided_double_view(dataset);
    if (!view) {
        Array data = Array::ensure(dataset);
        if (data && data.ndim() == 2) {
            view.emplace(data, ConstStridedMap(data.data(), data.shape(0), data.shape(1),
                                               Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(
                                                   std::max<py::ssize_t>(data.shape(1), 1), 1)));
        }
    }
    if (!view || view->second.cols() < p) {
        throw py::value_error(
            "the root data set must be a 2-D array with the features and the target");
    }
    const ConstStridedMap& map = view->second;
    std::vector<py::array_t<int64_t>> arrays;
    std::vector<int64_t*> orders;
    for (Py_ssize_t j = 0; j < p; ++j) {
        arrays.emplace_back(static_cast<py::ssize_t>(map.rows()));
        orders.push_back(arrays.back().mutable_data());
    }
    {
        py::gil_scoped_release nogil;
        presort_columns_kernel(map, orders);
    }
    py::dict out;
    for (Py_ssize_t j = 0; j < p; ++j) out[py::int_(j)] = arrays[static_cast<size_t>(j)];
    return out;
}

}  // namespace

void grow_final_tree(py::handle self, TrainingContext& ctx) {
    // The filled root arrays serve the root-only models; the tree is grown from `dataset`,
    // so their memory goes back before it (the root scaled features stay on the estimator).
    ctx.X_noNAs_LM = py::none();
    ctx.dataset_noNAs = py::none();
    if (!(ctx.n_folds > py::int_(1))) announce_depth(self);
    self.attr("sorted_ix_dict") = presorted_indices(ctx.dataset, ctx.p);
    py::object rows = G("np").attr("arange")(self.attr("n_root"), py::arg("dtype") = "int64");
    py::object grown = self.attr("_build_tree")(ctx.dataset, rows, py::arg("ref_ds") = ctx.dataset,
                                                py::arg("inCV") = false);
    self.attr("root") = grown[py::int_(0)];
}

}  // namespace moltra
