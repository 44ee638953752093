import inspect
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_parameters_default_constructible
from sklearn.utils.validation import check_is_fitted

import moltra


@pytest.fixture(scope="module")
def sparse_regression():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(200, 10))
    beta = np.zeros(10)
    beta[[0, 3, 7]] = [3.0, -2.0, 1.5]
    y = X @ beta + 1.0 + 0.5 * rng.normal(size=200)
    return X, y, beta


@pytest.fixture(scope="module")
def fitted_net(sparse_regression):
    X, y, _ = sparse_regression
    return moltra.AdaptiveNetCV().fit(X, y)


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return train_test_split(X, y, random_state=0, stratify=y)


@pytest.fixture(scope="module")
def cancer_pipeline(cancer):
    Xtr, _, ytr, _ = cancer
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make_pipeline(StandardScaler(), moltra.AdaLogitCV()).fit(Xtr, ytr)


@pytest.fixture(scope="module")
def iris_fast():
    X, y = load_iris(return_X_y=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return moltra.AdaLogitCV(fast=True).fit(X, y), X, y


# ---------------------------------------------------------------- AdaptiveNetCV


def test_net_recovers_support_and_back_transforms(sparse_regression, fitted_net):
    X, y, beta = sparse_regression
    m = fitted_net
    assert set(np.flatnonzero(m.coef_)) == set(np.flatnonzero(beta))
    np.testing.assert_allclose(m.coef_[[0, 3, 7]], beta[[0, 3, 7]], atol=0.2)
    assert m.gamma_ in (0, 0.5, 1, 2)
    assert m.n_features_in_ == 10 and m.cv_n_folds == 5
    np.testing.assert_allclose(m.coef_, m.model_.coef_ / m.weights_)
    np.testing.assert_allclose(m.weights_, 1.0 / np.abs(m.stage1_.coef_) ** m.gamma_)
    pred = m.predict(X)
    assert pred.shape == (200,) and pred.dtype == np.float64
    np.testing.assert_allclose(pred, X @ m.coef_ + m.intercept_)
    np.testing.assert_allclose(pred, m.model_.predict(X / m.weights_), atol=1e-10)
    assert m.score(X, y) > 0.95


@pytest.mark.parametrize("n, requested, used", [(3, 5, 2), (5, 5, 2), (6, 5, 3), (7, 2, 2), (100, 5, 5)])
def test_net_fold_count_written_back(n, requested, used):
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, 2))
    y = X[:, 0] + 0.1 * rng.normal(size=n)
    m = moltra.AdaptiveNetCV(cv_n_folds=requested, gamma=1).fit(X, y)
    assert m.cv_n_folds == used
    assert m.get_params()["cv_n_folds"] == used


def test_net_second_fit_is_limited_by_stored_folds():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(100, 2))
    y = X[:, 0] + 0.1 * rng.normal(size=100)
    m = moltra.AdaptiveNetCV(gamma=1).fit(X[:6], y[:6])
    assert m.cv_n_folds == 3
    assert m.fit(X, y).cv_n_folds == 3


