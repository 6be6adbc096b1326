"""Bracket spans, indentation and triple-quoted literals of source text."""
import pytest

from kavesto.trellic import utils
from kavesto.trellic.utils.source_text import (SourceSpan, StringLiteralScanner, flatten_multiline_strings,
                                               indent_lines, indent_text, leading_indent)


def test_utils_package_loads_its_submodules():
    for name in ["ast_helpers", "code", "os_info", "debugger_bridge", "trace", "source_text", "frame", "utils"]:
        assert getattr(utils, name).__name__ == f"kavesto.trellic.utils.{name}"
    assert not hasattr(utils, "__all__")


def test_source_span_counts_and_balances():
    span = SourceSpan("(", ")")
    assert span.is_balanced and span.counter == 0
    for token in "x", ":", "[":
        span.track(token)
    assert span.counter == 0
    span.track(")")
    assert span.counter == -1 and not span.is_balanced
    span.track("(")
    span.track("(")
    assert span.counter == 1 and not span.is_balanced
    span.track(")")
    assert span.is_balanced


def test_source_span_equality_and_hash():
    a, b = SourceSpan("(", ")"), SourceSpan("(", ")")
    assert a == b
    b.track("(")
    assert a != b and hash(a) == hash(b) == hash(("(", ")"))
    assert repr(b) == "SourceSpan(start='(', end=')', counter=1)"
    with pytest.raises(TypeError):
        SourceSpan("(", ")", 3)


def test_source_span_compares_with_the_fed_value_on_the_left():
    class Token:
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            return self.text == other

    span = SourceSpan("[", "]")
    span.track(Token("["))
    assert span.counter == 1


@pytest.mark.parametrize("text, indent", [
    ("\n\n    x = 1\n  y = 2\n", "    "),
    ("", ""),
    ("\n   \n\t\n", ""),
    ("\t\tif a:\n", "\t\t"),
    ("  \u3000b", "  \u3000"),
    ("x", ""),
])
def test_leading_indent(text, indent):
    assert leading_indent(text) == indent


@pytest.mark.parametrize("text, prefix, expected", [
    ("", "    ", "    "),
    ("a\nb\n", "> ", "> a\n> b\n"),
    ("a\nb", "> ", "> a\n> b"),
    # A literal opened mid-line: its continuation lines keep their text as it is.
    ("s = '''one\ntwo\nthree'''\nt = 1\n", "P", "Ps = '''one\ntwo\nthree'''\nPt = 1\n"),
    ('s = """one\ntwo"""\nt\n', "P", 'Ps = """one\ntwo"""\nPt\n'),
    # A docstring opened at the start of its line is indented like ordinary lines.
    ('    """Doc\n    more\n    """\nx\n', "P", 'P    """Doc\nP    more\nP    """\nPx\n'),
    # One-line literals open nothing.
    ('x = """abc"""\ny\n', "P", 'Px = """abc"""\nPy\n'),
    ("x = '''a''' + '''b\nc'''\nd\n", "P", "Px = '''a''' + '''b\nc'''\nPd\n"),
    # A delimiter after an unmatched quote on its line belongs to that quote's literal.
    ("x = \"'''\"\ny\n", "P", "Px = \"'''\"\nPy\n"),
])
def test_indent_text(text, prefix, expected):
    assert indent_text(text, prefix) == expected
    assert indent_lines(text.splitlines(keepends=True), prefix) == (
        expected.splitlines(keepends=True) if text else [prefix])


def test_string_literal_scanner_states():
    scanner = StringLiteralScanner('"""')
    assert (scanner.opened_at_line_start, scanner.inside_literal) == (False, False)
    steps = [
        ('x = """abc"""\n', False, False),
        ('    """Docstring\n', True, False),
        ('    text\n', True, False),
        ('    """\n', False, False),
        ('s = """open\n', False, True),
        ('body\n', False, True),
        ('close""" + "x"\n', False, False),
    ]
    for line, at_start, inside in steps:
        scanner.feed(line)
        assert (scanner.opened_at_line_start, scanner.inside_literal) == (at_start, inside), line


def joined(lines):
    return "".join(lines)


@pytest.mark.parametrize("source", [
    'x = """first\nsecond\nlast""" + y\n',
    "x = '''a\n\nb'''\n",
    'x = """a""" + """b\nc\n"""\n',
    'x = call(1, """one\n    two "quoted"\n""")\n',
    "x = '''has \"\"\" inside\nand more'''\n",
])
def test_flatten_keeps_value_and_line_count(source):
    lines = source.splitlines(keepends=True)
    flatten_multiline_strings(lines)
    assert len(lines) == len(source.splitlines(keepends=True))
    # No physical line lies inside a literal any more: each line compiles on its
    # own once the parentheses are balanced, and the whole keeps its value.
    env = {"y": "!", "call": lambda *a: a}
    expected = {}
    exec(source, dict(env), expected)
    got = {}
    exec(joined(lines), dict(env), got)
    assert got == expected
    for line in lines[1:-1]:
        assert line.lstrip().startswith(('"""', "'''")), line


def test_flatten_rewrites_line_by_line():
    lines = ['x = """first\n', "second\n", 'last""" + y\n']
    flatten_multiline_strings(lines)
    assert lines == ['x = ("""first\\n"""\n', '"""second\\n"""\n', '"""last""") + y\n']

    lines = ['x = """a\n', '""" + b\n']
    flatten_multiline_strings(lines)
    assert lines == ['x = ("""a\\n"""\n', ') + b\n']


def test_flatten_leaves_docstrings_and_one_line_literals():
    source = ['def f():\n', '    """Text\n', '    x = """ inside """ y\n', "    '''\n", '    """\n',
              '    return """abc"""\n']
    lines = list(source)
    flatten_multiline_strings(lines)
    assert lines == source
    empty = []
    flatten_multiline_strings(empty)
    assert empty == []


def test_flatten_unclosed_literal_keeps_the_pieces():
    lines = ['x = """a\n', "b\n"]
    flatten_multiline_strings(lines)
    assert lines == ['x = ("""a\\n"""\n', '"""b\\n"""\n']
