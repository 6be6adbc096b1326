"""The sandbox module (the new version of a file loaded beside the running one:
main-module name, the cut before the statement the main thread is running, the
builtins put back) and the module update (journal, member actions by priority,
nested updates, source symbols after success and rollback)."""
import ast
import builtins
import sys
import threading
import time
import types

import pytest

from kavesto.trellic import public
from kavesto.trellic.diagnostics import errors
from kavesto.trellic.objects import base, modules
from modules_testing import Injector, world, logged  # noqa: F401


def sandbox_of(node):
    return modules.SandboxModule(path=node.path, sym=node.name, module_name=node.fullname)


# ---------------------------------------------------------------------------
# Main-module name and the sandbox's own module object


def test_main_module_name():
    name = modules.MainModuleName("__main__")
    assert (name == "__main__", "__main__" == name, name == name, name == modules.MainModuleName("__main__")) == (
        False, False, False, False)
    assert name == "app" and name == 3 and not (name != "__main__")  # `!=` compares the texts
    assert name.__class__ is str and hash(name) == hash("__main__") and type(str(name)) is str
    other = modules.MainModuleName("pkg.app")
    assert other == "pkg.app" and not (other != "pkg.app") and other == "__main_"


def test_a_sandboxed_main_script_skips_its_main_block(world):
    node = world.load("__main__", "x = 1\nif __name__ == '__main__':\n    main_ran = True\n", filename="app.py")
    assert node.py_obj.main_ran is True
    world.write("app.py", "x = 2\nname_hash = hash(__name__)\nif __name__ == '__main__':\n    main_ran = True\n")
    sandbox = sandbox_of(node)
    assert sandbox.module_name == sandbox.fullname == "__main__" and type(sandbox.module_name) is str
    assert sandbox.py_obj is not node.py_obj and "__main__" not in (sandbox.py_obj.__name__,)
    assert sandbox.file_text.startswith("x = 2") and sandbox.code is None  # nothing ran yet
    sandbox.run()
    live = sandbox.py_obj
    assert live.x == 2 and live.name_hash == hash("__main__") and not hasattr(live, "main_ran")
    assert sys.modules.get("__main__") is not live
    assert list(sandbox.children) == ["x", "name_hash"]
    assert (sandbox.MODE, sandbox.is_sandbox(), hash(sandbox)) == (modules.ModuleMode.SANDBOX, True, hash("__main__"))
    assert sandbox == node and sandbox.manager is world.core.module_registry
    sandbox.set_source_symbol(None)  # a sandbox keeps its own
    assert sandbox.source_symbol is not None


@pytest.mark.parametrize("file, package", [("pkg/__init__.py", True), ("pkg/__main__.py", True),
                                           ("pkg/mod.py", False)])
def test_package_specs(world, file, package):
    world.write("pkg/__init__.py", "")
    node = world.load("pkg.mod" if package is False else "pkg", "x = 1\n", filename=file)
    spec = sandbox_of(node).py_obj.__spec__
    assert (spec.submodule_search_locations is not None) is package
    assert spec.origin == str(node.path)


def test_a_sandbox_resolves_relative_imports_as_the_running_module(world, monkeypatch):
    world.write("pkg/__init__.py", "")
    world.write("pkg/sibling.py", "value = 7\n")
    monkeypatch.syspath_prepend(str(world.root))
    monkeypatch.setitem(sys.modules, "pkg", types.ModuleType("pkg"))
    sys.modules["pkg"].__path__ = [str(world.root / "pkg")]
    monkeypatch.delitem(sys.modules, "pkg.sibling", raising=False)
    live = world.live("__main__", world.root / "pkg/__main__.py")
    live.__package__ = "pkg"  # `python -m pkg`
    node = world.load("__main__", "from . import sibling\nx = sibling.value\n", filename="pkg/__main__.py",
                      module=live)
    sandbox = sandbox_of(node)
    sandbox.run()
    assert sandbox.py_obj.x == 7 and sandbox.py_obj.__package__ == "pkg"


