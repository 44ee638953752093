import os

import numpy as np
import pandas as pd
import pytest

import moltra

HAS_ENGINE = hasattr(moltra.FeatureImportance, "_compute_importances")
needs_engine = pytest.mark.skipif(not HAS_ENGINE, reason="permutation engine not built")


def _data(n=160, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(3.0 * X["a"] + 1.0 * X["b"] + 0.05 * rng.normal(size=n), name="t")
    return X, y


@pytest.fixture(scope="module")
def model():
    X, y = _data()
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _report_lines(out):
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("\U0001F4CA"))
    return lines[start - 1 :]


# ---------------------------------------------------------------- entry and result table


@pytest.mark.parametrize("kind", ["ghost", None, 1])
def test_unknown_kind_fails_before_any_output(model, workdir, capsys, kind):
    capsys.readouterr()
    with pytest.raises(ValueError, match=r"kind must be one of \{'direct', 'systemic', 'model_class'\}"):
        model.importance(kind=kind)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["sub/run", "..", ".", "a\0b", "../up"])
def test_filename_is_a_stamp_not_a_path(model, workdir, capsys, name):
    capsys.readouterr()
    with pytest.raises(ValueError, match="filename"):
        model.importance(kind="model_class", filename=name)
    assert capsys.readouterr().out == ""
    assert list(workdir.iterdir()) == []


def test_only_one_of_X_and_y_is_refused(model, workdir):
    X, _ = _data(20)
    with pytest.raises(ValueError, match="X and y"):
        model.importance(kind="model_class", X=X.to_numpy(), plot=False, ALE_plot=None)


def test_ghost_report_ranks_and_prints_title(model, workdir, capsys):
    capsys.readouterr()
    out_table = model.importance(kind="model_class", plot=False, ALE_plot=None)
    lines = _report_lines(capsys.readouterr().out)
    assert lines[0] == ""
    assert lines[1] == "\U0001F4CA VIDEZ\u2122 Model-Class Variable Importance (Ghost Variable Method)"
    assert lines[2] == "=" * 64
    assert list(out_table.columns) == ["Importance"]
    assert list(out_table.index) == ["a", "b", "c"]
    assert out_table["Importance"].sum() == pytest.approx(1.0, abs=0.011)
    assert out_table.loc["a", "Importance"] > 0.8
    np.testing.assert_array_equal(model.feature_colors, np.zeros(3))


@pytest.mark.parametrize(
    "plot, columns, files",
    [
        (False, ["Signed Importance", "colors"], []),
        (True, ["Signed Importance"], ["Model-Class_Importance_plot_run1.png"]),
    ],
)
def test_direction_columns_follow_the_bar_chart(model, workdir, plot, columns, files):
    table = model.importance(kind="model_class", show_direction=True, plot=plot, ALE_plot=None,
                             filename="run1")
    assert list(table.columns) == columns
    assert sorted(os.listdir(workdir)) == files
    # a raises the target, so moving a toward its ghost moves the prediction the same way
    assert model.feature_colors[0] > 0
    assert table.loc["a", "Signed Importance"] > 0


def test_caller_arrays_are_scored_under_training_names(model, workdir):
    X, y = _data(80, seed=3)
    table = model.importance(kind="model_class", X=X.to_numpy(), y=y.to_numpy(), plot=False,
                             ALE_plot=None, rnd=0)
    assert list(table.index) == ["a", "b", "c"]
    assert set(np.unique(table["Importance"])) <= {0.0, 1.0}


def test_series_y_is_paired_by_position(model, workdir):
    X, y = _data(80, seed=3)
    shuffled_labels = y.set_axis(np.arange(80)[::-1])
    a = model.importance(kind="model_class", X=X, y=shuffled_labels, plot=False, ALE_plot=None, rnd=9)
    b = model.importance(kind="model_class", X=X.to_numpy(), y=y.to_numpy(), plot=False,
                         ALE_plot=None, rnd=9)
    pd.testing.assert_frame_equal(a, b)


