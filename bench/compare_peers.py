"""moltra against other regression trees with linear leaves, measured in one run on the same data.

Run (in an environment with the `bench` extra: `pip install ".[bench]"`):

    python bench/compare_peers.py                  # every data set, depth 3
    python bench/compare_peers.py --depth 2 --output bench/PERFORMANCE.md
    python bench/compare_peers.py --datasets diabetes friedman1-2k

For each data set it prints one table: held-out R2 on one shared 75/25 split, fit seconds,
predict rows per second, peak memory, and each library's fit and predict time divided by
moltra's at the same depth. moltra runs twice: at the depth the peers get (`--depth`) and
with its own depth selection by cross-validation.

Every fit runs in a fresh worker process, so that one library's failure or crash becomes a
row note, a hung fit is stopped by the time limit, and memory is measured without what an
earlier fit left behind. Peak memory is the growth of the worker's peak resident set
(Linux VmHWM, reset through /proc/self/clear_refs just before the fit) above its resident
set before the fit, over fit and predict together; it counts native allocations (C++, NumPy,
OpenMP buffers), which tracemalloc would miss. Where the reset is not possible it falls back
to resource.getrusage's ru_maxrss over the worker's whole life (marked with "*").

Peers: scikit-learn's DecisionTreeRegressor, linear-tree's LinearTreeRegressor with
linear-regression leaves, m5py's M5Prime, and LightGBM with linear_tree=True as one tree
(learning rate 1) and as a small boosted model (100 trees of the same depth). A peer that
cannot run here is left out of its table with the reason printed. Peers that reject missing
values get median imputation in a pipeline on the data set that has them (marked "imputed").
"""
import argparse
import contextlib
import io
import json
import os
import platform
import subprocess
import sys
import time

SPLIT_SEED = 0
RESERVE_S = 8.0  # budget kept back for each fit still to run
TEST_SIZE = 0.25

DATASETS = {
    "diabetes": "scikit-learn diabetes (442 rows, 10 features)",
    "friedman1-2k": "Friedman #1 (2,000 rows, 10 features, noise 1)",
    "friedman1-20k": "Friedman #1 (20,000 rows, 10 features, noise 1)",
    "piecewise-na": "piecewise-linear, 4 regions (5,000 rows, 8 features, 5% missing cells)",
}

# name -> row label; {d} is the fixed depth
MODELS = {
    "moltra-depth": "moltra ZEZAVUvezizaru, max_depth={d}",
    "moltra-auto": "moltra ZEZAVUvezizaru, depth by CV",
    "sklearn-tree": "scikit-learn DecisionTreeRegressor, max_depth={d}",
    "linear-tree": "linear-tree LinearTreeRegressor (linear leaves), max_depth={d}",
    "m5py": "m5py M5Prime, max_depth={d}",
    "lightgbm-1": "LightGBM linear_tree, 1 tree, max_depth={d}",
    "lightgbm-100": "LightGBM linear_tree, 100 trees, max_depth={d}",
}


# --------------------------------------------------------------------------- data


def make_dataset(name):
    """(X, y) of a data set; deterministic, so every worker rebuilds the same arrays."""
    import numpy as np
    from sklearn.datasets import load_diabetes, make_friedman1

    if name == "diabetes":
        X, y = load_diabetes(return_X_y=True)
    elif name == "friedman1-2k":
        X, y = make_friedman1(n_samples=2_000, n_features=10, noise=1.0, random_state=0)
    elif name == "friedman1-20k":
        X, y = make_friedman1(n_samples=20_000, n_features=10, noise=1.0, random_state=0)
    elif name == "piecewise-na":
        X, y = piecewise_linear(5_000, 8, missing=0.05, seed=0)
    else:
        raise ValueError(f"unknown data set {name!r}")
    return np.asarray(X, dtype=float), np.asarray(y, dtype=float)


