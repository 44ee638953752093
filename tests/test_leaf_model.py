import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import moltra

AUTO_LIST = [3, -0.01, -0.5, -1, -1.5, -2, -2.5, -3, -4, -5, -6, -8, -10]


def make_est(**opts):
    est = moltra.ZEZAVUvezizaru(**opts)
    # What training leaves before any node is fitted.
    est.y_LB, est.y_UB = -np.inf, np.inf
    est.YLB_root0, est.YUB_root0 = -np.inf, np.inf
    est.notStationary = False
    return est


def penalties(T, ts):
    base, step = (1.03, 0.001) if ts else (1.02, 0.0001)
    return np.array([1.0] + [base + (j - 1) * step for j in range(1, T)])


def reference_trunc(est, cands, leaf, y, y_hat):
    """Brute-force choice of the multiplier and the unpenalised clipped errors."""
    ymin, ymax, syl, syh = leaf
    errs = []
    for t in cands:
        lb, ub = ymin - t * syl, ymax + t * syh
        if lb < ub:
            if est.truncGlobal:
                lo, hi = max(lb, est.YLB_root0, est.y_LB), min(ub, est.YUB_root0, est.y_UB)
            else:
                lo, hi = max(lb, est.y_LB), min(ub, est.y_UB)
            errs.append(float(np.sum((y - np.clip(y_hat, lo, hi)) ** 2)))
        else:
            errs.append(np.inf)
    errs = np.array(errs)
    return int(np.argmin(errs * penalties(len(cands), est.TS))), errs


@pytest.fixture
def outliers():
    """A node whose linear fit overshoots badly on a few extreme rows."""
    rng = np.random.default_rng(7)
    x = rng.uniform(0, 10, 80)
    y = 2 * x + rng.normal(0, 1, 80)
    y_hat = 2 * x + 0.3
    y_hat[:4] = [60.0, -45.0, 70.0, -30.0]  # wild extrapolations of the model
    q = np.median(y)
    leaf = (y.min(), y.max(), np.std(y[y <= q]), np.std(y[y > q]))
    return y, y_hat, leaf


# ---------------------------------------------------------------- truncation constant


@pytest.mark.parametrize("ts", [False, True])
@pytest.mark.parametrize("trunc_global", [False, True])
@pytest.mark.parametrize("user_bounds", [(-np.inf, np.inf), (1.0, 18.0)])
def test_trunc_picks_smallest_penalised_clipped_error(outliers, ts, trunc_global, user_bounds):
    y, y_hat, leaf = outliers
    est = make_est(TS=ts)
    est.truncGlobal = trunc_global
    est.YLB_root0, est.YUB_root0 = y.min() + 0.5, y.max() - 0.5
    est.y_LB, est.y_UB = user_bounds
    cands = AUTO_LIST
    sse_vec = np.zeros(len(cands))
    t = est._get_trunc(cands, np.array([0]), *leaf, y, y_hat, sse_vec)
    want, errs = reference_trunc(est, cands, leaf, y, y_hat)
    assert t == cands[want] and type(t) is type(cands[want])
    np.testing.assert_allclose(sse_vec, errs, rtol=1e-12)


def test_trunc_prefers_narrow_interval_for_outliers(outliers):
    y, y_hat, leaf = outliers
    est = make_est()
    t = est._get_trunc([3, 0, -0.5], [0], *leaf, y, y_hat, np.zeros(3))
    # The outlying fitted values are cut, so a tighter interval than the first wins.
    assert t in (0, -0.5)


def test_trunc_ties_keep_first_candidate():
    y = np.linspace(0, 10, 30)
    est = make_est()
    # A perfect fit: every candidate has error 0, so the penalised errors tie.
    assert est._get_trunc([2, 1, 5], [0], 0.0, 10.0, 1.0, 1.0, y, y.copy(), np.zeros(3)) == 2
    # Every own interval empty: all +inf, the first candidate is returned.
    sse_vec = np.zeros(2)
    assert est._get_trunc([-5, -6], [0], 0.0, 10.0, 1.0, 1.0, y, y, sse_vec) == -5
    assert np.all(np.isinf(sse_vec))


