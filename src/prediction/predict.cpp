// predict, the batch predictor _predict2 and the single-row evaluators behind them.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node.hpp"
#include "module/arrays.hpp"
#include "module/classes.hpp"
#include "module/validation.hpp"
#include "prediction/compiled_tree.hpp"
#include "prediction/internal_predictions.hpp"

namespace moltra {

namespace {


// A missing attribute reads as None, so callers handle an unset setting and one set to None in the
// same way.
py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

// A data frame or series gives its array; anything else is used as it is.
py::object normalise(py::object X) {
    try {
        // Reading `values` may itself raise, for example from a property. The object is then
        // passed on unchanged.
        if (py::hasattr(X, "values")) return X.attr("values");
    } catch (py::error_already_set&) {
    }
    return X;
}

// None stands for "not set", and the caller picks its meaning: NaN for a threshold or a leaf's own
// numbers, minus or plus infinity for an estimator bound that should not restrict anything.
double to_double(py::handle o, double fallback) {
    if (o.is_none()) return fallback;
    return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(o)));
}

// Object arrays count as text even when every cell is a number, because the dtype alone cannot
// tell. row_values then looks at the cells one by one, and NumericBlocks::of leaves such tables to
// the row-by-row route.
bool text_kind(py::handle arr) {
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    return kind == "O" || kind == "U" || kind == "S";
}

// The cells of one row as doubles. A cell that holds no number (a text, None) cannot be
// tested for missingness, which fails the row.
std::vector<double> row_values(py::handle x, bool& zero_dim) {
    py::object arr = G("np").attr("asarray")(x);
    // A plain number and a row with one cell both give a vector of length one, so this flag is the
    // only thing that tells the callers which they had.
    zero_dim = arr.attr("ndim").cast<int>() == 0;
    if (text_kind(arr)) {
        std::vector<double> out;
        for (py::handle cell : arr.attr("ravel")()) {
            // The type is tested before the conversion because Python's float() would accept a
            // text such as "3.5" and let the row through.
            if (cell.is_none() || py::isinstance<py::str>(cell) || py::isinstance<py::bytes>(cell)) {
                throw py::type_error("a cell that is not a number cannot be tested for a missing value");
            }
            out.push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(cell))));
        }
        return out;
    }
    // ascontiguousarray gives at least one dimension, so a plain number comes out here as one
    // cell.
    auto a = G("np").attr("ascontiguousarray")(arr, "float64").cast<CArray>();
    return std::vector<double>(a.data(), a.data() + a.size());
}

std::vector<long long> int_positions(py::handle o) {
    std::vector<long long> out;
    // atleast_1d lets a single position stored as a scalar be read like a list of one; iterating a
    // zero-dimensional array would raise.
    for (py::handle v : G("np").attr("atleast_1d")(G("np").attr("asarray")(o))) {
        out.push_back(py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(v))));
    }
    return out;
}

// Builds the list in the style of a printed NumPy text array, separated by spaces: columns 0 and 2
// of a, b, c give ['a' 'c']. Names go through str, so column labels that are not texts work too.
std::string names_list(py::handle self, const std::vector<long long>& cols) {
    py::list names = py::list(self.attr("colnamesX"));
    std::string s = "[";
    for (size_t k = 0; k < cols.size(); ++k) {
        if (k) s += " ";
        s += "'" + py::str(names[static_cast<size_t>(cols[k])]).cast<std::string>() + "'";
    }
    return s + "]";
}

void print_used_columns_note(py::handle self, const std::vector<long long>& cols,
                             py::handle obs_ix) {
    const size_t p = py::len(self.attr("colnamesX"));
    // The note is of use only for a proper subset: a leaf that uses none of the columns, or all of
    // them, prints nothing.
    if (cols.empty() || cols.size() >= p) return;
    const std::string names = names_list(self, cols);
    const std::string pos = py::str(obs_ix);
    if (cols.size() > 1) {
        print_line("ℹ️ Note: only features " + names + " for obs. " + pos +
                   " were non-constant (therefore used) in training terminal node.\n");
    } else {
        print_line("ℹ️ Note: only feature " + names + " for obs. " + pos +
                   " was non-constant (therefore used) in training terminal node.\n");
    }
}

// Vector indexing does not check its range, so positions read from Python objects pass through
// here first. A negative position is refused, not counted from the end as Python would do.
long long checked_index(long long j, size_t size) {
    if (j < 0 || j >= static_cast<long long>(size)) {
        throw py::index_error("index " + std::to_string(j) + " is out of bounds for a row of " +
                              std::to_string(size) + " cells");
    }
    return j;
}