def piecewise_linear(n, p, missing, seed):
    """Four regions cut by x0 and then by x1 or x2, a different sparse linear model in each;
    the target is computed from the complete table, then cells of X go missing at random."""
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 2.0, size=(n, p))
    left = X[:, 0] < 0.0
    r1 = left & (X[:, 1] < 0.5)
    r2 = left & ~r1
    r3 = ~left & (X[:, 2] < -0.5)
    r4 = ~left & ~r3
    y = np.empty(n)
    y[r1] = 1.0 + 2.0 * X[r1, 2] - 1.0 * X[r1, 3]
    y[r2] = -2.0 + 3.0 * X[r2, 3] + 1.0 * X[r2, 4]
    y[r3] = 3.0 - 1.0 * X[r3, 2] + 2.0 * X[r3, 5]
    y[r4] = 2.0 + 0.5 * X[r4, 2] + 1.0 * X[r4, 3] - 1.5 * X[r4, 4]
    y += rng.normal(scale=0.3, size=n)
    X[rng.random(X.shape) < missing] = np.nan
    return X, y


def split(X, y):
    from sklearn.model_selection import train_test_split

    return train_test_split(X, y, test_size=TEST_SIZE, random_state=SPLIT_SEED)


# --------------------------------------------------------------------------- models


def make_model(name, depth, threads, has_nan):
    """(estimator, note). Raises with the reason when the library cannot be used."""
    note = ""
    if name.startswith("moltra"):
        import moltra

        if name == "moltra-depth":
            return moltra.ZEZAVUvezizaru(max_depth=depth, verboseCV=0), note
        return moltra.ZEZAVUvezizaru(verboseCV=0), note
    if name == "sklearn-tree":
        from sklearn.tree import DecisionTreeRegressor

        return DecisionTreeRegressor(max_depth=depth, random_state=0), note
    if name.startswith("lightgbm"):
        import lightgbm as lgb

        common = dict(linear_tree=True, max_depth=depth, num_leaves=2**depth, n_jobs=threads,
                      random_state=0, verbose=-1)
        if name == "lightgbm-1":
            # One tree stands alone only without shrinkage.
            return lgb.LGBMRegressor(n_estimators=1, learning_rate=1.0, **common), note
        return lgb.LGBMRegressor(n_estimators=100, learning_rate=0.1, **common), note
    if name == "linear-tree":
        from lineartree import LinearTreeRegressor
        from sklearn.linear_model import LinearRegression

        est = LinearTreeRegressor(base_estimator=LinearRegression(), max_depth=depth)
    elif name == "m5py":
        from m5py import M5Prime

        est = M5Prime(max_depth=depth)
    else:
        raise ValueError(f"unknown model {name!r}")
    if has_nan:
        from sklearn.impute import SimpleImputer
        from sklearn.pipeline import make_pipeline

        est, note = make_pipeline(SimpleImputer(strategy="median"), est), "imputed"
    return est, note


def probe(name):
    """Why a peer cannot run in this environment, or None when a tiny fit and predict work."""
    import numpy as np

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + rng.normal(scale=0.1, size=60)
    try:
        est, _ = make_model(name, 2, 1, False)
        with contextlib.redirect_stdout(io.StringIO()):
            est.fit(X, y)
            est.predict(X)
    except Exception as exc:  # the reason is what the table prints
        reason = f"{type(exc).__name__}: {first_line(exc)}"
        if "_validate_data" in reason:
            reason += "; scikit-learn 1.6 removed that private method and this release still calls it"
        return reason
    return None


def first_line(exc):
    text = str(exc).strip().splitlines()
    return text[0][:160] if text else ""


# --------------------------------------------------------------------------- worker


