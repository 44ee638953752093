import sys
import types

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra


@pytest.fixture(scope="module")
def linear():
    # y = 2a - 3b exactly: the root model's contributions are known.
    rng = np.random.default_rng(3)
    n = 150
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(2 * X.a - 3 * X.b + 0.01 * rng.normal(size=n), name="y")
    return moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(X, y), X, y


@pytest.fixture
def workdir(workdir):
    """The shared working directory; a report must leave no figure open."""
    yield workdir
    assert plt.get_fignums() == []


def report(capsys, model, x, **kw):
    capsys.readouterr()
    model.explain(x, **kw)
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"aim": "up"}, "aim must be one of {'auto', 'increase', 'decrease'}."),
        ({"aim": "up", "mode": "long"}, "aim must be one of {'auto', 'increase', 'decrease'}."),
        ({"mode": "long"}, "mode must be one of {'summary', 'report', 'detailed'}."),
        ({"filename": "../x"}, "filename must be a plain name without a path"),
        ({"filename": "a/b"}, "filename must be a plain name without a path"),
        ({"filename": ".."}, "filename must be a plain name without a path"),
        ({"filename": "a\0b"}, "filename must be a plain name without a path"),
    ],
)
def test_argument_errors_stop_before_any_output(tree, data, workdir, capsys, kw, message):
    X, _ = data
    capsys.readouterr()
    with pytest.raises(ValueError, match=message.replace("{", r"\{").replace("(", r"\(")
                       .replace(".", r"\.")):
        tree.explain(X.iloc[0], **kw)
    assert capsys.readouterr().out == ""
    assert list(workdir[0].iterdir()) == []


def test_supplied_prediction_must_equal_the_model(tree, data, workdir, capsys):
    X, _ = data
    pred = tree.predict(X.iloc[0])
    off = np.nextafter(pred, np.inf)
    with pytest.raises(ValueError) as err:
        tree.explain(X.iloc[0], pred=off)
    assert str(err.value) == f"Prediction supplied is {off} but should be {pred}."
    with pytest.raises(ValueError, match="Prediction supplied is nan"):
        tree.explain(X.iloc[0], pred=float("nan"))
    lines = report(capsys, tree, X.iloc[0], pred=pred, mode="summary")
    assert lines[1] == "📋 VIDEZ™ Prediction Executive Summary"


def test_profile_forms_give_the_same_report(tree, data, workdir, capsys):
    X, _ = data
    forms = [X.iloc[5], X.iloc[5].to_numpy(), X.iloc[[5]]]
    outs = [report(capsys, tree, x, mode="summary") for x in forms]
    assert outs[0] == outs[1] == outs[2]


def test_report_header_and_aim(tree, data, workdir, capsys):
    X, y = data
    x = X.iloc[0]
    pred = tree.predict(x)
    fitted = tree.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1]
    median = float(np.median(fitted))
    lines = report(capsys, tree, x, actual=float(y[0]), mode="Report", filename="s")
    assert lines[:3] == ["", "🗂 VIDEZ™ Prediction Report", "=" * 26]
    assert lines[4].startswith(f"📈 Predicted y: {tree._smart_round_str(pred)} (")
    assert lines[5].startswith(f"✅ Actual y: {tree._smart_round_str(float(y[0]))} (")
    delta = (pred - y[0]) / abs(y[0]) * 100
    assert lines[6].endswith(tree._smart_round_str(delta) + "%")
    assert "Discrepancy: " in lines[6]
    word = "increase" if pred <= median else "decrease"
    assert f"ℹ️ Aim: auto (set to '{word}', as the requested prediction (" in lines[8]
    assert lines[9].startswith("(This parameter only affects text phrasing and the color choice")


@pytest.mark.parametrize(
    "pred, actual, opening",
    [(23.4567, 20, "ℹ️ Discrepancy: 17.28%"), (9.5, 10, "✨ Discrepancy: -5.00%"),
     (11.0, 10, "ℹ️ Discrepancy: 10.00%"), (15.0, 10, "⚠️ Discrepancy: 50.00%"),
     (20.0, 10, "🚨 Discrepancy: 100%"), (3.2, 0, "ℹ️ Discrepancy: 3.20")],
)
def test_discrepancy_grades(tree, data, workdir, capsys, monkeypatch, pred, actual, opening):
    X, _ = data
    cls = type(tree)
    monkeypatch.setattr(cls, "predict", lambda self, x, *a, **k: pred)
    lines = report(capsys, tree, X.iloc[0], actual=actual, mode="summary")
    assert opening not in lines  # summary mode prints no actual or discrepancy line
    lines = report(capsys, tree, X.iloc[0], actual=actual)
    assert opening in lines


