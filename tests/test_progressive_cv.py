import time
import types

import numpy as np
import pytest
from sklearn.model_selection import KFold

import moltra

NaN = np.nan


# --- helpers ---------------------------------------------------------------------------------
def make_est(verboseCV=1, TS=False):
    est = moltra.ZEZAVUvezizaru(verboseCV=verboseCV, TS=TS)
    return est


def matrices(k, folds_run, basic, gt=None, psi=None, both=None):
    """Four k x k error matrices whose first `folds_run` rows all hold the given column means
    (a row of NaN-free values per option; options not given sit far from every threshold)."""
    out = []
    for means in (basic, gt, psi, both):
        m = np.full((k, k), NaN)
        m[:folds_run] = 0.5 if means is None else np.asarray(means, float)
        out.append(m)
    return out


def fold_end(est, mats, depth_list, alive=None, i=1, seDepth=0.5, n_in_folds=None):
    k = len(depth_list)
    alive = list(range(k)) if alive is None else list(alive)
    copy = [d if j in alive else NaN for j, d in enumerate(depth_list)]
    n_in_folds = [80] * (i + 1) if n_in_folds is None else n_in_folds
    out = est._ProCV_fold_end(*mats, depth_list, copy, alive, n_in_folds, i, k, seDepth,
                              time.time())
    return out, copy, alive


def lines(capsys):
    return capsys.readouterr().out.split("\n")


# --- early stop ------------------------------------------------------------------------------
# Column means per option; the expected winning position and the settings it leaves.
EARLY_STOP = [
    ("basic below 0.01", dict(basic=[0.3, 0.005, 0.2]), 1, False, 1),
    ("basic exactly 0.01 does not stop", dict(basic=[0.3, 0.01, 0.2]), None, False, 1),
    ("penalised options at exactly 0.01 do not stop",
     dict(basic=[0.3, 0.2, 0.2], gt=[0.3, 0.0099, 0.2], psi=[0.3, 0.0096, 0.2],
          both=[0.3, 0.0095, 0.2]), None, False, 1),
    ("global truncation", dict(basic=[0.3, 0.2, 0.2], gt=[0.3, 0.0098, 0.2]), 1, True, 1),
    ("leaf-mean averaging", dict(basic=[0.3, 0.2, 0.2], psi=[0.3, 0.3, 0.0095]), 2, False, 0.1),
    ("both", dict(basic=[0.3, 0.2, 0.2], both=[0.3, 0.009, 0.2]), 1, True, 0.1),
    ("basic wins over global truncation",
     dict(basic=[0.3, 0.2, 0.005], gt=[0.3, 0.001, 0.2]), 2, False, 1),
    ("first depth preferred within 0.005 of 99 %", dict(basic=[0.0149, 0.005, 0.2]), 0, False, 1),
    ("first depth just outside the preference", dict(basic=[0.015, 0.005, 0.2]), 1, False, 1),
]


@pytest.mark.parametrize("name, means, winner_ix, trunc_global, psi", EARLY_STOP,
                         ids=[c[0] for c in EARLY_STOP])
def test_early_stop_rule(name, means, winner_ix, trunc_global, psi):
    est = make_est(verboseCV=0)
    depth_list = [0, 1, 2]
    mats = matrices(3, 2, **means)
    out, copy, alive = fold_end(est, mats, depth_list)
    assert est.truncGlobal is trunc_global and est.psi == psi
    if winner_ix is None:
        assert out is None and len(alive) == 2
        return
    assert out == (depth_list[winner_ix],)
    assert alive == [0, 1, 2] and copy == depth_list  # a stop drops nothing
    option = {(False, 1): 0, (True, 1): 1, (False, 0.1): 2, (True, 0.1): 3}[(trunc_global, psi)]
    err = mats[option]
    assert est.R2_CV_Avg == pytest.approx(1 - err[0, winner_ix])
    np.testing.assert_array_equal(est.ProCV_R2_results, 1 - mats[0])
    np.testing.assert_array_equal(est.ProCV_R2_results_GT, 1 - mats[1])
    np.testing.assert_array_equal(est.ProCV_R2_results_psi01, 1 - mats[2])
    np.testing.assert_array_equal(est.ProCV_R2_results_both, 1 - mats[3])
    np.testing.assert_array_equal(est.ProCV_R2_Final_results_byFold, 1 - err[:, winner_ix])
    assert np.isnan(est.ProCV_R2_Final_results_byFold[2])  # the fold never run
    assert est.CV_tot_minutes >= 0


