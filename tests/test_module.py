import inspect
import subprocess
import sys
import textwrap

import pytest
import sklearn
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

import moltra

IMPORTED_NAMES = [
    "sys", "np", "pd", "scipy", "st", "ttest_rel", "interpolate", "sparse", "mpatches",
    "FuncFormatter", "ScalarFormatter", "plt", "mpimg", "mpl", "ScalarMappable", "colors",
    "train_test_split", "KFold", "TimeSeriesSplit", "ConvergenceWarning", "RobustScaler",
    "StandardScaler", "MinMaxScaler", "TargetEncoder", "BaseEstimator", "RegressorMixin",
    "ClassifierMixin", "check_X_y", "check_array", "check_is_fitted", "ECDF", "adfuller", "kpss",
    "List", "Dict", "shap", "ale", "simplefilter", "pydot", "shutil", "time", "datetime",
    "logging", "inspect", "warnings", "numbers", "set_config", "celer_path", "enet_path",
    "RidgeCV", "LogisticRegression", "LogisticRegressionCV", "CelerNetCV", "ScikitNetCV",
]
CREATED = [
    "TargetEncoderWrapper", "FeatureImportance", "AdaLogitCV", "turbosolve", "AdaptiveNetCV",
    "Lorix", "Node", "ZEZAVUvezizaru", "VIDEZ",
]


def test_namespace_in_order():
    names = [k for k in vars(moltra) if not (k.startswith("__") and k.endswith("__"))]
    assert names == IMPORTED_NAMES + CREATED
    assert moltra.__doc__ is None
    assert not hasattr(moltra, "__version__")
    assert not hasattr(moltra, "__all__")
    assert "__builtins__" in vars(moltra)


def test_aliases_point_at_the_two_elastic_nets():
    import celer
    from sklearn import linear_model

    assert moltra.CelerNetCV is celer.ElasticNetCV
    assert moltra.ScikitNetCV is linear_model.ElasticNetCV
    assert moltra.scipy.linalg.lstsq is not None


def test_class_tree():
    for name in ["TargetEncoderWrapper", "FeatureImportance", "Lorix", "Node", "ZEZAVUvezizaru"]:
        cls = getattr(moltra, name)
        assert type(cls) is type
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "moltra"
    assert moltra.AdaLogitCV.__bases__ == (ClassifierMixin, BaseEstimator)
    assert moltra.AdaptiveNetCV.__bases__ == (RegressorMixin, BaseEstimator)
    assert moltra.VIDEZ.__bases__ == (moltra.ZEZAVUvezizaru,)
    assert inspect.isroutine(moltra.turbosolve)


def test_assume_finite_is_switched_on():
    assert sklearn.get_config()["assume_finite"] is True


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)


def test_missing_dependency_raises_original_error():
    res = run_python("""
        import sys
        sys.modules['pydot'] = None  # blocks the import of pydot
        try:
            import moltra
        except ModuleNotFoundError as e:
            print('MNF', e.name if e.name else e)
        print('moltra' in sys.modules)
        sys.modules.pop('pydot')
        import moltra
        print('again', hasattr(moltra, 'turbosolve'))
    """)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("MNF")
    assert lines[1] == "False"
    assert lines[2] == "again True"


@pytest.mark.parametrize("stream", ["none", "no_reconfigure"])
def test_stdout_without_reconfigure_is_left_alone(stream):
    res = run_python(f"""
        import sys, io
        class Plain:
            def __init__(self): self.buf = []
            def write(self, s): self.buf.append(s)
            def flush(self): pass
        real = sys.stdout
        sys.stdout = None if {stream!r} == 'none' else Plain()
        before = sys.stdout
        import moltra
        ok = sys.stdout is before
        sys.stdout = real
        print(ok)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "True"


def test_stdout_switched_to_utf8():
    res = run_python("""
        import sys, io
        raw = io.BytesIO()
        sys.stdout = io.TextIOWrapper(raw, encoding='latin-1')
        import moltra
        enc = sys.stdout.encoding
        sys.stdout = sys.__stdout__
        print(enc)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "utf-8"


def test_import_prints_nothing_and_installs_no_warning_filter():
    res = run_python("""
        import warnings, sys
        import numpy, pandas, scipy.linalg, scipy.stats, scipy.interpolate, scipy.sparse
        import matplotlib, matplotlib.pyplot, sklearn, sklearn.linear_model, statsmodels.tsa.stattools
        import shap, PyALE, pydot, celer
        before = list(warnings.filters)
        import moltra
        print(warnings.filters == before)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "True"


def test_class_signatures_show_the_initialiser_options():
    assert str(inspect.signature(moltra.Lorix)).startswith("(l1_ratio=0.95, relax=True")
    assert list(inspect.signature(moltra.ZEZAVUvezizaru).parameters)[:2] == [
        "min_samples_split", "max_depth"]
    assert str(inspect.signature(moltra.VIDEZ)) == "(*args, **kwargs)"
