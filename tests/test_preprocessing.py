import copy
import inspect
import typing

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler, TargetEncoder

import moltra


# ---------------------------------------------------------------- target encoder


@pytest.fixture
def cat_data(rng):
    n = 60
    X = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "c": rng.integers(0, 4, n),  # integer-coded category in an otherwise float table
            "s": rng.choice(["a", "b", "c"], n),
        }
    )
    y = pd.Series(3.0 * X["c"] + (X["s"] == "b") * 5.0 + rng.normal(size=n), name="y")
    return X, y


def test_encoder_matches_sklearn_on_the_same_column(cat_data):
    X, y = cat_data
    w = moltra.TargetEncoderWrapper(["c", "s"]).fit(X, y)
    out = w.transform(X)
    for col in ["c", "s"]:
        ref = TargetEncoder(target_type="continuous", smooth="auto", cv=5, random_state=123)
        texts = X[[col]].astype(str)
        ref.fit_transform(texts, y)
        np.testing.assert_allclose(out[col].to_numpy(), ref.transform(texts).ravel())
        table = w.encoding_tables[col]
        assert list(table.columns) == ["Original Value", "Encoded Value"]
        assert list(table["Original Value"]) == sorted(texts[col].unique())
        np.testing.assert_allclose(table["Encoded Value"], ref.encodings_[0])
    assert w.cat_col_indices == {"c": 1, "s": 2}
    np.testing.assert_array_equal(out["x"], X["x"])


def test_integer_category_has_one_text_form_at_fit_and_transform(cat_data):
    X, y = cat_data
    w = moltra.TargetEncoderWrapper(["c"]).fit(X[["x", "c"]], y)
    table = dict(zip(w.encoding_tables["c"]["Original Value"], w.encoding_tables["c"]["Encoded Value"]))
    assert set(table) == {"0", "1", "2", "3"}
    expected = X["c"].map(lambda v: table[str(v)]).to_numpy()
    # A float array (what prediction passes) and a single float row must find the categories.
    rows = X[["x", "c"]].to_numpy(dtype=float)
    np.testing.assert_allclose(w.transform(rows)[:, 1], expected)
    np.testing.assert_allclose(w.transform(rows[3])[1], expected[3])
    # A float column at fit and a float array at transform agree as well.
    Xf = X[["x", "c"]].astype(float)
    wf = moltra.TargetEncoderWrapper(["c"]).fit(Xf, y)
    np.testing.assert_allclose(wf.transform(rows)[:, 1], expected)


def test_unknown_and_missing_categories(cat_data):
    X, y = cat_data
    Xm = X[["x", "c"]].astype({"c": object})
    Xm.loc[:5, "c"] = "NaN"  # training marks missing categories with this text
    w = moltra.TargetEncoderWrapper(["c"]).fit(Xm, y)
    table = dict(zip(w.encoding_tables["c"]["Original Value"], w.encoding_tables["c"]["Encoded Value"]))
    assert "NaN" in table
    rows = np.array([[0.1, np.nan], [0.2, 99.0], [0.3, 2.0]])
    enc = w.transform(rows)[:, 1]
    assert enc[0] == pytest.approx(table["NaN"])  # missing at prediction = the fitted missing category
    assert enc[1] == pytest.approx(y.mean())  # never seen
    assert enc[2] == pytest.approx(table["2"])
    # Without missing cells at fit, a missing cell is an unknown category.
    w2 = moltra.TargetEncoderWrapper(["c"]).fit(X[["x", "c"]], y)
    assert w2.transform(rows)[0, 1] == pytest.approx(y.mean())


def test_transform_output_kinds_and_input_untouched(cat_data):
    X, y = cat_data
    w = moltra.TargetEncoderWrapper(["s"]).fit(X, y)
    Xi = X.set_index(pd.Index(range(100, 160)))
    before = Xi.copy()
    out = w.transform(Xi)
    assert isinstance(out, pd.DataFrame)
    assert out.index.equals(Xi.index) and list(out.columns) == list(X.columns)
    assert all(dt == np.float64 for dt in out.dtypes)
    pd.testing.assert_frame_equal(Xi, before)

    arr = X.to_numpy()
    arr_before = arr.copy()
    two_d = w.transform(arr)
    assert two_d.shape == X.shape and two_d.dtype == np.float64
    np.testing.assert_array_equal(arr, arr_before)

    for row in (arr[0], X.iloc[0]):
        one = w.transform(row)
        assert one.shape == (3,) and one.dtype == np.float64
        np.testing.assert_allclose(one, two_d[0])
    one_frame = w.transform(X.iloc[[0]])
    assert isinstance(one_frame, pd.DataFrame) and one_frame.shape == (1, 3)

    plain = moltra.TargetEncoderWrapper([]).fit(X[["x"]], y)
    np.testing.assert_array_equal(plain.transform(X[["x"]].to_numpy()), X[["x"]].to_numpy())


