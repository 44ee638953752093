"""Helpers shared by the report tests."""
import contextlib
import io

import moltra


def quiet_fit(X, y, catvar=None, **kw):
    """A model fitted without depth selection, its training report kept off the output."""
    model = moltra.ZEZAVUvezizaru(CV="none", verboseCV=0, **kw)
    with contextlib.redirect_stdout(io.StringIO()):
        return model.fit(X, y, catvar=catvar) if catvar else model.fit(X, y)
