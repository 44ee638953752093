import re
import types

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from sklearn.model_selection import KFold

import moltra
from moltra import Node, ZEZAVUvezizaru

HAS_GROWTH = all(name in vars(ZEZAVUvezizaru) for name in ("_build_tree", "_fit_leaf_model"))
needs_growth = pytest.mark.skipif(not HAS_GROWTH, reason="tree growth and leaf fit not built yet")


# --- stand-ins: a least-squares leaf fit and a median-split grower, bound to one instance ---

def ls_leaf_fit(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax, leaf_sigma_YL,
                leaf_sigma_YH, SSE_vec=None, scaler=None, leaf_non_constant_ix=None,
                EN_tol=0.0001, cv=False):
    self.leaf_calls.append(dict(n=n, p=p, SSE_vec=SSE_vec, EN_tol=EN_tol, cv=cv,
                                nc=np.asarray(leaf_non_constant_ix)))
    A = np.column_stack([np.ones(n), np.asarray(X_scaled, float)])
    betas = np.linalg.lstsq(A, np.ravel(Y), rcond=None)[0]
    lb = max(leaf_Ymin - 3 * leaf_sigma_YL, self.y_LB)
    ub = min(leaf_Ymax + 3 * leaf_sigma_YH, self.y_UB)
    if cv:
        return betas, lb, ub
    yhat = np.clip(A @ betas, lb, ub)
    sse = float(((np.ravel(Y) - yhat) ** 2).sum())
    nz = np.flatnonzero(betas)
    return betas, betas.copy(), sse, yhat, nz, nz[nz > 0] - 1, lb, ub, 3, True


def median_grower(self, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0,
                  node_id=1):
    """Splits on column 0 at the median until max_depth or too few rows."""
    self.grow_calls += 1
    ds = np.asarray(dataset, float)
    x = ds[:, 0]
    thr = float(np.median(x))
    left = x <= thr
    if curr_depth >= self.max_depth or len(ds) < 8 or left.all() or not left.any():
        Y = ds[:, -1]
        nc = self._non_constant_cols(ds[:, :-1])
        s = self._get_leaf_sigmas(Y)
        res = self._fit_leaf_model(len(ds), len(nc), [3], ds[:, :-1][:, nc], Y, s[2], s[3],
                                   s[0], s[1], None, None, nc, 0.0001)
        leaf = Node(ybar=float(Y.mean()), betas=res[0], nc_ix=nc, p_true=int(np.sum(res[0][1:] != 0)),
                    Fpval=0.01, yLB=res[6], yUB=res[7], node_id=node_id, n=len(ds))
        return leaf, node_id + 1
    me = Node(split_type=2, feature_index=0, threshold=thr, d=curr_depth, ds=ds, node_id=node_id)
    me.left, nid = self._build_tree(ds[left], row_indices, ref_ds, inCV, curr_depth + 1, 0,
                                    node_id + 1)
    me.right, nid = self._build_tree(ds[~left], row_indices, ref_ds, inCV, curr_depth + 1, 0,
                                     nid)
    return me, nid


def make_est(X, y, stand_in_growth=True, **attrs):
    est = ZEZAVUvezizaru(scaling="none", verboseCV=0, trunc_list=[3])
    p = X.shape[1]
    state = dict(colnamesX=[f"x{j}" for j in range(p)], y_LB=-np.inf, y_UB=np.inf,
                 Ymin_root=float(np.min(y)), Ymax_root=float(np.max(y)),
                 YLB_root0=-np.inf, YUB_root0=np.inf, df_NAs=None, stat_vals=np.zeros(p),
                 notStationary=False, max_depth=3)
    state.update(attrs)
    for k, v in state.items():
        setattr(est, k, v)
    est.leaf_calls = []
    est.grow_calls = 0
    est._fit_leaf_model = types.MethodType(ls_leaf_fit, est)
    if stand_in_growth:
        est._build_tree = types.MethodType(median_grower, est)
    return est


def grow(est, ds, depth):
    est.max_depth = depth
    root, _ = est._build_tree(ds, np.arange(len(ds)), ref_ds=ds)
    est.root = root
    return root


