"""The symbol kinds of the source model: scopes, functions and properties,
statements, classes, values, lambdas, names, attributes, operators, assignments
and the kind map, seen through the key trees and working trees they build."""
import ast
import inspect
import pickle
import textwrap
import types

import pytest

from kavesto.trellic.source import source_model as sm
from source_testing import sources, symbols  # noqa: F401  (fixture)


def keys(module):
    """Every key of a built module: relative dotted path -> (full name, origin, line)."""
    return {path: (k.fullname, k.origin, k.info.lineno) for path, k in module.key.relative_symbols.items()}


def find(symbol, kind):
    """The working symbols of a kind below `symbol`, depth first."""
    out = []
    for child in symbol.children:
        if type(child) is kind:
            out.append(child)
        out += find(child, kind)
    return out


def only_child(module):
    (statement,) = module.children
    return statement


# ---------------------------------------------------------------- matching versions

OLD = '''\
import os
from pkg.lib import helper
from os import path as p

LIMIT = 10
handler = lambda event: event.data

def run(a, *, b=1):
    def inner():
        return a
    return inner

class Shop:
    """Old doc."""
    rate = 0.5

    @property
    def price(self):
        return 1

    @price.setter
    def price(self, value):
        pass

    def sell(self):
        pass

    class Item:
        size = 1
'''

NEW = '''\
"""A module docstring moves everything down."""
import os
from pkg.lib import helper
from os import path as p

LIMIT = 20  # changed
handler = lambda event: event.data + 1

def run(a, *, b=2):
    x = 1
    def inner():
        return a + x
    return inner

class Shop:
    """New doc."""
    rate = 0.75

    @property
    def price(self):
        return 2

    @price.setter
    def price(self, value):
        self.v = value

    def sell(self):
        return 1

    class Item:
        size = 2
'''


def test_keys_of_two_versions_of_a_file_pair_up(sources):
    sources.parse("pkg/lib.py", "pkg.lib", "def helper():\n    pass\n")
    old = sources.parse("pkg/shop.py", "pkg.shop", OLD)
    new = sources.parse("pkg/shop.py", "pkg.shop", NEW)
    assert list(old.key.relative_symbols) == list(new.key.relative_symbols) == [
        "os", "helper", "p", "LIMIT", "handler", "run", "run.inner", "Shop", "Shop.rate", "Shop.price",
        "Shop.price.fget", "Shop.price.fset", "Shop.sell", "Shop.Item", "Shop.Item.size"]
    for path, before in old.key.relative_symbols.items():
        after = new.key.lookup(path)
        assert before == after and hash(before) == hash(after), path
        assert before.info.lineno != after.info.lineno, path  # every line moved
    assert new.key.lookup("Shop.price.fget").parent.origin == "Property"
    assert new.key.lookup("Shop.sell").fullname == "pkg.shop.Shop.sell"
    foreign = {path for path, k in new.key.relative_symbols.items() if k.is_foreign()}
    assert foreign == {"helper", "p"}  # from-imports only: not `import os`, not definitions


# ---------------------------------------------------------------- full names and scopes

def test_full_names_follow_named_scopes(sources):
    module = sources.parse("names.py", "app.names", '''\
        if True:
            def f():
                def g():
                    def deep():
                        pass
        class A:
            class B:
                pass
            @property
            def x(self):
                pass
        ''')
    assert keys(module) == {
        "f": ("app.names.f", "Function", 2),
        "f.g": ("app.names.f.g", "Function", 3),
        "A": ("app.names.A", "Class", 6),
        "A.B": ("app.names.A.B", "Class", 7),
        "A.x": ("app.names.A.x", "Property", 9),
        "A.x.fget": ("app.names.A.x.fget", "Function", 9),
    }
    found = symbols(module)
    assert "app.names.f.g.deep" not in found and found["app.names.A.x"].name == "x"


