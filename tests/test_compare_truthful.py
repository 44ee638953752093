"""compare on inputs where a report could say something untrue: a profile that cannot be
predicted, a feature whose name reads like the pies' rest slice, NumPy scalars in the text,
the caller's own figures, and the graphical summaries without contributions."""
import contextlib
import copy
import io

import matplotlib
import numpy as np
import pandas as pd
import plotly.graph_objects as go
import pytest

import moltra
from report_helpers import assert_caller_figure_survives, quiet_fit as _fit


@pytest.fixture
def plotly_shown(monkeypatch):
    figs = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: figs.append(self))
    return figs


def run(model, *args, **kw):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        model.compare(*args, **kw)
    return buf.getvalue()


def _two_leaves(X):
    """A profile on each side of the split on a."""
    return X[X.a > 0.5].iloc[0], X[X.a < -0.5].iloc[0]


# ---------------------------------------------------------------- unpredictable profiles

@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("which, value, named", [
    (0, np.nan, "the first profile x1: the model of its leaf uses b (missing)"),
    (1, np.inf, "the second profile x2: the model of its leaf uses b (inf)"),
])
def test_unpredictable_profile_stops_before_any_output(data, workdir, depth, which, value, named):
    X, y = data
    model = _fit(X, y, max_depth=depth)
    profiles = [p.copy() for p in _two_leaves(X)]
    profiles[which]["b"] = value
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError) as err:
        model.compare(*profiles, mode="detailed")
    assert str(err.value).startswith("Cannot predict " + named)
    assert buf.getvalue() == ""
    assert list(workdir[0].iterdir()) == []


def test_missing_cell_is_filled_where_the_model_has_fill_values(data, workdir):
    X, y = data
    gappy = X.copy()
    gappy.loc[gappy.index[:10], "b"] = np.nan
    model = _fit(gappy, y, max_depth=1)
    x1, x2 = (p.copy() for p in _two_leaves(X))
    x1["b"] = np.nan
    out = run(model, x1, x2)
    prediction = next(line for line in out.splitlines() if line.startswith("Prediction "))
    assert "nan" not in prediction
    assert "Takeaway: The first profile's prediction (" in out


# ---------------------------------------------------------------- the pies' rest slice

@pytest.mark.parametrize("betas, labels, notes", [
    # All three listed; the last one only reads like a rest label.
    ((5, 2, 0.5), ["a", "b", "OtherIncome"], ["All features displayed"] * 2),
    ((5, 0.2, 0.1), ["a", "Other (2)"],
     ["Only the top feature (out of 3) is shown (accounting for >9"] * 2),
])
def test_rest_slice_is_the_one_the_report_built(workdir, monkeypatch, plotly_shown, betas,
                                                labels, notes):
    rng = np.random.default_rng(11)
    X = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "OtherIncome"])
    y = pd.Series(X.to_numpy() @ np.array(betas, float), name="y")
    model = _fit(X, y, max_depth=0)
    x1, x2 = X.mean() + 1, X.mean() - 1
    _, shown = workdir
    run(model, x1, x2)
    pies = next(f for f in shown if f._suptitle is not None
                and f._suptitle.get_text() == "VIDEZ™ Feature Contribution to Prediction")
    for ax in pies.axes:
        assert [t.get_text() for t in ax.texts][:len(labels)] == labels
    static_notes = [t.get_text() for t in pies.texts if t is not pies._suptitle]
    expected = [n for n in notes if n != "All features displayed"]
    assert len(static_notes) == len(expected)
    assert all(t.startswith(n) for t, n in zip(static_notes, expected))

    monkeypatch.setattr(matplotlib, "get_backend",
                        lambda: "module://matplotlib_inline.backend_inline")
    run(model, x1, x2)
    interactive = next(f for f in plotly_shown if len(f.data) == 2
                       and f.data[0].type == "pie")
    texts = [a.text for a in interactive.layout.annotations]
    assert texts[:2] == ["Profile 1", "Profile 2"] and len(texts) == 4
    assert all(t.startswith(n) for t, n in zip(texts[2:], notes))


# ---------------------------------------------------------------- NumPy scalars in the text

