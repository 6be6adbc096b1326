"""Parsed source files and the source registry: reading, both phases, exports,
package links, relative import bases, the disk cache."""
import hashlib
import os
import pickle
import threading
import time
import types

import pytest

from log_records import Records
from kavesto.trellic.diagnostics import disk_cache, logger as logmod
from kavesto.trellic.source import source_model as sm
from source_testing import break_stored_tree, sources  # noqa: F401  (fixture)


def md5(data):
    return hashlib.md5(data).hexdigest()


def test_a_module_and_its_key(sources):
    module = sources.parse("app/main.py", "app.main", "import os\n\ndef run():\n    pass\n\nclass App:\n    pass\n")
    assert (module.name, module.fullname, module.module_name, repr(module)) == ("main", "app.main", "app.main", "app.main")
    assert module.module is module and module.parent is None and module.manager is sources.registry
    key = module.key
    assert type(key) is sm.SourceModule.Key and key.origin == "Module" and key.name == "main"
    assert key.file == key.path == sources.root / "app/main.py"
    assert key.md5 == md5(key.file.read_bytes()) and key.mtime == key.file.stat().st_mtime
    assert not key.from_cache and not key.is_outdated and not key.has_changed
    assert sources.registry.sources_by_path is sources.registry.keys
    # Exports are read before the key tree is sorted: definitions first, then the rest.
    assert list(key.children) == ["os", "run", "App"] and list(key.exports) == ["run", "App", "os"]
    assert sources.registry[key.file] is key and sources.registry.lookup(key.file) is key
    assert module.info.lines == list(module.info.file_lines)
    assert (module.info.lineno, module.info.start_line, module.info.end_line) == (1, 1, 7)


def test_first_phase_processes_only_definitions(sources):
    path = sources.write("two.py", "import os\ndef f():\n    pass\nx = os\n")
    module = sources.registry.add_module(path=path, fullname="two")
    module.parse_source()
    statement, function, assign = module.children
    assert module.processed and function.processed
    assert assign.processed and not statement.processed and not module.all_processed()
    module.build_children()
    assert module.all_processed() and not module.building


def test_an_empty_file(sources):
    module = sources.parse("empty.py", "empty", "")
    info = module.info
    assert (info.end_line, info.body_lines, module.children, module.key.exports) == (0, [], [], {})
    assert info.source == "" and info.line_spans == {}


def test_modules_compare_and_hash_by_module_name(sources):
    a = sources.parse("a.py", "same", "x = 1\n")
    b = sources.parse("b.py", "same", "y = 2\n")
    c = sources.parse("c.py", "other", "")
    assert a == b and hash(a) == hash(b) and a != c
    assert a != a.key and a != "same" and len({a, b, c}) == 2


@pytest.mark.parametrize("relpath, name, bases", [
    ("single.py", "single", {0: "single", 1: "", 2: ""}),
    ("pkg/sub/mod.py", "pkg.sub.mod", {0: "pkg.sub.mod", 1: "pkg.sub", 2: "pkg", 3: "", 5: ""}),
    ("pkg/sub/__init__.py", "pkg.sub", {0: "pkg.sub", 1: "pkg.sub", 2: "pkg", 3: ""}),
])
def test_relative_import_base(sources, relpath, name, bases):
    module = sources.parse(relpath, name, "")
    assert {level: module.relative_import_base(level) for level in bases} == bases


EXPORTS = '''\
def a(): pass
def b(): pass
def c(): pass
'''


@pytest.mark.parametrize("declaration, exported", [
    ("", ["a", "b", "c"]),
    ("__all__ = ['a', 'b', c, 'nothing', 1]\n", ["a", "b"]),
    ("__all__ = ('a', 'b')\n", ["a", "b", "c", "__all__"]),
    ("__all__ = ['a']\n__all__ = ['c', 'b']\n", ["c", "b"]),
    ("__all__ += ['a']\n", ["a", "b", "c"]),
    ("__all__ = x = ['a']\n", ["a", "b", "c", "__all__", "x"]),
])
def test_exports(sources, declaration, exported):
    module = sources.parse("ex.py", "ex", EXPORTS + declaration)
    assert list(module.key.exports) == exported
    assert all(module.key.exports[n] is module.key.children[n] for n in exported)


