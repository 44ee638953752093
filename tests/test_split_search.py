import sys
from pathlib import Path

import numpy as np
import pytest

import moltra

sys.path.insert(0, str(Path(__file__).parent))
import split_search_reference as ref  # noqa: E402


def make_est(ref_ds, **attrs):
    """An estimator holding only the state the split search reads."""
    est = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    p = ref_ds.shape[1] - 1
    y = ref_ds[:, -1]
    state = dict(min_samples_split=6, max_depth=None, stoppingR2=0.95, verboseCV=0,
                 catvar=None, non_categ_cols=np.arange(p), df_NAs=None, stat_vals=None,
                 YLB_root0=float(y.min()), YUB_root0=float(y.max()),
                 sorted_ix_dict={j: np.argsort(ref_ds[:, j], kind="stable") for j in range(p)})
    state.update(attrs)
    if state["df_NAs"] is not None and state["stat_vals"] is None:
        cols = range(p) if state["catvar"] is None else state["non_categ_cols"]
        state["stat_vals"] = np.array([np.nanmedian(ref_ds[:, j]) for j in cols])
    est.__dict__.update(state)
    return est


def piecewise(n, p, rng, noise=0.3, mean=0.0, scale=1.0):
    X = rng.normal(size=(n, p))
    y = np.where(X[:, 0] > 0.2, 2 * X[:, 1] + 1, -X[:, 1]) + noise * rng.normal(size=n)
    return X, mean + scale * y


def with_nans(X, rng, frac, cols):
    X = X.copy()
    for j in cols:
        X[rng.random(X.shape[0]) < frac, j] = np.nan
    return X


def case_plain(rng):
    X, y = piecewise(80, 3, rng)
    return np.column_stack([X, y]), {}, {}


def case_missing(rng):
    X, y = piecewise(90, 3, rng)
    X = with_nans(X, rng, 0.15, [0, 2])
    return np.column_stack([X, y]), {"df_NAs": "census"}, {}


def case_missing_everywhere(rng):
    X, y = piecewise(70, 4, rng)
    X = with_nans(X, rng, 0.2, range(4))
    X[:, 3] = np.where(np.isnan(X[:, 3]), np.nan, 1.5)  # one present value: type 1 only
    return np.column_stack([X, y]), {"df_NAs": "census"}, {}


def case_nan_stat(rng):
    # A column whose fill statistic is itself missing keeps NaN cells after filling.
    X, y = piecewise(60, 3, rng)
    X = with_nans(X, rng, 0.1, [1])
    return np.column_stack([X, y]), {"df_NAs": "census", "stat_vals": np.array([0.0, np.nan, 0.0])}, {}


def case_few_values(rng):
    X = rng.integers(0, 4, size=(70, 3)).astype(float)
    y = np.where(X[:, 0] >= 2, X[:, 1] * 3, -X[:, 2]) + 0.2 * rng.normal(size=70)
    return np.column_stack([X, y]), {}, {}


def case_ties(rng):
    X, y = piecewise(100, 3, rng)
    X = np.round(X, 1)
    return np.column_stack([X, y]), {}, {}


def case_thin_cv(rng):
    X, y = piecewise(80, 3, rng)
    X = with_nans(X, rng, 0.1, [1])
    return np.column_stack([X, y]), {"df_NAs": "census"}, {"inCV": True}


def case_thin_depth(rng):
    X, y = piecewise(80, 4, rng)
    return np.column_stack([X, y]), {"max_depth": 5}, {"curr_depth": 2}


def case_last_level(rng):
    X, y = piecewise(80, 4, rng)
    return np.column_stack([X, y]), {"max_depth": 3}, {"curr_depth": 2}


def case_early_stop(rng):
    X, y = piecewise(80, 3, rng, noise=0.01)
    return np.column_stack([X, y]), {"stoppingR2": 0.9}, {}


def case_large_mean(rng):
    X, y = piecewise(80, 3, rng, mean=1e5, scale=1e-2)
    X[:, 2] += 1e6
    return np.column_stack([X, y]), {}, {}


def case_clipped(rng):
    X, y = piecewise(80, 3, rng)
    lo, hi = np.quantile(y, [0.15, 0.85])
    return np.column_stack([X, y]), {"YLB_root0": lo, "YUB_root0": hi}, {}


def case_clipped_tails(rng):
    # A long walk on a steep target where only the rows at the ends of the range are clipped,
    # so the sums must be corrected on those rows alone.
    X = rng.normal(size=(600, 3))
    y = np.where(X[:, 0] > 0.2, 3 * X[:, 1] + 1, -2 * X[:, 1]) + 0.1 * rng.normal(size=600)
    lo, hi = np.quantile(y, [0.03, 0.97])
    return np.column_stack([X, y]), {"YLB_root0": lo, "YUB_root0": hi}, {}


