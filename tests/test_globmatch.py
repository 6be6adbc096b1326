"""The glob matcher: meanings of globs with "*", "?", classes and "**", its cache and its errors."""
import re

import pytest

from kavesto.trellic.libs import globmatch
from kavesto.trellic.libs.globmatch import glob_match, pathutils, translation

# glob, path, match without the flag, match with subentries_match=True
MATCHES = [
    ("*.py", "x.py", True, True),
    ("*.py", "a/x.py", False, False),
    ("*.py", "x.py/", True, True),
    ("*.py", "x.pyc", False, True),
    ("**/*.py", "x.py", True, True),
    ("**/*.py", "a/b/x.py", True, True),
    ("**", "", False, False),
    ("**", "a/b", True, True),
    ("a/**", "a", False, False),
    ("a/**", "a/", False, False),
    ("a/**", "a/x/y", True, True),
    ("a/**/b", "a/b", True, True),
    ("a/**/b", "a/x/y/b", True, True),
    ("a/**/b", "a/xb", False, False),
    ("a/b", "a/b/c", False, True),
    ("a/b", "a/bc", False, True),
    ("src/*", "src", False, False),
    ("src/*", "src/x/y", False, True),
    ("a?c", "abc", True, True),
    ("a?c", "ac", True, True),
    ("a?c", "abbc", False, False),
    ("a?c", "a/c", False, False),
    ("[!a]x", "bx", True, True),
    ("[!a]x", "ax", False, False),
    ("**/.*", "p/.git", True, True),
    ("**/.*", "p/.git/config", False, True),
    ("**/__pycache__", "p/__pycache__/m.pyc", False, True),
    ("a/", "a", False, False),
    ("a/", "a/", True, True),
    ("", "", True, True),
    ("", "/", True, True),
    ("", "a", False, True),
    # classes: "]" first belongs to the class; unclosed brackets are literal
    ("[]]", "]", True, True),
    ("[]]", "[]]", False, False),
    ("[]", "[]", True, True),
    ("[]", "x", False, False),
    ("[!]", "[!]", True, True),
    ("[!]", "x", False, False),
    ("[^a]", "^", True, True),
    ("[^a]", "a", True, True),
    ("[^a]", "b", False, False),
    ("[*]", "*", True, True),
    ("[*]", "x", False, False),
    ("[?]x", "?x", True, True),
    ("[[]", "[", True, True),
    ("[a-c]", "b", True, True),
    ("[\\]", "\\", True, True),
    ("x[", "x[", True, True),
    # "**" is special only as a whole component
    ("a**b", "axyb", True, True),
    ("a**b", "a/b", False, False),
    # a root stays attached to the first component
    ("/a", "//a", True, True),
    ("/a", "/a", False, False),
    # characters that are special in regular expressions match themselves
    ("a.b+(c)|{d}$^", "a.b+(c)|{d}$^", True, True),
    ("a.b", "axb", False, False),
    ("é*.py", "é1.py", True, True),
    ("a\nb", "a\nb", True, True),
    ("start/**/*.py", "start/x\ny.py", True, True),
    # a part after the first follows a separator: after "**" too, but at the
    # path's start where only "**" come before it
    ("**/.*", ".git", True, True),
    ("**/**/.x", ".x", True, True),
    ("a/**/.x", "a/.x", True, True),
    ("a/**/.x", "a/b/.x", True, True),
    ("a/**/.x", "a.x", False, False),
    ("a/**/.x", "a/b.x", False, False),
    ("a/.x", "a/.x", True, True),
    ("a/.x", ".a/x", False, False),
    ("a/[x]b", "a/xb", True, True),
    ("a/[b", "a/[b", True, True),
    ("a/[b", "a[b", False, False),
    ("*/.x", ".x", False, False),
    ("?/.x", "a/.x", True, True),
    ("a**/.x", "ab/.x", True, True),
    ("**a/.x", "ba/.x", True, True),
    ("a/[.]x", "a/.x", True, True),
    ("a/\\.x", "a/\\.x", True, True),
    ("**/.x/", ".x/", True, True),
    (".x/**/y", ".x/y", True, True),
]


