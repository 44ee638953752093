/*
 * Carries split searches between Python objects and the kernels. get_best_splits checks and
 * converts each node's arrays, gathers its options and sorted row lists, then runs the searches
 * together with the GIL released. get_best_split takes the same path for one node and turns the
 * outcome into a dict by way of split_fields and divide_node. The kernels work on raw pointers, so
 * the converted arrays and sorted lists must stay alive until they return.
 */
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
    // None leaves has_max_depth false, so no level counts as the last one. With max_depth 3, a
    // search at depth 2 is the last level, and outside cross-validation thins compares the
    // distinct values with 250 / 4 = 62.5 instead of 25 / 4 = 6.25.
    py::object max_depth = est.attr("max_depth");
    if (!max_depth.is_none()) {
        o.rules.has_max_depth = true;
        o.rules.max_depth = max_depth.cast<double>();
    }
    return o;
}

SplitSearchOptions split_search_options(py::handle est, long num_features, bool inCV,
                                        int curr_depth) {
    // min_samples_split is not read here and keeps its default of 0, so rules.allow on these
    // options does not apply the estimator's own minimum.
    SplitSearchOptions o = split_depth_options(est, inCV, curr_depth);
    o.rules.stoppingR2 = est.attr("stoppingR2").cast<double>();
    o.y_lo = est.attr("YLB_root0").cast<double>();
    o.y_hi = est.attr("YUB_root0").cast<double>();

    py::object catvar = est.attr("catvar");
    // One flag per feature, all cleared first; entries of catvar outside [0, num_features) are
    // ignored.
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
        // The two lists run in parallel: fill_vals[t] replaces the missing cells of column
        // fill_cols[t]. A column without an entry keeps its NaN cells.
        o.fill_cols.assign(plan.cols.begin(), plan.cols.end());
        o.fill_vals.assign(plan.values.data(), plan.values.data() + plan.values.size());
    }
    return o;
}

std::vector<std::vector<int32_t>> node_sorted_index(py::handle est, py::handle row_indices,
                                                    long n_ref, long num_features) {
    py::object sid = est.attr("sorted_ix_dict");
    // Owns the converted arrays for as long as ptrs points into them; ensure may have made a new
    // array that nothing else references.
    std::vector<IArray> keep;
    std::vector<const int64_t*> ptrs;
    for (long j = 0; j < num_features; ++j) {
        IArray a = IArray::ensure(sid[py::int_(j)]);
        // The narrowing reads n_ref entries through each bare pointer, so a shorter list has to be
        // rejected here.
        if (!a || a.ndim() != 1 || a.shape(0) != n_ref) {
            throw py::value_error("sorted_ix_dict[" + std::to_string(j) +
                                  "] must order every row of ref_ds");
        }
        // The pointer is taken before the move, which leaves a empty; moving the handle does not
        // move the buffer.
        ptrs.push_back(a.data());
        keep.push_back(std::move(a));
    }
    IArray rows = IArray::ensure(row_indices);
    if (!rows || rows.ndim() != 1) throw py::value_error("row_indices must be a 1-D integer array");
    std::vector<std::vector<int32_t>> out;
    {
        py::gil_scoped_release nogil;
        // Reference positions become local row numbers in sorted order: for rows {5, 2} and a
        // feature order that visits 2 before 5, the list is {1, 0}. A position outside the
        // reference set throws, and the GIL is taken back as the scope unwinds.
        out = narrow_sorted_index(ptrs, n_ref, rows.data(), static_cast<long>(rows.shape(0)));
    }
    return out;
}

