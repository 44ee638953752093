"""What a user sees for bad input on the public entry points: one clear error naming the
argument, raised before anything is printed or written (fit prints only its banner first);
and the inputs that must simply work."""

import re
import warnings
from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra
from report_helpers import estimator

NOT_FITTED = r"^This ZEZAVUvezizaru instance is not fitted yet: call 'fit' before predicting\.$"
ENGINE_NOT_FITTED = r"^This FeatureImportance instance is not fitted yet"
# Inner libraries' texts that must never reach a user as the answer to a bad argument.
LEAKS = ("Unable to cast", "NoneType", "has no attribute")


@pytest.fixture(scope="module")
def d():
    rng = np.random.default_rng(11)
    n = 120
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 2 * X.b, -X.c) + 0.1 * rng.normal(size=n), name="y")
    model = estimator().fit(X, y)
    engine = moltra.FeatureImportance().fit(model._predict2, X, y)
    return SimpleNamespace(X=X, y=y, model=model, engine=engine, row=X.iloc[0].to_numpy(),
                           row2=X.iloc[1].to_numpy())


def with_column(X, name, values):
    return X.assign(**{name: values})


def with_cell(X, i, j, value):
    X = X.copy()
    X.iloc[i, j] = value
    return X


LONG = "x" * 300
QUIET = {"plot": False, "ALE_plot": None}

