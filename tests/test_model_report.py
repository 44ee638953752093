import types

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import moltra
from moltra import Node


def make_estimator(colnames, table, catvar=None, encoder=None, **attrs):
    e = moltra.ZEZAVUvezizaru()
    e.colnamesX = list(colnames)
    e.catvar = catvar
    e.df_NAs = None
    e.n_folds = "auto"
    e.df_Leaf_X_train_original_Y_Yhat = table
    if encoder is not None:
        e.fitted_encoder = encoder
    if not hasattr(type(e), "_fill_NAs"):
        # No missing training cells: filling hands the rows back as an array.
        e._fill_NAs = lambda X: np.asarray(X)
    for k, v in attrs.items():
        setattr(e, k, v)
    return e


def training_table(X, y, names, y_hat=None, node_ids=None):
    df = pd.DataFrame(X, columns=names)
    df.insert(0, "Node_ID", 1 if node_ids is None else node_ids)
    df["y"] = y
    df["y_hat"] = y if y_hat is None else y_hat
    return df


def ols_leaf(rng, n, p, zero_slopes):
    X = rng.normal(size=(n, p))
    y = 1.0 + X @ np.arange(1.0, p + 1) + rng.normal(size=n)
    keep = [0] + [j + 1 for j in range(p) if j not in zero_slopes]
    A = np.column_stack([np.ones(n), X])
    betas = np.zeros(p + 1)
    betas[keep] = np.linalg.lstsq(A[:, keep], y, rcond=None)[0]
    sse = float(((y - A @ betas) ** 2).sum())
    return X, y, A[:, keep], betas, keep, sse


@pytest.mark.parametrize("n,p,zero_slopes", [(30, 3, ()), (20, 3, (1,)), (12, 4, (0, 2)),
                                              (8, 2, (0, 1))])
def test_statistics_match_ols(rng, n, p, zero_slopes):
    X, y, A_kept, betas, keep, sse = ols_leaf(rng, n, p, zero_slopes)
    e = make_estimator([f"x{j}" for j in range(p)], None, max_depth=1)
    node = Node(n=n, SSE=sse, keepEN=False)
    names = list(e.colnamesX)
    df_out, idx, ncat, names_nz, df_nz = e._make_coef_summary_table(
        np.arange(p), X, names, betas, node, 2, print_table=False)
    ref = sm.OLS(y, A_kept).fit()
    assert names[0] == "[Intercept]" and len(names) == p + 1
    assert list(df_out.columns) == ["Estimate", "Std. Error", "t value", "P(>|t|)",
                                    "Significance"]
    np.testing.assert_allclose(df_out["Estimate"], betas)
    np.testing.assert_allclose(df_out["Std. Error"].iloc[keep], ref.bse, rtol=1e-8)
    np.testing.assert_allclose(df_out["t value"].iloc[keep], ref.tvalues, rtol=1e-8)
    np.testing.assert_allclose(df_out["P(>|t|)"].iloc[keep], ref.pvalues, rtol=1e-6)
    dropped = [j + 1 for j in zero_slopes]
    assert np.isinf(df_out["Std. Error"].iloc[dropped]).all()
    assert (df_out["t value"].iloc[dropped] == 0).all()
    assert (df_out["P(>|t|)"].iloc[dropped] == 1.0).all()
    assert list(idx) == list(range(p + 1)) and ncat == 0
    expected_names = [("(%s)" % nm if pv > 0.5 else nm) for nm, pv in
                      zip(["[Intercept]"] + e.colnamesX, df_out["P(>|t|)"])]
    assert names_nz == [expected_names[k] for k in keep]
    assert list(df_nz.index) == names_nz
    np.testing.assert_allclose(df_nz["Std. Error"], np.round(ref.bse, 2))


