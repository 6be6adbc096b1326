"""User modules loaded through the tool under `kavesto run`: what a program can
see of its modules is what the plain interpreter shows (apart from the guards),
modules load through the managed loader, a package module hot reloads, and a
module that does not compile fails its import as under the interpreter."""
import json
import re

import pytest

# Prints one JSON line of facts per module: what the import system set on it.
FACTS = """
import importlib.machinery, json, sys

def facts(module):
    spec = module.__spec__
    return {
        "name": module.__name__ == "__main__" and "__main__" or str(module.__name__),
        "file": getattr(module, "__file__", None),
        "cached": getattr(module, "__cached__", None),
        "package": module.__package__,
        "path": list(getattr(module, "__path__", None) or []) or None,
        "source loader": isinstance(module.__loader__, importlib.machinery.SourceFileLoader),
        "extension": isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader),
        "spec": spec and [spec.name, spec.origin, spec.cached, spec.parent, spec.has_location,
                          spec.submodule_search_locations and list(spec.submodule_search_locations),
                          spec.loader is module.__loader__],
    }

def show(label, value):
    print("FACT", json.dumps([label, value]), flush=True)
"""

PROJECT = {
    "facts.py": FACTS,
    "shop/__init__.py": "from .cart import Cart\nfrom . import prices as _prices\n",
    "shop/prices.py": """
        import math

        def price(n):
            return math.floor(n * 1.5)
    """,
    "shop/orders/__init__.py": "",
    "shop/orders/order.py": """
        import pickle
        from ..cart import Cart

        class Order:
            def __init__(self, n):
                self.n = n

        def roundtrip():
            copy = pickle.loads(pickle.dumps(Order(3)))
            return [type(copy) is Order, copy.n]
    """,
    "space/inner/thing.py": "VALUE = 'namespace'\n",
    "reader.py": """
        import inspect, sys

        def own_source():
            return inspect.getsource(own_source).splitlines()[0]

        FIRST_LINE = open(__file__).readline().strip()
        MODULE_LINES = len(inspect.getsource(sys.modules[__name__]).splitlines())
    """,
}

CART = """
from .prices import price

class Cart:
    def total(self, n):
        return price(n)
"""

APP = """
import importlib, inspect, pickle, sys, _json, math
import facts, reader, shop, shop.cart, shop.orders.order, space.inner.thing
from shop.orders import order

for label, module in [("script", sys.modules["__main__"]), ("shop", shop), ("shop.cart", shop.cart),
                      ("shop.prices", shop.prices), ("order", order), ("thing", space.inner.thing),
                      ("space", space), ("reader", reader), ("_json", _json), ("math", math)]:
    facts.show(label, facts.facts(module))

class Local:
    pass

facts.show("values", [shop.Cart().total(3), space.inner.thing.VALUE, order.roundtrip(),
                      type(pickle.loads(pickle.dumps(Local()))) is Local, reader.own_source(), reader.FIRST_LINE,
                      reader.MODULE_LINES, inspect.getsource(Local).splitlines(),
                      importlib.reload(shop.prices).price(4), shop.prices is sys.modules["shop.prices"]])
facts.show("main", [__name__ == "__main__", "__main__" == __name__, __name__ != "__main__",
                    sys.modules["__main__"] is sys.modules[__name__]])
if __name__ == "__main__":
    facts.show("main block", True)
"""


def write_project(project):
    for path, text in PROJECT.items():
        project.write(path, text.lstrip("\n"))
    project.write("shop/cart.py", CART)
    project.write("app.py", APP)


