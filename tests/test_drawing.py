import datetime
import json
import shutil
import struct
import types

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pydot
import pytest

import moltra
from moltra import Node

needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot not installed")

COLOR_CODES = {"red": 1.0, "blue": 2.0, "green": 3.0, "white": 4.0}


class MapEncoder:
    """Stands in for the fitted target encoder: one fixed code per category."""

    def __init__(self, column, codes):
        self.column, self.codes = column, codes

    def transform(self, X):
        out = X.copy()
        out[self.column] = out[self.column].map(self.codes).astype(float)
        return out


def x_encoded(self, x_original=None, x2_original=None):
    # The estimator's own encoding of its training table, as the printed model defines it.
    frame = self.df_Leaf_X_train_original_Y_Yhat.iloc[:, 1:-2]
    enc = self.fitted_encoder.transform(frame) if self.catvar is not None else frame.values
    return enc, frame.copy()


def leaf(node_id, p_true=1, betas=(1.0, 0.5), betas_orig=None, nc_ix=(0,), r2=0.5, n=4,
         sse=4.0, ybar=1.0, topfeat="num", topcor=0.12345):
    return Node(node_id=node_id, ybar=ybar, betas=np.array(betas),
                betas_orig=None if betas_orig is None else np.array(betas_orig), R2=r2, SSE=sse,
                n=n, topfeat=topfeat, topcor=topcor, p_true=p_true, row_indices=np.arange(n),
                Y_hat=np.full(n, ybar), nc_ix=list(nc_ix))


def split(node_id, left, right, feature_index, threshold, split_type=2):
    return Node(node_id=node_id, left=left, right=right, feature_index=feature_index,
                threshold=threshold, split_type=split_type)


def depth_two():
    # color (encoded) <= 2.5 splits {red, blue} from {green, white}; the right side splits
    # on color again, the left side on num with missing values going left.
    return split(1,
                 split(2, leaf(3, p_true=0),
                       leaf(4, p_true=2, betas_orig=(1.0, 0.04, -0.44), nc_ix=(0, 2)),
                       feature_index=0, threshold=1.23456, split_type=3),
                 split(5, leaf(6, p_true=3, betas=(2.0, 1.0, 1.0, 1.0), nc_ix=(0, 1, 2)),
                       leaf(7, p_true=0, r2="-", sse=0.0, ybar=1234.5),
                       feature_index=1, threshold=3.5),
                 feature_index=1, threshold=2.5)


@pytest.fixture
def est():
    e = moltra.ZEZAVUvezizaru()
    colors = ["red", "blue", "green", "white"] * 2
    e.colnamesX = ["num", "color", "z"]
    e.catvar = [1]
    e.df_Leaf_X_train_original_Y_Yhat = pd.DataFrame(
        {"Node_ID": [3] * 8, "num": np.arange(8.0), "color": colors, "z": np.ones(8),
         "y": np.arange(8.0), "y_hat": np.arange(8.0)})
    e.fitted_encoder = MapEncoder("color", COLOR_CODES)
    e._get_X_encoded = types.MethodType(x_encoded, e)
    e.root = depth_two()
    e.tree_depth = 2
    return e


def tables(e):
    enc, copy = e._get_X_encoded()
    return dict(colnamesX=e.colnamesX, X_train_copy=copy, X_encoded=enc.values)


def marked(node, out=None):
    out = [] if out is None else out
    if node is not None:
        if node.visited:
            out.append(node.node_id)
        marked(node.left, out)
        marked(node.right, out)
    return out


# ---------------------------------------------------------------- root-to-leaf path

@pytest.mark.parametrize("x,feats,codes,texts,leaf_id", [
    ([1.0, 1.0, 0.0], [1, 0], ["≤", "≤"], ["color in {blue, red}", "num ≤ 1.23"], 3),
    ([1.23456, 2.0, 0.0], [1, 0], ["≤", "≤"], ["color in {blue, red}", "num ≤ 1.23"], 3),
    ([np.nan, 1.0, 0.0], [1, 0], ["≤", "NA≤"],
     ["color in {blue, red}", "num missing or ≤ 1.23"], 3),
    ([5.0, 2.0, 0.0], [1, 0], ["≤", ">"], ["color in {blue, red}", "num > 1.23"], 4),
    ([0.0, 4.0, 0.0], [1, 1], [">", ">"], ["color in {green, white}", "color = white"], 7),
    ([0.0, 3.0, 0.0], [1, 1], [">", "≤"], ["color in {green, white}", "color ≠ white"], 6),
])
def test_path_codes_and_conditions(est, x, feats, codes, texts, leaf_id):
    f, d, p = est._get_root_to_leaf_path(np.array(x), rnd=2, **tables(est))
    assert f.tolist() == feats and d.tolist() == codes and p.tolist() == texts
    node = est._reset_visited_status(np.array(x))
    assert node.node_id == leaf_id
    assert marked(est.root) == []


