"""The two strings that stand in for a main module's `__name__`: equal to
"__main__", otherwise their own text; the first comparison of a watched main
module's key builds the module's source tree."""
import copy
import pickle
import types

import pytest

from guards_testing import logged  # noqa: F401  (fixture)
from kavesto.trellic.frames.import_hooks import ModuleKey, ModuleNameKey


class Node:
    """A module node whose source module counts its tree builds."""

    def __init__(self, fail=False):
        self.path = "/project/app.py"
        self.builds = 0
        self.fail = fail
        self.source_module = types.SimpleNamespace(build_children=self.build_children)

    def build_children(self):
        self.builds += 1
        if self.fail:
            raise ValueError("tree")


class MainText:
    """Not a string, but its text is "__main__"."""

    def __str__(self):
        return "__main__"


class EqualsMain:
    """Not a string, compares equal to "__main__" (and its text is not)."""

    def __eq__(self, other):
        return other == "__main__"

    __hash__ = None


@pytest.mark.parametrize("make", [ModuleNameKey, lambda text: ModuleKey(text, Node())], ids=["name", "module"])
def test_a_key_is_its_text_in_everything_but_equality(make):
    key = make("pkg.app")
    assert key == "__main__" and "__main__" == key
    assert not (key == "pkg.app") and not ("pkg.app" == key)
    assert not (key != "pkg.app") and key != "__main__"  # `!=` compares the texts
    assert str(key) == "pkg.app" and type(str(key)) is str
    assert key.__class__ is str and type(key) is not str and isinstance(key, str)
    assert key.upper() == "PKG.APP" and key[:3] == "pkg" and f"<{key}>" == "<pkg.app>" and key < "pkg.b"
    # Hashed as what it equals: a table finds under the key what it holds under
    # "__main__" (sys.modules), and nothing under the key's own text.
    assert hash(key) == hash("__main__")
    assert {"__main__": "main module"}[key] == "main module" and {"pkg.app": 1}.get(key) is None
    # Pickled and copied as the interpreter's name of a main module.
    for value in (pickle.loads(pickle.dumps(key, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)):
        assert type(value) is str and value == "__main__"
    assert type(copy.copy(key)) is str and copy.deepcopy(key) == "__main__"


def test_equality_differs_between_the_keys():
    assert ModuleNameKey("a") == ModuleNameKey("b")  # every name key equals every other
    assert ModuleNameKey("a") == EqualsMain() and not ModuleNameKey("a") == MainText()
    odd = ModuleKey("a", Node())
    assert not odd == odd  # unequal even to itself
    main = ModuleKey("__main__", Node())
    assert main == main and main == "__main__" and main == MainText() and not main == EqualsMain()
    assert ModuleNameKey("__main__") == "__main__" and not ModuleNameKey("__main__") == "x"


@pytest.mark.parametrize("first, result", [
    (lambda key: key == "__main__", True),
    (lambda key: "__main__" == key, True),
    # What compares equal to "__main__" counts; the result is still by its text.
    (lambda key: key == EqualsMain(), False),
])
def test_the_first_main_comparison_builds_the_tree_once(logged, first, result):
    node = Node()
    key = ModuleKey("__main__", node)
    assert not key.main_entered and key.mod is node
    assert first(key) is result
    assert node.builds == 1 and key.main_entered
    assert key == "__main__" and "__main__" == key and not key == "other"
    assert node.builds == 1
    entered = [r for r in logged.records if r.msg == "Entering __main__"]
    assert len(entered) == 1 and entered[0].levelname == "INFO"


def test_comparisons_that_do_no_first_time_work(logged):
    node = Node()
    key = ModuleKey("__main__", node)
    assert key == ModuleKey("__main__", Node()) and not key == ModuleKey("x", Node())  # another key: text only
    assert not key == "other" and key == MainText()  # by its text, but not equal to "__main__" itself
    assert node.builds == 0 and not key.main_entered
    assert "Entering __main__" not in [r.msg for r in logged.records]


def test_a_failing_tree_build_reaches_the_comparison_and_is_not_retried():
    node = Node(fail=True)
    key = ModuleKey("__main__", node)
    with pytest.raises(ValueError, match="tree"):
        key == "__main__"
    assert key.main_entered
    assert key == "__main__" and node.builds == 1