@pytest.fixture
def piecewise(rng):
    # Four regimes of x0, each with its own slope on x1.
    n = 160
    X = np.column_stack([rng.uniform(0, 4, n), rng.normal(size=n), rng.normal(size=n)])
    slope = np.array([1.0, -2.0, 3.0, 0.5])[np.minimum(X[:, 0].astype(int), 3)]
    y = 5 * np.floor(X[:, 0]) + slope * X[:, 1] + 0.1 * rng.normal(size=n)
    return X, y


# --- in-place pruning ---

def test_pruning_to_depth_1_predicts_like_growing_to_depth_1(piecewise):
    X, y = piecewise
    ds = np.column_stack([X, y])
    est = make_est(X, y)
    deep = grow(est, ds, 3)
    assert est._make_smaller_tree(deep, 1) is None
    pruned = est._predict2(X)
    assert est._get_tree_depth() == 3
    grow(est, ds, 1)
    np.testing.assert_allclose(pruned, est._predict2(X), rtol=1e-10, atol=1e-10)

    node = deep.left
    rows = node.ds
    assert node.left is not None and node.d == 1 and node.n == len(rows)
    assert node.ybar == pytest.approx(rows[:, -1].mean())
    assert list(node.nc_ix) == [0, 1, 2] and node.scaler is None and node.keepEN is True
    assert node.p_true == 3 and node.trunc_star == 3
    assert (node.ymin, node.ymax) == (rows[:, -1].min(), rows[:, -1].max())
    A = np.column_stack([np.ones(len(rows)), rows[:, :-1]])
    sse = ((rows[:, -1] - np.clip(A @ node.betas, node.yLB, node.yUB)) ** 2).sum()
    assert node.SSE == pytest.approx(sse)
    sst = ((rows[:, -1] - node.ybar) ** 2).sum()
    F = ((sst - sse) / 3) / (sse / (len(rows) - 4))
    assert node.Fpval == pytest.approx(1 - st.f.cdf(F, 3, len(rows) - 4))
    for leaf in (deep.left.left.left, deep.right.right.right):
        assert leaf.d is None and leaf.SSE is None  # below the pruned level: untouched


def test_pruning_order(piecewise):
    X, y = piecewise
    ds = np.column_stack([X, y])
    est = make_est(X, y)
    grow(est, ds, 3)
    est._make_smaller_tree(est.root, 1)
    direct = est._predict2(X)
    grow(est, ds, 3)
    est._make_smaller_tree(est.root, 2)
    est._make_smaller_tree(est.root, 1)
    np.testing.assert_array_equal(est._predict2(X), direct)
    est._make_smaller_tree(est.root, 2)  # deeper after shallower: shadowed
    np.testing.assert_array_equal(est._predict2(X), direct)
    est._make_smaller_tree(est.root, 0)
    assert est._get_tree_depth() == 3
    assert np.unique(np.round(est._predict2(X) - X @ est.root.betas[1:], 9)).size == 1


@pytest.mark.parametrize("target", [-1, 3, 5])
def test_target_depth_without_internal_nodes_changes_nothing(piecewise, target):
    X, y = piecewise
    est = make_est(X, y)
    root = grow(est, np.column_stack([X, y]), 3)
    before = est._predict2(X)
    calls = len(est.leaf_calls)
    est._make_smaller_tree(root, target)
    assert len(est.leaf_calls) == calls and root.ybar is None
    np.testing.assert_array_equal(est._predict2(X), before)


