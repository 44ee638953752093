import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

import moltra
from moltra import Node

NAN = float("nan")


def leaf(ybar, betas, nc_ix, scaler=None, p_true=None, Fpval=0.01, yLB=-1e9, yUB=1e9, node_id=2):
    betas = np.asarray(betas, dtype=float)
    return Node(ybar=ybar, betas=betas, nc_ix=np.asarray(nc_ix, dtype=int), scaler=scaler,
                p_true=len(nc_ix) if p_true is None else p_true, Fpval=Fpval, yLB=yLB,
                yUB=yUB, node_id=node_id)


def estimator(root, p=3, **attrs):
    est = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    state = dict(root=root, colnamesX=[f"x{j}" for j in range(p)], catvar=None,
                 non_categ_cols=np.arange(p), df_NAs=None, stat_vals=None, scaling="none",
                 psi=1.0, y_LB=-np.inf, y_UB=np.inf, truncGlobal=False, max_depth=1,
                 YLB_root0=-np.inf, YUB_root0=np.inf)
    state.update(attrs)
    vars(est).update(state)
    return est


def stump(split_type, threshold=1.0, **attrs):
    left = leaf(10.0, [10.0, 1.0], [1], node_id=2)
    right = leaf(20.0, [20.0, 2.0], [2], node_id=3)
    root = Node(split_type=split_type, feature_index=0, threshold=threshold, left=left,
                right=right, betas=np.array([0.0]))
    return estimator(root, **attrs)


# Row (x0, x1=1, x2=1): left gives 10 + 1 = 11, right 20 + 2 = 22.
@pytest.mark.parametrize("split_type, x0, expected", [
    (1, NAN, 11.0), (1, 0.5, 22.0), (1, 5.0, 22.0),
    (2, 0.5, 11.0), (2, 1.0, 11.0), (2, 1.5, 22.0), (2, NAN, 22.0),
    (3, 0.5, 11.0), (3, 1.0, 11.0), (3, 1.5, 22.0), (3, NAN, 11.0),
])
def test_routing_by_split_type(split_type, x0, expected):
    est = stump(split_type)
    row = np.array([x0, 1.0, 1.0])
    assert est.predict(row) == expected
    assert est._make_prediction2(row, est.root) == expected
    assert est._predict2(row[None, :])[0] == expected
    node = est._find_leaf_node(row)
    assert node.ybar == expected // 1 - (1 if expected == 11 else 2)


def test_unknown_split_type_and_dead_end_give_nan():
    est = stump(7)
    row = np.array([0.0, 1.0, 1.0])
    assert math.isnan(est.predict(row))
    assert est._find_leaf_node(row) is est.root
    assert np.isnan(est._predict2(row[None, :])).all()
    dead = estimator(Node(node_id=1))
    assert math.isnan(dead.predict(row))


def test_model_node_with_children_stops_routing():
    est = stump(2)
    est.root.ybar, est.root.nc_ix, est.root.p_true = 5.0, np.array([], dtype=int), 0
    est.root.betas, est.root.yLB, est.root.yUB = np.array([5.0]), 0.0, 9.0
    row = np.array([0.0, 1.0, 1.0])
    assert est.predict(row) == 5.0
    assert est._find_leaf_node(row) is est.root
    assert est._predict2(row[None, :])[0] == 5.0


def single_leaf_est(out_betas, **leaf_kw):
    node = leaf(4.0, out_betas, [0], **leaf_kw)
    return estimator(node, p=1, max_depth=2)


@pytest.mark.parametrize("fpval, psi, expected", [
    (0.5, 0.1, 4.0 * 0.5 + 10.0 * 0.5),  # weak model: blended with the mean
    (0.1, 0.1, 10.0),                    # equal to psi: no blend
    (0.9, 1.0, 10.0),                    # psi 1 never blends
])
def test_blend_with_node_mean(fpval, psi, expected):
    est = single_leaf_est([10.0, 0.0], Fpval=fpval, p_true=1)
    est.psi = psi
    assert est.predict(np.array([3.0])) == pytest.approx(expected)
    assert est._predict2(np.array([[3.0]]))[0] == pytest.approx(expected)


def test_no_nonzero_slope_predicts_mean():
    est = single_leaf_est([10.0, 3.0], p_true=0)
    assert est.predict(np.array([3.0])) == 4.0