def test_decorators_are_symbols_of_their_own(sources):
    module = sources.parse("deco.py", "deco", '''\
        import functools

        @first
        # a comment between decorators
        @second.attr(
            1, 2)
        @functools.lru_cache()
        def f():
            pass

        @(lambda fn: fn)
        @handlers[0]
        def g():
            pass

        def plain():
            pass
        ''')
    found = symbols(module)
    f, g, plain = found["deco.f"], found["deco.g"], found["deco.plain"]
    assert [type(d) for d in f.decorators] == [sm.SourceName, sm.SourceCall, sm.SourceCall]
    assert [d.name for d in f.decorators] == ["first", "second.attr", "functools.lru_cache"]
    assert all(d not in f.children for d in f.decorators)
    info = f.info
    assert (info.lineno, info.header_line) == (3, 8)
    assert info.decorator_lines == module.info.lines[2:7]
    assert info.decorators == "@first\n# a comment between decorators\n@second.attr(\n    1, 2)\n@functools.lru_cache()"
    # Any expression may decorate: one without a name leaves a plain function.
    assert [type(d) for d in g.decorators] == [sm.SourceLambda, sm.SourceSubscript]
    assert module.key.lookup("g").origin == "Function" and module.key.lookup("g").info.lineno == 11
    assert (plain.decorators, plain.info.decorator_lines, plain.info.decorators) == ([], [], "")
    assert module.key.lookup("f").info is info  # the module kinds compare decorator texts on the keys

    empty = sm.SourceFunction.Info([])
    assert (empty.decorator_lines, empty.decorators) == ([], "")


def test_decorator_texts_tell_versions_apart(sources):
    def text(decorator):
        module = sources.parse("v.py", "v", f"{decorator}\ndef f():\n    pass\n", dedent=False)
        return module.key.lookup("f").info.decorators

    assert text("@route('/a')") != text("@route('/b')")
    assert text("@route('/a')") == text("@route('/a')   ")


@pytest.mark.parametrize("signature, arg_names, kwonly_names, kwarg_name", [
    ("a, b=1, *rest, c, d=2, **opts", ["*rest", "a", "b"], ["c", "d"], "opts"),
    ("*, c", [], ["c"], None),
    ("", [], [], None),
    ("self, x", ["self", "x"], [], None),
    ("p, /, q, *args", ["*args", "p", "q"], [], None),
])
def test_parameter_names(sources, signature, arg_names, kwonly_names, kwarg_name):
    module = sources.parse("sig.py", "sig", f"def f({signature}):\n    pass\n")
    info = module.key.lookup("f").info
    assert (info.arg_names, info.kwonly_names, info.kwarg_name) == (arg_names, kwonly_names, kwarg_name)


# ---------------------------------------------------------------- properties

PROPERTIES = '''\
import functools

class C:
    @property
    def x(self):
        pass

    @x.setter
    def x(self, value):
        pass

    @x.deleter
    def x(self):
        pass

    @functools.cached_property
    def cached(self):
        pass

    @my_property
    def custom(self):
        pass

    @custom.setter
    def custom(self, value):
        pass

    @staticmethod
    def s():
        pass

    @functools.lru_cache(maxsize=None)
    def memo(self):
        pass

    if True:
        @property
        def guarded(self):
            pass

    @x.getter
    def x(self):
        pass

    y = property(get_y)

    @y.setter
    def y(self, value):
        pass
'''


def test_property_accessors_share_a_property_symbol(sources):
    module = sources.parse("props.py", "props", PROPERTIES)
    c = module.key.lookup("C")
    assert [(n, k.origin) for n, k in c.children.items()] == [
        ("x", "Property"), ("cached", "Property"), ("custom", "Property"), ("s", "Function"),
        ("memo", "Function"), ("guarded", "Property"), ("y", "Call")]
    x = c.children["x"]
    # In line order: the getter was redefined by x.getter at the end.
    assert [(n, k.fullname, k.origin, k.info.lineno) for n, k in x.children.items()] == [
        ("fset", "props.C.x.fset", "Function", 8), ("fdel", "props.C.x.fdel", "Function", 12),
        ("fget", "props.C.x.fget", "Function", 41)]
    assert x.info.lineno == 4 and type(x) is sm.SourceSymbol
    assert list(c.children["cached"].children) == ["fget"]
    # The setter of a property whose decorator's name holds "property" is still its setter.
    assert list(c.children["custom"].children) == ["fget", "fset"]
    # Accessors inside a statement of the class body still hang under the class.
    assert module.key.lookup("C.guarded.fget").info.lineno == 37
    accessors = [s for s in find(module, sm.SourceFunction) if s.fullname == "props.C.x"]
    assert [s.name for s in accessors] == ["x", "x", "x", "x"]  # the symbols keep the function's name
    # An accessor added to a property made by a call goes under the call's key.
    assert list(c.children["y"].children) == ["fset"]


