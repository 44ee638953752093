import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import r2_score

import moltra


def two_regimes(n=80, seed=0):
    """Rows split by x0 into two groups with different slopes in x1."""
    rng = np.random.default_rng(seed)
    x0 = np.concatenate([rng.uniform(0, 1, n // 2), rng.uniform(2, 3, n - n // 2)])
    x1 = rng.normal(size=n)
    y = np.where(x0 < 1.5, 2.0 * x1, -3.0 * x1 + 5.0) + 0.05 * rng.normal(size=n)
    return pd.DataFrame({"x0": x0, "x1": x1}), pd.Series(y, name="target")


def masked_lines(capsys):
    out = capsys.readouterr().out
    return re.sub(r"Total time elapsed: .*", "Total time elapsed: <time>", out).split("\n")


@pytest.fixture
def fitted(capsys):
    X, Y = two_regimes()
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=1)
    assert est.fit(X, Y) is est
    return est, X, Y, masked_lines(capsys)


def test_whole_output_at_depth_one(fitted):
    est, _, _, lines = fitted
    assert lines[4:] == [
        "⚙️ Training model...",
        "  - Number of samples: 80",
        "  - Number of features: 2",
        "  - Number of missing values: 0",
        "Proceeding to train a Lorix™ Tree with requested max depth of 1.",
        "✅ Training complete.",
        "Proportion of variance (R²) explained by the model: 🏆 1.0 (in-sample).",
        "Total time elapsed: <time>",
        "",
        "",
    ]
    assert 0.995 <= est.modelR2 < 1


def test_tree_and_tables(fitted):
    est, X, Y, _ = fitted
    assert est.tree_depth == 1
    assert est.leafIDs == [2, 3] and est.num_leaves == 2
    assert est.num_nodes == 3 and sorted(est.summary) == [1, 2, 3]
    assert est.summary[1]["col"] == "x0"
    table = est.df_Leaf_X_train_original_Y_Yhat
    assert list(table.columns) == ["Node_ID", "x0", "x1", "target", "target_hat"]
    assert len(table) == len(X) and list(table.index) == list(range(len(X)))
    reached = [est._find_leaf_node(X.iloc[i]).node_id for i in range(len(X))]
    assert table["Node_ID"].tolist() == reached
    assert set(reached) == {2, 3}
    np.testing.assert_array_equal(table[["x0", "x1"]].to_numpy(), X.to_numpy())
    np.testing.assert_array_equal(table["target"].to_numpy(), Y.to_numpy())
    # Each row's fitted value is the one its terminal node stored for it.
    for leaf in est.leafIDs:
        entry = est.summary[leaf]
        np.testing.assert_allclose(table["target_hat"].to_numpy()[entry["row_indices"]], entry["Y_hat"])
    assert est.num_coefs_total == sum(np.count_nonzero(est.summary[i]["betas"]) for i in (2, 3))


def test_model_r2_matches_sklearn(fitted):
    est, X, Y, _ = fitted
    assert est.modelR2 == pytest.approx(r2_score(Y, est.predict(X)), rel=1e-12)


def test_presorted_indices_put_missing_last(capsys):
    X, Y = two_regimes()
    X.loc[[3, 10, 50], "x1"] = np.nan
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, Y)
    assert list(est.sorted_ix_dict) == [0, 1]
    for j in range(2):
        order = est.sorted_ix_dict[j]
        assert sorted(order.tolist()) == list(range(80))
        values = X.iloc[:, j].to_numpy()[order]
        present = ~np.isnan(values)
        assert present[: present.sum()].all()
        assert np.all(np.diff(values[present]) >= 0)
    assert set(est.sorted_ix_dict[1][-3:].tolist()) == {3, 10, 50}


def test_default_depth_without_cross_validation(capsys):
    X, Y = two_regimes(n=120)
    est = moltra.ZEZAVUvezizaru(CV="none", model_in_leaves="adaptive", verboseCV=1).fit(X, Y)
    out = capsys.readouterr().out.splitlines()
    assert "Proceeding to train an AdaptiveNet Tree with default max depth of 2." in out
    assert est.max_depth == 2 and est.tree_depth <= 2


def test_quiet_fit_prints_no_report(capsys):
    X, Y = two_regimes()
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, Y)
    out = capsys.readouterr().out.splitlines()
    assert out[4:] == ["⚙️ Training model...", "  - Number of samples: 80", "  - Number of features: 2",
                       "  - Number of missing values: 0"]
    assert est.tree_depth == 1


def test_categorical_and_missing_end_to_end(capsys):
    X, Y = two_regimes(n=100, seed=4)
    rng = np.random.default_rng(5)
    X["colour"] = rng.choice(["red", "green", "blue"], size=100)
    X.loc[[1, 7], "colour"] = None
    X.loc[[2, 9, 30], "x1"] = np.nan
    Y = Y + np.where(X["colour"] == "red", 1.0, 0.0)
    Y.index = range(200, 300)
    X.index = range(200, 300)
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0)
    est.fit(X, Y, catvar=[2])
    assert est.fitted_encoder is not None
    assert est.stat_vals.shape == (2,)
    assert est.stat_vals[1] == pytest.approx(np.nanmedian(X["x1"]))
    table = est.df_Leaf_X_train_original_Y_Yhat
    assert list(table.columns) == ["Node_ID", "x0", "x1", "colour", "target", "target_hat"]
    assert list(table.index) == list(range(100))
    # The table keeps the features as given, text categories and missing cells included.
    assert table["colour"].tolist() == X["colour"].tolist()
    assert table["x1"].isna().sum() == 3
    assert set(table["Node_ID"]) <= set(est.leafIDs)
    pred = est.predict(X)
    assert np.isfinite(pred).all()
    assert est.modelR2 == pytest.approx(r2_score(Y, pred), rel=1e-12)
    # The stored fitted values are the predictions, to the last bit, for tables and single rows.
    np.testing.assert_array_equal(table["target_hat"].to_numpy(), pred)
    np.testing.assert_array_equal([est.predict(X.iloc[i]) for i in range(len(X))], pred)
    # The root data set is filled and scaled on all rows.
    assert est.X_root_scaled.shape == (100, 3) and not np.isnan(est.X_root_scaled).any()
    assert list(est.root_nc_ix) == [0, 1, 2]