@pytest.mark.parametrize("y_LB, truncation, expected", [
    (-np.inf, True, 4.0), (12.0, True, 12.0), (12.0, False, 5.0)])
def test_truncation(y_LB, truncation, expected):
    est = single_leaf_est([5.0, 0.0], yLB=3.0, yUB=10.0, p_true=1)
    est.y_UB, est.y_LB = 4.0, y_LB
    assert est.predict(np.array([1.0]), truncation=truncation) == expected
    assert est._predict2(np.array([[1.0]]), truncation=truncation)[0] == expected


def test_global_clip_differs_between_predict_and_predict2():
    est = single_leaf_est([5.0, 1.0], p_true=1)
    est.truncGlobal, est.YLB_root0, est.YUB_root0, est.y_UB = True, 0.0, 100.0, 8.0
    X = np.array([[1.0], [200.0]])
    # The row's own truncation applies the user's bound; predict's global clip the range.
    assert list(est.predict(X)) == [6.0, 8.0]
    assert list(est.predict(X, truncation=False)) == [6.0, 205.0]
    est.y_UB = np.inf
    assert list(est.predict(X)) == [6.0, 100.0]
    est.YUB_root0 = -5.0  # lower above upper: the upper wins
    assert list(est._predict2(X)) == [-5.0, -5.0]


@pytest.fixture
def scaled_tree(rng):
    """Depth-2 tree with a leaf per scaler kind and missing values in the training rows."""
    X = rng.normal(size=(60, 4)) * [1, 3, 10, 0.5] + [0, 5, -20, 1]
    scalers = [RobustScaler().fit(X), StandardScaler().fit(X),
               MinMaxScaler(feature_range=(-1, 1)).fit(X)]
    l1 = leaf(1.0, [1.0, 0.5, -0.25], [0, 3], scalers[0], node_id=3, yLB=-50, yUB=50)
    l2 = leaf(2.0, [2.0, 1.5], [1], scalers[1], node_id=4, Fpval=0.4, yLB=-50, yUB=50)
    l3 = leaf(3.0, [3.0, -1.0, 0.3, 2.0], [1, 2, 3], scalers[2], node_id=6, yLB=-50, yUB=50)
    l4 = leaf(7.0, [7.0], [], scalers[0], p_true=0, node_id=7)
    a = Node(split_type=3, feature_index=1, threshold=5.0, left=l1, right=l2, betas=np.zeros(1))
    b = Node(split_type=2, feature_index=2, threshold=-20.0, left=l3, right=l4,
             betas=np.zeros(1))
    root = Node(split_type=2, feature_index=0, threshold=0.0, left=a, right=b,
                betas=np.zeros(1))
    est = estimator(root, p=4, scaling="robs", max_depth=2, psi=0.1, df_NAs=pd.DataFrame(),
                    stat_vals=np.array([0.1, 5.2, -19.0, 1.1]))
    return est, scalers, X


def test_scaled_leaf_by_hand(scaled_tree):
    est, (robust, _, _), _ = scaled_tree
    row = np.array([-1.0, 4.0, NAN, 2.0])  # left, then left (4 <= 5) -> robust leaf
    z = (row[[0, 3]] - robust.center_[[0, 3]]) / robust.scale_[[0, 3]]
    assert est.predict(row) == pytest.approx(1.0 + 0.5 * z[0] - 0.25 * z[1])


def test_missing_cells_are_filled_but_routed_unfilled(scaled_tree):
    est, (_, _, minmax), _ = scaled_tree
    # x0 missing goes right at type 2 (a fill of 0.1 would too); x2 missing goes right at
    # type 2 -> constant leaf, while a filled -19 would have gone right as well; x1 missing
    # goes left at type 3 even though its fill 5.2 lies above the threshold.
    row = np.array([-1.0, NAN, 0.0, 1.0])
    stats = est.stat_vals
    filled = row.copy()
    filled[1] = stats[1]
    z = (filled[[0, 3]] - est.root.left.left.scaler.center_[[0, 3]]) / \
        est.root.left.left.scaler.scale_[[0, 3]]
    assert est.predict(row) == pytest.approx(1.0 + 0.5 * z[0] - 0.25 * z[1])
    assert np.isnan(row[1])  # the caller's row is not filled
    row2 = np.array([1.0, 5.0, -30.0, NAN])
    filled2 = row2.copy()
    filled2[3] = stats[3]
    z2 = minmax.transform(filled2[None, :])[0, [1, 2, 3]]
    assert est.predict(row2) == pytest.approx(3.0 + z2 @ [-1.0, 0.3, 2.0])