@pytest.mark.parametrize(
    "second, want",
    [(math.sqrt(1 / 1.02) * 0.999, "second"), (0.995, "first"), (1.0, "first")],
)
def test_trunc_later_candidate_must_win_after_penalty(second, want):
    # One fitted value at 10 over targets 0: candidate t clips it to t, error t^2.
    y = np.zeros(20)
    y_hat = np.zeros(20)
    y_hat[0] = 10.0
    est = make_est()
    t = est._get_trunc([1, second], [0], 0.0, 0.0, 1.0, 1.0, y, y_hat, np.zeros(2))
    assert t == (second if want == "second" else 1)


@pytest.mark.parametrize(
    "opts, attrs, n, cols, cands, want",
    [
        ({"TS": True}, {"notStationary": True}, 10, [0], AUTO_LIST, 999),  # few rows first
        ({"TS": True}, {"notStationary": True}, 30, [0], AUTO_LIST, 100),
        ({}, {}, 30, [], AUTO_LIST, 0.1),  # no active slope
        ({}, {}, 30, [0], [], 0.1),  # no candidate
        ({}, {}, 30, [0], [2.5], 2.5),  # single candidate, no search
        ({"min_samples_trunc": 5}, {}, 10, [0], [7], 7),
    ],
)
def test_trunc_fixed_answers(opts, attrs, n, cols, cands, want):
    est = make_est(**opts)
    for k, v in attrs.items():
        setattr(est, k, v)
    y = np.arange(n, dtype=float)
    t = est._get_trunc(cands, np.array(cols, dtype=int), 0.0, n - 1.0, 1.0, 1.0, y, y, None)
    assert t == want and type(t) is type(want)


# ---------------------------------------------------------------- clipping and bounds


def test_clipping_raises_to_lb_before_lowering_to_ub():
    y = np.linspace(0, 10, 25)
    est = make_est()
    # The user interval lies below the node's own one: LB above UB leaves every value at UB.
    est.y_LB, est.y_UB = -np.inf, -3.0
    sse_vec = np.zeros(2)
    t = est._get_trunc([1, 2], [0], 0.0, 10.0, 1.0, 1.0, y, y, sse_vec)
    assert t == 1
    np.testing.assert_allclose(sse_vec, np.sum((y + 3.0) ** 2))
    # Crossing user bounds: every truncated value ends at y_UB.
    est.y_LB, est.y_UB = 5.0, 4.0
    X = y[:, None]
    out = est._get_Y_hat_star(np.array([0.0, 1.0]), X, [1, 2], 0.0, 10.0, 1.0, 1.0, y, np.zeros(2))
    np.testing.assert_array_equal(out, np.full(25, 4.0))


def test_y_hat_star_fallback_halves_smallest_positive_candidate():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 2))
    y = X @ [1.0, -2.0] + 5.0
    leaf = (y.min(), y.max(), 0.5, 0.5)
    est = make_est()
    est.y_LB, est.y_UB = 7.0, 6.0  # node bounds always cross
    r = est._fit_leaf_model(40, 2, [3, -0.01, -0.5], X, y, *leaf, np.zeros(3))
    assert r[8] == 1.5
    assert (r[6], r[7]) == (7.0, 6.0)
    np.testing.assert_array_equal(r[3], np.full(40, 6.0))
    # No positive candidate: t* stays and the crossed bounds still clip to UB.
    r = est._fit_leaf_model(40, 2, [0, -0.5], X, y, *leaf, np.zeros(2))
    assert r[8] in (0, -0.5) and type(r[8]) is not float
    np.testing.assert_array_equal(r[3], np.full(40, 6.0))


def test_y_hat_star_intercept_only_and_global_range():
    est = make_est()
    y = np.linspace(0, 10, 30)
    out = est._get_Y_hat_star(np.array([42.0]), np.empty((30, 0)), AUTO_LIST, 0.0, 10.0, 1, 1, y, None)
    # t* 0.1 for no slope: the node's upper bound 10.1.
    np.testing.assert_allclose(out, np.full(30, 10.1))
    est.truncGlobal = True
    est.YLB_root0, est.YUB_root0 = 0.0, 9.0
    out = est._get_Y_hat_star(np.array([42.0]), np.empty((30, 0)), AUTO_LIST, 0.0, 10.0, 1, 1, y, None)
    np.testing.assert_allclose(out, np.full(30, 9.0))


