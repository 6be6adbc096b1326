"""The rewrite of a module's tree: which bodies get guards, methods that close
over their class only when they use it, the modules and functions left
unguarded, the class-cell keeper pass on its own, and comprehension inlining."""
import ast
import textwrap

import pytest

from guards_testing import guarded_codes, guards  # noqa: F401 - fixture
from kavesto.trellic.frames.frame_reload_manager import GuardInjector

LAYOUT = '''\
import os

def top():
    def nested(): pass
    class InFunc:
        def method(self):
            def inner(): pass
            class InMethod:
                def deep(self): pass
    return nested

async def coro():
    def in_async(): pass

def gen():
    yield 1

def returns_generator():
    def g():
        yield 1
    return g

class Outer:
    def m(self): pass
    @staticmethod
    def s(): pass
    class Inner:
        def im(self): pass
    async def am(self):
        def plain(): pass

if os:
    def in_block(): pass
    class InBlock: pass

lam = lambda: [x for x in ()]
'''

GUARDED = {"<module>", "top", "top.<locals>.InFunc", "top.<locals>.InFunc.method", "coro.<locals>.in_async",
           "returns_generator", "Outer", "Outer.m", "Outer.s", "Outer.Inner.im", "Outer.am.<locals>.plain",
           "in_block", "InBlock"}


def test_which_bodies_get_guards(guards):
    code, _ = guards.inject("layout", LAYOUT)
    codes = guarded_codes(code)
    assert {name for name, c in codes.items() if GuardInjector.is_guarded(c)} == GUARDED
    # No method uses its class: none closes over it (a closure costs every call).
    assert not [name for name, c in codes.items() if c.co_freevars]
    ns = {"__name__": "layout"}
    exec(code, ns)
    assert list(ns["gen"]()) == [1] and ns["lam"]() == [] and ns["top"]().__name__ == "nested"


def test_each_definition_is_guarded_once(guards):
    text = guards.rewritten('''\
        @decorate(1)
        class A(Base, metaclass=M):
            @property
            def value(self, default=DEFAULT):
                """Doc."""
                return default
        ''')
    assert text.count("__create_function_mementos__") == 1 and text.count("__create_class_mementos__") == 1
    klass = ast.parse(text).body[2]
    method = klass.body[0].orelse[1]
    assert [ast.unparse(s).splitlines()[0] for s in method.body] == [
        "'Doc.'", "if __dm_active__:", "return default"]
    assert [ast.unparse(d) for d in klass.decorator_list] == ["decorate(1)"]
    assert ast.unparse(method.args) == "self, default=DEFAULT" and ast.unparse(method.decorator_list[0]) == "property"


@pytest.mark.parametrize("source", [
    "x = 1\n",
    "f = lambda a: [b for b in a if b]\n",
])
def test_module_without_definitions_gets_only_the_module_guard(guards, source):
    tree = ast.parse(source)
    original = [ast.dump(s, include_attributes=True) for s in tree.body]
    guards.injector.rewrite_source(tree)
    assert [ast.dump(s, include_attributes=True) for s in tree.body[2:]] == original
    assert ast.unparse(tree.body[1]).splitlines()[:2] == ["if __dm_active__:",
                                                         "    __mementos__ = __create_module_mementos__()"]


def test_super_and_class_cell_work_in_injected_methods(guards):
    ns = guards.load("cells", '''\
        class Base:
            def hello(self):
                return "base"

        class Child(Base):
            def hello(self):
                return "child+" + super().hello()
            def cls(self):
                return __class__
            def bare(self):
                pass
            class Nested(Base):
                def hello(self):
                    return "nested+" + super().hello()
        ''')
    child = ns["Child"]()
    assert child.hello() == "child+base" and child.cls() is ns["Child"]
    assert ns["Child"].Nested().hello() == "nested+base"
    assert ns["Child"].hello.__code__.co_freevars == ns["Child"].cls.__code__.co_freevars == ("__class__",)
    assert ns["Child"].bare.__code__.co_freevars == () and child.bare() is None


