/*
 * Connects Python inputs to the node-summary kernels. Each function converts its argument to a
 * double array or view, makes its shape checks while it still holds the GIL, releases the GIL for
 * the kernel call and wraps the result once the GIL is held again. Python objects must therefore
 * not be touched inside the release scopes. Column comparison has a second route through NumPy,
 * because the kernel reads doubles only.
 */
#include "core/leaf_stats.hpp"

#include <pybind11/numpy.h>

#include "module/arrays.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace moltra {

namespace {


py::array index_array(const std::vector<Eigen::Index>& ix) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(ix.size()));
    auto w = out.mutable_unchecked<1>();
    for (size_t i = 0; i < ix.size(); ++i) w(static_cast<py::ssize_t>(i)) = ix[i];
    return out;
}

}  // namespace

LeafSigmas get_leaf_sigmas_values(py::handle Y) {
    CArray y = as_double_array(Y);
    // The kernel takes the first and last sorted value without a check, so an empty target has to
    // stop here.
    if (y.size() == 0) {
        throw py::value_error(
            "zero-size array to reduction operation minimum which has no identity");
    }
    Eigen::Map<const Eigen::VectorXd> ym(y.data(), y.size());
    py::gil_scoped_release nogil;
    return leaf_sigmas_kernel(ym);
}

py::tuple get_leaf_sigmas(py::handle Y) {
    const LeafSigmas s = get_leaf_sigmas_values(Y);
    return py::make_tuple(s.sigma_low, s.sigma_high, s.ymin, s.ymax);
}

py::array non_constant_cols(py::handle X) {
    py::object arr = G("np").attr("asarray")(X);
    const auto ndim = arr.attr("ndim").cast<int>();
    if (ndim != 2) {
        throw py::value_error(ndim < 2 ? "not enough values to unpack (expected 2, got " +
                                             std::to_string(ndim) + ")"
                                       : "too many values to unpack (expected 2)");
    }
    const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        // Texts and other objects: one vectorised NumPy comparison with the first row.
        py::tuple shape = arr.attr("shape");
        const auto n = shape[0].cast<py::ssize_t>(), p = shape[1].cast<py::ssize_t>();
        // With at most one row there is nothing to compare, and the columns all count as varying,
        // as in the kernel.
        if (n <= 1) return G("np").attr("arange")(p);
        py::object all = py::module_::import("builtins").attr("slice")(py::none());
        // The slice 0:1 keeps the row two-dimensional (1 x p), so it broadcasts against the n - 1
        // remaining rows.
        py::object first = arr[py::make_tuple(py::slice(0, 1, 1), all)];
        py::object rest = arr[py::make_tuple(py::slice(1, n, 1), all)];
        py::object differs = rest.attr("__ne__")(first).attr("any")(py::arg("axis") = 0);
        return G("np").attr("where")(differs)[py::int_(0)];
    }
    // A float64 array is read in its own layout; other numbers are converted once.
    std::optional<std::pair<py::array_t<double>, ConstStridedMap>> view = strided_double_view(arr);
    CArray converted;
    if (!view) {
        converted = as_double_array(arr);
        const Eigen::Index cols = converted.shape(1);
        // The pair holds the array beside the map, because the map points into that array's
        // buffer. Rows are `cols` entries apart and neighbours one apart: with 3 columns, entry
        // (2, 1) lies at offset 2 * 3 + 1 = 7.
        view.emplace(converted, ConstStridedMap(converted.data(), converted.shape(0), cols,
                                                Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(
                                                    std::max<Eigen::Index>(cols, 1), 1)));
    }
    std::vector<Eigen::Index> cols;
    {
        py::gil_scoped_release nogil;
        cols = non_constant_cols_kernel(view->second);
    }
    return index_array(cols);
}

py::tuple get_topcorfeat(py::handle colnamesX, py::handle dataset_noNAs) {
    CArray ds = as_double_array(dataset_noNAs);
    if (ds.ndim() != 2) throw py::value_error("dataset_noNAs must be a two-dimensional array");
    // The last column is the target, so a table of 5 columns needs 4 names.
    const py::ssize_t p = ds.shape(1) - 1;
    const auto n_features = static_cast<size_t>(std::max<py::ssize_t>(p, 0));
    if (colnamesX.is_none() || py::len(colnamesX) != n_features) {
        throw py::value_error("All arrays must be of the same length");
    }
    if (p <= 0) throw py::index_error("single positional indexer is out-of-bounds");
    ConstRowMap dm(ds.data(), ds.shape(0), ds.shape(1));
    TopCorrelation best;
    {
        py::gil_scoped_release nogil;
        best = top_correlation_kernel(dm);
    }
    // `best.feature` is a position. Plain indexing of a pandas Series would look it up as a label,
    // hence `iloc` where it exists.
    py::object names = py::hasattr(colnamesX, "iloc")
                           ? colnamesX.attr("iloc")
                           : py::reinterpret_borrow<py::object>(colnamesX);
    return py::make_tuple(names[py::int_(best.feature)], best.correlation);
}

}  // namespace moltra
