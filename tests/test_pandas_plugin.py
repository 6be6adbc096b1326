"""The pandas plugin's node kinds on real modules: which members they describe,
and how a saved file's frames and series compare."""
import types

import pandas as pd
import pytest

from kavesto.trellic.plugins import pandas_plugin as pp
from members_testing import described, execute, kinds, live, revert  # noqa: F401  (fixture)

PROGRAM = """\
import pandas as pd

class Sub(pd.DataFrame):
    pass

FRAME = pd.DataFrame({"a": [1, 2]})
SERIES = pd.Series([1.5, 2.5], name="s")
SUB = Sub({"a": [1]})
LATER = pd.DataFrame({"a": [1]})
"""


@pytest.fixture
def frames(live):
    live.core.plugin_manager.kinds.extend(pp.PandasPlugin(types.SimpleNamespace()).extra_kinds())
    live.core.kind_registry.refresh_kinds()
    return live


def test_kinds_of_frames_and_series(frames):
    node = frames.load(PROGRAM)
    assert {k: v for k, v in kinds(node).items() if k in {"FRAME", "SERIES", "SUB"}} == {
        "FRAME": "Dataframe", "SERIES": "Series", "SUB": "Variable"}
    assert (pp.Dataframe.TYPE_NAME, pp.Series.TYPE_NAME) == ("Dataframe", "Series")
    assert pp.Dataframe.is_candidate(sym="x", py_obj=node.py_obj.FRAME) is True
    assert pp.Series.is_candidate(sym="x", py_obj=node.py_obj.FRAME) is False


@pytest.mark.parametrize("old, new, member, actions", [
    ('{"a": [1, 2]}', '{"a": [1, 2]}', "FRAME", []),
    ('{"a": [1, 2]}', '{"a": [1, 3]}', "FRAME", ["Update Dataframe: app.FRAME"]),
    ('[1.5, 2.5], name="s"', '[1.5, 2.5], name="s"', "SERIES", []),
    ('[1.5, 2.5], name="s"', '[1.5, 2.0], name="s"', "SERIES", ["Update Series: app.SERIES"]),
    ('LATER = pd.DataFrame({"a": [1]})', "LATER = 5", "LATER", ["Update Dataframe: app.LATER"]),
])
def test_frames_compare_by_value(frames, old, new, member, actions):
    node = frames.load(PROGRAM)
    app = node.py_obj
    running = getattr(app, member)
    found = [a for a in frames.reload(node, PROGRAM.replace(old, new, 1)) if a.obj.fullname == "app." + member]
    assert described(found) == actions
    done = execute(found)
    assert (getattr(app, member) is running) is (not actions)
    revert(done)
    assert getattr(app, member) is running


def test_extra_kinds_is_a_fresh_list_each_time():
    plugin = pp.PandasPlugin(types.SimpleNamespace())
    first = plugin.extra_kinds()
    first.clear()
    assert plugin.extra_kinds() == [pp.Dataframe, pp.Series]
