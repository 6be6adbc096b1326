"""Syntax trees, code objects and the untraced exec and compile."""
import ast
import io
import sys
import types

import pytest

from kavesto.trellic.utils import ast_helpers, code as code_utils
from kavesto.trellic.utils.ast_helpers import LineShifter, parse_ast, parse_body
from kavesto.trellic.utils.code import (CODE_FIELDS, LINE_TABLE_FIELD, CodeFields, CodeTree, compile_untraced,
                                        exec_untraced, iter_nested_code, line_table, line_table_fields, pairs,
                                        replace_code_fields)


@pytest.mark.parametrize("source, mode, root, body", [
    ("", "exec", ast.Module, []),
    ("a + 1", "eval", ast.Expression, ast.BinOp),
    ("x = 1", "single", ast.Interactive, [ast.Assign]),
    ("def f():\n    pass\n", "exec", ast.Module, [ast.FunctionDef]),
])
def test_parse_ast_modes(source, mode, root, body):
    tree = parse_ast(source, mode=mode)
    assert type(tree) is root
    if isinstance(body, list):
        assert [type(n) for n in tree.body] == body
    else:
        assert type(tree.body) is body


def test_parse_body_and_errors():
    assert parse_body("") == []
    assert [type(n) for n in parse_body("import os\nx = 1\n")] == [ast.Import, ast.Assign]
    with pytest.raises(SyntaxError) as err:
        parse_ast("def (:")
    assert err.value.filename == "<unknown>"
    with pytest.raises(SyntaxError) as err:
        parse_ast("def (:", filename="mod.py")
    assert err.value.filename == "mod.py"
    with pytest.raises(ValueError):
        parse_ast("x", mode="nope")
    tree = ast.parse("x")
    assert parse_ast(tree) is tree


def test_parse_ast_takes_no_flags_from_the_calling_frame():
    namespace = {"parse_ast": parse_ast}
    exec("from __future__ import barry_as_FLUFL\ntree = parse_ast('1 != 2')", namespace)
    assert isinstance(namespace["tree"].body[0].value, ast.Compare)


IF_STATEMENT = "if a > b:\n    x = [i for i in y]\nelse:\n    f(x, k=-1)\n"


def test_line_shifter_puts_every_node_on_one_line():
    tree = ast.parse(IF_STATEMENT)
    stmt = tree.body[0]
    columns = [(n, getattr(n, "col_offset", None)) for n in ast.walk(stmt)]
    assert LineShifter(stmt, 40) is stmt
    for node, col in columns:
        assert node.lineno == 40 and node.end_lineno == 40, ast.dump(node)
        assert getattr(node, "col_offset", None) == col
    # The shifted tree still compiles, and its code sits on the new line only.
    tree.body[0] = stmt
    code = compile(tree, "shifted.py", "exec")
    lines = {line for c in iter_nested_code(code) for _, _, line in c.co_lines() if line}
    assert lines == {40}


def test_line_shifter_on_a_guard_built_from_text():
    guard = parse_body("if __dm_mode__ == 1:\n    __dm_result__ = (\n        g())\n")[0]
    LineShifter(guard, 7)
    module = ast.Module(body=[guard], type_ignores=[])
    LineShifter(module, 7)
    compile(module, "guard.py", "exec")
    assert module.lineno == 7


DUMP_CASES = [
    "x = 1; y: int; z: 'T' = 2.5j",
    "async def f(a, /, b=None, *c, d, **e) -> None:\n    return await g(b'\\xff', ...)",
    "s = '\\ud800 caf\u00e9 \\n'; t = f'{s!r:>{w}}'",
    "match p:\n    case [1, *rest] | {'k': None} if rest: pass",
    "try:\n    pass\nexcept* (E, F) as err:\n    raise\nfinally:\n    del x[1:2, ::3]",
    "@dec(1)\nclass C(B, metaclass=M):\n    'doc'\n    lam = lambda *, k=(): {**k}",
    "import a.b as c\nfrom . import (d)\nglobal g",
]


@pytest.mark.parametrize("source", DUMP_CASES)
def test_dump_is_ast_dump(source):
    tree = ast.parse(source)
    for node in ast.walk(tree):
        assert ast_helpers.dump(node) == ast.dump(node)