@pytest.mark.parametrize("glob, path, plain, sub", MATCHES)
def test_glob_meanings(glob, path, plain, sub):
    assert glob_match(path, [glob]) is plain
    assert glob_match(path, [glob], subentries_match=True) is sub
    # bytes globs match bytes paths under the same rules, one byte a character
    assert glob_match(path.encode("latin-1"), [glob.encode("latin-1")]) is plain
    # with the matchers kept: the same answers, when made and when reused
    for globs, target in (([glob], path), ([glob.encode("latin-1")], path.encode("latin-1"))):
        kept = [None]
        assert [globmatch.glob_match_kept(target, globs, kept) for _ in range(2)] == [plain, plain]


def test_kept_matchers_with_paths_of_other_characters():
    """Literal runs found in paths beyond ASCII, and in a path with a byte the
    file system could not decode (a surrogate escape), as the expression finds them."""
    cases = [("a/ré1/x.py", "**/ré*/x.py", True), ("a/re1/x.py", "**/ré*/x.py", False),
             ("a/r\udce9/x.py", "**/r*/x.py", True), ("a/r\udce9/x.py", "**/ré*/x.py", False),
             ("a/ré/\udcff.py", "**/ré/*.py", True), ("a/ré/\udcff.txt", "**/ré/*.py", False)]
    for path, glob, expected in cases:
        kept = [None]
        assert glob_match(path, [glob]) is expected, (path, glob)
        assert [globmatch.glob_match_kept(path, [glob], kept) for _ in range(2)] == [expected] * 2, (path, glob)


def test_globs_without_brackets_match_as_their_expression():
    """Globs of literal characters, "*", "?" and "**" parts are matched without
    their expression: every answer is the expression's, over a table of globs and
    paths (the watcher's anchored defaults among them) and a seeded sample of
    short globs and paths over the characters that matter."""
    import random
    globs = ["", "/", "a/", "**", "**/", "a/**", "**/**", "***", "?", "??", "*?*", "a*b*c", "é?", "a\nb", ".",
             "a/./b", "a//b", "/a", "//a", "*/", "?/", "**/?", "a/**/**/b", "a**", "**a",
             "start/r/**/.*", "start/r/.**/*", "start/r/**/venv/*", "start/r/**/*~", "start/r/**/__pycache__",
             "start/r/**/kavesto_config.py", "start/r/**/*.py", "start/r/src/*.py", "start/r/src/**"]
    paths = ["", "/", "//", "a", "a/", "/a", "//a", "a/b", "a//b", "ab", "abc", "axbyc", "a/x/b", "a\nb", "é1", "é",
             ".", "./", "a/./b", "x/.y", ".y", "start/r/.git", "start/r/pkg/.hidden.py", "start/r/.git/hook.py",
             "start/r/venv/x.py", "start/r/pkg/a.py~", "start/r/pkg/__pycache__", "start/r/pkg/__pycache__/m.pyc",
             "start/r/kavesto_config.py", "start/r/pkg/m.py", "start/r/m.py/", "start/r/src/a.py", "start/r/src/x/a.py",
             "start/r/src", "start/r/src/", "start/rx/m.py", "start/r/x\ny.py", "start/r/" + "d/" * 300 + "m.py"]
    rng = random.Random(20)
    # (texts of one, two and four bytes a character, and a file name's undecodable byte)
    globs += ["".join(rng.choice(["a", "b", "/", "*", "?", "**", ".", "\n", "é", "ŝ", "𝔞"]) for _ in range(rng.randint(1, 6)))
              for _ in range(1500)]
    paths += ["".join(rng.choice("ab/.\néŝ𝔞\udce9") for _ in range(rng.randint(0, 7))) for _ in range(300)]
    for glob in dict.fromkeys(globs):
        kept = [None]
        expression = translation.compile_pattern(glob)
        assert globmatch.glob_match_kept("", [glob], kept) is bool(expression(""))
        assert type(kept[0]).__name__ == "PyCapsule", glob  # the matcher without the expression
        for path in paths:
            assert globmatch.glob_match_kept(path, [glob], kept) is bool(expression(path)), (glob, path)
    # A glob with a bracket keeps its expression.
    kept = [None]
    assert globmatch.glob_match_kept("ab", ["a[b]"], kept) and isinstance(kept[0], tuple)
    # A plain glob against a bytes path fails as its expression does.
    with pytest.raises(TypeError, match="string pattern on a bytes-like object"):
        globmatch.glob_match_kept(b"a", ["a"], [None])


