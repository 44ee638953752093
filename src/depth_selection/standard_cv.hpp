// Standard cross-validation of the tree depth: the fold loop and the choice of depth, plus the
// pieces the progressive procedure shares (progress bar, restoring state after a failure).
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <utility>
#include <vector>

#include "core/progress.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// What a depth selection overwrites on the estimator while it runs (the fold tree, orderings,
// depth limit, psi, truncGlobal, scaling, the result attributes) and the visit marks of the
// tree it started from. `restore()` puts all of it back, so a selection that raises leaves the
// estimator as it found it. Use: snapshot before the work, restore in the failure path.
class DepthSelectionSnapshot {
public:
    explicit DepthSelectionSnapshot(py::handle est);
    void restore() const;

private:
    py::object est_;
    std::vector<std::pair<const char*, py::object>> attrs_;  // null object: was absent
    std::vector<std::pair<py::object, py::object>> visited_;
};

// "    Progress: [████    ] 12%" for `done` of `total` folds (40 cells).
std::string progress_bar_text(long done, long total);

// The folds' progress bar on sys.stdout. Each bar ends with a carriage return, so that the
// next one redraws it; a notice printed while a bar is on screen starts on a line of its own
// instead of overwriting the bar.
class ProgressBar {
public:
    void draw(long done, long total);
    // A warning or note: after a line break when a bar is on screen.
    void notice(const std::string& text);
    // Any other line of the run, printed as it is.
    void line(const std::string& text);
    // The context of a fold's tree growth while `done` of `total` folds are done: a long
    // growth's line is the bar with the growth's status after it, silent for the progress
    // interval from the run's last output.
    ProgressContext growth_context(long done, long total) const;

private:
    bool on_screen_ = false;
    double last_output_ = progress_clock();
};

// The candidate depths in ascending order without repeats; the list itself when it already is.
py::list ascending_depths(py::handle depth_list);

// `_CV_result`: the error matrix (folds x candidates) of fold scores, one tree grown per fold
// at the largest depth and pruned in place for the smaller ones; depth 0 through the fold's
// root model. Leaves the last scored fold's tree, orderings and depth on the estimator.
py::array cv_result(py::object est, long n_folds, long num_depths, py::object fold_set,
                    py::object trunc_list, py::object X, py::object y, long p,
                    py::object depth_list);

// `_CV`: standard (or time-series) cross-validation over the candidate depths; returns the
// chosen depth and leaves CV_tot_minutes, regCV_R2_results, CV_mean_scores, CV_SE_mean_scores
// and R2_CV_Avg on the estimator.
py::object standard_cv(py::object est, py::object dataset, py::object trunc_list,
                       py::object n_folds, py::object depth_list, py::object seDepth);

}  // namespace moltra
