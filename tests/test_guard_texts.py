"""The guard texts and their builders: the exact texts, the handler calls they
make for each kind of signature, where the guard statements go and on which
line, and what a guard does when its frame comes back with a mode."""
import ast
import sys

import pytest

from guards_testing import Plugin, guards  # noqa: F401 - fixture
from kavesto.trellic.utils.ast_helpers import LineShifter, parse_ast

FUNCTION_GUARD = (
    "if __dm_active__:\n"
    "    if '__dm_mode__' in locals():\n"
    "        if locals()['__dm_mode__'] == 'Restart':\n"
    "            locals()['__dm_result__'] = __method_frame_reload_handler__([self, path], {**options, \"force\": force},"
    " locals().get('__mementos__', []))\n"
    "            if locals()['__dm_result__'].error:\n"
    "                while True:\n"
    "                    __dm_sleep__()\n"
    "            else:\n"
    "                return locals()['__dm_result__'].ret\n"
    "        elif locals()['__dm_mode__'] == 'Drop':\n"
    "            return None;\n"
    "    locals()['__mementos__'] = __create_function_mementos__()\n"
)

MODULE_GUARD = (
    "if __dm_active__ and '__dm_mode__' in locals():\n"
    "   if locals()['__dm_mode__'] == 'Restart':\n"
    "        __dm_result__ = __module_frame_reload_handler__(globals().get('__mementos__', []))\n"
    "        if __dm_result__.error:\n"
    "            while True:\n"
    "                __dm_sleep__()\n"
    "        else:\n"
    "            globals().update(__dm_result__.ret.__dict__);raise __ReturnFromModule__\n"
    "   elif locals()['__dm_mode__'] == 'Drop':\n"
    "        raise __ReturnFromModule__\n"
    "if __dm_active__:\n"
    "    __mementos__ = __create_module_mementos__()\n"
    "    if not __mementos__: del __mementos__\n"
)

CLASS_GUARD = (
    "if __dm_active__ and '__dm_mode__' in locals():\n"
    "    if locals()['__dm_mode__'] == 'Restart':\n"
    "        __dm_result__ = __class_frame_reload_handler__(locals().get('__mementos__', []))\n"
    "        if __dm_result__.error:\n"
    "            while True:\n"
    "                __dm_sleep__()\n"
    "        else: __dm_return__ = locals().update(__dm_result__.ret)\n"
    "    elif locals()['__dm_mode__'] == 'Drop':\n"
    "        __dm_pass__ = True\n"
    "else:\n"
    "    if __dm_active__:\n"
    "        __mementos__ = __create_class_mementos__()\n"
    "        if not __mementos__: del __mementos__\n"
)


def definition(text):
    return ast.parse(text).body[0]


def lines(tree):
    """The start and end lines of every positioned node."""
    return {getattr(n, a) for n in ast.walk(tree) if "lineno" in n._attributes for a in ("lineno", "end_lineno")}


def dump(nodes):
    return [ast.dump(n, include_attributes=True) for n in nodes]


def test_the_three_texts(guards):
    inj = guards.injector
    assert inj.function_guard_text(definition("def move(self, path, *, force, **options): pass")) == FUNCTION_GUARD
    assert inj.module_guard_text() == MODULE_GUARD
    assert inj.class_guard_text() == CLASS_GUARD


@pytest.mark.parametrize("signature, call", [
    ("()", "[], {}"),
    ("(self, path, *args, **kwargs)", "[self, path, *args], {**kwargs}"),
    ("(a, b=1, c=2)", "[a, b, c], {}"),
    ("(a, /, b, *, c)", '[a, b], {"c": c}'),  # keyword-only passed also without **
    ("(*, timeout=3, **kw)", '[], {**kw, "timeout": timeout}'),
    ("(x, *rest, y, z=0)", '[x, *rest], {"y": y, "z": z}'),
    ("(*rest)", "[*rest], {}"),
])
def test_handler_call_by_signature(guards, signature, call):
    text = guards.injector.function_guard_text(definition(f"def f{signature}: pass"))
    assert text.splitlines()[3] == ("            locals()['__dm_result__'] = __method_frame_reload_handler__(" + call +
                                    ", locals().get('__mementos__', []))")


def test_built_guards_are_the_parsed_texts_on_the_definition_line(guards):
    """The statements spliced in are the texts' own syntax trees, every node on
    the definition's line (the module guard's on line 1)."""
    inj = guards.injector
    source = "import os\n\n\n@decorator\ndef move(self, path, *, force, **options):\n    return path\n"
    func = ast.parse(source).body[1]
    inj.build_function_guard(func)
    expected = LineShifter(parse_ast(inj.function_guard_text(func)), 5).body  # the def line, not the decorator's
    assert dump(func.body[:1]) == dump(expected)
    assert ast.unparse(func.body[1]) == "return path" and func.body[1].lineno == 6

    klass = ast.parse("class A(Base):\n    x = 1\n    def m(self): pass\n").body[0]
    inj.build_class_guard(klass)
    (guard,) = klass.body
    expected = LineShifter(parse_ast(inj.class_guard_text()).body[0], 1)
    assert ast.unparse(guard.orelse[1:]) == "x = 1\n\ndef m(self):\n    pass"
    guard.orelse[1:] = []
    assert dump([guard]) == dump([expected])

    module = ast.parse(source)
    inj.build_module_guard(module)
    assert dump(module.body[:2]) == dump(LineShifter(parse_ast(inj.module_guard_text()), 1).body)
    assert [type(s).__name__ for s in module.body[2:]] == ["Import", "FunctionDef"]


