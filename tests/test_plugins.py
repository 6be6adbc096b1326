"""The plugin base and the plugin manager: activation by package name, forwarding
of imports and events, failures, the combined reload context and the node kinds
that plugins contribute."""
import builtins
import os
import types
from collections import namedtuple

import pytest

from guards_testing import logged  # noqa: F401  (fixture)
from kavesto.trellic.objects import manager as kinds_manager
from kavesto.trellic.plugins import manager as pm
from kavesto.trellic.plugins import pandas_plugin
from kavesto.trellic.plugins.plugin import Plugin

Breakpoint = namedtuple("Breakpoint", "func_name")


class Bridge:
    def __init__(self, breakpoints, debugger=object()):
        self.debugger = debugger
        self.breakpoints = breakpoints

    def copy_breakpoints(self):
        return dict(self.breakpoints)


class Probe(Plugin):
    NAME = "Probe"


def probe(bridge=None):
    return Probe(types.SimpleNamespace(core=types.SimpleNamespace(debugger_bridge=bridge)))


def module(name):
    return types.ModuleType(name)


# ---------------------------------------------------------------------------
# Plugin base


def test_plugin_base_defaults(logged):
    first, second = probe(), probe()
    assert first == first and first != second and len({first, second}) == 2
    assert ("INFO", "(Probe) Creating plugin") in logged.texts()
    kinds = first.extra_kinds()
    kinds.append(int)
    assert first.extra_kinds() == []
    assert [first.create_function_memento(), first.create_class_memento(), first.create_module_memento()] == [None] * 3
    with first.reload_context(1, 2) as pair:
        assert pair == (1, 2)
    with pytest.raises(KeyError), first.reload_context(1, 2):
        raise KeyError


@pytest.mark.parametrize("obj, name, expected", [
    (object(), "x", False),
    (module("flask.app"), "Flask.app", False),
    (module("flask.app"), "flask.app", True),
    (module("flask.app.extra"), "flask.app", False),
])
def test_is_named(obj, name, expected):
    assert probe().is_named(obj, name) is expected


def test_a_plugin_without_a_name_is_refused():
    with pytest.raises(TypeError, match="NAME"):
        Plugin(types.SimpleNamespace(core=None))


HERE = os.path.abspath(__file__)


@pytest.mark.parametrize("case, breakpoints, running, expected", [
    ("no bridge", None, True, False),
    ("no debugger", {HERE: {1: Breakpoint("<this>")}}, False, False),
    ("breakpoint in the function", {HERE: {10: Breakpoint("<this>")}}, True, True),
    ("other functions only", {HERE: {10: Breakpoint("other"), 11: Breakpoint("another")}}, True, False),
    ("empty entry", {HERE: {}}, True, False),
    ("same name in another file", {HERE + ".other": {10: Breakpoint("<this>")}}, True, False),
    ("relative path", {os.path.relpath(HERE): {3: Breakpoint("<this>")}}, True, True),
    # a breakpoint on one of its lines, whatever name the debugger keeps for it
    ("its line, named None", {HERE: {"body": Breakpoint("None")}}, True, True),
    ("its line, named Class.method", {HERE: {"body": Breakpoint("Probe.test_find_reloaded_function")}}, True, True),
    ("a line of a function defined in it", {HERE: {"nested": Breakpoint("None")}}, True, False),
])
def test_find_reloaded_function(case, breakpoints, running, expected):
    """The starting frame is the caller's: the builtins and hooks are C++."""
    name = "test_find_reloaded_function"
    bridge = None

    def nested():
        return "a line of its own"

    at = {"body": nested.__code__.co_firstlineno - 1, "nested": nested.__code__.co_firstlineno + 1}
    if breakpoints is not None:
        table = {path: {at.get(line, line): Breakpoint(name if bp.func_name == "<this>" else bp.func_name)
                        for line, bp in lines.items()} for path, lines in breakpoints.items()}
        bridge = Bridge(table, debugger=object() if running else None)
    assert probe(bridge).find_reloaded_function() is expected


def test_find_reloaded_function_sees_past_a_hook_written_in_python():
    class Override(Plugin):
        NAME = "Override"

        def create_function_memento(self):
            return self.find_reloaded_function()

    plugin = Override(probe(Bridge({HERE: {1: Breakpoint("starting")}})).manager)

    def starting():
        return plugin.create_function_memento()

    def elsewhere():
        return plugin.create_function_memento()

    assert (starting(), elsewhere()) == (True, False)


