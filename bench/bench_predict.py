"""Rows per second of batch prediction against the single-row route (and LightGBM if present).

Run: PYTHONPATH=build python bench/bench_predict.py
The depth-3 tree is assembled by hand (eight robust-scaled leaves on ten features), so the
benchmark measures prediction alone.
"""
import time

import numpy as np
from sklearn.preprocessing import RobustScaler

import moltra
from moltra import Node

N, P, DEPTH = 100_000, 10, 3


def build(rng, X, depth=0, node_id=[0]):
    node_id[0] += 1
    if depth == DEPTH:
        nc = np.sort(rng.choice(P, 5, replace=False))
        return Node(ybar=0.0, betas=rng.normal(size=6), nc_ix=nc, p_true=5, Fpval=0.01,
                    yLB=-50.0, yUB=50.0, scaler=RobustScaler().fit(X), node_id=node_id[0])
    j = int(rng.integers(P))
    node = Node(split_type=int(rng.integers(1, 4)), feature_index=j, threshold=0.0,
                betas=np.zeros(1), node_id=node_id[0])
    node.left = build(rng, X, depth + 1)
    node.right = build(rng, X, depth + 1)
    return node


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, P))
    X[rng.random(X.shape) < 0.02] = np.nan
    est = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    vars(est).update(root=build(rng, np.nan_to_num(X[:1000])), colnamesX=[f"x{j}" for j in range(P)],
                     catvar=None, non_categ_cols=np.arange(P), df_NAs=True,
                     stat_vals=np.zeros(P), scaling="robs", psi=1.0, y_LB=-np.inf,
                     y_UB=np.inf, truncGlobal=False, max_depth=DEPTH, YLB_root0=-np.inf,
                     YUB_root0=np.inf)
    est.predict(X[:10])
    t = time.perf_counter()
    batch = est.predict(X)
    batch_rate = N / (time.perf_counter() - t)
    m = 2000
    t = time.perf_counter()
    single = [est.predict(x) for x in X[:m]]
    row_rate = m / (time.perf_counter() - t)
    assert np.array_equal(np.asarray(single), batch[:m], equal_nan=True)
    print(f"predict on {N} rows (depth {DEPTH}): {batch_rate:,.0f} rows/s")
    print(f"single-row predict loop:           {row_rate:,.0f} rows/s")
    print(f"ratio batch / single-row:          {batch_rate / row_rate:,.0f}x")
    try:
        import lightgbm as lgb
    except ImportError:
        print("LightGBM is not installed: no comparison.")
        return
    y = np.nan_to_num(X) @ rng.normal(size=P)
    model = lgb.LGBMRegressor(n_estimators=1, max_depth=DEPTH, num_leaves=2**DEPTH,
                              linear_tree=True, verbose=-1).fit(X, y)
    t = time.perf_counter()
    model.predict(X)
    lgb_rate = N / (time.perf_counter() - t)
    print(f"LightGBM linear_tree predict:      {lgb_rate:,.0f} rows/s "
          f"(moltra / LightGBM per row: {lgb_rate / batch_rate:.2f}x the time)")


if __name__ == "__main__":
    main()