@pytest.mark.parametrize("binding, guarded", [
    ("locals = dict", set()),
    ("from helpers import globals", set()),
    ("import locals.sub", set()),
    ("for locals in []: pass", set()),
    ("def f():\n    global globals\n    globals = 1", set()),
    ("if (locals := None): pass", set()),
    ("try:\n    pass\nexcept Exception as locals:\n    pass", set()),
    # Bound in a function's or class's own scope: that body alone stays unguarded.
    ("def f(code, globals=None, locals=None): pass", {"<module>", "g", "C", "C.m"}),
    ("def f():\n    locals = 1\n    def inner(): pass", {"<module>", "g", "C", "C.m"}),
    ("class K:\n    locals = 1\n    def km(self): pass", {"<module>", "g", "C", "C.m", "K.km"}),
    ("def f():\n    def inner(locals): pass", {"<module>", "f", "g", "C", "C.m"}),
    ("def f(globals): pass", {"<module>", "f", "g", "C", "C.m"}),
])
def test_bodies_binding_the_guards_names_are_left_unguarded(guards, binding, guarded):
    """A guard calls `locals()` (and the module guard `globals()`): where the user's
    code binds those names, a guard would call the user's object instead."""
    code, _ = guards.inject("binds", binding + "\ndef g(): pass\nclass C:\n    def m(self): pass\n")
    assert {name for name, c in guarded_codes(code).items() if GuardInjector.is_guarded(c)} == guarded


def test_the_rewrite_does_not_run_the_keeper_pass(guards, monkeypatch):
    monkeypatch.setattr(guards.injector, "keep_class_cells", None)
    tree = ast.parse("class A:\n    def m(self): pass\n")
    before = ast.dump(tree)
    assert guards.injector.prepare_tree(tree) is tree and ast.dump(tree) == before
    assert "if False" not in guards.rewritten("class A:\n    def m(self): pass\n")


def test_keeper_pass_alone(guards):
    text = ast.unparse(guards.injector.keep_class_cells(ast.parse(textwrap.dedent('''\
        def outside(): pass
        class A:
            def m(self):
                """Doc."""
                def inner(): pass
            async def am(self):
                def direct(): pass
        '''))))
    assert text.count("if False:\n") == 2  # m, and the plain def directly in the async method
    tree = ast.parse(text)
    assert ast.unparse(tree.body[0]) == "def outside():\n    pass"
    m = tree.body[1].body[0]
    assert ast.get_docstring(m) == "Doc." and ast.unparse(m.body[1]) == "if False:\n    super()"


def test_inlined_comprehensions(guards):
    source = textwrap.dedent('''\
        data = [1, 2, 3]
        names = {'a': 1}



        squares = [x * x for x in data]
        quoted = ["a\\\\b" + '"' for _ in data]
        nested = {k: {v for v in data} for k in names}
        gen = sum(x for x in data)
        ''')
    tree = guards.injector.inline_comprehensions(ast.parse(source))
    calls = [s.value for s in tree.body[2:]]
    assert [c.lineno for c in calls[:3]] == [6, 7, 8]
    for call in calls[:3]:
        assert isinstance(call, ast.Call) and call.func.id == "eval" and call.end_lineno == call.lineno
    assert calls[0].args[0].value == "[x * x for x in data]"
    assert calls[1].args[0].value == ast.unparse(ast.parse(source).body[3].value)
    assert calls[2].args[0].value == "{k: {v for v in data} for k in names}"
    assert calls[3].args[0].func.id == "eval" and calls[3].args[0].args[0].value == "(x for x in data)"
    inlined, plain = {}, {}
    exec(compile(tree, "m.py", "exec"), inlined)
    exec(source, plain)
    for name in ("squares", "quoted", "nested", "gen"):
        assert inlined[name] == plain[name]
