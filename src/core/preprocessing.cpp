/*
 * Connects the estimator's Python state to compiled kernels for filling missing cells, computing
 * column statistics, fitting and applying scalers, and turning scaled coefficients back into data
 * units. Data arrives as Python objects, is converted to contiguous arrays or Eigen maps, passes
 * through a kernel with the GIL released, and returns as NumPy arrays. A fill has two stages: a
 * plan is read from the estimator, then applied to any table of the same width. The scaling
 * functions take a short route only for inputs they can reproduce, and hand everything else to the
 * scaler's own methods. The last function registers four of these operations as Python methods.
 */
#include "core/preprocessing.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module/arrays.hpp"
#include "module/classes.hpp"

namespace moltra {

namespace {

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<long long, py::array::c_style | py::array::forcecast>;

// A missing attribute reads the same as one set to None, so callers need a single test for both.
py::object attr_or_none(py::handle obj, const char* name) {
    return py::getattr(obj, name, py::none());
}

// Accepts whatever NumPy can convert to integers and reads it flat in row order. Range is not
// checked here: callers either run check_columns or, as column_stats does, skip entries outside
// the table.
ColumnList to_columns(py::handle obj) {
    IndexArray ix = IndexArray::ensure(obj);
    if (!ix) throw py::error_already_set();
    ColumnList cols;
    cols.reserve(static_cast<size_t>(ix.size()));
    const long long* d = ix.data();
    for (py::ssize_t i = 0; i < ix.size(); ++i) cols.push_back(static_cast<Eigen::Index>(d[i]));
    return cols;
}

// Returning by value copies the cells out of the map, so the vector stays valid after the
// temporary array is released.
Eigen::VectorXd to_vector(py::handle obj) {
    FloatArray a = FloatArray::ensure(obj);
    if (!a) throw py::error_already_set();
    return Eigen::Map<const Eigen::VectorXd>(a.data(), a.size());
}

// Built from a size and a pointer with no owner object, the array copies the data, so v may be a
// local of the caller.
py::array_t<double> to_numpy(const Eigen::VectorXd& v) {
    return py::array_t<double>(v.size(), v.data());
}

// Negative positions are refused, not counted from the end as Python would. With 4 columns, 0 to 3
// pass, while -1 and 4 raise.
void check_columns(const ColumnList& cols, Eigen::Index ncols, const char* what) {
    for (Eigen::Index c : cols) {
        if (c < 0 || c >= ncols) {
            throw py::index_error(std::string(what) + " " + std::to_string(c) +
                                  " is out of bounds for " + std::to_string(ncols) + " columns");
        }
    }
}

}  // namespace

FillPlan fill_plan(py::handle est, Eigen::Index width) {
    FillPlan plan;
    // An inactive plan keeps width 0 and no columns, and stat_vals is not even looked at, so an
    // estimator without statistics is fine here.
    if (attr_or_none(est, "df_NAs").is_none()) return plan;
    py::object stat_vals = attr_or_none(est, "stat_vals");
    if (stat_vals.is_none()) {
        throw py::value_error("the fill statistics (stat_vals) are not set");
    }
    plan.active = true;
    plan.width = width;
    plan.values = to_vector(stat_vals);
    if (attr_or_none(est, "catvar").is_none()) {
        for (Eigen::Index j = 0; j < width; ++j) plan.cols.push_back(j);
    } else {
        plan.cols = to_columns(attr_or_none(est, "non_categ_cols"));
        check_columns(plan.cols, width, "column");
    }
    // Values are paired with columns by position in the list, not by column number, so the counts
    // must agree. With non_categ_cols [0, 3, 4], values[1] belongs to column 3 and exactly three
    // statistics are needed.
    if (static_cast<Eigen::Index>(plan.cols.size()) != plan.values.size()) {
        throw py::value_error("stat_vals holds " + std::to_string(plan.values.size()) +
                              " statistics for " + std::to_string(plan.cols.size()) +
                              " filled columns");
    }
    return plan;
}

void apply_fill_plan(const FillPlan& plan, Eigen::Ref<RowMatrix> X) {
    if (!plan.active) return;
    // The plan's columns were checked against the width it was read for; X may be a different
    // table, so they are checked again before the kernel indexes by them.
    check_columns(plan.cols, X.cols(), "column");
    py::gil_scoped_release nogil;
    fill_missing_kernel(X, plan.cols, plan.values);
}

namespace {

// Gives X as an array and reports its dimension count through ndim. Scalars and arrays of three or
// more dimensions are refused, so callers have just the row and table cases to handle.
py::object checked_rows(py::handle X, int& ndim) {
    py::object arr = G("np").attr("asarray")(X);
    ndim = arr.attr("ndim").cast<int>();
    if (ndim != 1 && ndim != 2) throw py::value_error("X must be one- or two-dimensional");
    return arr;
}

}  // namespace

py::object fill_nas(py::handle est, py::handle X) {
    // Without a fill the input is only converted, with no check of its dimensions.
    if (attr_or_none(est, "df_NAs").is_none()) return G("np").attr("asarray")(X);
    int ndim = 0;
    py::object arr = checked_rows(X, ndim);
    py::tuple shape = arr.attr("shape");
    // The last axis holds the columns in both layouts: shape (7,) is one row of 7 columns, shape
    // (100, 7) is 100 such rows.
    return fill_nas(fill_plan(est, shape[static_cast<size_t>(ndim - 1)].cast<Eigen::Index>()),
                    arr);
}

// When nothing has to be filled the result can be the caller's own array, because asarray does not
// copy an ndarray. Code that wants to write into the result must copy it first. When cells are
// filled, the input stays unchanged.
py::object fill_nas(const FillPlan& plan, py::handle X) {
    py::object np = G("np");
    if (!plan.active) return np.attr("asarray")(X);
    int ndim = 0;
    py::object arr = checked_rows(X, ndim);
    py::tuple shape = arr.attr("shape");
    const auto width = shape[static_cast<size_t>(ndim - 1)].cast<Eigen::Index>();
    // A plan covering all columns of a 5-column table would leave the sixth column of a wider one
    // unfilled without notice, so any other width is an error.
    if (width != plan.width) {
        throw py::value_error("X has " + std::to_string(width) + " columns; the fill is for " +
                              std::to_string(plan.width));
    }
    py::dtype dt = arr.attr("dtype").cast<py::dtype>();

    // Float64 input takes the compiled route, where a missing cell can only be NaN.
    if (dt.kind() == 'f' && dt.itemsize() == 8) {
        FloatArray view = FloatArray::ensure(arr);
        // A one-dimensional input is treated as a table of a single row, so one map type serves
        // both shapes.
        const Eigen::Index cols = ndim == 2 ? view.shape(1) : view.shape(0);
        const Eigen::Index rows = ndim == 2 ? view.shape(0) : 1;
        bool missing;
        {
            ConstRowMap m(view.data(), rows, cols);
            py::gil_scoped_release nogil;
            missing = has_missing_kernel(m);
        }
        // Scanning first spares a copy for complete data. The array itself is returned rather than
        // the view, which may be a contiguous copy of it.
        if (!missing) return arr;
        // The copy takes the input's own shape, so a 1-D row comes back 1-D. Both buffers are
        // contiguous in row order, which is what lets the cells be copied as one flat run.
        FloatArray copy(view.request().shape);
        std::copy(view.data(), view.data() + view.size(), copy.mutable_data());
        Eigen::Map<RowMatrix> m(copy.mutable_data(), rows, cols);
        apply_fill_plan(plan, m);
        return copy;
    }

    // Other element types (object arrays with None, float32, ...): pandas decides what is
    // missing, and each column is filled with one vectorised assignment.
    py::object mask = G("pd").attr("isna")(arr);
    if (!mask.attr("any")().cast<bool>()) return arr;
    // The copy keeps the element type, so a statistic is converted on assignment: in a float32
    // array it is rounded to float32.
    py::object copy = np.attr("array")(arr, py::arg("copy") = true);
    // For a 1-D row, work is a reshaped view of copy, so assignments through work land in copy,
    // which is what gets returned.
    py::object work = ndim == 1 ? copy.attr("reshape")(1, -1) : copy;
    py::object mask2 = ndim == 1 ? mask.attr("reshape")(1, -1) : mask;
    const py::slice all{py::none(), py::none(), py::none()};
    // Only planned columns are visited; a missing cell in any other column, such as a categorical
    // one, stays missing. Here k picks the value and plan.cols[k] the column.
    for (size_t k = 0; k < plan.cols.size(); ++k) {
        py::object col_mask = mask2[py::make_tuple(all, plan.cols[k])];
        if (!col_mask.attr("any")().cast<bool>()) continue;
        work[py::make_tuple(col_mask, plan.cols[k])] =
            py::float_(plan.values(static_cast<Eigen::Index>(k)));
    }
    return copy.attr("reshape")(shape);
}

// The result has one entry per numeric column in ascending column order, so its positions are not
// column numbers of X. With 4 columns and catvar [1], entries 0, 1 and 2 describe columns 0, 2 and
// 3.
py::array_t<double> column_stats(py::handle est, py::handle X, py::handle stat) {
    const std::string name = stat.attr("lower")().cast<std::string>();
    ColStat kind;
    // Checked before any column is walked, so a bad name is reported even without numeric columns.
    if (!parse_col_stat(name, kind)) {
        throw py::value_error("stat must be one of {median, mean, mode, sd, min, max}");
    }
    FloatArray arr = FloatArray::ensure(X);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 2) throw py::value_error("X must be a two-dimensional array");
    const Eigen::Index rows = arr.shape(0), p = arr.shape(1);
    std::vector<bool> numeric(static_cast<size_t>(p), true);
    py::object catvar = attr_or_none(est, "catvar");
    if (!catvar.is_none()) {
        for (Eigen::Index c : to_columns(catvar)) {
            // Entries of catvar outside the table are skipped instead of raising, and a repeated
            // entry has no further effect.
            if (c >= 0 && c < p) numeric[static_cast<size_t>(c)] = false;
        }
    }
    ColumnList cols;
    for (Eigen::Index j = 0; j < p; ++j) {
        if (numeric[static_cast<size_t>(j)]) cols.push_back(j);
    }
    Eigen::VectorXd out;
    {
        ConstRowMap m(arr.data(), rows, p);
        py::gil_scoped_release nogil;
        out = column_stats_kernel(m, cols, kind);
    }
    return to_numpy(out);
}

