import numpy as np
import pytest

import moltra


@pytest.fixture(scope="module")
def est():
    return moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)


@pytest.mark.parametrize(
    "x,expected",
    [
        (0.000123, "1.23e-04"), (-0.000123, "-1.23e-04"), (0.001, "0.00"), (-0.004, "-0.00"),
        (0.5, "0.50"), (5, "5.00"), (42, "42.00"), (12.3456, "12.35"), (99.999, "100.00"),
        (100, "100"), (-234.7, "-235"), (150.5, "150"), (151.5, "152"), (999.5, "1000"),
        (1000, "1.0K"), (1234.5, "1.2K"), (-15000, "-15.0K"), (999999, "1000.0K"),
        (2500000, "2.5M"), (12345678, "12.3M"), (1000000000, "1.0B"),
        (1234567890123, "1234.6B"), (0, "0"), (0.0, "0"), (-0.0, "0"),
        (float("nan"), "nan"), (-np.nan, "nan"), (float("inf"), "infB"), (-np.inf, "-infB"),
        (np.float32(0.5), "0.50"), (np.int64(7), "7.00"),
        (True, "True"), (False, "False"), (np.bool_(True), "True"), (None, "None"),
        ("text", "text"),
    ],
)
def test_smart_round_str(est, x, expected):
    assert est._smart_round_str(x) == expected


@pytest.mark.parametrize(
    "x,kwargs,expected",
    [
        (1234.5, {"use_compact": False}, "1234"),
        (-15000, {"use_compact": False}, "-15000"),
        (2500000, {"use_compact": False}, "2.50e+06"),
        (12345678, {"use_compact": False}, "1.23e+07"),
        (float("inf"), {"use_compact": False}, "inf"),
        (12.3456, {"decimal_places": 1}, "12.3"),
        (5, {"decimal_places": 1}, "5.0"),
    ],
)
def test_smart_round_str_options(est, x, kwargs, expected):
    assert est._smart_round_str(x, **kwargs) == expected


@pytest.mark.parametrize(
    "r2,badge",
    [
        (0.95, "\U0001F3C6"), (0.9499, "\u2B50"), (0.8, "\u2B50"), (0.67, "\U0001F44D"),
        (0.6666, "\u2139\uFE0F"), (0.1, "\u26A0\uFE0F"), (0.0, "\U0001F6A8"),
        (-0.0001, "\U0001F6A8\u2757"), (float("nan"), "\U0001F6A8\u2757"),
    ],
)
def test_r2_badge(est, r2, badge):
    assert est._get_r2_emoji(r2) == badge
