import re
import types

import numpy as np
import pytest
import scipy.stats

import moltra


# --- stand-ins -------------------------------------------------------------------------------
# STAND-IN for the estimator's own leaf learner: an ordinary least-squares fit that returns the
# ten leaf-fit results in their documented order and form. Bound to the test's estimator so
# that the tree builder's calls reach it; the real learner replaces it once it exists.
def standin_fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax,
                           leaf_sigma_YL, leaf_sigma_YH, SSE_vec=None, scaler=None,
                           leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
    self.leaf_calls.append(dict(n=n, p=p, trunc_list=trunc_list, SSE_vec=SSE_vec,
                                EN_tol=EN_tol, nc_ix=leaf_non_constant_ix, scaler=scaler))
    A = np.column_stack([np.ones(n), X_scaled])
    coef = np.linalg.lstsq(A, Y, rcond=None)[0]
    betas = np.asarray(coef, dtype=float)
    y_hat = A @ betas
    slopes = betas[1:]
    big = np.abs(slopes).max() if slopes.size else 0.0
    cols_ix = np.flatnonzero(np.abs(slopes) > 1e-9 * big) if big > 0 else np.array([], int)
    yLB = max(leaf_Ymin - 3 * leaf_sigma_YL, self.y_LB)
    yUB = min(leaf_Ymax + 3 * leaf_sigma_YH, self.y_UB)
    y_hat_star = np.minimum(np.maximum(y_hat, yLB), yUB)
    betas_orig = self._unscale_betas(betas[0], slopes, p, scaler, leaf_non_constant_ix)
    return (betas, betas_orig, float(np.sum((Y - y_hat_star) ** 2)), y_hat_star,
            np.insert(cols_ix + 1, 0, 0), cols_ix, yLB, yUB, 3, self.standin_keepEN)


# STAND-IN for the description-length pruning: keeps the first active slope only.
def standin_mdl_pruning(self, cols_ix, leaf_betas, leaf_betas_orig, leaf_Y_hat, leaf_SSE, n, p,
                        leaf_X, leaf_y, trunc_list, leaf_Ymin, leaf_Ymax, leaf_sigma_YL,
                        leaf_sigma_YH, SSE_vec, scaler, leaf_non_constant_ix=None, SST=None):
    self.mdl_calls.append(dict(cols_ix=cols_ix, SST=SST, nc_ix=leaf_non_constant_ix))
    keep = cols_ix[:1]
    A = np.column_stack([np.ones(n), leaf_X[:, keep]])
    coef = np.linalg.lstsq(A, leaf_y, rcond=None)[0]
    full = np.zeros(p + 1)
    full[0] = coef[0]
    full[keep + 1] = coef[1:]
    y_hat = A @ coef
    sse = float(np.sum((leaf_y - y_hat) ** 2))
    orig = self._unscale_betas(full[0], full[1:], p, scaler, leaf_non_constant_ix)
    return full, orig, len(keep), y_hat, sse, None if SST is None else SST - sse


def make_est(dataset, keepEN=True, nans=False, **options):
    """An estimator with the training state that growing a tree reads, and the stand-ins."""
    opts = dict(min_samples_split=6, max_depth=2, verboseCV=0)
    opts.update(options)
    est = moltra.ZEZAVUvezizaru(**opts)
    p = dataset.shape[1] - 1
    y = dataset[:, -1]
    X = dataset[:, :-1]
    est.__dict__.update(
        colnamesX=[f"x{j}" for j in range(p)], catvar=None, non_categ_cols=np.arange(p),
        df_NAs="census" if nans else None,
        stat_vals=np.nanmedian(X, axis=0) if nans else None,
        y_LB=-np.inf, y_UB=np.inf, Ymin_root=float(y.min()), Ymax_root=float(y.max()),
        YLB_root0=float(y.min()), YUB_root0=float(y.max()), notStationary=False,
        sorted_ix_dict={j: np.argsort(X[:, j]) for j in range(p)},
        leaf_calls=[], mdl_calls=[], standin_keepEN=keepEN)
    est._fit_leaf_model = types.MethodType(standin_fit_leaf_model, est)
    est.MDL_coef_pruning = types.MethodType(standin_mdl_pruning, est)
    return est