def case_long_walk(rng):
    # Enough rows that the no-clipping proof is carried across many thresholds.
    X, y = piecewise(300, 3, rng)
    X = with_nans(X, rng, 0.05, [1])
    return np.column_stack([X, y]), {"df_NAs": "census"}, {}


def case_categorical(rng):
    X, y = piecewise(80, 3, rng)
    X[:, 1] = np.round(X[:, 1], 2)  # many distinct encoded values, never thinned
    X = with_nans(X, rng, 0.1, [2])
    return (np.column_stack([X, y]),
            {"catvar": [1], "non_categ_cols": np.array([0, 2]), "df_NAs": "census"},
            {"inCV": True})


def case_constant_column(rng):
    X, y = piecewise(60, 3, rng)
    X[:, 2] = 4.0
    return np.column_stack([X, y]), {}, {}


def constant_missing(rng, n, value):
    # The rows missing x0 share one target value and the others follow a plane closely: the
    # missingness split, met first, has a child whose SST is the floor, so its R^2 (and with
    # it the early stop) hangs on an SSE that must be exact, not a rounding residue.
    X = rng.normal(size=(n, 3))
    y = 2 * X[:, 1] - X[:, 2] + 0.01 * rng.normal(size=n)
    miss = rng.random(n) < 0.2
    X[miss, 0] = np.nan
    y[miss] = value(y)
    return np.column_stack([X, y]), {"df_NAs": "census"}, {}


def case_constant_missing(rng):
    return constant_missing(rng, 40, lambda y: 0.1)


def case_constant_missing_clipped(rng):
    # The shared value at the bottom of the clipping range.
    return constant_missing(rng, 60, np.min)


def case_constant_missing_large_unit(rng):
    # The same in a target unit a million times smaller: the constant child's error is the
    # ridge's pull, which grows with the square of the unit, as its SST floor must too.
    ds, attrs, call = constant_missing(rng, 40, lambda y: 0.1)
    ds[:, -1] *= 1e6
    return ds, attrs, call


def case_constant_missing_no_slope(rng):
    # One present value: every block is fitted by its mean.
    x = np.where(rng.random(50) < 0.3, np.nan, 2.0)
    y = np.where(np.isnan(x), 0.3, rng.normal(size=50))
    return np.column_stack([x, y]), {"df_NAs": "census"}, {}


def case_zero_cells(rng):
    # A column at its mean in a third of the rows: those cells standardise to exactly zero,
    # and a row with such a cell skips a step of its child's running fit.
    X, y = piecewise(90, 3, rng)
    z = np.tile([0.0, 1.0, 2.0], 30)
    # The walks of the other two columns start at such rows.
    ends = {int(f(X[:, j])) for j in (0, 1) for f in (np.argmin, np.argmax)}
    spare = [r for r in range(90) if z[r] == 1.0 and r not in ends]
    for r, s in zip(sorted(ends), spare):
        z[r], z[s] = z[s], z[r]
    X[:, 2] = z
    return np.column_stack([X, y + X[:, 2]]), {}, {}


def case_wide(rng):
    # A wide node (14 columns, a walk compiled for its count), with a column's missing rows.
    X, y = piecewise(150, 14, rng)
    X = with_nans(X, rng, 0.1, [5])
    return np.column_stack([X, y]), {"df_NAs": "census"}, {}


