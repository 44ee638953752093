"""Cost of one terminal-node model fit by leaf size: the node's robust scaler, its scaled design
and `_fit_leaf_model` (the default leaf learner, Lorix, with its cross-validated path), as tree
building runs them for every leaf.

Run (limit BLAS threads for comparable numbers):

    OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 python bench/bench_leaf_fit.py
    python bench/bench_leaf_fit.py --sizes 200 1000 --features 10 --seconds 2

Rows are Friedman #1 (noise 1); each size is timed for about `--seconds` and the median of
five batches is printed.
"""
import argparse
import contextlib
import io
import statistics
import time
import warnings

import numpy as np
from sklearn.datasets import make_friedman1

import moltra

AUTO_LIST = [3, -0.01, -0.5, -1, -1.5, -2, -2.5, -3, -4, -5, -6, -8, -10]


def make_est():
    est = moltra.ZEZAVUvezizaru()
    # What training sets before any node is fitted.
    est.y_LB, est.y_UB = -np.inf, np.inf
    est.YLB_root0, est.YUB_root0 = -np.inf, np.inf
    est.notStationary = False
    return est


def one_leaf(est, X, y, nc):
    scaler = est._scale_X(X)
    Xs = scaler.transform(X.copy())[:, nc]
    sse_vec = np.zeros(len(AUTO_LIST))
    return est._fit_leaf_model(len(y), len(nc), AUTO_LIST, Xs, y, y.min(), y.max(), y.std(),
                               y.std(), sse_vec, scaler, nc, 1e-3)


def time_size(est, n, p, seconds):
    X, y = make_friedman1(n_samples=n, n_features=p, noise=1.0, random_state=0)
    nc = np.arange(p)
    one_leaf(est, X, y, nc)  # warm-up
    start = time.perf_counter()
    one_leaf(est, X, y, nc)
    reps = max(1, int(seconds / 5 / max(time.perf_counter() - start, 1e-6)))
    batches = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(reps):
            one_leaf(est, X, y, nc)
        batches.append((time.perf_counter() - start) / reps)
    return statistics.median(batches), reps * 5


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[50, 200, 1000, 5000, 20000, 100000])
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    est = make_est()
    print(f"one leaf fit ({args.features} features, Lorix leaves, EN_tol 1e-3)")
    print(f"{'rows':>8}{'ms/fit':>10}{'fits':>8}")
    # Solver notices and convergence warnings are not what is measured.
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        rows = [(n, *time_size(est, n, args.features, args.seconds)) for n in args.sizes]
    for n, t, reps in rows:
        print(f"{n:>8}{t * 1e3:>10.2f}{reps:>8}")


if __name__ == "__main__":
    main()