@pytest.mark.parametrize("trunc_global", [False, True])
def test_node_without_varying_column(trunc_global):
    ds = np.array([[1.0, 2.0, 1.0], [1.0, 2.0, 1.5], [1.0, 2.0, 2.0], [1.0, 2.0, 3.0]])
    est = make_est(ds[:, :2], ds[:, -1], truncGlobal=trunc_global, Ymin_root=0.99,
                   Ymax_root=3.05, y_UB=3.1)
    node = Node(split_type=2, feature_index=0, threshold=1.0, d=0, ds=ds,
                left=Node(node_id=2), right=Node(node_id=3), node_id=1)
    est._make_smaller_tree(node, 0)
    s = est._get_leaf_sigmas(ds[:, -1])
    assert est.leaf_calls == []
    assert list(node.betas) == [pytest.approx(1.875)] and node.p_true == 0
    assert (node.Fpval, node.keepEN, node.trunc_star) == (1, False, 0.1)
    assert node.SSE == pytest.approx(((ds[:, -1] - 1.875) ** 2).sum())
    assert node.yLB == pytest.approx(max(1.0 - 0.1 * s[0], 0.99 if trunc_global else -np.inf))
    assert node.yUB == pytest.approx(min(3.0 + 0.1 * s[1], 3.05 if trunc_global else 3.1))
    assert len(node.nc_ix) == 0


def test_exact_fit_has_unit_p_value():
    x = np.arange(10.0)
    ds = np.column_stack([x, 2 * x + 1])
    est = make_est(ds[:, :1], ds[:, 1])
    est._fit_leaf_model = lambda n, p, *rest: (np.array([1.0, 2.0]), None, 0.0, None, None,
                                               None, -1e9, 1e9, 3, True)
    node = Node(split_type=2, feature_index=0, threshold=4.5, d=0, ds=ds, node_id=1,
                left=Node(node_id=2), right=Node(node_id=3))
    est._make_smaller_tree(node, 0)
    assert node.p_true == 1 and node.SSE == pytest.approx(0, abs=1e-12) and node.Fpval == 1


@pytest.mark.parametrize("en_tol, depth, expected", [
    ("auto", 0, 1e-05), ("auto", 1, 0.0001), ("auto", 2, 0.001), (0.5, 2, 0.5), (1, 0, 1e-05)])
def test_refit_tolerance_follows_depth(rng, en_tol, depth, expected):
    ds = np.column_stack([rng.normal(size=(30, 2)), rng.normal(size=30)])
    est = make_est(ds[:, :2], ds[:, -1], EN_tol=en_tol)
    node = Node(split_type=2, feature_index=0, threshold=0.0, d=depth, ds=ds, node_id=1,
                left=Node(node_id=2), right=Node(node_id=3))
    est._make_smaller_tree(node, depth)
    assert est.leaf_calls[0]["EN_tol"] == expected


@pytest.mark.parametrize("n, ts, not_stationary, vec_len, scaling", [
    (30, False, False, 13, "robs"), (10, False, False, None, "robs"),
    (30, True, True, 13, "none"), (10, True, True, None, "robs")])
def test_truncation_work_vector_and_time_series_scaling(rng, n, ts, not_stationary, vec_len,
                                                        scaling):
    ds = np.column_stack([rng.normal(size=(n, 2)), rng.normal(size=n)])
    est = make_est(ds[:, :2], ds[:, -1], trunc_list="auto", TS=ts, notStationary=not_stationary,
                   scaling="robs")
    node = Node(split_type=2, feature_index=0, threshold=0.0, d=1, ds=ds, node_id=1,
                left=Node(node_id=2), right=Node(node_id=3))
    est._make_smaller_tree(node, 1)
    vec = est.leaf_calls[0]["SSE_vec"]
    assert (None if vec is None else len(vec)) == vec_len
    assert est.scaling == scaling
    assert (node.scaler is None) == (scaling == "none")


# --- standard cross-validation fold loop, with stand-in growth ---

def mask_times(text):
    return re.sub(r"finished in [^\n\r]*", "finished in T", re.sub(
        r"Time elapsed: [^\n]*", "Time elapsed: T", text))


BAR = "    Progress: [{}{}] {}%\r"


def bar(cells, pct):
    return BAR.format("█" * cells, " " * (40 - cells), pct)


@pytest.mark.parametrize("en_tol, expected", [("auto", 0.0001), (1, 0.0001), (0.5, 0.5)])
def test_fold_root_model_tolerance(piecewise, en_tol, expected):
    # A fold's depth-0 model falls back to 0.0001, looser than a tree root's 1e-05.
    X, y = piecewise
    est = make_est(X, y, EN_tol=en_tol)
    est._CV(np.column_stack([X, y]), trunc_list=[3], n_folds=3, depth_list=[0, 1], seDepth=0.5)
    roots = [c for c in est.leaf_calls if c["cv"]]
    assert len(roots) == 3 and {c["EN_tol"] for c in roots} == {expected}