def test_too_few_rows_keeps_estimates(capsys):
    e = make_estimator(["a", "b", "c"], None, max_depth=0)
    node = Node(n=2, SSE=0.0, keepEN=True)
    betas = np.array([1.234, 0.0, 2.5, -0.75])
    result = e._make_coef_summary_table(np.arange(3), np.ones((2, 3)), ["a", "b", "c"], betas,
                                        node, 1)
    assert len(result) == 5
    df_out, idx, ncat, names_nz, df_nz = result
    np.testing.assert_array_equal(df_out["Estimate"], betas)
    assert df_out[["Std. Error", "t value", "P(>|t|)"]].isna().all().all()
    assert names_nz == ["[Intercept]", "b", "c"]
    np.testing.assert_array_equal(df_nz["Estimate"], [1.2, 2.5, -0.8])
    assert capsys.readouterr().out == (
        "Note: as n ≤ p_nonzero, only (nonzero) beta estimates are provided\n"
        "   Estimate\n0       1.2\n1       2.5\n2      -0.8\n")


def test_categorical_count_and_notes(rng, capsys):
    X, y, _, betas, keep, sse = ols_leaf(rng, 25, 3, (1,))
    e = make_estimator(["a", "b", "c", "d", "e", "f"], None, catvar=[5, 1], max_depth=0,
                       model_in_leaves="adaptive")
    node = Node(n=25, SSE=sse, keepEN=True)
    _, idx, ncat, _, _ = e._make_coef_summary_table(np.array([0, 2, 5]), X, list(e.colnamesX),
                                                    betas, node, 2)
    out = capsys.readouterr().out.splitlines()
    assert list(idx) == [0, 1, 3, 6] and ncat == 1
    assert out[0] == "Estimated nonzero Adaptive Net coefficients:"
    assert out[-5:] == [
        "*Note 2: p-values above not adjusted for variable selection or multiplicity.",
        "**Estimate for categorical variable f corresponds to its encoded values.",
        "A positive coefficient implies the factor's influence is consistent with its effect in "
        "isolation; a negative sign indicates a reversal once other factors are accounted for.",
        "--- P(>|t|) significance codes ---",
        "[0-0.001): '***', [0.001-0.01): '**', [0.01-0.05): '*', [0.05-0.1): '.', else: ' '. "
        ">0.5: (name)"]
    assert "*Note 1: Estimates are only approximately Gaussian in Adaptive Net regression." in out


def test_singular_factor_falls_back_to_ridge():
    # Two identical columns make R singular: the ridged normal equations answer instead.
    X = np.column_stack([np.arange(6.0), np.arange(6.0)])
    e = make_estimator(["a", "b"], None, max_depth=0)
    node = Node(n=6, SSE=1.0, keepEN=False)
    df_out, *_ = e._make_coef_summary_table(np.arange(2), X, ["a", "b"],
                                            np.array([1.0, 0.5, 0.5]), node, 2, False)
    assert len(df_out) == 3


def leaf(node_id, n, ybar, betas, **kw):
    return Node(node_id=node_id, n=n, ybar=ybar, betas=np.asarray(betas, dtype=float), **kw)


def test_print_model_tree_exact(capsys):
    colour = ["red", "blue", "green", "pink", "gold", "red"]
    enc = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 1.0])
    X = pd.DataFrame({"size": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "colour": colour})
    table = training_table(X.values, np.arange(6.0), ["size", "colour"])
    table["size"] = table["size"].astype(float)
    encoder = types.SimpleNamespace(
        transform=lambda df: pd.DataFrame({"size": df["size"].astype(float), "colour": enc}))
    e = make_estimator(["size", "colour"], table, catvar=[1], encoder=encoder, max_depth=2)
    e.root = Node(
        node_id=1, split_type=3, feature_index=0, threshold=3.14159,
        left=Node(node_id=2, split_type=2, feature_index=1, threshold=3.5,
                  left=leaf(3, 4, 1.2345, [1.0, 0.123456]),
                  right=leaf(4, 2, 5.0, [5.0, 0.0, 1.0])),
        right=Node(node_id=5, split_type=1, feature_index=0, threshold=12321,
                   left=leaf(6, 3, -0.5, [0.1, 0.2, 0.3]), right=leaf(7, 1, 7.777, [7.0])))
    e.print_model()
    assert capsys.readouterr().out == (
        "Is size ≤* 3.14 ?\n"
        "     if True, go left: Is colour not in {'pink', 'gold'} ?\n"
        "         if True, go left: [Leaf] n = 4 , LM coefficients:  [1.   0.12]\n"
        "         if False, go right: [Leaf] n = 2 , Avg = 5.0\n"
        "     if False, go right: Is size = NA ?\n"
        "         if True, go left: [Leaf] n = 3 , Avg = -0.5\n"
        "         if False, go right: [Leaf] n = 1 , LM coefficients:  [7.]\n")
    e.print_model(tree=e.root.left, indent="  ", coeffs=False, rnd=3)
    assert capsys.readouterr().out == (
        "Is colour not in {'pink', 'gold'} ?\n"
        "   if True, go left: [Leaf] n = 4 , Avg = 1.234\n"
        "   if False, go right: [Leaf] n = 2 , Avg = 5.0\n")