def test_dump_of_real_modules_and_hand_made_nodes():
    for module in (ast, types, pytest):
        tree = ast.parse(open(module.__file__, encoding="utf-8").read())
        assert ast_helpers.dump(tree) == ast.dump(tree)
    # A field the node does not set is left out; an optional one left None too.
    for node in (ast.Name(id="x"), ast.Return(), ast.Tuple([ast.Constant(1)], ast.Load())):
        assert ast_helpers.dump(node) == ast.dump(node)
    with pytest.raises(TypeError, match="expected AST, got 'list'"):
        ast_helpers.dump([])


def probe_module():
    return compile("def f():\n    def g(): pass\nclass C:\n    def m(self): pass\n", "probe.py", "exec")


def test_code_fields_are_the_code_replace_keywords():
    code = probe_module()
    assert CODE_FIELDS[:2] == ["co_argcount", "co_posonlyargcount"]
    for name in CODE_FIELDS:
        code.replace(**{name: getattr(code, name)})
    assert LINE_TABLE_FIELD == "co_linetable" and line_table(code) == code.co_linetable
    assert line_table_fields(b"x") == {"co_linetable": b"x"}
    assert CodeFields(co_consts=()) == {"co_consts": ()}


def test_replace_code_fields():
    code = probe_module()
    copy = replace_code_fields(code, {})
    assert copy == code

    more = replace_code_fields(code, CodeFields(co_consts=code.co_consts + (b"x",)))
    assert more.co_consts == code.co_consts + (b"x",) and more != code
    assert code.co_consts[-1] != b"x"
    assert more.replace(co_consts=code.co_consts) == code

    renamed = replace_code_fields(code, {"co_name": "other", "co_firstlineno": 9})
    assert (renamed.co_name, renamed.co_firstlineno, renamed.co_code) == ("other", 9, code.co_code)
    table = replace_code_fields(code, line_table_fields(code.co_linetable))
    assert table == code


@pytest.mark.parametrize("fields, error", [
    ({"co_lnotab": b""}, ValueError),
    ({"co_name": "x", "nope": 1}, ValueError),
    ({1: 2}, ValueError),
    ({"co_consts": "not a tuple"}, TypeError),
])
def test_replace_code_fields_refuses(fields, error):
    code = probe_module()
    with pytest.raises(error):
        replace_code_fields(code, fields)


def test_iter_nested_code_is_post_order():
    names = [c.co_name for c in iter_nested_code(probe_module())]
    assert names == ["g", "f", "m", "C", "<module>"]
    lazy = iter_nested_code(42)
    with pytest.raises(AttributeError):
        next(lazy)


BODIES = """\
def outer():
    x = 1
    @deco
    @deco2(
        1)
    def inner(a):
        nonlocal x
        return x + a
    def gen():
        yield x
    return inner

def one_line(): pass
"""


def test_first_body_line_is_past_decorators_and_frame_set_up():
    """Cells, free variables and a generator's start come before the body; a
    decorated function's code starts on its first decorator's line."""
    codes = {c.co_name: c for c in iter_nested_code(compile(BODIES, "bodies.py", "exec"))}
    lines = {name: code_utils.first_body_line(codes[name]) for name in ("outer", "inner", "gen", "one_line")}
    assert codes["inner"].co_firstlineno == 3
    assert lines == {"outer": 2, "inner": 8, "gen": 10, "one_line": 13}


def test_code_tree_names_and_order():
    module = probe_module()
    tree = CodeTree(module)
    assert tree.fullname == "" and repr(tree) == "" and tree.parent is None and tree.root is tree
    assert tree.first_line == 1 and tree.offset == 0 and tree.name == "<module>"
    nodes = list(tree.all_symbols.values())
    assert [n.fullname for n in nodes] == ["f", "f.g", "C", "C.m"]
    assert [n.lineno for n in nodes] == [1, 2, 3, 4]
    assert all(n.root is tree for n in nodes)
    assert [n.fullname for n in tree.children.values()] == ["f", "C"]
    f, g = nodes[0], nodes[1]
    assert g.parent is f and list(f.all_symbols.values()) == [g] and str(g) == "f.g"
    assert tree.line_table() == module.co_linetable
    assert hash(f) == hash(f.py_obj) and f == f and f != CodeTree(f.py_obj)


def test_code_tree_orders_descendants_by_line():
    module = compile("h = lambda: [x for x in y]\nclass Outer:\n    class Inner:\n        pass\n", "m.py", "exec")
    names = [n.fullname for n in CodeTree(module).all_symbols.values()]
    assert names == ["<lambda>.<listcomp>", "<lambda>", "Outer", "Outer.Inner"]


