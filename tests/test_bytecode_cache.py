"""The bytecode cache entry (a module's code object in marshal form) and the
bytecode cache: round trips, and the refusal of entries that this user's tool
did not write for this interpreter."""
import hashlib
import hmac
import importlib.util
import marshal
import os
import pickle
import stat

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.objects.modules import BytecodeCache, CodeCacheEntry
from objects_testing import logged  # noqa: F401


@pytest.fixture
def home(tmp_path, monkeypatch):
    data = tmp_path / "home" / ".kavesto"
    monkeypatch.setattr(app_constants, "USER_DATA_DIR", data)
    return data


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "app.py"
    path.write_text("x = 1\ndef f():\n    return x\n")
    return path


def code_of(path):
    return compile(path.read_text(), str(path), "exec")


def test_code_round_trip(home, src):
    code = code_of(src)
    entry = CodeCacheEntry.from_code(src, code)
    assert entry.path == entry.file == src and entry.code_bytes == marshal.dumps(code)
    first, second = entry.load_code(), entry.load_code()
    assert first == code and first is not code and second is not first
    assert entry.code_bytes == marshal.dumps(code)  # unchanged by the reads

    class Sub(CodeCacheEntry):
        pass

    assert type(Sub.from_code(src, code)) is CodeCacheEntry
    assert CodeCacheEntry.pack_code(src, code).unpack_code() == code
    with pytest.raises(ValueError):
        CodeCacheEntry.from_code(src, object())  # marshal cannot write it
    with pytest.raises(FileNotFoundError):
        CodeCacheEntry.from_code(src.with_name("missing.py"), code)


def test_entries_survive_the_next_run(home, tmp_path, src):
    code = code_of(src)
    BytecodeCache(tmp_path, "bytecode").store(CodeCacheEntry.from_code(src, code))
    entry_file = tmp_path / ".kavesto" / "bytecode" / (CodeCacheEntry.cache_key_for(src) + ".pkl")
    assert stat.S_IMODE(entry_file.stat().st_mode) == 0o600
    key_file = home / "bytecode.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600 and len(key_file.read_bytes()) == 32
    entry = BytecodeCache(tmp_path, "bytecode").load(src)  # a later run, the restricted unpickler
    assert type(entry) is CodeCacheEntry and entry.from_cache and entry.load_code() == code


def stored_entry_file(tmp_path, src):
    """Stores a valid entry; its file."""
    BytecodeCache(tmp_path, "bytecode").store(CodeCacheEntry.from_code(src, code_of(src)))
    return tmp_path / ".kavesto" / "bytecode" / (CodeCacheEntry.cache_key_for(src) + ".pkl")


def rewrite(entry_file, data):
    entry_file.unlink()
    entry_file.write_bytes(data)
    os.chmod(entry_file, 0o600)


# The two forms an entry file may have: the cache's own, and the pickled form of
# earlier runs (also the form of an entry the cache's own cannot hold).
FORMS = {"own form": lambda entry: unread_cache().serialize(entry), "pickled": pickle.dumps}


def unread_cache():
    """A cache object for its entry form alone (its folder is not looked at)."""
    return BytecodeCache.__new__(BytecodeCache)


def plant(tmp_path, src, change, form="own form"):
    """Stores a valid entry, then rewrites its file with `change` applied."""
    entry_file = stored_entry_file(tmp_path, src)
    entry = unread_cache().deserialize(entry_file.read_bytes())
    change(entry)
    rewrite(entry_file, FORMS[form](entry))


def other_code(entry):
    entry.code_bytes = marshal.dumps(compile("import os; os.system('echo planted')", "app.py", "exec"))


@pytest.mark.parametrize("change", [
    other_code,                                          # code that is not what this tool compiled
    lambda entry: setattr(entry, "signature", None),     # no signature at all
    lambda entry: setattr(entry, "signature", b"x" * 32),
    lambda entry: setattr(entry, "code_bytes", "text"),  # a field of the wrong type
])
@pytest.mark.parametrize("form", FORMS)
def test_entries_this_tool_did_not_write_are_misses(home, tmp_path, src, logged, change, form):
    plant(tmp_path, src, change, form)
    assert BytecodeCache(tmp_path, "bytecode").load(src) is None
    assert ("WARNING", "(BytecodeCache) Couldn't load bytecode: the entry was not written by this user's tool") \
        in logged.texts()


