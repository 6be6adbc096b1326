"""Working symbols and source blocks: line ranges, texts, full names, scopes, keys."""
import ast
import importlib
import inspect
from pathlib import Path

import pytest

from kavesto.trellic.source import source_model as sm
from source_testing import sources, symbols  # noqa: F401  (fixture)

BLOCKS = '''\
import os

@decorator
@other(
    arg)
def decorated(a,  # comment
              b):  # after the colon
    x = 1
    return x

def one(): return 1

def braces(x=lambda: 1, y=d[1:2]) -> {'a': int}:
    return x

class C(Base, metaclass=M):
    """Doc."""

    def method(self):
        return 2

    class Inner: pass

    @property
    def prop(self):
        return 3
'''

# name: lineno, header_line, start_line, end_line, one_liner, indent, body_indent
BLOCK_TABLE = {
    "decorated": (3, 6, 8, 9, False, "", "    "),
    "one": (11, 11, 11, 11, True, "", ""),
    "braces": (13, 13, 14, 14, False, "", "    "),
    "C": (16, 16, 17, 26, False, "", "    "),
    "C.method": (19, 19, 20, 20, False, "    ", "        "),
    "C.Inner": (22, 22, 22, 22, True, "    ", ""),
    "C.prop": (24, 25, 26, 26, False, "    ", "        "),
}


@pytest.fixture
def blocks(sources):
    return sources.parse("blocks.py", "pkg.blocks", BLOCKS)


@pytest.mark.parametrize("name", BLOCK_TABLE)
def test_block_lines_and_indents(blocks, name):
    block = symbols(blocks)["pkg.blocks." + name]
    i = block.info
    got = (i.lineno, i.header_line, i.start_line, i.end_line, i.one_liner, i.indent, i.body_indent)
    assert got == BLOCK_TABLE[name]
    lines = BLOCKS.splitlines(keepends=True)
    assert i.source == "".join(lines[i.lineno - 1:i.end_line]).rstrip()
    assert i.body_source == "".join(lines[i.start_line - 1:i.end_line]).rstrip()
    assert i.header_source == "".join(lines[i.header_line - 1:max(i.start_line - 1, i.header_line)]).rstrip()
    accessor = ".fget" if name == "C.prop" else ""  # a property getter's key is its accessor's
    assert block.key.info is i and block.key.fullname == block.fullname + accessor


# Blank lines of the whitespace a module may hold (blanks, tabs, form feeds)
# before a body's first line: the indent is that line's, as the text's own
# `leading_indent` finds it.
ODD_BLANKS = "class A:\n\n    \n\x0c\n    x = 1\n    def f(self):\n \x0c\n\t\t\n        return 1\n" \
             "class B:\n\t\n\tq = 1\nif True:\n\x0c    class C:\n  \x0c \n          w = 1\n"


def test_block_indents_after_blank_lines_of_any_whitespace(sources):
    from kavesto.trellic.utils.source_text import leading_indent
    module = sources.parse("odd.py", "pkg.odd", ODD_BLANKS)
    found = {}
    for name, block in symbols(module).items():
        i = block.info
        if getattr(i, "body_indent", None) is not None:
            assert (i.indent, i.body_indent) == (leading_indent(i.header_source), leading_indent(i.body_source))
            found[name.rsplit(".", 1)[-1]] = i.body_indent
    assert found == {"A": "    ", "f": "        ", "B": "\t", "C": "          "}


def test_block_texts_of_a_decorated_multi_line_header(blocks):
    info = symbols(blocks)["pkg.blocks.decorated"].info
    lines = BLOCKS.splitlines(keepends=True)
    assert info.header_lines == lines[5:7]
    assert info.body_lines == lines[7:9]
    assert info.lines == info.source.splitlines(keepends=True) and not info.lines[-1].endswith("\n")
    one = symbols(blocks)["pkg.blocks.one"].info
    assert one.header_lines == one.body_lines == [lines[10]]
    assert one.source == one.body_source == one.header_source == "def one(): return 1"


def test_line_spans_tile_the_body_in_code_points(sources):
    module = sources.parse("spans.py", "spans", """\
        def f():
            x = 1
            return x
        def g():
            s = 'é'
        def h():

            pass
        """)
    found = symbols(module)
    f = found["spans.f"].info
    assert f.line_spans == {(0, 10): 2, (10, 23): 3}  # midpoints 5 and 16
    assert f.lines_in_range(5, 16) == [3]
    assert f.lines_in_range(4, 5) == [2]
    assert found["spans.g"].info.line_spans == {(0, 12): 5}
    h = found["spans.h"].info
    assert h.line_spans == {(0, 1): 7, (1, 10): 8}
    assert h.lines_in_range(0, 100) == [8]  # an empty first line's midpoint is 0


def test_keys_hang_under_their_scopes(blocks):
    key = blocks.key
    assert list(key.children) == ["os", "decorated", "one", "braces", "C"]
    c = key.lookup("C")
    assert type(c) is sm.SourceClass.Key and c.origin == "Class"
    assert list(c.children) == ["method", "Inner", "prop"]
    method = key.lookup("C.method")
    assert type(method) is sm.SourceFunction.Key and method.origin == "Function"
    assert method.parent is c and method.relative_name == "C.method"
    assert isinstance(method, sm.SourceBlock.Key) and isinstance(method, sm.KeyedSymbol.Key)


