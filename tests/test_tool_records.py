"""The tool's own record classes are made through a cheaper path than a plain
`dataclasses.dataclass` (shared compiled method texts, methods made when first
looked up, the signature docstring made when first read): every record class
must end up as `dataclasses` itself would have made it."""

SWEEP = r'''
import dataclasses, importlib, inspect, sys, types

for name in ["core.core", "core.command_line", "objects.manager", "frames.frame_reload_manager",
             "debugger.debugger_bridge", "plugins.manager", "watch.watcher", "source.source_model", "public",
             "config", "diagnostics.disk_cache", "diagnostics.errors", "libs.varlume", "libs.websocket_server",
             "environ", "build_config"]:
    importlib.import_module("kavesto.trellic." + name)
dir(importlib.import_module("kavesto.trellic.objects"))  # takes the member kinds in

records = []
for module_name, module in list(sys.modules.items()):
    if not module_name.startswith("kavesto.trellic"):
        continue
    found = list(vars(module).values())
    while found:
        cls = found.pop()
        if isinstance(cls, type) and cls.__module__ == module_name and "__dataclass_fields__" in vars(cls) \
                and cls not in records:
            records.append(cls)
            found.extend(vars(cls).values())

METHODS = ["__init__", "__repr__", "__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__setattr__",
           "__delattr__"]
MADE = {"__dict__", "__weakref__", "__dataclass_fields__", "__dataclass_params__", "__match_args__"}


def generated(value):
    """Whether `value` is one of the methods that `dataclasses` gave the class."""
    code = getattr(getattr(value, "__wrapped__", value), "__code__", None)
    return getattr(code, "co_filename", None) == "<string>"


def twin(cls):
    """The class made again from its own body, fields and options by plain `dataclasses`."""
    params = cls.__dataclass_params__
    own_doc = isinstance(vars(cls).get("__doc__"), str)
    for name in METHODS:
        getattr(cls, name, None)
    body = {k: v for k, v in vars(cls).items() if k not in MADE and not generated(v)}
    if not own_doc:
        body.pop("__doc__", None)
    body["__qualname__"] = cls.__qualname__
    for name in vars(cls).get("__annotations__", {}):
        f = cls.__dataclass_fields__[name]
        if f._field_type is dataclasses._FIELD:
            body[name] = dataclasses.field(default=f.default, default_factory=f.default_factory, init=f.init,
                                           repr=f.repr, hash=f.hash, compare=f.compare, metadata=f.metadata,
                                           kw_only=f.kw_only)
    made = types.new_class(cls.__name__, cls.__bases__, {"metaclass": type(cls)}, lambda ns: ns.update(body))
    return dataclasses.dataclass(made, init=params.init, repr=params.repr, eq=params.eq, order=params.order,
                                 unsafe_hash=params.unsafe_hash, frozen=params.frozen)


def same(a, b):
    return a is b or type(a) is type(b) is tuple and len(a) == len(b) and all(x is y for x, y in zip(a, b))


def shape(fn):
    """Everything a generated method is: its code, the values it closes over, its defaults."""
    inner = getattr(fn, "__wrapped__", fn)
    code = inner.__code__
    return (fn.__qualname__, inner.__qualname__, inner is fn, code.co_code, code.co_consts, code.co_names,
            code.co_varnames, code.co_freevars, inner.__annotations__), \
        (tuple(c.cell_contents for c in inner.__closure__ or ()), inner.__defaults__)


problems = []
for cls in records:
    stock = twin(cls)
    where = f"{cls.__module__}.{cls.__qualname__}"
    if (str(inspect.signature(cls)), cls.__doc__) != (str(inspect.signature(stock)), stock.__doc__):
        problems.append((where, "signature or docstring", cls.__doc__, stock.__doc__))
    if [f.name for f in dataclasses.fields(cls)] != [f.name for f in dataclasses.fields(stock)] \
            or getattr(cls, "__match_args__", None) != getattr(stock, "__match_args__", None):
        problems.append((where, "fields"))
    for name in METHODS:
        if (name in vars(cls)) != (name in vars(stock)):
            problems.append((where, name, "made by one only"))
            continue
        if name not in vars(cls):
            continue
        ours, theirs = getattr(cls, name), getattr(stock, name)
        if not hasattr(getattr(ours, "__wrapped__", ours), "__code__"):
            if ours is not theirs:
                problems.append((where, name, ours, theirs))
            continue
        (text, values), (stock_text, stock_values) = shape(ours), shape(theirs)
        if text != stock_text or not all(same(a, b) for a, b in zip(values, stock_values)):
            problems.append((where, name, text[0], stock_text[0]))
        if vars(cls)[name] is not ours:
            problems.append((where, name, "not stored in its class"))
print(len(records), problems)
'''


