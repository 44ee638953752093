import numpy as np
import pytest
import scipy.linalg

from moltra import turbosolve


def reference(X, y, fit_intercept=True, ridge=True, ridge_scale=1e-12):
    """The solver's contract written with NumPy and SciPy calls."""
    n, p = X.shape
    k = p + 1 if fit_intercept else p
    A = np.column_stack([np.ones(n), X]) if fit_intercept else X
    if n < k and (k > 2000 or k / n > 5):
        if n * k > 8300:
            return scipy.linalg.lstsq(A, y)[0], "under"
        return np.linalg.lstsq(A, y, rcond=None)[0], "under"
    ATA = A.T @ A
    ATy = A.T @ y
    if ridge is not False and ridge_scale > 0:
        diag = np.diag(ATA)
        if ridge is True:
            # Each column's own diagonal entry; a column without energy takes the mean one.
            sample = diag[np.linspace(0, k - 1, 1001).astype(np.intp)] if k > 1000 else diag
            pen = ridge_scale * np.where(diag > 0, diag, sample.mean())
        else:
            pen = np.full(k, np.float64(ridge))
        ATA = ATA + np.diag(pen)
    try:
        if k < 10:
            return np.linalg.solve(ATA, ATy), "normal"
        try:
            L = scipy.linalg.cholesky(ATA, lower=True)
            z = scipy.linalg.solve_triangular(L, ATy, lower=True)
            return scipy.linalg.solve_triangular(L, z, lower=True, trans="T"), "normal"
        except np.linalg.LinAlgError:
            return scipy.linalg.solve(ATA, ATy, assume_a="sym"), "sym"
    except np.linalg.LinAlgError:
        return np.linalg.lstsq(A, y, rcond=None)[0], "fallback"


CASES = [
    # n, p, fit_intercept, ridge, ridge_scale
    (200, 3, True, True, 1e-12),
    (200, 8, True, True, 1e-12),  # k = 9: general solver
    (200, 9, True, True, 1e-12),  # k = 10: Cholesky
    (200, 9, False, True, 1e-12),
    (200, 12, True, False, 1e-12),
    (200, 12, True, 0.5, 1e-12),
    (200, 12, True, 0, 1e-12),
    (200, 12, True, 3.0, 0.0),  # ridge_scale 0 switches every penalty off
    (200, 5, True, True, 1e-3),
    (10, 60, True, True, 1e-12),  # k/n = 6.1: minimum norm, NumPy band
    (4, 30, False, True, 1e-12),  # minimum norm without intercept
    (50, 1100, True, True, 1e-12),  # k > 1000: sampled diagonal, minimum norm
    (1500, 1001, True, True, 1e-12),  # k = 1002 normal equations with the sampled diagonal
    (100, 2500, True, True, 1e-12),  # k > 2000: SciPy band
    (300, 0, True, True, 1e-12),
]


@pytest.mark.parametrize("n,p,fit_intercept,ridge,ridge_scale", CASES)
def test_matches_reference(rng, n, p, fit_intercept, ridge, ridge_scale):
    X = rng.normal(size=(n, p))
    y = X[:, : min(p, 3)].sum(axis=1) + rng.normal(size=n) + 2.0
    X0, y0 = X.copy(), y.copy()
    betas, sse = turbosolve(X, y, fit_intercept=fit_intercept, ridge=ridge,
                            ridge_scale=ridge_scale)
    expected, _ = reference(X, y, fit_intercept, ridge, ridge_scale)
    np.testing.assert_allclose(betas, expected, rtol=1e-8, atol=1e-10)
    A = np.column_stack([np.ones(n), X]) if fit_intercept else X
    resid = y - A @ betas
    assert isinstance(sse, np.float64)
    np.testing.assert_allclose(sse, resid @ resid, rtol=1e-10, atol=1e-20)
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)


def test_well_conditioned_to_tight_tolerance(rng):
    X = rng.normal(size=(200, 10))
    y = rng.normal(size=200)
    for fit_intercept in (True, False):
        got = turbosolve(X, y, fit_intercept=fit_intercept, SSE=False)
        want, _ = reference(X, y, fit_intercept)
        np.testing.assert_allclose(got, want, rtol=1e-10)


@pytest.mark.parametrize("p", [40, 49])
def test_wide_ridge_route_fits_the_rows(rng, p):
    # k/n of 4.1 and exactly 5 stay on the ridge-regularised normal equations: the tiny
    # ridge makes the coefficients ill-determined, but the fit interpolates the rows.
    X = rng.normal(size=(10, p))
    y = rng.normal(size=10)
    betas, sse = turbosolve(X, y)
    assert betas.shape == (p + 1,)
    expected, route = reference(X, y)
    assert route == "normal"
    np.testing.assert_allclose(np.column_stack([np.ones(10), X]) @ betas, y, atol=1e-6)
    assert sse < 1e-10