def test_code_tree_equal_nested_code_shares_an_entry():
    def twin():
        pass
    first = twin.__code__
    second = first.replace()
    assert first == second and first is not second
    outer = compile("pass", "x.py", "exec").replace(co_consts=(first, second, None))
    tree = CodeTree(outer)
    assert len(tree.children) == 1
    assert list(tree.children.values())[0].py_obj is second
    leaf = CodeTree(first)
    assert leaf.children == {} and leaf.all_symbols == {}


def test_code_tree_subclass_makes_its_own_children():
    class Stamped(CodeTree):
        pass
    tree = Stamped.from_code(probe_module())
    assert {type(n) for n in tree.all_symbols.values()} == {Stamped}


def test_pairs():
    assert list(pairs([1, 2, 3, 4])) == [(1, 2), (3, 4)]
    assert list(pairs("")) == []
    it = pairs("abc")
    assert next(it) == ("a", "b")
    with pytest.raises(IndexError):
        next(it)


def test_exec_untraced_namespaces():
    g = {}
    exec_untraced("x = 1", g)
    assert g["x"] == 1
    g, l = {}, {}
    exec_untraced("x = 1", g, l)
    assert l == {"x": 1} and "x" not in g
    code = compile_untraced("y = x + 1", filename="m.py", mode="exec")
    assert code.co_filename == "m.py"
    exec_untraced(code, l)
    assert l["y"] == 2
    with pytest.raises(SyntaxError):
        compile_untraced("def (:", "m.py", "exec")


def test_exec_untraced_hides_the_run_from_the_trace_function(tracer):
    source = "def inside():\n    pass\ninside()\n"
    exec_untraced(source, {})
    assert "inside" not in tracer.calls and sys.gettrace() is tracer
    with pytest.raises(ZeroDivisionError):
        exec_untraced(source + "1 / 0\n", {})
    assert sys.gettrace() is tracer

    def after():
        pass
    after()
    assert "after" in tracer.calls and "inside" not in tracer.calls


def test_compile_untraced_keeps_tracing():
    seen = []

    def trace(frame, event, arg):
        seen.append(sys.gettrace())

    previous = sys.gettrace()
    sys.settrace(trace)
    try:
        compile_untraced("x = 1", "m.py", "exec")
        inside = sys.gettrace()
    finally:
        sys.settrace(previous)
    assert inside is trace


def test_untraced_runs_put_stderr_back(monkeypatch):
    mine = io.StringIO()
    monkeypatch.setattr(sys, "stderr", mine)
    monkeypatch.setattr(sys, "__stderr__", io.StringIO())
    g = {}
    exec_untraced("import sys\nseen = sys.stderr\nsys.stderr.write('hidden')\n", g)
    assert type(g["seen"]).__name__ == "StderrProxy" and sys.stderr is mine
    with pytest.raises(RuntimeError):
        exec_untraced("raise RuntimeError", {})
    assert sys.stderr is mine
    with pytest.raises(SyntaxError):
        compile_untraced("def (:", "m.py", "exec")
    assert sys.stderr is mine
    assert mine.getvalue() == "" and sys.__stderr__.getvalue() == ""


def test_compile_untraced_hides_compiler_warnings(project):
    result = project.python(code="""
        import sys, warnings
        warnings.simplefilter("always")
        from kavesto.trellic.utils.code import compile_untraced
        compile_untraced("x = 1 is 1", "quiet.py", "exec")
        print("between", file=sys.stderr)
        compile("x = 1 is 1", "loud.py", "exec")
    """)
    assert result.returncode == 0, result.stderr
    assert "quiet.py" not in result.stderr
    assert "between" in result.stderr and "loud.py" in result.stderr and "SyntaxWarning" in result.stderr


def test_code_module_exports():
    assert code_utils.__all__ == ["CodeTree"]
    assert not hasattr(ast_helpers, "__all__")
    assert isinstance(probe_module(), types.CodeType)