def test_every_record_class_is_what_dataclasses_makes(project):
    result = project.python(code=SWEEP)
    assert result.returncode == 0, result.stderr
    count, problems = result.stdout.strip().split(" ", 1)
    assert int(count) > 150 and problems == "[]", problems


# The code compiled from the generated methods' texts is kept between runs in one
# file where the interpreter puts the package's bytecode files (here under a
# `PYTHONPYCACHEPREFIX` of the test's own). A file is its mark and the
# interpreter's magic number, the marshalled content, then the MD5 of that
# content in hex.
import hashlib  # noqa: E402
import marshal  # noqa: E402
import os  # noqa: E402
from importlib.util import MAGIC_NUMBER  # noqa: E402

import pytest  # noqa: E402

HEAD = b"KVMC" + MAGIC_NUMBER
DIGEST_SIZE = 32


def sealed(head, content):
    """A kept file of `head` and the `content` bytes, with their digest."""
    return head + content + hashlib.md5(content).hexdigest().encode()


def kept_content(data, head):
    """What a kept file holds, checked against its digest."""
    assert data.startswith(head)
    content = data[len(head):-DIGEST_SIZE]
    assert hashlib.md5(content).hexdigest().encode() == data[-DIGEST_SIZE:]
    return marshal.loads(content)


def writing_env(project, prefix):
    env = project.env(PYTHONPYCACHEPREFIX=str(prefix))
    del env["PYTHONDONTWRITEBYTECODE"]
    return env


def kept_file(prefix):
    found = list(prefix.rglob("trellic-methods.*.bin"))
    assert len(found) <= 1, found
    return found[0] if found else None


def run_hello(project, env):
    project.write("app.py", 'print("hello")\n')
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0 and "hello" in result.stdout, result.stderr


def kept_codes(path):
    """The kept codes by their keys: each entry holds its code marshalled on its own."""
    forms = kept_content(path.read_bytes(), HEAD)
    assert forms and all(type(key) in (str, tuple) and type(form) is bytes for key, form in forms.items())
    return {key: marshal.loads(form) for key, form in forms.items()}


def compiled_afresh(key):
    """What `compile` gives for a kept code's key: a maker's text alone, or
    (text, file name, mode)."""
    text, filename, mode = (key, "<string>", "exec") if type(key) is str else key
    return compile(text, filename, mode, dont_inherit=True)