# (entry point, case, call, exception, pattern the message must match)
CASES = [
    # Reports and queries before fit give predict's message.
    ("unfitted", "print_model", lambda d: estimator().print_model(), ValueError, NOT_FITTED),
    ("unfitted", "show_leaf_coefficients", lambda d: estimator().show_leaf_coefficients(),
     ValueError, NOT_FITTED),
    ("unfitted", "plot_tree", lambda d: estimator().plot_tree(), ValueError, NOT_FITTED),
    ("unfitted", "compare", lambda d: estimator().compare(d.row, d.row2), ValueError, NOT_FITTED),
    ("unfitted", "importance", lambda d: estimator().importance(), ValueError, NOT_FITTED),
    ("unfitted", "varImpMarg", lambda d: estimator().varImpMarg(), ValueError, NOT_FITTED),
    ("unfitted", "predict", lambda d: estimator().predict(d.row), ValueError, NOT_FITTED),
    ("unfitted", "explain", lambda d: estimator().explain(d.row), ValueError, NOT_FITTED),
    ("unfitted", "direct_importance", lambda d: moltra.FeatureImportance().direct_importance(),
     ValueError, ENGINE_NOT_FITTED),
    ("unfitted", "systemic_importance",
     lambda d: moltra.FeatureImportance().systemic_importance(), ValueError, ENGINE_NOT_FITTED),
    ("unfitted", "get_importance_dict",
     lambda d: moltra.FeatureImportance().get_importance_dict(), ValueError, ENGINE_NOT_FITTED),
    # fit: the banner, then the error.
    ("fit", "all-NaN column", lambda d: estimator().fit(with_column(d.X, "d", np.nan), d.y),
     ValueError, r"Column 'd' of X has no values"),
    ("fit", "infinite cell", lambda d: estimator().fit(with_cell(d.X, 3, 1, np.inf), d.y),
     ValueError, r"Column 'b' of X holds infinite values"),
    ("fit", "text column outside catvar",
     lambda d: estimator().fit(with_column(d.X, "t", "u"), d.y), ValueError,
     r"Column 't' of X holds text.*\bcatvar\b"),
    ("fit", "datetime column",
     lambda d: estimator().fit(with_column(d.X, "when", pd.date_range("2020", periods=120)), d.y),
     ValueError, r"Column 'when' of X holds dates"),
    ("fit", "catvar outside the columns", lambda d: estimator().fit(d.X, d.y, catvar=[3]),
     ValueError, r"^catvar\b.*got 3\.$"),
    ("fit", "catvar negative", lambda d: estimator().fit(d.X, d.y, catvar=-1), ValueError,
     r"^catvar\b"),
    ("fit", "empty table", lambda d: estimator().fit(d.X.iloc[:0], d.y.iloc[:0]), ValueError,
     r"^X has no rows"),
    ("fit", "all-missing target", lambda d: estimator().fit(d.X, d.y * np.nan), ValueError,
     r"^Y has no values"),
    ("fit", "two-column target array",
     lambda d: estimator().fit(d.X.to_numpy(), np.c_[d.y, d.y]), ValueError,
     r"^Y must be a single target column"),
    ("fit", "y_LB above y_UB", lambda d: estimator().fit(d.X, d.y, y_LB=5, y_UB=1), ValueError,
     r"^y_LB must not be above y_UB"),
    ("fit", "empty depth_list",
     lambda d: estimator(max_depth=None, CV="standard", depth_list=[]).fit(d.X, d.y),
     ValueError, r"^depth_list\b"),
    ("fit", "depth below 0 in depth_list",
     lambda d: estimator(max_depth=None, CV="standard", depth_list=[0, -1]).fit(d.X, d.y),
     ValueError, r"^depth_list\b.*\[0, -1\]"),
    ("fit", "verboseCV None", lambda d: estimator(verboseCV=None).fit(d.X, d.y), ValueError,
     r"^verboseCV\b"),
    ("fit", "negative max_depth", lambda d: estimator(max_depth=-1).fit(d.X, d.y), ValueError,
     r"^max_depth\b"),
    ("fit", "negative min_samples_split",
     lambda d: estimator(min_samples_split=-1).fit(d.X, d.y), ValueError,
     r"^min_samples_split\b"),
    # compare and explain.
    ("compare", "short profile", lambda d: d.model.compare(d.row[:2], d.row2), ValueError,
     r"^x1\b.*\(3\); got 2\.$"),
    ("compare", "long second profile", lambda d: d.model.compare(d.row, list(d.row2) + [0.0]),
     ValueError, r"^x2\b"),
    ("compare", "table of two rows", lambda d: d.model.compare(d.X.iloc[:2], d.row2),
     ValueError, r"^x1 must be one profile"),
    ("compare", "mode None", lambda d: d.model.compare(d.row, d.row2, mode=None), ValueError,
     r"^mode must be one of"),
    ("explain", "mode None", lambda d: d.model.explain(d.row, mode=None), ValueError,
     r"^mode must be one of"),
    ("explain", "short profile", lambda d: d.model.explain(d.row[:2]), ValueError,
     r"^x_original\b"),
    # importance.
    *[("importance", f"{kind} with fewer y than X rows",
       lambda d, kind=kind: d.model.importance(kind, d.X, d.y[:50], **QUIET), ValueError,
       r"^X has 120 rows but y has 50 values")
      for kind in ("direct", "systemic", "model_class")],
    ("importance", "X of two columns",
     lambda d: d.model.importance(X=d.X[["a", "b"]], y=d.y, **QUIET), ValueError,
     r"^X has 2 columns, but the model was fitted on 3 features"),
    ("importance", "rnd None", lambda d: d.model.importance(rnd=None, **QUIET), ValueError,
     r"^rnd\b"),
    ("importance", "ALE_plot position out of range", lambda d: d.model.importance(ALE_plot=[3]),
     ValueError, r"^ALE_plot\b.*got 3\.$"),
    ("importance", "ALE_plot negative position", lambda d: d.model.importance(ALE_plot=[-1]),
     ValueError, r"^ALE_plot\b"),
    ("importance", "ALE_plot unknown feature", lambda d: d.model.importance(ALE_plot=["zz"]),
     ValueError, r"^ALE_plot\b.*'zz'"),
    # filename: text, and short enough for the file system.
    ("filename", "plot_tree 5", lambda d: d.model.plot_tree(filename=5), TypeError,
     r"^filename must be text"),
    ("filename", "explain 123", lambda d: d.model.explain(d.row, filename=123), TypeError,
     r"^filename must be text"),
    ("filename", "compare 5", lambda d: d.model.compare(d.row, d.row2, filename=5), TypeError,
     r"^filename must be text"),
    ("filename", "importance 5", lambda d: d.model.importance(filename=5), TypeError,
     r"^filename must be text"),
    ("filename", "systemic_importance 5", lambda d: d.engine.systemic_importance(filename=5),
     TypeError, r"^filename must be text"),
    ("filename", "plot_tree too long", lambda d: d.model.plot_tree(filename=LONG), ValueError,
     r"^filename is too long"),
    ("filename", "explain too long", lambda d: d.model.explain(d.row, filename=LONG),
     ValueError, r"^filename is too long"),
    ("filename", "compare too long", lambda d: d.model.compare(d.row, d.row2, filename=LONG),
     ValueError, r"^filename is too long"),
    ("filename", "importance too long", lambda d: d.model.importance(filename=LONG), ValueError,
     r"^filename is too long"),
    ("filename", "systemic_importance too long",
     lambda d: d.engine.systemic_importance(plot_heatmap=True, filename=LONG), ValueError,
     r"^filename is too long"),
]


@pytest.mark.parametrize("entry, call, error, pattern",
                         [pytest.param(e, c, x, m, id=f"{e}: {k}") for e, k, c, x, m in CASES])