# ---------------------------------------------------------------- redefinitions

@pytest.mark.parametrize("text, path, origin, line", [
    # @overload stubs, then the implementation: the implementation's key.
    ("from typing import overload\n@overload\ndef g(x: int): ...\n@overload\ndef g(x: str): ...\ndef g(x):\n    pass\n",
     "g", "Function", 6),
    ("x = 1\nx = 2\n", "x", "Constant", 2),
    ("def f():\n    pass\nclass f:\n    pass\n", "f", "Class", 3),
    ("def f():\n    pass\nf = wrap(f)\n", "f", "Call", 3),
    ("class C:\n    def m(self):\n        pass\n    m = staticmethod(m)\n", "C.m", "Call", 4),
    ("class C:\n    x: int = 1\n    x = 2\n", "C.x", "Constant", 3),
    ("class C:\n    @property\n    def x(self):\n        return 1\n    @property\n    def x(self):\n        return 2\n",
     "C.x.fget", "Function", 5),
    ("class C:\n    def x(self):\n        pass\n    @property\n    def x(self):\n        pass\n", "C.x", "Property", 4),
    # An annotated assignment does not replace an earlier key.
    ("class C:\n    x = 1\n    x: int = 2\n", "C.x", "Constant", 2),
    # Definitions in other bodies (of an `if`) do not replace the module's own.
    ("def f():\n    pass\nif c:\n    def f():\n        pass\n", "f", "Function", 1),
    ("if c:\n    def f():\n        pass\ndef f():\n    pass\n", "f", "Function", 4),
    # A try statement's handlers come before its body: the body's def, which runs
    # when nothing fails, is the later one.
    ("try:\n    def f():\n        pass\nexcept E:\n    def f():\n        pass\n", "f", "Function", 2),
])
def test_a_later_definition_in_the_same_body_replaces_the_key(sources, text, path, origin, line):
    module = sources.parse("redef.py", "redef", text, dedent=False)
    key = module.key.lookup(path)
    assert (key.origin, key.info.lineno) == (origin, line)
    assert key.parent.lookup(key.name) is key


def test_an_import_copy_and_a_definition_keep_the_first_key(sources):
    sources.parse("pkg/lib.py", "pkg.lib", "def helper():\n    pass\n")
    module = sources.parse("pkg/use.py", "pkg.use", '''\
        if True:
            from pkg.lib import helper
            def helper():
                pass
        ''')
    key = module.key.lookup("helper")
    assert (key.origin, key.original, key.info.lineno) == ("Foreigner", "pkg.lib.helper", 2)


# ---------------------------------------------------------------- statements

def test_statement_children(sources):
    module = sources.parse("stmt.py", "stmt", '''\
        """First line
        second line
        third line"""
        "one\\nline"
        print(x)
        if x:
            a = 1
        elif y:
            b = 2
        else:
            c = 3
        try:
            t = 1
        except A:
            h1 = 1
        except B:
            h2 = 2
        else:
            e = 1
        finally:
            f = 1
        try:
            pass
        except* ValueError:
            g = 1
        v = p if q else r
        ''')
    doc, escaped, call, if_, try_, try_star, assign = module.children
    # Docstring lines come from the node's own first and last lines.
    assert (type(doc), doc.info.lineno, doc.end_line) == (sm.SourceExpr, 1, 3)
    assert (escaped.info.lineno, escaped.end_line) == (4, 4)
    assert [type(c) for c in doc.children] == [sm.SourceConstant]
    assert [type(c) for c in call.children] == [sm.SourceCall] and call.info.lineno == 5
    assert type(if_) is sm.SourceIf and [c.node.targets[0].id for c in if_.children] == ["a"]
    assert type(try_) is sm.SourceTry and [c.node.targets[0].id for c in try_.children] == ["h1", "h2", "t", "e", "f"]
    assert type(try_star) is sm.SourceTry and [type(c) for c in try_star.children] == [sm.SourceAssign, sm.UnknownSyntax]
    assert list(module.key.children) == ["a", "t", "h1", "h2", "e", "f", "g", "v"]
    if_exp = assign.children[0].value_symbol
    assert type(if_exp) is sm.SourceIfExp and [c.name for c in if_exp.children] == ["p", "q", "r"]
    assert module.key.lookup("v").origin == "IfExp"