// The library's robust scaler fitted on X without its per-call validation: its median and
// percentile arithmetic reproduced over a finite float array of at least one row (any
// layout), which is what the tree passes. Anything else (tables, missing cells) is fitted by
// the library.
py::object fast_robust_fit(py::object scaler, py::handle X) {
    using Floats = py::array_t<double>;
    // The exact type is compared, so a subclass, which may override fit, goes through its own
    // method. The scaler's options are not read here: the caller must pass one with default
    // options, as fit_scaler does.
    const bool library = py::type::handle_of(scaler).is(
        py::module_::import("sklearn.preprocessing").attr("RobustScaler"));
    // An empty py::object, which tests false, tells the caller that no fit was made here.
    if (!library || !py::isinstance<Floats>(X)) return py::object();
    const Floats a = py::reinterpret_borrow<Floats>(X);
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    // NumPy strides are in bytes and Eigen's in elements, so they must be positive multiples of 8.
    // A row-ordered table of 5 columns has strides 40 and 8, giving 5 and 1; taking every other
    // row gives 80 and 8, so 10 and 1.
    if (a.ndim() != 2 || a.shape(0) < 1 || a.strides(0) <= 0 || a.strides(1) <= 0 ||
        a.strides(0) % item != 0 || a.strides(1) % item != 0) {
        return py::object();
    }
    const ConstStridedMap m(
        a.data(), a.shape(0), a.shape(1),
        Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(a.strides(0) / item, a.strides(1) / item));
    Eigen::VectorXd center, scale;
    bool finite;
    {
        py::gil_scoped_release nogil;
        finite = m.allFinite();
        if (finite) robust_scaler_fit_kernel(m, center, scale);
    }
    // Nothing has been stored on the scaler yet, so the library's fit can start from it unchanged.
    if (!finite) return py::object();
    scaler.attr("n_features_in_") = py::int_(a.shape(1));
    scaler.attr("center_") = to_numpy(center);
    scaler.attr("scale_") = to_numpy(scale);
    return scaler;
}

