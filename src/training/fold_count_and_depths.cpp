// Preparation phases of fit between the data checks and the target range: the count of
// missing cells, the number of folds and the candidate depths of the depth selection.
#include <algorithm>
#include <cmath>
#include <string>

#include "module/validation.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

bool equals_text(py::handle value, const char* text) {
    return py::isinstance<py::str>(value) && value.cast<std::string>() == text;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// floor(n / 2^depth) <= p + 1: a leaf at that depth would hold too few rows for a model.
bool too_deep(Py_ssize_t n, Py_ssize_t p, double depth) {
    return std::floor(static_cast<double>(n) / std::pow(2.0, depth)) <= static_cast<double>(p + 1);
}

}  // namespace

void count_missing_values(TrainingContext& ctx) {
    // One vectorised pass over the table: NaN and null cells both count.
    ctx.NAs_by_feat =
        ctx.X.attr("isna")().attr("sum")(py::arg("axis") = 0).attr("to_numpy")(py::arg("dtype") = "float64");
    ctx.NAs = G("np").attr("sum")(ctx.NAs_by_feat).cast<double>();
}

void settle_fold_count(py::handle self, TrainingContext& ctx) {
    const std::string cv = estimator_word(self, "CV");
    py::object n_folds;
    if (cv == "pro" || cv == "standard") {
        py::object option = self.attr("n_folds");
        if (equals_text(option, "auto")) {
            n_folds = py::int_(self.attr("max_depth").is_none() ? 5 : 0);
        } else {
            n_folds = option;
        }
    } else {
        n_folds = py::int_(0);  // "none"
    }
    ctx.n_folds = builtin("min")(py::int_(ctx.n), n_folds);
}

void settle_candidate_depths(py::handle self, TrainingContext& ctx) {
    const Py_ssize_t n = ctx.n, p = ctx.p;
    if (equals_text(self.attr("depth_list"), "auto")) {
        const double ratio = static_cast<double>(n) / static_cast<double>(p + 2);
        // No rows at all leaves nothing to split: depth 0.
        long maxD = ratio > 0 ? static_cast<long>(std::ceil(std::log2(ratio))) : 0;
        maxD = std::max(std::min(maxD, 4L), 0L);
        if (maxD >= 1 && too_deep(n, p, static_cast<double>(maxD))) --maxD;
        py::list depths;
        for (long d = 0; d <= maxD; ++d) depths.append(d);
        self.attr("depth_list") = depths;
    }
    py::object largest = builtin("max")(self.attr("depth_list"));
    if (largest < py::int_(1)) {
        ctx.n_folds = py::int_(1);
        self.attr("max_depth") = py::int_(0);
    }
    if (ctx.n_folds > py::int_(1)) {
        if (too_deep(n, p, largest.cast<double>())) {
            throw py::value_error(
                "At least one depth value will not be used. Make sure np.floor(n / "
                "(2**np.max(depth_list))) > (p + 1).");
        }
    } else {
        py::object max_depth = self.attr("max_depth");
        if (!max_depth.is_none() && max_depth > py::int_(0) &&
            too_deep(n, p, max_depth.cast<double>())) {
            throw py::value_error(
                "Desired max depth is too high relative to sample size. Make sure np.floor(n / "
                "(2**max_depth)) > (p + 1).");
        }
    }
}

}  // namespace moltra