def test_return_children(sources):
    module = sources.parse("ret.py", "ret", "class C:\n    pass\n")
    bare, valued = (sm.SourceReturn(module=module, node=ast.parse(t).body[0], parent=module)
                    for t in ("return", "return f(x)"))
    bare.process()
    valued.process()
    assert bare.children == [] and [type(c) for c in valued.children] == [sm.SourceCall]


@pytest.mark.parametrize("test, guarded", [
    ('__name__ == "__main__"', True),
    ("__name__ != '__main__'", True),
    ('__name__ == "__main__" == other', True),
    ('"__main__" == __name__', False),
    ('__name__ == "__main__" and debug', False),
    ("__name__ == main", False),
    ("__name__ + suffix", False),
    ('__name__ == b"__main__"', False),
    ('__name__ in ("__main__",)', False),
])
def test_main_guard(sources, test, guarded):
    module = sources.parse("guard.py", "guard", f'''\
        import os
        if {test}:
            x = 1
            def main():
                pass
            class Tool:
                y = 2
            if other:
                z = 3
            from os import path
            w: int = 4
        ''')
    flags = {path: k.in_main_block for path, k in module.key.relative_symbols.items()}
    assert flags == {"os": False, "x": guarded, "main": guarded, "Tool": guarded, "Tool.y": guarded,
                     "z": guarded, "path": False, "w": guarded}  # import keys never carry the mark
    if_ = module.children[1]
    assert not if_.in_main_block and all(c.in_main_block == guarded for c in if_.children)


def test_a_conditional_expression_as_main_guard_marks_its_parts(sources):
    module = sources.parse("ifexp.py", "ifexp", 'v = a if __name__ == "__main__" else b\n')
    if_exp = module.children[0].children[0].value_symbol
    assert [c.in_main_block for c in if_exp.children] == [True, True, True]
    assert not module.key.lookup("v").in_main_block


# ---------------------------------------------------------------- classes

def test_class_children_and_key(sources):
    module = sources.parse("cls.py", "m", '''\
        class A:
            pass

        @decorate
        class B(Base, metaclass=Meta):
            """Doc."""
            attribute = 1
            def method(self):
                pass
            class Nested:
                pass

        def f():
            class Hidden:
                pass
        ''')
    found = symbols(module)
    a, b = found["m.A"], found["m.B"]
    assert [type(c) for c in a.children] == [sm.UnknownSyntax]
    assert [type(c) for c in b.children] == [sm.SourceExpr, sm.SourceAssign, sm.SourceFunction, sm.SourceClass]
    assert [type(d) for d in b.decorators] == [sm.SourceName]
    assert (b.info.lineno, b.info.header_line, b.info.decorators) == (4, 5, "@decorate")
    assert list(module.key.lookup("B").children) == ["attribute", "method", "Nested"]
    assert type(module.key.lookup("B")) is sm.SourceClass.Key and module.key.lookup("A").parent is module.key
    assert "m.f.Hidden" not in found and found["m.f"].children == []


# ---------------------------------------------------------------- values, calls, names, attributes

def value_of(sources, text):
    """The value symbol of `v = <text>` at the top of a module."""
    module = sources.parse("val.py", "val", f"v = {text}\n", dedent=False)
    sources.alive = module  # symbols link to their module weakly
    return module.children[0].children[0].value_symbol


def test_dict_display(sources):
    d = value_of(sources, "{'a': 1, **rest, 'b': f(x)}")
    assert type(d) is sm.SourceDict and d.key is None
    assert [type(c) for c in d.children] == [sm.SourceConstant, sm.SourceConstant, sm.SourceConstant, sm.SourceName,
                                             sm.SourceCall]
    assert [getattr(c, "value", None) for c in d.children[:3]] == ["a", "b", 1]
    assert value_of(sources, "{}").children == []
    assert isinstance(d, sm.KeyedSymbol) and not isinstance(d, sm.NamedSymbol)


@pytest.mark.parametrize("literal, value", [
    ("42", 42), ("2.5", 2.5), ("'text'", "text"), ("True", True), ("None", None), ("b'raw'", b"raw"),
    ("...", Ellipsis),
])
def test_constant_values(sources, literal, value):
    constant = value_of(sources, literal)
    assert type(constant) is sm.SourceConstant and constant.value == value and type(constant.value) is type(value)


