"""The declared contract of every public argument: a value of a wrong kind is a TypeError and
a value out of range a ValueError, named and explained before any output; the docstrings list
the same declarations; frames are matched to the training columns by name."""

import math
import re
import warnings
from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import moltra
from report_helpers import estimator

CONTRACTS = moltra.__argument_contracts__


@pytest.fixture(scope="module")
def d():
    rng = np.random.default_rng(5)
    n = 90
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series(np.where(X.a > 0, 2 * X.b, -X.c) + 0.1 * rng.normal(size=n), name="y")
    model = estimator().fit(X, y)
    engine = moltra.FeatureImportance().fit(model._predict2, X, y)
    labels = (X.a > 0).astype(int).to_numpy()
    return SimpleNamespace(X=X, y=y, A=X.to_numpy(), v=y.to_numpy(), labels=labels, model=model,
                           engine=engine, row=X.iloc[0].to_numpy(), row2=X.iloc[1].to_numpy())


QUIET = {"plot": False, "ALE_plot": None}

# How each entry point is called with valid arguments, `a` overriding some of them.
CALLS = {
    "ZEZAVUvezizaru.__init__": lambda d, a: estimator(**a).fit(d.X, d.y),
    "ZEZAVUvezizaru.fit": lambda d, a: estimator().fit(**{"X": d.X, "Y": d.y, **a}),
    "ZEZAVUvezizaru.predict": lambda d, a: d.model.predict(**{"X": d.X, **a}),
    "ZEZAVUvezizaru.print_model": lambda d, a: d.model.print_model(**a),
    "ZEZAVUvezizaru.show_leaf_coefficients": lambda d, a: d.model.show_leaf_coefficients(**a),
    "ZEZAVUvezizaru.plot_tree": lambda d, a: d.model.plot_tree(**a),
    "ZEZAVUvezizaru.explain": lambda d, a: d.model.explain(**{"x_original": d.row, **a}),
    "ZEZAVUvezizaru.compare": lambda d, a: d.model.compare(**{"x1": d.row, "x2": d.row2, **a}),
    "ZEZAVUvezizaru.importance": lambda d, a: d.model.importance(**{**QUIET, **a}),
    "ZEZAVUvezizaru.varImpMarg": lambda d, a: d.model.varImpMarg(**{"plot": False, **a}),
    "turbosolve": lambda d, a: moltra.turbosolve(**{"X": d.A, "y": d.v, **a}),
    "Lorix.__init__": lambda d, a: moltra.Lorix(**a).fit(d.A, d.v),
    "Lorix.fit": lambda d, a: moltra.Lorix().fit(**{"X": d.A, "y": d.v, **a}),
    "Lorix.predict": lambda d, a: moltra.Lorix().predict(**a),
    "AdaptiveNetCV.__init__": lambda d, a: moltra.AdaptiveNetCV(**a).fit(d.A, d.v),
    "AdaptiveNetCV.fit": lambda d, a: moltra.AdaptiveNetCV().fit(**{"X": d.A, "y": d.v, **a}),
    "AdaptiveNetCV.predict": lambda d, a: moltra.AdaptiveNetCV().predict(**a),
    "AdaLogitCV.__init__": lambda d, a: moltra.AdaLogitCV(**a).fit(d.A, d.labels),
    "AdaLogitCV.fit": lambda d, a: moltra.AdaLogitCV().fit(**{"X": d.A, "y": d.labels, **a}),
    "FeatureImportance.__init__":
        lambda d, a: moltra.FeatureImportance(**a).fit(d.model._predict2, d.X, d.y),
    "FeatureImportance.fit": lambda d, a: moltra.FeatureImportance().fit(
        **{"predict_fn": d.model._predict2, "X": d.X, "y": d.y, **a}),
    "FeatureImportance.direct_importance": lambda d, a: d.engine.direct_importance(**a),
    "FeatureImportance.systemic_importance": lambda d, a: d.engine.systemic_importance(**a),
}


def wrong_kind(c):
    kinds = c["kinds"]
    if "text" not in kinds:
        return "x"
    if "none" not in kinds:
        return None
    return object()


def out_of_range(c):
    kinds, (lo, hi, _, _) = c["kinds"], c["range"]
    if "text" in kinds and c["words"]:
        return "zz-not-a-choice"
    numeric = {"integer", "number", "integers", "numbers"} & set(kinds)
    if numeric and math.isfinite(lo):
        return lo - 1
    if numeric and math.isfinite(hi):
        return hi + 1
    if "integer" in kinds and "number" not in kinds:
        return 1.5
    if "number" in kinds and not c["nan"]:
        return float("nan")
    return None