def facts_of(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return dict(json.loads(line[5:]) for line in result.stdout.splitlines() if line.startswith("FACT "))


def test_modules_look_as_under_the_plain_interpreter(project):
    write_project(project)
    plain = facts_of(project.python("app.py"))
    managed = facts_of(project.kavesto("run", "app.py"))
    # The script's spec: the interpreter runs a script without one; the tool runs
    # it from a spec named "__main__" with the file as origin (it restarts a
    # running module body from it), and the spec gives the cached name and the
    # empty package.
    script = str(project.root / "app.py")
    assert [plain["script"].pop(k) for k in ("spec", "cached", "package")] == [None, None, None]
    spec, cached, package = (managed["script"].pop(k) for k in ("spec", "cached", "package"))
    assert spec[:2] == ["__main__", script] and spec[-1] is True and package == ""
    assert plain == managed
    assert plain["script"]["file"] == script
    assert plain["values"] == [4, "namespace", [True, 3], True, "def own_source():", "import inspect, sys", 7,
                               ["class Local:", "    pass"], 6, True]
    assert plain["main"] == [True, True, False, True] and plain["main block"] is True
    assert plain["shop"]["path"] == [str(project.root / "shop")] and plain["space"]["spec"][1] is None
    assert plain["_json"]["extension"] and not plain["_json"]["source loader"]


# A program that reports how its modules were loaded, then calls a package
# function in a loop until it is stopped.
LOOP = """
import builtins, json, sys, time
from pathlib import Path
import shop.prices, json.decoder

def loaders():
    return {name: type(sys.modules[name].__loader__).__name__
            for name in ("__main__", "shop", "shop.cart", "shop.prices", "json.decoder")}

def node_names():
    registry = builtins.__dm_core__.module_registry
    return sorted(str(name) for name in registry[Path(__file__).absolute()])

print("FACT", json.dumps(["loaders", loaders()]), flush=True)
print("FACT", json.dumps(["key", [type(__name__).__name__, str(__name__), node_names()]]), flush=True)
if __name__ == "__main__":
    print("FACT", json.dumps(["main block", True]), flush=True)
    while True:
        print("price", shop.prices.price(4), flush=True)
        time.sleep(0.05)
"""


@pytest.mark.parametrize("target, main_name, key", [
    (["app.py"], "__main__", "ModuleKey"),
    (["-m", "shop.loop"], "shop.loop", "ModuleKey"),
    (["-m", "shop"], "shop", "ModuleKey"),
], ids=["script", "module", "package"])
def test_a_package_module_loads_through_the_tool_and_hot_reloads(project, target, main_name, key):
    write_project(project)
    main_file = {"app.py": "app.py", "shop.loop": "shop/loop.py", "shop": "shop/__main__.py"}[
        target[-1] if target[0] == "-m" else "app.py"]
    project.write(main_file, LOOP)
    child = project.start("run", *target, env=project.env(tool_log=True))
    child.expect("^price 6$")
    facts = dict(json.loads(line[5:]) for line in child.stdout.splitlines() if line.startswith("FACT "))
    assert facts["loaders"] == {"__main__": "ManagedSourceLoader", "shop": "ManagedSourceLoader",
                                "shop.cart": "ManagedSourceLoader", "shop.prices": "ManagedSourceLoader",
                                "json.decoder": "SourceFileLoader"}
    assert facts["key"] == [key, main_name, [main_name]] and facts["main block"] is True
    child.expect("Entering __main__", start=0)  # the log line may come after the prints
    assert len([l for _, l in child.lines if "Entering __main__" in l]) == 1
    prices = project.root / "shop" / "prices.py"
    prices.write_text(prices.read_text().replace("n * 1.5", "n * 2.5"))
    child.expect(f'Hot reloaded file "{prices}"')
    child.expect("^price 10$")


def test_a_main_module_that_is_not_watched_still_runs_its_main_block(project):
    write_project(project)
    project.write("kavesto_config.py", """
        from kavesto.trellic.config import BaseConfig

        class Config(BaseConfig):
            ignored_paths = ["**/shop/quiet.py"]
    """)
    project.write("shop/quiet.py", """
        import json
        print("FACT", json.dumps(["key", [type(__name__).__name__, str(__name__), __name__ == "__main__",
                                          __name__ == "shop.quiet", __name__ != "shop.quiet"]]), flush=True)
        if __name__ == "__main__":
            print("FACT", json.dumps(["main block", True]), flush=True)
    """)
    result = project.kavesto("run", "-m", "shop.quiet", env=project.env(tool_log=True))
    facts = facts_of(result)
    assert facts == {"key": ["ModuleNameKey", "shop.quiet", True, False, False], "main block": True}
    assert "Entering __main__" not in result.stdout + result.stderr


BROKEN = """
def broken(:
    pass
"""

CATCHER = """
import json, sys
for name in ("broken", "broken"):  # a second import fails the same way
    try:
        __import__(name)
    except SyntaxError as error:
        print("FACT", json.dumps([f"error {len(sys.argv)}", [type(error).__name__, error.filename, error.lineno,
                                                             error.msg, error.text, name in sys.modules]]), flush=True)
print("FACT", json.dumps(["carried on", True]), flush=True)
"""


def test_a_module_that_does_not_compile_fails_its_import_with_its_syntax_error(project):
    project.write("broken.py", BROKEN)
    project.write("app.py", CATCHER)
    plain = facts_of(project.python("app.py"))
    run = project.kavesto("run", "app.py")
    managed = facts_of(run)
    assert managed == plain
    assert "SyntaxError" not in run.stderr  # caught by the program: nothing shown
    assert plain["error 1"] == ["SyntaxError", str(project.root / "broken.py"), 2, "invalid syntax",
                                "def broken(:\n", False]


@pytest.mark.parametrize("text", ["return 1\n", "x = 1\nnonlocal x\n"], ids=["return", "nonlocal"])
def test_a_module_refused_by_the_compiler_fails_its_import_as_under_the_interpreter(project, text):
    project.write("broken.py", text)
    project.write("app.py", CATCHER)
    assert facts_of(project.kavesto("run", "app.py")) == facts_of(project.python("app.py"))


@pytest.mark.parametrize("files, shown", [
    ({"app.py": "def go():\n    1 / 0\n\ngo()\n"},
     ['File "{root}/app.py", line 4, in <module>', "go()", 'File "{root}/app.py", line 2, in go',
      "ZeroDivisionError: division by zero"]),
    ({"app.py": "import middle\n", "middle.py": "import broken\n", "broken.py": BROKEN},
     ['File "{root}/app.py", line 1, in <module>', 'File "{root}/middle.py", line 1, in <module>',
      'File "{root}/broken.py", line 2', "SyntaxError: invalid syntax"]),
], ids=["error", "import"])
def test_an_uncaught_error_shows_the_frames_of_the_main_module(project, files, shown):
    for path, text in files.items():
        project.write(path, text)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 1
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line).strip() for line in result.stderr.splitlines()]
    traceback = lines[lines.index("Traceback (most recent call last):"):]
    found = [line for line in traceback if line in [s.format(root=project.root) for s in shown]]
    assert found == [s.format(root=project.root) for s in shown]
    assert sum(shown[-1] in line for line in lines) == 1  # shown once