def test_bad_input_is_named_before_any_output(d, entry, call, error, pattern, capsys,
                                              tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    capsys.readouterr()
    figures = plt.get_fignums()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error) as info:
            call(d)
    message = str(info.value)
    assert re.search(pattern, message), message
    assert not any(leak in message for leak in LEAKS)
    out, err = capsys.readouterr()
    if entry == "fit":
        lines = out.splitlines()
        assert len(lines) == 4 and lines[1].strip().startswith("VIDEZ™: ")
        assert set(lines[0]) == set(lines[3]) == {"="}
    else:
        assert out == ""
    assert err == "" and caught == []
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == figures


# ---------------------------------------------------------------- inputs that must work


@pytest.fixture(scope="module")
def one_feature(d):
    return estimator(max_depth=0).fit(d.X[["b"]], d.y)


@pytest.mark.parametrize("spell", [list, tuple], ids=["list", "tuple"])
def test_rows_spelled_as_lists_and_tuples_predict_like_arrays(d, spell):
    assert d.model.predict(spell(d.row)) == d.model.predict(d.row)
    table = spell(spell(r) for r in d.X.iloc[:4].to_numpy())
    np.testing.assert_array_equal(d.model.predict(table), d.model.predict(d.X.iloc[:4]))


def test_a_plain_float_is_the_row_of_a_one_feature_model(one_feature):
    assert one_feature.predict(1.5) == pytest.approx(one_feature.predict(np.array([1.5])))


def report(call, capsys):
    capsys.readouterr()
    call()
    return capsys.readouterr().out


