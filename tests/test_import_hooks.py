"""The import hook in a child interpreter with a stand-in core: the wrapped
directory-finder hook, the managed loader for unwatched and watched files, and
the tracking import that tells the plugin manager about every import."""
import glob
import hashlib
import importlib.machinery
import json
import marshal
import os
import sys
import textwrap
from importlib.util import MAGIC_NUMBER

import pytest

from kavesto.trellic import app_constants

# A child program's start: a stand-in core whose watcher watches the files named
# in WATCHED, whose plugin manager records the names of the modules it is told
# about, and whose module registry is a test's to give.
PRELUDE = """
import builtins, json, sys, types
from pathlib import Path
from kavesto.trellic.frames import import_hooks as ih

WATCHED = set()
reports = []

class Watcher:
    def is_watched(self, path):
        return path.name in WATCHED

core = types.SimpleNamespace(
    watcher=Watcher(), module_registry=None,
    plugin_manager=types.SimpleNamespace(on_import=lambda module: reports.append(module.__name__)))
builtins.__dm_core__ = core
sys.path.insert(0, "lib")

def show(label, value):
    print("SHOW", json.dumps([label, value]), flush=True)

def reported(statement):
    reports.clear()
    exec(statement, {})
    return list(reports)
"""


def child(project, body, extra=""):
    """Runs PRELUDE, `extra` and `body` in a child interpreter in the project."""
    return project.python(code=PRELUDE + extra + textwrap.dedent(body))


def shown(result):
    assert result.returncode == 0, result.stderr
    return dict(json.loads(line[5:]) for line in result.stdout.splitlines() if line.startswith("SHOW "))


def test_the_directory_finders_hook_is_wrapped_once(project):
    for entry in ("plain", "x/site-packages/y", "x/python3/y", "Site-Packages", "Python3"):
        (project.root / entry).mkdir(parents=True)
    result = child(project, """
        before = list(sys.path_hooks)
        ih.install_import_hooks()
        ih.install_import_hooks()
        managed = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "managed_path_hook"]
        show("hooks", [len(managed), len(sys.path_hooks) == len(before),
                       sys.path_hooks.index(managed[0]) == before.index(managed[0].wrapped_hook),
                       "FileFinder" in managed[0].wrapped_hook.__name__, builtins.__import__ is ih.tracking_import,
                       ih.hooks_installed])
        show("entries", {entry: managed[0](entry)._loaders[0] == (".py", ih.ManagedSourceLoader)
                         for entry in ("plain", "x/site-packages/y", "x/python3/y", "Site-Packages", "Python3")})
        # The interpreter's own directories, as sysconfig and site name them, and those below them.
        import os, site, sysconfig
        own = [sysconfig.get_paths()["stdlib"], os.path.join(sysconfig.get_paths()["stdlib"], "json"),
               *[d for d in site.getsitepackages() if os.path.isdir(d)]]
        show("interpreter", [managed[0](entry)._loaders[0] == (".py", ih.ManagedSourceLoader) for entry in own])
        try:
            managed[0]("no/such/dir")
        except ImportError as error:
            show("not a directory", type(error).__name__)
        # A directory used before the installation gets a new finder too.
        show("cached", [type(f).__name__ for p, f in sys.path_importer_cache.items() if p == "lib"])
    """)
    facts = shown(result)
    assert facts["hooks"] == [1, True, True, True, True, True]
    # A project's directory is the project's, whatever words its path holds.
    assert facts["entries"] == {"plain": True, "x/site-packages/y": True, "x/python3/y": True,
                                "Site-Packages": True, "Python3": True}
    assert facts["interpreter"] and not any(facts["interpreter"])
    assert facts["not a directory"] == "ImportError"
    assert facts["cached"] == []


def test_finders_made_while_the_interpreter_directories_are_taken_are_made_again(project):
    """The first finder after the installation asks sysconfig, whose data module is
    imported then through finders of the entries before the standard library: a
    project directory among them must still load its modules through the tool."""
    project.write("lib/first.py", "")
    project.write("other/second.py", "")
    result = child(project, """
        sys.path.insert(1, "other")
        ih.install_import_hooks()
        assert "sysconfig" not in sys.modules
        import first, second
        show("loaders", [type(first.__loader__).__name__, type(second.__loader__).__name__,
                         "sysconfig" in sys.modules])
    """)
    assert shown(result)["loaders"] == ["ManagedSourceLoader", "ManagedSourceLoader", True]