def test_detailed_title_and_files_by_mode(tree, data, workdir, capsys):
    X, _ = data
    folder, shown = workdir
    report(capsys, tree, X.iloc[1], mode="summary", filename="s")
    assert list(folder.iterdir()) == [] and shown == []
    report(capsys, tree, X.iloc[1], filename="r")
    assert sorted(p.name for p in folder.iterdir()) == ["Pie_chart_r.png",
                                                        "Root-to-Leaf_path_r.png"]
    lines = report(capsys, tree, X.iloc[1], mode="DETAILED", filename="d")
    assert lines[1:3] == ["🗂 VIDEZ™ In-Depth Prediction Report", "=" * 35]
    assert {"Pie_chart_d.png", "Waterfall_plot_d.png"} <= {p.name for p in folder.iterdir()}
    assert "Table of SHAP values" in lines


def test_shap_contributions_add_up_and_are_listed(tree, data, workdir, capsys):
    X, _ = data
    x = X.iloc[2]
    lines = report(capsys, tree, x, aim="increase", prop_explained=1.0, filename="k")
    header, values = tree.SHAP_table.splitlines()
    cols = header.split()
    nums = [float(v) for v in values.split()]
    assert cols[:2] == ["prediction", "avg"] or cols[:3] == ["prediction", "avg", "pred."]
    pred, base, contribs = nums[0], nums[1], nums[2:]
    assert pred == round(tree.predict(x), 2)
    assert sum(contribs) == pytest.approx(pred - base, abs=0.03)
    assert sorted(cols[-3:]) == ["a", "b", "c"]
    assert abs(contribs[0]) >= abs(contribs[1]) >= abs(contribs[2])
    i = lines.index("🔹 Key Factors Behind This Prediction")
    assert lines[i + 1] == "-" * 36
    assert lines[i + 2:i + 5] == [
        "Top factors driving this prediction, based on SHAP (SHapley Additive exPlanations) values.",
        "SHAP values show how much each feature increases or decreases this prediction relative to "
        "the average prediction.",
        "Positive factors push the prediction upward (🟢); negative ones lower it (🔴).",
    ]
    listed = [l for l in lines if l.startswith(" - ")]
    assert len(listed) == 3  # p = 3: never one factor left out alone
    assert any(l.startswith("Summary: This prediction (") for l in lines)


def test_depth0_contributions_are_exact(linear, workdir, capsys):
    model, X, _ = linear
    x = X.iloc[4]
    betas = np.asarray(model.root.betas_orig, dtype=float)[1:]
    contrib = betas * (x.to_numpy() - X.to_numpy().mean(axis=0))
    lines = report(capsys, model, x, aim="decrease", prop_explained=1.0, filename="z")
    assert "Top factors driving this prediction, based on linear model coefficients learnt from " \
           "data." in lines
    assert ("Positive factors push the prediction upward (🔴) relative to the average; negative "
            "ones lower it (🟢).") in lines
    order = np.argsort(np.abs(contrib))[::-1]
    listed = [l for l in lines if l.startswith(" - ")]
    for line, j in zip(listed, order):
        text = model._smart_round_str(contrib[j])
        assert f"{X.columns[j]} ({model._smart_round_str(x.iloc[j])}): " in line
        assert line.endswith(model._color_shap(text, "decrease"))
    avg = model._smart_round_str(model.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].mean())
    sentence = next(l for l in lines if l.startswith("Summary: This prediction ("))
    assert f"average ({avg})" in sentence


def test_summary_mode_prints_only_sentences(tree, data, workdir, capsys):
    X, _ = data
    lines = report(capsys, tree, X.iloc[3], mode="summary")
    i = next(i for i, l in enumerate(lines) if l.startswith("🔹 This prediction ("))
    assert lines[i - 1] == ""
    assert any(l.startswith("🔹 It ") for l in lines[i + 1:])
    assert not any(l.startswith(" - ") for l in lines)