@pytest.mark.parametrize("verbose", [0, 1, 2, 3])
def test_lines_by_verbosity(piecewise, capsys, verbose):
    X, y = piecewise
    est = make_est(X, y, verboseCV=verbose)
    capsys.readouterr()
    depths = [0, 1, 2, 3]
    est._CV(np.column_stack([X, y]), trunc_list=[3], n_folds=3, depth_list=depths,
            seDepth=0.25)
    assert depths == [0, 1, 2, 3] and est.regCV_R2_results.shape == (3, 4)
    out = mask_times(capsys.readouterr().out)
    head = ("  > Standard CV started.\n   - Number of folds: 3\n   - Depths to test: [0, 1, 2, 3]\n"
            "   - Total models to fit: 12\n")
    folds = ""
    for i, (cells, pct) in enumerate([(13, 33), (26, 67), (40, 100)], start=1):
        if verbose > 2:
            folds += f"\n    Fold {i}, testing depth 0\n    Fold {i}, testing depth 3\n"
        if verbose > 1:
            folds += f"    Fold {i} finished in T\n"
        if verbose > 0:
            folds += bar(cells, pct)
    tail = "\n > Standard CV completed. Time elapsed: T\n\n"
    assert out == ("" if verbose == 0 else head + folds + tail)


def test_progress_with_eight_folds(piecewise, capsys):
    X, y = piecewise
    est = make_est(X, y, verboseCV=1)
    est._CV_result(8, 2, KFold(8), [3], X, y, 3, [1, 2])
    bars = capsys.readouterr().out.split("\r")[:-1]
    assert [b[len("    Progress: ["):][:40].count("█") for b in bars] == [5, 10, 15, 20, 25, 30,
                                                                          35, 40]
    assert [b.rsplit(" ", 1)[1] for b in bars] == ["12%", "25%", "38%", "50%", "62%", "75%",
                                                  "88%", "100%"]


def test_depth_line_breaks_without_depth_zero(piecewise, capsys):
    X, y = piecewise
    est = make_est(X, y, verboseCV=3)
    est._CV_result(2, 3, KFold(2), [3], X, y, 3, [1, 2, 3])
    out = mask_times(capsys.readouterr().out)
    assert out.startswith("\n    Fold 1, testing depth 3\n    Fold 1 finished in T\n")
    assert "testing depth 0" not in out


def test_columns_follow_the_pruned_tree(piecewise):
    X, y = piecewise
    est = make_est(X, y)
    res = est._CV_result(3, 4, KFold(3), [3], X, y, 3, [0, 1, 2, 3])
    assert res.shape == (3, 4) and est.grow_calls > 0
    # Each column equals the score of a tree grown directly to that depth on the same fold.
    for i, (tr, te) in enumerate(KFold(3).split(X)):
        ds = np.column_stack([X[tr], y[tr]])
        for j in (1, 2, 3):
            grow(est, ds, j)
            assert res[i, j] == pytest.approx(est._cv_score(y[te], est._predict2(X[te])),
                                              rel=1e-9)
    assert est.max_depth == 3 and est.n_root_cv_avg == round(np.mean([107, 107, 106]))
    assert sorted(est.sorted_ix_dict) == [0, 1, 2]


def test_shallow_growth_copies_the_grown_score(piecewise):
    X, y = piecewise
    est = make_est(X, y)
    def capped(self, *args, **kw):
        self.max_depth = 1
        return median_grower(self, *args, **kw)

    est._build_tree = types.MethodType(capped, est)
    res = est._CV_result(3, 4, KFold(3), [3], X, y, 3, [0, 1, 2, 3])
    assert np.all(res[:, 1:] == res[:, [3]]) and not np.isnan(res).any()
    assert not np.allclose(res[:, 0], res[:, 3])