@pytest.mark.parametrize("split_type,threshold,rnd,value,code,text,side", [
    (1, 0.0, 2, np.nan, "NA", "num = NA", "L"),
    (1, 0.0, 2, 7.0, "NA", "num ≠ NA", "R"),
    (2, 2.5, 0, np.nan, "NA>", "num missing or > 2.0", "R"),
    (3, 2.5, 0, np.nan, "NA≤", "num missing or ≤ 2.0", "L"),
    (2, 3.14159, 2, 3.14159, "≤", "num ≤ 3.14", "L"),
    (2, 0.5, 3, 9.0, ">", "num > 0.5", "R"),
])
def test_path_split_types(est, split_type, threshold, rnd, value, code, text, side):
    est.root = split(1, leaf(2), leaf(3), feature_index=0, threshold=threshold,
                     split_type=split_type)
    x = np.array([value, 1.0, 0.0])
    f, d, p = est._get_root_to_leaf_path(x, rnd=rnd, **tables(est))
    assert (f.tolist(), d.tolist(), p.tolist()) == ([0], [code], [text])
    assert marked(est.root) == [1, 2 if side == "L" else 3]


def test_path_marks_and_reset(est):
    x = np.array([0.0, 3.0, 0.0])
    for _ in range(2):  # marking twice leaves the same marks
        est._get_root_to_leaf_path(x, rnd=2, **tables(est))
        assert marked(est.root) == [1, 5, 6]
    other = np.array([1.0, 1.0, 0.0])
    est._get_root_to_leaf_path(other, rnd=2, **tables(est))
    assert est._reset_visited_status(x) is est.root.right.left
    assert marked(est.root) == [2, 3]  # the other profile keeps its marks below the root


def test_path_depth_zero_and_single_feature(est):
    est.root = leaf(1)
    f, d, p = est._get_root_to_leaf_path(np.array([1.0, 1.0, 0.0]), rnd=2, **tables(est))
    assert f.size == d.size == p.size == 0 and est.root.visited
    assert est._reset_visited_status(np.array([1.0, 1.0, 0.0])) is est.root
    assert not est.root.visited

    # One categorical feature: the side taken, in the in form when it holds several
    # categories, even where the other side is smaller.
    est.catvar = [0]
    copy = pd.DataFrame({"color": ["red", "blue", "green", "white"]})
    enc = copy["color"].map(COLOR_CODES).to_numpy()[:, None]
    for threshold, x, text, code in [(3.5, 2.0, "color in {blue, green, red}", "≤"),
                                     (1.5, 1.0, "color = red", "≤"),
                                     (1.5, 3.0, "color in {blue, green, white}", ">")]:
        est.root = split(1, leaf(2), leaf(3), feature_index=0, threshold=threshold)
        f, d, p = est._get_root_to_leaf_path(x, colnamesX=["color"], X_train_copy=copy,
                                             X_encoded=enc, rnd=2)
        assert p.tolist() == [text] and d.tolist() == [code]


def test_path_profile_too_short(est):
    with pytest.raises(IndexError):
        est._get_root_to_leaf_path(np.array([1.0]), rnd=2, **tables(est))


# ---------------------------------------------------------------- drawings

def label(node):
    # The label as Graphviz reads it: DOT escapes undone.
    raw = node.get_label()
    assert raw.startswith('"') and raw.endswith('"')
    out, i, raw = [], 0, raw[1:-1]
    while i < len(raw):
        if raw[i] == "\\":
            out.append({"n": "\n", '"': '"', "\\": "\\"}.get(raw[i + 1], "\\" + raw[i + 1]))
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return "".join(out)


def nodes(graph):
    return {int(n.get_name()): n for n in graph.get_nodes()}


@needs_dot
def test_depth_two_labels_and_edges(est):
    g = est._model_to_dot(n_coefs_to_display=2, rnd=1)
    assert g.get_name() == "lorix_tree" and g.get_type() == "graph" and g.get_dpi() == 200
    labels = {k: label(n) for k, n in nodes(g).items()}
    assert labels == {
        1: "color in {'blue', 'red'}",
        2: "num ≤* 1.23",
        3: "[Node 3], N: 4\nR²: 0.50, RMSE: 1.00\nMean(y): 1.00",
        # 0.04 rounds to 0.0 at one decimal: it keeps two significant digits instead.
        4: "[Node 4], N: 4\nR²: 0.50, RMSE: 1.00\nŷ = 1.0 + 0.04×num + -0.4×z\nMean(y): 1.00",
        5: "color = 'green'",  # the parent's red and blue cannot reach it
        6: "[Node 6], N: 4\nR²: 0.50, RMSE: 1.00\nNonZero Coefs: 3\nTop Feat: num\n"
           "Corr: 0.12\nMean(y): 1.00",
        7: "[Node 7], N: 4\nR²: -, RMSE: 0\nMean(y): 1.2K",
    }
    fills = {k: n.get_fillcolor() for k, n in nodes(g).items()}
    assert fills == {1: "burlywood1", 2: "burlywood1", 5: "burlywood1", 3: "darkolivegreen1",
                     4: "darkolivegreen1", 6: "darkolivegreen1", 7: "darkolivegreen1"}
    edges = sorted((int(e.get_source()), int(e.get_destination()), e.get_label())
                   for e in g.get_edges())
    assert edges == [(1, 2, "True"), (1, 5, "False"), (2, 3, "True"), (2, 4, "False"),
                     (5, 6, "True"), (5, 7, "False")]


