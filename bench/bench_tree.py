"""Growth of a depth-3 tree on n = 10,000 rows and p = 10 features, and where its time goes.

Run: PYTHONPATH=build python bench/bench_tree.py
Prints the growth time and its split between the split searches, the leaf fits, the pruning
and the rest of the leaf assembly (scalers, statistics, nodes), measured by assembling the
same leaves again without a search, and whether the split search takes over half the time.

The leaf learner is the estimator's own when the module has it; otherwise two STAND-INs
(marked in the output) take its place: an ordinary least-squares fit (the cheapest possible
leaf) and scikit-learn's cross-validated elastic net with the default leaf settings (50
penalties, 5 folds, l1_ratio 0.99), close to the cost of the real learner.
"""

import time
import types

import numpy as np

import moltra

N, P, DEPTH, REPEATS = 10_000, 10, 3, 3


def standin_fit_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax,
                           leaf_sigma_YL, leaf_sigma_YH, SSE_vec=None, scaler=None,
                           leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
    """STAND-IN least-squares leaf fit returning the ten leaf-fit results."""
    A = np.column_stack([np.ones(n), X_scaled])
    betas = np.linalg.lstsq(A, Y, rcond=None)[0]
    yLB, yUB = leaf_Ymin - 3 * leaf_sigma_YL, leaf_Ymax + 3 * leaf_sigma_YH
    y_hat = np.clip(A @ betas, yLB, yUB)
    cols = np.flatnonzero(betas[1:] != 0)
    orig = self._unscale_betas(betas[0], betas[1:], p, scaler, leaf_non_constant_ix)
    return (betas, orig, float(np.sum((Y - y_hat) ** 2)), y_hat, np.insert(cols + 1, 0, 0),
            cols, yLB, yUB, 3, True)


def standin_enet_leaf_model(self, n, p, trunc_list, X_scaled, Y, leaf_Ymin, leaf_Ymax,
                            leaf_sigma_YL, leaf_sigma_YH, SSE_vec=None, scaler=None,
                            leaf_non_constant_ix=None, EN_tol=0.0001, cv=False):
    """STAND-IN cross-validated elastic-net leaf fit returning the ten leaf-fit results."""
    from sklearn.linear_model import ElasticNetCV
    m = ElasticNetCV(l1_ratio=0.99, alphas=50, cv=5, tol=EN_tol).fit(X_scaled, Y)
    betas = np.concatenate([[m.intercept_], m.coef_])
    yLB, yUB = leaf_Ymin - 3 * leaf_sigma_YL, leaf_Ymax + 3 * leaf_sigma_YH
    y_hat = np.clip(m.intercept_ + X_scaled @ m.coef_, yLB, yUB)
    cols = np.flatnonzero(m.coef_ != 0)
    orig = self._unscale_betas(betas[0], betas[1:], p, scaler, leaf_non_constant_ix)
    return (betas, orig, float(np.sum((Y - y_hat) ** 2)), y_hat, np.insert(cols + 1, 0, 0),
            cols, yLB, yUB, 3, True)


def make(rng):
    X = rng.normal(size=(N, P))
    y = (np.where(X[:, 0] > 0.3, 2 * X[:, 1], -X[:, 2]) + np.where(X[:, 3] > 0, 1.5, -1.0)
         + rng.normal(size=N))
    ds = np.column_stack([X, y])
    est = moltra.ZEZAVUvezizaru(max_depth=DEPTH, verboseCV=0)
    est.__dict__.update(
        colnamesX=[f"x{j}" for j in range(P)], catvar=None, non_categ_cols=np.arange(P),
        df_NAs=None, stat_vals=None, y_LB=-np.inf, y_UB=np.inf,
        Ymin_root=float(y.min()), Ymax_root=float(y.max()),
        YLB_root0=float(y.min()), YUB_root0=float(y.max()), notStationary=False,
        sorted_ix_dict={j: np.argsort(ds[:, j]) for j in range(P)})
    return est, ds


def timed(est, name, clock):
    """Wraps an estimator method on the instance so that its time is added to clock[name]."""
    method = getattr(est, name)

    def wrapper(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return method(*args, **kwargs)
        finally:
            clock[name] += time.perf_counter() - t0

    setattr(est, name, wrapper)


def walk(node):
    yield node
    if node.left is not None:
        yield from walk(node.left)
        yield from walk(node.right)


def assembly_time(est, root, ds, clock):
    """Time of assembling the terminal nodes alone (leaf fits excluded): each leaf's rows are
    grown again with a depth limit of 0, which skips the split search."""
    depth, est.max_depth = est.max_depth, 0
    fits_before = clock["_fit_leaf_model"] + clock["MDL_coef_pruning"]
    t0 = time.perf_counter()
    for leaf in walk(root):
        if leaf.left is None:
            rows = leaf.row_indices
            est._build_tree(ds[rows], rows, ds, False, 0, 0, leaf.node_id)
    total = time.perf_counter() - t0
    est.max_depth = depth
    return total - (clock["_fit_leaf_model"] + clock["MDL_coef_pruning"] - fits_before)


def run(learner_name, standin):
    rng = np.random.default_rng(7)
    est, ds = make(rng)
    if standin is not None:
        est._fit_leaf_model = types.MethodType(standin, est)
    clock = {"_fit_leaf_model": 0.0, "MDL_coef_pruning": 0.0}
    timed(est, "_fit_leaf_model", clock)
    if hasattr(est, "MDL_coef_pruning"):
        timed(est, "MDL_coef_pruning", clock)

    best = None
    for _ in range(REPEATS):
        for k in clock:
            clock[k] = 0.0
        t0 = time.perf_counter()
        root, next_id = est._build_tree(ds, np.arange(N), ref_ds=ds, inCV=False)
        total = time.perf_counter() - t0
        grown = dict(clock)
        # Measured right after the growth, so both see the same machine load.
        assembly = assembly_time(est, root, ds, clock)
        if best is None or total < best[0]:
            best = (total, grown, root, next_id, assembly)
    total, clock, root, next_id, assembly = best
    n_leaves = sum(1 for t in walk(root) if t.left is None)

    print(f"tree growth, n = {N:,}, p = {P}, max_depth = {DEPTH} ({learner_name})")
    print(f"  nodes: {next_id - 1}, terminal: {n_leaves}")
    print(f"  total growth          {total * 1e3:9.1f} ms")
    fits = clock["_fit_leaf_model"] + clock["MDL_coef_pruning"]
    search = total - fits - assembly  # the split searches with their child data sets
    for label, t in (("split search", search), ("leaf fits", clock["_fit_leaf_model"]),
                     ("MDL pruning", clock["MDL_coef_pruning"]),
                     ("other leaf assembly", assembly)):
        print(f"  {label:<21} {t * 1e3:9.1f} ms  {100 * t / total:5.1f} %")
    print(f"  split search dominant: {'yes' if search > total / 2 else 'no'}")


def main():
    if hasattr(moltra.ZEZAVUvezizaru, "_fit_leaf_model"):
        run("own learner", None)
        return
    run("least-squares STAND-IN leaf fit", standin_fit_leaf_model)
    run("elastic-net STAND-IN leaf fit", standin_enet_leaf_model)


if __name__ == "__main__":
    main()