def cases():
    for entry, args in CONTRACTS.items():
        for name, c in args.items():
            if "anything" in c["kinds"]:
                continue
            yield pytest.param(entry, name, wrong_kind(c), TypeError, id=f"{entry}:{name}:kind")
            bad = out_of_range(c)
            if bad is not None:
                yield pytest.param(entry, name, bad, ValueError, id=f"{entry}:{name}:range")


def test_every_declared_entry_point_has_a_call():
    assert set(CONTRACTS) == set(CALLS)


@pytest.mark.parametrize("entry, name, value, error", list(cases()))
def test_declared_arguments_refuse_wrong_values_before_any_output(
        d, entry, name, value, error, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    contract = CONTRACTS[entry][name]
    X_before, y_before = d.X.copy(), d.y.copy()
    figures = plt.get_fignums()
    capsys.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as info:
            CALLS[entry](d, {name: value})
    message = str(info.value)
    if contract["message"]:
        assert message == contract["message"]
    else:
        assert message.startswith(f"{name} must be {contract['accepts']}; got ")
    assert name in message
    out = capsys.readouterr().out
    if entry.startswith("ZEZAVUvezizaru.") and entry.split(".")[1] in ("__init__", "fit"):
        lines = out.splitlines()
        assert len(lines) == 4 and lines[1].strip().startswith("VIDEZ™: ")
    else:
        assert out == ""
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == figures
    pd.testing.assert_frame_equal(d.X, X_before)
    pd.testing.assert_series_equal(d.y, y_before)


# ---------------------------------------------------------------- cases found by hand

def with_nan_cell(A):
    A = A.copy()
    A[2, 1] = np.nan
    return A


FOUND = [
    # (case, call, exception, pattern)
    *[(f"{m} rnd=None", lambda d, m=m, a=a: getattr(d.model, m)(*a(d), rnd=None), TypeError,
       r"^rnd must be a whole number of at least 0; got None\.$")
      for m, a in [("print_model", lambda d: ()), ("plot_tree", lambda d: ()),
                   ("explain", lambda d: (d.row,)), ("compare", lambda d: (d.row, d.row2))]],
    ("explain prop_explained text", lambda d: d.model.explain(d.row, prop_explained="x"),
     TypeError, r"^prop_explained must be"),
    ("compare prop_explained text", lambda d: d.model.compare(d.row, d.row2, prop_explained="x"),
     TypeError, r"^prop_explained must be"),
    ("plot_tree n_coefs_to_display text", lambda d: d.model.plot_tree(n_coefs_to_display="2"),
     TypeError, r"^n_coefs_to_display must be"),
    ("plot_tree indiv text", lambda d: d.model.plot_tree(indiv="yes"), TypeError,
     r"^indiv must be True or False"),
    ("predict truncation text", lambda d: d.model.predict(d.row, truncation="no"), TypeError,
     r"^truncation must be True or False"),
    ("turbosolve on 0 rows", lambda d: moltra.turbosolve(np.empty((0, 2)), np.empty(0)),
     ValueError, r"^X has 0 rows"),
    ("Lorix on one row", lambda d: moltra.Lorix().fit(d.A[:1], d.v[:1]), ValueError,
     r"^X has 1 row; Lorix"),
    ("AdaptiveNetCV on one row", lambda d: moltra.AdaptiveNetCV().fit(d.A[:1], d.v[:1]),
     ValueError, r"^X has 1 row; AdaptiveNetCV"),
    ("AdaLogitCV with a NaN cell", lambda d: moltra.AdaLogitCV().fit(with_nan_cell(d.A), d.labels),
     ValueError, r"^X holds missing or infinite values; AdaLogitCV"),
    ("fit arrays of 80 and 70 rows", lambda d: estimator().fit(d.A[:80], d.v[:70]), ValueError,
     r"^X has 80 rows but Y has 70 values"),
    ("fit X=None", lambda d: estimator().fit(None, d.y), TypeError, r"^X must be a table"),
    ("fit category column outside catvar",
     lambda d: estimator().fit(d.X.assign(k=pd.Categorical(["p", "q", "r"] * 30)), d.y),
     ValueError, r"^Column 'k' of X holds categories that are text.*catvar"),
    *[(f"fit {o} as text", lambda d, o=o: estimator(**{o: "x"}).fit(d.X, d.y),
       (TypeError, ValueError), rf"^{o} must be")
      for o in ("stoppingR2", "trunc_list", "n_folds")],
    ("fit y_LB as text", lambda d: estimator().fit(d.X, d.y, y_LB="x"), TypeError,
     r"^y_LB must be a number"),
    ("fit CV word", lambda d: estimator(CV="kfold").fit(d.X, d.y), ValueError,
     r"^CV must be one of \{Pro, standard, none\}$"),
    ("fit scaling word", lambda d: estimator(scaling="robust").fit(d.X, d.y), ValueError,
     r"^scaling must be one of \{'RobS', 'StdS', 'MinMaxS', 'none'\}$"),
    ("fit n_alphas=0", lambda d: estimator(n_alphas=0).fit(d.X, d.y), ValueError,
     r"^n_alphas must be a whole number of at least 1; got 0\.$"),
    ("explain prop_explained=-0.5", lambda d: d.model.explain(d.row, prop_explained=-0.5),
     ValueError, r"^prop_explained must be a number above 0 and at most 1; got -0\.5\.$"),
    ("compare prop_explained=-0.5",
     lambda d: d.model.compare(d.row, d.row2, prop_explained=-0.5), ValueError,
     r"^prop_explained must be"),
    ("fit y_LB=NaN", lambda d: estimator().fit(d.X, d.y, y_LB=np.nan), ValueError,
     r"^y_LB must be a number; got nan, which stands for a missing value\.$"),
    ("fit l1_ratio=2.0", lambda d: estimator(l1_ratio=2.0).fit(d.X, d.y), ValueError,
     r"^l1_ratio must be a number above 0 and at most 1; got 2\.0\.$"),
    ("importance on 1 row", lambda d: d.model.importance(X=d.X[:1], y=d.y[:1], **QUIET),
     ValueError, r"^X has 1 row; importance needs at least 2 rows"),
    ("importance on 0 rows", lambda d: d.model.importance(X=d.X[:0], y=d.y[:0], **QUIET),
     ValueError, r"^X has 0 rows; importance needs at least 2 rows"),
    ("FeatureImportance.fit y shorter than X",
     lambda d: moltra.FeatureImportance().fit(d.model._predict2, d.X, d.y[:50]), ValueError,
     r"^X has 90 rows but y has 50 values"),
    ("importance corr_quantile=2", lambda d: d.model.importance(corr_quantile=2, **QUIET),
     ValueError, r"^corr_quantile must be in \[0,1\]$"),
    ("importance corr_quantile text", lambda d: d.model.importance(corr_quantile="x", **QUIET),
     TypeError, r"^corr_quantile must be in \[0,1\]$"),
    ("explain min_diff text", lambda d: d.model.explain(d.row, min_diff="x"), TypeError,
     r"^min_diff must be a number of at least 0; got 'x'\.$"),
]


@pytest.mark.parametrize("call, error, pattern",
                         [pytest.param(c, x, m, id=k) for k, c, x, m in FOUND])
def test_found_cases_are_named_before_any_output(d, call, error, pattern, capsys, tmp_path,
                                                 monkeypatch):
    monkeypatch.chdir(tmp_path)
    figures = plt.get_fignums()
    capsys.readouterr()
    with pytest.raises(error) as info:
        call(d)
    assert re.search(pattern, str(info.value)), str(info.value)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) in (0, 4)  # nothing, or fit's banner alone
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == figures


