import inspect

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import moltra

PEARSON_TITLE = "VIDEZ™ Variable Individual Importance Scores (by Pearson's rho)"
KENDALL_TITLE = "VIDEZ™ Variable Individual Importance Scores (by Kendall's tau)"


def trained(X, y, depth, name_y="y", catvar=None, encoder=None):
    """An estimator carrying only the state that training leaves for this report."""
    X = pd.DataFrame(X)
    y = np.asarray(y, dtype=float)
    table = pd.concat(
        [pd.Series(np.arange(len(X)) % 3 + 1, name="Node_ID"), X, pd.Series(y), pd.Series(0.9 * y)],
        axis=1,
    )
    table.columns = ["Node_ID", *X.columns, name_y, (name_y or "y") + "_hat"]
    e = moltra.ZEZAVUvezizaru()
    e.df_Leaf_X_train_original_Y_Yhat = table
    e.colnamesX = pd.Index(X.columns)
    e.nameY = name_y
    e.catvar = catvar
    e.tree_depth = depth
    if encoder is not None:
        e.fitted_encoder = encoder
    return e


@pytest.fixture
def charts(monkeypatch, tmp_path):
    """Every figure shown, kept for inspection; the working directory is a fresh folder."""
    monkeypatch.chdir(tmp_path)
    shown = []

    def show(*args, **kwargs):
        fig = plt.gcf()
        fig.canvas.draw()  # lays out the tick labels
        shown.append(fig)

    monkeypatch.setattr(plt, "show", show)
    yield shown
    assert list(tmp_path.iterdir()) == []  # shown, never saved
    assert plt.get_fignums() == []  # closed


def reference_shares(X, y, corr):
    vals = np.array([abs(corr(X[:, j], y)) for j in range(X.shape[1])])
    return vals / vals.sum()


def kendall_pairwise(a, b):
    ok = ~(np.isnan(a) | np.isnan(b))
    return stats.kendalltau(a[ok], b[ok], variant="b").statistic


@pytest.fixture
def data(rng):
    n = 80
    X = rng.normal(size=(n, 4))
    y = 3 * X[:, 0] - 1.5 * X[:, 1] + 0.5 * X[:, 2] + rng.normal(size=n)
    return X, y


@pytest.mark.parametrize(
    "depth, corr, title",
    [
        (0, lambda a, b: np.corrcoef(a, b)[0, 1], PEARSON_TITLE),
        (1, kendall_pairwise, KENDALL_TITLE),
        (3, kendall_pairwise, KENDALL_TITLE),
    ],
)
def test_shares_correlation_and_title_follow_the_depth(data, charts, depth, corr, title):
    X, y = data
    names = ["a", "b", "c", "d"]
    e = trained(pd.DataFrame(X, columns=names), y, depth)
    out = e.varImpMarg(rnd=9)
    expected = pd.Series(reference_shares(X, y, corr), index=names).sort_values(ascending=False)
    assert list(out.columns) == ["Importance"] and out["Importance"].dtype == np.float64
    assert out.index.to_list() == expected.index.to_list()
    np.testing.assert_allclose(out["Importance"].to_numpy(), expected.to_numpy(), atol=1e-9)
    assert out.iloc[0, 0] == out["Importance"].max()

    (fig,) = charts
    ax = fig.axes[0]
    assert ax.get_title() == title
    assert ax.get_xlabel() == "Relative Individual Importance" and ax.get_ylabel() == ""


def test_kendall_handles_ties_and_missing_cells_pairwise(rng, charts):
    n = 60
    X = rng.integers(0, 4, size=(n, 2)).astype(float)  # many ties
    y = X[:, 0] + rng.integers(0, 3, n)
    X[::7, 1] = np.nan
    e = trained(pd.DataFrame(X, columns=["t", "m"]), y, depth=2)
    out = e.varImpMarg(plot=False, rnd=12)
    expected = reference_shares(X, y, kendall_pairwise)
    np.testing.assert_allclose(out.loc[["t", "m"], "Importance"], expected, atol=1e-12)
    assert charts == []