def test_print_model_depth1_categorical_left_side(capsys):
    X = np.array([[0.0, "a"], [1.0, "b"], [2.0, "c"], [3.0, "a"]], dtype=object)
    table = training_table(X, [1.0, 2.0, 3.0, 4.0], ["u", "v"])
    enc = np.array([0.1, 0.5, 0.9, 0.1])
    encoder = types.SimpleNamespace(
        transform=lambda df: pd.DataFrame({"u": df["u"].astype(float), "v": enc}))
    e = make_estimator(["u", "v"], table, catvar=[1], encoder=encoder, max_depth=1)
    e.root = Node(node_id=1, split_type=2, feature_index=1, threshold=0.3,
                  left=leaf(2, 2, 2.5, [2.5, 1.0]), right=leaf(3, 2, 2.5, [2.5, 0.0, 1.0]))
    e.print_model(coeffs=True)
    assert capsys.readouterr().out == (
        "Does v = 'a' ?\n"
        "     if True, go left: [Leaf] n = 2 , LM coefficients:  [2.5 1. ]\n"
        "     if False, go right: [Leaf] n = 2 , LM coefficients:  [2.5 0.  1. ]\n")


@pytest.fixture
def depth0(rng):
    n = 12
    X = np.column_stack([np.linspace(0.0, 11.0, n), np.tile([0.0, 1.0, 2.0], 4)])
    y = 2.0 + 0.5 * X[:, 0] + np.array([0.3, -0.2, 0.1, -0.4, 0.2, 0.0,
                                        0.1, -0.1, 0.3, -0.3, 0.2, -0.2])
    A = np.column_stack([np.ones(n), X[:, 0]])
    b = np.linalg.lstsq(A, y, rcond=None)[0]
    betas = np.array([b[0], b[1], 0.0])
    sse = float(((y - A @ b) ** 2).sum())
    e = make_estimator(["t", "k"], training_table(X, y, ["t", "k"]), max_depth=0,
                       scaling="none", root_nc_ix=np.array([0, 1]), betas_LM=betas,
                       betas_LM_orig=betas, SSE_LM=sse)
    e.root = Node(node_id=1, n=n, SSE=sse, keepEN=False, ybar=y.mean(), betas=betas)
    return e


def test_print_model_depth0_exact(depth0, capsys):
    depth0.print_model(tree=Node(node_id=9))  # ignored at depth 0
    assert capsys.readouterr().out == (
        "Estimated linear model coefficients (OLS):\n"
        "             Estimate  Std. Error  t value       P(>|t|) Significance\n"
        "[Intercept]      2.04        0.13    15.16  3.153473e-08          ***\n"
        "t                0.49        0.02    23.81  3.876256e-10          ***\n"
        "*Note: p-values above not adjusted for variable selection or multiplicity.\n"
        "--- P(>|t|) significance codes ---\n"
        "[0-0.001): '***', [0.001-0.01): '**', [0.01-0.05): '*', [0.05-0.1): '.', else: ' '. "
        ">0.5: (name)\n"
        "\n"
        "--- Terminal node metrics ---\n"
        "RMSE: 0.23. Adj. R²: 0.98. F-stat: 567.0, p-value: 3.876e-10.\n")


