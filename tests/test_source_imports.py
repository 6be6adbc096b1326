"""Import kinds: the keys an import binds, the module names of relative imports,
the dependencies the registry answers from, and import cycles."""
import pytest

from kavesto.trellic.source import source_model as sm
from source_testing import sources  # noqa: F401  (fixture)

PACKAGE = {
    "pkg/__init__.py": ("pkg", "def top():\n    pass\n"),
    "pkg/util.py": ("pkg.util", "__all__ = ['a']\ndef a():\n    pass\ndef render():\n    pass\n"),
    "pkg/plain.py": ("pkg.plain", "def one():\n    pass\ntwo = 2\n"),
    "pkg/empty.py": ("pkg.empty", "__all__ = []\n"),
}


@pytest.fixture
def package(sources):
    for relpath, (name, text) in PACKAGE.items():
        sources.parse(relpath, name, text)
    return sources


def imported(package, statement):
    """Parses pkg/mod.py holding the statement; its keys other than definitions."""
    module = package.parse("pkg/mod.py", "pkg.mod", statement + "\n", dedent=False)
    recorded = {name: (k.fullname, k.origin, k.original, k.info.lineno) for name, k in module.key.children.items()}
    return module, recorded


# statement: {key name: (full name, origin, original)}, used names, star imports
IMPORTS = [
    ("import pkg.util", {"util": ("pkg.mod.util", "Import", "pkg.util")}, set(), set()),
    ("import pkg.util as u", {"util": ("pkg.mod.util", "Import", "pkg.util")}, set(), set()),
    ("import os.path", {"path": ("os.path", "Import", "os.path")}, set(), set()),
    ("import numpy as np", {"np": ("numpy", "Import", "numpy")}, set(), set()),
    ("import a.x, b.x", {"x": ("b.x", "Import", "b.x")}, set(), set()),
    ("from pkg.util import render", {"render": ("pkg.mod.render", "Foreigner", "pkg.util.render")},
     {"pkg.util.render"}, set()),
    ("from .util import render as r", {"r": ("pkg.mod.render", "Foreigner", "pkg.util.render")},
     {"pkg.util.render"}, set()),
    ("from pkg.util import missing", {}, set(), set()),
    ("from pkg.util import *", {"a": ("pkg.mod.a", "Foreigner", "pkg.util.a")}, {"pkg.util.a"}, {"pkg.util"}),
    ("from pkg.plain import *", {"one": ("pkg.mod.one", "Foreigner", "pkg.plain.one"),
                                 "two": ("pkg.mod.two", "Foreigner", "pkg.plain.two")},
     {"pkg.plain.one", "pkg.plain.two"}, {"pkg.plain"}),
    ("from pkg.empty import *", {}, set(), set()),
    ("from . import util", {"util": ("pkg.mod.util", "Foreigner", "pkg.util")}, {"pkg.util"}, set()),
    ("from os import path", {"path": ("os.path", "Foreigner", "os.path")}, set(), set()),
    ("from os import path as p", {"p": ("os.p", "Foreigner", "os.p")}, set(), set()),
    ("from os import *", {}, set(), set()),
    ("def f():\n    from pkg.util import render\n    import os", {"f": ("pkg.mod.f", "Function", "pkg.mod.f")},
     set(), set()),
    ("class C:\n    from pkg.util import render", {"C": ("pkg.mod.C", "Class", "pkg.mod.C"),
                                                   "render": ("pkg.mod.render", "Foreigner", "pkg.util.render")},
     {"pkg.util.render"}, set()),
]


@pytest.mark.parametrize("statement, keys, used, star", IMPORTS)
def test_imports(package, statement, keys, used, star):
    module, recorded = imported(package, statement)
    assert {name: entry[:3] for name, entry in recorded.items()} == keys
    assert all(entry[3] in (1, 2) for entry in recorded.values())  # the statement's line
    assert (module.key.used_names, module.key.star_imports) == (used, star)
    foreign = {name for name, k in module.key.children.items() if k.is_foreign()}
    assert foreign == {name for name, entry in keys.items() if entry[1] == "Foreigner"}


def test_a_from_import_builds_the_module_it_imports_from_first(sources):
    path = sources.write("pkg/util.py", "import os\ndef render():\n    pass\n")
    util = sources.registry.add_module(path=path, fullname="pkg.util")
    util.parse_source()
    sources.registry.register(util.key)
    assert not util.all_processed()
    sources.parse("pkg/mod.py", "pkg.mod", "from .util import render\n")
    assert util.all_processed() and not util.building


