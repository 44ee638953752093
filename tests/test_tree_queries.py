import numpy as np
import pytest

import moltra
from moltra import Node


def leaf(node_id, ybar=1.0, sse=4.0, n=4, r2=0.5):
    return Node(node_id=node_id, ybar=ybar, betas=np.array([ybar, 0.5]), betas_orig=None,
                R2=r2, SSE=sse, n=n, topfeat="a", topcor=0.12345, p_true=1,
                row_indices=np.arange(n), Y_hat=np.full(n, ybar))


def split(node_id, left, right, feature_index=0, threshold=1.23456, split_type=2):
    return Node(node_id=node_id, left=left, right=right, feature_index=feature_index,
                threshold=threshold, split_type=split_type, betas=np.zeros(2))


@pytest.fixture
def est():
    e = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    e.colnamesX = ["a", "b"]
    e.summary = {}
    return e


def depth_two():
    return split(1, split(2, leaf(3), leaf(4), feature_index=1, split_type=3),
                 split(5, leaf(6), leaf(7), threshold=12321, split_type=1))


def test_leaf_ids_and_depth(est):
    est.root = depth_two()
    assert est._get_leaf_ids() == [3, 4, 6, 7]
    assert est._get_tree_depth() == 2
    est.root = None
    assert est._get_leaf_ids() == []
    assert est._get_tree_depth(leaf(1)) == 0


def test_node_info_records(est):
    est.root = depth_two()
    est.root.left.visited = True
    est._node_info()
    assert list(est.summary) == [1, 2, 3, 4, 5, 6, 7]
    assert est.summary[1] == {"col": "a", "col_ix": 0, "th": 1.23, "th_raw": 1.23456, "type": 2,
                              "parent": None, "children": (2, 5), "visit": False}
    assert est.summary[2]["col"] == "b" and est.summary[2]["visit"] is True
    rec = est.summary[3]
    assert list(rec) == ["R2", "RMSE", "topfeat", "topcor", "samples", "row_indices", "Avg",
                         "Nonzeros", "visit", "betas", "betas_orig", "Y_hat", "parent"]
    assert rec["R2"] == 0.5 and rec["RMSE"] == "1.00" and rec["Avg"] == "1.00"
    assert rec["topcor"] == 0.12 and rec["parent"] == 2 and rec["samples"] == 4
    assert rec["betas"] is est.root.left.left.betas


def test_node_info_pruned_tree_and_undefined_r2(est):
    root = depth_two()
    # A converted model node keeps its children but answers for its rows.
    root.left.ybar = 2.0
    root.left.R2, root.left.SSE, root.left.n = "-", 0.0, 3
    root.left.topfeat, root.left.topcor, root.left.p_true = "b", None, 0
    est.root = root
    est.summary = {99: "stale"}
    est._node_info()
    assert list(est.summary) == [1, 2, 5, 6, 7]
    assert est.summary[2]["R2"] == "-" and est.summary[2]["RMSE"] == "0"


def test_single_feature_name(est):
    est.colnamesX = "only"
    est.root = split(1, leaf(2), leaf(3))
    est._node_info()
    assert est.summary[1]["col"] == "only"


@pytest.mark.parametrize(
    "truey,estimatedy,expected",
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0.0),
        ([1.0, 2.0, 3.0], [2.0, 2.0, 2.0], 1.0),
        ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], 4.0),
        (np.array([[1.0], [2.0], [3.0]]), [2.0, 2.0, 2.0], 1.0),
        ([5.0], [4.0], np.inf),
    ],
)
def test_cv_score(est, truey, estimatedy, expected):
    assert est._cv_score(np.asarray(truey), np.asarray(estimatedy)) == expected


def test_cv_score_frames_and_constant_fold(est):
    import pandas as pd

    t = pd.DataFrame({"y": [1.0, 2.0, 3.0]}, index=[7, 8, 9])
    assert est._cv_score(t, pd.Series([2.0, 2.0, 2.0])) == 1.0
    with pytest.raises(ValueError, match="Constant y vector"):
        est._cv_score(np.array([2.0, 2.0]), np.array([1.0, 3.0]))
    assert np.isnan(est._cv_score(np.array([2.0]), np.array([2.0])))


def test_nan_matrix(est):
    m = est._nanMatrix(5, 4)
    assert m.shape == (5, 4) and m.dtype == np.float64 and np.isnan(m).all()
    assert est._nanMatrix(0, 4).shape == (0, 4)