// The single-row route: walks the Node objects and applies the node's own scaler. The
// compiled kernel reproduces it; tests hold the two equal.
double evaluate_row(py::handle self, std::vector<double> row, bool zero_dim, bool zero_dim_ok,
                    py::handle tree, bool truncation, bool note, py::handle obs_ix) {
    // The walk holds its own reference to the current node, which keeps that node alive while its
    // attributes are read and the next one is fetched.
    py::object node = py::reinterpret_borrow<py::object>(tree);
    while (!is_model_node(node)) {
        // A node that is neither a model nor a split has no prediction to give, so the walk ends
        // in NaN without an error.
        if (!is_split_node(node)) return NAN;
        double v;
        // A plain number is taken as the value of the split feature whatever feature_index says.
        // Only make_prediction allows this; with make_prediction2 a plain number raises as soon as
        // a split has to be passed.
        if (zero_dim && zero_dim_ok) {
            v = row.at(0);
        } else {
            if (zero_dim) throw py::index_error("too many indices for a zero-dimensional row");
            long long j = py::cast<long long>(py::int_(node.attr("feature_index")));
            v = row[static_cast<size_t>(checked_index(j, row.size()))];
        }
        py::object st = node.attr("split_type");
        // An unset split type becomes 0, which falls outside the range 1 to 3 tested next and so
        // gives NaN.
        long long type = st.is_none() ? 0 : py::cast<long long>(py::int_(st));
        if (type < 1 || type > 3) return NAN;
        // A missingness split does not use a threshold, so the attribute is not read and NaN is
        // handed over in its place.
        const double thr = type == kMissingnessSplit ? NAN : to_double(node.attr("threshold"), NAN);
        node = goes_left(static_cast<int>(type), thr, v) ? node.attr("left") : node.attr("right");
    }
    const LeafSettings s = leaf_settings(self, truncation);
    // Filling comes after the walk on purpose: splits must see which cells are missing, and only
    // the leaf's linear model gets the fill values. Filling earlier would send rows down other
    // branches at splits that react to NaN.
    if (!s.fill.empty()) {
        for (size_t j = 0; j < row.size() && j < s.fill.size(); ++j) {
            if (std::isnan(row[j])) row[j] = s.fill[j];
        }
    }
    bool betas_0d = false;
    // Coefficient 0 is the intercept and coefficient k + 1 belongs to the k-th entry of nc_ix, not
    // to column k of the row. Reading them through row_values makes a coefficient that is not a
    // number raise.
    std::vector<double> betas = row_values(node.attr("betas"), betas_0d);
    std::vector<long long> cols = int_positions(node.attr("nc_ix"));
    if (betas.empty()) throw py::index_error("the node's coefficient vector is empty");
    double out = betas[0];
    // Without used columns the leaf is a constant: the intercept stands as it is and the node's
    // scaler is not touched.
    if (!cols.empty()) {
        std::vector<double> used(cols.size());
        py::object sc = attr_or_none(self, "scaling");
        const bool raw = py::isinstance<py::str>(sc) && sc.cast<std::string>() == "none";
        if (raw) {
            for (size_t k = 0; k < cols.size(); ++k) {
                used[k] = row[static_cast<size_t>(checked_index(cols[k], row.size()))];
            }
        } else {
            // The scaler gets the full row as a table of one row, and the used columns are picked
            // from its output. Positions in nc_ix therefore refer to the full set of columns both
            // with and without scaling.
            py::array_t<double> table({static_cast<py::ssize_t>(1),
                                       static_cast<py::ssize_t>(row.size())});
            std::copy(row.begin(), row.end(), table.mutable_data());
            auto scaled = G("np")
                              .attr("ascontiguousarray")(node.attr("scaler").attr("transform")(table),
                                                         "float64")
                              .cast<CArray>();
            for (size_t k = 0; k < cols.size(); ++k) {
                used[k] = scaled.data()[checked_index(cols[k], static_cast<size_t>(scaled.size()))];
            }
        }
        // Printed only once the scaling has succeeded, so a row that fails there leaves no note
        // behind.
        if (note) print_used_columns_note(self, cols, obs_ix);
        if (betas.size() < cols.size() + 1) {
            throw py::index_error("the node has fewer coefficients than used columns");
        }
        // With betas {1, 2, 3} and used values {0.5, -1} this gives 1 + 0.5 * 2 - 1 * 3 = -1. The
        // order of the additions matters for rounding; depth_zero_predictions adds in the same
        // order.
        for (size_t k = 0; k < cols.size(); ++k) out += used[k] * betas[k + 1];
    }
    py::object p_obj = node.attr("p_true");
    if (p_obj.is_none()) throw py::type_error("the node's p_true is not set");
    const long long p_true = py::cast<long long>(py::int_(p_obj));
    py::object f_obj = node.attr("Fpval");
    // Fpval is required only when p_true is positive. Otherwise it may be None and is passed on as
    // NaN.
    if (p_true > 0 && f_obj.is_none()) throw py::type_error("the node's Fpval is not set");
    // An unset ybar, yLB or yUB reaches finish_leaf as NaN, unlike the estimator-wide bounds
    // below, which default to infinities.
    return finish_leaf(out, to_double(node.attr("ybar"), NAN), p_true, to_double(f_obj, NAN),
                       to_double(node.attr("yLB"), NAN), to_double(node.attr("yUB"), NAN), s);
}

py::object encoded(py::handle self, py::handle x) {
    // Without categorical columns there is nothing to encode, and the caller's own object is
    // returned, not a copy. Code that writes into the result has to copy it first.
    if (attr_or_none(self, "catvar").is_none()) return py::reinterpret_borrow<py::object>(x);
    return self.attr("fitted_encoder").attr("transform")(x);
}

double make_prediction(py::handle self, py::handle x, py::handle tree, bool OOD_info,
                       py::handle obs_ix, bool truncation) {
    // Entry for a row in the user's coding: it is encoded here, once, and a plain number is
    // accepted. Errors are not caught at this level; predict turns them into NaN.
    bool zero_dim = false;
    std::vector<double> row = row_values(encoded(self, x), zero_dim);
    return evaluate_row(self, std::move(row), zero_dim, true, tree, truncation, OOD_info, obs_ix);
}

double make_prediction2(py::handle self, py::handle x, py::handle tree, bool truncation) {
    // Entry for a row that is already encoded. Encoding it again would feed codes to the encoder
    // as if they were categories, so the row is read directly; no note is printed.
    bool zero_dim = false;
    std::vector<double> row = row_values(x, zero_dim);
    return evaluate_row(self, std::move(row), zero_dim, false, tree, truncation, false,
                        py::none());
}

