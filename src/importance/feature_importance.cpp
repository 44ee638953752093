// FeatureImportance: permutation importance of the features of a fitted predictor. The
// orchestration here calls the predictor once per perturbed feature; the per-row work runs
// in importance_kernel without the GIL.
#include "importance/feature_importance.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "importance/importance_kernel.hpp"
#include "module/classes.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"

namespace moltra {

using namespace pybind11::literals;
using Eigen::Index;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style>;

// Raised both by checked_importance_metric, before any work starts, and by compute_importances
// when it is called directly.
const char* const kMetricError = "metric must be one of {mae, mse, rmse}";
const char* const kNonNumericError =
    "Because SVI relies on correlations, all features must be numeric or have a numeric "
    "encoding Consider ordinal encoding (if there is a meaningful order), one-hot encoding or "
    "target-encoding.";

// A C-contiguous float64 view of `h`, copied only when needed; NumPy's own error for values
// that are not numbers.
DoubleArray as_doubles(py::handle h) {
    // The result may share memory with the array passed in, so the callers here read from it and
    // write to arrays they created themselves.
    py::object arr = G("np").attr("ascontiguousarray")(h, "dtype"_a = "float64");
    return arr.cast<DoubleArray>();
}

// The interpreter's messages for `a, b = shape` on a shape that is not two-dimensional.
std::pair<Index, Index> unpack_two(py::handle shape_obj) {
    py::tuple shape = py::reinterpret_borrow<py::object>(shape_obj).cast<py::tuple>();
    if (shape.size() < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(shape.size()) + ")");
    }
    if (shape.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {shape[0].cast<Index>(), shape[1].cast<Index>()};
}

// Matches lower-case names exactly. An unknown name is reported by a code and not an exception, so
// each caller decides when to raise.
ImportanceMetric metric_code(const std::string& m) {
    if (m == "mae") return ImportanceMetric::mae;
    if (m == "mse") return ImportanceMetric::mse;
    if (m == "rmse") return ImportanceMetric::rmse;
    return ImportanceMetric::unknown;
}

// Fixed-point text as Python's format(v, ".4f") writes it (nan, inf and -inf included).
std::string format_fixed(double v, int digits = 4) {
    // The C library may print a sign or another spelling for these values, such as -nan, so they
    // are written by hand.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Full-matrix positions of the used features, in order.
std::vector<Index> used_positions(py::handle mask_used) {
    // The mask {true, false, true} gives {0, 2}. The positions come out ascending, which
    // compute_importances relies on when it checks just the last one against the column count.
    py::list flags = G("np").attr("asarray")(mask_used, "dtype"_a = "bool").attr("tolist")();
    std::vector<Index> cols;
    for (size_t c = 0; c < flags.size(); ++c) {
        if (flags[c].cast<bool>()) cols.push_back(static_cast<Index>(c));
    }
    return cols;
}

// Scores spread over all input columns (0 for those left out). With `normalize`, and a
// positive total, they become shares; shares strictly below `tol` are rounding noise, so
// they are cleared and the rest renormalised.
py::object spread_scores(py::object self, py::object raw, py::object normalize,
                         py::object tol_obj) {
    const Index p_orig = self.attr("p_orig").cast<Index>();
    DoubleArray raw_arr = as_doubles(raw);
    const std::vector<Index> cols = used_positions(self.attr("mask_used_"));
    // Scores are matched to columns by order alone, so a differing count would put them on the
    // wrong features or write past the data.
    if (static_cast<Index>(cols.size()) != raw_arr.size()) {
        throw py::value_error("the scores do not match the used columns of mask_used_");
    }
    DoubleArray out(p_orig);
    double* o = out.mutable_data();
    for (Index c = 0; c < p_orig; ++c) o[c] = 0.0;
    // Scores {3, 1} with the mask {true, false, true} spread to {3, 0, 1}, and the shares become
    // {0.75, 0, 0.25}.
    for (size_t k = 0; k < cols.size(); ++k) o[cols[k]] = raw_arr.data()[k];
    if (!py::bool_(normalize)) return out;
    const double tol = py::float_(tol_obj).cast<double>();
    double total = 0.0;
    for (Index c = 0; c < p_orig; ++c) total += o[c];
    if (!(total > 0.0)) return out;  // zero or NaN total: the raw spread
    for (Index c = 0; c < p_orig; ++c) o[c] /= total;
    bool cleared = false;
    for (Index c = 0; c < p_orig; ++c) {
        // With a tolerance of 0.3 the share 0.25 is cleared and 0.75 is divided by itself to give
        // 1. A share exactly at the tolerance stays.
        if (o[c] < tol) {
            o[c] = 0.0;
            cleared = true;
        }
    }
    if (cleared) {
        double kept = 0.0;
        for (Index c = 0; c < p_orig; ++c) kept += o[c];
        // When every share was cleared there is nothing left to renormalise: all zeros.
        if (kept > 0.0) {
            for (Index c = 0; c < p_orig; ++c) o[c] /= kept;
        }
    }
    return out;
}

double signum(double v) {
    // NaN fails both comparisons below and would come out as 0, so it is passed through and an
    // undefined colour does not look like no direction.
    if (std::isnan(v)) return v;
    return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
}

// ---------------------------------------------------------------------------------------

void init(py::object self, py::object corr_method, py::object target_class_index,
          py::object verbose) {
    self.attr("corr_method") = corr_method;
    self.attr("target_class_index") = target_class_index;
    self.attr("verbose") = verbose;
    // Seeds the shuffle that estimates the correlation tolerance, so repeated estimates on the
    // same data agree.
    self.attr("seed") = py::int_(kRandomSeed);
    // systemic_importance compares its `tau` with this value to decide whether the stored
    // standardization can be reused, and later overwrites it with the tolerance in use.
    self.attr("corr_tol_") = py::float_(0.0);
}

py::object cyclic_permutation_column(py::object /*self*/, py::object col) {
    py::object np = G("np");
    py::object arr = np.attr("asarray")(col);
    const Index n = py::tuple(arr.attr("shape"))[0].cast<Index>();
    // With fewer than two rows there is no other rank to take a value from. A copy is returned so
    // that the result does not alias the caller's column, just as in the normal case.
    if (n < 2) return arr.attr("copy")();
    if (arr.attr("ndim").cast<int>() != 1) {
        throw py::value_error("the column to permute must be one-dimensional");
    }
    DoubleArray vals = as_doubles(arr);
    std::vector<Index> sources;
    {
        // The ranking works on plain memory and touches no Python object, so other threads may run
        // meanwhile. `vals` stays alive outside the block and keeps the buffer valid.
        py::gil_scoped_release nogil;
        StridedColumn c(vals.data(), n, Eigen::InnerStride<>(1));
        sources = cyclic_rank_sources(c);
    }
    py::array_t<int64_t> idx(n);
    // Entry i is the row whose value moves to row i. The ranks were found on float64 values, but
    // the values themselves are taken from the original array.
    for (Index i = 0; i < n; ++i) idx.mutable_data()[i] = sources[static_cast<size_t>(i)];
    // take keeps the element type of the column.
    return np.attr("take")(arr, idx);
}

py::object compute_correlations(py::object self, py::object Z_df) {
    py::object method = self.attr("corr_method");
    // A None method switches propagation off: corr_ and corr_masked_ then stay None and
    // systemic_importance scores without links.
    if (method.is_none()) return py::none();
    py::object values = Z_df.attr("corr")("method"_a = method).attr("values");
    // A writable copy: some pandas releases hand out their data read-only.
    py::array_t<double, py::array::c_style> corr =
        G("np").attr("array")(values, "dtype"_a = "float64", "copy"_a = true)
            .cast<py::array_t<double, py::array::c_style>>();
    if (corr.ndim() == 2) {
        const Index m = std::min(corr.shape(0), corr.shape(1));
        double* d = corr.mutable_data();
        // A feature's correlation with itself is 1 and would pass the tolerances in use, so every
        // feature would seem linked and the test for active propagation would nearly always
        // succeed. Zeroing the diagonal leaves links between different features.
        for (Index i = 0; i < m; ++i) d[i * corr.shape(1) + i] = 0.0;
    }
    return corr;
}

py::object detect_used_features(py::object /*self*/, py::object predict_fn, py::object X_in,
                                double tol, py::object /*verbose*/) {
    py::object np = G("np");
    py::object X = np.attr("asarray")(X_in);
    const auto [n, p] = unpack_two(X.attr("shape"));
    (void)n;
    // The untouched data is predicted once; each column then costs one more call, p + 1 calls in
    // total.
    py::object baseline = predict_fn(X);
    py::array_t<bool> mask(p);
    for (Index j = 0; j < p; ++j) mask.mutable_data()[j] = false;
    py::object X_repl = X.attr("copy")();
    // Row 0 is read from X and not from the working copy, so the replacement values do not change
    // while columns are overwritten.
    py::object repl_values = X[py::int_(0)];

    // A float64 C-ordered working copy is written in place; other element types go through
    // NumPy's own assignment.
    py::array work = X_repl.cast<py::array>();
    // The loops below address cells as w[i * p + j], which holds for a writable, row-major float64
    // array and for nothing else.
    const bool direct = py::isinstance<py::array_t<double>>(X_repl) &&
                        (work.flags() & py::array::c_style) && work.writeable();
    // X itself may be laid out column by column, so the values used for restoring are brought into
    // row-major order too.
    const DoubleArray x_vals = direct ? as_doubles(X) : DoubleArray();
    const DoubleArray repl_vals = direct ? as_doubles(repl_values) : DoubleArray();
    double* w = direct ? static_cast<double*>(work.mutable_data()) : nullptr;

    for (Index j = 0; j < p; ++j) {
        py::tuple column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
        if (direct) {
            const double v = repl_vals.data()[j];
            for (Index i = 0; i < n; ++i) w[i * p + j] = v;
        } else {
            X_repl[column] = repl_values[py::int_(j)];
        }
        // The same working array is handed over for each column, with the others holding their
        // original values, so a difference in the output is due to column j alone.
        py::object pred = predict_fn(X_repl);
        bool used = false;
        py::object pa = np.attr("asarray")(pred);
        py::object ba = np.attr("asarray")(baseline);
        // Boolean, integer and floating predictions of equal shape go to the kernel. Other types
        // and differing shapes are left to NumPy's subtraction, which broadcasts or raises its own
        // error.
        const bool numeric = py::str(pa.attr("dtype").attr("kind")).cast<std::string>().find_first_of("biuf") == 0 &&
                             py::str(ba.attr("dtype").attr("kind")).cast<std::string>().find_first_of("biuf") == 0;
        if (numeric && pa.attr("shape").equal(ba.attr("shape"))) {
            DoubleArray a = as_doubles(pa), b = as_doubles(ba);
            used = any_difference_above_kernel(a.data(), b.data(), a.size(), tol);
        } else {
            used = np.attr("any")(np.attr("abs")(pred - baseline) > py::float_(tol))
                       .cast<bool>();
        }
        mask.mutable_data()[j] = used;
        // The column is put back after the comparison. A prediction can be a view of the working
        // array, for instance when predict_fn returns one of its columns, and restoring first
        // would wipe out the difference being looked for.
        if (direct) {
            for (Index i = 0; i < n; ++i) w[i * p + j] = x_vals.data()[i * p + j];
        } else {
            X_repl[column] = X[column];
        }
    }
    return mask;
}

// The class-column wrapper: the caller's predictions, reduced to the engine's target class
// column when they have one column per class.
py::object wrapped_predict(py::object engine, py::object fn, py::object X_in) {
    py::object preds = fn(X_in);
    // Results without an ndim attribute, such as lists, and one-dimensional arrays pass through
    // unchanged. The class index is read from the engine at each call, so setting
    // target_class_index after fit affects later predictions.
    if (py::hasattr(preds, "ndim") && py::int_(preds.attr("ndim")).cast<long>() > 1) {
        return preds[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                    engine.attr("target_class_index"))];
    }
    return preds;
}

// The target is accepted but not used: features are scored by how far the predictions move from
// the model's own predictions on the unchanged data, not by how well they match y.
py::object fit(py::object self, py::object predict_fn, py::object X, py::object /*y*/,
               py::object perm_optimal, py::object prescreen) {
    py::object np = G("np");
    py::object shape = X.attr("shape");
    const Index p_orig = shape[py::int_(1)].cast<Index>();
    self.attr("p_orig") = py::int_(p_orig);

    const bool is_frame = py::isinstance(X, G("pd").attr("DataFrame"));
    py::list names;
    if (is_frame) {
        names = py::list(X.attr("columns"));
    } else {
        // Columns without names are called x0, x1 and so on, counted over all input columns, so a
        // name still tells the position when prescreening drops some.
        for (Index c = 0; c < p_orig; ++c) names.append(py::str("x" + std::to_string(c)));
    }
    self.attr("feature_names_") = names;

    py::object full = is_frame ? X.attr("values") : np.attr("asarray")(X);
    // Scoring happens in later calls, so the engine keeps its own copy and changes to the caller's
    // table in between do not reach it.
    self.attr("X_full_") = full.attr("copy")();

    py::object wrapper = py::cpp_function(
        wrapped_predict, py::name("_wrapped_predict"),
        py::doc("_wrapped_predict(engine, predict_fn, X_in)\n--\n\nPredictions of predict_fn, "
                "reduced to the engine's target class column when they have one per class."));
    // Binding the engine and the caller's function leaves a callable that takes the matrix alone,
    // which is how the baseline and the scoring pass use it.
    self.attr("predict_fn_") = py::module_::import("functools").attr("partial")(wrapper, self,
                                                                                predict_fn);

    py::object mask;
    if (py::bool_(prescreen)) {
        // Prescreening gets the caller's function without the class-column wrapper, so for a
        // classifier a column counts as used when it moves the output of any class, not just the
        // target class.
        mask = self.attr("_detect_used_features")(predict_fn, full);
    } else {
        mask = np.attr("ones")(p_orig, "dtype"_a = "bool");
    }
    self.attr("mask_used_") = mask;

    // The boolean selection keeps column order, so column k of Z_, entry k of feature_names_used_
    // and entry k of used_positions describe the same feature.
    py::object used =
        full[py::make_tuple(py::slice(py::none(), py::none(), py::none()), mask)];
    py::list names_used;
    for (Index c : used_positions(mask)) names_used.append(names[static_cast<size_t>(c)]);
    self.attr("feature_names_used_") = names_used;
    const auto [n, p] = unpack_two(used.attr("shape"));

    self.attr("mu_") = py::none();
    self.attr("sigma_") = py::none();
    self.attr("corr_") = py::none();
    // Forces the next systemic_importance to standardize again, so nothing from an earlier fit is
    // applied to the new data.
    self.attr("_standardized") = py::bool_(false);
    self.attr("Z_") = used;
    // The baseline is predicted from the full matrix, since the model expects the unused columns
    // as well.
    self.attr("y_pred_orig_") = self.attr("predict_fn_")(full);
    if (py::bool_(perm_optimal)) {
        self.attr("perm_optimal_") = py::bool_(true);
    } else {
        // One fixed half-turn of the rows serves all features. For n = 5 it is {3, 4, 0, 1, 2}, so
        // row 0 takes its value from row 3. With True, the pass hands the kernel no permutation at
        // all.
        self.attr("perm_optimal_") = np.attr("roll")(np.attr("arange")(n), n / 2);
    }
    // Placeholders with one entry per used feature until direct_importance or systemic_importance
    // stores its raw scores.
    self.attr("scores_direct_") = np.attr("zeros")(p);
    self.attr("scores_systemic_") = np.attr("zeros")(p);
    self.attr("local_importance_matrix") = py::none();
    // Returning the engine lets callers chain a scoring call, and fit_feature_importance passes
    // this result on.
    return self;
}

py::object compute_importances(py::object self, py::object propagate, py::object metric_obj,
                               py::object return_local_obj) {
    py::object np = G("np");
    // Z_ holds either the raw used columns or the standardized ones, and `_standardized` says
    // which. The two must agree, because the flag decides whether mu_ and sigma_ go to the kernel.
    DoubleArray Z = as_doubles(self.attr("Z_"));
    const auto [n, p] = unpack_two(py::tuple(Z.attr("shape")));
    DoubleArray y_orig = as_doubles(self.attr("y_pred_orig_"));
    py::object predict = self.attr("predict_fn_");
    const bool standardized = py::bool_(self.attr("_standardized"));
    const bool return_local = py::bool_(return_local_obj);
    // Anything that is not a string is treated as an unknown metric instead of failing in the
    // conversion.
    const ImportanceMetric metric =
        py::isinstance<py::str>(metric_obj) ? metric_code(metric_obj.cast<std::string>())
                                            : ImportanceMetric::unknown;

    DoubleArray raw_scores(p);
    for (Index j = 0; j < p; ++j) raw_scores.mutable_data()[j] = 0.0;
    DoubleArray colors(p);
    for (Index j = 0; j < p; ++j) colors.mutable_data()[j] = 0.0;
    // The attribute and the local variable are the same array, so colours written in the loop show
    // up on the engine without a second assignment.
    self.attr("colors_toPlot") = colors;
    DoubleArray local;
    if (return_local) {
        // Stored on the engine before it is filled, one row per data row and one column per used
        // feature. Without return_local, the matrix of an earlier pass stays in place.
        local = np.attr("zeros")(py::make_tuple(n, p)).cast<DoubleArray>();
        self.attr("local_importance_matrix") = local;
    }
    // With no used features there is nothing to perturb, and the empty score vector is spread to
    // zeros by spread_scores.
    if (p == 0) return raw_scores;

    // Everything the pass reads is checked once here, so the kernels index safely.
    if (y_orig.ndim() != 1 || y_orig.shape(0) != n) {
        throw py::value_error("y_pred_orig_ must hold one prediction per row of Z_");
    }
    DoubleArray X_full = as_doubles(self.attr("X_full_"));
    const auto [n_full, p_orig] = unpack_two(py::tuple(X_full.attr("shape")));
    const std::vector<Index> cols = used_positions(self.attr("mask_used_"));
    // The positions are ascending, so checking the last one covers them all.
    if (n_full != n || static_cast<Index>(cols.size()) != p ||
        (!cols.empty() && cols.back() >= p_orig)) {
        throw py::value_error("X_full_, mask_used_ and Z_ do not describe the same features");
    }

    std::vector<Index> perm;
    py::object scheme = self.attr("perm_optimal_");
    // Just the object True itself selects the default scheme; any other value is read as an array
    // of row indices.
    if (!(scheme.ptr() == Py_True)) {
        auto idx = np.attr("ascontiguousarray")(scheme, "dtype"_a = "int64")
                       .cast<py::array_t<int64_t, py::array::c_style>>();
        if (idx.ndim() != 1 || idx.shape(0) != n) {
            throw py::value_error("perm_optimal_ must be True or a permutation of the rows");
        }
        for (Index i = 0; i < n; ++i) {
            Index r = idx.data()[i];
            if (r < -n || r >= n) {
                throw py::index_error("index " + std::to_string(r) +
                                      " is out of bounds for axis 0 with size " +
                                      std::to_string(n));
            }
            // Negative indices count from the end as in NumPy: with n = 5, -1 means row 4. After
            // this step each entry lies between 0 and n - 1.
            perm.push_back(r < 0 ? r + n : r);
        }
    }

    DoubleArray corr, mu, sigma;
    // Asking for propagation has no effect without correlations, which is the case after a fresh
    // fit or with corr_method None.
    const bool propagating = py::bool_(propagate) && !self.attr("corr_").is_none();
    double corr_tol = 0.0;
    if (propagating) {
        corr = as_doubles(self.attr("corr_"));
        if (corr.ndim() != 2 || corr.shape(0) != p || corr.shape(1) != p) {
            throw py::value_error("corr_ must be a square matrix over the used features");
        }
        corr_tol = py::float_(self.attr("corr_tol_")).cast<double>();
    }
    if (standardized) {
        mu = as_doubles(self.attr("mu_"));
        sigma = as_doubles(self.attr("sigma_"));
        if (mu.size() != p || sigma.size() != p) {
            throw py::value_error("mu_ and sigma_ must hold one value per used feature");
        }
    }

    // These maps are views without ownership, and `input` holds raw pointers into the same
    // buffers. The arrays and `perm` are locals of this function, so they outlive the loop below.
    const ConstImpMap Zm(Z.data(), n, p);
    const ConstImpMap Xm(X_full.data(), n, p_orig);
    PerturbationInput input{Zm, Xm, cols};
    input.perm = scheme.ptr() == Py_True ? nullptr : perm.data();
    if (propagating) {
        input.corr = corr.data();
        input.corr_tol = corr_tol;
    }
    if (standardized) {
        input.mu = mu.data();
        input.sigma = sigma.data();
    }

    for (Index j = 0; j < p; ++j) {
        // Each feature gets a new matrix, so a predictor that keeps its argument or returns a view
        // of it is not affected by the next round.
        DoubleArray X_pert(std::vector<py::ssize_t>{n, p_orig});
        {
            // The lock is dropped around the kernel alone: predict runs Python code and needs it
            // back, which the end of the block ensures.
            py::gil_scoped_release nogil;
            perturbed_full_matrix_kernel(input, j, ImpMap(X_pert.mutable_data(), n, p_orig));
        }
        py::object y_pred_obj = predict(X_pert);
        DoubleArray y_pred = as_doubles(y_pred_obj);
        // The scoring kernel reads the predictions through a bare pointer, so a shorter or
        // two-dimensional result has to be stopped here.
        if (y_pred.ndim() != 1 || y_pred.shape(0) != n) {
            throw py::value_error("predict_fn must return one prediction per row (" +
                                  std::to_string(n) + " rows)");
        }
        FeatureScore score;
        {
            py::gil_scoped_release nogil;
            // The local output starts at `local + j` and steps by p, which walks down column j of
            // the row-major n x p matrix. Xm supplies the original values next to the perturbed
            // ones.
            score = score_feature_kernel(
                ConstImpMap(X_pert.data(), n, p_orig), Xm, cols[static_cast<size_t>(j)],
                y_pred.data(), y_orig.data(), metric,
                return_local ? local.mutable_data() + j : nullptr, p);
        }
        colors.mutable_data()[j] = score.colour;
        DoubleArray directions(p);
        // Rebuilt after each feature from all colours so far. Features not yet scored still have
        // colour 0 and so direction 0, and the last round leaves the complete vector.
        for (Index k = 0; k < p; ++k) directions.mutable_data()[k] = signum(colors.data()[k]);
        self.attr("directions") = directions;
        // An unknown metric is reported after the first feature's colour and directions have been
        // stored. direct_importance and systemic_importance check the name beforehand, so this
        // concerns direct calls of the pass.
        if (metric == ImportanceMetric::unknown) throw py::value_error(kMetricError);
        raw_scores.mutable_data()[j] = score.raw;
    }
    return raw_scores;
}

// Scores need the data and baseline that fit stores.
void require_fitted_engine(py::handle self) {
    require_fitted(self, "FeatureImportance", {"mask_used_", "feature_names_"});
}

py::object direct_importance(py::object self, py::object metric, py::object normalize,
                             py::object return_local, py::object tol) {
    require_fitted_engine(self);
    const std::string m = checked_importance_metric(metric);
    // Passing false keeps propagation off even if an earlier systemic call left correlations on
    // the engine. The call goes through the Python attribute, so an override in a subclass is
    // respected.
    py::object raw = self.attr("_compute_importances")(false, m, return_local);
    // The engine keeps the raw scores, one per used feature; the caller receives them spread over
    // all input columns and possibly normalised.
    self.attr("scores_direct_") = raw;
    return spread_scores(self, raw, normalize, tol);
}

// The masked correlations that drive the propagation, for the features with at least one
// correlation at or above the tolerance; saved as Impact_Propagation_Heatmap_<stamp>.png.
void draw_propagation_heatmap(py::object self, const std::string& stamp) {
    py::object np = G("np");
    DoubleArray masked = as_doubles(self.attr("corr_masked_"));
    if (masked.ndim() != 2 || masked.shape(0) != masked.shape(1)) {
        throw py::value_error("corr_masked_ must be a square matrix over the used features");
    }
    const Index p = masked.shape(0);
    py::list names = self.attr("feature_names_used_");
    std::vector<Index> shown;
    for (Index k = 0; k < p; ++k) {
        double col_sum = 0.0;
        // The masked entries are absolute values or 0, so they cannot cancel and a positive sum
        // means at least one link.
        for (Index i = 0; i < p; ++i) col_sum += masked.data()[i * p + k];
        if (col_sum > 0.0) shown.push_back(k);
    }
    if (shown.empty()) {
        // Expected when the tolerance is high or undefined. The function returns before any figure
        // is created, so no file is written.
        print_line("\u2139\uFE0F No correlations exceeded the threshold; skipping heatmap.");
        return;
    }
    const Index m = static_cast<Index>(shown.size());
    if (static_cast<Index>(names.size()) < p) {
        throw py::value_error("feature_names_used_ must name every used feature");
    }
    DoubleArray sub(std::vector<py::ssize_t>{m, m});
    py::list ticks, labels;
    for (Index a = 0; a < m; ++a) {
        for (Index b = 0; b < m; ++b) {
            // Keeps the rows and columns of the linked features. With p = 5 and shown = {0, 3},
            // cell (0, 1) of the small table comes from position 0 * 5 + 3 of the full one.
            sub.mutable_data()[a * m + b] = masked.data()[shown[a] * p + shown[b]];
        }
        ticks.append(a);
        labels.append(names[static_cast<size_t>(shown[a])]);
    }

    std::string title;
    const double tau = py::float_(self.attr("corr_tol_")).cast<double>();
    // The title tells where the tolerance came from. An estimated one also shows the tail share: a
    // quantile of 0.95 appears as 0.05.
    if (py::bool_(self.attr("_tau_user_defined"))) {
        title = "Impact Propagation Heatmap (User-defined \u03c4 = " + format_fixed(tau, 2) + ")";
    } else {
        const double q = py::float_(self.attr("corr_quantile")).cast<double>();
        title = "Impact Propagation Heatmap (\u03c4 = " + format_fixed(tau, 2) +
                ", \u03b1 = " + format_fixed(1.0 - q, 2) + ")";
    }

    py::object plt = G("plt");
    py::tuple fig_ax = plt.attr("subplots")("figsize"_a = py::make_tuple(6, 5));
    py::object fig = fig_ax[0], ax = fig_ax[1];
    // The colour range is fixed to 0 to 1, the range of absolute correlations, so heatmaps from
    // different runs can be compared by colour.
    py::object image = ax.attr("imshow")(sub, "cmap"_a = "viridis", "vmin"_a = 0, "vmax"_a = 1);
    ax.attr("set_xticks")(ticks);
    ax.attr("set_xticklabels")(labels, "rotation"_a = 90);
    ax.attr("set_yticks")(ticks);
    ax.attr("set_yticklabels")(labels);
    ax.attr("set_title")(title);
    fig.attr("colorbar")(image, "ax"_a = ax, "fraction"_a = 0.046, "pad"_a = 0.04);
    fig.attr("tight_layout")();
    fig.attr("savefig")("Impact_Propagation_Heatmap_" + stamp + ".png", "dpi"_a = 500,
                        "bbox_inches"_a = "tight");
    show_figure(fig);
    // pyplot holds on to its figures until they are closed, so repeated calls would otherwise pile
    // them up in memory.
    plt.attr("close")(fig);
}

py::object systemic_importance(py::object self, py::object metric, py::object corr_quantile,
                               py::object tau, py::object normalize, py::object plot_heatmap,
                               py::object filename, py::object return_local,
                               py::object tol) {
    require_fitted_engine(self);
    const std::string m = checked_importance_metric(metric);
    if (corr_quantile > py::int_(1) || corr_quantile < py::int_(0)) {
        throw py::value_error("corr_quantile must be in [0,1]");
    }
    // Checked before anything is computed or written.
    std::string stamp;
    if (py::bool_(plot_heatmap) || !filename.is_none()) stamp = figure_stamp(filename);

    // Recorded before corr_tol_ may be replaced by an estimate, since afterwards a given tolerance
    // and an estimated one look alike. The heatmap title reads it.
    self.attr("_tau_user_defined") = py::bool_(!tau.is_none());
    py::object stored_quantile =
        py::hasattr(self, "corr_quantile") ? py::object(self.attr("corr_quantile")) : py::none();
    // The stored standardization is reused when both settings repeat, as with tau 0.3 given twice
    // at the same quantile. With tau None, an earlier estimate has left a number in corr_tol_, so
    // the comparison differs and everything is computed again.
    if (tau.not_equal(self.attr("corr_tol_")) || corr_quantile.not_equal(stored_quantile)) {
        self.attr("_standardized") = py::bool_(false);
    }
    if (!py::bool_(self.attr("_standardized"))) {
        // A None stored here is the signal for the preparation step to estimate the tolerance, so
        // both settings must be in place before it is called.
        self.attr("corr_tol_") = tau;
        self.attr("corr_quantile") = py::float_(corr_quantile);
        self.attr("_prepare_standardization_and_correlations")();
    }
    bool active = false;
    if (py::hasattr(self, "corr_masked_") && !self.attr("corr_masked_").is_none()) {
        // A single non-zero entry is enough. The diagonal was zeroed in compute_correlations, so
        // that entry is a link between two different features.
        active = G("np").attr("any")(self.attr("corr_masked_")).cast<bool>();
    }
    self.attr("_has_active_propagation") = py::bool_(active);
    if (!active) {
        py::object full = self.attr("X_full_");
        // Without links the pass works on the raw columns, as a direct pass after fit does. Z_ and
        // the flag change together, and the cleared flag also makes the next systemic call prepare
        // again.
        self.attr("Z_") = full[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                              self.attr("mask_used_"))];
        self.attr("_standardized") = py::bool_(false);
    }
    py::object raw = self.attr("_compute_importances")(active, m, return_local);
    self.attr("scores_systemic_") = raw;
    py::object result = spread_scores(self, raw, normalize, tol);

