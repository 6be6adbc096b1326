"""Reloads over real code nobody here wrote: modules copied from the standard
library and from Debian's dist-packages into a project, imported by one small
program under `python3 -m kavesto run`. Each module gets up to four edits in
one save: a function's body, a module constant, a new function and a method's
body. The program itself checks that it runs the new code (the edited bodies
return a marker when asked to, the constant has its new value, the new
function answers), and the test counts the edits that reached it."""
import ast
import importlib
import inspect
import json
import sysconfig
import time
from pathlib import Path

import pytest

STDLIB = Path(sysconfig.get_paths()["stdlib"])
DIST = Path("/usr/lib/python3/dist-packages")

# (module to copy, file): text processing, archives, network protocols, typing,
# dataclasses, enum-like classes and the usual small helpers.
SOURCES = [
    (name, STDLIB / f"{name.replace('.', '/')}.py") for name in [
        "textwrap", "string", "shlex", "difflib", "csv", "configparser", "pprint", "reprlib", "fnmatch",
        "gettext", "html.parser", "html.__init__", "tokenize", "json.encoder", "json.decoder", "quopri", "base64",
        "tarfile", "zipfile", "gzip", "bz2", "lzma", "zipapp",
        "ftplib", "poplib", "imaplib", "smtplib", "http.client", "http.cookies", "urllib.parse", "socketserver",
        "email.utils", "email.header", "ipaddress",
        "typing", "dataclasses", "enum", "abc", "numbers", "functools", "contextlib",
        "heapq", "bisect", "calendar", "platform", "xml.dom.minidom", "fractions", "statistics", "graphlib",
        "colorsys", "copy", "queue", "sched", "netrc", "selectors", "operator", "weakref", "locale", "glob",
    ]
] + [
    ("inflection", DIST / "inflection.py"), ("six", DIST / "six.py"),
    ("typing_extensions", DIST / "typing_extensions.py"), ("xmltodict", DIST / "xmltodict.py"),
]

HOOKS = """
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("EVENT reloaded", path.name, flush=True)

    def after_rollback(self, path, actions):
        print("EVENT rolled back", path.name, flush=True)
"""

DRIVER = '''
import builtins, importlib, inspect, json, time

builtins.__kv__ = ""  # the name of the edited body asked to return its marker
spec = json.load(open("corpus.json"))
modules = {name: importlib.import_module(name) for name in spec["modules"]}


def call(fn, marker):
    args, kwargs = [], {}
    for p in inspect.signature(fn).parameters.values():
        if p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if p.kind == p.KEYWORD_ONLY:
            kwargs[p.name] = None
        else:
            args.append(None)
    builtins.__kv__ = marker
    try:
        result = fn(*args, **kwargs)
        if inspect.isgenerator(result):
            try:
                next(result)
            except StopIteration as stop:
                result = stop.value
        return result
    finally:
        builtins.__kv__ = ""


def runs_new_code(check):
    module = modules[check["module"]]
    kind, marker = check["kind"], check["id"]
    if kind == "constant":
        return getattr(module, check["name"], None) == check["value"]
    if kind == "new":
        added = getattr(module, check["name"], None)
        return callable(added) and added() == marker
    fn = getattr(module, check["name"]) if kind == "body" else vars(getattr(module, check["owner"]))[check["name"]]
    # Called only once its code holds the marker: the old body may do anything with None arguments.
    return marker in fn.__code__.co_consts and call(fn, marker) == marker


print("ready", len(modules), flush=True)
pending = list(spec["checks"])
while True:
    for check in list(pending):
        try:
            done = runs_new_code(check)
        except Exception:
            done = False
        if done:
            print("OK", check["id"], flush=True)
            pending.remove(check)
    time.sleep(0.01)
'''


def plain_def(node):
    return isinstance(node, ast.FunctionDef) and not node.decorator_list and node.body[0].lineno > node.lineno


def probe_line(node, marker):
    """The line of `node`'s body where the probe goes (after a docstring), and the probe's text."""
    body = node.body
    first = body[1] if len(body) > 1 and isinstance(body[0], ast.Expr) and isinstance(
        getattr(body[0], "value", None), ast.Constant) and isinstance(body[0].value.value, str) else body[0]
    line = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", [])])
    return line, " " * first.col_offset + f"if __kv__ == {marker!r}: return {marker!r}"


def read_at_top_level(tree):
    """The names that module-level statements and class bodies read (function bodies left out)."""
    names, todo = set(), list(tree.body)
    while todo:
        node = todo.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            todo.extend(getattr(node, "decorator_list", []))
            continue
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
            names.add(node.id)
        todo.extend(ast.iter_child_nodes(node))
    return names


def bound_once(tree):
    names = {}
    for node in tree.body:
        targets = [node.name] if isinstance(node, (ast.FunctionDef, ast.ClassDef, ast.AsyncFunctionDef)) else [
            t.id for n in ast.walk(node) if isinstance(n, (ast.Assign, ast.AnnAssign, ast.AugAssign))
            for t in (n.targets if isinstance(n, ast.Assign) else [n.target]) if isinstance(t, ast.Name)]
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            targets = [(a.asname or a.name).split(".")[0] for a in node.names]
        for name in targets:
            names[name] = names.get(name, 0) + 1
    return {name for name, count in names.items() if count == 1}


