import contextlib
import datetime
import io
import sys
import types

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import shap

import moltra


def _fit(X, y, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return moltra.ZEZAVUvezizaru(CV="none", **kw).fit(X, y)


def _data(n=60, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.uniform(0, 10, n), "b": rng.uniform(0, 10, n),
                      "c": rng.uniform(0, 10, n)})
    y = np.where(X.a > 5, 3 * X.b + 10, -2 * X.c + 40)
    return X, pd.Series(y, name="target")


@pytest.fixture(scope="module")
def model():
    return _fit(*_data(), max_depth=1)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def shown(monkeypatch):
    """Figures handed to plt.show, captured before they are closed."""
    figs = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: figs.append(plt.gcf()))
    return figs


@pytest.fixture
def streamlit(monkeypatch):
    monkeypatch.setitem(sys.modules, "streamlit", types.ModuleType("streamlit"))


def run(model, *args, **kw):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        assert model.compare(*args, **kw) is None
    return buf.getvalue().split("\n")[:-1]


def files(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir())


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


def all_nodes(node):
    if node is None:
        return []
    return [node] + all_nodes(node.left) + all_nodes(node.right)


SAME_1 = np.array([8.0, 2.0, 5.0])
SAME_2 = np.array([8.0, 4.0, 5.0])
OTHER = np.array([2.0, 4.0, 5.0])


# ---------------------------------------------------------------- decision paths and coefficients

def _condition(model, x):
    X_enc, X_copy = model._get_X_encoded()
    _, _, conds = model._get_root_to_leaf_path(x, list(model.colnamesX), X_copy,
                                               np.asarray(X_enc), 2)
    model._reset_visited_status(x)
    return list(conds)


def test_paths_same_leaf(model, in_tmp):
    out = run(model, SAME_1, SAME_2, mode="detailed", filename="run1")
    i = out.index("🔸 Root-to-Leaf Path")
    leaf = model._find_leaf_node(SAME_1).node_id
    assert out[i - 1] == "" and out[i + 1] == "-" * 19
    assert out[i + 2] == (f"Both profiles fall into a group with {_condition(model, SAME_1)[0]} "
                          f"(Node ID: {leaf}).")
    assert out[i + 3:i + 7] == ["", "🔸 Model Coefficients", "-" * 20, f"Terminal Node ID: {leaf}"]
    assert sum(line.startswith("Terminal Node ID: ") for line in out) == 1
    assert "Root-to-Leaf_path_x1_x2_run1.png" in files(in_tmp)
    assert not any(n.visited for n in all_nodes(model.root))


def test_paths_different_leaves(model, in_tmp):
    out = run(model, SAME_1, OTHER, mode="detailed")
    i = out.index("🔸 Root-to-Leaf Path")
    l1, l2 = model._find_leaf_node(SAME_1).node_id, model._find_leaf_node(OTHER).node_id
    assert out[i + 2] == (f"The first profile falls into a group with "
                          f"{_condition(model, SAME_1)[0]} (Node ID: {l1}).")
    assert out[i + 3:i + 5] == ["", "On the other hand, the second profile falls into a group with "
                                f"{_condition(model, OTHER)[0]} (Node ID: {l2})."]
    ids = [line for line in out if line.startswith("Terminal Node ID: ")]
    assert ids == [f"Terminal Node ID: {min(l1, l2)}", f"Terminal Node ID: {max(l1, l2)}"]
    names = files(in_tmp)
    assert f"Root-to-Leaf_path_x1_{today()}.png" in names
    assert f"Root-to-Leaf_path_x2_{today()}.png" in names
    assert not any(n.visited for n in all_nodes(model.root))


def test_paths_of_a_deeper_tree_keep_the_deepest_condition_per_direction(in_tmp):
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"a": rng.uniform(0, 10, 400), "b": rng.uniform(0, 10, 400)})
    y = np.where(X.a < 2.5, 0, np.where(X.a < 5, 20, np.where(X.a < 7.5, 0, 20)))
    m = _fit(X, y + rng.normal(0, 0.01, 400), max_depth=3, depth_list=[3])
    # Paths: a <= 5.0, a > 2.49, a > 2.8 and a > 5.0, a > 7.53, b <= 6.46.
    out = run(m, np.array([3.3, 5.0]), np.array([8.7, 5.0]), mode="detailed")
    i = out.index("🔸 Root-to-Leaf Path")
    assert out[i + 2].startswith("The first profile falls into a group with a > 2.8 and a ≤ 5.0 (Node ID: ")
    assert out[i + 4].startswith("On the other hand, the second profile falls into a group with "
                                 "b ≤ 6.46 and a > 7.53 (Node ID: ")