namespace {

// Tests identity with Python's True: a missing attribute, the integer 1 or a NumPy boolean all
// count as not true.
bool is_true(py::handle obj, const char* name) {
    py::object v = py::getattr(obj, name, py::none());
    return v.ptr() == Py_True;
}

// The library's robust fit gives a column of zero interquartile range the scale 1; a column that
// varies gets zero_iqr_spread instead, as the fit above gives it.
void spread_zero_iqr_columns(py::handle scaler, py::handle X) {
    py::object np = G("np");
    // Only the quartile scale this rule is about.
    if (!py::isinstance(scaler, py::module_::import("sklearn.preprocessing").attr("RobustScaler")) ||
        !is_true(scaler, "with_scaling") || is_true(scaler, "unit_variance")) {
        return;
    }
    py::object range = py::getattr(scaler, "quantile_range", py::none());
    // Python equality lets (25, 75) match as well; any other range leaves the scales as the
    // library set them.
    if (!range.equal(py::make_tuple(25.0, 75.0))) return;
    py::object scale_obj = py::getattr(scaler, "scale_", py::none());
    if (scale_obj.is_none()) return;
    // Works on a copy, so the scaler changes only through the single assignment at the end, and
    // only if some column needed it.
    py::array_t<double> scale = py::array_t<double>::ensure(np.attr("array")(scale_obj, "float64"));
    auto data = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("ascontiguousarray")(X, "float64"));
    if (!scale || !data) throw py::error_already_set();
    if (data.ndim() != 2 || scale.ndim() != 1 || scale.shape(0) != data.shape(1)) return;
    py::list quartiles;
    quartiles.append(25);
    quartiles.append(75);
    bool changed = false;
    for (py::ssize_t j = 0; j < data.shape(1); ++j) {
        // A scale of 1 is only a hint, since a column can truly have that range: 0, 1, 2 has
        // quartiles 0.5 and 1.5 and is left alone. The quartiles are therefore computed again
        // below.
        if (scale.at(j) != 1.0) continue;
        py::object column = data[py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), j)];
        const CArray q = as_double_array(np.attr("nanpercentile")(column, quartiles));
        // Written as a negated equality so that NaN quartiles, as an all-missing column gives, are
        // skipped too. A column of nine zeros and one 9 has both quartiles at 0 and goes on.
        if (q.size() != 2 || !(q.data()[1] - q.data()[0] == 0.0)) continue;
        // Walks one column inside the row-ordered buffer: with 3 columns, column 1 sits at offsets
        // 1, 4, 7 and so on. This relies on data being contiguous.
        const Eigen::Map<const Eigen::VectorXd, 0, Eigen::InnerStride<>> x(
            data.data() + j, data.shape(0), Eigen::InnerStride<>(data.shape(1)));
        const double sd = zero_iqr_spread(x);
        // A spread that is zero or NaN keeps the scale 1, so a constant column is never divided by
        // zero.
        if (sd > 0.0) {
            scale.mutable_at(j) = sd;
            changed = true;
        }
    }
    if (changed) scaler.attr("scale_") = scale;
}