def test_a_submodule_links_into_its_package(sources):
    package = sources.parse("pkg/__init__.py", "pkg", "def helper():\n    pass\n")
    sub = sources.parse("pkg/sub.py", "pkg.sub", "def f():\n    pass\n")
    link = package.key.lookup("sub")
    assert list(package.key.children) == ["sub", "helper"]  # line -1 sorts first
    assert (link.fullname, link.original, link.origin, link.info.lineno) == ("pkg.sub", "pkg.sub", "Foreigner", -1)
    assert link.is_foreign() and link.children == {} and link is not sub.key
    alone = sources.parse("solo/mod.py", "solo.mod", "")
    assert alone.key.parent is None


def test_a_syntax_error_is_the_users_and_leaves_an_empty_key(sources, monkeypatch):
    from kavesto.trellic.diagnostics import errors, logger
    logged = []
    monkeypatch.setattr(logger.app_log, "info", lambda msg, *a, **k: logged.append(msg))
    path = sources.write("broken.py", "def f(:\n    pass\n")
    module = sources.registry.add_module(path=path, fullname="broken")
    with pytest.raises(errors.UserCodeError):
        module.parse_source()
    assert logged == ["User Error"]
    key = sources.registry[path]
    assert key is module.key and key.children == {} and module.children == [] and not module.processed
    with pytest.raises(AttributeError):
        module.node
    assert module.rlock.acquire(blocking=False)  # released on the way out
    module.rlock.release()


def test_the_development_switch_fails_parsing(sources, monkeypatch):
    from kavesto.trellic import build_config

    real = build_config.build_settings

    def switched():
        record = real()
        record.dev.raise_source_process_error = True
        return record

    monkeypatch.setattr(build_config, "build_settings", switched)
    path = sources.write("dev.py", "x = 1\n")
    module = sources.registry.add_module(path=path, fullname="dev")
    with pytest.raises(RuntimeError, match="^Source process error$"):
        module.parse_source()
    assert module.key is None


@pytest.mark.parametrize("data, lines", [
    (b"\xef\xbb\xbfx = 'bom'\n", ["x = 'bom'\n"]),
    (b"# -*- coding: latin-1 -*-\nx = '\xe9'\n", ["# -*- coding: latin-1 -*-\n", "x = '\u00e9'\n"]),
    (b"a = 1\r\nb = 2\rc = 3", ["a = 1\n", "b = 2\n", "c = 3"]),
    (b"a = 1\r", ["a = 1"]),
    (b"#!/usr/bin/env python\n# vim: set fileencoding=latin-1 :\nx = '\xe9'\n",
     ["#!/usr/bin/env python\n", "# vim: set fileencoding=latin-1 :\n", "x = '\u00e9'\n"]),
    (b"a = 1 \x0c\nb = '\xe2\x80\xa8'\n", ["a = 1 \x0c\n", "b = '\u2028'\n"]),
])
def test_files_are_read_as_the_interpreter_reads_them(sources, data, lines):
    path = sources.root / "enc.py"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    module = sources.parse("enc.py", "enc")
    assert list(module.info.file_lines) == lines
    assert module.key.md5 == md5(data)
    assert module.info.end_line == len(lines)


def test_only_a_common_margin_is_removed_before_parsing(sources):
    module = sources.parse("indented.py", "indented", "    def f():\n        return '''a\n        \n    b'''\n",
                            dedent=False)
    assert module.info.source == "def f():\n    return '''a\n    \nb'''\n"
    assert module.children[0].info.lineno == 1


def test_the_key_describes_the_bytes_that_were_parsed(sources):
    path = sources.write("race.py", "def f():\n    return 1\n")
    first = path.read_bytes()
    module = sources.registry.add_module(path=path, fullname="race")
    path.write_text("def f():\n    return 2\n")  # saved while the first version is parsed
    os.utime(path, (1, 1))
    module.parse_source()
    assert module.key.md5 == md5(first) and module.key.is_outdated


def cached(sources, relpath, name):
    """The same file as a new run of the tool sees it: a new core and registry."""
    registry = sm.SourceRegistry(types.SimpleNamespace(root=sources.registry.core.root))
    sources.registry.core.source_registry = registry
    sources.registry = registry
    return sources.parse(relpath, name, build=False)