def test_an_empty_file_is_read_five_times(world, monkeypatch):
    node = world.load("app", "x = 1\n")
    node.path.write_text("")
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    sandbox = sandbox_of(node)
    assert pauses == [0.1] * 5 and sandbox.file_text == ""
    sandbox.run()
    assert sandbox.children == {}
    node.path.unlink()
    with pytest.raises(FileNotFoundError):
        sandbox_of(node)


# ---------------------------------------------------------------------------
# The builtins around the sandbox run


PROBE = "kavesto_sandbox_probe"


@pytest.mark.parametrize("ending", ["returns", "raises"])
def test_builtins_come_back_exactly(world, ending):
    node = world.load("app", "x = 1\n")
    world.write("app.py", f"""\
        import builtins
        builtins.{PROBE} = 1
        builtins.len = None
        del builtins.sorted
        x = 2
        {"raise LookupError('new version failed')" if ending == "raises" else ""}
    """)
    table = builtins.__dict__
    before = list(table.items())
    sandbox = sandbox_of(node)
    if ending == "raises":
        with pytest.raises(errors.UserCodeError):
            sandbox.run()
    else:
        sandbox.run()
        assert sandbox.py_obj.x == 2
    assert builtins.__dict__ is table and list(table.items()) == before
    assert all(table[k] is v for k, v in before) and not hasattr(builtins, PROBE)


class FailingInjector(Injector):
    def inject_module(self, symbol, tree):
        raise RuntimeError("Injection Error")


@pytest.mark.parametrize("text, injector, error", [
    ("x = 1\nreturn x\n", None, errors.UserCodeError),  # found by the compiler only
    ("x = 1\nreturn x\n", Injector, errors.UserCodeError),  # found when the injector compiles
    ("x = 1\n", FailingInjector, RuntimeError),
])
def test_a_failing_compile_fails_the_reload_only(world, text, injector, error):
    node = world.load("app", "x = 0\n")
    world.write("app.py", text)
    world.core.guard_injector = injector and injector()
    before = dict(builtins.__dict__)
    with pytest.raises(error):
        sandbox_of(node).run()
    assert builtins.__dict__ == before and node.py_obj.x == 0


# ---------------------------------------------------------------------------
# The cut before the statement that the main thread is running


class Flags:
    ready = done = False

    def wait(self):
        """A call into another file that runs until the test is done."""
        self.ready = True
        while not self.done:
            time.sleep(0.002)


def while_running(world, name, text, work, then=None):
    """Runs the body of `text` (which waits for `flags.done`), then `then(node)` if
    given, on the main thread, and `work(node)` on another thread once one of them
    has set `flags.ready`."""
    path = world.write(name + ".py", text)
    node = world.core.module_registry.build(py_obj=world.live(name, path), path=path)
    node.parse_source()
    flags = node.py_obj.flags = Flags()
    result = {}

    def worker():
        try:
            deadline = time.monotonic() + 10
            while not flags.ready and time.monotonic() < deadline:
                time.sleep(0.001)
            result["value"] = work(node)
        except BaseException as e:  # handed to the main thread
            result["error"] = e
        finally:
            flags.done = True

    thread = threading.Thread(target=worker)
    thread.start()
    node.run()
    if then is not None:
        then(node)
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def cut_of(world, node, text):
    world.write(node.path.name, text)
    sandbox = sandbox_of(node)
    tree = ast.parse(sandbox.source_symbol.info.source)
    cut = sandbox.post_process_syntax(tree)
    return None if cut is None else [type(s).__name__ for s in cut.body]


LOOP = """\
import time
def helper():
    return 1
x = 1
while not flags.done:
    flags.ready = True
    time.sleep(0.002)
after = 1
"""

CALL = """\
import time
def work():
    flags.ready = True
    while not flags.done:
        time.sleep(0.002)
x = 1
work()
after = 1
"""

# A module body run again, inside itself, with the file's new code (as a restarted
# module body runs): the inner run is the one that stands at the loop.
RESTARTED = """\
import time
x = 1
if "inner" not in globals():
    exec(compile(open(__file__).read(), __file__, "exec"), {"inner": True, "flags": flags, "__file__": __file__})
while not flags.done:
    flags.ready = True
    time.sleep(0.002)
"""


