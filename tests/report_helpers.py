"""Helpers shared by the report tests."""
import contextlib
import io

import matplotlib.pyplot as plt

import moltra


def estimator(**options):
    """An unfitted depth-1 model without depth selection or its progress lines."""
    return moltra.ZEZAVUvezizaru(**{"max_depth": 1, "CV": "none", "verboseCV": 0, **options})


def quiet_fit(X, y, catvar=None, **kw):
    """A model fitted without depth selection, its training report kept off the output."""
    model = moltra.ZEZAVUvezizaru(CV="none", verboseCV=0, **kw)
    with contextlib.redirect_stdout(io.StringIO()):
        return model.fit(X, y, catvar=catvar) if catvar else model.fit(X, y)


def assert_caller_figure_survives(run_report):
    """A user's open figure, its axes and artists, and interactive mode outlast the report."""
    fig, ax = plt.subplots()
    ax.plot([0, 1, 2], [2, 1, 3])
    ax.set_title("mine")
    artists = list(ax.get_children())
    plt.ion()  # shap's waterfall switches interactive mode off
    try:
        run_report()
        assert plt.isinteractive()
    finally:
        plt.ioff()
    assert plt.get_fignums() == [fig.number] and plt.gcf() is fig
    assert fig.axes == [ax] and ax.get_title() == "mine"
    assert list(ax.get_children()) == artists
    assert list(ax.lines[0].get_ydata()) == [2, 1, 3] and len(ax.images) == 0
