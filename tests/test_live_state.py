"""Saves of ordinary programs through `python3 -m kavesto run` keep the running
program's objects and state intact: values the program changed at run time,
objects the interpreter shares, descriptors a class's machinery made, instances
of other modules' classes. Each program is a fixture folder: a module, its next
versions (`name_v2.py`, ...) and the `app.py` that runs it."""
import re
import shutil
import time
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
    # stock.py has an Item of its own, another in a nested class, a class made
    # by a metaclass of its own, and holds an instance of parts.Item: each new
    # instance gets the running class of its own module and qualified name.
    child = start(project, "foreign")
    expect(child, "^items parts:1 stock:1 crate:1 tracked:1 True True True True$")
    save(project, "foreign", "stock", 2)
    expect(child, "^items parts:2 stock:2 crate:2 tracked:2 True True True True$")


def test_defaults_of_new_code_are_the_running_objects(project):
    # A function's defaults and a dataclass's generated __init__ (its field
    # defaults, its default_factory) come from the new version of the module:
    # the enum members and classes in them must be the running program's.
    child = start(project, "defaults")
    expect(child, "^orders order1 1 stamp1 1 True True True True$")
    mark = len(child.lines)
    save(project, "defaults", "orders", 2)
    expect(child, "^orders order2 1 stamp2 1 True True True True$")
    # The reload prints its actions after it applied them, the last one last.
    child.expect("^Update Function: orders.stamp$", start=mark)
    # the fields did not change: the generated __init__ is not reported as updated
    actions = [line for _, line in child.lines[mark:] if line.startswith("Update ")]
    assert actions == ["Update Module: orders", "Update Method: orders.Order.label", "Update Function: orders.stamp"]


def test_a_mapped_attribute_of_a_model_cannot_change_while_it_runs(project):
    # A column added to a mapped model is refused (the running class keeps its
    # table and mapper, and nothing of the save applies); a later method edit
    # of the same model reloads.
    child = start(project, "mapped")
    expect(child, r"^items item1 a item1 b \['id', 'name'\]$")
    save(project, "mapped", "models", 2)
    found = child.expect("could not apply this change")
    assert "the mapped attribute models.Item.price was added, removed or changed in models.py" in found.string
    mark = len(child.lines)
    expect(child, r"^items item1 a item1 b \['id', 'name'\]$")
    save(project, "mapped", "models", 3)
    expect(child, r"^items item3 a item3 b \['id', 'name'\]$")
    assert not any("internal error" in line for _, line in child.lines[mark:])


def test_objects_the_interpreter_shares_change_under_their_own_name_only(project):
    # The empty tuple is one object for the whole interpreter, and PAIR, LIMITS
    # and Shape.corners are one constant of the file: a save of EMPTY and PAIR
    # rebinds those names alone. OWN, built when the module ran, still takes the
    # old object's place wherever the program holds it.
    child = start(project, "shared")
    expect(child, r"^shared \(\) \(\) \(1, 2\) \(1, 2\)$")
    save(project, "shared", "consts", 2)
    expect(child, r"^own \(1,\) \(1, 3\) \(1, 3\) beta \(6, 'beta'\) True$")
    expect(child, r"^shared \(\) \(\) \(1, 2\) \(1, 2\)$")


def test_slotted_classes_keep_their_running_slot_descriptors(project):
    # A slot descriptor works only on instances of the class that made it.
    child = start(project, "slots")
    expect(child, "^shapes point1 1 2 point1 3 0 pair1 1 2 pair1 3 4 True$")
    save(project, "slots", "shapes", 2)
    expect(child, "^shapes point2 1 2 point2 3 0 pair2 1 2 pair2 3 4 True$")
    # A field's new default reaches new instances; the slot stays the running one.
    save(project, "slots", "shapes", 3)
    expect(child, "^shapes point2 1 2 point2 3 5 pair2 1 2 pair2 3 4 True$")
    # A new slot cannot reach the running class, whose instances it lays out:
    # the save is refused and the program goes on with the code it had.
    save(project, "slots", "shapes", 4)
    child.expect("could not apply this change: the slots of the class shapes.Pair changed in shapes.py")
    child.expect("^shapes point2 1 2 point2 3 5 pair2 1 2 pair2 3 4 True$")


STATE = (r"^state {label} True True {rate} {burst} \[97, 98\] \[{routes}\] True \{{'csv': 'reader'\}} 5 "
         r"{classes} True True app$")


def test_run_time_state_survives_saves_that_leave_its_statements_unchanged(project):
    # Counters bumped through `global` and in the script's loop, a table built on
    # first use, a router that decorators fill, class attributes the program set,
    # a class whose metaclass refuses assignment, module names that only the
    # program binds (through `global` in a function, from another module).
    child = start(project, "state")
    first = dict(label="app1", rate=3, burst=6, routes="'/'", classes="plugins1 settings1")
    expect(child, STATE.format(**first))
    # Method edits and a new routed view: the running router takes the view.
    save(project, "state", "counters", 2)
    second = dict(first, routes="'/', '/about'", classes="plugins2 settings2")
    expect(child, STATE.format(**second))
    # An edited value, and the value computed from it, take their new values.
    save(project, "state", "counters", 3)
    expect(child, STATE.format(**dict(second, rate=4, burst=8)))
    time.sleep(0.5)  # a save of another file right after would count as one edit of both
    save(project, "state", "app", 2)
    expect(child, STATE.format(**dict(second, label="app2", rate=4, burst=8)))


def test_a_module_with_lazily_filled_globals_stays_editable(project):
    # base64 fills its Ascii85 tables through `global` on first use.
    source = Path("/usr/lib/python3.11/base64.py").read_text()
    path = project.write("codec.py", source, dedent=False)
    project.write("app.py", """\
        import time
        import codec
        print("started", flush=True)
        while True:
            print("codec", codec.a85encode(b"hi"), codec.b16encode(b"hi"), flush=True)
            time.sleep(0.05)
        """)
    child = project.start("run", "app.py")
    expect(child, r"^codec b'BP@' b'6869'$")
    path.write_text(source.replace("hexlify(s).upper()", "hexlify(s).upper() + b'!'"))
    expect(child, r"^codec b'BP@' b'6869!'$")


def test_values_made_from_another_modules_values_follow_its_save(project):
    # report.py's own text does not change: what it imported, and what it
    # computed from that, take the new values; its own counter carries on.
    child = start(project, "imports")
    expect(child, "^report 10 20 30 True$")
    save(project, "imports", "settings", 2)
    expect(child, "^report 20 40 60 True$")


def test_a_module_holding_proxies_of_another_module_reloads(project):
    # A proxy raises on every attribute read, comparison, truth test and repr: the
    # name that imports it, and the values that hold it, are never evaluated.
    child = start(project, "proxies")
    expect(child, "^state v1 v1 True$")
    save(project, "proxies", "work", 2)
    expect(child, "^state v2 v2 True$")
