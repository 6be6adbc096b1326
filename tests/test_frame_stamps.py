"""Stamps on guarded code objects: the record and its bytes, which code objects
a module's injection stamps, reading stamps back (also after the code went
through marshal, the disk cache or another interpreter), and the refusal of
marker bytes that are no stamp."""
import ast
import dataclasses
import marshal
import pickle
import subprocess
import sys

import pytest

from build_switch import patch_build
from guards_testing import guarded_codes, guards, logged  # noqa: F401 - fixtures
from kavesto_testing import REPO, child_env
from kavesto.trellic.diagnostics import anonymizer as anonmod, errors
from kavesto.trellic.diagnostics.disk_cache import CacheEntry, DiskCache
from kavesto.trellic.frames.frame_reload_manager import CodeStamper, FrameMetadata
from kavesto.trellic.utils.code import CodeTree

MARKER = b"__dm_frame_metadata__"




def stamps(code):
    return [pickle.loads(c[len(MARKER):]) for c in code.co_consts if isinstance(c, bytes) and MARKER in c]


@dataclasses.dataclass
class StampedEntry(CacheEntry):
    """A cache entry holding a record and a marshalled code object."""
    metadata: object = None
    code_bytes: bytes = b""


def test_record_and_stamp_bytes():
    record = FrameMetadata(fullname="pkg.mod.A.m", relative_name="A.m")
    stamp = record.serialize_metadata()
    assert FrameMetadata.MARKER == MARKER and stamp[:21] == MARKER
    assert stamp[21:] == pickle.dumps(record) and pickle.loads(stamp[21:]) == record
    assert hash(record) == hash("pkg.mod.A.m") and repr(record).startswith("FrameMetadata(")
    assert record != FrameMetadata(fullname="pkg.mod.A.m", relative_name="m")
    assert [f.name for f in dataclasses.fields(FrameMetadata)] == ["fullname", "relative_name"]


def test_module_stamps(guards):
    code, key = guards.inject("pkg.mod", '''\
        def first(): return [x for x in range(2)] + [(lambda: 1)()]
        class Outer:
            def m(self): pass
            class Inner:
                def im(self): pass
        @decorator
        def decorated(): pass
        ''')
    codes = guarded_codes(code)
    # The function on line 1 stamped the module code first; the module's own stamp comes last.
    assert [s.fullname for s in stamps(code)] == ["pkg.mod.first", "pkg.mod"]
    assert FrameMetadata.find_metadata(code) == FrameMetadata(fullname="pkg.mod", relative_name="")
    found = {name: FrameMetadata.find_metadata(c) for name, c in codes.items()}
    assert {name: m.relative_name for name, m in found.items() if m} == {
        "<module>": "", "first": "first", "Outer": "Outer", "Outer.m": "Outer.m", "decorated": "decorated"}
    # Lambdas, comprehensions and what a nested class body holds carry none.
    assert {name for name, m in found.items() if m is None} == {
        "first.<locals>.<listcomp>", "first.<locals>.<lambda>", "Outer.Inner", "Outer.Inner.im"}
    assert codes["decorated"].co_firstlineno == key.lookup("decorated").info.lineno == 6
    # Apart from the constants, a stamped code object is the compiled one.
    plain = compile(guards.injector.rewrite_source(ast.parse(key.path.read_text())), str(key.path), "exec")
    assert code.replace(co_consts=()) == plain.replace(co_consts=())


def test_stamp_tree_walk():
    source = "def f():\n    def g(): pass\n    return g\nclass K:\n    def m(self): pass\n"
    module = compile(source, "s.py", "exec")
    f_code = next(c for c in module.co_consts if getattr(c, "co_name", "") == "f")
    guarded = module.replace(co_consts=module.co_consts + ("__dm_mode__", f_code))  # f twice
    K = type("Key", (), {})
    key_k, key_f = K(), K()
    key_k.fullname, key_k.relative_name = "s.K", "K"
    key_f.fullname, key_f.relative_name = "s.f", "f"

    def mark(code):
        return code.replace(co_consts=code.co_consts + ("__dm_mode__",))

    # Guarded f and K bodies: only K's first line is in the table, so f is rebuilt unstamped.
    consts = tuple(mark(c) if getattr(c, "co_name", "") in ("f", "K") else c for c in guarded.co_consts)
    stamper = CodeStamper(py_obj=guarded.replace(co_consts=consts))
    assert isinstance(stamper.children[consts[0]], CodeStamper) and type(stamper.all_symbols) is dict
    inner = next(n for n in stamper.all_symbols.values() if n.name == "g")
    assert type(inner) is CodeTree  # nested in f, unguarded: a plain node
    stamper.stamp_tree({4: key_k})
    new = stamper.py_obj.co_consts
    new_f = [c for c in new if getattr(c, "co_name", "") == "f"]
    assert len(new_f) == 2 and new_f[0] is new_f[1] and new_f[0] is not consts[0]  # one rebuilt copy
    assert stamps(new_f[0]) == [] and [s.fullname for s in stamps(next(c for c in new if c.co_name == "K"))] == [
        "s.K"]
    assert stamps(stamper.py_obj) == []


