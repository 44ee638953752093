/*
 * Chooses the tree depth by cross-validation and, when verbose, turns the time that took into an
 * estimate for the final training. Work is counted in least-squares fits: split search grows with
 * depth, rows and columns, and each of the 2^depth leaves costs a multiplier taken from a
 * benchmark table, then corrected and clamped. The measured minutes divided by the work done give
 * the time of one unit, which is applied to the final tree. The selection must run first, since
 * the estimate reads the depth, timing and fold results from the estimator.
 */
#include "training/depth_selection_call.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/helpers.hpp"
#include "core/leaf_options.hpp"
#include "module/validation.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

using namespace pybind11::literals;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Measured cost of one leaf-model fit, in least-squares fits, by leaf size; there is no
// measurement for n = 50000 with p = 10.
constexpr long long kBenchmarks[20][3] = {
    {5, 2, 292},      {20, 5, 258},     {20, 10, 217},    {80, 5, 238},     {80, 10, 153},
    {80, 20, 211},    {320, 5, 273},    {320, 10, 135},   {320, 20, 140},   {1280, 5, 104},
    {1280, 10, 91},   {1280, 20, 106},  {5000, 5, 48},    {5000, 10, 65},   {5000, 20, 88},
    {20000, 5, 37},   {20000, 10, 44},  {20000, 20, 69},  {50000, 5, 31},   {50000, 20, 58}};

double verbosity(py::handle self) { return py::float_(self.attr("verboseCV")).cast<double>(); }

// Looks only in the instance's own dictionary, so an attribute defined on the class does not pass
// for the result of a run.
bool has_attr(py::handle self, const char* name) {
    py::dict state = self.attr("__dict__");
    return state.contains(name);
}

// How many folds scored each candidate depth in the selection that just ran; empty when it
// scored none (a single candidate depth), so that no estimate is made.
std::vector<double> times_each_depth_tested(py::handle self, bool progressive, py::ssize_t k) {
    std::vector<double> times;
    if (!has_attr(self, "CV_tot_minutes")) return times;
    if (progressive && has_attr(self, "ProCV_R2_results")) {
        DoubleArray m = DoubleArray::ensure(self.attr("ProCV_R2_results"));
        // A score matrix without one column per candidate depth gives an empty list, which becomes
        // a NaN estimate and in the end no printed time.
        if (!m || m.ndim() != 2 || m.shape(1) != k) return times;
        for (py::ssize_t j = 0; j < k; ++j) {
            double count = 0;
            // A NaN score means the fold did not score that depth: a column of 0.71, 0.69 and NaN
            // counts 2.
            for (py::ssize_t i = 0; i < m.shape(0); ++i) count += std::isnan(m.at(i, j)) ? 0 : 1;
            times.push_back(count);
        }
    } else if (has_attr(self, "regCV_R2_results")) {
        // Standard folds (also after the progressive selection handed over): every depth in
        // every fold.
        const double folds = static_cast<double>(py::len(self.attr("regCV_R2_results")));
        times.assign(static_cast<size_t>(k), folds);
    }
    return times;
}

// Minutes the final training should take, from the cost of one least-squares fit during the
// cross-validation; NaN when the selection gives nothing to extrapolate from.
double estimated_minutes(py::handle self, double C_lorix, bool progressive) {
    py::object depth_list = self.attr("depth_list");
    std::vector<double> depths;
    for (py::handle d : depth_list) depths.push_back(d.cast<double>());
    const std::vector<double> times =
        times_each_depth_tested(self, progressive, static_cast<py::ssize_t>(depths.size()));
    if (times.empty()) return std::nan("");

    const double n_folds = py::float_(self.attr("n_folds")).cast<double>();
    const double n_root = py::float_(self.attr("n_root")).cast<double>();
    const double p_root = py::float_(self.attr("p_root")).cast<double>();
    // Share of the rows that each fold trains on: 5 folds give 0.8.
    const double n_ratio = (n_folds - 1) / n_folds;
    double prop_numeric_vars = 1.0;
    py::object catvar = self.attr("catvar");
    if (!catvar.is_none()) {
        const double num_numeric = p_root - static_cast<double>(py::len(catvar));
        // The floor keeps half a column of split work when every feature is categorical: with 10
        // columns it is 0.05, and 10 * 0.05 = 0.5 where the plain ratio would give 0.
        prop_numeric_vars = std::max(num_numeric / p_root, 0.5 / p_root);
    }

    double total_work = 0.0;
    for (size_t j = 0; j < depths.size(); ++j) {
        const double split_work = depths[j] * (n_root / 2) * n_ratio * p_root * prop_numeric_vars;
        // Counts a full tree, so depth 3 means 8 leaf fits even if a real tree stops earlier.
        const double leaf_work = std::pow(2.0, depths[j]) * C_lorix;
        total_work += times[j] * (split_work + leaf_work);
    }
    // Minutes per unit of work. If no fold scored any depth the divisor is 0 and the result is not
    // finite, which select_depth checks for before printing.
    const double time4OLS = py::float_(self.attr("CV_tot_minutes")).cast<double>() / total_work;

    const double max_depth = py::float_(self.attr("max_depth")).cast<double>();
    const double final_split_work = max_depth * n_root * p_root * prop_numeric_vars;
    const double final_leaf_work = std::pow(2.0, max_depth) * C_lorix;
    return (final_split_work + final_leaf_work) * (time4OLS / n_ratio);
}

}  // namespace