# ---------------------------------------------------------------------------
# Manager


def recording_classes(log, names, fail_enable=(), fail_import=(), fail_reload=()):
    classes = []
    for name in names:
        class Recording(Plugin):
            NAME = name

            def enable(self):
                log.append((self.NAME, "enable"))
                if self.NAME in fail_enable:
                    fail_enable.remove(self.NAME)
                    raise RuntimeError("enable")

            def on_import(self, mod):
                log.append((self.NAME, "import", mod.__name__))
                if self.NAME in fail_import:
                    fail_import.remove(self.NAME)
                    raise RuntimeError("import")

            def on_before_reload(self, path):
                log.append((self.NAME, "before", path))
                if self.NAME in fail_reload:
                    raise RuntimeError("before")

            def on_after_reload(self, path, actions):
                log.append((self.NAME, "after", path, actions))

            def on_other_file_modified(self, path):
                log.append((self.NAME, "other", path))

        classes.append(Recording)
    return classes


def manager_with(classes, core=None):
    manager = pm.PluginManager(core or types.SimpleNamespace())
    manager.pending_plugin_classes = list(classes)
    return manager


@pytest.fixture
def fake_core(monkeypatch):
    """A published core whose watcher records the globs plugins add."""
    globs = []
    core = types.SimpleNamespace(watcher=types.SimpleNamespace(add_watched_path=globs.append), globs=globs)
    monkeypatch.setattr(builtins, "__dm_core__", core, raising=False)
    return core


@pytest.mark.parametrize("names, active", [
    (["sqlalchemy.orm"], ["Sqlalchemy"]),
    (["Pandas"], ["Pandas"]),
    (["pandas.core.frame"], ["Pandas"]),
    (["flaskx", "flask_login", "djangox.db"], []),
    (["django", "flask"], ["Django", "Flask"]),
])
def test_the_real_plugins_activate_by_top_level_name(fake_core, names, active):
    manager = pm.PluginManager(fake_core)
    for name in names:
        manager.on_import(module(name))
    assert [p.NAME for p in manager.plugins] == active
    assert fake_core.globs == ["**/*.html"] * len({"Django", "Flask"} & set(active))
    assert len(manager.pending_plugin_classes) == 4 - len(active)


def test_activation_and_forwarding_of_imports():
    log = []
    manager = manager_with(recording_classes(log, ["Flask", "Django"]))
    flask, app = module("flask"), module("flask.app")
    manager.on_import(flask)
    manager.on_import(flask)
    manager.on_import(app)
    manager.on_import(module("json"))
    assert log == [("Flask", "enable"), ("Flask", "import", "flask"), ("Flask", "import", "flask.app"),
                   ("Flask", "import", "json")]
    assert manager.handled_modules[:2] == [flask, app]


def test_broadcasts_follow_activation_order_and_stop_at_the_first_error():
    log = []
    manager = manager_with(recording_classes(log, ["Flask", "Django", "Other"], fail_reload={"Django"}))
    for name in ["django.db", "flask", "other"]:
        manager.on_import(module(name))
    log.clear()
    manager.on_after_reload("p.py", ["a"])
    manager.on_other_file_modified("t.html")
    assert log == [("Django", "after", "p.py", ["a"]), ("Flask", "after", "p.py", ["a"]),
                   ("Other", "after", "p.py", ["a"]), ("Django", "other", "t.html"), ("Flask", "other", "t.html"),
                   ("Other", "other", "t.html")]
    log.clear()
    with pytest.raises(RuntimeError, match="before"):
        manager.on_before_reload("p.py")
    assert log == [("Django", "before", "p.py")]


def test_failures_of_activation_and_of_forwarding_are_retried():
    log = []
    classes = recording_classes(log, ["Flask", "Django"], fail_enable={"Flask"}, fail_import={"Django"})
    manager = manager_with(classes)
    with pytest.raises(RuntimeError, match="enable"):
        manager.on_import(module("flask"))
    assert manager.plugins == [] and manager.pending_plugin_classes == classes
    manager.on_import(module("flask"))
    assert [p.NAME for p in manager.plugins] == ["Flask"]

    django = module("django")
    with pytest.raises(RuntimeError, match="import"):
        manager.on_import(django)
    assert django not in manager.handled_modules
    log.clear()
    manager.on_import(django)
    assert log == [("Flask", "import", "django"), ("Django", "import", "django")]
    assert django in manager.handled_modules


