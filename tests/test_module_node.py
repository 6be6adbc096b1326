"""The module node: which members become children and in what order, errors of
the child build, identity, the compile step with and without a guard injector
(bytecode cache hits and misses), the run with its tracing decision, and the
module registry."""
import builtins
import os
import pickle
import sys
import types

import pytest

from build_switch import patch_build
from kavesto.trellic import public
from kavesto.trellic.diagnostics import errors
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage
from kavesto.trellic.environ import env
from kavesto.trellic.objects import base, modules
from kavesto.trellic.utils import trace
from modules_testing import Bridge, Injector, world, logged  # noqa: F401

MEMBERS = """
import os
zeta = 1
alpha = 2
__all__ = ["alpha"]
_private = 3
def open(path):
    return path
_pydev_marker = 4
if __name__ == "__main__":
    main_only = 5
"""


def test_children_are_the_kept_members_in_source_order(world):
    module = world.live("app", world.root / "app.py")
    module.__name__ = "__main__"  # the main block runs and defines main_only
    node = world.load("app", MEMBERS, module=module)
    assert node.py_obj.main_only == 5 and callable(node.py_obj.open)
    node.py_obj.late_b, node.py_obj.late_a = "b", "a"  # unknown to the source: first, alphabetically
    node.py_obj.itself = node.py_obj  # the module itself is never its own child
    node.build_children()
    # `open` is the module's own function, a member although a builtin has its name.
    assert list(node.children) == ["late_a", "late_b", "os", "zeta", "alpha", "__all__", "_private", "open"]
    assert node.processed is True
    assert all(child.module is node and child.parent is node for child in node.children.values())


@pytest.mark.parametrize("sym, value, left_out", [
    ("__doc__", None, True), ("__file__", None, True), ("__builtins__", None, True), ("__", None, True),
    ("__all__", None, False), ("_pydev_marker", None, True), ("_pydevd_x", None, True), ("main_only", None, True),
    ("alpha", None, False), ("_private", None, False), ("__all_", None, False),
    # A builtin the module holds is left out; the module's own value under a builtin's name is not.
    ("open", builtins.open, True), ("print", builtins.print, True), ("open", None, False), ("hash", len, False),
])
def test_member_filter(world, sym, value, left_out):
    node = world.load("app", MEMBERS)
    assert node.include_member(sym, value) is left_out


class Exploding(base.Object):
    TYPE_NAME = "Exploding"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        if sym == "bad":
            raise LookupError("no kind for you")
        return False


@pytest.mark.parametrize("integration", [False, True])
def test_errors_of_the_child_build(world, logged, monkeypatch, integration):
    world.core.plugin_manager.kinds.append(Exploding)
    world.core.kind_registry.refresh_kinds()
    node = world.load("app", "good = 1\nbad = 2\nlast = 3\n")
    if integration:
        patch_build(monkeypatch, test_type=Stage.INTEGRATION)
        with pytest.raises(LookupError):
            node.build_children()
    else:
        node.build_children()
        assert ("ERROR", 'Error during processing module "app"') in logged.texts()
        assert "LookupError: no kind for you" in logged.records[-1].data["traceback"]
    assert list(node.children) == ["good"] and node.processed is False
    assert not node.processing_lock.locked()


def test_identity_and_records(world):
    node = world.load("pkg.mod", "x = 1\n")
    assert (node.sym, node.name, node.fullname, node.module, node.parent) == ("mod", "mod", "pkg.mod", node, None)
    assert node.manager is world.core.module_registry and node.source_registry is world.core.source_registry
    other = modules.Module(py_obj=types.ModuleType("pkg.mod"), sym="mod", path=world.root / "elsewhere.py")
    assert other == node and hash(other) == hash(node) == hash("pkg.mod")
    assert node != types.SimpleNamespace(fullname="pkg.mod") and modules.Module.MODE is None
    assert not modules.Module.is_candidate(sym="m", py_obj=node.py_obj) and modules.Module.parent_kinds() == []
    assert repr(node) == "Module: pkg.mod" and node.is_sandbox() is False
    twin = node.to_public()
    assert type(twin) is public.Module and twin.module is None
    assert (twin.py_obj, twin.name, twin.fullname, twin.path, twin.namespace) == (
        node.py_obj, "mod", "pkg.mod", node.path, "")
    symbol = node.source_symbol
    node.set_source_symbol(None)
    assert node.source_symbol is None and node.processed is False
    node.set_source_symbol(symbol)