# ---------------------------------------------------------------- leaf model fitting


@pytest.fixture
def node():
    rng = np.random.default_rng(11)
    n = 120
    X = rng.normal(size=(n, 5)) * [1, 3, 1, 2, 1] + [0, 10, 0, -4, 0]
    y = 3 * X[:, 0] - 1.5 * X[:, 1] + rng.normal(0, 0.5, n)
    return X, y


def leaf_summary(y):
    q = np.median(y)
    return (y.min(), y.max(), float(np.std(y[y <= q])), float(np.std(y[y > q])))


def test_learner_word_set_after_construction_is_read_in_any_letter_case(node):
    X, y = node
    nc = np.array([0, 1, 3])

    def fit(word):
        est = make_est()
        est.model_in_leaves = word
        Xs = est._scale_X(X).transform(X)[:, nc]
        return est._fit_leaf_model(len(y), 3, [3], Xs, y, *leaf_summary(y), None, None, nc, 1e-4)

    lorix, upper, other = fit("lorix"), fit("LoRiX"), fit("adaptive")
    np.testing.assert_array_equal(upper[0], lorix[0])
    assert not np.array_equal(other[0], lorix[0])


@pytest.mark.parametrize("model", ["lorix", "adaptive", "ada"])
def test_fit_leaf_model_results(node, model):
    X, y = node
    est = make_est(model_in_leaves=model)
    scaler = est._scale_X(X)
    nc = np.array([0, 1, 3])
    Xs = scaler.transform(X)[:, nc]
    leaf = leaf_summary(y)
    r = est._fit_leaf_model(len(y), 3, AUTO_LIST, Xs, y, *leaf, np.zeros(13), scaler, nc, 1e-4)
    betas, betas_orig, sse, y_star, nz, cols, lb, ub, t, keep = r
    assert len(r) == 10 and betas.shape == (4,) and betas_orig.shape == (4,)
    assert abs(betas[1]) > 1 and abs(betas[2]) > 1  # the signal columns
    active = np.flatnonzero(np.abs(betas[1:]) > 1e-9 * np.abs(betas[1:]).max())
    np.testing.assert_array_equal(cols, active)
    np.testing.assert_array_equal(nz, np.r_[0, active + 1])
    assert cols.dtype.kind == "i" and nz.dtype.kind == "i"
    assert t in AUTO_LIST and isinstance(keep, bool)
    np.testing.assert_allclose(y_star, np.clip(betas[0] + Xs @ betas[1:], lb, ub))
    assert sse == pytest.approx(np.sum((y - y_star) ** 2))
    # The unscaled model predicts the same on the raw columns.
    np.testing.assert_allclose(betas_orig[0] + X[:, nc] @ betas_orig[1:], betas[0] + Xs @ betas[1:])
    if model != "lorix":
        assert keep is True
    light = est._fit_leaf_model(len(y), 3, AUTO_LIST, Xs, y, *leaf, np.zeros(13), scaler, nc, 1e-4, True)
    assert len(light) == 3
    np.testing.assert_array_equal(light[0], betas)
    assert light[1:] == (lb, ub)


def test_fit_leaf_model_learner_matches_direct_fit(node):
    X, y = node
    est = make_est()
    r = est._fit_leaf_model(len(y), 5, AUTO_LIST, X, y, *leaf_summary(y), np.zeros(13), None, None, 1e-4)
    m = moltra.Lorix(l1_ratio=0.99, relax=True, n_alphas=50, cv_n_folds=5, se_mult=1, tol=1e-4).fit(X, y)
    np.testing.assert_allclose(r[0], np.r_[m.intercept_, m.coef_])
    assert r[9] == (m.theta_star_ >= 0.1)
    np.testing.assert_array_equal(r[1], r[0])  # no scaler: the same numbers