def test_net_zero_column_gets_exact_zero():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 3))
    X[:, 1] = 0.0
    y = 2 * X[:, 0] - X[:, 2] + 0.1 * rng.normal(size=60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        m = moltra.AdaptiveNetCV(gamma=1).fit(X, y)
    assert m.weights_[1] == np.inf
    assert m.coef_[1] == 0.0
    assert np.isfinite(m.predict(X)).all()
    m0 = moltra.AdaptiveNetCV(gamma=0).fit(X, y)
    assert m0.gamma_ == 0
    np.testing.assert_array_equal(m0.weights_, np.ones(3))


@pytest.mark.parametrize("gamma", ["CV", "Cv"])
def test_net_gamma_word_in_any_case_searches(sparse_regression, fitted_net, gamma):
    X, y, _ = sparse_regression
    m = moltra.AdaptiveNetCV(gamma=gamma).fit(X, y)
    assert m.gamma_ == fitted_net.gamma_
    np.testing.assert_allclose(m.coef_, fitted_net.coef_)


def test_net_time_series_folds(sparse_regression):
    X, y, _ = sparse_regression
    m = moltra.AdaptiveNetCV(TS=True, gamma=1).fit(X, y)
    assert type(m.model_.cv).__name__ == "TimeSeriesSplit"
    assert m.model_.cv is m.stage1_.cv


@pytest.mark.parametrize("gamma", ["abc", None, [1]])
def test_net_rejects_bad_gamma(sparse_regression, gamma):
    X, y, _ = sparse_regression
    with pytest.raises(ValueError, match="gamma must be 'cv'"):
        moltra.AdaptiveNetCV(gamma=gamma).fit(X, y)


def test_net_unfitted_predict_raises():
    m = moltra.AdaptiveNetCV()
    with pytest.raises(NotFittedError):
        m.predict(np.zeros((2, 2)))
    with pytest.raises(NotFittedError):
        check_is_fitted(m)


def test_net_predict_checks_column_count(fitted_net):
    with pytest.raises(ValueError,
                       match="X has 3 features, but AdaptiveNetCV is expecting 10 features"):
        fitted_net.predict(np.zeros((2, 3)))


def test_net_is_a_scikit_learn_estimator(sparse_regression, fitted_net):
    X, y, _ = sparse_regression
    sig = inspect.signature(moltra.AdaptiveNetCV)
    assert list(sig.parameters) == ["l1_ratio", "gamma", "alphas", "cv_n_folds", "eps",
                                    "fit_intercept", "max_iter", "tol", "TS"]
    m = moltra.AdaptiveNetCV(l1_ratio=0.9, gamma=1)
    assert repr(m) == "AdaptiveNetCV(gamma=1, l1_ratio=0.9)"
    assert m.set_params(alphas=20).alphas == 20
    check_is_fitted(fitted_net)
    for other in (clone(fitted_net).fit(X, y), pickle.loads(pickle.dumps(fitted_net))):
        np.testing.assert_allclose(other.predict(X), fitted_net.predict(X))
    scores = cross_val_score(make_pipeline(StandardScaler(), moltra.AdaptiveNetCV(gamma=1)), X, y, cv=3)
    assert scores.min() > 0.9


# ---------------------------------------------------------------- AdaLogitCV


def test_logit_breast_cancer(cancer, cancer_pipeline):
    _, Xte, _, yte = cancer
    m = cancer_pipeline[-1]
    assert cancer_pipeline.score(Xte, yte) > 0.9
    assert 0 < np.count_nonzero(m.coef_) < m.n_features_in_
    proba = cancer_pipeline.predict_proba(Xte)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(cancer_pipeline.predict_log_proba(Xte), np.log(proba))
    Z = cancer_pipeline[0].transform(Xte)
    np.testing.assert_allclose(m.decision_function(Z), Z @ m.coef_[0] + m.intercept_[0])
    np.testing.assert_array_equal(m.classes_, [0, 1])
    assert isinstance(m.model_, LogisticRegression) and not isinstance(m.model_, LogisticRegressionCV)
    assert m.gamma_ in (0.5, 1, 2)
    assert m.l1_ratio_ == 0.5 and m.C_ in m.Cs_
    np.testing.assert_allclose(np.sqrt(np.mean(m.weights_ ** 2)), 1.0)
    assert m.model_.coef_ is m.coef_


def test_logit_refined_grid_around_pilot(cancer_pipeline):
    m = cancer_pipeline[-1]
    pilot, c_opt = list(m.stage1_.Cs_), m.stage1_.C_
    idx = pilot.index(c_opt)
    grid = np.asarray(m.Cs_)
    assert np.all(np.diff(grid) > 0)
    if 0 < idx < len(pilot) - 1:
        assert c_opt not in m.Cs_
        assert grid.max() < pilot[idx + 1] and grid.min() == pilot[max(idx - 3, 0)]
        assert len(grid) == {1: 7, 2: 9}.get(idx, 11)
        np.testing.assert_allclose(grid[-1], c_opt ** 0.8 * pilot[idx + 1] ** 0.2)


def test_logit_fast_mode(cancer):
    Xtr, Xte, ytr, yte = cancer
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p = make_pipeline(StandardScaler(), moltra.AdaLogitCV(fast=True)).fit(Xtr, ytr)
    m = p[-1]
    assert p.score(Xte, yte) > 0.9
    assert isinstance(m.model_, LogisticRegressionCV)
    assert m.model_.scores_.shape[0] == 3  # at most 3 folds in the second stage
    assert m.cv == 5 and len(m.stage1_.Cs_) == 7
    assert m.Cs_ == [m.C_]
    pilot, c_opt = list(m.stage1_.Cs_), m.stage1_.C_
    idx = pilot.index(c_opt)
    expected = c_opt if idx == 0 else (pilot[idx - 1] + 2 * c_opt) / 3
    assert m.C_ == pytest.approx(expected)
    assert not hasattr(m, "l1_ratio_")


def test_logit_fixed_gamma_uses_raw_importance(iris_fast):
    _, X, y = iris_fast
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = moltra.AdaLogitCV(gamma=1, fast=True).fit(X, y)
    assert m.gamma_ == 1
    importance = np.abs(m.stage1_.coef_).sum(axis=0) + 1e-07
    np.testing.assert_allclose(m.weights_, importance)
    assert isinstance(m.model_, LogisticRegressionCV)


def test_logit_multiclass(iris_fast):
    m, X, y = iris_fast
    assert m.coef_.shape == (3, 4)
    np.testing.assert_array_equal(m.coef_, m.model_.coef_)
    np.testing.assert_allclose(m.predict_proba(X).sum(axis=1), 1.0)
    assert (m.predict(X) == y).mean() > 0.9


@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_log_proba", "decision_function"])
def test_logit_unfitted_raises_attribute_error(method):
    with pytest.raises(AttributeError, match="^This AdaLogitCV instance is not fitted yet.$"):
        getattr(moltra.AdaLogitCV(), method)(np.zeros((2, 2)))


@pytest.mark.parametrize(
    "options, message",
    [
        ({"Cs": 1}, "Cs must be at least 2 when fast=False"),
        ({"Cs": 2.5, "fast": True}, r"^Cs must be a whole number of at least 1; got 2\.5\.$"),
        ({"gamma": "abc", "fast": True}, r"^gamma must be 'cv' or a number; got 'abc'\.$"),
        ({"criterion": "BIC", "fast": True}, "^Unknown selection criterion.$"),
        # Brier scores are negative, so ln(s + 1e-12) is NaN for every candidate.
        ({"scoring": "neg_brier_score", "fast": True, "Cs": 3}, "No weight exponent reached a finite"),
    ],
)
def test_logit_rejects_bad_options(iris_fast, options, message):
    _, X, y = iris_fast
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=message):
            moltra.AdaLogitCV(**options).fit(X, y)


