"""Root split search: the native search against a NumPy refit per candidate.

Run: PYTHONPATH=build python bench/bench_split.py
Prints the time per size, the speed-up where the reference finishes, and the fitted growth
exponent of the native search's time in n (close to n log n is the aim: at most 1.2). Then the
cost per scored candidate as the feature count p grows at a fixed n, with its fitted exponent
in k = p + 1 coefficients (each candidate's two children cost O(k^2): the aim is at most 2.2).
"""

import sys
import time
from pathlib import Path

import numpy as np

import moltra

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import split_search_reference as ref  # noqa: E402

P = 10
SIZES = [1_000, 10_000, 100_000]
REFERENCE_UP_TO = 1_000  # the refit per candidate takes minutes beyond this
WIDE_N, WIDTHS = 5_000, [10, 20, 40, 80]


def make(n, rng, p=P):
    X = rng.normal(size=(n, p))
    y = np.where(X[:, 0] > 0.3, 2 * X[:, 1], -X[:, 2]) + rng.normal(size=n)
    ds = np.column_stack([X, y])
    est = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    est.__dict__.update(
        min_samples_split=6, max_depth=None, stoppingR2=0.95, verboseCV=0, catvar=None,
        non_categ_cols=np.arange(p), df_NAs=None, stat_vals=None,
        YLB_root0=float(y.min()), YUB_root0=float(y.max()),
        sorted_ix_dict={j: np.argsort(ds[:, j], kind="stable") for j in range(p)})
    return est, ds


def best_of(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def scored_candidates(est, ds, p):
    """Candidates the root search scores (no column has missing values: type 2 only)."""
    n, total = len(ds), 0
    for j in range(p):
        uv = ref.unique_values(np.sort(ds[:, j]))
        if ref.should_skip(est, len(uv), p, False, 0):
            uv = uv[::2]
        thresholds = (uv[:-1] + uv[1:]) / 2
        left = np.searchsorted(np.sort(ds[:, j]), thresholds, side="right")
        total += int(np.sum((left > p + 1) & (n - left > p + 1)))
    return total


def main():
    rng = np.random.default_rng(0)
    native_times = []
    print(f"{'n':>8} {'native s':>10} {'reference s':>12} {'speed-up':>9}")
    for n in SIZES:
        est, ds = make(n, rng)
        rows = np.arange(n)
        args = (ds, P, rows, ds, False, 0)
        t_nat, got = best_of(lambda: est._get_best_split(*args), 3)
        native_times.append(t_nat)
        line = f"{n:>8} {t_nat:>10.4f}"
        if n <= REFERENCE_UP_TO:
            t_ref, want = best_of(lambda: ref.get_best_split(est, *args), 1)
            assert got["feature_index"] == want["feature_index"]
            assert got["threshold"] == want["threshold"]
            line += f" {t_ref:>12.3f} {t_ref / t_nat:>8.0f}x"
        print(line)
    slope = np.polyfit(np.log(SIZES), np.log(native_times), 1)[0]
    print(f"growth exponent of the native search in n: {slope:.2f}")

    print(f"\n{'p':>8} {'native s':>10} {'candidates':>11} {'us / cand.':>11}  (n = {WIDE_N:,})")
    per_candidate = []
    for p in WIDTHS:
        est, ds = make(WIDE_N, rng, p)
        args = (ds, p, np.arange(WIDE_N), ds, False, 0)
        t_nat, _ = best_of(lambda: est._get_best_split(*args), 2)
        c = scored_candidates(est, ds, p)
        per_candidate.append(t_nat / c)
        print(f"{p:>8} {t_nat:>10.3f} {c:>11,} {1e6 * t_nat / c:>11.2f}")
    slope = np.polyfit(np.log(np.array(WIDTHS) + 1), np.log(per_candidate), 1)[0]
    print(f"growth exponent of the cost per candidate in k = p + 1: {slope:.2f}")


if __name__ == "__main__":
    main()