@pytest.mark.parametrize("running, new_text, kept", [
    # a running top-level loop: the loop and what follows are dropped
    (LOOP, "# a new first line\n\n" + LOOP, ["Import", "FunctionDef", "Assign"]),
    # a top-level call in progress: cut at the statement that made it
    (CALL, CALL.replace("x = 1", "x = 2\ny = 3"), ["Import", "FunctionDef", "Assign", "Assign"]),
    # the module body runs twice on the stack: the innermost run counts
    (RESTARTED, RESTARTED.replace("x = 1", "x = 2"), ["Import", "Assign", "If"]),
    # the module body is in a call into another file
    ("x = 1\nflags.wait()\nafter = 1\n", "y = 0\nx = 2\nflags.wait()\nafter = 1\n", ["Assign", "Assign"]),
    # the running line was removed: it translates to a line that starts no node
    (LOOP, LOOP.replace("while not flags.done:\n    flags.ready = True\n    time.sleep(0.002)\n",
                        "# the loop\n# is gone\n# now\n"), None),
])
def test_cut_before_the_running_statement(world, running, new_text, kept):
    assert while_running(world, "app", running, lambda node: cut_of(world, node, new_text)) == kept


def test_no_cut_for_a_function_of_the_file_called_from_another_file(world):
    text = CALL.replace("work()\n", "")
    assert while_running(world, "app", text, lambda node: cut_of(world, node, "# new\n" + text),
                         then=lambda node: node.py_obj.work()) is None


def test_no_cut_when_the_main_thread_runs_another_file(world):
    path = world.write("app.py", "x = 1\nwhile True:\n    pass\n")
    node = world.core.module_registry.build(py_obj=world.live("app", path), path=path)
    node.parse_source()
    assert cut_of(world, node, "x = 2\nwhile True:\n    pass\n") is None


def test_the_cut_keeps_translating_from_the_text_the_frame_started(world):
    def reload_twice(node):
        seen = []
        for text in ("# one\n" + LOOP, "# one\n# two\n\n" + LOOP):
            world.write("app.py", text)
            sandbox = sandbox_of(node)
            cut = sandbox.post_process_syntax(ast.parse(sandbox.source_symbol.info.source))
            seen.append([type(s).__name__ for s in cut.body])
            node.set_source_symbol(sandbox.source_symbol)  # as a successful update leaves it
        return seen

    assert while_running(world, "app", LOOP, reload_twice) == [["Import", "FunctionDef", "Assign"]] * 2


def test_a_cut_run_with_injector_caches_the_whole_text(world):
    world.core.guard_injector = injector = Injector()

    def run_sandbox(node):
        world.write("app.py", LOOP + "later = 2\n")
        sandbox = sandbox_of(node)
        sandbox.run()
        return sandbox

    sandbox = while_running(world, "app", LOOP, run_sandbox)
    assert sandbox.py_obj.x == 1 and not hasattr(sandbox.py_obj, "after")  # the loop never ran again
    full = ["Import", "FunctionDef", "Assign", "While", "Assign", "Assign"]
    assert injector.calls == [("app", full[:-1]), ("app", full), ("app", full[:3])]
    entry = world.core.module_registry.disk_cache.load(sandbox.path)
    namespace = {"flags": types.SimpleNamespace(done=True)}
    exec(entry.load_code(), namespace)
    assert namespace["later"] == 2


@pytest.mark.parametrize("source, line, found", [
    ("x = f(\n    a,\n    # c\n    b\n)\n", 1, True),
    ("x = f(\n    a,\n    # c\n    b\n)\n", 2, True),   # an argument on its own line starts a node
    ("x = f(\n    a,\n    # c\n    b\n)\n", 3, False),  # a comment starts none
    ("x = f(\n    a,\n    # c\n    b\n)\n", 5, False),  # nor a closing bracket
    ("if x:\n    pass\nelse:\n    y = [i for i in z]\n", 4, True),
    ("if x:\n    pass\nelse:\n    y = 1\n", 3, False),  # `else:` is no node
])
def test_contains_line(source, line, found):
    assert modules.contains_line(ast.parse(source).body[0], line) is found