def test_batch_equals_per_row(scaled_tree, rng):
    est, _, X = scaled_tree
    X = X + rng.normal(size=X.shape)
    X[rng.random(X.shape) < 0.2] = NAN
    X[5] = NAN
    per_row = np.array([est._make_prediction2(x, est.root) for x in X])
    batch = est._predict2(X)
    np.testing.assert_array_equal(batch, per_row)
    np.testing.assert_array_equal(est.predict(X), per_row)
    np.testing.assert_array_equal(est._predict2(pd.DataFrame(X)), per_row)
    assert not np.isnan(per_row).any()


def test_cache_follows_changes_to_the_tree(scaled_tree):
    est, _, _ = scaled_tree
    X = np.array([[1.0, 5.0, -30.0, 1.0], [1.0, 5.0, 0.0, 1.0]])
    before = est._predict2(X)
    est.root.right.left.betas[0] += 1.0  # in place
    assert est._predict2(X)[0] == pytest.approx(before[0] + 1.0)
    est.root.right.right = leaf(-3.0, [-3.0], [], p_true=0)  # replaced subtree
    assert est._predict2(X)[1] == -3.0
    est.root.right.ybar, est.root.right.p_true = 9.0, 0  # pruned in place to a model node
    est.root.right.yLB, est.root.right.yUB = 0.0, 10.0
    est.root.right.nc_ix = np.array([], dtype=int)
    np.testing.assert_array_equal(est._predict2(X), [9.0, 9.0])
    est.root = leaf(0.5, [0.5], [], p_true=0)
    np.testing.assert_array_equal(est._predict2(X), [0.5, 0.5])


@pytest.fixture
def cat_est():
    class Encoder:  # stands in for the fitted target encoder: maps column 1's labels
        codes = {"a": 1.0, "b": -1.0}

        def transform(self, X):
            X = np.asarray(X, dtype=object)
            out = X.copy()
            col = out[..., 1]
            out[..., 1] = [self.codes.get(str(v), 0.0) for v in np.atleast_1d(col)] \
                if col.ndim else self.codes.get(str(col), 0.0)
            return out.astype(float)

    left = leaf(1.0, [1.0, 2.0], [0], node_id=2)
    right = leaf(5.0, [5.0, 1.0, 3.0], [0, 1], node_id=3)
    root = Node(split_type=2, feature_index=1, threshold=0.0, left=left, right=right,
                betas=np.zeros(1))
    return estimator(root, p=2, catvar=[1], fitted_encoder=Encoder(),
                     non_categ_cols=np.array([0]), stat_vals=np.array([10.0]),
                     df_NAs=pd.DataFrame())


def test_categorical_columns_encoded_once_and_batch_equals_rows(cat_est):
    X = np.array([[1.0, "a"], [NAN, "b"], [2.0, "zz"]], dtype=object)
    # a -> right: 5 + 1 + 3 = 9; b -> left, x0 filled 10: 1 + 20 = 21; unseen -> 0 -> left: 5
    expected = [9.0, 21.0, 5.0]
    np.testing.assert_array_equal(cat_est.predict(X), expected)
    assert [cat_est.predict(x) for x in X] == expected
    encoded = cat_est.fitted_encoder.transform(X)
    np.testing.assert_array_equal(cat_est._predict2(encoded), expected)