def test_stop_after_two_of_five_folds_at_verbosity_0_prints_only_the_option_and_stop_lines(capsys):
    est = make_est(verboseCV=0)
    mats = matrices(5, 2, basic=[0.3] * 5, psi=[0.3, 0.005, 0.3, 0.3, 0.3])
    out, _, _ = fold_end(est, mats, [0, 1, 2, 3, 4], n_in_folds=[80, 81])
    assert out == (1,)
    assert capsys.readouterr().out == (
        "Leaf mean averaging enabled based on CV results\n"
        "✨ High-accuracy threshold (99%+) met. CV stopped after 2 folds (out of 5).\n")
    assert est.n_root_cv_avg == 80  # 80.5, halves to even
    assert not hasattr(est, "n_in_folds")


def test_stop_in_the_last_fold_prints_bar_completion_and_short_line(capsys):
    est = make_est(verboseCV=1, TS=True)
    mats = matrices(2, 2, basic=[0.3, 0.3], gt=[0.3, 0.005])
    out, _, _ = fold_end(est, mats, [1, 3], n_in_folds=[50, 70])
    assert out == (3,)
    text = capsys.readouterr().out
    bar = "    Progress: [" + "█" * 40 + "] 100%\r"
    assert text.startswith("Global truncation enabled based on CV results\n" + bar)
    assert "\n  > Progressive CV completed. Time elapsed: 0" in text
    assert text.endswith(" seconds.\n\n✨ High-accuracy threshold (99%+) met.\n")
    assert est.n_in_folds == [50, 70] and est.n_root_cv_avg == 60


def test_a_dropped_depth_can_still_win_an_early_stop():
    est = make_est(verboseCV=0)
    mats = matrices(4, 2, basic=[0.3, 0.2, 0.2, 0.1])
    mats[0][:2, 3] = 0.004  # its two-fold mean
    mats[0][2, :3] = 0.2
    out, _, _ = fold_end(est, mats, [0, 1, 2, 3], alive=[0, 1, 2], i=2)
    assert out == (3,)


# --- elimination -----------------------------------------------------------------------------
# (basic fold rows, alive positions, seDepth, dropped position)
ELIMINATION = [
    ("equal errors drop the deepest", [[0.4, 0.4, 0.4, 0.4]] * 2, [0, 1, 2, 3], 0.5, 3),
    ("seDepth 0 drops the last maximum", [[0.3, 0.5, 0.5, 0.2], [0.3, 0.5, 0.5, 0.2]],
     [0, 1, 2, 3], 0, 2),
    ("deepest within the band", [[0.2, 0.3, 0.1, 0.45], [0.2, 0.7, 0.1, 0.45]], [0, 1, 2, 3], 0.5, 3),
    ("below the band stays", [[0.2, 0.3, 0.1, 0.40], [0.2, 0.7, 0.1, 0.40]], [0, 1, 2, 3], 0.5, 1),
    ("dropped depths are never the maximum", [[0.2, 0.3, 0.1, 0.9], [0.2, 0.3, 0.1, 0.9]],
     [0, 1, 2], 0.5, 1),
]


@pytest.mark.parametrize("name, rows, alive, seDepth, dropped", ELIMINATION,
                         ids=[c[0] for c in ELIMINATION])
def test_elimination_rule(name, rows, alive, seDepth, dropped):
    est = make_est(verboseCV=0)
    mats = matrices(4, 0, basic=None)
    mats[0][:2] = rows
    out, copy, alive_after = fold_end(est, mats, [0, 1, 2, 3], alive=alive, seDepth=seDepth)
    assert out is None
    assert alive_after == [j for j in alive if j != dropped]
    assert np.isnan(copy[dropped])
    assert [d for j, d in enumerate(copy) if j != dropped and j in alive] == \
        [d for j, d in enumerate([0, 1, 2, 3]) if j != dropped and j in alive]