    // Drawn after the scores are stored, so an error while plotting does not lose them. Without a
    // correlation method there is no masked table and no figure.
    if (py::bool_(plot_heatmap) && py::hasattr(self, "corr_masked_") &&
        !self.attr("corr_masked_").is_none()) {
        draw_propagation_heatmap(self, stamp);
    }
    return result;
}

void prepare_standardization_and_correlations(py::object self) {
    py::object np = G("np");
    py::object full = self.attr("X_full_");
    py::object used = full[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          self.attr("mask_used_"))];
    const std::string kind = py::str(used.attr("dtype").attr("kind")).cast<std::string>();
    DoubleArray values;
    // Numeric and boolean columns convert directly; the rest, object columns above all, take the
    // guarded route below.
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        values = as_doubles(used);
    } else {
        // Columns of Python objects are accepted when they hold numbers only. Whatever stops
        // the means is kept as the context of the error, so the user sees which value failed.
        try {
            // The mean is computed for its error alone and its result dropped. The conversion
            // stays inside the same guard, so values that pass the mean but do not convert give
            // the same message.
            np.attr("mean")(used, "axis"_a = 0);
            values = as_doubles(used);
        } catch (py::error_already_set& e) {
            py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                kNonNumericError);
            // PyException_SetContext takes over one reference while `e` still owns its own, hence
            // the extra inc_ref.
            PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());  // steals
            // error_already_set picks up whatever error the interpreter has pending, so this must
            // come before the throw.
            PyErr_SetObject(PyExc_ValueError, error.ptr());
            throw py::error_already_set();
        }
    }
    const auto [n, p] = unpack_two(py::tuple(values.attr("shape")));
    Eigen::VectorXd mu, sigma;
    ImpRowMatrix Z;
    {
        // The kernel fills Eigen objects in plain C++ memory, so no Python array is created or
        // touched while the lock is released.
        py::gil_scoped_release nogil;
        standardize_kernel(ConstImpMap(values.data(), n, p), mu, sigma, Z);
    }
    DoubleArray mu_arr(p), sigma_arr(p), Z_arr(std::vector<py::ssize_t>{n, p});
    for (Index k = 0; k < p; ++k) {
        mu_arr.mutable_data()[k] = mu[k];
        sigma_arr.mutable_data()[k] = sigma[k];
    }
    // A flat copy of the whole buffer is right just as long as Z stores its entries row by row, as
    // Z_arr does.
    std::copy(Z.data(), Z.data() + Z.size(), Z_arr.mutable_data());
    self.attr("mu_") = mu_arr;
    self.attr("sigma_") = sigma_arr;

    py::object names = self.attr("feature_names_used_");
    py::object frame = G("pd").attr("DataFrame")(Z_arr, "columns"_a = names);
    py::object corr = self.attr("_compute_correlations")(frame);
    self.attr("corr_") = corr;

    const bool verbose = py::bool_(self.attr("verbose"));
    if (corr.is_none()) {
        // Without a correlation method nothing can be carried over.
        self.attr("Z_") = Z_arr;
        self.attr("_standardized") = py::bool_(true);
        // None tells systemic_importance that no link exists; it then goes back to the raw columns
        // and skips the heatmap.
        self.attr("corr_masked_") = py::none();
        return;
    }
    if (self.attr("corr_tol_").is_none()) {
        // A new generator from the stored seed at each call makes the tolerance repeatable for the
        // same data and quantile.
        py::object rng = np.attr("random").attr("default_rng")(self.attr("seed"));
        // Shuffles each column independently. The columns keep their values but lose their
        // pairing, so the correlations left over show what chance alone produces in data of this
        // size.
        py::object null_Z = rng.attr("permuted")(Z_arr, "axis"_a = 0);
        py::object null_corr = self.attr("_compute_correlations")(
            G("pd").attr("DataFrame")(null_Z, "columns"_a = names));
        py::object q = self.attr("corr_quantile");
        // Stays NaN when there is no null correlation to use. Comparisons with NaN are false, so
        // the mask below is then all zeros and no effect is propagated.
        double tau = std::nan("");
        // The quantile is taken over the null correlations that could be computed; with none
        // (fewer than two features, or no pair with spread) there is nothing to take it of.
        if (p >= 2) {
            // The triangle above the diagonal holds each pair once and leaves out the zeroed
            // diagonal, which would pull the quantile down. Three features give three pairs.
            py::tuple upper = np.attr("triu_indices")(p, "k"_a = 1);
            py::object vals = np.attr("abs")(null_corr[upper]);
            // A constant column has no defined correlation and yields NaN, which would make the
            // whole quantile NaN.
            vals = vals[np.attr("isfinite")(vals)];
            if (py::len(vals) > 0) {
                // This method returns one of the observed values and does not interpolate: for
                // {0.1, 0.2, 0.4} at 0.95 the result is 0.4.
                tau = py::float_(np.attr("quantile")(vals, q, "method"_a = "inverted_cdf"))
                          .cast<double>();
            }
        }
        // Replaces the None, so the scoring pass, the heatmap title and the mask below read a
        // number whichever way the tolerance was set.
        self.attr("corr_tol_") = py::float_(tau);
        if (verbose) {
            print_line("Correlation tolerance τ = " + format_fixed(tau) + " (quantile=" +
                       py::str(q).cast<std::string>() + ")");
        }
    } else if (verbose) {
        print_line("User-defined correlation tolerance τ = " +
                   format_fixed(py::float_(self.attr("corr_tol_")).cast<double>()));
    }
    self.attr("Z_") = Z_arr;
    self.attr("_standardized") = py::bool_(true);

    DoubleArray c = as_doubles(corr);
    const double tol = py::float_(self.attr("corr_tol_")).cast<double>();
    DoubleArray masked(std::vector<py::ssize_t>{c.shape(0), c.ndim() > 1 ? c.shape(1) : 1});
    for (Index i = 0; i < c.size(); ++i) {
        const double a = std::abs(c.data()[i]);
        // With a tolerance of 0.3, -0.5 becomes 0.5 and 0.2 becomes 0; an undefined correlation
        // fails the comparison and becomes 0 as well. Signs are lost here but kept in corr_, which
        // is what the scoring pass receives together with corr_tol_.
        masked.mutable_data()[i] = a >= tol ? a : 0.0;
    }
    self.attr("corr_masked_") = masked;
}

