import inspect

import numpy as np
import pytest

from moltra import Node


def test_defaults():
    node = Node()
    fields = dict(vars(node))
    assert fields.pop("keepEN") is True
    assert fields.pop("node_id") == 1
    assert fields.pop("visited") is False
    assert len(fields) == 33 and all(v is None for v in fields.values())
    params = list(inspect.signature(Node.__init__).parameters)[1:]
    assert params[:3] == ["split_type", "feature_index", "threshold"]
    assert params[-1] == "node_id" and len(params) == 35


def test_arguments_are_stored_unchanged():
    betas = np.array([1.0, 2.0])
    child = Node(node_id=2)
    node = Node(betas=betas, left=child, threshold=12321, R2="-")
    assert node.betas is betas and node.left is child
    assert node.threshold == 12321 and node.R2 == "-"


def test_unknown_field_is_rejected():
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        Node(colour=1)
