import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import enet_path

from moltra import Lorix, turbosolve

TRUE_SUPPORT = [2, 7, 11]
TRUE_COEF = [3.0, -2.0, 1.5]


@pytest.fixture
def sparse_data(rng):
    """100 rows, 20 columns, 3 of them carrying a clear signal."""
    X = rng.normal(size=(100, 20))
    beta = np.zeros(20)
    beta[TRUE_SUPPORT] = TRUE_COEF
    y = X @ beta + 1.0 + 0.3 * rng.normal(size=100)
    return X, y, beta


# --- fitting -------------------------------------------------------------------------------


def test_recovers_sparse_truth(sparse_data):
    X, y, beta = sparse_data
    m = Lorix().fit(X, y)
    assert m.fit(X, y) is m
    assert list(np.flatnonzero(m.coef_)) == TRUE_SUPPORT
    np.testing.assert_allclose(m.coef_, beta, atol=0.15)
    assert m.intercept_ == pytest.approx(y.mean() - X.mean(axis=0) @ m.coef_)
    assert m.theta_star_ in list(m.theta_grid)
    assert (m.n_samples, m.n_features, m.n_thetas) == (100, 20, 11)
    np.testing.assert_allclose(m.predict(X[:5]), X[:5] @ m.coef_ + m.intercept_)


def test_relaxation_reduces_shrinkage(sparse_data):
    X, y, _ = sparse_data
    relaxed = Lorix().fit(X, y)
    plain = Lorix(relax=False).fit(X, y)
    assert plain.theta_star_ == 1.0 and plain.lambda_star_idx_ is None
    # the penalised fit pulls the true coefficients toward zero; the relaxed one undoes it
    Xc = X - X.mean(axis=0)
    ols = turbosolve(Xc[:, TRUE_SUPPORT], y - y.mean(), fit_intercept=False, SSE=False)
    assert np.abs(relaxed.coef_[TRUE_SUPPORT]).sum() > np.abs(plain.coef_[TRUE_SUPPORT]).sum()
    gap_relaxed = np.abs(relaxed.coef_[TRUE_SUPPORT] - ols).sum()
    gap_plain = np.abs(plain.coef_[TRUE_SUPPORT] - ols).sum()
    assert gap_relaxed < gap_plain
    if relaxed.theta_star_ == 1e-09:
        np.testing.assert_allclose(relaxed.coef_[TRUE_SUPPORT], ols, rtol=1e-6)


def test_one_standard_error_rule_is_no_less_sparse(rng):
    X = rng.normal(size=(60, 30))
    y = X[:, :6] @ np.array([2.0, 1.0, 0.5, 0.3, 0.2, 0.1]) + rng.normal(size=60)
    strict = Lorix(se_mult=0).fit(X, y)
    one_se = Lorix(se_mult=1).fit(X, y)
    assert one_se.lambda_star_idx_ <= strict.lambda_star_idx_
    assert np.count_nonzero(one_se.coef_) <= np.count_nonzero(strict.coef_)


def test_constant_target_gives_empty_model(rng):
    X = rng.normal(size=(30, 5))
    m = Lorix().fit(X, np.full(30, 4.0))
    np.testing.assert_array_equal(m.coef_, np.zeros(5))
    assert m.intercept_ == 4.0


def test_constant_column_gets_no_weight(rng):
    X = rng.normal(size=(40, 5))
    X[:, 2] = 7.0
    y = 2 * X[:, 0] + 0.1 * rng.normal(size=40)
    m = Lorix().fit(X, y)
    assert m.coef_[2] == 0.0
    assert m.coef_[0] == pytest.approx(2.0, abs=0.1)


def test_same_data_same_model(sparse_data):
    X, y, _ = sparse_data
    a, b = Lorix().fit(X, y), Lorix().fit(X, y)
    np.testing.assert_array_equal(a.coef_, b.coef_)
    assert (a.lambda_star_idx_, a.theta_star_) == (b.lambda_star_idx_, b.theta_star_)


@pytest.mark.parametrize("n, expected", [(3, 2), (6, 3), (9, 4), (10, 5), (50, 5)])
def test_fold_count_written_back(rng, n, expected):
    m = Lorix().fit(rng.normal(size=(n, 4)), rng.normal(size=n))
    assert m.cv_n_folds == expected
    assert m.get_params()["cv_n_folds"] == expected