// The interpreter's max/min over bounds: the first value is kept unless a later one is
// strictly larger (smaller).
double bound_max(std::initializer_list<double> v) {
    double m = *v.begin();
    // A comparison with NaN is false, so the position of a NaN matters: {NaN, 3} gives NaN while
    // {3, NaN} gives 3. The list must hold at least one value.
    for (double x : v) if (x > m) m = x;
    return m;
}
double bound_min(std::initializer_list<double> v) {
    double m = *v.begin();
    for (double x : v) if (x < m) m = x;
    return m;
}

// Reads an estimator-wide number; an attribute that is absent and one that is None both give the
// fallback.
double est_double(py::handle self, const char* name, double fallback) {
    return to_double(attr_or_none(self, name), fallback);
}

void clip_all(py::array_t<double>& a, double lo, double hi) {
    // Works in place on the flat buffer, which suits the freshly made contiguous result arrays
    // passed in here.
    double* d = a.mutable_data();
    for (py::ssize_t i = 0; i < a.size(); ++i) d[i] = clip_value(d[i], lo, hi);
}

bool is_depth_zero(py::handle self) {
    py::object d = attr_or_none(self, "max_depth");
    // Compared with Python equality, so 0.0 or a NumPy zero also counts as depth zero, while None
    // does not.
    return !d.is_none() && d.equal(py::int_(0));
}

// The root linear model on every row at once; errors propagate.
py::array_t<double> depth_zero_predictions(py::handle self, py::object X, bool truncation) {
    py::object np = G("np");
    // A fresh C-ordered copy: the caller's table is never filled in place, and the cells are
    // walked row by row whatever the memory order of the input (a data frame's values are
    // column-major).
    py::object rows = np.attr("atleast_2d")(np.attr("asarray")(X, "float"));
    CArray T = CArray::ensure(np.attr("array")(rows, "float", py::arg("order") = "C"));
    if (!T) throw py::error_already_set();
    if (!attr_or_none(self, "df_NAs").is_none()) {
        const LeafSettings s = leaf_settings(self, truncation);
        const auto p = static_cast<py::ssize_t>(s.fill.size());
        // Fill values are matched to columns by position, so they are applied only when the table
        // has exactly that many columns. In other cases the NaN cells stay and carry through the
        // sum.
        if (p > 0 && T.ndim() == 2 && T.shape(1) == p) {
            auto cells = T.mutable_unchecked<2>();
            for (py::ssize_t i = 0; i < cells.shape(0); ++i)
                for (py::ssize_t j = 0; j < cells.shape(1); ++j) {
                    double& c = cells(i, j);
                    if (std::isnan(c)) c = s.fill[static_cast<size_t>(j)];
                }
        }
    }
    py::object sc = attr_or_none(self, "scaling");
    const bool raw = py::isinstance<py::str>(sc) && sc.cast<std::string>() == "none";
    // As in the leaf route, the scaler sees all columns and the selection of the used ones comes
    // afterwards.
    py::object Z = raw ? py::object(T) : self.attr("scaler_root").attr("transform")(T);
    py::object nc = np.attr("asarray")(self.attr("root_nc_ix"), "int64");
    py::object sel = Z[py::make_tuple(py::slice(py::none(), py::none(), py::none()), nc)];
    py::object betas = np.attr("asarray")(self.attr("betas_LM"), "float");
    const double b0 = betas[py::int_(0)].cast<double>();
    // betas_LM has a slot for each column after the intercept, so slopes are looked up by column
    // position: root_nc_ix [0, 2] takes coefficients 1 and 3. A leaf's betas are packed instead,
    // and the same two columns would take coefficients 1 and 2 there.
    const CArray slopes = as_double_array(betas[nc + py::int_(1)]);
    const CArray cells = as_double_array(sel);
    // Intercept, then the slopes in column order, added as the single-row evaluator adds them,
    // so that a row gives the same value alone or in a table.
    const py::ssize_t n = cells.shape(0), q = slopes.size();
    py::array_t<double> out(n);
    double* o = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        double v = b0;
        // The flat index relies on the selected cells being stored row by row with q values each:
        // with q = 2, row 3 starts at cell 6.
        for (py::ssize_t k = 0; k < q; ++k) v += cells.data()[i * q + k] * slopes.data()[k];
        o[i] = v;
    }
    if (truncation) {
        const double y_LB = est_double(self, "y_LB", -INFINITY), y_UB = est_double(self, "y_UB", INFINITY);
        const double lb = est_double(self, "YLB_root", -INFINITY), ub = est_double(self, "YUB_root", INFINITY);
        // The tightest bounds win: the largest lower one and the smallest upper one. With YLB_root
        // 2 and y_LB 1 predictions are held at 2 or above. truncGlobal adds the YLB_root0 and
        // YUB_root0 pair, and unset bounds are infinite and so have no effect.
        if (truthy(attr_or_none(self, "truncGlobal"))) {
            clip_all(out, bound_max({lb, est_double(self, "YLB_root0", -INFINITY), y_LB}),
                     bound_min({ub, est_double(self, "YUB_root0", INFINITY), y_UB}));
        } else {
            clip_all(out, bound_max({lb, y_LB}), bound_min({ub, y_UB}));
        }
    }
    return out;
}

// A table's rows as floats for the kernel, converted a block of rows at a time, so that a
// large table (a data frame's columns, say) is never copied whole.
class NumericBlocks {
  public:
    static constexpr py::ssize_t kRows = 4096;