@pytest.mark.parametrize("depth, method", [(0, "Pearson"), (1, "Kendall")])
def test_one_feature_reports_the_correlation(workdir, capsys, depth, method):
    X, y = _data()
    m = moltra.ZEZAVUvezizaru(max_depth=depth, CV="none", verboseCV=0).fit(X[["a"]], y)
    capsys.readouterr()
    table = m.importance()
    out = capsys.readouterr().out
    assert out == f"Only 1 feature present. Reporting {method} correlation with response:\n"
    expected = X["a"].corr(y, method=method.lower())
    assert list(table.columns) == ["Correlation"]
    assert table.loc["a", "Correlation"] == round(expected, 2)
    assert not hasattr(m, "feature_colors")
    assert list(workdir.iterdir()) == []


# ---------------------------------------------------------------- ghost variables


def test_ghost_of_a_copied_feature_scores_zero(workdir):
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120)})
    X["d"] = 2.0 * X["b"]
    y = 2 * X["a"] + X["b"] + 0.1 * rng.normal(size=120)
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y, check_data=False)
    table = m.importance(kind="model_class", plot=False, ALE_plot=None, rnd=6)
    assert table.loc["a", "Importance"] > 0.99


def test_ghost_importance_does_not_depend_on_a_column_unit():
    # The same tree with budget in dollars or in millions: the ghosts are regressions on the
    # other columns, whose small ridge must not wipe out the unit-scale columns.
    rng = np.random.default_rng(3)
    n = 300
    rating = rng.normal(size=n)
    budget = 3e7 + 1e7 * rng.normal(size=n) + 5e6 * rating
    votes = rng.normal(size=n) + 0.5 * rating
    y = rating + 2e-7 * budget + votes + 0.3 * rng.normal(size=n)
    tables = []
    for unit in (1.0, 1e6):
        X = pd.DataFrame({"rating": rating, "votes": votes, "budget": budget / unit})
        m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
        tables.append(m.importance(kind="model_class", plot=False, ALE_plot=None, rnd=9))
    assert list(tables[0].index) == list(tables[1].index)
    np.testing.assert_allclose(tables[0]["Importance"], tables[1]["Importance"], atol=1e-6)


def test_categorical_ghost_takes_values_of_the_column():
    rng = np.random.default_rng(2)
    Xo = rng.normal(size=(60, 2))
    col = np.where(Xo[:, 0] > 0, 0.7, -1.25)
    m = moltra.ZEZAVUvezizaru()
    ghost = m._get_categ_predic(Xo, col)
    assert set(np.unique(ghost)) <= {0.7, -1.25}
    assert (ghost == col).mean() > 0.9


def test_random_permutation_score_restores_the_column(model):
    X, y = _data(50, seed=4)
    Xa = X.to_numpy().copy()
    before = Xa.copy()
    mspe = model._SSE(y.to_numpy(), model.predict(Xa)) / 50
    np.random.seed(0)
    score = model._get_Perm_raw_imp(0, 50, Xa, before[:, 0].copy(), y.to_numpy(), mspe)
    np.testing.assert_array_equal(Xa, before)
    assert score > 1.0
    assert model._get_Perm_raw_imp(2, 50, Xa, before[:, 2].copy(), y.to_numpy(), mspe) >= 0.0


# ---------------------------------------------------------------- correlation analysis


def test_correlation_analysis_stages(model, workdir, capsys):
    capsys.readouterr()
    model.importance(kind="model_class", plot=False, ALE_plot=None, corAnalysis=True)
    lines = capsys.readouterr().out.splitlines()
    i = lines.index("Stage 1: Model-Class Variable Importance - Completed")
    assert lines[i + 1] == "Stage 2: Kendall Correlation Analysis"
    assert "Top 3 features with largest Kendall correlation with target" in lines[i + 2]
    assert [line.split()[0] for line in lines[i + 3 : i + 6]] == ["a", "b", "c"]
    assert lines[i + 6 :] == [
        "Stage 3: VIDEZ\u2122 Analysis Integration with Model-Class Variable Importance",
        "Important variables in isolation but less so given the rest:",
        "[]",
        "(Might be strongly correlated with 1 or more covariates in the model)",
        "Important variables given the rest of the covariates in the model, but found less "
        "important based on their marginal correlation:",
        "[]",
        "Important variables both marginally and conditionally:",
        "['a']",
        "Less important variables both marginally and conditionally:",
        "['b', 'c']",
    ]