@pytest.mark.parametrize("relpath, name, statement, from_module", [
    ("pkg/mod.py", "pkg.mod", "from . import x", "pkg"),
    ("pkg/mod.py", "pkg.mod", "from .. import x", ""),
    ("pkg/mod.py", "pkg.mod", "from .sub import x", "pkg.sub"),
    ("pkg/deep/mod.py", "pkg.deep.mod", "from ..sub import x", "pkg.sub"),
    ("main.py", "main", "from .y import x", "y"),
    ("pkg/__init__.py", "pkg", "from . import x", "pkg"),
    ("pkg/__init__.py", "pkg", "from .sub import x", "pkg.sub"),
    ("pkg/mod.py", "pkg.mod", "from os.path import x", "os.path"),
])
def test_relative_import_module_names(sources, relpath, name, statement, from_module):
    module = sources.parse(relpath, name, statement + "\n")
    (statement_symbol,) = module.children
    assert statement_symbol.from_module == from_module
    (name_symbol,) = statement_symbol.children
    assert type(name_symbol) is sm.SourceImported and name_symbol.parent is module
    assert (name_symbol.from_module, name_symbol.name.name, name_symbol.line) == (from_module, "x", 1)


def test_users_and_star_importers(package):
    registry = package.registry
    first = package.parse("app/first.py", "app.first", "from pkg.util import *\nfrom pkg.util import render\n")
    package.parse("app/other.py", "app.other", "import pkg.util\n")
    second = package.parse("app/second.py", "app.second", "from pkg.util import render as r\n")
    assert registry.users_of("pkg.util.render") == [first.key, second.key]
    assert registry.users_of("pkg.util.a") == [first.key]
    util = registry.module_by_name("pkg.util")
    assert registry.star_importers(util) == {first.key} == registry.star_importers(util.key)
    assert registry.star_importers(registry.module_by_name("pkg.plain")) == set()


def test_an_import_cycle_is_cut_at_the_closing_import(sources):
    a_path = sources.write("a.py", "from b import g\nimport json\ndef f():\n    pass\n")
    b_path = sources.write("b.py", "from a import f\nimport os\ndef g():\n    pass\n")
    modules = {}
    for name, path in (("a", a_path), ("b", b_path)):
        modules[name] = sources.registry.add_module(path=path, fullname=name)
        modules[name].parse_source()
        sources.registry.register(modules[name].key)
    a, b = modules["a"], modules["b"]
    a.build_children()  # builds b from its import; b's import of a closes the cycle
    assert not a.building and not b.building and a.all_processed() and b.all_processed()
    assert list(b.key.children) == ["os", "g"]  # nothing for `from a import f`, the rest all there
    assert b.key.used_names == set()
    assert a.key.lookup("g").original == "b.g" and list(a.key.children) == ["g", "json", "f"]
    assert a.key.used_names == {"b.g"}
    assert sources.registry.users_of("b.g") == [a.key]


def test_a_module_that_failed_to_parse_is_imported_from_as_if_outside(sources):
    from kavesto.trellic.diagnostics import errors
    path = sources.write("pkg/broken.py", "def f(:\n")
    broken = sources.registry.add_module(path=path, fullname="pkg.broken")
    with pytest.raises(errors.UserCodeError):
        broken.parse_source()
    importer = sources.parse("pkg/use.py", "pkg.use", "from pkg.broken import f\n")
    key = importer.key.lookup("f")
    assert (key.fullname, key.origin) == ("pkg.broken.f", "Foreigner")
    broken.build_children()  # nothing to build, and nothing goes to the disk cache
    cache_file = sources.registry.disk_cache.cache_dir / (broken.key.cache_key + ".pkl")
    assert not cache_file.exists() and not broken.processed


def test_import_symbols_made_by_hand(sources):
    module = sources.parse("hand.py", "hand", "from os import path as p, sep\nimport os\n")
    from_statement, plain = module.children
    assert [a.name for a in from_statement.aliases] == ["path", "sep"] and [a.name for a in plain.aliases] == ["os"]
    assert plain.children == [] and not isinstance(plain, sm.KeyedSymbol)
    alias = from_statement.aliases[0]
    symbol = sm.SourceImported(module=module, parent=module, from_module="os", name=alias, line=9)
    assert symbol.key is None and hash(symbol) == hash(("os", alias))
    assert symbol == symbol and symbol != sm.SourceImported(module=module, parent=module, from_module="os",
                                                            name=alias, line=9)
    symbol.process()
    assert (symbol.key.name, symbol.key.fullname, symbol.key.info.lineno) == ("p", "os.p", 9)
    assert module.key.lookup("p") is not symbol.key  # the statement's own key came first and stays
