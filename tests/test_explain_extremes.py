import copy

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra

HEADING = "🔹 Where this Profile Stands"


@pytest.fixture(scope="module")
def deep():
    rng = np.random.default_rng(7)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 3 * X.b, -2 * X.c) + 0.1 * rng.normal(size=n), name="y")
    return moltra.ZEZAVUvezizaru(max_depth=2, CV="none", verboseCV=0).fit(X, y), X


# One split on a nearly linear target: several stored fitted values used to sit one ulp away
# from the prediction of the same row.
@pytest.fixture(scope="module")
def one_split():
    rng = np.random.default_rng(3)
    n = 80
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = 2 * X.a - X.b + 0.3 * X.c + 0.1 * rng.normal(size=n)
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y), X


@pytest.fixture
def workdir(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    yield tmp_path
    plt.close("all")


def report(capsys, model, x, **kw):
    capsys.readouterr()
    model.explain(x, **kw)
    return capsys.readouterr().out.splitlines()


def stored(model):
    return model.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].to_numpy(dtype=float)


def table_rows(lines):
    """The comparison table: header line and its rows up to the next empty line."""
    i = lines.index(HEADING)
    j = next(k for k in range(i, len(lines))
            if lines[k].split()[:1] in (["∆Prediction"], ["Requested"]))
    end = lines.index("", j)
    return lines[j], lines[j + 1:end]


def test_section_heading_table_and_linear_effects(linear, workdir, capsys):
    model, X = linear
    x = X.iloc[3]
    lines = report(capsys, model, x, aim="increase")
    i = lines.index(HEADING)
    assert lines[i + 1] == "-" * 27
    assert lines[i + 2] == ("This table compares your profile to others with the lowest and "
                            "highest predictions.")
    assert lines[i + 3].endswith("Note: ∆Prediction = Requested - (Low or High).")
    header, rows = table_rows(lines)
    assert header.split() == ["∆Prediction", "Low", "Requested", "High", "∆Prediction"]
    labels = [r.split()[0] for r in rows]
    assert sorted(labels[:2]) == ["a", "b"] and labels[2] == "Prediction"

    # One terminal node: each effect is the slope times the difference to the extreme.
    y_hat = stored(model)
    hi = X.iloc[int(np.argmax(y_hat))]
    betas = np.ravel(model.root.betas_orig if model.scaling != "none" else model.root.betas)
    pred = float(np.ravel(model.predict(x))[0])
    row_a = next(r for r in rows if r.split()[0] == "a").split()
    assert row_a[-3] == model._smart_round_str(hi.a, decimal_places=2)
    assert row_a[-2:] == model._color_shap(
        model._smart_round_str(betas[1] * (x.a - hi.a), decimal_places=2), "increase").split()
    pred_row = rows[2].split()
    assert pred_row[-3] == model._smart_round_str(y_hat.max(), decimal_places=2)
    assert pred_row[-4] == model._smart_round_str(pred, decimal_places=2)
    sentence = lines[lines.index("", lines.index(rows[-1])) + 1]
    assert sentence.startswith("Summary: Compared to the profile with the highest prediction, ")
    assert " reduced your prediction by " in sentence


@pytest.mark.parametrize("aim,pick,word", [("increase", np.argmax, "highest"),
                                           ("decrease", np.argmin, "lowest")])
@pytest.mark.parametrize("mode", ["report", "summary"])
@pytest.mark.parametrize("fixture", ["linear", "one_split"])
def test_request_at_the_extreme_already_achieves_it(request, fixture, workdir, capsys, aim, pick,
                                                    word, mode):
    model, X = request.getfixturevalue(fixture)
    x = X.iloc[[int(pick(stored(model)))]]
    lines = report(capsys, model, x, aim=aim, mode=mode)
    assert f"Your requested profile already achieves the {word} prediction." in lines
    assert (HEADING in lines) == (mode != "summary")