def test_paths_not_in_report_mode(model, in_tmp):
    out = run(model, SAME_1, OTHER)
    assert "🔸 Root-to-Leaf Path" not in out and "🔸 Model Coefficients" not in out
    assert not any(n.startswith("Root-to-Leaf") for n in files(in_tmp))


def test_depth_zero_has_coefficients_only(in_tmp):
    m = _fit(*_data(), max_depth=0)
    out = run(m, SAME_1, OTHER, mode="detailed")
    assert "🔸 Root-to-Leaf Path" not in out
    i = out.index("🔸 Model Coefficients")
    assert out[i + 1:i + 3] == ["-" * 20, "Terminal Node ID: 1"]


def test_failed_drawing_leaves_no_marks(model, monkeypatch):
    monkeypatch.setenv("PATH", "")
    with contextlib.redirect_stdout(io.StringIO()) as buf, pytest.raises(RuntimeError):
        model.compare(SAME_1, OTHER, mode="detailed")
    assert "🔸 Model Coefficients" not in buf.getvalue()
    assert buf.getvalue().rstrip("\n").split("\n")[-1].startswith("The first profile falls into")
    assert not any(n.visited for n in all_nodes(model.root))


# ---------------------------------------------------------------- contribution pies

PALETTE = ["#a6cef3", "#b2df8a", "#8dd3c7", "#fb9a99", "#ffff99", "#fdbf6f", "#cab2d6", "#d9d9d9",
           "#ffcccb", "#b5ead7", "#FFE066", "#B1C0F8", "#e0f060", "#fed9a6", "#b3cde3"]


def _hex(rgba):
    import matplotlib.colors as mc
    return mc.to_hex(rgba)


def test_static_pies(model, shown, in_tmp):
    model._plot_pred_contribution_pies(np.array(["a", "b", "Other (1)"]), np.array(["b", "a", "c"]),
                                       [2.0, -1.0, 1.0], [3.0, 1.0, 0.0], 75.0, 100.0,
                                       filename="run1", rest_slice1=True)
    assert files(in_tmp) == ["Pie_charts_run1.png"]
    fig = shown[0]
    left, right = fig.axes
    assert left.get_title() == "Profile 1" and right.get_title() == "Profile 2"
    texts = [t.get_text() for t in left.texts]
    assert texts == ["a", "b", "Other (1)", "50%", "25%", "25%"]
    # A shared feature keeps its colour in both pies.
    assert [_hex(w.get_facecolor()) for w in left.patches] == [PALETTE[0], PALETTE[1], PALETTE[2]]
    assert [_hex(w.get_facecolor()) for w in right.patches] == [PALETTE[1], PALETTE[0], PALETTE[3]]
    # Two listed features of three: only the first profile gets a footnote.
    assert [t.get_text() for t in fig.texts if t is not fig._suptitle] == [
        "Only top 2 features (out of 3) shown (accounting for >75% of Profile 1's prediction)"]
    assert fig._suptitle.get_text() == "VIDEZ™ Feature Contribution to Prediction"
    assert left.texts[0].get_fontsize() == pytest.approx(min(max(24 / np.sqrt(2.5), 7), 14))


def test_static_pies_not_shown_when_plot_false(model, shown, in_tmp):
    model._plot_pred_contribution_pies(["a"], ["b"], [1.0], [2.0], 100.0, 40.0, plot=False)
    assert shown == [] and files(in_tmp) == [f"Pie_charts_{today()}.png"]


