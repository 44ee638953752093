
import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import KFold, TimeSeriesSplit

import moltra
from moltra import ZEZAVUvezizaru


def make_dataset(n=30, p=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X @ np.arange(1, p + 1) + rng.normal(scale=0.1, size=n)
    return np.column_stack([X, y])


class FakeFoldLoop:
    """Stands in for the fold loop: records its arguments and returns a fixed outcome."""

    def __init__(self, est, outcome, n_in_folds=None):
        self.est, self.outcome, self.n_in_folds, self.args = est, outcome, n_in_folds, None

    def __call__(self, *args):
        self.args = args
        if self.n_in_folds is not None:
            self.est.n_in_folds = self.n_in_folds
        return self.outcome


def full_run(r2_basic, survivor, r2_gt=None, r2_psi=None, r2_both=None):
    """Six-element fold-loop result from R² matrices (rows folds, columns depths)."""
    mats = [np.asarray(m if m is not None else r2_basic, dtype=float)
            for m in (r2_basic, r2_gt, r2_psi, r2_both)]
    k = mats[0].shape[1]
    marked = [float("nan")] * k
    marked[survivor] = survivor
    return tuple(1.0 - m for m in mats) + (marked, [survivor])


def estimator(**kw):
    kw.setdefault("verboseCV", 1)
    return ZEZAVUvezizaru(**kw)


def run(est, outcome, depth_list=(0, 1, 2), n=30, p=2, seDepth=0.5, n_in_folds=None):
    loop = FakeFoldLoop(est, outcome, n_in_folds)
    est._ProCV_result = loop
    depth_list = list(depth_list)
    chosen = est._ProCV(make_dataset(n, p), trunc_list=[3], depth_list=depth_list,
                        seDepth=seDepth)
    return chosen, loop


def lines(capsys):
    return capsys.readouterr().out.split("\n")


# ---------------------------------------------------------------- early exits

@pytest.mark.parametrize("n", [1, 30])
def test_single_depth_returns_it_at_once(capsys, n):
    est = estimator(verboseCV=0)
    depths = [3]
    assert est._ProCV(make_dataset(n), trunc_list=[3], depth_list=depths) == 3
    assert capsys.readouterr().out == "    Only 1 depth considered (3).\n"
    assert est.depth_list_tested is depths
    assert est.R2_CV_Avg is None
    assert not hasattr(est, "ProCV_R2_results") and not hasattr(est, "CV_tot_minutes")


def test_more_depths_than_rows_is_refused():
    est = estimator()
    with pytest.raises(ValueError) as err:
        est._ProCV(make_dataset(3, 1), trunc_list=[3], depth_list=[0, 1, 2, 3])
    assert str(err.value) == (
        "   Length of depth_list (=n_fold) must be ≤ n. May choose standard CV instead.")


@pytest.mark.parametrize("method", ["_ProCV", "_CV"])
def test_empty_depth_list_is_refused(method):
    est = estimator()
    with pytest.raises(ValueError, match="^depth_list must hold at least one depth$"):
        getattr(est, method)(make_dataset(), [0.1], depth_list=[], seDepth=0.25)
    assert not hasattr(est, "depth_list_tested")


@pytest.mark.parametrize("ts, n, p", [
    (False, 9, 5),   # (k - 1) n // k = 6 = p + 1 with k = 3
    (True, 15, 5),   # n // (k + 1) + n % (k + 1) = 3 + 3 = p + 1
])
def test_hand_over_to_standard_cv(capsys, ts, n, p):
    est = estimator(TS=ts)
    calls = []
    est._CV = lambda *a, **kw: calls.append((a, kw)) or 7
    est._ProCV_result = lambda *a: pytest.fail("the fold loop must not run")
    ds = make_dataset(n, p)
    depths = [0, 1, 2]
    assert est._ProCV(ds, trunc_list=[3], depth_list=depths, seDepth=0.3) == 7
    assert capsys.readouterr().out == (
        f"   train_set_size_1st_fold ({p + 1}) ≤ p + 1 ({p + 1}).\n   Running standard CV.\n")
    (args, kw), = calls
    assert args[0] is ds
    assert kw == {"trunc_list": [3], "n_folds": 3, "depth_list": depths, "seDepth": 0.3}


def test_one_row_more_than_p_plus_1_runs_the_fold_loop():
    est = estimator(verboseCV=0)
    # (k - 1) n // k = 7 = p + 2 with k = 3, n = 11, p = 5.
    chosen, loop = run(est, (2,), n=11, p=5)
    assert chosen == 2 and loop.args is not None


# ---------------------------------------------------------------- start and splitter

@pytest.mark.parametrize("k, count", [
    (2, "4"),
    (5, "19 (instead of 25 with standard CV)"),
])
def test_start_lines(capsys, k, count):
    est = estimator()
    run(est, (0,), depth_list=range(k))
    assert capsys.readouterr().out == (
        "\n  > Progressive CV started. Less promising depths will be progressively discarded.\n"
        f"   - Number of folds: {k}\n"
        f"   - Depths to test: {list(range(k))}\n"
        f"   - Total models to fit: {count}\n")


def test_fold_loop_gets_shuffled_folds_seeded_from_the_estimator():
    est = estimator(verboseCV=0)
    depths = [0, 1, 2]
    loop = FakeFoldLoop(est, (1,))
    est._ProCV_result = loop
    ds = make_dataset()
    assert est._ProCV(ds, [3], depths, 0.4) == 1
    k, fold_set, trunc, X, y, p, dl, dl_copy, se, t0 = loop.args
    assert (k, trunc, p, dl, se) == (3, [3], 2, depths, 0.4)
    assert isinstance(fold_set, KFold) and fold_set.shuffle and fold_set.random_state == 123
    assert fold_set.n_splits == 3
    np.testing.assert_array_equal(X, ds[:, :-1])
    np.testing.assert_array_equal(y, ds[:, -1])
    assert dl_copy == depths and dl_copy is not depths
    assert isinstance(t0, float)


@pytest.mark.parametrize("not_stationary, se_in, se_out, note", [
    (True, 0.25, 0.5, "  seDepth increased from 0.25 to 0.5 for a more parsimonious "
                      "non-stationary time series CV.\n"),
    (True, 0.5, 0.5, ""),
    (True, 1.0, 0.5, ""),
    (False, 0.25, 0.25, ""),
])
def test_time_series_splitter_and_seDepth(capsys, not_stationary, se_in, se_out, note):
    est = estimator(TS=True, verboseCV=0)
    est.notStationary = not_stationary
    _, loop = run(est, (1,), seDepth=se_in)
    assert isinstance(loop.args[1], TimeSeriesSplit) and loop.args[1].n_splits == 3
    assert loop.args[8] == se_out
    assert capsys.readouterr().out == note


def test_early_stop_result_is_returned_unchanged(capsys):
    est = estimator()
    chosen, _ = run(est, (2,))
    assert chosen == 2
    out = capsys.readouterr().out
    assert "Progressive CV completed" not in out
    assert not hasattr(est, "ProCV_R2_results")


# ---------------------------------------------------------------- ordinary finish

NAN = float("nan")


@pytest.mark.parametrize("means, survivor, winner, line", [
    # best - R2_0 = 0.0099: the first depth is preferred, announced as it was not the survivor.
    ([0.80, 0.8099, 0.75], 1, 0,
     "R² of 1st depth in list (0.8) -- preferred -- is less than 1 ppt worse than best R² "
     "(0.81). Switching to 1st depth."),
    # A gap of 0.0101 fails the first rule; the second depth is 0.0049 from the best.
    ([0.80, 0.8052, 0.8101], 2, 1,
     "R² of 2nd depth in list (0.81) -- preferred -- is less than 0.5 ppt worse than best R² "
     "(0.81). Switching to 2nd depth."),
    ([0.5, 0.6, 0.7], 2, 2, None),
    # The preferred depth is the survivor itself: no line.
    ([0.80, 0.805, 0.7], 0, 0, None),
])
def test_depth_preference(capsys, means, survivor, winner, line):
    est = estimator()
    r2 = np.tile(means, (3, 1))
    r2[2, [0, 1]] = [means[0] + 0.3, NAN]  # partial columns count with their scored folds
    r2[1, 0] = means[0] - 0.3
    outcome = full_run(r2, survivor)
    chosen, _ = run(est, outcome)
    assert chosen == winner
    out = capsys.readouterr().out
    if line is None:
        assert "preferred" not in out
    else:
        assert "   \n" + line + "\n" in out
    np.testing.assert_allclose(est.ProCV_R2_results, r2)
    np.testing.assert_allclose(est.ProCV_R2_Final_results_byFold, r2[:, winner])
    assert est.R2_CV_Avg == pytest.approx(np.nanmean(r2[:, winner]))
    assert isinstance(est.R2_CV_Avg, float)
    assert est.truncGlobal is False and est.psi == 1


@pytest.mark.parametrize("basic, gt, psi, both, option, line", [
    (0.8, 0.8, 0.8, 0.8, 0, None),
    (0.0, 0.0, 0.0, 0.0, 0, None),  # equal quotients: basic
    (0.8, 0.81, 0.8, 0.8, 1,
     "Global truncation enabled based on CV results: R² = 0.81 vs base R² = 0.8 (+1.25%)"),
    (0.8, 0.8, 0.84, 0.8, 2,
     "Leaf mean averaging enabled based on CV results: R² = 0.84 vs base R² = 0.8 (+5.0%)"),
    (0.8, 0.8, 0.8, 0.85, 3,
     "Global truncation and leaf mean averaging enabled based on CV results: R² = 0.85 vs "
     "base R² = 0.8 (+6.25%)"),
    # Negative R²: the division moves the value toward zero.
    (-0.5, -0.504, -0.6, -0.6, 1,
     "Global truncation enabled based on CV results: R² = -0.5 vs base R² = -0.5 (+0.8%)"),
])
@pytest.mark.parametrize("verbose", [0, 1])
def test_prediction_option_choice(capsys, basic, gt, psi, both, option, line, verbose):
    est = estimator(verboseCV=verbose, psi=0.3)
    mats = [np.full((3, 3), v) for v in (basic, gt, psi, both)]
    chosen, _ = run(est, full_run(*mats[:1], 0, *mats[1:]))
    assert chosen == 0
    out = capsys.readouterr().out
    if line is not None and verbose:
        assert "   \n" + line + "\n" in out
    else:
        assert "enabled" not in out
    assert est.truncGlobal is (option in (1, 3))
    assert est.psi == (0.1 if option in (2, 3) else 0.3)
    chosen_r2 = (basic, gt, psi, both)[option]
    assert est.R2_CV_Avg == pytest.approx(chosen_r2)
    np.testing.assert_allclose(est.ProCV_R2_Final_results_byFold, [chosen_r2] * 3)
    for name, v in [("ProCV_R2_results", basic), ("ProCV_R2_results_GT", gt),
                    ("ProCV_R2_results_psi01", psi), ("ProCV_R2_results_both", both)]:
        np.testing.assert_allclose(getattr(est, name), np.full((3, 3), v))
    assert est.CV_tot_minutes >= 0
    if verbose:
        assert out.endswith("\n > Progressive CV completed. Time elapsed: "
                            + out.rsplit("Time elapsed: ", 1)[1])
        assert out.endswith(" seconds.\n\n")


# ---------------------------------------------------------------- time-series finish

def test_time_series_finish_weights_folds_by_training_rows(capsys):
    est = estimator(TS=True, psi=0.3)
    est.notStationary = False
    r2 = np.array([[0.1, 0.5, 0.2],
                   [0.3, NAN, 0.6],
                   [NAN, 0.8, NAN]])
    # The basic option's best is not the survivor's; time-series mode keeps the survivor.
    outcome = full_run(r2, 1, r2_gt=r2 + 0.1, r2_psi=r2 + 0.1, r2_both=r2 + 0.1)
    chosen, _ = run(est, outcome, n_in_folds=[10, 20, 30])
    assert chosen == 1
    np.testing.assert_allclose(est.ProCV_R2_Final_results_byFold, r2[:, 1])
    assert est.R2_CV_Avg == pytest.approx((10 * 0.5 + 30 * 0.8) / 40)
    for name in ("ProCV_R2_results_GT", "ProCV_R2_results_psi01", "ProCV_R2_results_both"):
        assert not hasattr(est, name)
    assert est.truncGlobal is False and est.psi == 0.3
    out = capsys.readouterr().out
    assert "enabled" not in out and "preferred" not in out
    assert "\n > Progressive CV completed. Time elapsed: " in out


# ---------------------------------------------------------------- the default fit, end to end

needs_fold_loop = pytest.mark.skipif(not hasattr(ZEZAVUvezizaru, "_ProCV_result"),
                                     reason="the progressive fold loop is not in this build")


@pytest.fixture(scope="module")
def two_regimes():
    """One split on x0 separates two linear regimes: depth 1 is the answer."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -3 * X[:, 2]) + rng.normal(scale=0.1, size=300)
    return X, y


def masked(out):
    import re
    return re.sub(r"\d+(\.\d+)? (seconds?|minutes?|hours?)\.", "<time>", out)


@needs_fold_loop
def test_default_fit_prints_the_whole_training(capsys, two_regimes):
    X, y = two_regimes
    est = ZEZAVUvezizaru().fit(X, y)
    bars = "".join(
        "    Progress: [" + "█" * (8 * i) + " " * (40 - 8 * i) + f"] {20 * i}%\r"
        for i in range(1, 6))
    banner_rule = "=" * 65
    assert masked(capsys.readouterr().out) == (
        f"{banner_rule}\n"
        "     VIDEZ™: Model trees with sparse linear leaves [v3.1.3]      \n"
        "Explainable regression, one readable linear model per leaf © 2026\n"
        f"{banner_rule}\n"
        "⚙️ Training model...\n"
        "  - Number of samples: 300\n"
        "  - Number of features: 3\n"
        "  - Number of missing values: 0\n"
        "\n"
        "  > Progressive CV started. Less promising depths will be progressively discarded.\n"
        "   - Number of folds: 5\n"
        "   - Depths to test: [0, 1, 2, 3, 4]\n"
        "   - Total models to fit: 19 (instead of 25 with standard CV)\n"
        f"{bars}\n"
        " > Progressive CV completed. Time elapsed: <time>\n"
        "\n"
        "Max depth chosen by progressive cross-validation: 1.\n"
        "Proceeding to train a Lorix™ Tree with CV-optimized max depth of 1.\n"
        "Expected time to completion: ~<time>\n"
        "✅ Training complete.\n"
        "Proportion of variance (R²) explained by the model:\n"
        "  - Final Model Fit (in-sample): 🏆 0.99 (n = 300)\n"
        "  - CV Average (out-of-sample): 🏆 0.98 (n = 240)\n"
        "Total time elapsed: <time>\n"
        "\n")
    # The chosen depth and options are those the final tree is trained with.
    assert est.max_depth == 1 and est.tree_depth == 1
    assert est.truncGlobal is False and est.psi == 1
    assert est.ProCV_R2_results.shape == (5, 5)
    assert np.isnan(est.ProCV_R2_results).sum() == 25 - 19
    np.testing.assert_allclose(est.ProCV_R2_Final_results_byFold, est.ProCV_R2_results[:, 1])
    assert est.R2_CV_Avg == pytest.approx(np.mean(est.ProCV_R2_results[:, 1]))
    assert 0.95 < est.R2_CV_Avg < est.modelR2
    assert isinstance(est.CV_tot_minutes, float) and est.CV_tot_minutes > 0
    assert est.depth_list_tested == [0, 1, 2, 3, 4]


@needs_fold_loop
def test_default_fit_on_a_frame_with_categories_and_missing_values(capsys):
    rng = np.random.default_rng(1)
    n = 300
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                       "c": rng.choice(["u", "v", "w"], size=n)})
    y = pd.Series(np.where(df.c == "u", 3 * df.a, -2 * df.b) + rng.normal(scale=0.1, size=n),
                  name="target")
    df.loc[rng.choice(n, 20, replace=False), "a"] = np.nan
    est = ZEZAVUvezizaru(verboseCV=0).fit(df, y, catvar=2)
    assert capsys.readouterr().out.count("Progressive CV") == 0
    assert est.max_depth == est.tree_depth == 1
    assert est.root.feature_index == 2  # the category splits the two regimes
    assert est.R2_CV_Avg > 0.95 and est.modelR2 > 0.95
    pred = est.predict(df)
    assert np.corrcoef(pred, y)[0, 1] > 0.97


@needs_fold_loop
def test_time_series_fit_uses_ordered_folds_and_weights_them(capsys):
    rng = np.random.default_rng(2)
    n = 200
    X = rng.normal(size=(n, 2))
    y = np.where(X[:, 0] > 0, 1 + X[:, 1], 5 - 2 * X[:, 1]) + rng.normal(scale=0.5, size=n)
    est = ZEZAVUvezizaru(TS=True).fit(X, y)
    out = capsys.readouterr().out
    assert est.n_in_folds == [35, 68, 101, 134, 167]
    by_fold = est.ProCV_R2_Final_results_byFold
    kept = ~np.isnan(by_fold)
    w = np.array(est.n_in_folds, dtype=float)[kept]
    assert est.R2_CV_Avg == pytest.approx(np.sum(w * by_fold[kept]) / w.sum())
    assert "  - CV Weighted Average (out-of-sample): " in out
    assert "(n = [35, 68, 101, 134, 167])" in out
    assert f"Max depth chosen by progressive cross-validation: {est.max_depth}." in out
    assert not hasattr(est, "ProCV_R2_results_GT")


@needs_fold_loop
def test_fit_hands_small_time_series_folds_to_standard_cv(capsys):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(24, 10))
    y = 2 * X[:, 0] + rng.normal(scale=0.5, size=24)
    est = ZEZAVUvezizaru(TS=True, depth_list=[0, 1]).fit(X, y)
    out = capsys.readouterr().out
    assert ("   train_set_size_1st_fold (8) ≤ p + 1 (11).\n   Running standard CV.\n"
            "  > Standard CV started.\n") in out
    assert "Max depth chosen by progressive cross-validation: 0." in out
    assert "Expected time to completion: ~" in out
    assert est.regCV_R2_results.shape[1] == 2 and not hasattr(est, "ProCV_R2_results")
    assert est.R2_CV_Avg is not None and est.CV_tot_minutes > 0
    assert est.max_depth == 0 and est.tree_depth == 0
