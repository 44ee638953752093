/*
 * Runs a cross-validation that drops candidate depths as the folds go by. For each fold,
 * progressive_cv_result scores a root model if depth 0 is alive, grows one tree at the deepest
 * alive depth and prunes it for the shallower ones, filling four error matrices. From the second
 * fold on, fold_end either stops with a winner or removes one depth. The estimator object carries
 * shared state: `sorted_ix_dict`, `max_depth`, `root` and `psi` are rewritten along the way, so
 * the order of the steps matters.
 */
#include "depth_selection/progressive_cv.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/helpers.hpp"
#include "core/leaf_options.hpp"
#include "core/preprocessing.hpp"
#include "depth_selection/elimination_kernel.hpp"
#include "depth_selection/fold_utils.hpp"
#include "depth_selection/standard_cv.hpp"
#include "module/classes.hpp"

namespace moltra {

namespace {

using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using RowMap = Eigen::Map<ErrorMatrix>;
using ConstRowMap = Eigen::Map<const ErrorMatrix>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A missing attribute and one set to None both give the default. Other values pass through
// Python's float conversion, so integers work too and a non-number raises.
double attr_double(py::handle self, const char* name, double dflt) {
    py::object v = py::getattr(self, name, py::none());
    if (v.is_none()) return dflt;
    return py::float_(v).cast<double>();
}

// Python's own text of a number rounded to `digits` decimals (0.1, not 0.10).
std::string round_text(double v, int digits) {
    return py::str(py::module_::import("builtins").attr("round")(py::float_(v), digits));
}

// Drops the fraction. The value must not be NaN, so callers format depths taken from a copy made
// before the dropped one is marked.
std::string int_text(double v) { return std::to_string(static_cast<long long>(v)); }

// np.clip semantics: NaN in the value or a bound gives NaN.
inline double clip(double v, double lo, double hi) {
    // The explicit test is needed because std::min and std::max give different answers for NaN
    // depending on argument order. With crossed limits the result is hi, as the upper limit is
    // applied last.
    if (std::isnan(v) || std::isnan(lo) || std::isnan(hi)) return kNaN;
    return std::min(std::max(v, lo), hi);
}

Eigen::VectorXd clipped(const Eigen::VectorXd& v, double lo, double hi) {
    Eigen::VectorXd out(v.size());
    for (Eigen::Index r = 0; r < v.size(); ++r) out[r] = clip(v[r], lo, hi);
    return out;
}

// A constant held-out fold of two or more rows surfaces as a Python ValueError, which nothing in
// the fold loop catches, so it ends the whole run.
double score(const Eigen::VectorXd& truey, const Eigen::VectorXd& pred) {
    try {
        return fold_score(truey, pred);
    } catch (const std::invalid_argument& err) {
        throw py::value_error(err.what());
    }
}

Eigen::VectorXd to_vector(py::handle obj) {
    DArray a = DArray::ensure(G("np").attr("ravel")(obj));
    // ensure yields a null array instead of raising when the conversion fails, so it must be
    // tested before use. The return statement copies the values, because the map would dangle once
    // the array is released.
    if (!a) throw py::value_error("expected a numeric vector");
    return Eigen::Map<const Eigen::VectorXd>(a.data(), a.size());
}

long rounded_mean(const std::vector<long>& counts) {
    if (counts.empty()) return 0;
    double s = 0.0;
    for (long c : counts) s += static_cast<double>(c);
    // Under the default rounding mode, folds of 80 and 81 rows average 80.5 and give 80, while 81
    // and 82 give 82.
    return static_cast<long>(std::nearbyint(s / static_cast<double>(counts.size())));  // halves to even
}

// Entries of a depth list as doubles; NaN marks a dropped depth.
std::vector<double> depth_values(py::handle lst) {
    // The result keeps the list's length and order, so the positions in alive_ix index it
    // directly.
    std::vector<double> out;
    for (py::handle v : lst) out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
    return out;
}

std::array<ConstRowMap, 4> maps_of(const std::array<DArray, 4>& mats) {
    auto m = [&](int o) {
        const auto& a = mats[static_cast<size_t>(o)];
        // The maps view the arrays' memory, so the matrices must stay alive while the maps are in
        // use.
        return ConstRowMap(a.data(), a.shape(0), a.shape(1));
    };
    return {m(0), m(1), m(2), m(3)};
}

py::object one_minus(py::handle arr) {
    py::object np = G("np");
    return np.attr("subtract")(1.0, np.attr("asarray")(arr, "float"));
}

// The end-of-fold step: an early stop (returns (winner,)) or the drop of one alive depth
// (returns None; `alive_ix` and `depth_list_copy` change). Matrices in option order: basic,
// global truncation, psi 0.1, both.
py::object fold_end(py::object self, const std::array<DArray, 4>& mats, py::object depth_list,
                    py::list depth_list_copy, std::vector<int>& alive_ix,
                    const std::vector<long>& n_in_folds, long i, long k, py::object seDepth,
                    double start_time0, ProgressBar& bar) {
    const double verbose = attr_double(self, "verboseCV", 1);
    auto maps = maps_of(mats);
    std::array<Eigen::VectorXd, 4> means;
    // Only scored cells enter a mean, so a depth dropped earlier keeps the mean of the folds it
    // took part in.
    for (int o = 0; o < 4; ++o) means[static_cast<size_t>(o)] = nan_column_means(maps[static_cast<size_t>(o)]);

    const EarlyStop stop = early_stop_rule(means);
    if (stop.stop) {
        const long n_eff = static_cast<long>(n_in_folds.size());
        // The winner is read from the original depth_list, since the working copy holds NaN at
        // dropped positions.
        py::object winner = depth_list[py::int_(stop.winner_ix)];
        // The names follow the ProOption order, because stop.option indexes them.
        static const char* r2_attr[4] = {"ProCV_R2_results", "ProCV_R2_results_GT",
                                         "ProCV_R2_results_psi01", "ProCV_R2_results_both"};
        // The option that reached the threshold is written to the estimator as its setting. A win
        // by the basic option changes neither `truncGlobal` nor `psi`.
        if (stop.option == kGlobalTrunc) {
            self.attr("truncGlobal") = true;
            if (verbose > 0) bar.notice("Global truncation enabled based on CV results");
        } else if (stop.option == kPsi01) {
            self.attr("psi") = 0.1;
            bar.notice("Leaf mean averaging enabled based on CV results");
        } else if (stop.option == kBoth) {
            self.attr("truncGlobal") = true;
            self.attr("psi") = 0.1;
            bar.notice("Global truncation and leaf mean averaging enabled based on CV results");
        }
        // The parameters here run basic, global, both, psi 0.1, while the matrices hold psi 0.1
        // before both, hence index 3 ahead of 2. This call must come first, as the next lines read
        // one of the attributes it stores.
        progressive_cv_res_out(self, mats[0], mats[1], mats[3], mats[2], start_time0);
        py::object r2 = self.attr(r2_attr[stop.option]);
        // Takes the winner's column: one R² per fold, with NaN in the rows of folds that were not
        // run.
        self.attr("ProCV_R2_Final_results_byFold") = G("np").attr("array")(
            r2[py::make_tuple(py::slice(py::none(), py::none(), py::none()), stop.winner_ix)]);
        if (verbose > 0) {
            bar.draw(k, k);
            bar.line("\n  > Progressive CV completed. Time elapsed: " +
                       get_smart_time(wall_clock() - start_time0) + "\n");
        }
        self.attr("n_root_cv_avg") = rounded_mean(n_in_folds);
        if (py::bool_(py::getattr(self, "TS", py::bool_(false)))) self.attr("n_in_folds") = py::cast(n_in_folds);
        // Uses the plain mean error. The option's penalty served only to decide whether to stop.
        self.attr("R2_CV_Avg") = 1.0 - stop.mean_error;
        if (n_eff < k) {
            print_line("✨ High-accuracy threshold (99%+) met. CV stopped after " + std::to_string(n_eff) +
                       " folds (out of " + std::to_string(k) + ").");
        } else {
            print_line("✨ High-accuracy threshold (99%+) met.");
        }
        return py::make_tuple(winner);
    }

    const Eigen::VectorXd se = nan_column_std(maps[0]);
    const double se_mult = py::float_(seDepth).cast<double>();
    // i counts from 0, so i + 1 is the number of folds scored so far. Elimination looks at the
    // basic matrix alone, unlike the early stop above.
    const Elimination el = elimination_rule(means[0], se, alive_ix, static_cast<int>(i + 1), se_mult);

    if (!el.worse_than_constant.empty()) {
        py::object np = G("np");
        py::object shown = np.attr("array")(depth_list)[py::cast(el.worse_than_constant)];
        const bool one = el.worse_than_constant.size() == 1;
        bar.notice(std::string("🚨 Warning: ") + (one ? "depth " : "depths ") +
                   py::str(shown).cast<std::string>() + " showed worse fit than a constant model.");
    }
    // Read before the loser is marked NaN below, because the messages still need its depth value.
    const std::vector<double> copy_vals = depth_values(depth_list_copy);
    const double loser = copy_vals.at(static_cast<size_t>(el.loser_ix));
    if (verbose > 2) {
        bar.line("    Standings after " + std::to_string(i + 1) + " folds:");
        bar.line("    Leader: " + int_text(copy_vals.at(static_cast<size_t>(el.leader_ix))) +
                   " (mean error = " + round_text(el.min_error, 2) + "). Loser: " + int_text(loser) +
                   " (mean error = " + round_text(el.max_error, 2) + ").");
    }
    // elimination_rule takes loser_ix from alive_ix, so the search finds it. Erasing keeps the
    // rest in ascending order, which the loop relies on when it takes the last entry as the
    // deepest depth.
    alive_ix.erase(std::find(alive_ix.begin(), alive_ix.end(), el.loser_ix));
    if (verbose > 2) {
        bar.line("    Candidate depth " + int_text(loser) + " has been removed.");
        // A zero or NaN margin skips this message, since no band around the maximum was used then.
        if (el.se_margin > 0) {
            bar.line("    Removed depth was the largest remaining within " +
                       py::str(seDepth).cast<std::string>() + " SE (thus " + round_text(el.se_margin, 3) +
                       ") of max error of " + round_text(el.max_error, 2) + " attained by depth " +
                       int_text(copy_vals.at(static_cast<size_t>(el.max_loc))) + ".");
        }
    }
    // Marking the entry instead of deleting it keeps every later position in line with its matrix
    // column.
    depth_list_copy[py::int_(el.loser_ix)] = kNaN;
    return py::none();
}

std::array<DArray, 4> ensure_matrices(py::object a, py::object b, py::object c, py::object d) {
    std::array<DArray, 4> out = {DArray::ensure(a), DArray::ensure(b), DArray::ensure(c), DArray::ensure(d)};
    for (const auto& m : out) {
        // The first matrix is tested before the others are compared with it, so a failed
        // conversion there throws before its shape is read by a later pass.
        if (!m || m.ndim() != 2 || m.shape(0) != out[0].shape(0) || m.shape(1) != out[0].shape(1)) {
            throw py::value_error("the four error matrices must be two-dimensional and of one shape");
        }
    }
    return out;
}

// F-test blend of the root model's predictions toward the training mean (leaf-mean
// averaging at psi 0.1). The test part is judged with the training-row count m.
Eigen::VectorXd blend_root(const Eigen::VectorXd& start, const Eigen::VectorXd& y_test, double ybar,
                           long p_true, long m, double y_LB, double y_UB) {
    // A model without slopes predicts one constant, so the blend is simply the clipped training
    // mean.
    if (p_true == 0) return Eigen::VectorXd::Constant(start.size(), clip(ybar, y_LB, y_UB));
    const long dfd = m - p_true - 1;
    // Without residual degrees of freedom the F statistic cannot be formed. With 2 slopes, 23
    // training rows leave 20 degrees, while 3 rows leave 0 and the predictions come back
    // unchanged.
    if (dfd <= 0) return start;
    const double sse_v = (y_test - start).squaredNorm();
    const double mean_t = y_test.size() ? y_test.mean() : kNaN;
    const double var_t = y_test.size() ? (y_test.array() - mean_t).square().mean() : kNaN;
    const double sst = var_t * static_cast<double>(m);
    const double ssr = sst - sse_v;
    const double F = (ssr / static_cast<double>(p_true)) / (sse_v / static_cast<double>(dfd));
    const double fpval = f_test_p_value(F, static_cast<double>(p_true), static_cast<double>(dfd));
    // The negated form also returns the predictions unchanged when the p-value is NaN.
    if (!(fpval > 0.1)) return start;
    Eigen::VectorXd out(start.size());
    for (Eigen::Index r = 0; r < start.size(); ++r) {
        // The weaker the evidence for the model, the closer the result moves to the mean. A
        // training mean of 10, a prediction of 14 and a p-value of 0.25 give 10 * 0.25 + 14 * 0.75
        // = 13, before clipping.
        out[r] = clip(ybar * fpval + start[r] * (1.0 - fpval), y_LB, y_UB);
    }
    return out;
}

// The loop's four error matrices (fold × candidate depth), in option order: basic, global
// truncation, psi 0.1, both.
struct FoldErrors {
    std::array<DArray, 4> mats;
    long k = 0;
    explicit FoldErrors(long k_) : k(k_) {
        // The matrices are square because the loop demands as many candidate depths as folds. A
        // cell that stays NaN marks a depth not scored on that fold, and the column statistics
        // skip it.
        for (auto& m : mats) m = DArray::ensure(nan_matrix(k, k));
    }
    double& cell(int opt, long row, long col) {
        // Row-major offset: with k = 5, row 2 and column 3 give 13. Neither index is checked, so
        // callers must pass positions below k.
        return mats[static_cast<size_t>(opt)].mutable_data()[row * k + col];
    }
};

// What the loop reads of the estimator's options, once.
struct FoldOptions {
    double verbose = 1, y_LB = -INFINITY, y_UB = INFINITY;
    long min_samples_trunc = 20;
    // Kept as a Python float because it is handed to `_fit_leaf_model` as a keyword argument on
    // each fold that scores depth 0.
    py::float_ en_tol;
};

FoldOptions fold_options(py::handle self) {
    FoldOptions o;
    o.verbose = attr_double(self, "verboseCV", 1);
    o.y_LB = attr_double(self, "y_LB", -INFINITY);
    o.y_UB = attr_double(self, "y_UB", INFINITY);
    o.min_samples_trunc = static_cast<long>(attr_double(self, "min_samples_trunc", 20));
    o.en_tol = py::float_(
        LeafTolerance(py::getattr(self, "EN_tol", py::none())).or_else(kFoldRootTolerance));
    return o;
}

// One fold's rows and its training target's range; the estimator's `sorted_ix_dict` is set to
// the fold's training rows.
struct FoldRows {
    // These stay Python objects because estimator methods and NumPy consume them, while y_test is
    // an Eigen vector because every score in the fold reads it.
    py::object X_train, X_test, y_train, datasetCV;
    Eigen::VectorXd y_test;
    long m = 0;  // training rows
    double sigma_YL_root = 0, sigma_YH_root = 0, Ymin_root = 0, Ymax_root = 0;
};

FoldRows fold_rows(py::object self, const DArray& Xa, const DArray& ya, py::handle split, long p,
                   ProgressBar& bar) {
    py::object np = G("np");
    FoldRows f;
    py::tuple parts = py::reinterpret_borrow<py::object>(split);
    py::object train_ix = np.attr("asarray")(parts[0]), test_ix = np.attr("asarray")(parts[1]);
    f.X_train = np.attr("take")(Xa, train_ix, 0);
    f.X_test = np.attr("take")(Xa, test_ix, 0);
    f.y_train = np.attr("take")(ya, train_ix);
    f.y_test = to_vector(np.attr("take")(ya, test_ix));
    // The target becomes the last column, at index p, after the p feature columns. `_build_tree`
    // receives this combined table.
    f.datasetCV = np.attr("column_stack")(py::make_tuple(f.X_train, f.y_train));
    f.m = py::len(train_ix);
    // An intercept and p slopes make p + 1 coefficients, so with no more rows than that a linear
    // fit can reproduce the targets exactly. With p = 10, 11 rows trigger the notice; the fold is
    // still scored.
    if (f.m <= p + 1) {
        bar.notice("⚠️ Careful: n (" + std::to_string(f.m) + ") ≤ p + 1 (" + std::to_string(p + 1) +
                   "), so proCV results in this fold may be unreliable.");
    }
    py::dict sorted_ix;
    for (long j = 0; j < p; ++j) {
        // The sorted positions refer to rows 0 to m - 1 of this fold's training table, not to rows
        // of X, which matches the arange(m) row list given to `_build_tree`. Only feature columns
        // are sorted, and NaN cells come last.
        sorted_ix[py::int_(j)] = np.attr("argsort")(
            f.datasetCV[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
    }
    // Replaces the previous fold's order. It must be in place before this fold's tree is grown, as
    // the growth reads it from the estimator.
    self.attr("sorted_ix_dict") = sorted_ix;
    // The tuple holds the lower and upper spread, then the smallest and largest training target.
    // The last two are the limits used for global truncation.
    py::tuple sig = self.attr("_get_leaf_sigmas")(f.y_train);
    f.sigma_YL_root = py::float_(sig[0]).cast<double>();
    f.sigma_YH_root = py::float_(sig[1]).cast<double>();
    f.Ymin_root = py::float_(sig[2]).cast<double>();
    f.Ymax_root = py::float_(sig[3]).cast<double>();
    return f;
}

// Depth 0 on fold i: the root model fitted on the training rows, its clipped and blended
// predictions scored in column 0.
void score_root_model(py::object self, const FoldOptions& o, const FoldRows& f,
                      py::object trunc_list, py::object SSE_vec, FoldErrors& errors, long i) {
    py::object np = G("np");
    // The loop sets `max_depth` to the deepest alive depth again before it grows the tree.
    self.attr("max_depth") = 0;
    const double Ybar_root = to_vector(f.y_train).mean();
    auto any_missing = [&](py::handle a) { return np.attr("isnan")(a).attr("any")().cast<bool>(); };
    py::object Xtr = any_missing(f.X_train) ? self.attr("_fill_NAs")(f.X_train) : f.X_train;
    py::object Xte = any_missing(f.X_test) ? self.attr("_fill_NAs")(f.X_test) : f.X_test;
    // The kept columns are decided on the filled training rows, before scaling, and the same list
    // is later applied to the test rows, so each slope meets the column it was fitted on.
    py::object nc_ix = self.attr("_non_constant_cols")(Xtr);
    py::object scaler = self.attr("_scale_X")(Xtr);
    // None means no scaling. Otherwise the scaler obtained from the training rows is applied to
    // both parts, because the slopes are fitted on scaled values.
    if (!scaler.is_none()) {
        Xtr = scale_rows(scaler, Xtr);
        Xte = scale_rows(scaler, Xte);
    }
    py::object Xtr_kept = np.attr("take")(np.attr("asarray")(Xtr, "float"), nc_ix, 1);
    DArray Xte_kept = DArray::ensure(np.attr("take")(np.attr("asarray")(Xte, "float"), nc_ix, 1));
    const long p_nc = py::len(nc_ix);
    py::object y_flat = np.attr("ravel")(f.y_train);
    const long m = f.m;
    py::tuple fit;
    py::object fit_leaf = self.attr("_fit_leaf_model");
    // The error buffer is passed only when there are several candidates and enough training rows.
    // It is one array reused by all folds, so its contents last only until the next fit.
    if (!SSE_vec.is_none() && m >= o.min_samples_trunc) {
        fit = fit_leaf(m, p_nc, trunc_list, Xtr_kept, y_flat, f.Ymin_root, f.Ymax_root,
                       f.sigma_YL_root, f.sigma_YH_root, SSE_vec, scaler, nc_ix,
                       py::arg("cv") = true, py::arg("EN_tol") = o.en_tol);
    } else {
        fit = fit_leaf(m, p_nc, trunc_list, Xtr_kept, y_flat, f.Ymin_root, f.Ymax_root,
                       f.sigma_YL_root, f.sigma_YH_root, py::arg("scaler") = scaler,
                       py::arg("leaf_non_constant_ix") = nc_ix, py::arg("cv") = true,
                       py::arg("EN_tol") = o.en_tol);
    }
    const Eigen::VectorXd betas = to_vector(fit[0]);
    const double YLB_root = py::float_(fit[1]).cast<double>();
    const double YUB_root = py::float_(fit[2]).cast<double>();
    // The matrix product below needs exactly one slope per kept column, and the intercept takes
    // entry 0.
    if (betas.size() != p_nc + 1) {
        throw py::value_error(
            "the root model must hold an intercept and one slope per kept column");
    }
    ConstRowMap Xk(Xte_kept.data(), Xte_kept.shape(0), Xte_kept.shape(1));
    Eigen::VectorXd Y_hat = Eigen::VectorXd::Constant(Xk.rows(), betas[0]);
    // With no kept column the prediction remains the intercept for every test row.
    if (p_nc > 0) Y_hat += Xk * betas.tail(p_nc);

    const Eigen::VectorXd& y_test = f.y_test;
    // The root's own bounds are narrowed by the user's limits. The global variant below also
    // confines predictions to the range of the training targets: with root bounds of -1 and 11 and
    // targets between 0 and 10, a prediction of 10.5 is kept here and becomes 10 there.
    const Eigen::VectorXd yhat_CV =
        clipped(Y_hat, std::max(YLB_root, o.y_LB), std::min(YUB_root, o.y_UB));
    errors.cell(kBasic, i, 0) = score(y_test, yhat_CV);
    const Eigen::VectorXd yhat_GT = clipped(Y_hat, std::max({YLB_root, f.Ymin_root, o.y_LB}),
                                            std::min({YUB_root, f.Ymax_root, o.y_UB}));
    errors.cell(kGlobalTrunc, i, 0) = score(y_test, yhat_GT);
    long p_true = 0;
    // Counts slopes that are not exactly zero, leaving out the intercept. blend_root uses this as
    // the model's degrees of freedom, so columns whose slope the fit set to zero do not weigh on
    // the test.
    for (Eigen::Index r = 1; r < betas.size(); ++r) p_true += betas[r] != 0.0;
    errors.cell(kBoth, i, 0) =
        score(y_test, blend_root(yhat_GT, y_test, Ybar_root, p_true, m, o.y_LB, o.y_UB));
    errors.cell(kPsi01, i, 0) =
        score(y_test, blend_root(yhat_CV, y_test, Ybar_root, p_true, m, o.y_LB, o.y_UB));
}

// The estimator's current tree scored on fold i's test rows into column `col`, as it is and
// with leaf-mean averaging (psi 0.1), each with and without global truncation.
void score_tree(py::object self, const FoldOptions& o, const FoldRows& f, FoldErrors& errors,
                long i, long col) {
    const Eigen::VectorXd& y_test = f.y_test;
    // This first prediction runs under the `psi` the estimator holds on entry. Global truncation
    // needs no second run, since it only clips the same values more tightly.
    const Eigen::VectorXd yhat =
        clipped(to_vector(self.attr("_predict2")(f.X_test)), o.y_LB, o.y_UB);
    errors.cell(kBasic, i, col) = score(y_test, yhat);
    errors.cell(kGlobalTrunc, i, col) = score(
        y_test, clipped(yhat, std::max(f.Ymin_root, o.y_LB), std::min(f.Ymax_root, o.y_UB)));
    // `_predict2` takes no averaging argument, so the setting is changed on the estimator and the
    // test rows are predicted again.
    self.attr("psi") = 0.1;
    const Eigen::VectorXd yhat_psi =
        clipped(to_vector(self.attr("_predict2")(f.X_test)), o.y_LB, o.y_UB);
    errors.cell(kBoth, i, col) = score(y_test, clipped(yhat_psi, f.Ymin_root, f.Ymax_root));
    errors.cell(kPsi01, i, col) = score(y_test, yhat_psi);
    // Sets `psi` to 1 so that the next call's basic scores are not computed with the 0.1 used just
    // above. The value is fixed and does not restore what the estimator held before the first
    // call.
    self.attr("psi") = 1;
}

// The alive depths below the deepest (and above 0 when 0 is alive), deepest first.
std::vector<double> shallower_depths(const std::vector<double>& alive_vals, bool zero_alive) {
    // Alive values (0, NaN, 2, 3, 5) with depth 0 alive lose 0 and 5 and come back as (3, 2).
    // Without depth 0, (NaN, 1, 2, 4) gives (2, 1).
    std::vector<double> depths = alive_vals;
    auto remove_first = [&](double v) {
        // NaN equals nothing, so when no number is left and numeric_extreme returns NaN, nothing
        // is removed.
        auto it = std::find(depths.begin(), depths.end(), v);
        if (it != depths.end()) depths.erase(it);
    };
    auto numeric_extreme = [&](bool largest) {
        double best = kNaN;
        for (double v : depths) {
            if (std::isnan(v)) continue;
            if (std::isnan(best) || (largest ? v > best : v < best)) best = v;
        }
        return best;
    };
    // Depth 0 is taken out because score_root_model has scored it, and the maximum because the
    // grown tree covers it.
    if (zero_alive) remove_first(numeric_extreme(false));
    remove_first(numeric_extreme(true));
    // Dropped depths must go before the sort: NaN breaks the strict ordering std::sort requires.
    depths.erase(
        std::remove_if(depths.begin(), depths.end(), [](double v) { return std::isnan(v); }),
        depths.end());
    std::sort(depths.begin(), depths.end(), std::greater<double>());
    return depths;
}

// The shallower alive depths of fold i, deepest first, each pruning what the previous one
// left of the fold's tree; a depth the tree never reached repeats the deepest's scores.
void score_shallower_depths(py::object self, const FoldOptions& o, const FoldRows& f,
                            FoldErrors& errors, long i, const std::vector<double>& depths,
                            const std::vector<int>& alive_ix, int maxdepth_ix, int grown_depth,
                            const std::string& fold_no, ProgressBar& bar) {
    long counter2 = 0;
    for (double d : depths) {
        ++counter2;
        // Walks alive_ix from the end, skipping the deepest. With alive_ix (0, 2, 3, 4), the first
        // depth goes to position 2, which is column 3, and the second to position 1, column 2.
        // This pairing holds only if the depth list is ascending.
        const long pos = static_cast<long>(alive_ix.size()) - 1 - counter2;
        if (pos < 0) throw py::value_error("depth_list must be ascending without repeats");
        const int res_ix = alive_ix[static_cast<size_t>(pos)];
        const long d_int = static_cast<long>(d);
        if (o.verbose > 2) {
            bar.line("    Fold " + fold_no + ", testing depth " + std::to_string(d_int));
        }
        // Pruning cuts the tree in place and cannot be undone, hence the deepest-first order. If
        // the tree stopped at depth 3 though 6 was allowed, candidate 4 copies the scores of 6,
        // while candidate 2 prunes and is scored anew.
        if (d < grown_depth) {
            self.attr("_make_smaller_tree")(self.attr("root"), d_int);
            score_tree(self, o, f, errors, i, res_ix);
        } else {
            for (int opt = 0; opt < 4; ++opt) {
                errors.cell(opt, i, res_ix) = errors.cell(opt, i, maxdepth_ix);
            }
        }
    }
}

}  // namespace

void progressive_cv_res_out(py::object self, py::object result, py::object result_with_globalTrunc,
                            py::object result_with_both, py::object result_with_psi01,
                            double start_time0) {
    // Turns errors into R² values; NaN cells stay NaN, so unscored folds remain visible in the
    // stored matrices.
    self.attr("ProCV_R2_results") = one_minus(result);
    self.attr("ProCV_R2_results_GT") = one_minus(result_with_globalTrunc);
    self.attr("ProCV_R2_results_both") = one_minus(result_with_both);
    self.attr("ProCV_R2_results_psi01") = one_minus(result_with_psi01);
    self.attr("CV_tot_minutes") = (wall_clock() - start_time0) / 60.0;
}

py::tuple progressive_cv_result(py::object self, long n_folds, py::object fold_set,
                                py::object trunc_list, py::object X, py::object y, long p,
                                py::object depth_list, py::object depth_list_copy_obj,
                                py::object seDepth, double start_time0) {
    py::object np = G("np");
    const long k = n_folds;
    if (k < 1) throw py::value_error("n_folds must be at least 1");
    // The counts must match because folds 2 to k each drop one depth: k - 1 drops out of k
    // candidates leave exactly one. The k × k matrices rely on it too.
    if (static_cast<long>(py::len(depth_list)) != k) {
        throw py::value_error("depth_list must hold one candidate depth per fold");
    }
    // A list is used as it is, so the caller sees the NaN marks appear in its own object. Another
    // kind of sequence is copied into a new list, which is returned at the end.
    py::list depth_list_copy = py::isinstance<py::list>(depth_list_copy_obj)
                                   ? py::reinterpret_borrow<py::list>(depth_list_copy_obj)
                                   : py::list(depth_list_copy_obj);
    if (static_cast<long>(py::len(depth_list_copy)) != k) {
        throw py::value_error("depth_list_copy must be as long as depth_list");
    }
    DArray Xa = DArray::ensure(X);
    if (!Xa || Xa.ndim() != 2) throw py::value_error("X must be a two-dimensional numeric table");
    DArray ya = DArray::ensure(np.attr("ravel")(y));
    if (!ya || ya.shape(0) != Xa.shape(0)) throw py::value_error("y must hold one target per row of X");

    FoldErrors errors(k);
    std::vector<long> n_in_folds;
    ProgressBar bar;
    const long T = static_cast<long>(py::len(trunc_list));
    // With a single candidate or none there is nothing to search, so no error buffer is made.
    py::object SSE_vec = T > 1 ? np.attr("zeros")(T) : py::object(py::none());
    std::vector<int> alive_ix;
    // All positions start alive, in ascending order. As long as depth_list ascends too, the last
    // entry is the column of the deepest alive depth.
    for (int j = 0; j < k; ++j) alive_ix.push_back(j);
    double start_time1 = wall_clock();
    long i = 0;
    const FoldOptions o = fold_options(self);

    for (py::handle split : fold_set.attr("split")(Xa)) {
        const FoldRows f = fold_rows(self, Xa, ya, split, p, bar);
        n_in_folds.push_back(f.m);

        const std::vector<double> alive_vals = depth_values(depth_list_copy);
        double mindepth = INFINITY, maxdepth = -INFINITY;
        for (double v : alive_vals) {
            if (std::isnan(v)) continue;
            mindepth = std::min(mindepth, v);
            maxdepth = std::max(maxdepth, v);
        }
        const int maxdepth_ix = alive_ix.back();
        const std::string fold_no = std::to_string(i + 1);

        // score_root_model writes to column 0, so a candidate depth 0 has to be the first entry of
        // depth_list.
        if (mindepth == 0) {
            if (o.verbose > 2) bar.line("\n    Fold " + fold_no + ", testing depth 0");
            score_root_model(self, o, f, trunc_list, SSE_vec, errors, i);
        }

        // One tree per fold, grown at the deepest alive depth; the shallower ones prune it.
        const long maxdepth_int = static_cast<long>(maxdepth);
        if (o.verbose > 2) {
            bar.line(std::string(mindepth == 0 ? "" : "\n") + "    Fold " + fold_no +
                     ", testing depth " + std::to_string(maxdepth_int));
        }
        self.attr("max_depth") = maxdepth_int;
        py::tuple grown;
        {
            // The inner block limits the progress context to the growth, so it is gone before the
            // tree is scored.
            const ProgressContext progress = bar.growth_context(i, k);
            grown = self.attr("_build_tree")(f.datasetCV, np.attr("arange")(f.m),
                                             py::arg("ref_ds") = f.datasetCV);
        }
        // The first item of the result is the root node. It must be stored before scoring, as the
        // scoring and pruning steps work on the estimator's `root`.
        self.attr("root") = grown[0];
        score_tree(self, o, f, errors, i, maxdepth_ix);
        // Measured before any pruning, so it tells how deep the growth really went, which may be
        // less than `max_depth`.
        const int grown_depth = tree_depth(self.attr("root"));
        score_shallower_depths(self, o, f, errors, i, shallower_depths(alive_vals, mindepth == 0),
                               alive_ix, maxdepth_ix, grown_depth, fold_no, bar);

        // No depth is dropped after the first fold, where each column has one score at most and
        // its standard deviation is 0 or NaN.
        if (i + 1 > 1) {
            py::object stopped = fold_end(self, errors.mats, depth_list, depth_list_copy, alive_ix,
                                          n_in_folds, i, k, seDepth, start_time0, bar);
            // An early stop returns a one-item tuple with the winning depth, while a full run
            // returns six items, so the length tells the two apart.
            if (!stopped.is_none()) return stopped;
        }
        if (o.verbose > 1) {
            bar.line("    Fold " + fold_no + " finished in " +
                     get_smart_time(wall_clock() - start_time1));
        }
        if (o.verbose > 0) bar.draw(i + 1, k);
        ++i;
        start_time1 = wall_clock();
    }

    self.attr("n_root_cv_avg") = rounded_mean(n_in_folds);
    if (py::bool_(py::getattr(self, "TS", py::bool_(false)))) self.attr("n_in_folds") = py::cast(n_in_folds);
    const auto& mats = errors.mats;
    // The matrices leave in option order, with psi 0.1 before both.
    return py::make_tuple(mats[0], mats[1], mats[2], mats[3], depth_list_copy, py::cast(alive_ix));
}

// Exposes the whole loop and two of its steps. The steps can be called alone from Python, so
// `_ProCV_fold_end` checks shapes and positions that the loop guarantees by construction.
void define_progressive_cv_methods(py::dict ns) {
    def_method(
        ns, "_ProCV_result",
        [](py::object self, long n_folds, py::object fold_set, py::object trunc_list, py::object X,
           py::object y, long p, py::object depth_list, py::object depth_list_copy, py::object seDepth,
           double start_time0) {
            return progressive_cv_result(self, n_folds, fold_set, trunc_list, X, y, p, depth_list,
                                         depth_list_copy, seDepth, start_time0);
        },
        method_doc("_ProCV_result",
                   "n_folds, fold_set, trunc_list, X, y, p, depth_list, depth_list_copy, seDepth, "
                   "start_time0",
                   "Progressive fold loop: scores the alive depths under the four prediction options "
                   "and drops one depth per fold from the second on."),
        py::arg("n_folds"), py::arg("fold_set"), py::arg("trunc_list"), py::arg("X"), py::arg("y"),
        py::arg("p"), py::arg("depth_list"), py::arg("depth_list_copy"), py::arg("seDepth"),
        py::arg("start_time0"));
    // Here both comes before psi 0.1, whereas `_ProCV_fold_end` takes psi 0.1 first. Swapping them
    // in a positional call raises no error and stores the matrices under each other's names.
    def_method(
        ns, "_ProCV_res_out",
        [](py::object self, py::object result, py::object gt, py::object both, py::object psi01,
           double start_time0) { progressive_cv_res_out(self, result, gt, both, psi01, start_time0); },
        method_doc("_ProCV_res_out",
                   "result, result_with_globalTrunc, result_with_both, result_with_psi01, start_time0",
                   "Stores the progressive R² matrices and the elapsed minutes."),
        py::arg("result"), py::arg("result_with_globalTrunc"), py::arg("result_with_both"),
        py::arg("result_with_psi01"), py::arg("start_time0"));
    def_method(
        ns, "_ProCV_fold_end",
        [](py::object self, py::object result, py::object gt, py::object psi01, py::object both,
           py::object depth_list, py::list depth_list_copy, py::list alive_ix, py::list n_in_folds, long i,
           long n_folds, py::object seDepth, double start_time0) {
            auto mats = ensure_matrices(result, gt, psi01, both);
            if (mats[0].shape(1) != static_cast<py::ssize_t>(py::len(depth_list)) ||
                py::len(depth_list_copy) != py::len(depth_list)) {
                throw py::value_error("the matrices need one column per entry of depth_list");
            }
            std::vector<int> alive = alive_ix.cast<std::vector<int>>();
            if (alive.empty()) throw py::value_error("alive_ix must hold at least one position");
            // elimination_rule uses these positions as vector indices without a check of its own,
            // and takes the front of the list when no alive depth has a score, so an empty list is
            // refused as well.
            for (int j : alive) {
                if (j < 0 || j >= mats[0].shape(1)) throw py::index_error("alive_ix position out of range");
            }
            auto counts = n_in_folds.cast<std::vector<long>>();
            ProgressBar bar;  // called on its own: no bar on screen
            py::object out = fold_end(self, mats, depth_list, depth_list_copy, alive, counts, i, n_folds,
                                      seDepth, start_time0, bar);
            if (out.is_none()) {
                // fold_end worked on a C++ copy of the positions, so the caller's list is refilled
                // in place. After an early stop it stays as it was; depth_list_copy needs no such
                // step, because fold_end writes to that list directly.
                alive_ix.attr("clear")();
                for (int j : alive) alive_ix.append(j);
            }
            return out;
        },
        method_doc("_ProCV_fold_end",
                   "result, result_with_globalTrunc, result_with_psi01, result_with_both, depth_list, "
                   "depth_list_copy, alive_ix, n_in_folds, i, n_folds, seDepth, start_time0",
                   "End of a progressive fold: (winner,) on an early stop, else None after dropping "
                   "one depth from alive_ix and marking it NaN in depth_list_copy."),
        py::arg("result"), py::arg("result_with_globalTrunc"), py::arg("result_with_psi01"),
        py::arg("result_with_both"), py::arg("depth_list"), py::arg("depth_list_copy"),
        py::arg("alive_ix"), py::arg("n_in_folds"), py::arg("i"), py::arg("n_folds"), py::arg("seDepth"),
        py::arg("start_time0"));
}

}  // namespace moltra