@pytest.mark.parametrize("n, perc, note", [
    (1, 40.0, "Only the top feature (out of 3) is shown (accounting for >40% of Profile 1's prediction)"),
    (1, 100.0, "Only the top feature (out of 3) is shown (accounting for 100% of Profile 1's prediction)"),
    (2, 100.0, "Only top 2 features (out of 3) shown (accounting for 100% of Profile 1's prediction)"),
    (3, 100.0, "All features displayed"),
])
def test_interactive_pies(model, streamlit, n, perc, note):
    feats = np.array(["a", "b", "c"][:n])
    fig = model._plot_pred_contribution_pies_plotly(
        feats, np.array(["c", "a"]), [-1.237, 2.0, 1.0][:n], [1.0, 1.0], perc, 100.0,
        values1=[42, 4.5, "x"][:n])
    first, second = fig.data
    assert list(first.labels) == [f"{f} ({v})" for f, v in zip(feats, [42, 4.5, "x"])]
    assert list(second.labels) == ["c", "a"]
    assert list(first.customdata) == pytest.approx([-1.237, 2.0, 1.0][:n])
    assert sum(first.values) == pytest.approx(1.0)
    assert first.hovertemplate == "<b>%{label}</b><br>Contribution: %{customdata:.2f}<extra></extra>"
    assert list(second.marker.colors) == [PALETTE[2] if n == 3 else PALETTE[n], PALETTE[0]]
    # The cell titles stay beside the two footnotes.
    assert [a.text for a in fig.layout.annotations] == [
        "Profile 1", "Profile 2", note,
        "Only top 2 features (out of 3) shown (accounting for 100% of Profile 2's prediction)"]


# ---------------------------------------------------------------- drivers of each prediction

class FakeExplainer:
    """Stands in for the SHAP explainer: hands out fixed values, first profile first."""
    rows = []

    def __init__(self, model, background, seed=None):
        self.calls = 0

    def __call__(self, X, silent=True):
        row = FakeExplainer.rows[self.calls]
        self.calls += 1
        return types.SimpleNamespace(values=np.array([row]))


@pytest.fixture
def pies_seen(monkeypatch):
    seen = []
    monkeypatch.setattr(moltra.ZEZAVUvezizaru, "_plot_pred_contribution_pies",
                        lambda self, *a, **k: seen.append(a), raising=True)
    return seen


def _wide(p):
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.uniform(0, 10, (80, p)), columns=[f"f{j}" for j in range(p)])
    return _fit(X, X.f0 * 2 + X.f1, max_depth=1), X


@pytest.mark.parametrize("p, shap1, prop, names, other, perc", [
    (4, [5, -3, 1, 1], 1.0, ["f0", "f1", "f3", "f2"], None, 100.0),
    (12, [1] * 12, 1.0, [f"f{j}" for j in range(11, 4, -1)] + ["Other (5)"], 5.0, 58.0),
    (8, [-1] * 8, 1.0, [f"f{j}" for j in range(7, -1, -1)], None, 100.0),
    (3, [6, 3, -1], 0.5, ["f0", "Other (2)"], 4.0, 60.0),
])
def test_driver_walk(monkeypatch, pies_seen, p, shap1, prop, names, other, perc):
    m, X = _wide(p)
    shap2 = list(range(p, 0, -1))
    FakeExplainer.rows = [np.array(shap1, float), np.array(shap2, float)]
    monkeypatch.setattr(shap, "Explainer", FakeExplainer)
    x1, x2 = X.iloc[0].to_numpy(), X.iloc[1].to_numpy()
    out = run(m, x1, x2, prop_explained=prop)
    f1, f2, s1, s2, pe1, pe2, fname = pies_seen[0]
    assert list(f1) == names and pe1 == perc
    if other is not None:
        assert s1[-1] == pytest.approx(other)
    ranking1 = " > ".join(names)
    take = next(line for line in out if "feature importance ranking" in line or "The two profiles differ in how" in line)
    assert ranking1 in take
    i = out.index("Complementing this, the pie charts saved to your device show how the main "
                  "prediction drivers compare for each profile.")
    assert out[i - 1] == "" and out[i + 1] == take