@needs_dot
def test_equation_options(est):
    est.model_in_leaves = "turbo"
    g = est._model_to_dot(n_coefs_to_display=0, rnd=3)
    assert g.get_name() == "rodedu_tree"
    assert label(nodes(g)[4]).splitlines()[2] == "NonZero Coefs: 2"
    g = est._model_to_dot(n_coefs_to_display=3, rnd=3)
    assert label(nodes(g)[4]).splitlines()[2] == "ŷ = 1.0 + 0.04×num + -0.44×z"
    assert label(nodes(g)[6]).splitlines()[2] == "ŷ = 2.0 + 1.0×num + 1.0×color + 1.0×z"
    assert label(nodes(g)[2]) == "num ≤* 1.23"  # thresholds keep two decimals
    # No nonzero coefficient drops out: below the decimals it keeps two significant digits;
    # an exactly zero one is left out.
    for betas, text in [((0.01, 0.02, 0.3), "ŷ = 0.01 + 0.02×num + 0.3×z"),
                        ((10.96, -0.004712, -0.0313), "ŷ = 11.0 + -0.0047×num + -0.031×z"),
                        ((0.0, 2.5e-07, 0.3), "ŷ = + 2.5e-07×num + 0.3×z"),
                        ((1.0, 0.0, -0.44), "ŷ = 1.0 + -0.4×z")]:
        est.root.left.right.betas_orig = np.array(betas)
        g = est._model_to_dot(n_coefs_to_display=2, rnd=1)
        assert label(nodes(g)[4]).splitlines()[2] == text


@needs_dot
def test_categorical_sets_under_same_column(est):
    # Left child on the same column: only red and blue reach it.
    est.root.left = split(2, leaf(3), leaf(4), feature_index=1, threshold=1.5)
    est.root.right = split(5, leaf(6), leaf(7), feature_index=0, threshold=1.0, split_type=1)
    labels = {k: label(n) for k, n in nodes(est._model_to_dot()).items()}
    assert labels[2] == "color = 'red'" and labels[5] == "num = NA"
    # Three against one on the root shows the single right-side category.
    est.root.threshold = 3.5
    est.root.left.threshold = 2.5
    labels = {k: label(n) for k, n in nodes(est._model_to_dot()).items()}
    assert labels[1] == "color ≠ 'white'"
    assert labels[2] == "color ≠ 'green'"  # red, blue against green among the rows that reach it


@needs_dot
def test_path_drawing_fills_visited_only(est):
    g = est._model_to_dot2()
    assert {n.get_fillcolor() for n in g.get_nodes()} == {"white"}
    x = np.array([0.0, 3.0, 0.0])
    est._get_root_to_leaf_path(x, rnd=2, **tables(est))
    fills = {k: n.get_fillcolor() for k, n in nodes(est._model_to_dot2()).items()}
    est._reset_visited_status(x)
    assert fills == {1: "burlywood1", 5: "burlywood1", 6: "darkolivegreen1", 2: "white",
                     3: "white", 4: "white", 7: "white"}


@needs_dot
def test_user_text_cannot_break_the_graph(est):
    est.colnamesX = ['a"b\\Nc', "color", 'z"] [shape=circle']
    est.df_Leaf_X_train_original_Y_Yhat.columns = (
        ["Node_ID"] + est.colnamesX + ["y", "y_hat"])
    est.fitted_encoder = MapEncoder("color", {**COLOR_CODES, 'wh"ite\\': 4.0})
    est.df_Leaf_X_train_original_Y_Yhat.loc[3, "color"] = 'wh"ite\\'
    g = est._model_to_dot()
    parsed = pydot.graph_from_dot_data(g.to_string())[0]
    assert len(parsed.get_nodes()) == 7
    rendered = json.loads(g.create(format="json").decode())
    texts = {op["text"] for obj in rendered["objects"] for op in obj.get("_ldraw_", [])
             if op["op"] == "T"}
    assert 'a"b\\Nc ≤* 1.23' in texts
    assert "ŷ = 1.0 + 0.04×a\"b\\Nc + -0.4×z\"] [shape=circle" in texts
    assert {obj.get("shape") for obj in rendered["objects"]} == {"box"}
    assert label(nodes(g)[5]) == "color = 'green'"
    assert label(nodes(g)[7]).endswith("1.2K")
    g7 = est._model_to_dot(n_coefs_to_display=0)
    assert label(nodes(g7)[1]) == "color in {'blue', 'red'}"


