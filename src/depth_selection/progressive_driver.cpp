/*
 * Picks one tree depth from a list of candidates by cross-validation that drops candidates as the
 * folds go by, and stores the scores on the Python estimator. progressive_cv checks and splits the
 * data, hands over to the estimator's _CV when the first training set is too small, and otherwise
 * passes a fold splitter to _ProCV_result. The error matrices that come back, one column per
 * depth, become R² matrices and are averaged by helpers that treat NaN as not scored. Ordered
 * folds keep the surviving depth, while shuffled folds may move to an earlier depth in the list
 * and then choose among four prediction options.
 */
#include "depth_selection/progressive_driver.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/helpers.hpp"
#include "module/classes.hpp"

namespace moltra {

namespace {

using namespace pybind11::literals;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A value rounded to two decimals in Python's shortest text (0.9, not 0.90).
std::string round2(double v) {
    return str_text(py::module_::import("builtins").attr("round")(py::float_(v), 2));
}

// Going through py::float_ lets verboseCV be a bool, an int or a float.
bool verbose_above(py::handle self, double level) {
    return py::float_(self.attr("verboseCV")).cast<double>() > level;
}

// Mean of every column over its scored (non-NaN) cells; NaN for a column never scored.
std::vector<double> column_nanmeans(py::handle matrix) {
    // ensure gives an empty object instead of throwing when the conversion fails, so the test for
    // it must come before ndim is read.
    DoubleArray m = DoubleArray::ensure(matrix);
    if (!m || m.ndim() != 2) throw py::value_error("expected a two-dimensional score matrix");
    const py::ssize_t rows = m.shape(0), cols = m.shape(1);
    std::vector<double> means(cols, std::numeric_limits<double>::quiet_NaN());
    for (py::ssize_t j = 0; j < cols; ++j) {
        double sum = 0.0;
        long count = 0;
        for (py::ssize_t i = 0; i < rows; ++i) {
            const double v = m.at(i, j);
            if (std::isnan(v)) continue;
            sum += v;
            ++count;
        }
        // Dividing by the scored cells only keeps a dropped depth comparable: a column of 0.8,
        // NaN, 0.9 averages 0.85. A column with no score keeps the NaN it started with.
        if (count > 0) means[j] = sum / static_cast<double>(count);
    }
    return means;
}

// Largest value, NaN entries aside.
double nanmax(const std::vector<double>& values) {
    // Starting from NaN rather than zero lets negative R² values win, and an empty or all-NaN
    // input gives NaN.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (double v : values) {
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v > best) best = v;
    }
    return best;
}

// Slicing one column yields a view, so the copy keeps the stored result independent of later
// changes to the matrix.
py::object column(py::handle matrix, py::ssize_t j) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    return py::reinterpret_borrow<py::object>(matrix)[py::make_tuple(all, j)].attr("copy")();
}

// 1 − each cell of an error matrix (NaN kept), as a new float array.
py::object r2_matrix(py::handle errors) {
    return G("np").attr("subtract")(1.0, G("np").attr("asarray")(errors, "dtype"_a = "float64"));
}

// Compares with Python equality, so 2 matches 2.0, and a repeated depth resolves to its first
// position. The position doubles as a column number in the score matrices, so callers must search
// the original depth_list, not the marked copy.
py::ssize_t first_position(py::handle values, py::handle target) {
    py::ssize_t pos = 0;
    for (py::handle v : values) {
        if (py::reinterpret_borrow<py::object>(v).equal(target)) return pos;
        ++pos;
    }
    throw py::value_error("depth " + str_text(target) + " is not in depth_list");
}

void print_completion(double start_time0) {
    print_line("\n > Progressive CV completed. Time elapsed: " +
               get_smart_time(wall_clock() - start_time0) + "\n");
}