def grow(est, dataset, inCV=False):
    return est._build_tree(dataset, np.arange(dataset.shape[0]), ref_ds=dataset, inCV=inCV)


def walk(node, depth=0):
    """(node, depth) pairs in preorder."""
    yield node, depth
    if node.left is not None:
        yield from walk(node.left, depth + 1)
        yield from walk(node.right, depth + 1)


def terminals(root):
    return [nd for nd, _ in walk(root) if nd.left is None]


def route(root, x):
    node = root
    while node.threshold is not None:
        v = x[node.feature_index]
        miss = np.isnan(v)
        if node.split_type == 1:
            left = miss
        elif node.split_type == 2:
            left = (not miss) and v <= node.threshold
        else:
            left = miss or v <= node.threshold
        node = node.left if left else node.right
    return node


# --- fixtures --------------------------------------------------------------------------------
@pytest.fixture
def two_clusters(rng):
    """Cluster A on x0 in [0, 1] with y = 2 x1, cluster B in [3, 4] with y = -3 x1."""
    n = 120
    a = rng.uniform(0, 1, n // 2)
    b = rng.uniform(3, 4, n // 2)
    x0 = np.concatenate([a, b])
    x1 = rng.uniform(-2, 2, n)
    y = np.where(x0 < 2, 2 * x1, -3 * x1) + 1e-4 * rng.normal(size=n)
    return np.column_stack([x0, x1, y]), (a.max() + b.min()) / 2


@pytest.fixture
def noisy_missing(rng):
    n, p = 400, 4
    X = rng.normal(size=(n, p))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + np.where(X[:, 3] > 0.5, 3, 0)
    y = y + 0.5 * rng.normal(size=n)
    for j in (0, 3):
        X[rng.random(n) < 0.12, j] = np.nan
    return np.column_stack([X, y])


# --- growing ---------------------------------------------------------------------------------
def test_two_clusters_split_at_gap_midpoint_and_leaves_recover_slopes(two_clusters):
    ds, gap_mid = two_clusters
    est = make_est(ds, max_depth=1)
    root, next_id = grow(est, ds)
    assert (root.split_type, root.feature_index) == (2, 0)
    assert root.threshold == pytest.approx(gap_mid, rel=1e-12)
    assert root.d == 0 and root.ds is ds and root.ybar is None and root.keepEN is True
    assert next_id == 4
    for leaf, slope in ((root.left, 2.0), (root.right, -3.0)):
        assert list(leaf.nc_ix) == [0, 1]
        assert leaf.betas_orig[2] == pytest.approx(slope, rel=1e-3)
        assert leaf.R2 > 0.999 and leaf.Fpval < 1e-10
        assert leaf.topfeat == "x1" and np.sign(leaf.topcor) == np.sign(slope)
    assert set(root.left.row_indices) == set(np.flatnonzero(ds[:, 0] < 2))


@pytest.mark.parametrize("max_depth, expected", [
    (0, [(1, 0)]),
    (1, [(1, 0), (2, 1), (3, 1)]),
    (2, [(1, 0), (2, 1), (3, 2), (4, 2), (5, 1), (6, 2), (7, 2)]),
])
def test_node_ids_follow_preorder(rng, max_depth, expected):
    x0 = np.repeat([0.0, 1.0, 2.0, 3.0], 60) + rng.uniform(0, 0.5, 240)
    x1 = rng.normal(size=240)
    slopes = np.array([1.0, -2.0, 3.0, -4.0])[np.floor(x0).astype(int)]
    ds = np.column_stack([x0, x1, slopes * x1 + 0.05 * rng.normal(size=240)])
    est = make_est(ds, max_depth=max_depth, stoppingR2=2.0)
    root, next_id = grow(est, ds)
    assert [(nd.node_id, d) for nd, d in walk(root)] == expected
    assert next_id == len(expected) + 1
    for nd, d in walk(root):
        assert nd.d == (d if nd.left is not None else None)


def test_invariants_on_noisy_data_with_missing_values(noisy_missing):
    ds = noisy_missing
    est = make_est(ds, nans=True, max_depth=3, stoppingR2=2.0)
    root, next_id = grow(est, ds)
    nodes = list(walk(root))
    assert len(nodes) > 3 and next_id == len(nodes) + 1
    for nd, depth in nodes:
        if nd.left is not None:
            assert nd.right is not None and nd.split_type in (1, 2, 3)
            assert nd.threshold is not None and nd.ybar is None and nd.SSE_red > 0
            n_below = sum(t.n for t, _ in walk(nd) if t.left is None)
            assert nd.ds.shape == (n_below, ds.shape[1])
        else:
            assert nd.right is None and nd.threshold is None
            assert nd.ybar is not None and nd.betas is not None
            assert len(nd.betas) == len(nd.nc_ix) + 1
            for arr in (nd.Y_hat, nd.y_leaf, nd.row_indices, nd.X_node):
                assert len(arr) == nd.n
            # Missing cells stay in the node's rows; its scaled rows are filled.
            np.testing.assert_array_equal(nd.X_node, ds[nd.row_indices, :-1])
            assert not np.isnan(nd.X_node_scaled).any()
            np.testing.assert_array_equal(nd.y_leaf, ds[nd.row_indices, -1])
            assert nd.ybar == pytest.approx(ds[nd.row_indices, -1].mean())
            assert 0 <= nd.Fpval <= 1 and nd.R2 >= 0
            assert nd.keepEN is True and nd.trunc_star == 3 and nd.scaler is not None


def test_rows_of_each_terminal_node_are_those_routing_sends_there(noisy_missing):
    ds = noisy_missing
    est = make_est(ds, nans=True, max_depth=3, stoppingR2=2.0)
    root, _ = grow(est, ds)
    leaves = terminals(root)
    held = np.concatenate([leaf.row_indices for leaf in leaves])
    np.testing.assert_array_equal(np.sort(held), np.arange(ds.shape[0]))
    for i in range(ds.shape[0]):
        assert i in route(root, ds[i, :-1]).row_indices


def test_subtree_rows_are_positions_in_the_reference_set(noisy_missing):
    # A subtree grown from some rows of the reference set keeps their reference positions.
    ds = noisy_missing
    est = make_est(ds, nans=True, max_depth=3, stoppingR2=2.0)
    rows = np.flatnonzero(ds[:, 1] > -0.3)
    node, next_id = est._build_tree(ds[rows], rows, ds, False, 1, 0.2, 10)
    assert node.node_id == 10 and node.d == 1
    for leaf in terminals(node):
        np.testing.assert_array_equal(leaf.y_leaf, ds[leaf.row_indices, -1])
        assert set(leaf.row_indices) <= set(rows)


def own_search_splits(est, ds, rows, ref_ds, inCV, depth, R2, out):
    """Preorder splits of a node-by-node growth: each node asks its own search, as one node."""
    n, p = ds.shape[0], ds.shape[1] - 1
    if not (n > est.min_samples_split and depth < est.max_depth and R2 < est.stoppingR2):
        return out
    rec = est._get_best_split(ds, p, rows, ref_ds, inCV, depth)
    if not rec or rec["SSE_red"] <= 0:
        return out
    out.append((depth, rec["split_type"], rec["feature_index"], float(rec["threshold"]).hex(),
                float(rec["SSE_red"]).hex(), [float(b).hex() for b in rec["betas"]]))
    own_search_splits(est, rec["dataset_left"], rec["indices_left"], ref_ds, inCV, depth + 1,
                      rec["R2_left"], out)
    own_search_splits(est, rec["dataset_right"], rec["indices_right"], ref_ds, inCV, depth + 1,
                      rec["R2_right"], out)
    return out


@pytest.mark.parametrize("inCV", [False, True])
def test_each_split_is_the_one_its_node_finds_on_its_own(rng, inCV):
    # The nodes of a level are searched together; each must still get its own answer, also when
    # siblings differ in their varying columns (x3 is constant where x0 < 0) and missing cells.
    n = 1500
    X = rng.normal(size=(n, 5))
    X[X[:, 0] < 0, 3] = 1.0
    X[rng.random((n, 5)) < 0.05] = np.nan
    x = np.nan_to_num(X)
    y = np.where(x[:, 0] > 0, 2 * x[:, 1] + x[:, 3], -x[:, 2]) + np.where(x[:, 4] > 0.4, 2, 0)
    ds = np.column_stack([X, y + 0.3 * rng.normal(size=n)])
    est = make_est(ds, nans=True, max_depth=3, stoppingR2=2.0)
    root, _ = grow(est, ds, inCV=inCV)
    grown = [(d, nd.split_type, nd.feature_index, float(nd.threshold).hex(),
              float(nd.SSE_red).hex(), [float(b).hex() for b in nd.betas])
             for nd, d in walk(root) if nd.left is not None]
    assert len(grown) >= 5  # a level of more than two searching nodes
    assert grown == own_search_splits(est, ds, np.arange(n), ds, inCV, 0, 0.0, [])


@pytest.mark.parametrize("options, curr_R2", [
    (dict(min_samples_split=120), 0),      # no more rows than min_samples_split
    (dict(max_depth=0), 0),
    (dict(stoppingR2=0.5), 0.5),           # a child whose R² reached stoppingR2
])
def test_stopping_rules_make_a_terminal_node(two_clusters, options, curr_R2):
    ds, _ = two_clusters
    est = make_est(ds, **options)
    node, next_id = est._build_tree(ds, np.arange(len(ds)), ds, False, 0, curr_R2, 1)
    assert node.threshold is None and node.ybar is not None
    assert (node.node_id, next_id) == (1, 2)


def test_no_admissible_split_makes_a_terminal_node(rng):
    # Features with a single value offer no candidate: the split record is empty.
    ds = np.column_stack([np.ones((80, 2)), rng.normal(size=80)])
    node, next_id = grow(make_est(ds, stoppingR2=2.0), ds, inCV=True)
    assert node.left is None and node.ybar is not None and next_id == 2


# --- terminal node assembly ------------------------------------------------------------------
def test_constant_leaf_note_and_fields(capsys):
    ds = np.column_stack([np.full(30, 2.0), np.full(30, -1.0), np.arange(30.0)])
    est = make_est(ds)
    node, _ = grow(est, ds, inCV=False)
    note = "ℹ️ Note: all columns are constant in this leaf. Only the mean target can be learned."
    assert capsys.readouterr().out.splitlines() == [note]
    assert list(node.betas) == [14.5] and node.betas_orig is None
    assert node.p_true == 0 and node.R2 == 0 and node.Fpval == 1
    assert node.keepEN is False and node.trunc_star == 0.1 and node.lorix_feats == []
    assert len(node.nc_ix) == 0 and np.all(node.Y_hat == 14.5)
    assert node.SSE == pytest.approx(np.sum((np.arange(30.0) - 14.5) ** 2))
    sig_low, sig_high, ymin, ymax = est._get_leaf_sigmas(np.arange(30.0))
    assert node.yLB == ymin - 0.1 * sig_low and node.yUB == ymax + 0.1 * sig_high
    assert est.leaf_calls == []
    grow(est, ds, inCV=True)
    assert capsys.readouterr().out == ""


def test_constant_leaf_bounds_with_global_truncation():
    ds = np.column_stack([np.full(30, 2.0), np.arange(30.0)])
    est = make_est(ds, truncGlobal=True)
    est.y_LB, est.Ymax_root = 1.0, 20.0
    node, _ = grow(est, ds, inCV=True)
    sig_low, sig_high, ymin, ymax = est._get_leaf_sigmas(np.arange(30.0))
    assert node.yLB == max(ymin - 0.1 * sig_low, 1.0) and node.yUB == 20.0


def test_constant_target_gives_dash_and_untested_model(rng):
    ds = np.column_stack([rng.normal(size=(25, 2)), np.full(25, 4.0)])
    node, _ = grow(make_est(ds, min_samples_split=100), ds)
    assert node.R2 == "-" and node.Fpval == 1


@pytest.mark.parametrize("columns", ["varying", "constant"])
@pytest.mark.parametrize("s", [1e-8, 1e-3, 1.0, 1e3, 1e8])
def test_near_constant_leaf_reads_the_same_in_any_target_unit(rng, columns, s, capsys):
    # Targets that differ by rounding-sized amounts in a training target spanning ten units:
    # no spread and no error to test, whatever the unit.
    X = rng.normal(size=(25, 2)) if columns == "varying" else np.ones((25, 2))
    y = (4.0 + 1e-9 * rng.normal(size=25)) * s
    ds = np.column_stack([X, y])
    est = make_est(ds, min_samples_split=100)
    est.YLB_root0, est.YUB_root0 = 0.0, 10.0 * s
    node, _ = grow(est, ds)
    assert node.R2 == "-" and node.Fpval == 1


def test_fitted_leaf_statistics_match_their_definitions(rng):
    X = rng.normal(size=(50, 3))
    y = X @ [1.0, 0.5, 0.0] + rng.normal(size=50)
    ds = np.column_stack([X, y])
    node, _ = grow(make_est(ds, min_samples_split=100), ds)
    sst = np.sum((y - y.mean()) ** 2)
    ssr = sst - np.sum((y - node.Y_hat) ** 2)
    assert node.R2 == pytest.approx(ssr / sst)
    F = (ssr / 3) / (node.SSE / (50 - 3 - 1))
    assert node.Fpval == pytest.approx(1 - scipy.stats.f.cdf(F, 3, 46), rel=1e-9)
    assert node.p_true == 3 and list(node.lorix_feats) == [0, 1, 2]


@pytest.mark.parametrize("MDL_leaves, keepEN, inCV, pruned", [
    (True, False, False, True),
    (True, False, True, False),
    (True, True, False, False),
    (False, False, False, False),
])
def test_pruning_gate(rng, MDL_leaves, keepEN, inCV, pruned):
    X = rng.normal(size=(60, 3))
    ds = np.column_stack([X, X @ [2.0, 1.0, -1.0] + rng.normal(size=60)])
    est = make_est(ds, keepEN=keepEN, MDL_leaves=MDL_leaves, min_samples_split=100)
    node, _ = grow(est, ds, inCV=inCV)
    assert len(est.mdl_calls) == int(pruned)
    assert list(node.lorix_feats) == [0, 1, 2]
    if pruned:
        call = est.mdl_calls[0]
        assert call["SST"] == pytest.approx(np.sum((ds[:, -1] - ds[:, -1].mean()) ** 2))
        assert list(call["nc_ix"]) == [0, 1, 2]
        assert node.p_true == 1 and list(node.betas[2:]) == [0.0, 0.0]
        assert node.SSE == pytest.approx(np.sum((ds[:, -1] - node.Y_hat) ** 2))
        assert node.R2 == pytest.approx(1 - node.SSE / call["SST"])
    else:
        assert node.p_true == 3


AUTO = [3, -0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5, -1, -2]


@pytest.mark.parametrize("trunc_list, TS, n, expected_list, sse_vec_len", [
    ("auto", False, 30, AUTO, 13),
    ("auto", True, 30, [100] + AUTO[1:], 13),
    ("auto", False, 10, AUTO, None),       # below min_samples_trunc: no SSE_vec
    (2.5, False, 30, [2.5], None),         # one candidate: no SSE_vec
    (np.float64(1.5), False, 30, [1.5], None),
    ([], False, 30, [], 0),
])
def test_truncation_candidates_handed_to_the_leaf_fit(rng, trunc_list, TS, n, expected_list,
                                                      sse_vec_len):
    ds = np.column_stack([rng.normal(size=(n, 2)), rng.normal(size=n)])
    est = make_est(ds, trunc_list=trunc_list, TS=TS, min_samples_split=100)
    grow(est, ds)
    call = est.leaf_calls[0]
    assert list(call["trunc_list"]) == expected_list
    if sse_vec_len is None:
        assert call["SSE_vec"] is None
    else:
        assert np.array_equal(call["SSE_vec"], np.zeros(sse_vec_len))


def test_user_trunc_list_is_passed_as_the_same_object_and_auto_is_fresh(rng):
    ds = np.column_stack([rng.normal(size=(30, 2)), rng.normal(size=30)])
    user = [2.0, -0.5]
    est = make_est(ds, min_samples_split=100)
    est.trunc_list = user
    grow(est, ds)
    assert est.leaf_calls[0]["trunc_list"] is user
    est.trunc_list = "auto"
    grow(est, ds)
    grow(est, ds)
    assert est.leaf_calls[1]["trunc_list"] is not est.leaf_calls[2]["trunc_list"]


@pytest.mark.parametrize("EN_tol, by_depth", [
    ("auto", {0: 1e-05, 1: 0.0001, 2: 0.001, 3: 0.001}),
    (1, {0: 1e-05, 1: 0.0001, 2: 0.001, 3: 0.001}),   # an integer is not a tolerance
    (0.01, {0: 0.01, 1: 0.01, 2: 0.01, 3: 0.01}),
])
def test_leaf_tolerance_by_depth(rng, EN_tol, by_depth):
    ds = np.column_stack([rng.normal(size=(400, 2)), rng.normal(size=400)])
    est = make_est(ds, EN_tol=EN_tol, max_depth=3, stoppingR2=2.0)
    root, _ = grow(est, ds)
    depth_of = {id(nd): d for nd, d in walk(root)}
    leaf_depths = [depth_of[id(nd)] for nd in terminals(root)]
    assert max(leaf_depths) == 3
    assert [c["EN_tol"] for c in est.leaf_calls] == [by_depth[d] for d in leaf_depths]
    est.leaf_calls.clear()
    est.max_depth = 0
    grow(est, ds)
    assert est.leaf_calls[0]["EN_tol"] == by_depth[0]


@pytest.mark.parametrize("spelled", ["none", "None"])  # also as set after construction
def test_no_scaling_leaves_no_scaler_in_any_node(noisy_missing, spelled):
    ds = noisy_missing
    est = make_est(ds, nans=True, max_depth=2, stoppingR2=2.0)
    est.scaling = spelled
    root, _ = grow(est, ds)
    for leaf in terminals(root):
        assert leaf.scaler is None and leaf.X_node_scaled is None
    assert all(call["scaler"] is None for call in est.leaf_calls)


@pytest.mark.parametrize("n, becomes_none", [(30, True), (10, False)])
def test_non_stationary_series_switches_scaling_off(rng, n, becomes_none):
    ds = np.column_stack([rng.normal(size=(n, 2)), rng.normal(size=n)])
    est = make_est(ds, TS=True, min_samples_split=100)
    est.notStationary = True
    node, _ = grow(est, ds)
    assert (est.scaling == "none") == becomes_none
    assert (node.scaler is None) == becomes_none


def test_scaling_option_error_propagates(rng):
    ds = np.column_stack([rng.normal(size=(30, 2)), rng.normal(size=30)])
    est = make_est(ds, min_samples_split=100)
    est.scaling = "bogus"
    with pytest.raises(ValueError):
        grow(est, ds)


def test_convergence_warnings_are_silenced_process_wide(rng):
    import warnings
    from sklearn.exceptions import ConvergenceWarning
    ds = np.column_stack([rng.normal(size=(30, 2)), rng.normal(size=30)])
    with warnings.catch_warnings():
        warnings.resetwarnings()
        grow(make_est(ds, min_samples_split=100), ds)
        assert warnings.filters[0][:3] == ("ignore", None, ConvergenceWarning)


# --- root of a depth-0 model -----------------------------------------------------------------
def root_est(rng, n=40, betas=None, SSE=None, y=None):
    X = rng.normal(size=(n, 2))
    X[n - 1, 1] = np.nan
    if y is None:
        y = X[:, 0] * 2 + rng.normal(size=n)
    ds = np.column_stack([X, y])
    est = moltra.ZEZAVUvezizaru()
    filled = np.where(np.isnan(X), 0.0, X)
    betas = np.array([0.1, 2.0, 0.0]) if betas is None else betas
    y_hat = np.column_stack([np.ones(n), filled]) @ betas
    est.__dict__.update(
        colnamesX=["a", "b"], betas_LM=betas, betas_LM_orig=betas + 1,
        SSE_LM=float(np.sum((y - y_hat) ** 2)) if SSE is None else SSE, Y_hat_LM=y_hat,
        YLB_root=-5.0, YUB_root=5.0, trunc=1.5, row_indices=list(range(n)),
        root_nc_ix=np.array([0, 1]), y_LB=-1.0, y_UB=np.inf)
    return est, ds, np.column_stack([filled, y]), filled


def test_depth0_root_fields(rng):
    import pandas as pd
    est, ds, ds_filled, filled = root_est(rng)
    Y = pd.Series(ds[:, -1], name="target")
    scaler = object()
    assert est._generate_rootNode(Y, 40, ds, ds_filled, filled, scaler, False, [0]) is None
    r = est.root
    assert r.node_id == 1 and r.left is None and r.right is None and r.threshold is None
    for name in ("split_type", "feature_index", "SSE_red", "ds", "d", "ymin", "ymax",
                 "sigma_yL", "sigma_yH"):
        assert getattr(r, name) is None
    assert r.betas is est.betas_LM and r.betas_orig is est.betas_LM_orig
    assert r.Y_hat is est.Y_hat_LM and r.y_leaf is Y and r.row_indices is est.row_indices
    assert r.X_node_scaled is filled and r.scaler is scaler and r.nc_ix is est.root_nc_ix
    np.testing.assert_array_equal(r.X_node, ds[:, :-1])
    assert r.ybar == pytest.approx(Y.mean()) and r.SSE == est.SSE_LM
    assert (r.yLB, r.yUB, r.trunc_star, r.n) == (-1.0, 5.0, 1.5, 40)
    assert r.keepEN is False and r.lorix_feats == [0] and r.p_true == 1
    assert r.topfeat == "a" and r.topcor > 0.5
    sst = np.var(ds[:, -1]) * 40
    assert r.R2 == pytest.approx(max((sst - est.SSE_LM) / sst, 0))
    F = (sst - est.SSE_LM) / (est.SSE_LM / 38)
    assert r.Fpval == est._precision_round(1 - scipy.stats.f.cdf(F, 1, 38))


@pytest.mark.parametrize("case, n, betas, SSE, R2, Fpval", [
    ("constant target", 40, [4.0, 0.0, 0.0], 0.0, "-", 1),
    ("no slope", 3, [0.0, 0.0, 0.0], 1.0, None, 1),
    ("no residual dof", 3, [0.0, 1.0, 1.0], 1.0, None, 0),
    ("perfect fit", 40, [0.0, 1.0, 0.0], 0.0, 1.0, 0),
    ("worse than mean", 40, [0.0, 1.0, 0.0], 1e6, 0.0, 1),
])
def test_depth0_root_statistics_edge_cases(rng, case, n, betas, SSE, R2, Fpval):
    y = np.full(n, 4.0) if case == "constant target" else None
    est, ds, ds_filled, filled = root_est(rng, n=n, betas=np.array(betas), SSE=SSE, y=y)
    est._generate_rootNode(ds[:, -1], n, ds, ds_filled, filled, None, True, [])
    if R2 is not None:
        assert est.root.R2 == R2
    assert est.root.Fpval == Fpval


# --- the progress line of a long growth --------------------------------------------------------
# MOLTRA_PROGRESS_INTERVAL=0 makes every growth "long": its line is drawn at every check.
GROWTH_LINE = re.compile(r"    Growing the tree: ([^\r\n]*?)\. Time elapsed: [^\r\n]*\r")
FOLD_LINE = re.compile(r"    Progress: \[[█ ]{40}\] \d+% - ([^\r\n]*?) *\r")
PUT_BACK = re.compile(r"(    Progress: \[[█ ]{40}\] \d+%)? +\r")


def progress_fit(X, y, monkeypatch, interval=None, catvar=None, **options):
    import contextlib
    import io
    if interval is None:
        monkeypatch.delenv("MOLTRA_PROGRESS_INTERVAL", raising=False)
    else:
        monkeypatch.setenv("MOLTRA_PROGRESS_INTERVAL", interval)
    est = moltra.ZEZAVUvezizaru(**options)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        est.fit(X, y) if catvar is None else est.fit(X, y, catvar=catvar)
    times = r"\d+(\.\d+)? (second|minute|hour)s?\."
    return est, re.sub(times, "T", out.getvalue())


def progress_pieces(out):
    """The output cut after every line end and carriage return."""
    return re.findall(r"[^\r\n]*[\r\n]", out)


def assert_progress_leaves_output_as_it_was(out, plain):
    """Every progress line is put back before anything else is printed, and taking the progress
    lines and their put-backs out leaves the output of a growth without them."""
    on_screen, width, kept = False, 0, []
    for piece in progress_pieces(out):
        status = GROWTH_LINE.fullmatch(piece) or FOLD_LINE.fullmatch(piece)
        if status:
            on_screen, width = True, max(width, len(piece))
            continue
        if on_screen and PUT_BACK.fullmatch(piece):
            assert len(piece) >= width  # blanks cover the widest line drawn
            on_screen, width = False, 0
            continue
        assert not on_screen, f"{piece!r} printed over a progress line"
        kept.append(piece)
    assert not on_screen
    assert "".join(kept) == plain


@pytest.fixture(scope="module")
def friedman_table():
    import pandas as pd
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(1500, 5))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - .5) ** 2 + 10 * X[:, 3] \
        + rng.normal(size=1500)
    return pd.DataFrame(X, columns=list("abcde")), pd.Series(y, name="y")


