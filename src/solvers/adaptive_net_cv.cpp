/*
 * Fits an elastic net on columns rescaled by the coefficients of a ridge pilot, and predicts with
 * the result. Fitting validates the input, runs the pilot, turns its coefficients into weights,
 * fits the net on the weighted columns and divides the net's coefficients by the weights to return
 * to the original scale. With gamma 'cv' this is repeated for four exponents and the lowest BIC
 * wins. State lives in attributes of the Python object, so prediction needs an earlier fit.
 */
#include "solvers/adaptive_net_cv.hpp"

#include <cmath>
#include <limits>

#include "core/helpers_kernel.hpp"
#include "module/validation.hpp"
#include "module/classes.hpp"
#include "solvers/adaptive_kernel.hpp"
#include "solvers/adaptive_support.hpp"

namespace moltra {

namespace {

using namespace pybind11::literals;

// The type test comes first because a number has no lower method.
bool is_cv_word(py::handle gamma) {
    return py::isinstance<py::str>(gamma) && gamma.attr("lower")().equal(py::str("cv"));
}

// 1 / |pilot coefficient| ** g, through NumPy so that a zero coefficient gives +inf with
// NumPy's own division warning.
py::object adaptive_weights(py::handle pilot_coef, py::handle g) {
    // A pilot coefficient of 0.25 with g = 0.5 gives a weight of 2. With g = 0 each weight is 1,
    // even for a zero coefficient, since NumPy takes 0 ** 0 as 1.
    py::object powered = G("np").attr("abs")(pilot_coef).attr("__pow__")(g);
    return powered.attr("__rtruediv__")(1.0);
}

// Learned values are stored under names ending in an underscore, and self is returned so that
// calls can be chained.
py::object fit(py::object self, py::object X_in, py::object y_in) {
    py::tuple xy = G("check_X_y")(X_in, y_in, "accept_sparse"_a = false);
    // Names are read from X_in, because check_X_y returns a plain array that no longer carries
    // them.
    record_feature_names(self, X_in);
    py::object X = xy[0], y = xy[1];
    py::tuple shape = X.attr("shape");
    const auto n = shape[0].cast<py::ssize_t>();
    self.attr("n_features_in_") = shape[1];

    py::object gamma = self.attr("gamma");
    const bool search = is_cv_word(gamma);
    // Other strings and non-real values are refused here, before the pilot is fitted. numbers.Real
    // also admits NumPy floats.
    if (!search && (py::isinstance<py::str>(gamma) ||
                    !py::isinstance(gamma, G("numbers").attr("Real")))) {
        throw py::value_error("gamma must be 'cv' (in any letter case) or a number, got " +
                              py::repr(gamma).cast<std::string>() + ".");
    }

    // At least two folds, and from four rows on at least two rows per fold: 7 rows with cv_n_folds
    // = 5 give min(5, 3) = 3 folds.
    py::object folds = n < 4 ? py::int_(2) : py_min(self.attr("cv_n_folds"), py::int_(n / 2));
    self.attr("cv_n_folds") = folds;
    // One splitter for the pilot and every elastic net, so they all see the same folds.
    py::object cv = py::bool_(self.attr("TS"))
                        ? G("TimeSeriesSplit")(folds)
                        : G("KFold")(folds, "shuffle"_a = true, "random_state"_a = kRandomSeed);

    // Ridge shrinks coefficients without setting them exactly to zero in general, so most features
    // get a finite weight and stay available to the net.
    py::object stage1 = G("RidgeCV")("alphas"_a = py::make_tuple(0.01, 0.1, 0.5, 1.0, 5.0, 10.0, 50.0, 100.0),
                                     "fit_intercept"_a = self.attr("fit_intercept"), "cv"_a = cv);
    stage1.attr("fit")(X, y);
    self.attr("stage1_") = stage1;
    py::object pilot_coef = stage1.attr("coef_");

    // One C-ordered double copy serves each exponent; weigh_columns writes its product to a new
    // array and leaves this one unchanged.
    auto Xd = CArray::ensure(X);
    // Each call builds a separate net, since the best one so far is kept in model while the next
    // is fitted. The shared splitter makes their errors comparable.
    auto make_net = [&]() {
        return G("ScikitNetCV")("l1_ratio"_a = self.attr("l1_ratio"), "eps"_a = self.attr("eps"),
                                "alphas"_a = self.attr("alphas"),
                                "fit_intercept"_a = self.attr("fit_intercept"),
                                "max_iter"_a = self.attr("max_iter"), "tol"_a = self.attr("tol"),
                                "cv"_a = cv, "precompute"_a = false);
    };

    // These start as null handles; model stays null until some exponent is accepted.
    py::object gamma_used, weights, model;
    if (search) {
        const double logn = std::log(static_cast<double>(n));
        double best_bic = std::numeric_limits<double>::infinity();
        // Exponent 0 is the plain elastic net. Equal criteria keep the earlier exponent, because
        // the comparison below is strict.
        for (py::object g : {py::object(py::int_(0)), py::object(py::float_(0.5)),
                             py::object(py::int_(1)), py::object(py::int_(2))}) {
            py::object w = adaptive_weights(pilot_coef, g);
            py::object m = make_net();
            // Column j becomes X_j / w_j, so a large weight makes a feature expensive to use and
            // an infinite one blanks it.
            m.attr("fit")(weigh_columns(Xd, to_vector(w), true), y);
            // The mse path ends with the folds axis; a list of l1 ratios only adds rows to it.
            auto path = CArray::ensure(m.attr("mse_path_"));
            auto coef = CArray::ensure(m.attr("coef_"));
            const auto n_folds = static_cast<size_t>(path.shape(path.ndim() - 1));
            const auto rows = static_cast<size_t>(path.size()) / n_folds;
            const double best_mse = min_fold_mean(path.data(), rows, n_folds);
            const double n_coefs = static_cast<double>(count_nonzero(coef.data(), coef.size()));
            // For n = 100, a mean squared error of 0.5 and 4 nonzero coefficients this is -69.3 +
            // 18.4 = -50.9. The intercept is not counted.
            const double bic = static_cast<double>(n) * std::log(best_mse) + logn * n_coefs;
            // NaN fails the comparison, so an exponent with an undefined error is never chosen.
            if (bic < best_bic) {
                best_bic = bic;
                gamma_used = g;
                model = m;
                weights = w;
            }
        }
        if (!model) {
            throw py::value_error(
                "No weight exponent reached a finite cross-validated criterion; the data "
                "probably hold missing or infinite values.");
        }
    } else {
        gamma_used = gamma;
        weights = adaptive_weights(pilot_coef, gamma);
        model = make_net();
        model.attr("fit")(weigh_columns(Xd, to_vector(weights), true), y);
    }
    self.attr("gamma_") = gamma_used;
    self.attr("weights_") = weights;
    self.attr("model_") = model;
    // Since (X_j / w_j) * b equals X_j * (b / w_j), the quotient applies to unweighted columns: b
    // = 3 with weight 2 becomes 1.5. An infinite weight gives 0, and the intercept is unaffected
    // by column scaling.
    self.attr("coef_") = model.attr("coef_").attr("__truediv__")(weights);
    self.attr("intercept_") = model.attr("intercept_");
    return self;
}

// Runs in the order fitted check, feature names and width, coefficient shape, product.
py::object predict(py::object self, py::object X_in) {
    G("check_is_fitted")(self);
    auto X = CArray::ensure(checked_rows(self, X_in, true));
    auto coef = CArray::ensure(self.attr("coef_"));
    const double intercept = self.attr("intercept_").cast<double>();
    // coef_ is an ordinary attribute that can be replaced after fitting, so its shape is tested
    // before raw pointers are mapped over it.
    if (coef.ndim() != 1 || X.shape(1) != coef.shape(0)) {
        throw py::value_error("X has " + std::to_string(X.shape(1)) + " columns but the model has " +
                              std::to_string(coef.size()) + " coefficients.");
    }
    const auto n = X.shape(0);
    Eigen::VectorXd out;
    {
        // The maps are built before the interpreter lock is released; the product then uses only
        // raw memory, which X and coef keep alive.
        ConstRowMap Xm(X.data(), n, X.shape(1));
        ConstVecMap cm(coef.data(), coef.shape(0));
        py::gil_scoped_release nogil;
        out = linear_predict(Xm, cm, intercept);
    }
    // The lock is held again here, as creating a NumPy array requires it.
    return new_array(out.data(), {n});
}

}  // namespace

// Goes through the Python class, so options and data meet the same checks as a call from Python.
// The interpreter lock must be held.
py::object fit_adaptive_net_cv(py::handle X, py::handle y, py::handle l1_ratio, py::handle gamma,
                               py::handle alphas, py::handle cv_n_folds, py::handle tol,
                               py::handle TS) {
    py::object model = G("AdaptiveNetCV")("l1_ratio"_a = l1_ratio, "gamma"_a = gamma,
                                          "alphas"_a = alphas, "cv_n_folds"_a = cv_n_folds,
                                          "tol"_a = tol, "TS"_a = TS);
    return model.attr("fit")(X, y);
}

void define_adaptive_net_cv(py::dict ns) {
    // The order of this list is the order of positional arguments, so moving an entry changes what
    // existing calls mean.
    define_option_init(ns, "AdaptiveNetCV",
                       {{"l1_ratio", py::float_(0.5)},
                        {"gamma", py::str("cv")},
                        {"alphas", py::int_(50)},
                        {"cv_n_folds", py::int_(5)},
                        {"eps", py::float_(0.001)},
                        {"fit_intercept", py::bool_(true)},
                        {"max_iter", py::int_(100)},
                        {"tol", py::float_(0.0001)},
                        {"TS", py::bool_(false)}});
    def_method(ns, "fit",
               [](py::object self, py::object X, py::object y) {
                   // Options are checked at fit time because the initialiser stores them
                   // unchanged, and they may be reassigned between construction and fit.
                   check_options(self, "AdaptiveNetCV.__init__");
                   // A whole number of penalties must be at least 1; a list may hold 0.
                   py::object alphas = self.attr("alphas");
                   // The type test guards the cast: a list skips the check, while 0 is refused.
                   if (is_integral(alphas) && alphas.cast<long long>() < 1) {
                       throw py::value_error(
                           "alphas must be a whole number of at least 1, or a list of "
                           "penalties of at least 0; got " +
                           py::repr(alphas).cast<std::string>() + ".");
                   }
                   check_arguments("AdaptiveNetCV.fit", {{"X", X}, {"y", y}});
                   check_fit_rows(X, y, 2, "AdaptiveNetCV (it cross-validates)", true);
                   return fit(self, X, y);
               },
               documented("AdaptiveNetCV.fit"),
               py::arg("X"), py::arg("y"));
    def_method(ns, "predict",
               [](py::object self, py::object X) {
                   check_arguments("AdaptiveNetCV.predict", {{"X", X}});
                   return predict(self, X);
               },
               documented("AdaptiveNetCV.predict"),
               py::arg("X"));
}

}  // namespace moltra
