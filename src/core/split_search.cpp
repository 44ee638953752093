#include "core/split_search.hpp"

#include <pybind11/stl.h>

#include <string>

#include "core/preprocessing.hpp"
#include "module/classes.hpp"
#include "solvers/turbosolve.hpp"

namespace moltra {

namespace {

using FArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

}  // namespace

SplitSearchOptions split_depth_options(py::handle est, bool inCV, int curr_depth) {
    SplitSearchOptions o;
    o.inCV = inCV;
    o.curr_depth = curr_depth;
    py::object max_depth = est.attr("max_depth");
    if (!max_depth.is_none()) {
        o.has_max_depth = true;
        o.max_depth = max_depth.cast<double>();
    }
    return o;
}

SplitSearchOptions split_search_options(py::handle est, long num_features, bool inCV,
                                        int curr_depth) {
    SplitSearchOptions o = split_depth_options(est, inCV, curr_depth);
    o.stoppingR2 = est.attr("stoppingR2").cast<double>();
    o.y_lo = est.attr("YLB_root0").cast<double>();
    o.y_hi = est.attr("YUB_root0").cast<double>();

    py::object catvar = est.attr("catvar");
    o.is_categorical.assign(static_cast<size_t>(num_features), 0);
    if (!catvar.is_none()) {
        for (py::handle c : catvar) {
            const long j = c.cast<long>();
            if (j >= 0 && j < num_features) o.is_categorical[static_cast<size_t>(j)] = 1;
        }
    }
    const FillPlan plan = fill_plan(est, num_features);
    if (plan.active) {
        o.fill = true;
        o.fill_cols.assign(plan.cols.begin(), plan.cols.end());
        o.fill_vals.assign(plan.values.data(), plan.values.data() + plan.values.size());
    }
    return o;
}

std::vector<std::vector<int32_t>> node_sorted_index(py::handle est, py::handle row_indices,
                                                    long n_ref, long num_features) {
    py::object sid = est.attr("sorted_ix_dict");
    std::vector<IArray> keep;
    std::vector<const int64_t*> ptrs;
    for (long j = 0; j < num_features; ++j) {
        IArray a = IArray::ensure(sid[py::int_(j)]);
        if (!a || a.ndim() != 1 || a.shape(0) != n_ref) {
            throw py::value_error("sorted_ix_dict[" + std::to_string(j) +
                                  "] must order every row of ref_ds");
        }
        ptrs.push_back(a.data());
        keep.push_back(std::move(a));
    }
    IArray rows = IArray::ensure(row_indices);
    if (!rows || rows.ndim() != 1) throw py::value_error("row_indices must be a 1-D integer array");
    std::vector<std::vector<int32_t>> out;
    {
        py::gil_scoped_release nogil;
        out = narrow_sorted_index(ptrs, n_ref, rows.data(), static_cast<long>(rows.shape(0)));
    }
    return out;
}

void update_best_split(py::dict best_split, py::handle split_type, py::handle feature_index,
                       py::handle dataset_left, py::handle dataset_right,
                       py::handle indices_left, py::handle indices_right,
                       py::handle curr_SSE_red, py::handle betas, py::handle R2_left,
                       py::handle R2_right, py::handle threshold) {
    best_split["split_type"] = split_type;
    best_split["feature_index"] = feature_index;
    best_split["threshold"] = threshold;
    best_split["dataset_left"] = dataset_left;
    best_split["dataset_right"] = dataset_right;
    best_split["indices_left"] = indices_left;
    best_split["indices_right"] = indices_right;
    best_split["SSE_red"] = curr_SSE_red;
    best_split["betas"] = betas;
    best_split["R2_left"] = R2_left;
    best_split["R2_right"] = R2_right;
}

py::dict best_split_record(const SplitSearchResult& res, py::handle dataset,
                           py::handle row_indices) {
    py::dict rec;
    if (!res.found) return rec;
    py::object np = G("np");
    const py::ssize_t n = static_cast<py::ssize_t>(res.goes_left.size());
    // The missingness split has no threshold: Python sees the integer of the placeholder.
    py::object threshold =
        res.split_type == 1 ? py::object(py::int_(static_cast<long>(kMissingSplitThreshold)))
                            : py::object(py::float_(res.threshold));
    py::array_t<double> betas(res.betas.size());
    std::copy(res.betas.data(), res.betas.data() + res.betas.size(), betas.mutable_data());
    py::object rows = np.attr("asarray")(row_indices);

    // The children's rows and positions as boolean selection gives them (new C-ordered arrays,
    // rows in order), gathered here for a float table and int64 positions.
    using Rows = py::array_t<int64_t>;
    const bool plain = py::isinstance<FArray>(dataset) &&
                       (py::reinterpret_borrow<py::array>(dataset).flags() & py::array::c_style) &&
                       py::isinstance<Rows>(rows) &&
                       py::reinterpret_borrow<py::array>(rows).ndim() == 1 &&
                       (py::reinterpret_borrow<py::array>(rows).flags() & py::array::c_style) &&
                       py::len(rows) == static_cast<size_t>(n) &&
                       py::reinterpret_borrow<py::array>(dataset).ndim() == 2 &&
                       py::reinterpret_borrow<py::array>(dataset).shape(0) == n;
    if (plain) {
        const FArray data = py::reinterpret_borrow<FArray>(dataset);
        const Rows pos = py::reinterpret_borrow<Rows>(rows);
        const py::ssize_t cols = data.shape(1);
        py::ssize_t n_left = 0;
        for (py::ssize_t i = 0; i < n; ++i) n_left += res.goes_left[static_cast<size_t>(i)] != 0;
        FArray left({n_left, cols}), right({n - n_left, cols});
        Rows left_rows(n_left), right_rows(n - n_left);
        {
            const double* src = data.data();
            const int64_t* ps = pos.data();
            double* dl = left.mutable_data();
            double* dr = right.mutable_data();
            int64_t* rl = left_rows.mutable_data();
            int64_t* rr = right_rows.mutable_data();
            py::gil_scoped_release nogil;
            for (py::ssize_t i = 0; i < n; ++i) {
                const double* row = src + i * cols;
                if (res.goes_left[static_cast<size_t>(i)] != 0) {
                    dl = std::copy(row, row + cols, dl);
                    *rl++ = ps[i];
                } else {
                    dr = std::copy(row, row + cols, dr);
                    *rr++ = ps[i];
                }
            }
        }
        update_best_split(rec, py::int_(res.split_type), py::int_(res.feature_index), left,
                          right, left_rows, right_rows, py::float_(res.SSE_red), betas,
                          py::float_(res.R2_left), py::float_(res.R2_right), threshold);
        return rec;
    }
    py::array_t<bool> mask(n);
    auto* m = mask.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) m[i] = res.goes_left[static_cast<size_t>(i)] != 0;
    py::object not_mask = np.attr("logical_not")(mask);
    update_best_split(rec, py::int_(res.split_type), py::int_(res.feature_index), dataset[mask],
                      dataset[not_mask], rows[mask], rows[not_mask], py::float_(res.SSE_red),
                      betas, py::float_(res.R2_left), py::float_(res.R2_right), threshold);
    return rec;
}

