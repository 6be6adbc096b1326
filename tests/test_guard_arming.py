"""Armed function guards: every call jumps over the guard's test of its switch,
while everything that reads the code (marshal and the bytecode cache, `dis`,
the compiler's own output) sees it as compiled; while a plugin gives mementos
the guards are disarmed and every call makes its mementos; a code whose layout
the arming does not know runs as compiled."""
import ast
import builtins
import opcode
import sys
import types

import pytest

from guards_testing import Plugin, guards  # noqa: F401 - fixture
from kavesto.trellic.frames import frame_reload_manager as frm

WORK = """\
class C:
    def m(self, a):
        return a + 1


def f(a, b=2, *rest, k, **kw):
    return (a, b, rest, k, kw)


def closing(x):
    def inner():
        return x
    return inner()
"""

INSPECT = """\
import ast, builtins, dis, marshal, opcode
import work

def resume_of(code):
    return next(i for i in range(0, len(code.co_code), 2) if opcode.opname[code.co_code[i]] == "RESUME")

def runs(code):
    return opcode.opname[code._co_code_adaptive[resume_of(code) + 2]]

def nested(code, name):
    for c in code.co_consts:
        if isinstance(c, type(code)):
            found = c if c.co_name == name else nested(c, name)
            if found:
                return found

with open(work.__file__) as file:
    tree = builtins.__dm_core__.guard_injector.rewrite_source(ast.parse(file.read()))
plain = compile(tree, work.__file__, "exec")
codes = {"m": work.C.m.__code__, "f": work.f.__code__, "closing": work.closing.__code__}
for _ in range(20):  # the interpreter specializes code that ran a few times
    calls = (work.C().m(1), work.f(1, 3, 4, k=5, z=6), work.closing(7))
print("runs", {runs(c) for c in codes.values()})
print("co_code as compiled", all(c.co_code == nested(plain, name).co_code for name, c in codes.items()))
print("marshal", {runs(marshal.loads(marshal.dumps(c))) for c in codes.values()})
print("dis", {next(i for i in dis.get_instructions(c) if i.offset > resume_of(c)).argval
              for c in codes.values()})
print("calls", *calls)
"""


LABELS = ("runs", "co_code", "marshal", "dis", "calls")


def test_armed_code_reads_as_compiled(project):
    """Compiled by the tool, then loaded from its bytecode cache: each time the
    guarded functions run the jump, also once the interpreter has specialized
    them, and their `co_code`, what `marshal` writes of them (and the cache
    stores), and `dis` are the compiled guard's."""
    project.write("work.py", WORK)
    project.write("app.py", INSPECT)
    (project.root / ".kavesto").mkdir()
    for run in ("compiled", "cached"):
        result = project.kavesto("run", "app.py")
        assert result.returncode == 0, result.stderr
        assert [line for line in result.stdout.splitlines() if line.split(" ")[0] in LABELS] == [
            "runs {'JUMP_FORWARD'}", "co_code as compiled True", "marshal {'LOAD_GLOBAL'}", "dis {'__dm_active__'}",
            "calls 2 (1, 3, (4,), 5, {'z': 6}) 7"], run
    assert list((project.root / ".kavesto" / "bytecode").iterdir())


def after_resume(function):
    """The instruction a call runs after the RESUME: the guard's test, or the jump over it."""
    code = function.__code__
    at = next(i for i in range(0, len(code.co_code), 2) if opcode.opname[code.co_code[i]] == "RESUME")
    return opcode.opname[code._co_code_adaptive[at + 2]]


class Counting(Plugin):
    def __init__(self):
        super().__init__()
        self.asked = 0

    def create_function_memento(self):
        self.asked += 1


def test_mementos_disarm_the_guards_until_they_stop(guards):
    """Code made while a plugin gives mementos waits disarmed; every call then
    asks for them. When no plugin gives any, the guards are armed and no call
    asks; when one gives them again, they are disarmed again."""
    plugin = Counting()
    guards.core.plugin_manager.plugins = [plugin]
    try:
        frm.refresh_guard_switch([plugin])
        ns = guards.load("counted", WORK)
        for plugins, test, asked in [([plugin], "LOAD_GLOBAL", 2), ([], "JUMP_FORWARD", 0),
                                     ([plugin], "LOAD_GLOBAL", 2)]:
            frm.refresh_guard_switch(plugins)
            plugin.asked = 0
            assert (ns["C"]().m(1), ns["f"](1, k=2)) == (2, (1, 2, (), 2, {}))
            assert ({after_resume(ns["C"].m), after_resume(ns["f"])}, plugin.asked) == ({test}, asked)
    finally:
        frm.refresh_guard_switch([])