@pytest.mark.parametrize("consts, expected", [
    ((1, "text", None), None),
    ((b"other bytes",), None),
    ((FrameMetadata("a", "").serialize_metadata(), FrameMetadata("b", "").serialize_metadata()), "b"),
    ((FrameMetadata("a", "").serialize_metadata(), b"plain"), "a"),
])
def test_find_metadata_takes_the_last_stamp(consts, expected):
    code = compile("pass", "x.py", "exec").replace(co_consts=consts)
    found = FrameMetadata.find_metadata(code)
    assert (found and found.fullname) == expected


def test_marker_bytes_that_are_no_stamp_are_never_run(tmp_path):
    """A bytes constant of the user's code holding the marker: garbage fails to
    load, and a pickle naming anything but the record class is refused."""
    evil = MARKER + pickle.dumps(print)  # would call nothing, but names a builtin
    planted = tmp_path / "planted"

    class Plant:
        def __reduce__(self):
            return (open, (str(planted), "w"))

    for payload, error in [(MARKER + b"not a pickle", Exception), (evil, pickle.UnpicklingError),
                           (MARKER + pickle.dumps(Plant()), pickle.UnpicklingError)]:
        code = compile("pass", "x.py", "exec").replace(co_consts=(payload,))
        with pytest.raises(error):
            FrameMetadata.find_metadata(code)
    assert not planted.exists()


def test_stamps_survive_marshal_the_disk_cache_and_a_new_interpreter(guards, tmp_path):
    code, _ = guards.inject("cached", "def f():\n    return 1\n")
    f_code = guarded_codes(code)["f"]
    data = marshal.dumps(code)
    assert FrameMetadata.find_metadata(guarded_codes(marshal.loads(data))["f"]) == FrameMetadata("cached.f", "f")

    cache = DiskCache(tmp_path, "bytecode")
    cache.store(StampedEntry(tmp_path / "project" / "cached.py", metadata=FrameMetadata.find_metadata(f_code),
                             code_bytes=data))
    loaded = DiskCache(tmp_path, "bytecode").load(tmp_path / "project" / "cached.py")
    assert loaded.metadata == FrameMetadata("cached.f", "f")
    assert FrameMetadata.find_metadata(marshal.loads(loaded.code_bytes)) == FrameMetadata("cached", "")

    dumped = tmp_path / "code.bin"
    dumped.write_bytes(data)
    child = subprocess.run([sys.executable, "-c", (
        "import marshal, sys\n"
        "from kavesto.trellic.frames.frame_reload_manager import FrameMetadata\n"
        "code = marshal.loads(open(sys.argv[1], 'rb').read())\n"
        "f = next(c for c in code.co_consts if getattr(c, 'co_name', '') == 'f')\n"
        "print(FrameMetadata.find_metadata(code), FrameMetadata.find_metadata(f))\n"), str(dumped)],
        env=child_env(tmp_path), capture_output=True, text=True, cwd=REPO, timeout=60)
    assert child.stdout.split("\n")[0] == (
        "FrameMetadata(fullname='cached', relative_name='') FrameMetadata(fullname='cached.f', relative_name='f')")


def test_injection_log_and_switch(guards, logged, monkeypatch):
    patch_build(monkeypatch, plain_output=False)
    monkeypatch.setattr(anonmod, "anonymizer", anonmod.Anonymizer())
    code, key = guards.inject("logged_mod", "x = 1\n")
    shown = anonmod.anonymizer.alias_path(key.path)
    assert shown != str(key.path)
    assert ("DEBUG", "Injecting " + shown) in logged.texts()

    logged.records.clear()
    patch_build(monkeypatch, dev__raise_injection_error=True)
    with pytest.raises(RuntimeError, match="^Injection Error$"):  # not the SyntaxError of compiling
        guards.injector.inject_module(key, ast.parse("nonlocal x"))
    assert logged.texts() == []


def test_a_source_the_compiler_refuses_is_the_users_error(guards, capfd):
    key = guards.source("broken", "def f():\n    return 1\n")
    with pytest.raises(errors.UserCodeError) as caught:
        guards.injector.inject_module(key, ast.parse("def f():\n    nonlocal x\n"))
    error = caught.value.exception
    assert isinstance(error, SyntaxError) and error.filename == str(key.path) and error.lineno == 2
    assert "SyntaxError" in capfd.readouterr().err  # shown to the user in red