def test_long_final_tree_says_its_level_then_its_leaves(friedman_table, monkeypatch):
    X, y = friedman_table
    est, out = progress_fit(X, y, monkeypatch, "0", max_depth=3, CV="none")
    leaves = len(est.leafIDs)
    said = list(dict.fromkeys(m.group(1) for m in GROWTH_LINE.finditer(out)))
    assert said == ["depth 1 of 3", "depth 2 of 3", "depth 3 of 3"] + [
        f"leaf {k} of {leaves}" for k in range(1, leaves + 1)]
    start = out.index("Proceeding to train a Lorix™ Tree with requested max depth of 3.\n")
    assert out.index("    Growing the tree: ") > start
    _, plain = progress_fit(X, y, monkeypatch, max_depth=3, CV="none")
    assert_progress_leaves_output_as_it_was(out, plain)
    assert "Growing the tree" not in plain and "\r" not in plain


@pytest.mark.parametrize("options", [dict(verboseCV=1), dict(verboseCV=3),
                                     dict(CV="standard", verboseCV=2)])
def test_long_fold_growth_follows_the_folds_bar(friedman_table, monkeypatch, options):
    X, y = friedman_table
    est, out = progress_fit(X, y, monkeypatch, "0", depth_list=[0, 1, 2], **options)
    statuses = {m.group(1) for m in FOLD_LINE.finditer(out)}
    assert {"depth 1 of 2", "depth 2 of 2"} <= statuses
    assert any(s.startswith("leaf 1 of ") for s in statuses)
    # Before the first fold's bar the line shows the empty bar.
    assert "    Progress: [" + " " * 40 + "] 0% - depth 1 of 2" in out
    # The final tree of the chosen depth reports as a fit without folds does.
    assert f"    Growing the tree: depth 1 of {est.max_depth}. Time elapsed: T" in out
    _, plain = progress_fit(X, y, monkeypatch, depth_list=[0, 1, 2], **options)
    assert_progress_leaves_output_as_it_was(out, plain)