def test_chart_of_the_ten_largest(rng, charts):
    n, p = 200, 13
    X = rng.normal(size=(n, p))
    y = X @ np.linspace(1.0, 13.0, p) + rng.normal(size=n)
    names = [f"f{j}" for j in range(p)]
    e = trained(pd.DataFrame(X, columns=names), y, depth=0)
    out = e.varImpMarg()
    assert len(out) == p and set(out.index) == set(names)
    unrounded = e.varImpMarg(plot=False, rnd=15)["Importance"]
    assert unrounded.sum() == pytest.approx(1.0)

    fig = charts[0]
    ax = fig.axes[0]
    bars = ax.patches
    assert len(bars) == 10
    # Top to bottom in table order: the largest share at the top.
    labels = [t.get_text() for t in ax.get_yticklabels()]
    tops = sorted(bars, key=lambda b: b.get_y())
    assert [labels[round(b.get_y() + b.get_height() / 2)] for b in tops] == out.index[:10].to_list()
    assert ax.yaxis_inverted()
    np.testing.assert_allclose([b.get_width() for b in tops], unrounded.iloc[:10])
    np.testing.assert_allclose(tops[0].get_facecolor(), mcolors.to_rgba("orangered"))
    np.testing.assert_allclose(tops[-1].get_facecolor(), mcolors.to_rgba("darkblue"))
    # Colours run linearly between the smallest and largest plotted share.
    mid = tops[4]
    t = (mid.get_width() - tops[-1].get_width()) / (tops[0].get_width() - tops[-1].get_width())
    cmap = mcolors.LinearSegmentedColormap.from_list("blue_to_red", ["darkblue", "orangered"])
    np.testing.assert_allclose(mid.get_facecolor(), cmap(t), atol=1e-2)
    assert [ax.spines[s].get_visible() for s in ("top", "left", "right", "bottom")] == [
        False, False, False, True]


def test_rounding_comes_after_the_sort(charts):
    y = np.arange(10.0)
    near = y + 0.5 * np.resize([1.0, -1.0], 10)  # correlation just below 1
    e = trained(pd.DataFrame({"near": near, "exact": y}), y, depth=0)
    fine = e.varImpMarg(plot=False, rnd=12)
    assert fine.index.to_list() == ["exact", "near"]
    assert fine.iloc[0, 0] > fine.iloc[1, 0] and fine["Importance"].sum() == pytest.approx(1.0)
    coarse = e.varImpMarg(plot=False, rnd=2)
    assert coarse.index.to_list() == ["exact", "near"]
    assert coarse["Importance"].to_list() == [0.5, 0.5]
    assert charts == []


def test_single_feature_gets_the_whole_share_and_a_dark_blue_bar(rng, charts):
    x = rng.normal(size=30)
    e = trained(pd.DataFrame({"only": x}), -2 * x + rng.normal(size=30), depth=1)
    out = e.varImpMarg()
    assert out.index.to_list() == ["only"] and out.iloc[0, 0] == 1.0
    (bar,) = charts[0].axes[0].patches
    np.testing.assert_allclose(bar.get_facecolor(), mcolors.to_rgba("darkblue"))


@pytest.mark.parametrize("depth", [0, 2])
@pytest.mark.parametrize("case", ["constant feature", "no correlation"])
def test_undefined_or_zero_total_makes_every_share_missing(rng, charts, depth, case):
    if case == "constant feature":
        X = pd.DataFrame({"x": rng.normal(size=40), "flat": np.full(40, 3.0)})
        y = X["x"] + rng.normal(size=40)
    else:  # symmetric design: every correlation with the target is exactly 0
        X = pd.DataFrame({"u": [-1.0, 1.0, -1.0, 1.0], "v": [-1.0, -1.0, 1.0, 1.0]})
        y = np.array([1.0, -1.0, -1.0, 1.0])
    out = trained(X, y, depth).varImpMarg()
    assert len(out) == 2 and out["Importance"].isna().all()
    assert len(charts) == 1