py::object get_importance_dict(py::object self, py::object metric, py::object normalize,
                               py::object systemic, py::kwargs kwargs) {
    const std::string m = checked_importance_metric(metric);
    // The method is looked up by name and the extra arguments are passed along, so they must suit
    // the chosen method: tau, for instance, is accepted by systemic_importance but not by
    // direct_importance.
    py::object scores =
        self.attr(py::bool_(systemic) ? "systemic_importance" : "direct_importance")(
            "metric"_a = m, "normalize"_a = normalize, **kwargs);
    py::list names = self.attr("feature_names_");
    py::dict out;
    // Scores cover all input columns, so they pair with feature_names_ and not with the shorter
    // feature_names_used_. If two columns share a name, the later one's score is kept.
    for (size_t c = 0; c < names.size(); ++c) out[names[c]] = scores[py::int_(c)];
    return out;
}

}  // namespace

std::string checked_importance_metric(py::handle metric) {
    // Lower-casing makes "MAE" and "mae" equal, and callers get the normalised spelling to pass on
    // to the scoring pass.
    const std::string m = py::str(metric.attr("lower")()).cast<std::string>();
    if (metric_code(m) == ImportanceMetric::unknown) throw py::value_error(kMetricError);
    return m;
}

py::object fit_feature_importance(py::object predict_fn, py::object X, py::object y,
                                  bool perm_optimal, bool prescreen) {
    // The engine is created with its default options and fitted through the Python method, so the
    // argument and row checks of the registered fit apply here too.
    py::object engine = G("FeatureImportance")();
    return engine.attr("fit")(predict_fn, X, y, "perm_optimal"_a = perm_optimal,
                              "prescreen"_a = prescreen);
}