def test_return_forms_and_depth_zero():
    est = stump(2)
    assert isinstance(est.predict(np.array([0.0, 1.0, 1.0])), float)
    out = est.predict(np.array([[0.0, 1.0, 1.0]]))
    assert isinstance(out, np.ndarray) and out.shape == (1,)
    assert est._predict2(np.array([[0.0, 1.0, 1.0]])).shape == (1,)
    one = single_leaf_est([1.0, 2.0])
    assert one.predict(np.float64(3.0)) == 7.0

    root = leaf(0.0, [1.0, 2.0, 0.0, -1.0], [0, 2], p_true=2)
    d0 = estimator(root, max_depth=0, root_nc_ix=np.array([0, 2]),
                   betas_LM=np.array([1.0, 2.0, 5.0, -1.0]), YLB_root=-100.0,
                   YUB_root=100.0, truncGlobal=True, YLB_root0=-3.0, YUB_root0=3.0,
                   df_NAs=pd.DataFrame(), stat_vals=np.array([0.0, 0.0, 2.0]))
    one_row = d0.predict(pd.DataFrame([[1.0, 9.0, NAN]]))
    assert isinstance(one_row, float) and one_row == 1.0 + 2.0 - 2.0
    np.testing.assert_array_equal(d0.predict(np.array([[1.0, 0, 0], [9.0, 0, 0]])), [3.0, 3.0])
    np.testing.assert_array_equal(d0._predict2(np.array([[9.0, 0, 0]]), truncation=False), [19.0])


def test_table_messages(capsys):
    est = stump(2)
    est.root.left.nc_ix, est.root.left.betas = np.array([1, 2]), np.array([10.0, 1.0, 0.0])
    X = np.array([[0.0, 1.0, 1.0], [NAN, 1.0, 1.0], [0.0, 1.0, 1.0]])
    est.predict(X, OOD_info=False, verbose=True)
    assert capsys.readouterr().out == ""
    est.predict(X, OOD_info=True, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "Number of instances with >= 1 missing value: 1 (33.3%)",
        "Indices of such instances:[1]",
        "0% complete",
        "ℹ️ Note: only features ['x1' 'x2'] for obs. 0 were non-constant (therefore used) in "
        "training terminal node.", "",
        "33% complete",
        "ℹ️ Note: only feature ['x2'] for obs. 1 was non-constant (therefore used) in "
        "training terminal node.", "",
        "66% complete",
        "ℹ️ Note: only features ['x1' 'x2'] for obs. 2 were non-constant (therefore used) in "
        "training terminal node.", "",
        "✅ Predictions successfully completed.",
    ]
    assert est.OOD_prob_vector == []
    est.predict(X[1], verbose=True)
    assert capsys.readouterr().out == "Caution: instance with missing value(s).\n"


def test_failing_rows_yield_nan(capsys):
    est = stump(2)
    X = np.array([[0.0, "text", 1.0], [0.0, 1.0, 1.0]], dtype=object)
    out = est.predict(X, OOD_info=True)
    assert math.isnan(out[0]) and out[1] == 11.0
    assert "🚨 Predictions *not* successfully completed: nan value(s) returned." in \
        capsys.readouterr().out
    assert math.isnan(est.predict(np.array([0.0])))  # too short a row