def test_an_unchanged_file_comes_from_the_cache(sources, monkeypatch):
    text = "class A:\n    def m(self):\n        pass\n\ndef f():\n    pass\n"
    first = sources.parse("pkg/mod.py", "pkg.mod", text)
    cache_file = sources.registry.disk_cache.cache_dir / (first.key.cache_key + ".pkl")
    assert cache_file.exists()

    os.utime(first.key.file)  # touched, not changed
    logged = []
    from kavesto.trellic.diagnostics import logger
    from kavesto.trellic.diagnostics.log_levels import LogLevel
    monkeypatch.setattr(logger.app_log, "debug", lambda msg, *a, **k: logged.append(msg))
    monkeypatch.setattr(logger.app_log, "level", LogLevel.DEBUG)  # debug records are kept
    module = cached(sources, "pkg/mod.py", "pkg.mod")
    key = module.key
    assert key.from_cache and module.processed and module.children == []
    with pytest.raises(AttributeError):
        module.node
    assert sources.registry[key.file] is key
    assert list(key.lookup("A").children) == ["m"] and key.lookup("A.m").parent is key.lookup("A")
    assert list(key.lookup("A.m").info.file_lines) == list(first.info.file_lines)
    assert list(key.exports) == ["A", "f"]

    stamp = cache_file.stat().st_mtime_ns
    module.build_children()
    assert len(logged) == 1 and logged[0].startswith('Preprocessing source "')
    assert cache_file.stat().st_mtime_ns == stamp and module.children == []


def test_an_entry_of_either_form_reads_back_and_a_broken_one_is_a_miss(sources):
    """The cache's own form and the pickled form of earlier runs give the same
    key; an entry file of the own form cut short, with bytes left over or with a
    field out of range is a miss with the cache's warning, and the file's text
    is parsed again."""
    text = "import os\n\ndef f():\n    return os\n"
    first = sources.parse("pkg/form.py", "pkg.form", text)
    entry_file = sources.registry.disk_cache.cache_dir / (first.key.cache_key + ".pkl")
    own = entry_file.read_bytes()
    assert own.startswith(b"kavesto key 1\n")
    expected = whole_tree(first.key)
    for data in [own, pickle.dumps(first.key, protocol=pickle.HIGHEST_PROTOCOL)]:
        entry_file.write_bytes(data)
        key = cached(sources, "pkg/form.py", "pkg.form").key
        assert key.from_cache and whole_tree(key) == expected and key.md5 == first.key.md5
    head = len(b"kavesto key 1\n")
    name = b"\4\0\0\0form"  # the key's name, its first field
    assert own[head:head + len(name)] == name
    for broken in [own[:head], own[:head + 2], own[:-1], own + b"\0",
                   own[:head] + b"\xff\xff\xff\x7f" + own[head + 4:],           # a length past the end
                   own[:head] + b"\4\0\0\0\xff\xfe\xfd\xfc" + own[head + len(name):]]:  # a name that is no text
        entry_file.write_bytes(broken)
        logged = Records()
        logmod.app_log._logger.addHandler(logged)
        try:
            key = cached(sources, "pkg/form.py", "pkg.form").key
        finally:
            logmod.app_log._logger.removeHandler(logged)
        assert not key.from_cache and key.md5 == first.key.md5, broken
        assert logged.texts() == [("WARNING", "(SourcesCache) Couldn't load sources")], broken


def test_a_replaced_deserialize_is_called_and_an_entry_for_other_bytes_is_a_miss(sources, monkeypatch):
    first = sources.parse("pkg/other.py", "pkg.other", "def f():\n    pass\n")
    entry_file = sources.registry.disk_cache.cache_dir / (first.key.cache_key + ".pkl")
    own = entry_file.read_bytes()
    # A plugin's wrapper of the cache's reading: the import calls it.
    calls, deserialize = [], sm.SourceCache.__dict__["deserialize"]
    with monkeypatch.context() as patch:
        patch.setattr(sm.SourceCache, "deserialize", lambda self, data: calls.append(data) or deserialize(self, data))
        assert cached(sources, "pkg/other.py", "pkg.other").key.from_cache
    assert calls == [own]
    # An entry made from other bytes of the file (its digest, the field before the
    # stored tree) describes another text.
    entry_file.write_bytes(own.replace(first.key.md5.encode(), b"0" * 32, 1))
    key = cached(sources, "pkg/other.py", "pkg.other").key
    assert not key.from_cache and key.md5 == first.key.md5


LAZY_TEXT = """\
from pkg.base import *
import sys
import helper
__all__ = ["f", "A"]
RUN = helper.run


def f():
    return sys.argv


class A:
    def m(self):
        return f()
"""


def whole_tree(key):
    """Everything a reader finds in a module's key tree, its lines apart."""
    nodes = [(dotted, type(k).__name__, k.fullname, k.original, k.origin, k.in_main_block, k.info.__getstate__(),
              k.parent.fullname) for dotted, k in key.all_symbols.items()]
    return nodes, list(key.exports), sorted(key.used_names), sorted(key.star_imports)