    // Nothing when some cell is not a number (the row-by-row route then puts NaN in the place
    // of each row that fails).
    static std::optional<NumericBlocks> of(py::handle X) {
        NumericBlocks b;
        b.arr_ = G("np").attr("asarray")(X);
        // The kernel route needs a plain numeric table. An object array is turned down here even
        // if its cells are numbers, and the caller falls back to single rows.
        if (text_kind(b.arr_) || b.arr_.attr("ndim").cast<int>() != 2) return std::nullopt;
        py::tuple shape = b.arr_.attr("shape");
        b.n_ = shape[0].cast<py::ssize_t>();
        b.cols_ = shape[1].cast<py::ssize_t>();
        // Converting the first block at once shows early whether the table is usable. The block is
        // kept so that the first real request does not convert it again; first_ is still empty
        // during this call, so the shortcut in rows is not taken.
        b.first_ = b.rows(0);
        if (!b.first_) return std::nullopt;
        return b;
    }
    py::ssize_t size() const { return n_; }
    py::ssize_t cols() const { return cols_; }
    // Rows [start, start + kRows) as a C-order float array; nothing when they do not convert.
    std::optional<py::array_t<double, py::array::c_style>> rows(py::ssize_t start) {
        // The stored block is handed out once and released, so it does not stay in memory beside
        // the later ones. A second request for row 0 converts it afresh.
        if (start == 0 && first_) return std::exchange(first_, std::nullopt);
        // The end is cut to the table's length: 10000 rows come as 0 to 4096, 4096 to 8192 and
        // 8192 to 10000.
        py::object part = arr_[py::slice(start, std::min(n_, start + kRows), 1)];
        try {
            py::object f = G("np").attr("ascontiguousarray")(part, "float64");
            return f.cast<py::array_t<double, py::array::c_style>>();
        } catch (py::error_already_set&) {
            return std::nullopt;
        }
    }

  private:
    py::object arr_;
    py::ssize_t n_ = 0, cols_ = 0;
    // Holds the block converted by `of` until the first call of rows(0) takes it; empty
    // afterwards.
    std::optional<py::array_t<double, py::array::c_style>> first_;
};

// The kernel's predictions of every row (and, when `leaves` is given, each row's leaf); false
// when some block of rows does not convert to numbers.
bool predict_blocks(const CompiledTree& tree, const LeafSettings& s, NumericBlocks& table,
                    double* out, std::vector<std::int32_t>* leaves) {
    const py::ssize_t n = table.size();
    // Leaf -1 means that no leaf is recorded for the row. Readers of `leaves` must test for it
    // before using the number as an index into the tree's offsets.
    if (leaves) leaves->assign(static_cast<size_t>(n), -1);
    std::vector<std::int32_t> block_leaves;
    py::ssize_t start = 0;
    // The body runs at least once, so an empty table still passes one block of zero rows through
    // the kernel.
    do {
        auto block = table.rows(start);
        // Earlier blocks may already have been written to `out` by now. After a false return the
        // caller has to compute every row again and must not keep what is there.
        if (!block) return false;
        py::array_t<double> pred =
            predict_encoded_rows(tree, s, *block, leaves ? &block_leaves : nullptr);
        // `out` must have room for all n rows; each block lands at the offset of its first row.
        std::copy(pred.data(), pred.data() + pred.size(), out + start);
        if (leaves) std::copy(block_leaves.begin(), block_leaves.end(), leaves->begin() + start);
        start += NumericBlocks::kRows;
    } while (start < n);
    return true;
}

std::shared_ptr<const CompiledTree> try_compile(py::handle self) {
    try {
        return compiled_tree_for(self);
    } catch (py::value_error&) {
        return nullptr;  // a scaler the kernel cannot apply: row-by-row route
    }
}

// Compares the width with the fitted column names, so that a wrong table raises a clear message
// before its cells are matched to features by position.
void check_columns(py::handle self, py::ssize_t cols) {
    const py::ssize_t p = static_cast<py::ssize_t>(py::len(self.attr("colnamesX")));
    if (cols != p) {
        throw py::value_error("X has " + std::to_string(cols) + " columns, but the model was fitted on " +
                              std::to_string(p) + " features.");
    }
}

