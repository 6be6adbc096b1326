"""Faults of the tool's own folders through `python3 -m kavesto run`: the project's
cache folder or the user's data folder in the way, unreadable, not writable or
full. The program runs; the user is told once, with the folder's name; what can
still work (the other cache, the entries already there, the reload) does. And
an entry is never taken for a file whose content changed under the same mtime."""
import contextlib
import hashlib
import os
import re
import subprocess

import pytest

from kavesto_testing import PYTHON

HELPER = """
def greet():
    return "hello"
"""

APP = """
import helper
print("app ran", helper.greet(), flush=True)
"""


@pytest.fixture
def app(project):
    """A project whose program imports a module of its own; `app.run()` runs it under the
    tool and checks that it ran, greeting as the module says."""
    project.write("helper.py", HELPER)
    project.write("app.py", APP)

    def run(greeting="hello", **env):
        result = project.kavesto("run", "app.py", env=project.env(**env))
        assert result.returncode == 0 and f"app ran {greeting}" in result.stdout, result.stderr
        return result

    project.run = run
    return project


def attempt(*argv):
    try:
        return subprocess.run(argv, capture_output=True).returncode == 0
    except FileNotFoundError:  # no such tool here
        return False


@contextlib.contextmanager
def immutable(path):
    """`path` refuses every change, even root's, while the block runs (or the test is skipped)."""
    if not attempt("chattr", "+i", str(path)):
        pytest.skip("chattr +i is not available here")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


@contextlib.contextmanager
def tiny_disk(path, size="8k"):
    """A file system at `path` that is full after two small files (or the test is skipped)."""
    path.mkdir(exist_ok=True)
    if not attempt("mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(path)):
        pytest.skip("mounting a tmpfs is not allowed here")
    try:
        yield
    finally:
        subprocess.run(["umount", str(path)], check=True)


def entry_name(project, relpath):
    return hashlib.md5(str(project.root / relpath).encode()).hexdigest() + ".pkl"


def told(output, text):
    """The lines printed for the user (log records start with "[") that contain `text`."""
    return [line for line in output.splitlines() if text in line and not line.startswith("[")]


# (case, how the fault is made, the folder named, the words of the one message)
CASES = [
    (".kavesto is a file", lambda p: p.write(".kavesto", "x"), ".kavesto",
     "can't use its folder {d} (it is not a folder): its caches are off for this run."),
    (".kavesto/sources is a file", lambda p: p.write(".kavesto/sources", "x"), ".kavesto/sources",
     "can't use its cache folder {d} (it is not a folder): the sources cache is off for this run."),
    ("info.json is not UTF-8", lambda p: (p.root / ".kavesto/sources").mkdir(parents=True) or
     (p.root / ".kavesto/sources/info.json").write_bytes(b"\xff\xfe{"), ".kavesto/sources",
     "emptied its cache folder {d}: its info.json could not be read (it is not UTF-8 text)."),
    ("info.json is a directory", lambda p: (p.root / ".kavesto/sources/info.json").mkdir(parents=True),
     ".kavesto/sources", "emptied its cache folder {d}: its info.json could not be read (Is a directory: "),
    (".kavesto of another user", lambda p: (p.root / ".kavesto").mkdir() or os.chown(p.root / ".kavesto", 65534, -1),
     ".kavesto", "can't use its folder {d} (it belongs to another user): its caches are off for this run."),
]


@pytest.mark.parametrize("make_fault, folder, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_cache_folder_in_the_way_is_one_message_and_the_program_runs(app, make_fault, folder, words):
    if "another user" in words and os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    make_fault(app)
    result = app.run()
    text = words.format(d=app.root / folder)
    assert len(told(result.stdout + result.stderr, "Kavesto " + text)) == 1, result.stderr
    assert "Traceback" not in told(result.stderr, "Traceback")


def test_an_entry_that_is_a_directory_stops_nothing(app):
    app.run()
    in_the_way = app.root / ".kavesto" / "sources" / entry_name(app, "helper.py")
    in_the_way.unlink()
    (in_the_way / "inside").mkdir(parents=True)
    app.write("helper.py", HELPER.replace("hello", "changed"))
    result = app.run("changed")
    assert len(told(result.stderr, f"Kavesto can't write to its cache folder {in_the_way.parent} (Is a directory: "
                                   f"{in_the_way}): the sources cache keeps no new entries for this run.")) == 1


def test_a_fresh_cache_folder_that_takes_no_change(app):
    data = app.root / ".kavesto"
    data.mkdir()
    with immutable(data):
        result = app.run()
    for name in ("sources", "bytecode"):
        assert len(told(result.stderr, f"Kavesto can't use its cache folder {data / name} (Operation not permitted): "
                                       f"the {name} cache is off for this run.")) == 1


def test_a_full_disk_under_the_cache_folder(app):
    data = app.root / ".kavesto"
    with tiny_disk(data):
        result = app.run()
        left = sorted(p.name for p in data.rglob("*.pkl"))
    for name in ("sources", "bytecode"):
        assert len(told(result.stderr, f"Kavesto can't write to its cache folder {data / name} "
                                       f"(No space left on device: {data / name}/")) == 1, result.stderr
    assert left == []  # no half-written entry stays behind


@pytest.mark.parametrize("home_kind", ["a file", "not writable"])
def test_a_home_that_cannot_hold_the_data_folder(app, home_kind):
    home = app.home
    if home_kind == "a file":
        home = app.home / "file"
        home.write_text("x")
        guard = contextlib.nullcontext()
        why = "Not a directory"
    else:
        guard = immutable(home)
        why = "Operation not permitted"
    with guard:
        result = app.run(HOME=str(home))
    assert len(told(result.stderr, f"Kavesto can't use its folder {home / '.kavesto'} ({why}): "
                                   "the bytecode cache is off for this run.")) == 1


LOOP = """
import time
import helper
print("started", flush=True)
while True:
    print("tick", helper.greet(), flush=True)
    time.sleep(0.05)
"""


def test_a_read_only_populated_cache_still_reloads(app):
    app.run()  # fills both caches
    app.write("app.py", LOOP)
    data = app.root / ".kavesto"
    with immutable(data / "sources"), immutable(data / "bytecode"):
        child = app.start("run", "app.py")
        child.expect("^tick hello")
        app.write("helper.py", HELPER.replace("hello", "bye"))
        child.expect("Update Function: helper.greet")
        child.expect("^tick bye")
        told_once = f"Kavesto can't write to its cache folder {data / 'sources'} (Operation not permitted: "
        child.expect(re.escape(told_once), start=0)  # the entries are stored after the new code is in place
        child.kill()
    assert len(told(child.stderr, told_once)) == 1
    assert "Critical" not in child.output and "Error" not in re.sub(r"\[\w+\]:", "", child.stderr)


@pytest.mark.parametrize("touch", ["same mtime", "same mtime and size"])
def test_a_content_change_under_the_same_mtime_runs_the_new_code(app, touch):
    app.run()
    helper = app.root / "helper.py"
    times = helper.stat()
    greeting = "hello again" if touch == "same mtime" else "HELLO"
    helper.write_text(HELPER.replace("hello", greeting))  # as `cp -p` does
    os.utime(helper, ns=(times.st_atime_ns, times.st_mtime_ns))
    app.run(greeting)