def test_driver_rankings_equal_and_summary(monkeypatch, pies_seen):
    m, X = _wide(3)
    FakeExplainer.rows = [np.array([3.0, 2.0, 1.0])] * 2
    monkeypatch.setattr(shap, "Explainer", FakeExplainer)
    x1, x2 = X.iloc[0].to_numpy(), X.iloc[1].to_numpy()
    out = run(m, x1, x2, mode="summary")
    assert pies_seen == []
    i = out.index("🔸 Both profiles share the same feature importance ranking for their "
                  "predictions: f0 > f1 > f2.")
    assert out[i - 1] == ""
    FakeExplainer.rows = [np.array([3.0, 2.0, 1.0]), np.array([1.0, 2.0, 3.0])]
    out = run(m, x1, x2)
    assert ("Takeaway: The two profiles differ in how important each factor is to their respective "
            "individual predictions. Specifically, f0 > f1 > f2 for the first profile, while "
            "f2 > f1 > f0 for the second.") in out


def test_drivers_save_pies(model, in_tmp):
    run(model, SAME_1, SAME_2, filename="run2")
    assert "Pie_charts_run2.png" in files(in_tmp)


# ---------------------------------------------------------------- dumbbell chart

@pytest.mark.parametrize("v2, top", [([0.5, 0.5], ["b", "a"]), ([0.75, 0.75], ["a", "b"])])
def test_dumbbell_rows(model, shown, in_tmp, v2, top):
    model._plot_dumbbell(["a", "b"], [0.25, 0.75], v2, 80.0, "T", filename="run1")
    assert files(in_tmp) == ["Dumbbell_plot_run1.png"]
    fig = shown[0]
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == top
    assert ax.yaxis_inverted() and ax.get_xlabel() == "Scaled feature value"
    assert tuple(fig.get_size_inches()) == (6, 4)
    assert [t.get_text() for t in fig.texts] == [
        "Only top 2 features (out of 3) shown (accounting for over 80% of total scaled feature difference)"]


def test_dumbbell_single_feature_outside_range(model, shown):
    model._plot_dumbbell(["a"], [1.4], [-0.2], 100.0, "T")
    fig = shown[0]
    lo, hi = fig.axes[0].get_xlim()
    assert lo < -0.2 and hi > 1.4 and fig.get_size_inches()[1] == 3.5
    assert fig.texts[0].get_text().startswith("Only the top feature (out of 3) is shown (accounting for 100%")


# ---------------------------------------------------------------- profile comparison chart

@pytest.fixture
def charts_seen(monkeypatch):
    seen = []
    cls = moltra.ZEZAVUvezizaru
    for name in ("_plot_radar", "_plot_dumbbell", "_plot_radar_plotly"):
        monkeypatch.setattr(cls, name, lambda self, *a, _n=name, **k: seen.append((_n, a, k)))
    return seen


def test_profile_chart_exhaustive_order(model, charts_seen):
    model._plot_profile_comparison(np.array(["f1", "f2", "f3", "f4"]), [1, 7, 2, 6], [1, 7, 2, 6],
                                   "High", 90.0, [0] * 4, [8] * 4, "run1")
    (name, args, kw), = charts_seen
    assert name == "_plot_radar" and kw == {}
    assert list(args[0]) == ["f1", "f3", "f2", "f4"]
    assert list(args[1]) == pytest.approx([0.125, 0.25, 0.875, 0.75])
    assert args[3:] == (90.0, "VIDEZ™ Profile Comparison (High Similarity)", "run1")


def test_profile_chart_greedy_order_and_clip(model, charts_seen):
    v = list(range(1, 11))
    model._plot_profile_comparison(np.array([f"f{j}" for j in v]), v, v, "Low", 100.0,
                                   [0] * 10, [10] * 10)
    (_, args, _), = charts_seen
    assert list(args[0]) == [f"f{j}" for j in range(10, 0, -1)]
    assert list(args[1]) == pytest.approx([0.98] + [j / 10 for j in range(9, 0, -1)])


def test_profile_chart_two_features_go_to_dumbbell_unclipped(model, charts_seen):
    model._plot_profile_comparison(np.array(["a", "b"]), [12.0, 3.0], [4.0, 3.0], "High", 100.0,
                                   [0, 3], [10, 3])
    (name, args, _), = charts_seen
    assert name == "_plot_dumbbell"
    assert list(args[1]) == pytest.approx([1.2, 0.0]) and list(args[2]) == pytest.approx([0.4, 0.0])