def test_standings_lines_at_verbosity_3(capsys):
    est = make_est(verboseCV=3)
    mats = matrices(4, 0, basic=None)
    mats[0][:2] = [[0.2, 0.3, 0.1, 0.45], [0.2, 0.7, 0.1, 0.45]]
    fold_end(est, mats, [0, 1, 2, 3])
    assert capsys.readouterr().out == (
        "    Standings after 2 folds:\n"
        "    Leader: 2 (mean error = 0.1). Loser: 3 (mean error = 0.5).\n"
        "    Candidate depth 3 has been removed.\n"
        "    Removed depth was the largest remaining within 0.5 SE (thus 0.1) of max error of "
        "0.5 attained by depth 1.\n")


def test_without_a_margin_the_band_line_is_not_printed(capsys):
    est = make_est(verboseCV=3)
    mats = matrices(3, 2, basic=[0.2, 0.3, 0.3])
    fold_end(est, mats, [0, 1, 2], seDepth=0.5)  # every column constant: SE 0
    out = capsys.readouterr().out
    assert "Candidate depth 2 has been removed." in out and "Removed depth" not in out


@pytest.mark.parametrize("basic, alive, line", [
    ([0.3, 0.2, 0.5, 1.2], [0, 1, 2], "🚨 Warning: depth [3] showed worse fit than a constant model."),
    ([0.3, 0.2, 1.1, 1.2], [0, 1, 2, 3], "🚨 Warning: depths [2 3] showed worse fit than a constant model."),
    ([0.3, 0.2, 1.0, 0.5], [0, 1, 2, 3], None),
])
def test_warning_for_depths_worse_than_a_constant(capsys, basic, alive, line):
    est = make_est(verboseCV=0)
    fold_end(est, matrices(4, 2, basic=basic), [0, 1, 2, 3], alive=alive)
    out = capsys.readouterr().out
    assert out == ("" if line is None else line + "\n")


# --- the fold loop with stand-in services ----------------------------------------------------
# STAND-INS for tree growth, in-place pruning, batch prediction and the root leaf fit, bound
# to one estimator so the fold loop's calls reach them. Predictions are the true target plus
# a shift that depends on the depth the tree predicts at and on psi, so every cell's score is
# known and the option matrices differ.
def truth(X):
    return X[:, 0] * 2.0 + np.where(X[:, 1] > 0, 3.0, -3.0)


def standin_build_tree(self, dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0,
                       node_id=1):
    self.calls.append(("grow", self.max_depth, len(row_indices)))
    assert self.sorted_ix_dict[0].shape == (dataset.shape[0],)
    self.effective = min(self.max_depth, self.grow_limit)

    def node(depth):
        if depth == 0:
            return types.SimpleNamespace(left=None, right=None)
        return types.SimpleNamespace(left=node(depth - 1), right=node(depth - 1))
    return node(self.effective), 99


def standin_make_smaller_tree(self, tree, target_depth):
    assert tree is self.root
    self.calls.append(("prune", target_depth))
    self.effective = target_depth


def standin_predict2(self, X, truncation=True):
    self.psi_seen.append(self.psi)
    shift = self.shift_by_depth[self.effective] + (0.1 if self.psi == 0.1 else 0.0)
    return truth(np.asarray(X)) + shift


def standin_fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax,
                           leaf_sigma_YL, leaf_sigma_YH, SSE_vec=None, scaler=None,
                           leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
    assert cv is True
    self.calls.append(("root model", n, SSE_vec is not None))
    A = np.column_stack([np.ones(n), X_scaled])
    return np.linalg.lstsq(A, Y, rcond=None)[0], -np.inf, np.inf


def standin_est(rng, verboseCV=0, grow_limit=10, shift_by_depth=None, n=60):
    X = rng.normal(size=(n, 2))
    y = truth(X) + rng.normal(scale=0.5, size=n)
    est = make_est(verboseCV=verboseCV)
    est.__dict__.update(colnamesX=["x0", "x1"], catvar=None, non_categ_cols=np.arange(2),
                        df_NAs=None, stat_vals=None, y_LB=-np.inf, y_UB=np.inf,
                        calls=[], psi_seen=[], grow_limit=grow_limit,
                        shift_by_depth=shift_by_depth or {0: 3.0, 1: 2.0, 2: 1.5, 3: 1.0, 4: 0.8})
    for name, f in [("_build_tree", standin_build_tree), ("_make_smaller_tree", standin_make_smaller_tree),
                    ("_predict2", standin_predict2), ("_fit_leaf_model", standin_fit_leaf_model)]:
        setattr(est, name, types.MethodType(f, est))
    return est, X, y