def test_each_use_gets_its_own_nodes(guards):
    first, second = definition("def f(a): pass"), definition("def g(a): pass")
    second.lineno = 9
    guards.injector.build_function_guard(first)
    guards.injector.build_function_guard(second)
    assert first.body[0] is not second.body[0]
    assert lines(first.body[0]) == {1} and lines(second.body[0]) == {9}


@pytest.mark.parametrize("source, first", [
    ('def f():\n    """doc"""\n    return 1\n', "Expr"),
    ('class C:\n    """doc"""\n    x = 1\n', "Expr"),
])
def test_docstrings_stay_first(guards, source, first):
    node = definition(source)
    getattr(guards.injector, "build_class_guard" if source.startswith("class") else "build_function_guard")(node)
    assert type(node.body[0]).__name__ == first and ast.get_docstring(node) == "doc"


def test_module_guard_goes_after_docstring_and_future_imports(guards):
    tree = ast.parse('"""doc"""\nfrom __future__ import annotations\nfrom __future__ import division\nimport os\n')
    guards.injector.build_module_guard(tree)
    kinds = [type(s).__name__ for s in tree.body]
    assert kinds == ["Expr", "ImportFrom", "ImportFrom", "If", "If", "Import"]
    compile(tree, "m.py", "exec")  # the future imports still open the module


def test_guarded_bodies_run_as_written(guards):
    ns = guards.load("plain", '''\
        """Module doc."""
        from __future__ import annotations
        calls = []

        def add(a: int, b=2, *rest, key=None, **kw) -> int:
            """Adds."""
            calls.append((a, b, rest, key, kw))
            return a + b

        class Point:
            """A point."""
            x = 1
            def norm(self):
                return self.x * 2
        ''')
    assert ns["add"](1, 5, 6, key=3, z=1) == 6 and ns["calls"] == [(1, 5, (6,), 3, {"z": 1})]
    assert ns["Point"]().norm() == 2 and "__mementos__" not in vars(ns["Point"]) and "__mementos__" not in ns
    assert (ns["__doc__"], ns["add"].__doc__, ns["Point"].__doc__) == ("Module doc.", "Adds.", "A point.")
    assert ns["add"].__annotations__ == {"a": "int", "return": "int"}  # the module's own future flag


def load_with_handlers(guards, monkeypatch, result):
    """A guarded function whose handler calls are recorded."""
    calls = []

    def handler(name):
        def call(*args):
            calls.append((name, args))
            return result
        return call

    for name in ("method", "module", "class"):
        monkeypatch.setattr("builtins.__%s_frame_reload_handler__" % name, handler(name), raising=False)
    code, key = guards.inject("moded", '''\
        def f(a, b, *args, **kwargs):
            a = a * 10
            return "old body"
        ''')
    ns = {"__name__": "moded"}
    exec(code, ns)
    return ns, calls


def test_a_function_entered_with_each_mode(guards, monkeypatch):
    """Restart: the handler's result is returned; Drop: None; any other mode:
    the old body runs. Armed (while no plugin gives mementos) a call jumps over
    the whole guard, the switch and the mode unread: only a restart, which moves
    its frame past the test, enters it."""
    from kavesto.trellic.frames import frame_reload_manager as frm
    from kavesto.trellic.frames.frame_reload_manager import FrameReloadResult
    from kavesto.trellic.utils.frame import locals_to_fast

    # A mode entry only reaches the guard from outside: a profile hook puts it
    # into the frame's locals at the call, as the jump puts it there.
    ns, calls = load_with_handlers(guards, monkeypatch, FrameReloadResult(ret="new result"))

    def enter(mode):
        def hook(frame, event, arg):
            if event == "call" and frame.f_code is ns["f"].__code__:
                # ... of a frame that passed its guard once already.
                frame.f_locals.update({"__dm_mode__": mode, "__mementos__": ["kept"]})
                locals_to_fast(frame)
        return hook

    # The guard reads the mode only while the switch is on (a jump turns it on).
    giving = [Plugin(function="memento")]
    try:
        for plugins, active, mode, expected in [
                (giving, True, "Restart", "new result"), (giving, True, "Drop", None),
                (giving, True, "Stale", "old body"), (giving, False, "Restart", "old body"),
                ([], True, "Restart", "old body")]:
            frm.refresh_guard_switch(plugins)
            monkeypatch.setattr("builtins.__dm_active__", active)
            sys.setprofile(enter(mode))
            try:
                got = ns["f"](1, 2, 3, k=4)
            finally:
                sys.setprofile(None)
            assert got == expected, (mode, plugins)
    finally:
        frm.refresh_guard_switch([])
    assert calls == [("method", ([1, 2, 3], {"k": 4}, ["kept"]))]