@pytest.mark.parametrize("kind", ["SymbolicContainer", "Container", "Object"])
def test_a_base_kinds_post_init_put_on_its_class_runs_for_a_module_node(world, monkeypatch, kind):
    cls = getattr(base, kind)
    original, seen = cls.__dict__["__post_init__"], []

    def wrapper(self):
        seen.append(type(self).__name__)
        original(self)

    with monkeypatch.context() as patched:
        patched.setattr(cls, "__post_init__", wrapper)
        node = world.load("pkg.mod", "x = 1\n")
    assert seen == ["Module"] and (node.sym, node.name, node.fullname) == ("mod", "mod", "pkg.mod")
    again = modules.Module(py_obj=types.ModuleType("pkg.other"), sym="other", path=world.root / "other.py")
    assert seen == ["Module"] and again.name == "other" and again.module is again


def test_is_updated_in(world):
    node = world.load("app", "x = 1\n")
    other = world.load("other", "y = 1\n")
    update = modules.UpdateModule.build(node.path)[0]
    assert node.is_updated_in([]) is False
    assert node.is_updated_in([base.Action(obj=None), *modules.UpdateModule.build(other.path)]) is False
    assert node.is_updated_in([base.Action(obj=None), update]) is True


# ---------------------------------------------------------------------------
# Compile and run


def test_compile_without_injector_touches_no_cache(world):
    node = world.load("app", "x = 40 + 2\n")
    assert node.py_obj.x == 42 and node.code.co_filename == str(world.root / "app.py")
    assert not any((world.root / ".kavesto" / "bytecode").glob("*.pkl"))


def test_bytecode_cache_miss_hit_and_outdated(world):
    world.core.guard_injector = injector = Injector()
    path = world.write("app.py", "x = 1\n")
    first = world.load("app")
    assert first.py_obj.x == 1 and injector.calls == [("app", ["Assign"])]
    second = world.load("app")  # the next run of the program: taken from the cache
    assert second.py_obj.x == 1 and len(injector.calls) == 1
    assert second.code == first.code and second.code is not first.code
    os.utime(path, (1, 1))  # touched, same bytes: still a hit
    world.load("app")
    assert len(injector.calls) == 1
    path.write_text("x = 2\n")
    third = world.load("app")
    assert third.py_obj.x == 2 and len(injector.calls) == 2
    assert world.load("app").py_obj.x == 2 and len(injector.calls) == 2  # the new entry replaced the old


@pytest.mark.parametrize("body, hit", [
    ("if False:\n            super()\n        return 1", False),  # a class cell kept for nothing
    ("return super().__repr__()", True),
    ("return __class__", True),
    ("return lambda: super().__repr__()", True),  # handed on to the nested function
    ("return 1", True),
])
def test_cached_code_that_keeps_an_unused_class_cell_is_a_miss(world, body, hit):
    """Code of the guards that gave every method its class cell, used or not,
    costs each call of a method: it is guarded again from the source."""
    world.core.guard_injector = injector = Injector()
    world.write("app.py", f"class A:\n    def m(self):\n        {body}\n")
    world.load("app")
    world.load("app")
    assert len(injector.calls) == (1 if hit else 2)


def resigned(code_text):
    """An entry change: this tool's signed entry of other code."""
    def change(entry):
        fresh = modules.CodeCacheEntry.from_code(entry.file, compile(code_text, str(entry.file), "exec"))
        entry.code_bytes, entry.signature = fresh.code_bytes, fresh.signature
    return change


FOREIGN = "(BytecodeCache) Couldn't load bytecode: the entry was not written by this user's tool"