py::array float_array_any_layout(py::handle a) {
    py::array arr = py::array::ensure(a);
    if (arr && arr.dtype().kind() == 'f' && arr.itemsize() == 8) return arr;
    FArray conv = FArray::ensure(a);
    if (!conv) throw py::error_already_set();
    return conv;
}

std::vector<NodeSplit> get_best_splits(py::handle est, const std::vector<NodeSplitRequest>& nodes,
                                       py::handle ref_ds, bool inCV,
                                       const SplitSearchOptions* options) {
    // Only the reference set's row count is read, so it is not converted to row-major.
    const py::array ref = float_array_any_layout(ref_ds);
    if (ref.ndim() != 2) throw py::value_error("ref_ds must be a 2-D float array");

    std::vector<FArray> data(nodes.size());
    std::vector<std::vector<std::vector<int32_t>>> narrowed(nodes.size());
    std::vector<NodeSearch> searches;
    std::vector<size_t> searched;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeSplitRequest& node = nodes[i];
        data[i] = FArray::ensure(node.dataset);
        const FArray& d = data[i];
        const long num_features = node.num_features;
        if (!d || d.ndim() != 2) throw py::value_error("dataset must be a 2-D float array");
        if (num_features < 0 || d.shape(1) != num_features + 1) {
            throw py::value_error(
                "num_features must equal the number of feature columns of dataset");
        }
        const long n = static_cast<long>(d.shape(0));
        IArray rows = IArray::ensure(node.row_indices);
        if (!rows || rows.ndim() != 1 || rows.shape(0) != n) {
            throw py::value_error("row_indices must hold one position per row of dataset");
        }
        if (n < 2 * num_features + 4 || num_features <= 0) continue;
        const std::vector<std::vector<int32_t>>* sorted = node.sorted;
        if (!sorted) {
            narrowed[i] = node_sorted_index(est, rows, static_cast<long>(ref.shape(0)), num_features);
            sorted = &narrowed[i];
        }
        SplitSearchOptions opts;
        if (options) {
            opts = *options;
            opts.inCV = inCV;
            opts.curr_depth = node.curr_depth;
        } else {
            opts = split_search_options(est, num_features, inCV, node.curr_depth);
        }
        searches.push_back({ConstRowMap(d.data(), n, num_features + 1), sorted, std::move(opts)});
        searched.push_back(i);
    }
    std::vector<SplitSearchResult> found;
    {
        py::gil_scoped_release nogil;
        found = split_search_nodes(searches);
    }
    std::vector<NodeSplit> out(nodes.size());
    for (size_t s = 0; s < searched.size(); ++s) {
        out[searched[s]].searched = true;
        out[searched[s]].raw = std::move(found[s]);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        out[i].record = best_split_record(out[i].raw, data[i], nodes[i].row_indices);
    }
    return out;
}

py::dict get_best_split(py::handle est, py::handle dataset, long num_features,
                        py::handle row_indices, py::handle ref_ds, bool inCV, int curr_depth) {
    std::vector<NodeSplitRequest> one;
    one.push_back({py::reinterpret_borrow<py::object>(dataset),
                   py::reinterpret_borrow<py::object>(row_indices), num_features, curr_depth,
                   nullptr});
    NodeSplit res = std::move(get_best_splits(est, one, ref_ds, inCV).front());
    if (res.searched) print_solve_notice(res.raw.parent_notice, est.attr("verboseCV"));
    return res.record;
}

void define_split_search_methods(py::dict ns) {
    def_method(
        ns, "_get_best_split",
        [](py::object self, py::object dataset, long num_features, py::object row_indices,
           py::object ref_ds, bool inCV, int curr_depth) {
            return get_best_split(self, dataset, num_features, row_indices, ref_ds, inCV,
                                  curr_depth);
        },
        method_doc("_get_best_split", "dataset, num_features, row_indices, ref_ds, inCV, curr_depth",
                   "function to find the best split "),
        py::arg("dataset"), py::arg("num_features"), py::arg("row_indices"), py::arg("ref_ds"),
        py::arg("inCV"), py::arg("curr_depth"));
    define_split_search_step_methods(ns);
}

}  // namespace moltra