void update_best_split(py::dict best_split, py::handle split_type, py::handle feature_index,
                       py::handle dataset_left, py::handle dataset_right,
                       py::handle indices_left, py::handle indices_right,
                       py::handle curr_SSE_red, py::handle betas, py::handle R2_left,
                       py::handle R2_right, py::handle threshold) {
    // best_split is a handle to the caller's dict, so these writes change that dict in place. A
    // new dict takes its key order from the order of these lines.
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

ChildRows divide_node(const RowDivision& division, py::handle dataset, py::handle row_indices) {
    const FArray data = FArray::ensure(dataset);
    // copy_rows gets no array sizes, so both inputs are matched against the division before any
    // pointer is used.
    if (!data || data.ndim() != 2 || data.shape(0) != division.size()) {
        throw py::value_error("dataset must hold one row per divided row");
    }
    // Positions keep the type they came in, as boolean selection would keep it.
    const py::array given = G("np").attr("asarray")(row_indices);
    const IArray pos = IArray::ensure(given);
    if (!pos || pos.ndim() != 1 || pos.shape(0) != division.size()) {
        throw py::value_error("row_indices must hold one position per divided row");
    }
    const py::ssize_t cols = data.shape(1);
    // The division's two counts fix the shapes in advance, so each child is allocated once and
    // filled directly.
    FArray left({static_cast<py::ssize_t>(division.n_left), cols});
    FArray right({static_cast<py::ssize_t>(division.n_right()), cols});
    IArray left_rows(division.n_left), right_rows(division.n_right());
    {
        const double* src = data.data();
        const int64_t* ps = pos.data();
        double* dl = left.mutable_data();
        double* dr = right.mutable_data();
        int64_t* rl = left_rows.mutable_data();
        int64_t* rr = right_rows.mutable_data();
        // The pointers above are taken while the GIL is held; the copying then touches no Python
        // object.
        py::gil_scoped_release nogil;
        division.copy_rows(src, static_cast<long>(cols), dl, dr);
        division.copy_rows(ps, 1, rl, rr);
    }
    ChildRows out{left, right, left_rows, right_rows};
    // The copying works on int64. Positions given as int32, for example, are converted back so
    // that the children match their parent; int64 input skips this step.
    if (!given.dtype().equal(left_rows.dtype())) {
        out.indices_left = left_rows.attr("astype")(given.dtype());
        out.indices_right = right_rows.attr("astype")(given.dtype());
    }
    return out;
}

SplitFields split_fields(const SplitSearchResult& res) {
    const SplitCandidate& s = res.best;
    py::array_t<double> betas(res.betas.size());
    // The coefficients are copied into an array of their own, which can outlive res.
    std::copy(res.betas.data(), res.betas.data() + res.betas.size(), betas.mutable_data());
    // The missingness split has no threshold: Python sees the integer of the placeholder.
    py::object threshold = s.type == kMissingnessSplit
                               ? py::object(py::int_(static_cast<long>(kMissingSplitThreshold)))
                               : py::object(py::float_(s.threshold));
    return {py::int_(s.type), py::int_(s.feature), std::move(threshold), py::float_(s.red),
            std::move(betas)};
}

py::dict best_split_record(const SplitSearchResult& res, py::handle dataset,
                           py::handle row_indices) {
    py::dict rec;
    // The kernel fills res.rows only for a found split, so this return must come before
    // divide_node.
    if (!res.found()) return rec;
    const SplitFields f = split_fields(res);
    const ChildRows children = divide_node(res.rows, dataset, row_indices);
    update_best_split(rec, f.split_type, f.feature_index, children.dataset_left,
                      children.dataset_right, children.indices_left, children.indices_right,
                      f.SSE_red, f.betas, py::float_(res.best.r2_left),
                      py::float_(res.best.r2_right), f.threshold);
    return rec;
}

py::array float_array_any_layout(py::handle a) {
    py::array arr = py::array::ensure(a);
    if (arr && arr.dtype().kind() == 'f' && arr.itemsize() == 8) return arr;
    FArray conv = FArray::ensure(a);
    if (!conv) throw py::error_already_set();
    return conv;
}

// Works in three passes: validate and prepare under the GIL, search without it, then put the
// results back in node order. A malformed node throws before any search starts.
std::vector<NodeSplit> get_best_splits(py::handle est, const std::vector<NodeSplitRequest>& nodes,
                                       py::handle ref_ds, bool inCV,
                                       const SplitSearchOptions* options) {
    // Only the reference set's row count is read, so it is not converted to row-major.
    const py::array ref = float_array_any_layout(ref_ds);
    if (ref.ndim() != 2) throw py::value_error("ref_ds must be a 2-D float array");

    std::vector<FArray> data(nodes.size());
    // Sized once up front, because searches keeps pointers to its elements and a reallocation
    // would leave them dangling.
    std::vector<std::vector<std::vector<int32_t>>> narrowed(nodes.size());
    std::vector<NodeSearch> searches;
    std::vector<size_t> searched;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeSplitRequest& node = nodes[i];
        data[i] = FArray::ensure(node.dataset);
        const FArray& d = data[i];
        const long num_features = node.num_features;
        if (!d || d.ndim() != 2) throw py::value_error("dataset must be a 2-D float array");
        // The extra column is the target, which comes last.
        if (num_features < 0 || d.shape(1) != num_features + 1) {
            throw py::value_error(
                "num_features must equal the number of feature columns of dataset");
        }
        const long n = static_cast<long>(d.shape(0));
        IArray rows = IArray::ensure(node.row_indices);
        if (!rows || rows.ndim() != 1 || rows.shape(0) != n) {
            throw py::value_error("row_indices must hold one position per row of dataset");
        }
        // With 2 features a child needs more than 3 rows, so 8 rows can be searched (8 / 2 = 4)
        // and 7 cannot (7 / 2 = 3). A skipped node still returns its data, with searched false.
        if (!split_has_candidates(n, num_features)) continue;
        const std::vector<std::vector<int32_t>>* sorted = node.sorted;
        if (!sorted) {
            narrowed[i] = node_sorted_index(est, rows, static_cast<long>(ref.shape(0)), num_features);
            sorted = &narrowed[i];
        }
        SplitSearchOptions opts;
        if (options) {
            // Copied because the depth differs from node to node; the inCV argument also overrides
            // the one stored in options.
            opts = *options;
            opts.inCV = inCV;
            opts.curr_depth = node.curr_depth;
        } else {
            opts = split_search_options(est, num_features, inCV, node.curr_depth);
        }
        // The map only views d's buffer, which data[i] keeps alive through the search.
        searches.push_back({ConstRowMap(d.data(), n, num_features + 1), sorted, std::move(opts)});
        // Maps the compact list of searches back to nodes: if node 1 of three is skipped, searched
        // is {0, 2} and found[1] belongs to out[2].
        searched.push_back(i);
    }
    std::vector<SplitSearchResult> found;
    {
        py::gil_scoped_release nogil;
        found = split_search_nodes(searches);
    }
    std::vector<NodeSplit> out(nodes.size());
    // The arrays are handed over only now, after the last use of the maps that view them.
    for (size_t i = 0; i < nodes.size(); ++i) out[i].data = std::move(data[i]);
    for (size_t s = 0; s < searched.size(); ++s) {
        out[searched[s]].searched = true;
        out[searched[s]].result = std::move(found[s]);
    }
    return out;
}

py::dict get_best_split(py::handle est, py::handle dataset, long num_features,
                        py::handle row_indices, py::handle ref_ds, bool inCV, int curr_depth) {
    std::vector<NodeSplitRequest> one;
    one.push_back({py::reinterpret_borrow<py::object>(dataset),
                   py::reinterpret_borrow<py::object>(row_indices), num_features, curr_depth,
                   nullptr});
    // Moves the single outcome out of the temporary vector before that vector is destroyed.
    NodeSplit res = std::move(get_best_splits(est, one, ref_ds, inCV).front());
    // Printing needs the GIL, which get_best_splits has taken back by now. A node that was not
    // searched had no parent fit and so has no notice.
    if (res.searched) print_solve_notice(res.result.parent_notice, est.attr("verboseCV"));
    // res.data is already row-major float64, so divide_node need not convert it again, while the
    // original row_indices is passed so that its type carries over to the children.
    return best_split_record(res.result, res.data, row_indices);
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
    // Adds the single-step methods to the same namespace dict, so one call registers the whole
    // search.
    define_split_search_step_methods(ns);
}

}  // namespace moltra