def test_reduced_fold_count_carries_into_next_fit(rng):
    m = Lorix().fit(rng.normal(size=(6, 3)), rng.normal(size=6))
    m.fit(rng.normal(size=(100, 3)), rng.normal(size=100))
    assert m.cv_n_folds == 3


def test_theta_grid_narrow_data(sparse_data):
    X, y, _ = sparse_data
    m = Lorix().fit(X, y)
    expected = [1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.3999999999999999, 0.29999999999999993,
                0.19999999999999996, 0.09999999999999998, 1e-09]
    assert list(m.theta_grid) == expected
    assert (m.main_tol_, m.cv_tol_) == (0.0001, 0.001)


def test_theta_grid_wide_data(rng):
    X = rng.normal(size=(20, 400))
    y = 2 * X[:, 0] + 0.1 * rng.normal(size=20)
    m = Lorix().fit(X, y)
    theta_min = 0.5 * np.log(400) / np.sqrt(20)
    np.testing.assert_allclose(m.theta_grid, np.linspace(1.0, theta_min, 6))
    assert m.theta_grid[-1] == theta_min
    assert (m.main_tol_, m.cv_tol_) == (0.0001, 0.0001)
    assert 0 in np.flatnonzero(m.coef_)


def test_theta_grid_clipped_to_one(rng):
    X = rng.normal(size=(4, 100))
    m = Lorix().fit(X, X[:, 0])
    assert list(m.theta_grid) == [1.0] * 6
    assert m.theta_star_ == 1.0


@pytest.mark.parametrize("tol, main, cv", [(1e-3, 1e-4, 1e-3), (1e-6, 1e-6, 1e-6)])
def test_given_tolerance(sparse_data, tol, main, cv):
    X, y, _ = sparse_data
    m = Lorix(tol=tol).fit(X, y)
    assert (m.main_tol_, m.cv_tol_) == (main, cv)


def test_future_warnings_silenced_only_inside_the_fit(sparse_data):
    X, y, _ = sparse_data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        before = list(warnings.filters)
        Lorix().fit(X, y)
        assert warnings.filters == before


# --- solver choice -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, p, l1, solver",
    [
        (1000, 49, 0.95, "enet_path"),
        (300, 300, 0.35, "celer_path"),
        (300, 300, 0.3, "enet_path"),
        (400, 400, 0.95, "enet_path"),
        (95, 100, 0.95, "enet_path"),
        (40, 200, 0.95, "celer_path"),
        (500, 200, 0.95, "enet_path"),
    ],
)
def test_solver_choice(n, p, l1, solver):
    func, kwargs = Lorix(l1_ratio=l1)._get_solver(n, p)
    assert func.__name__ == solver
    expected = {"check_input": True} if solver == "enet_path" else {"pb": "lasso", "prune": 1}
    assert kwargs == expected


def test_solver_keywords_are_fresh():
    m = Lorix()
    m._get_solver(10, 5)[1]["check_input"] = False
    assert m._get_solver(10, 5)[1] == {"check_input": True}


@pytest.mark.parametrize("n, p, l1, model", [(300, 300, 0.35, "sklearn"), (300, 300, 0.5, "celer"),
                                             (100, 20, 0.95, "sklearn")])