def test_clear_and_no_plugins():
    log = []
    manager = manager_with(recording_classes(log, ["Flask"]))
    assert manager.collect_extra_kinds() == []
    with manager.reload_context("a", "b") as pair:
        assert pair == ("a", "b")
    manager.on_import(module("flask"))
    manager.clear()
    log.clear()
    manager.on_before_reload("p.py")
    manager.on_import(module("flask.app"))
    assert log == [] and manager.plugins == [] and manager.pending_plugin_classes == []


def test_unhashable_modules_are_still_handled_once():
    class Odd(types.ModuleType):
        __hash__ = None

    log = []
    manager = manager_with(recording_classes(log, ["Flask"]))
    odd = Odd("flask")
    manager.on_import(odd)
    manager.on_import(odd)
    assert log == [("Flask", "enable"), ("Flask", "import", "flask")]


def context_classes(log, names, pairs=None, fail_exit=()):
    classes = []
    for name in names:
        class Contextual(Plugin):
            NAME = name

            def reload_context(self, first, second):
                plugin = self

                class Context:
                    def __enter__(self):
                        log.append((plugin.NAME, "enter", first, second))
                        return (pairs or {}).get(plugin.NAME, (first, second))

                    def __exit__(self, *exc):
                        log.append((plugin.NAME, "exit", exc[0]))
                        if plugin.NAME in fail_exit:
                            raise RuntimeError("exit")

                return Context()

        classes.append(Contextual)
    return classes


def activated(classes):
    manager = manager_with(classes)
    for cls in classes:
        manager.on_import(module(cls.NAME.lower()))
    return manager


def test_the_combined_reload_context():
    log = []
    manager = activated(context_classes(log, ["A", "B"], pairs={"A": ("a1", "b1"), "B": ("a2", "b2")}))
    with manager.reload_context("x", "y") as pair:
        assert pair == ("a2", "b2")
    # Each plugin's context is made with the values as passed; each entry's pair
    # replaces them, the last one is yielded.
    assert log == [("A", "enter", "x", "y"), ("B", "enter", "x", "y"), ("A", "exit", None), ("B", "exit", None)]


def test_the_combined_reload_context_leaves_every_context_on_errors():
    log = []
    manager = activated(context_classes(log, ["A", "B"]))
    with pytest.raises(KeyError), manager.reload_context(1, 2):
        raise KeyError
    assert log[2:] == [("A", "exit", KeyError), ("B", "exit", KeyError)]

    # A failing exit does not keep the later contexts open; its error is raised.
    log.clear()
    manager = activated(context_classes(log, ["A", "B"], fail_exit={"A"}))
    with pytest.raises(RuntimeError, match="exit"), manager.reload_context(1, 2):
        pass
    assert log[2:] == [("A", "exit", None), ("B", "exit", None)]

    log.clear()
    manager = activated(context_classes(log, ["A", "B"], pairs={"B": None}))
    with pytest.raises(TypeError, match="not a pair"), manager.reload_context(1, 2):
        pass
    assert log == [("A", "enter", 1, 2), ("B", "enter", 1, 2), ("A", "exit", TypeError), ("B", "exit", TypeError)]


@pytest.fixture
def pandas_kinds_restored():
    """Activation names the pandas kinds' namespace on the classes: give them back as they were."""
    kinds = (pandas_plugin.Dataframe, pandas_plugin.Series)
    missing = object()
    saved = [vars(kind).get("namespace", missing) for kind in kinds]
    yield
    for kind, value in zip(kinds, saved):
        if value is missing:
            if "namespace" in vars(kind):
                delattr(kind, "namespace")
        else:
            kind.namespace = value


def test_pandas_activation_refreshes_the_kind_registry(pandas_kinds_restored):
    core = types.SimpleNamespace()
    core.plugin_manager = pm.PluginManager(core)
    core.kind_registry = before = kinds_manager.KindRegistry(core)
    core.plugin_manager.on_import(module("json"))
    assert core.kind_registry is before
    core.plugin_manager.on_import(module("pandas"))
    after = core.kind_registry
    assert after is not before and after.kinds[-2:] == [pandas_plugin.Dataframe, pandas_plugin.Series]
    assert pandas_plugin.Dataframe.namespace == pandas_plugin.Series.namespace == "Pandas"
    assert pandas_plugin.Dataframe not in before.kinds
    assert core.plugin_manager.collect_extra_kinds() == [pandas_plugin.Dataframe, pandas_plugin.Series]