py::array_t<long long> leaf_cost_benchmarks() {
    py::array_t<long long> table({20, 3});
    auto t = table.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < 20; ++i) {
        for (py::ssize_t j = 0; j < 3; ++j) t(i, j) = kBenchmarks[i][j];
    }
    return table;
}

double get_lorix_multiplier(double n_current, double p_current, py::handle benchmarks) {
    py::object np = G("np");
    py::object table = np.attr("asarray")(benchmarks);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object points = table[py::make_tuple(all, py::slice(py::none(), py::int_(2), py::none()))];
    py::object values = table[py::make_tuple(all, py::int_(2))];

    py::object interpolator = G("interpolate").attr("LinearNDInterpolator")(points, values);
    // The interpolator returns NaN outside the convex hull of the benchmark points, and that NaN
    // selects the fallback below.
    double multiplier = py::float_(interpolator(n_current, p_current)).cast<double>();
    if (std::isnan(multiplier)) {
        // Outside the measured range: lean on a fitted linear trend, anchored a quarter to the
        // nearest measurement.
        py::object tree = py::module_::import("scipy.spatial").attr("cKDTree")(points);
        py::tuple hit = tree.attr("query")(py::make_tuple(n_current, p_current), "k"_a = 1);
        const double multiplier_KDT = py::float_(values[hit[1]]).cast<double>();
        // The trend falls with n and can go negative: n = 100000 with p = 20 gives about -643, and
        // blended with the nearest benchmark, 58, about -468. Callers need the later clamp before
        // using it as a cost.
        const double multiplier_OLS = 230.5499452 + 0.026540644 * (n_current / p_current) -
                                      0.012358048 * n_current + 11.45338616 * p_current;
        multiplier = 0.25 * multiplier_KDT + 0.75 * multiplier_OLS;
    }
    return multiplier;
}

double corrected_lorix_multiplier(double n_root, double p_root, double max_depth) {
    const double n_leaf_avg = n_root / std::pow(2.0, max_depth);
    double C_lorix = get_lorix_multiplier(n_leaf_avg, p_root, leaf_cost_benchmarks());
    // Both corrections shrink the multiplier by a third towards a fixed level, 228 for small
    // leaves and 67 for large ones: 273 becomes 258, and 31 becomes 43. Between 160 and 930 rows
    // the value is kept.
    if (n_leaf_avg < 160) {
        C_lorix = C_lorix * 0.6666666666666666 + 76.0;
    } else if (n_leaf_avg > 930) {
        C_lorix = C_lorix * 0.6666666666666666 + 22.333333333333332;
    }
    return std::min(std::max(30.0, C_lorix), 7000.0);
}

std::optional<std::string> select_depth(py::handle self, py::object dataset, py::object trunc_list,
                                        py::object n_folds) {
    if (!(n_folds > py::int_(1))) return std::nullopt;

    // A mode other than the two below runs no selection and leaves max_depth as it was.
    const std::string cv = estimator_word(self, "CV");
    const bool verbose = verbosity(self) > 0;
    if (cv == "pro") {
        self.attr("max_depth") =
            self.attr("_ProCV")(dataset, "trunc_list"_a = trunc_list,
                                "depth_list"_a = self.attr("depth_list"),
                                "seDepth"_a = self.attr("seDepth"));
        if (verbose) {
            print_line("Max depth chosen by progressive cross-validation: " +
                       str_text(self.attr("max_depth")) + ".");
        }
    } else if (cv == "standard") {
        self.attr("max_depth") =
            self.attr("_CV")(dataset, "trunc_list"_a = trunc_list,
                             "n_folds"_a = self.attr("n_folds"),
                             "depth_list"_a = self.attr("depth_list"),
                             "seDepth"_a = self.attr("seDepth"));
        if (verbose) {
            print_line("Max depth chosen by cross-validation: " + str_text(self.attr("max_depth")) +
                       ".");
        }
    }

    // Must follow the selection: max_depth now holds the chosen depth, which sets the average leaf
    // size. For example, 10000 rows at depth 3 average 1250 per leaf.
    const double C_lorix = corrected_lorix_multiplier(
        py::float_(self.attr("n_root")).cast<double>(),
        py::float_(self.attr("p_root")).cast<double>(),
        py::float_(self.attr("max_depth")).cast<double>());
    // Without verbose output no estimate is made, so the caller gets an empty result even though a
    // depth was chosen.
    if (!verbose) return std::nullopt;

    const bool lorix = lorix_leaves(self);
    print_line(std::string(lorix ? "Proceeding to train a Lorix™ Tree with CV-optimized max "
                                   "depth of "
                                 : "Proceeding to train an AdaptiveNet Tree with CV-optimized "
                                   "max depth of ") +
               str_text(self.attr("max_depth")) + ".");

    const double time_optD = estimated_minutes(self, C_lorix, cv == "pro");
    if (!std::isfinite(time_optD)) return std::nullopt;
    // The estimate is in minutes, hence the factor 60 to pass seconds.
    std::string auto_time = get_smart_time(time_optD * 60, std::nullopt);
    print_line("Expected time to completion: ~" + auto_time);
    return auto_time;
}

void select_depth(py::handle self, TrainingContext& ctx) {
    // An empty result leaves ctx.auto_time untouched; the chosen depth itself is passed on through
    // the estimator's max_depth.
    if (auto estimate = select_depth(self, ctx.dataset, ctx.trunc_list, ctx.n_folds)) {
        ctx.auto_time = *estimate;
    }
}

}  // namespace moltra