def test_root_model_column_is_a_clipped_linear_fit(piecewise):
    X, y = piecewise
    est = make_est(X, y, y_UB=10.0)
    res = est._CV_result(2, 2, KFold(2), [3], X, y, 3, [0, 2])
    tr, te = next(KFold(2).split(X))
    A = np.column_stack([np.ones(len(tr)), X[tr]])
    b = np.linalg.lstsq(A, y[tr], rcond=None)[0]
    pred = np.minimum(np.column_stack([np.ones(len(te)), X[te]]) @ b, 10.0)
    assert res[0, 0] == pytest.approx(est._cv_score(y[te], pred))
    assert [c["cv"] for c in est.leaf_calls if c["n"] == len(tr)][0] is True


def test_small_folds_are_skipped(rng, capsys):
    X = rng.normal(size=(12, 3))
    y = X @ [1.0, 2.0, 3.0] + rng.normal(size=12)
    est = make_est(X, y, TS=True)
    res = est._CV(np.column_stack([X, y]), [3], n_folds=4, depth_list=[0, 1])
    assert capsys.readouterr().out == "    n (4) ≤ p + 1 (4) in this fold: skip\n"
    assert np.isnan(est.regCV_R2_results[0]).all() and not np.isnan(
        est.regCV_R2_results[1:]).any()
    assert est.n_in_folds == [4, 6, 8, 10] and est.n_root_cv_avg == 7
    assert res in (0, 1)


def test_every_fold_skipped_keeps_the_tree(rng):
    X = rng.normal(size=(6, 3))
    y = rng.normal(size=6)
    est = make_est(X, y)
    est.root = sentinel = Node(node_id=1)
    assert est._CV(np.column_stack([X, y]), [3], n_folds=2, depth_list=[0, 1]) == 0
    assert est.root is sentinel and np.isnan(est.regCV_R2_results).all()
    assert est.n_root_cv_avg == 3 and est.grow_calls == 0


def test_failure_restores_what_the_selection_overwrote(piecewise):
    X, y = piecewise
    est = make_est(X, y, psi=1, scaling="none")
    leaf_l, leaf_r = Node(node_id=2), Node(node_id=3)
    est.root = old = Node(split_type=2, feature_index=0, threshold=1.0, left=leaf_l,
                          right=leaf_r, node_id=1)
    leaf_l.visited = True
    est.sorted_ix_dict = old_ix = {0: np.arange(3)}
    est.max_depth = 2

    def failing(self, *args, **kw):
        if self.grow_calls > 5:
            self.psi, self.scaling, self.truncGlobal = 0.1, "robs", True
            leaf_l.visited = False
            raise RuntimeError("growth failed")
        return median_grower(self, *args, **kw)

    est._build_tree = types.MethodType(failing, est)
    with pytest.raises(RuntimeError, match="growth failed"):
        est._CV(np.column_stack([X, y]), [3], n_folds=3, depth_list=[0, 1, 2])
    assert est.root is old and est.sorted_ix_dict is old_ix and est.max_depth == 2
    assert (est.psi, est.scaling, est.truncGlobal) == (1, "none", False)
    assert leaf_l.visited is True and not hasattr(est, "regCV_R2_results")


def test_constant_held_out_fold_raises(rng):
    X = rng.normal(size=(20, 2))
    y = np.ones(20)
    est = make_est(X, y)
    with pytest.raises(ValueError, match="Constant y vector"):
        est._CV(np.column_stack([X, y]), [3], n_folds=2, depth_list=[0, 1])


# --- the depth choice, on fixed error matrices ---

def chooser(matrix, **attrs):
    est = make_est(np.zeros((4, 1)), np.arange(4.0), **attrs)
    seen = {}

    def fake(self, n_folds, num_depths, fold_set, trunc_list, X, y, p, depth_list):
        seen.update(n_folds=n_folds, depth_list=list(depth_list), fold_set=fold_set)
        if self.TS:
            self.n_in_folds = [10, 20, 30, 40][: len(matrix)]
        return np.array(matrix, float)

    est._CV_result = types.MethodType(fake, est)
    return est, seen


def rows_for(means, ses):
    # Two folds with the given means and population standard errors over sqrt(2) folds.
    means, ses = np.array(means), np.array(ses) * np.sqrt(2)
    return [means - ses, means + ses]


