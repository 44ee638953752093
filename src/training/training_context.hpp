// The values that the phases of one fit hand to each other. Created when fit starts, dropped
// when it returns or raises; nothing of it outlives the call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

struct TrainingContext {
    // Inputs: the feature table (a data frame) and the target (a series, then a 1-D array).
    py::object X, Y;
    // True once X is a table that fit made for itself (no caller holds it), so that the
    // post-fit table may take over its columns.
    bool X_private = false;
    Py_ssize_t n = 0, p = 0;
    py::object catvar = py::none();  // None or a list of column positions
    double start_time_Total = 0.0;
    py::object X_copy, Y_copy, Y_series;
    // Missing-value census.
    double NAs = 0.0;
    py::object NAs_by_feat;  // float array of p counts
    // Number of folds for the depth selection (0 means none); a Python number.
    py::object n_folds = py::int_(0);
    // Truncation candidates.
    py::object trunc_list;  // a list
    Py_ssize_t T = 0;
    py::object SSE_vec = py::none();  // float array of T zeros, or None when T <= 1
    py::object cat_cols = py::none();  // names of the categorical columns, when catvar is set
    // Root data set: features (categorical columns encoded, missing cells NaN), target last;
    // its filled features, with the target, and the root scaler with its scaled features.
    py::object dataset, X_noNAs_LM, dataset_noNAs;
    py::object scaler = py::none();
    py::object X_noNAs_LM_scaled;
    // Elapsed-time text: the run-time estimate, then the measured training time.
    std::string auto_time;
};

// Phases, in the order fit runs them.
void print_training_banner(py::handle self);
void normalise_inputs(py::handle self, TrainingContext& ctx, py::object X, py::object Y);
void check_and_clean_data(py::handle self, TrainingContext& ctx, py::object catvar,
                          py::object y_LB, py::object y_UB, bool check_data);
void count_missing_values(TrainingContext& ctx);
void settle_fold_count(py::handle self, TrainingContext& ctx);
void settle_candidate_depths(py::handle self, TrainingContext& ctx);
void test_stationarity(py::handle self, TrainingContext& ctx);
void settle_truncation_candidates(py::handle self, TrainingContext& ctx);
void set_root_target_range(py::handle self, TrainingContext& ctx);
void set_feature_names_and_split_size(py::handle self, TrainingContext& ctx);
void report_categorical_and_missing(py::handle self, TrainingContext& ctx);
void build_root_dataset(py::handle self, TrainingContext& ctx);
// Tree branch without cross-validation announces its depth; the tree is then grown on all rows.
void grow_final_tree(py::handle self, TrainingContext& ctx);
void build_post_fit_tables(py::handle self, TrainingContext& ctx);
void print_training_report(py::handle self, const TrainingContext& ctx);

// The table without repeated columns (leftmost of each group kept, missing matching
// missing) and, for every column of `df`, the position in the new table of the column that
// holds its values. `removed` receives the labels of the dropped columns, left to right.
// Raises TypeError when `df` is not a data frame.
py::object remove_repeated_columns(py::object df, py::list& removed,
                                   std::vector<Py_ssize_t>* new_position = nullptr);

}  // namespace moltra