def test_fit_leaf_model_tiny_node():
    est = make_est()
    X = np.array([[1.0, 2.0], [3.0, 5.0]])
    r = est._fit_leaf_model(2, 2, AUTO_LIST, X, np.array([4.0, 6.0]), 4.0, 6.0, 0.0, 0.0)
    np.testing.assert_array_equal(r[0], [5.0, 0.0, 0.0])
    assert r[4].tolist() == [0] and r[5].size == 0 and r[5].dtype.kind == "i"
    assert r[8] == 999 and r[9] is True
    np.testing.assert_array_equal(r[3], [5.0, 5.0])


def test_adaptive_leaves_on_a_constant_target_fit_without_warnings(capsys):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    y = np.where(X[:, 0] < 0, 0.0, 2 * X[:, 0] + X[:, 1])  # one leaf holds only zeros
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = moltra.ZEZAVUvezizaru(model_in_leaves="en", max_depth=1, CV="none", verboseCV=0)
        m.fit(X, y)
    flat = m.root.left
    assert flat.ybar == 0.0 and flat.p_true == 0
    np.testing.assert_array_equal(flat.betas, np.zeros(4))
    assert m.predict(X[X[:, 0] < -1]).tolist() == [0.0] * int((X[:, 0] < -1).sum())
    est = make_est(model_in_leaves="en")
    r = est._fit_leaf_model(30, 3, AUTO_LIST, X[:30], np.full(30, 2.5), 2.5, 2.5, 0.0, 0.0,
                            np.zeros(13))
    np.testing.assert_array_equal(r[0], [2.5, 0.0, 0.0, 0.0])
    assert r[5].size == 0 and r[9] is True


class StubLorix:
    """Stands in for the learner to fix its relaxation weight and record its options."""

    theta = 1.0
    seen = []

    def __init__(self, **kw):
        StubLorix.seen.append(kw)

    def fit(self, X, y):
        self.intercept_ = 1.0
        self.coef_ = np.r_[2.0, np.zeros(X.shape[1] - 1)]
        self.theta_star_ = StubLorix.theta
        return self


class FixedLearner:
    """A learner that returns the slopes it was given, with a relaxation weight of 1."""

    slopes = None

    def __init__(self, **kw):
        pass

    def fit(self, X, y):
        self.intercept_, self.coef_, self.theta_star_ = 0.5, np.asarray(FixedLearner.slopes), 1.0
        return self


def sum_design(sum_first, dependent=True):
    """Columns a, b, their sum and c; the sum comes first or third."""
    rng = np.random.default_rng(4)
    a, b, c = rng.uniform(100, 900, (3, 60))
    total = a + b if dependent else rng.uniform(200, 1800, 60)
    return np.column_stack([total, a, b, c] if sum_first else [a, b, total, c])


@pytest.mark.parametrize("sum_first, learnt, expected", [
    # a, b, a+b, c: the sum repeats a and b and loses its slope to them.
    (False, [1001.0, 998.0, -1000.0, 0.5], [1.0, -2.0, 0.0, 0.5]),
    # a+b, a, b, c: the sum comes first and stays; b repeats it and a.
    (True, [-1000.0, 1001.0, 998.0, 0.5], [-2.0, 3.0, 0.0, 0.5]),
])
def test_leaf_drops_a_column_that_repeats_earlier_ones(monkeypatch, sum_first, learnt, expected):
    monkeypatch.setattr(moltra, "Lorix", FixedLearner)
    monkeypatch.setattr(FixedLearner, "slopes", learnt)
    X = sum_design(sum_first)
    y = X @ np.asarray(expected)
    est = make_est()
    r = est._fit_leaf_model(60, 4, [3], X, y, *leaf_summary(y), None, None, None, 1e-4)
    betas, cols = r[0], r[5]
    assert betas[3] == 0.0
    np.testing.assert_allclose(betas[1:], expected, atol=1e-3)
    np.testing.assert_array_equal(cols, [0, 1, 3])
    # The learner's predictions, to rounding.
    np.testing.assert_allclose(betas[0] + X @ betas[1:], 0.5 + X @ np.asarray(learnt),
                               rtol=0, atol=1e-8)
    np.testing.assert_allclose(r[1], betas)


