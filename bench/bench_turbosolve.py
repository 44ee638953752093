"""Many small least-squares solves: turbosolve against NumPy's and SciPy's lstsq.

Run: python bench/bench_turbosolve.py
"""
import time

import numpy as np
import scipy.linalg

from moltra import turbosolve


def per_call(fn, reps):
    start = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - start) / reps


def main(n=200, p=10, reps=3000):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, p))
    y = rng.normal(size=n)
    A = np.column_stack([np.ones(n), X])
    t_turbo = per_call(lambda: turbosolve(X, y, SSE=False), reps)
    t_numpy = per_call(lambda: np.linalg.lstsq(A, y, rcond=None), reps)
    t_scipy = per_call(lambda: scipy.linalg.lstsq(A, y, check_finite=False), reps)
    print(f"n={n}, k={p + 1}, {reps} calls each")
    print(f"{'solver':<22}{'us/call':>10}{'ratio to turbosolve':>22}")
    for name, t in [("turbosolve", t_turbo), ("numpy.linalg.lstsq", t_numpy),
                    ("scipy.linalg.lstsq", t_scipy)]:
        print(f"{name:<22}{t * 1e6:>10.1f}{t / t_turbo:>22.1f}")


if __name__ == "__main__":
    main()
