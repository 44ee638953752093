"""Every drawing entry point, under Agg and under a notebook's inline back end: each shows and
closes its own figures and leaves the caller's figures and current axes as they were."""
import shutil

import matplotlib.figure
import pytest

from report_helpers import assert_caller_figure_survives


def _two_leaves(X):
    return X[X.a > 0.5].iloc[0], X[X.a < -0.5].iloc[0]


REPORTS = {
    "explain": lambda m, X: m.explain(X.iloc[0]),
    "explain detailed": lambda m, X: m.explain(X.iloc[0], mode="detailed"),
    "compare": lambda m, X: m.compare(*_two_leaves(X)),
    "compare detailed": lambda m, X: m.compare(*_two_leaves(X), mode="detailed"),
    "importance": lambda m, X: m.importance(plot=False),
    "importance with chart": lambda m, X: m.importance(kind="model_class"),
    "varImpMarg": lambda m, X: m.varImpMarg(plot=True),
    "plot_tree": lambda m, X: m.plot_tree(filename="t"),
    "plot_tree indiv": lambda m, X: m.plot_tree(filename="p", indiv=True),
}
# In a notebook the whole tree comes back as an image to display; nothing is drawn by pyplot.
RETURNS_IMAGE = {"plot_tree"}
# In a notebook its static charts are saved, not shown.
SHOWS_NOTHING = {"compare"}


def _needs_dot(name):
    if name.startswith("plot_tree") and shutil.which("dot") is None:
        pytest.skip("Graphviz 'dot' is not installed")


@pytest.mark.parametrize("name", list(REPORTS))
def test_report_keeps_the_callers_figure(tree, data, inline_backend, name):
    _needs_dot(name)
    X, _ = data
    assert_caller_figure_survives(lambda: REPORTS[name](tree, X))
    # What the report showed are its own figures, each displayed alone and then closed.
    displayed = inline_backend
    assert all(isinstance(f, matplotlib.figure.Figure) for f in displayed)
    assert all(f.axes and f.axes[0].get_title() != "mine" for f in displayed)
    assert len(set(map(id, displayed))) == len(displayed)
    if name not in SHOWS_NOTHING | RETURNS_IMAGE:
        assert displayed


@pytest.mark.parametrize("name", list(REPORTS))
def test_report_keeps_the_callers_figure_in_scripts(tree, data, workdir, name):
    _needs_dot(name)
    X, _ = data
    _, shown = workdir
    assert_caller_figure_survives(lambda: REPORTS[name](tree, X))
    assert all(f.axes and f.axes[0].get_title() != "mine" for f in shown)


@pytest.mark.parametrize("name", ["explain", "compare"])
def test_missing_plotly_is_named_before_any_output(tree, data, monkeypatch, tmp_path, capsys,
                                                   name):
    import sys

    import matplotlib

    X, _ = data
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(matplotlib, "get_backend",
                        lambda: "module://matplotlib_inline.backend_inline")
    for module in ("plotly", "plotly.graph_objects", "plotly.subplots"):
        monkeypatch.setitem(sys.modules, module, None)  # as if Plotly were not installed
    with pytest.raises(ModuleNotFoundError) as raised:
        REPORTS[name](tree, X)
    message = str(raised.value)
    assert message.startswith(f"{name}() in a notebook shows interactive charts")
    assert 'pip install "moltra[notebook]"' in message and "pip install plotly" in message
    assert capsys.readouterr().out == ""
    assert list(tmp_path.iterdir()) == []