def test_call_children(sources):
    call = value_of(sources, "f(a, *rest, key=1, **extra)")
    assert [type(c) for c in call.children] == [sm.SourceName, sm.SourceName, sm.UnknownSyntax]
    assert [type(c) for c in value_of(sources, "f()").children] == [sm.SourceName]


@pytest.mark.parametrize("text, name", [
    ("f(x)", "f"),
    ("a.b.c()", "a.b.c"),
    ("f()()", "f"),
    ("obj.method().other()", "obj.method.other"),
    ("(lambda: 0)()", ""),
    ("handlers[0]()", ""),
    ("'{}'.format(x)", ""),
    ("x", "x"),
    ("a.b", "a.b"),
    ("f().x", "f.x"),
    ("'{}'.format", ""),
    ("a[0].b", ""),
    ("a[0].b.c", ".c"),
    ("(a + b).c", ""),
    ("g[0]().x", ".x"),
])
def test_names_of_calls_names_and_attributes(sources, text, name):
    assert value_of(sources, text).name == name


def test_attribute_symbols(sources):
    attribute = value_of(sources, "a.b.c")
    assert attribute.attr == "c" and type(attribute.object_symbol) is sm.SourceAttribute
    assert attribute.object_symbol.name == "a.b" and attribute.children == []
    assert repr(attribute) == "a.b.c"


def test_used_names_of_attribute_chains(sources):
    sources.parse("pkg/__init__.py", "pkg", "")
    sources.parse("pkg/util.py", "pkg.util", "def render():\n    pass\n")
    module = sources.parse("app.py", "app", '''\
        import numpy as np
        class C:
            pass
        norm = np.linalg.norm
        C.attr.sub = 1
        pkg.util.render()
        unknown.attr.x
        print(os.path)
        def f():
            np.fft.fft
        @np.deco.rate
        def g():
            pass
        ''')
    assert module.key.used_names == {"numpy.linalg", "numpy.linalg.norm", "app.C.attr", "app.C.attr.sub",
                                     "pkg.util", "pkg.util.render"}


# ---------------------------------------------------------------- lambdas

@pytest.mark.parametrize("text, source, body", [
    ("handler = lambda event: event.data\n", "handler = lambda event: event.data", "event.data"),
    ("f = lambda x: x[1:2]\n", "f = lambda x: x[1:2]", "2]"),
    ("d = {'k': lambda: 1}\n", "d = {'k': lambda: 1}", "1}"),
    ("call(a,\n     lambda: 1,\n     b)\n", "     lambda: 1,", "1,"),
    ("g = lambda x: (x +\n    1)\n", "g = lambda x: (x +\n    1)", "(x +\n    1)"),
    ("class A: f = lambda self: 1\n", "class A: f = lambda self: 1", "1"),
    ("h = (lambda: 3) # note: here\n", "h = (lambda: 3) # note: here", "here"),
])
def test_lambda_texts(sources, text, source, body):
    module = sources.parse("lam.py", "lam", text, dedent=False)
    (lam,) = [n for n in ast.walk(module.node) if isinstance(n, ast.Lambda)]
    symbol = sm.SourceLambda(module=module, node=lam, parent=module)
    assert (symbol.info.source, symbol.info.body_source) == (source, body)
    # The interpreter's own block finder gives the same text.
    assert "".join(inspect.getblock(list(module.info.file_lines)[lam.lineno - 1:])).rstrip() == source
    assert symbol.children == [] and not isinstance(symbol, sm.NamedSymbol)


def test_a_lambda_bound_to_a_name_carries_its_text_in_the_key(sources):
    module = sources.parse("lam.py", "lam", "class C:\n    key = lambda self: self.k\n")
    key = module.key.lookup("C.key")
    assert (key.origin, key.info.source, key.info.body_source) == ("Lambda", "    key = lambda self: self.k", "self.k")
    assert type(key.info) is sm.SourceLambda.Info


def test_a_lambda_whose_line_starts_inside_a_string(sources):
    # From the lambda's line on, the text opens a string that never closes: the
    # lambda's own lines stand for its logical line.
    text = 'x = """a\nb""" + (lambda: 1)() + """\nc"""\n'
    module = sources.parse("lam.py", "lam", text, dedent=False)
    (lam,) = [n for n in ast.walk(module.node) if isinstance(n, ast.Lambda)]
    symbol = sm.SourceLambda(module=module, node=lam, parent=module)
    assert symbol.info.source == 'b""" + (lambda: 1)() + """'