class OtherFirstTest(ast.NodeTransformer):
    """The function guards' first test of their mode asks for another name."""

    def visit_Compare(self, node):
        if isinstance(node.ops[0], ast.In) and getattr(node.left, "value", None) == "__dm_mode__":
            node.left = ast.copy_location(ast.Constant("__dm_other__"), node.left)
        return node


def test_a_guard_laid_out_otherwise_runs_as_compiled(guards, monkeypatch):
    """The arming leaves a guarded function whose guard is not the one it knows
    as it was compiled: its test of the switch runs, and so does its body."""
    rewrite = guards.injector.rewrite_source
    monkeypatch.setattr(guards.injector, "rewrite_source", lambda tree: OtherFirstTest().visit(rewrite(tree)),
                        raising=False)
    frm.refresh_guard_switch([])
    ns = guards.load("other", WORK)
    assert frm.GuardInjector.is_guarded(ns["f"].__code__)
    assert after_resume(ns["f"]) == after_resume(ns["C"].m) == "LOAD_GLOBAL"
    assert ns["f"].__code__._co_code_adaptive == ns["f"].__code__.co_code  # not run yet
    monkeypatch.setattr(builtins, "__dm_active__", True)
    assert (ns["C"]().m(1), ns["f"](1, k=2), ns["closing"](3)) == (2, (1, 2, (), 2, {}), 3)


RELOADED = """\
import opcode, time
import work

def runs(function):
    code = function.__code__
    at = next(i for i in range(0, len(code.co_code), 2) if opcode.opname[code.co_code[i]] == "RESUME")
    return opcode.opname[code._co_code_adaptive[at + 2]]

last = None
while True:
    now = (work.f(1, k=0)[-1], work.C().m(1), runs(work.f), runs(work.C.m),
           runs(work.C.n) if hasattr(work.C, "n") else None)
    if now != last:
        print("state", *now, flush=True)
        last = now
    time.sleep(0.02)
"""


@pytest.mark.parametrize("full_reload", [pytest.param(False, id="by-statement"), pytest.param(True, id="full")])
def test_code_a_reload_makes_is_armed(project, full_reload):
    """A changed function, a changed method and a method the save adds run
    armed guards, as the loaded module's did."""
    project.write("work.py", WORK)
    project.write("app.py", RELOADED)
    child = project.start("run", "app.py", env=project.env(full_reload=full_reload))
    child.expect(r"^state \{\} 2 JUMP_FORWARD JUMP_FORWARD None$")
    (project.root / "work.py").write_text(
        WORK.replace("return a + 1", "return a + 2\n\n    def n(self):\n        return 1")
        .replace("return (a, b, rest, k, kw)", "return (a, b, rest, k, kw, 'new')"))
    child.expect(r"^state new 3 JUMP_FORWARD JUMP_FORWARD JUMP_FORWARD$")


TRACED = """\
def deco(function):
    return function


@deco
def decorated(n):
    return n + 1


def looping(n, *, k1=1, k2=2, k3=3, k4=4, k5=5, k6=6, k7=7, k8=8, k9=9, k10=10, k11=11, k12=12, k13=13, k14=14,
            k15=15, k16=16, k17=17, k18=18, k19=19, k20=20):
    total = 0
    for i in range(n):
        total += i
    return total


def one_line(n): m = n * 2; return m
"""


def traced(function, *args):
    """The (event, line) pairs a line tracer sees in the function's own frames."""
    seen = []

    def trace(frame, event, arg):
        if frame.f_code is function.__code__:
            seen.append((event, frame.f_lineno))
        return trace

    sys.settrace(trace)
    try:
        result = function(*args)
    finally:
        sys.settrace(None)
    return result, seen


def test_a_line_tracer_sees_armed_code_as_compiled(guards):
    """A tracer (a debugger, a coverage tool) sees the same calls, lines and
    returns in an armed function as in an unarmed copy of its code: a decorated
    one, whose first line event falls on the jump; one whose jump takes an
    extended argument; one whose body shares the `def` line."""
    frm.refresh_guard_switch([])
    ns = guards.load("traced", TRACED)
    for name in ("decorated", "looping", "one_line"):
        armed = ns[name]
        copy = types.FunctionType(armed.__code__.replace(), ns, name)
        copy.__kwdefaults__ = armed.__kwdefaults__
        assert (after_resume(armed), after_resume(copy)) in [("JUMP_FORWARD", "LOAD_GLOBAL"),
                                                             ("EXTENDED_ARG", "LOAD_GLOBAL")], name
        for _ in range(10):  # specialized too
            assert traced(armed, 3) == traced(copy, 3), name
    assert traced(ns["decorated"], 3)[1][:2] == [("call", 5), ("line", 6)]
