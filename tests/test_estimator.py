import copy
import inspect
import pickle
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from moltra import VIDEZ, Node, ZEZAVUvezizaru

DEFAULT_REPR = (
    "ZEZAVUvezizaru(min_samples_split=6, max_depth=None, stoppingR2=0.95, "
    "model_in_leaves='lorix', l1_ratio=0.99, relax=True, min_samples_trunc=20, "
    "trunc_list='auto', truncGlobal=False, psi=1, scaling='robs', NA_method='median', "
    "n_alphas=50, n_foldsEN=5, seEN=1, EN_tol='auto', MDL_leaves=True, gamma='cv', "
    "CV='pro', n_folds='auto', seDepth=0.5, depth_list='auto', TS=False, verboseCV=1)"
)

OPTIONS = [
    "min_samples_split", "max_depth", "stoppingR2", "model_in_leaves", "l1_ratio", "relax",
    "min_samples_trunc", "trunc_list", "truncGlobal", "psi", "scaling", "NA_method",
    "n_alphas", "n_foldsEN", "seEN", "EN_tol", "MDL_leaves", "gamma", "CV", "n_folds",
    "seDepth", "depth_list", "TS", "verboseCV",
]


@pytest.fixture
def est():
    return ZEZAVUvezizaru()


# --- construction and state -------------------------------------------------------------


def test_signature_lists_the_options_in_order():
    params = list(inspect.signature(ZEZAVUvezizaru.__init__).parameters)
    assert params == ["self"] + OPTIONS
    assert inspect.signature(ZEZAVUvezizaru.__init__).parameters["l1_ratio"].default == 0.99


def test_default_repr(est):
    assert repr(est) == DEFAULT_REPR


def test_customised_repr_shows_stored_values():
    est = ZEZAVUvezizaru(3, 2, model_in_leaves="AdaNet", trunc_list=[3, 1], truncGlobal=True,
                         psi=0.05, CV="None", EN_tol=1e-4, depth_list=[1, 2], TS=True)
    assert repr(est) == (
        "ZEZAVUvezizaru(min_samples_split=3, max_depth=2, stoppingR2=0.95, "
        "model_in_leaves='adanet', l1_ratio=0.99, relax=True, min_samples_trunc=20, "
        "trunc_list=[3, 1], truncGlobal=True, psi=0.05, scaling='robs', NA_method='median', "
        "n_alphas=50, n_foldsEN=5, seEN=1, EN_tol=0.0001, MDL_leaves=True, gamma='cv', "
        "CV='none', n_folds='auto', seDepth=0.5, depth_list=[1, 2], TS=True, verboseCV=1)"
    )
    # The text follows later changes of the attributes, e.g. by training.
    est.max_depth = 4
    est.scaling = "stds"
    assert "max_depth=4," in repr(est) and "scaling='stds'," in repr(est)


def test_words_are_lower_cased_but_na_method_is_kept():
    est = ZEZAVUvezizaru(scaling="RobS", CV="Standard", model_in_leaves="LORIX", NA_method="Mean")
    assert (est.scaling, est.CV, est.model_in_leaves, est.NA_method) == (
        "robs", "standard", "lorix", "Mean")


@pytest.mark.parametrize("option", ["scaling", "CV", "model_in_leaves"])
def test_word_options_that_are_not_text_are_stored_and_refused_by_fit(option):
    est = ZEZAVUvezizaru(**{option: 1})
    assert getattr(est, option) == 1
    X = np.arange(40.0).reshape(20, 2)
    with pytest.raises(TypeError, match=rf"^{option} must be"):
        est.fit(X, X[:, 0])


@pytest.mark.parametrize(
    "kwargs, attr, expected",
    [
        ({}, "truncGlobal", False),
        ({"truncGlobal": True}, "truncGlobal", True),
        ({}, "psi", 1),
        ({"psi": 0.05}, "psi", 0.05),
        ({"trunc_list": 2}, "trunc_list", 2),
        ({"trunc_list": np.float64(1.5)}, "trunc_list", np.float64(1.5)),
        ({"trunc_list": np.int64(2)}, "trunc_list", np.int64(2)),
        ({"trunc_list": "auto"}, "trunc_list", "auto"),
    ],
)
def test_option_normalisation(kwargs, attr, expected):
    value = getattr(ZEZAVUvezizaru(**kwargs), attr)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("given", [[3, 1], np.array([3.0, 1.0])])
