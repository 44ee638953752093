import io
import contextlib

import numpy as np
import pandas as pd
import pytest

import moltra


def _data(n=60, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.uniform(0, 10, n), "b": rng.uniform(0, 10, n),
                      "c": rng.uniform(0, 10, n)})
    # Two regimes split on a: in the upper one only b matters, in the lower one only c.
    y = np.where(X.a > 5, 3 * X.b + 10, -2 * X.c + 40)
    return X, pd.Series(y, name="target")


def _fit(**fit_kw):
    X, y = _data()
    with contextlib.redirect_stdout(io.StringIO()):
        return moltra.ZEZAVUvezizaru(max_depth=1, CV="none").fit(X, y, **fit_kw)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    # The report saves its charts in the working directory.
    monkeypatch.chdir(tmp_path)


@pytest.fixture(scope="module")
def model():
    return _fit()


def run(model, *args, **kw):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        assert model.compare(*args, **kw) is None
    return buf.getvalue().split("\n")[:-1]


def fmt(model, x):
    return model._smart_round_str(x, decimal_places=2)


SAME_1 = np.array([8.0, 2.0, 5.0])
SAME_2 = np.array([8.0, 4.0, 5.0])
OTHER = np.array([2.0, 4.0, 5.0])


@pytest.mark.parametrize("mode", ["full", "", "reports"])
def test_bad_mode_raises_before_anything(model, mode, capsys):
    with pytest.raises(ValueError, match=r"^mode must be one of \{'summary', 'report', 'detailed'\}\.$"):
        model.compare(SAME_1, SAME_1, mode=mode)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("x1, x2", [
    (SAME_1, SAME_1.copy()),
    ([8.0, 2.0, 5.0], pd.Series(SAME_1)),
    (pd.DataFrame([SAME_1]), SAME_1),
])
def test_identical_profiles_rejected(model, x1, x2, capsys):
    with pytest.raises(ValueError, match=r"^The two profiles supplied are identical\.$"):
        model.compare(x1, x2)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["a/b", "../x", ".", "..", "a\0b"])