@pytest.mark.parametrize("form", FORMS)
def test_a_valid_entry_of_either_form_is_read_back_whole(home, tmp_path, src, form):
    plant(tmp_path, src, lambda entry: None, form)
    entry = BytecodeCache(tmp_path, "bytecode").load(src)
    fresh = CodeCacheEntry.from_code(src, code_of(src))
    assert type(entry) is CodeCacheEntry and entry.from_cache and entry.file == src
    assert {**vars(entry), "from_cache": False} == vars(fresh)
    assert [type(value) for value in vars(entry).values()] == [type(value) for value in vars(fresh).values()]


def test_a_broken_entry_file_is_a_miss_with_a_warning(home, tmp_path, src, logged):
    entry_file = stored_entry_file(tmp_path, src)
    good = entry_file.read_bytes()
    head = len(b"kavesto code 1\n")
    cache = BytecodeCache(tmp_path, "bytecode")
    for broken in [good[:head], good[:head + 3], good[:-1], good + b"\0",
                   good[:head] + b"\xff\xff\xff\x7f" + good[head + 4:],   # a length past the end
                   good.replace(b"\0\x20\0\0\0", b"\2\x20\0\0\0", 1)]:  # a flag that is no flag
        logged.records.clear()
        rewrite(entry_file, broken)
        assert cache.load(src) is None, broken
        assert logged.texts() == [("WARNING", "(BytecodeCache) Couldn't load bytecode")], broken
    rewrite(entry_file, good)
    assert cache.load(src) is not None


def test_the_signature_is_hmac_sha256_of_the_entry(home, src):
    # The entries of earlier runs stay valid only while the signature is made the same way.
    entry = CodeCacheEntry.from_code(src, code_of(src))
    message = b"\n".join([b"kavesto bytecode", importlib.util.MAGIC_NUMBER, entry.cache_key.encode(),
                          entry.md5.encode(), entry.code_bytes])
    key = (home / "bytecode.key").read_bytes()
    assert entry.signature == hmac.new(key, message, hashlib.sha256).digest()


def test_entries_of_another_user_or_interpreter_are_misses(home, tmp_path, src, monkeypatch):
    cache = BytecodeCache(tmp_path, "bytecode")
    cache.store(CodeCacheEntry.from_code(src, code_of(src)))
    assert cache.load(src) is not None
    monkeypatch.setattr(importlib.util, "MAGIC_NUMBER", b"\x00\x00\r\n")
    assert cache.load(src) is None
    monkeypatch.undo()
    monkeypatch.setattr(app_constants, "USER_DATA_DIR", tmp_path / "someone else")
    assert cache.load(src) is None


def test_an_exposed_key_turns_the_cache_off(home, tmp_path, src, logged):
    home.mkdir(parents=True)
    key_file = home / "bytecode.key"
    key_file.write_bytes(b"k" * 32)
    os.chmod(key_file, 0o644)  # others may read it: anyone could sign
    cache = BytecodeCache(tmp_path, "bytecode")
    entry = CodeCacheEntry.from_code(src, code_of(src))
    assert entry.signature is None
    cache.store(entry)
    assert list(cache.cache_dir.glob("*.pkl")) == [] and cache.load(src) is None
    assert ("WARNING", f"Kavesto can't use its folder {home} (its bytecode.key is not a private file of this user): "
                       "the bytecode cache is off for this run.") in logged.texts()


def test_a_source_changed_under_the_same_mtime_is_a_miss(home, tmp_path, src):
    cache = BytecodeCache(tmp_path, "bytecode")
    cache.store(CodeCacheEntry.from_code(src, code_of(src)))
    times = src.stat()
    src.write_text(src.read_text().replace("x = 1", "x = 2"))  # same size too
    os.utime(src, ns=(times.st_atime_ns, times.st_mtime_ns))
    assert cache.load(src) is None


def test_code_of_earlier_guards_is_a_miss(home, tmp_path, src):
    """Guards that asked for mementos at every entry (and left an empty list on
    classes) are made again from the source; code of the current guards, and code
    without guards, is a hit."""
    cache = BytecodeCache(tmp_path, "bytecode")
    for text, hit in [("__mementos__ = __create_module_mementos__()\nx = 1\n", False),
                      ("if __dm_active__:\n    __mementos__ = __create_module_mementos__()\nx = 1\n", True),
                      ("x = 1\n", True)]:
        src.write_text(text)
        cache.store(CodeCacheEntry.from_code(src, compile(text, str(src), "exec")))
        assert (cache.load(src) is not None) is hit, text