def test_plain_branch_model_choice(monkeypatch, rng, n, p, l1, model):
    import moltra

    seen = []
    ns = moltra.__dict__
    for name in ("ScikitNetCV", "CelerNetCV"):
        real = ns[name]

        def spy(*args, _real=real, _name=name, **kwargs):
            seen.append((_name, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setitem(ns, name, spy)
    X = rng.normal(size=(n, p))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Lorix(l1_ratio=l1, relax=False, n_alphas=5).fit(X, X[:, 0] + rng.normal(size=n))
    name, kwargs = seen[0]
    assert name == {"sklearn": "ScikitNetCV", "celer": "CelerNetCV"}[model]
    assert kwargs["alphas"] == 50 and kwargs["fit_intercept"] is False
    assert kwargs["tol"] == 0.0001


# --- cross-validation choice ---------------------------------------------------------------


def make_cv_model(n_alphas=3, n_thetas=3, folds=2, se_mult=1):
    m = Lorix(n_alphas=n_alphas, se_mult=se_mult, cv_n_folds=folds)
    m.theta_grid = np.linspace(1.0, 0.0, n_thetas)
    m.n_thetas, m.n_features, m.cv_tol_ = n_thetas, 2, 0.001
    return m


def inject_scores(m, tables):
    """Makes every fold return its own score table."""
    it = iter(tables)
    m._compute_path_mse = lambda *args: np.asarray(next(it), dtype=float)


@pytest.mark.parametrize(
    "tables, se_mult, n, p, expected",
    [
        # minimum at (2, 1); se_mult 0 keeps exactly the minimum
        ([[[5, 5, 5], [3, 3, 3], [2, 1, 2]]] * 2, 0, 20, 2, (2, 0.5)),
        # the folds disagree, so one standard error admits path position 1
        ([[[9, 9, 9], [1.5, 1.2, 1.4], [1, 1, 1]], [[9, 9, 9], [1.5, 1.2, 1.4], [1.2, 1.2, 1.2]]],
         1, 20, 2, (1, 0.5)),
        # ties in the chosen row: most relaxation with more rows than columns ...
        ([[[4, 1, 1], [5, 5, 5], [5, 5, 5]]] * 2, 0, 20, 2, (0, 0.0)),
        # ... least relaxation with fewer rows than columns
        ([[[4, 1, 1], [5, 5, 5], [5, 5, 5]]] * 2, 0, 2, 20, (0, 0.5)),
        # a NaN cell is the minimum and is returned itself
        ([[[1, 1, 1], [1, np.nan, 1], [0, 0, 0]]] * 2, 1, 20, 2, (1, 0.5)),
    ],
)
def test_cv_choice(rng, tables, se_mult, n, p, expected):
    m = make_cv_model(se_mult=se_mult)
    inject_scores(m, tables)
    X = rng.normal(size=(n, p))
    idx, theta = m._perform_cv(X, rng.normal(size=n))
    assert (idx, theta) == expected


@pytest.mark.parametrize("TS", [True, False])
def test_fold_order(rng, TS):
    n = 20
    X = rng.normal(size=(n, 3))
    y = np.arange(n, dtype=float)
    tests = []
    m = make_cv_model(folds=4)
    m.TS = TS
    m.n_features = 3

    def record(X_train_c, y_train_c, X_test, y_test, *rest):
        tests.append(y_test.copy())
        return np.ones((3, 3))

    m._compute_path_mse = record
    m._perform_cv(X, y)
    assert len(tests) == 4
    if TS:
        # ordered: each test block follows the previous one
        flat = np.concatenate(tests)
        assert list(flat) == sorted(flat) and list(flat) == list(range(n - len(flat), n))
    else:
        assert sorted(np.concatenate(tests)) == list(range(n))
        assert any(list(t) != sorted(t) or t[0] != k * 5 for k, t in enumerate(tests))
        first = [list(t) for t in tests]
        tests.clear()
        m._perform_cv(X, y)
        assert [list(t) for t in tests] == first


@pytest.mark.parametrize("n, folds", [(4, 2), (13, 3), (20, 4), (101, 5), (1000, 5), (37, 10)])
def test_shuffled_folds_are_the_library_folds(rng, n, folds):
    from sklearn.model_selection import KFold

    X = rng.normal(size=(n, 3))
    y = np.arange(n, dtype=float)
    m = make_cv_model(folds=folds)
    m.n_features = 3
    seen = []

    def record(X_train_c, y_train_c, X_test, y_test, *rest):
        seen.append((np.round(y_train_c + rest[3]), y_test.copy()))  # rows, as y is arange
        return np.ones((3, 3))

    m._compute_path_mse = record
    m._perform_cv(X, y)
    expected = list(KFold(folds, shuffle=True, random_state=123).split(X))
    assert [list(t) for _, t in seen] == [list(test) for _, test in expected]
    assert [list(t) for t, _ in seen] == [list(train) for train, _ in expected]


# --- fold scoring --------------------------------------------------------------------------


@pytest.fixture
def fold(rng):
    X = rng.normal(size=(40, 6))
    y = X[:, 0] * 2 - X[:, 1] + 0.5 + 0.2 * rng.normal(size=40)
    Xtr, Xte, ytr, yte = X[:30], X[30:], y[:30], y[30:]
    mean, ymean = Xtr.mean(axis=0), ytr.mean()
    Xc = np.asfortranarray(Xtr - mean)
    return Xc, ytr - ymean, Xte, yte, mean, ymean


def scoring_model(n_alphas):
    m = Lorix(n_alphas=n_alphas)
    m.theta_grid = np.array([1.0, 0.5, 1e-09])
    m.n_thetas, m.n_features, m.cv_tol_ = 3, 6, 1e-8
    return m


def test_path_scores_match_relaxed_coefficients(fold):
    Xc, yc, Xte, yte, mean, ymean = fold
    alphas, coefs, _ = enet_path(Xc, yc, l1_ratio=0.95, n_alphas=8, eps=0.001)
    m = scoring_model(8)
    scores = m._compute_path_mse(Xc, yc, Xte, yte, coefs, alphas, mean, ymean)
    assert scores.shape == (8, 3)
    first_row = {}
    for i in range(8):
        beta = coefs[:, i]
        active = np.abs(beta) > 1e-9 * np.abs(beta).max() if beta.any() else np.zeros(6, bool)
        if not active.any():
            np.testing.assert_allclose(scores[i], np.mean((ymean - yte) ** 2))
            continue
        key = tuple(np.flatnonzero(active))
        if key in first_row:
            np.testing.assert_array_equal(scores[i], scores[first_row[key]])
            continue
        first_row[key] = i
        ols = turbosolve(Xc[:, active], yc, fit_intercept=False, SSE=False)
        assert np.array_equal(np.sign(ols), np.sign(beta[active]))
        for k, theta in enumerate(m.theta_grid):
            b = np.zeros(6)
            b[active] = theta * beta[active] + (1 - theta) * ols
            pred = Xte @ b + ymean - mean @ b
            assert scores[i, k] == pytest.approx(np.mean((yte - pred) ** 2), rel=1e-9)


def test_sign_unstable_set_is_scored_by_a_relaxed_subpath(fold):
    Xc, yc, Xte, yte, mean, ymean = fold
    coefs = np.zeros((6, 2))
    coefs[[0, 1], 0] = [1.0, 0.3]  # column 1 has the wrong sign against least squares
    alphas = np.array([0.2, 0.1])
    m = scoring_model(2)
    scores = m._compute_path_mse(Xc, yc, Xte, yte, coefs, alphas, mean, ymean)
    _, sub, _ = enet_path(Xc[:, :2], yc, l1_ratio=0.95, coef_init=coefs[[0, 1], 0].copy(),
                          alphas=m.theta_grid * 0.2, eps=0.001, tol=1e-8, check_input=True)
    for k in range(3):
        pred = Xte[:, :2] @ sub[:, k] + ymean - mean[:2] @ sub[:, k]
        assert scores[0, k] == pytest.approx(np.mean((yte - pred) ** 2), rel=1e-9)
    np.testing.assert_allclose(scores[1], np.mean((ymean - yte) ** 2))


def test_repeated_active_set_reuses_first_row(fold):
    Xc, yc, Xte, yte, mean, ymean = fold
    coefs = np.zeros((6, 3))
    coefs[[0, 1], 0] = [1.0, -0.5]
    coefs[[0, 1], 1] = [1.9, -0.9]  # same columns, other values
    coefs[[0, 1, 2], 2] = [1.9, -0.9, 0.01]
    m = scoring_model(3)
    scores = m._compute_path_mse(Xc, yc, Xte, yte, coefs, np.array([0.3, 0.2, 0.1]), mean, ymean)
    np.testing.assert_array_equal(scores[0], scores[1])
    assert not np.array_equal(scores[1], scores[2])


def test_at_least_as_many_columns_as_rows_scores_unrelaxed(fold):
    Xc, yc, Xte, yte, mean, ymean = fold
    coefs = np.full((6, 1), 0.1)
    m = scoring_model(1)
    scores = m._compute_path_mse(Xc[:5], yc[:5], Xte, yte, coefs, np.array([0.1]), mean, ymean)
    pred = Xte @ coefs[:, 0] + ymean - mean @ coefs[:, 0]
    np.testing.assert_allclose(scores[0], np.mean((pred - yte) ** 2))


def test_short_fold_path_is_padded(rng, monkeypatch):
    import moltra

    def short_path(X, y, **kwargs):
        alphas, coefs, gaps = enet_path(X, y, l1_ratio=0.95, n_alphas=3, eps=0.001)
        return alphas, coefs, gaps

    m = make_cv_model(n_alphas=6, folds=2)
    m.n_features = 3
    seen = []
    real = m._compute_path_mse

    def record(*args):
        seen.append((args[4].copy(), args[5].copy()))
        return real(*args)

    m._compute_path_mse = record
    m._get_solver = lambda n, p: (short_path, {})
    X = rng.normal(size=(20, 3))
    m._perform_cv(X, X[:, 0] + rng.normal(size=20))
    for coefs, alphas in seen:
        assert coefs.shape == (3, 6) and alphas.shape == (6,)
        np.testing.assert_array_equal(coefs[:, 3:], np.repeat(coefs[:, 2:3], 3, axis=1))
        np.testing.assert_array_equal(alphas[3:], [alphas[2]] * 3)


# --- parameters and errors -----------------------------------------------------------------


def test_params_round_trip():
    m = Lorix(l1_ratio=0.5, n_alphas=20, tol=1e-5, TS=True, verbose=0)
    params = m.get_params()
    assert params == {"l1_ratio": 0.5, "relax": True, "n_alphas": 20, "cv_n_folds": 5,
                      "se_mult": 1, "tol": 1e-5, "TS": True, "verbose": 0}
    assert m.set_params(se_mult=0, relax=False) is m
    assert (m.se_mult, m.relax) == (0, False)
    assert clone(m).get_params() == m.get_params()
    assert (m.coef_, m.intercept_, m.lambda_star_idx_, m.theta_star_) == (None,) * 4


@pytest.mark.parametrize(
    "X, y, match",
    [
        (np.ones((1, 3)), np.ones(1), r"^X has 1 row; Lorix .*at least 2 rows"),
        (np.empty((0, 2)), np.empty(0), r"^X has 0 rows; Lorix .*at least 2 rows"),
        (np.ones((10, 2, 1)), np.ones(10), "^X must be a table with one row per observation"),
        (np.ones((10, 2)), np.ones(9), "10"),
        (np.ones((10, 2)), np.r_[np.ones(9), np.nan], "NaN"),
    ],
)
def test_bad_input(X, y, match):
    with pytest.raises(ValueError, match=match):
        Lorix().fit(X, y)


def test_predict_before_fit():
    with pytest.raises(ValueError, match="not fitted"):
        Lorix().predict(np.ones((2, 2)))


def test_sign_unstable_final_fit_uses_relaxed_subpath(fold):
    Xc, yc, Xte, yte, mean, ymean = fold
    X = Xc + mean
    y = yc + ymean
    chosen = np.zeros((6, 2))
    chosen[[0, 1], 1] = [1.0, 0.3]  # column 1 disagrees in sign with least squares
    calls = []

    def path(design, target, **kwargs):
        calls.append(kwargs)
        if "alphas" in kwargs:
            return enet_path(design, target, **kwargs)
        return np.array([0.4, 0.2]), chosen, None

    m = Lorix()
    m._perform_cv = lambda X, y: (1, m.theta_grid[5])
    m._get_solver = lambda n, p: (path, {"check_input": True})
    m.fit(X, y)
    Xc_full = X - X.mean(axis=0)
    _, sub, _ = enet_path(Xc_full[:, :2], y - y.mean(), l1_ratio=0.95, coef_init=[1.0, 0.3],
                          alphas=m.theta_grid * 0.2, eps=0.001, tol=1e-4, check_input=True)
    np.testing.assert_allclose(m.coef_[:2], sub[:, 5])
    assert np.all(m.coef_[2:] == 0)
    np.testing.assert_allclose(calls[-1]["alphas"], m.theta_grid * 0.2)
    assert calls[-1]["tol"] == m.main_tol_


# --- paths solved directly against the library's path functions ----------------------------


def library_route(m):
    """The same model with every path computed by calling the library's path function."""
    chosen = m._get_solver

    def get_solver(n, p):
        func, kwargs = chosen(n, p)
        return (lambda *args, **kw: func(*args, **kw)), kwargs

    m._get_solver = get_solver
    return m


def differential_cases():
    from sklearn.datasets import load_diabetes

    X, y = load_diabetes(return_X_y=True)
    rng = np.random.default_rng(0)
    Xw = rng.normal(size=(20, 400))
    yw = Xw[:, :3] @ [2.0, -1.0, 0.5] + 0.1 * rng.normal(size=20)
    Xq = rng.normal(size=(60, 60))
    yq = Xq[:, :5].sum(axis=1) + rng.normal(size=60)
    Xs = rng.normal(size=(12, 20)) * np.logspace(-3, 3, 20)  # fewer rows than columns, p < 50
    ys = Xs[:, 0] * 1e-3 + Xs[:, 19] * 1e3 + rng.normal(size=12)
    return {
        "diabetes": (X, y, {}),
        "diabetes-se0": (X, y, {"se_mult": 0}),
        "diabetes-tol": (X, y, {"tol": 1e-6}),
        "diabetes-ts": (X, y, {"TS": True}),
        "diabetes-l1": (X, y, {"l1_ratio": 0.3, "n_alphas": 20}),
        "wide-20x400": (Xw, yw, {}),
        "square-celer": (Xq, yq, {"l1_ratio": 0.5}),
        "square-enet": (Xq, yq, {"l1_ratio": 0.2}),
        "rows-below-columns": (Xs, ys, {}),
    }


@pytest.mark.parametrize("case", list(differential_cases()))
def test_direct_paths_match_the_library(case):
    X, y, opts = differential_cases()[case]
    fits, draws = [], []
    for make in (lambda: Lorix(verbose=0, **opts), lambda: library_route(Lorix(verbose=0, **opts))):
        np.random.seed(7)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fits.append(make().fit(X, y))
        draws.append(np.random.random_sample())  # where the global stream was left
    direct, library = fits
    assert direct.lambda_star_idx_ == library.lambda_star_idx_
    assert direct.theta_star_ == library.theta_star_
    np.testing.assert_allclose(direct.coef_, library.coef_, rtol=0, atol=1e-12)
    assert direct.intercept_ == pytest.approx(library.intercept_, rel=0, abs=1e-12)
    assert draws[0] == draws[1]


def test_direct_paths_warn_as_the_library_does(rng):
    from sklearn.exceptions import ConvergenceWarning

    X = rng.normal(size=(40, 6))
    y = X[:, 0] + rng.normal(size=40)
    messages = []
    for m in (Lorix(tol=0.0, n_alphas=3), library_route(Lorix(tol=0.0, n_alphas=3))):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            m.fit(X, y)
        messages.append([str(w.message) for w in seen if w.category is ConvergenceWarning])
    assert messages[0] and messages[0] == messages[1]


@pytest.mark.parametrize("case", ["diabetes", "wide-20x400", "rows-below-columns"])
def test_direct_fold_paths_equal_the_library_paths(case):
    X, y, opts = differential_cases()[case]
    paths = []
    for m in (Lorix(verbose=0, **opts), library_route(Lorix(verbose=0, **opts))):
        seen = []
        real = m._compute_path_mse

        def record(*args, _seen=seen, _real=real):
            _seen.append((args[4].copy(), args[5].copy()))
            return _real(*args)

        m._compute_path_mse = record
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.fit(X, y)
        paths.append(seen)
    assert len(paths[0]) == len(paths[1]) > 0
    for (coefs, alphas), (ref_coefs, ref_alphas) in zip(*paths):
        np.testing.assert_array_equal(alphas, ref_alphas)
        np.testing.assert_array_equal(coefs, ref_coefs)


def test_frames_are_matched_by_name_and_every_option_is_a_parameter():
    import pandas as pd

    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(80, 3)), columns=["a", "b", "c"])
    y = 2 * X.a - X.b + 0.1 * rng.normal(size=80)
    m = Lorix().fit(X, y)
    assert list(m.feature_names_in_) == ["a", "b", "c"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = m.predict(X)
    with pytest.raises(ValueError, match="same order as they were in fit"):
        m.predict(X[["c", "a", "b"]])
    with pytest.warns(UserWarning, match="X does not have valid feature names, but Lorix"):
        np.testing.assert_array_equal(m.predict(X.to_numpy()), expected)
    assert not hasattr(Lorix().fit(X.to_numpy(), y), "feature_names_in_")
    copy = clone(Lorix(TS=True, verbose=0))
    assert copy.TS is True and copy.verbose == 0
    assert list(Lorix().get_params()) == ["l1_ratio", "relax", "n_alphas", "cv_n_folds",
                                          "se_mult", "tol", "TS", "verbose"]


@pytest.mark.parametrize("make, message", [
    (lambda: Lorix(l1_ratio=0), r"^l1_ratio must be a number above 0 and at most 1; got 0\."),
    (lambda: Lorix(cv_n_folds=1), r"^cv_n_folds must be a whole number of at least 2; got 1\."),
])
def test_documented_ranges_are_the_ones_that_fit(make, message):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 3))
    with pytest.raises(ValueError, match=message):
        make().fit(X, X[:, 0])