py::object predict(py::object self, py::object X, bool OOD_info, py::object B, bool verbose,
                   bool truncation) {
    (void)B;  // no out-of-distribution value is computed
    require_fitted_estimator(self);
    // Everything below relies on an object with ndim, so the input is brought into rows and
    // stripped of its data frame wrapper first. warn_of_nan_predictions repeats the same two steps
    // to get the same rows.
    X = normalise(as_rows(X));
    const int ndim = X.attr("ndim").cast<int>();
    if (ndim > 2) throw py::value_error("X must be one value, one row or a table (at most two dimensions).");
    py::object root = self.attr("root");
    py::object pd = G("pd"), np = G("np");
    if (ndim < 1) {
        if (verbose && truthy(pd.attr("isna")(X))) print_line("Caution: missing value.");
        // One value that cannot be predicted gives NaN, not an error. Both kinds of failure end
        // here: errors raised in Python, and C++ exceptions such as the index_error from
        // checked_index.
        try {
            return py::float_(make_prediction(self, X, root, OOD_info, py::int_(0), truncation));
        } catch (py::error_already_set&) {
            return py::float_(NAN);
        } catch (std::exception&) {
            return py::float_(NAN);
        }
    }
    if (is_depth_zero(self)) {
        py::array_t<double> out = depth_zero_predictions(self, encoded(self, X), truncation);
        // A single prediction is returned as a plain float, also when X was a table with one row.
        // In the table route further down, one row still gives an array.
        if (out.size() == 1) return py::float_(out.data()[0]);
        return py::object(std::move(out));
    }
    const bool global = truncation && truthy(attr_or_none(self, "truncGlobal"));
    const double lo0 = est_double(self, "YLB_root0", -INFINITY);
    const double hi0 = est_double(self, "YUB_root0", INFINITY);
    if (ndim == 1) {
        if (verbose && truthy(np.attr("any")(pd.attr("isna")(X)))) {
            print_line("Caution: instance with missing value(s).");
        }
        // pred starts as NaN and keeps that value when make_prediction throws, which is why the
        // handlers are empty.
        double pred = NAN;
        try {
            pred = make_prediction(self, X, root, OOD_info, py::int_(0), truncation);
        } catch (py::error_already_set&) {
        } catch (std::exception&) {
        }
        if (global) pred = clip_value(pred, lo0, hi0);
        return py::float_(pred);
    }
    // A table.
    py::object arr = np.attr("asarray")(X);
    const py::ssize_t n = arr.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    // One flag per row: true when at least one of its cells is missing.
    py::object missing = np.attr("any")(np.attr("asarray")(pd.attr("isna")(arr), "bool"), 1);
    if (text_kind(arr)) {
        // NumPy turns a NaN into the text "nan" when it builds a text array from mixed values, and
        // isna does not see that as missing, so the text is compared as well.
        missing = missing.attr("__or__")(np.attr("any")(np.attr("asarray")(arr.attr("__eq__")(py::str("nan")), "bool"), 1));
    }
    py::list positions = np.attr("flatnonzero")(missing).attr("tolist")();
    if (OOD_info) {
        // The empty table is handled apart to avoid dividing by zero. One affected row out of
        // three is shown as 33.3%.
        const double share = n == 0 ? 0.0 : static_cast<double>(py::len(positions)) / n * 100.0;
        py::object rounded = py::module_::import("builtins").attr("round")(share, 1);
        print_line("Number of instances with >= 1 missing value: " + std::to_string(py::len(positions)) +
                   " (" + py::str(rounded).cast<std::string>() + "%)");
        if (verbose) print_line("Indices of such instances:" + py::str(positions).cast<std::string>());
    }
    // This writes to the estimator: the list is emptied on each table prediction. The routes for a
    // single value, a single row and depth zero return before reaching it.
    self.attr("OOD_prob_vector") = py::list();
    // A fifth of the rows, rounded up, so at most five progress lines appear. With n = 12 the step
    // is 3, and rows 0, 3, 6 and 9 report 0, 25, 50 and 75%. An empty table gets a step of 1, as a
    // remainder by zero is undefined.
    const py::ssize_t q = n == 0 ? 1 : (n + 4) / 5;
    auto progress = [&](py::ssize_t i) {
        if (OOD_info && i % q == 0) {
            print_line(std::to_string(static_cast<long long>(
                           std::floor(static_cast<double>(i) / n * 100.0))) +
                       "% complete");
        }
    };
    py::array_t<double> out(n);
    double* o = out.mutable_data();
    std::optional<NumericBlocks> table;
    std::shared_ptr<const CompiledTree> tree;
    try {
        // The whole table is encoded in one call. One bad category can fail all of it, while the
        // row-by-row retry loses only the rows concerned.
        table = NumericBlocks::of(encoded(self, arr));
    } catch (py::error_already_set&) {
        table.reset();  // a failing encoding is retried row by row
    }
    // Stands outside the try block so that a wrong number of columns reaches the caller as an
    // error and does not end as a column of NaN.
    if (table) check_columns(self, table->cols());
    if (table) tree = try_compile(self);
    std::vector<std::int32_t> leaves;
    if (table && tree &&
        !predict_blocks(*tree, leaf_settings(self, truncation), *table, o, &leaves)) {
        tree.reset();  // a block of rows that does not convert: every row goes row by row
    }
    if (table && tree) {
        // The kernel prints nothing, so the progress lines and notes are produced here from the
        // recorded leaves, once all predictions are done.
        if (OOD_info) {
            for (py::ssize_t i = 0; i < n; ++i) {
                progress(i);
                const std::int32_t l = leaves[static_cast<size_t>(i)];
                if (l < 0) continue;
                // The used columns of all leaves lie in one flat list, and leaf l owns the entries
                // from offset[l] up to but not including offset[l + 1]. Offsets {0, 2, 3} would
                // give leaf 0 the first two entries and leaf 1 the third.
                std::vector<long long> cols(tree->used_col.begin() + tree->offset[l],
                                            tree->used_col.begin() + tree->offset[l + 1]);
                print_used_columns_note(self, cols, py::int_(i));
            }
        }
    } else {
        for (py::ssize_t i = 0; i < n; ++i) {
            progress(i);
            // Set before each attempt because the array starts uninitialised and may hold results
            // of an abandoned kernel run; a row that throws then keeps NaN.
            o[i] = NAN;
            try {
                o[i] = make_prediction(self, arr[py::int_(i)], root, OOD_info, py::int_(i), truncation);
            } catch (py::error_already_set&) {
            } catch (std::exception&) {
            }
        }
    }
    if (OOD_info) {
        bool any_nan = false;
        // Looks at the results before the global clipping below, so the message reflects what the
        // evaluation itself returned.
        for (py::ssize_t i = 0; i < n; ++i) any_nan = any_nan || std::isnan(o[i]);
        print_line(any_nan ? "🚨 Predictions *not* successfully completed: nan value(s) returned."
                           : "✅ Predictions successfully completed.");
    }
    if (global) clip_all(out, lo0, hi0);
    return py::object(std::move(out));
}