@pytest.fixture
def unpickled(monkeypatch):
    """The pickled objects the caches read, one count per unpickling."""
    counts = []

    class Counting(disk_cache._EntryUnpickler):
        def load(self):
            counts.append(1)
            return super().load()

    monkeypatch.setattr(disk_cache, "_EntryUnpickler", Counting)
    return counts


@pytest.mark.parametrize("broken", [False, True], ids=["entry", "unreadable-tree"])
@pytest.mark.parametrize("edited", [False, True], ids=["as-run", "edited-before-read"])
def test_a_cached_tree_is_read_at_its_first_use(sources, unpickled, broken, edited):
    """The import reads the entry, not its tree; the first reader gets the tree of
    the text the module ran, whatever was saved since. A tree that cannot be read
    then is a miss told as on import, and is built from that text."""
    sources.parse("pkg/base.py", "pkg.base", "def b():\n    pass\n")
    first = sources.parse("pkg/lazy.py", "pkg.lazy", LAZY_TEXT)
    expected = whole_tree(first.key)
    entry_file = sources.registry.disk_cache.cache_dir / (first.key.cache_key + ".pkl")
    if broken:
        break_stored_tree(entry_file)
    logged = Records()
    logmod.app_log._logger.addHandler(logged)
    try:
        unpickled.clear()
        module = cached(sources, "pkg/lazy.py", "pkg.lazy")
        sources.parse("pkg/base.py", "pkg.base", build=False)  # the module it imports from, loaded as well
        key = module.key
        # The entries are read without the unpickler; no tree is read yet.
        assert key.from_cache and unpickled == [] and logged.texts() == []
        # Which modules use a name, or import all of one, is known without the tree.
        assert "helper.run" in first.key.used_names
        assert sources.registry.users_of("helper.run") == [key] and sources.registry.users_of("helper.gone") == []
        assert sources.registry.star_importers(types.SimpleNamespace(fullname="pkg.base")) == {key}
        assert unpickled == []
        if edited:
            sources.write("pkg/lazy.py", LAZY_TEXT.replace("def f():", "def g():"))
        assert whole_tree(key) == expected and whole_tree(key) == expected
        # The tree, read once (and not again when it could not be: building it from
        # the text reads the tree of the module it imports all of).
        assert len(unpickled) == 1 + broken
        assert logged.texts() == ([("WARNING", "(SourcesCache) Couldn't load sources")] if broken else [])
    finally:
        logmod.app_log._logger.removeHandler(logged)
    assert key.info == module.info and key.is_outdated == edited
    lines = LAZY_TEXT.splitlines(keepends=True)
    assert all(list(k.info.file_lines) == lines for k in [key, *key.all_symbols.values()])
    assert key.from_cache is not broken and sources.registry[key.file] is key
    if broken and not edited:  # the tree built from the text is stored in its place
        again = cached(sources, "pkg/lazy.py", "pkg.lazy").key
        assert again.from_cache and whole_tree(again)[0] == expected[0]


def test_readers_on_two_threads_read_a_cached_tree_once(sources, monkeypatch):
    sources.parse("two.py", "two", LAZY_TEXT)
    key = cached(sources, "two.py", "two").key
    reading, loads = threading.Event(), []

    class Slow(disk_cache._EntryUnpickler):
        def load(self):
            loads.append(1)
            reading.set()
            time.sleep(0.2)  # the other reader comes meanwhile
            return super().load()

    monkeypatch.setattr(disk_cache, "_EntryUnpickler", Slow)
    seen = []
    reader = threading.Thread(target=lambda: seen.append(key.lookup("A.m")))
    reader.start()
    assert reading.wait(5)
    here = key.lookup("A.m")
    reader.join()
    assert here is not None and seen == [here] and seen[0] is here and len(loads) == 1
    assert here.parent is key.lookup("A") and key.lookup("A").parent is key


def test_trees_made_again_on_two_threads_at_once_from_modules_importing_each_other(sources, monkeypatch):
    """A package and its submodule import from each other, and neither cached tree
    can be read: each thread makes one from its text, which reads the other's;
    neither waits for the other for ever, and both trees are the import's."""
    package = sources.parse("pkg/__init__.py", "pkg", "VALUE = 1\nfrom .x import *\n", build=False)
    sub = sources.parse("pkg/x.py", "pkg.x", "from pkg import VALUE\n__all__ = ['f']\n\n\ndef f():\n    return VALUE\n")
    package.build_children()
    expected = {key.fullname: set(key.children) for key in [package.key, sub.key]}
    for key in [package.key, sub.key]:
        break_stored_tree(sources.registry.disk_cache.cache_dir / (key.cache_key + ".pkl"))
    keys = [cached(sources, "pkg/__init__.py", "pkg").key, sources.parse("pkg/x.py", "pkg.x", build=False).key]

    class Slow(disk_cache._EntryUnpickler):
        def load(self):
            time.sleep(0.2)  # the other thread starts reading meanwhile
            return super().load()

    monkeypatch.setattr(disk_cache, "_EntryUnpickler", Slow)
    seen = {}
    readers = [threading.Thread(target=lambda k=k: seen.update({k.fullname: set(k.children)}), daemon=True)
               for k in keys]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(10)
    assert not any(reader.is_alive() for reader in readers)
    assert seen == expected