def test_print_model_depth0_constant_and_undefined(depth0, capsys):
    depth0.root_nc_ix = np.array([], dtype=int)
    depth0.betas_LM = np.zeros(3)
    depth0.print_model(rnd=1)
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["⚠️ Careful: All columns have constant values. Fitting just a constant.",
                       "Predicted constant: 4.8"]
    assert out[2:4] == ["", "--- Terminal node metrics ---"]
    assert out[4].startswith("RMSE: 0.2. Adj. R²: ") and out[4].endswith(
        ". F-stat: 0, p-value: 1.")
    # Two rows and one slope leave no degree of freedom for the F-test.
    table = depth0.df_Leaf_X_train_original_Y_Yhat.iloc[:2]
    depth0.df_Leaf_X_train_original_Y_Yhat = table
    depth0.root_nc_ix = np.array([0])
    depth0.betas_LM = depth0.betas_LM_orig = np.array([2.0, 0.5, 0.0])
    depth0.SSE_LM = 0.0
    depth0.root.n = 2
    depth0.print_model()
    out = capsys.readouterr().out.splitlines()
    assert out[-4:] == ["Undefined Adj. R² and F-stat (n - true p - 1 ≤ 0)", "",
                        "--- Terminal node metrics ---",
                        "RMSE: 0.0. Adj. R²: Undefined. F-stat: Undefined."]


def test_show_leaf_coefficients(rng, capsys):
    X, y, _, betas, _, sse = ols_leaf(rng, 15, 2, ())
    tables = {"c": pd.DataFrame({"Original Value": ["q", "r"], "Encoded Value": [0.9, 0.1]})}
    e = make_estimator(["a", "c"], None, catvar=[1], max_depth=1, scaling="robs",
                       encoder=types.SimpleNamespace(encoding_tables=tables))
    model = leaf(3, 15, y.mean(), betas * 10, betas_orig=betas, nc_ix=np.array([0, 1]),
                 X_node=X, SSE=sse, keepEN=False)
    constant = leaf(2, 4, 1.23456, [1.23456], nc_ix=np.array([], dtype=int))
    e.root = Node(node_id=1, split_type=2, feature_index=0, threshold=0.0, left=constant,
                  right=model)
    e.leafIDs = [2, 3]
    e.show_leaf_coefficients(leaves=[3, 1, 2, 3])
    out = capsys.readouterr().out
    e.show_leaf_coefficients()
    assert capsys.readouterr().out == out
    lines = out.splitlines()
    assert lines[:5] == [
        "", "Terminal Node ID: 2",
        "All columns have constant values. Fitting just a constant (average response in leaf).",
        "Predicted constant: 1.23", ""]
    assert lines[5:8] == ["Terminal Node ID: 3", "Showing destandardized regression coefficients",
                          "Estimated linear model coefficients (OLS):"]
    assert "**Estimate for categorical variable c corresponds to its encoded values." in lines
    table = pd.DataFrame({"Original Value": ["r", "q"], "Encoded Value": [0.1, 0.9]})
    assert lines[-5:] == ["", "Target encoding for categorical variable: c"] + \
        table.to_string(index=False).splitlines()
    e.show_leaf_coefficients(leaves=3, enc_table=False)
    out3 = capsys.readouterr().out
    assert "Target encoding" not in out3 and "Terminal Node ID: 3" in out3
    e.show_leaf_coefficients(leaves=1)
    assert capsys.readouterr().out == ""
    # An identifier that no node bears is refused, naming the terminal nodes there are.
    with pytest.raises(ValueError, match=r"^No node of this model has the identifier 99; its "
                                         r"terminal nodes are \[2, 3\]\.$"):
        e.show_leaf_coefficients(leaves=[2, 99])
    assert capsys.readouterr().out == ""


def test_get_X_encoded_shapes():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    e = make_estimator(["a", "b"], training_table(X, [0.0, 1.0], ["a", "b"]))
    X_enc, copy = e._get_X_encoded()
    np.testing.assert_array_equal(X_enc, X)
    assert list(copy.columns) == ["a", "b"]
    row = pd.Series([5.0, 6.0], index=["a", "b"])
    _, x, x2, _ = e._get_X_encoded(row, np.array([7.0, 8.0]))
    assert isinstance(x, np.ndarray) and list(x) == [5.0, 6.0] and list(x2) == [7.0, 8.0]
    assert len(e._get_X_encoded(None, row)) == 2