def test_kept_method_codes_are_what_compiling_gives_and_serve_the_next_start(project, tmp_path):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path = kept_file(prefix)
    codes = kept_codes(path)
    makers = [key for key in codes if type(key) is str and key.startswith("def __create_fn__(")]
    assert makers
    # Besides the makers: the texts the start compiles every time (the string
    # annotations' forward references, the configuration's hooks).
    assert ("VarGroup", "<string>", "eval") in codes
    for key, code in codes.items():
        fresh = compiled_afresh(key)
        assert code == fresh and (code.co_filename, code.co_qualname) == (fresh.co_filename, fresh.co_qualname), key
    # The next start finds every text it needs: the file is not written again.
    before = path.stat().st_ino
    run_hello(project, env)
    assert path.stat().st_ino == before
    # Methods made from the kept codes are still exactly those of `dataclasses`.
    result = project.python(code=SWEEP, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().split(" ", 1)[1] == "[]"


@pytest.mark.parametrize("content", [
    b"",
    b"not a kept file",
    sealed(b"KVMC\x00\x00\x00\x00", marshal.dumps({})),  # another interpreter's
    sealed(HEAD, b"\xff\x00"),  # broken
    sealed(HEAD, marshal.dumps(["def __create_fn__(): pass"])),
    sealed(HEAD, marshal.dumps({"def __create_fn__():\n pass": "text, not code"})),
    # (codes themselves, as an older build kept them)
    sealed(HEAD, marshal.dumps({"def __create_fn__():\n pass": compile("x = 1", "<string>", "exec")})),
    sealed(HEAD, marshal.dumps({("x", "<string>", "single"): marshal.dumps(compile("x", "<string>", "single"))})),
    sealed(HEAD, marshal.dumps({("x", "<string>"): marshal.dumps(compile("x", "<string>", "eval"))})),
    "symlink",
    "writable by others",
])
def test_an_unusable_kept_file_is_no_file_and_is_written_again(project, tmp_path, content):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path = kept_file(prefix)
    if content == "symlink":
        target = tmp_path / "elsewhere.bin"
        target.write_bytes(path.read_bytes())
        path.unlink()
        path.symlink_to(target)
    elif content == "writable by others":
        os.chmod(path, 0o666)
    else:
        path.write_bytes(content)
    run_hello(project, env)
    assert not path.is_symlink() and not path.stat().st_mode & 0o022
    kept_codes(path)
    if content == "symlink":
        assert target.read_bytes().startswith(HEAD)  # left as it was


# An entry whose bytes give no code, or a code compiled elsewhere, is compiled
# again: the start's classes work, and the file holds the right code again.
@pytest.mark.parametrize("broken", [b"\xff\x00", marshal.dumps(compile("x = 1", "elsewhere.py", "exec"))])
def test_a_kept_entry_that_gives_no_code_of_its_text_is_compiled_again(project, tmp_path, broken):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path = kept_file(prefix)
    forms = kept_content(path.read_bytes(), HEAD)
    forms = {key: broken if type(key) is str else form for key, form in forms.items()}
    path.write_bytes(sealed(HEAD, marshal.dumps(forms)))
    run_hello(project, env)
    # Those this start used hold their codes again; those of other starts'
    # classes (the first start's cache writing) wait for their use.
    forms = kept_content(path.read_bytes(), HEAD)
    repaired = [key for key, form in forms.items() if type(key) is str and form != broken]
    assert repaired and all(marshal.loads(forms[key]) == compiled_afresh(key) for key in repaired)


SYNTAX_CLASSES = 'sum(c.__module__ == "ast" for c in object.__subclasses__())'


def test_a_start_with_the_kept_codes_compiles_nothing(project, tmp_path):
    """The first `compile()` of a process makes the syntax-tree classes: with the
    kept codes in place, the program finds them not made yet, and its own first
    `compile()` makes them as in a plain run."""
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    project.write("app.py", f"""
        print("at start", {SYNTAX_CLASSES}, flush=True)
        code = compile("x + 1", "<s>", "eval")
        print("after compile", {SYNTAX_CLASSES} > 0, eval(code, {{"x": 1}}), flush=True)
        """)
    project.kavesto("run", "app.py", env=env)  # the caches of the program's own text
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0, result.stderr
    assert "at start 0\nafter compile True 2\n" in result.stdout, result.stdout


def test_kept_method_codes_not_written_when_bytecode_is_not(project, tmp_path):
    prefix = tmp_path / "pycache"
    run_hello(project, project.env(PYTHONPYCACHEPREFIX=str(prefix)))
    assert kept_file(prefix) is None
    assert not list(prefix.rglob("trellic-patterns.*"))


# The compiled form of each regular expression the start compiles (the libraries'
# own at their import, the watcher's globs with brackets) is kept the same way, as the engine's
# arguments for the pattern.
import re  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import _sre  # noqa: E402

from kavesto_testing import PYTHON  # noqa: E402

PATTERNS_HEAD = b"KVRE" + MAGIC_NUMBER
# The forms are the output of the compiler, which is Python code of the
# interpreter's build: the engine's numbers and the bytecode magic number stay
# the same across the builds of one version, so the build is part of the file.
ENGINE = (_sre.MAGIC, _sre.CODESIZE, sys.version)
DATACLASSES_PATTERN = r"^(?:\s*(\w+)\s*\.)?\s*(\w+)"


def form_of(pattern, flags=0):
    """The engine's arguments the compiler gives `pattern`, as the file keeps them."""
    parsed = re._parser.parse(pattern, flags)
    names = [None] * parsed.state.groups
    for name, number in parsed.state.groupdict.items():
        names[number] = name
    return (flags | parsed.state.flags, [int(op) for op in re._compiler._code(parsed, flags)],
            parsed.state.groups - 1, dict(parsed.state.groupdict), tuple(names))


# A form that the engine takes but that is another expression's (two groups, as
# the dataclasses one has).
FOREIGN_FORM = form_of(r"(x)(y)")


def kept_patterns(prefix):
    found = list(prefix.rglob("trellic-patterns.*.bin"))
    assert len(found) == 1, found
    engine, forms = kept_content(found[0].read_bytes(), PATTERNS_HEAD)
    assert engine == ENGINE and forms
    for (pattern, flags), form in forms.items():
        kept, fresh = _sre.compile(pattern, *form), re._compiler.compile(pattern, flags)
        assert kept == fresh and (kept.groups, kept.groupindex) == (fresh.groups, fresh.groupindex), pattern
    return found[0], forms


def test_kept_patterns_are_what_compiling_gives_and_serve_the_next_start(project, tmp_path):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    # An ignored glob with a bracket keeps its expression (the plain ones need none).
    config = ("from kavesto.trellic.config import BaseConfig\n"
              "class Config(BaseConfig):\n    ignored_paths = ['**/*.[b]ak']\n")
    project.write("kavesto_config.py", config)
    run_hello(project, env)
    path, forms = kept_patterns(prefix)
    assert (DATACLASSES_PATTERN, 0) in forms and any(p.startswith("(?s:") for p, _ in forms)  # the ignored glob
    before = path.stat().st_ino
    run_hello(project, env)
    assert path.stat().st_ino == before
    # Another project's globs are added; starts in turns in the two then find all theirs.
    other = project.root / "other"
    other.mkdir()
    (other / "app.py").write_text('print("hello")\n')
    (other / "kavesto_config.py").write_text(config)
    for _ in range(2):
        done = subprocess.run([PYTHON, "-m", "kavesto", "run", "app.py"], cwd=other, env=env, capture_output=True)
        assert done.returncode == 0, done.stderr
    added = path.stat().st_ino
    assert added != before and len(kept_patterns(prefix)[1]) > len(forms)
    run_hello(project, env)
    assert path.stat().st_ino == added
    # The program compiles through the compiler itself.
    project.write("app.py", """
        import re, re._compiler
        print(re._compiler.compile.__module__, bool(re.compile(r"(?P<a>x)+y").fullmatch("xxy")))
        """)
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0 and "re._compiler True" in result.stdout, result.stderr


def test_kept_patterns_of_many_earlier_projects_are_dropped_first(project, tmp_path):
    """Every start reads the whole file: the forms of other projects' globs are
    kept behind this start's own only up to a small bound."""
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path, own = kept_patterns(prefix)
    earlier = {(rf"(?s:start[/]gone{i}[/].*)\Z", 0): form_of(rf"(?s:start[/]gone{i}[/].*)\Z") for i in range(200)}
    # (A file of a larger bound, holding this start's forms too, is cut down as well.)
    path.write_bytes(sealed(PATTERNS_HEAD, marshal.dumps((ENGINE, {**earlier, **own}))))
    run_hello(project, env)
    path, forms = kept_patterns(prefix)
    assert own.keys() <= forms.keys() and len(own) < len(forms) <= 64
    # Those it keeps serve the next start: the file is not written again.
    before = path.stat().st_ino
    run_hello(project, env)
    assert path.stat().st_ino == before


@pytest.mark.parametrize("content", [
    b"not a kept file",
    sealed(PATTERNS_HEAD, marshal.dumps(((0, 0), {}))),  # another engine's
    sealed(PATTERNS_HEAD, b"\xff\x00"),  # broken
    sealed(PATTERNS_HEAD, marshal.dumps((ENGINE, {"pattern": (0, [], 0, {}, ())}))),
    sealed(PATTERNS_HEAD, marshal.dumps((ENGINE, {(DATACLASSES_PATTERN, 0): (32, [1, "2"], 2, {}, (None,) * 3)}))),
    sealed(PATTERNS_HEAD, marshal.dumps((ENGINE, {(DATACLASSES_PATTERN, 0): (32, [1, 2, 3], 2, {}, (None,) * 3)}))),  # refused
    # Written by another build of the interpreter, or without naming one.
    sealed(PATTERNS_HEAD, marshal.dumps((ENGINE[:2] + ("3.11.0 (another build)",), {(DATACLASSES_PATTERN, 0): FOREIGN_FORM}))),
    sealed(PATTERNS_HEAD, marshal.dumps((ENGINE[:2], {(DATACLASSES_PATTERN, 0): FOREIGN_FORM}))),
    PATTERNS_HEAD + marshal.dumps((ENGINE, {})),  # no digest
    "symlink",
])
def test_an_unusable_kept_patterns_file_is_no_file_and_is_written_again(project, tmp_path, content):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path, _ = kept_patterns(prefix)
    if content == "symlink":
        target = tmp_path / "elsewhere.bin"
        target.write_bytes(path.read_bytes())
        path.unlink()
        path.symlink_to(target)
    else:
        path.write_bytes(content)
    run_hello(project, env)
    assert not path.is_symlink()
    assert (DATACLASSES_PATTERN, 0) in kept_patterns(prefix)[1]



# The engine does not check all of the code it is handed: a form with one number
# changed (a hand edit, a bit flipped on disk) can crash the interpreter at its
# first match. A file whose content is not what its digest says is no file.
def test_a_kept_form_changed_on_disk_is_not_used(project, tmp_path):
    prefix = tmp_path / "pycache"
    env = writing_env(project, prefix)
    run_hello(project, env)
    path, forms = kept_patterns(prefix)
    digest = path.read_bytes()[-DIGEST_SIZE:]
    flags, code, *rest = forms[(DATACLASSES_PATTERN, 0)]
    code[code.index(re._constants.IN) + 1] = 0  # the length of its first set
    forms[(DATACLASSES_PATTERN, 0)] = (flags, code, *rest)
    path.write_bytes(PATTERNS_HEAD + marshal.dumps((ENGINE, forms)) + digest)
    project.write("app.py", """
        from __future__ import annotations
        import dataclasses

        @dataclasses.dataclass
        class Point:
            x: int  # a text annotation, which dataclasses matches with the expression

        print("made", Point(1))
        """)
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0 and "made Point(x=1)" in result.stdout, (result.returncode, result.stderr)
    kept_patterns(prefix)  # written again, whole