def celer_everywhere(m, library):
    """Every path of the fit (folds, full data, relaxed sub-paths) solved by celer; through the
    library's own function when `library` is set, else the route the module takes."""
    from moltra import celer_path as func
    call = (lambda *args, **kw: func(*args, **kw)) if library else func
    m._get_solver = lambda n, p: (call, {"pb": "lasso", "prune": 1})
    return m


@pytest.mark.parametrize("case", ["diabetes", "wide-20x400", "square-celer", "rows-below-columns"])
def test_direct_celer_paths_equal_the_library_paths(case):
    X, y, opts = differential_cases()[case]
    results = []
    for library in (False, True):
        m = celer_everywhere(Lorix(verbose=0, **opts), library)
        scores, real = [], m._compute_path_mse

        def record(*args, _scores=scores, _real=real):
            out = _real(*args)
            _scores.append((args[4].copy(), args[5].copy(), out.copy()))
            return out

        m._compute_path_mse = record
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.fit(X, y)
        results.append((m, scores))
    (direct, d_scores), (library, l_scores) = results
    assert direct.lambda_star_idx_ == library.lambda_star_idx_
    assert direct.theta_star_ == library.theta_star_
    np.testing.assert_array_equal(direct.coef_, library.coef_)
    assert direct.intercept_ == library.intercept_
    assert len(d_scores) == len(l_scores) > 0
    for got, ref in zip(d_scores, l_scores):
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(a, b)