def test_profile_chart_without_ranges_and_in_notebook(model, charts_seen, monkeypatch):
    monkeypatch.setattr(plt, "get_backend", lambda: "module://matplotlib_inline.backend_inline")
    import matplotlib
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "module://matplotlib_inline.backend_inline")
    model._plot_profile_comparison(np.array(["a", "b", "c"]), [1.0, 5.0, 2.0], [3.0, 5.0, 0.0],
                                   "High", 100.0)
    names = [n for n, _, _ in charts_seen]
    assert names == ["_plot_radar", "_plot_radar_plotly"]
    assert charts_seen[0][2] == {"plot": False}
    values = dict(zip(charts_seen[0][1][0], zip(charts_seen[0][1][1], charts_seen[0][1][2])))
    assert values["a"] == pytest.approx((0.02, 0.98)) and values["c"] == pytest.approx((0.98, 0.02))


# ---------------------------------------------------------------- feature differences at a glance

def test_differences_report_lines(model, in_tmp, charts_seen):
    out = run(model, SAME_1, OTHER)
    i = out.index("🔸 Feature Differences at a Glance")
    assert out[i + 1] == "-" * 33
    assert out[i + 2] == ("The radar plot saved to your device shows the main feature differences "
                          "between the two requested profiles.")
    assert out[i + 3:i + 5] == ["", "Takeaway: The two profiles differ in 2 factors: "
                                "a (8.00 vs. 2.00), and b (2.00 vs. 4.00)."]
    (name, args, _), = charts_seen
    assert name == "_plot_radar" and sorted(args[0]) == ["a", "b", "c"]
    assert out.index("🔸 Prediction Difference Analysis") > i


@pytest.mark.parametrize("mode, prop, line", [
    ("report", 1.0, "Takeaway: The two profiles differ in b (2.00 vs. 4.00)."),
    ("summary", 1.0, "🔸 Concretely, they differ in b (2.00 vs. 4.00)."),
])
def test_differences_single_feature(model, in_tmp, mode, prop, line):
    out = run(model, SAME_1, SAME_2, mode=mode, prop_explained=prop)
    assert line in out
    if mode == "report":
        assert ("The dumbbell plot saved to your device shows the main feature differences "
                "between the two requested profiles.") in out
        assert f"Dumbbell_plot_{today()}.png" in files(in_tmp)
    else:
        assert "🔸 Feature Differences at a Glance" not in out


def test_differences_at_least_when_share_stops_the_walk(in_tmp):
    m, X = _wide(12)
    x1 = X.iloc[0].to_numpy()
    x2 = x1 + np.arange(1, 13)
    out = run(m, x1, x2, mode="summary", prop_explained=0.3)
    line = next(l for l in out if l.startswith("🔸 Concretely"))
    # Scaled differences grow with the column, so the share stops the walk early.
    assert line.startswith("🔸 Concretely, they differ in at least 3 factors: ")
    out = run(m, x1, x2, prop_explained=0.3)
    line = next(l for l in out if l.startswith("Takeaway: The two profiles differ "))
    assert line.startswith("Takeaway: The two profiles differ in at least ")


# ---------------------------------------------------------------- bar chart and graphical summaries

def test_bar_chart(model, shown, in_tmp):
    model._plot_feature_differences_bar(np.array(["a", "b", "c"]), [0.5, -0.2, 0.0], 100.0,
                                        filename="run1")
    assert files(in_tmp) == ["Bar_chart_run1.png"]
    fig = shown[0]
    ax = fig.axes[0]
    assert [_hex(b.get_facecolor())[:7] for b in ax.patches] == ["#ffcc00", "#004494", "#ffcc00"]
    assert len(ax.lines) == 1 and ax.lines[0].get_linestyle() == "--"
    labels = {t.get_text(): t for t in ax.texts}
    assert set(labels) == {"0.50", "-0.20", "0.00"}
    assert labels["0.00"].get_position()[1] == 0 and labels["0.00"].get_va() == "bottom"
    assert labels["-0.20"].get_va() == "top"
    assert fig.texts == []  # all three features listed
    assert [t.get_fontsize() for t in ax.get_xticklabels()] == [pytest.approx(18 / np.sqrt(3))] * 3