def run_loop(est, X, y, depth_list, trunc_list=(3, -0.5), seDepth=0.5):
    k = len(depth_list)
    return est._ProCV_result(k, KFold(k, shuffle=True, random_state=123), list(trunc_list), X, y,
                             X.shape[1], depth_list, list(depth_list), seDepth, time.time())


def test_one_tree_per_fold_pruned_deepest_first_and_nan_pattern(rng):
    est, X, y = standin_est(rng)
    est.psi = 0.3
    out = run_loop(est, X, y, [0, 1, 2, 3])
    assert len(out) == 6
    result, gt, psi01, both, copy, alive = out
    grows = [c for c in est.calls if c[0] == "grow"]
    assert len(grows) == 4  # one tree per fold, at the deepest alive depth
    # Depths drop one per fold from the second fold on; each fold prunes the alive depths
    # between 0 and the deepest, deepest first.
    alive_per_fold = [set(np.flatnonzero(~np.isnan(result[i]))) for i in range(4)]
    assert [len(a) for a in alive_per_fold] == [4, 4, 3, 2]
    assert all(alive_per_fold[i + 1] <= alive_per_fold[i] for i in range(3))
    assert int(np.sum(~np.isnan(result))) == 4 * 7 // 2 - 1
    fold_calls, current = [], None
    for c in est.calls:
        if c[0] == "grow":
            current = []
            fold_calls.append(current)
        elif c[0] == "prune":
            current.append(c[1])
    for i, pruned in enumerate(fold_calls):
        depths = sorted((d for d in alive_per_fold[i] if d not in (0, max(alive_per_fold[i]))),
                        reverse=True)
        assert pruned == depths
        assert grows[i][1] == max(alive_per_fold[i])
    # Depth 0 is scored by the fold's root model while it is alive.
    assert sum(c[0] == "root model" for c in est.calls) == sum(0 in a for a in alive_per_fold)
    # The four options share the NaN pattern; psi is back to 1 and was 0.1 on every second call.
    for m in (gt, psi01, both):
        np.testing.assert_array_equal(np.isnan(m), np.isnan(result))
    assert est.psi == 1
    assert est.psi_seen[1::2] == [0.1] * (len(est.psi_seen) // 2)
    assert len(alive) == 1 and sum(not np.isnan(d) for d in copy) == 1
    assert copy[alive[0]] == [0, 1, 2, 3][alive[0]]
    assert est.n_root_cv_avg == 45


def test_scores_are_the_fold_scores_of_each_option(rng):
    est, X, y = standin_est(rng)
    result, gt, psi01, both, _, _ = run_loop(est, X, y, [1, 2])
    folds = list(KFold(2, shuffle=True, random_state=123).split(X))
    for i, (_, te) in enumerate(folds):
        sst = np.sum((y[te] - y[te].mean()) ** 2)
        for col, depth in [(1, 2), (0, 1)]:
            base = truth(X[te]) + est.shift_by_depth[depth]
            assert result[i, col] == pytest.approx(np.sum((y[te] - base) ** 2) / sst)
            assert psi01[i, col] == pytest.approx(np.sum((y[te] - base - 0.1) ** 2) / sst)
    assert not np.isnan(gt).any() and not np.isnan(both).any()


def test_depths_at_or_beyond_the_grown_tree_copy_its_scores(rng):
    est, X, y = standin_est(rng, grow_limit=1)
    result, gt, psi01, both, _, _ = run_loop(est, X, y, [1, 2, 3])
    assert not [c for c in est.calls if c[0] == "prune"]
    for m in (result, gt, psi01, both):
        np.testing.assert_array_equal(m[0], np.full(3, m[0, 2]))


def test_progress_lines_at_each_verbosity(rng, capsys):
    est, X, y = standin_est(rng, verboseCV=1)
    run_loop(est, X, y, [0, 1, 2])
    out = capsys.readouterr().out
    bars = [b for b in out.split("\r") if b]
    assert bars == ["    Progress: [" + "█" * c + " " * (40 - c) + "] " + pct + "%"
                    for c, pct in [(13, "33"), (26, "67"), (40, "100")]]

    est, X, y = standin_est(rng, verboseCV=3)
    run_loop(est, X, y, [0, 1, 2])
    out = capsys.readouterr().out
    assert out.startswith("\n    Fold 1, testing depth 0\n    Fold 1, testing depth 2\n"
                          "    Fold 1, testing depth 1\n    Fold 1 finished in ")
    assert "    Standings after 2 folds:\n" in out and "    Standings after 1 folds" not in out
    assert out.count(" finished in ") == 3


def test_small_training_part_warns_and_is_scored(rng, capsys):
    est, X, y = standin_est(rng, n=8)
    run_loop(est, X, y, [0, 1, 2, 3])  # training parts of 6 rows, p + 1 = 3
    assert "Careful" not in capsys.readouterr().out
    est, X, y = standin_est(rng, n=4)
    run_loop(est, X, y, [0, 1])  # training parts of 2 rows
    assert capsys.readouterr().out.count(
        "⚠️ Careful: n (2) ≤ p + 1 (3), so proCV results in this fold may be unreliable.") == 2


# --- the fold loop on real tree growth -------------------------------------------------------
needs_pruning = pytest.mark.skipif(not hasattr(moltra.ZEZAVUvezizaru, "_make_smaller_tree"),
                                   reason="in-place pruning not built yet")


@pytest.fixture
def two_level(rng):
    n = 240
    X = rng.uniform(-1, 1, size=(n, 2))
    y = np.where(X[:, 0] > 0, 5 + 3 * X[:, 1], -5 - 3 * X[:, 1]) + rng.normal(scale=0.3, size=n)
    est = moltra.ZEZAVUvezizaru(verboseCV=0, model_in_leaves="adaptive")
    est.__dict__.update(
        colnamesX=["x0", "x1"], catvar=None, non_categ_cols=np.arange(2), df_NAs=None,
        stat_vals=None, y_LB=-np.inf, y_UB=np.inf, Ymin_root=float(y.min()),
        Ymax_root=float(y.max()), YLB_root0=float(y.min()), YUB_root0=float(y.max()),
        notStationary=False)
    return est, X, y


def test_real_growth_beats_the_root_model_on_two_level_data(two_level):
    est, X, y = two_level
    result, gt, psi01, both, copy, alive = run_loop(est, X, y, [0, 2], trunc_list=[3])
    assert alive == [1] and np.isnan(copy[0]) and copy[1] == 2
    assert (result[:, 1] < 0.2).all() and (result[:, 0] > 0.25).all()
    for m in (gt, psi01, both):
        assert not np.isnan(m).any()


@needs_pruning
def test_two_level_data_surviving_depths_shrink_fold_by_fold(two_level, capsys):
    est, X, y = two_level
    est.verboseCV = 3
    depth_list = [0, 1, 2, 3]
    out = run_loop(est, X, y, depth_list, trunc_list=[3])
    text = capsys.readouterr().out
    if len(out) == 1:  # the clear structure may reach 99 % early
        assert out[0] in depth_list and "✨ High-accuracy threshold (99%+) met." in text
        return
    result, gt, psi01, both, copy, alive = out
    removed = [int(line.split()[2]) for line in text.split("\n") if "has been removed" in line]
    assert len(removed) == 3 and removed[0] == 0  # the root model misses the step
    assert [d for d in depth_list if d not in removed] == [depth_list[alive[0]]]
    assert depth_list[alive[0]] >= 1
    for m in (result, gt, psi01, both):
        assert [int(np.sum(~np.isnan(m[i]))) for i in range(4)] == [4, 4, 3, 2]
    assert est.psi == 1



def test_notices_during_the_progress_bar_start_on_their_own_line(rng, capsys):
    # Depth 2 predicts far off the target: the warning comes while fold 1's bar is on screen.
    est, X, y = standin_est(rng, verboseCV=1, shift_by_depth={0: 3.0, 1: 2.0, 2: 50.0})
    run_loop(est, X, y, [0, 1, 2])
    out = capsys.readouterr().out
    bar1 = "    Progress: [" + "█" * 13 + " " * 27 + "] 33%\r"
    assert bar1 + "\n🚨 Warning: depth [2] showed worse fit than a constant model.\n" in out
    est, X, y = standin_est(rng, n=4, verboseCV=1)
    run_loop(est, X, y, [0, 1])
    out = capsys.readouterr().out
    assert out.startswith("⚠️ Careful: n (2) ≤ p + 1 (3)")  # nothing on screen yet
    assert "50%\r\n⚠️ Careful: n (2) ≤ p + 1 (3)" in out
