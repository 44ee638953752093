"""The same fit for any number of threads, bit for bit: trees, thresholds, coefficients,
cross-validation scores, the chosen depth and the predictions."""

import os
import subprocess
import sys

import pytest

FIT = r"""
import contextlib, io, sys
import numpy as np, moltra

rng = np.random.default_rng(5)
n, p = 1200, 14
X = rng.normal(size=(n, p))
X[rng.random((n, p)) < 0.04] = np.nan
x0, x1 = np.nan_to_num(X[:, 0]), np.nan_to_num(X[:, 1])
y = np.where(x0 > 0.3, 2 * x1 + 1, -x1) + 0.5 * np.nan_to_num(X[:, 2]) + 0.3 * rng.normal(size=n)

def nodes(node, out):
    if node is None:
        return out
    out.append((node.node_id, node.split_type, node.feature_index,
                float(node.threshold).hex() if node.threshold is not None else None,
                [float(b).hex() for b in np.ravel(node.betas)]))
    nodes(node.left, out)
    nodes(node.right, out)
    return out

# A wide table too: its nodes' products are large enough to be split over threads if the
# linear algebra library were allowed to.
Xw = rng.normal(size=(900, 40))
yw = np.where(Xw[:, 0] > 0, Xw[:, 1:20].sum(axis=1), -Xw[:, 20:].sum(axis=1))

# And a long one: enough rows that the presort, the robust scaler and a node's standardisation
# are split over threads as well.
Xl = rng.normal(size=(9000, 12))
Xl[rng.random(Xl.shape) < 0.02] = np.nan
xl0, xl1 = np.nan_to_num(Xl[:, 0]), np.nan_to_num(Xl[:, 1])
yl = np.where(xl0 > 0, xl1, 2.0) + 0.2 * rng.normal(size=9000)

tables = {"wide": (Xw, yw), "long": (Xl, yl)}
for cv in sys.argv[1:]:
    opts = dict(verboseCV=0) if cv == "pro" else dict(verboseCV=0, CV=cv)
    if cv in ("none", "wide", "long"):
        opts.update(max_depth=2 if cv in tables else 3, CV="none")
    Xc, yc = tables.get(cv, (X, y))
    with contextlib.redirect_stdout(io.StringIO()):
        est = moltra.ZEZAVUvezizaru(**opts).fit(Xc, yc)
    print(cv, est.max_depth, est.tree_depth)
    print(nodes(est.root, []))
    scores = getattr(est, "R2_CV_Avg", None)
    print(None if scores is None else [float(v).hex() for v in np.ravel(scores)])
    print([float(v).hex() for v in est.predict(Xc[:50])])
    print([float(v).hex() for v in np.ravel(est.X_root_scaled[:20])])
"""


def fit_dump(threads, *cvs):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    run = subprocess.run([sys.executable, "-c", FIT, *cvs], capture_output=True, text=True,
                         env=env, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    return run.stdout


@pytest.fixture(scope="module")
def one_thread():
    return fit_dump(1, "none", "pro", "standard", "wide", "long")


@pytest.mark.parametrize("threads", [2, 3])
def test_fits_are_the_same_for_any_thread_count(one_thread, threads):
    assert fit_dump(threads, "none", "pro", "standard", "wide", "long") == one_thread


def test_threadpoolctl_limit_gives_the_same_fit(one_thread):
    # A limit set in the process (as scikit-learn users set it) rather than in the environment.
    limited = FIT.replace("for cv in sys.argv[1:]:",
                          "import threadpoolctl\n"
                          "threadpoolctl.threadpool_limits(1)\n"
                          "for cv in sys.argv[1:]:")
    run = subprocess.run([sys.executable, "-c", limited, "none", "pro", "standard", "wide", "long"],
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout == one_thread


LONG_FIT = r"""
import numpy as np, moltra
rng = np.random.default_rng(0)
X = rng.uniform(size=(60000, 80))
y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
y += rng.normal(size=60000)
moltra.ZEZAVUvezizaru(max_depth=3, CV="none").fit(X, y)
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_fit_during_the_split_search(threads):
    # The root's search alone runs for tens of seconds here; before Ctrl-C was looked for inside
    # it, the interrupt waited for the search to end.
    import signal
    import time

    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-c", LONG_FIT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        for line in child.stdout:
            if line.startswith("Proceeding to train"):
                break
        time.sleep(4.0)  # into the root's search
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=120)
        waited = time.monotonic() - sent
    finally:
        child.kill()
    assert "KeyboardInterrupt" in err
    assert "Training complete" not in out
    assert waited < 5.0, f"the fit went on for {waited:.1f} s after Ctrl-C"


def blas_threads():
    import threadpoolctl

    return sorted({lib["num_threads"] for lib in threadpoolctl.threadpool_info()
                   if lib["user_api"] == "blas"})


def test_blas_runs_on_one_thread_during_a_fit_and_the_callers_limit_comes_back(monkeypatch):
    # The fit's parallel work is on its own threads; the linear algebra library's idle threads
    # would spin beside them. The leaves' fold splitter is called mid-fit, so it sees the limit.
    import numpy as np
    import sklearn.model_selection
    import threadpoolctl

    import moltra

    seen = []

    class WatchedKFold(sklearn.model_selection.KFold):
        def split(self, *args, **kwargs):
            seen.append(blas_threads())
            return super().split(*args, **kwargs)

    monkeypatch.setattr(moltra, "KFold", WatchedKFold)
    rng = np.random.default_rng(1)
    X = rng.normal(size=(600, 4))
    y = np.where(X[:, 0] > 0, X[:, 1], -X[:, 2]) + 0.1 * rng.normal(size=600)
    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
        moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)
        assert seen and all(threads == [1] for threads in seen)
        assert blas_threads() == [2]
        with pytest.raises(ValueError):
            moltra.ZEZAVUvezizaru(max_depth=1, CV="none").fit(X, y[:-1])
        assert blas_threads() == [2]
