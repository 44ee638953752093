// The closing report of a training: completion, in-sample R², the cross-validated R² with an
// overfitting check when the depth was chosen by cross-validation, and the elapsed time.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/validation.hpp"
#include "training/r2_badge.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

std::string fixed2(double value) {
    return py::str("{:.2f}").attr("format")(value).cast<std::string>();
}

// Shortest text that reads back as the same double, as Python writes a float.
std::string shortest(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// The fold R² values of the selection that ran: the progressive one's per-fold results, or
// every cell of the standard one's matrix (also when the progressive selection handed over).
std::vector<double> fold_values(py::handle self) {
    py::object source;
    if (estimator_word(self, "CV") == "pro" &&
        py::hasattr(self, "ProCV_R2_Final_results_byFold")) {
        source = self.attr("ProCV_R2_Final_results_byFold");
    } else if (py::hasattr(self, "regCV_R2_results")) {
        source = self.attr("regCV_R2_results");
    } else {
        return {};
    }
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(source);
    std::vector<double> out;
    if (!arr) return out;
    for (py::ssize_t i = 0; i < arr.size(); ++i) {
        if (!std::isnan(arr.data()[i])) out.push_back(arr.data()[i]);
    }
    return out;
}

double standard_error(const std::vector<double>& values) {
    const double K = static_cast<double>(values.size());
    if (values.size() < 2) return std::nan("");
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= K;
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / (K - 1.0)) / std::sqrt(K);
}

// max(a, b) that keeps a unless b is strictly greater, so a NaN `a` stays NaN.
double keep_unless_greater(double a, double b) { return b > a ? b : a; }

std::string whole_number_list(py::handle values) {
    std::string out = "[";
    bool first = true;
    for (py::handle v : values) {
        if (!first) out += ", ";
        out += py::str(py::int_(py::reinterpret_borrow<py::object>(v))).cast<std::string>();
        first = false;
    }
    return out + "]";
}

}  // namespace

void print_training_report(py::handle self, const TrainingContext& ctx) {
    const double verbose = py::float_(self.attr("verboseCV")).cast<double>();
    if (!(verbose > 0)) return;
    print_line("✅ Training complete.");
    const double modelR2 = self.attr("modelR2").cast<double>();
    const std::string emoji_is = r2_badge(modelR2);
    py::object cv_avg = self.attr("R2_CV_Avg");
    if (!cv_avg.is_none()) {
        const double R2_CV_Avg = cv_avg.cast<double>();
        const std::string emoji_oos = r2_badge(R2_CV_Avg);
        print_line("Proportion of variance (R²) explained by the model:");
        print_line("  - Final Model Fit (in-sample): " + emoji_is + " " + fixed2(modelR2) +
                   " (n = " + py::str(self.attr("n_root")).cast<std::string>() + ")");
        if (truthy(self.attr("TS"))) {
            print_line("  - CV Weighted Average (out-of-sample): " + emoji_oos + " " +
                       fixed2(R2_CV_Avg) + " (n = " + whole_number_list(self.attr("n_in_folds")) +
                       ")");
        } else {
            print_line("  - CV Average (out-of-sample): " + emoji_oos + " " + fixed2(R2_CV_Avg) +
                       " (n = " + py::str(py::int_(self.attr("n_root_cv_avg"))).cast<std::string>() +
                       ")");
        }
        const double SE = standard_error(fold_values(self));
        const bool overfit = R2_CV_Avg + keep_unless_greater(3 * SE, 0.05) < modelR2 ||
                             modelR2 - R2_CV_Avg > 0.5;
        if (overfit) {
            print_line("  ⚠️ Potential overfitting detected.");
            if (verbose > 1) {
                print_line("Standard Error of the Mean CV R² selected: " + shortest(SE));
                // 2 x SE on purpose: the detail line shows a milder margin than the 3 x SE test.
                print_line("Selected CV R² + max(2 * SE, 0.05) = " +
                           shortest(R2_CV_Avg + keep_unless_greater(2 * SE, 0.05)) + " < " +
                           shortest(modelR2) + " = In-sample R²");
            }
        }
    } else {
        py::object rounded = py::module_::import("builtins").attr("round")(py::float_(modelR2), 2);
        print_line("Proportion of variance (R²) explained by the model: " + emoji_is + " " +
                   py::repr(rounded).cast<std::string>() + " (in-sample).");
    }
    print_line("Total time elapsed: " + ctx.auto_time + "\n");
}

}  // namespace moltra