// The library would hand back a table, not an array, under a pandas output setting.
bool default_transform_output(py::handle scaler) {
    py::object own = py::getattr(scaler, "_sklearn_output_config", py::none());
    if (!own.is_none()) {
        if (!py::isinstance<py::dict>(own)) return false;
        // Any transform setting on the scaler itself, even the default one, sends the call to the
        // library, which costs time but not correctness.
        if (py::reinterpret_borrow<py::dict>(own).contains("transform")) return false;
    }
    py::object config = py::module_::import("sklearn").attr("get_config")();
    py::object out = config["transform_output"];
    return py::isinstance<py::str>(out) && out.cast<std::string>() == "default";
}

}  // namespace

// Each check that fails falls back to the library's transform, which then gives its own result or
// its own error. A new condition belongs among these checks, before the output is allocated.
py::object scale_rows(py::handle scaler, py::handle X) {
    using Floats = py::array_t<double>;
    auto library = [&] { return scaler.attr("transform")(X); };
    const bool robust = py::type::handle_of(scaler).is(
        py::module_::import("sklearn.preprocessing").attr("RobustScaler"));
    if (!robust || !py::type::handle_of(X).is(G("np").attr("ndarray")) ||
        !py::isinstance<Floats>(X)) {
        return library();
    }
    Floats a = py::reinterpret_borrow<Floats>(X);
    if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 1) return library();
    // A column subset of a wider table is a strided view: one contiguous copy costs far less
    // than the library's round of input checks.
    if (!(a.flags() & py::array::c_style)) {
        a = Floats::ensure(G("np").attr("ascontiguousarray")(a));
        if (!a) throw py::error_already_set();
    }
    // Without copy the library may write into X, and with stored feature names it also checks the
    // input's names; neither is reproduced here.
    if (!is_true(scaler, "with_centering") || !is_true(scaler, "with_scaling") ||
        !is_true(scaler, "copy") || py::hasattr(scaler, "feature_names_in_")) {
        return library();
    }
    py::object n_in = py::getattr(scaler, "n_features_in_", py::none());
    py::object center_obj = py::getattr(scaler, "center_", py::none());
    py::object scale_obj = py::getattr(scaler, "scale_", py::none());
    // The type is tested before the cast, so an unusual n_features_in_ leads to the library and
    // not to a cast error.
    if (!PyLong_Check(n_in.ptr()) || n_in.cast<py::ssize_t>() != a.shape(1) ||
        !py::isinstance<Floats>(center_obj) || !py::isinstance<Floats>(scale_obj)) {
        return library();
    }
    const FloatArray center = FloatArray::ensure(center_obj);
    const FloatArray scale = FloatArray::ensure(scale_obj);
    if (!center || !scale) throw py::error_already_set();
    if (center.ndim() != 1 || scale.ndim() != 1 || center.shape(0) != a.shape(1) ||
        scale.shape(0) != a.shape(1) || !default_transform_output(scaler)) {
        return library();
    }
    const py::ssize_t rows = a.shape(0), cols = a.shape(1);
    const ConstRowMap x(a.data(), rows, cols);
    // The library refuses infinite cells; it raises its own error for them.
    bool infinite = false;
    {
        py::gil_scoped_release nogil;
        infinite = x.array().isInf().any();
    }
    if (infinite) return library();
    // Each cell becomes (x - a) / b: with centre 3 and scale 2, a cell of 7 gives 2. NaN cells
    // stay NaN.
    ScalerParams sp;
    sp.form = ScalerParams::Form::CenterDivide;
    sp.a = Eigen::Map<const Eigen::VectorXd>(center.data(), cols);
    sp.b = Eigen::Map<const Eigen::VectorXd>(scale.data(), cols);
    Floats out({rows, cols});
    {
        Eigen::Map<RowMatrix> o(out.mutable_data(), rows, cols);
        py::gil_scoped_release nogil;
        scale_rows_kernel(x, sp, o);
    }
    return out;
}