@pytest.mark.parametrize("means, ses, se_depth, expected", [
    ([0.30, 0.20, 0.21], [0.05, 0.04, 0.03], 0.5, 1),
    ([0.30, 0.20, 0.21], [0.05, 0.04, 0.03], 2.5, 0),
    ([0.30, 0.20, 0.20], [0.05, 0.0, 0.0], 0.0, 1),
    ([0.004, 0.003, 0.0035], [0.001, 0.001, 0.001], 0.0, 0),
    ([0.004, 0.000001, 0.002], [0.0, 0.0, 0.0], 0.0, 1),
])
def test_se_depth_rule(means, ses, se_depth, expected):
    est, _ = chooser(rows_for(means, ses))
    assert est._CV(np.zeros((4, 2)), [3], n_folds=2, depth_list=[0, 1, 2],
                   seDepth=se_depth) == expected
    np.testing.assert_allclose(est.CV_mean_scores, means, atol=1e-12)
    np.testing.assert_allclose(est.regCV_R2_results, 1 - np.array(rows_for(means, ses)))
    assert est.R2_CV_Avg == pytest.approx(1 - means[expected])
    if means[0] < 0.01 and expected == 0:
        assert not hasattr(est, "CV_SE_mean_scores")  # the shortcut writes no errors
    else:
        np.testing.assert_allclose(est.CV_SE_mean_scores, ses, atol=1e-12)


def test_unscored_candidates():
    est, _ = chooser(np.full((2, 3), np.nan))
    assert est._CV(np.zeros((4, 2)), [3], n_folds=2, depth_list=[1, 2, 3]) == 0
    assert est.R2_CV_Avg is None
    est, _ = chooser([[np.nan, 0.5, 0.3], [np.nan, 0.1, 0.3]])
    assert est._CV(np.zeros((4, 2)), [3], n_folds=2, depth_list=[0, 1, 2], seDepth=5) == 1
    assert est.CV_SE_mean_scores == 0 and est.R2_CV_Avg == pytest.approx(0.7)


def test_single_candidate_is_returned_silently(capsys):
    est, seen = chooser([[0.1]], verboseCV=1)
    assert est._CV(np.zeros((4, 2)), [3], depth_list=[2]) == 2
    assert capsys.readouterr().out == "" and not seen and not hasattr(est, "CV_tot_minutes")


def test_unsorted_depth_list_is_sorted():
    est, seen = chooser([[0.5, 0.1, 0.3], [0.5, 0.1, 0.3]])
    assert est._CV(np.zeros((4, 2)), [3], n_folds=2, depth_list=[3, 0, 1, 0]) == 1
    assert seen["depth_list"] == [0, 1, 3]


def test_shuffled_folds_use_the_seed():
    est, seen = chooser([[0.5, 0.1], [0.5, 0.1]])
    est._CV(np.zeros((4, 2)), [3], n_folds=2, depth_list=[0, 1])
    fs = seen["fold_set"]
    assert isinstance(fs, KFold) and fs.shuffle and fs.random_state == 123 and fs.n_splits == 2


@pytest.mark.parametrize("asked, not_stationary, se_depth, lines, folds", [
    (5, False, 0.5, ["   - Number of folds: reduced from 5 to 4 for a more robust time series"
                     " split CV"], 4),
    (3, True, 0.5, ["   - Number of folds: 3"], 3),
    (3, True, 0.1, ["   - Number of folds: 3", "  seDepth increased from 0.1 to 0.25 for a more "
                    "parsimonious non-stationary time series CV."], 3),
])
def test_time_series_set_up(capsys, asked, not_stationary, se_depth, lines, folds):
    matrix = [[0.5, 0.2], [0.3, 0.2], [0.4, 0.1], [0.2, 0.1]][:folds]
    est, seen = chooser(matrix, TS=True, notStationary=not_stationary, verboseCV=1)
    est._CV(np.zeros((8, 2)), [3], n_folds=asked, depth_list=[0, 1], seDepth=se_depth)
    out = mask_times(capsys.readouterr().out).split("\n")
    model_line = f"   - Total models to fit: {2 * folds}"
    seline = [x for x in lines if x.startswith("  seDepth")]
    assert out[: 4 + len(seline)] == (["  > Standard CV started.", lines[0],
                                       "   - Depths to test: [0, 1]", model_line] + seline)
    assert seen["n_folds"] == folds and seen["fold_set"].n_splits == folds
    w = np.array([10, 20, 30, 40][:folds])
    r2 = 1 - np.array(matrix)[:, 1]
    assert est.R2_CV_Avg == pytest.approx((w * r2).sum() / w.sum())
    assert est.seDepth == 0.5  # the option itself is never changed