def test_trunc_list_is_copied(given):
    est = ZEZAVUvezizaru(trunc_list=given)
    assert est.trunc_list is not given
    assert list(est.trunc_list) == [3, 1]
    given[0] = 99
    assert list(est.trunc_list) == [3, 1]


def test_trunc_list_without_copy_is_stored_as_given():
    # A tuple cannot change under the estimator, so it needs no copy.
    assert ZEZAVUvezizaru(trunc_list=(3, 1)).trunc_list == (3, 1)


def test_fixed_attributes(est):
    state = vars(est)
    assert list(state)[: len(OPTIONS)] == OPTIONS
    fixed = {k: state[k] for k in list(state)[len(OPTIONS):]}
    wrapper = fixed.pop("ale_wrapper")
    assert fixed == {
        "seed": 123, "root": None, "YLB_root": None, "YUB_root": None, "colnamesX": None,
        "nameY": None, "stat_vals": None, "catvar": None, "summary": {}, "trunc": 3,
        "R2_CV_Avg": None, "__version__": "3.1.3",
    }
    assert isinstance(wrapper, ZEZAVUvezizaru._ZezavUvezizaruWrapper)
    assert wrapper.outer_videz_instance is est
    assert ZEZAVUvezizaru().summary is not est.summary


def test_wrapper_class_is_nested():
    cls = ZEZAVUvezizaru._ZezavUvezizaruWrapper
    assert cls.__qualname__ == "ZEZAVUvezizaru._ZezavUvezizaruWrapper"
    assert cls.__module__ == "moltra" and type(cls) is type


def test_wrapper_predict_delegates_to_batch_predictor(est):
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    calls = []

    def fake_predict2(X, truncation=True):
        calls.append((X, truncation))
        return np.array([7.0, 8.0])

    est._predict2 = fake_predict2
    out = est.ale_wrapper.predict(frame)
    np.testing.assert_array_equal(out, [7.0, 8.0])
    assert calls[0][0] is frame and calls[0][1] is True


def test_pickle_round_trip_keeps_state_and_tree():
    est = ZEZAVUvezizaru(max_depth=2, trunc_list=[3, 1])
    leaf = Node(betas=np.array([1.0, 2.0]), ybar=1.5, node_id=2)
    est.root = Node(split_type=2, feature_index=0, threshold=0.5, left=leaf,
                    right=Node(ybar=0.0, betas=np.array([0.0]), node_id=3))
    back = pickle.loads(pickle.dumps(est))
    assert type(back) is ZEZAVUvezizaru and repr(back) == repr(est)
    assert back.ale_wrapper.outer_videz_instance is back
    np.testing.assert_array_equal(back.root.left.betas, [1.0, 2.0])
    assert back.root.right.node_id == 3 and back.root.threshold == 0.5
    assert copy.deepcopy(est).root.left.ybar == 1.5


# --- the deprecated alias ---------------------------------------------------------------


def test_videz_warns_and_initialises_as_the_estimator():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        alias = VIDEZ(3, max_depth=3, CV="None")
    assert len(caught) == 1 and caught[0].category is FutureWarning
    assert str(caught[0].message) == (
        "VIDEZ is deprecated and it will be discontinued in version 4.0.0; "
        "use ZEZAVUvezizaru instead.")
    assert isinstance(alias, ZEZAVUvezizaru) and type(alias) is VIDEZ
    plain = ZEZAVUvezizaru(3, max_depth=3, CV="None")
    a, b = vars(alias), vars(plain)
    assert a.keys() == b.keys()
    assert all(a[k] == b[k] for k in a if k != "ale_wrapper")
    assert repr(alias) == "VIDEZ" + repr(plain)[len("ZEZAVUvezizaru"):]


def _make_alias():
    return VIDEZ()