# What a `-m` main module can do with its own name: under the interpreter its
# `__name__` is "__main__"; under the tool it is a key with the dotted name.
MAIN_NAME = """
import dataclasses, inspect, json, pickle, sys, typing

@dataclasses.dataclass
class Point:
    x: int
    y: "int" = 0

def roundtrip(protocol):
    copy = pickle.loads(pickle.dumps(Point(1, 2), protocol))
    return [type(copy) is Point, copy.y]

me = sys.modules["__main__"]
print("FACT", json.dumps(["uses", [
    sys.modules[__name__] is me, sys.modules[Point.__module__] is me,
    roundtrip(pickle.DEFAULT_PROTOCOL), roundtrip(pickle.HIGHEST_PROTOCOL), inspect.getsource(Point).splitlines()[1],
    str(typing.get_type_hints(Point)["y"]), inspect.getmodule(Point) is me, pickle.dumps(Point, 4).count(b"__main__"),
    __name__ == "__main__", {__name__: 1}.get("__main__"),
]]), flush=True)
print("FACT", json.dumps(["ran", sorted(m for m in sys.modules if m.startswith("shop.entry"))]), flush=True)
"""


@pytest.mark.parametrize("watched", [True, False], ids=["watched", "ignored"])
def test_a_dash_m_main_module_finds_itself_by_its_name(project, watched):
    write_project(project)
    project.write("shop/entry.py", MAIN_NAME)
    if not watched:
        project.write("kavesto_config.py", """
            from kavesto.trellic.config import BaseConfig

            class Config(BaseConfig):
                ignored_paths = ["**/shop/entry.py"]
        """)
    plain = facts_of(project.python("-m", "shop.entry"))
    managed = facts_of(project.kavesto("run", "-m", "shop.entry"))
    assert managed == plain
    assert plain["uses"] == [True, True, [True, 2], [True, 2], "class Point:", "<class 'int'>", True, 1,
                             True, 1]
    assert plain["ran"] == []  # never loaded a second time under its dotted name


def test_the_plugins_hear_of_the_programs_imports_only(project):
    # Loading a watched module (caches, compile, trace switch) imports modules of
    # the tool's own: those imports are not the program's, cold or warm; so is
    # the import of `inspect` that a dataclass without a docstring sets off. (The
    # program imports modules already loaded: a first import of a module would
    # also report the import statements of its own body.)
    project.write("helper.py", "import os\nimport dataclasses\n\n@dataclasses.dataclass\nclass P:\n    x: int\n")
    project.write("app.py", """
        import builtins
        manager = builtins.__dm_core__.plugin_manager
        heard, hear = [], manager.on_import
        manager.on_import = lambda module: heard.append(module.__name__) or hear(module)
        import helper
        print("heard", heard, flush=True)
        """)
    for run in ("cold", "warm"):
        result = project.kavesto("run", "app.py")
        assert result.returncode == 0 and "heard ['os', 'dataclasses', 'helper']" in result.stdout, (run, result.stdout)