def test_note_during_a_long_growth_stands_on_its_own_line(monkeypatch):
    # x0 takes two values, x1 one on each side of them: the split on x0 leaves every column
    # constant in both leaves.
    rng = np.random.default_rng(4)
    x0 = np.repeat([0.0, 1.0], 100)
    X = np.column_stack([x0, np.where(x0 > 0, 1.0, 2.0)])
    y = 5 * x0 + 0.1 * rng.normal(size=200)
    _, out = progress_fit(X, y, monkeypatch, "0", max_depth=1, CV="none")
    note = "ℹ️ Note: all columns are constant in this leaf. Only the mean target can be learned.\n"
    assert out.count(note) == 2
    _, plain = progress_fit(X, y, monkeypatch, max_depth=1, CV="none")
    assert_progress_leaves_output_as_it_was(out, plain)


@pytest.mark.parametrize("interval, options", [
    ("0", dict(verboseCV=0)),  # quiet training shows no progress
    ("ten", dict()),           # an interval that is not a number of seconds is the usual one
    ("-1", dict()),
])
def test_progress_line_absent(friedman_table, monkeypatch, interval, options):
    X, y = friedman_table
    _, out = progress_fit(X, y, monkeypatch, interval, max_depth=2, CV="none", **options)
    _, plain = progress_fit(X, y, monkeypatch, max_depth=2, CV="none", **options)
    assert out == plain and "\r" not in out