def test_leaf_keeps_slopes_of_columns_that_do_not_repeat(monkeypatch):
    learnt = [1001.0, 998.0, -1000.0, 0.5]
    monkeypatch.setattr(moltra, "Lorix", FixedLearner)
    monkeypatch.setattr(FixedLearner, "slopes", learnt)
    X = sum_design(False, dependent=False)
    y = X[:, 0]
    r = make_est()._fit_leaf_model(60, 4, [3], X, y, *leaf_summary(y), None, None, None, 1e-4)
    np.testing.assert_array_equal(r[0], np.r_[0.5, learnt])
    np.testing.assert_array_equal(r[5], [0, 1, 2, 3])


def test_fit_with_a_column_that_sums_others_reports_sane_coefficients(capsys):
    rng = np.random.default_rng(3)
    n = 400
    u, v, w = rng.uniform(1000, 20000, (3, n))
    X = pd.DataFrame({"a": np.round(u, 2), "b": np.round(v, 2), "c": np.round(w, 2),
                      "total": np.round(u + v + w, 2), "e": rng.normal(size=n)})
    y = 0.3 * X.a + 2 * X.b + X.c + 500 * X.e + rng.normal(0, 300, n)
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
    coefs = m.betas_LM_orig
    assert coefs[4] == 0.0
    np.testing.assert_allclose(coefs[1:4], [0.3, 2.0, 1.0], atol=0.01)
    # The least-squares fit on the columns that remain, to well within the noise.
    A = np.column_stack([np.ones(n), X[["a", "b", "c", "e"]]])
    ls = A @ np.linalg.lstsq(A, y, rcond=None)[0]
    assert np.abs(m.predict(X) - ls).max() < 1.0
    capsys.readouterr()
    m.print_model()
    table = capsys.readouterr().out
    assert "total" not in table
    assert re.search(r"\nb +2\.00 ", table) and re.search(r"\nc +1\.00 ", table)
    m.explain(X.iloc[0], mode="summary")
    assert not re.search(r"\d[MB]\b", capsys.readouterr().out)


@pytest.mark.parametrize(
    "theta, keep", [(1.0, True), (0.1, True), (0.09999999999999998, False), (0.0, False)]
)
def test_keep_en_follows_relaxation_weight(monkeypatch, theta, keep):
    monkeypatch.setattr(moltra, "Lorix", StubLorix)
    monkeypatch.setattr(StubLorix, "theta", theta)
    est = make_est(seEN=2)
    X = np.random.default_rng(0).normal(size=(12, 2))
    y = X[:, 0]
    r = est._fit_leaf_model(12, 2, [3], X, y, y.min(), y.max(), 0.1, 0.1, None, None, None, 0.01)
    assert r[9] is keep


def test_lorix_options_depend_on_node_size(monkeypatch):
    monkeypatch.setattr(moltra, "Lorix", StubLorix)
    StubLorix.seen.clear()
    est = make_est(seEN=2, l1_ratio=0.7, relax=False, n_alphas=20, n_foldsEN=4, TS=True)
    X = np.random.default_rng(0).normal(size=(12, 2))
    for n in (9, 10):
        est._fit_leaf_model(n, 2, [3], X[:n], X[:n, 0], 0.0, 1.0, 0.1, 0.1, None, None, None, 0.003)
    assert [kw["se_mult"] for kw in StubLorix.seen] == [0, 2]
    assert StubLorix.seen[0] == dict(
        l1_ratio=0.7, relax=False, n_alphas=20, cv_n_folds=4, se_mult=0, tol=0.003, TS=True
    )


# ---------------------------------------------------------------- description-length pruning


def mdl(n, k, s):
    sq = math.sqrt(n)
    return n * math.log(max(s, 1e-12) / n) + 2.0 * k * ((sq - 1) / sq) + 2.0 * math.log(k) * (1 / sq)


def reference_pruning(est, cols, betas, y_hat, sse, n, X, y, cands, leaf):
    """The elimination written out with the public solver and the truncation method."""
    active = list(cols)
    cur = np.r_[betas[0], betas[np.array(active) + 1]]
    crit = mdl(n, len(active) + 1, sse)
    while len(active) > 1:
        w = int(np.argmin(np.abs(cur[1:])))
        cand = active[:w] + active[w + 1:]
        cb = moltra.turbosolve(X[:, cand], y, SSE=False)
        yh = est._get_Y_hat_star(cb, X[:, cand], cands, *leaf, y, np.zeros(len(cands)))
        s = float(np.sum((y - yh) ** 2))
        c = mdl(n, len(cand) + 1, s)
        if c > crit:
            break
        active, cur, y_hat, sse, crit = cand, cb, yh, s, c
    return active, cur, y_hat, sse


