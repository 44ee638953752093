/*
 * Fits an adaptive, weighted logistic regression in two cross-validated stages. A pilot fit gives
 * each feature an importance and picks a C, around which a second grid is built. The columns are
 * then scaled by a power of the importance and fitted again, with the exponent either given or
 * chosen by an information criterion. At the end the coefficients are converted to the original
 * column scale and written into the stored model, so the prediction methods can pass their input
 * straight to it. The order in the fit matters: the refined grid must be stored before any
 * second-stage model is made.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "module/validation.hpp"
#include "module/classes.hpp"
#include "solvers/adaptive_kernel.hpp"
#include "solvers/adaptive_support.hpp"

namespace moltra {

namespace {

using namespace pybind11::literals;

Criterion parse_criterion(py::handle c) {
    if (py::isinstance<py::str>(c)) {
        const std::string s = c.cast<std::string>();
        if (s == "bic") return Criterion::Bic;
        if (s == "hqic") return Criterion::Hqic;
        if (s == "aic") return Criterion::Aic;
        if (s == "aicc_mod") return Criterion::AiccMod;
        if (s == "unpenalized") return Criterion::Unpenalized;
    }
    throw py::value_error("Unknown selection criterion.");
}

// importance ** g scaled to unit root mean square over the features.
Eigen::VectorXd normalised_weights(const Eigen::VectorXd& importance, double g) {
    // Without a common scale, a different exponent would also change the effective penalty, since
    // larger weights let coefficients shrink, and the exponents could not be compared on the same
    // C grid. For importance (3, 4) and g = 1 the root mean square is sqrt(25 / 2) = 3.54, giving
    // weights of about (0.85, 1.13).
    Eigen::VectorXd w(importance.size());
    for (Eigen::Index j = 0; j < w.size(); ++j) {
        const double v = importance[j];
        w[j] = g == 0.5 ? std::sqrt(v) : g == 1.0 ? v : g == 2.0 ? v * v : std::pow(v, g);
    }
    const double rms = std::sqrt(w.squaredNorm() / static_cast<double>(w.size()));
    return w / rms;
}

py::object fit(py::object self, py::object X_in, py::object y_in) {
    py::tuple xy = G("check_X_y")(X_in, y_in, "accept_sparse"_a = false);
    // Takes the caller's X, because the validated array no longer carries column names.
    record_feature_names(self, X_in);
    py::object X = xy[0], y = xy[1];
    py::tuple shape = X.attr("shape");
    const auto n = shape[0].cast<py::ssize_t>();
    self.attr("n_features_in_") = shape[1];

    py::object cv = self.attr("cv");
    const bool cv_is_int = is_integral(cv);
    if (cv_is_int) {
        if (n < 4) {
            print_line("Less than 4 samples, default to 2 folds.");
            cv = py::int_(2);
        } else {
            // Keeps at least two samples per fold on average: 7 samples with cv = 5 give min(5, 3)
            // = 3 folds. A cv that is not an integer, such as a splitter, is used unchanged.
            cv = py_min(cv, py::int_(n / 2));
        }
        self.attr("cv") = cv;
    } else if (n < 4) {
        print_line("Warning: less than 4 samples supplied.");
    }

    py::object np = G("np");
    py::object classes = np.attr("unique")(y);
    self.attr("classes_") = classes;
    const auto n_classes = py::len(classes);

    const bool fast = py::bool_(self.attr("fast"));
    // gamma and Cs passed their declared checks when fit started.
    py::object gamma = self.attr("gamma");
    // A string gamma asks for the search over exponents; a number is used directly.
    const bool search = py::isinstance<py::str>(gamma);
    py::object Cs = self.attr("Cs");
    if (!fast && Cs.cast<long long>() < 2) {
        throw py::value_error(
            "Cs must be at least 2 when fast=False: the refined C grid is built from two "
            "neighbouring pilot values.");
    }

    // Values evenly spaced in the logarithm from 1e-4 to 1e3. The fast mode takes at most 7 of
    // them, so the default of 10 becomes 7.
    py::object custom_Cs =
        np.attr("logspace")(-4, 3, fast ? py_min(py::int_(7), Cs) : Cs);
    py::object LRCV = G("LogisticRegressionCV");
    py::object stage1 = LRCV(
        "l1_ratios"_a = self.attr("l1_ratios_pilot"), "Cs"_a = custom_Cs,
        "fit_intercept"_a = self.attr("fit_intercept"), "cv"_a = cv, "n_jobs"_a = self.attr("n_jobs"),
        "scoring"_a = self.attr("scoring"), "solver"_a = self.attr("solver"),
        "max_iter"_a = self.attr("max_iter"), "class_weight"_a = self.attr("class_weight"),
        "tol"_a = self.attr("tol"), "random_state"_a = 0, "use_legacy_attributes"_a = false);
    {
        // The braces limit the suppression to this one fit; it ends when `quiet` is destroyed.
        IgnoreConvergenceWarnings quiet;
        stage1.attr("fit")(X, y);
    }
    self.attr("stage1_") = stage1;

    // Importance of each feature: size of its pilot coefficient (summed over classes when
    // there are several rows), kept positive so every weight is finite.
    auto pilot_coef = CArray::ensure(stage1.attr("coef_"));
    // The features are the last axis, so the remaining size gives the number of coefficient rows.
    // With two classes only the first row is read; with more, the absolute values are summed: rows
    // (0.5, -1) and (-0.2, 0) give 0.7 and 1.
    const auto p = pilot_coef.shape(pilot_coef.ndim() - 1);
    const auto coef_rows = pilot_coef.size() / p;
    Eigen::VectorXd importance = Eigen::VectorXd::Zero(p);
    for (py::ssize_t r = 0; r < (n_classes < 3 ? 1 : coef_rows); ++r) {
        for (py::ssize_t j = 0; j < p; ++j) importance[j] += std::abs(pilot_coef.data()[r * p + j]);
    }
    // Even if the pilot drops every feature, the root mean square used as a divisor stays above
    // zero.
    importance.array() += 1e-07;

    const Eigen::VectorXd pilot_grid = to_vector(stage1.attr("Cs_"));
    const double c_opt = stage1.attr("C_").cast<double>();
    // Exact comparison of doubles works here because the pilot picks its C from this same grid.
    // The position is needed, not just the value, since refinement works from the neighbours.
    size_t idx = 0;
    while (idx < static_cast<size_t>(pilot_grid.size()) && pilot_grid[idx] != c_opt) ++idx;
    if (idx == static_cast<size_t>(pilot_grid.size())) {
        throw py::value_error("The pilot fit chose a C value outside its own grid.");
    }
    const std::vector<double> grid = refine_c_grid(
        std::vector<double>(pilot_grid.data(), pilot_grid.data() + pilot_grid.size()), idx, fast);
    py::list Cs_refined;
    for (double c : grid) Cs_refined.append(py::float_(c));
    self.attr("Cs_") = Cs_refined;

    // The fast mode lowers an integer cv to at most 3 folds for the second stage; a splitter keeps
    // its own folds.
    py::object cv_stage2 = (cv_is_int && fast) ? py_min(py::int_(3), cv) : cv;
    py::object tol = self.attr("tol"), max_iter = self.attr("max_iter");
    if (fast) {
        self.attr("C_") = py::float_(grid[0]);
        // These are upper limits, not replacements: a tol of 0.0001 stays, while a max_iter of 200
        // drops to 100.
        tol = py_min(py::float_(0.001), tol);
        max_iter = py_min(py::int_(100), max_iter);
    }

    // Builds an unfitted second-stage model. It reads `Cs_` when called and captures the locals by
    // reference, so the adjusted tol applies. The iteration limit is a parameter because the
    // fixed-gamma branch passes the configured one even in fast mode.
    auto make_cv_model = [&](py::object iterations) {
        return LRCV("l1_ratios"_a = self.attr("l1_ratios"), "Cs"_a = self.attr("Cs_"),
                    "fit_intercept"_a = self.attr("fit_intercept"), "cv"_a = cv_stage2,
                    "n_jobs"_a = self.attr("n_jobs"), "scoring"_a = self.attr("scoring"),
                    "solver"_a = self.attr("solver"), "max_iter"_a = iterations,
                    "class_weight"_a = self.attr("class_weight"), "tol"_a = tol,
                    "random_state"_a = 0, "use_legacy_attributes"_a = false);
    };
    auto Xd = CArray::ensure(X);

    py::object model, weights;
    if (search) {
        const bool log_loss_score =
            py::object(self.attr("scoring")).equal(py::str("neg_log_loss"));
        const double nd = static_cast<double>(n);
        // Starting at infinity means that only a finite or negative infinite criterion can win, as
        // NaN compares false.
        double best = std::numeric_limits<double>::infinity();
        py::object gamma_used, l1_ratio_used, c_used;
        Eigen::VectorXd best_weights;
        // The objects keep their Python types, so `gamma_` ends up as the float 0.5 or as the
        // integer 1 or 2.
        for (py::object g : {py::object(py::float_(0.5)), py::object(py::int_(1)),
                             py::object(py::int_(2))}) {
            const Eigen::VectorXd w = normalised_weights(importance, g.cast<double>());
            py::object m = make_cv_model(max_iter);
            {
                IgnoreConvergenceWarnings quiet;
                m.attr("fit")(weigh_columns(Xd, w, false), y);
            }
            const Criterion criterion = parse_criterion(self.attr("criterion"));
            auto scores = CArray::ensure(m.attr("scores_"));
            // The axes are fold, l1 ratio and C; the flat pointers passed on below rely on this
            // order.
            if (scores.ndim() != 3) throw py::value_error("unexpected layout of the fold scores");
            const auto folds = static_cast<size_t>(scores.shape(0));
            const auto n_l1 = static_cast<size_t>(scores.shape(1));
            const auto n_c = static_cast<size_t>(scores.shape(2));
            // The fast mode judges each exponent once, by its best mean fold score and the size of
            // its refitted model. Four nonzero coefficients give k = 5, the extra one being added
            // regardless of the intercept option. On a tie the earlier exponent stays.
            if (fast) {
                auto coef = CArray::ensure(m.attr("coef_"));
                const double score = best_mean_score(scores.data(), folds, n_l1, n_c);
                const double k = static_cast<double>(count_nonzero(coef.data(), coef.size()) + 1);
                const double crit = criterion_value(criterion, k, nd, score, log_loss_score);
                if (crit < best) {
                    best = crit;
                    gamma_used = g;
                    // This model is already refitted on all rows, so the fast mode needs no final
                    // fit.
                    model = m;
                    best_weights = w;
                }
            } else {
                auto paths = CArray::ensure(m.attr("coefs_paths_"));
                // Number of coefficients stored for one fold, l1 ratio and C. With 5 folds, 1
                // ratio and 10 values of C, a path array of 550 numbers gives 11.
                const auto per_pair = static_cast<size_t>(paths.size()) / (folds * n_l1 * n_c);
                GridChoice choice;
                {
                    // The scan gets only raw pointers and plain values, so it can run without the
                    // interpreter lock. `scores` and `paths` must outlive this block, since they
                    // own the memory behind those pointers.
                    py::gil_scoped_release nogil;
                    choice = scan_logit_grid(scores.data(), paths.data(), folds, n_l1, n_c,
                                             per_pair, nd, criterion, log_loss_score, best);
                }
                // The scan received the best criterion so far, so an improvement here beats the
                // earlier exponents too. The winning indices are turned back into values while
                // this exponent's model still exists.
                if (choice.improved) {
                    best = choice.criterion;
                    gamma_used = g;
                    l1_ratio_used = self.attr("l1_ratios")[py::int_(choice.l1_index)];
                    c_used = m.attr("Cs_")[py::int_(choice.c_index)];
                    best_weights = w;
                }
            }
        }
        // A default-constructed py::object holds a null pointer, which differs from None, so this
        // tests whether any exponent was accepted.
        if (!gamma_used) {
            throw py::value_error(
                "No weight exponent reached a finite selection criterion: every cross-validated "
                "score gave NaN or +inf (check the data and the scoring).");
        }
        self.attr("gamma_") = gamma_used;
        weights = new_array(best_weights.data(), {best_weights.size()});
        if (!fast) {
            self.attr("l1_ratio_") = l1_ratio_used;
            self.attr("C_") = c_used;
            // The slow mode scored coefficients from separate folds, so the chosen settings are
            // fitted once more on all rows. This uses a plain model, as nothing is left to select.
            model = G("LogisticRegression")(
                "C"_a = c_used, "l1_ratio"_a = l1_ratio_used,
                "fit_intercept"_a = self.attr("fit_intercept"), "solver"_a = self.attr("solver"),
                "max_iter"_a = self.attr("max_iter"), "class_weight"_a = self.attr("class_weight"),
                "tol"_a = tol, "random_state"_a = 0);
            model.attr("fit")(weigh_columns(Xd, best_weights, false), y);
        }
    } else {
        self.attr("gamma_") = gamma;
        // A fixed exponent uses the plain power of the importance, without the scaling to unit
        // root mean square. Convergence warnings are not silenced on this branch.
        weights = new_array(importance.data(), {importance.size()}).attr("__pow__")(gamma);
        model = make_cv_model(self.attr("max_iter"));
        model.attr("fit")(weigh_columns(Xd, to_vector(weights), false), y);
    }
    self.attr("weights_") = weights;
    self.attr("model_") = model;

    // Carry the coefficients back to the unweighted features and let the stored model
    // predict from raw inputs.
    py::object coef = weigh_columns(model.attr("coef_"), to_vector(weights), false);
    // Scaling columns leaves the intercept alone. A coefficient of 0.3 on a column weighted by 2
    // becomes 0.6, because 0.3 * (2x) = 0.6x.
    py::object intercept = model.attr("intercept_");
    self.attr("coef_") = coef;
    self.attr("intercept_") = intercept;
    // `model_` refers to this same object, so it predicts on raw columns from here on. Weighing
    // the input again before a prediction would apply the weights twice.
    model.attr("coef_") = coef;
    model.attr("intercept_") = intercept;
    return self;
}

// Presence of `model_` is the mark of a finished fit, since it is set only after the second stage
// has succeeded.
py::object fitted_model(py::handle self) {
    if (!py::hasattr(self, "model_")) {
        throw py::attribute_error("This AdaLogitCV instance is not fitted yet.");
    }
    return self.attr("model_");
}

}  // namespace

void define_ada_logit_cv(py::dict ns) {
    define_option_init(
        ns, "AdaLogitCV",
        {{"l1_ratios_pilot", py::make_tuple(0.99)},
         {"l1_ratios", py::make_tuple(0.5)},
         {"gamma", py::str("cv")},
         {"Cs", py::int_(10)},
         {"fit_intercept", py::bool_(true)},
         {"cv", py::int_(5)},
         {"criterion", py::str("bic")},
         {"scoring", py::str("neg_log_loss")},
         {"fast", py::bool_(false)},
         {"solver", py::str("saga")},
         {"max_iter", py::int_(200)},
         {"class_weight", py::none()},
         {"n_jobs", py::none()},
         {"tol", py::float_(0.0001)}});
    def_method(ns, "fit",
               [](py::object self, py::object X, py::object y) {
                   // Options are checked before the data, and all three checks come before the
                   // fit, which reads gamma and Cs without testing their types again.
                   check_options(self, "AdaLogitCV.__init__");
                   check_arguments("AdaLogitCV.fit", {{"X", X}, {"y", y}});
                   check_fit_rows(X, y, 2, "AdaLogitCV", true);
                   return fit(self, X, y);
               },
               documented("AdaLogitCV.fit"),
               py::arg("X"), py::arg("y"));
    // This and the following prediction methods share one path: get the stored model or raise,
    // check the rows, then delegate. No weights appear because the stored coefficients already
    // include them.
    def_method(
        ns, "predict",
        [](py::object self, py::object X) { return fitted_model(self).attr("predict")(checked_rows(self, X, true)); },
        method_doc("predict", "X"), py::arg("X"));
    def_method(
        ns, "predict_proba",
        [](py::object self, py::object X) { return fitted_model(self).attr("predict_proba")(checked_rows(self, X, true)); },
        method_doc("predict_proba", "X"), py::arg("X"));
    def_method(
        ns, "predict_log_proba",
        [](py::object self, py::object X) {
            return fitted_model(self).attr("predict_log_proba")(checked_rows(self, X, true));
        },
        method_doc("predict_log_proba", "X",
                   "Predict logarithm of probability estimates.\n\nReturns the log-probability "
                   "of each class for every row of X, columns in the order of classes_."),
        py::arg("X"));
    def_method(
        ns, "decision_function",
        [](py::object self, py::object X) {
            return fitted_model(self).attr("decision_function")(checked_rows(self, X, true));
        },
        method_doc("decision_function", "X",
                   "Predict confidence scores for samples.\n\nReturns the signed distance of "
                   "every row of X to the separating hyperplane, one column per class when "
                   "there are more than two."),
        py::arg("X"));
}

}  // namespace moltra
