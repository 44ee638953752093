"""Time of `importance(kind="direct")` with its defaults on a large table.

    python bench/bench_importance.py                 # 50,000 rows, 6 numeric + 3 text columns
    python bench/bench_importance.py --rows 20000 --repeat 3

The table imitates a typical tabular data set: six numeric columns (two of them with few
distinct values, shown as discrete ALE panels) and three categorical text columns, with a
target that depends on most of them. The estimator is fitted once at depth 3 without cross-
validation (the fit is not what is timed); then the report runs with every default, the ALE
grid of all nine features included, in a temporary working directory with the Agg backend.
Prints the wall seconds of the report, and of the report without the ALE grid for comparison.
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pandas as pd


def make_table(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    cut = rng.choice(["Fair", "Good", "Very Good", "Premium", "Ideal"], size=n_rows,
                     p=[0.05, 0.1, 0.25, 0.25, 0.35])
    color = rng.choice(list("DEFGHIJ"), size=n_rows)
    clarity = rng.choice(["I1", "SI2", "SI1", "VS2", "VS1", "VVS2", "VVS1", "IF"], size=n_rows)
    carat = np.round(rng.gamma(2.0, 0.4, size=n_rows), 2)
    depth = np.round(rng.normal(61.7, 1.4, size=n_rows), 1)
    table = np.round(rng.normal(57.4, 2.2, size=n_rows))
    x = np.round(5.7 + 1.1 * (carat - 0.8) + rng.normal(0, 0.2, size=n_rows), 2)
    rooms = rng.integers(1, 6, size=n_rows).astype(float)
    noise = rng.normal(size=n_rows)
    X = pd.DataFrame({"carat": carat, "cut": cut, "color": color, "clarity": clarity,
                      "depth": depth, "table": table, "x": x, "rooms": rooms, "noise": noise})
    grade = {"Fair": 0, "Good": 1, "Very Good": 2, "Premium": 3, "Ideal": 4}
    y = (3000 * carat ** 1.5 + 150 * np.vectorize(grade.get)(cut) + 80 * (np.frombuffer(
        color.astype("S1").tobytes(), dtype=np.uint8) - 68) - 20 * (depth - 61.7) + 200 * rooms
         + rng.normal(0, 300, size=n_rows))
    return X, pd.Series(y, name="price"), [1, 2, 3]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    import moltra

    X, y, catvar = make_table(args.rows)
    est = moltra.ZEZAVUvezizaru(max_depth=3, CV="none", verboseCV=0)
    with contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y, catvar=catvar)

    def timed(**kwargs):
        best = float("inf")
        for _ in range(args.repeat):
            with tempfile.TemporaryDirectory() as folder:
                here = os.getcwd()
                os.chdir(folder)
                try:
                    with contextlib.redirect_stdout(io.StringIO()):
                        start = time.perf_counter()
                        est.importance(kind="direct", **kwargs)
                        best = min(best, time.perf_counter() - start)
                finally:
                    os.chdir(here)
        return best

    full = timed()
    without = timed(ALE_plot=None)
    print(f"importance(kind='direct') on {args.rows:,} x {X.shape[1]}: {full:.2f} s "
          f"(ALE grid of {X.shape[1]} panels included); without the grid {without:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
