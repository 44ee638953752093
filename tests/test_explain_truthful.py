"""explain on inputs where a report could say something untrue: a profile that cannot be
predicted, a feature whose name reads like the pie's rest slice, NumPy scalars in the text,
the caller's own figures, a drawing that fails, a supplied prediction given as text."""
import contextlib
import io

import matplotlib
import numpy as np
import pandas as pd
import plotly.graph_objects as go
import pytest

import moltra
from report_helpers import assert_caller_figure_survives, quiet_fit as _fit


def report(capsys, model, x, **kw):
    capsys.readouterr()
    model.explain(x, **kw)
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------- unpredictable profiles

@pytest.fixture(scope="module")
def with_gaps():
    """The two-leaf data of conftest with some cells missing: the model has fill values."""
    rng = np.random.default_rng(7)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 3 * X.b, -2 * X.c) + 0.1 * rng.normal(size=n), name="y")
    X.loc[rng.choice(n, 10, replace=False), "b"] = np.nan
    return _fit(X, y, max_depth=1), X


@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("cells, named", [
    ({"b": np.nan}, ["b (missing)"]),
    ({"b": np.inf}, ["b (inf)"]),
    ({"b": -np.inf, "c": np.nan}, ["b (-inf)", "c (missing)"]),
])
def test_unpredictable_profile_stops_before_any_output(data, workdir, capsys, depth, cells, named):
    X, y = data
    model = _fit(X, y, max_depth=depth)
    x = X.iloc[0].copy()
    for col, v in cells.items():
        x[col] = v
    capsys.readouterr()
    with pytest.raises(ValueError) as err:
        model.explain(x, mode="detailed")
    message = str(err.value)
    assert message.startswith("Cannot predict the profile x_original: ")
    assert all(name in message for name in named)
    assert ("Missing values are filled only" in message) == any("missing" in n for n in named)
    assert capsys.readouterr().out == ""
    assert list(workdir[0].iterdir()) == []


def test_missing_cell_is_filled_where_the_model_has_fill_values(with_gaps, workdir, capsys):
    model, X = with_gaps
    x = X.iloc[0].copy()
    x["b"] = np.nan
    lines = report(capsys, model, x)
    predicted = next(line for line in lines if line.startswith("📈 Predicted y: "))
    assert "nan" not in predicted
    assert np.isfinite(model.predict(x))


def test_infinite_cell_is_refused_even_with_fill_values(with_gaps, workdir):
    model, X = with_gaps
    x = X.iloc[0].copy()
    x["b"] = np.inf
    with pytest.raises(ValueError, match=r"Cannot predict the profile x_original: .*b \(inf\)"):
        model.explain(x)


# ---------------------------------------------------------------- supplied prediction

@pytest.mark.parametrize("form", [str, lambda v: np.array([v]), lambda v: [v]])
def test_supplied_prediction_is_read_as_a_number(tree, data, workdir, capsys, form):
    X, _ = data
    pred = float(tree.predict(X.iloc[0]))
    lines = report(capsys, tree, X.iloc[0], pred=form(pred), mode="summary")
    assert lines[1] == "📋 VIDEZ™ Prediction Executive Summary"
    other = pred + 1
    with pytest.raises(ValueError) as err:
        tree.explain(X.iloc[0], pred=form(other))
    assert str(err.value) == f"Prediction supplied is {other!r} but should be {pred!r}."


@pytest.mark.parametrize("keyword, what", [("pred", "Prediction"), ("actual", "Actual value")])
@pytest.mark.parametrize("value, shown", [("high", "'high'"), ([1.0, 2.0], "[1.0, 2.0]"),
                                          ({}, "{}")])
def test_unconvertible_supplied_number(tree, data, workdir, capsys, keyword, what, value, shown):
    # A supplied prediction or actual value that is not one number: a clear error, no output.
    X, _ = data
    capsys.readouterr()
    with pytest.raises(ValueError) as err:
        tree.explain(X.iloc[0], **{keyword: value})
    assert str(err.value) == f"{what} supplied ({shown}) is not a number."
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- the pie's rest slice

@pytest.fixture(scope="module")
def other_income():
    """y = 5a + 2b + 0.5 OtherIncome exactly: at depth 0 the profile mean + 1 has the
    contributions 5, 2 and 0.5, so "OtherIncome" is the last wedge."""
    rng = np.random.default_rng(11)
    n = 200
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "OtherIncome"])
    y = pd.Series(5 * X.a + 2 * X.b + 0.5 * X.OtherIncome, name="y")
    return _fit(X, y, max_depth=0), X


@pytest.fixture
def plotly_shown(monkeypatch):
    figs = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: figs.append(self))
    return figs


@pytest.mark.parametrize("prop, labels, note", [
    (1.0, ["a", "b", "OtherIncome"], None),
    (0.5, ["a", "Other (2)"],
     "Only the top feature (out of 3) is shown (accounting for over 66% of {})"),
])
def test_rest_slice_is_the_one_the_report_built(other_income, workdir, capsys, monkeypatch,
                                                plotly_shown, prop, labels, note):
    model, X = other_income
    x = X.mean() + 1
    monkeypatch.setattr(matplotlib, "get_backend",
                        lambda: "module://matplotlib_inline.backend_inline")
    folder, shown = workdir
    # The static pie is saved, not shown, in a notebook: read it as it is drawn.
    drawn = []
    real_savefig = matplotlib.figure.Figure.savefig
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig",
                        lambda fig, *a, **k: (drawn.append(fig), real_savefig(fig, *a, **k)))
    report(capsys, model, x, prop_explained=prop, filename="inc")
    pie = next(f for f in drawn if f._suptitle is not None
               and f._suptitle.get_text() == "VIDEZ™ Feature Contribution to Prediction")
    ax = pie.axes[0]
    assert [t.get_text() for t in ax.texts][:len(labels)] == labels
    footnotes = [t.get_text() for t in pie.texts if t is not pie._suptitle]
    assert footnotes == ([] if note is None else [note.format("this prediction")])
    (interactive,) = plotly_shown
    assert [a.text for a in interactive.layout.annotations] == (
        [] if note is None else [note.format("the prediction")])


