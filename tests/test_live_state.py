"""Saves of ordinary programs through `python3 -m kavesto run` keep the running
program's objects and state intact: values the program changed at run time,
objects the interpreter shares, descriptors a class's machinery made, instances
of other modules' classes. Each program is a fixture folder: a module, its next
versions (`name_v2.py`, ...) and the `app.py` that runs it."""
import re
import shutil
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parent / "fixtures" / "live_state"


def start(project, folder):
    """Copies the fixture folder's first versions into the project and runs its app.py."""
    for path in (FIXTURES / folder).glob("*.py"):
        if "_v" not in path.stem:
            shutil.copy(path, project.root / path.name)
    child = project.start("run", "app.py")
    child.expect("^started$")
    return child


def save(project, folder, name, version):
    """Saves version `version` of module `name` over the running file; returns its path."""
    target = project.root / f"{name}.py"
    target.write_text((FIXTURES / folder / f"{name}_v{version}.py").read_text())
    return target


def expect(child, line):
    """Waits for the program's line (a regular expression); a failed reload fails at once."""
    found = child.expect(f"{line}|internal error|not reloadable|Traceback")
    assert re.search(line, found.string), child.output_unlocked()


def test_properties_made_from_functions_and_lambdas_reload(project):
    # Their accessors have no definition of their own in the source; the frame
    # reload that runs under pydevd must not trip over them.
    child = start(project, "accessors")
    expect(child, r"^shape \('area1', 9\) \('perimeter1', 12\)$")
    save(project, "accessors", "shapes", 2)
    expect(child, r"^shape \('area2', 9\) \('perimeter1', 12\)$")
    # A line inserted above the class moves all of its lines.
    save(project, "accessors", "shapes", 3)
    expect(child, r"^shape \('area2', 9\) \('perimeter3', 12\)$")


def test_instances_keep_their_class_by_module_and_qualified_name(project):
    # stock.py has an Item of its own, another in a nested class, and holds an
    # instance of parts.Item: each new instance gets the running class of its
    # own module and qualified name.
    child = start(project, "foreign")
    expect(child, "^items parts:1 stock:1 crate:1 True True True$")
    save(project, "foreign", "stock", 2)
    expect(child, "^items parts:2 stock:2 crate:2 True True True$")