def test_contains_line_ignores_the_shared_context_nodes():
    statement = ast.parse("x = 1\n").body[0]
    store = statement.targets[0].ctx  # one instance for every tree of the interpreter
    store.lineno = 7  # as a pass that sets every node's line leaves it
    try:
        assert modules.contains_line(statement, 7) is False
    finally:
        del store.lineno


# ---------------------------------------------------------------------------
# The module update


def test_update_applies_and_rollback_restores_the_module(world, logged):
    node = world.load("app", "X = 1\nZ = 'gone soon'\n")
    old_symbol = node.source_symbol
    before = dict(node.py_obj.__dict__)
    world.write("app.py", "X = 2\nY = 3\n")
    journal = world.reload(node.path)
    assert [str(a) for a in journal] == ["Update Module: app", "Add Variable: app.Y",
                                         "Delete Variable: app.Z", "Update Variable: app.X"]
    assert (node.py_obj.X, node.py_obj.Y, hasattr(node.py_obj, "Z")) == (2, 3, False)
    assert node.source_symbol is not old_symbol and node.processed is False
    assert world.core.source_registry.keys[node.path] is node.source_symbol
    world.rollback(journal)
    assert node.py_obj.__dict__ == before and node.source_symbol is old_symbol
    assert world.core.source_registry.keys[node.path] is old_symbol


def test_a_new_version_that_fails_to_load_is_rolled_back(world):
    node = world.load("app", "X = 1\n")
    old_symbol, before = node.source_symbol, dict(node.py_obj.__dict__)
    world.write("app.py", "X = 2\nraise LookupError('broken')\n")
    journal = []
    update, = modules.UpdateModule.build(file_path=node.path)
    with pytest.raises(errors.UserCodeError):
        update.execute(journal)
    assert journal == [update]
    world.rollback(journal)
    assert node.py_obj.__dict__ == before and node.source_symbol is old_symbol
    world.write("app.py", "X = (\n")
    with pytest.raises(errors.UserCodeError):  # a syntax error: the new text does not even parse
        world.reload(node.path)


class Recorded(base.Action):
    """A member action that records what is done with it."""

    def __init__(self, name, priority, log):
        self.obj, self.label, self.PRIORITY, self.log = None, name, priority, log

    def execute(self, done):
        self.journal(done)
        self.log.append(("execute", self.label))

    def after_execute(self):
        self.log.append(("after", self.label))

    def describe(self):
        return self.label


def test_member_actions_by_priority_and_nested_updates(world, monkeypatch):
    node = world.load("app", "x = 1\n")
    other = world.load("other", "y = 1\n")
    log = []
    same, = modules.UpdateModule.build(node.path)
    nested, = modules.UpdateModule.build(other.path)

    def compare(self, new):
        if self is other:
            return [Recorded("other's", 100, log)]
        return [Recorded("a", 100, log), same, nested, Recorded("low", 40, log), Recorded("c", 100, log)]

    monkeypatch.setattr(modules.Module, "compare", compare)
    journal = world.reload(node.path)
    assert [getattr(a, "label", None) or str(a) for a in journal] == [
        "Update Module: app", "a", "c", "Update Module: other", "other's", "low"]
    assert log == [("execute", "a"), ("after", "a"), ("execute", "c"), ("after", "c"),
                   ("execute", "other's"), ("after", "other's"), ("execute", "low"), ("after", "low")]


def test_update_texts_and_public_twin(world):
    node = world.load("pkg.mod", "x = 1\n")
    update, = modules.UpdateModule.build(node.path)
    assert (update.PRIORITY, update.name, update.registry_key, update.obj) == (50, "UpdateModule", "pkg.mod", node)
    assert update.describe() == repr(update) == "Update Module: pkg.mod"
    assert update.target_module is node
    fresh = world.load("pkg.mod")
    assert update.target_module is fresh  # looked up afresh in the registry's mapping
    twin = update.to_public()
    assert type(twin) is public.Update and type(twin.obj) is public.Module
    assert (twin.obj.py_obj, twin.obj.fullname, twin.obj.path) == (node.py_obj, "pkg.mod", node.path)
    update.revert()  # never executed: nothing to give back
    assert fresh.source_symbol is not None
