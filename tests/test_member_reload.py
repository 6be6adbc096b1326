"""Hot reloads of module members through a real `kavesto run` child: the program
keeps running while a module it imported is edited, and sees the new code and
values through the objects it already holds."""
import textwrap

import pytest

from kavesto.trellic import app_constants

LIB = '''
import functools
import json as fmt

__all__ = ["compute"]

VALUE = 1
CONFIG = {"mode": "old", "level": 1}
ITEMS = [1]

def twice(f):
    @functools.wraps(f)
    def wrapper(*args):
        return f(*args) * 2
    return wrapper

def thrice(f):
    @functools.wraps(f)
    def wrapper(*args):
        return f(*args) * 3
    return wrapper

def compute(x):
    return x + 1

def with_default(x=1, *, y=10):
    return x + y

@twice
def decorated():
    return VALUE

@functools.lru_cache()
def cached(n):
    return n

square = lambda x: x * x

def doomed():
    return "doomed"
'''

APP = '''
import time, types, lib

ref = lib.compute
table = {"cb": lib.compute}
bound = types.MethodType(lib.compute, 5)
decorated = lib.decorated
items = lib.ITEMS
config = lib.CONFIG
last = None
print("started", flush=True)
while True:
    added = getattr(lib, "added", None)
    state = (ref(1), table["cb"](1), bound(), lib.compute is ref, lib.with_default(), decorated(),
             lib.decorated is decorated, lib.cached(2), lib.square(3), lib.VALUE, config["mode"], items,
             lib.__all__, lib.fmt.__name__, added() if added else None)
    if state != last:
        print("STATE", state, flush=True)
        last = state
    time.sleep(0.02)
'''

# ref(1), table["cb"](1), bound(), same object, with_default(), decorated(), same decorated,
# cached(2), square(3), VALUE, mode, items, __all__, fmt, added()
START = "(2, 2, 6, True, 11, 2, True, 2, 9, 1, 'old', [1], ['compute'], 'json', None)"


def state(text):
    return "^STATE " + text.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[").replace("]", r"\]") + "$"


@pytest.fixture
def running(project):
    project.write("lib.py", LIB)
    project.write("app.py", APP)
    child = project.start("run", "app.py")
    child.expect("^started")
    child.expect(state(START))
    return project, child


def save(project, child, text, expected):
    """Saves lib.py; waits for its reload and for the program's new state (which
    the program may print before the tool reports the reload)."""
    path = project.root / "lib.py"
    start = len(child.lines)
    path.write_text(text, encoding="utf-8")
    child.expect("^Update Module: lib$", start=start)
    child.expect(state(expected), start=start)


def test_edits_reach_the_running_program(running):
    project, child = running
    text = LIB
    steps = [
        # a body: every reference, the table entry and the bound method run the new code
        ("return x + 1", "return x + 100",
         "(101, 101, 105, True, 11, 2, True, 2, 9, 1, 'old', [1], ['compute'], 'json', None)"),
        ("def with_default(x=1, *, y=10)", "def with_default(x=5, *, y=20)",
         "(101, 101, 105, True, 25, 2, True, 2, 9, 1, 'old', [1], ['compute'], 'json', None)"),
        # new decorators: the function is replaced wherever the program holds it
        ("@twice\ndef decorated", "@thrice\ndef decorated",
         "(101, 101, 105, True, 25, 3, True, 2, 9, 1, 'old', [1], ['compute'], 'json', None)"),
        # an lru_cache function answers with the new code at once
        ("    return n\n", "    return n * 10\n",
         "(101, 101, 105, True, 25, 3, True, 20, 9, 1, 'old', [1], ['compute'], 'json', None)"),
        ("lambda x: x * x", "lambda x: x * x * x",
         "(101, 101, 105, True, 25, 3, True, 20, 27, 1, 'old', [1], ['compute'], 'json', None)"),
    ]
    for old, new, expected in steps:
        text = text.replace(old, new)
        save(project, child, text, expected)
    # values, a dictionary item, a list, __all__ and an import in one save
    text = (text.replace("VALUE = 1", "VALUE = 2").replace('"mode": "old"', '"mode": "new"')
            .replace("ITEMS = [1]", "ITEMS = [1, 2]").replace('["compute"]', '["compute", "added"]')
            .replace("import json as fmt", "import pickle as fmt"))
    # (the function under new decorators reads the running module's VALUE)
    save(project, child, text, "(101, 101, 105, True, 25, 6, True, 20, 27, 2, 'new', [1, 2], ['compute', 'added'], "
                               "'pickle', None)")
    # a new function
    text += "\ndef added():\n    return compute(0)\n"
    save(project, child, text, "(101, 101, 105, True, 25, 6, True, 20, 27, 2, 'new', [1, 2], ['compute', 'added'], "
                               "'pickle', 100)")
    assert "Add Function" in child.output


def test_a_removed_function_is_refused_and_the_program_goes_on(running):
    project, child = running
    path = project.root / "lib.py"
    path.write_text(LIB.replace('def doomed():\n    return "doomed"\n', "").replace("VALUE = 1", "VALUE = 7"),
                    encoding="utf-8")
    child.expect(r"Kavesto could not apply this change: the function lib\.doomed was deleted from lib\.py\.$")
    child.expect(app_constants.DESYNC_TEXT)
    # nothing of that save was applied, and a later save reloads as usual
    save(project, child, LIB.replace("VALUE = 1", "VALUE = 3"),
         "(2, 2, 6, True, 11, 6, True, 2, 9, 3, 'old', [1], ['compute'], 'json', None)")
    assert ", 7, 'old'" not in child.stdout