@pytest.fixture
def noisy_node():
    rng = np.random.default_rng(7)
    n = 100
    X = rng.normal(size=(n, 6))
    y = 4 * X[:, 1] - 3 * X[:, 4] + rng.normal(0, 1, n)
    return X, y


def test_pruning_drops_noise_and_keeps_signal(noisy_node):
    X, y = noisy_node
    n = len(y)
    est = make_est()
    leaf = leaf_summary(y)
    betas = moltra.turbosolve(X, y, SSE=False)
    cols = np.arange(6)
    y_hat = est._get_Y_hat_star(betas, X, AUTO_LIST, *leaf, y, np.zeros(13))
    sse = float(np.sum((y - y_hat) ** 2))
    sst = float(np.sum((y - y.mean()) ** 2))
    scaler = est._scale_X(X)
    out = est.MDL_coef_pruning(cols, betas, betas, y_hat, sse, n, 6, X, y, AUTO_LIST, *leaf,
                               np.zeros(13), scaler, np.arange(6), sst)
    kept_betas, kept_orig, p_true, kept_yhat, kept_sse, ssr = out
    assert p_true == 2
    assert np.flatnonzero(kept_betas[1:]).tolist() == [1, 4]
    np.testing.assert_array_equal(kept_orig, est._unscale_betas(kept_betas[0], kept_betas[1:], 6, scaler, np.arange(6)))
    assert ssr == pytest.approx(sst - kept_sse)
    # Same steps as the public solver and truncation would take.
    active, cur, ref_yhat, ref_sse = reference_pruning(est, cols, betas, y_hat, sse, n, X, y, AUTO_LIST, leaf)
    assert active == [1, 4]
    np.testing.assert_allclose(kept_betas[[0, 2, 5]], cur, rtol=1e-9)
    np.testing.assert_allclose(kept_yhat, ref_yhat, rtol=1e-9)
    assert kept_sse == pytest.approx(ref_sse, rel=1e-9)


def test_pruning_accepts_equal_criterion(noisy_node):
    X, y = noisy_node
    n = len(y)
    est = make_est()
    leaf = leaf_summary(y)
    cols = np.array([1, 2])  # signal column 1, noise column 2
    b = moltra.turbosolve(X[:, [1, 2]], y, SSE=False)
    betas = np.zeros(7)
    betas[[0, 2, 3]] = b
    y_hat = np.zeros(n)
    args = lambda s: (cols, betas, betas, y_hat, s, n, 6, X, y, AUTO_LIST, *leaf, np.zeros(13), None)
    # With a huge starting error the one-slope candidate is accepted; read its error.
    cand_sse = est.MDL_coef_pruning(*args(1e12))[4]
    target = mdl(n, 2, cand_sse)
    # A starting error whose criterion equals the candidate's exactly.
    s0 = n * math.exp((target - (mdl(n, 3, n) )) / n)
    for _ in range(200):
        c = mdl(n, 3, s0)
        if c == target:
            break
        s0 = math.nextafter(s0, math.inf if c < target else -math.inf)
    assert mdl(n, 3, s0) == target
    assert est.MDL_coef_pruning(*args(s0))[2] == 1
    lower = math.nextafter(s0, 0)
    while mdl(n, 3, lower) == target:
        lower = math.nextafter(lower, 0)
    assert est.MDL_coef_pruning(*args(lower))[2] == 2