# ---------------------------------------------------------------- bar chart


def test_bar_chart_saved_under_kind_and_date(model, workdir):
    import datetime

    model.importance(kind="model_class", ALE_plot=None)
    assert os.listdir(workdir) == [f"Model-Class_Importance_plot_{datetime.date.today()}.png"]


def test_bar_chart_title_and_skip(workdir, capsys, monkeypatch):
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(150, 11)), columns=[f"f{i}" for i in range(11)])
    y = X["f0"] * 2 + X["f1"]
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
    titles = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: titles.append(plt.gca().get_title()))
    m.importance(kind="model_class", ALE_plot=None, filename="")
    assert titles == ["VIDEZ\u2122 Top 10 Model-Class Variable Importance Scores"]
    assert os.listdir(workdir) == ["Model-Class_Importance_plot_.png"]
    # a model that never moves: every score is zero and the chart is skipped
    monkeypatch.setattr(m, "_predict2", lambda X, truncation=True: np.ones(len(X)))
    capsys.readouterr()
    table = m.importance(kind="model_class", ALE_plot=None, filename="zero")
    assert "All importance scores are zero, skipping plot." in capsys.readouterr().out
    assert (table["Importance"] == 0).all()
    assert not os.path.exists("Model-Class_Importance_plot_zero.png")


# ---------------------------------------------------------------- engine scoring


def _engine(raw, mask=None):
    fi = moltra.FeatureImportance()
    mask = np.ones(len(raw), bool) if mask is None else np.asarray(mask)
    fi.p_orig = len(mask)
    fi.mask_used_ = mask
    fi.feature_names_ = [f"x{i}" for i in range(len(mask))]
    calls = []

    def compute(propagate, metric="mae", return_local=True):
        calls.append((propagate, metric, return_local))
        return np.asarray(raw, dtype=float)

    fi._compute_importances = compute
    fi.calls = calls
    return fi


@pytest.mark.parametrize(
    "raw, mask, kwargs, expected",
    [
        ([1.0, 3.0], None, {}, [0.25, 0.75]),
        ([0.0, 0.0], None, {}, [0.0, 0.0]),
        ([1.0, np.nan], None, {}, [1.0, np.nan]),
        ([2.0, 2.0], [True, False, True], {}, [0.5, 0.0, 0.5]),
        ([2.0, 2.0], [True, False, True], {"normalize": False}, [2.0, 0.0, 2.0]),
        ([1.0, 1e-20], None, {}, [1.0, 0.0]),
        ([1.0, 1e-20], None, {"tol": -1.0}, [1 / (1 + 1e-20), 1e-20 / (1 + 1e-20)]),
        # every share cleared: nothing is left to renormalise
        ([1.0, 3.0], None, {"tol": 2.0}, [0.0, 0.0]),
    ],
)
def test_direct_scores_are_spread_and_normalised(raw, mask, kwargs, expected):
    fi = _engine(raw, mask)
    out = fi.direct_importance(**kwargs)
    np.testing.assert_allclose(out, expected)
    assert fi.calls == [(False, "mae", True)]
    np.testing.assert_array_equal(fi.scores_direct_, raw)


def test_metric_is_checked_case_insensitively():
    fi = _engine([1.0, 1.0])
    fi.direct_importance(metric="RMSE")
    assert fi.calls[-1][1] == "rmse"
    for call in (fi.direct_importance, fi.get_importance_dict, fi.systemic_importance):
        with pytest.raises(ValueError, match=r"^metric must be one of \{mae, mse, rmse\}$"):
            call(metric="r2")
    with pytest.raises(TypeError):
        fi.direct_importance(metric=3)
    assert len(fi.calls) == 1


