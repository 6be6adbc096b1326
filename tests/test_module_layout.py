"""The modules that the extension builds from several source files: each step of a
module runs, in its order, and the module stays a plain module of its own name."""
import importlib
import subprocess

import pytest

from kavesto_testing import PYTHON, REPO

# One name that each step makes, in the order the steps run; `__all__` is set by
# the last step of a module that exports its kinds.
STEPS = {
    "frames.frame_reload_manager": [
        "FrameMetadata", "refresh_guard_switch", "GuardInjector", "ErrorBreakpoint", "_ClassCellSetter",
        "ClassFrameReloadHandler", "guard_sleep", "FrameReloadManager",
    ],
    "source.source_model": [
        "FileLines", "SourceContainer", "SourceBlock", "SourceScope", "SourceExpr", "SourceImported",
        "SourceClass", "SourceDict", "SourceLambda", "SourceSubscript", "AssignmentSymbol", "SourceModule",
        "SourceRegistry", "translate_line", "__getattr__", "__all__",
    ],
    "objects.base": ["Action", "BaseObject", "Object", "Container", "SourcedContainer", "__all__"],
    "objects.class_members": ["Class", "Method", "WrappedFunctionKind", "PropertyMethod", "Enum", "DataClass",
                              "__all__"],
    "objects.module_members": ["Function", "DecoratedFunctionBase", "Reference", "Dictionary", "__all__"],
    "objects.modules": ["ModuleMode", "BytecodeCache", "Module", "SandboxModule", "UpdateModule",
                        "ModuleRegistry", "__all__"],
    "core.command_line": ["hook_pydevd_set_trace", "ChildProcess", "CommandLine"],
    "libs.websocket_server": ["FIN", "_MessageReader", "WebsocketServer"],
    "utils.utils": ["StderrProxy", "SignalHandler"],
    "watch.watcher": ["EventRecord", "Watcher"],
}


@pytest.mark.parametrize("name", sorted(STEPS))
def test_every_step_runs_in_its_order(name):
    module = importlib.import_module("kavesto.trellic." + name)
    names = list(vars(module))
    missing = [n for n in STEPS[name] if n not in names]
    assert not missing, missing
    assert sorted(STEPS[name], key=names.index) == STEPS[name]
    # a plain module, named as before its files had a folder
    assert not hasattr(module, "__path__")
    assert module.__file__.endswith("/trellic/" + name.replace(".", "/") + ".py"), module.__file__


# Classes a module makes at the first read of their names: then its own, as
# though its body had made them.
@pytest.mark.parametrize("name, late", [
    ("frames.frame_reload_manager", ["FrameRecord", "UpdateFrame", "FrameReloadResult"]),
    ("debugger.debugger_bridge", ["BreakpointInfo", "BreakpointNotFoundError"]),
])
def test_classes_made_at_first_read_are_the_modules_own(name, late):
    module = importlib.import_module("kavesto.trellic." + name)
    for attr in late:
        cls = getattr(module, attr)
        assert vars(module)[attr] is cls and getattr(module, attr) is cls
        assert (cls.__module__, cls.__qualname__) == (module.__name__, attr)


# Threads that read such a name at once, in a fresh interpreter, all get the one
# class the module keeps (making it runs Python code, where another thread gets
# a turn).
RACE = """
import importlib, sys, threading
module = importlib.import_module(sys.argv[1])
sys.setswitchinterval(1e-6)
start, got = threading.Barrier(8), []
def read():
    start.wait()
    got.append(getattr(module, sys.argv[2]))
threads = [threading.Thread(target=read) for _ in range(8)]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(sum(cls is vars(module)[sys.argv[2]] for cls in got))
"""


@pytest.mark.parametrize("name, attr", [
    ("frames.frame_reload_manager", "FrameRecord"),
    ("frames.frame_reload_manager", "UpdateFrame"),
    ("debugger.debugger_bridge", "BreakpointInfo"),
    ("libs.varlume", "CtxGroup"),
])
def test_a_name_read_by_threads_at_once_is_made_once(name, attr):
    for _ in range(3):
        result = subprocess.run([PYTHON, "-c", RACE, "kavesto.trellic." + name, attr], capture_output=True, text=True,
                                cwd=REPO, timeout=60)
        assert result.returncode == 0 and result.stdout == "8\n", result.stdout + result.stderr


# `dir()` and `from ... import *` of a fresh module give what they give once
# every name made at first read is made.
LISTED = """
import importlib, sys
module = importlib.import_module(sys.argv[1])
def listed():
    scope = {}
    exec("from " + sys.argv[1] + " import *", scope)
    return dir(module), sorted(set(scope) - {"__builtins__"})
before = listed()
for name in sys.argv[2].split(","):
    getattr(module, name)
print(before == listed() or (before, listed()))
"""


@pytest.mark.parametrize("name, late", [
    ("frames.frame_reload_manager", "FrameRecord,UpdateFrame,FrameReloadResult"),
    ("debugger.debugger_bridge", "BreakpointInfo,BreakpointNotFoundError"),
    ("libs.varlume", "ctx,secrets,Ctx,CtxGroup,ctx_var,computed_ctx_var,secret,Secrets,computed_secret,SecretsGroup"),
])
def test_names_made_at_first_read_are_listed_before(name, late):
    result = subprocess.run([PYTHON, "-c", LISTED, "kavesto.trellic." + name, late], capture_output=True, text=True,
                            cwd=REPO, timeout=60)
    assert result.returncode == 0 and result.stdout == "True\n", result.stdout + result.stderr


def test_helpers_package_takes_over_its_utilities():
    helpers = importlib.import_module("kavesto.trellic.helpers")
    assert helpers.retry is importlib.import_module("kavesto.trellic.helpers.utils").retry
    assert helpers.__file__.endswith("/trellic/helpers/__init__.py")