@pytest.mark.parametrize("criterion", ["bic", "hqic", "aic", "aicc_mod", "unpenalized"])
def test_logit_criteria(iris_fast, criterion):
    _, X, y = iris_fast
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = moltra.AdaLogitCV(fast=True, criterion=criterion, Cs=4).fit(X, y)
    assert m.gamma_ in (0.5, 1, 2)
    assert (m.predict(X) == y).mean() > 0.8


def test_logit_fold_count_and_notes(capsys):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(8, 2))
    y = np.array([0, 1] * 4)
    X[:, 0] += 2 * y
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = moltra.AdaLogitCV(fast=True, Cs=3).fit(X, y)
    assert m.cv == 4
    assert capsys.readouterr().out == ""
    small = moltra.AdaLogitCV(fast=True)
    with pytest.raises(ValueError):  # too few rows for the library's cross-validation
        small.fit(X[:3], y[:3])
    assert capsys.readouterr().out == "Less than 4 samples, default to 2 folds.\n"
    assert small.cv == 2


def test_logit_convergence_warnings_silenced_only_in_the_search(cancer):
    Xtr, _, ytr, _ = cancer
    X = StandardScaler().fit_transform(Xtr)

    def convergence_warnings(**options):
        before = list(warnings.filters)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            moltra.AdaLogitCV(fast=True, max_iter=5, **options).fit(X, ytr)
            assert warnings.filters[1:] == before  # the fit restored the filters it changed
        return [w for w in caught if w.category.__name__ == "ConvergenceWarning"]

    assert convergence_warnings() == []
    assert convergence_warnings(gamma=1)  # the fixed-exponent fit reports to the caller