# The directories sysconfig names for the interpreter's modules are kept between
# starts (here under a `PYTHONPYCACHEPREFIX` of the test's own), keyed by all
# they are made from; the links in them are resolved at each start.
SCHEME_DECISIONS = """
    import os, site
    stdlib = os.path.dirname(os.__file__)
    entries = ["plain", "stdlink", stdlib, os.path.join(stdlib, "json"),
               *[d for d in site.getsitepackages() if os.path.isdir(d)]]
    ih.install_import_hooks()
    hook = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "managed_path_hook"][0]
    show("managed", [hook(entry)._loaders[0] == (".py", ih.ManagedSourceLoader) for entry in entries])
    show("sysconfig", "sysconfig" in sys.modules)
"""


@pytest.mark.parametrize("damage", [None, b"not a kept file", "sealed other shape", "keyed by text"])
def test_the_interpreter_directories_are_kept_for_the_next_start(project, tmp_path, damage):
    (project.root / "plain").mkdir()
    (project.root / "stdlink").symlink_to(os.path.dirname(os.__file__))
    # A variable sysconfig may read (no capital in its name) that holds a secret.
    env = project.env(PYTHONPYCACHEPREFIX=str(tmp_path / "pycache"), https_proxy="http://me:pass-1234@proxy:3128")
    del env["PYTHONDONTWRITEBYTECODE"]
    starts = iter(range(100))

    def decisions(env):
        # A variable that differs at each start, as a launcher's trace ids do.
        env = {**env, "LAUNCH_TRACE_ID": str(next(starts))}
        facts = shown(project.python(code=PRELUDE + textwrap.dedent(SCHEME_DECISIONS), env=env))
        # The project's directory is the project's; the standard library, a link
        # to it, a folder in it and the site directories are the interpreter's.
        assert facts["managed"][0] and not any(facts["managed"][1:]), facts["managed"]
        return facts["managed"], facts["sysconfig"]

    first, asked = decisions(env)
    assert asked
    [path] = (tmp_path / "pycache").rglob("trellic-schemes.*.bin")
    assert b"pass-1234" not in path.read_bytes()
    if damage in ("sealed other shape", "keyed by text"):
        # (An answer keyed by the inputs' text, with the environment's values in it.)
        content = marshal.dumps({"inputs": ["not", "a", "tuple"]} if damage == "sealed other shape"
                                else {"(('https_proxy', 'http://me:pass-1234@proxy:3128'),)": ("/usr/lib",)})
        path.write_bytes(b"KVSD" + MAGIC_NUMBER + content + hashlib.md5(content).hexdigest().encode())
    elif damage:
        path.write_bytes(damage)
    # Kept: the next start does not import sysconfig, and decides the same.
    assert decisions(env) == (first, damage is not None)
    assert b"pass-1234" not in path.read_bytes()
    assert decisions(env) == (first, False)
    # Something they are made from changed, here a variable sysconfig reads: asked again.
    other = {**env, "PYTHONUSERBASE": str(tmp_path / "userbase")}
    assert decisions(other) == (first, True)
    assert decisions(other) == decisions(env) == (first, False)  # both kept


def test_schemes_changed_in_the_process_are_asked_of_sysconfig_and_not_kept(project, tmp_path):
    # A start whose sysconfig is loaded and changed before the hooks (as a
    # sitecustomize may): its answer is sysconfig's, and is no later start's.
    (project.root / "plain").mkdir()
    env = project.env(PYTHONPYCACHEPREFIX=str(tmp_path / "pycache"))
    del env["PYTHONDONTWRITEBYTECODE"]
    changed = """
        import sysconfig
        for scheme in sysconfig._INSTALL_SCHEMES.values():
            scheme["purelib"] = os.path.abspath("plain")
    """

    def managed(change=""):
        code = PRELUDE + "import os\n" + textwrap.dedent(change) + textwrap.dedent("""
            ih.install_import_hooks()
            hook = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "managed_path_hook"][0]
            show("managed", hook("plain")._loaders[0] == (".py", ih.ManagedSourceLoader))
        """)
        return shown(project.python(code=code, env=env))["managed"]

    assert [managed(changed), managed(), managed(), managed(changed)] == [False, True, True, False]