def test_fit_reads_lists_as_arrays(d):
    from_lists = estimator().fit(d.A.tolist(), d.v.tolist())
    from_arrays = estimator().fit(d.A, d.v)
    np.testing.assert_array_equal(from_lists.predict(d.A), from_arrays.predict(d.A))
    with_list_target = estimator().fit(d.X, d.y.tolist())
    np.testing.assert_array_equal(with_list_target.predict(d.X), from_arrays.predict(d.A))


def test_a_string_column_with_missing_cells_is_a_category(d, capsys):
    words = pd.array(["p", "q", None] * 30, dtype="string")
    model = estimator().fit(d.X.assign(k=words), d.y, catvar=[3])
    assert np.isfinite(model.predict(d.X.assign(k=words).iloc[:3])).all()


def test_help_shows_every_option():
    import pydoc
    doc = pydoc.render_doc(moltra.ZEZAVUvezizaru, renderer=pydoc.plaintext)
    doc = "\n".join(line.lstrip(" |") for line in doc.splitlines())
    options = list(CONTRACTS["ZEZAVUvezizaru.__init__"])
    assert len(options) == 24
    for name in options:
        assert re.search(rf"^{name} : .+, default=", doc, re.M), name
    assert "scaling : one of {'robs', 'stds', 'minmaxs', 'none'}, default='robs'" in doc
    import inspect
    assert list(inspect.signature(moltra.ZEZAVUvezizaru).parameters) == options
    assert "max_depth : None or a whole number of at least 0, default=None" in doc