py::array_t<double> predict2(py::object self, py::object X, bool truncation) {
    require_fitted_estimator(self);
    X = normalise(X);
    py::object np = G("np");
    py::object arr = np.attr("asarray")(X);
    const int ndim = arr.attr("ndim").cast<int>();
    // A single row is accepted as a table of one and still gives an array. A plain number is
    // refused by the next branch.
    if (ndim == 1) arr = arr.attr("reshape")(1, -1);
    else if (ndim != 2) throw py::value_error("X must be a table of rows (two dimensions).");
    const py::ssize_t n = arr.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    check_columns(self, arr.attr("shape")[py::int_(1)].cast<py::ssize_t>());
    py::array_t<double> out;
    if (is_depth_zero(self)) {
        // The table goes in without encoding, as this entry expects encoded columns; predict
        // encodes before the same call.
        out = depth_zero_predictions(self, arr, truncation);
    } else {
        auto table = NumericBlocks::of(arr);
        auto tree = table ? try_compile(self) : nullptr;
        out = py::array_t<double>(n);
        // The kernel writes straight into `out`. If it cannot be used, or stops at a block that
        // does not convert, the loop below overwrites every row, including those already filled.
        if (!(table && tree &&
              predict_blocks(*tree, leaf_settings(self, truncation), *table,
                             out.mutable_data(), nullptr))) {
            py::object root = self.attr("root");
            for (py::ssize_t i = 0; i < n; ++i) {
                double v = NAN;
                try {
                    v = make_prediction2(self, arr[py::int_(i)], root, truncation);
                } catch (py::error_already_set&) {
                } catch (std::exception&) {
                }
                out.mutable_data()[i] = v;
            }
        }
    }
    if (truncation && truthy(attr_or_none(self, "truncGlobal"))) {
        // This last clipping covers all the routes above and takes y_LB and y_UB together with the
        // root0 pair, whereas the closing step of predict uses the root0 pair alone.
        clip_all(out, bound_max({est_double(self, "YLB_root0", -INFINITY), est_double(self, "y_LB", -INFINITY)}),
                 bound_min({est_double(self, "YUB_root0", INFINITY), est_double(self, "y_UB", INFINITY)}));
    }
    return out;
}

py::object find_leaf_node(py::object self, py::object x) {
    require_fitted_estimator(self);
    bool zero_dim = false;
    // Takes a row in the user's coding and encodes it; rows that are already encoded must not be
    // passed in. Nothing is caught, so an unreadable cell raises here.
    std::vector<double> row = row_values(encoded(self, x), zero_dim);
    py::object node = self.attr("root");
    while (true) {
        // The walk returns the node where it stops, whatever its kind. A caller that needs a
        // linear model has to test the result with is_model_node, as nan_causes does.
        if (!is_split_node(node) || is_model_node(node)) return node;
        py::object st = node.attr("split_type");
        long long type = st.is_none() ? 0 : py::cast<long long>(py::int_(st));
        // An unset or unknown split type ends the walk at the split node itself, where
        // evaluate_row would give NaN.
        if (type < 1 || type > 3) return node;
        double v;
        if (zero_dim) {
            v = row.at(0);
        } else {
            long long j = py::cast<long long>(py::int_(node.attr("feature_index")));
            v = row[static_cast<size_t>(checked_index(j, row.size()))];
        }
        const double thr = type == kMissingnessSplit ? NAN : to_double(node.attr("threshold"), NAN);
        // The branch is chosen exactly as in evaluate_row. The two walks have to change together,
        // or the reported leaf would no longer be the one that made the prediction.
        node = goes_left(static_cast<int>(type), thr, v) ? node.attr("left") : node.attr("right");
    }
}

// ---------------------------------------------------------------- NaN predictions

thread_local int internal_prediction_depth = 0;

// A cell the single-row route reads as a number (see row_values).
bool readable_number(py::handle cell) {
    // Repeats the type test of row_values: the text "3.5" is not readable although float() would
    // take it. If the two differ, the warning names the wrong columns.
    if (cell.is_none() || py::isinstance<py::str>(cell) || py::isinstance<py::bytes>(cell)) {
        return false;
    }
    try {
        py::float_(py::reinterpret_borrow<py::object>(cell));
        return true;
    } catch (py::error_already_set&) {
        return false;
    }
}

// The columns that made rows NaN: a missing cell in a column the row's leaf model uses, when
// the model has no fill values (training saw no missing cell), and a cell that is not a number
// in a column read as numbers, which fails the whole row.
struct NanCauses {
    // One flag per fitted column, in the order of colnamesX.
    std::vector<char> missing, not_number;
};

