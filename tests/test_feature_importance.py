import datetime
import math

import numpy as np
import pandas as pd
import pytest

import moltra

FI = moltra.FeatureImportance
BETA = np.array([3.0, -1.0, 0.0, 0.5])


def linear(X):
    return np.asarray(X, dtype=float) @ BETA


@pytest.fixture
def X(rng):
    return rng.normal(size=(40, 4))


@pytest.fixture
def engine(X):
    return FI().fit(linear, X, None)


def cyclic(col):
    """Independent form of the rank shift by n // 2 (equal values kept in row order)."""
    col = np.asarray(col)
    n = len(col)
    order = np.argsort(col, kind="stable")
    ranks = np.empty(n, dtype=int)
    ranks[order] = np.arange(n)
    return col[order][(ranks + n // 2) % n]


class Recorder:
    """Prediction callable that records copies of what it was given."""

    def __init__(self, fn=linear):
        self.fn = fn
        self.calls = []

    def __call__(self, X):
        self.calls.append(np.array(X, copy=True))
        return self.fn(X)


# --------------------------------------------------------------------------- fit


def test_construction_stores_options_unchanged():
    e = FI(corr_method="kendall", target_class_index=0, verbose=True)
    assert (e.corr_method, e.target_class_index, e.verbose) == ("kendall", 0, True)
    assert e.seed == 123 and e.corr_tol_ == 0.0
    assert not hasattr(e, "Z_")


def test_fit_state_from_array(X):
    X_before = X.copy()
    e = FI()
    assert e.fit(linear, X, np.zeros(len(X))) is e
    assert e.p_orig == 4
    assert e.feature_names_ == ["x0", "x1", "x2", "x3"]
    assert e.feature_names_used_ == e.feature_names_
    np.testing.assert_array_equal(e.y_pred_orig_, linear(X))
    assert e.perm_optimal_ is True
    assert e.mask_used_.dtype == bool and e.mask_used_.all()
    np.testing.assert_array_equal(e.scores_direct_, np.zeros(4))
    assert e.scores_systemic_ is not e.scores_direct_
    assert e.local_importance_matrix is None and e.mu_ is None and e.corr_ is None
    assert e._standardized is False
    # The engine's matrices are its own.
    X[:] = 0.0
    np.testing.assert_array_equal(e.X_full_, X_before)
    np.testing.assert_array_equal(e.Z_, X_before)
    assert not np.shares_memory(e.X_full_, e.Z_)


def test_fit_keeps_data_frame_labels():
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3), columns=[0, 1, 2])
    e = FI().fit(lambda A: A.sum(axis=1), df, None)
    assert e.feature_names_ == [0, 1, 2]
    assert all(type(c) is int for c in e.feature_names_)


@pytest.mark.parametrize(
    "n, expected", [(5, [3, 4, 0, 1, 2]), (4, [2, 3, 0, 1]), (2, [1, 0]), (1, [0])]
)
def test_fixed_rotation_scheme(n, expected):
    e = FI().fit(lambda A: A[:, 0], np.arange(float(n)).reshape(n, 1), None, perm_optimal=False)
    np.testing.assert_array_equal(e.perm_optimal_, expected)


@pytest.mark.parametrize("flag", [1, "yes"])
def test_any_true_flag_selects_the_rank_shift(X, flag):
    assert FI().fit(linear, X, None, perm_optimal=flag).perm_optimal_ is True


