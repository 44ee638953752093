"""The README's example and the quick start, run as a user would run them."""
import contextlib
import io
import pathlib
import re
import runpy

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _run(code=None, path=None):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ns = runpy.run_path(str(path), run_name="__main__") if path else {}
        if code:
            exec(compile(code, "README.md", "exec"), ns)
    return ns, out.getvalue()


def test_readme_example_names_its_target(workdir):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    code = re.search(r"## Use\n\n```python\n(.*?)```", readme, re.S).group(1)
    ns, out = _run(code=code)
    target = ns["model"].nameY
    assert target not in ns["X"].columns
    assert not re.search(r"\bhigher c\b|\blower c\b|\(c [⬆⬇]\)", out)
    # What the comments promise is what the user reads: leaf means, then the leaf models, and
    # the importance table once it is printed.
    assert re.search(r"\[Leaf\] n = \d+ , Avg = ", out)
    assert re.search(r"\[Leaf\] n = \d+ , LM coefficients: ", out)
    assert re.search(r"^\s+Importance$", out, re.M)


def test_quickstart_lets_cross_validation_choose_the_depth(workdir):
    folder, _ = workdir
    _, out = _run(path=ROOT / "examples" / "quickstart.py")
    r2 = float(re.search(r"Held-out R² on \d+ rows: (-?[\d.]+)", out).group(1))
    assert r2 > 0.3
    assert "Tree drawing written" not in out or (folder / "tree_plot_quickstart.png").exists()