@pytest.mark.parametrize("cls, changed, shown", [
    (moltra.AdaLogitCV, dict(l1_ratios=(0.3,)), "AdaLogitCV(l1_ratios=(0.3,))"),
    (moltra.AdaptiveNetCV, dict(gamma=2), "AdaptiveNetCV(gamma=2)"),
])
def test_default_options_are_the_signature_defaults(cls, changed, shown):
    # One-element tuple defaults included: scikit-learn reads them from __init__.
    assert repr(cls()) == cls.__name__ + "()"
    assert repr(cls(**changed)) == shown
    assert inspect.signature(cls.__init__).parameters.keys() - {"self"} == \
        inspect.signature(cls).parameters.keys()
    check_parameters_default_constructible(cls.__name__, cls())


def test_logit_is_a_scikit_learn_estimator(iris_fast):
    m, X, y = iris_fast
    sig = inspect.signature(moltra.AdaLogitCV)
    assert sig.parameters["l1_ratios_pilot"].default == (0.99,)
    assert list(sig.parameters)[-1] == "tol" and len(sig.parameters) == 14
    assert moltra.AdaLogitCV.predict_log_proba.__doc__.startswith("Predict logarithm of probability estimates.")
    assert moltra.AdaLogitCV.decision_function.__doc__.startswith("Predict confidence scores for samples.")
    assert not moltra.AdaLogitCV.predict.__doc__ and not moltra.AdaLogitCV.predict_proba.__doc__
    params = moltra.AdaLogitCV().get_params()
    assert params["l1_ratios"] == (0.5,) and params["cv"] == 5 and params["class_weight"] is None
    check_is_fitted(m)
    for other in (clone(m).fit(X, y), pickle.loads(pickle.dumps(m))):
        np.testing.assert_allclose(other.predict_proba(X), m.predict_proba(X))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scores = cross_val_score(make_pipeline(StandardScaler(), moltra.AdaLogitCV(fast=True, Cs=4)), X, y, cv=3)
    assert scores.min() > 0.85


@pytest.mark.parametrize("name", ["AdaptiveNetCV", "AdaLogitCV"])
def test_frames_are_checked_as_scikit_learn_checks_them_in_the_callers_words(name):
    import pandas as pd

    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(80, 4)), columns=list("abcd"))
    y = X.a - 2 * X.b + 0.1 * rng.normal(size=80)
    if name == "AdaLogitCV":
        make = lambda: moltra.AdaLogitCV(fast=True, Cs=3, cv=3)
        y = (y > 0).astype(int)
    else:
        make = moltra.AdaptiveNetCV
    m = make().fit(X, y)
    assert list(m.feature_names_in_) == list("abcd")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = m.predict(X)
    with pytest.raises(ValueError, match="same order as they were in fit"):
        m.predict(X[list("dcba")])
    with pytest.raises(ValueError, match=f"^X has 3 features, but {name} is expecting 4 "):
        m.predict(X.to_numpy()[:, :3])
    with pytest.warns(UserWarning, match=f"X does not have valid feature names, but {name} "):
        np.testing.assert_array_equal(m.predict(X.to_numpy()), expected)
    on_array = make().fit(X.to_numpy(), y)
    assert not hasattr(on_array, "feature_names_in_")
    with pytest.warns(UserWarning, match=f"^X has feature names, but {name} was fitted without"):
        on_array.predict(X)


@pytest.mark.parametrize("options, message", [
    ({"alphas": 0}, r"^alphas must be a whole number of at least 1, or a list of penalties of "
                    r"at least 0; got 0\.$"),
    ({"l1_ratio": 0}, r"^l1_ratio must be a number above 0 and at most 1; got 0\."),
    ({"cv_n_folds": 1}, r"^cv_n_folds must be a whole number of at least 2; got 1\."),
])
def test_net_refuses_what_it_cannot_fit_in_its_own_words(options, message):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 3))
    with pytest.raises(ValueError, match=message):
        moltra.AdaptiveNetCV(**options).fit(X, X[:, 0])