// Fold i weighs its share of the training rows; unscored folds leave with their weights.
double weighted_fold_mean(py::handle by_fold, py::handle n_in_folds) {
    DoubleArray r = DoubleArray::ensure(by_fold);
    DoubleArray w = DoubleArray::ensure(G("np").attr("asarray")(n_in_folds, "dtype"_a = "float64"));
    if (!r || !w) throw py::value_error("fold results and fold sizes must be numeric");
    const py::ssize_t folds = std::min(r.size(), w.size());
    double total = 0.0;
    for (py::ssize_t i = 0; i < w.size(); ++i) total += w.data()[i];
    double num = 0.0, den = 0.0;
    for (py::ssize_t i = 0; i < folds; ++i) {
        const double ri = r.data()[i];
        if (std::isnan(ri)) continue;
        const double wi = w.data()[i] / total;
        num += wi * ri;
        den += wi;
    }
    // Dividing by the weights actually used rescales them to the scored folds. With fold sizes 20,
    // 40, 60 and scores NaN, 0.6, 0.9, the result is (40 × 0.6 + 60 × 0.9) / 100 = 0.78. If no
    // fold counts, den stays 0 and the result is NaN.
    return den > 0 ? num / den : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

py::object progressive_cv(py::object self, py::object dataset, py::object trunc_list,
                          py::object depth_list, py::object seDepth) {
    const double start_time0 = wall_clock();
    const py::ssize_t k = py::len(depth_list);
    // With no depth there are no folds to make (the fold sizes would divide by zero).
    if (k == 0) throw py::value_error("depth_list must hold at least one depth");
    // Stored ahead of the shortcut below, so a run with a single depth records its list too.
    self.attr("depth_list_tested") = depth_list;

    if (k == 1) {
        py::object only = depth_list[py::int_(0)];
        print_line("    Only 1 depth considered (" + str_text(only) + ").");
        return only;
    }

    py::object np = G("np");
    py::object data = np.attr("asarray")(dataset);
    // Two columns are the minimum: one feature plus the target, which the slices below take from
    // the last column.
    if (data.attr("ndim").cast<int>() != 2 || data.attr("shape")[py::int_(1)].cast<long>() < 2) {
        throw py::value_error("dataset must be a two-dimensional array with the target last");
    }
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object X = data[py::make_tuple(all, py::slice(py::none(), py::int_(-1), py::none()))];
    py::object y = data[py::make_tuple(all, py::int_(-1))];
    const long n = X.attr("shape")[py::int_(0)].cast<long>();
    const long p = X.attr("shape")[py::int_(1)].cast<long>();
    // The fold loop marks dropped depths in this copy; the caller's list stays as it was.
    py::list depth_list_copy = py::module_::import("builtins").attr("list")(depth_list);

    // The number of folds equals the number of depths, and each fold needs at least one test row.
    if (k > n) {
        throw py::value_error(
            "   Length of depth_list (=n_fold) must be ≤ n. May choose standard CV instead.");
    }

    const bool ts = py::bool_(self.attr("TS"));
    const long kk = static_cast<long>(k);
    // Rows in the first training set, by integer arithmetic. Ordered folds put the remainder into
    // the first one: n = 103 and k = 5 give 17 + 1 = 18. Shuffled folds train on all but one fold:
    // 4 × 103 / 5 = 82.
    const long size_1st_fold = ts ? n / (kk + 1) + n % (kk + 1) : ((kk - 1) * n) / kk;
    // A first training set needs more than p + 1 rows, since depths would otherwise be dropped on
    // the strength of a tiny fit. With n = 20, k = 5 and p = 15 the shuffled size is 16, which is
    // not above 16, so standard CV runs with the same arguments.
    if (size_1st_fold <= p + 1) {
        print_line("   train_set_size_1st_fold (" + std::to_string(size_1st_fold) + ") ≤ p + 1 (" +
                   std::to_string(p + 1) + ").");
        print_line("   Running standard CV.");
        return self.attr("_CV")(dataset, "trunc_list"_a = trunc_list, "n_folds"_a = kk,
                                "depth_list"_a = depth_list, "seDepth"_a = seDepth);
    }

    // Progressive runs k + k + (k − 1) + ... + 2 depth-fold pairs against k² for standard.
    const double total_iters = static_cast<double>(kk * (kk + 3)) / 2.0 - 1.0;
    if (verbose_above(self, 0)) {
        print_line("\n  > Progressive CV started. Less promising depths will be progressively "
                   "discarded.");
        print_line("   - Number of folds: " + std::to_string(kk));
        print_line("   - Depths to test: " + str_text(depth_list_copy));
        std::string count = "   - Total models to fit: " +
                            std::to_string(static_cast<long>(total_iters));
        // For k = 5 this compares 19 fits with 25. For k = 2 both counts are 4, so the remark is
        // left out.
        if (total_iters < static_cast<double>(kk * kk)) {
            count += " (instead of " + std::to_string(kk * kk) + " with standard CV)";
        }
        print_line(count);
    }

    py::object fold_set;
    if (ts) {
        py::object old_seCV = seDepth;
        if (py::bool_(py::getattr(self, "notStationary", py::bool_(false))).cast<bool>()) {
            seDepth = py::float_(0.5);
            if (seDepth > old_seCV) {
                print_line("  seDepth increased from " + str_text(old_seCV) + " to " + str_text(seDepth) +
                           " for a more parsimonious non-stationary time series CV.");
            }
        }
        // TimeSeriesSplit keeps row order, so a fold is never trained on rows that come after its
        // test rows.
        fold_set = G("TimeSeriesSplit")("n_splits"_a = kk);
    } else {
        // Shuffling with the estimator's seed makes the folds repeatable for an integer seed.
        fold_set = G("KFold")(kk, "shuffle"_a = true, "random_state"_a = self.attr("seed"));
    }

    py::tuple res = self.attr("_ProCV_result")(kk, fold_set, trunc_list, X, y, p, depth_list,
                                               depth_list_copy, seDepth, start_time0);
    // A one-item tuple signals an early stop and carries just the winner, so none of the matrix
    // handling or depth switching below applies.
    if (py::len(res) == 1) return res[0];
    if (py::len(res) != 6) throw py::value_error("_ProCV_result returned an unexpected result");

    py::object result = res[0], result_GT = res[1], result_psi01 = res[2], result_both = res[3];
    py::object marked = res[4], alive_ix = res[5];
    // Dropped depths are NaN in the marked list, so the survivor is read through the first index
    // still alive.
    py::object survivor = marked[alive_ix[py::int_(0)]];

    // Errors are turned into R² once here, because both the ordered and the shuffled branch need
    // this matrix.
    py::object R2_results = r2_matrix(result);
    self.attr("ProCV_R2_results") = R2_results;
    const std::vector<double> means = column_nanmeans(R2_results);
    const double best_R2 = nanmax(means);

    if (ts) {
        // Ordered folds: the survivor stands, and the prediction options are not chosen.
        const py::ssize_t winner_ix = first_position(depth_list, survivor);
        py::object by_fold = column(R2_results, winner_ix);
        self.attr("ProCV_R2_Final_results_byFold") = by_fold;
        self.attr("R2_CV_Avg") = py::float_(weighted_fold_mean(by_fold, self.attr("n_in_folds")));
        self.attr("CV_tot_minutes") = py::float_((wall_clock() - start_time0) / 60.0);
        if (verbose_above(self, 0)) print_completion(start_time0);
        return survivor;
    }

    py::object R2_GT = r2_matrix(result_GT), R2_both = r2_matrix(result_both),
               R2_psi01 = r2_matrix(result_psi01);
    self.attr("ProCV_R2_results_GT") = R2_GT;
    self.attr("ProCV_R2_results_both") = R2_both;
    self.attr("ProCV_R2_results_psi01") = R2_psi01;

    // Shallower trees are preferred when they are nearly as good as the best.
    const double R2_0 = means[0], R2_1 = means[1];
    py::object winner;
    // With means 0.845 and 0.85 the gap is 0.005, so the first depth wins even if it was dropped
    // during the folds. A NaN mean makes the comparison false and falls through to the next case.
    if (best_R2 - R2_0 < 0.01) {
        winner = depth_list[py::int_(0)];
        if (!survivor.equal(winner)) {
            print_line("   \nR² of 1st depth in list (" + round2(R2_0) +
                       ") -- preferred -- is less than 1 ppt worse than best R² (" +
                       round2(best_R2) + "). Switching to 1st depth.");
        }
    } else if (best_R2 - R2_1 < 0.005) {
        // Reached when the first depth lags by 0.01 or more. Means of 0.80, 0.846 and 0.85 leave a
        // gap of 0.004 for the second depth, which is enough to select it.
        winner = depth_list[py::int_(1)];
        if (!survivor.equal(winner)) {
            print_line("   \nR² of 2nd depth in list (" + round2(R2_1) +
                       ") -- preferred -- is less than 0.5 ppt worse than best R² (" +
                       round2(best_R2) + "). Switching to 2nd depth.");
        }
    } else {
        winner = survivor;
    }
    // Looked up again because the winner may differ from the survivor, and every score below must
    // come from the winner's column.
    const py::ssize_t winner_ix = first_position(depth_list, winner);

    // Options other than basic must beat it by a margin: 1 %, 4 % and 5 % of the R².
    const double avg_R2[4] = {1.0 - column_nanmeans(result)[winner_ix],
                              1.0 - column_nanmeans(result_GT)[winner_ix],
                              1.0 - column_nanmeans(result_psi01)[winner_ix],
                              1.0 - column_nanmeans(result_both)[winner_ix]};
    // The order matches avg_R2: basic, global truncation, psi of 0.1, both. With R² of 0.80, 0.81,
    // 0.83 and 0.835 the quotients are 0.80, about 0.802, 0.798 and 0.795, so global truncation
    // wins although its raw R² is not the highest.
    const double handicap[4] = {1.0, 1.01, 1.04, 1.05};
    int winnerOption_ix = 0;
    double best_quotient = avg_R2[0] / handicap[0];
    for (int o = 1; o < 4; ++o) {
        const double q = avg_R2[o] / handicap[o];
        // The strict comparison keeps the earlier option on a tie and never picks one whose
        // quotient is NaN.
        if (q > best_quotient) {
            best_quotient = q;
            winnerOption_ix = o;
        }
    }

    double R2_winner = avg_R2[0];
    // When basic wins, truncGlobal and psi keep whatever values the estimator already had.
    if (winnerOption_ix == 0) {
        self.attr("ProCV_R2_Final_results_byFold") = column(R2_results, winner_ix);
    } else {
        // The reported score is the plain R², without the handicap, and the gain is relative: 0.81
        // against 0.80 reads as 1.25 %.
        R2_winner = avg_R2[winnerOption_ix];
        const std::string improvement = round2((R2_winner / avg_R2[0] - 1.0) * 100.0);
        const std::string tail = "R² = " + round2(R2_winner) + " vs base R² = " +
                                 round2(avg_R2[0]) + " (+" + improvement + "%)";
        std::string line;
        if (winnerOption_ix == 1) {
            self.attr("truncGlobal") = py::bool_(true);
            self.attr("ProCV_R2_Final_results_byFold") = column(R2_GT, winner_ix);
            line = "   \nGlobal truncation enabled based on CV results: " + tail;
        } else if (winnerOption_ix == 2) {
            self.attr("psi") = py::float_(0.1);
            self.attr("ProCV_R2_Final_results_byFold") = column(R2_psi01, winner_ix);
            line = "   \nLeaf mean averaging enabled based on CV results: " + tail;
        } else {
            self.attr("truncGlobal") = py::bool_(true);
            self.attr("psi") = py::float_(0.1);
            self.attr("ProCV_R2_Final_results_byFold") = column(R2_both, winner_ix);
            line = "   \nGlobal truncation and leaf mean averaging enabled based on CV results: " +
                   tail;
        }
        if (verbose_above(self, 0)) print_line(line);
    }

    // This is an unweighted mean over the scored folds, unlike the ordered branch, which weights
    // folds by size.
    self.attr("R2_CV_Avg") = py::float_(R2_winner);
    self.attr("CV_tot_minutes") = py::float_((wall_clock() - start_time0) / 60.0);
    if (verbose_above(self, 0)) print_completion(start_time0);
    return winner;
}

// Puts _ProCV into the given namespace as a thin wrapper around progressive_cv. Passing None for
// depth_list, or leaving it out, selects depths 0 to 4.
void define_progressive_driver_methods(py::dict ns) {
    def_method(
        ns, "_ProCV",
        [](py::object self, py::object dataset, py::object trunc_list, py::object depth_list,
           py::object seDepth) {
            // A fresh default list per call: the estimator keeps the list it was given.
            if (depth_list.is_none()) depth_list = py::cast(std::vector<int>{0, 1, 2, 3, 4});
            return progressive_cv(self, dataset, trunc_list, depth_list, seDepth);
        },
        method_doc("_ProCV", "dataset, trunc_list, depth_list=[0, 1, 2, 3, 4], seDepth=0.25",
                   "Progressive cross-validation of the tree depth: one fold per candidate "
                   "depth, the weakest dropped after each fold; returns the chosen depth and "
                   "may switch on global truncation or leaf-mean averaging."),
        py::arg("dataset"), py::arg("trunc_list"), py::arg("depth_list") = py::none(),
        py::arg("seDepth") = 0.25);
}

}  // namespace moltra