# ---------------------------------------------------------------- operators

def test_operator_and_subscript_children(sources):
    assert [type(c) for c in value_of(sources, "x[i]").children] == [sm.SourceName, sm.SourceName]
    sliced = value_of(sources, "x[1:2]")
    assert type(sliced) is sm.SourceSubscript and type(sliced.children[1]) is sm.UnknownSyntax
    assert sliced.children[1].info.lineno == 1
    chain = value_of(sources, "a + b + c")
    assert [type(c) for c in chain.children] == [sm.SourceBinOp, sm.SourceName]
    assert [c.name for c in chain.children[0].children] == ["a", "b"]
    assert [c.name for c in value_of(sources, "a and b and c").children] == ["a", "b", "c"]
    for unary in ("not x", "-x"):
        assert [c.name for c in value_of(sources, unary).children] == ["x"]
    assert type(value_of(sources, "a < b")) is sm.UnknownSyntax
    # The parser makes no Index nodes any more: one made by hand.
    index = sm.SourceIndex(module=sources.alive, node=types.SimpleNamespace(value=ast.Name("i", lineno=7)),
                           parent=None)
    assert index.info.lineno == 7 and index.child_nodes == []


def test_a_very_deep_expression_does_not_overflow_the_stack(project):
    # A program that raised its recursion limit gets the parser to accept
    # expressions far deeper than a native stack holds when walked recursively.
    n = 60000
    project.write("deep.py", f"x = {' + '.join(['a'] * n)}\ny = {'.'.join(['a'] * n)}\nz = f{'()' * n}\n")
    result = project.python(code="""
        import builtins, sys, threading, types
        from pathlib import Path
        from kavesto.trellic import app_constants
        from kavesto.trellic.source import source_model as sm
        sys.setrecursionlimit(10**6)
        core = types.SimpleNamespace(root=Path("cache"))
        setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
        core.source_registry = sm.SourceRegistry(core)
        def build():
            module = core.source_registry.add_module(path=Path("deep.py"), fullname="deep")
            module.parse_source()
            module.build_children()
            print(*[(k.name, k.origin) for k in module.key.children.values()])
        worker = threading.Thread(target=build)
        worker.start()
        worker.join()
        """)
    assert (result.returncode, result.stdout) == (0, "('x', 'BinOp') ('y', 'Attribute') ('z', 'Call')\n"), result.stderr


# ---------------------------------------------------------------- assignments

@pytest.mark.parametrize("text, expected", [
    ("x = 1", {"x": "Constant"}),
    ("a = b = f()", {"a": "Call", "b": "Call"}),
    ("a, b = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b, c = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b = f()", {"a": "Call", "b": "Call"}),
    ("a, b = [1, 2]", {"a": "List", "b": "List"}),
    ("[a, b] = 1, 2", {}),
    ("(a, b), c = (1, 2), 3", {"c": "Constant"}),
    ("a, *b = 1, 2, 3", {"a": "Constant"}),
    ("self.x = 1", {}),
    ("d[k] = 1", {}),
    ("x += 1", {}),
    ("x: int", {}),
    ("x: int = 1", {"x": "Constant"}),
    ("y = a + b", {"y": "BinOp"}),
    ("y = d[k]", {"y": "Subscript"}),
    ("y = not x", {"y": "UnaryOp"}),
    ("y = a or b", {"y": "BoolOp"}),
    ("y = lambda: 0", {"y": "Lambda"}),
    ("y = {}", {"y": "Dict"}),
    ("y = (1, 2)", {"y": "Tuple"}),
    ("y = x", {"y": "Name"}),
    ("y = a.b", {"y": "Attribute"}),
    ("y = [i for i in x]", {"y": "UnknownSyntax"}),
])
def test_assignment_origins(sources, text, expected):
    module = sources.parse("assign.py", "m", text + "\n", dedent=False)
    assert {n: k.origin for n, k in module.key.children.items()} == expected
    assert all(k.fullname == "m." + n and k.info.lineno == 1 for n, k in module.key.children.items())
    in_class = sources.parse("assign.py", "m", "class C:\n    " + text + "\n", dedent=False)
    assert {n: k.origin for n, k in in_class.key.lookup("C").children.items()} == expected


