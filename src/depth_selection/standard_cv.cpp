/*
 * Scores candidate tree depths by cross-validation and picks the smallest one whose mean score
 * comes close enough to the best. standard_cv puts the depths in order and builds the splitter,
 * the estimator's `_CV_result` returns a matrix of folds by depths, and the choice is made from
 * its column means. cv_result fills such a matrix by growing one tree per fold to the largest
 * depth and pruning it in place for the smaller ones. Scores are 1 - R², so lower is better. The
 * run works through attributes of the estimator; if it throws, a snapshot taken beforehand puts
 * them back.
 */
#include "depth_selection/standard_cv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/helpers.hpp"
#include "core/leaf_options.hpp"
#include "core/leaf_stats.hpp"
#include "core/preprocessing.hpp"
#include "depth_selection/cv_kernel.hpp"
#include "depth_selection/fold_utils.hpp"
#include "depth_selection/pruning.hpp"

namespace moltra {

namespace {

using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ConstCvMap = Eigen::Map<const CvRowMatrix>;

// The snapshot saves and restores just these names. An attribute newly written during
// cross-validation has to be added here, or a failed run will leave it changed.
constexpr const char* kOverwritten[] = {
    "root",           "sorted_ix_dict",  "max_depth",         "psi",
    "truncGlobal",    "scaling",         "n_in_folds",        "n_root_cv_avg",
    "CV_tot_minutes", "regCV_R2_results", "CV_mean_scores",   "CV_SE_mean_scores",
    "R2_CV_Avg"};

py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

double as_double_or(py::handle v, double fallback) {
    if (v.is_none()) return fallback;
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// A missing or None `verboseCV` counts as 1. Above 0 the bar and the reports are printed, above 1
// also the time per fold, above 2 also the depth being tested.
double verbosity(py::handle est) { return as_double_or(attr_or_none(est, "verboseCV"), 1.0); }

// Records nodes with their `visited` marks, parent first. The entries own references to the nodes,
// so the marks can be written back even after `root` was replaced. Nodes more than 512 levels
// below the start are left out, which bounds the recursion.
void collect_visited(py::handle node, std::vector<std::pair<py::object, py::object>>& out,
                     int depth) {
    if (node.is_none() || depth > 512 || !py::hasattr(node, "visited")) return;
    out.emplace_back(py::reinterpret_borrow<py::object>(node), node.attr("visited"));
    collect_visited(attr_or_none(node, "left"), out, depth + 1);
    collect_visited(attr_or_none(node, "right"), out, depth + 1);
}

// Fold score of the held-out targets against predictions, as a Python error when the fold is
// constant.
double score(const Eigen::Ref<const Eigen::VectorXd>& truth,
             const Eigen::Ref<const Eigen::VectorXd>& pred) {
    // Callers have released the GIL here. That is allowed because py::value_error holds a plain
    // C++ message and becomes a Python exception later, at the binding boundary.
    try {
        return fold_score(truth, pred);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

DArray flat(py::handle v) {
    return DArray::ensure(G("np").attr("ravel")(G("np").attr("asarray")(v, "float64")));
}

// Depth 0 on one fold: a linear model on the training rows, clipped, scored on the held-out.
double score_root_model(py::object est, py::object trunc_list, py::object sse_vec,
                        py::object X_tr, const DArray& y_tr, py::object X_te,
                        const DArray& y_te) {
    py::object np = G("np");
    const py::ssize_t n_tr = y_tr.size();
    const LeafSigmas sig = get_leaf_sigmas_values(y_tr);
    py::object Xf_tr = fill_nas(est, X_tr);
    py::object Xf_te = fill_nas(est, X_te);
    py::array nc = non_constant_cols(Xf_tr);
    // The scaler and the set of non-constant columns come from the training rows and are then
    // applied to the held-out rows, so the held-out data has no influence on the model it scores.
    py::object scaler = fit_scaler(est, Xf_tr);
    py::object Z_tr = scaler.is_none() ? Xf_tr : scale_rows(scaler, Xf_tr);
    py::object Z_te = scaler.is_none() ? Xf_te : scale_rows(scaler, Xf_te);
    py::object all = py::slice(py::none(), py::none(), py::none());
    // Just the training matrix is narrowed to the varying columns. The held-out matrix keeps its
    // full width, and the prediction kernel picks the columns through `cols`.
    py::object Z_tr_sel = np.attr("ascontiguousarray")(Z_tr[py::make_tuple(all, nc)], "float64");
    DArray Z_te_a = DArray::ensure(Z_te);
    const py::float_ tol(LeafTolerance(est.attr("EN_tol")).or_else(kFoldRootTolerance));
    // The vector exists when there is more than one truncation candidate, and it is passed on when
    // the fold also has enough training rows. Otherwise the fit gets None.
    const bool use_vec = !sse_vec.is_none() && py::int_(n_tr) >= est.attr("min_samples_trunc");
    py::tuple res = est.attr("_fit_leaf_model")(
        py::int_(n_tr), py::int_(nc.size()), trunc_list, Z_tr_sel, y_tr, sig.ymin, sig.ymax,
        sig.sigma_low, sig.sigma_high, py::arg("SSE_vec") = use_vec ? sse_vec : py::none(),
        py::arg("scaler") = scaler, py::arg("leaf_non_constant_ix") = nc, py::arg("cv") = true,
        py::arg("EN_tol") = tol);
    DArray betas = flat(res[0]);
    // With `cv` set, the result holds the bounds at 1 and 2. The call in pruning.cpp goes without
    // that flag and reads them at 6 and 7, so the two index sets must not be mixed.
    double lo = as_double_or(res[1], -INFINITY), hi = as_double_or(res[2], INFINITY);
    // The model sits at the root of the fold, so the global range is the range of the fold's own
    // training targets. A lower bound of 1.9 with a smallest target of 2 becomes 2, and the user's
    // bounds can then narrow it further.
    if (truthy(est.attr("truncGlobal"))) {
        lo = std::max(lo, sig.ymin);
        hi = std::min(hi, sig.ymax);
    }
    lo = std::max(lo, as_double_or(attr_or_none(est, "y_LB"), -INFINITY));
    hi = std::min(hi, as_double_or(attr_or_none(est, "y_UB"), INFINITY));

    std::vector<Eigen::Index> cols;
    auto nc_ix = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(nc);
    if (!nc_ix) throw py::error_already_set();
    for (py::ssize_t k = 0; k < nc_ix.size(); ++k) cols.push_back(nc_ix.data()[k]);
    // The model needs an intercept and one coefficient per varying column: 3 columns require at
    // least 4 values. The kernel works on a raw map of them, so a short vector has to be refused
    // first.
    if (betas.size() < static_cast<py::ssize_t>(cols.size()) + 1) {
        throw py::value_error("the fold's root model has fewer coefficients than columns");
    }
    ConstCvMap Zm(Z_te_a.data(), Z_te_a.shape(0), Z_te_a.ndim() == 2 ? Z_te_a.shape(1) : 1);
    Eigen::Map<const Eigen::VectorXd> bm(betas.data(), betas.size());
    Eigen::Map<const Eigen::VectorXd> ym(y_te.data(), y_te.size());
    // From here on plain memory is used and no Python object is touched. The guard is declared
    // after the Python locals, so it takes the GIL back before they are released.
    py::gil_scoped_release nogil;
    Eigen::VectorXd pred = linear_predictions_kernel(Zm, cols, bm);
    clip_kernel(pred, lo, hi);
    return score(ym, pred);
}

// A tree depth on one fold: the batch predictor on the held-out rows, clipped to the user's
// bounds, scored.
double score_tree(py::object est, py::object X_te, const DArray& y_te) {
    // The call passes rows but no tree, so the caller must have put the tree to be scored in the
    // estimator's `root` beforehand.
    DArray pred = DArray::ensure(est.attr("_predict2")(X_te));
    // Copied into an own vector, so that clipping does not write into the array the predictor
    // returned.
    Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(pred.data(), pred.size());
    const double lo = as_double_or(attr_or_none(est, "y_LB"), -INFINITY);
    const double hi = as_double_or(attr_or_none(est, "y_UB"), INFINITY);
    Eigen::Map<const Eigen::VectorXd> ym(y_te.data(), y_te.size());
    if (v.size() != ym.size()) throw py::value_error("the predictor returned a wrong number of rows");
    py::gil_scoped_release nogil;
    clip_kernel(v, lo, hi);
    return score(ym, v);
}

// Returns a matrix with one row per fold and one column per depth, filled with NaN until a score
// is written. Columns follow ascending depth whatever the order of `depth_list`, so a caller who
// pairs column j with depth_list[j] must pass distinct depths in ascending order.
py::array cv_result_impl(py::object est, long n_folds, long num_depths, py::object fold_set,
                         py::object trunc_list, py::object X, py::object y, long p,
                         py::object depth_list) {
    py::object np = G("np"), builtins = py::module_::import("builtins");
    const double verb = verbosity(est);
    double fold_start = wall_clock();
    std::vector<long> n_in_folds;
    ProgressBar bar;
    const long T = static_cast<long>(py::len(trunc_list));
    py::object sse_vec = T > 1 ? np.attr("zeros")(T) : py::object(py::none());
    py::array result_obj = nan_matrix(n_folds, num_depths);
    auto result = result_obj.mutable_unchecked<double, 2>();
    const long last = num_depths - 1;

    py::object Xa = np.attr("asarray")(X, "float64");
    py::object ya = np.attr("ravel")(np.attr("asarray")(y, "float64"));
    py::object mindepth = builtins.attr("min")(depth_list);
    py::object maxdepth = builtins.attr("max")(depth_list);
    const bool with_zero = mindepth.equal(py::int_(0));
    // Pruned depths: without one smallest (when 0) and one largest, deepest first.
    // A copy: py::list on a list would alias the caller's list.
    py::list rest = builtins.attr("list")(depth_list);
    // Depths 0, 1, 2, 3 leave 2, 1 here: depth 0 gets its own linear model and depth 3 the full
    // growth. Depths 1, 3, 5 leave 3, 1.
    if (with_zero) rest.attr("remove")(builtins.attr("min")(rest));
    if (py::len(rest) > 0) rest.attr("remove")(builtins.attr("max")(rest));
    rest.attr("sort")(py::arg("reverse") = true);

    long i = 0;
    for (py::handle pair : fold_set.attr("split")(X)) {
        // The accessor `result` does not check its indices, so a further fold would write past the
        // end of the matrix.
        if (i >= n_folds) throw py::value_error("the splitter yields more folds than n_folds");
        py::object tr = pair[py::int_(0)], te = pair[py::int_(1)];
        py::object X_tr = Xa[tr], X_te = Xa[te];
        DArray y_tr = DArray::ensure(ya[tr]);
        DArray y_te = DArray::ensure(ya[te]);
        const long n2 = static_cast<long>(y_tr.size());
        n_in_folds.push_back(n2);
        // With 4 features a fold needs at least 6 training rows. A skipped fold keeps its row of
        // NaN, yet its size is already in n_in_folds, so that list still matches the rows of the
        // matrix.
        if (n2 <= p + 1) {
            bar.notice("    n (" + std::to_string(n2) + ") ≤ p + 1 (" + std::to_string(p + 1) +
                       ") in this fold: skip");
            ++i;
            continue;
        }
        py::object datasetCV =
            np.attr("column_stack")(py::make_tuple(X_tr, y_tr.attr("reshape")(-1, 1)));
        py::object all = py::slice(py::none(), py::none(), py::none());
        // Sorts each feature column on its own and yields row positions. They refer to this fold's
        // training table, so the dictionary on the estimator has to be replaced before the fold's
        // tree is built.
        py::object order = np.attr("argsort")(
            datasetCV[py::make_tuple(all, py::slice(py::none(), py::int_(p), py::none()))],
            py::arg("axis") = 0);
        py::dict sorted_ix;
        for (long j = 0; j < p; ++j) {
            sorted_ix[py::int_(j)] =
                np.attr("ascontiguousarray")(order[py::make_tuple(all, py::int_(j))]);
        }
        est.attr("sorted_ix_dict") = sorted_ix;

        // Decides who opens the fold's block of output: if the depth 0 line has already printed
        // the blank line, the next one goes without.
        bool break_before_largest = true;
        if (with_zero) {
            break_before_largest = false;
            if (verb > 2) bar.line("\n    Fold " + std::to_string(i + 1) + ", testing depth 0");
            result(i, 0) = score_root_model(est, trunc_list, sse_vec, X_tr, y_tr, X_te, y_te);
        }
        if (verb > 2) {
            bar.line(std::string(break_before_largest ? "\n" : "") + "    Fold " +
                       std::to_string(i + 1) + ", testing depth " +
                       str_text(builtins.attr("int")(maxdepth)));
        }
        est.attr("max_depth") = maxdepth;
        py::tuple grown;
        {
            // The context lives for the growth alone. The block ends it before the tree is scored
            // and before the bar is drawn again.
            const ProgressContext progress = bar.growth_context(i, n_folds);
            grown = est.attr("_build_tree")(datasetCV, np.attr("arange")(n2),
                                            py::arg("ref_ds") = datasetCV);
        }
        est.attr("root") = grown[0];
        result(i, last) = score_tree(est, X_te, y_te);

        // Growth may stop early. With depths 1, 2, 5, 8 and a tree that reached 3, depth 5 would
        // prune nothing and copies the score of depth 8, while 2 and then 1 are pruned and scored.
        // The order must be descending, because each pruning changes the same tree and cannot be
        // undone.
        const long grown_depth = tree_depth(est.attr("root"));
        long column = last;
        for (py::handle depth : rest) {
            --column;
            if (depth < py::int_(grown_depth)) {
                make_smaller_tree(est, est.attr("root"), py::int_(py::reinterpret_borrow<py::object>(depth)).cast<long>());
                result(i, column) = score_tree(est, X_te, y_te);
            } else {
                result(i, column) = result(i, last);
            }
        }
        if (verb > 1) {
            bar.line("    Fold " + std::to_string(i + 1) + " finished in " +
                       get_smart_time(wall_clock() - fold_start));
        }
        if (verb > 0) bar.draw(i + 1, n_folds);
        ++i;
        fold_start = wall_clock();
    }

    if (!n_in_folds.empty()) {
        double mean = 0.0;
        for (long c : n_in_folds) mean += static_cast<double>(c);
        mean /= static_cast<double>(n_in_folds.size());
        // Skipped folds count in this mean. nearbyint rounds halves to the even number in the
        // default mode, so sizes 8 and 9 give 8.
        est.attr("n_root_cv_avg") = py::int_(static_cast<long>(std::nearbyint(mean)));
    }
    // r2_average takes its weights from this list, so it has to be in place before the averages
    // are formed.
    if (truthy(est.attr("TS"))) {
        py::list counts;
        for (long c : n_in_folds) counts.append(c);
        est.attr("n_in_folds") = counts;
    }
    return result_obj;
}

// Cross-validated R² of position j: plain mean of the fold R², or weighted by the folds'
// training sizes in time-series mode.
double r2_average(py::handle est, const CvRowMatrix& r2, Eigen::Index j, bool time_series) {
    std::vector<double> w;
    if (time_series) {
        for (py::handle c : est.attr("n_in_folds")) w.push_back(py::float_(py::reinterpret_borrow<py::object>(c)).cast<double>());
        // The weights are read from the estimator and not passed in, so a list left by a run with
        // another number of folds is caught here.
        if (static_cast<Eigen::Index>(w.size()) != r2.rows()) {
            throw py::value_error("n_in_folds must hold one training size per fold");
        }
    }
    return weighted_nan_mean_kernel(r2, j, w);
}

// Copies the values, so the Python array stays valid after the Eigen vector is gone.
py::array_t<double> to_array(const Eigen::VectorXd& v) {
    py::array_t<double> a(v.size());
    std::copy(v.data(), v.data() + v.size(), a.mutable_data());
    return a;
}

// Runs the folds, stores the statistics on the estimator and returns an element of `depths`, or
// plain 0 if no score came out. `depths` must be ascending and free of duplicates, since the first
// column that passes a test is taken as the smallest depth.
py::object standard_cv_impl(py::object est, py::object D, py::object trunc_list,
                            py::object n_folds, py::list depths, py::object seDepth) {
    py::object np = G("np");
    const py::ssize_t n = D.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const py::ssize_t cols = D.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object X = D[py::make_tuple(all, py::slice(py::none(), py::int_(-1), py::none()))];
    py::object y = D[py::make_tuple(all, py::int_(-1))];
    const long p = static_cast<long>(cols - 1);
    const long num_depths = static_cast<long>(py::len(depths));
    const double verb = verbosity(est);
    const bool ts = truthy(est.attr("TS"));

    const double start = wall_clock();
    const long asked = py::int_(n_folds).cast<long>();
    long count = asked;
    double se = py::float_(seDepth).cast<double>();
    py::object splitter;
    if (ts) {
        // Time series get at most 4 folds: 10 asked on 200 rows become 4, while 3 stay 3.
        count = std::min<long>({asked, 4L, static_cast<long>(n)});
        if (verb > 0) {
            print_line("  > Standard CV started.");
            if (count < asked) {
                print_line("   - Number of folds: reduced from " + str_text(n_folds) + " to " +
                           std::to_string(count) + " for a more robust time series split CV");
            } else {
                print_line("   - Number of folds: " + std::to_string(count));
            }
        }
        const double passed = se;
        // Replaces the factor that was passed, whatever it was. The message below appears when
        // this raises it, for instance from 0 to 0.25.
        if (truthy(attr_or_none(est, "notStationary"))) se = 0.25;
        if (verb > 0) {
            print_line("   - Depths to test: " + str_text(depths));
            print_line("   - Total models to fit: " + std::to_string(num_depths * count));
            if (se > passed) {
                print_line("  seDepth increased from " + str_text(seDepth) + " to " +
                           str_text(py::float_(se)) +
                           " for a more parsimonious non-stationary time series CV.");
            }
        }
        // Here training rows come before the test rows and grow in number from fold to fold, which
        // is why the R² averages are weighted by training size in this mode. The other branch
        // shuffles with the estimator's seed, so an integer seed gives the same folds again.
        splitter = G("TimeSeriesSplit")(py::arg("n_splits") = count);
    } else {
        if (verb > 0) {
            print_line("  > Standard CV started.");
            print_line("   - Number of folds: " + std::to_string(count));
            print_line("   - Depths to test: " + str_text(depths));
            print_line("   - Total models to fit: " + std::to_string(num_depths * count));
        }
        splitter = G("KFold")(count, py::arg("shuffle") = true,
                              py::arg("random_state") = est.attr("seed"));
    }

    py::object result_obj = est.attr("_CV_result")(count, num_depths, splitter, trunc_list, X,
                                                   y, p, depths);
    DArray res = DArray::ensure(result_obj);
    // The method is looked up on the estimator, so its result is checked before use: column j is
    // read as the score of depths[j].
    if (!res || res.ndim() != 2 || res.shape(1) != num_depths) {
        throw py::value_error("_CV_result must return one column per candidate depth");
    }
    est.attr("CV_tot_minutes") = py::float_((wall_clock() - start) / 60.0);
    if (verb > 0) {
        print_line("\n > Standard CV completed. Time elapsed: " +
                   get_smart_time(wall_clock() - start) + "\n");
    }
    ConstCvMap R(res.data(), res.shape(0), res.shape(1));
    const CvRowMatrix r2 = (1.0 - R.array()).matrix();
    NanColumnStats stats;
    {
        // The inner block ends the GIL release before the next lines create Python arrays.
        py::gil_scoped_release nogil;
        stats = nan_column_stats_kernel(R);
    }
    py::array_t<double> r2_arr({static_cast<py::ssize_t>(r2.rows()),
                                static_cast<py::ssize_t>(r2.cols())});
    std::copy(r2.data(), r2.data() + r2.size(), r2_arr.mutable_data());
    est.attr("regCV_R2_results") = r2_arr;
    est.attr("CV_mean_scores") = to_array(stats.mean);

    const Eigen::VectorXd& mean = stats.mean;
    // NaN means are passed over. If there is nothing else, `best` keeps its starting value of
    // infinity.
    double best = INFINITY;
    for (Eigen::Index j = 0; j < mean.size(); ++j) {
        if (!std::isnan(mean[j])) best = std::min(best, mean[j]);
    }
    if (std::isinf(best) && best > 0) return py::int_(0);  // no candidate was scored

    // Shortcut for a smallest depth that is already nearly perfect, with a mean R² above 0.99,
    // unless the best is at least 1000 times lower. A mean of 0.004 against a best of 0.001
    // returns here; a best of 0.000003 goes on. A NaN in mean[0] fails the test. CV_SE_mean_scores
    // is not written on this path.
    if (mean[0] < 0.01 && best > mean[0] / 1000.0) {
        est.attr("R2_CV_Avg") = py::float_(r2_average(est, r2, 0, ts));
        return depths[0];
    }
    // Comes to count[0], the scored folds of the first column: with 5 folds and one skipped, 5 -
    // (5 - 4) = 4. This number serves for the other columns too, since a skipped fold leaves its
    // whole row empty.
    const long n_eff = static_cast<long>(res.shape(0)) - (res.shape(0) - stats.count[0]);
    Eigen::VectorXd se_vec = Eigen::VectorXd::Zero(mean.size());
    if (n_eff > 0) {
        se_vec = stats.pop_std / std::sqrt(static_cast<double>(n_eff));
        est.attr("CV_SE_mean_scores") = to_array(se_vec);
    } else {
        est.attr("CV_SE_mean_scores") = py::int_(0);
    }
    Eigen::Index min_loc = 0;
    while (!(mean[min_loc] == best)) ++min_loc;
    // Means of 0.30, 0.22 and 0.20 with a standard error of 0.03 at the lowest and a factor of 1
    // give a bound of 0.23, so the second depth is chosen. A factor of 0 picks the lowest mean
    // itself. The factor must not be negative: the search below relies on min_loc meeting the
    // bound, and it has no other stop.
    const double bound = mean[min_loc] + se * se_vec[min_loc];
    Eigen::Index chosen = 0;
    while (!(mean[chosen] <= bound)) ++chosen;
    est.attr("R2_CV_Avg") = py::float_(r2_average(est, r2, chosen, ts));
    return depths[chosen];
}

}  // namespace

// Reads the instance dictionary, so a default defined on the class counts as absent and is marked
// by an empty py::object. Values are kept by reference: a replaced attribute can be put back, a
// change inside an object cannot, hence the separate list of `visited` marks.
DepthSelectionSnapshot::DepthSelectionSnapshot(py::handle est)
    : est_(py::reinterpret_borrow<py::object>(est)) {
    py::dict state = est.attr("__dict__");
    for (const char* name : kOverwritten) {
        attrs_.emplace_back(name, state.contains(name) ? py::object(state[name]) : py::object());
    }
    collect_visited(attr_or_none(est, "root"), visited_, 0);
}

void DepthSelectionSnapshot::restore() const {
    py::dict state = est_.attr("__dict__");
    for (const auto& [name, value] : attrs_) {
        if (value) {
            // An attribute that was absent at the start is deleted again, so that a class default
            // shows through as before.
            state[name] = value;
        } else if (state.contains(name)) {
            PyDict_DelItemString(state.ptr(), name);
        }
    }
    for (const auto& [node, mark] : visited_) node.attr("visited") = mark;
}

// The bar has 40 cells, rounded down: 1 of 3 fills 13 and shows 33%. `total` must be above zero.
// The block character takes several bytes, so it is appended as a string, while the blanks can
// come from a fill.
std::string progress_bar_text(long done, long total) {
    const double percentage = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    const long cells = static_cast<long>(percentage / 100.0 * 40.0);
    std::string bar = "    Progress: [";
    for (long k = 0; k < cells; ++k) bar += "█";
    bar += std::string(static_cast<size_t>(std::max(0L, 40 - cells)), ' ');
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.0f", percentage);
    return bar + "] " + pct + "%";
}

void ProgressBar::draw(long done, long total) {
    // Ends with a carriage return, so the next output starts in the bar's row. on_screen_
    // remembers this for the other methods.
    py::print(progress_bar_text(done, total), py::arg("end") = "\r", py::arg("flush") = true);
    on_screen_ = true;
    last_output_ = progress_clock();
}

void ProgressBar::notice(const std::string& text) {
    // A text that follows a drawn bar gets a newline in front, unless it brings its own, so it
    // does not overwrite the bar.
    const bool own_line = !on_screen_ || (!text.empty() && text[0] == '\n');
    print_line(own_line ? text : "\n" + text);
    on_screen_ = false;
    last_output_ = progress_clock();
}

void ProgressBar::line(const std::string& text) {
    // Unlike notice, prints the text as it is. After a drawn bar it lands in the bar's row unless
    // it begins with a newline.
    print_line(text);
    on_screen_ = false;
    last_output_ = progress_clock();
}

ProgressContext ProgressBar::growth_context(long done, long total) const {
    std::string bar = progress_bar_text(done, total);
    // Must be copied before `bar` is moved away in the next statement. It is empty when no bar is
    // on screen.
    std::string underneath = on_screen_ ? bar : std::string();
    return ProgressContext(std::move(bar), std::move(underneath), last_output_);
}

// Returns the depths ascending and without duplicates: 3, 1, 3, 2 becomes 1, 2, 3. Equal
// neighbours count as not ascending, so 1, 1, 2 is rebuilt as well. A list that is already in
// order comes back as the caller's own object, so the result must not be modified.
py::list ascending_depths(py::handle depth_list) {
    py::list values(py::reinterpret_borrow<py::object>(depth_list));
    bool ascending = true;
    for (size_t k = 1; k < values.size() && ascending; ++k) {
        ascending = values[k - 1] < values[k];
    }
    if (ascending) return values;
    py::list sorted = py::module_::import("builtins").attr("sorted")(values);
    py::list out;
    for (py::handle v : sorted) {
        if (out.size() == 0 || !py::object(out[out.size() - 1]).equal(v)) out.append(v);
    }
    return out;
}

py::array cv_result(py::object est, long n_folds, long num_depths, py::object fold_set,
                    py::object trunc_list, py::object X, py::object y, long p,
                    py::object depth_list) {
    // Two depths are the minimum because the depth 0 score goes to the first column and the full
    // tree to the last, and with a single depth these would be the same cell.
    if (py::len(depth_list) < 2 || static_cast<long>(py::len(depth_list)) != num_depths) {
        throw py::value_error("depth_list must hold num_depths (at least two) candidate depths");
    }
    // Taken before the first write to the estimator. After a success nothing is restored, so
    // `root`, `max_depth` and `sorted_ix_dict` stay as the last scored fold left them.
    DepthSelectionSnapshot snapshot(est);
    try {
        return cv_result_impl(est, n_folds, num_depths, fold_set, trunc_list, X, y, p,
                              depth_list);
    } catch (...) {
        snapshot.restore();
        throw;
    }
}

py::object standard_cv(py::object est, py::object dataset, py::object trunc_list,
                       py::object n_folds, py::object depth_list, py::object seDepth) {
    py::list depths = ascending_depths(depth_list);
    if (py::len(depths) == 0) throw py::value_error("depth_list must hold at least one depth");
    // A single candidate needs no comparison. It is returned before the dataset is looked at, and
    // nothing is written to the estimator.
    if (py::len(depths) == 1) return depths[0];
    py::object D = G("np").attr("asarray")(dataset, "float64");
    if (D.attr("ndim").cast<int>() != 2 || D.attr("shape")[py::int_(1)].cast<long>() < 2) {
        throw py::value_error("dataset must be a table of feature columns and a target column");
    }
    DepthSelectionSnapshot snapshot(est);
    try {
        return standard_cv_impl(est, D, trunc_list, n_folds, depths, seDepth);
    } catch (...) {
        snapshot.restore();
        throw;
    }
}

}  // namespace moltra
