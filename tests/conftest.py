import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pandas as pd
import pytest

from report_helpers import quiet_fit


@pytest.fixture(autouse=True, scope="session")
def shap_compiled(tmp_path_factory):
    """The first explanation in a process compiles the SHAP library's routines and says so on
    a passing line. It is spent here, so that every report test sees the report that later
    calls print, whichever test comes first (the first call has a test of its own)."""
    import contextlib
    import io
    import warnings

    import matplotlib.pyplot as plt

    rng = np.random.default_rng(0)
    X = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    y = pd.Series(np.where(X.a > 0, X.b, -X.b), name="y")
    model = quiet_fit(X, y, max_depth=1)
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("first_explanation"))
    try:
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.explain(X.iloc[0], mode="summary")
    finally:
        os.chdir(here)
        plt.close("all")


@pytest.fixture
def workdir(monkeypatch, tmp_path):
    """Figures land in a fresh working directory; shown figures are collected, then closed."""
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    yield tmp_path, shown
    plt.close("all")


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


# A two-leaf problem shared by the report tests: the split on a, slopes in b and c.
@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 3 * X.b, -2 * X.c) + 0.1 * rng.normal(size=n), name="y")
    return X, y


@pytest.fixture(scope="module")
def tree(data):
    import moltra

    X, y = data
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)


# y = 2a - 3b nearly exactly, and a categorical level effect: depth-0 report fixtures.
@pytest.fixture(scope="module")
def linear():
    rng = np.random.default_rng(3)
    n = 150
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    y = pd.Series(2 * X.a - 3 * X.b + 0.01 * rng.normal(size=n), name="y")
    import moltra

    return moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y), X


@pytest.fixture(scope="module")
def categorical():
    rng = np.random.default_rng(5)
    n = 240
    X = pd.DataFrame({"g": rng.choice(["A", "B", "C"], size=n), "u": rng.normal(size=n)})
    y = pd.Series(X.g.map({"A": 0.0, "B": 5.0, "C": 2.0}) + 1.5 * X.u
                  + 0.1 * rng.normal(size=n), name="y")
    import moltra

    return moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y, catvar=[0]), X


# y is an exact step in a: two leaves that fit only a constant, b and c without any effect.
@pytest.fixture
def step():
    import moltra

    rng = np.random.default_rng(1)
    n = 120
    X = pd.DataFrame({"a": rng.uniform(size=n), "b": rng.uniform(size=n),
                      "c": rng.uniform(size=n)})
    y = pd.Series(np.where(X.a > 0.5, 5.0, 1.0), name="y")
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y), X



# The same model with predictions that move in the last bits along c, as sums of
# floating-point terms do.
@pytest.fixture
def noisy_step(step):
    model, X = step
    exact = model._predict2
    model._predict2 = lambda Z, *a, **k: (np.asarray(exact(Z, *a, **k))
                                          + 3e-16 * np.asarray(Z, dtype=float)[:, 2])
    return model, X


@pytest.fixture(scope="module")
def constant_leaves():
    """A step in a, nothing else: both leaves predict their group average."""
    rng = np.random.default_rng(4)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                      "g": rng.choice([1, 2, 3], size=n)})
    y = pd.Series(np.where(X.a > 0, 1.0, -0.18) + 0.01 * rng.normal(size=n), name="y")
    return quiet_fit(X, y, max_depth=1, catvar=[2]), X


@pytest.fixture(scope="module")
def interacting():
    """Twelve features and a depth-2 tree whose leaves take their slopes from other features than
    the splits: features act in threes, and SHAP samples feature orderings to explain a row."""
    rng = np.random.default_rng(0)
    n = 200
    X = pd.DataFrame(rng.normal(size=(n, 12)), columns=[f"f{j}" for j in range(12)])
    y = pd.Series(np.where(X.f0 > 0, np.where(X.f1 > 0, 3 * X.f2, -2 * X.f3),
                           np.where(X.f4 > 0, 2 * X.f5, -X.f6))
                  + 0.3 * X.iloc[:, 7:].sum(axis=1) + 0.1 * rng.normal(size=n), name="t")
    return quiet_fit(X, y, max_depth=2), X


@pytest.fixture
def inline_backend(monkeypatch, tmp_path):
    """A notebook's inline back end itself, in a fresh working directory; the figures handed
    to IPython's display are collected, Plotly figures are not opened."""
    import IPython.display
    import matplotlib
    import matplotlib.pyplot as plt
    import plotly.graph_objects as go

    monkeypatch.chdir(tmp_path)
    displayed = []
    monkeypatch.setattr(IPython.display, "display", lambda *objs, **kw: displayed.extend(objs))
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **kw: None)
    previous = matplotlib.get_backend()
    plt.switch_backend("module://matplotlib_inline.backend_inline")
    yield displayed
    plt.close("all")
    plt.switch_backend(previous)
