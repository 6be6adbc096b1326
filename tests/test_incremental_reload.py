"""Reloads that reuse what the last reload made of unchanged blocks must give
exactly what a reload built from nothing gives. Each case of
tests/fixtures/incremental/ is a module m.py and its next versions (m_v2.py,
m_v3.py, ...), with any other module it imports, saved one after the other into
two `kavesto run` children: one as a release build runs, one with every reload
built in full. After each save both print the reload's action lines and a dump
of the live module (every function's code with its first line, line table,
positions and constants, the values, and which objects are the same object: as
another member or constant, and as before the save); the two outputs must be
the same, and so must the code that the last reload stored in the bytecode
cache for the next run. The m.py of a case whose name starts with "main_" is
the program itself (`kavesto run m.py`): it dumps and prints "started" in its
main block."""
import hashlib
import marshal
import os
import pickle
import shutil
import time
import types
from pathlib import Path

import pytest

from kavesto.trellic.objects.modules import BytecodeCache
from kavesto_testing import Project

CASES_DIR = Path(__file__).resolve().parent / "fixtures" / "incremental"
CASES = sorted(p.name for p in CASES_DIR.iterdir() if (p / "m.py").is_file())
# Cases whose reuse still differs from the full rebuild, and why.
KNOWN_DIFFERENCES: dict[str, str] = {
    "frames_elsewhere": "each top-level statement runs in a frame of its own, and a text that reaches its module "
                        "frame only through a function of another module is compiled by statement: the frame kept "
                        "by one statement is not the frame of the next, and its f_lineno stays at its own statement",
}

# Walks the live module; its output depends on nothing that differs between
# two runs of the same program (no ids, no paths).
DUMPER = r'''
import json, re, sys, types

_before = {}  # path -> the object seen there by the last dump (kept alive)


def _plain(value):
    try:
        return re.sub(" at 0x[0-9a-f]+", " at 0x?", repr(value))
    except Exception as error:  # a value whose repr fails is still compared by type
        return f"<repr failed: {type(error).__name__}>"


class _Walk:
    def __init__(self):
        self.out = {}
        self.objects = {}
        self.first_path = {}  # id -> first path that holds the object

    def note(self, path, obj, shown):
        alias = self.first_path.setdefault(id(obj), path)
        self.objects[path] = obj
        old = _before.get(path, _before)
        self.out[path] = {"value": shown, "alias": None if alias == path else alias,
                          "same": None if old is _before else old is obj}

    def code(self, path, code):
        consts = []
        for i, const in enumerate(code.co_consts):
            if isinstance(const, types.CodeType):
                consts.append(self.code(f"{path}.<{const.co_name}>", const))
            else:
                consts.append(_plain(const))
                if isinstance(const, (tuple, frozenset, str, bytes, float, complex, int)):
                    self.note(f"{path}.consts[{i}]", const, _plain(const))
        return {"qualname": code.co_qualname, "first": code.co_firstlineno, "lines": list(code.co_lines()),
                "positions": list(code.co_positions()), "consts": consts, "names": code.co_names,
                "varnames": code.co_varnames, "cells": code.co_cellvars, "free": code.co_freevars,
                "flags": code.co_flags, "stack": code.co_stacksize, "bytecode": code.co_code.hex(),
                "exceptions": code.co_exceptiontable.hex()}

    def value(self, path, obj, depth):
        if isinstance(obj, types.FunctionType):
            shown = {"function": self.code(path + ".__code__", obj.__code__), "doc": obj.__doc__,
                     "defaults": _plain(obj.__defaults__), "kwdefaults": _plain(obj.__kwdefaults__),
                     "annotations": _plain(obj.__annotations__), "qualname": obj.__qualname__}
            self.note(path, obj, shown)
            return
        if isinstance(obj, (staticmethod, classmethod)):
            self.note(path, obj, type(obj).__name__)
            self.value(path + ".__func__", obj.__func__, depth)
            return
        if isinstance(obj, property):
            self.note(path, obj, "property")
            for part in ("fget", "fset", "fdel"):
                if getattr(obj, part) is not None:
                    self.value(f"{path}.{part}", getattr(obj, part), depth)
            return
        if isinstance(obj, type) and obj.__module__ == MODULE and depth < 3:
            self.note(path, obj, {"class": obj.__qualname__, "bases": [b.__qualname__ for b in obj.__bases__],
                                  "doc": obj.__doc__})
            for name, member in vars(obj).items():
                if name not in ("__dict__", "__weakref__", "__module__"):
                    self.value(f"{path}.{name}", member, depth + 1)
            return
        self.note(path, obj, _plain(obj))


def dump(event, actions=()):
    module = sys.modules[MODULE]
    walk = _Walk()
    for name, value in vars(module).items():
        if name in ("__doc__", "__annotations__") or not (name.startswith("__") or name in ("sys", "json")):
            walk.value("m." + name, value, 0)
    _before.clear()
    _before.update(walk.objects)
    print("DUMP", event, json.dumps({"actions": list(actions), "members": walk.out}, sort_keys=True), flush=True)
'''