def test_missing_dot(est, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", "")
    monkeypatch.chdir(tmp_path)
    est.summary = {"kept": 1}
    for call in (est._model_to_dot, est._model_to_dot2, est.plot_tree):
        with pytest.raises(RuntimeError) as err:
            call()
        lines = str(err.value).split("\n")
        assert lines[0] == "Graphviz 'dot' binary not found."
        assert lines[1] == ("To use plot_tree(), please install Graphviz via one of the "
                            "following methods:")
        assert len(lines) == 5 and lines[4].startswith("- Or see:   ")
    assert est.summary == {"kept": 1}
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- plot_tree

def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


shown_figures = []


@pytest.fixture
def shows(monkeypatch):
    calls = []

    def show(*a, **k):
        calls.append("show")
        shown_figures.append(plt.gcf())

    monkeypatch.setattr(plt, "show", show)
    yield calls
    plt.close("all")


@needs_dot
def test_plot_tree_default_name_and_resolution(est, tmp_path, monkeypatch, capsys, shows):
    monkeypatch.chdir(tmp_path)
    assert est.plot_tree() is None
    stem = "tree_plot_" + datetime.date.today().strftime("%Y-%m-%d")
    assert capsys.readouterr().out == f"No filename provided. Using default file name: {stem}\n"
    assert [p.name for p in tmp_path.iterdir()] == [stem + ".png"]
    assert shows == ["show"] and shown_figures[-1].axes[0].axison is False
    assert plt.get_fignums() == []  # the drawing's own figure, closed once shown
    # Graphviz lays the graph out in inches, plus a 4-point pad on each side; at 500 dpi each
    # inch is 500 pixels.
    g = est._model_to_dot()
    g.set_dpi(500)
    first_line = g.create(format="plain").decode().split("\n")[0]
    width_in, height_in = map(float, first_line.split()[2:4])
    w, h = png_size(tmp_path / (stem + ".png"))
    pad = 8 / 72
    assert abs(w - (width_in + pad) * 500) <= 3 and abs(h - (height_in + pad) * 500) <= 3


@needs_dot
@pytest.mark.parametrize("filename,indiv,expected", [
    ("run1", False, "tree_plot_run1.png"),
    ("explain_path", True, "explain_path.png"),
])
def test_plot_tree_named(est, tmp_path, monkeypatch, capsys, shows, filename, indiv, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / expected).write_bytes(b"old")
    assert est.plot_tree(filename=filename, indiv=indiv) is None
    assert capsys.readouterr().out == ""
    assert [p.name for p in tmp_path.iterdir()] == [expected]
    assert png_size(tmp_path / expected)[0] > 100


@needs_dot
def test_plot_tree_in_notebook(est, tmp_path, monkeypatch, shows):
    IPython_display = pytest.importorskip("IPython.display")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(matplotlib, "get_backend",
                        lambda: "module://matplotlib_inline.backend_inline")
    image = est.plot_tree(filename="nb")
    assert isinstance(image, IPython_display.Image)
    assert image.data[:8] == b"\x89PNG\r\n\x1a\n" and shows == []
    assert (tmp_path / "tree_plot_nb.png").exists()
    assert "dpi" not in est._model_to_dot().get_attributes()
    # A drawing shown through pyplot is displayed alone, then closed: pyplot's show() would
    # close the caller's figures too.
    displayed = []
    monkeypatch.setattr(IPython_display, "display", lambda *objs, **kw: displayed.extend(objs))
    assert est.plot_tree(filename="nb_path", indiv=True) is None and shows == []
    assert len(displayed) == 1 and displayed[0].axes[0].images
    assert plt.get_fignums() == []


def test_plot_tree_depth_zero(est, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", "")
    est.tree_depth = 0
    assert est.plot_tree(filename="../x") is None
    assert capsys.readouterr().out == (
        "Depth-0 VIDEZ™ tree: no tree structure to plot. Use print_model() instead.\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("filename", ["../escape", "sub/name", "/tmp/abs", "..", ".", "a\0b",
                                      "back\\slash"])
@pytest.mark.parametrize("indiv", [False, True])
def test_plot_tree_rejects_paths(est, tmp_path, monkeypatch, filename, indiv):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    with pytest.raises(ValueError, match="filename"):
        est.plot_tree(filename=filename, indiv=indiv)
    assert list(tmp_path.rglob("*")) == [work]
