"""Fixtures for the guard-injection tests: a guard injector over a core holding
only what the injector reads (the plugin list, the source registry), modules of a
temporary project injected as the module node does it, and a thread whose frame
a trace function holds suspended at a line, as the debugger holds it."""
import ast
import builtins
import sys
import textwrap
import threading
import types

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.diagnostics import logger as logmod
from kavesto.trellic.frames import frame_reload_manager as frm
from kavesto.trellic.source import source_model as sm
from log_records import Records

INJECTED_BUILTINS = ("__dm_active__", "__create_function_mementos__", "__create_module_mementos__", "__create_class_mementos__",
                     "__dm_sys__", "__method_frame_reload_handler__", "__module_frame_reload_handler__",
                     "__class_frame_reload_handler__")


class Plugin:
    """A plugin whose memento hooks return what it is given."""

    def __init__(self, function=None, module=None, klass=None):
        self.made = {"function": function, "module": module, "class": klass}

    def create_function_memento(self):
        return self.made["function"]

    def create_module_memento(self):
        return self.made["module"]

    def create_class_memento(self):
        return self.made["class"]


class Guards:
    def __init__(self, root, core, injector):
        self.root = root
        self.core = core
        self.injector = injector

    def source(self, name, text, dedent=True):
        """The source key of a module written to the project and parsed."""
        path = self.root / (name.replace(".", "/") + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text) if dedent else text, encoding="utf-8")
        module = self.core.source_registry.add_module(path=path, fullname=name)
        module.parse_source()
        self.core.source_registry.register(module.key)
        module.build_children()
        return module.key

    def inject(self, name, text, dedent=True):
        """(code, key): the module's guarded, stamped code and its source key."""
        key = self.source(name, text, dedent)
        tree = ast.parse(key.path.read_text(encoding="utf-8"), str(key.path))
        return self.injector.inject_module(key, tree), key

    def load(self, name, text, dedent=True):
        """The namespace of the injected module after its body ran."""
        code, key = self.inject(name, text, dedent)
        namespace = {"__name__": name, "__file__": str(key.path)}
        exec(code, namespace)
        return namespace

    def rewritten(self, text):
        """The unparsed text of a module tree after `rewrite_source`."""
        tree = ast.parse(textwrap.dedent(text))
        return ast.unparse(self.injector.rewrite_source(tree))


@pytest.fixture
def guards(tmp_path, monkeypatch):
    for name in INJECTED_BUILTINS:
        monkeypatch.setattr(builtins, name, getattr(builtins, name, None), raising=False)
    core = types.SimpleNamespace(root=tmp_path, plugin_manager=types.SimpleNamespace(plugins=[]))
    monkeypatch.setattr(builtins, app_constants.CORE_BUILTIN_NAME, core, raising=False)
    core.source_registry = sm.SourceRegistry(core)
    bridge = types.SimpleNamespace(callbacks=types.SimpleNamespace(on_frame_exit=[]))
    injector = frm.GuardInjector(core=core, debugger_bridge=bridge)
    return Guards(tmp_path / "project", core, injector)


@pytest.fixture
def logged(monkeypatch):
    """The records the package logger keeps, DEBUG included."""
    handler = Records()
    logmod.app_log._logger.addHandler(handler)
    monkeypatch.setattr(logmod.app_log, "level", 10)
    monkeypatch.setattr(logmod.app_log._logger, "level", 10)
    yield handler
    logmod.app_log._logger.removeHandler(handler)


def guarded_codes(code):
    """Every code object of a module by qualified name ("<module>" for the top)."""
    found = {"<module>": code}
    stack = [code]
    while stack:
        for const in stack.pop().co_consts:
            if isinstance(const, types.CodeType):
                found[const.co_qualname] = const
                stack.append(const)
    return found


class Suspended:
    """Runs `call` on a thread under a trace function that stops the frames of
    `file` at the first "line" event (of `event`) on `line`, until `resume`."""

    def __init__(self, call, file, line, event="line"):
        self.held = threading.Event()
        self.go = threading.Event()
        self.frame = None
        self.result = None
        self.error = None
        self.exc_info_after = None

        def trace(frame, ev, arg):
            if frame.f_code.co_filename != str(file):
                return None
            if self.frame is None and ev == event and frame.f_lineno == line:
                self.frame = frame
                self.held.set()
                self.go.wait(30)
            return trace

        def run():
            sys.settrace(trace)
            try:
                self.result = call()
            except BaseException as exc:  # noqa: B036 - the test reads it
                self.error = exc
            finally:
                sys.settrace(None)
                self.exc_info_after = sys.exc_info()
                self.held.set()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert self.held.wait(30) and self.frame is not None, "the frame never stopped"

    def resume(self):
        self.go.set()
        self.thread.join(30)
        assert not self.thread.is_alive()
        return self.result