def test_pie_methods_count_a_feature_named_like_the_rest(tree, workdir, plotly_shown):
    _, shown = workdir
    tree._plot_pred_contribution_pie(["a", "b", "OtherIncome"], [3.0, 2.0, 1.0], 100.0)
    assert [t.get_text() for t in shown[0].texts if t is not shown[0]._suptitle] == []
    tree._plot_pred_contribution_pie(["a", "Other (2)"], [3.0, 3.0], 50.0, rest_slice=True)
    assert [t.get_text() for t in shown[1].texts if t is not shown[1]._suptitle] == [
        "Only the top feature (out of 3) is shown (accounting for over 50% of this prediction)"]
    tree._plot_pred_contribution_pie_plotly(["a", "b", "OtherIncome"], [3.0, 2.0, 1.0], 100.0)
    assert plotly_shown[0].layout.annotations == ()


# ---------------------------------------------------------------- NumPy scalars in the text

@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_no_numpy_repr_in_the_report(constant_leaves, workdir, capsys, mode):
    model, X = constant_leaves
    for i in (0, 1, 2):
        text = "\n".join(report(capsys, model, X.iloc[i], mode=mode))
        assert "np.float64" not in text and "np.int64" not in text
    if mode == "report":
        assert "Predicted constant: " in text


# ---------------------------------------------------------------- the caller's figures

@pytest.mark.parametrize("mode", ["summary", "report", "detailed"])
def test_caller_figure_survives(tree, data, workdir, capsys, mode):
    X, _ = data
    assert_caller_figure_survives(lambda: report(capsys, tree, X.iloc[0], mode=mode))


# ---------------------------------------------------------------- the route drawing

def test_drawing_is_spoken_of_only_once_saved(tree, data, workdir, monkeypatch):
    X, _ = data
    cls = moltra.ZEZAVUvezizaru
    real = cls.plot_tree
    said_before = []

    def watched(self, *a, **k):
        said_before.append("conveniently saved" in buf.getvalue())
        return real(self, *a, **k)

    buf = io.StringIO()
    monkeypatch.setattr(cls, "plot_tree", watched)
    with contextlib.redirect_stdout(buf):
        tree.explain(X.iloc[0], filename="r1")
    assert said_before == [False]
    assert (workdir[0] / "Root-to-Leaf_path_r1.png").exists()
    assert "The 'root-to-leaf' plot illustrating this path has been conveniently saved to your " \
           "device." in buf.getvalue()

    def no_graphviz(self, *a, **k):
        raise RuntimeError("no dot")

    monkeypatch.setattr(cls, "plot_tree", no_graphviz)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(RuntimeError, match="no dot"):
        tree.explain(X.iloc[0])
    assert "conveniently saved" not in buf.getvalue()
    assert not any(n.visited for n in _nodes(tree.root))


def _nodes(node):
    if node is None:
        return []
    return [node] + _nodes(node.left) + _nodes(node.right)


# ---------------------------------------------------------------- the same answer every time

def test_same_row_same_contributions_in_every_call_and_mode(interacting, workdir, capsys):
    # Twelve features: SHAP samples feature orderings, so an unseeded explainer answers anew.
    model, X = interacting
    x = X.iloc[0]
    first = report(capsys, model, x)
    table = model.SHAP_table
    assert report(capsys, model, x) == first and model.SHAP_table == table
    for mode in ["summary", "detailed"]:
        report(capsys, model, x, mode=mode)
        assert model.SHAP_table == table


# ---------------------------------------------------------------- a target without a name

@pytest.fixture(scope="module")
def unnamed_target(data):
    X, y = data
    return _fit(X, y.to_numpy(), max_depth=1), X


@pytest.mark.parametrize("mode", ["summary", "report"])
def test_unnamed_target_is_called_y(unnamed_target, workdir, capsys, mode):
    model, X = unnamed_target
    lines = report(capsys, model, X.iloc[0], mode=mode, actual=1.0)
    assert model.nameY is None
    assert not any("None" in line for line in lines)
    conclusion = lines[-1]
    assert "(y ⬆)" in conclusion or "(y ⬇)" in conclusion
    if mode == "report":
        assert any(line.startswith("📈 Predicted y: ") for line in lines)
        assert any(line.startswith("✅ Actual y: ") for line in lines)
        assert any(" value of y " in line for line in lines)


# ---------------------------------------------------------------- the actual value

@pytest.mark.parametrize("form", [str, lambda v: np.array([v]), lambda v: [v]])
def test_actual_is_read_as_a_number(tree, data, workdir, capsys, form):
    X, _ = data
    assert report(capsys, tree, X.iloc[0], actual=form(1.5)) == report(capsys, tree, X.iloc[0],
                                                                       actual=1.5)


@pytest.mark.parametrize("actual, shown", [(np.inf, "inf (very high)"),
                                           (-np.inf, "-inf (very low)"),
                                           (np.nan, "nan (missing)")])
def test_actual_without_a_relative_gap(tree, data, workdir, capsys, actual, shown):
    X, _ = data
    lines = report(capsys, tree, X.iloc[0], actual=actual)
    assert "✅ Actual y: " + shown in lines
    assert not any("Discrepancy" in line for line in lines)