# The methods an import calls, wrapped on their classes after the start (as a
# plugin or the user's configuration may): each wrapper is called.
CLASS_WRAPPERS = """
import builtins, functools
from kavesto.trellic.source.source_model import SourceModule
core = builtins.__dm_core__
called = []

def wrap(cls, name):
    original = getattr(cls, name)

    @functools.wraps(original)
    def wrapper(self, *args, **kwargs):
        called.append(f"{cls.__name__}.{name}")
        return original(self, *args, **kwargs)
    setattr(cls, name, wrapper)

for cls, name in [(type(core.watcher), "is_watched"), (type(core.module_registry), "build"),
                  (type(core.module_registry), "register"), (type(core.plugin_manager), "on_import"),
                  (type(core.source_registry), "add_module"), (type(core.source_registry), "register"),
                  (SourceModule, "parse_source"), (SourceModule, "build_children")]:
    wrap(cls, name)
import helper
print("imported", helper.X, sorted(set(called)), flush=True)
"""


def test_methods_wrapped_on_their_classes_are_called_at_each_import(project):
    project.write("helper.py", "X = 2\n")
    project.write("app.py", CLASS_WRAPPERS, dedent=False)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    names = ["ModuleRegistry.build", "ModuleRegistry.register", "PluginManager.on_import", "SourceModule.build_children",
             "SourceModule.parse_source", "SourceRegistry.add_module", "SourceRegistry.register", "Watcher.is_watched"]
    assert f"imported 2 {names}" in result.stdout, result.stdout


# The tool loads `dataclasses` without `inspect`, which comes at its first use.
DATACLASS_DOCS = """
import sys
{first}
import dataclasses

@dataclasses.dataclass
class Point:
    x: int
    y: str = "a"

import inspect
print("FACT", json.dumps(["seen", [Point.__doc__, str(inspect.signature(Point)), dataclasses.inspect is inspect,
                                    sys.modules["inspect"] is inspect, inspect.__file__.endswith("/inspect.py")]]))
"""


@pytest.mark.parametrize("first", ["import json", "import json, inspect"])
def test_dataclasses_meet_the_real_inspect(project, first):
    project.write("app.py", DATACLASS_DOCS.format(first=first))
    plain = facts_of(project.python("app.py"))
    assert plain == {"seen": ["Point(x: int, y: str = 'a')", "(x: int, y: str = 'a') -> None", True, True, True]}
    assert facts_of(project.kavesto("run", "app.py")) == plain


# The tool also loads `logging` without `traceback` and `pathlib` without
# `urllib.parse`: a library's first use of the module loads it, on any thread,
# and the library then holds the real module or function.
LATE_IMPORTS = """
import json, logging, pathlib, sys, threading
{first}

def use():
    try:
        1 / 0
    except ZeroDivisionError:
        text = logging.Formatter().formatException(sys.exc_info())
    uri = pathlib.PurePosixPath("/a b/c").as_uri()
    import traceback, urllib.parse
    print("FACT", json.dumps(["used", [text.splitlines()[-1], text.count("1 / 0"), uri,
                                       logging.traceback is traceback, traceback.__file__.endswith("/traceback.py"),
                                       pathlib.urlquote_from_bytes is urllib.parse.quote_from_bytes]]))

{call}
"""


@pytest.mark.parametrize("first, call", [
    ("", "use()"),
    ("", "thread = threading.Thread(target=use); thread.start(); thread.join()"),
    ("import traceback, urllib.parse", "use()"),
])
def test_libraries_meet_their_modules_at_first_use(project, first, call):
    project.write("app.py", LATE_IMPORTS.format(first=first, call=call))
    plain = facts_of(project.python("app.py"))
    assert plain == {"used": ["ZeroDivisionError: division by zero", 1, "file:///a%20b/c", True, True, True]}
    assert facts_of(project.kavesto("run", "app.py")) == plain


# A program that imports `pathlib` and then only the package still finds the
# submodule on it, as when `pathlib`'s own import loaded it.
def test_a_package_still_offers_the_submodule_its_library_loaded(project):
    project.write("app.py", """
        import json, pathlib, urllib
        print("FACT", json.dumps(["quoted", urllib.parse.quote("a b")]))
        """)
    plain = facts_of(project.python("app.py"))
    assert plain == {"quoted": "a%20b"}
    assert facts_of(project.kavesto("run", "app.py")) == plain