def test_importance_dict_passes_keywords_on():
    fi = _engine([1.0, 3.0])
    fi.feature_names_ = ["x", "x"]
    assert fi.get_importance_dict() == {"x": 0.75}
    with pytest.raises(TypeError):
        fi.get_importance_dict(tau=0.3)
    assert fi.get_importance_dict.__doc__.startswith(
        "Convenience wrapper to return importance as a dictionary.\n"
        "Passes through extra arguments (e.g., tau, corr_quantile) to the impact methods."
    )
    # The method's help says what it computes, and its corr_quantile agrees with that.
    doc = fi.systemic_importance.__doc__
    assert doc.startswith("Importance of each feature when its permutation is carried over to "
                          "the features correlated with it.")
    line = doc[doc.index("corr_quantile :"):].split("\n")[1]
    assert "null correlations" in line and "sets tau" in line
    assert "Returns\n-------\n" in doc


def _spearman(Z):
    c = Z.corr(method="spearman").to_numpy()
    np.fill_diagonal(c, 0.0)
    return c


def _prepared_engine(X, raw=None, verbose=False):
    fi = _engine(np.ones(X.shape[1]) if raw is None else raw)
    fi.verbose = verbose
    fi.X_full_ = X
    if not HAS_ENGINE:  # what the engine's constructor sets
        fi.seed, fi.corr_tol_ = 123, 0.0
    fi.feature_names_used_ = list(fi.feature_names_)
    if not HAS_ENGINE:
        fi._compute_correlations = _spearman
    return fi


def test_standardisation_and_derived_threshold(capsys):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(200, 4)) * [1, 2, 3, 4] + [0, 1, 2, 3]
    X[:, 3] = X[:, 0] * 4 + rng.normal(size=200) * 0.1
    fi = _prepared_engine(X, verbose=True)
    fi.corr_tol_, fi.corr_quantile = None, 0.95
    fi._prepare_standardization_and_correlations()
    np.testing.assert_allclose(fi.mu_, X.mean(axis=0))
    np.testing.assert_allclose(fi.sigma_, X.std(axis=0))
    np.testing.assert_allclose(fi.Z_, (X - X.mean(axis=0)) / X.std(axis=0))
    Zn = np.zeros_like(X)
    gen = np.random.default_rng(123)
    for j in range(4):
        Zn[:, j] = gen.permutation(fi.Z_[:, j])
    null = np.abs(_spearman(pd.DataFrame(Zn))[np.triu_indices(4, k=1)])
    tau = np.quantile(null, 0.95, method="inverted_cdf")
    assert fi.corr_tol_ == tau
    assert capsys.readouterr().out == f"Correlation tolerance \u03c4 = {tau:.4f} (quantile=0.95)\n"
    C = np.abs(fi.corr_)
    np.testing.assert_array_equal(fi.corr_masked_, np.where(C >= tau, C, 0.0))
    assert fi.corr_masked_[0, 3] > 0.9 and fi._standardized is True


def test_user_threshold_and_constant_column(capsys):
    X = np.column_stack([np.arange(10.0), np.full(10, 5.0), -np.arange(10.0) ** 2])
    fi = _prepared_engine(X, verbose=True)
    fi.corr_tol_, fi.corr_quantile = 0, 0.5
    fi._prepare_standardization_and_correlations()
    assert capsys.readouterr().out == "User-defined correlation tolerance \u03c4 = 0.0000\n"
    assert fi.corr_tol_ == 0
    assert fi.sigma_[1] == 1.0 and (fi.Z_[:, 1] == 0).all()
    assert fi.corr_masked_[0, 2] == pytest.approx(1.0) and fi.corr_[0, 2] == pytest.approx(-1.0)
    assert (fi.corr_masked_[1] == 0).all()


