/*
 * Builds the explanation report for one profile and registers it, with a few helpers, as Python
 * methods. The registered lambda checks and converts the arguments; explain() then resolves the
 * options, predicts the profile, lets prepare() fill an ExplainContext and runs the report's
 * sections on it. The context is the state the sections share: later ones read what earlier ones
 * stored, so their order matters. The checks on the caller's input come before the first section,
 * so that a refused call leaves no half-printed report.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>

#include "core/helpers.hpp"
#include "core/model_report.hpp"
#include "core/preprocessing.hpp"
#include "explain/explain_context.hpp"
#include "module/classes.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"
#include "prediction/internal_predictions.hpp"
#include "prediction/predictable.hpp"

namespace moltra {

namespace {

// Raises a Python error when the content cannot be read as float64; supplied_number relies on that
// to recognise a value that is not a number.
py::object float_array(py::handle x) {
    return G("np").attr("asarray")(x, py::arg("dtype") = "float64");
}

// The computed prediction as one number: a one-row table or 2-D array is answered with a
// one-element array.
double single_prediction(py::handle prediction) {
    // Flattening makes a scalar, a one-element array and a one-row table look alike, so the length
    // is all that is left to check. Three rows give length 3 and the message "got 3 predictions".
    py::object flat = G("np").attr("ravel")(G("np").attr("asarray")(prediction));
    if (py::len(flat) != 1) {
        throw py::value_error("explain takes one profile; got " + std::to_string(py::len(flat)) +
                              " predictions");
    }
    return py::float_(flat[py::int_(0)]).cast<double>();
}

// A caller's value as one number: a number, a numeric text or a one-element array. Anything
// else is refused with "<what> supplied (<value>) is not a number.".
double supplied_number(py::handle value, const char* what) {
    // NumPy parses text as well: "12.5" becomes one element holding 12.5, while "abc" raises. None
    // stands for that failure, so that unreadable values and wrong lengths, such as [1, 2], end in
    // the same message and the Python error is not passed on.
    py::object flat;
    try {
        flat = G("np").attr("ravel")(float_array(value));
    } catch (py::error_already_set&) {
        flat = py::none();
    }
    if (flat.is_none() || py::len(flat) != 1) {
        throw py::value_error(std::string(what) + " supplied (" +
                              py::repr(value).cast<std::string>() + ") is not a number.");
    }
    return flat[py::int_(0)].cast<double>();
}

// The shortest decimal text that reads back as the same double (12.5, -2.8183238091173632).
std::string shortest_text(double x) { return py::repr(py::float_(x)).cast<std::string>(); }

// Derives the per-call fields from the model and the profile. ctx.self must be set already;
// inside, the names come before the categorical columns that look them up, and x_array before the
// encoding that takes it.
void prepare(ExplainContext& ctx, py::object x_original) {
    py::object np = G("np");
    py::object self = ctx.self;
    py::object values = x_original;
    if (py::hasattr(values, "to_numpy")) values = values.attr("to_numpy")();
    ctx.x_array = np.attr("ravel")(np.attr("asarray")(values));

    ctx.colnamesX = get_names(self.attr("colnamesX"));
    ctx.names = name_strings(ctx.colnamesX);
    ctx.p = py::int_(self.attr("p_root")).cast<long>();
    ctx.colnamesX_noInt = np.attr("array")(ctx.colnamesX);
    ctx.tree_depth = py::int_(self.attr("tree_depth")).cast<long>();

    py::object catvar = self.attr("catvar");
    ctx.has_catvar = !catvar.is_none();
    if (ctx.has_catvar) {
        // atleast_1d accepts a single position as well as a list. at() throws on a position
        // outside the names, and on a negative one too, since the cast turns it into a huge index.
        for (py::handle j : np.attr("atleast_1d")(catvar)) {
            const long ix = j.cast<long>();
            ctx.catvar.push_back(ix);
            ctx.cat_cols.push_back(ctx.names.at(static_cast<size_t>(ix)));
        }
    }

    // The tuple holds the encoded training matrix, the encoded profile and the training copy, in
    // that order. The first two may be tables, hence the to_numpy steps before the conversion to
    // floats.
    py::tuple enc = get_X_encoded(self, ctx.x_array);
    ctx.X_encoded = enc[0];
    if (py::hasattr(ctx.X_encoded, "to_numpy")) ctx.X_encoded = ctx.X_encoded.attr("to_numpy")();
    ctx.X_encoded = float_array(ctx.X_encoded);
    ctx.x_encoded = np.attr("ravel")(float_array(
        py::hasattr(enc[1], "to_numpy") ? enc[1].attr("to_numpy")() : py::object(enc[1])));
    ctx.X_train_copy = enc[2];
    // The sections index the profile from 0 to p - 1, so a different length has to end the call
    // here.
    if (py::len(ctx.x_encoded) != static_cast<size_t>(ctx.p)) {
        throw py::value_error("the profile holds " + std::to_string(py::len(ctx.x_encoded)) +
                              " values; the model has " + std::to_string(ctx.p) + " features");
    }

    // The training matrix decides the flag. When it is unset, the noNAs fields refer to the same
    // arrays as the encoded ones, not to copies, so a write through one name would show under the
    // other.
    py::object mask_NA = np.attr("isnan")(ctx.X_encoded);
    ctx.NAs_present = py::int_(mask_NA.attr("sum")()).cast<long>() > 0;
    if (ctx.NAs_present) {
        ctx.X_encoded_noNAs = fill_nas(self, ctx.X_encoded);
        ctx.x_encoded_noNAs = fill_nas(self, ctx.x_encoded);
    } else {
        ctx.X_encoded_noNAs = ctx.X_encoded;
        ctx.x_encoded_noNAs = ctx.x_encoded;
    }
}

void explain(py::object self, py::object x_original, py::object aim, py::object mode,
             double prop_explained, py::object min_diff, py::object pred, py::object actual,
             py::object filename, int rnd) {
    // Lives until the function returns or throws, so it spans the predict call below as well as
    // those made inside the sections.
    const InternalPredictions internal;
    ExplainContext ctx;
    ctx.self = self;
    ctx.aim = word_choice(aim, {"auto", "increase", "decrease"},
                          "aim must be one of {'auto', 'increase', 'decrease'}.");
    ctx.mode = word_choice(mode, {"summary", "report", "detailed"},
                           "mode must be one of {'summary', 'report', 'detailed'}.");
    // Checked before anything is predicted or written: the figures go to the working directory.
    if (!filename.is_none()) checked_stamp(filename);
    require_fitted_estimator(self);
    x_original = checked_profile(self, x_original, "x_original");
    require_notebook_libraries("explain");
    ctx.x_original = x_original;
    ctx.prop_explained = prop_explained;
    ctx.min_diff = min_diff;
    // Read before anything is printed, so that a value that is not one number ends the call
    // with no report begun.
    ctx.actual = actual.is_none() ? py::object(py::none())
                                  : py::object(py::float_(supplied_number(actual, "Actual value")));
    ctx.filename = filename;
    ctx.rnd = rnd;

    // The model's own prediction is the reference for the whole report; a value passed as pred is
    // only compared with it and does not replace it.
    const double computed = single_prediction(self.attr("predict")(x_original));
    prepare(ctx, x_original);
    // Has to follow prepare(), which fills both codings of the profile that are examined here.
    require_predictable(self, ctx.x_array, ctx.x_encoded, "the profile x_original");
    ctx.pred = computed;
    if (!pred.is_none()) {
        const double supplied = supplied_number(pred, "Prediction");
        // The comparison is exact, so a rounded value is refused: 12.35 does not pass for 12.3456.
        // Written as a negated equality, it also refuses NaN, which equals nothing.
        if (!(supplied == computed)) {
            throw py::value_error("Prediction supplied is " + shortest_text(supplied) +
                                  " but should be " + shortest_text(computed) + ".");
        }
    }
    // Needs the final ctx.pred. Sections that pass gaps through ctx.noise depend on it being set
    // before they run.
    ctx.noise = prediction_noise_floor(self, {ctx.pred});

    // Each section works on the same ctx. For example, explain_extreme_table reads the effects and
    // the present flags that explain_extreme_search stores, so moving a call can leave its reader
    // with default values.
    explain_header(ctx);
    explain_contributions(ctx);
    if (!ctx.skip_section1) explain_key_factors(ctx);
    explain_closest_profile(ctx);
    explain_decision_path(ctx);
    explain_leaf_factors(ctx);
    explain_leaf_narrative(ctx);
    explain_extreme_search(ctx);
    explain_extreme_table(ctx);
    explain_conclusion(ctx);
}

}  // namespace

// Adds the methods to the dictionary ns. The defaults given here are what Python callers get: with
// pred left at None no comparison takes place, and with filename at None no name stamp is checked.
void define_explain_methods(py::dict ns) {
    def_method(ns, "explain",
               [](py::object self, py::object x_original, py::object aim, py::object mode,
                  py::object prop_explained, py::object min_diff, py::object pred,
                  py::object actual, py::object filename, py::object rnd) {
                   check_arguments("ZEZAVUvezizaru.explain",
                                   {{"x_original", x_original},
                                    {"aim", aim},
                                    {"mode", mode},
                                    {"prop_explained", prop_explained},
                                    {"min_diff", min_diff},
                                    {"pred", pred},
                                    {"filename", filename},
                                    {"rnd", rnd}});
                   // Reached after check_arguments has accepted the values. prop_explained and rnd
                   // become C++ numbers here, while min_diff stays a Python object.
                   explain(self, x_original, aim, mode, number_value(prop_explained), min_diff,
                           pred, actual, filename, whole_value(rnd));
               },
               documented("ZEZAVUvezizaru.explain"),
               py::arg("x_original"), py::arg("aim") = "auto", py::arg("mode") = "report",
               py::arg("prop_explained") = 0.9, py::arg("min_diff") = 0,
               py::arg("pred") = py::none(), py::arg("actual") = py::none(),
               py::arg("filename") = py::none(), py::arg("rnd") = 2);

    def_method(
        ns, "_color_shap",
        // Any value is read through its text form (a number as str() writes it).
        [](py::object, py::object value, py::object aim) {
            return color_shap(py::str(value).cast<std::string>(),
                              py::str(aim).cast<std::string>());
        },
        method_doc("_color_shap", "value, aim='increase'",
                   "An effect's text with its sign and the mark of its direction for the aim."),
        py::arg("value"), py::arg("aim") = "increase");

    // v is declared as double, so pybind11 converts the argument or raises a TypeError before the
    // function body runs; values stays a Python object.
    def_method(
        ns, "_midrank_quantile",
        [](py::object, py::object values, double v) { return midrank_quantile(values, v); },
        method_doc("_midrank_quantile", "values, v",
                   "Level of v among the values: mean of the left and right empirical "
                   "distribution functions."),
        py::arg("values"), py::arg("v"));

    def_method(ns, "_plot_pred_contribution_pie", &plot_pred_contribution_pie,
               method_doc("_plot_pred_contribution_pie",
                          "features, shap_vals, perc_explained, filename=None, plot=True, "
                          "rest_slice=False",
                          "Save (and show) the pie of the factors' shares of a prediction; "
                          "rest_slice: the last wedge gathers the factors left out."),
               py::arg("features"), py::arg("shap_vals"), py::arg("perc_explained"),
               py::arg("filename") = py::none(), py::arg("plot") = true,
               py::arg("rest_slice") = false);

    // The keyword is shap_values here but shap_vals in the static pie, so calls by keyword cannot
    // be swapped between the two. This one also hands the figure object back, where the other
    // returns nothing.
    def_method(ns, "_plot_pred_contribution_pie_plotly", &plot_pred_contribution_pie_plotly,
               method_doc("_plot_pred_contribution_pie_plotly",
                          "features, shap_values, perc_explained, values=None, rest_slice=False",
                          "Interactive pie of the factors' shares of a prediction; rest_slice: "
                          "the last wedge gathers the factors left out."),
               py::arg("features"), py::arg("shap_values"), py::arg("perc_explained"),
               py::arg("values") = py::none(), py::arg("rest_slice") = false);
}

}  // namespace moltra