// Fills the class namespace. The functions above call one another as attributes of self, such as
// `_compute_importances`, so renaming an entry here breaks those calls at run time.
void define_feature_importance(py::dict ns) {
    ns["__doc__"] = described("FeatureImportance.__init__");
    def_method(ns, "__init__", "FeatureImportance", init,
               documented("FeatureImportance.__init__"),
               py::arg("corr_method") = "spearman", py::arg("target_class_index") = 1,
               py::arg("verbose") = false);
    def_method(ns, "_cyclic_permutation_column", cyclic_permutation_column,
               method_doc("_cyclic_permutation_column", "col",
                          "The column with every row's value replaced by the value n // 2 "
                          "ranks higher, wrapping round."),
               py::arg("col"));
    def_method(ns, "_compute_correlations", compute_correlations,
               method_doc("_compute_correlations", "Z_df",
                          "Pairwise correlations of the table's columns by corr_method, with a "
                          "zero diagonal; None when corr_method is None."),
               py::arg("Z_df"));
    // The default tolerance of 1e-16 is smaller than the spacing of doubles near 1, so for
    // predictions of that size any change at all marks the column as used.
    def_method(ns, "_detect_used_features", detect_used_features,
               method_doc("_detect_used_features", "predict_fn, X, tol=1e-16, verbose=False",
                          "Boolean mask of the columns whose replacement by row 0's value moves "
                          "some prediction by more than tol."),
               py::arg("predict_fn"), py::arg("X"), py::arg("tol") = 1e-16,
               py::arg("verbose") = false);
    def_method(ns, "fit",
               [](py::object self, py::object predict_fn, py::object X, py::object y,
                  py::object perm_optimal, py::object prescreen) {
                   // The options are plain attributes that can be reassigned after construction,
                   // so they are checked at fit time, before any data is looked at.
                   check_options(self, "FeatureImportance.__init__");
                   check_arguments("FeatureImportance.fit", {{"predict_fn", predict_fn},
                                                             {"X", X},
                                                             {"y", y},
                                                             {"perm_optimal", perm_optimal},
                                                             {"prescreen", prescreen}});
                   // The rows are converted before the target check and the row count, so both see
                   // the same table that fit works on.
                   X = as_rows(X);
                   check_target_rows(X, y);
                   const Py_ssize_t rows = py::len(X);
                   // With no rows there is no baseline to compare with, and prescreening could not
                   // read row 0 for its replacement values.
                   if (rows == 0) {
                       throw py::value_error(
                           "X has 0 rows; FeatureImportance needs at least 1 row to score.");
                   }
                   return fit(self, predict_fn, X, y, perm_optimal, prescreen);
               },
               documented("FeatureImportance.fit"),
               py::arg("predict_fn"), py::arg("X"), py::arg("y"), py::arg("perm_optimal") = true,
               py::arg("prescreen") = false);
    def_method(ns, "_compute_importances", compute_importances,
               method_doc("_compute_importances", "propagate, metric='mae', return_local=True",
                          "One scoring pass over the used features; returns their raw scores."),
               py::arg("propagate"), py::arg("metric") = "mae", py::arg("return_local") = true);
    def_method(ns, "direct_importance",
               [](py::object self, py::object metric, py::object normalize,
                  py::object return_local, py::object tol) {
                   check_arguments("FeatureImportance.direct_importance",
                                   {{"metric", metric},
                                    {"normalize", normalize},
                                    {"return_local", return_local},
                                    {"tol", tol}});
                   return direct_importance(self, metric, normalize, return_local, tol);
               },
               documented("FeatureImportance.direct_importance"),
               py::arg("metric") = "mae", py::arg("normalize") = true,
               py::arg("return_local") = true, py::arg("tol") = 1e-16);
    def_method(ns, "systemic_importance",
               [](py::object self, py::object metric, py::object corr_quantile, py::object tau,
                  py::object normalize, py::object plot_heatmap, py::object filename,
                  py::object return_local, py::object tol) {
                   // All arguments are checked before the body runs, because the body overwrites
                   // the stored tolerance and quantile early on.
                   check_arguments("FeatureImportance.systemic_importance",
                                   {{"metric", metric},
                                    {"corr_quantile", corr_quantile},
                                    {"tau", tau},
                                    {"normalize", normalize},
                                    {"plot_heatmap", plot_heatmap},
                                    {"filename", filename},
                                    {"return_local", return_local},
                                    {"tol", tol}});
                   return systemic_importance(self, metric, corr_quantile, tau, normalize,
                                              plot_heatmap, filename, return_local, tol);
               },
               documented("FeatureImportance.systemic_importance"),
               py::arg("metric") = "mae", py::arg("corr_quantile") = 0.95,
               py::arg("tau") = py::none(), py::arg("normalize") = true,
               py::arg("plot_heatmap") = false, py::arg("filename") = py::none(),
               py::arg("return_local") = true, py::arg("tol") = 1e-16);
    def_method(ns, "_prepare_standardization_and_correlations",
               prepare_standardization_and_correlations,
               method_doc("_prepare_standardization_and_correlations", "",
                          "Standardizes the used columns, computes their correlations and the "
                          "correlation tolerance."));
    def_method(ns, "get_importance_dict", get_importance_dict,
               method_doc("get_importance_dict",
                          "metric='mae', normalize=True, systemic=False, **kwargs",
                          "Convenience wrapper to return importance as a dictionary.\n"
                          "Passes through extra arguments (e.g., tau, corr_quantile) to the "
                          "impact methods."),
               py::arg("metric") = "mae", py::arg("normalize") = true,
               py::arg("systemic") = false);
}

}  // namespace moltra
