"""Support for the module-member kind tests: real modules loaded from real files,
their parsed source from the real source model, and their trees built with the
package's real kinds under a module node that filters its members as the
running module node does. `live.reload(node, text)` builds the new version's
tree the way a reload does (a fresh module object run from the new text) and
compares the trees."""
import builtins
import collections
import sys
import textwrap
import types

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.objects import manager, modules
from kavesto.trellic.source import source_model as sm
from objects_testing import ModuleNode, Plugins, record


@record
class LiveModule(ModuleNode):
    """The module node with the running module node's member filter."""

    def include_member(self, sym, obj):  # true: the member is left out
        if sym.startswith("__") and sym.endswith("__") and sym != "__all__":
            return True
        return sym.startswith("_pydev") or sym in vars(builtins)


class Live:
    def __init__(self, core, root, monkeypatch):
        self.core, self.root, self.monkeypatch = core, root, monkeypatch

    def path(self, name):
        return self.root / (name.replace(".", "/") + ".py")

    def key(self, name, text):
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        source = self.core.source_registry.add_module(path=path, fullname=name)
        source.parse_source()
        self.core.source_registry.register(source.key)
        source.build_children()
        return source.key

    def run(self, name, text):
        """A fresh module object running the text of the file it was written to."""
        path = self.path(name)
        live = types.ModuleType(name)
        live.__file__ = str(path)
        exec(compile(textwrap.dedent(text), str(path), "exec"), live.__dict__)
        return live

    def node(self, live, key):
        node = LiveModule(module=None, py_obj=live, sym=live.__name__.rpartition(".")[2], parent=None,
                          source_symbol=key, path=self.path(live.__name__),
                          source_registry=self.core.source_registry)
        node.name = node.sym = live.__name__
        node.build_children()
        return node

    def load(self, text, name="app"):
        """The running module: parsed, run, in sys.modules, its tree built."""
        key = self.key(name, text)
        live = self.run(name, text)
        self.monkeypatch.setitem(sys.modules, name, live)
        return self.node(live, key)

    def version(self, node, text):
        """The tree of a new version of the node's file."""
        key = self.key(node.fullname, text)
        return self.node(self.run(node.fullname, text), key)

    def reload(self, node, text):
        return node.compare(self.version(node, text))


def execute(actions):
    done = []
    for action in actions:
        action.execute(done)
    return done


def revert(done):
    for action in reversed(done):
        action.revert()


def kinds(node):
    """Each child's kind name by child name."""
    return {name: type(child).__name__ for name, child in node.children.items()}


def described(actions):
    return [action.describe() for action in actions]


@pytest.fixture
def live(tmp_path, monkeypatch):
    pytest.importorskip("kavesto.trellic.diagnostics.errors", reason="needs the error guards")
    core = types.SimpleNamespace(root=tmp_path, plugin_manager=Plugins([LiveModule]))
    monkeypatch.setattr(builtins, app_constants.CORE_BUILTIN_NAME, core, raising=False)
    monkeypatch.setattr(modules, "Module", LiveModule)
    core.source_registry = sm.SourceRegistry(core)
    core.kind_registry = manager.KindRegistry(core)
    core.module_registry = collections.defaultdict(dict)
    root = tmp_path / "project"
    root.mkdir()
    return Live(core, root, monkeypatch)
