"""Reloads of whole modules through `python3 -m kavesto run`: the new version runs
in a sandbox beside the running program (the main block and the running loop are
not started again), and a new version that does not load is rolled back while
the program goes on with the old code."""
import hashlib
import pickle
import time

import pytest

from kavesto_testing import child_env
from kavesto.trellic.objects.modules import BytecodeCache

HOOKS_CONFIG = """
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("EVENT after_reload", path.name, [str(a) for a in actions], flush=True)
    def after_rollback(self, path, actions):
        print("EVENT after_rollback", path.name, flush=True)
"""

HELPER = """
VALUE = 1

def greet():
    return "hello"
"""

MAIN = """
import time
import helper
from helper import greet
print("top", {version}, flush=True)
if __name__ == "__main__":
    print("main block", flush=True)
print("started", flush=True)
while True:
    time.sleep(0.02)
    print("tick", helper.VALUE, greet(), flush=True)
"""


@pytest.fixture
def running(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("helper.py", HELPER)
    project.write("app.py", MAIN.format(version=1))
    child = project.start("run", "app.py")
    child.expect("^started")
    return project, child


def test_a_value_and_a_function_body_are_reloaded(running):
    project, child = running
    path = project.root / "helper.py"
    path.write_text(HELPER.replace("VALUE = 1", "VALUE = 2").replace('"hello"', '"bye"'))
    child.expect("^Update Module: helper$")
    child.expect("^EVENT after_reload helper.py", start=0)
    child.expect("^tick 2 bye$")  # the name imported before the save calls the new code
    reload_line = next(l for s, l in child.lines if l.startswith("EVENT after_reload"))
    assert "'Update Variable: helper.VALUE'" in reload_line and "'Update Function: helper.greet'" in reload_line


ASYNC_HELPER = """
async def fetch():
    return "f1"

class Client:
    async def get(self):
        return "g1"
"""

ASYNC_MAIN = """
import asyncio
import helper

async def main():
    client = helper.Client()
    print("started", flush=True)
    while True:
        print("tick", await helper.fetch(), await client.get(), flush=True)
        await asyncio.sleep(0.02)

asyncio.run(main())
"""


def test_coroutine_functions_and_methods_are_reloaded(project):
    # An asyncio loop that keeps running awaits the new bodies at its next call.
    project.write("kavesto_config.py", HOOKS_CONFIG)
    path = project.write("helper.py", ASYNC_HELPER)
    project.write("app.py", ASYNC_MAIN)
    child = project.start("run", "app.py")
    child.expect("^tick f1 g1$")
    path.write_text(ASYNC_HELPER.replace('"f1"', '"f2"').replace('"g1"', '"g2"'))
    child.expect("^tick f2 g2$")
    reload_line = child.expect("^EVENT after_reload helper.py .*", start=0).group(0)
    assert "'Update Function: helper.fetch'" in reload_line and "'Update Method: helper.Client.get'" in reload_line


STATEFUL = """
import queue, threading, time

class Counter:
    def __init__(self):
        self.n = 0

jobs = queue.Queue()
lock = threading.Lock()
counter = Counter()
seen = []
totals = {"n": 0}
LIMIT = [10]
limits = Counter()
limits.n = 3

def label():
    return "L1"

def worker():
    while True:
        item = jobs.get()
        with lock:
            counter.n += 1
            seen.append(item)
            totals["n"] += 1
        print("done", label(), counter.n, len(seen), totals["n"], LIMIT, limits.n, flush=True)

if __name__ == "__main__":
    threading.Thread(target=worker, daemon=True).start()
    i = 0
    while True:
        jobs.put(i)
        i += 1
        time.sleep(0.02)
"""


def test_module_objects_keep_the_program_state_when_their_statement_is_unchanged(project):
    # The worker thread waits on the running queue; the counters carry on.
    project.write("kavesto_config.py", HOOKS_CONFIG)
    path = project.write("app.py", STATEFUL)
    child = project.start("run", "app.py")
    before = int(child.expect(r"^done L1 (\d+) ").group(1))
    # Changed statements still reach the program: a new list, an attribute set on an object.
    path.write_text(STATEFUL.replace('"L1"', '"L2"').replace("LIMIT = [10]", "LIMIT = [20]")
                    .replace("limits.n = 3", "limits.n = 4"))
    after = child.expect(r"^done L2 (\d+) (\d+) (\d+) \[20\] 4$")
    assert after.group(1) == after.group(2) == after.group(3) and int(after.group(1)) > before
    reload_line = child.expect("^EVENT after_reload app.py .*", start=0).group(0)
    assert "'Update Function: __main__.label'" in reload_line and "'Update List: __main__.LIMIT'" in reload_line
    assert "'Update Variable: __main__.limits'" in reload_line
    for name in ("jobs", "lock", "counter", "seen", "totals"):
        assert f"__main__.{name}" not in reload_line


def test_a_main_script_reloads_without_starting_again(running):
    project, child = running
    path = project.root / "app.py"
    path.write_text(MAIN.format(version=2))
    child.expect("^Update Module: __main__$")  # the running loop was not started again
    child.expect("^top 2$", start=0)  # the new body up to the running loop, in the sandbox
    child.expect("^EVENT after_reload app.py")
    child.expect("^tick 1 hello$")
    out = [line for stream, line in child.lines if stream == "out"]
    assert out.count("main block") == 1 and out.count("top 1") == 1
    assert not [line for line in out if line.startswith("Delete")]  # the running side knows its imports too
    assert child.proc.poll() is None


@pytest.mark.parametrize("text, shown", [
    (HELPER + "VALUE = (\n", "SyntaxError"),
    (HELPER + "VALUE = 2\nraise LookupError('the new version fails')\n", "LookupError: the new version fails"),
    (HELPER + "VALUE = 2\nreturn VALUE\n", "SyntaxError: 'return' outside function"),
])
def test_a_new_version_that_does_not_load_is_rolled_back(running, text, shown):
    project, child = running
    path = project.root / "helper.py"
    path.write_text(text)
    child.expect(shown)
    child.expect("^EVENT after_rollback helper.py$", start=0)
    child.expect("^tick 1 hello$")
    assert "Update Module: helper" not in child.stdout and child.proc.poll() is None
    path.write_text(HELPER + "OTHER = 2\n")  # the next good save reloads
    child.expect("^Update Module: helper$", start=0)
    child.expect("^EVENT after_reload helper.py", start=0)
    child.expect("^tick 1 hello$")


def test_a_module_whose_function_runs_the_program_reloads_whole(project):
    """The main thread runs a function of the saved file, called from another
    file: the new version is loaded whole (nothing of it is cut)."""
    helper = """
import time
VALUE = 1

def run_forever():
    print("started", flush=True)
    while True:
        time.sleep(0.02)
        print("tick", VALUE, flush=True)

AFTER = 1
"""
    project.write("helper.py", helper)
    project.write("app.py", "import helper\nhelper.run_forever()\n")
    child = project.start("run", "app.py")
    child.expect("^started")
    path = project.root / "helper.py"
    path.write_text(helper.replace("VALUE = 1", "VALUE = 2").replace("AFTER = 1", "AFTER = 2"))
    child.expect("^Update Module: helper$", start=0)
    child.expect("^tick 2$")
    assert "out of step" not in child.output


def test_modules_come_from_the_bytecode_cache_on_the_next_run(project):
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", "import helper\nprint('value', helper.VALUE, flush=True)\n")
    cache = project.root / ".kavesto" / "bytecode"

    def run(expected):
        result = project.kavesto("run", "app.py")
        assert result.returncode == 0 and f"value {expected}" in result.stdout, result.stderr
        return {p.name: p.stat().st_mtime_ns for p in cache.glob("*.pkl")}

    first = run(1)
    assert len(first) == 2  # the guarded code of app.py and of helper.py
    assert run(1) == first  # both taken from the cache: nothing written again
    (project.root / "helper.py").write_text("VALUE = 2\n")
    third = run(2)  # a miss for the changed file only, and its new entry stored
    assert sorted(name for name in third if third[name] != first[name]) == [
        hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl"]


def test_a_large_module_stores_its_reloaded_code_when_the_program_exits(project):
    # Rewriting a large module whole with its guards and compiling it holds the
    # interpreter for tens of milliseconds, which the program would wait for
    # right after its reload: that entry waits for the exit instead.
    body = "".join(f"def f{i}(a, b={i}):\n    total = a + b\n    for k in range(3):\n        total += k\n"
                   f"    return total\n\n\n" for i in range(160))

    def text(version):
        return f"def value():\n    return {version}\n\n\n" + body

    helper = project.write("helper.py", text(1), dedent=False)
    assert 12 * 1024 < len(helper.read_bytes()) < 20 * 1024
    project.write("app.py", """
        import pathlib, time, helper
        print("started", flush=True)
        shown = None
        while not pathlib.Path("stop").exists():
            if helper.value() != shown:
                shown = helper.value()
                print("value", shown, flush=True)
            time.sleep(0.02)
        """)
    entry = project.root / ".kavesto" / "bytecode" / (hashlib.md5(str(helper).encode()).hexdigest() + ".pkl")

    def stored_text_digest():
        try:
            return BytecodeCache.__new__(BytecodeCache).deserialize(entry.read_bytes()).md5
        except (OSError, ValueError, EOFError, pickle.UnpicklingError):
            return None

    def digest(version):
        return hashlib.md5(text(version).encode()).hexdigest()

    child = project.start("run", "app.py")
    child.expect("^value 1$")
    deadline = time.monotonic() + 10
    while stored_text_digest() != digest(1) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stored_text_digest() == digest(1)
    helper.write_text(text(2))
    child.expect("^value 2$")
    time.sleep(0.5)  # a store made right after the reload would be written by now
    assert stored_text_digest() == digest(1)
    (project.root / "stop").write_text("")
    assert child.wait() == 0
    assert stored_text_digest() == digest(2)


def test_a_program_that_keeps_running_gets_its_entries_once_the_imports_are_over(project):
    # Entries made at import are written after the imports (not while the
    # watcher would read an event for each write); a program that never exits,
    # killed later, still leaves them, and the next run takes them.
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", "import time, helper\nprint('started', flush=True)\nwhile True:\n    time.sleep(0.05)\n")
    data = project.root / ".kavesto"

    def entries():
        return {p: p.stat().st_mtime_ns for p in data.rglob("*.pkl")}

    child = project.start("run", "app.py")
    child.expect("^started")
    deadline = time.monotonic() + 10
    while len(entries()) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    child.kill()
    first = entries()
    # The main module's tree waits for its body to return, which this one never does.
    assert sorted(p.parent.name for p in first) == ["bytecode", "bytecode", "sources"]
    project.write("app.py", "import helper\nprint('value', helper.VALUE, flush=True)\n")
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "value 1" in result.stdout, result.stderr
    helper_entry = hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl"
    assert {p.parent.name for p, stamp in first.items() if p.name == helper_entry and entries().get(p) == stamp} == {
        "bytecode", "sources"}


def test_a_writer_thread_that_cannot_start_leaves_the_entries_to_the_exit(project):
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", """
        import threading, time
        time.sleep(1.6)  # the writer of the main module's entries has written them and ended
        start = threading.Thread.start
        def refuse(self):
            if self.name == "kavesto-cache-writer":
                raise RuntimeError("can't start new thread")
            return start(self)
        threading.Thread.start = refuse
        import helper
        print("value", helper.VALUE, flush=True)
        """)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "value 1" in result.stdout, result.stderr
    helper_entry = hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl"
    assert sorted(p.parent.name for p in (project.root / ".kavesto").rglob(helper_entry)) == ["bytecode", "sources"]


def test_a_forked_child_writes_the_entries_of_its_own_imports(project):
    # The child has none of the parent's threads: it starts a writer of its own.
    project.write("helper.py", "VALUE = 1\n")
    project.write("late.py", "VALUE = 2\n")
    project.write("app.py", """
        import os, time, helper
        pid = os.fork()
        if pid == 0:
            import late
            time.sleep(2.5)
            os._exit(0)
        os.waitpid(pid, 0)
        print("done", flush=True)
        """)
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "done" in result.stdout, result.stderr
    late_entry = hashlib.md5(str(project.root / "late.py").encode()).hexdigest() + ".pkl"
    assert sorted(p.parent.name for p in (project.root / ".kavesto").rglob(late_entry)) == ["bytecode", "sources"]


def test_a_reload_stores_the_new_text_for_the_next_run(project):
    # The entries are written after the new code is in place; the next run finds
    # them for both caches and writes nothing.
    project.write("helper.py", "def value():\n    return 1\n")
    project.write("app.py", """\
        import time, helper
        print('started', flush=True)
        while True:
            print('value', helper.value(), flush=True)
            time.sleep(0.05)
        """)
    child = project.start("run", "app.py", env=project.env(tool_log=True))
    child.expect("^started")
    helper_entry = hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl"
    saved = time.time_ns()
    (project.root / "helper.py").write_text("def value():\n    return 2\n")
    child.expect("^value 2$")
    child.expect('Hot reloaded file "', start=0)
    # The entries are written once the reload is over: wait for both.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and {
            p.parent.name for p in (project.root / ".kavesto").rglob(helper_entry) if p.stat().st_mtime_ns >= saved
    } != {"bytecode", "sources"}:
        time.sleep(0.02)
    child.kill()
    entries = {p: p.stat().st_mtime_ns for p in (project.root / ".kavesto").rglob("*.pkl")}
    project.write("app.py", "import helper\nprint('value', helper.value(), flush=True)\n")
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "value 2" in result.stdout, result.stderr
    unchanged = {p.parent.name for p, stamp in entries.items() if p.name == helper_entry and p.stat().st_mtime_ns == stamp}
    assert unchanged == {p.parent.name for p in entries if p.name == helper_entry} == {"bytecode", "sources"}


LARGE_HELPER = "def value():\n    return {}\n" + "".join(
    f"\n\ndef filler_{i}(a, b={i}):\n    total = a + b\n    return total * {i}\n" for i in range(1500))


@pytest.mark.parametrize("ends", ["exits", "killed"])
def test_a_large_file_has_its_entries_for_the_next_run_written_at_exit(project, ends):
    # Making a large file's whole guarded code and pickling its tree would hold
    # the program's threads too long: both are done when the program ends. A
    # program killed before leaves the old entries, which the next run does not
    # take for the new text.
    project.write("helper.py", LARGE_HELPER.format(1), dedent=False)
    project.write("app.py", "import helper\n")
    assert project.kavesto("run", "app.py").returncode == 0  # the entries of the old text
    project.write("app.py", """\
        import sys, time, helper
        print('started', flush=True)
        while helper.value() != 2:
            time.sleep(0.02)
        print('value 2', flush=True)
        if sys.argv[1:] != ['exits']:
            time.sleep(60)
        """)
    child = project.start("run", "app.py", ends)
    child.expect("^started")
    name = hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl"
    entries = [project.root / ".kavesto" / cache / name for cache in ("bytecode", "sources")]
    started = [entry.stat().st_mtime_ns for entry in entries]
    (project.root / "helper.py").write_text(LARGE_HELPER.format(2))
    child.expect("^value 2$")
    if ends == "exits":
        assert child.wait() == 0
    else:
        child.kill()
    stored = [entry.stat().st_mtime_ns for entry in entries]
    assert [a != b for a, b in zip(stored, started)] == [ends == "exits"] * 2
    project.write("app.py", "import helper\nprint('value', helper.value(), flush=True)\n")
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0 and "value 2" in result.stdout, result.stderr
    assert [entry.stat().st_mtime_ns == s for entry, s in zip(entries, stored)] == [ends == "exits"] * 2


def test_a_reload_makes_the_code_cache_entry_once_the_new_code_is_in_place(project):
    # Marshalling and signing the guarded code of a large file take milliseconds:
    # the program has the new code before the tool marshals it for the cache.
    project.write("helper.py", "def value():\n    return 1\n")
    project.write("app.py", """\
        import marshal, threading, time, helper
        plain_dumps = marshal.dumps
        def dumps(value, *args):
            if threading.current_thread() is not threading.main_thread():
                print('marshalled with', helper.value(), flush=True)
            return plain_dumps(value, *args)
        marshal.dumps = dumps
        print('started', flush=True)
        while True:
            time.sleep(0.05)
        """)
    child = project.start("run", "app.py")
    child.expect("^started")
    (project.root / "helper.py").write_text("def value():\n    return 2\n")
    assert child.expect("^marshalled with ").string == "marshalled with 2"
    child.kill()


@pytest.mark.parametrize("disabled", [False, True])
def test_a_reload_leaves_the_programs_collector_as_it_was(project, disabled):
    # Collections are paused while a file reloads (the program may see that
    # while the reload ends); the program's own choice, collector on or turned
    # off by the program, is what it has once the reload is over.
    project.write("helper.py", "def value():\n    return 1\n")
    project.write("app.py", f"""\
        import gc, time, helper
        if {disabled}:
            gc.disable()
        print('started', flush=True)
        while True:
            print('value', helper.value(), gc.isenabled(), flush=True)
            time.sleep(0.05)
        """)
    child = project.start("run", "app.py")
    child.expect("^started")
    child.expect(f"^value 1 {not disabled}$")
    (project.root / "helper.py").write_text("def value():\n    return 2\n")
    child.expect(f"^value 2 {not disabled}$", start=0)
    for _ in range(5):
        child.expect("^value 2 ")
    assert child.stdout.splitlines()[-5:] == [f"value 2 {not disabled}"] * 5


WARM_HELPER = """
def f():
    return "f1"


def g():
    return "g1"
"""

WARM_APP = """
import os
import time
import helper
print("started", flush=True)
while not os.environ.get("ONCE"):
    time.sleep(0.02)
    print("tick", helper.f(), helper.g(), flush=True)
"""


@pytest.mark.parametrize("broken", [None, "unreadable", "of another form"],
                         ids=["cached-tree", "unreadable-cached-tree", "cached-tree-of-another-form"])
def test_the_first_save_after_a_warm_start_compares_with_the_text_as_run(project, broken):
    """A start with the caches in place reads a module's key tree at the first save:
    the save is compared with the text the module ran, and only what it changed is
    updated. A tree in the cache that cannot be read, or that is not a key tree (an
    earlier build's), is told and made from that text."""
    from source_testing import break_stored_tree
    project.write("helper.py", WARM_HELPER)
    project.write("app.py", WARM_APP)
    assert project.kavesto("run", "app.py", env=project.env(ONCE="1")).returncode == 0
    entry = project.root / ".kavesto" / "sources" / (hashlib.md5(str(project.root / "helper.py").encode()).hexdigest() + ".pkl")
    if broken:
        break_stored_tree(entry, ("SourceModule.Key", "helper") if broken == "of another form" else None)
    child = project.start("run", "app.py", env=project.env(tool_log=True))
    child.expect("^tick f1 g1$")
    mark = len(child.lines)
    project.write("helper.py", WARM_HELPER.replace('"g1"', '"g2"'))
    child.expect("^Update Function: helper.g$", start=mark)
    child.expect("^tick f1 g2$", start=mark)
    updates = [line for _, line in child.lines[mark:] if line.startswith("Update ")]
    assert updates == ["Update Module: helper", "Update Function: helper.g"]
    assert ("Couldn't load sources" in child.stderr) == bool(broken)


def test_a_warm_start_leaves_the_syntax_and_pickle_libraries_to_their_first_use(project):
    """A start with the caches in place parses nothing and unpickles nothing: it
    loads neither `ast` (nor its built-in `_ast`) nor `pickle`; the program's own
    use of them comes first and the first save then parses with the same classes."""
    project.write("helper.py", WARM_HELPER)
    project.write("app.py", """
        import os, sys, time
        print("at start", [m for m in ("ast", "_ast", "pickle") if m in sys.modules], flush=True)
        import ast, pickle
        import helper
        seen = [type(n).__name__ for n in ast.walk(ast.parse("x = f(1)"))]
        print("program parsed", pickle.loads(pickle.dumps(seen[:3])), flush=True)
        while not os.environ.get("ONCE"):
            time.sleep(0.02)
            print("tick", helper.f(), helper.g(), flush=True)
        """)
    cold = project.kavesto("run", "app.py", env=project.env(ONCE="1"))
    assert "at start ['ast'" in cold.stdout, cold.stdout + cold.stderr
    child = project.start("run", "app.py")
    child.expect(r"^at start \[\]$")
    child.expect(r"^program parsed \['Module', 'Assign', 'Name'\]$")
    child.expect("^tick f1 g1$")
    mark = len(child.lines)
    project.write("helper.py", WARM_HELPER.replace('"g1"', '"g2"') + "\n\nclass C:\n    N = g()\n")
    child.expect("^Update Function: helper.g$", start=mark)
    child.expect("^tick f1 g2$", start=mark)
    updates = [line for _, line in child.lines[mark:] if line.startswith(("Update ", "Add "))]
    assert updates == ["Update Module: helper", "Add Class: helper.C", "Update Function: helper.g"]


STAR_PACKAGE = {
    "pkg/__init__.py": "from .core import *\nVERSION = 1\n",
    "pkg/core.py": '__all__ = ["f"]\n\n\ndef f():\n    return "f1"\n',
    "app.py": """
import os
import time
import pkg
from pkg import *
print("started", flush=True)
while not os.environ.get("ONCE"):
    time.sleep(0.02)
    print("tick", f(), "k" in dir(pkg), "k" in globals(), flush=True)
""",
}


def start_warm(project, files, unreadable):
    """Runs the program once for the caches, makes the key trees of the files
    `unreadable` unreadable there, and starts it again with the caches in place."""
    from source_testing import break_stored_tree
    for path, text in files.items():
        project.write(path, text)
    assert project.kavesto("run", "app.py", env=project.env(ONCE="1")).returncode == 0
    for path in unreadable:
        break_stored_tree(project.root / ".kavesto" / "sources" /
                          (hashlib.md5(str(project.root / path).encode()).hexdigest() + ".pkl"))
    return project.start("run", "app.py")


@pytest.mark.parametrize("unreadable", [None, "pkg/__init__.py", "pkg/core.py"])
def test_a_name_exported_after_a_warm_start_reaches_the_star_importers(project, unreadable):
    """The key trees of a start with the caches in place are first read at the
    first saves: read from the cache or, unreadable there, made from the text the
    module ran, they are the trees the import gave, and the new version of a module
    imports from them as from those. A name the submodule comes to export then
    reaches the package and the module that star-imports it."""
    child = start_warm(project, STAR_PACKAGE, [unreadable] if unreadable else [])
    child.expect("^tick f1 False False$")
    core = STAR_PACKAGE["pkg/core.py"].replace('"f1"', '"f2"')
    project.write("pkg/core.py", core)
    child.expect("^Update Function: pkg.core.f$")
    child.expect("^tick f2 False False$")
    project.write("pkg/__init__.py", STAR_PACKAGE["pkg/__init__.py"].replace("1", "2"))
    child.expect("^Update Variable: pkg.VERSION$")
    mark = len(child.lines)
    project.write("pkg/core.py", core.replace('"f"]', '"f", "k"]') + "\n\ndef k():\n    pass\n")
    child.expect("^Add Foreigner: __main__.k$", start=mark)
    child.expect("^tick f2 True True$", start=mark)
    actions = [line for _, line in child.lines[mark:] if line.startswith(("Update ", "Add "))]
    assert actions == ["Update Module: pkg.core", "Add Function: pkg.core.k", "Update All: pkg.core.__all__",
                       "Update Module: pkg", "Add Foreigner: pkg.k", "Update Module: __main__",
                       "Add Foreigner: __main__.k"]


def test_cached_trees_that_cannot_be_read_of_modules_importing_each_other(project):
    """A package and its submodule import from each other, and neither tree in the
    cache can be read (an earlier build's, say): the first save of the submodule
    makes both from their texts, each reading the other's, and a name the submodule
    exports at the next save still reaches the package and its star importer."""
    files = dict(STAR_PACKAGE, **{"pkg/__init__.py": "VERSION = 1\nfrom .core import *\n",
                                  "pkg/core.py": "from pkg import VERSION\n" + STAR_PACKAGE["pkg/core.py"]})
    child = start_warm(project, files, ["pkg/__init__.py", "pkg/core.py"])
    child.expect("^tick f1 False False$")
    core = files["pkg/core.py"].replace('"f1"', '"f2"')
    project.write("pkg/core.py", core)
    child.expect("^Update Function: pkg.core.f$")
    child.expect("^tick f2 False False$")
    project.write("pkg/core.py", core.replace('"f"]', '"f", "k"]') + "\n\ndef k():\n    pass\n")
    child.expect("^Add Foreigner: pkg.k$")
    child.expect("^Add Foreigner: __main__.k$")
    child.expect("^tick f2 True True$")


@pytest.mark.parametrize("use", ["from helper import VALUE", "from helper import *"])
def test_a_deleted_user_of_a_changed_value_is_left_out_of_the_reload(project, use):
    """A module that imports a value is deleted while the program runs: the
    deletion is reported, and a later change of the value reloads its module
    and the modules that are still there, with no error about the gone file."""
    project.write("helper.py", HELPER)
    project.write("user.py", use + "\n")
    project.write("kept.py", "from helper import VALUE\n")
    project.write("app.py", """
        import time
        import helper, kept, user
        print("started", flush=True)
        while True:
            time.sleep(0.02)
            print("tick", helper.VALUE, kept.VALUE, flush=True)
    """)
    child = project.start("run", "app.py")
    child.expect("^started")
    (project.root / "user.py").unlink()
    child.expect("user.py was deleted")
    mark = len(child.lines)
    project.write("helper.py", HELPER.replace("VALUE = 1", "VALUE = 2"))
    child.expect("^Update Foreigner: kept.VALUE$", start=mark)
    child.expect("^tick 2 2$", start=mark)
    updates = [line for _, line in child.lines[mark:] if line.startswith("Update ")]
    assert updates == ["Update Module: helper", "Update Variable: helper.VALUE", "Update Module: kept",
                       "Update Foreigner: kept.VALUE"]
    assert "internal error" not in child.output


RUN_PACKAGE = {
    "pkg/__init__.py": "VALUE = 1\n",
    "pkg/helper.py": "from pkg import VALUE\nH = 1\n",
    "pkg/__main__.py": """
import time
from pkg import VALUE
from . import helper
from .helper import H
COUNT = 1
print("started", flush=True)
while True:
    time.sleep(0.02)
    print("tick", VALUE, helper.VALUE, H, COUNT, flush=True)
""",
}


MAIN_SAVE = ("pkg/__main__.py", "COUNT = 1", "COUNT = 2")


@pytest.mark.parametrize("before, saved, tick, actions", [
    (None, ("pkg/__init__.py", "1", "2"), "2 2 1 1",
     ["Update Module: pkg", "Update Variable: pkg.VALUE", "Update Module: pkg", "Update Foreigner: pkg.VALUE",
      "Update Module: pkg.helper", "Update Foreigner: pkg.helper.VALUE"]),
    (None, ("pkg/helper.py", "H = 1", "H = 2"), "1 1 2 1",
     ["Update Module: pkg.helper", "Update Variable: pkg.helper.H", "Update Module: pkg", "Update Foreigner: pkg.H"]),
    (None, MAIN_SAVE, "1 1 1 2", ["Update Module: pkg", "Update Variable: pkg.COUNT"]),
    (MAIN_SAVE, ("pkg/helper.py", "H = 1", "H = 2"), "1 1 2 2",
     ["Update Module: pkg.helper", "Update Variable: pkg.helper.H", "Update Module: pkg", "Update Foreigner: pkg.H"]),
])
def test_a_package_run_as_the_program_keeps_its_main_file_apart_from_the_package(project, before, saved, tick,
                                                                                  actions):
    """`-m pkg` runs pkg/__main__.py under the package's name: a save of the
    package, of a submodule the main file imports relatively, or of the main
    file reaches the names each of them binds, also after the main file was
    reloaded."""
    for path, text in RUN_PACKAGE.items():
        project.write(path, text)
    child = project.start("run", "-m", "pkg")
    child.expect("^tick 1 1 1 1$")
    if before:
        path, old, new = before
        project.write(path, RUN_PACKAGE[path].replace(old, new))
        child.expect("^tick 1 1 1 2$")
        time.sleep(1)  # apart from the next save
    mark = len(child.lines)
    path, old, new = saved
    project.write(path, RUN_PACKAGE[path].replace(old, new))
    child.expect(f"^{actions[-1]}$", start=mark)
    child.expect(f"^tick {tick}$", start=mark)
    assert [line for _, line in child.lines[mark:] if line.startswith("Update ")] == actions


# Many members changed by one save, each by its own action, on a class whose
# metaclass runs Python code for every attribute set (as ORM metaclasses do), and
# a program thread that wakes every millisecond and reads all of them: it must
# see them all old or all new, never some of each, and the same when the last
# change fails and the others are undone.
MANY = 300
MANY_MEMBERS = (
    "import time\n\n\n"
    "class Noting(type):\n"
    "    def __setattr__(cls, name, value):\n"
    f"        if name == 'a{MANY - 1}' and value == 99:\n"
    "            raise ValueError('refused')\n"
    "        until = time.perf_counter() + 0.00005\n"
    "        while time.perf_counter() < until:\n"
    "            pass\n"
    "        super().__setattr__(name, value)\n\n\n"
    "class Table(metaclass=Noting):\n" + "".join(f"    a{i} = VERSION\n" for i in range(MANY)) + "\n\n"
    "def versions():\n    return {" + ", ".join(f"Table.a{i}" for i in range(MANY)) + "}\n")
WATCHING = """
import threading, time
import many

def watch():
    while True:
        seen = many.versions()
        if len(seen) > 1:
            print("mixed", sorted(seen), flush=True)
        time.sleep(0.001)

threading.Thread(target=watch, daemon=True).start()
print("started", flush=True)
while True:
    time.sleep(0.05)
    print("now", sorted(many.versions()), flush=True)
"""


def test_a_program_thread_sees_a_reload_all_before_or_all_after(project):
    project.write("many.py", MANY_MEMBERS.replace("VERSION", "1"))
    project.write("app.py", WATCHING)
    child = project.start("run", "app.py")
    child.expect("^started")
    for version in (2, 3, 4):
        project.write("many.py", MANY_MEMBERS.replace("VERSION", str(version)))
        child.expect(f"^now \\[{version}\\]$")
    assert "mixed" not in child.output


def test_a_program_thread_sees_a_failed_change_undone_all_at_once(project):
    # The last member's change fails inside the running program: the others are
    # undone before the failure is reported, with the program kept out meanwhile.
    project.write("many.py", MANY_MEMBERS.replace("VERSION", "1"))
    project.write("app.py", WATCHING)
    child = project.start("run", "app.py")
    child.expect("^started")
    project.write("many.py", MANY_MEMBERS.replace("VERSION", "99"))
    child.expect("out of step with its files")
    mark = len(child.lines)
    child.expect("^now \\[1\\]$", start=mark)
    assert "mixed" not in child.output


# The program's own code in the actions blocks (a metaclass that writes each
# attribute it sets to a log): each block hands the interpreter to a busy
# program thread, which keeps it for the whole long interval. The long interval
# lasts a tenth of a second of actions, then the program's usual one is back.
BLOCKING_MEMBERS = (
    "import sys\nimport time\n\nseen = []\n\n\n"
    "class Logging(type):\n"
    "    def __setattr__(cls, name, value):\n"
    "        time.sleep(0.002)\n"
    "        seen.append(sys.getswitchinterval())\n"
    "        super().__setattr__(name, value)\n\n\n"
    "class Table(metaclass=Logging):\n" + "".join(f"    a{i} = VERSION\n" for i in range(100)) + "\n\n"
    "def version():\n    return Table.a0\n")


def test_actions_that_block_keep_the_long_interval_for_a_tenth_of_a_second_only(project):
    project.write("blocking.py", BLOCKING_MEMBERS.replace("VERSION", "1"))
    project.write("app.py", """
        import sys, threading, time
        import blocking

        def spin():
            while True:
                pass

        threading.Thread(target=spin, daemon=True).start()
        print("started", flush=True)
        while True:
            time.sleep(0.05)
            seen = [round(interval, 3) for interval in blocking.seen[:1] + blocking.seen[-1:]]
            print("now", blocking.version(), seen, sys.getswitchinterval(), flush=True)
        """)
    # Unchecked: the check's own minute-long interval would let the busy thread keep the interpreter.
    child = project.start("run", "app.py", env=child_env(project.home, checked=False))
    child.expect("^started")
    project.write("blocking.py", BLOCKING_MEMBERS.replace("VERSION", "2"))
    child.expect(r"^now 2 \[0\.1, 0\.005\] 0\.005$", timeout=30)