def test_videz_warning_points_at_the_constructing_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        line = sys._getframe().f_lineno + 2
        for _ in range(3):
            VIDEZ()
        _make_alias()
        _make_alias()
    assert [(w.filename, w.lineno) for w in caught] == [
        (__file__, line), (__file__, _make_alias.__code__.co_firstlineno + 1)]


def test_videz_rejects_what_the_estimator_rejects():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError):
            VIDEZ(colour=1)


# --- shared helpers ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "y, y_hat, expected",
    [
        (np.array([1, 2, 3]), np.array([1, 2, 5]), 4.0),
        (pd.Series([1.0, 2.0, 3.0]), 2.0, 2.0),
        (np.array([1.0, 2.0, 3.0]), pd.Series([0.0, 0.0, 0.0], index=[5, 6, 7]), 14.0),
        (np.array([], dtype=float), np.array([], dtype=float), 0.0),
    ],
)
def test_sse(est, y, y_hat, expected):
    assert est._SSE(y, y_hat) == pytest.approx(expected)


def test_sse_of_mean_is_total_sum_of_squares(est, rng):
    y = rng.normal(size=50)
    assert est._SSE(y, y.mean()) == pytest.approx(((y - y.mean()) ** 2).sum())


def test_sse_mismatched_lengths(est):
    with pytest.raises(ValueError, match="could not be broadcast"):
        est._SSE(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0]))


@pytest.mark.parametrize(
    "names, expected",
    [
        (pd.Index(["a", "b"]), ["a", "b"]),
        (pd.Series(["u", "v"], index=[10, 11]), ["u", "v"]),
        (["x0", "x1", "x2"], ["x0", "x1", "x2"]),
        ([], []),
    ],
)
def test_get_names(est, names, expected):
    out = est._get_names(names)
    assert type(out) is list and out == expected
    assert out is not names and est._get_names(names) is not out


@pytest.mark.parametrize(
    "secs, rnd, expected",
    [
        (0.5, 2, "0.5 seconds."),
        (1.004, 2, "1 second."),
        (5, 2, "5 seconds."),
        (5.0, 2, "5.0 seconds."),
        (12.345678, 2, "12.35 seconds."),
        (59.996, 2, "1 minute."),
        (90, 2, "1.5 minutes."),
        (3600, 2, "1 hour."),
        (3599.999, 2, "1 hour."),
        (7200, 2, "2.0 hours."),
        (125.4, None, "2 minutes."),
        (0.4, None, "0 seconds."),
        (9000, None, "2 hours."),
    ],
)
def test_get_smart_time(est, secs, rnd, expected):
    assert est._get_smart_time(secs, rnd) == expected


def test_get_smart_time_default_rnd(est):
    assert est._get_smart_time(0.123) == "0.12 seconds."


@pytest.mark.parametrize(
    "number, digits, expected",
    [
        (123.456, 3, 123.5),
        (0.000123456, 3, 0.0001235),
        (-987.6543, 3, -987.7),
        (0, 3, 0),
        (0.04567, 1, 0.046),
        (123456.0, 3, 123500.0),
        (12345, 1, 12000),
    ],
)
def test_precision_round(est, number, digits, expected):
    out = est._precision_round(number, digits)
    assert out == expected and type(out) is type(number)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_precision_round_non_finite_is_unchanged(est, value):
    out = est._precision_round(value)
    assert out is value or (np.isnan(out) and np.isnan(value))


def test_precision_round_keeps_numpy_type(est):
    out = est._precision_round(np.float64(0.012345))
    assert isinstance(out, np.float64) and out == 0.01234


# --- leaf statistics --------------------------------------------------------------------