py::object fit_scaler(py::handle est, py::handle X) {
    py::object scaling = attr_or_none(est, "scaling");
    std::string s;
    // Names are matched without regard to case. A scaling that is not a string, None included,
    // leaves s empty and ends in the ValueError; only the text 'none' means no scaler.
    if (py::isinstance<py::str>(scaling)) s = scaling.attr("lower")().cast<std::string>();
    py::object scaler;
    if (s == "robs") {
        scaler = G("RobustScaler")();
        // An empty result is false and falls through to the library's fit below.
        if (py::object fitted = fast_robust_fit(scaler, X)) return fitted;
    } else if (s == "stds") {
        scaler = G("StandardScaler")();
    } else if (s == "minmaxs") {
        scaler = G("MinMaxScaler")(py::arg("feature_range") = py::make_tuple(-1, 1));
    } else if (s == "none") {
        return py::none();
    } else {
        throw py::value_error("scaling must be one of {'RobS', 'StdS', 'MinMaxS', 'none'}");
    }
    py::object fitted = scaler.attr("fit")(X);
    // Needed after the library's fit only; the short route has already returned with these scales
    // in place.
    if (s == "robs") spread_zero_iqr_columns(fitted, X);
    return fitted;
}

ScalerParams scaler_params(py::handle scaler) {
    ScalerParams sp;
    // The default-constructed parameters stand for no scaling.
    if (scaler.is_none()) return sp;
    // A scaler fitted with centring or scaling switched off holds None there. The neutral fill, 0
    // to subtract or 1 to divide by, keeps the formula the same. The eval() makes both returns a
    // plain vector, as the lambda's deduced return type requires.
    auto vec_or = [&](const char* name, Eigen::Index n, double fill) {
        py::object v = attr_or_none(scaler, name);
        if (v.is_none()) return Eigen::VectorXd::Constant(n, fill).eval();
        return to_vector(v);
    };
    const auto n = py::getattr(scaler, "n_features_in_").cast<Eigen::Index>();
    if (py::isinstance(scaler, G("MinMaxScaler"))) {
        // In this form a multiplies and b is added. A column running from 10 to 30, scaled to
        // -1..1, has scale_ 0.1 and min_ -2, so 20 maps to 0.
        sp.form = ScalerParams::Form::MultiplyAdd;
        sp.a = to_vector(scaler.attr("scale_"));
        sp.b = to_vector(scaler.attr("min_"));
    } else if (py::isinstance(scaler, G("RobustScaler"))) {
        sp.form = ScalerParams::Form::CenterDivide;
        sp.a = vec_or("center_", n, 0.0);
        sp.b = vec_or("scale_", n, 1.0);
    } else if (py::isinstance(scaler, G("StandardScaler"))) {
        sp.form = ScalerParams::Form::CenterDivide;
        sp.a = vec_or("mean_", n, 0.0);
        sp.b = vec_or("scale_", n, 1.0);
    } else {
        throw py::type_error("scaler must be a fitted RobustScaler, StandardScaler or "
                             "MinMaxScaler, or None");
    }
    return sp;
}

