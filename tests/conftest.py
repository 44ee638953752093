import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


# A two-leaf problem shared by the report tests: the split on a, slopes in b and c.
@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 200
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 3 * X.b, -2 * X.c) + 0.1 * rng.normal(size=n), name="y")
    return X, y


@pytest.fixture(scope="module")
def tree(data):
    import moltra

    X, y = data
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y)