def test_registries_filled_by_decorators_keep_the_running_objects(project):
    """A dictionary or list that a decorator fills at run time holds the running
    module's classes and functions after a save, not the new version's copies
    (whose globals are a namespace that no later reload touches)."""
    project.write("plugins.py", '''
        import functools
        BY_NAME = {}
        ORDER = []

        def register(obj):
            BY_NAME[obj.__name__] = obj
            ORDER.append(obj)
            return obj

        def logged(f):
            @functools.wraps(f)
            def wrapper():
                return "log:" + f()
            return wrapper

        @register
        class Plugin:
            def run(self):
                return "p1"

        @register
        @logged
        def command():
            return "c1"

        VERSION = 1
        ''')
    project.write("app.py", '''
        import time
        import plugins
        print("started", flush=True)
        while True:
            time.sleep(0.02)
            same = [plugins.BY_NAME["Plugin"] is plugins.Plugin, plugins.ORDER[0] is plugins.Plugin,
                    plugins.BY_NAME["command"] is plugins.command, plugins.ORDER[1] is plugins.command]
            print("tick", plugins.VERSION, same, plugins.ORDER[0]().run(), plugins.BY_NAME["command"](), flush=True)
        ''')
    child = project.start("run", "app.py")
    child.expect(r"^tick 1 \[True, True, True, True\] p1 log:c1$")
    path = project.root / "plugins.py"
    text = path.read_text()
    path.write_text(text.replace("VERSION = 1", "VERSION = 2"))
    child.expect("^Update Variable: plugins.VERSION$", start=0)
    child.expect(r"^tick 2 \[True, True, True, True\] p1 log:c1$")
    path.write_text(text.replace("VERSION = 1", "VERSION = 3").replace('"p1"', '"p2"').replace('"c1"', '"c2"'))
    child.expect(r"^tick 3 \[True, True, True, True\] p2 log:c2$")
    assert "Update DictionaryItem" not in child.output


def test_values_that_hold_enum_members_and_shared_objects(project):
    """Enum members stored in module values are the running class's members
    after an edit (they compare by identity), and a dictionary key whose value
    was an object held elsewhere keeps its key when it gets a plain value."""
    text = '''
        import enum

        class Color(enum.Enum):
            RED = 1
            BLUE = 2

        class Options:
            pass

        SHARED = Options()
        ORDER = [Color.RED]
        DEFAULT = Color.BLUE
        BY_KEY = {"c": Color.RED, "o": SHARED}
        '''
    project.write("colors.py", text)
    project.write("app.py", '''
        import time
        import colors
        print("started", flush=True)
        while True:
            time.sleep(0.02)
            held = colors.ORDER + [colors.DEFAULT, colors.BY_KEY["c"]]
            try:
                print("tick", [c.name for c in held], all(c is colors.Color[c.name] for c in held),
                      type(colors.BY_KEY["o"]).__name__, flush=True)
            except KeyError as exc:
                print("tick lost", exc, flush=True)
        ''')
    child = project.start("run", "app.py")
    child.expect(r"^tick \['RED', 'BLUE', 'RED'\] True Options$")
    path = project.root / "colors.py"
    text = textwrap.dedent(text)
    for old, new, line in [
        ("ORDER = [Color.RED]", "ORDER = [Color.RED, Color.BLUE]", r"\['RED', 'BLUE', 'BLUE', 'RED'\] True Options"),
        ("DEFAULT = Color.BLUE", "DEFAULT = Color.RED", r"\['RED', 'BLUE', 'RED', 'RED'\] True Options"),
        ('{"c": Color.RED, "o": SHARED}', '{"c": Color.BLUE, "o": 5}', r"\['RED', 'BLUE', 'RED', 'BLUE'\] True int"),
    ]:
        text = text.replace(old, new)
        path.write_text(text)
        child.expect(f"^tick {line}$")
    assert "tick lost" not in child.stdout


def test_an_edited_function_keeps_the_running_objects_as_its_defaults(project):
    """A default that names a module object (a sentinel) is the running object
    after the function's edit, as the running module keeps that object; so is a
    class attribute that names it, and a dataclass field's default after an edit
    of the class's fields."""
    text = textwrap.dedent('''
        import dataclasses

        MISSING = object()

        def get(value=MISSING, *, fallback=MISSING):
            return ("missing" if value is MISSING else value, fallback is MISSING and Holder.default is MISSING)

        class Holder:
            default = MISSING

        @dataclasses.dataclass
        class Options:
            value: object = MISSING
            size: int = 1
        ''')
    project.write("lib.py", text)
    project.write("app.py", '''
        import time
        import lib
        print("started", flush=True)
        while True:
            time.sleep(0.02)
            print("tick", lib.get(), lib.MISSING is lib.get.__defaults__[0], lib.Options().value is lib.MISSING,
                  lib.Options().size, flush=True)
        ''')
    child = project.start("run", "app.py")
    child.expect(r"^tick \('missing', True\) True True 1$")
    (project.root / "lib.py").write_text(text.replace('"missing"', '"absent"').replace("size: int = 1", "size: int = 2"))
    child.expect(r"^tick \('absent', True\) True True 2$")