def test_encoder_errors_and_interface(cat_data):
    X, y = cat_data
    w = moltra.TargetEncoderWrapper(["c"])
    assert w.cat_cols == ["c"] and w.cat_col_indices == {} and w.encoding_tables == {}
    assert w.encoders["c"].get_params()["random_state"] == 123
    with pytest.raises(Exception, match="not fitted"):
        w.transform(X)
    with pytest.raises(KeyError):
        moltra.TargetEncoderWrapper(["nope"]).fit(X, y)
    w.fit(X, y)
    with pytest.raises(ValueError):
        w.transform(X)  # column "s" holds text that is not a number

    assert str(inspect.signature(moltra.TargetEncoderWrapper)) == "(cat_cols: List[str])"
    assert typing.get_type_hints(moltra.TargetEncoderWrapper.__init__) == {"cat_cols": typing.List[str]}
    assert moltra.TargetEncoderWrapper.fit.__annotations__ == {"X_train": pd.DataFrame, "y_train": pd.Series}


# ---------------------------------------------------------------- scaling


@pytest.fixture
def est():
    e = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    e.scaling = "robs"
    e.NA_method = "median"
    e.catvar = None
    e.df_NAs = None
    e.stat_vals = None
    return e


@pytest.mark.parametrize("scaling", ["robs", "stds", "minmaxs", "none"])
@pytest.mark.parametrize("subset", [None, [0, 2, 3]])
def test_unscaled_betas_reproduce_scaled_predictions(est, rng, scaling, subset):
    X = rng.normal(size=(50, 4)) * [1.0, 5.0, 0.1, 30.0] + [0.0, 10.0, -3.0, 100.0]
    X[:, 1] = 7.0  # a constant column: zero range for the min-max scaler
    est.scaling = scaling
    scaler = est._scale_X(X)
    Xs = X if scaler is None else scaler.transform(X)
    cols = list(range(4)) if subset is None else subset
    coefs = np.array([0.5, -2.0, 1.5, 0.25])[: len(cols)]
    betas = est._unscale_betas(1.7, coefs, len(cols), scaler, subset)
    assert betas.shape == (len(cols) + 1,)
    assert np.all(np.isfinite(betas))
    np.testing.assert_allclose(betas[0] + X[:, cols] @ betas[1:], 1.7 + Xs[:, cols] @ coefs, rtol=1e-10, atol=1e-9)


def test_scale_x_kinds_and_errors(est, rng):
    X = rng.normal(size=(20, 3))
    for scaling, kind in [("robs", RobustScaler), ("StdS", StandardScaler), ("minmaxs", MinMaxScaler)]:
        est.scaling = scaling
        assert isinstance(est._scale_X(X), kind)
    mm = est._scale_X(X)
    np.testing.assert_allclose(mm.transform(X).min(axis=0), -1.0)
    np.testing.assert_allclose(mm.transform(X).max(axis=0), 1.0)
    est.scaling = "none"
    assert est._scale_X(X) is None
    est.scaling = "robust"
    with pytest.raises(ValueError, match=r"^scaling must be one of \{'RobS', 'StdS', 'MinMaxS', 'none'\}$"):
        est._scale_X(X)


def robust_tables():
    rng = np.random.default_rng(3)
    even = rng.normal(size=(40, 3)) * [1e-9, 1.0, 1e9]
    odd = np.round(rng.normal(size=(41, 2)), 1)  # ties at the quartiles
    const = np.c_[np.full(30, 2.5), rng.normal(size=30), 1e-17 * rng.normal(size=30)]
    return {
        "even": even,
        "odd-ties": odd,
        "constant-and-tiny": const,
        "one-row": np.array([[1.0, -2.0]]),
        "large": rng.standard_t(3, size=(1500, 2)),
        "missing": np.where(rng.random((30, 2)) < 0.2, np.nan, rng.normal(size=(30, 2))),
        "fortran": np.asfortranarray(even),
        "strided-view": even[::2, ::2],
        "table": pd.DataFrame(even, columns=["a", "b", "c"]),
    }


@pytest.mark.parametrize("case", list(robust_tables()))
def test_robust_scaler_equals_the_library_fit(est, case):
    X = robust_tables()[case]
    est.scaling = "robs"
    ours, lib = est._scale_X(X), RobustScaler().fit(X)
    assert type(ours) is RobustScaler
    assert sorted(vars(ours)) == sorted(vars(lib))
    np.testing.assert_array_equal(ours.center_, lib.center_)
    np.testing.assert_array_equal(ours.scale_, lib.scale_)
    np.testing.assert_array_equal(ours.transform(X), lib.transform(X))