def test_a_py_file_wins_over_an_extension_module_of_the_same_name(project):
    extension = sorted(glob.glob(f"{sys.base_prefix}/lib/python3*/lib-dynload/_json*.so"))[0]
    (project.root / "lib").mkdir()
    (project.root / "lib" / f"twin{importlib.machinery.EXTENSION_SUFFIXES[0]}").write_bytes(
        open(extension, "rb").read())
    project.write("lib/twin.py", "SOURCE = 'py'\n")
    result = child(project, """
        ih.install_import_hooks()
        import twin
        show("twin", [twin.SOURCE, type(twin.__loader__).__name__])
    """)
    assert shown(result)["twin"] == ["py", "ManagedSourceLoader"]


def test_the_tracking_import_reports_the_module_each_import_gives(project):
    project.write("lib/pk/__init__.py", "from . import sub\n")
    project.write("lib/pk/sub.py", "from . import leaf\n")
    project.write("lib/pk/leaf.py", "")
    result = child(project, """
        import xml.dom.minidom, kavesto.trellic.utils.os_info, kavesto.trellic.build_config  # their own imports done
        ih.install_import_hooks()
        cases = {
            "dotted twice": "import xml.dom; import xml.dom",
            "from": "from xml import dom",
            "from a module": "from xml.dom import minidom",
            "own package": "from kavesto.trellic import build_config; import kavesto.trellic.utils.os_info as o",
            "outer package": "import kavesto",
            "relative": "import pk",
            "failing": "try:\\n    import no_such_module\\nexcept ImportError:\\n    pass",
        }
        # Reading a module's file imports `_io` (named "io") from C, through `__import__`.
        show("reports", {label: [name for name in reported(statement) if name != "io"]
                         for label, statement in cases.items()})
        show("call", [builtins.__import__("xml", None, None, (), 0).__name__,
                      builtins.__import__(name="xml.dom", fromlist=("minidom",)).__name__, list(reports)])
        original, ih.saved_import = ih.saved_import, lambda *args: object()  # looked up at each call
        nameless = reported("import xml")
        ih.saved_import = original
        show("nameless", nameless)
    """)
    reports = shown(result)["reports"]
    assert reports == {
        "dotted twice": ["xml", "xml"],
        "from": ["xml"],
        "from a module": ["xml.dom"],
        "own package": ["kavesto"],  # the plain dotted import gives the outer package
        "outer package": ["kavesto"],
        "relative": ["pk", "pk", "pk"],  # the statement, then each relative import inside the package
        "failing": [],
    }
    assert shown(result)["call"] == ["xml", "xml.dom", ["xml", "xml.dom"]]
    assert shown(result)["nameless"] == []


def test_report_failures_reach_the_import_statement_after_the_import(project):
    result = child(project, """
        ih.install_import_hooks()
        def refuse(module):
            raise LookupError("refused " + module.__name__)
        core.plugin_manager.on_import = refuse
        try:
            import json.decoder
        except LookupError as error:
            show("refused", [str(error), "json.decoder" in sys.modules])
        del builtins.__dm_core__
        try:
            import xml
        except RuntimeError as error:
            show("no core", str(error))
    """)
    facts = shown(result)
    assert facts["refused"] == ["refused json", True]
    assert facts["no core"] == "Core not ready"


def test_after_uninstalling_imports_are_not_reported_but_still_managed(project):
    project.write("lib/late.py", "X = 1\n")
    result = child(project, """
        ih.install_import_hooks()
        ih.uninstall_import_hook()
        show("after", [builtins.__import__ is ih.saved_import, reported("import xml; import late")])
        import late
        show("late", type(late.__loader__).__name__)
        ih.install_import_hooks()
        show("again", [builtins.__import__ is ih.tracking_import, reported("import xml"),
                       sum(getattr(h, "__name__", "") == "managed_path_hook" for h in sys.path_hooks)])
    """)
    facts = shown(result)
    assert facts["after"] == [True, []]
    assert facts["late"] == "ManagedSourceLoader"
    assert facts["again"] == [True, ["xml"], 1]


def test_no_directory_finder_hook_fails_the_installation(project):
    result = child(project, """
        import typing  # the installation's first imports need the directory finders
        saved = list(sys.path_hooks)
        sys.path_hooks[:] = [h for h in saved if "FileFinder" not in getattr(h, "__name__", "")]
        try:
            ih.install_import_hooks()
        except StopIteration:
            missing = [builtins.__import__ is ih.tracking_import, ih.hooks_installed]
        sys.path_hooks[:] = [types.SimpleNamespace()] + saved  # a hook without a name comes first
        try:
            ih.install_import_hooks()
        except AttributeError:
            nameless = ih.hooks_installed
        sys.path_hooks[:] = saved
        show("missing", missing)
        show("nameless", nameless)
    """)
    facts = shown(result)
    assert facts["missing"] == [True, False]
    assert facts["nameless"] is False