def test_a_changed_or_renamed_module_is_parsed_again(sources):
    sources.parse("mod.py", "mod", "def f():\n    pass\n")
    sources.write("mod.py", "def g():\n    pass\n")
    changed = cached(sources, "mod.py", "mod")
    assert not changed.key.from_cache and list(changed.key.children) == ["g"]
    changed.build_children()

    as_main = cached(sources, "mod.py", "__main__")
    assert not as_main.key.from_cache and as_main.key.fullname == "__main__"
    assert as_main.key.lookup("g").fullname == "__main__.g"


def test_an_edited_file_does_not_read_the_entry_of_its_old_text(sources, monkeypatch):
    sources.parse("mod.py", "mod", "def f():\n    pass\n")
    cache = sources.registry.disk_cache
    reads = []
    load = cache.load
    monkeypatch.setattr(cache, "load", lambda path: reads.append(path) or load(path))
    edited = sources.parse("mod.py", "mod", "def g():\n    pass\n")
    assert reads == [] and not edited.key.from_cache and list(edited.key.children) == ["g"]
    again = cached(sources, "mod.py", "mod")  # the text just stored is read back
    assert again.key.from_cache and list(again.key.children) == ["g"]


def test_without_caching_nothing_is_written(sources, monkeypatch, tmp_path):
    from kavesto.trellic.environ import env
    monkeypatch.setattr(env, "caching", False)
    published = sources.registry.core
    published.root = tmp_path / "elsewhere"
    sources.registry = published.source_registry = sm.SourceRegistry(published)
    for _ in range(2):
        module = sources.parse("nocache.py", "nocache", "x = 1\n")
        assert not module.key.from_cache
    assert not (tmp_path / "elsewhere").exists()


def test_a_planted_cache_file_is_not_run(sources, tmp_path):
    first = sources.parse("victim.py", "victim", "x = 1\n")
    marker = tmp_path / "ran"

    class Payload:
        def __reduce__(self):
            return (os.system, ("touch " + str(marker),))

    cache_file = sources.registry.disk_cache.cache_dir / (first.key.cache_key + ".pkl")
    cache_file.write_bytes(pickle.dumps(Payload()))
    again = cached(sources, "victim.py", "victim")
    assert not marker.exists() and not again.key.from_cache

    cache_file.write_bytes(pickle.dumps(("SourceModule.Key", "x")))
    assert not cached(sources, "victim.py", "victim").key.from_cache


def test_registry_lookups(sources):
    registry = sources.registry
    path = sources.write("m.py", "from os import *\n")
    first = registry.add_module(path=path, fullname="m")
    second = registry.add_module(path=path, fullname="alias")
    assert registry.modules[path] is second and registry.paths == {"m": path, "alias": path}
    assert registry.module_by_name("m") is second and registry.module_by_name("nope") is None
    assert registry.key_by_name("m") is None and registry.lookup(path) is None
    with pytest.raises(KeyError):
        registry[path]
    first.parse_source()
    registry.register(first.key)
    assert registry.key_by_name("alias") is first.key
    replacement = registry.add_module(path=path, fullname="m")
    assert registry[path] is first.key and registry.modules[path] is replacement
    assert registry.star_importers(first) == set() and registry.users_of("os.path") == []
    assert registry == registry and "SourceRegistry(core=" in repr(registry)
    with pytest.raises(TypeError):
        hash(registry)


@pytest.mark.parametrize("make, error", [
    (lambda path: None, FileNotFoundError),
    (lambda path: path.mkdir(parents=True), IsADirectoryError),
    (lambda path: path.parent.mkdir(parents=True) or path.symlink_to(path), OSError),  # a loop of links
])
def test_a_file_that_cannot_be_read_fails_as_open_does(sources, make, error):
    path = sources.root / "pkg" / "gone.py"
    make(path)
    with pytest.raises(error) as raised:
        sources.registry.add_module(path=path, fullname="pkg.gone")
    assert raised.value.filename == path and raised.type is error