@pytest.mark.parametrize("form", ["own form", "pickled"])
@pytest.mark.parametrize("change, x, hit, warning", [
    (lambda entry: None, 1, True, None),
    (lambda entry: setattr(entry, "signature", b"x" * 32), 1, False, FOREIGN),
    (lambda entry: setattr(entry, "md5", "0" * 32), 1, False, None),  # made from other bytes of the file
    (resigned("x = 7\n"), 7, True, None),                             # signed: its code runs
    (resigned("__create_module_mementos__ = 1\n"), 1, False, None),   # the guards' earlier form
])
def test_the_import_takes_an_entry_file_as_the_cache_load_does(world, logged, form, change, x, hit, warning):
    world.core.guard_injector = injector = Injector()
    path = world.write("app.py", "x = 1\n")
    world.load("app")
    entry_file = world.root / ".kavesto" / "bytecode" / (modules.CodeCacheEntry.cache_key_for(path) + ".pkl")
    cache = modules.BytecodeCache.__new__(modules.BytecodeCache)
    entry = cache.deserialize(entry_file.read_bytes())
    change(entry)
    entry_file.unlink()
    entry_file.write_bytes(cache.serialize(entry) if form == "own form" else pickle.dumps(entry))
    os.chmod(entry_file, 0o600)
    logged.records.clear()
    node = world.load("app")
    assert len(injector.calls) == (1 if hit else 2)
    assert node.py_obj.x == x
    assert [text for level, text in logged.texts() if level == "WARNING"] == ([warning] if warning else [])


def test_the_import_reads_a_broken_entry_file_or_calls_replaced_methods(world, logged, monkeypatch):
    world.core.guard_injector = injector = Injector()
    path = world.write("app.py", "x = 1\n")
    world.load("app")
    entry_file = world.root / ".kavesto" / "bytecode" / (modules.CodeCacheEntry.cache_key_for(path) + ".pkl")
    good = entry_file.read_bytes()
    entry_file.unlink()
    entry_file.write_bytes(good[:-1])
    os.chmod(entry_file, 0o600)
    logged.records.clear()
    assert world.load("app").py_obj.x == 1 and len(injector.calls) == 2
    assert ("WARNING", "(BytecodeCache) Couldn't load bytecode") in logged.texts()
    # The cache's own methods replaced (a plugin's wrapper): the import calls them.
    for name in ["deserialize", "load"]:
        calls, own = [], modules.BytecodeCache.__dict__[name]
        with monkeypatch.context() as patch:
            patch.setattr(modules.BytecodeCache, name,
                          lambda self, *args, **kwargs: calls.append(name) or own(self, *args, **kwargs))
            assert world.load("app").py_obj.x == 1
        assert calls == [name] and len(injector.calls) == 2


def test_caching_off_always_injects(world, monkeypatch):
    monkeypatch.setattr(env, "caching", False)
    world.core.guard_injector = injector = Injector()
    world.write("app.py", "x = 1\n")
    world.load("app")
    world.load("app")
    assert len(injector.calls) == 2
    assert not any((world.root / ".kavesto" / "bytecode").glob("*.pkl"))


def test_unreadable_or_unwritable_cache_entries_are_not_fatal(world, logged, monkeypatch):
    world.core.guard_injector = injector = Injector()
    world.write("app.py", "x = 1\n")
    world.load("app")

    def broken(self):
        raise ValueError("bad marshal data")

    monkeypatch.setattr(modules.CodeCacheEntry, "load_code", broken)
    assert world.load("app").py_obj.x == 1 and len(injector.calls) == 2  # compiled again
    assert ("WARNING", "Couldn't load bytecode") in logged.texts()

    def full(self, entry):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(modules.BytecodeCache, "store", full)
    (world.root / "app.py").write_text("x = 3\n")
    assert world.load("app").py_obj.x == 3
    assert ("WARNING", "Couldn't store bytecode") in logged.texts()


@pytest.mark.parametrize("injector", [None, Injector])
def test_a_syntax_error_only_the_compiler_finds_is_the_users(world, injector):
    world.core.guard_injector = injector and injector()
    with pytest.raises(errors.UserCodeError) as caught:
        world.load("app", "x = 1\nreturn x\n")
    assert isinstance(caught.value.exception, SyntaxError)