def test_is_watched(project):
    result = child(project, """
        loader = ih.ManagedSourceLoader("m", "m.py")
        WATCHED.update({"m.py", "m.pyc", ".pyc", "m.pyc.txt", "m.PYC"})
        show("answers", [loader.is_watched(Path("/p/m.py")), loader.is_watched(Path("/p/m.pyc")),
                         loader.is_watched(Path("/p/other.py")), loader.treat_as_main,
                         ih.ManagedSourceLoader("m", "m.py", is_main=True).treat_as_main, loader.name, loader.path])
        by_keyword = ih.ManagedSourceLoader(path="k.py", is_main=1, fullname="k")
        show("keywords", [by_keyword.name, by_keyword.path, by_keyword.treat_as_main])
        try:
            ih.ManagedSourceLoader("m", is_main=True)
        except TypeError as error:
            show("no path", "path" in str(error))
        # Bytecode files by their suffix as the path tells it: a file named ".pyc" has none.
        show("suffixes", [loader.is_watched(Path(p)) for p in ("/p/.pyc", "/p/m.pyc.txt", "/p/m.PYC", "m.pyc")])
        del builtins.__dm_core__
        try:
            loader.is_watched(Path("/p/m.py"))
        except RuntimeError as error:
            show("no core", str(error))
    """)
    facts = shown(result)
    assert facts["answers"] == [True, False, False, False, True, "m", "m.py"]
    assert facts["keywords"] == ["k", "k.py", True] and facts["no path"] is True
    assert facts["suffixes"] == [True, True, True, False]
    assert facts["no core"] == "Core not ready"


REGISTRY = """
class Registry:
    def __init__(self, fail=False):
        self.fail = fail
        self.built = []
    def build(self, py_obj, path):
        if self.fail:
            raise ValueError("no node")
        node = Node(py_obj, path)
        self.built.append(node)
        return node

class Node:
    def __init__(self, module, path):
        self.module, self.path, self.steps = module, path, ["build " + module.__name__]
        self.source_module = types.SimpleNamespace(build_children=lambda: self.steps.append("tree"))
    def parse_source(self):
        self.steps.append("parse")
    def run(self):
        self.steps.append("run as " + type(self.module.__name__).__name__)
        exec(compile(Path(self.path).read_text(), str(self.path), "exec"), self.module.__dict__)
"""


def test_a_watched_module_goes_through_the_module_registry(project):
    project.write("lib/watched.py", "import sys\nSTEPS = list(sys.modules['__main__'].core.module_registry.built[-1].steps)\n")
    project.write("lib/free.py", "NAME = __name__\n")
    result = child(project, extra=REGISTRY, body="""
        core.module_registry = Registry()
        WATCHED.add("watched.py")
        ih.install_import_hooks()
        import watched, free
        node = core.module_registry.built[0]
        show("watched", [watched.STEPS, node.steps, node.path == Path("lib/watched.py").absolute(),
                         type(watched.__name__).__name__, type(watched.__loader__).__name__])
        show("free", [free.NAME, len(core.module_registry.built), type(free.__loader__).__name__])
    """)
    facts = shown(result)
    assert facts["watched"] == [["build watched", "parse", "run as str"],
                                ["build watched", "parse", "run as str", "tree"], True, "str", "ManagedSourceLoader"]
    assert facts["free"] == ["free", 1, "ManagedSourceLoader"]


def test_a_failing_node_build_is_critical_and_the_module_does_not_run(project):
    project.write("lib/watched.py", "print('BODY RAN', flush=True)\n")
    result = child(project, extra=REGISTRY, body="""
        core.module_registry = Registry(fail=True)
        WATCHED.add("watched.py")
        ih.install_import_hooks()
        import watched
        print("AFTER IMPORT", flush=True)
    """)
    assert result.returncode == 1
    assert "BODY RAN" not in result.stdout and "AFTER IMPORT" not in result.stdout
    assert app_constants.FATAL_ERROR_TEXT in result.stderr and "no node" in result.stderr