def rss_kib(field):
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak():
    """Lower the kernel's peak-RSS mark to the current RSS (Linux); False where not possible."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def worker(dataset, model, depth, threads):
    import numpy as np
    from sklearn.metrics import r2_score

    X, y = make_dataset(dataset)
    X_tr, X_te, y_tr, y_te = split(X, y)
    result = {"model": model}
    try:
        est, note = make_model(model, depth, threads, bool(np.isnan(X).any()))
    except Exception as exc:
        return dict(result, error=f"{type(exc).__name__}: {first_line(exc)}")
    result["note"] = note

    before = rss_kib("VmRSS")
    exact = before is not None and reset_peak()
    log = io.StringIO()
    try:
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(log):  # moltra's training report stays out of the tables
            est.fit(X_tr, y_tr)
        fit_s = time.perf_counter() - t0
    except Exception as exc:
        return dict(result, error=f"fit: {type(exc).__name__}: {first_line(exc)}")
    try:
        with contextlib.redirect_stdout(log):
            pred = np.asarray(est.predict(X_te), dtype=float).reshape(-1)
            # Repeat small test sets until the timing is long enough to mean something.
            reps, t0 = 0, time.perf_counter()
            while True:
                est.predict(X_te)
                reps += 1
                elapsed = time.perf_counter() - t0
                if elapsed >= 0.25 or reps >= 200:
                    break
    except Exception as exc:
        return dict(result, error=f"predict: {type(exc).__name__}: {first_line(exc)}")
    result["fit_s"] = fit_s
    result["predict_rows_s"] = reps * len(X_te) / elapsed
    if exact:
        result["peak_mib"] = max(rss_kib("VmHWM") - before, 0) / 1024
    else:
        import resource

        result["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        result["note"] = (note + " *").strip()
    result["r2"] = float(r2_score(y_te, pred)) if np.isfinite(pred).all() else float("nan")
    chosen = getattr(est, "tree_depth", None)
    if model == "moltra-auto" and chosen is not None:
        result["depth"] = int(chosen)
    return result


def run_worker(dataset, model, depth, threads, timeout):
    """Run one fit in a fresh interpreter; a crash or a timeout becomes the row's note."""
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    env.setdefault("MPLBACKEND", "Agg")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", dataset, model,
           "--depth", str(depth), "--threads", str(threads)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"model": model, "error": f"stopped after {timeout:.0f} s (time limit)"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("@@RESULT "):
            return json.loads(line[len("@@RESULT "):])
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1][:160]
    return {"model": model, "error": f"worker exited with code {proc.returncode}: {tail}"}


# --------------------------------------------------------------------------- tables


def fmt(value, spec, missing="-"):
    return missing if value is None else format(value, spec)


def table(rows, depth):
    """A Markdown table, readable as plain text too."""
    base = next((r for r in rows if r["model"] == "moltra-depth" and "error" not in r), None)
    head = ["library", "held-out R²", "fit s", "fit time / moltra", "predict rows/s",
            "predict time / moltra", "peak MiB", "note"]
    body = []
    for r in rows:
        label = MODELS[r["model"]].format(d=depth)
        if "error" in r:
            body.append([label, "-", "-", "-", "-", "-", "-", "not measured: " + r["error"]])
            continue
        if r["model"] == "moltra-auto" and "depth" in r:
            label += f" (chose {r['depth']})"
        fit_ratio = pred_ratio = None
        if base is not None:
            fit_ratio = r["fit_s"] / base["fit_s"]
            pred_ratio = base["predict_rows_s"] / r["predict_rows_s"]
        body.append([label, fmt(r["r2"], ".3f"), fmt(r["fit_s"], ".3f"),
                     fmt(fit_ratio, ".3g"), fmt(r["predict_rows_s"], ",.0f"),
                     fmt(pred_ratio, ".3g"), fmt(r["peak_mib"], ".1f"), r.get("note", "")])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(cells) for cells in body]
    return "\n".join(out)


def environment_line(threads):
    import numpy
    import pandas
    import sklearn

    parts = [f"Python {platform.python_version()}", f"scikit-learn {sklearn.__version__}",
             f"numpy {numpy.__version__}", f"pandas {pandas.__version__}"]
    for dist in ("moltra", "linear-tree", "m5py", "lightgbm"):
        try:
            from importlib.metadata import version

            parts.append(f"{dist} {version(dist)}")
        except Exception:
            pass
    return (", ".join(parts) + f"; {threads} threads, {os.cpu_count()} CPUs visible, "
            f"{platform.machine()}")


