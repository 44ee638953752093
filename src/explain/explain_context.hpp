// The working values that one explanation report shares between its sections, and the small
// text and figure helpers the sections have in common.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/helpers_kernel.hpp"
#include "module/file_names.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// One extreme training profile (highest or lowest stored prediction) set against the request.
struct ExtremeSide {
    double pred_ext = 0.0;        // its stored fitted prediction
    long ix = 0;                  // its training row position
    py::object x_array_closest;   // its original-coded values
    bool truncated = false;
    double untruncated = 0.0;
    bool has_delta_untruncated = false;
    std::string delta_untruncated_text;
    double pred_delta = 0.0;      // request minus extreme
    std::string pred_delta_compact, pred_delta_str;
    bool present = false;
    std::vector<double> delta;    // per-feature effects, request minus extreme
    std::vector<std::string> value_list_noPred, value_list_float_noPred, orig_val_list_noPred;
};

struct ExplainContext {
    py::object self;
    // Caller's options, resolved.
    std::string aim;   // "increase" or "decrease" once the header ran ("auto" before)
    std::string mode;  // "summary", "report" or "detailed"
    double prop_explained = 0.9;
    py::object min_diff, actual, filename;  // filename: None or a checked name stamp
    int rnd = 2;

    // Prepared once per call.
    double pred = 0.0;
    NoiseFloor noise;            // contributions and gaps within it read as zero
    py::object x_array;          // 1-D, the profile's own coding (object dtype when mixed)
    py::list colnamesX;          // fresh list of the feature names
    std::vector<std::string> names;  // the same as texts
    py::object colnamesX_noInt;  // array of the names
    long p = 0;
    long tree_depth = 0;
    bool has_catvar = false;
    std::vector<long> catvar;    // categorical positions
    std::vector<std::string> cat_cols;
    py::object X_encoded, x_encoded;  // float arrays, NaN for missing
    py::object X_train_copy;
    bool NAs_present = false;
    py::object X_encoded_noNAs, x_encoded_noNAs;

    // Header.
    std::vector<std::string> adjectives;
    std::string intro_sec1, intro_sec2, intro_sec3, intro_sec4;

    // Section 1.
    bool skip_section1 = false;
    py::object shap_vals;    // p floats
    py::object explainer;    // SHAP path only
    py::object shap_values;  // SHAP path only
    std::vector<std::string> top5_names_conclusion;
    std::vector<double> top5_abs_shapvals_conclusion;
    std::vector<std::string> adjectives_top5;

    // Section 2.
    py::object curr_node;
    long ref_leaf = 0;
    bool pred_truncated = false;
    double pred_UNtruncated = 0.0;
    py::object X_encoded_scaled, x_encoded_scaled;
    py::object x_original;

    // Section 3: the route's conditions in printing order (depth > 0 only).
    std::vector<std::string> printout_list;
    // Section 3: the terminal node's model.
    bool constant_node = false;          // no column varies in the node
    bool zero_relevant_factors = false;  // no nonzero slope (or a constant node)
    std::vector<long> non_constant_ix;
    std::vector<std::string> colnamesX_nz;   // names of the nonzero slopes, column order
    std::vector<long> nonzero_indices;       // their positions among non_constant_ix
    std::vector<long> sorted_beta_ix;        // at most five positions into colnamesX_nz
    std::vector<double> sorted_beta_val;
    std::vector<long> pos_betas_ix, neg_betas_ix;
    std::vector<std::string> colnamesX_nz_sorted;
    std::vector<std::string> catval_names_to_report, decoded_levels_to_report;
    long num_decoded_levels_to_report = 0;
    long num_catvars_in_sum_table = 0;

    // Section 4: the extreme profiles.
    ExtremeSide ext_max, ext_min;
    std::vector<std::string> orig_val_list_noPred;  // the request's values as texts

    bool summary() const { return mode == "summary"; }
    bool detailed() const { return mode == "detailed"; }
    bool is_categorical(long j) const;
    std::string fmt(double x) const;        // _smart_round_str with rnd decimals
    std::string fmt(py::handle x) const;
    // Two values side by side: different numbers never read alike.
    std::pair<std::string, std::string> fmt_pair(py::handle a, py::handle b) const;
    // Two predictions side by side: alike when they differ only by noise, else written apart.
    std::pair<std::string, std::string> fmt_predictions(double a, double b) const;
};

// Sign + value text + " " + colour mark, the mark telling whether the effect helps the aim.
std::string color_shap(const std::string& value, const std::string& aim);

// Number of characters (code points) of a UTF-8 text, for the rules under headings.
size_t text_length(const std::string& s);
// A blank line, the heading and a rule of "-" as long as it.
void print_heading(const std::string& heading);

// First letter upper-case, the rest lower-case.
std::string capitalize(const std::string& s);


bool in_notebook();
bool streamlit_loaded();

// Level rule of the report against training values.
double midrank_quantile(py::handle values, double v);

// The report's sections, run in order by explain().
void explain_header(ExplainContext& ctx);        // title, predicted/actual lines, aim
void explain_contributions(ExplainContext& ctx); // section 1, first half
void explain_key_factors(ExplainContext& ctx);   // section 1, second half
void explain_closest_profile(ExplainContext& ctx);  // section 2
void explain_decision_path(ExplainContext& ctx);    // section 3: route sentence and drawing
void explain_leaf_factors(ExplainContext& ctx);     // section 3: association table
void explain_leaf_narrative(ExplainContext& ctx);   // section 3: summary sentence
void explain_extreme_search(ExplainContext& ctx);   // section 4: extremes and their effects
void explain_extreme_table(ExplainContext& ctx);    // section 4: table and sentence
void explain_conclusion(ExplainContext& ctx);       // closing sentence

// Text to sys.stdout without a line break: the report continues the line afterwards.
void print_text(const std::string& text);

// Whether `value` equals one of the six truncation bounds (user, training range, the node's);
// outside summary mode prints the note for the first bound it equals.
bool truncation_note(const ExplainContext& ctx, double value, const std::string& subject,
                     py::handle node);

// The contribution pies. `rest_slice`: the last wedge gathers the factors left out.
void plot_pred_contribution_pie(py::object self, py::object features, py::object shap_vals,
                                double perc_explained, py::object filename, bool plot,
                                bool rest_slice);
py::object plot_pred_contribution_pie_plotly(py::object self, py::object features,
                                             py::object shap_values, double perc_explained,
                                             py::object values, bool rest_slice);

// The curr_node model's coefficients on all p features (betas_orig, or betas when inputs are
// not scaled), intercept first, zero for the node's constant columns.
std::vector<double> node_betas(const ExplainContext& ctx);

}  // namespace moltra
