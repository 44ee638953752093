"""The ALE grid of the importance report: its effect tables and panels against PyALE's own."""
import logging

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra
from PyALE import ale

TOL = dict(rtol=1e-12, atol=1e-12)


def _table(case):
    rng = np.random.default_rng(7)
    if case == "mixed":  # continuous, integer, text and tied columns
        n = 300
        X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 6, n).astype(float),
                          "c": rng.choice(list("pqrs"), n), "d": np.round(rng.uniform(0, 3, n), 1)})
        y = 2 * X.a + X.b ** 2 + 3 * (X.c == "q") + X.d * X.a
        return X, y + rng.normal(0, 0.1, n), [2]
    if case == "missing":  # filled with medians; few values with many ties
        n = 150
        X = pd.DataFrame({"a": rng.normal(size=n), "e": rng.integers(0, 5, n) * 1.5,
                          "h": rng.integers(0, 12, n) * 0.25, "g": rng.choice(["u", "v"], n)})
        X.loc[[4, 9, 30], "a"] = np.nan
        y = X.a.fillna(0) * 3 - X.e + 2 * (X.g == "u")
        return X, y + rng.normal(0, 0.1, n), [3]
    # "tiny": 20 rows, where a column of two values is continuous over a single interval
    n = 20
    X = pd.DataFrame({"a": rng.normal(size=n), "b": np.repeat([0.0, 1.0], n // 2)})
    return X, 1.5 * X.a + X.b + rng.normal(0, 0.1, n), None


def _reference(model, X_train, name, position):
    """PyALE's table and panel for one feature, drawn into a figure of its own."""
    column = X_train[name]
    n_unique = column.nunique()
    n = len(X_train)
    discrete = (model.catvar is not None and position in model.catvar) or n_unique <= 4 and n > 20 \
        or n_unique < min(10, 0.05 * n)
    fig, ax = plt.subplots()
    table = ale(X=X_train, model=model.ale_wrapper, feature=[name],
                feature_type="discrete" if discrete else "continuous",
                grid_size=max(min(n_unique - 1, 20), 1), fig=fig, ax=ax)
    return table, fig.axes, discrete


def _same_lines(ours, theirs):
    assert len(ours) == len(theirs)
    for line, ref in zip(ours, theirs):
        for get in ("get_xdata", "get_ydata"):
            got, want = getattr(line, get)(), getattr(ref, get)()
            if np.asarray(want).dtype.kind in "OU":  # category positions
                got, want = line.get_xydata()[:, 0], ref.get_xydata()[:, 0]
            np.testing.assert_allclose(np.asarray(got, float).ravel(),
                                       np.asarray(want, float).ravel(), **TOL)
        assert (line.get_marker(), line.get_linestyle(), line.get_alpha()) == \
            (ref.get_marker(), ref.get_linestyle(), ref.get_alpha())
        assert matplotlib.colors.same_color(line.get_color(), ref.get_color())


def _same_collections(ours, theirs):
    assert len(ours) == len(theirs)
    for coll, ref in zip(ours, theirs):
        got = [p.vertices for p in coll.get_paths()]
        want = [p.vertices for p in ref.get_paths()]
        assert len(got) == len(want)
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, **TOL)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("case", ["mixed", "missing", "tiny"])
def test_panels_hold_the_ale_library_effects(case, workdir, monkeypatch, capsys):
    X, y, catvar = _table(case)
    m = moltra.ZEZAVUvezizaru(max_depth=0 if case == "tiny" else 2, CV="none", verboseCV=0)
    m.fit(X, y, catvar=catvar)
    shown = {}
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.setdefault("fig", plt.gcf()))
    capsys.readouterr()
    m.importance(kind="model_class", plot=False, filename="t")
    assert "Progress" not in capsys.readouterr().out  # a small grid is quick: no bar
    assert (workdir / "ALE_plot_t.png").exists()

    names = list(m.colnamesX)
    X_train = pd.DataFrame(np.asarray(m._get_X_encoded()[0], dtype=float), columns=names)
    X_train = X_train.fillna(X_train.median())
    axes = shown["fig"].axes
    panels, twins = axes[: len(names)], iter(axes[len(names):])
    kinds = []
    for position, (name, panel) in enumerate(zip(names, panels)):
        table, ref_axes, discrete = _reference(m, X_train, name, position)
        kinds.append(discrete)
        _same_lines(panel.lines, ref_axes[0].lines)
        _same_collections(panel.collections, ref_axes[0].collections)
        if discrete:
            twin = next(twins)
            np.testing.assert_array_equal([b.get_height() for b in twin.patches], table["size"])
            np.testing.assert_array_equal([b.get_x() for b in twin.patches],
                                          [b.get_x() for b in ref_axes[1].patches])
            bars = panel.collections[0].get_segments()  # the confidence bars, from the 2nd value
            np.testing.assert_allclose([s[1][1] for s in bars[1:]], table.iloc[1:, 3], **TOL)
            np.testing.assert_allclose([s[0][1] for s in bars[1:]], table.iloc[1:, 2], **TOL)
        else:
            np.testing.assert_allclose(panel.lines[0].get_xdata(), table.index, **TOL)
        eff = np.asarray(panel.lines[0].get_ydata(), float).ravel()
        np.testing.assert_allclose(eff, table["eff"], **TOL)
        plt.close(ref_axes[0].figure)
    expected = {"mixed": [False, True, True, False], "missing": [False, True, False, True],
                "tiny": [False, False]}[case]
    assert kinds == expected


def test_large_grid_shows_its_progress(workdir, monkeypatch, capsys):
    rng = np.random.default_rng(5)
    n = 34_000  # 3 panels of 34,000 rows
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, n).astype(float),
                      "c": rng.uniform(size=n)})
    m = moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, X.a + X.b)
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    capsys.readouterr()
    m.importance(kind="model_class", plot=False, filename="big")
    out = capsys.readouterr().out
    bars = [b for b in out.split("\r") if "Progress:" in b]
    # The ghost variables' bar (one step per feature) comes first, then the grid's.
    steps = [b.strip().split()[-1] for b in bars]
    assert steps[:4] == ["0%", "33%", steps[2], "100%"]
    assert steps[4:] == ["0%", "25%", "50%", "75%", "100%"]
    assert bars[-1].strip() == "Progress: [" + "\u2588" * 40 + "] 100%"
    assert out.endswith("100%\r\n")
    assert (workdir / "ALE_plot_big.png").exists()
    assert logging.getLogger("PyALE._ALE_generic").level == logging.WARNING
