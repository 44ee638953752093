/*
 * Fits the linear model of one tree node, clips its fitted values with a truncation constant
 * chosen for the node, and can later thin out the slopes, all for Python callers. Inputs become
 * contiguous double arrays first, the numeric kernels then run with the interpreter lock released,
 * and results turn back into Python objects once it is held again. A fit passes through learner,
 * removal of repeated columns, truncation and unscaling, in that order, because each step reads
 * the slopes the one before left. Coefficient vectors carry the intercept at position 0, so column
 * c has its slope at c + 1, while lists of active columns count from 0.
 */
#include "core/leaf_model.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/aliased_kernel.hpp"
#include "core/helpers.hpp"
#include "core/leaf_options.hpp"
#include "core/preprocessing.hpp"
#include "module/classes.hpp"
#include "solvers/turbosolve.hpp"

namespace moltra {

namespace {

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<long long, py::array::c_style | py::array::forcecast>;

// An input that is already a C-ordered double array comes back as the same object; anything else
// is converted into a new one. The result must therefore stay alive for as long as a map or
// pointer into its data is used.
FloatArray as_floats(py::handle obj) {
    FloatArray a = FloatArray::ensure(obj);
    if (!a) throw py::error_already_set();
    return a;
}

// Goes through Python's own float conversion, so integers and NumPy scalars are accepted too. The
// borrow takes a reference of its own and leaves the caller's untouched.
double as_double(py::handle obj) { return py::float_(py::reinterpret_borrow<py::object>(obj)); }

// None gives an empty list, the same as an empty array. A caller for which the two differ, such as
// unscaled, has to test for None first.
std::vector<Eigen::Index> as_indices(py::handle obj) {
    std::vector<Eigen::Index> out;
    if (obj.is_none()) return out;
    IndexArray ix = IndexArray::ensure(G("np").attr("ravel")(obj));
    if (!ix) throw py::error_already_set();
    out.reserve(static_cast<size_t>(ix.size()));
    for (py::ssize_t i = 0; i < ix.size(); ++i) out.push_back(static_cast<Eigen::Index>(ix.data()[i]));
    return out;
}

// No base object is passed, so NumPy gets its own copy of the data and the array may outlive the
// vector.
py::array_t<double> to_numpy(const Eigen::VectorXd& v) {
    return py::array_t<double>(v.size(), v.data());
}

// With the defaults the columns go out as they are. With shift 1 and lead_zero they become
// positions in a coefficient vector: columns {0, 3} give [0, 1, 4], where the leading 0 is the
// intercept.
py::array_t<long long> to_index_array(const std::vector<Eigen::Index>& v, long long shift = 0,
                                      bool lead_zero = false) {
    py::array_t<long long> out(static_cast<py::ssize_t>(v.size() + (lead_zero ? 1 : 0)));
    long long* d = out.mutable_data();
    size_t k = 0;
    if (lead_zero) d[k++] = 0;
    for (Eigen::Index c : v) d[k++] = static_cast<long long>(c) + shift;
    return out;
}

// Writes a length the way NumPy prints a one-dimensional shape: 5 becomes "(5,)".
std::string shape_text(py::ssize_t a) { return "(" + std::to_string(a) + ",)"; }

// Lengths must be equal; a length of 1 is not stretched as NumPy would do. The check comes before
// any Eigen arithmetic, because Eigen's own size checks are assertions, which a release build
// usually leaves out.
void check_same_length(py::ssize_t a, py::ssize_t b) {
    if (a != b) {
        throw py::value_error("operands could not be broadcast together with shapes " +
                              shape_text(a) + " " + shape_text(b) + " ");
    }
}

// A 2-D float design; a 1-D input is one column.
struct Design {
    // Keeps the memory alive that map() points into, so the Design must outlive every map taken
    // from it.
    FloatArray arr;
    Eigen::Index rows = 0, cols = 0;
    ConstRowMap map() const { return ConstRowMap(arr.data(), rows, cols); }
};

// A vector of n values becomes n rows by 1 column. Zero-dimensional input and input with three or
// more dimensions raise a ValueError.
Design as_design(py::handle X) {
    Design d;
    d.arr = as_floats(X);
    if (d.arr.ndim() == 2) {
        d.rows = d.arr.shape(0);
        d.cols = d.arr.shape(1);
    } else if (d.arr.ndim() == 1) {
        d.rows = d.arr.shape(0);
        d.cols = 1;
    } else {
        throw py::value_error("the design must be a two-dimensional array");
    }
    return d;
}

// Copies the search's errors into the caller's work array (in place when it is a float array).
void write_sse_vec(py::handle SSE_vec, const std::vector<double>& vals) {
    // None means that the caller does not want the errors. Otherwise the length must match the
    // number of candidates exactly: a shorter array raises an IndexError and a longer one a
    // ValueError, both before anything is written.
    if (SSE_vec.is_none()) return;
    const auto T = static_cast<py::ssize_t>(vals.size());
    const py::ssize_t len = py::len(SSE_vec);
    if (len < T) {
        throw py::index_error("index " + std::to_string(len) +
                              " is out of bounds for axis 0 with size " + std::to_string(len));
    }
    if (len > T) {
        throw py::value_error("operands could not be broadcast together with shapes " +
                              shape_text(len) + " " + shape_text(T) + " ");
    }
    // The type is tested instead of converted, because a conversion could produce a copy, and the
    // writes would then never reach the caller's array.
    if (py::isinstance<py::array_t<double>>(SSE_vec)) {
        auto arr = py::reinterpret_borrow<py::array_t<double>>(SSE_vec);
        if (arr.writeable() && arr.ndim() == 1) {
            auto w = arr.mutable_unchecked<1>();
            for (py::ssize_t i = 0; i < T; ++i) w(i) = vals[static_cast<size_t>(i)];
            return;
        }
    }
    // Lists, arrays of another dtype and read-only arrays take this path. Each value is stored by
    // Python item assignment, so an object that refuses the write raises its own error.
    for (py::ssize_t i = 0; i < T; ++i) SSE_vec[py::int_(i)] = py::float_(vals[static_cast<size_t>(i)]);
}

// t* as the object the callers see: the fixed values, the list's own element, or the halved
// smallest positive candidate.
py::object t_star_object(const TruncPick& pick, const TruncBounds& b, const TruncCandidates& c) {
    // Tested before the rule, because a halved constant is not an element of the list, and the
    // index in pick would lead to the value before halving.
    if (b.halved) return py::float_(b.t);
    switch (pick.rule) {
        case TruncRule::TooFewRows: return py::int_(999);
        case TruncRule::NonStationary: return py::int_(100);
        case TruncRule::NoSlope: return py::float_(0.1);
        // Returning the list's own element keeps its Python type. With candidates [1, 2.5] and
        // index 0 the caller gets the integer 1, not 1.0.
        default: return c.list[py::int_(pick.index)];
    }
}

// The three results in the order they arise: the bounds are computed from pick.value, and y_star
// is clipped with the bounds.
struct Truncated {
    TruncPick pick;
    TruncBounds bounds;
    Eigen::VectorXd y_star;
};

// The truncation of one set of fitted values: the search (scratch errors copied to SSE_vec),
// the bounds rule and the clipping.
Truncated truncate_fit(const TruncSettings& s, const TruncCandidates& c, const LeafRange& leaf,
                       const Eigen::Ref<const Eigen::VectorXd>& y,
                       const Eigen::Ref<const Eigen::VectorXd>& y_hat, Eigen::Index n_active,
                       py::handle SSE_vec) {
    Truncated t;
    // One slot per candidate for the search to write into. The kernel cannot use SSE_vec directly,
    // as that is a Python object and the lock is released while the search runs.
    std::vector<double> scratch(c.values.size(), 0.0);
    t.y_star.resize(y_hat.size());
    {
        // Nothing inside this block touches a Python object. The copy into SSE_vec does, so it
        // waits until the block has ended and the lock is back.
        py::gil_scoped_release nogil;
        t.pick = choose_trunc_kernel(y, y_hat, n_active, c.values, leaf, s, scratch.data());
        t.bounds = truncation_bounds_kernel(t.pick.value, c.values, leaf, s);
        clip_kernel(y_hat, t.bounds.eff_LB, t.bounds.eff_UB, t.y_star);
    }
    // When a fixed rule settled the constant there are no candidate errors to report, and the
    // caller's array keeps what it held before.
    if (t.pick.rule == TruncRule::Searched) write_sse_vec(SSE_vec, scratch);
    return t;
}

// Computes b0 + X * slopes for all rows. With b0 = 1, slopes (2, 0) and a row (3, 5) the value is
// 7. A model without columns skips the product and gives the intercept everywhere.
Eigen::VectorXd fitted_values(const ConstRowMap& X, double b0,
                              const Eigen::Ref<const Eigen::VectorXd>& slopes) {
    Eigen::VectorXd y_hat(X.rows());
    y_hat.setConstant(b0);
    if (slopes.size() > 0) y_hat.noalias() += X * slopes;
    return y_hat;
}

// Without a column list the slopes are unscaled as they stand. With one, entry i names the column
// that slope i belongs to, so the two counts must agree; a mismatch raises a ValueError before
// unscale_betas is called.
py::object unscaled(double intercept, const Eigen::Ref<const Eigen::VectorXd>& slopes,
                    py::handle scaler, py::handle non_constant_ix) {
    if (non_constant_ix.is_none()) return to_numpy(unscale_betas(intercept, slopes, scaler));
    const std::vector<Eigen::Index> idx = as_indices(non_constant_ix);
    const ColumnList cols(idx.begin(), idx.end());
    if (static_cast<Eigen::Index>(cols.size()) != slopes.size()) {
        throw py::value_error("leaf_non_constant_ix must list one column per slope");
    }
    return to_numpy(unscale_betas(intercept, slopes, scaler, &cols));
}

// Where the active columns repeat one another to rounding (a column that is the sum of two
// others, the same quantity in two units), a least-squares refit spreads huge slopes of
// opposite signs over them that cancel in the predictions. The first column of each such set,
// in column order, keeps its place; each later one is written as the combination of the
// intercept and the kept columns it repeats and its slope moves onto them, so the model's
// predictions change only by that rounding. Only where there are fewer active columns than
// rows: with more, every column repeats the others by the row count alone. True when a slope
// was moved.
bool drop_aliased_slopes(const ConstRowMap& X, double& intercept, Eigen::VectorXd& slopes) {
    // active_slopes takes a vector with the intercept in front, so one is assembled here. It is a
    // local copy: the changes below go to intercept and slopes, and the caller must rebuild its
    // own vector when the result is true.
    Eigen::VectorXd betas(slopes.size() + 1);
    betas(0) = intercept;
    betas.tail(slopes.size()) = slopes;
    const std::vector<Eigen::Index> active = active_slopes(betas);
    if (active.size() < 2 || static_cast<Eigen::Index>(active.size()) >= X.rows()) return false;
    Aliasing al;
    {
        py::gil_scoped_release nogil;
        al = aliased_columns(X, active);
    }
    if (al.aliased.empty()) return false;
    for (size_t a = 0; a < al.aliased.size(); ++a) {
        // Row 0 of combination is the intercept's share and row 1 + j that of kept column j. Say
        // column 2 equals 1 + 2 * column 0, the intercept is 5 and the slopes of columns 0 and 2
        // are 3 and 4. The intercept becomes 5 + 4 * 1 = 9, the slope of column 0 becomes 3 + 4 *
        // 2 = 11 and that of column 2 becomes 0, which leaves every prediction as it was.
        const Eigen::Index col = al.aliased[a];
        const double b = slopes(col);
        const auto ai = static_cast<Eigen::Index>(a);
        intercept += b * al.combination(0, ai);
        for (size_t j = 0; j < al.kept.size(); ++j) {
            slopes(al.kept[j]) += b * al.combination(1 + static_cast<Eigen::Index>(j), ai);
        }
        slopes(col) = 0.0;
    }
    return true;
}

}  // namespace

// Copies what the truncation kernels need from the estimator into plain values, so that they can
// run without the lock. Attributes that matter only under a flag are read only when it is set:
// without truncGlobal, for instance, the estimator need not have YLB_root0 or YUB_root0.
TruncSettings trunc_settings(py::handle est) {
    TruncSettings s;
    s.min_samples_trunc = as_double(est.attr("min_samples_trunc"));
    s.ts = truthy(est.attr("TS"));
    if (s.ts) s.not_stationary = truthy(py::getattr(est, "notStationary", py::bool_(false)));
    s.trunc_global = truthy(est.attr("truncGlobal"));
    if (s.trunc_global) {
        s.YLB_root0 = as_double(est.attr("YLB_root0"));
        s.YUB_root0 = as_double(est.attr("YUB_root0"));
    }
    const double inf = std::numeric_limits<double>::infinity();
    // A missing attribute and one set to None mean the same, no limit on that side, which is
    // expressed as an infinite bound.
    py::object lb = py::getattr(est, "y_LB", py::none());
    py::object ub = py::getattr(est, "y_UB", py::none());
    s.y_LB = lb.is_none() ? -inf : as_double(lb);
    s.y_UB = ub.is_none() ? inf : as_double(ub);
    return s;
}

// Keeps the original list beside its values as doubles, in the same order. The kernels search the
// doubles, and the index they return picks the matching object from the list in t_star_object.
TruncCandidates trunc_candidates(py::handle trunc_list) {
    TruncCandidates c;
    c.list = py::reinterpret_borrow<py::object>(trunc_list);
    const py::ssize_t T = py::len(trunc_list);
    c.values.reserve(static_cast<size_t>(T));
    for (py::ssize_t i = 0; i < T; ++i) c.values.push_back(as_double(c.list[py::int_(i)]));
    return c;
}

LeafRange leaf_range(py::handle ymin, py::handle ymax, py::handle sigma_yl, py::handle sigma_yh) {
    LeafRange r;
    r.ymin = as_double(ymin);
    r.ymax = as_double(ymax);
    r.sigma_yl = as_double(sigma_yl);
    r.sigma_yh = as_double(sigma_yh);
    return r;
}

// Chooses the constant only: neither the bounds rule nor the clipping runs here. When the row
// count settles the matter, the candidates and Y_hat are never converted and SSE_vec is left
// alone.
py::object get_trunc(py::handle est, py::handle trunc_list, py::handle cols_ix,
                     const LeafRange& leaf, py::handle Y, py::handle Y_hat, py::handle SSE_vec) {
    const TruncSettings s = trunc_settings(est);
    const FloatArray y = as_floats(Y);
    // The row count alone can settle t*, before the list is even looked at.
    if (static_cast<double>(y.size()) < s.min_samples_trunc) return py::int_(999);
    const TruncCandidates c = trunc_candidates(trunc_list);
    const FloatArray yh = as_floats(Y_hat);
    check_same_length(y.size(), yh.size());
    // Only the number of active columns enters the choice; the indices themselves are not read.
    const auto n_active = static_cast<Eigen::Index>(py::len(cols_ix));
    std::vector<double> scratch(c.values.size(), 0.0);
    TruncPick pick;
    {
        const ConstVecMap ym(y.data(), y.size()), yhm(yh.data(), yh.size());
        py::gil_scoped_release nogil;
        pick = choose_trunc_kernel(ym, yhm, n_active, c.values, leaf, s, scratch.data());
    }
    if (pick.rule == TruncRule::Searched) write_sse_vec(SSE_vec, scratch);
    // A default TruncBounds stands in because the bounds rule has not been run, so the answer
    // rests on the pick alone.
    return t_star_object(pick, TruncBounds{}, c);
}

// Applies the truncation to any coefficient vector, not just a freshly fitted one. The vector must
// hold the intercept plus one slope per column of X: a design with 3 columns needs 4 coefficients.
// The active count is taken from the coefficients themselves, so the caller does not pass it.
py::array_t<double> get_y_hat_star(py::handle est, py::handle betas, py::handle X,
                                   py::handle trunc_list, const LeafRange& leaf, py::handle Y,
                                   py::handle SSE_vec) {
    const TruncSettings s = trunc_settings(est);
    const TruncCandidates c = trunc_candidates(trunc_list);
    const FloatArray b = as_floats(G("np").attr("ravel")(betas));
    // Must come before bv(0) and the tail of size() - 1 below, which an empty vector could not
    // provide.
    if (b.size() < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    const Eigen::Map<const Eigen::VectorXd> bv(b.data(), b.size());
    const Design d = as_design(X);
    if (d.cols != bv.size() - 1) {
        throw py::value_error("X has " + std::to_string(d.cols) + " columns for " +
                              std::to_string(bv.size() - 1) + " slopes");
    }
    const FloatArray y = as_floats(Y);
    check_same_length(y.size(), d.rows);
    const Eigen::VectorXd y_hat = fitted_values(d.map(), bv(0), bv.tail(bv.size() - 1));
    const auto n_active = static_cast<Eigen::Index>(active_slopes(bv).size());
    const Truncated t =
        truncate_fit(s, c, leaf, ConstVecMap(y.data(), y.size()), y_hat, n_active, SSE_vec);
    return to_numpy(t.y_star);
}

// A Python float, or a subclass such as NumPy's float64, is used as given. Any other option, an
// integer included, selects the tolerance by depth: 1e-5 at depth 0, 1e-4 at depth 1 and 1e-3 from
// depth 2 on, so deeper nodes are solved less tightly.
py::object resolve_en_tol(py::handle en_tol_option, long depth) {
    if (PyFloat_Check(en_tol_option.ptr())) return py::reinterpret_borrow<py::object>(en_tol_option);
    if (depth <= 0) return py::float_(1e-05);
    if (depth == 1) return py::float_(0.0001);
    return py::float_(0.001);
}

// Ten values that callers unpack by position, so their order is part of the interface. A fit made
// with cv set returns before betas_orig is filled; cv_tuple is the form that goes with it.
py::tuple LeafFitResult::tuple() const {
    return py::make_tuple(betas, betas_orig, py::float_(sse), y_hat_star, non_zero_betas_ix,
                          cols_ix, py::float_(yLB), py::float_(yUB), t_star, py::bool_(keepEN));
}

py::tuple LeafFitResult::cv_tuple() const {
    return py::make_tuple(betas, py::float_(yLB), py::float_(yUB));
}

// The row count n decides which learner settings apply, while means, sizes and errors use the
// actual length of Y. The branches differ only in how they obtain the intercept and p slopes; from
// there on all of them share the same steps, so even a constant model gets its truncation and
// bounds.
LeafFitResult fit_leaf_model(py::handle est, long n, long p, py::handle trunc_list,
                             py::handle X_scaled, py::handle Y, const LeafRange& leaf,
                             py::handle SSE_vec, py::handle scaler,
                             py::handle leaf_non_constant_ix, py::handle EN_tol, bool cv) {
    LeafFitResult r;
    const FloatArray y = as_floats(Y);
    const ConstVecMap ym(y.data(), y.size());

    // 1. The learner and keepEN.
    double intercept;
    Eigen::VectorXd slopes;
    const bool lorix = lorix_leaves(est);
    if (n < 3 || p == 0) {
        // Too few rows for the learner, or no varying column left to it (a fold's rows can
        // all share the value of a column that varies only by missing cells): the mean.
        intercept = y.size() > 0 ? ym.sum() / static_cast<double>(y.size())
                                 : std::numeric_limits<double>::quiet_NaN();
        slopes = Eigen::VectorXd::Zero(p);
        r.keepEN = true;
    } else if (!lorix && y.size() > 0 && ym.minCoeff() == ym.maxCoeff()) {
        // A node whose targets are all equal: the adaptive net's ridge pilot has only zero
        // coefficients there, so every column would get an infinite weight (and NumPy's
        // division warning) just to return zero slopes and the common value.
        intercept = ym(0);
        slopes = Eigen::VectorXd::Zero(p);
        r.keepEN = true;
    } else {
        py::object model;
        if (lorix) {
            // Below 10 rows the multiplier is 0, so n = 9 ignores seEN and n = 10 uses it. Both
            // arms are wrapped as py::object because the conditional needs one common type.
            py::object se = n >= 10 ? py::object(est.attr("seEN")) : py::object(py::int_(0));
            model = G("Lorix")(py::arg("l1_ratio") = est.attr("l1_ratio"),
                               py::arg("relax") = est.attr("relax"),
                               py::arg("n_alphas") = est.attr("n_alphas"),
                               py::arg("cv_n_folds") = est.attr("n_foldsEN"),
                               py::arg("se_mult") = se, py::arg("tol") = EN_tol,
                               py::arg("TS") = est.attr("TS"));
        } else {
            model = G("AdaptiveNetCV")(py::arg("l1_ratio") = est.attr("l1_ratio"),
                                       py::arg("gamma") = est.attr("gamma"),
                                       py::arg("alphas") = est.attr("n_alphas"),
                                       py::arg("cv_n_folds") = est.attr("n_foldsEN"),
                                       py::arg("tol") = EN_tol, py::arg("TS") = est.attr("TS"));
        }
        model.attr("fit")(X_scaled, Y);
        intercept = as_double(model.attr("intercept_"));
        const FloatArray coef = as_floats(G("np").attr("ravel")(model.attr("coef_")));
        // Checked before the copy, since later steps take it for granted that there are exactly p
        // slopes.
        if (coef.size() != p) {
            throw py::value_error("could not broadcast input array from shape " +
                                  shape_text(coef.size()) + " into shape " + shape_text(p));
        }
        slopes = Eigen::Map<const Eigen::VectorXd>(coef.data(), coef.size());
        // For Lorix the flag depends on the fitted theta_star_: 0.1 gives true, 0.05 gives false.
        // The adaptive net always sets it to true.
        r.keepEN = lorix ? as_double(model.attr("theta_star_")) >= 0.1 : true;
    }

    // 2.-4. Coefficients, fitted values, active slopes.
    Eigen::VectorXd betas(p + 1);
    betas(0) = intercept;
    betas.tail(p) = slopes;
    const Design d = as_design(X_scaled);
    if (d.cols != p) {
        throw py::value_error("X_scaled has " + std::to_string(d.cols) + " columns, p is " +
                              std::to_string(p));
    }
    check_same_length(ym.size(), d.rows);
    // Has to happen before the fitted values, the active columns and the returned coefficients are
    // derived, or they would describe different models. betas is a separate copy, so it is
    // refreshed whenever a slope has moved.
    if (drop_aliased_slopes(d.map(), intercept, slopes)) {
        betas(0) = intercept;
        betas.tail(p) = slopes;
    }
    r.betas = to_numpy(betas);
    const Eigen::VectorXd y_hat = fitted_values(d.map(), intercept, slopes);
    const std::vector<Eigen::Index> active = active_slopes(betas);
    r.cols_ix = to_index_array(active);
    // The same columns as cols_ix, but as positions in betas with the intercept included: active
    // columns {1, 2} give [0, 2, 3].
    r.non_zero_betas_ix = to_index_array(active, 1, true);

    // 5.-7. t*, the bounds rule, the truncated values and their error.
    const TruncSettings s = trunc_settings(est);
    const TruncCandidates c = trunc_candidates(trunc_list);
    const Truncated t = truncate_fit(s, c, leaf, ym, y_hat,
                                     static_cast<Eigen::Index>(active.size()), SSE_vec);
    r.y_hat_star = to_numpy(t.y_star);
    // The error is that of the clipped values, not of the raw linear fit.
    r.sse = (ym - t.y_star).squaredNorm();
    r.yLB = t.bounds.leaf_LB;
    r.yUB = t.bounds.leaf_UB;
    r.t_star = t_star_object(t.pick, t.bounds, c);
    // Fits made with cv stop here, because cv_tuple has no use for coefficients in the original
    // units.
    if (cv) return r;

    // 9. The same model in the data's own units.
    r.betas_orig = unscaled(intercept, slopes, scaler, leaf_non_constant_ix);
    return r;
}

py::tuple PruneResult::tuple() const {
    return py::make_tuple(betas, betas_orig, py::int_(p_true), y_hat, sse, ssr);
}

// Packs the intercept and the active slopes into a short vector, lets the kernel prune it, and
// spreads the outcome over all p columns again. The input arrays are only read; SSE_vec alone may
// be written to.
PruneResult mdl_coef_pruning(py::handle est, py::handle cols_ix, py::handle leaf_betas,
                             py::handle leaf_betas_orig, py::handle leaf_Y_hat,
                             py::handle leaf_SSE, long n, long p, py::handle leaf_X,
                             py::handle leaf_y, py::handle trunc_list, const LeafRange& leaf,
                             py::handle SSE_vec, py::handle scaler,
                             py::handle leaf_non_constant_ix, py::handle SST) {
    PruneResult r;
    // Subtracts through Python, so the operands' own types decide the type of the result. Without
    // an SST there is nothing to subtract from and the SSR is None. PyNumber_Subtract returns a
    // new reference, hence the steal.
    auto ssr_of = [&](py::handle sse) -> py::object {
        if (SST.is_none()) return py::none();
        PyObject* diff = PyNumber_Subtract(SST.ptr(), sse.ptr());
        if (diff == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(diff);
    };
    const std::vector<Eigen::Index> active = as_indices(cols_ix);
    // With no slope to drop, the caller's own objects are handed back, not copies, and no kernel
    // runs.
    if (active.empty()) {
        r.betas = py::reinterpret_borrow<py::object>(leaf_betas);
        r.betas_orig = py::reinterpret_borrow<py::object>(leaf_betas_orig);
        r.y_hat = py::reinterpret_borrow<py::object>(leaf_Y_hat);
        r.sse = py::reinterpret_borrow<py::object>(leaf_SSE);
        r.ssr = ssr_of(leaf_SSE);
        return r;
    }

    const FloatArray lb = as_floats(G("np").attr("ravel")(leaf_betas));
    const Design d = as_design(leaf_X);
    const FloatArray y = as_floats(leaf_y);
    check_same_length(y.size(), d.rows);
    MdlInput in;
    in.betas.resize(static_cast<Eigen::Index>(active.size()) + 1);
    if (lb.size() < 1) throw py::index_error("leaf_betas is empty");
    in.betas(0) = lb.data()[0];
    for (size_t j = 0; j < active.size(); ++j) {
        const Eigen::Index c = active[j];
        // The index is used both on the coefficients, shifted by one for the intercept, and on the
        // columns of the design, so it must fit both.
        if (c < 0 || c + 1 >= lb.size() || c >= d.cols) {
            throw py::index_error("active column " + std::to_string(c) + " is out of bounds for " +
                                  std::to_string(d.cols) + " columns");
        }
        // For active columns {1, 4} the short vector takes leaf_betas at positions 0, 2 and 5.
        in.betas(static_cast<Eigen::Index>(j) + 1) = lb.data()[c + 1];
    }
    const ConstRowMap X = d.map();
    const ConstVecMap ym(y.data(), y.size());
    // The input holds pointers to these local maps, which in turn point into d and y. All of them
    // must stay in place until the kernel has returned.
    in.X = &X;
    in.y = &ym;
    in.active = active;
    in.sse = as_double(leaf_SSE);
    in.n = static_cast<double>(n);
    in.sse_floor = target_square_floor(est, kMdlErrorFloor);
    const TruncCandidates c = trunc_candidates(trunc_list);
    in.candidates = c.values;
    in.leaf = leaf;
    in.settings = trunc_settings(est);

    std::vector<double> scratch(c.values.size(), 0.0);
    MdlResult m;
    {
        py::gil_scoped_release nogil;
        m = mdl_prune_kernel(in, scratch.data());
    }
    const py::int_ verbose(1);
    // The kernel runs without the lock and cannot print through Python, so it collects its notices
    // and they are printed here.
    for (SolveNotice notice : m.notices) print_solve_notice(notice, verbose);
    if (m.searched) write_sse_vec(SSE_vec, scratch);

    // The kept model on all p columns: zeros outside the kept slopes.
    Eigen::VectorXd full = Eigen::VectorXd::Zero(p + 1);
    // If only column 4 of p = 6 is kept, the full vector has 7 entries, with the intercept at
    // position 0, the slope at position 5 and zeros elsewhere.
    full(0) = m.betas(0);
    for (size_t j = 0; j < m.active.size(); ++j) {
        const Eigen::Index col = m.active[j];
        if (col + 1 > p) {
            throw py::index_error("index " + std::to_string(col + 1) +
                                  " is out of bounds for axis 0 with size " + std::to_string(p + 1));
        }
        full(col + 1) = m.betas(static_cast<Eigen::Index>(j) + 1);
    }
    r.betas_orig = unscaled(full(0), full.tail(p), scaler, leaf_non_constant_ix);
    r.betas = to_numpy(full);
    r.p_true = static_cast<long>(m.active.size());
    // If nothing was accepted, the caller's fitted values and error are returned unchanged, as the
    // same objects. The SSR below is computed from whichever error was chosen here.
    if (m.accepted) {
        r.y_hat = to_numpy(m.y_hat);
        r.sse = py::float_(m.sse);
    } else {
        r.y_hat = py::reinterpret_borrow<py::object>(leaf_Y_hat);
        r.sse = py::reinterpret_borrow<py::object>(leaf_SSE);
    }
    r.ssr = ssr_of(r.sse);
    return r;
}

// Adds the Python-facing methods to the namespace. Each lambda packs the four range arguments with
// leaf_range and forwards the rest. The py::arg entries must follow the order of the lambda's
// parameters after self, since pybind11 matches them by position.
void define_leaf_model_methods(py::dict ns) {
    def_method(
        ns, "_get_trunc",
        [](py::object self, py::object trunc_list, py::object cols_ix, py::object leaf_Ymin,
           py::object leaf_Ymax, py::object leaf_sigma_YL, py::object leaf_sigma_YH, py::object Y,
           py::object Y_hat, py::object SSE_vec) {
            return get_trunc(self, trunc_list, cols_ix,
                             leaf_range(leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH), Y,
                             Y_hat, SSE_vec);
        },
        method_doc("_get_trunc",
                   "trunc_list, cols_ix, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, Y, "
                   "Y_hat, SSE_vec=None",
                   "Truncation constant of a node: the candidate with the smallest penalised "
                   "error of the clipped fitted values."),
        py::arg("trunc_list"), py::arg("cols_ix"), py::arg("leaf_Ymin"), py::arg("leaf_Ymax"),
        py::arg("leaf_sigma_YL"), py::arg("leaf_sigma_YH"), py::arg("Y"), py::arg("Y_hat"),
        py::arg("SSE_vec") = py::none());

    // SSE_vec has no default here and must be passed, but None is still accepted and simply means
    // that no errors are copied out.
    def_method(
        ns, "_get_Y_hat_star",
        [](py::object self, py::object betas, py::object X, py::object trunc_list,
           py::object leaf_Ymin, py::object leaf_Ymax, py::object leaf_sigma_YL,
           py::object leaf_sigma_YH, py::object Y, py::object SSE_vec) {
            return get_y_hat_star(self, betas, X, trunc_list,
                                  leaf_range(leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH),
                                  Y, SSE_vec);
        },
        method_doc("_get_Y_hat_star",
                   "betas, X, trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, Y, "
                   "SSE_vec",
                   "Fitted values of a coefficient vector, truncated with the constant chosen "
                   "for it."),
        py::arg("betas"), py::arg("X"), py::arg("trunc_list"), py::arg("leaf_Ymin"),
        py::arg("leaf_Ymax"), py::arg("leaf_sigma_YL"), py::arg("leaf_sigma_YH"), py::arg("Y"),
        py::arg("SSE_vec"));

    def_method(
        ns, "_fit_leaf_model",
        [](py::object self, py::object n, py::object p, py::object trunc_list,
           py::object X_scaled, py::object Y, py::object leaf_Ymin, py::object leaf_Ymax,
           py::object leaf_sigma_YL, py::object leaf_sigma_YH, py::object SSE_vec,
           py::object scaler, py::object leaf_non_constant_ix, py::object EN_tol, py::object cv) {
            // The flag settles both how far the fit goes and what is returned: three values when
            // cv is true, ten otherwise. n and p pass through Python's int conversion, so NumPy
            // integers work as well.
            const bool light = truthy(cv);
            LeafFitResult r = fit_leaf_model(
                self, py::int_(n).cast<long>(), py::int_(p).cast<long>(), trunc_list, X_scaled, Y,
                leaf_range(leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH), SSE_vec, scaler,
                leaf_non_constant_ix, EN_tol, light);
            return light ? r.cv_tuple() : r.tuple();
        },
        method_doc("_fit_leaf_model",
                   "n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, "
                   "leaf_sigma_YH, SSE_vec=None, scaler=None, leaf_non_constant_ix=None, "
                   "EN_tol=0.0001, cv=False",
                   "Fit the linear model of one node with its truncation constant and bounds."),
        py::arg("n"), py::arg("p"), py::arg("trunc_list"), py::arg("X_scaled"), py::arg("Y"),
        py::arg("leaf_Ymin"), py::arg("leaf_Ymax"), py::arg("leaf_sigma_YL"),
        py::arg("leaf_sigma_YH"), py::arg("SSE_vec") = py::none(), py::arg("scaler") = py::none(),
        py::arg("leaf_non_constant_ix") = py::none(), py::arg("EN_tol") = 0.0001,
        py::arg("cv") = false);

    // Returns six values on every path. When SST is left out, the last of them is None.
    def_method(
        ns, "MDL_coef_pruning",
        [](py::object self, py::object cols_ix, py::object leaf_betas, py::object leaf_betas_orig,
           py::object leaf_Y_hat, py::object leaf_SSE, py::object n, py::object p,
           py::object leaf_X, py::object leaf_y, py::object trunc_list, py::object leaf_Ymin,
           py::object leaf_Ymax, py::object leaf_sigma_YL, py::object leaf_sigma_YH,
           py::object SSE_vec, py::object scaler, py::object leaf_non_constant_ix,
           py::object SST) {
            return mdl_coef_pruning(
                       self, cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE,
                       py::int_(n).cast<long>(), py::int_(p).cast<long>(), leaf_X, leaf_y,
                       trunc_list, leaf_range(leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH),
                       SSE_vec, scaler, leaf_non_constant_ix, SST)
                .tuple();
        },
        method_doc("MDL_coef_pruning",
                   "cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE, n, p, leaf_X, "
                   "leaf_y, trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL, leaf_sigma_YH, "
                   "SSE_vec, scaler, leaf_non_constant_ix=None, SST=None",
                   "Drop the weakest slopes one at a time, refitting by least squares, while the "
                   "description length does not grow. Returns (betas, betas_orig, p_true, Y_hat, "
                   "SSE, SSR)."),
        py::arg("cols_ix"), py::arg("leaf_betas"), py::arg("leaf_betas_orig"),
        py::arg("leaf_Y_hat"), py::arg("leaf_SSE"), py::arg("n"), py::arg("p"), py::arg("leaf_X"),
        py::arg("leaf_y"), py::arg("trunc_list"), py::arg("leaf_Ymin"), py::arg("leaf_Ymax"),
        py::arg("leaf_sigma_YL"), py::arg("leaf_sigma_YH"), py::arg("SSE_vec"),
        py::arg("scaler"), py::arg("leaf_non_constant_ix") = py::none(),
        py::arg("SST") = py::none());
}

}  // namespace moltra