def test_categorical_feature_is_scored_through_its_encoding(rng, charts):
    n = 90
    X = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(["lo", "mid", "hi"], n)})
    y = X["x"] + X["c"].map({"lo": -2.0, "mid": 0.0, "hi": 3.0}) + rng.normal(size=n)
    enc = moltra.TargetEncoderWrapper(["c"]).fit(X, pd.Series(y, name="y"))
    e = trained(X, y, depth=0, catvar=[1], encoder=enc)
    out = e.varImpMarg(plot=False, rnd=12)
    coded = enc.transform(X)["c"].to_numpy()
    r = [abs(np.corrcoef(X["x"], y)[0, 1]), abs(np.corrcoef(coded, y)[0, 1])]
    np.testing.assert_allclose(out.loc[["x", "c"], "Importance"], np.array(r) / sum(r), atol=1e-12)


@pytest.mark.parametrize("names_as", [pd.Index, list])
def test_unnamed_target_and_state_left_unchanged(rng, charts, names_as):
    X = rng.normal(size=(25, 3))
    y = X[:, 2] + 0.1 * rng.normal(size=25)
    e = trained(pd.DataFrame(X, columns=["x0", "x1", "x2"]), y, depth=0, name_y=None)
    e.colnamesX = names_as(e.colnamesX)
    before = {k: (v.copy() if hasattr(v, "copy") else v) for k, v in vars(e).items()}
    first = e.varImpMarg(plot=False)
    second = e.varImpMarg(plot=False)
    pd.testing.assert_frame_equal(first, second)
    assert first.index[0] == "x2"
    assert set(vars(e)) == set(before)
    assert type(e.colnamesX) is names_as and list(e.colnamesX) == ["x0", "x1", "x2"]
    pd.testing.assert_frame_equal(e.df_Leaf_X_train_original_Y_Yhat,
                                  before["df_Leaf_X_train_original_Y_Yhat"])


def test_numeric_feature_labels_still_put_the_largest_bar_on_top(rng, charts):
    X = rng.normal(size=(50, 3))
    y = 5 * X[:, 2] + X[:, 0] + 0.1 * rng.normal(size=50)
    e = trained(pd.DataFrame(X), y, depth=0)  # labels 0, 1, 2
    out = e.varImpMarg()
    assert out.index.to_list() == [2, 0, 1]
    ax = charts[0].axes[0]
    top = min(ax.patches, key=lambda b: b.get_y())
    assert ax.get_yticklabels()[round(top.get_y() + top.get_height() / 2)].get_text() == "2"


def test_unfitted_estimator_raises_and_shows_nothing(charts):
    with pytest.raises(ValueError, match="not fitted yet"):
        moltra.ZEZAVUvezizaru().varImpMarg()
    assert charts == []


def test_library_errors_reach_the_caller(data, charts):
    X, y = data
    e = trained(pd.DataFrame(X, columns=list("abcd")), y, depth=0)
    with pytest.raises(TypeError):
        e.varImpMarg(plot=False, rnd="two")


def test_signature():
    sig = inspect.signature(moltra.ZEZAVUvezizaru.varImpMarg)
    assert str(sig) == "(self, /, plot=True, rnd=2)"


def test_after_a_real_fit(rng, charts, capsys):
    n = 80
    x0 = np.concatenate([rng.uniform(0, 1, n // 2), rng.uniform(2, 3, n // 2)])
    X = pd.DataFrame({"x0": x0, "x1": rng.normal(size=n), "c": rng.choice(["a", "b"], n)})
    y = np.where(x0 < 1.5, 2.0 * X["x1"], -3.0 * X["x1"] + 5.0) + (X["c"] == "b") * 1.0
    est = moltra.ZEZAVUvezizaru(max_depth=1, verboseCV=0).fit(X, pd.Series(y, name="t"), catvar=2)
    capsys.readouterr()
    assert est.tree_depth == 1
    out = est.varImpMarg(rnd=12)
    assert capsys.readouterr().out == ""
    coded = est.fitted_encoder.transform(X)["c"].to_numpy()
    cols = [X["x0"].to_numpy(), X["x1"].to_numpy(), coded]
    tau = np.array([abs(kendall_pairwise(c, y.to_numpy())) for c in cols])
    expected = pd.Series(tau / tau.sum(), index=["x0", "x1", "c"]).sort_values(ascending=False)
    assert out.index.to_list() == expected.index.to_list()
    np.testing.assert_allclose(out["Importance"], expected, atol=1e-12)
    assert charts[0].axes[0].get_title() == KENDALL_TITLE
