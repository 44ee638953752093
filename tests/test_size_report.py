import numpy as np
import pandas as pd
import pytest

import moltra


@pytest.fixture
def est():
    e = moltra.ZEZAVUvezizaru.__new__(moltra.ZEZAVUvezizaru)
    e.catvar = [2]
    e.tree_depth = 1
    return e


def coef_table(pvalues):
    return pd.DataFrame({"Estimate": 1.0, "Std. Error": 1.0, "t value": 1.0,
                         "P(>|t|)": pvalues, "Significance": ""})


def test_size_words_and_picks(est):
    X = np.column_stack([np.arange(1.0, 11.0), np.full(10, 5.0), np.ones(10), np.arange(10.0)])
    df_out = coef_table([0.0, 0.01, 0.9, 0.01, 0.01])  # intercept, then features 0..3
    x = pd.Series([0.5, 5.0, "red", np.nan])
    sizes, ix, cats, count_j, counter = est._size_reporter(
        0.05, 4, [0, 1, 2, 3], df_out, x, X, feat_ix_in_path=np.array([1]))
    assert sizes[0] == "very small"  # below every training value
    assert sizes[1] == "intermediate"  # equal to a constant column: q = 0.5
    assert sizes[2] == "red" and cats == [2]
    assert np.isnan(sizes[3])
    assert ix == [0, 1, 2, 3] and count_j == 4 and counter == 4


@pytest.mark.parametrize("value,word", [(9.5, "large"), (10.5, "very large"), (1.5, "very small"),
                                        (2.5, "small"), (5.5, "intermediate")])
def test_size_thresholds(est, value, word):
    X = np.arange(1.0, 11.0).reshape(-1, 1)  # 9.5 -> q 0.9 exactly: "large"; 1.5 -> 0.1
    sizes, *_ = est._size_reporter(0.05, 1, [0], coef_table([0.0, 0.01]), pd.Series([value]), X)
    assert sizes == [word]


def test_depth_zero_uses_significance_only(est):
    est.tree_depth = 0
    X = np.arange(10.0).reshape(-1, 2)
    sizes, ix, _, count_j, counter = est._size_reporter(
        0.05, 2, [0, 1], coef_table([0.0, 0.2, 0.01]), pd.Series([1.0, 3.0]), X, [0, 1])
    assert sizes[0] == "No" and ix == [1] and count_j == 2 and counter == 1


@pytest.mark.parametrize("rows,count_line", [(20, None), (21, "[1 more rows...]"),
                                             (25, "[5 more rows...]")])
def test_print_truncated_df(est, capsys, rows, count_line):
    df = pd.DataFrame({"a": range(rows), "b": [x * 0.5 for x in range(rows)]})
    est._print_truncated_df(df)
    out = capsys.readouterr().out
    if count_line is None:
        assert out == df.to_string() + "\n"
    else:
        expected = (df.head(10).to_string() + "\n\n" + count_line + "\n\n"
                    + df.tail(10).to_string(header=False) + "\n")
        assert out == expected