NanCauses nan_causes(py::object self, py::object arr, const std::vector<py::ssize_t>& nan_rows) {
    py::object np = G("np");
    const size_t p = py::len(self.attr("colnamesX"));
    NanCauses c{std::vector<char>(p, 0), std::vector<char>(p, 0)};
    // With another number of columns, cells cannot be matched to names, so no cause is reported.
    if (arr.attr("shape")[py::int_(1)].cast<size_t>() != p) return c;
    std::vector<char> categorical(p, 0);
    py::object catvar = attr_or_none(self, "catvar");
    if (!catvar.is_none()) {
        for (long long j : int_positions(catvar)) {
            // Texts in categorical columns are legitimate input for the encoder, so these columns
            // are left out of both searches.
            if (j >= 0 && static_cast<size_t>(j) < p) categorical[static_cast<size_t>(j)] = 1;
        }
    }
    const bool depth0 = is_depth_zero(self);
    std::vector<py::ssize_t> readable;
    // At depth zero the whole table is converted in one go and a cell that fails raises, so the
    // NaN rows that arrive here are searched for missing cells only.
    if (text_kind(arr) && !depth0) {
        for (py::ssize_t i : nan_rows) {
            py::object row = arr[py::int_(i)];
            bool fails = false;
            // The loop does not stop at the first bad cell, so every offending column of the row
            // ends up in the message.
            for (size_t j = 0; j < p; ++j) {
                if (categorical[j] || readable_number(row[py::int_(j)])) continue;
                c.not_number[j] = 1;
                fails = true;
            }
            // Only rows free of unreadable cells go on: the conversion further down takes all
            // picked rows at once, and one bad cell would fail it for the others.
            if (!fails) readable.push_back(i);
        }
    } else {
        readable = nan_rows;
    }
    // A model with fill values replaces missing cells before its linear part, so they are not
    // looked for as a cause.
    const bool fills = depth0 ? !attr_or_none(self, "df_NAs").is_none()
                              : !leaf_settings(self, true).fill.empty();
    if (readable.empty() || fills) return c;
    py::list picked;
    for (py::ssize_t i : readable) picked.append(i);
    py::object rows = arr[np.attr("asarray")(picked, "int64")];
    CArray values;
    try {
        values = CArray::ensure(np.attr("ascontiguousarray")(encoded(self, rows), "float64"));
    } catch (py::error_already_set&) {
        // The causes found so far are still worth reporting; only the search for missing cells is
        // given up.
        return c;
    }
    if (!values || values.ndim() != 2 || values.shape(1) != static_cast<py::ssize_t>(p)) return c;
    const py::ssize_t m = values.shape(0);
    // The used columns of each row's leaf model.
    std::vector<std::vector<long long>> used(static_cast<size_t>(m));
    if (depth0) {
        const std::vector<long long> root_cols = int_positions(self.attr("root_nc_ix"));
        // At depth zero there is a single linear model, so its columns apply to every row.
        for (auto& u : used) u = root_cols;
    } else {
        std::shared_ptr<const CompiledTree> tree = try_compile(self);
        std::optional<NumericBlocks> table = NumericBlocks::of(values);
        // The kernel is run again just to learn each row's leaf; the predictions it writes are
        // thrown away.
        std::vector<double> scratch(static_cast<size_t>(m));
        std::vector<std::int32_t> leaves;
        if (tree && table &&
            predict_blocks(*tree, leaf_settings(self, true), *table, scratch.data(), &leaves)) {
            for (py::ssize_t k = 0; k < m; ++k) {
                const std::int32_t l = leaves[static_cast<size_t>(k)];
                if (l < 0) continue;
                used[static_cast<size_t>(k)].assign(tree->used_col.begin() + tree->offset[l],
                                                    tree->used_col.begin() + tree->offset[l + 1]);
            }
        } else {
            for (py::ssize_t k = 0; k < m; ++k) {
                try {
                    // Passes the rows in the user's coding, not `values`, because find_leaf_node
                    // does its own encoding.
                    py::object node = find_leaf_node(self, rows[py::int_(k)]);
                    if (is_model_node(node)) {
                        // A walk that ends at a node without a model, or throws, leaves the list
                        // empty, and the row then adds no column to the message.
                        used[static_cast<size_t>(k)] = int_positions(node.attr("nc_ix"));
                    }
                } catch (py::error_already_set&) {
                } catch (std::exception&) {
                }
            }
        }
    }
    for (py::ssize_t k = 0; k < m; ++k) {
        for (long long j : used[static_cast<size_t>(k)]) {
            if (j < 0 || static_cast<size_t>(j) >= p) continue;
            if (categorical[static_cast<size_t>(j)]) continue;
            // Row k starts at cell k * p of the row-by-row buffer: with p = 3, column 2 of row 1
            // is cell 5. Only columns used by the row's own leaf are tested, since a missing cell
            // elsewhere does not enter its sum.
            if (std::isnan(values.data()[k * static_cast<py::ssize_t>(p) + j])) {
                c.missing[static_cast<size_t>(j)] = 1;
            }
        }
    }
    return c;
}

std::string columns_text(py::handle self, const std::vector<char>& marked) {
    py::list names = py::list(self.attr("colnamesX"));
    std::string list;
    size_t count = 0;
    for (size_t j = 0; j < marked.size(); ++j) {
        if (!marked[j]) continue;
        py::handle name = names[j];
        if (count++) list += ", ";
        // A text subclass such as NumPy's is made a plain str first, so that its repr is just the
        // quoted name. Other labels keep their own repr, so a column numbered 3 appears as 3
        // without quotes.
        list += (py::isinstance<py::str>(name) ? py::repr(py::str(name)) : py::repr(name))
                    .cast<std::string>();
    }
    // Marks {1, 0, 1} on a, b, c give: columns ['a', 'c'].
    std::string out = count == 1 ? "column [" : "columns [";
    out += list;
    out += "]";
    return out;
}