def test_pruning_with_nothing_or_one_slope_makes_no_refit(noisy_node, capsys):
    X, y = noisy_node
    est = make_est()
    leaf = leaf_summary(y)
    betas, orig, y_hat = np.r_[1.0, np.zeros(6)], np.r_[1.0, np.zeros(6)], np.full(100, 1.0)
    out = est.MDL_coef_pruning(np.array([], dtype=int), betas, orig, y_hat, 5.0, 100, 6, X, y,
                               AUTO_LIST, *leaf, None, None)
    assert out[0] is betas and out[1] is orig and out[3] is y_hat and out[4] == 5.0
    assert out[2] == 0 and out[5] is None
    # One active slope: slopes below the activity threshold vanish, the fit is kept.
    betas = np.r_[0.5, 0.0, 3.0, 1e-12, 0, 0, 0]
    out = est.MDL_coef_pruning(np.array([1]), betas, betas, y_hat, 7.0, 100, 6, X, y,
                               AUTO_LIST, *leaf, None, None, None, 10.0)
    np.testing.assert_array_equal(out[0], [0.5, 0, 3.0, 0, 0, 0, 0])
    assert out[2] == 1 and out[3] is y_hat and out[4] == 7.0 and out[5] == 3.0
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("n, p", [(60, 14), (40, 25), (8, 50)])
def test_pruning_refits_match_the_solver_on_every_route(n, p):
    # 14 columns start on the Cholesky band, 8 x 50 on the minimum-norm route.
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p))
    y = X[:, 0] - 2 * X[:, 3] + rng.normal(0, 0.3, n)
    est = make_est()
    leaf = leaf_summary(y)
    betas = moltra.turbosolve(X, y, SSE=False)
    cols = np.arange(p)
    y_hat = est._get_Y_hat_star(betas, X, AUTO_LIST, *leaf, y, np.zeros(13))
    sse = float(np.sum((y - y_hat) ** 2))
    out = est.MDL_coef_pruning(cols, betas, betas, y_hat, sse, n, p, X, y, AUTO_LIST, *leaf,
                               np.zeros(13), None)
    active, cur, ref_yhat, ref_sse = reference_pruning(est, cols, betas, y_hat, sse, n, X, y, AUTO_LIST, leaf)
    assert np.flatnonzero(out[0][1:]).tolist() == list(active)
    np.testing.assert_allclose(out[0][np.r_[0, np.array(active) + 1]], cur, rtol=1e-7, atol=1e-10)
    assert out[4] == pytest.approx(ref_sse, rel=1e-9)


@pytest.mark.parametrize("s", [1e-8, 1e-7, 1e-4, 1e4, 1e8])
def test_depth0_model_does_not_depend_on_the_target_unit(s, capsys):
    # In small units the exact model's error falls far below any fixed floor of the criterion,
    # which then can no longer tell it from the model without the second strong slope.
    rng = np.random.default_rng(0)
    n = 120
    X = rng.normal(size=(n, 3))
    y = 2 * X[:, 1] - X[:, 2] + 0.01 * rng.normal(size=n)

    def fit(target):
        return moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, target)

    ref, scaled = fit(y), fit(y * s)
    assert np.count_nonzero(ref.betas_LM[1:]) == np.count_nonzero(scaled.betas_LM[1:]) == 2
    np.testing.assert_allclose(scaled.betas_LM / s, ref.betas_LM, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(scaled.betas_LM_orig / s, ref.betas_LM_orig, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(scaled.predict(X) / s, ref.predict(X), rtol=1e-6)


# --- leaf fits through the library's own routines -------------------------------------------


@pytest.mark.parametrize(
    "opts", [{"max_depth": 2, "CV": "none"}, {"max_depth": 2, "CV": "none", "TS": True}, {}]
)
def test_tree_equals_the_fit_through_library_paths_and_scalers(monkeypatch, opts):
    from sklearn.datasets import make_friedman1
    from sklearn.linear_model import enet_path
    from sklearn.preprocessing import RobustScaler

    X, y = make_friedman1(n_samples=500, n_features=6, noise=1.0, random_state=0)
    X[::17, 2] = np.nan

    def fit():
        est = moltra.ZEZAVUvezizaru(verboseCV=0, **opts)
        est.fit(X, y)
        return est

    direct = fit()

    class LibraryRobustScaler(RobustScaler):
        pass

    monkeypatch.setitem(moltra.__dict__, "enet_path", lambda *a, **k: enet_path(*a, **k))
    monkeypatch.setitem(moltra.__dict__, "RobustScaler", LibraryRobustScaler)
    library = fit()
    assert direct.max_depth == library.max_depth
    np.testing.assert_array_equal(direct.predict(X), library.predict(X))