def test_module_body_errors_pass_and_the_module_guard_ends_quietly(world, monkeypatch):
    with pytest.raises(ZeroDivisionError):
        world.load("app", "x = 1 / 0\n")

    class ReturnFromModule(Exception):
        pass

    monkeypatch.setattr(builtins, "__ReturnFromModule__", ReturnFromModule, raising=False)
    node = world.load("app", "x = 1\nraise __ReturnFromModule__()\ny = 2\n")
    assert node.py_obj.x == 1 and not hasattr(node.py_obj, "y")


@pytest.mark.parametrize("name, bridge, traced", [
    ("__main__", None, True),
    ("helper", None, False),
    ("helper", Bridge(), False),
    ("helper", "file", True),  # a breakpoint in the file
    ("__main__", Bridge(), True),
])
def test_tracing_decision_of_the_run(world, monkeypatch, name, bridge, traced):
    path = world.write("helper.py", "x = 1\n")
    world.core.debugger_bridge = Bridge(path) if bridge == "file" else bridge
    asked = []
    real = trace.debugger_trace.trace
    monkeypatch.setattr(trace.DebuggerTrace, "trace", lambda self, enabled: asked.append(enabled) or real(enabled))
    world.load(name, filename="helper.py")
    assert asked == [traced]


@pytest.mark.parametrize("name, bridge, traced", [
    ("__main__", None, True), ("helper", None, False), ("helper", "file", True),
])
@pytest.mark.parametrize("fails", [False, True])
def test_module_body_runs_under_the_decided_trace(world, monkeypatch, tracer, name, bridge, traced, fails):
    """With the debugger's trace function stored and speed-ups on, the body runs
    under it or untraced, and the trace function of the entry comes back, also
    after a body that raises."""
    patch_build(monkeypatch, test_type=None)
    monkeypatch.setattr(env, "debugger_speedups", True)
    def stored(frame, event, arg):
        return None
    monkeypatch.setattr(trace.debugger_trace, "stored_trace", stored)
    path = world.write("helper.py", "import sys\nseen.append(sys.gettrace())\n" + ("1 / 0\n" if fails else ""))
    world.core.debugger_bridge = Bridge(path) if bridge == "file" else bridge
    module = world.live(name, path)
    module.seen = []
    if fails:
        with pytest.raises(ZeroDivisionError):
            world.load(name, filename="helper.py", module=module)
    else:
        world.load(name, filename="helper.py", module=module)
    assert module.seen == [stored if traced else None]
    assert sys.gettrace() is tracer


# ---------------------------------------------------------------------------
# Module registry


def test_registry_by_path_and_name(world):
    registry = world.core.module_registry
    unknown = world.root / "never.py"
    assert registry[unknown] == {} and unknown in registry.modules_by_path
    assert modules.UpdateModule.build(unknown) == []
    node = world.load("a.b.c", "x = 1\n")
    assert (node.sym, node.name, node.fullname) == ("c", "c", "a.b.c")
    again = world.load("a.b.c")
    assert list(registry[node.path].items()) == [("a.b.c", again)] and registry[node.path]["a.b.c"] is again
    main = world.live("__main__", node.path)
    world.load("__main__", filename="a/b/c.py", module=main)
    assert list(registry[node.path]) == ["a.b.c", "__main__"]
    assert [u.registry_key for u in modules.UpdateModule.build(node.path)] == ["a.b.c", "__main__"]
    assert registry[str(node.path)] == {}  # keys are path objects
    registry.clear()
    assert registry[node.path] == {}
    assert (world.root / ".kavesto" / "bytecode" / "info.json").exists()


@pytest.mark.parametrize("file, user", [
    (None, False), ("app.py", True), ("pkg/sub/deep.py", True), ("/elsewhere/lib.py", False),
    ("relative.py", False), ("", False),
])
def test_is_user_module(world, file, user):
    module = types.ModuleType("m")
    if file is not None:
        module.__file__ = file if file in ("relative.py", "") or file.startswith("/") else str(world.root / file)
    assert world.core.module_registry.is_user_module(module) is user
