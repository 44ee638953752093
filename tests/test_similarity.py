import math

import numpy as np
import pandas as pd
import pytest

import moltra

angular = moltra.ZEZAVUvezizaru._angular_similarity
grade = moltra.ZEZAVUvezizaru._sim_final


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 1, 1, 1], [1, 1, 1, 1], 1.0),
        ([1, 1, 1, 1], [0, 0, 0, 0], 0.0),
        ([1, 1, 1, 1], [1, 1, 0, 0], 0.5),
        ([1, 1], [2, 2], 1.0),
        ([1.0, 1.0], [1.0, 0.5], 0.75),
        ([0.75, 0.25], [0.25, 0.75], 0.0),
        ([0.9, 0.1, 0.6], [0.9, 0.1, 0.6], 1.0),
    ],
)
def test_angular_similarity(a, b, expected):
    assert angular(a, b) == pytest.approx(expected, abs=1e-7)
    assert angular(b, a) == pytest.approx(angular(a, b))


def test_angular_similarity_result_type_and_inputs():
    a = np.array([0.2, 0.9, 0.4])
    b = pd.Series([0.3, 0.8, 0.1], index=[5, 6, 7])
    before = a.copy()
    r = angular(a, b)
    assert isinstance(r, np.floating) and 0.0 <= r <= 1.0
    np.testing.assert_array_equal(a, before)
    ac, bc = (a - 0.5) * 2, (b.to_numpy() - 0.5) * 2
    assert r == pytest.approx(1 - math.acos(ac @ bc / (np.linalg.norm(ac) * np.linalg.norm(bc))) / math.pi)


@pytest.mark.parametrize(
    "a, b",
    [([0.5, 0.5, 0.5], [1.0, 0.0, 0.3]), ([], [0.2, 0.9]), ([0.5, 0.5], [0.1, 0.2, 0.3]),
     ([np.nan, 1.0], [0.5, 0.5])],
)
def test_degenerate_pairs(a, b):
    r = angular(a, b)
    assert r == 0.5 and type(r) is float
    assert angular(b, a) == 0.5
    assert angular(a, b, default0=True) == 0.0


def test_not_degenerate_just_off_the_midpoint():
    assert angular([0.5 - 2**-54, 0.5], [0.0, 0.5]) == pytest.approx(1.0)


@pytest.mark.parametrize("a, b", [([1.0, np.nan], [0.2, 0.9]), ([np.inf, 0.0], [0.2, 0.9])])
def test_non_finite_entries_give_nan(a, b):
    assert np.isnan(angular(a, b))


def test_angular_similarity_errors():
    with pytest.raises(ValueError, match="not aligned"):
        angular([1.0, 0.0], [1.0, 0.0, 1.0])
    with pytest.raises(TypeError):
        angular(["a", "b"], [0.1, 0.2])


@pytest.mark.parametrize(
    "perc, text, label",
    [
        (87.4, "▰▰▰▱ (High, 87%)", "High"),
        (87.5, "▰▰▰▱ (High, 88%)", "High"),
        (99, "▰▰▰▰ (Very high, 99%)", "Very high"),
        (95, "▰▰▰▰ (Very high, 95%)", "Very high"),
        (94.6, "▰▰▰▱ (High, 95%)", "High"),
        (94.5, "▰▰▰▱ (High, 94%)", "High"),
        (80, "▰▰▰▱ (High, 80%)", "High"),
        (79.5, "▰▰▱▱ (Moderate, 80%)", "Moderate"),
        (60, "▰▰▱▱ (Moderate, 60%)", "Moderate"),
        (59.5, "▰▱▱▱ (Low, 60%)", "Low"),
        (20, "▰▱▱▱ (Low, 20%)", "Low"),
        (19.5, "▱▱▱▱ (Very low, 20%)", "Very low"),
        (0, "▱▱▱▱ (Very low, 0%)", "Very low"),
        (0.5, "▱▱▱▱ (Very low, 0%)", "Very low"),
        (-0.0, "▱▱▱▱ (Very low, 0%)", "Very low"),
        (-5, "▱▱▱▱ (Very low, 0%)", "Very low"),
        (-math.inf, "▱▱▱▱ (Very low, 0%)", "Very low"),
        (100, "▰▰▰▰ (Very high, 100%)", "Very high"),
        (130, "▰▰▰▰ (Very high, 100%)", "Very high"),
        (math.inf, "▰▰▰▰ (Very high, 100%)", "Very high"),
        (np.float64(62.0), "▰▰▱▱ (Moderate, 62%)", "Moderate"),
    ],
)
def test_sim_final(perc, text, label):
    assert grade(perc) == (text, label)


def test_sim_final_nan():
    with pytest.raises(ValueError):
        grade(float("nan"))