# ---------------------------------------------------------------- columns matched by name

@pytest.fixture(scope="module")
def categorical(d):
    X = d.X.assign(k=np.array(["p", "q", "r"] * 30, dtype=object))
    return SimpleNamespace(X=X, model=estimator().fit(X, d.y, catvar=[3]))


SHUFFLES = [
    ("another order", lambda X: X[list(X.columns[::-1])], r"another order"),
    ("a column missing", lambda X: X[list(X.columns[:-1])], r"Columns missing: \['\w+'\]"),
    ("a column added", lambda X: X.assign(extra=1.0), r"Columns not seen at fit: \['extra'\]"),
]


@pytest.mark.parametrize("kind", ["numeric", "categorical"])
@pytest.mark.parametrize("shuffle, pattern", [pytest.param(f, p, id=k) for k, f, p in SHUFFLES])
@pytest.mark.parametrize("entry", ["predict", "explain", "compare", "importance"])
def test_frames_with_other_column_names_are_refused(d, categorical, kind, shuffle, pattern,
                                                    entry, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, X = (d.model, d.X) if kind == "numeric" else (categorical.model, categorical.X)
    bad = shuffle(X)
    calls = {
        "predict": lambda: model.predict(bad),
        "explain": lambda: model.explain(bad.iloc[:1]),
        "compare": lambda: model.compare(bad.iloc[:1], X.iloc[1:2]),
        "importance": lambda: model.importance(X=bad, y=d.y, **QUIET),
    }
    capsys.readouterr()
    with pytest.raises(ValueError, match=pattern):
        calls[entry]()
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kind", ["numeric", "categorical"])
def test_wrong_width_is_refused_on_every_model(d, categorical, kind):
    model, X = (d.model, d.X) if kind == "numeric" else (categorical.model, categorical.X)
    with pytest.raises(ValueError, match=r"^X has \d columns, but the model was fitted on"):
        model.predict(X.to_numpy()[:, :-1])
    with pytest.raises(ValueError, match=r"^X has \d columns, but the model was fitted on"):
        model.predict(X.iloc[:, :-1])


@pytest.mark.parametrize("depth", [0, 1])
def test_one_value_is_a_row_only_of_a_one_feature_model(d, depth):
    model = estimator(max_depth=depth).fit(d.X, d.y)
    for value in (5, 0.5, np.float64(0.5), np.array(0.5)):
        with pytest.raises(ValueError,
                           match=r"^X has 1 column, but the model was fitted on 3 features\.$"):
            model.predict(value)
    single = estimator(max_depth=depth).fit(d.X[["a"]], d.y)
    for value in (0.5, np.float64(-0.5), np.array(1.5)):
        expected = np.ravel(single.predict(np.array([[value]])))[0]
        assert single.predict(value) == pytest.approx(expected, rel=1e-12)


def test_matching_frames_and_arrays_predict_alike(d, categorical):
    np.testing.assert_array_equal(d.model.predict(d.X), d.model.predict(d.A))
    cat = categorical
    np.testing.assert_array_equal(cat.model.predict(cat.X), cat.model.predict(cat.X.to_numpy()))


@pytest.fixture(scope="module")
def named(d):
    """Models trained on whole-number column labels and on an array (names x0, x1, x2)."""
    ints = d.X.set_axis([0, 1, 2], axis=1)
    return SimpleNamespace(ints=ints, by_ints=estimator().fit(ints, d.y),
                           by_array=estimator().fit(d.A, d.v))


# (model, labelled rows, refusal): a series is matched by its index as a frame by its columns,
# whatever the type of the labels.
LABELLED = {
    "series in another order": (lambda d, o: (d.model, d.X.iloc[0][["c", "a", "b"]]),
                                r"another order: \['c', 'a', 'b'\]; fit saw \['a', 'b', 'c'\]"),
    "series missing a name": (lambda d, o: (d.model, d.X.iloc[0][["a", "b"]]),
                              r"^\w+ has 2 columns, .* Columns missing: \['c'\]\.$"),
    "series with a name added": (lambda d, o: (d.model, pd.concat([d.X.iloc[0], pd.Series({"z": 0.0})])),
                                 r"Columns not seen at fit: \['z'\]"),
    "whole-number labels in another order": (lambda d, o: (o.by_ints, o.ints[[1, 0, 2]]),
                                             r"another order: \[1, 0, 2\]; fit saw \[0, 1, 2\]"),
    "text labels on whole-number names": (
        lambda d, o: (o.by_ints, d.X),
        r"Columns not seen at fit: \['a', 'b', 'c'\]\. Columns missing: \[0, 1, 2\]\.$"),
    "array names in another order": (
        lambda d, o: (o.by_array, pd.DataFrame(d.A, columns=["x1", "x0", "x2"])),
        r"another order: \['x1', 'x0', 'x2'\]; fit saw \['x0', 'x1', 'x2'\]"),
    "other names on an array model": (lambda d, o: (o.by_array, d.X),
                                      r"Columns missing: \['x0', 'x1', 'x2'\]"),
}


@pytest.mark.parametrize("case", LABELLED)
@pytest.mark.parametrize("entry", ["predict", "explain", "compare", "importance"])
def test_labelled_rows_with_other_names_are_refused(d, named, case, entry, capsys, tmp_path,
                                                    monkeypatch):
    monkeypatch.chdir(tmp_path)
    make, pattern = LABELLED[case]
    model, rows = make(d, named)
    if entry == "importance" and isinstance(rows, pd.Series):
        pytest.skip("importance scores a table")
    row = rows.iloc[:1] if isinstance(rows, pd.DataFrame) else rows
    calls = {
        "predict": lambda: model.predict(rows),
        "explain": lambda: model.explain(row),
        "compare": lambda: model.compare(d.A[1], row),
        "importance": lambda: model.importance(X=rows, y=d.y, **QUIET),
    }
    capsys.readouterr()
    with pytest.raises(ValueError, match=pattern):
        calls[entry]()
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("which", ["text names", "whole-number names", "array names"])
def test_rows_with_the_training_names_or_no_names_predict_as_arrays(d, named, which):
    model, X = {"text names": (d.model, d.X), "whole-number names": (named.by_ints, named.ints),
                "array names": (named.by_array, pd.DataFrame(d.A, columns=["x0", "x1", "x2"]))}[which]
    expected = model.predict(d.A[:5])
    for i in range(5):
        assert model.predict(X.iloc[i]) == expected[i]
        np.testing.assert_array_equal(model.predict(X.iloc[i:i + 1]), [expected[i]])
        # Labels 0, 1, 2 as pandas gives them to rows made without labels are positions.
        assert model.predict(pd.Series(d.A[i])) == expected[i]
    np.testing.assert_array_equal(model.predict(pd.DataFrame(d.A[:5])), expected)


# ---------------------------------------------------------------- other spellings of good values

# Accepted values to spell otherwise, where the declared default has no other spelling (None,
# free text) or is too slow to walk; a callable takes the data fixture.
GOOD = {
    "ZEZAVUvezizaru.__init__": {
        "min_samples_split": [10], "max_depth": [1], "stoppingR2": [0.5], "l1_ratio": [0.5],
        "trunc_list": ["auto", [3, 1]], "truncGlobal": ["auto", True], "psi": ["auto", 0.5],
        "scaling": ["stds", "none"], "NA_method": ["mean"], "n_alphas": [20],
        "n_foldsEN": [4], "EN_tol": ["auto", 0.5, 1], "gamma": ["cv", 0.5],
        "CV": ["none", "standard"], "n_folds": ["auto", 3], "depth_list": ["auto", [0, 1]],
        "verboseCV": [0],
    },
    "ZEZAVUvezizaru.fit": {"catvar": [2, [2]], "y_LB": [-5.0], "y_UB": [5.0]},
    "ZEZAVUvezizaru.predict": {"B": [20]},
    "ZEZAVUvezizaru.print_model": {"coeffs": ["auto", True]},
    "ZEZAVUvezizaru.show_leaf_coefficients": {
        "leaves": ["all", lambda d: [int(i) for i in d.model.leafIDs]]},
    "ZEZAVUvezizaru.explain": {"aim": ["increase"], "mode": ["summary"],
                               "prop_explained": [0.5]},
    "ZEZAVUvezizaru.compare": {"mode": ["summary"], "prop_explained": [0.5]},
    "ZEZAVUvezizaru.importance": {"kind": ["direct", "model_class"], "corr_quantile": [0.5],
                                  "ALE_plot": [[0]]},
    "turbosolve": {"ridge": [True, 0.25]},
    "Lorix.__init__": {"l1_ratio": [0.5], "n_alphas": [20], "cv_n_folds": [4],
                       "tol": [0.25], "verbose": [0]},
    "AdaptiveNetCV.__init__": {"gamma": ["cv", 1], "alphas": [20, [0.5, 0.25]],
                               "cv_n_folds": [4], "max_iter": [50]},
    "AdaLogitCV.__init__": {"l1_ratios_pilot": [[0.5]], "l1_ratios": [[0.5, 0.75]],
                            "gamma": ["cv", 1], "Cs": [4], "cv": [3],
                            "class_weight": ["balanced"], "n_jobs": [1], "max_iter": [100]},
    "FeatureImportance.systemic_importance": {"corr_quantile": [0.5], "tau": [0.5]},
}
# Entry points whose every spelling would redraw a large figure, and arguments without an
# observable effect on the quick calls below.
SKIP = {"ZEZAVUvezizaru.plot_tree"}
# Faster calls of the slow entry points; the walked argument overrides these.
BASE = {
    "ZEZAVUvezizaru.explain": {"mode": "summary"},
    "ZEZAVUvezizaru.compare": {"mode": "summary"},
    "AdaLogitCV.__init__": {"fast": True},
}


def declared_default(c):
    text = c["default"]
    if text is None:
        return None
    return eval(text, {"inf": math.inf})  # the signature's own text, e.g. 'auto' or -1e999


def other_spellings(c, value):
    kinds = c["kinds"]
    if isinstance(value, bool):
        return [("np.bool_", np.bool_(value))]
    if isinstance(value, int) and "integer" in kinds:
        return [("float", float(value)), ("np.int64", np.int64(value)),
                ("np.float64", np.float64(value))]
    if isinstance(value, (int, float)) and "number" in kinds:
        out = [("np.float64", np.float64(value)), ("float", float(value))]
        if float(np.float32(value)) == value:
            out.append(("np.float32", np.float32(value)))
        if float(value).is_integer():
            out.append(("np.int64", np.int64(value)))
        return [(k, v) for k, v in out if type(v) is not type(value)]
    if isinstance(value, str) and c["words"]:
        return [(k, v) for k, v in (("upper", value.upper()), ("title", value.title()))
                if v != value]
    if isinstance(value, list):
        out = [("tuple", tuple(value)), ("array", np.array(value)), ("Index", pd.Index(value)),
               ("Series", pd.Series(value))]
        if value and all(isinstance(v, int) for v in value) and value == list(
                range(value[0], value[0] + len(value))):
            out.append(("range", range(value[0], value[0] + len(value))))
        return out
    return []


def spelling_cases():
    for entry, args in CONTRACTS.items():
        if entry in SKIP:
            continue
        for name, c in args.items():
            if "anything" in c["kinds"] or "table" in c["kinds"]:
                continue
            values = GOOD.get(entry, {}).get(name, [declared_default(c)])
            for k, value in enumerate(values):
                probe = value if not callable(value) else [0]
                for spelling, _ in other_spellings(c, probe):
                    shown = "leaf ids" if callable(value) else repr(value)
                    yield pytest.param(entry, name, k, spelling,
                                       id=f"{entry}:{name}={shown}:{spelling}")


def comparable(result, d, loose=False):
    """What a caller sees of a result, as text that compares NaN equal to NaN; with `loose`,
    an option stored as 1.0 reads as one stored as 1, and a tuple as the list of its items
    (the estimator's text form shows the options as they were given)."""
    if isinstance(result, moltra.ZEZAVUvezizaru):
        text = repr(result)
        if loose:
            text = re.sub(r"=(-?\d+)\.0(?=[,)])", r"=\1", text)
            text = re.sub(r"=\(([^()]*?),?\)", r"=[\1]", text)
        return text + repr(result.predict(d.X).tolist())
    if isinstance(result, moltra.FeatureImportance):
        return comparable(result.direct_importance(), d)
    if isinstance(result, moltra.AdaLogitCV):
        return repr(result.predict_proba(d.A).tolist())
    if hasattr(result, "coef_"):
        return repr((np.asarray(result.coef_).tolist(), float(result.intercept_)))
    if isinstance(result, (pd.DataFrame, pd.Series)):
        return result.to_string()
    if isinstance(result, np.ndarray):
        return repr(result.tolist())
    if isinstance(result, (tuple, list)):
        return repr([comparable(r, d) for r in result])
    if isinstance(result, dict):
        return repr({k: comparable(v, d) for k, v in result.items()})
    return repr(result)


def run_spelled(d, entry, args, capsys, loose=False):
    capsys.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = CALLS[entry](d, {**BASE.get(entry, {}), **args})
    out = capsys.readouterr().out
    out = re.sub(r"\d+(\.\d+)?\s*(ms|s|sec|seconds|min|minutes|µs|h)\b", "<t>", out)
    plt.close("all")
    return comparable(result, d, loose), out


@pytest.mark.parametrize("entry, name, k, spelling", list(spelling_cases()))
def test_other_spellings_of_a_good_value_give_its_result(d, entry, name, k, spelling, capsys,
                                                         tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = CONTRACTS[entry][name]
    value = GOOD.get(entry, {}).get(name, [declared_default(c)])[k]
    if callable(value):
        value = value(d)
    spelled = dict(other_spellings(c, value))[spelling]
    loose = bool({"number", "integers", "numbers"} & set(c["kinds"]))
    assert (run_spelled(d, entry, {name: spelled}, capsys, loose)
            == run_spelled(d, entry, {name: value}, capsys, loose))


def test_every_bound_default_is_the_declared_one():
    bound = moltra.__argument_defaults__
    for entry, args in CONTRACTS.items():
        optional = {n for n, c in args.items() if c["default"] is not None}
        assert set(bound.get(entry, {})) == optional, entry
        for name in optional:
            declared = declared_default(args[name])
            got = bound[entry][name]
            assert type(got) is type(declared) and repr(got) == repr(declared), (entry, name)


@pytest.mark.parametrize("option, spelled, canonical", [
    ("CV", "Standard", "standard"),
    ("model_in_leaves", "LORIX", "lorix"),
    ("model_in_leaves", "RoDeDu", "rodedu"),
    ("scaling", "StdS", "stds"),
    ("n_alphas", 20.0, 20),
    ("EN_tol", np.float32(0.5), 0.5),
])
def test_an_option_set_after_construction_reads_as_its_normalised_value(d, option, spelled,
                                                                        canonical, capsys):
    def fitted(value):
        m = estimator()
        setattr(m, option, value)
        capsys.readouterr()
        m.fit(d.X, d.y)
        m.print_model()
        return m, capsys.readouterr().out

    (a, out_a), (b, out_b) = fitted(spelled), fitted(canonical)
    assert out_a == out_b
    np.testing.assert_array_equal(a.predict(d.X), b.predict(d.X))
    assert getattr(a, option) == canonical


def test_a_word_option_set_after_fit_is_read_normalised_by_the_reports(d, capsys):
    m = estimator(model_in_leaves="rodedu").fit(d.X, d.y)
    capsys.readouterr()
    m.print_model()
    want = capsys.readouterr().out
    m.model_in_leaves, m.scaling = "RODEDU", "RobS"
    m.print_model()
    assert capsys.readouterr().out == want


@pytest.mark.parametrize("value, effective", [(0.5, 0.5), (np.float32(0.5), 0.5), (1, 1.0),
                                              (np.int64(1), 1.0), ("AUTO", "auto")])
def test_every_number_of_the_leaf_tolerance_takes_effect(d, value, effective):
    a = estimator(EN_tol=value).fit(d.X, d.y)
    b = estimator(EN_tol=effective).fit(d.X, d.y)
    np.testing.assert_array_equal(a.predict(d.X), b.predict(d.X))
    assert a.EN_tol == effective and type(a.EN_tol) is type(effective)

# ---------------------------------------------------------------- help() and call errors

def _help(obj):
    import pydoc
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    return "\n".join(line.lstrip(" |") for line in text.splitlines())


@pytest.mark.parametrize("name", ["ZEZAVUvezizaru", "Lorix", "AdaptiveNetCV", "AdaLogitCV"])
def test_help_of_a_class_lists_its_options_once_with_attributes_and_an_example(name):
    import inspect
    cls = getattr(moltra, name)
    doc = _help(cls)
    assert "pybind11" not in doc
    for option in CONTRACTS[f"{name}.__init__"]:
        assert len(re.findall(rf"^{option} : .+, default=", doc, re.M)) == 1, option
    class_doc = inspect.getdoc(cls)
    assert "\nParameters\n----------\n" in class_doc
    assert "\nAttributes\n----------\n" in class_doc
    assert "\nExamples\n--------\n>>> " in class_doc
    assert inspect.getdoc(cls.__init__)
    assert list(inspect.signature(cls).parameters) == list(CONTRACTS[f"{name}.__init__"])


def test_help_of_the_estimator_says_what_it_keeps_and_returns():
    import inspect
    doc = inspect.getdoc(moltra.ZEZAVUvezizaru)
    attributes = doc[doc.index("Attributes\n"):doc.index("Examples\n")]
    for name in ("tree_depth", "leafIDs", "summary", "modelR2", "R2_CV_Avg", "regCV_R2_results",
                 "ProCV_R2_results"):
        assert re.search(rf"^{name}\b", attributes, re.M), name
    rewritten = re.search(r"^max_depth, .*$", attributes, re.M).group(0)
    for option in ("min_samples_split", "depth_list", "n_folds", "scaling", "truncGlobal", "psi"):
        assert option in rewritten
    assert "second fit" in attributes
    for method in ("fit", "predict", "print_model", "show_leaf_coefficients", "plot_tree",
                   "explain", "compare", "importance", "varImpMarg"):
        assert "\nReturns\n-------\n" in inspect.getdoc(getattr(moltra.ZEZAVUvezizaru, method))
    for other in (moltra.turbosolve, moltra.FeatureImportance, moltra.Node):
        assert "pybind11" not in _help(other)
    predict = CONTRACTS["ZEZAVUvezizaru.predict"]
    assert "No out-of-distribution value" in predict["OOD_info"]["meaning"]
    assert "no effect" in predict["B"]["meaning"]


@pytest.mark.parametrize("entry, option, words", [
    ("ZEZAVUvezizaru.__init__", "trunc_list", "clips its predictions"),
    ("ZEZAVUvezizaru.__init__", "CV", "progressive cross-validation: one fold per candidate"),
    ("ZEZAVUvezizaru.__init__", "psi", "F-test p-value"),
    ("ZEZAVUvezizaru.__init__", "seDepth", "within seDepth standard errors"),
    ("ZEZAVUvezizaru.__init__", "MDL_leaves", "description length (the cost"),
    ("ZEZAVUvezizaru.importance", "ALE_plot", "accumulated local effects (ALE:"),
    ("ZEZAVUvezizaru.importance", "kind", "'systemic' also carries each permutation"),
    ("ZEZAVUvezizaru.importance", "kind", "'model_class' replaces each feature"),
])
def test_terms_of_the_options_are_explained(entry, option, words):
    assert words in CONTRACTS[entry][option]["meaning"]


@pytest.mark.parametrize("call, message", [
    (lambda: moltra.ZEZAVUvezizaru(max_dept=2),
     "ZEZAVUvezizaru.__init__() got an unexpected keyword argument 'max_dept'. "
     "Did you mean 'max_depth'?"),
    (lambda: moltra.AdaptiveNetCV(l1ratio=0.5),
     "AdaptiveNetCV.__init__() got an unexpected keyword argument 'l1ratio'. "
     "Did you mean 'l1_ratio'?"),
    (lambda: moltra.Lorix(n_alpha=3),
     "Lorix.__init__() got an unexpected keyword argument 'n_alpha'. Did you mean 'n_alphas'?"),
    (lambda: moltra.turbosolve([[1.0], [2.0]], [1.0, 2.0], SEE=False),
     "turbosolve() got an unexpected keyword argument 'SEE'. Did you mean 'SSE'?"),
    (lambda: moltra.ZEZAVUvezizaru(zzz=1),
     "ZEZAVUvezizaru.__init__() got an unexpected keyword argument 'zzz'"),
    (lambda: moltra.ZEZAVUvezizaru().fit(),
     "ZEZAVUvezizaru.fit() missing 2 required positional arguments: 'X' and 'Y'"),
    (lambda: moltra.ZEZAVUvezizaru(6, min_samples_split=3),
     "ZEZAVUvezizaru.__init__() got multiple values for argument 'min_samples_split'"),
])
def test_call_errors_read_as_python_writes_them(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