@pytest.mark.parametrize("scaling, switched", [("RobS", True), ("MinMaxS", False)])
def test_imbalanced_category_notes(capsys, scaling, switched):
    X, Y = two_regimes(n=80, seed=2)
    X["kind"] = ["a"] * 70 + ["b"] * 10
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0, scaling=scaling)
    est.fit(X, Y, catvar=[2])
    out = capsys.readouterr().out.splitlines()
    note = ("  ℹ️ High imbalance: over 75% of values in categorical variable 'kind' (index 2) "
            "belong to a single category.")
    switch = ("  ℹ️ Switching to standard scaling to avoid incorrect scaling caused by zero IQR "
              "fallback in robust scaler.")
    assert note in out
    assert (switch in out) is switched
    assert est.scaling == ("stds" if switched else "minmaxs")


def test_target_name_forms(capsys):
    X, Y = two_regimes()
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0)
    est.fit(X.to_numpy(), Y.to_numpy())
    assert list(est.df_Leaf_X_train_original_Y_Yhat.columns) == ["Node_ID", "x0", "x1", "y", "y_hat"]
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, Y.rename(None))
    assert est.df_Leaf_X_train_original_Y_Yhat.columns[-1] == "y_hat"


def test_cross_validation_road_not_ready_is_a_clear_error(capsys):
    X, Y = two_regimes()
    est = moltra.ZEZAVUvezizaru(verboseCV=0)
    if hasattr(est, "_ProCV"):
        pytest.skip("depth selection is available")
    with pytest.raises(ValueError, match="Depth selection by cross-validation"):
        est.fit(X, Y)


def standard_error(values):
    """The report's standard error of the fold values, in its order of operations."""
    k = len(values)
    if k < 2:
        return float("nan")
    mean = sum(values) / k
    return math.sqrt(sum((v - mean) ** 2 for v in values) / (k - 1)) / math.sqrt(k)


def at_least(a, b):
    return b if b > a else a  # a NaN `a` stays NaN, as in the report


@pytest.mark.parametrize("gap, se, verbose, warned", [
    (0.1, 0.02, 2, True),          # cv + max(3 SE, 0.05) < in-sample: the first comparison
    (0.6, 0.4, 2, True),           # only the gap above 0.5 calls for it
    (0.6, float("nan"), 2, True),  # one fold value: SE is NaN and the first comparison false
    (0.6, 0.4, 1, True),           # without the detail lines
    (0.04, 0.001, 2, False),       # cv + 0.05 is not below the in-sample R²
    (0.5, 0.4, 2, False),          # a gap of exactly 0.5 is not above it
], ids=["first", "gap_only", "nan_se", "verbose_1", "close", "gap_at_limit"])
def test_overfitting_warning_and_its_detail(capsys, gap, se, verbose, warned):
    X, Y = two_regimes(n=120)
    model_r2 = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, Y).modelR2
    capsys.readouterr()
    cv = model_r2 - gap
    folds = np.array([[cv - se], [cv + se]]) if se == se else np.array([[cv], [np.nan]])
    est = moltra.ZEZAVUvezizaru(CV="standard", depth_list=[1, 2], verboseCV=verbose)

    def depth_selection(dataset, **options):
        # Stands in for the cross-validation: its results are what the report reads.
        est.R2_CV_Avg, est.regCV_R2_results, est.n_root_cv_avg = cv, folds, 96
        return 1

    est._CV = depth_selection
    est.fit(X, Y)
    assert est.modelR2 == model_r2
    lines = capsys.readouterr().out.splitlines()
    report = lines[lines.index("✅ Training complete."):]
    SE = standard_error([v for v in folds.ravel() if v == v])
    assert report[:4] == [
        "✅ Training complete.",
        "Proportion of variance (R²) explained by the model:",
        f"  - Final Model Fit (in-sample): {est._get_r2_emoji(model_r2)} {model_r2:.2f} (n = 120)",
        f"  - CV Average (out-of-sample): {est._get_r2_emoji(cv)} {cv:.2f} (n = 96)"]
    detail = [
        "Standard Error of the Mean CV R² selected: " + repr(SE),
        # The detail shows cv + max(2 SE, 0.05) where the test compares with 3 SE.
        f"Selected CV R² + max(2 * SE, 0.05) = {cv + at_least(2 * SE, 0.05)!r} < "
        f"{model_r2!r} = In-sample R²"]
    expected = (["  ⚠️ Potential overfitting detected."] + (detail if verbose > 1 else [])
                if warned else [])
    assert report[4:-2] == expected
    assert report[-2].startswith("Total time elapsed: ")
    if se != se:
        assert "nan" in report[5] and "= nan <" in report[6]
