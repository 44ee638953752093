// What every public argument and constructor option accepts, declared once. The entry
// points check against these declarations before any work, and their docstrings are written
// from them.
#include <limits>

#include "module/validation.hpp"

namespace moltra {

namespace {

using namespace accepts;
// Used as the upper end where an option has only a lower limit, so range(0, kInf) reads as "at
// least 0" and range(2, kInf) as "at least 2". Real two-sided limits, such as the shares and
// quantiles from 0 to 1, give both numbers.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wording for the file-name stamp. The kinds none | text say only that a string or None is
// accepted; this text adds what the string is for. It is a literal with static lifetime, so it can
// be pointed at at any time.
const char* const kFilename = "text (a name stamp for the figure files) or None";

// Shared by the printing, plotting and report entries so that the argument's name, kind and lower
// limit stay the same in each of them. Only the default differs: plot_tree passes "1", the other
// callers "2". The default is handed over as text, the way a Python signature would show it, and
// must therefore be a valid integer literal.
Contract decimals(const char* default_text) {
    // 0 is inside the range and gives whole numbers. A negative count, which Python's own round
    // would take as rounding to tens or hundreds, is refused.
    return arg("rnd", integer, default_text, "Number of decimals of the printed numbers.")
        .range(0, kInf);
}

// Shared by plot_tree, explain, compare, importance and systemic_importance. A change of the name,
// default or wording here changes all five signatures and docstrings together, so an entry that
// needs a different rule should declare its own argument.
Contract figure_name() {
    return arg("filename", none | text, "None",
               "Name stamp of the figure files, written to the working directory; None stamps "
               "them with today's date.")
        .described(kFilename);
}

// Declares table arguments that do not admit None. The bare result says only "a table"; callers
// chain feature_rows() or target_values() to give it its role. Arguments where None is a legal
// value, such as X and y of importance, are written out with none | table instead of going through
// here.
Contract rows(const char* name, const char* meaning, const char* default_text = "") {
    return arg(name, table, default_text, meaning);
}

// The learners' elastic-net mixing; `to_whom` names where it goes ("" for the learner itself).
Contract l1_ratio(const char* default_text, const std::string& to_whom = "") {
    // The third argument of range opens the lower end: 0 is refused while 0.01 and 1 pass. The
    // text parts are joined with no separator, so to_whom must bring its own leading space: "
    // passed to the leaf learner" gives "Elastic-net mixing passed to the leaf learner, above 0
    // ...". The joined string is a temporary that dies with this statement, so the contract has to
    // own its text and not keep a pointer to it.
    return arg("l1_ratio", number, default_text,
               "Elastic-net mixing" + to_whom +
                   ", above 0 (near ridge) up to 1 (lasso); 0 is refused, as the automatic "
                   "penalty path needs an L1 part.")
        .range(0, 1, true);
}

// Shared by explain and compare, which therefore accept the same three words and refuse others
// with the same message.
Contract report_mode() {
    // The words stand in three places: the meaning, the one_of list that decides, and the refusal
    // message. Nothing ties them together, so a new mode must be added to all three or the
    // docstring and the error will disagree with the check.
    return arg("mode", text, "'report'",
               "Length of the report: 'summary', 'report' or 'detailed'.")
        .one_of({"summary", "report", "detailed"})
        .refused_with("mode must be one of {'summary', 'report', 'detailed'}.");
}

// Builds the table from scratch, one element per public entry point: its dotted name, its
// docstring text, and its arguments. In the docstring text a blank line (\n\n) parts the one-line
// summary from the details. Kinds joined with | are alternatives, and the chained calls narrow
// them: one_of limits the words of a text, range the numbers. An option declared text | number
// with one_of({"auto"}) thus takes 'auto' or a number in range, but no other word.
std::vector<EntryContract> declare() {
    // The constructor's options come first. Several declared values are only starting points: with
    // p = 10 features, min_samples_split = 6 is raised to 2 * 10 + 3 = 23. A psi of 1 never blends
    // because no p-value exceeds 1. With seDepth = 0.5, a best error of 10 and a standard error of
    // 2, the shallowest depth with an error up to 11 wins. trunc_list and depth_list also carry
    // at_least_one, as an empty list would leave nothing to choose from. The CV words are listed
    // in lower case, so the default 'Pro' matches only once lower-cased.
    std::vector<EntryContract> all;
    // ------------------------------------------------------------ the estimator
    all.push_back(
        {"ZEZAVUvezizaru.__init__",
         "Regression tree with a sparse linear model in every terminal node.\n\nThe tree is "
         "shallow; each terminal node holds a sparse linear model, whose predictions are clipped "
         "to a band learnt from the node's own training targets. The depth is chosen by "
         "cross-validation unless max_depth is given. The options are stored as given "
         "(model_in_leaves, scaling and CV lower-cased) and checked when fit starts.",
         {
             arg("min_samples_split", integer, "6",
                 "A node is split only when it has more rows than this; training raises it to "
                 "2p + 3 when it is smaller (p features).")
                 .range(0, kInf),
             arg("max_depth", none | integer, "None",
                 "Deepest level of the tree; None lets training choose it (by cross-validation, "
                 "or 2 without it).")
                 .range(0, kInf),
             arg("stoppingR2", number, "0.95",
                 "R\u00b2 at which a node is no longer split and the split search stops early.")
                 .range(0, 1),
             arg("model_in_leaves", text, "'lorix'",
                 "Learner of the terminal nodes: 'lorix' selects Lorix, any other word "
                 "AdaptiveNetCV.")
                 .lower_cased()
                 .described("text ('lorix' for Lorix, any other word for AdaptiveNetCV)"),
             l1_ratio("0.99", " passed to the leaf learner"),
             arg("relax", boolean, "True", "Passed to Lorix as its relax."),
             arg("min_samples_trunc", integer, "20",
                 "A node with fewer rows does not search its truncation multiplier (see "
                 "trunc_list).")
                 .range(0, kInf),
             arg("trunc_list", text | number | numbers, "'auto'",
                 "Candidate truncation multipliers. A terminal node clips its predictions to "
                 "[lowest target - t * lower spread, highest target + t * upper spread] of its "
                 "training rows, and picks its multiplier t among these candidates by how well "
                 "the clipped values fit: 'auto' (a built-in list), one number or a list.")
                 .one_of({"auto"})
                 .range(0, kInf)
                 .at_least_one(),
             arg("truncGlobal", text | boolean, "'auto'",
                 "When true, every prediction is also held inside the range of the training "
                 "target; 'auto' is False (progressive cross-validation may switch it on).")
                 .one_of({"auto"}),
             arg("psi", text | number, "'auto'",
                 "Blending threshold: when a terminal node's F-test p-value (how plausible it is "
                 "that its linear model predicts no better than the node's mean) exceeds psi, "
                 "its prediction is blended with the node's mean, weighted by that p-value; "
                 "'auto' is 1, which never blends (progressive cross-validation may choose "
                 "0.1).")
                 .one_of({"auto"})
                 .range(0, 1),
             arg("scaling", text, "'robs'",
                 "Feature scaling of the leaf models: 'robs' (robust), 'stds' (standard), "
                 "'minmaxs' (to -1..1) or 'none'.")
                 .one_of({"robs", "stds", "minmaxs", "none"})
                 .refused_with("scaling must be one of {'RobS', 'StdS', 'MinMaxS', 'none'}"),
             arg("NA_method", text, "'median'",
                 "Statistic that fills missing numeric cells: median, mean, mode, sd, min or "
                 "max.")
                 .one_of({"median", "mean", "mode", "sd", "min", "max"}),
             arg("n_alphas", integer, "50",
                 "Number of penalty values on the leaf learner's path.")
                 .range(1, kInf),
             arg("n_foldsEN", integer, "5", "Folds of the leaf learner's own cross-validation.")
                 .range(2, kInf),
             arg("seEN", number, "1",
                 "Standard-error multiplier of the leaf learner's one-standard-error rule."),
             arg("EN_tol", text | number, "'auto'",
                 "Leaf solver tolerance; 'auto' sets it from each node's depth.")
                 .one_of({"auto"})
                 .real_number()
                 .range(0, kInf, true),
             arg("MDL_leaves", boolean, "True",
                 "Description-length pruning: drop the weakest slopes of a terminal node's "
                 "least-squares model one at a time while the description length (the cost of "
                 "the errors plus the cost of each kept coefficient) does not grow."),
             arg("gamma", text | number, "'cv'",
                 "Weight exponent of AdaptiveNetCV; 'cv' chooses it among 0, 0.5, 1 and 2.")
                 .one_of({"cv"})
                 .range(0, kInf),
             arg("CV", text, "'Pro'",
                 "Depth selection: 'pro' (progressive cross-validation: one fold per candidate "
                 "depth, the weakest candidate dropped after each fold, which also chooses global "
                 "truncation and mean blending), 'standard' (K-fold cross-validation of every "
                 "candidate depth) or 'none'.")
                 .one_of({"pro", "standard", "none"})
                 .refused_with("CV must be one of {Pro, standard, none}"),
             arg("n_folds", text | integer, "'auto'",
                 "Folds of depth selection; 'auto' is settled by training, 0 or 1 means none.")
                 .one_of({"auto"})
                 .range(0, kInf),
             arg("seDepth", number, "0.5",
                 "Standard-error multiplier of the depth choice: the shallowest candidate whose "
                 "mean cross-validated error lies within seDepth standard errors of the best one "
                 "is chosen (0: the best itself)."),
             arg("depth_list", text | integers, "'auto'",
                 "Candidate depths of depth selection; 'auto' is settled by training.")
                 .one_of({"auto"})
                 .range(0, kInf)
                 .at_least_one(),
             arg("TS", boolean, "False",
                 "Time-series mode: ordered folds and a stationarity test of the target."),
             arg("verboseCV", number, "1",
                 "Verbosity of training: 0 prints the least, above 0 the report, above 1 and 2 "
                 "more detail.")
                 .described("a number (0 prints the least)"),
         }});
    // The bounds default to -1e999 and 1e999 because Python has no literal for infinity: both
    // overflow a double, whose largest value is about 1.8e308, and so read as minus and plus
    // infinity, meaning no bound. They carry no range, since a target may lie anywhere on the real
    // line. Positions in catvar count from 0, and a negative one is refused, so Python's -1 for
    // the last column cannot be used. One position may be given bare or in a list.
    all.push_back(
        {"ZEZAVUvezizaru.fit",
         "Train the model tree on features X and target Y; returns the estimator.",
         {
             rows("X", "Feature table, one row per observation.").feature_rows(),
             rows("Y", "Target, one value per row of X.").target_values(),
             arg("catvar", none | integer | integers, "None",
                 "Position(s) of the categorical columns of X.")
                 .range(0, kInf),
             arg("y_LB", number, "-1e999", "Lower bound of every prediction."),
             arg("y_UB", number, "1e999", "Upper bound of every prediction."),
             arg("check_data", boolean, "True",
                 "Remove repeated columns, convert text columns, drop rows without a target and "
                 "reject constant columns."),
         }});
    // X carries no feature_rows() here, unlike in fit, because a single row is as valid as a table
    // and decides whether a float or an array comes back. The profile arguments of explain and
    // compare leave the mark out for the same reason. B stays under its range although it changes
    // nothing, so B = 0 is still refused. Setting truncation to False lifts both the node's band
    // and the global bounds.
    all.push_back(
        {"ZEZAVUvezizaru.predict",
         "Predict one row (a float) or a table of rows (an array of floats).",
         {
             rows("X", "A row or a table of rows with the training features."),
             arg("OOD_info", boolean, "False",
                 "Print progress notes: for a table, the number and share of rows with a missing "
                 "cell, progress lines and a completion line; for one row, the features its "
                 "terminal node uses. No out-of-distribution value is computed."),
             arg("B", integer, "50", "Accepted for compatibility; it has no effect.")
                 .range(1, kInf),
             arg("verbose", boolean, "False", "Mention rows with missing values."),
             arg("truncation", boolean, "True",
                 "Clip predictions to the node's and the global bounds."),
         }});
    // coeffs joins a text and a boolean: one_of restricts the text to 'auto', while True and False
    // pass through the boolean kind. The tree argument takes a node of the fitted tree, which lets
    // a caller print one branch; None stands for the root, so the default needs no access to the
    // model.
    all.push_back(
        {"ZEZAVUvezizaru.print_model",
         "Print the fitted model tree with its terminal-node models.",
         {
             arg("tree", none | node, "None", "Node to print from; None prints the whole tree."),
             arg("indent", text, "'    '", "Indentation of each level."),
             arg("coeffs", text | boolean, "'auto'",
                 "Show leaf coefficients (True), means (False) or coefficients of one-slope "
                 "models only ('auto').")
                 .one_of({"auto"}),
             arg("enc_table", boolean, "True", "Also print the encoding of categorical columns."),
             decimals("2"),
         }});
    // The range applies to identifiers, given alone or in a list, and one_of to the text form, so
    // 3, [3, 4] and 'all' pass while -1 and 'some' do not. Unlike trunc_list and depth_list, this
    // list has no at_least_one, so the declaration does not demand an entry in it.
    all.push_back(
        {"ZEZAVUvezizaru.show_leaf_coefficients",
         "Print the coefficient tables of the terminal nodes.",
         {
             arg("leaves", text | integer | integers, "'all'",
                 "'all', or the identifier(s) of the terminal nodes to report.")
                 .one_of({"all"})
                 .range(0, kInf),
             arg("enc_table", boolean, "True", "Also print the encoding of categorical columns."),
             decimals("2"),
         }});
    // This is the one caller that asks for 1 decimal, as the numbers have to fit inside the drawn
    // nodes. n_coefs_to_display may be 0, which writes no coefficient at all; it is a ceiling, so
    // a node with fewer coefficients shows what it has.
    all.push_back(
        {"ZEZAVUvezizaru.plot_tree",
         "Draw the tree, save it as a PNG file in the working directory and show it; in a "
         "notebook, return the image.",
         {
             figure_name(),
             arg("indiv", boolean, "False", "Draw the nodes one figure at a time."),
             arg("n_coefs_to_display", integer, "2",
                 "Largest number of coefficients written in a terminal node.")
                 .range(0, kInf),
             decimals("1"),
         }});
    // prop_explained is open at 0 and closed at 1. With absolute contributions 5, 3, 1 and 1
    // (total 10), the default 0.9 names the first three factors, since 5 + 3 + 1 = 9 reaches the
    // share. pred and actual are declared as anything, so their described text is documentation
    // and not a kind check. That pred equals the model's own value cannot be tested from a
    // declaration, which knows no model; that comparison belongs to the method.
    all.push_back(
        {"ZEZAVUvezizaru.explain",
         "Print a plain-language report on the prediction of one profile and save its figures "
         "in the working directory.",
         {
             rows("x_original", "The profile to explain: one row of feature values."),
             arg("aim", text, "'auto'",
                 "Direction of interest: 'increase', 'decrease' or 'auto'.")
                 .one_of({"auto", "increase", "decrease"})
                 .refused_with("aim must be one of {'auto', 'increase', 'decrease'}."),
             report_mode(),
             arg("prop_explained", number, "0.9",
                 "Share (0 to 1) of the total absolute contribution that the named factors must "
                 "reach.")
                 .range(0, 1, true),
             arg("min_diff", number, "0",
                 "Least prediction difference that the closest profile must show in the "
                 "direction of the aim.")
                 .range(0, kInf),
             arg("pred", anything, "None",
                 "The prediction of the profile, when known; it must equal the model's.")
                 .described("None or a number"),
             arg("actual", anything, "None", "The observed value of the profile, when known.")
                 .described("None or a number"),
             figure_name(),
             decimals("2"),
         }});
    // The default share is 1.0, against 0.9 in explain: with contributions 5, 3, 1 and 1 the total
    // of 10 is reached only when all four factors are listed. Factors that contribute 0 are not
    // needed to reach it. Both profiles are single rows, so neither is marked as a feature table.
    all.push_back(
        {"ZEZAVUvezizaru.compare",
         "Print a report comparing two profiles and their predictions, and save and show its "
         "charts.",
         {
             rows("x1", "The first profile: one row of feature values."),
             rows("x2", "The second profile: one row of feature values."),
             report_mode(),
             arg("prop_explained", number, "1.0",
                 "Share (0 to 1) of the total absolute contribution that the listed factors "
                 "must reach.")
                 .range(0, 1, true),
             figure_name(),
             decimals("2"),
         }});
    // X and y admit None next to a table, which is why they do not use rows(); the role marks
    // still apply when a table is given. ALE_plot has no one_of because other words are legal and
    // simply draw no grid, so its described text spells out the outcome that the kinds alone would
    // not show. The metric words and their message appear again in direct_importance and
    // systemic_importance, and the corr_quantile limits in the latter, so a change here has to be
    // made there too.
    all.push_back(
        {"ZEZAVUvezizaru.importance",
         "Rank the features by importance; returns the table of scores by feature and saves "
         "its charts.",
         {
             arg("kind", text, "'direct'",
                 "Importance to compute: 'direct' permutes each feature alone and measures how "
                 "far the predictions move; 'systemic' also carries each permutation over to the "
                 "features correlated with it (above a threshold, see corr_quantile); "
                 "'model_class' replaces each feature by its best prediction from the other "
                 "features (its ghost) and measures the change against the model's error.")
                 .one_of({"direct", "systemic", "model_class"})
                 .refused_with("kind must be one of {'direct', 'systemic', 'model_class'}"),
             arg("X", none | table, "None",
                 "Feature table to score on; None uses the training rows.")
                 .feature_rows(),
             arg("y", none | table, "None", "Target of X; None uses the training target.")
                 .target_values(),
             arg("metric", text, "'mae'", "Error measure: 'mae', 'mse' or 'rmse'.")
                 .one_of({"mae", "mse", "rmse"})
                 .refused_with("metric must be one of {mae, mse, rmse}"),
             arg("show_direction", boolean, "False",
                 "Also show whether each feature raises or lowers the prediction."),
             arg("perm_optimal", boolean, "True",
                 "Permute by cyclic ranks instead of at random."),
             arg("prescreen", boolean, "False", "Score only the features the model uses."),
             arg("corr_quantile", number, "0.95",
                 "Systemic importance: quantile of the null correlations (those of the columns "
                 "each permuted at random, what chance alone gives) that sets the threshold tau; "
                 "only correlations above tau carry a permutation over.")
                 .range(0, 1)
                 .refused_with("corr_quantile must be in [0,1]"),
             arg("corAnalysis", boolean, "False", "Also report strongly correlated features."),
             arg("plot", boolean, "True", "Draw and save the importance chart."),
             arg("ALE_plot", none | boolean | text | integers, "'auto'",
                 "Features of the grid of accumulated local effects (ALE: how the prediction "
                 "changes, on average, as one feature moves through its range among rows with "
                 "similar values of it): 'auto', a list of positions; any other value draws no "
                 "grid.")
                 .range(0, kInf)
                 .described("'auto', a list of feature positions, or None, False or other text "
                            "for no grid"),
             figure_name(),
             decimals("2"),
         }});
    // Takes no data, metric or feature selection: the caller decides only about the chart and the
    // printed decimals, and every feature gets a score.
    all.push_back({"ZEZAVUvezizaru.varImpMarg",
                   "Marginal importance of every feature; returns its table of scores.",
                   {
                       arg("plot", boolean, "True", "Show the marginal-importance chart."),
                       decimals("2"),
                   }});
    // ------------------------------------------------------------ the solvers
    all.push_back(
        {"turbosolve",
         "Least-squares coefficients (intercept first) with a small data-scaled ridge; with "
         "SSE, also the sum of squared errors.",
         {
             rows("X", "Feature matrix, one row per observation.").feature_rows(),
             rows("y", "Target, one value per row of X.").target_values(),
             arg("fit_intercept", boolean, "True", "Fit an intercept."),
             arg("ridge", boolean | number, "True",
                 "Add a small ridge scaled to the data (True), none (False), or this penalty.")
                 .nan_allowed()
                 .described("True, False or a number (the penalty itself)"),
             arg("ridge_scale", number, "1e-12", "Size of the ridge relative to the data.")
                 .range(0, kInf),
             arg("SSE", boolean, "True", "Also return the sum of squared errors."),
             arg("verbose", number, "1", "Above 0, print solver fallback notices."),
         }});
    // cv_n_folds is a request, not a promise: with 8 rows the default 5 is lowered to 8 / 2 = 4.
    // Its minimum is 2 because a single fold would leave no rows to train on. se_mult has no
    // range, as 0 and negative values have a meaning of their own. tol includes 0, whereas the
    // tolerances of AdaptiveNetCV and AdaLogitCV are open at 0. l1_ratio is called without
    // to_whom, since this class is itself the learner.
    all.push_back(
        {"Lorix.__init__",
         "Relaxed elastic net whose penalty and relaxation are chosen by cross-validation with a "
         "one-standard-error rule.\n\nThe options are checked when fit starts.",
         {
             l1_ratio("0.95"),
             arg("relax", boolean, "True", "Also choose a relaxation of the selected model."),
             arg("n_alphas", integer, "50", "Number of penalty values on the path.")
                 .range(1, kInf),
             arg("cv_n_folds", integer, "5",
                 "Requested number of folds, at least 2; fit lowers it to at most half the rows "
                 "and keeps the number used.")
                 .range(2, kInf),
             arg("se_mult", number, "1",
                 "Multiplier of the standard error in the one-standard-error rule (0 or less: "
                 "plain minimum)."),
             arg("tol", none | number, "None",
                 "Solver tolerance; None selects the built-in tolerances.")
                 .range(0, kInf),
             arg("TS", boolean, "False", "Time-series mode: ordered folds."),
             arg("verbose", number, "1", "Above 0, print solver fallback notices."),
         }});
    // X and y are declared separately, each with its role. That they have the same number of rows
    // is a relation between two arguments, which the declaration states only in words.
    all.push_back({"Lorix.fit", "Fit the model; returns self.",
                   {rows("X", "Feature matrix, one row per observation.").feature_rows(),
                    rows("y", "Target, one value per row of X.").target_values()}});
    // With coef_ = (2, -1) and intercept_ = 3, the row (4, 5) gives 8 - 5 + 3 = 6. The product
    // needs as many columns as coef_ has entries, in the training order. X is marked as a feature
    // table here, so this predict differs from the estimator's, which also takes one bare row.
    all.push_back({"Lorix.predict", "Predict: X @ coef_ + intercept_.",
                   {rows("X", "Feature matrix with the training columns.").feature_rows()}});
    // With gamma = 2, a pilot coefficient of 0.5 gives the weight 1 / 0.25 = 4 and one of 2 gives
    // 1 / 4 = 0.25, so weak columns weigh more in the penalty; gamma = 0 makes all weights 1, the
    // plain elastic net. In alphas the form decides the meaning: 50 asks for fifty penalties, [50]
    // is one penalty of 50, and a single fractional penalty must be put in a list. eps is a ratio:
    // with a largest penalty of 2, 0.001 ends the path at 0.002. It is open at 0, which would put
    // the smallest penalty at zero.
    all.push_back(
        {"AdaptiveNetCV.__init__",
         "Adaptive elastic net with a cross-validated penalty.\n\nA ridge pilot weights every "
         "column by 1 / |coefficient| ** gamma; an elastic net is fitted on the weighted "
         "columns and its coefficients are carried back to the input's units. gamma='cv' "
         "chooses the exponent among 0, 0.5, 1 and 2 by a BIC computed from the "
         "cross-validated error. The options are checked when fit starts.",
         {
             l1_ratio("0.5"),
             arg("gamma", text | number, "'cv'",
                 "Weight exponent; 'cv' chooses it among 0, 0.5, 1 and 2.")
                 .one_of({"cv"})
                 .range(0, kInf),
             arg("alphas", integer | numbers, "50",
                 "Number of penalty values on the automatic path, or a list of penalties.")
                 .range(0, kInf)
                 .described("a whole number of at least 1, or a list of penalties of at least 0"),
             arg("cv_n_folds", integer, "5",
                 "Requested number of folds, at least 2; fit lowers it to at most half the rows "
                 "and keeps the number used.")
                 .range(2, kInf),
             arg("eps", number, "0.001",
                 "Length of the automatic penalty path: smallest over largest penalty.")
                 .range(0, kInf, true),
             arg("fit_intercept", boolean, "True", "Fit an intercept."),
             arg("max_iter", integer, "100", "Iteration limit of the elastic net's solver.")
                 .range(1, kInf),
             arg("tol", number, "0.0001", "Tolerance of the elastic net's solver.")
                 .range(0, kInf, true),
             arg("TS", boolean, "False", "Time-series mode: ordered folds."),
         }});
    // The same two arguments and roles as Lorix.fit, so the two leaf learners can be called alike.
    all.push_back({"AdaptiveNetCV.fit", "Fit the model; returns self.",
                   {rows("X", "Feature matrix, one row per observation.").feature_rows(),
                    rows("y", "Target, one value per row of X.").target_values()}});
    // The formula applies to X as the caller has it: the column weights used in fitting are
    // already folded into coef_, so weighting X again before this call would count them twice.
    all.push_back({"AdaptiveNetCV.predict",
                   "Predict with the fitted linear model: X @ coef_ + intercept_.",
                   {rows("X", "Feature matrix with the training columns.").feature_rows()}});
    // Here a feature is multiplied by importance ** gamma, not by its inverse: with gamma = 2 an
    // importance of 0.5 scales its column by 0.25, and a smaller column is harder for the penalty
    // to keep. Both l1 ratio options take one number or a list, include 0, and refuse an empty
    // list; the comma in (0.99,) is what makes it a Python tuple. For cv the range concerns the
    // whole number only, and a splitter object brings its own folds. Likewise one_of limits
    // class_weight only when it is text, so a mapping passes.
    all.push_back(
        {"AdaLogitCV.__init__",
         "Adaptive elastic-net logistic regression.\n\nA cross-validated pilot ranks the "
         "features by the size of their coefficients; the features are weighted by that "
         "importance raised to gamma and an elastic-net logistic regression is fitted on a C "
         "grid refined around the pilot's optimum. gamma='cv' chooses the exponent (and, "
         "unless fast, the l1 ratio and C) by an information criterion computed from the "
         "cross-validated scores. The options are checked when fit starts.",
         {
             arg("l1_ratios_pilot", number | numbers, "(0.99,)", "l1 ratios of the pilot fit.")
                 .range(0, 1)
                 .at_least_one(),
             arg("l1_ratios", number | numbers, "(0.5,)",
                 "l1 ratios of the second-stage fits.")
                 .range(0, 1)
                 .at_least_one(),
             arg("gamma", text | number, "'cv'",
                 "Weight exponent; 'cv' chooses it by the criterion.")
                 .one_of({"cv"}),
             arg("Cs", integer, "10",
                 "Number of C values of the pilot grid (at least 2 unless fast).")
                 .range(1, kInf),
             arg("fit_intercept", boolean, "True", "Fit an intercept."),
             arg("cv", integer | splitter, "5", "Folds: a whole number of at least 2, or a splitter.")
                 .range(2, kInf),
             arg("criterion", text, "'bic'",
                 "Penalty of the information criterion: 'bic', 'hqic', 'aic', 'aicc_mod' or "
                 "'unpenalized'.")
                 .described("text ('bic', 'hqic', 'aic', 'aicc_mod' or 'unpenalized')"),
             arg("scoring", none | text | function, "'neg_log_loss'",
                 "Cross-validation score of the library fits."),
             arg("fast", boolean, "False", "Search fewer C values with looser tolerances."),
             arg("solver", text, "'saga'", "Solver of every fit.")
                 .one_of({"saga", "lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag"}),
             arg("max_iter", integer, "200", "Solver iteration limit.").range(1, kInf),
             arg("class_weight", none | text | mapping, "None", "Passed to every fit.")
                 .one_of({"balanced"}),
             arg("n_jobs", none | integer, "None", "Passed to the cross-validated fits."),
             arg("tol", number, "0.0001", "Solver tolerance.").range(0, kInf, true),
         }});
    // y holds class labels but carries the same target_values() mark as a regression target. What
    // sets this entry apart is its wording, not its rule.
    all.push_back({"AdaLogitCV.fit", "Fit the classifier; returns self.",
                   {rows("X", "Feature matrix, one row per observation.").feature_rows(),
                    rows("y", "Class labels, one per row of X.").target_values()}});
    // ------------------------------------------------------------ importance engine
    all.push_back(
        {"FeatureImportance.__init__",
         "Permutation-based feature importance of any prediction function.",
         {
             arg("corr_method", none | text | function, "'spearman'",
                 "Correlation of the features: 'pearson', 'spearman', 'kendall', a function of "
                 "two columns, or None for none.")
                 .one_of({"pearson", "spearman", "kendall"}),
             arg("target_class_index", integer, "1",
                 "Column of a two-dimensional prediction that is scored."),
             arg("verbose", boolean, "False", "Print progress notes."),
         }});
    // y may be None but still has to be thought of as an argument of the call. perm_optimal is
    // declared as anything and read by Python's truth rules, while importance demands a boolean: 0
    // and None count as false here, and the non-empty text 'False' counts as true.
    all.push_back(
        {"FeatureImportance.fit",
         "Score the features of X for predict_fn against y; returns self.",
         {
             arg("predict_fn", function, "", "The prediction function: rows to predictions."),
             rows("X", "Feature table, one row per observation.").feature_rows(),
             arg("y", none | table, "",
                 "Target of X, or None: the scores compare each permuted prediction with the "
                 "function's own prediction, so y is not read.")
                 .target_values(),
             arg("perm_optimal", anything, "True",
                 "Permute by cyclic ranks (any true value) instead of at random.")
                 .described("True or False (read as a truth value)"),
             arg("prescreen", boolean, "False", "Score only the features the function uses."),
         }});
    // Takes neither data nor a prediction function, so it relies on what fit has stored and must
    // come after it. The metric still matters after normalizing: for two features with mean
    // squared changes of 9 and 1, 'mse' gives the shares 0.9 and 0.1, while 'rmse' scores them 3
    // and 1 and gives 0.75 and 0.25.
    all.push_back(
        {"FeatureImportance.direct_importance",
         "Importance of each feature when it alone is permuted.",
         {
             arg("metric", text, "'mae'", "Error measure: 'mae', 'mse' or 'rmse'.")
                 .one_of({"mae", "mse", "rmse"})
                 .refused_with("metric must be one of {mae, mse, rmse}"),
             arg("normalize", boolean, "True", "Scale the scores to sum to 1."),
             arg("return_local", boolean, "True", "Also keep the per-row scores."),
             arg("tol", number, "1e-16", "Differences below this count as none."),
         }});
    // Also works on what fit has stored. A given tau takes precedence, and corr_quantile matters
    // only while tau is None. With tau = 0.3, a feature correlated at 0.6 receives 0.6 of the
    // permuted change and one correlated at 0.2 stays as it is. The comparison is strict, so a tau
    // of 1 carries nothing over, because no correlation exceeds 1, and leaves each feature
    // permuted alone. tau has no range for this reason, while a quantile has no meaning outside 0
    // to 1.
    all.push_back(
        {"FeatureImportance.systemic_importance",
         "Importance of each feature when its permutation is carried over to the features "
         "correlated with it.\n\nA feature's permuted change moves every other feature whose "
         "correlation with it exceeds the threshold tau, by that correlation, so that a "
         "feature is also credited with what its correlated features carry.",
         {
             arg("metric", text, "'mae'", "Error measure: 'mae', 'mse' or 'rmse'.")
                 .one_of({"mae", "mse", "rmse"})
                 .refused_with("metric must be one of {mae, mse, rmse}"),
             arg("corr_quantile", number, "0.95",
                 "Quantile of the null correlations (those of the columns each permuted at "
                 "random, what chance alone gives) that sets tau: 0 ignores only correlations "
                 "below the smallest null correlation, 0.5 those below the median, 1 those below "
                 "all of them.")
                 .range(0, 1)
                 .refused_with("corr_quantile must be in [0,1]"),
             arg("tau", none | number, "None",
                 "Correlation threshold; None takes it from corr_quantile."),
             arg("normalize", boolean, "True", "Scale the scores to sum to 1."),
             arg("plot_heatmap", boolean, "False", "Draw and save the correlation heat map."),
             figure_name(),
             arg("return_local", boolean, "True", "Also keep the per-row scores."),
             arg("tol", number, "1e-16", "Differences below this count as none."),
         }});
    // The entries leave in the order they were added. Nothing here sorts them or looks for
    // repeated names, so a name added twice would appear twice in the table.
    return all;
}

}  // namespace

// The only way into the table from outside, as the helpers above have internal linkage. It hands
// out a const reference, so callers share one table and cannot alter it; pointers and references
// to its elements stay valid until static objects are destroyed at exit.
const std::vector<EntryContract>& entry_contracts() {
    // A function-local static is built on the first call, not at load time, which avoids depending
    // on the initialisation order of other source files. C++ guarantees that one thread builds it
    // while others wait. If declare() throws, the static stays unset and the next call tries
    // again. declare() must not call entry_contracts() itself, since re-entering this
    // initialisation is undefined behaviour.
    static const std::vector<EntryContract> all = declare();
    return all;
}

}  // namespace moltra
