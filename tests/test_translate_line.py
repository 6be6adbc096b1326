"""Translating a line of an old version of a block to the new version."""
import pytest

from kavesto.trellic.source import source_model as sm
from source_testing import sources, symbols  # noqa: F401  (fixture)


def function_info(sources, start, body, name):
    """The Info of a function whose body lines start on line `start`."""
    text = "#\n" * (start - 2) + "def f():\n" + "".join(line + "\n" for line in body)
    info = symbols(sources.parse(name + ".py", name, text))[name + ".f"].info
    assert info.start_line == start
    return info


CASES = [
    # old start, old body, new start, new body, {old line: new line}
    (10, ["    a", "    b"], 13, ["    a", "    b"], {10: 13, 11: 14}),
    (10, ["    a", "    b", "    c"], 10, ["    a", "    X", "    b", "    c"], {10: 10, 11: 12, 12: 13}),
    (10, ["    a", "    b", "    c", "    d"], 20, ["    a", "    d"], {10: 20, 11: 21, 12: 21, 13: 21}),
    # An empty first line is claimed by no opcode: the last line of the new body.
    (10, ["", "    x = 1", "    return x"], 10, ["", "    x = 1", "    return x"], {10: 12, 11: 11, 12: 12}),
    # Lines above the body (the header) go to the last line of the new body.
    (10, ["    a", "    b"], 10, ["    a", "    b", "    c"], {9: 12, 3: 12}),
    # Lines inserted above the frame's line, and a deleted line before it.
    (10, ["    a = 1", "    b = 2", "    c = 3"], 10,
     ["    new = 0", "    also_new = 0", "    a = 1", "    b = 2", "    c = 3"], {10: 12, 11: 13, 12: 14}),
    (10, ["    a = 1", "    gone = 2", "    c = 3"], 10, ["    a = 1", "    c = 3"], {10: 10, 11: 11, 12: 11}),
]


@pytest.mark.parametrize("old_start, old_body, new_start, new_body, expected", CASES)
def test_translate_line(sources, old_start, old_body, new_start, new_body, expected):
    old = function_info(sources, old_start, old_body, "old")
    new = function_info(sources, new_start, new_body, "new")
    assert {line: sm.translate_line(old, new, line) for line in expected} == expected


def test_translate_line_between_module_versions(sources):
    old = sources.parse("v1.py", "v1", "import os\n\nx = 1\ny = 2\n").info
    new = sources.parse("v2.py", "v2", "import os\nimport sys\n\nx = 1\ny = 2\n").info
    assert [sm.translate_line(old, new, line) for line in (1, 3, 4)] == [1, 4, 5]
    with pytest.raises(TypeError):
        sm.translate_line(old, new, "3")