def test_assignment_symbols(sources):
    module = sources.parse("pairs.py", "m", "a = b = f()\na, b = 1, 2\nx: int\n")
    chained, unpacked, annotation = module.children
    first, second = chained.children
    assert type(first) is sm.AssignmentSymbol and first.parent is chained
    assert (first.target_symbol.name, second.target_symbol.name) == ("a", "b")
    assert first.value_symbol is not second.value_symbol and first.children == [first.target_symbol, first.value_symbol]
    assert first.key.info is first.value_symbol.info
    assert [(p.target_symbol.name, p.value_symbol.value) for p in unpacked.children] == [("a", 1), ("b", 2)]
    assert unpacked.children[0].target_symbol.parent is not unpacked  # the tuple's element
    assert annotation.children == [] and type(annotation) is sm.SourceAnnAssign


def test_the_first_phase_takes_plain_assignments_only(sources):
    path = sources.write("phase.py", "x: int = 1\ny = 2\n")
    module = sources.registry.add_module(path=path, fullname="phase")
    module.parse_source()
    annotated, plain = module.children
    assert plain.processed and not annotated.processed and list(module.key.children) == ["y"]
    module.build_children()
    assert list(module.key.children) == ["x", "y"]


def test_kinds_records_survive_the_disk_cache(sources):
    first = sources.parse("rec.py", "rec", "def f(a, *r, k, **kw):\n    pass\nh = lambda e: e.x\n")
    assert first.key.lookup("f").info.arg_names == ["*r", "a"]
    back = pickle.loads(pickle.dumps(first.key))
    f, h = back.lookup("f"), back.lookup("h")
    assert (f.info.arg_names, f.info.kwonly_names, f.info.kwarg_name) == (["*r", "a"], ["k"], "kw")
    assert (h.info.source, h.info.body_source, type(h.info)) == ("h = lambda e: e.x", "e.x", sm.SourceLambda.Info)
    assert type(f) is sm.SourceFunction.Key and isinstance(f, sm.SourceScope.Key)


# ---------------------------------------------------------------- kind map

def test_the_kind_map():
    assert [(node.__name__, kind.__name__) for node, kind in sm.AST_KIND_MAP.items()] == [
        ("AST", "UnknownSyntax"), ("FunctionDef", "SourceFunction"), ("AsyncFunctionDef", "SourceFunction"),
        ("Expr", "SourceExpr"),
        ("Return", "SourceReturn"), ("If", "SourceIf"), ("Try", "SourceTry"), ("TryStar", "SourceTry"),
        ("IfExp", "SourceIfExp"), ("Import", "SourceImport"), ("ImportFrom", "SourceImportFrom"),
        ("ClassDef", "SourceClass"), ("Dict", "SourceDict"), ("Constant", "SourceConstant"),
        ("Num", "SourceConstant"), ("Str", "SourceConstant"), ("NameConstant", "SourceConstant"),
        ("Call", "SourceCall"), ("Lambda", "SourceLambda"), ("Name", "SourceName"), ("Attribute", "SourceAttribute"),
        ("Subscript", "SourceSubscript"), ("Index", "SourceIndex"), ("BinOp", "SourceBinOp"),
        ("BoolOp", "SourceBoolOp"), ("UnaryOp", "SourceUnaryOp"), ("Assign", "SourceAssign"),
        ("AnnAssign", "SourceAnnAssign"), ("List", "SourceList"), ("Tuple", "SourceTuple"),
        ("Module", "SourceModule")]
    for node in (ast.AugAssign, ast.For, ast.While, ast.With, ast.Compare, ast.Starred,
                 ast.Slice, ast.Set, ast.ListComp, ast.JoinedStr, ast.NamedExpr):
        assert node not in sm.AST_KIND_MAP
    assert sm.SourceTry.AST_TYPE == [ast.Try, ast.TryStar] and sm.SourceImported.TYPE_NAME == "Imported"
    # a list that names a deprecated alias of the syntax library: one list, the same at every read
    constants = sm.SourceConstant.AST_TYPE
    assert constants == [ast.Constant, ast.Num, ast.Str, ast.NameConstant] and sm.SourceConstant.AST_TYPE is constants
    assert sm.SourceIndex.AST_TYPE == [ast.Index] and vars(sm.SourceConstant)["AST_TYPE"] is constants
    assert sm.__all__ == ["SourceModule", "SourceLambda", "SourceFunction", "SourceClass", "SourceRegistry",
                          "translate_line"]