@pytest.mark.parametrize(
    "value, aim, out",
    [("1.50", "increase", "+1.50 🟢"), ("-1.50", "increase", "-1.50 🔴"), ("0", "increase", "0 🟡"),
     ("1.50", "decrease", "+1.50 🔴"), ("-2", "decrease", "-2 🟢"), ("0.00", "decrease", "+0.00 🔴"),
     # Values that are not texts are read through their text form.
     (0, "increase", "0 🟡"), (-1.5, "increase", "-1.5 🔴"), (2, "decrease", "+2 🔴"),
     (np.float64(0.25), "increase", "+0.25 🟢")],
)
def test_color_shap(tree, value, aim, out):
    assert tree._color_shap(value, aim) == out


@pytest.mark.parametrize("v, q", [(1, 0.05), (5, 0.45), (6.5, 0.6), (7, 0.65), (9.5, 0.9),
                                  (10, 0.95), (0, 0.0), (11, 1.0)])
def test_midrank_quantile(tree, v, q):
    assert tree._midrank_quantile(np.arange(1, 11), v) == pytest.approx(q)


def test_static_pie_file_and_footnote(tree, workdir):
    folder, shown = workdir
    tree._plot_pred_contribution_pie(["b", "Other (2)"], [-1.0, 0.5], 62.0, filename="p",
                                     rest_slice=True)
    assert (folder / "Pie_chart_p.png").exists() and len(shown) == 1
    fig = shown[0]
    texts = [t.get_text() for t in fig.texts]
    assert "Only the top feature (out of 3) is shown (accounting for over 62% of this prediction)" \
        in texts
    tree._plot_pred_contribution_pie(["a", "b", "c"], [1, 2, 3], 100.0, filename="q", plot=False)
    assert (folder / "Pie_chart_q.png").exists() and len(shown) == 1


@pytest.fixture
def streamlit(monkeypatch):
    monkeypatch.setitem(sys.modules, "streamlit", types.ModuleType("streamlit"))


def test_interactive_pie_is_returned_under_streamlit(tree, streamlit):
    fig = tree._plot_pred_contribution_pie_plotly(["a", "b", "Other (2)"], [-2.0, 1.0, 1.0], 50.0,
                                                  values=[0.5, "x", ""], rest_slice=True)
    trace = fig.data[0]
    assert list(trace.labels) == ["a (0.5)", "b (x)", "Other (2) ()"]
    assert list(trace.values) == [0.5, 0.25, 0.25]
    assert list(trace.customdata) == [-2.0, 1.0, 1.0]
    assert list(trace.marker.colors) == ["#a6cef3", "#b2df8a", "#8dd3c7"]
    note = fig.layout.annotations[0].text
    assert note == "Only top 2 features (out of 3) shown (accounting for over 50% of the prediction)"


def test_notebook_report_draws_both_pies(tree, data, workdir, capsys, monkeypatch, streamlit):
    X, _ = data
    import IPython.display

    monkeypatch.setattr(matplotlib, "get_backend",
                        lambda: "module://matplotlib_inline.backend_inline")
    displayed = []
    monkeypatch.setattr(IPython.display, "display", lambda *objs, **kw: displayed.extend(objs))
    lines = report(capsys, tree, X.iloc[0], filename="nb")
    assert ("Complementing this, the pie chart below reveals how much each factor contributed to "
            "this prediction, expressed as a share of the total impact.") in lines
    folder, shown = workdir
    # Only the route drawing is shown, by the notebook's display; the pies are not.
    assert (folder / "Pie_chart_nb.png").exists() and shown == [] and len(displayed) == 1


def test_closest_profile_found_and_not_found(tree, data, workdir, capsys):
    X, _ = data
    x = X.iloc[0]
    lines = report(capsys, tree, x, aim="increase")
    i = lines.index("🔹 Closest Profile")
    assert lines[i + 1] == "-" * 17
    assert lines[i + 2] == ("This table compares the requested profile to the most similar one "
                            "with a higher prediction in the same cohort.")
    assert "Closest profile comparison table:" in lines
    table = lines[lines.index("Closest profile comparison table:") + 2:]
    assert table[0].split() == ["Requested", "Closest", "Effect"]
    pred_row = next(l for l in table if l.startswith("Prediction"))
    assert tree._smart_round_str(tree.predict(x)) in pred_row
    end = lines.index("🔹 How Your Prediction Was Made") - 2
    assert lines[end].startswith("Summary: Your prediction (")

    lines = report(capsys, tree, x, aim="increase", min_diff=1000)
    end = lines.index("🔹 How Your Prediction Was Made") - 2
    assert lines[end] == "No observations with a prediction at least 1000 higher in the same cohort."
    lines = report(capsys, tree, x, aim="increase", min_diff=1000, mode="summary")
    assert not any("No observations" in l for l in lines)