@pytest.mark.parametrize("where", ["os.path.normcase", "os.fspath", "sys.modules"])
def test_kept_matchers_follow_a_replaced_normcase(monkeypatch, where):
    """A text is taken as its own normal form only while `os.path.normcase` is
    the interpreter's, with the `os.fspath` it calls, of the `os` loaded now."""
    import os
    import sys
    import types
    assert globmatch.glob_match_kept("A.PY", ["*.py"], [None]) is False
    if where == "sys.modules":
        stand_in = types.ModuleType("os")
        stand_in.path = types.SimpleNamespace(normcase=lambda s: s.lower(), split=os.path.split)
        monkeypatch.setitem(sys.modules, "os", stand_in)
    else:
        module, name = where.rsplit(".", 1)
        original = getattr(os.path if module == "os.path" else os, name)
        monkeypatch.setattr(os.path if module == "os.path" else os, name,
                            lambda s: original(s).lower() if isinstance(s, str) else original(s))
    assert globmatch.glob_match_kept("A.PY", ["*.py"], [None]) is True
    assert globmatch.glob_match_kept("A.PY", ["*.PY"], [None]) is True  # the glob is normalised too


def test_several_globs_stop_at_the_first_match():
    assert glob_match("a.py", []) is False
    assert glob_match("a.py", ["*.txt", "*.py"]) is True
    # a glob after the first match is never compiled, so a bad one does no harm
    assert glob_match("a.py", ["*.py", "[z-a]"]) is True
    assert glob_match("a.py", (g for g in ["*.txt", "a*"])) is True


def test_bad_class_raises_on_every_call():
    for _ in range(2):
        with pytest.raises(re.error):
            glob_match("b", ["[z-a]"])
    with pytest.raises(re.error):
        translation.compile_pattern("[z-a]")


@pytest.mark.parametrize(
    "path, glob, error",
    [
        ("a", b"a", TypeError),  # bytes glob against a text path
        (b"a", "a", TypeError),  # and the reverse
        ("a", 5, TypeError),  # neither text nor bytes
        ("a", ["a"], TypeError),  # unhashable
    ],
)
def test_glob_type_errors(path, glob, error):
    with pytest.raises(error):
        glob_match(path, [glob])


def test_cache_keys_follow_the_call():
    compile_pattern = translation.compile_pattern
    assert globmatch.compile_pattern is compile_pattern
    assert compile_pattern.cache_parameters() == {"maxsize": 256, "typed": True}
    compile_pattern.cache_clear()
    m1 = compile_pattern("c/*.q")
    assert compile_pattern("c/*.q") is m1
    compile_pattern("c/*.q", True)
    compile_pattern("c/*.q", 1)
    compile_pattern("c/*.q", subentries_match=True)
    compile_pattern(b"c/*.q")
    assert compile_pattern.cache_info().currsize == 5
    assert compile_pattern("c/*.q")("c/x.q") and not compile_pattern("c/*.q")("c/d/x.q")


def test_path_components():
    cases = {
        "/a/b": ("/", "a", "b"),
        "a//b": ("a", "b"),
        "a/": ("a", ""),
        "": ("",),
        "/": ("/",),
        "x": ("x",),
    }
    for path, parts in cases.items():
        assert pathutils.explode_path(path) == parts
        assert tuple(pathutils.iexplode_path(path)) == parts


def test_module_values():
    assert globmatch.__all__ == ["glob_match", "__version__"]
    assert globmatch.__version__ == "2.0.0"
    assert pathutils.SEPARATORS == "/"
    assert translation.os_sep_class == "[/]"
    # "**" as a whole: any run that ends after a separator or at the very start
    dsr = re.compile(translation.double_start_re + "b")
    assert dsr.fullmatch("b") and dsr.fullmatch("x/y/b") and not dsr.fullmatch("xb")
    assert translation.translate_glob_part("**") == translation.double_start_re