@pytest.mark.parametrize("unit", [1.0, 1e-3, 1e6])
def test_automatic_ridge_does_not_depend_on_column_units(unit):
    # A column in large units (dollars) beside one of unit scale: the small ridge must stay
    # small for both, so the slopes are least squares' in any unit of the first column.
    rng = np.random.default_rng(1)
    n = 1000
    a = rng.normal(size=n)
    X = np.column_stack([3e7 + 1e6 * rng.normal(size=n), a])
    y = 2 * a + rng.normal(size=n)
    lstsq = np.linalg.lstsq(np.column_stack([np.ones(n), X]), y, rcond=None)[0]
    b = turbosolve(X * [unit, 1.0], y, SSE=False)
    np.testing.assert_allclose(b * [1.0, unit, 1.0], lstsq, rtol=1e-5)
    assert b[2] == pytest.approx(1.97, abs=0.05)


def test_numeric_ridge_is_taken_as_given():
    X = np.array([[1.0, 0.0], [0.0, 1e3], [1.0, 1e3], [2.0, 0.0]])
    y = np.array([1.0, 2.0, 3.0, 1.0])
    A = np.column_stack([np.ones(4), X])
    want = np.linalg.solve(A.T @ A + 0.5 * np.eye(3), A.T @ y)
    np.testing.assert_allclose(turbosolve(X, y, ridge=0.5, SSE=False), want, rtol=1e-12)


def test_intercept_only_is_shrunk_mean():
    y = np.array([1.0, 2.0, 6.0])
    b = turbosolve(np.empty((3, 0)), y, SSE=False)
    np.testing.assert_allclose(b, [9.0 / (3 * (1 + 1e-12))], rtol=1e-14)


@pytest.mark.parametrize(
    "p,ridge,verbose,notice",
    [
        (3, False, 1, "Singular Gram and no ridge penalty. Fallback solver triggered."),
        (3, 0, 1, "Singular Gram and not enough ridge penalty. Fallback solver triggered."),
        (3, False, 0, None),
        (12, False, 1, "Singular Gram and no ridge penalty. Fallback solver triggered."),
    ],
)
def test_singular_gram_falls_back(rng, capsys, p, ridge, verbose, notice):
    X = rng.normal(size=(40, p))
    X[:, 1] = 0.0
    y = rng.normal(size=40)
    b = turbosolve(X, y, ridge=ridge, SSE=False, verbose=verbose)
    expected = np.linalg.lstsq(np.column_stack([np.ones(40), X]), y, rcond=None)[0]
    np.testing.assert_allclose(b, expected, rtol=1e-9, atol=1e-12)
    assert b[2] == pytest.approx(0.0, abs=1e-12)
    out = capsys.readouterr()
    assert out.out == ("" if notice is None else notice + "\n")
    assert out.err == ""


@pytest.mark.parametrize("n, p, first, copy", [(33, 5, 0, 4), (100, 5, 1, 4), (257, 3, 0, 2)])
def test_equal_columns_fall_back_to_the_minimum_norm_answer(capsys, n, p, first, copy):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, p)) * rng.uniform(0.1, 100)
    X[:, copy] = X[:, first]
    y = rng.normal(size=n)
    b = turbosolve(X, y, ridge=False, SSE=False)
    expected = np.linalg.lstsq(np.column_stack([np.ones(n), X]), y, rcond=None)[0]
    np.testing.assert_allclose(b, expected, rtol=1e-9, atol=1e-12)
    assert b[1 + first] == pytest.approx(b[1 + copy], rel=1e-12)
    assert capsys.readouterr().out == "Singular Gram and no ridge penalty. Fallback solver triggered.\n"


def test_ill_conditioned_notice(capsys):
    # Indefinite Gram (negative ridge): Cholesky fails, the symmetric solve succeeds.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 11))
    y = rng.normal(size=30)
    b = turbosolve(X, y, ridge=-25.0, SSE=False)
    want, route = reference(X, y, True, -25.0)
    assert route == "sym"
    np.testing.assert_allclose(b, want, rtol=1e-8)
    assert capsys.readouterr().out == "Gram matrix is not singular but severely ill-conditioned\n"


def test_sse_false_returns_coefficients_only(rng):
    X = rng.normal(size=(20, 2))
    out = turbosolve(X, rng.normal(size=20), SSE=False)
    assert isinstance(out, np.ndarray) and out.shape == (3,)


@pytest.mark.parametrize(
    "X,y,match",
    [
        (np.ones((5, 2, 1)), np.ones(5), "^X must be a table with one row per observation"),
        (np.ones((5, 2)), np.ones(4), "4 values but X has 5 rows"),
        (np.ones((5, 2)), np.ones((5, 2)), "one-dimensional"),
    ],
)
def test_bad_shapes_raise_value_error(X, y, match):
    with pytest.raises(ValueError, match=match):
        turbosolve(X, y)


def test_no_rows_is_refused():
    with pytest.raises(ValueError, match=r"^X has 0 rows; turbosolve needs at least 1 row\.$"):
        turbosolve(np.empty((0, 3)), np.empty(0))


def test_non_contiguous_input(rng):
    big = rng.normal(size=(100, 8))
    X = big[::2, ::2]
    y = rng.normal(size=50)
    np.testing.assert_allclose(turbosolve(X, y, SSE=False),
                               turbosolve(np.ascontiguousarray(X), y, SSE=False), rtol=1e-14)