@pytest.mark.parametrize("aim, bit", [("decrease", -np.inf), ("increase", np.inf)])
def test_closest_profile_ignores_rounding_noise(step, workdir, capsys, aim, bit):
    # The cohort's stored predictions differ from the request's in the last bit only: none of
    # them is higher or lower, and no feature explains a gap.
    model, X = step
    table = model.df_Leaf_X_train_original_Y_Yhat
    table.iloc[:, -1] = np.nextafter(table.iloc[:, -1].to_numpy(dtype=float), bit)
    lines = report(capsys, model, X.iloc[0], aim=aim)
    rows = lines[lines.index("Closest profile comparison table:") + 2:]
    pred_row = next(l for l in rows if l.startswith("Prediction"))
    assert pred_row.split()[-2:] == ["0", "🟡"]
    assert not any("e-1" in l for l in lines)
    end = lines.index("🔹 How Your Prediction Was Made") - 2
    assert lines[end] == ("The closest profile, despite not being identical to the requested "
                          "profile, is close enough to warrant the same prediction.")


def test_noise_is_no_contribution(noisy_step, workdir, capsys):
    model, X = noisy_step
    lines = report(capsys, model, X.iloc[0], aim="increase", mode="detailed")
    factors = lines[lines.index("The most influential factors, ranked by their contribution to "
                                "your prediction, are listed below:") + 2:]
    factors = factors[:factors.index("")]
    assert factors[0].startswith(" - ") and "a (" in factors[0]
    assert factors[1:] == [" - 2 other factors: 0 🟡"]
    shap_row = lines[lines.index("Table of SHAP values") + 2].split()
    assert shap_row[-2:] == ["0.0", "0.0"]
    assert not any("e-1" in l for l in lines)


def test_real_gap_between_large_predictions_is_named(workdir, capsys):
    # Predictions near 1e9 carry rounding noise near 1e-7; a gap of 4.7e-4 is real.
    rng = np.random.default_rng(1)
    n = 120
    X = pd.DataFrame({"a": rng.uniform(size=n), "b": rng.uniform(size=n),
                      "c": rng.uniform(size=n)})
    y = pd.Series(1e9 + np.where(X.a > 0.5, 5.0, 1.0), name="y")
    model = moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)
    table = model.df_Leaf_X_train_original_Y_Yhat
    table.iloc[:, -1] = table.iloc[:, -1].to_numpy(dtype=float) + 4.7e-4
    lines = report(capsys, model, X.iloc[0], aim="increase")
    rows = lines[lines.index("Closest profile comparison table:") + 2:]
    pred_row = next(l for l in rows if l.startswith("Prediction"))
    assert pred_row.split()[-2:] == ["-4.70e-04", "🔴"]
    assert not any("close enough to warrant the same prediction" in l for l in lines)


FIRST_EXPLANATION = """
import contextlib, io, os, sys
import numpy as np, pandas as pd
import moltra
os.chdir(sys.argv[1])
rng = np.random.default_rng(2)
X = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80), "c": rng.normal(size=80)})
y = pd.Series(np.where(X.a > 0, 2 * X.b, -X.c), name="y")
with contextlib.redirect_stdout(io.StringIO()):
    model = moltra.ZEZAVUvezizaru(max_depth=1, CV="none").fit(X, y)
outs = []
for call in [lambda: model.explain(X.iloc[4], mode="summary"),
             lambda: model.explain(X.iloc[4], mode="summary"),
             lambda: model.compare(X.iloc[4], X.iloc[5], mode="summary")]:
    with contextlib.redirect_stdout(io.StringIO()) as out:
        call()
    outs.append(out.getvalue())
sys.stdout.write(repr(outs))
"""


def test_first_explanation_in_a_process_says_it_compiles(tmp_path):
    import ast
    import subprocess
    done = subprocess.run([sys.executable, "-c", FIRST_EXPLANATION, str(tmp_path)],
                          capture_output=True, text=True, check=True,
                          env={**__import__("os").environ, "MPLBACKEND": "Agg"})
    first, second, compared = ast.literal_eval(done.stdout)
    note = "ℹ️ SHAP is compiling its routines (its first use in this session)...\r"
    assert first.count(note) == 1
    # The note is blanked over before the report goes on, and is the only difference.
    blanks = " " * (len(note) - 1) + "\r"
    assert note + blanks in first
    assert first.replace(note + blanks, "") == second
    assert "\r" not in second and "\r" not in compared
