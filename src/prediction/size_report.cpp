// Size words for a profile's values, and long tables printed as head and tail.
#include <pybind11/numpy.h>

#include <cmath>

#include "module/classes.hpp"

namespace moltra {

namespace {

// Cuts a quantile into five words. Each bound is strict, so a value on it falls to the lower word:
// 0.9 gives "large", 0.6 gives "intermediate" and 0.1 gives "very small".
const char* size_word(double q) {
    if (q > 0.9) return "very large";
    if (q > 0.6) return "large";
    if (q > 0.4) return "intermediate";
    if (q > 0.1) return "small";
    return "very small";
}

// Mid-rank quantile of v in a column: mean of the shares strictly below and at most v.
double mid_rank(const double* col, long n, long stride, double v) {
    // For the column 1, 2, 2, 3 and v = 2, below is 1 and at_most is 3, so the result is 0.5 * (1
    // + 3) / 4 = 0.5. Ties therefore land in the middle of their run rather than at one end. A NaN
    // cell fails both comparisons but still counts in n.
    long below = 0, at_most = 0;
    for (long i = 0; i < n; ++i) {
        const double x = col[i * stride];
        below += x < v;
        at_most += x <= v;
    }
    return 0.5 * (static_cast<double>(below) + static_cast<double>(at_most)) / static_cast<double>(n);
}

bool is_missing(py::handle v) {
    return py::bool_(G("pd").attr("isna")(v)).cast<bool>();
}

// None acts as an empty sequence, which lets `catvar` and `feat_ix_in_path` be absent. A negative
// result means Python has already set an exception, so it is rethrown rather than read as "not
// found".
bool contains(py::handle seq, py::handle item) {
    if (seq.is_none()) return false;
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void define_size_report_methods(py::dict ns) {
    def_method(
        ns, "_size_reporter",
        [](py::object self, py::object pval, long p, py::object non_constant_ix,
           py::object df_out, py::object x_original, py::object X_train_noNAs,
           py::object feat_ix_in_path) {
            py::list sizes;
            for (long i = 0; i < p; ++i) sizes.append("No");
            py::list ix_reported, catvars_reported;
            long count_j = 0, counter = 0;
            py::object catvar = py::getattr(self, "catvar", py::none());
            // Membership in the path counts only for a tree that has split; at depth 0 the p-value
            // alone decides.
            const bool in_tree = self.attr("tree_depth").cast<long>() > 0;
            auto X = py::array_t<double, py::array::forcecast>::ensure(X_train_noNAs);
            if (!X || X.ndim() != 2) throw py::value_error("X_train_noNAs must be a 2-D array");
            py::object pcol = df_out.attr("iloc");
            for (py::handle j_obj : non_constant_ix) {
                // Advances for skipped features too, and before the table is read: the first
                // non-constant feature uses row 1 of `df_out`, the second row 2. `non_constant_ix`
                // must therefore follow the row order of that table.
                ++count_j;
                const long j = py::int_(py::reinterpret_borrow<py::object>(j_obj)).cast<long>();
                bool picked = in_tree && contains(feat_ix_in_path, j_obj);
                if (!picked) {
                    py::object pv = pcol[py::make_tuple(count_j, 3)];
                    // A NaN p-value compares false, so such a feature is reported only through the
                    // path.
                    picked = py::bool_(pv < pval).cast<bool>();
                }
                if (!picked) continue;
                ++counter;
                ix_reported.append(j_obj);
                py::object v = x_original[j_obj];
                if (contains(catvar, j_obj)) {
                    // A categorical value has no rank, so the value itself replaces the size word.
                    sizes[j] = v;
                    if (!is_missing(v)) catvars_reported.append(j_obj);
                } else if (is_missing(v)) {
                    // A missing value is passed through and never reaches the ranking, where NaN
                    // would compare false with every cell.
                    sizes[j] = v;
                } else {
                    if (j < 0 || j >= X.shape(1)) throw py::index_error("feature index out of range");
                    // NumPy strides are in bytes; dividing by the size of a double gives the step
                    // between rows in elements, so row-major and column-major arrays both work
                    // without a copy.
                    const double q = mid_rank(X.data(0, j), X.shape(0),
                                              X.strides(0) / static_cast<long>(sizeof(double)),
                                              py::float_(v).cast<double>());
                    sizes[j] = size_word(q);
                }
            }
            return py::make_tuple(sizes, ix_reported, catvars_reported, count_j, counter);
        },
        method_doc("_size_reporter",
                   "pval, p, non_constant_ix, df_out, x_original, X_train_noNAs, "
                   "feat_ix_in_path=None",
                   "Size words for the profile values worth mentioning."),
        py::arg("pval"), py::arg("p"), py::arg("non_constant_ix"), py::arg("df_out"),
        py::arg("x_original"), py::arg("X_train_noNAs"), py::arg("feat_ix_in_path") = py::none());

    // With the defaults, 20 rows print whole, while 21 print as 10, a note of 1 more row, and 10.
    def_method(
        ns, "_print_truncated_df",
        [](py::object, py::object df, long head_rows, long tail_rows) {
            const long n = py::len(df);
            if (n <= head_rows + tail_rows) {
                py::print(df.attr("to_string")());
                return;
            }
            py::print(df.attr("head")(head_rows).attr("to_string")());
            py::print("\n[" + std::to_string(n - head_rows - tail_rows) + " more rows...]\n");
            // The header is left out because the tail continues the table begun by the head.
            py::print(df.attr("tail")(tail_rows).attr("to_string")(py::arg("header") = false));
        },
        method_doc("_print_truncated_df", "df, head_rows=10, tail_rows=10",
                   "Prints the first and last rows of a long table."),
        py::arg("df"), py::arg("head_rows") = 10, py::arg("tail_rows") = 10);
}

}  // namespace moltra