# Texts whose top-level statements are hard to find without the tokenizer.
PIECE_TEXTS = {
    "strings": 'a = """\nnot = a statement\n"""\nb = \'x\\\\\'\nc = "#"\nd = r"\\""\n',
    "continued string": 'a = "one \\\ntwo = 2"\nb = 1\n',
    "brackets": "a = (\n1,\nb)\nc = [\n]\nd = {\n'k': 1}\n",
    "backslash": "a = 1 + \\\n2\nb = 3\n",
    "compound": "if a:\n    b = 1\nelif c:\n    pass\nelse:\n    pass\ntry:\n    pass\nexcept E:\n    pass\n"
                "finally:\n    pass\nelse_ = 1\n",
    "decorators": "@dec(\n1)\n@other\ndef f():\n    pass\n@dec\nclass C:\n    pass\n",
    "comments and blank lines": "# head\n\na = 1  # (\n# ]\n\n\nb = 2\n",
    "one line": "a = 1; b = 2\nc = 3\n",
    "docstring and futures": '"""doc"""\nfrom __future__ import annotations\nx: int = 1\n',
}


@pytest.mark.parametrize("name", PIECE_TEXTS)
def test_a_module_parsed_in_pieces_is_the_module_parsed_whole(name):
    text = PIECE_TEXTS[name]
    whole = ast.parse(text)
    assert ast.dump(ast_helpers.parse_in_pieces(text, "m.py", 1), include_attributes=True) == \
        ast.dump(whole, include_attributes=True)
    firsts = {min([s.lineno] + [d.lineno for d in getattr(s, "decorator_list", [])]) for s in whole.body}
    starts = ast_helpers.statement_starts(text)
    assert set(starts) <= firsts | {1} and len(starts) > 1  # found at clean places only, and found


@pytest.mark.parametrize("text", ["a = 1\nb = (\nc = 2\n", "a = 1\ndef f():\nreturn 1\n", "a = 1\nb = 'open\nc = 2\n"])
def test_a_module_that_does_not_parse_in_pieces_fails_as_the_whole_text(text):
    with pytest.raises(SyntaxError) as whole:
        ast.parse(text, "m.py")
    with pytest.raises(SyntaxError) as pieces:
        ast_helpers.parse_in_pieces(text, "m.py", 1)
    assert (pieces.value.msg, pieces.value.lineno, pieces.value.offset) == \
        (whole.value.msg, whole.value.lineno, whole.value.offset)


BASE = "import os\nA = 1; B = 2\n\n\ndef f():\n    return A\n@dec\nclass C:\n    x = 1\nT = '''\nnot = code\n'''\n"
# Successive versions of one file, each parsed with the memo of the one before.
MEMO_VERSIONS = {
    "edit in the middle": [BASE, BASE.replace("return A", "return B")],
    "lines added above": [BASE, "# new\n" + BASE, BASE],
    "statements swapped": [BASE, BASE.replace("A = 1; B = 2\n", "").replace("import os\n", "import os\nA = 1; B = 2\n")],
    "two statements become one": [BASE, BASE.replace("A = 1; B = 2\n\n\n", "A = (1,\n2)\n")],
    "a string swallows code": [BASE, BASE.replace("T = '''\n", "T = '''\nX = 1\n")],
    "syntax error between": [BASE, BASE.replace("return A", "return (A"), BASE],
    "one statement": ["x = 1\n", "x = 2\n", "x = 2\n"],
}


@pytest.mark.parametrize("name", MEMO_VERSIONS)
@pytest.mark.parametrize("piece_lines", [1, 1000])
def test_a_parse_with_the_last_parse_is_a_fresh_parse(name, piece_lines):
    memo = ast_helpers.ParseMemo()
    for text in MEMO_VERSIONS[name]:
        try:
            whole = ast.dump(ast.parse(text, "m.py"), include_attributes=True)
        except SyntaxError as error:
            with pytest.raises(SyntaxError) as pieces:
                memo.parse(text, "m.py", piece_lines)
            assert (pieces.value.msg, pieces.value.lineno) == (error.msg, error.lineno)
            continue
        assert ast.dump(memo.parse(text, "m.py", piece_lines), include_attributes=True) == whole


def test_a_parse_takes_the_unchanged_statements_in_their_places_from_the_last_parse():
    memo = ast_helpers.ParseMemo()
    first = memo.parse(BASE)
    edited = memo.parse(BASE.replace("return A", "return B"))
    same = [a is b for a, b in zip(first.body, edited.body)]
    assert same == [True, True, True, False, True, True] and len(memo) == 5
    shifted = memo.parse("\n" + BASE.replace("return A", "return B"))
    assert not any(a is b for a, b in zip(edited.body, shifted.body))