def test_filename_must_be_a_plain_name(model, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        model.compare(SAME_1, SAME_2, filename=name)
    assert list(tmp_path.iterdir()) == []


def test_same_leaf_report_lines(model):
    out = run(model, SAME_1, SAME_2)
    node = model._find_leaf_node(SAME_1)
    slope_b = node.betas_orig[list(node.nc_ix).index(1) + 1]
    effect = slope_b * (2.0 - 4.0)
    assert effect == pytest.approx(-6.0, abs=0.5)
    p1, p2 = model.predict(SAME_1), model.predict(SAME_2)
    assert out[:3] == ["", "🗂 VIDEZ™ Profile Comparison Report", "=" * 34]
    assert out[3:10] == [
        "", "🔸 Profile Similarity", "--------------------",
        "We measure how close the feature patterns of the requested profiles are based on angular similarity.",
        "Meaning: 0% = opposite profiles, 50% = uncorrelated, 100% = identical.", "",
        out[9]]
    assert out[9].startswith(" - Similarity: ")
    # a and c are equally close; the first column wins the tie.
    assert out[10] == " - Most similar in: a (8.00 and 8.00)"
    assert out[11] == " - Most different in: b (2.00 vs. 4.00)"
    i = out.index("🔸 Prediction Difference Analysis")
    assert out[i + 1] == "-" * 32
    j = out.index("Profile comparison table:")
    table = out[j + 2:j + 6]
    assert table[1].split() == ["b", "2.00", "4.00", fmt(model, effect)]
    assert table[2].split() == ["2", "other", "factors", "0"]
    assert table[3].split() == ["Prediction", fmt(model, p1), fmt(model, p2), fmt(model, p1 - p2)]
    perc = round((p1 - p2) / abs(p2) * 100)
    assert out[j + 7] == (
        f"Takeaway: The first profile's prediction ({fmt(model, p1)}) is lower ({perc}%) than that "
        f"of the second ({fmt(model, p2)}). This outcome is influenced by lower b (⬇), which "
        f"reduces the first prediction by {fmt(model, abs(effect))}.")
    assert out[-3:] == ["🔸 Conclusion", "------------",
                        out[-1]]
    assert out[-1].endswith(" profile similarity translates into a moderate prediction difference overall, in this case.")


def test_summary_mode(model):
    out = run(model, SAME_1, SAME_2, mode="SUMMARY")
    assert out[:3] == ["", "📋 VIDEZ™ Profile Comparison Executive Summary", "=" * 45]
    assert out[3] == ""
    assert out[4].startswith("🔸 The requested profiles show ")
    assert out[4].endswith("overall similarity (" + out[4].split("(")[1].split("%")[0]
                           + "%), being most similar in a while most different in b.")
    assert out[5:7] == ["", "🔸 Concretely, they differ in b (2.00 vs. 4.00)."]
    assert out[8].startswith("🔸 The first profile's prediction (")
    assert out[-1].startswith("🔸 Conclusion: ")
    assert "Profile comparison table:" not in out
    assert "🔸 Prediction Difference Analysis" not in out


def test_detailed_mode_says_where_profiles_land(model):
    out = run(model, SAME_1, SAME_2, mode="Detailed")
    assert out[1:3] == ["🗂 VIDEZ™ In-Depth Profile Comparison Report", "=" * 43]
    assert "ℹ️ The two profiles belong to the same leaf in the decision tree." in out


def test_different_leaves_use_shap_values(model):
    out = run(model, SAME_1, OTHER, mode="detailed")
    assert "ℹ️ The two profiles belong to different leaves in the decision tree." in out
    j = out.index("Profile comparison table:")
    rows = {line.split()[0]: line.split()[1:] for line in out[j + 3:j + 7]}
    effects = [float(rows[f][-1]) for f in ("a", "b", "c")]
    listed = [float(line.split()[-1]) for line in out[j + 3:j + 6]]
    assert [abs(e) for e in listed] == sorted((abs(e) for e in listed), reverse=True)
    p1, p2 = model.predict(SAME_1), model.predict(OTHER)
    assert sum(effects) == pytest.approx(p1 - p2, abs=0.05)
    assert rows["Prediction"] == [fmt(model, p1), fmt(model, p2), fmt(model, p1 - p2)]
    take = out[j + 8]
    assert take.startswith(f"Takeaway: The first profile's prediction ({fmt(model, p1)}) is lower")
    # Every listed factor pushes the first prediction down here: three names, joined with "or".
    assert "higher a (⬇)" in take and ", or identical c (⬇), which together reduce" in take


def test_truncated_prediction_gets_note_and_untruncated_row():
    m = _fit(y_UB=20.0)
    x1 = np.array([8.0, 9.0, 5.0])  # 3 * 9 + 10 = 37, clipped to the user bound 20
    out = run(m, x1, SAME_1)
    assert "ℹ️ The first profile's prediction was truncated at the user-defined upper bound of 20.00." in out
    assert not any(line.startswith("ℹ️ The second profile's") for line in out)
    row = next(line for line in out if line.startswith("Prediction (w/o truncation)"))
    un = m.predict(x1, truncation=False)
    assert un == pytest.approx(37.0, abs=0.5)
    assert row.split()[-3:] == [fmt(m, un), fmt(m, m.predict(SAME_1)), fmt(m, un - m.predict(SAME_1))]


@pytest.mark.parametrize("value, aim, expected", [
    ("0.35", "increase", "+0.35 🟢"),
    ("-1.2K", "increase", "-1.2K 🔴"),
    ("0", "increase", "0 🟡"),
    ("0.12 (3%)", "increase", "+0.12 (3%) 🟢"),
    ("0.00", "increase", "+0.00 🟢"),
    ("-0.00", "increase", "-0.00 🔴"),
    ("-4.20e-05", "increase", "-4.20e-05 🔴"),
    ("0.35", "decrease", "+0.35 🔴"),
    ("-1.2K", "decrease", "-1.2K 🟢"),
    ("0", "decrease", "0 🟡"),
    ("0.35", "sideways", "+0.35 🔴"),
])
def test_color_shap(model, value, aim, expected):
    assert model._color_shap(value, aim=aim) == expected


@pytest.fixture
def streamlit(monkeypatch):
    import sys
    import types
    monkeypatch.setitem(sys.modules, "streamlit", types.ModuleType("streamlit"))


def test_radar_chart_file(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model._plot_radar(["a", "b", "c"], [0.1, 0.5, 0.9], [0.3, 0.3, 0.3], 100.0, "T",
                      filename="run1")
    assert [p.name for p in tmp_path.iterdir()] == ["Radar_chart_run1.png"]
    with pytest.raises(ValueError):
        model._plot_radar(["a"], [0.1], [0.3], 50.0, "T", filename="../up")


@pytest.mark.parametrize("n, share, note", [
    (2, 87.4, "Note: Only top 2 features (out of 3) shown (accounting for over 87% of total scaled feature difference)"),
    (2, 100.0, "Note: Only top 2 features (out of 3) shown (accounting for 100% of total scaled feature difference)"),
    (1, 60.0, "Note: Only the top feature (out of 3) is shown (accounting for over 60% of total scaled feature difference)"),
    (3, 100.0, None),
])
def test_interactive_radar_under_streamlit(model, streamlit, n, share, note):
    feats = ["a", "b", "c"][:n]
    fig = model._plot_radar_plotly(feats, [0.2] * n, [0.7] * n, share, "VIDEZ™ Profile Comparison (High Similarity)")
    assert [tr.name for tr in fig.data] == ["Profile 1", "Profile 2"]
    assert list(fig.data[0].theta) == feats + feats[:1]
    assert list(fig.data[1].r) == [0.7] * (n + 1)
    texts = [a.text for a in fig.layout.annotations]
    assert texts == ([note] if note else [])