CONFIG = """
from kavesto.trellic.config import BaseConfig
import dumper

class Config(BaseConfig):
    def after_reload(self, path, actions):
        dumper.dump("reload " + path.name, [str(a) for a in actions])

    def after_rollback(self, path, actions):
        dumper.dump("rollback " + path.name)
"""

APP = """
import os, time
os.dup2(1, 2)  # one stream: the tool's messages keep their place among the lines
import dumper
import m

dumper.dump("start")
print("started", flush=True)
while True:
    time.sleep(0.02)
"""


def start(root, home, case, full_reload, guards):
    project = Project(root=root, home=home)
    root.mkdir()
    home.mkdir()
    main = case.startswith("main_")
    project.write("dumper.py", f"MODULE = {'__main__' if main else 'm'!r}\n" + DUMPER)
    project.write("kavesto_config.py", CONFIG)
    project.write("app.py", APP)
    for source in (CASES_DIR / case).glob("*.py"):  # m.py and the modules it imports
        if not source.stem.startswith("m_v"):
            shutil.copy(source, root / source.name)
    # One hash seed for both: the order of sets shows in the dumps.
    env = project.env(full_reload=full_reload, PYTHONHASHSEED="0")
    if not guards:  # without the debugger the modules get no guards
        project.write("nodebugger/usercustomize.py", "import sys\nsys.modules['pydevd'] = None  # blocked\n")
        env["PYTHONPATH"] = os.pathsep.join([str(root / "nodebugger"), env["PYTHONPATH"]])
    return project, project.start("run", "m.py" if main else "app.py", env=env)


def seen(child, project):
    """The child's output up to the end of its last reload, its project folder named alike in both."""
    lines = [line.replace(str(project.root), "<project>") for stream, line in child.lines if stream == "out"]
    last = max(i for i, line in enumerate(lines) if line.startswith("DUMP ") or "out of step with" in line)
    return lines[:last + 1]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            at = next(k for k in range(min(len(x), len(y)) + 1) if k == min(len(x), len(y)) or x[k] != y[k])
            return f"line {i}, from column {at}:\n  {x[max(0, at - 200):at + 300]}\n  {y[max(0, at - 200):at + 300]}"
    return f"{len(a)} lines against {len(b)}: {a[len(b):] or b[len(a):]}"


def code_form(code):
    """A code object as data, its file left out (each child has its own folder)."""
    return (code.co_code, code.co_names, code.co_varnames, code.co_freevars, code.co_cellvars, code.co_flags,
            code.co_firstlineno, code.co_qualname, code.co_linetable, code.co_exceptiontable,
            [code_form(c) if isinstance(c, types.CodeType) else (type(c), c) for c in code.co_consts])


def stored_code(project):
    """The guarded code of m.py in the child's bytecode cache, as data, once it is
    the code of the file's text as it is; None until then."""
    path = project.root / "m.py"
    entry_file = project.root / ".kavesto" / "bytecode" / (hashlib.md5(str(path).encode()).hexdigest() + ".pkl")
    try:
        entry = BytecodeCache.__new__(BytecodeCache).deserialize(entry_file.read_bytes())
    except (OSError, ValueError, EOFError, pickle.UnpicklingError):
        return None
    if entry.md5 != hashlib.md5(path.read_bytes()).hexdigest():
        return None
    return code_form(marshal.loads(entry.code_bytes))


@pytest.mark.parametrize("guards", [True, False], ids=["guarded", "unguarded"])
@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.xfail(strict=True, reason=KNOWN_DIFFERENCES[case]))
    if case in KNOWN_DIFFERENCES else case for case in CASES])
def test_reuse_gives_what_a_full_rebuild_gives(tmp_path, case, guards):
    versions = sorted((CASES_DIR / case).glob("m_v*.py"), key=lambda p: int(p.stem[3:]))
    assert versions, f"the case {case} has no next versions"
    runs = [start(tmp_path / f"{kind}_root", tmp_path / f"{kind}_home", case, kind == "full", guards)
            for kind in ("incremental", "full")]
    try:
        for project, child in runs:
            child.expect("^started$")
        for version in versions:
            for project, child in runs:
                (project.root / "m.py").write_bytes(version.read_bytes())  # any encoding
            for project, child in runs:
                # A change the tool can't apply (a deletion) leaves the program out of
                # step, and no hook runs.
                child.expect("^DUMP (reload|rollback) m.py |out of step with its files", timeout=30)
            (incremental, full) = (seen(child, project) for project, child in runs)
            assert incremental == full, f"{case}, after {version.name}: {first_difference(incremental, full)}"
        # The guarded code stored for the next run is the same too (written once the
        # last reload is done; a reload that left the program out of step stores nothing).
        deadline = time.monotonic() + 10
        while guards and None in (stored := [stored_code(project) for project, _ in runs]):
            if time.monotonic() > deadline or any("out of step with" in line for _, line in runs[0][1].lines[-3:]):
                break
            time.sleep(0.05)
        if guards and None not in stored:
            assert stored[0] == stored[1], f"{case}: the code stored for the next run differs"
        assert all(child.proc.poll() is None for _, child in runs)
    finally:
        for _, child in runs:
            child.kill()