@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_no_numpy_repr_in_the_report(constant_leaves, workdir, mode):
    model, X = constant_leaves
    for x1, x2 in [_two_leaves(X), (X.iloc[0], X.iloc[1])]:
        out = run(model, x1, x2, mode=mode)
        assert "np.float64" not in out and "np.int64" not in out


# ---------------------------------------------------------------- the caller's figures

@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_caller_figure_survives(tree, data, workdir, mode):
    X, _ = data
    assert_caller_figure_survives(lambda: run(tree, *_two_leaves(X), mode=mode))


# ---------------------------------------------------------------- graphical summaries

def test_summaries_heading_without_contributions(workdir, monkeypatch):
    # 250 features: no SHAP values; two leaves are stood in for by the root and its twin.
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(60, 250)), columns=[f"f{j}" for j in range(250)])
    y = pd.Series(3 * X.f0 + rng.normal(size=60), name="y")
    model = _fit(X, y, max_depth=0, model_in_leaves="ols")
    twin = copy.copy(model.root)
    twin.node_id = model.root.node_id + 1
    x1, x2 = X.iloc[0].to_numpy(), X.iloc[1].to_numpy()
    cls = moltra.ZEZAVUvezizaru
    monkeypatch.setattr(cls, "_find_leaf_node",
                        lambda self, x: twin if np.array_equal(x, x2) else self.root)
    monkeypatch.setattr(cls, "show_leaf_coefficients", lambda self, *a, **k: None)
    out = run(model, x1, x2, mode="detailed").splitlines()
    assert ("⚠️ Requested profiles fall in different leaves, and the number of features exceeds "
            "250, more than what SHAP explainer can handle.") in out
    i = out.index("🔸 Additional Graphical Summaries")
    assert out[i + 1] == "-" * 32
    assert out[i + 2] == ("The graphs saved to your device offer visual insights into the "
                          "factors driving prediction differences between the two requested "
                          "profiles.")
    assert out.index("🔸 Conclusion") > i
    assert not any(n.startswith(("Bar_chart", "Waterfall")) for n in
                   (p.name for p in workdir[0].iterdir()))


# ---------------------------------------------------------------- the same answer every time

@pytest.mark.parametrize("mode", ["summary", "report"])
def test_same_rows_same_report(interacting, workdir, mode):
    # Twelve features: SHAP samples feature orderings, so an unseeded explainer answers anew.
    model, X = interacting
    first = run(model, X.iloc[0], X.iloc[1], mode=mode)
    assert run(model, X.iloc[0], X.iloc[1], mode=mode) == first


# ---------------------------------------------------------------- a target without a name

def test_unnamed_target_is_called_y(workdir):
    rng = np.random.default_rng(4)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "g": rng.choice([1, 2, 3], size=n)})
    y = np.where(X.a > 0, 1.0, -0.18) + 0.1 * X.g.to_numpy() + 0.01 * rng.normal(size=n)
    model = _fit(X, y, max_depth=1, catvar=[1])
    out = run(model, *_two_leaves(X))
    assert ("For categorical variables, similarity reflects how categories influence 'y' "
            "rather than their literal meaning.") in out.splitlines()
    assert "None" not in out


# ---------------------------------------------------------------- how many factors differ

@pytest.mark.parametrize("p, report_says, summary_says", [
    (12, "in at least 10 factors: ", "in at least 10 factors: "),
    (3, "in all 3 factors: ", "in 3 factors: "),
])
def test_summary_says_at_least_where_the_report_does(workdir, p, report_says, summary_says):
    rng = np.random.default_rng(2)
    X = pd.DataFrame(rng.normal(size=(100, p)), columns=[f"f{j}" for j in range(p)])
    y = pd.Series(X.sum(axis=1) + 0.1 * rng.normal(size=100), name="y")
    model = _fit(X, y, max_depth=0)
    x1, x2 = X.iloc[0], X.iloc[1]
    takeaway = next(line for line in run(model, x1, x2).splitlines()
                    if line.startswith("Takeaway: The two profiles differ "))
    concretely = next(line for line in run(model, x1, x2, mode="summary").splitlines()
                      if line.startswith("🔸 Concretely, they differ "))
    assert takeaway.startswith("Takeaway: The two profiles differ " + report_says)
    assert concretely.startswith("🔸 Concretely, they differ " + summary_says)
    assert concretely.split(": ", 1)[1] == takeaway.split(": ", 2)[2]
