"""Fixtures for the source-model tests: a core holding only what the model reads of
it (its root directory and its source registry), and small source files."""
import builtins
import pickle
import textwrap
import types

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.source import source_model as sm


class Sources:
    def __init__(self, root, registry):
        self.root = root
        self.registry = registry

    def write(self, relpath, text, dedent=True):
        path = self.root / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text) if dedent else text, encoding="utf-8")
        return path

    def parse(self, relpath, name, text=None, build=True, dedent=True):
        """Adds, parses and registers a module as the module kinds do; builds it fully."""
        path = self.root / relpath if text is None else self.write(relpath, text, dedent)
        module = self.registry.add_module(path=path, fullname=name)
        module.parse_source()
        self.registry.register(module.key)
        if build:
            module.build_children()
        return module


@pytest.fixture
def sources(tmp_path, monkeypatch):
    # Parsing runs the user's code under the error guards.
    pytest.importorskip("kavesto.trellic.diagnostics.errors", reason="needs the error guards")
    core = types.SimpleNamespace(root=tmp_path)
    monkeypatch.setattr(builtins, app_constants.CORE_BUILTIN_NAME, core, raising=False)
    core.source_registry = sm.SourceRegistry(core)
    return Sources(tmp_path / "project", core.source_registry)


def symbols(module):
    """Every block symbol of a built module by full name."""
    found = {}

    def walk(symbol):
        for child in symbol.children:
            if isinstance(child, sm.SourceBlock):
                found[child.fullname] = child
            walk(child)

    walk(module)
    return found


def break_stored_tree(entry_file):
    """Makes the key tree inside a sources-cache entry unreadable, the rest of the
    entry (its names, digest and file) as it was."""
    data = entry_file.read_bytes()
    tree = pickle.loads(data).__getstate__()[-1]
    assert isinstance(tree, bytes) and data.count(tree) == 1
    entry_file.write_bytes(data.replace(tree, b"\0" * len(tree)))