def plan(copy_name, original_name, path):
    """The four edits of one module: (marker, kind, check fields, edit) where an
    edit is (line, 'insert' or 'replace', text) or ('append', text)."""
    text = path.read_text(encoding="utf-8")
    tree = ast.parse(text)
    live = importlib.import_module(original_name)
    once = bound_once(tree)
    edits = []

    def own_function(name):
        value = live.__dict__.get(name)
        return inspect.isfunction(value) and value.__module__ == live.__name__ and name in once

    function = next((n for n in tree.body if plain_def(n) and own_function(n.name)), None)
    if function:
        marker = f"{copy_name}.{function.name}"
        edits.append((marker, {"kind": "body", "name": function.name}, ("insert", *probe_line(function, marker))))
    constant = next((n for n in tree.body if isinstance(n, ast.Assign) and len(n.targets) == 1
                     and isinstance(n.targets[0], ast.Name) and not n.targets[0].id.startswith("__")
                     and n.targets[0].id in once and n.targets[0].id not in read_at_top_level(tree)
                     and isinstance(n.value, ast.Constant)
                     and type(n.value.value) in (int, str) and n.value.lineno == n.value.end_lineno
                     and live.__dict__.get(n.targets[0].id) == n.value.value), None)
    if constant:
        old = constant.value.value
        new = old + 1 if isinstance(old, int) else old + "-edited"
        line = text.split("\n")[constant.value.lineno - 1]
        edited = line[:constant.value.col_offset] + repr(new) + line[constant.value.end_col_offset:]
        edits.append((f"{copy_name}.{constant.targets[0].id}=", {"kind": "constant", "name": constant.targets[0].id,
                                                                 "value": new}, ("replace", constant.lineno, edited)))
    marker = f"{copy_name}.kv_added"
    edits.append((marker, {"kind": "new", "name": "kv_added"},
                  ("append", f"\n\ndef kv_added():\n    return {marker!r}\n")))
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef) or cls.decorator_list or cls.name not in once:
            continue
        live_cls = live.__dict__.get(cls.name)
        method = next((n for n in cls.body if plain_def(n) and inspect.isfunction(
            vars(live_cls).get(n.name) if isinstance(live_cls, type) else None)), None)
        if method:
            marker = f"{copy_name}.{cls.name}.{method.name}"
            edits.append((marker, {"kind": "method", "owner": cls.name, "name": method.name},
                          ("insert", *probe_line(method, marker))))
            break
    return text, edits


def apply(text, edits):
    lines = text.split("\n")  # as the parser counts lines: a form feed is no line break
    tail = ""
    for edit in sorted(edits, key=lambda e: -1 if e[0] == "append" else e[1], reverse=True):
        if edit[0] == "append":
            tail += edit[1]
        elif edit[0] == "insert":
            lines.insert(edit[1] - 1, edit[2])
        else:
            lines[edit[1] - 1] = edit[2]
    return "\n".join(lines) + tail


@pytest.mark.slow
def test_edits_of_real_modules_reach_the_program(project, capsys):
    # One save per module holds its four edits: one reload of each module keeps
    # the run short.
    modules, checks, saves = [], [], []
    for original, path in SOURCES:
        copy = "cp_" + original.replace(".__init__", "").replace(".", "_")
        text, edits = plan(copy, original.replace(".__init__", ""), path)
        project.write(f"{copy}.py", text, dedent=False)
        modules.append(copy)
        checks.extend({"id": marker, "module": copy, **check} for marker, check, _ in edits)
        saves.append((copy, [marker for marker, _, _ in edits], apply(text, [edit for _, _, edit in edits])))
    (project.root / "corpus.json").write_text(json.dumps({"modules": modules, "checks": checks}))
    project.write("kavesto_config.py", HOOKS)
    project.write("driver.py", DRIVER)
    # Saves of one file after another are no "multiple files edited at once".
    child = project.start("run", "driver.py", env=project.env(DM_EVENTSGRACEPERIOD="0", DM_MERGEEVENTSPERIOD="0.02"))
    child.expect(f"^ready {len(modules)}$", timeout=60)

    missed = []
    started = time.monotonic()
    for copy, markers, text in saves:
        start = len(child.lines)
        (project.root / f"{copy}.py").write_text(text, encoding="utf-8")
        waiting, deadline, settled = set(markers), time.monotonic() + 20, None
        while waiting and time.monotonic() < deadline:
            new = [line for _, line in child.lines[start:]]
            waiting -= {line[3:] for line in new if line.startswith("OK ")}
            # The previous save's event may print after its markers: settle on this file's own event.
            if settled is None and any(line in (f"EVENT reloaded {copy}.py", f"EVENT rolled back {copy}.py") or
                                       "out of step" in line for line in new):
                settled = time.monotonic()
            if settled is not None and time.monotonic() - settled > 6.0:  # room for a loaded machine
                break
            time.sleep(0.01)
        missed.extend(sorted(waiting))
    elapsed = time.monotonic() - started
    with capsys.disabled():
        print(f"\nreal-code edits: {len(checks) - len(missed)} of {len(checks)} applied on {len(modules)} modules "
              f"in {elapsed:.1f} s; not applied: {missed}")
    assert not missed