@pytest.mark.parametrize("spell", [list, tuple], ids=["list", "tuple"])
def test_reports_read_lists_and_tuples_as_arrays(d, spell, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = d.model
    assert (report(lambda: m.explain(spell(d.row), mode="summary"), capsys)
            == report(lambda: m.explain(d.row, mode="summary"), capsys))
    assert (report(lambda: m.compare(spell(d.row), spell(d.row2), mode="summary"), capsys)
            == report(lambda: m.compare(d.row, d.row2, mode="summary"), capsys))


def test_reports_take_a_plain_float_for_a_one_feature_model(one_feature, capsys, tmp_path,
                                                            monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = one_feature
    assert (report(lambda: m.explain(1.5, mode="summary"), capsys)
            == report(lambda: m.explain(np.array([1.5]), mode="summary"), capsys))
    assert (report(lambda: m.compare(1.5, -1.0, mode="summary"), capsys)
            == report(lambda: m.compare(np.array([1.5]), np.array([-1.0]), mode="summary"),
                      capsys))


@pytest.mark.parametrize("dtype, values", [
    ("Float64", lambda rng, n: rng.normal(size=n)),
    ("Int64", lambda rng, n: rng.integers(0, 6, size=n)),
    ("boolean", lambda rng, n: rng.integers(0, 2, size=n).astype(bool)),
])
def test_nullable_columns_read_as_floats_with_nan(d, dtype, values, capsys):
    rng = np.random.default_rng(2)
    v = values(rng, len(d.X))
    nullable = d.X.assign(k=pd.array(v, dtype=dtype))
    nullable.loc[[4, 9], "k"] = pd.NA
    plain = d.X.assign(k=np.asarray(v, dtype=float))
    plain.loc[[4, 9], "k"] = np.nan
    a, b = estimator().fit(nullable, d.y), estimator().fit(plain, d.y)
    np.testing.assert_array_equal(a.predict(nullable), b.predict(plain))
    np.testing.assert_array_equal(b.predict(nullable), b.predict(plain))
    assert a.df_NAs.loc["k", "# missing"] == 2


def test_nullable_target_with_missing_values_drops_those_rows(d):
    y = d.y.astype("Float64")
    y.iloc[[0, 5]] = pd.NA
    model = estimator().fit(d.X, y)
    assert model.n_root == len(d.X) - 2


def test_a_boolean_target_is_read_as_0_and_1(d):
    flag = pd.Series(d.X.a > 0.2, name="flag")
    model = estimator().fit(d.X, flag)
    reference = estimator().fit(d.X, flag.astype(float))
    np.testing.assert_array_equal(model.predict(d.X), reference.predict(d.X))
    target = model.df_Leaf_X_train_original_Y_Yhat["flag"]
    assert target.dtype == np.float64 and set(target) == {0.0, 1.0}


def test_importance_with_two_columns_of_one_name(d, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    twice = d.X.set_axis(["a", "b", "a"], axis=1)
    unique = d.X.set_axis(["a", "b", "a2"], axis=1)
    got = estimator().fit(twice, d.y).importance(corAnalysis=True)
    out = capsys.readouterr().out
    want = estimator().fit(unique, d.y).importance(corAnalysis=True)
    assert list(got.index) == [{"a2": "a"}.get(n, n) for n in want.index]
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    assert "Stage 3" in out
    assert {p.name.split("_")[0] for p in tmp_path.iterdir()} == {"ALE", "Direct"}


# ---------------------------------------------------------------- shapes of X and y

def test_a_column_vector_target_fits_like_its_values(d):
    column = d.y.to_numpy()[:, None]
    for X in (d.X, d.X.to_numpy()):
        np.testing.assert_array_equal(estimator().fit(X, column).predict(X),
                                      estimator().fit(X, d.y.to_numpy()).predict(X))
    A, v = d.X.to_numpy(), d.y.to_numpy()
    for learner in (moltra.Lorix, moltra.AdaptiveNetCV):
        np.testing.assert_array_equal(learner().fit(A, v[:, None]).coef_, learner().fit(A, v).coef_)
    np.testing.assert_array_equal(moltra.turbosolve(A, v[:, None])[0], moltra.turbosolve(A, v)[0])


@pytest.mark.parametrize("spell", [lambda s: s, lambda s: s.to_numpy()], ids=["Series", "1-D array"])
def test_one_feature_given_as_a_series_or_a_vector_is_one_column(d, spell, capsys):
    column, table = d.X["b"], d.X[["b"]]
    want = estimator().fit(table.to_numpy(), d.y).predict(table.to_numpy())
    np.testing.assert_array_equal(estimator().fit(spell(column), d.y).predict(table.to_numpy()),
                                  want)
    v = d.y.to_numpy()
    for learner in (moltra.Lorix, moltra.AdaptiveNetCV):
        np.testing.assert_array_equal(learner().fit(spell(column), v).coef_,
                                      learner().fit(table.to_numpy(), v).coef_)
    np.testing.assert_array_equal(moltra.turbosolve(spell(column), v)[0],
                                  moltra.turbosolve(table.to_numpy(), v)[0])


@pytest.mark.parametrize("X, shown", [(2.5, "a single value"),
                                      (np.zeros((4, 3, 2)), "an array of 3 dimensions")])
@pytest.mark.parametrize("call", [
    lambda X, y: estimator().fit(X, y),
    lambda X, y: moltra.Lorix().fit(X, y),
    lambda X, y: moltra.AdaptiveNetCV().fit(X, y),
    lambda X, y: moltra.turbosolve(X, y),
    lambda X, y: moltra.FeatureImportance().fit(lambda Z: np.zeros(len(Z)), X, y),
], ids=["fit", "Lorix", "AdaptiveNetCV", "turbosolve", "FeatureImportance"])
def test_a_scalar_or_three_dimensional_X_is_refused_by_name(call, X, shown, capsys):
    capsys.readouterr()
    with pytest.raises(ValueError, match=rf"^X must be a table with one row per observation .*; "
                                         rf"got {shown}\.$"):
        call(X, np.zeros(4))
    assert len(capsys.readouterr().out.splitlines()) in (0, 4)


# ---------------------------------------------------------------- cells that are not numbers

TEXT_CELL_CASES = [
    ("explain", lambda d: d.model.explain(np.array([0.1, "a", 0.3], dtype=object)),
     r"^x_original holds text \('a'\) for the numeric feature 'b'; give a number"),
    ("compare", lambda d: d.model.compare(d.row, np.array([0.1, "a", 0.3], dtype=object)),
     r"^x2 holds text \('a'\) for the numeric feature 'b'"),
    ("FeatureImportance 0 rows",
     lambda d: moltra.FeatureImportance().fit(d.model._predict2, d.X.iloc[:0], d.y.iloc[:0]),
     r"^X has 0 rows; FeatureImportance needs at least 1 row"),
    ("AdaptiveNetCV text", lambda d: moltra.AdaptiveNetCV().fit(
        with_cell(d.X.astype(object), 2, 1, "a"), d.y),
     r"^X holds values that are not numbers; AdaptiveNetCV"),
    ("AdaptiveNetCV NaN", lambda d: moltra.AdaptiveNetCV().fit(with_cell(d.X, 2, 1, np.nan), d.y),
     r"^X holds missing or infinite values; AdaptiveNetCV"),
]


@pytest.mark.parametrize("call, pattern", [pytest.param(c, p, id=k) for k, c, p in TEXT_CELL_CASES])
def test_cells_that_are_not_numbers_are_named_before_any_output(d, call, pattern, capsys,
                                                                tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    capsys.readouterr()
    with pytest.raises(ValueError, match=pattern):
        call(d)
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- lists spelt otherwise

@pytest.mark.parametrize("spell", [tuple, np.array, pd.Index, pd.Series],
                         ids=["tuple", "array", "Index", "Series"])
def test_ale_features_spelt_as_any_sequence_draw_the_grid(d, spell, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    d.model.importance(plot=False, ALE_plot=spell([0, 1]), filename="s")
    assert [p.name for p in tmp_path.iterdir()] == ["ALE_plot_s.png"]