def case_wide_zero_cells(rng):
    # The zero cells of case_zero_cells on a wide table: two columns at their mean in the same
    # third of the rows, so that a walk's first row skips two neighbouring steps.
    n = 132
    X, y = piecewise(n, 14, rng)
    X[:, 2] = np.tile([0.0, 1.0, 2.0], n // 3)
    X[:, 3] = np.tile([0.0, 1.0, 2.0, 2.0, 1.0, 0.0], n // 6)
    zero = X[:, 2] == 1.0
    ends = {int(f(X[:, j])) for j in range(14) if j not in (2, 3)
            for f in (np.argmin, np.argmax)}
    spare = [r for r in range(n) if zero[r] and r not in ends]
    for r, s in zip(sorted(r for r in ends if not zero[r]), spare):
        X[[r, s], 2:4] = X[[s, r], 2:4]
    return np.column_stack([X, y + X[:, 2]]), {}, {}


def case_wide_clipped(rng):
    # The widest node whose walks are compiled for its column count; a narrow clipping range
    # makes every coefficient count in the corrected errors.
    X, y = piecewise(200, 16, rng)
    lo, hi = np.quantile(y, [0.1, 0.9])
    return np.column_stack([X, y]), {"YLB_root0": lo, "YUB_root0": hi}, {}


def case_wider(rng):
    # Wider than every walk compiled for a column count: the generic walk, with a column's
    # missing rows and a clipping range that cuts into the target.
    X, y = piecewise(220, 20, rng)
    X = with_nans(X, rng, 0.1, [3])
    lo, hi = np.quantile(y, [0.1, 0.9])
    return np.column_stack([X, y]), {"df_NAs": "census", "YLB_root0": lo, "YUB_root0": hi}, {}


def friedman_like(n, rng):
    X = rng.uniform(size=(n, 5))
    f = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, f


def case_bounded(rng):
    # A target clipped to a range, whose ends are the training target's minimum and maximum:
    # many rows sit on the bounds, and most children's predictions leave the range somewhere.
    X, f = friedman_like(700, rng)
    y = np.clip(f + rng.normal(size=700), 8, 18)
    return np.column_stack([X, y]), {}, {}


def case_long_tail(rng, tail="t2"):
    # A long-tailed target: Student-t noise of two degrees of freedom, or a share of
    # exponential delays; the range is the target's own, set by a few extreme rows.
    X, f = friedman_like(700, rng)
    if tail == "t2":
        y = f + 3 * rng.standard_t(2, size=700)
    else:
        y = f + rng.normal(size=700) + np.where(rng.random(700) < 0.3, rng.exponential(15, 700), 0)
    return np.column_stack([X, y]), {}, {}


def case_exp_tail(rng):
    return case_long_tail(rng, "exp")


def case_bounded_stop(rng):
    # A bounded target that one split fits almost perfectly: children whose clipped error is
    # at first only bounded might stop the search, so they are scored exactly before it ends.
    X, y = piecewise(900, 3, rng, noise=0.02)
    return np.column_stack([X, np.clip(y, -1.5, 2.5)]), {"stoppingR2": 0.9}, {}


def case_bounded_twins(rng):
    # Two columns that order the rows almost alike, on a bounded target: their best
    # candidates come close, and only the exact clipped errors tell them apart.
    X, f = friedman_like(1500, rng)
    X = np.column_stack([X, X[:, 3] + 1e-3 * rng.normal(size=1500)])
    y = np.clip(f + rng.normal(size=1500), 8, 18)
    return np.column_stack([X, y]), {}, {}


def case_bounded_repeated_column(rng):
    # A column that is the sum of two others (a time of day beside its hour and minute), on a
    # bounded target: the columns' covariance is singular, and the proofs that a child's
    # predictions stay inside the range must still hold.
    X, f = friedman_like(900, rng)
    X = np.column_stack([X, 100 * X[:, 0] + X[:, 1]])
    y = np.clip(f + rng.normal(size=900), 8, 18)
    return np.column_stack([X, y]), {}, {}


CASES = [case_plain, case_missing, case_missing_everywhere, case_nan_stat, case_few_values,
         case_ties, case_thin_cv, case_thin_depth, case_last_level, case_early_stop,
         case_large_mean, case_clipped, case_clipped_tails, case_long_walk, case_categorical,
         case_constant_column, case_constant_missing, case_constant_missing_clipped,
         case_constant_missing_large_unit, case_constant_missing_no_slope, case_zero_cells, case_wide, case_wide_zero_cells,
         case_wide_clipped, case_wider, case_bounded, case_long_tail, case_exp_tail,
         case_bounded_stop, case_bounded_twins, case_bounded_repeated_column]


def assert_same_split(got, want, p, X=None):
    """X given: the parent's columns are collinear, so its coefficients are not unique and
    the parent's predictions on X are compared instead."""
    assert got.keys() == want.keys()
    if not want:
        return
    assert list(got) == ["split_type", "feature_index", "threshold", "dataset_left",
                         "dataset_right", "indices_left", "indices_right", "SSE_red", "betas",
                         "R2_left", "R2_right"]
    for key in ("split_type", "feature_index", "threshold"):
        assert got[key] == want[key], key
        assert type(got[key]) is type(want[key]) or key == "threshold"
    np.testing.assert_allclose(got["SSE_red"], want["SSE_red"], rtol=1e-9)
    if X is None:
        np.testing.assert_allclose(got["betas"], want["betas"], rtol=1e-7, atol=1e-9)
    else:
        np.testing.assert_allclose(X @ got["betas"][1:] + got["betas"][0],
                                   X @ want["betas"][1:] + want["betas"][0], rtol=1e-7)
    np.testing.assert_allclose([got["R2_left"], got["R2_right"]],
                               [want["R2_left"], want["R2_right"]], rtol=1e-9, atol=1e-12)
    for key in ("dataset_left", "dataset_right", "indices_left", "indices_right"):
        np.testing.assert_array_equal(got[key], want[key])


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__[5:])
@pytest.mark.parametrize("subset", [False, True], ids=["root", "child"])
def test_matches_refit_per_candidate(case, subset):
    rng = np.random.default_rng(7)
    ref_ds, attrs, call = case(rng)
    est = make_est(ref_ds, **attrs)
    p = ref_ds.shape[1] - 1
    rows = np.arange(ref_ds.shape[0])
    if subset:  # a node below the root: some of the reference rows, not in sorted order
        rows = rng.permutation(rows)[: 2 * len(rows) // 3]
    ds = ref_ds[rows]
    args = (ds, p, rows, ref_ds, call.get("inCV", False), call.get("curr_depth", 0))
    want = ref.get_best_split(est, *args)
    got = est._get_best_split(*args)
    # A NaN left by the filling makes the parent's fit, hence every reduction, NaN.
    assert bool(want) == (case is not case_nan_stat)
    assert_same_split(got, want, p, ds[:, :p] if case is case_bounded_repeated_column else None)


def fixture_records():
    """Every fixture's record, root and child, with each number as its exact hex form."""
    out = []
    for case in CASES:
        for subset in (False, True):
            rng = np.random.default_rng(7)
            ref_ds, attrs, call = case(rng)
            est = make_est(ref_ds, **attrs)
            rows = np.arange(ref_ds.shape[0])
            if subset:
                rows = rng.permutation(rows)[: 2 * len(rows) // 3]
            got = est._get_best_split(ref_ds[rows], ref_ds.shape[1] - 1, rows, ref_ds,
                                      call.get("inCV", False), call.get("curr_depth", 0))
            out.append([case.__name__, subset] + ([] if not got else [
                got["split_type"], got["feature_index"], float(got["threshold"]).hex(),
                float(got["SSE_red"]).hex(), float(got["R2_left"]).hex(),
                float(got["R2_right"]).hex(), [float(b).hex() for b in got["betas"]],
                [int(i) for i in got["indices_left"]]]))
    return out


def test_baseline_walk_gives_the_same_numbers_bit_for_bit():
    # The walk runs for AVX2 where the processor has it; MOLTRA_BASELINE_WALK=1, read once by
    # the process, forces the baseline build, which must agree to the last bit.
    import json
    import os
    import subprocess
    code = ("import json, sys; sys.path.insert(0, %r); import test_split_search as t; "
            "print(json.dumps(t.fixture_records()))" % str(Path(__file__).parent))
    env = dict(os.environ, MOLTRA_BASELINE_WALK="1")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=600, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    baseline = json.loads(run.stdout.strip().splitlines()[-1])
    here = json.loads(json.dumps(fixture_records()))
    assert len(here) == 2 * len(CASES)
    for got, want in zip(baseline, here):
        assert got == want, got[:2]


@pytest.mark.parametrize("layout", [np.asfortranarray, lambda a: a.astype(np.float32)],
                         ids=["fortran", "float32"])
def test_reference_set_in_another_layout(layout):
    # Only the reference set's row count matters: a column-major or single-precision copy of
    # it gives the same split as the row-major float64 set.
    rng = np.random.default_rng(7)
    ref_ds, attrs, _ = CASES[0](rng)
    est = make_est(ref_ds, **attrs)
    p = ref_ds.shape[1] - 1
    rows = rng.permutation(ref_ds.shape[0])[: 2 * ref_ds.shape[0] // 3]
    ds = ref_ds[rows]
    want = est._get_best_split(ds, p, rows, ref_ds, False, 1)
    got = est._get_best_split(np.asfortranarray(ds), p, rows, layout(ref_ds), False, 1)
    assert want
    assert_same_split(got, want, p)


@pytest.mark.parametrize("positions, dtype", [(lambda r: r.astype(np.int32), np.int32),
                                               (lambda r: r.tolist(), np.int64),
                                               (lambda r: r[::-1].copy()[::-1], np.int64)],
                         ids=["int32", "list", "strided"])
def test_children_positions_keep_the_given_type(positions, dtype):
    # The children's positions are the node's, divided in its row order, in the type selection
    # from the given positions would have.
    rng = np.random.default_rng(7)
    ref_ds, attrs, _ = CASES[0](rng)
    est = make_est(ref_ds, **attrs)
    p = ref_ds.shape[1] - 1
    rows = rng.permutation(ref_ds.shape[0])[: 2 * ref_ds.shape[0] // 3]
    want = est._get_best_split(ref_ds[rows], p, rows, ref_ds, False, 1)
    got = est._get_best_split(ref_ds[rows], p, positions(rows), ref_ds, False, 1)
    assert want
    assert_same_split(got, want, p)
    for side in ("left", "right"):
        assert got["indices_" + side].dtype == dtype
        np.testing.assert_array_equal(ref_ds[got["indices_" + side]], got["dataset_" + side])


def test_thinning_and_stop_change_the_choice():
    # The table above must exercise the rules it claims to: thinning drops thresholds and the
    # early stop ends the scan before the last column.
    rng = np.random.default_rng(7)
    ref_ds, attrs, _ = case_thin_cv(rng)
    est = make_est(ref_ds, **attrs)
    p, rows = 3, np.arange(len(ref_ds))
    full = est._get_best_split(ref_ds, p, rows, ref_ds, False, 0)
    thin = est._get_best_split(ref_ds, p, rows, ref_ds, True, 0)
    assert thin["SSE_red"] <= full["SSE_red"]
    assert thin["threshold"] != full["threshold"]

    X, y = piecewise(80, 3, rng, noise=0.01)
    X[:, 2] = np.where(X[:, 0] > 0.2, 5.0, -5.0) + 0.01 * rng.normal(size=80)  # the better split
    ds = np.column_stack([X, y])
    est = make_est(ds, stoppingR2=0.9)
    stopped = est._get_best_split(ds, 3, rows, ds, False, 0)
    est.stoppingR2 = 1.0
    assert stopped["feature_index"] == 0
    assert stopped["R2_left"] > 0.9 and stopped["R2_right"] > 0.9
    assert est._get_best_split(ds, 3, rows, ds, False, 0)["SSE_red"] >= stopped["SSE_red"]


@pytest.mark.parametrize("make", [
    lambda rng: np.column_stack([rng.normal(size=(9, 3)), rng.normal(size=9)]),  # < 2p + 4 rows
    lambda rng: np.column_stack([np.full((30, 2), 3.0), rng.normal(size=30)]),   # constant
    lambda rng: np.column_stack([np.full((30, 2), np.nan), rng.normal(size=30)]),  # all missing
], ids=["too_small", "constant", "all_missing"])
def test_no_admissible_candidate_gives_empty_record(make):
    ds = make(np.random.default_rng(0))
    est = make_est(ds, df_NAs="census", stat_vals=np.zeros(ds.shape[1] - 1))
    got = est._get_best_split(ds, ds.shape[1] - 1, np.arange(len(ds)), ds, False, 0)
    assert got == {}


@pytest.mark.parametrize("n, sizes", [(7, None), (8, (4, 4)), (9, (4, 5))])
def test_children_hold_more_rows_than_their_fit_has_coefficients(n, sizes):
    # Two features: each child needs p + 2 = 4 rows, so 2p + 4 = 8 rows are the fewest that split.
    x = np.arange(n, dtype=float)
    ds = np.column_stack([x, np.cos(x), np.where(x < n / 2, 0.0, 5.0) + 0.1 * np.sin(7 * x)])
    got = make_est(ds)._get_best_split(ds, 2, np.arange(n), ds, False, 0)
    if sizes is None:
        assert got == {}
    else:
        assert sorted([len(got["indices_left"]), len(got["indices_right"])]) == list(sizes)


def test_missingness_split_record():
    rng = np.random.default_rng(3)
    x = np.where(rng.random(60) < 0.4, np.nan, 2.0)
    y = np.where(np.isnan(x), 10.0, 0.0) + rng.normal(size=60)
    ds = np.column_stack([x, y])
    est = make_est(ds, df_NAs="census", stat_vals=np.array([2.0]))
    got = est._get_best_split(ds, 1, np.arange(60), ds, False, 0)
    assert got["split_type"] == 1 and got["threshold"] == 12321
    assert type(got["threshold"]) is int
    assert np.isnan(got["dataset_left"][:, 0]).all()
    assert not np.isnan(got["dataset_right"][:, 0]).any()
    # New arrays: changing them leaves the node's data set alone.
    got["dataset_left"][:] = 0.0
    assert np.isnan(ds[:, 0]).sum() == len(got["indices_left"])


@pytest.mark.parametrize("bad, message", [
    ("order", "does not order the column ascending"),
    ("length", "must order every row of ref_ds"),
    ("width", "num_features must equal"),
])
def test_bad_inputs_raise(bad, message):
    rng = np.random.default_rng(1)
    ds = np.column_stack([rng.normal(size=(30, 2)), rng.normal(size=30)])
    est = make_est(ds)
    p = 2
    if bad == "order":
        est.sorted_ix_dict[1] = np.arange(30)
    elif bad == "length":
        est.sorted_ix_dict[0] = np.arange(29)
    elif bad == "width":
        p = 3
    with pytest.raises(ValueError, match=message):
        est._get_best_split(ds, p, np.arange(30), ds, False, 0)


def splits(node):
    if node is None or node.left is None:
        return []
    return ([(node.feature_index, node.split_type, node.threshold)]
            + splits(node.left) + splits(node.right))


def test_tree_does_not_depend_on_feature_units(capsys):
    # The same tree, thresholds in the columns' units, and the same fit, whatever the unit.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    X[rng.random(200) < 0.1, 2] = np.nan
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -3 * X[:, 1]) + 0.05 * rng.normal(size=200)
    sst = np.sum((y - y.mean()) ** 2)
    trees, r2 = [], []
    for s in (1e-8, 1e-4, 1.0, 1e4, 1e8):
        est = moltra.ZEZAVUvezizaru(max_depth=2, CV="none", verboseCV=0).fit(X * s, y)
        trees.append([(j, t, thr if t == 1 else thr / s) for j, t, thr in splits(est.root)])
        r2.append(1 - np.sum((y - est.predict(X * s)) ** 2) / sst)
    assert trees[2][0][:2] == (0, 2) and r2[2] > 0.95
    for tree, fit in zip(trees, r2):
        assert [c[:2] for c in tree] == [c[:2] for c in trees[2]]
        np.testing.assert_allclose([c[2] for c in tree], [c[2] for c in trees[2]], rtol=1e-9)
        assert fit == pytest.approx(r2[2], abs=1e-9)


def test_tree_does_not_depend_on_target_unit(capsys):
    # Rows missing x0 share one target value: the missingness split leaves a constant child,
    # whose R² must reach the early stop in every unit of the target.
    rng = np.random.default_rng(0)
    n = 120
    X = rng.normal(size=(n, 3))
    y = 2 * X[:, 1] - X[:, 2] + 0.01 * rng.normal(size=n)
    miss = rng.random(n) < 0.2
    X[miss, 0] = np.nan
    y[miss] = 0.1
    trees, records = [], []
    for s in (1e-6, 1e-3, 1.0, 1e3, 1e6):
        est = moltra.ZEZAVUvezizaru(max_depth=2, CV="none", verboseCV=0).fit(X, y * s)
        trees.append(splits(est.root))
        ds = np.column_stack([X, y * s])
        records.append(est._get_best_split(ds, 3, np.arange(n), ds, False, 0))
    assert trees[2][0] == (0, 1, 12321)
    assert records[2]["R2_left"] == pytest.approx(1.0, abs=1e-9)
    for tree, rec in zip(trees, records):
        assert tree == trees[2]
        assert (rec["R2_left"], rec["R2_right"]) == pytest.approx(
            (records[2]["R2_left"], records[2]["R2_right"]), abs=1e-9)


# --------------------------------------------------------------------------- the search's steps


@pytest.mark.parametrize("values, expected", [
    ([1.0, 1.0, 2.0, 3.0, 3.0, np.nan, np.nan], [1.0, 2.0, 3.0, np.nan]),
    ([4.0], [4.0]),
    ([np.nan, np.nan, np.nan], [np.nan, np.nan]),
    ([-0.0, 0.0, 5.0], [-0.0, 5.0]),
])
def test_unique_values(values, expected):
    est = make_est(np.zeros((3, 2)))
    got = est._get_unique_values(np.array(values))
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got, ref.unique_values(np.array(values)))


def test_should_skip_is_the_search_rule():
    est = make_est(np.zeros((3, 2)))
    for max_depth in (None, 2, 4):
        est.max_depth = max_depth
        for u in (5, 10, 11, 13, 250, 251, 400):
            for p, inCV, d in [(1, False, 0), (4, False, 0), (5, True, 1), (4, False, 1),
                               (20, False, 3), (3, False, 1)]:
                assert est._should_skip(u, p, inCV, d) is ref.should_skip(est, u, p, inCV, d)
    est.max_depth = 4
    assert est._should_skip(13, 4, False, 1) and not est._should_skip(12, 4, False, 1)


@pytest.mark.parametrize("case", [case_plain, case_missing, case_clipped, case_categorical,
                                  case_constant_column], ids=lambda c: c.__name__[5:])
def test_sse_reduction_wrapper_scores_the_recorded_split(case):
    rng = np.random.default_rng(7)
    ref_ds, attrs, call = case(rng)
    est = make_est(ref_ds, **attrs)
    p, rows = ref_ds.shape[1] - 1, np.arange(len(ref_ds))
    rec = est._get_best_split(ref_ds, p, rows, ref_ds, call.get("inCV", False),
                              call.get("curr_depth", 0))
    betas, red, r2l, r2r = est._SSE_reduction_wrapper(ref_ds, rec["dataset_left"],
                                                      rec["dataset_right"])
    # The parent's fit is the search's own; the children's scores differ from the search's
    # running sums only by rounding.
    np.testing.assert_array_equal(betas, rec["betas"])
    np.testing.assert_allclose([red, r2l, r2r], [rec["SSE_red"], rec["R2_left"], rec["R2_right"]],
                               rtol=1e-10, atol=1e-12)
    want = ref.sse_reduction_wrapper(est, ref_ds, rec["dataset_left"], rec["dataset_right"])
    np.testing.assert_allclose(want[0], rec["betas"], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(want[1:], [rec["SSE_red"], rec["R2_left"], rec["R2_right"]],
                               rtol=1e-6, atol=1e-9)
    assert isinstance(red, float) and isinstance(betas, np.ndarray)


@pytest.mark.parametrize("case", [case_missing, case_clipped], ids=lambda c: c.__name__[5:])
def test_sse_reduction_wrapper_does_not_depend_on_feature_units(case):
    ref_ds, attrs, _ = case(np.random.default_rng(3))
    p, rows = ref_ds.shape[1] - 1, np.arange(len(ref_ds))
    rec = make_est(ref_ds, **attrs)._get_best_split(ref_ds, p, rows, ref_ds, False, 0)
    left = np.isin(rows, rec["indices_left"])
    got = []
    for s in (1e-8, 1.0, 1e8):
        ds = ref_ds * np.append(np.full(p, s), 1.0)
        est = make_est(ds, **attrs)
        betas, red, r2l, r2r = est._SSE_reduction_wrapper(ds, ds[left], ds[~left])
        got.append((betas * np.append(1.0, np.full(p, s))[: len(betas)], red, r2l, r2r))
    for betas, red, r2l, r2r in got:
        assert red == pytest.approx(got[1][1], rel=1e-9)
        assert (r2l, r2r) == pytest.approx(got[1][2:], abs=1e-9)
        np.testing.assert_allclose(betas, got[1][0], rtol=1e-7, atol=1e-9)
    assert got[1][1] == pytest.approx(rec["SSE_red"], rel=1e-10)


def test_sse_reduction_and_the_floor_of_a_constant_child():
    est = make_est(np.zeros((3, 2)))
    y = np.array([5.0, 5.0, 5.0, 3.0, 5.0, 7.0])
    yhat = np.full(6, y.mean())
    yl, yhl = y[:3], np.array([5.0, 5.0, 5.0 + 1e-5])
    yr, yhr = y[3:], np.array([3.5, 5.0, 6.5])
    red, r2l, r2r = est._SSE_reduction(y, yhat, yl, yhl, yr, yhr)
    sse_l, sse_r = 1e-10, 0.5
    assert red == pytest.approx(np.sum((y - yhat) ** 2) - sse_l - sse_r, rel=1e-12)
    assert r2l == pytest.approx(1 - sse_l / 1e-09, rel=1e-6)  # the constant child's floor
    assert r2r == pytest.approx(1 - sse_r / ref.fast_sst(yr), rel=1e-12)
    with pytest.raises(ValueError, match="one prediction per value"):
        est._SSE_reduction(y, yhat[:5], yl, yhl, yr, yhr)


@pytest.fixture
def fitted_with_blocks(capsys):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(100, 2))
    y = X[:, 0] + rng.normal(size=100)
    est = moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)
    return est, np.column_stack([X, y])


@pytest.mark.parametrize("empty", ["left", "right", "parent", "all"])
def test_sse_reduction_wrapper_on_an_empty_block(fitted_with_blocks, empty):
    # An empty block is predicted by its mean: no error, and its SST at the floor (R² 1).
    est, ds = fitted_with_blocks
    blocks = {k: ds[:0] if empty in (k, "all") else ds for k in ("parent", "left", "right")}
    betas, red, r2l, r2r = est._SSE_reduction_wrapper(blocks["parent"], blocks["left"],
                                                      blocks["right"])
    full = est._SSE_reduction_wrapper(ds, ds[:50], ds[50:])
    if empty == "all":
        assert (betas.tolist(), red, r2l, r2r) == ([0.0], 0.0, 1.0, 1.0)
    elif empty == "parent":
        # The children's fits remain: the reduction is minus their errors.
        assert betas.tolist() == [0.0] and red < 0
    else:
        np.testing.assert_allclose(betas, full[0], rtol=1e-12)
        assert red == pytest.approx(0.0, abs=1e-9)  # the other child is the parent
        assert (r2l if empty == "left" else r2r) == 1.0


# Every bound helper that takes blocks of rows, fed an empty block, a block without feature
# columns and blocks wider or narrower than the model's: a result or a Python exception, never
# a crash of the interpreter. Run in a child process, so that a crash fails the test and names
# the call instead of ending the test session.
BLOCK_CALLS = r"""
import contextlib, io, sys
import numpy as np, pandas as pd, moltra

rng = np.random.default_rng(0)
X = rng.normal(size=(100, 2)); X[::7, 1] = np.nan
y = X[:, 0] + rng.normal(size=100)
e = moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0)
with contextlib.redirect_stdout(io.StringIO()):
    e.fit(X, y)
ds = np.column_stack([X, y])
variants = {"empty": ds[:0], "no features": ds[:, -1:],
            "wider": np.column_stack([ds, ds[:, :1]]), "narrower": ds[:, 1:]}
for var, b in variants.items():
    yb, Xb, rows = b[:, -1], b[:, :-1], np.arange(len(b))
    calls = {
        "_SSE": lambda: e._SSE(yb, yb),
        "_SSE_reduction": lambda: e._SSE_reduction(ds[:, -1], ds[:, -1], yb, yb, yb, yb),
        "_SSE_reduction_wrapper(child)": lambda: e._SSE_reduction_wrapper(ds, b, ds),
        "_SSE_reduction_wrapper(parent)": lambda: e._SSE_reduction_wrapper(b, ds, ds),
        "_SSE_reduction_wrapper(all)": lambda: e._SSE_reduction_wrapper(b, b, b),
        "_get_best_split": lambda: e._get_best_split(b, b.shape[1] - 1, rows, b, False, 0),
        "_get_best_split(ref)": lambda: e._get_best_split(b, b.shape[1] - 1, rows, ds, False, 0),
        "_get_unique_values": lambda: e._get_unique_values(yb),
        "_fill_NAs": lambda: e._fill_NAs(Xb),
        "_non_constant_cols": lambda: e._non_constant_cols(Xb),
        "_scale_X": lambda: e._scale_X(Xb),
        "_get_col_stat": lambda: e._get_col_stat(Xb),
        "_get_leaf_sigmas": lambda: e._get_leaf_sigmas(yb),
        "_get_topcorfeat": lambda: e._get_topcorfeat(b),
        "_build_tree": lambda: e._build_tree(b, rows, b),
        "_predict2": lambda: e._predict2(Xb),
        "_make_prediction2": lambda: e._make_prediction2(Xb, e.root),
        "_find_leaf_node": lambda: e._find_leaf_node(Xb),
        "_cv_score": lambda: e._cv_score(yb, yb),
        "_get_trunc": lambda: e._get_trunc([0.1, 0.2], [0], 0.0, 1.0, 0.1, 0.1, yb, yb),
        "_get_Y_hat_star": lambda: e._get_Y_hat_star(np.ones(3), Xb, [0.1, 0.2], 0.0, 1.0,
                                                     0.1, 0.1, yb, np.zeros(2)),
        "_fit_leaf_model": lambda: e._fit_leaf_model(len(b), Xb.shape[1], [0.1],
                                                     np.nan_to_num(Xb), yb, 0.0, 1.0, 0.1, 0.1),
        "_mahalanobis2": lambda: e._mahalanobis2(Xb[:1].ravel(), np.eye(2)),
        "_get_categ_predic": lambda: e._get_categ_predic(Xb, yb),
        "_remove_repeated_columns": lambda: e._remove_repeated_columns(pd.DataFrame(Xb)),
    }
    for name, call in calls.items():
        print(name, "on", var, flush=True)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                call()
        except (ValueError, IndexError, KeyError, TypeError, ZeroDivisionError):
            pass
print("done")
"""


def test_bound_helpers_never_crash_on_odd_blocks():
    import subprocess
    run = subprocess.run([sys.executable, "-c", BLOCK_CALLS], capture_output=True, text=True,
                         timeout=600)
    last = run.stdout.strip().splitlines()[-1:] or ["(nothing)"]
    assert run.returncode == 0 and last == ["done"], (last, run.stderr[-2000:])


def test_update_best_split_writes_the_record_in_order():
    est = make_est(np.zeros((3, 2)))
    record = {}
    args = ("L", "R", np.array([0]), np.array([1]), 2.5, np.array([1.0]), 0.8, 0.9)
    out, red = est._update_best_split(record, 1, 0, *args)
    assert out is record and red == 2.5
    assert list(record) == ["split_type", "feature_index", "threshold", "dataset_left",
                            "dataset_right", "indices_left", "indices_right", "SSE_red",
                            "betas", "R2_left", "R2_right"]
    assert record["threshold"] == 12321 and type(record["threshold"]) is int
    est._update_best_split(record, 2, 1, *args[:5], args[5], 0.1, 0.2, threshold=0.75)
    assert (record["split_type"], record["threshold"], record["R2_right"]) == (2, 0.75, 0.2)