def nan_warnings(call):
    """The result of call() and the texts of the warnings it gave about NaN predictions."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = call()
    return out, [str(w.message) for w in caught
                 if issubclass(w.category, UserWarning) and "predicted as NaN" in str(w.message)]


MISSING = ", which the model uses and cannot fill (it was trained without missing values)"


# The stump's left leaf uses x1 and its right leaf x2; the model has no fill values.
@pytest.mark.parametrize("X, nan_rows, message", [
    (np.array([[0.5, NAN, 1.0], [0.5, 1.0, NAN], [5.0, 1.0, NAN], [0.5, 1.0, 1.0]]), [0, 2],
     "2 of 4 rows predicted as NaN: missing values in columns ['x1', 'x2']" + MISSING + "."),
    (np.array([[0.5, NAN, 1.0], [5.0, "text", 1.0], [0.5, 1.0, NAN]], dtype=object), [0, 1],
     "2 of 3 rows predicted as NaN: missing values in column ['x1']" + MISSING +
     "; cells that are not numbers in column ['x1']."),
    (np.array([5.0, 1.0, NAN]), [0],
     "1 of 1 row predicted as NaN: missing values in column ['x2']" + MISSING + "."),
    (np.array([0.5, 1.0, NAN]), [], None),
])
def test_nan_predictions_are_warned_of_once_with_their_columns(X, nan_rows, message):
    est = stump(2)
    out, texts = nan_warnings(lambda: est.predict(X))
    assert list(np.flatnonzero(np.isnan(np.atleast_1d(out)))) == nan_rows
    assert texts == ([message] if message else [])
    if X.dtype != object:
        # The internal batch predictor gives the same NaN without a word.
        inside, texts = nan_warnings(lambda: est._predict2(np.atleast_2d(X)))
        np.testing.assert_array_equal(inside, np.atleast_1d(out))
        assert texts == []


def test_reports_do_not_warn_of_the_rows_they_predict(tree, data, workdir):
    X, y = data
    holes = X.copy()
    holes.loc[X.a > 0, "b"] = np.where(np.arange((X.a > 0).sum()) % 4 == 0, NAN, 1.0)
    out, texts = nan_warnings(lambda: tree.predict(holes))
    count = int(np.isnan(out).sum())
    assert count > 0 and texts == [f"{count} of {len(X)} rows predicted as NaN: missing "
                                   f"values in column ['b']" + MISSING + "."]
    row = holes[np.isnan(out)].iloc[0]

    def reports():
        for call in (lambda: tree.explain(row), lambda: tree.compare(row, X.iloc[0])):
            with pytest.raises(ValueError, match=r"^Cannot predict the .*uses b \(missing\)"):
                call()
        tree.importance(X=holes, y=y, plot=False, ALE_plot=None)

    assert nan_warnings(reports)[1] == []


@pytest.mark.parametrize("call", ["predict", "_predict2"])
def test_bad_inputs(call):
    est = stump(2)
    with pytest.raises(ValueError, match="X has 2 columns, but the model was fitted on 3"):
        getattr(est, call)(np.zeros((4, 2)))
    with pytest.raises(ValueError, match="at most two dimensions|two dimensions"):
        getattr(est, call)(np.zeros((2, 2, 3)))
    unfitted = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    with pytest.raises(ValueError, match="not fitted"):
        getattr(unfitted, call)(np.zeros((1, 3)))


# The same table in every memory layout a user hands over: fitting and scoring must not depend
# on it. Column 3 holds category codes; numeric columns have missing cells, so depth 0 fills
# them and the tree routes them.
def _layout_table():
    rng = np.random.default_rng(11)
    n = 120
    M = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.normal(size=n),
                         rng.integers(0, 3, size=n).astype(float)])
    y = np.where(M[:, 0] > 0, 2 * M[:, 1], -M[:, 2]) + M[:, 3] + 0.05 * rng.normal(size=n)
    M[[3, 40], 2] = NAN
    M[[7, 90], 1] = NAN
    M[15, 0] = NAN
    return M, y


def _in_layout(M, layout):
    if layout == "C":
        return np.ascontiguousarray(M)
    if layout == "F":
        return np.asfortranarray(M)
    if layout == "slice":
        wide = np.full((M.shape[0] * 2, M.shape[1] * 2), 99.0)
        wide[::2, ::2] = M
        view = wide[::2, ::2]
        assert not view.flags.c_contiguous and not view.flags.f_contiguous
        return view
    return pd.DataFrame(M, columns=["x0", "x1", "x2", "x3"])


@pytest.mark.parametrize("depth", [0, 2])
def test_results_do_not_depend_on_the_memory_layout(depth, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    M, y = _layout_table()
    results = {}
    for layout in ["C", "F", "slice", "frame"]:
        X = _in_layout(M, layout)
        est = moltra.ZEZAVUvezizaru(max_depth=depth, CV="none", verboseCV=0).fit(
            X, y, catvar=[3])
        encoded = np.asarray(est.fitted_encoder.transform(pd.DataFrame(M, columns=est.colnamesX)),
                             dtype=float)
        table = est.importance(kind="direct", plot=False, ALE_plot=None, rnd=12)
        results[layout] = dict(
            fitted=est.df_Leaf_X_train_original_Y_Yhat.iloc[:, -1].to_numpy(),
            predict=est.predict(X),
            predict_rows=np.array([est.predict(X.iloc[i] if layout == "frame" else X[i])
                                   for i in range(len(y))]),
            predict2=est._predict2(_in_layout(encoded, layout)),
            importance=table.to_numpy(), local=np.asarray(est.importance_local),
            r2=est.modelR2)
    capsys.readouterr()
    reference = results["C"]
    assert np.isfinite(reference["predict"]).all() and np.isfinite(reference["r2"])
    # One row at a time takes the single-row route: it must give the table's values.
    np.testing.assert_array_equal(reference["predict"], reference["predict_rows"])
    for layout, got in results.items():
        for key, value in reference.items():
            np.testing.assert_array_equal(got[key], value, err_msg=f"{layout}: {key}")