def test_class_probability_column(X):
    proba = lambda A: np.column_stack([1 - A[:, 0], A[:, 0]])  # noqa: E731
    e = FI().fit(proba, X, None)
    np.testing.assert_array_equal(e.y_pred_orig_, X[:, 0])
    e.target_class_index = 0
    np.testing.assert_array_equal(e.predict_fn_(X), 1 - X[:, 0])
    assert FI(target_class_index=0).fit(proba, X, None).y_pred_orig_[0] == 1 - X[0, 0]
    with pytest.raises(IndexError):
        FI().fit(lambda A: A[:, :1], X, None)


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (np.zeros(()), ValueError, "X must be a table with one row per observation"),
        (np.zeros((2, 2, 2)), ValueError, "got an array of 3 dimensions."),
    ],
)
def test_fit_input_errors(bad, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        FI().fit(lambda A: A, bad, None)


def test_refit_replaces_state(X):
    e = FI().fit(linear, X, None)
    e.systemic_importance(tau=0.0)
    assert e._standardized and e.mu_ is not None
    e.fit(lambda A: A[:, 0], X[:10, :2], None)
    assert e.feature_names_ == ["x0", "x1"] and e.Z_.shape == (10, 2)
    assert e._standardized is False and e.mu_ is None and e.corr_ is None
    assert e.y_pred_orig_.shape == (10,)


# --------------------------------------------------------------------------- prescreen


def test_prescreen_marks_the_columns_the_model_uses(X):
    X = X.copy()
    X[:, 3] = 7.0  # constant: replacement changes nothing, whatever its weight
    rec = Recorder()
    mask = FI()._detect_used_features(rec, X)
    np.testing.assert_array_equal(mask, [True, True, False, False])
    # Baseline first, then one call per column with only that column set to row 0's value.
    assert len(rec.calls) == 5
    np.testing.assert_array_equal(rec.calls[0], X)
    for j in range(4):
        expected = X.copy()
        expected[:, j] = X[0, j]
        np.testing.assert_array_equal(rec.calls[j + 1], expected)


def test_prescreen_tolerance_is_strict():
    X = np.array([[0.0, 0.0], [1.0, 1.0]])
    f = lambda A: 0.25 * A[:, 0] + 1.0 * A[:, 1]  # noqa: E731
    np.testing.assert_array_equal(FI()._detect_used_features(f, X, tol=0.25), [False, True])
    np.testing.assert_array_equal(FI()._detect_used_features(f, X, tol=0.0), [True, True])


def test_prescreen_ignores_moves_to_nan_and_compares_every_class_column():
    X = np.array([[0.0, 0.0], [1.0, 2.0], [2.0, 4.0]])

    def nan_on_zero(A):
        out = A[:, 1].copy()
        out[A[:, 0] == 0] = np.nan
        return np.column_stack([out, A[:, 0] * 0.0])

    np.testing.assert_array_equal(FI()._detect_used_features(nan_on_zero, X), [False, True])
    second_class = lambda A: np.column_stack([np.zeros(len(A)), A[:, 0]])  # noqa: E731
    np.testing.assert_array_equal(FI()._detect_used_features(second_class, X), [True, False])


def test_prescreen_edge_shapes():
    rec = Recorder(lambda A: np.zeros(len(A)))
    mask = FI()._detect_used_features(rec, np.zeros((3, 0)))
    assert mask.shape == (0,) and len(rec.calls) == 1
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        FI()._detect_used_features(rec, np.zeros(3))
    with pytest.raises(IndexError):
        FI()._detect_used_features(lambda A: np.zeros(0), np.zeros((0, 2)))


def test_prescreen_on_integer_table_leaves_it_unchanged():
    X = np.array([[1, 5], [2, 5], [3, 5]])
    mask = FI()._detect_used_features(lambda A: A @ np.array([1.0, 1.0]), X)
    np.testing.assert_array_equal(mask, [True, False])
    np.testing.assert_array_equal(X, [[1, 5], [2, 5], [3, 5]])


def test_fit_with_prescreen_scores_only_used_columns(X):
    e = FI().fit(linear, X, None, prescreen=True)
    np.testing.assert_array_equal(e.mask_used_, [True, True, False, True])
    assert e.feature_names_used_ == ["x0", "x1", "x3"]
    np.testing.assert_array_equal(e.Z_, X[:, [0, 1, 3]])
    scores = e.direct_importance(normalize=False)
    assert scores.shape == (4,) and scores[2] == 0.0
    np.testing.assert_allclose(
        scores[[0, 1, 3]],
        [abs(b) * np.mean(np.abs(cyclic(X[:, c]) - X[:, c])) for b, c in zip(BETA[[0, 1, 3]], [0, 1, 3])],
    )
    assert e.local_importance_matrix.shape == (40, 3)


def test_no_used_feature():
    X = np.tile([1.0, 2.0], (5, 1))
    rec = Recorder(lambda A: A.sum(axis=1))
    e = FI().fit(rec, X, None, prescreen=True)
    assert e.Z_.shape == (5, 0) and e.feature_names_used_ == []
    calls = len(rec.calls)
    np.testing.assert_array_equal(e.direct_importance(), [0.0, 0.0])
    assert len(rec.calls) == calls
    assert e.colors_toPlot.shape == (0,) and e.local_importance_matrix.shape == (5, 0)
    assert not hasattr(e, "directions")
    e._compute_importances(False, "unknown")  # the metric is never examined


# --------------------------------------------------------------------------- rank shift


@pytest.mark.parametrize(
    "col, expected",
    [
        ([3.0, 8.0], [8.0, 3.0]),
        ([10, 40, 20, 50, 30], [30, 10, 40, 20, 50]),
        ([30, 10, 40, 20, 50], [50, 30, 10, 40, 20]),
        ([3, 1, 4, 1.5, 9, 2], [1, 3, 1.5, 4, 2, 9]),
        ([1, 3, 1.5, 4, 2, 9], [3, 1, 4, 1.5, 9, 2]),
        ([1, np.nan, 3, 2], [3, 2, 1, np.nan]),
        ([5, 5, 7, 9], [7, 9, 5, 5]),
        ([0, 1, 0, 0, 1, 0], [0, 0, 1, 1, 0, 0]),
        ([np.nan, np.nan, np.nan], [np.nan, np.nan, np.nan]),
        ([4.0, 4.0, 4.0], [4.0, 4.0, 4.0]),
        ([2.5], [2.5]),
        ([], []),
    ],
)
def test_cyclic_permutation(col, expected):
    arg = np.array(col)
    before = arg.copy()
    out = FI()._cyclic_permutation_column(arg)
    np.testing.assert_array_equal(out, np.array(expected))
    assert out.dtype == arg.dtype
    assert not np.shares_memory(out, arg)
    np.testing.assert_array_equal(arg, before)


def test_cyclic_permutation_accepts_lists_and_series():
    out = FI()._cyclic_permutation_column(pd.Series([10, 40, 20, 50, 30], index=list("abcde")))
    np.testing.assert_array_equal(out, [30, 10, 40, 20, 50])


def test_cyclic_permutation_nan_count_kept(rng):
    col = rng.normal(size=11)
    col[[1, 4, 8]] = np.nan
    out = FI()._cyclic_permutation_column(col)
    assert np.isnan(out).sum() == 3
    np.testing.assert_array_equal(np.sort(out[~np.isnan(out)]), np.sort(col[~np.isnan(col)]))


# --------------------------------------------------------------------------- scoring


def test_direct_importance_of_a_linear_model(engine, X):
    scores = engine.direct_importance(normalize=False)
    moved = np.array([np.mean(np.abs(cyclic(X[:, j]) - X[:, j])) for j in range(4)])
    np.testing.assert_allclose(scores, np.abs(BETA) * moved, rtol=1e-12)
    np.testing.assert_allclose(engine.scores_direct_, scores)
    # Ranking follows the weights; the unused feature scores 0.
    assert list(np.argsort(-scores)) == [0, 1, 3, 2] and scores[2] == 0.0
    normalized = engine.direct_importance()
    np.testing.assert_allclose(normalized, scores / scores.sum())
    np.testing.assert_array_equal(engine.directions, [1.0, -1.0, 0.0, 1.0])
    # Colour of a linear effect: the mean |change| of the prediction with its sign.
    np.testing.assert_allclose(engine.colors_toPlot, BETA * moved, rtol=1e-12)


def test_local_matrix_is_signed_per_row(engine, X):
    engine.direct_importance(metric="mse")
    L = engine.local_importance_matrix
    assert L.shape == (40, 4)
    dx = cyclic(X[:, 1]) - X[:, 1]
    dy = BETA[1] * dx
    np.testing.assert_allclose(L[:, 1], dy**2 * np.sign(dx * dy))
    assert (L[:, 1] <= 0).all() and (L[:, 0] >= 0).all() and (L[:, 2] == 0).all()


@pytest.mark.parametrize("metric", ["mae", "MSE", "Rmse"])
def test_metrics(engine, X, metric):
    raw = engine.direct_importance(metric=metric, normalize=False)
    dy = BETA[0] * (cyclic(X[:, 0]) - X[:, 0])
    expected = {
        "mae": np.mean(np.abs(dy)),
        "mse": np.mean(dy**2),
        "rmse": math.sqrt(np.mean(dy**2)),
    }[metric.lower()]
    assert raw[0] == pytest.approx(expected, rel=1e-12)
    # The local matrix holds squares for rmse as well as for mse.
    local = np.abs(dy) if metric == "mae" else dy**2
    np.testing.assert_allclose(engine.local_importance_matrix[:, 0], local)


def test_fixed_rotation_scoring(X):
    e = FI().fit(linear, X, None, perm_optimal=False)
    raw = e.direct_importance(normalize=False)
    n = len(X)
    rolled = X[(np.arange(n) - n // 2) % n]
    np.testing.assert_allclose(raw, np.abs(BETA) * np.mean(np.abs(rolled - X), axis=0))


def test_single_row_and_constant_column_score_zero():
    e = FI().fit(linear, np.array([[1.0, 2.0, 3.0, 4.0]]), None)
    np.testing.assert_array_equal(e.direct_importance(normalize=False), np.zeros(4))
    X = np.column_stack([np.arange(6.0), np.full(6, 2.0), np.zeros(6), np.zeros(6)])
    e = FI().fit(linear, X, None)
    e.direct_importance()
    assert e.colors_toPlot[1] == 0.0 and (e.local_importance_matrix[:, 1] == 0).all()


def test_return_local_false_keeps_the_previous_matrix(engine):
    engine.direct_importance(return_local=False)
    assert engine.local_importance_matrix is None
    engine.direct_importance()
    kept = engine.local_importance_matrix
    engine.direct_importance(metric="mse", return_local=False)
    assert engine.local_importance_matrix is kept


def test_nan_prediction_spreads_to_score_and_colour(X):
    def f(A):
        out = linear(A)
        out[A[:, 0] > 1.0] = np.nan
        return out

    e = FI().fit(f, X, None)
    raw = e.direct_importance(normalize=False)
    assert np.isnan(raw).all()
    assert np.isnan(e.colors_toPlot[0]) and np.isnan(e.directions[0])
    assert np.isnan(e.local_importance_matrix[X[:, 0] > 1.0]).all()


def test_missing_feature_value_counts_as_unmoved():
    # One row moves (0 -> 1); the other six are missing before or after the shift. The
    # active-row count is rounded up from 7 * (1 - 6/7), which gives 2, not 1.
    X = np.array([[0.0], [0.0], [0.0], [1.0], [np.nan], [np.nan], [np.nan]])
    e = FI().fit(lambda A: 2.0 * np.nan_to_num(A[:, 0]), X, None)
    raw = e.direct_importance(normalize=False)
    assert e.colors_toPlot[0] == pytest.approx(2.0 / (1 - 6 / 7) / 2)
    # Row 3 lost its value (1 -> missing) and its prediction fell by 2: the score sees it,
    # the colour does not, and its local entry is NaN.
    assert raw[0] == pytest.approx(4 / 7)
    L = e.local_importance_matrix[:, 0]
    assert L[0] == 2.0 and np.isnan(L[1:]).all()


@pytest.mark.parametrize("metric", ["max", "", "mean"])
def test_unknown_metric(engine, metric):
    with pytest.raises(ValueError, match=r"metric must be one of \{mae, mse, rmse\}"):
        engine.direct_importance(metric=metric)
    with pytest.raises(ValueError, match=r"metric must be one of"):
        engine.get_importance_dict(metric=metric)


def test_capitalised_metric_in_a_direct_pass(engine):
    with pytest.raises(ValueError, match="metric must be one of"):
        engine._compute_importances(False, "MAE")
    # The first feature was predicted and coloured before the error.
    assert engine.colors_toPlot[0] > 0 and (engine.colors_toPlot[1:] == 0).all()
    np.testing.assert_array_equal(engine.directions, [1.0, 0.0, 0.0, 0.0])
    assert (engine.local_importance_matrix == 0).all()


def test_passes_are_deterministic(engine):
    a = engine.direct_importance()
    b = engine.direct_importance()
    np.testing.assert_array_equal(a, b)


def test_predictor_of_wrong_length(X):
    e = FI().fit(linear, X, None)
    e.predict_fn_ = lambda A: np.zeros(3)
    with pytest.raises(ValueError):
        e.direct_importance()


def test_get_importance_dict(engine):
    d = engine.get_importance_dict()
    assert list(d) == ["x0", "x1", "x2", "x3"]
    np.testing.assert_allclose(list(d.values()), engine.direct_importance())
    s = engine.get_importance_dict(metric="MSE", systemic=True, tau=0.99)
    assert list(d) == list(s) and engine._tau_user_defined is True


# --------------------------------------------------------------------------- correlations


def frame(**cols):
    return pd.DataFrame(cols)


@pytest.mark.parametrize(
    "method, expected", [("spearman", math.sqrt(3) / 2), ("kendall", 2 / math.sqrt(6))]
)
def test_correlations_with_ties(method, expected):
    c = FI(corr_method=method)._compute_correlations(frame(a=[1.0, 1, 2], b=[1.0, 2, 3]))
    assert isinstance(c, np.ndarray) and c.shape == (2, 2) and c.dtype == np.float64
    assert c[0, 0] == 0.0 and c[1, 1] == 0.0
    assert c[0, 1] == pytest.approx(expected) and c[1, 0] == pytest.approx(expected)


def test_correlation_methods_on_monotone_data():
    x = np.arange(1.0, 8.0)
    df = frame(x=x, cube=x**3, neg=-x)
    for method in ("pearson", "spearman", "kendall"):
        c = FI(corr_method=method)._compute_correlations(df)
        assert c[0, 2] == pytest.approx(-1.0)
    assert FI(corr_method="spearman")._compute_correlations(df)[0, 1] == pytest.approx(1.0)
    assert FI(corr_method="pearson")._compute_correlations(df)[0, 1] < 0.99


def test_correlations_constant_column_callable_and_none():
    df = frame(a=[1.0, 2, 3, 4], b=[5.0, 5, 5, 5], c=[2.0, 1, 4, 3])
    c = FI()._compute_correlations(df)
    assert np.isnan(c[1, [0, 2]]).all() and c[1, 1] == 0.0 and not np.isnan(c[0, 2])
    calls = []
    c = FI(corr_method=lambda u, v: calls.append(1) or 0.25)._compute_correlations(df)
    assert c[0, 1] == 0.25 and len(calls) == 3
    assert FI(corr_method=None)._compute_correlations("not even a table") is None
    with pytest.raises(ValueError):
        FI(corr_method="Spearman")._compute_correlations(df)
    one = FI()._compute_correlations(frame(a=[1.0, 2.0]))
    np.testing.assert_array_equal(one, [[0.0]])


# --------------------------------------------------------------------------- systemic


@pytest.fixture
def twins(rng):
    """x1 is a noisy copy of x0; the model reads x0 and x2 only."""
    x0 = rng.normal(size=60)
    X = np.column_stack([x0, x0 + 0.05 * rng.normal(size=60), rng.normal(size=60)])
    return X, lambda A: 2.0 * A[:, 0] + A[:, 2]


def test_systemic_importance_carries_over_to_correlated_features(twins, capsys):
    X, f = twins
    e = FI(verbose=True).fit(f, X, None)
    direct = e.direct_importance(normalize=False)
    assert direct[1] == 0.0
    systemic = e.systemic_importance(normalize=False)
    out = capsys.readouterr().out
    assert out.startswith("Correlation tolerance τ = ") and out.endswith(" (quantile=0.95)\n")
    assert f"{e.corr_tol_:.4f}" in out
    assert e._has_active_propagation is True and e._standardized is True
    assert e.corr_masked_[0, 1] > 0.9 and e.corr_masked_[0, 2] == 0.0
    # Perturbing the twin now moves x0 with it, so the twin matters as much as x0 does.
    assert systemic[1] > 0.5 * systemic[0]
    np.testing.assert_allclose(e.scores_systemic_, systemic)
    # The standardization state.
    np.testing.assert_allclose(e.mu_, X.mean(axis=0))
    np.testing.assert_allclose(e.sigma_, X.std(axis=0))
    np.testing.assert_allclose(e.Z_, (X - X.mean(axis=0)) / X.std(axis=0))
    np.testing.assert_array_equal(np.diag(e.corr_), 0.0)
    np.testing.assert_allclose(e.corr_, e.corr_.T)


def test_systemic_with_a_missing_cell_keeps_it_one_cell(twins):
    X, f = twins
    X = X.copy()
    X[4, 2] = np.nan
    model = Recorder(lambda A: 2.0 * A[:, 0] + np.nan_to_num(A[:, 2]))
    e = FI().fit(model, X, None)
    model.calls.clear()
    scores = e.systemic_importance(tau=0.5, normalize=False)
    observed = ~np.isnan(X[:, 2])
    np.testing.assert_allclose(e.mu_, [X[:, 0].mean(), X[:, 1].mean(), X[observed, 2].mean()])
    np.testing.assert_allclose(e.sigma_[2], X[observed, 2].std())
    assert np.isnan(e.Z_).sum() == 1 and np.isnan(e.Z_[4, 2])
    # Every perturbed table still holds the one missing cell (moved or not), never a NaN column.
    assert [np.isnan(A).sum() for A in model.calls] == [1, 1, 1]
    assert np.isfinite(scores).all() and scores[0] > 0 and scores[2] > 0


def test_systemic_with_missing_cells_and_a_constant_column(twins):
    # Missing cells and a column without spread leave every other pair's correlation, and
    # with them τ and the propagation, in place.
    X, _ = twins
    X = np.column_stack([X, np.full(len(X), 3.0)])
    X[[2, 9], 0] = np.nan
    X[[5, 9, 20], 1] = np.nan
    seen = []

    def f(A):
        seen.append(A.copy())
        return 2.0 * np.nan_to_num(A[:, 0]) + A[:, 2]

    e = FI().fit(f, X, None)
    systemic = e.systemic_importance(normalize=False)
    assert np.isfinite(e.corr_tol_) and e._has_active_propagation is True
    assert e.corr_masked_[0, 1] > 0.9 and np.isnan(e.corr_[3, :3]).all()
    np.testing.assert_allclose(e.mu_, np.nanmean(X, axis=0))
    np.testing.assert_allclose(e.sigma_, np.where(np.nanstd(X, axis=0) > 0,
                                                  np.nanstd(X, axis=0), 1.0))
    np.testing.assert_array_equal(np.isnan(e.Z_), np.isnan(X))
    assert systemic[1] > 0.5 * systemic[0]
    # Permuting x0 (the fourth call from the end, one per used feature) moves its twin only
    # where the twin has a value and x0's displacement is known: no cell becomes missing.
    moved_x0 = seen[-4]
    np.testing.assert_array_equal(np.isnan(moved_x0[:, 1]), np.isnan(X[:, 1]))
    assert not np.allclose(moved_x0[:, 1], X[:, 1], equal_nan=True)


def test_systemic_without_correlation_above_tau_equals_direct(twins, capsys):
    X, f = twins
    e = FI(verbose=True).fit(f, X, None)
    systemic = e.systemic_importance(tau=1.5)
    assert capsys.readouterr().out == "User-defined correlation tolerance τ = 1.5000\n"
    assert e._tau_user_defined is True and e._has_active_propagation is False
    assert e._standardized is False
    np.testing.assert_array_equal(e.Z_, X)
    np.testing.assert_allclose(systemic, e.direct_importance())


def test_direct_after_systemic_reads_the_standardized_matrix(twins):
    X, f = twins
    e = FI().fit(f, X, None)
    before = e.direct_importance(normalize=False)
    e.systemic_importance()
    after = e.direct_importance(normalize=False)
    np.testing.assert_allclose(after, before, rtol=1e-9, atol=1e-12)


def test_user_tau_is_reused_until_it_changes(twins, capsys):
    X, f = twins
    e = FI(verbose=True).fit(f, X, None)
    e.systemic_importance(tau=0.5)
    e.systemic_importance(tau=0.5)
    assert capsys.readouterr().out.count("User-defined") == 1
    e.systemic_importance(tau=0.5, corr_quantile=0.9)
    assert capsys.readouterr().out.count("User-defined") == 1
    assert e.corr_quantile == 0.9 and isinstance(e.corr_quantile, float)


@pytest.mark.parametrize("q", [1.5, -0.1])
def test_corr_quantile_range(engine, q):
    with pytest.raises(ValueError, match=r"corr_quantile must be in \[0,1\]"):
        engine.systemic_importance(corr_quantile=q)


def test_systemic_needs_numeric_columns():
    X = np.array([["a", 1.0], ["b", 2.0], ["c", 3.0]], dtype=object)
    e = FI().fit(lambda A: np.zeros(len(A)), X, None)
    with pytest.raises(ValueError, match="Because SVI relies on correlations, all features"):
        e.systemic_importance()


def test_systemic_with_one_feature(capsys):
    X = np.arange(8.0).reshape(8, 1)
    e = FI(verbose=True).fit(lambda A: A[:, 0] ** 2, X, None)
    scores = e.systemic_importance(normalize=False)
    assert scores[0] > 0 and e._has_active_propagation is False
    assert "Correlation tolerance τ = nan" in capsys.readouterr().out


def test_systemic_without_correlation_method(twins):
    X, f = twins
    e = FI(corr_method=None).fit(f, X, None)
    np.testing.assert_allclose(e.systemic_importance(), e.direct_importance())
    assert e.corr_ is None


# --------------------------------------------------------------------------- heatmap


def test_heatmap_written_under_name_stamp(twins, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, f = twins
    e = FI().fit(f, X, None)
    e.systemic_importance(plot_heatmap=True, filename="run1")
    e.systemic_importance(plot_heatmap=True)
    today = datetime.date.today().strftime("%Y-%m-%d")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["Impact_Propagation_Heatmap_run1.png", f"Impact_Propagation_Heatmap_{today}.png"]
    )
    assert (tmp_path / "Impact_Propagation_Heatmap_run1.png").read_bytes()[:4] == b"\x89PNG"


def test_heatmap_shows_only_the_correlated_features(twins, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    X, f = twins
    e = FI().fit(f, X, None)
    seen = []

    def show(*a, **k):
        ax = plt.gcf().axes[0]
        image = ax.get_images()[0]
        seen.append(([t.get_text() for t in ax.get_xticklabels()], image.get_array(),
                     image.get_cmap().name, image.get_clim(), ax.texts))

    monkeypatch.setattr(plt, "show", show)
    e.systemic_importance(tau=0.5, plot_heatmap=True, filename="t")
    (labels, data, cmap, clim, texts), = seen
    assert labels == ["x0", "x1"] and cmap == "viridis" and clim == (0, 1) and len(texts) == 0
    np.testing.assert_allclose(data, e.corr_masked_[:2, :2])
    assert plt.get_fignums() == []


@pytest.mark.parametrize("name", ["a/b", "..", ".", "a\0b", "../up", "a\\b"])
def test_heatmap_filename_must_be_a_plain_name(twins, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    X, f = twins
    e = FI().fit(f, X, None)
    with pytest.raises(ValueError, match="filename must be a plain name"):
        e.systemic_importance(plot_heatmap=True, filename=name)
    assert list(tmp_path.iterdir()) == [] and list(tmp_path.parent.glob("Impact_Propagation_Heatmap_*")) == []
    assert not hasattr(e, "corr_masked_")


# --------------------------------------------------------------------------- end to end


def test_engine_on_the_estimator_predictor(rng):
    X = pd.DataFrame(rng.normal(size=(120, 3)), columns=["a", "b", "c"])
    y = 4 * X["a"] + np.where(X["b"] > 0, 1.0, 0.0) + 0.05 * rng.normal(size=120)
    model = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, y)
    e = FI().fit(model._predict2, X.values, y, prescreen=True)
    assert e.mask_used_[0]
    scores = e.direct_importance()
    assert scores[0] == scores.max() and scores.sum() == pytest.approx(1.0)
    assert e.directions[0] == 1.0
    np.testing.assert_array_equal(e.y_pred_orig_, model._predict2(X.values))