def test_bar_chart_footnote_one_sign(model, shown):
    model._plot_feature_differences_bar(["a"], [-1.0], 91.0)
    fig = shown[0]
    assert len(fig.axes[0].lines) == 0
    assert [t.get_text() for t in fig.texts] == [
        "Only the top feature (out of 3) is shown (accounting for over 91% of total prediction difference)"]


def test_graphical_summaries(model, in_tmp):
    out = run(model, SAME_1, OTHER, mode="detailed", filename="run1")
    i = out.index("🔸 Additional Graphical Summaries")
    assert out[i + 1:i + 3] == ["-" * 32, "The graphs saved to your device offer visual insights "
                                "into the factors driving prediction differences between the two "
                                "requested profiles."]
    names = files(in_tmp)
    assert {f"Bar_chart_{today()}.png", "Waterfall_plot_x1_run1.png",
            "Waterfall_plot_x2_run1.png"} <= set(names)
    assert out.index("🔸 Conclusion") > i


def test_no_summaries_outside_detailed(model, in_tmp):
    out = run(model, SAME_1, OTHER)
    assert "🔸 Additional Graphical Summaries" not in out
    assert not any(n.startswith(("Bar_chart", "Waterfall")) for n in files(in_tmp))


def test_drivers_in_notebook_show_the_interactive_pies(model, monkeypatch, streamlit):
    import matplotlib
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "module://matplotlib_inline.backend_inline")
    seen = []
    cls = moltra.ZEZAVUvezizaru
    for name in ("_plot_pred_contribution_pies", "_plot_pred_contribution_pies_plotly",
                 "_plot_profile_comparison"):
        monkeypatch.setattr(cls, name, lambda self, *a, _n=name, **k: seen.append((_n, a, k)))
    out = run(model, SAME_1, OTHER)
    assert ("Complementing this, the pie charts below reveal how the main prediction drivers "
            "compare for each profile.") in out
    (_, static, kw), (_, interactive, _) = [s for s in seen if "pies" in s[0]]
    assert kw == {"plot": False, "rest_slice1": False, "rest_slice2": False}
    # The interactive pies get each listed feature's own value of the first profile.
    top = static[0][0]
    assert str(interactive[6][0]) == str(SAME_1[["a", "b", "c"].index(top)])


def test_noise_is_no_driver(noisy_step, in_tmp):
    # Profiles in different constant leaves: only a moves their predictions; the rounding
    # noise along c is neither a listed factor nor a rest slice.
    model, X = noisy_step
    upper, lower = X.index[X.a > 0.5][0], X.index[X.a < 0.5][0]
    out = run(model, X.loc[upper], X.loc[lower])
    table = out[out.index("Profile comparison table:") + 2:]
    assert [l.split()[0] for l in table[1:3]] == ["a", "2"]
    assert not any("e-1" in l for l in out)
    assert ("Takeaway: Both profiles share the same feature importance ranking for their "
            "predictions: a.") in out


def test_close_values_print_apart(in_tmp):
    # 1947 and 1949 are both "1.9K" in the compact form: the report writes them in full.
    rng = np.random.default_rng(2)
    X = pd.DataFrame({"year": rng.uniform(1900, 2000, 80), "b": rng.uniform(0, 10, 80)})
    y = pd.Series(0.5 * X.year + X.b, name="y")
    model = _fit(X, y, max_depth=0)
    out = run(model, np.array([1947.0, 3.0]), np.array([1949.0, 3.5]))
    assert " - Most similar in: year (1947 and 1949)" in out
    assert out[out.index("🔸 Prediction Difference Analysis") - 2].endswith(
        "b (3.00 vs. 3.50), and year (1947 vs. 1949).")
    row = next(l for l in out if l.startswith("year "))
    assert row.split()[:3] == ["year", "1947", "1949"]
    out = run(model, np.array([1947.2, 3.0]), np.array([1947.4, 3.0]))
    assert next(l for l in out if l.startswith("year ")).split()[:3] == \
        ["year", "1947.20", "1947.40"]