def test_direct_celer_paths_warn_as_the_library_does(rng):
    from sklearn.exceptions import ConvergenceWarning

    X = rng.normal(size=(30, 60))
    y = X[:, 0] + rng.normal(size=30)
    messages = []
    for library in (False, True):
        m = celer_everywhere(Lorix(tol=0.0, n_alphas=3), library)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            m.fit(X, y)
        messages.append([str(w.message) for w in seen if w.category is ConvergenceWarning])
    assert messages[0] and messages[0] == messages[1]


@pytest.mark.parametrize("route", ["default solvers", "celer everywhere"])
def test_relaxed_subpaths_are_the_same_for_any_thread_count(route):
    # A near-square table: with the default solvers a fold's relaxed sub-paths go partly to
    # celer and partly to scikit-learn, in turn; with celer everywhere every fold has several
    # celer sub-paths to solve side by side. Tight tolerances leave convergence warnings to be
    # raised in order. The folds are scored by the fit itself (the folds'
    # sub-paths solved together) or one by one through the scoring method, which a wrapper
    # records; the model, the printed lines and the warnings are the same either way.
    import contextlib
    import io

    import threadpoolctl

    rng = np.random.default_rng(0)
    X = rng.normal(size=(70, 66))
    # Every column matters, for the default solvers' sub-paths to reach celer's sizes.
    informative = 66 if route == "default solvers" else 10
    y = X[:, :informative] @ rng.normal(size=informative) + rng.normal(size=70)
    opts = {"tol": 1e-6, "n_alphas": 20} if route == "default solvers" else {"tol": 1e-13, "n_alphas": 5}
    fits = {}
    for threads in (1, 3):
        for scored_by in ("fit", "method"):
            m = Lorix(verbose=0, **opts)
            if route == "celer everywhere":
                celer_everywhere(m, library=False)
            scores = []
            if scored_by == "method":
                real = m._compute_path_mse
                m._compute_path_mse = lambda *args, _real=real: scores.append(_real(*args)) or scores[-1]
            out = io.StringIO()
            with threadpoolctl.threadpool_limits(limits=threads, user_api="openmp"), \
                    warnings.catch_warnings(record=True) as seen, contextlib.redirect_stdout(out):
                warnings.simplefilter("always")
                m.fit(X, y)
            fits[threads, scored_by] = (m, scores, out.getvalue(), [str(w.message) for w in seen])
    ref, ref_scores, ref_out, ref_warnings = fits[1, "method"]
    assert len(ref_scores) == 5
    assert ref_warnings
    for key, (m, scores, out, seen) in fits.items():
        assert m.lambda_star_idx_ == ref.lambda_star_idx_, key
        assert m.theta_star_ == ref.theta_star_, key
        np.testing.assert_array_equal(m.coef_, ref.coef_)
        assert m.intercept_ == ref.intercept_, key
        assert out == ref_out and seen == ref_warnings, key
    for a, b in zip(fits[3, "method"][1], ref_scores, strict=True):
        np.testing.assert_array_equal(a, b)