@pytest.mark.parametrize(
    "y, expected",
    [
        ([5.0, 5.0, 5.0], (0.0, 0.0, 5.0, 5.0)),
        ([7.0], (0.0, 0.0, 7.0, 7.0)),
        ([1.0, 2.0, 3.0, 3.0], (np.std([1, 2, 3, 3]),) * 2 + (1.0, 3.0)),
        ([1.0, 2.0, 3.0, 4.0], (np.sqrt(0.5), np.sqrt(0.5), 1.0, 4.0)),
        ([4.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0, 3.0],
         (np.std([1, 1, 1, 1, 1, 2, 3, 4], ddof=1),) * 2 + (1.0, 4.0)),
        ([10.0, 1.0, 2.0, 3.0, 20.0, 30.0],
         (np.std([1, 2, 3], ddof=1), np.std([10, 20, 30], ddof=1), 1.0, 30.0)),
        # odd count: the median itself joins the high part
        ([1.0, 2.0, 4.0, 8.0, 16.0],
         (np.std([1, 2], ddof=1), np.std([4, 8, 16], ddof=1), 1.0, 16.0)),
    ],
)
def test_leaf_sigmas(est, y, expected):
    out = est._get_leaf_sigmas(np.array(y))
    assert type(out) is tuple and len(out) == 4
    np.testing.assert_allclose(out, expected, rtol=1e-12)


def test_leaf_sigmas_empty_fails(est):
    with pytest.raises(ValueError, match="zero-size array"):
        est._get_leaf_sigmas(np.array([]))


NAN = np.nan


@pytest.mark.parametrize(
    "X, expected",
    [
        ([[1.0, 2.0, 3.0]], [0, 1, 2]),
        ([[1, 2, 3], [1, 5, 3]], [1]),
        ([[1.0, 2.0], [1.0, 2.0], [1.0, 2.0]], []),
        ([[NAN, 1.0], [NAN, 1.0]], [0]),
        ([[1.0, 1.0], [1.0, 1.0], [1.0, NAN]], [1]),
        (np.empty((0, 3)), [0, 1, 2]),
    ],
)
def test_non_constant_cols(est, X, expected):
    out = est._non_constant_cols(np.array(X))
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)


def test_non_constant_cols_of_text_and_frame(est):
    frame = pd.DataFrame({"a": ["x", "x"], "b": [1.0, 2.0], "c": ["u", "v"]})
    np.testing.assert_array_equal(est._non_constant_cols(frame), [1, 2])
    np.testing.assert_array_equal(est._non_constant_cols(frame.values), [1, 2])


def test_non_constant_cols_needs_two_dimensions(est):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        est._non_constant_cols(np.array([1.0, 2.0]))


@pytest.fixture
def named_est():
    est = ZEZAVUvezizaru()
    est.colnamesX = ["a", "b", "c"]
    return est


def test_topcorfeat_matches_pearson(named_est, rng):
    X = rng.normal(size=(40, 3))
    y = 0.2 * X[:, 0] - 1.5 * X[:, 1] + 0.1 * rng.normal(size=40)
    ds = np.column_stack([X, y])
    name, cor = named_est._get_topcorfeat(ds)
    assert name == "b" and cor < 0
    assert cor == pytest.approx(np.corrcoef(ds, rowvar=False)[-1, 1], abs=1e-12)


def test_topcorfeat_of_constant_features_is_zero(named_est):
    ds = np.array([[1.0, 2.0, 3.0, 0.5], [1.0, 2.0, 3.0, 1.5], [1.0, 2.0, 3.0, 9.0]])
    name, cor = named_est._get_topcorfeat(ds)
    assert name in named_est.colnamesX and cor == 0.0


@pytest.mark.parametrize(
    "ds",
    [
        np.array([[1.0, 2.0, 3.0, 4.0]]),  # one row
        np.array([[1.0, 2.0, 3.0, 4.0], [2.0, 1.0, 0.0, 4.0]]),  # constant target
        np.array([[0.1, 2.0, 3.0, 1.0]] * 7 + [[0.1, 5.0, 3.0, 2.0]]),  # inexact means
    ],
)
def test_topcorfeat_undefined_correlations(named_est, ds):
    name, cor = named_est._get_topcorfeat(ds)
    if ds.shape[0] == 8:
        assert name == "b" and cor == pytest.approx(1.0)
    else:
        assert cor == 0.0


def test_topcorfeat_reads_index_names(rng):
    est = ZEZAVUvezizaru()
    est.colnamesX = pd.Index(["p", "q"])
    ds = np.column_stack([rng.normal(size=10), np.arange(10.0), np.arange(10.0)])
    assert est._get_topcorfeat(ds) == ("q", pytest.approx(1.0))