def test_text_column_is_refused_before_any_change():
    X = np.array([["a", 1.0], ["b", 2.0]], dtype=object)
    fi = _prepared_engine(X)
    fi.corr_tol_ = None
    with pytest.raises(ValueError, match="^Because SVI relies on correlations") as err:
        fi._prepare_standardization_and_correlations()
    assert err.value.__context__ is not None
    assert not hasattr(fi, "mu_")


@pytest.mark.parametrize("q", [1.01, -0.01])
def test_corr_quantile_range(q):
    fi = _engine([1.0])
    with pytest.raises(ValueError, match=r"^corr_quantile must be in \[0,1\]$"):
        fi.systemic_importance(corr_quantile=q)
    assert not hasattr(fi, "_tau_user_defined")


def test_systemic_without_active_propagation_is_direct(workdir, capsys):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(100, 3))
    fi = _prepared_engine(X, raw=[1.0, 3.0, 0.0])
    capsys.readouterr()
    out = fi.systemic_importance(tau=1.5, plot_heatmap=True)
    np.testing.assert_allclose(out, [0.25, 0.75, 0.0])
    assert fi.calls == [(False, "mae", True)]
    assert fi._has_active_propagation is False and fi._standardized is False
    np.testing.assert_array_equal(fi.Z_, X)
    assert capsys.readouterr().out == "\u2139\uFE0F No correlations exceeded the threshold; skipping heatmap.\n"
    assert list(workdir.iterdir()) == []


def test_systemic_heatmap_and_reuse(workdir, monkeypatch):
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(9)
    X = rng.normal(size=(100, 3))
    X[:, 1] = X[:, 0] + 0.1 * rng.normal(size=100)
    fi = _prepared_engine(X)
    prepared = []
    real = fi._prepare_standardization_and_correlations
    fi._prepare_standardization_and_correlations = lambda: (prepared.append(1), real())[1]
    titles = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: titles.append(plt.gca().get_title()))
    fi.systemic_importance(tau=0.5, plot_heatmap=True, filename="run1")
    fi.systemic_importance(tau=0.5)
    assert prepared == [1] and fi.calls[-1][0] is True
    assert titles == ["Impact Propagation Heatmap (User-defined \u03c4 = 0.50)"]
    assert os.listdir(workdir) == ["Impact_Propagation_Heatmap_run1.png"]
    fi.systemic_importance(plot_heatmap=True, filename="run2")
    assert prepared == [1, 1]
    assert titles[-1].endswith(", \u03b1 = 0.05)")


# ---------------------------------------------------------------- with the permutation engine


@needs_engine
@pytest.mark.parametrize("kind, title, rule", [("direct", "Direct", 71), ("systemic", "Systemic", 73)])
def test_permutation_kinds(model, workdir, capsys, kind, title, rule):
    capsys.readouterr()
    table = model.importance(kind=kind, plot=False, ALE_plot=None)
    lines = _report_lines(capsys.readouterr().out)
    assert lines[1].startswith(f"\U0001F4CA VIDEZ\u2122 {title} Variable Importance")
    assert lines[2] == "=" * rule
    assert list(table.index)[0] == "a"
    assert model.importance_local.shape == (160, 3)
    assert len(model.feature_colors) == 3


@needs_engine
@pytest.mark.parametrize("kind", ["direct", "systemic"])
def test_prescreen_keeps_one_local_column_per_training_column(workdir, capsys, kind):
    # The model reads a and b only: c (between them) is screened out.
    rng = np.random.default_rng(4)
    n = 120
    X = pd.DataFrame({"a": rng.normal(size=n), "c": rng.normal(size=n), "b": rng.normal(size=n)})
    y = 2.0 * X.a - X.b
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
    assert m.betas_LM[1 + 1] == 0.0
    m.importance(kind=kind, plot=False, ALE_plot=None, show_direction=True)
    local, colors = m.importance_local, m.feature_colors
    m.importance(kind=kind, plot=False, ALE_plot=None, show_direction=True, prescreen=True)
    assert m.importance_local.shape == (n, 3)
    np.testing.assert_array_equal(m.importance_local[:, 1], 0.0)
    assert m.feature_colors.shape == (3,) and m.feature_colors[1] == 0.0
    if kind == "direct":  # screening leaves the scores of the used columns as they were
        np.testing.assert_allclose(m.importance_local, local, atol=1e-12)
        np.testing.assert_allclose(m.feature_colors, colors, atol=1e-12)


