"""Support for the module-node tests: a core made of the real registries (source,
module, kind) with the real kinds, files of a temporary project loaded as the
import hook loads them, and reloads run as the Patcher runs them."""
import builtins
import textwrap
import types

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.objects import manager, modules
from kavesto.trellic.source import SourceRegistry
from objects_testing import Plugins, logged  # noqa: F401


class Injector:
    """A guard injector that compiles what it is given and records each call."""

    def __init__(self):
        self.calls = []

    def inject_module(self, symbol, tree):
        self.calls.append((symbol.fullname, [type(s).__name__ for s in tree.body]))
        return compile(tree, str(symbol.path), "exec")


class Bridge:
    """The debugger bridge as the module node reads it."""

    def __init__(self, *paths):
        self.breakpoint_files = set(paths)


class ModuleWorld:
    """The test's core and project, with the steps of loading and reloading."""

    def __init__(self, core, root):
        self.core, self.root = core, root

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    def live(self, name, path):
        module = types.ModuleType(name)
        module.__file__ = str(path)
        return module

    def load(self, name, text=None, filename=None, module=None):
        """Loads a file as the import hook does; returns its module node."""
        path = self.root / (filename or name.replace(".", "/") + ".py")
        if text is not None:
            self.write(path.relative_to(self.root), text)
        module = module or self.live(name, path)
        node = self.core.module_registry.build(py_obj=module, path=path)
        node.parse_source()
        node.run()
        node.source_module.build_children()
        return node

    def reload(self, path):
        """One reload of the file: its module updates, executed into one journal."""
        journal = []
        for action in modules.UpdateModule.build(path):
            action.execute(journal)
        return journal

    def rollback(self, journal):
        for action in journal:
            action.before_revert()
        for action in reversed(journal):
            action.revert()


def make_world(root, set_attribute=setattr):
    """A core of the real registries for the project at `root`, installed as the
    running core through `set_attribute`."""
    core = types.SimpleNamespace(root=root, plugin_manager=Plugins([]), guard_injector=None, debugger_bridge=None)
    set_attribute(builtins, app_constants.CORE_BUILTIN_NAME, core)
    core.source_registry = SourceRegistry(core)
    core.module_registry = modules.ModuleRegistry(core)
    core.kind_registry = manager.KindRegistry(core)
    return ModuleWorld(core, root)


@pytest.fixture
def world(tmp_path, monkeypatch):
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.setattr(app_constants, "USER_DATA_DIR", tmp_path / "home" / ".kavesto")
    monkeypatch.chdir(root)
    return make_world(root, lambda obj, name, value: monkeypatch.setattr(obj, name, value, raising=False))