# --------------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depth", type=int, default=3, help="max_depth of every fixed-depth model")
    parser.add_argument("--threads", type=int, default=2, help="threads a library may use")
    parser.add_argument("--datasets", nargs="+", choices=list(DATASETS), default=list(DATASETS))
    parser.add_argument("--models", nargs="+", choices=list(MODELS), default=list(MODELS))
    parser.add_argument("--budget", type=float, default=570.0,
                        help="seconds for the whole run; later fits get what is left")
    parser.add_argument("--timeout", type=float, default=240.0, help="seconds for one fit")
    parser.add_argument("--output", help="also write the tables to this Markdown file")
    parser.add_argument("--worker", nargs=2, metavar=("DATASET", "MODEL"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        result = worker(args.worker[0], args.worker[1], args.depth, args.threads)
        print("@@RESULT " + json.dumps(result), flush=True)
        return

    start = time.perf_counter()
    print(f"Comparing on {len(args.datasets)} data set(s), depth {args.depth}, "
          f"{args.threads} threads, budget {args.budget:.0f} s", flush=True)
    excluded = {}
    for name in args.models:
        if name.startswith("moltra"):
            continue  # moltra's own failures are row notes, never an exclusion
        reason = probe(name)
        if reason:
            excluded[name] = reason
            print(f"  left out: {MODELS[name].format(d=args.depth)}: cannot run here "
                  f"({reason})", flush=True)
    models = [m for m in args.models if m not in excluded]

    sections = []
    # The open-ended depth search runs last on each data set, so a slow one cannot starve the
    # quick fits; every run leaves RESERVE_S seconds of the budget for each run still to come.
    order = [m for m in models if m != "moltra-auto"] + [m for m in models if m == "moltra-auto"]
    pending = len(order) * len(args.datasets)
    for dataset in args.datasets:
        print(f"\n== {DATASETS[dataset]}", flush=True)
        results = {}
        for model in order:
            pending -= 1
            left = args.budget - (time.perf_counter() - start)
            if left < 5:
                results[model] = {"model": model, "error": "skipped: the run's time budget is spent"}
                print(f"  {model:<14} skipped (budget spent)", flush=True)
                continue
            timeout = min(args.timeout, max(left - RESERVE_S * pending, min(left, 30.0)))
            t0 = time.perf_counter()
            print(f"  {model:<14} ...", end="", flush=True)
            r = run_worker(dataset, model, args.depth, args.threads, timeout)
            results[model] = r
            took = time.perf_counter() - t0
            status = f"R² {r['r2']:.3f}, fit {r['fit_s']:.2f} s" if "error" not in r else r["error"]
            print(f" {took:6.1f} s  {status}", flush=True)
        rows = [results[m] for m in models]
        text = table(rows, args.depth)
        heading = f"### {DATASETS[dataset]}"
        print("\n" + heading + "\n\n" + text, flush=True)
        sections.append(heading + "\n\n" + text)

    total = time.perf_counter() - start
    footer = [f"Environment: {environment_line(args.threads)}.",
              f"Total time: {total:.0f} s."]
    if excluded:
        footer.append("Left out: " + "; ".join(
            f"{MODELS[m].format(d=args.depth)} ({why})" for m, why in excluded.items()) + ".")
    print("\n" + "\n".join(footer), flush=True)
    if args.output:
        command = "python bench/compare_peers.py " + " ".join(sys.argv[1:])
        with open(args.output, "w", encoding="utf-8") as fh:
            fh.write(performance_page(command.strip(), sections, footer, args.depth))
        print(f"Tables written to {args.output}", flush=True)


def performance_page(command, sections, footer, depth):
    return "\n".join([
        "## Performance",
        "",
        "Held-out R² on one shared 75/25 split (seed 0), fit seconds, predict rows per second "
        "and peak memory, measured in one run on the same data. The ratios divide each "
        f"library's fit or predict time by that of moltra at max_depth={depth} (below 1: "
        "faster than moltra). Peak memory is the growth of the peak resident set of a fresh "
        "worker process over fit and predict (Linux VmHWM, reset before the fit), so native "
        "allocations count. Made with:",
        "",
        f"    {command}",
        "",
        *[s + "\n" for s in sections],
        *footer,
        "",
    ])


if __name__ == "__main__":
    main()