# --- with the real tree growth and leaf model ---

@pytest.fixture
def two_level(rng):
    n = 400
    X = np.column_stack([rng.uniform(-1, 1, n), rng.uniform(-1, 1, n), rng.normal(size=n)])
    region = 2 * (X[:, 0] > 0) + (X[:, 1] > 0)
    y = np.array([0.0, 6.0, 12.0, 18.0])[region] + 0.3 * rng.normal(size=n)
    return X, y


@needs_growth
def test_standard_cv_chooses_two_levels(two_level):
    X, y = two_level
    est = ZEZAVUvezizaru(verboseCV=0, CV="none", max_depth=3).fit(X, y)
    depth = est._CV(np.column_stack([X, y]), trunc_list=[3], n_folds=5,
                    depth_list=[0, 1, 2, 3], seDepth=0.5)
    assert depth == 2
    assert est.regCV_R2_results.shape == (5, 4)
    assert est.R2_CV_Avg == pytest.approx(np.nanmean(est.regCV_R2_results[:, 2]))


@needs_growth
def test_real_pruning_matches_real_growth(two_level):
    X, y = two_level
    est = ZEZAVUvezizaru(verboseCV=0, CV="none", max_depth=3).fit(X, y)
    ds = np.column_stack([X, y])[:300]
    est.sorted_ix_dict = {j: np.argsort(ds[:, j]) for j in range(3)}
    deep = grow(est, ds, 3)
    est._make_smaller_tree(deep, 1)
    pruned = est._predict2(X)
    shallow = grow(est, ds, 1)
    if (deep.feature_index, deep.threshold) != (shallow.feature_index, shallow.threshold):
        pytest.skip("the grown splits differ")
    np.testing.assert_allclose(pruned, est._predict2(X), rtol=1e-6, atol=1e-6)


def test_skip_notice_leaves_the_progress_bar_line(piecewise, capsys):
    X, y = piecewise
    est = make_est(X, y, verboseCV=1)
    capsys.readouterr()
    # Folds whose training part holds at most p + 1 rows are skipped with a notice.
    splits = [(np.arange(10, len(y)), np.arange(10)), (np.arange(3), np.arange(3, len(y))),
              (np.arange(4), np.arange(4, len(y)))]

    class Fixed:
        def split(self, X):
            return iter(splits)

    est._CV_result(3, 2, Fixed(), [3], X, y, X.shape[1], [1, 2])
    out = capsys.readouterr().out
    skip = "    n ({}) ≤ p + 1 ({}) in this fold: skip\n"
    p1 = X.shape[1] + 1
    assert out == (bar(13, 33) + "\n" + skip.format(3, p1) + skip.format(4, p1))


@pytest.mark.parametrize("cv", ["pro", "standard"])
def test_folds_whose_only_column_varies_by_missing_cells(cv):
    # The column is constant apart from its missing cells, so after filling a fold's root has
    # no varying column: its model is the intercept alone, and the cross-validation runs on.
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"a": np.where(rng.random(300) < 0.15, np.nan, 1.0)})
    y = np.where(X.a.isna(), 5.0, 0.0) + rng.normal(size=300)
    est = moltra.ZEZAVUvezizaru(verboseCV=0, CV=cv).fit(X, y)
    assert est.tree_depth == 1 and est.root.split_type == 1
    pred = est.predict(pd.DataFrame({"a": [np.nan, 1.0]}))
    np.testing.assert_allclose(pred, [5.0, 0.0], atol=0.35)