def zero_iqr_tables():
    rng = np.random.default_rng(5)
    n = 60
    mostly_one = np.where(rng.random(n) < 0.85, 3.0, rng.normal(10.0, 4.0, n))
    X = np.c_[mostly_one, rng.normal(size=n), np.full(n, 2.5)]
    gaps = X.copy()
    gaps[rng.random(n) < 0.1, 0] = np.nan
    return {"array": X, "table": pd.DataFrame(X, columns=["a", "b", "c"]), "missing": gaps,
            "missing-fortran-reversed": np.asfortranarray(gaps)[::-1],
            "integers": np.round(X * 4).astype(np.int64)}


@pytest.mark.parametrize("case", list(zero_iqr_tables()))
def test_robust_scaler_spreads_a_varying_column_of_zero_iqr_by_its_deviation(est, case):
    # Mostly one value: no interquartile range, but a spread, which the scale must carry so
    # that the column reads the same in any unit. Other columns keep the library's fit.
    X = zero_iqr_tables()[case]
    est.scaling = "robs"
    ours, lib = est._scale_X(X), RobustScaler().fit(X)
    assert type(ours) is RobustScaler
    values = np.asarray(X, dtype=float)
    assert lib.scale_[0] == 1.0
    assert ours.scale_[0] == pytest.approx(np.nanstd(values[:, 0]), rel=1e-12)
    np.testing.assert_array_equal(ours.scale_[1:], lib.scale_[1:])  # varying IQR; constant: 1
    np.testing.assert_array_equal(ours.center_, lib.center_)
    for t in (1e-6, 1e6):  # the scaled column does not depend on its unit
        scaled = est._scale_X(values * [t, 1, 1]).transform(values * [t, 1, 1])
        np.testing.assert_allclose(scaled[:, 0], ours.transform(X)[:, 0], rtol=1e-9)


def test_fit_does_not_depend_on_the_unit_of_a_mostly_missing_column():
    # 92% of budget is missing and filled by its median: a zero interquartile range.
    rng = np.random.default_rng(3)
    n = 3000
    X = pd.DataFrame({"year": rng.integers(1950, 2005, n).astype(float),
                      "length": rng.gamma(9, 10, n),
                      "budget": np.where(rng.random(n) < 0.92, np.nan, np.exp(rng.normal(16, 1.2, n)))})
    y = (5 + 0.02 * (X.year - 1980) + 0.004 * X.length
         + np.where(X.budget.isna(), 0, 0.2 * np.log(X.budget.fillna(1)) - 3.2)
         + rng.normal(0, 1.2, n))
    fits = []
    for t in (1.0, 1e-6):
        Xt = X.assign(budget=X.budget * t)
        m = moltra.ZEZAVUvezizaru(max_depth=2, CV="none", verboseCV=0).fit(Xt, y)
        fits.append((m, m.predict(Xt), t))
    (m0, p0, _), (m1, p1, t1) = fits
    np.testing.assert_allclose(p1, p0, rtol=1e-9, atol=1e-9)

    def leaves(node):
        return [node] if node.left is None else leaves(node.left) + leaves(node.right)

    for n0, n1 in zip(leaves(m0.root), leaves(m1.root), strict=True):
        assert n1.nc_ix.tolist() == n0.nc_ix.tolist() and n1.p_true == n0.p_true
        np.testing.assert_allclose(n1.betas, n0.betas, rtol=1e-9, atol=1e-12)
        # The coefficients in the data's own units follow the column's unit.
        unit = np.r_[1.0, np.where(n0.nc_ix == 2, 1 / t1, 1.0)]
        np.testing.assert_allclose(n1.betas_orig, n0.betas_orig * unit, rtol=1e-9, atol=1e-12)


def test_unscale_betas_known_values(est):
    est.scaling = "minmaxs"
    scaler = est._scale_X(np.array([[10.0], [15.0], [20.0]]))
    np.testing.assert_allclose(est._unscale_betas(0.0, np.array([1.0]), 1, scaler), [-3.0, 0.2])
    assert est._unscale_betas(2.5, np.array([]), 0, scaler).tolist() == [2.5]
    assert est._unscale_betas(2.5, np.array([1.0, -1.0]), 2, None).tolist() == [2.5, 1.0, -1.0]
    with pytest.raises(ValueError):
        est._unscale_betas(0.0, np.array([1.0, 2.0]), 2, scaler)  # scaler has one column
    with pytest.raises(IndexError):
        est._unscale_betas(0.0, np.array([1.0]), 1, scaler, [4])


# ---------------------------------------------------------------- fill statistics and filling


@pytest.fixture
def X_nan(rng):
    X = rng.normal(size=(30, 3)).round(1)
    X[[1, 4, 9], 0] = np.nan
    X[[2, 3], 2] = np.nan
    return X