def test_modules_left_to_first_use_are_not_loaded_at_start(project):
    project.write("app.py", """
        import sys
        print("loaded", [m for m in ("traceback", "urllib.parse", "inspect", "signal", "kavesto.trellic.public",
                                     "kavesto.trellic.libs.varlume.ctx", "kavesto.trellic.libs.varlume.secrets")
                         if m in sys.modules], flush=True)
        frames = vars(sys.modules["kavesto.trellic.frames.frame_reload_manager"])
        bridge = vars(sys.modules["kavesto.trellic.debugger.debugger_bridge"])
        print("made", [n for n in ("FrameRecord", "UpdateFrame", "FrameReloadResult") if n in frames] +
              [n for n in ("BreakpointInfo", "BreakpointNotFoundError") if n in bridge], flush=True)
        """)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "loaded []\nmade []" in result.stdout, result.stdout + result.stderr


# The modules of other platforms that the libraries try at their import are left
# as the plain interpreter leaves them: not in `sys.modules`, each import failing
# with the interpreter's own error, the libraries on their fallbacks.
def test_modules_of_other_platforms_stay_unimportable_as_under_the_interpreter(project):
    project.write("app.py", """
        import copy, json, ntpath, pathlib, sys
        def error(name):
            try:
                __import__(name)
            except ImportError as e:
                return [type(e).__name__, str(e)]
        print("FACT", json.dumps(["absent", [m for m in ("nt", "_winapi", "org", "org.python.core") if m in sys.modules]]))
        print("FACT", json.dumps(["errors", [error(m) for m in ("nt", "_winapi", "org.python.core")]]))
        print("FACT", json.dumps(["fallbacks", [ntpath.abspath.__name__, ntpath.realpath.__name__,
                                                hasattr(copy, "PyStringMap"), str(pathlib.PureWindowsPath("c:/a").parent)]]))
        """)
    plain = facts_of(project.python("app.py"))
    assert plain["absent"] == [] and plain["errors"][0] == ["ModuleNotFoundError", "No module named 'nt'"]
    assert facts_of(project.kavesto("run", "app.py")) == plain


# A program that puts something else under those names in `sys.modules` for a
# while (a test's mock, None to block the import) when the libraries first use
# them: the libraries keep the modules themselves, as they did from their import.
def test_libraries_keep_their_modules_when_the_program_replaces_them_for_a_while(project):
    project.write("app.py", """
        import json, logging, pathlib, sys, types
        from unittest import mock

        def use():
            try:
                1 / 0
            except ZeroDivisionError:
                text = logging.Formatter().formatException(sys.exc_info())
            return [text.splitlines()[-1], pathlib.PurePosixPath("/a b").as_uri()]

        seen = []
        for replacement in (None, types.ModuleType("fake")):
            with mock.patch.dict(sys.modules, {"traceback": replacement, "urllib.parse": replacement}):
                try:
                    seen.append(use())
                except Exception as error:
                    seen.append(type(error).__name__)
        seen.append(use())
        print("FACT", json.dumps(["used", seen]))
        """)
    plain = facts_of(project.python("app.py"))
    assert plain == {"used": [["ZeroDivisionError: division by zero", "file:///a%20b"]] * 3}
    assert facts_of(project.kavesto("run", "app.py")) == plain


# The program's own import of the module is still running on another thread at
# the library's first use: the library waits for it, as any import does.
def test_a_library_waits_for_the_programs_import_of_its_module(project):
    project.write("app.py", """
        import importlib.machinery, json, logging, sys, threading, time

        class Slow(importlib.machinery.SourceFileLoader):
            def exec_module(self, module):
                time.sleep(0.3)
                super().exec_module(module)

        class Finder(importlib.machinery.PathFinder):
            @classmethod
            def find_spec(cls, name, path=None, target=None):
                spec = super().find_spec(name, path, target) if name == "traceback" else None
                if spec:
                    spec.loader = Slow(spec.loader.name, spec.loader.path)
                return spec

        sys.modules.pop("traceback", None)
        sys.meta_path.insert(0, Finder)
        importing = threading.Thread(target=__import__, args=("traceback",))
        importing.start()
        time.sleep(0.1)
        try:
            1 / 0
        except ZeroDivisionError:
            text = logging.Formatter().formatException(sys.exc_info())
        importing.join()
        print("FACT", json.dumps(["used", text.splitlines()[-1]]))
        """)
    plain = facts_of(project.python("app.py"))
    assert plain == {"used": "ZeroDivisionError: division by zero"}
    assert facts_of(project.kavesto("run", "app.py")) == plain