# ---------------------------------------------------------------- ALE grid


def test_ale_grid_drawn_without_plot(model, workdir, monkeypatch):
    import matplotlib.pyplot as plt

    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(
        [(ax.get_xlabel(), ax.get_ylabel()) for ax in plt.gcf().axes]))
    model.importance(kind="model_class", plot=False, filename="run1")
    assert os.listdir(workdir) == ["ALE_plot_run1.png"]
    assert shown == [[("a", "Effect on Prediction"), ("b", ""), ("c", "")]]
    assert plt.get_fignums() == []


@pytest.mark.parametrize("ale_plot", [None, [], "none", False])
def test_ale_grid_switched_off(model, workdir, ale_plot):
    model.importance(kind="model_class", plot=False, ALE_plot=ale_plot)
    assert list(workdir.iterdir()) == []


def test_ale_grid_announces_and_fills_missing_values(workdir, capsys):
    import logging

    X, y = _data(120, seed=6)
    X.loc[[3, 7], "b"] = np.nan
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
    capsys.readouterr()
    m.importance(kind="model_class", plot=False, ALE_plot=[1, 1], filename="na")
    out = capsys.readouterr().out.splitlines()
    i = out.index("\u26A0\uFE0F Note: there are missing values in training data:")
    assert "ALE plots cannot handle missing values natively, and so, to allow plotting:" in out
    j = out.index("- Numeric variables are median-imputed")
    assert out[j + 1 : j + 3] == ["\u2139\uFE0F Note: this step may introduce distortions.", ""]
    assert j > i
    assert os.listdir(workdir) == ["ALE_plot_na.png"]
    assert logging.getLogger("PyALE._ALE_generic").level == logging.WARNING


def test_model_class_keeps_convergence_notes_to_itself(categorical, workdir, monkeypatch):
    # A model loaded in a fresh process has had no fit that could have silenced them.
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.linear_model import LogisticRegression

    fitted, _ = categorical
    monkeypatch.setattr(moltra, "LogisticRegression",
                        lambda **kw: LogisticRegression(**{**kw, "max_iter": 1}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()
        warnings.simplefilter("always")
        fitted.importance(kind="model_class", plot=False, ALE_plot=None)
        assert not [w for w in caught if issubclass(w.category, ConvergenceWarning)]
        # Only the report's own fits are quiet: the caller's filters are as they were.
        LogisticRegression(max_iter=1).fit(np.arange(20.0).reshape(10, 2), [0, 1] * 5)
    assert [w for w in caught if issubclass(w.category, ConvergenceWarning)]


def test_ghost_importance_of_a_large_table_shows_progress(capsys):
    # 25,000 rows x 4 features: the ghost step shows the cross-validation's progress bar, one
    # step per feature, and ends its line.
    rng = np.random.default_rng(4)
    X = pd.DataFrame(rng.normal(size=(25_000, 4)), columns=list("abcd"))
    y = X.a - 2 * X.b + 0.1 * rng.normal(size=25_000)
    m = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y)
    capsys.readouterr()
    m.importance(kind="model_class", plot=False, ALE_plot=None)
    out = capsys.readouterr().out
    steps = [s for s in out.split("\r") if "Progress: [" in s]
    assert [s.strip().rsplit(" ", 1)[-1] for s in steps] == ["0%", "25%", "50%", "75%", "100%"]
    assert out.endswith("\n") and out.rstrip("\r\n").endswith("100%")
    small = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X[:1000], y[:1000])
    capsys.readouterr()
    small.importance(kind="model_class", plot=False, ALE_plot=None)
    assert "Progress" not in capsys.readouterr().out