@pytest.mark.parametrize("noise", [0.0, 1.0], ids=["exact", "last-bit noise"])
def test_tied_extremes_choose_the_nearest_row(linear, workdir, capsys, noise):
    model, X = linear
    model = copy.deepcopy(model)
    table = model.df_Leaf_X_train_original_Y_Yhat
    # Every row ties for both extremes, also when the stored values differ in the last bits.
    ones = np.ones(len(table))
    table.iloc[:, -1] = ones + noise * np.spacing(ones) * (np.arange(len(table)) % 3)
    x = X.iloc[[7]]
    lines = report(capsys, model, x, aim="increase")
    header, rows = table_rows(lines)
    for r in rows:
        cells = r.split()
        if cells[0] in ("a", "b"):
            # The request itself is the nearest tied row: same values, no effect.
            assert cells[3] == cells[4] == cells[5]
            assert cells[6] in ("0", "0.00", "+0", "+0.00", "-0", "-0.00")


def test_other_leaf_uses_shap_differences(deep, workdir, capsys):
    model, X = deep
    lines = report(capsys, model, X.iloc[0], aim="decrease", mode="detailed")
    header, rows = table_rows(lines)
    assert header.split() == ["∆Prediction", "Low", "Requested", "High", "∆Prediction"]
    assert [r.split()[0] for r in rows][-1].startswith("Prediction")


def test_categorical_values_shown_as_text(categorical, workdir, capsys):
    model, X = categorical
    y_hat = stored(model)
    x = X.iloc[[int(np.argmin(y_hat))]]
    lines = report(capsys, model, x, aim="increase")
    _, rows = table_rows(lines)
    g = next(r for r in rows if r.split()[0] == "g").split()
    hi = X.iloc[int(np.argmax(y_hat))]
    assert g[4] == g[3] == x.g.iloc[0] and g[5] == hi.g


def test_conclusion_report_and_summary(linear, workdir, capsys):
    model, X = linear
    lines = report(capsys, model, X.iloc[3], aim="increase")
    i = lines.index("🔹 Conclusion")
    assert lines[i - 1] == "" and lines[i + 1] == "-" * 12
    final = lines[i + 2]
    assert final.startswith("Across multiple perspectives, VIDEZ™ identifies ")
    assert final.endswith(" as the top 2 drivers of this prediction — providing transparent "
                          "insights for informed decision-making.")
    assert (" and " in final) and ("(y ⬆)" in final or "(y ⬇)" in final)
    assert lines[-1] == final

    lines = report(capsys, model, X.iloc[3], aim="increase", mode="summary")
    assert "🔹 Conclusion" not in lines and HEADING not in lines
    assert lines[-1].startswith("🔹 Conclusion: Across multiple perspectives, VIDEZ™ identifies ")
    assert lines[-2] == ""


def test_conclusion_categorical_phrase(categorical, workdir, capsys):
    model, X = categorical
    x = X.iloc[[0]]
    final = report(capsys, model, x, aim="increase")[-1]
    assert f"g ('{x.g.iloc[0]}': y " in final


def test_extreme_at_a_bound_gets_note_and_untruncated_row(linear, workdir, capsys):
    model, X = linear
    model = copy.deepcopy(model)
    top = stored(model).max()
    model.y_UB = float(top)
    lines = report(capsys, model, X.iloc[3], aim="increase")
    note = ("ℹ️ The highest prediction was truncated at the user-defined upper bound of "
            + model._smart_round_str(top, decimal_places=2) + ".")
    assert lines.count(note) == 1
    assert not any(l.startswith("ℹ️ The lowest prediction") for l in lines)
    _, rows = table_rows(lines)
    assert rows[-1].startswith("Prediction (w/o truncation)")
    # The request is not at a bound: its cell repeats the plain prediction.
    assert rows[-1].split()[-4] == rows[-2].split()[-4]


def test_close_values_print_apart(workdir, capsys):
    # The lowest, the requested and the highest year would all read "1.9K" or "2.0K".
    rng = np.random.default_rng(2)
    X = pd.DataFrame({"year": rng.uniform(1900, 2000, 80), "b": rng.uniform(0, 10, 80)})
    model = moltra.ZEZAVUvezizaru(max_depth=0, CV="none", verboseCV=0).fit(
        X, pd.Series(0.5 * X.year + X.b, name="y"))
    lines = report(capsys, model, np.array([1947.0, 3.0]), aim="increase")
    start = lines.index("🔹 Where this Profile Stands")
    row = next(l for l in lines[start:] if l.startswith("year ")).split()
    assert row[4] == "1947" and len(set(row[3:6])) == 3
    assert all(t.isdigit() and 1900 <= int(t) <= 2000 for t in row[3:6])
