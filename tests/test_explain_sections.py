import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra


@pytest.fixture(scope="module")
def deep(data):
    X, y = data
    return moltra.ZEZAVUvezizaru(max_depth=3, CV="none", verboseCV=0).fit(X, y)


@pytest.fixture
def workdir(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    yield tmp_path
    assert plt.get_fignums() == []


def report(capsys, model, x, **kw):
    capsys.readouterr()
    model.explain(x, **kw)
    return capsys.readouterr().out.splitlines()


def marked_nodes(node):
    if node is None:
        return 0
    return int(bool(node.visited)) + marked_nodes(getattr(node, "left", None)) + \
        marked_nodes(getattr(node, "right", None))


def section(lines, start, stop=None):
    i = lines.index(start)
    j = lines.index(stop, i) if stop in lines[i:] else len(lines)
    return lines[i:j]


@pytest.mark.parametrize("mode", ["report", "summary"])
def test_decision_path_sentence_drawing_and_marks(tree, data, workdir, capsys, mode):
    X, _ = data
    lines = report(capsys, tree, X.iloc[0], aim="increase", mode=mode, filename="runA")
    drawn = (workdir / "Root-to-Leaf_path_runA.png").exists()
    assert marked_nodes(tree.root) == 0
    if mode == "summary":
        assert not drawn and "🔹 How Your Prediction Was Made" not in lines
        return
    assert drawn
    i = lines.index("🔹 How Your Prediction Was Made")
    assert lines[i + 1] == "-" * 30
    assert lines[i + 2].startswith("This section explains the model's logic")
    path = next(l for l in lines if l.startswith("Your profile falls into a group with a "))
    # One split: one condition; the table heading continues the same line.
    assert path.endswith(".Key factors in this group, ranked by importance:")
    assert (" ≤ " in path) != (" > " in path)


def test_deep_route_names_each_feature_direction_once(deep, data, workdir, capsys):
    X, _ = data
    for k in range(10):
        lines = report(capsys, deep, X.iloc[k], mode="report")
        path = next(l for l in lines if l.startswith("Your profile falls into a group with "))
        sentence = path[len("Your profile falls into a group with "):path.index(".Key")
                        if ".Key" in path else None]
        conds = sentence.replace(" and ", ", ").rstrip(".").split(", ")
        keys = [(c.split(" ")[0], "≤" in c) for c in conds]
        assert len(keys) == len(set(keys))
        # Features by descending column order.
        assert [k[0] for k in keys] == sorted((k[0] for k in keys), reverse=True)
        assert marked_nodes(deep.root) == 0


def test_depth0_association_table_and_narrative(linear, workdir, capsys):
    model, X = linear
    lines = report(capsys, model, X.iloc[0], aim="increase")
    i = lines.index("🔹 How Your Prediction Was Made")
    assert lines[i + 2] == "The table below shows how key factors contributed to your prediction."
    assert not list(workdir.glob("Root-to-Leaf_path_*"))
    j = lines.index("Key factors, ranked by importance:")
    assert lines[j + 1] == ""
    assert lines[j + 2].split() == ["Association", "What", "this", "means", "for", "you"]
    assert lines[j + 3].split()[:2] == ["b", "Inverse"]
    assert lines[j + 3].endswith("Lower b is associated with higher values of y ✅")
    assert lines[j + 4].endswith("Higher a is associated with higher values of y ✅")
    summary = next(l for l in lines if l.startswith("Summary: A higher value of y"))
    assert summary == ("Summary: A higher value of y is associated with larger values of a, "
                       "as well as smaller values of b.")
    k = lines.index(summary)
    assert lines[k + 1] == "" and lines[k + 2:k + 3] != [""]

    lines = report(capsys, model, X.iloc[0], aim="decrease")
    assert any(l.endswith("Higher b is associated with lower values of y ✅") for l in lines)
    assert ("Summary: A lower value of y is associated with larger values of b, "
            "as well as smaller values of a.") in lines


def test_summary_mode_narrative_opens_with_marker(linear, workdir, capsys):
    model, X = linear
    out = "\n".join(report(capsys, model, X.iloc[0], aim="increase", mode="summary"))
    assert "🔹 A higher value of y is associated with larger values of a" in out
    assert "Key factors, ranked by importance:" not in out


def test_categorical_factor_reports_its_category(categorical, workdir, capsys):
    model, X = categorical
    lines = report(capsys, model, X.iloc[0], aim="increase", mode="detailed")
    assert any(l.endswith("Category 'B' is associated with higher values of y ✅") for l in lines)
    assert any(l.endswith(" Category 'B' for g correlates most with higher y.") for l in lines)
    assert "Showing destandardized regression coefficients" in lines
    assert "Target encoding for categorical variable: g" in lines
    lines = report(capsys, model, X.iloc[0], aim="decrease")
    assert any(l.endswith("Category 'A' is associated with lower values of y ✅") for l in lines)
    assert "Target encoding for categorical variable: g" not in lines


def test_leaf_factor_names_a_category_of_the_group(workdir, capsys):
    # Category A occurs only where u > 0 and holds the largest encoding; the group u ≤ 0 holds
    # B, C and D, so the category it reports is one of them.
    rng = np.random.default_rng(5)
    n = 240
    u = rng.uniform(-1, 1, size=n)
    g = np.where(u > 0, rng.choice(list("ABCD"), size=n), rng.choice(list("BCD"), size=n))
    X = pd.DataFrame({"g": g, "u": u})
    y = pd.Series(20.0 * (u > 0) + X.g.map({"A": 8.0, "B": 0.0, "C": 4.0, "D": 2.0})
                  + 0.1 * rng.normal(size=n), name="y")
    model = moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y, catvar=[0])
    table = model.fitted_encoder.encoding_tables["g"]
    in_group = table[table["Original Value"].isin(["B", "C", "D"])]
    best = in_group.sort_values("Encoded Value")["Original Value"].iloc[-1]
    assert table.sort_values("Encoded Value")["Original Value"].iloc[-1] == "A"
    lines = report(capsys, model, X[X.u < 0].iloc[0], aim="increase")
    assert any(l.endswith(f"Category '{best}' is associated with higher values of y ✅")
               for l in lines)
    assert any(l.endswith(f" category '{best}' for g correlates most with higher y.")
               for l in lines)
