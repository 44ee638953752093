// The working values of one comparison report, handed from section to section.
#pragma once

#include <string>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "module/pyenv.hpp"
#include "prediction/number_format.hpp"

namespace moltra {

struct CompareState {
    py::object self;
    std::string mode, stamp;
    py::object filename = py::none();
    double prop_explained = 1.0;
    int rnd = 2;

    // Names and profiles.
    std::vector<std::string> colnames;
    py::object colnamesX;
    long p = 0;
    bool has_catvar = false;
    std::vector<long> catvar_pos;
    py::object x1_array, x2_array;
    py::object X_encoded, x1_encoded, x2_encoded, X_train_copy;
    py::object X_encoded_noNAs, x1_encoded_noNAs, x2_encoded_noNAs;
    py::object x1_encoded_scaled, x2_encoded_scaled;

    // Similarity.
    std::vector<double> mins, maxs;
    std::string sim_qualitative;

    // Predictions.
    py::object node_x1, node_x2, leaf_x1, leaf_x2;
    double pred_x1 = 0, pred_x2 = 0, pred_delta = 0;
    NoiseFloor noise;  // contributions and gaps within it read as zero
    bool pred_x1_truncated = false, pred_x2_truncated = false;
    double pred_x1_UNtruncated = 0, pred_x2_UNtruncated = 0, pred_delta_UNtruncated_float = 0;
    std::string pred_delta_UNtruncated;

    // Contributions (has_contributions is false when they could not be computed).
    bool same_leaf = false, shap_mode = false, has_contributions = false;
    std::vector<double> delta_feat_contributions;
    py::object xShap_x1, xShap_x2, X_encoded_df, explainer, shap_values_x1, shap_values_x2;
    std::vector<double> shap_vals_x1, shap_vals_x2;

    // Contribution table and takeaway.
    double prop_left_out = 0;
    std::vector<long> top_ix;
    std::string pred_delta_w, action, qualifier, qualifier2;
    std::vector<std::string> feat_delta_name;
    double relevant_diff_sum = 0;

    bool is_categorical(long j) const;
    NumberFormat fmt() const;
};

}  // namespace moltra
