"""The pinned dependency set really works together."""
import warnings

import numpy as np

import moltra


def test_celer_and_scikit_learn_elastic_nets_fit(rng):
    X = rng.normal(size=(80, 4))
    y = X @ np.array([1.0, 0.0, -2.0, 0.5]) + 0.1 * rng.normal(size=80)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        celer_cv = moltra.CelerNetCV(l1_ratio=0.9, n_alphas=10, cv=3).fit(X, y)
    sk_cv = moltra.ScikitNetCV(l1_ratio=0.9, alphas=10, cv=3).fit(X, y)
    np.testing.assert_allclose(celer_cv.coef_, sk_cv.coef_, atol=0.05)
    alphas, coefs, _ = moltra.celer_path(X, y, "lasso", alphas=np.array([1.0, 0.1]))
    assert coefs.shape == (4, 2)


def test_logistic_cv_accepts_use_legacy_attributes(rng):
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=60) > 0).astype(int)
    model = moltra.LogisticRegressionCV(Cs=3, cv=3, l1_ratios=(0.0,), use_legacy_attributes=False)
    model.fit(X, y)
    assert model.score(X, y) > 0.8
