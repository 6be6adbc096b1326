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


def break_stored_tree(entry_file, tree=None):
    """Makes the key tree inside a sources-cache entry unreadable or, given `tree`,
    that value in a form that reads (a tree of another form than a key's), the rest
    of the entry (its names, digest and file) as it was."""
    data = entry_file.read_bytes()
    stored = sm.SourceCache.__new__(sm.SourceCache).deserialize(data).__getstate__()[-1]
    assert isinstance(stored, bytes) and data.count(stored) == 1
    # What follows the end of a pickle is not read.
    made = b"" if tree is None else pickle.dumps(tree)
    assert len(made) <= len(stored)
    entry_file.write_bytes(data.replace(stored, made + b"\0" * (len(stored) - len(made))))