@pytest.mark.parametrize(
    "stat, ref",
    [
        ("median", np.median),
        ("MEAN", np.mean),
        ("Sd", np.std),
        ("min", np.min),
        ("max", np.max),
        ("mode", lambda v: stats.mode(v).mode),
    ],
)
def test_col_stat_matches_reference(est, X_nan, stat, ref):
    expected = [ref(c[~np.isnan(c)]) for c in X_nan.T]
    np.testing.assert_allclose(est._get_col_stat(X_nan, stat), expected, rtol=1e-12)
    est.catvar = [1]
    np.testing.assert_allclose(est._get_col_stat(X_nan, stat), [expected[0], expected[2]], rtol=1e-12)


def test_col_stat_mode_ties_and_bad_names(est):
    X = np.array([[2.0], [2.0], [3.0], [3.0], [5.0]])
    assert est._get_col_stat(X, "mode").tolist() == [2.0]
    assert est._get_col_stat(X).tolist() == [3.0]  # median by default
    for catvar in (None, [0]):
        est.catvar = catvar
        with pytest.raises(ValueError, match=r"^stat must be one of \{median, mean, mode, sd, min, max\}$"):
            est._get_col_stat(X, "avg")


@pytest.mark.parametrize("method", ["median", "mean", "mode", "sd", "min", "max"])
def test_fill_nas_uses_training_statistics(est, X_nan, method):
    est.df_NAs = pd.DataFrame({"NAs": [3, 0, 2]})
    est.stat_vals = est._get_col_stat(X_nan, method)
    before = X_nan.copy()
    filled = est._fill_NAs(X_nan)
    np.testing.assert_array_equal(X_nan, before)  # never in place
    assert not np.isnan(filled).any()
    np.testing.assert_array_equal(filled[[1, 4, 9], 0], est.stat_vals[0])
    np.testing.assert_array_equal(filled[[2, 3], 2], est.stat_vals[2])
    np.testing.assert_array_equal(filled[:, 1], X_nan[:, 1])  # bit for bit where nothing is missing
    mask = ~np.isnan(X_nan)
    np.testing.assert_array_equal(filled[mask], X_nan[mask])


def test_fill_nas_shapes_categoricals_and_switch(est, X_nan):
    # Without missing values at training nothing is filled and the input array comes back.
    assert est._fill_NAs(X_nan) is X_nan
    est.df_NAs = pd.DataFrame({"NAs": [3, 0, 2]})
    est.catvar = [1]
    est.non_categ_cols = np.array([0, 2])
    est.stat_vals = np.array([100.0, 200.0])
    row = np.array([np.nan, np.nan, 1.0])
    out = est._fill_NAs(row)
    assert out.shape == (3,)
    assert out[0] == 100.0 and np.isnan(out[1]) and out[2] == 1.0  # the categorical cell stays
    frame = pd.DataFrame(X_nan, columns=["a", "b", "c"])
    out = est._fill_NAs(frame)
    assert isinstance(out, np.ndarray) and out[1, 0] == 100.0 and out[2, 2] == 200.0
    obj = np.array([[None, "x", 3.0], [1.0, "y", None]], dtype=object)
    out = est._fill_NAs(obj)
    assert out[0, 0] == 100.0 and out[1, 2] == 200.0 and out[0, 1] == "x"
    assert obj[0, 0] is None
    complete = np.ones((2, 3))
    assert est._fill_NAs(complete) is complete


@pytest.fixture(scope="module")
def fitted_with_gaps():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(80, 2))
    X[::7, 0] = np.nan
    y = X[:, 1] + rng.normal(size=80)
    return moltra.ZEZAVUvezizaru(max_depth=1, CV="none", verboseCV=0).fit(X, y), X, y


@pytest.mark.parametrize("catvar, positions, count", [
    (None, None, 1), (None, None, 3), ([1], [0], 2)], ids=["fewer", "more", "positions"])
@pytest.mark.parametrize("reader", ["fill", "predict", "split search"])
def test_fill_statistics_not_one_per_filled_column_are_refused_by_every_reader(
        fitted_with_gaps, reader, catvar, positions, count):
    est, X, y = fitted_with_gaps
    est = copy.deepcopy(est)
    est.stat_vals = np.zeros(count)
    if catvar is not None:
        est.catvar, est.non_categ_cols = catvar, np.array(positions)
    ds = np.column_stack([X, y])
    run = {"fill": lambda: est._fill_NAs(X), "predict": lambda: est.predict(X),
           "split search": lambda: est._get_best_split(ds, 2, np.arange(len(ds)), ds, False, 0)}
    with pytest.raises(ValueError, match=rf"^stat_vals holds {count} statistics for "
                                         rf"{len(positions or [0, 1])} filled columns$"):
        run[reader]()
