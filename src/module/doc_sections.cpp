/*
 * Finds the closing sections of a docstring by qualified name and renders them as text.
 * doc_sections looks the name up in the map that all_sections builds on first use, then hands the
 * entry's three texts to add in the order in which they are to be printed. add puts a heading and
 * a dashed rule above a text, or leaves the section out when the text is empty. The texts are
 * string literals, so the map stores plain pointers to storage that lasts as long as the program.
 * The map is const once built, and no setup call has to come first.
 */
#include "module/doc_sections.hpp"

#include <map>

namespace moltra {

namespace {

// The texts for one name, filled by position in the table below: returns, attributes, examples. An
// entry with just an example still has to write two empty strings before it, as
// FeatureImportance.__init__ does. All three fields have the same type, so swapping them here
// would compile and print the texts under the wrong headings.
struct Sections {
    // The default is an empty string rather than null because add builds a std::string from the
    // pointer, which must not be null. The __init__ entries leave this field empty, since a
    // constructor returns nothing worth describing.
    const char* returns = "";
    // Used by __init__ entries alone: the attributes belong to the object as a whole, so they are
    // listed once at its constructor and not again at fit or predict.
    const char* attributes = "";
    // Statements start with the >>> prompt, and an example of several statements holds a newline
    // between them. Names such as Lorix.fit leave it empty because the class's __init__ entry
    // already shows the call.
    const char* examples = "";
};

// Used by the ZEZAVUvezizaru.__init__ entry. The compiler joins these adjacent literals into one
// string, so a line has to carry its own \n or it runs into the next one. The last line has none,
// because add appends the closing newline. Names start at the margin and their descriptions are
// indented by four spaces, which is how the numpydoc layout tells the two apart.
const char* const kEstimatorAttributes =
    "tree_depth : int\n"
    "    Depth of the fitted tree (0: a single linear model).\n"
    "root : Node\n"
    "    Root of the fitted tree; every terminal node holds its linear model.\n"
    "leafIDs : list of int\n"
    "    Identifiers of the terminal nodes (preorder numbers, root 1), as print_model,\n"
    "    show_leaf_coefficients and plot_tree show them.\n"
    "num_leaves, num_nodes, num_coefs_total : int\n"
    "    Terminal nodes, all nodes, and nonzero slopes over all terminal nodes.\n"
    "summary : dict\n"
    "    One record per node id: the split (column, threshold, children) or the terminal\n"
    "    node's statistics (rows, R\u00b2, RMSE, mean, nonzero slopes, coefficients).\n"
    "modelR2 : float\n"
    "    R\u00b2 of the fitted model on its training rows.\n"
    "colnamesX : list of str\n"
    "    Feature names in training column order; nameY the target's name.\n"
    "df_Leaf_X_train_original_Y_Yhat : pandas.DataFrame\n"
    "    Training rows with their terminal node (\"Node_ID\"), target and fitted value.\n"
    "R2_CV_Avg : float or None\n"
    "    Cross-validated R\u00b2 of the chosen depth; None without cross-validation.\n"
    "regCV_R2_results, CV_mean_scores, CV_SE_mean_scores : arrays\n"
    "    Standard cross-validation: R\u00b2 by fold and candidate depth, and the mean error\n"
    "    score of each depth with its standard error.\n"
    "ProCV_R2_results, ProCV_R2_Final_results_byFold, depth_list_tested : arrays, list\n"
    "    Progressive cross-validation: R\u00b2 by fold and candidate depth, the winner's R\u00b2 by\n"
    "    fold, and the depths actually tried.\n"
    "CV_tot_minutes : float\n"
    "    Duration of depth selection, in minutes.\n"
    "max_depth, min_samples_split, depth_list, n_folds, scaling, truncGlobal, psi\n"
    "    Options that fit rewrites: the depth it chose (or 2 without cross-validation),\n"
    "    min_samples_split raised to 2p + 3, the candidate depths and fold count it\n"
    "    settled, the scaling it switched to for very few rows, and the global truncation\n"
    "    and mean blending that progressive cross-validation chose. A second fit of the same\n"
    "    object starts from these values; construct a new estimator to start afresh.\n"
    "SHAP_table, importance_local, feature_colors\n"
    "    Left by explain (the SHAP contributions) and by importance (per-row scores and\n"
    "    direction scores).";

// A key is the class and method joined by a dot, or the bare name for a function such as
// turbosolve. The match is exact and case-sensitive: "Lorix.__init__" is found, while "Lorix"
// alone is not. A class's attributes and example therefore have to be asked for under its
// __init__.
const std::map<std::string, Sections>& all_sections() {
    // A function-local static is built on the first call, and the language guarantees a single
    // initialisation even when threads arrive together. If a key were listed twice, the map would
    // keep just one of the entries and report nothing, so all the sections of a name belong in one
    // entry.
    static const std::map<std::string, Sections> all = {
        {"ZEZAVUvezizaru.__init__",
         {"", kEstimatorAttributes,
          ">>> import moltra\n"
          ">>> model = moltra.ZEZAVUvezizaru(max_depth=2, CV=\"none\").fit(X, y)\n"
          ">>> model.predict(X[:5])"}},
        {"ZEZAVUvezizaru.fit",
         {"self : ZEZAVUvezizaru\n"
          "    The fitted estimator. With verboseCV above 0 the training report is printed.",
          "", ">>> model = moltra.ZEZAVUvezizaru().fit(X, y, catvar=[2])"}},
        {"ZEZAVUvezizaru.predict",
         {"float or numpy.ndarray of shape (n_rows,)\n"
          "    A float for one row (and for any one-row input of a depth-0 model), an array of\n"
          "    floats for a table. A row that cannot be predicted (such as one with a missing\n"
          "    cell in a column that training saw complete) is NaN.",
          "", ">>> model.predict(X.iloc[:5])"}},
        {"ZEZAVUvezizaru.print_model",
         {"None\n"
          "    The model is printed: one line per split, and for each terminal node its row count\n"
          "    and mean target (\"[Leaf] n = 210 , Avg = 0.55\"), with its linear model when\n"
          "    coeffs asks for the coefficients.",
          "", ">>> model.print_model(coeffs=True)   # the linear model of every leaf"}},
        {"ZEZAVUvezizaru.show_leaf_coefficients",
         {"None\n"
          "    For each terminal node, a table of its coefficients with their standard errors,\n"
          "    t values, p-values and significance marks is printed.",
          "", ">>> model.show_leaf_coefficients(leaves=model.leafIDs[:1])"}},
        {"ZEZAVUvezizaru.plot_tree",
         {"IPython.display.Image or None\n"
          "    In a notebook (and indiv false) the drawing as an image to display; otherwise None,\n"
          "    after the drawing is shown on a figure of its own. The PNG file is written in either\n"
          "    case; Graphviz's dot program is needed.",
          "", ">>> model.plot_tree(filename=\"run1\")   # tree_plot_run1.png"}},
        {"ZEZAVUvezizaru.explain",
         {"None\n"
          "    The report is printed and its figures are saved (and shown).",
          "", ">>> model.explain(X.iloc[0], mode=\"summary\")"}},
        {"ZEZAVUvezizaru.compare",
         {"None\n"
          "    The report is printed and its charts are saved (and shown).",
          "", ">>> model.compare(X.iloc[0], X.iloc[1], mode=\"summary\")"}},
        {"ZEZAVUvezizaru.importance",
         {"pandas.DataFrame\n"
          "    The features with their relative importance (column \"Importance\", largest\n"
          "    first), signed by direction when show_direction is true, rounded to rnd. Only the\n"
          "    title is printed: print the returned table to see it.",
          "", ">>> table = model.importance(kind=\"direct\", plot=False)\n>>> print(table)"}},
        {"ZEZAVUvezizaru.varImpMarg",
         {"pandas.DataFrame\n"
          "    The features with their marginal importance scores, largest first.",
          "", ">>> print(model.varImpMarg(plot=False))"}},
        {"turbosolve",
         {"betas : numpy.ndarray\n"
          "    The coefficients, intercept first when fit_intercept is true.\n"
          "SSE : float\n"
          "    Sum of squared errors of the fit; returned, as (betas, SSE), only when SSE is\n"
          "    true.",
          "", ">>> betas, sse = moltra.turbosolve(X, y)"}},
        {"Lorix.__init__",
         {"",
          "coef_ : numpy.ndarray of shape (n_features,)\n"
          "    Coefficients, zero outside the selected columns.\n"
          "intercept_ : float\n"
          "    Intercept.\n"
          "theta_star_ : float\n"
          "    The relaxation weight chosen: 1 keeps the penalised coefficients, values near 0\n"
          "    give least squares on the selected columns.\n"
          "lambda_star_idx_ : int\n"
          "    Position of the chosen penalty on the path (largest penalty first).\n"
          "feature_names_in_ : numpy.ndarray of str\n"
          "    Column names of a data frame given to fit; absent for arrays.\n"
          "cv_n_folds : int\n"
          "    After fit, the number of folds used (at most half the rows); a second fit starts\n"
          "    from it.",
          ">>> model = moltra.Lorix().fit(X, y)\n>>> model.predict(X[:5])"}},
        {"Lorix.fit", {"self : Lorix\n    The fitted model.", "", ""}},
        {"Lorix.predict",
         {"numpy.ndarray of shape (n_rows,)\n    X @ coef_ + intercept_.", "", ""}},
        {"AdaptiveNetCV.__init__",
         {"",
          "coef_ : numpy.ndarray of shape (n_features,)\n"
          "    Coefficients in the units of the input columns.\n"
          "intercept_ : float\n"
          "    Intercept.\n"
          "gamma_ : float\n"
          "    The weight exponent used.\n"
          "weights_ : numpy.ndarray of shape (n_features,)\n"
          "    Column weights, 1 / |pilot coefficient| ** gamma_.\n"
          "stage1_ : sklearn.linear_model.RidgeCV\n"
          "    The ridge pilot.\n"
          "model_ : sklearn.linear_model.ElasticNetCV\n"
          "    The elastic net fitted on the weighted columns.\n"
          "n_features_in_ : int\n"
          "    Number of columns seen by fit.\n"
          "feature_names_in_ : numpy.ndarray of str\n"
          "    Column names of a data frame given to fit; absent for arrays.\n"
          "cv_n_folds : int\n"
          "    After fit, the number of folds used (at most half the rows).",
          ">>> model = moltra.AdaptiveNetCV().fit(X, y)\n>>> model.predict(X[:5])"}},
        {"AdaptiveNetCV.fit", {"self : AdaptiveNetCV\n    The fitted model.", "", ""}},
        {"AdaptiveNetCV.predict",
         {"numpy.ndarray of shape (n_rows,)\n    X @ coef_ + intercept_.", "", ""}},
        {"AdaLogitCV.__init__",
         {"",
          "classes_ : numpy.ndarray\n"
          "    The class labels, sorted.\n"
          "coef_ : numpy.ndarray of shape (1, n_features) or (n_classes, n_features)\n"
          "    Coefficients on the unweighted features.\n"
          "intercept_ : numpy.ndarray\n"
          "    Intercepts.\n"
          "gamma_ : float\n"
          "    The importance exponent used.\n"
          "weights_ : numpy.ndarray of shape (n_features,)\n"
          "    Feature weights.\n"
          "C_, l1_ratio_ : float\n"
          "    The inverse penalty and l1 ratio chosen (when the criterion chose them).\n"
          "Cs_ : list of float\n"
          "    The refined grid of C values of the second stage.\n"
          "stage1_ : sklearn.linear_model.LogisticRegressionCV\n"
          "    The pilot fit.\n"
          "model_ : sklearn.linear_model.LogisticRegression or LogisticRegressionCV\n"
          "    The final model, predicting from the unweighted features.\n"
          "n_features_in_ : int\n"
          "    Number of columns seen by fit.\n"
          "feature_names_in_ : numpy.ndarray of str\n"
          "    Column names of a data frame given to fit; absent for arrays.",
          ">>> clf = moltra.AdaLogitCV().fit(X, labels)\n>>> clf.predict_proba(X[:5])"}},
        {"AdaLogitCV.fit", {"self : AdaLogitCV\n    The fitted classifier.", "", ""}},
        {"FeatureImportance.__init__",
         {"", "",
          ">>> fi = moltra.FeatureImportance().fit(model.predict, X, None)\n"
          ">>> fi.direct_importance()"}},
        {"FeatureImportance.fit", {"self : FeatureImportance\n    The fitted engine.", "", ""}},
        {"FeatureImportance.direct_importance",
         {"numpy.ndarray of shape (n_features,)\n    One score per input column.", "", ""}},
        {"FeatureImportance.systemic_importance",
         {"numpy.ndarray of shape (n_features,)\n    One score per input column.", "", ""}},
    };
    // The map is static, so this reference and iterators into it stay valid after the call, and
    // doc_sections can read an entry without copying it.
    return all;
}

// Appends one section to `out`. For the heading "Returns" and the body "None" it adds
// "\nReturns\n-------\nNone\n". The text already in `out` is kept, so successive calls build up
// the docstring's tail.
void add(std::string& out, const char* heading, const char* text) {
    // `text` must not be null; the copy gives both the emptiness test and the concatenation a
    // std::string to work on.
    const std::string body(text);
    // Returning before the heading is written keeps a bare heading out of the docstring.
    // Lorix.fit, for example, has two empty texts and so yields a Returns section and nothing
    // else.
    if (body.empty()) return;
    // The rule is as long as the heading in bytes, which equals its characters for the ASCII
    // headings passed here: 7 dashes for Returns, 10 for Attributes, 8 for Examples. The newline
    // in front, after the one that closed the previous section, makes the blank line between
    // sections. A body that ended in a newline of its own would make that gap two lines.
    out += "\n" + std::string(heading) + "\n" + std::string(std::string(heading).size(), '-') +
           "\n" + body + "\n";
}

}  // namespace

// The result begins with a newline, so text placed before it has to end with one if a blank line
// is to separate them. For "FeatureImportance.__init__" the result holds the Examples section
// alone.
std::string doc_sections(const std::string& qualname) {
    const auto& all = all_sections();
    const auto found = all.find(qualname);
    // An unknown name is not an error: the empty result can be appended to a docstring without a
    // test.
    if (found == all.end()) return "";
    std::string out;
    // The order of these three calls is the order on the page, whatever the order of the fields in
    // Sections.
    add(out, "Returns", found->second.returns);
    add(out, "Attributes", found->second.attributes);
    add(out, "Examples", found->second.examples);
    return out;
}

}  // namespace moltra