def test_nesting_full_names_and_scopes(sources):
    module = sources.parse("nest.py", "nest", """\
        def outer():
            def inner():
                def deepest():
                    pass
            return inner

        class A:
            def m(self):
                pass
            class B:
                pass
        """)
    found = symbols(module)
    outer, inner = found["nest.outer"], found["nest.outer.inner"]
    assert "nest.outer.inner.deepest" not in found
    assert inner.processed and inner.children == [] and inner.in_function() and not outer.in_function()
    assert module.key.lookup("outer.inner").parent is outer.key
    assert inner.enclosing_scope() is outer
    assert found["nest.A.m"].enclosing_scope() is found["nest.A"]
    assert found["nest.A.B"].fullname == "nest.A.B"
    assert outer.enclosing_scope() is module and module.enclosing_scope() is module
    assert repr(inner) == "inner" and repr(module) == "nest"


def test_symbols_made_by_hand(sources):
    module = sources.parse("hand.py", "hand", "if x:\n    def f():\n        pass\nfor i in y:\n    pass\n")
    if_node, for_node = module.node.body
    statement = module.make_child(if_node, module)
    assert type(statement) is sm.SourceIf and statement.fullname == "hand"
    # A def under a statement that is not a scope: its scope is the module, its
    # full name skips the statement.
    function = sm.SourceFunction(module=module, node=if_node.body[0], parent=statement)
    assert function.fullname == "hand.f" and function.enclosing_scope() is module

    loop = module.make_child(for_node, None)
    assert loop.fullname == "" and loop.info.lineno == 4 and loop.child_nodes == [] and loop.TYPE_NAME == "UnknownSyntax"
    loop.process()
    assert loop.children == [] and loop.processed and loop.all_processed()
    assert not hasattr(loop, "key") and not hasattr(loop, "name")
    assert not isinstance(loop, (sm.KeyedSymbol, sm.NamedSymbol))

    class Derived(ast.FunctionDef):
        pass

    derived = Derived(name="g", args=if_node.body[0].args, body=[], decorator_list=[], lineno=2)
    assert module.kind_for_node(derived) is sm.UnknownSyntax
    assert module.kind_for_node(if_node.body[0]) is sm.SourceFunction
    assert sm.AST_KIND_MAP[ast.AST] is sm.UnknownSyntax and sm.AST_KIND_MAP[ast.Module] is sm.SourceModule

    module.in_main_block = True
    other_parent = module.make_child(for_node, None)
    child = module.make_child(if_node.body[0], other_parent)
    assert child.parent is other_parent and child.module is module and child.in_main_block
    module.in_main_block = False

    module.append_child(loop)
    module.append_child(loop)
    assert module.children[-2:] == [loop, loop]


def test_process_filters_by_exact_class_and_builds_keys_once(sources):
    path = sources.write("filt.py", "def f():\n    pass\nclass C:\n    def m(self):\n        pass\n")
    module = sources.registry.add_module(path=path, fullname="filt")
    module.parse_source()
    f, c = module.children
    assert f.processed and c.processed and c.key is not None  # the first phase takes both kinds

    fresh = sm.SourceClass(module=module, node=c.node, parent=module)
    fresh.process(AST_TYPE=[sm.SourceBlock])  # a base class of the kinds matches none of them
    assert fresh.processed and not fresh.children[0].processed
    assert not fresh.all_processed()
    fresh.process(AST_TYPE=[])
    assert fresh.children[0].processed and fresh.all_processed()

    # Without a key on its scope, a key is built once and left unattached.
    bare = sm.SourceClass(module=module, node=c.node, parent=module)
    method = bare.make_child(c.node.body[0], bare)
    method.ensure_key()
    first = method.key
    method.ensure_key()
    assert first is not None and method.key is first and first.parent is None and bare.key is None

    in_function = sm.SourceClass(module=module, node=c.node, parent=f)
    in_function.process()
    assert in_function.key is None and in_function.children == []


STDLIB_MODULES = ["inspect", "typing", "argparse", "tokenize", "dataclasses", "pathlib"]


def test_key_lines_are_the_code_objects_first_lines(sources):
    checked = 0
    for name in STDLIB_MODULES:
        path = Path(importlib.import_module(name).__file__)
        module = sources.registry.add_module(path=path, fullname=name)
        module.parse_source()
        module.build_children()

        first_lines = {}

        def walk(code, prefix):
            for const in code.co_consts:
                if inspect.iscode(const) and not const.co_name.startswith("<"):
                    dotted = prefix + const.co_name
                    first_lines.setdefault(dotted, set()).add(const.co_firstlineno)
                    walk(const, dotted + ".")

        walk(compile(path.read_bytes(), str(path), "exec"), "")
        for key in module.key.all_symbols.values():
            if key.origin in ("Function", "Class"):
                dotted = key.relative_name  # full names follow the code objects' nesting
                if key.parent.origin == "Property":
                    dotted = dotted.rsplit(".", 1)[0]
                assert key.info.lineno in first_lines[dotted], (name, dotted)
                checked += 1
    assert checked > 500


@pytest.mark.parametrize("text, start, one_liner", [
    ('def f(x=")", y=\'#\', z=":"):\n    pass\n', 2, False),
    ('def f(x=f"{a:>3}", *, y=d[1:]):\n    pass\n', 2, False),
    ('def f(x="""a\n:b""") -> "c:d":  # note: here\n    pass\n', 3, False),
    ('def f(x=(y := 1)): pass\n', 1, True),
    ('def f(): \\\n    return 1\n', 1, True),
    ('class A(B,  # (\n        C): pass\n', 1, True),  # a statement after the colon: one line, as tokens see it
    ('class A(rb"[", B):\n    x = 1\n', 2, False),
])
def test_where_the_header_ends(sources, text, start, one_liner):
    module = sources.parse("hdr.py", "hdr", text, dedent=False)
    info = module.children[0].info
    assert (info.header_line, info.start_line, info.one_liner) == (1, start, one_liner)