// Rewrites a model of scaled columns for the raw ones. With intercept 1, slope 4, centre 3 and
// scale 2, 1 + 4 * (x - 3) / 2 equals -5 + 2x, so the result is [-5, 2].
Eigen::VectorXd unscale_betas(double intercept, const Eigen::Ref<const Eigen::VectorXd>& coefs,
                              py::handle scaler, const ColumnList* cols) {
    ScalerParams sp = scaler_params(scaler);
    // No slope: the model is its intercept in any units.
    if (coefs.size() == 0) return Eigen::VectorXd::Constant(1, intercept);
    if (sp.form != ScalerParams::Form::Identity) {
        if (cols != nullptr) {
            // Narrows the scaler to the columns the model kept. For a scaler of 5 columns and
            // positions 0, 2 and 4, three parameter pairs remain, in the order of the slopes. The
            // range check comes first because the selection indexes by these positions.
            check_columns(*cols, sp.a.size(), "non_constant_ix entry");
            sp = select_scaler_columns(sp, *cols);
        }
        if (sp.a.size() != coefs.size()) {
            throw py::value_error("the scaler has " + std::to_string(sp.a.size()) +
                                  " columns for " + std::to_string(coefs.size()) + " slopes");
        }
    }
    return unscale_betas_kernel(intercept, coefs, sp);
}

// Adds the Python-facing methods to the namespace ns; each lambda forwards to a function above, so
// C++ callers and Python share one implementation.
void define_preprocessing_methods(py::dict ns) {
    def_method(
        ns, "_scale_X", [](py::object self, py::object X) { return fit_scaler(self, X); },
        method_doc("_scale_X", "X", "Fit the scaler that `scaling` names on X (None for 'none')."),
        py::arg("X"));

    def_method(
        ns, "_unscale_betas",
        [](py::object self, py::object intercept, py::object coefs, py::object p,
           py::object scaler, py::object non_constant_ix) {
            (void)self;
            const double b0 = py::float_(intercept).cast<double>();
            // Flattening accepts coefficients stored as a 1 x p table as well as a plain vector.
            const Eigen::VectorXd slopes = to_vector(G("np").attr("ravel")(coefs));
            const auto np_ = py::int_(p).cast<Eigen::Index>();
            // p is redundant with the length of coefs and serves as a consistency check; a vector
            // that still includes the intercept would be caught here.
            if (np_ != slopes.size()) {
                throw py::value_error("coefs holds " + std::to_string(slopes.size()) +
                                      " slopes, p is " + std::to_string(np_));
            }
            if (non_constant_ix.is_none()) return to_numpy(unscale_betas(b0, slopes, scaler));
            const ColumnList cols = to_columns(G("np").attr("ravel")(non_constant_ix));
            // Checked here so that the message names the argument, before the general length check
            // in unscale_betas can report it in terms of the scaler.
            if (static_cast<Eigen::Index>(cols.size()) != np_) {
                throw py::value_error("non_constant_ix must list one column per slope");
            }
            return to_numpy(unscale_betas(b0, slopes, scaler, &cols));
        },
        method_doc("_unscale_betas", "intercept, coefs, p, scaler, non_constant_ix=None",
                   "Intercept and slopes of a model fitted on scaled columns, in the data's "
                   "own units."),
        py::arg("intercept"), py::arg("coefs"), py::arg("p"), py::arg("scaler"),
        py::arg("non_constant_ix") = py::none());

    def_method(
        ns, "_get_col_stat",
        [](py::object self, py::object X, py::object stat) { return column_stats(self, X, stat); },
        method_doc("_get_col_stat", "X, stat='median'",
                   "Fill statistic of every numeric column over its observed values."),
        py::arg("X"), py::arg("stat") = "median");

    // Reads the plan from the estimator on every call; C++ code that fills repeatedly can read it
    // once and use the overload that takes a plan.
    def_method(
        ns, "_fill_NAs", [](py::object self, py::object X) { return fill_nas(self, X); },
        method_doc("_fill_NAs", "X",
                   "Rows with their missing numeric cells set to the training statistics."),
        py::arg("X"));
}

}  // namespace moltra