// One warning for the call when some of its predictions are NaN, with the number of such rows
// and the columns that caused them: the NaN itself stays, as callers rely on it.
void warn_of_nan_predictions(py::object self, py::object X, py::handle result) {
    py::object np = G("np");
    // predict may have returned a plain float, which is turned into an array of one so that both
    // forms are counted alike.
    py::object preds = np.attr("atleast_1d")(np.attr("asarray")(result, "float64"));
    py::list where = np.attr("flatnonzero")(np.attr("isnan")(preds)).attr("tolist")();
    if (where.empty()) return;
    std::vector<py::ssize_t> nan_rows;
    for (py::handle i : where) nan_rows.push_back(i.cast<py::ssize_t>());
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(preds));
    std::string message = std::to_string(nan_rows.size()) + " of " + std::to_string(n) +
                          (n == 1 ? " row" : " rows") + " predicted as NaN";
    py::object arr = np.attr("asarray")(normalise(as_rows(X)));
    // A single row or value becomes a table of one row, which matches the single prediction made
    // for it.
    if (arr.attr("ndim").cast<int>() < 2) arr = arr.attr("reshape")(1, -1);
    py::tuple shape = arr.attr("shape");
    // Row numbers taken from the predictions are valid for this table only if both have the same
    // length. Otherwise the warning gives the count without causes.
    if (shape.size() == 2 && shape[0].cast<py::ssize_t>() == n) {
        const NanCauses c = nan_causes(self, arr, nan_rows);
        std::vector<std::string> causes;
        if (std::find(c.missing.begin(), c.missing.end(), 1) != c.missing.end()) {
            causes.push_back("missing values in " + columns_text(self, c.missing) +
                             ", which the model uses and cannot fill (it was trained without "
                             "missing values)");
        }
        if (std::find(c.not_number.begin(), c.not_number.end(), 1) != c.not_number.end()) {
            causes.push_back("cells that are not numbers in " + columns_text(self, c.not_number));
        }
        // A colon introduces the first cause and a semicolon separates the second, as in "2 of 10
        // rows predicted as NaN: cells that are not numbers in column ['a'].".
        for (size_t k = 0; k < causes.size(); ++k) message += (k ? "; " : ": ") + causes[k];
    }
    message += ".";
    // A negative result means that the warning filters turned the warning into an exception. It is
    // already set in the interpreter and has to be passed on, so predict then raises and returns
    // no result.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace

// While such an object lives, predict gives no NaN warning on this thread. A counter, not a flag,
// lets these scopes nest: leaving the inner one does not switch the warning back on for the outer
// one.
InternalPredictions::InternalPredictions() { ++internal_prediction_depth; }
InternalPredictions::~InternalPredictions() { --internal_prediction_depth; }
bool InternalPredictions::active() { return internal_prediction_depth > 0; }

void define_prediction_methods(py::dict ns) {
    def_method(ns, "predict",
               [](py::object self, py::object X, py::object OOD_info, py::object B,
                  py::object verbose, py::object truncation) {
                   // Arguments are checked first, then the fitted state, then the columns of X,
                   // all before any work is done, so misuse raises here and does not turn into NaN
                   // predictions.
                   check_arguments("ZEZAVUvezizaru.predict", {{"X", X},
                                                              {"OOD_info", OOD_info},
                                                              {"B", B},
                                                              {"verbose", verbose},
                                                              {"truncation", truncation}});
                   require_fitted_estimator(self);
                   check_feature_columns(self, X, "X");
                   py::object out = predict(self, X, flag_value(OOD_info), B,
                                            flag_value(verbose), flag_value(truncation));
                   // The warning needs the final result and X as the user passed it. Calls made
                   // under an InternalPredictions scope skip it.
                   if (!InternalPredictions::active()) warn_of_nan_predictions(self, X, out);
                   return out;
               },
               documented("ZEZAVUvezizaru.predict"),
               py::arg("X"), py::arg("OOD_info") = false, py::arg("B") = 50,
               py::arg("verbose") = false, py::arg("truncation") = true);
    // Leaves out the argument checks and the NaN warning of predict; rows that fail come back as
    // NaN without a message.
    def_method(ns, "_predict2",
               [](py::object self, py::object X, bool truncation) { return predict2(self, X, truncation); },
               method_doc("_predict2", "X, truncation=True",
                          "Predicts a table whose categorical columns are already encoded."),
               py::arg("X"), py::arg("truncation") = true);
    def_method(ns, "_find_leaf_node",
               [](py::object self, py::object x) { return find_leaf_node(self, x); },
               method_doc("_find_leaf_node", "x_original", "The node a row reaches from the root."),
               py::arg("x_original"));
    // Unlike predict, this passes errors on to the caller and prints the note on used columns by
    // default. Since `tree` may be any node, a walk can also start below the root.
    def_method(ns, "_make_prediction",
               [](py::object self, py::object x, py::object tree, bool OOD_info, py::object obs_ix,
                  py::object B, bool truncation) {
                   (void)B;
                   return make_prediction(self, x, tree, OOD_info, obs_ix, truncation);
               },
               method_doc("_make_prediction",
                          "x_original, tree, OOD_info=True, obs_ix=None, B=50, truncation=True",
                          "Predicts one row given in the user's coding, starting at `tree`."),
               py::arg("x_original"), py::arg("tree"), py::arg("OOD_info") = true,
               py::arg("obs_ix") = py::none(), py::arg("B") = 50, py::arg("truncation") = true);
    def_method(ns, "_make_prediction2",
               [](py::object self, py::object x, py::object tree, py::object obs_ix, bool truncation) {
                   (void)obs_ix;
                   return make_prediction2(self, x, tree, truncation);
               },
               method_doc("_make_prediction2", "x_original, tree, obs_ix=None, truncation=True",
                          "Predicts one encoded row, starting at `tree`."),
               py::arg("x_original"), py::arg("tree"), py::arg("obs_ix") = py::none(),
               py::arg("truncation") = true);
    def_method(ns, "_mahalanobis2",
               [](py::object self, py::object delta, py::object cov) {
                   (void)self;
                   py::object np = G("np");
                   py::object d = np.attr("asarray")(delta, "float");
                   // The pseudo-inverse also exists for a singular covariance, where a plain
                   // inverse would raise. With delta (2, 1) and a diagonal covariance of 4 and 1
                   // the result is 4 / 4 + 1 / 1 = 2; no square root is taken.
                   py::object inv = np.attr("linalg").attr("pinv")(cov);
                   return py::float_(np.attr("dot")(np.attr("dot")(d, inv), d));
               },
               method_doc("_mahalanobis2", "delta, cov",
                          "Squared Mahalanobis distance through the pseudo-inverse of cov."),
               py::arg("delta"), py::arg("cov"));
}

}  // namespace moltra
