"""The disk cache: layout and version stamp, hits and misses, resets, and the
refusal of entry files that could run code or were planted."""
import dataclasses
import hashlib
import json
import marshal
import os
import pathlib
import pickle
import stat
import sys

import pytest

from build_switch import patch_build
from kavesto_testing import REPO
from log_records import Records
from kavesto.trellic.diagnostics import disk_cache, logger as logmod
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage, dev_hooks
from kavesto.trellic.diagnostics.disk_cache import CacheEntry, DiskCache
from kavesto.trellic.environ import env


@pytest.fixture
def logged():
    handler = Records()
    logmod.app_log._logger.addHandler(handler)
    yield handler
    logmod.app_log._logger.removeHandler(handler)


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "app.py"
    path.write_text("x = 1\n")
    return path


def stamp():
    return disk_cache.cache_version()


def test_layout_and_version_stamp(tmp_path, src):
    cache = DiskCache(tmp_path, "sources")
    data_dir = tmp_path / ".kavesto"
    assert cache.cache_dir == data_dir / "sources" and cache.info_file == cache.cache_dir / "info.json"
    assert stat.S_IMODE(data_dir.stat().st_mode) == 0o700 == stat.S_IMODE(cache.cache_dir.stat().st_mode)
    text = cache.info_file.read_text()
    assert text == json.dumps({"version": stamp()}) and json.loads(text) == cache.info
    assert stamp().split() == ["0.1.0", sys.implementation.cache_tag,
                               __import__("importlib.util").util.MAGIC_NUMBER.hex()]
    entry = CacheEntry(src)
    cache.store(entry)
    entry_file = cache.cache_dir / (CacheEntry.cache_key_for(src) + ".pkl")
    assert sorted(p.name for p in cache.cache_dir.iterdir()) == sorted([entry_file.name, "info.json"])
    assert entry_file.read_bytes() == pickle.dumps(entry, protocol=pickle.HIGHEST_PROTOCOL)
    assert stat.S_IMODE(entry_file.stat().st_mode) == 0o600
    assert disk_cache.__all__ == ["DiskCache"]


def test_entry_fields(src):
    entry = CacheEntry(src)
    assert entry.from_cache is False and entry.mtime == src.stat().st_mtime
    assert entry.cache_key == CacheEntry.md5_hex(str(src)) == CacheEntry.cache_key_for(src)
    assert entry.md5 == CacheEntry.md5_hex(b"x = 1\n") == CacheEntry.md5_hex("x = 1\n")
    assert len(entry.md5) == 32 and entry.md5 == entry.md5.lower()
    assert entry.__getstate__() == entry.__dict__ and entry.__getstate__() is not entry.__dict__
    assert CacheEntry.cache_key_for("app.py") != CacheEntry.cache_key_for(src)


def test_md5_of_a_large_text_hashed_again():
    # A file's digest is taken twice per save; equal bytes may share it, others never.
    text = b"x = 1\n" * 2000
    same_size = text[:-2] + b"2\n"
    for data in [text, bytes(text), same_size, text, "x = 1\n" * 2000, same_size[:-1], text]:
        assert CacheEntry.md5_hex(data) == hashlib.md5(data.encode() if isinstance(data, str) else data).hexdigest()


@pytest.mark.parametrize("data", [
    b"", b"a", b"x" * 55, b"x" * 56, b"x" * 63, b"x" * 64, b"x" * 65, b"x" * 119, b"x" * 120, b"x" * 128,
    bytes(range(256)) * 17, "/home/me/project/app.py", "caf\u00e9 = '\U0001f600'\n", "x" * 5000,
    bytearray(b"x = 1\n"), memoryview(b"y = 2\n" * 700)])
def test_md5_digest_equals_the_interpreter_one(data):
    # Every length around a block and its padding, text as UTF-8, any bytes-like object.
    plain = data.encode() if isinstance(data, str) else data
    assert CacheEntry.md5_hex(data) == hashlib.md5(plain).hexdigest()


def test_md5_refuses_what_has_no_bytes():
    with pytest.raises(UnicodeEncodeError):
        CacheEntry.md5_hex("\ud800")
    with pytest.raises(TypeError):
        CacheEntry.md5_hex(12)


def test_hits_across_runs_and_touched_files(tmp_path, src, logged):
    DiskCache(tmp_path, "sources").store(CacheEntry(src))
    cache = DiskCache(tmp_path, "sources")  # a later run
    os.utime(src, (1, 1))  # saved again, same content
    entry = cache.load(src)
    assert entry is not None and entry.from_cache is True and entry.md5 == CacheEntry.md5_hex(src.read_bytes())
    entry_file = cache.cache_dir / (entry.cache_key + ".pkl")
    entry_file.unlink()
    cache.store(entry)  # current and from this cache: nothing is written
    assert not entry_file.exists()
    assert logged.texts() == []


def test_changed_and_missing_sources(tmp_path, src, logged):
    cache = DiskCache(tmp_path, "sources")
    assert cache.load(src) is None and logged.texts() == []  # no entry yet: silent
    cache.store(CacheEntry(src))
    src.write_text("x = 2\n")
    assert cache.load(src) is None
    assert (cache.cache_dir / (CacheEntry.cache_key_for(src) + ".pkl")).exists()
    cache.store(CacheEntry(src))
    assert cache.load(src).md5 == CacheEntry.md5_hex(b"x = 2\n")
    src.unlink()
    assert cache.load(src) is None
    assert logged.texts() == [("WARNING", "(SourcesCache) Couldn't load sources")]
    assert "FileNotFoundError" in logged.records[0].data["traceback"]


def test_a_load_for_the_bytes_the_caller_read(tmp_path, src, logged):
    # The caller's digest decides, not the file as it is now: the entry must be
    # for the text the caller goes on with.
    cache = DiskCache(tmp_path, "sources")
    cache.store(CacheEntry(src))
    read = CacheEntry.md5_hex(b"x = 1\n")
    src.write_text("x = 2\n")
    assert cache.load(src, digest=read).md5 == read
    assert cache.load(src, digest=CacheEntry.md5_hex(b"x = 2\n")) is None
    src.unlink()
    assert cache.load(src, digest=read) is not None and logged.texts() == []


def test_an_entry_read_back_holds_the_path_it_was_loaded_for(tmp_path, src):
    """Its file is the caller's path object; a path of the entry's that is another
    path is that path, and one of another class keeps its class."""
    cache = DiskCache(tmp_path, "sources")
    cache.store(CacheEntry(src))
    asked = type(src)(str(src))
    entry = cache.load(asked)
    assert entry.file is asked
    other = CacheEntry(src)
    other.file, other.extra = tmp_path / "elsewhere.py", [tmp_path / "a", pathlib.PurePosixPath("/b")]
    entry_path(cache, src).write_bytes(pickle.dumps(other, protocol=pickle.HIGHEST_PROTOCOL))
    back = cache.load(asked, digest=other.md5)
    assert back.file == tmp_path / "elsewhere.py" and back.file is not asked and type(back.file) is type(asked)
    assert back.extra == [tmp_path / "a", pathlib.PurePosixPath("/b")]
    assert [type(p) for p in back.extra] == [type(asked), pathlib.PurePosixPath]


def entry_path(cache, src):
    return cache.cache_dir / (CacheEntry.cache_key_for(src) + ".pkl")


class Planted:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.mkdir, (str(self.marker),))


def plant(cache, src, data, mode=0o600):
    path = entry_path(cache, src)
    path.write_bytes(data)
    path.chmod(mode)
    return path


@pytest.mark.parametrize("kind", ["truncated", "runs code", "foreign class", "not an entry", "group writable",
                                  "symlink", "fifo"])
def test_refused_entries_are_misses(tmp_path, src, logged, kind):
    cache = DiskCache(tmp_path, "bytecode")
    cache.store(CacheEntry(src))
    good = entry_path(cache, src).read_bytes()
    marker = tmp_path / "code-ran"
    if kind == "truncated":
        plant(cache, src, good[: len(good) // 2])
    elif kind == "runs code":
        plant(cache, src, pickle.dumps(Planted(marker)))
    elif kind == "foreign class":
        # an importable module, but not a class entries may name
        plant(cache, src, good.replace(b"kavesto.trellic.diagnostics.disk_cache", b"kavesto.trellic.diagnostics.anonymizer"))
    elif kind == "not an entry":
        plant(cache, src, pickle.dumps([1, 2, {"a": (3,)}]))
    elif kind == "group writable":
        plant(cache, src, good, 0o620)
    elif kind == "symlink":
        real = tmp_path / "elsewhere.pkl"
        real.write_bytes(good)
        entry_path(cache, src).unlink()
        entry_path(cache, src).symlink_to(real)
    elif kind == "fifo":
        entry_path(cache, src).unlink()
        os.mkfifo(entry_path(cache, src), 0o600)
    assert cache.load(src) is None
    assert not marker.exists()
    assert logged.texts() == [("WARNING", "(BytecodeCache) Couldn't load bytecode")]
    cache.store(CacheEntry(src))  # a planted file is replaced, never followed
    assert cache.load(src) is not None
    if kind == "symlink":
        assert (tmp_path / "elsewhere.pkl").read_bytes() == good


def test_unit_stage_raises_after_the_warning(tmp_path, src, logged, monkeypatch):
    cache = DiskCache(tmp_path, "bytecode")
    plant(cache, src, b"\x80\x05garbage")
    patch_build(monkeypatch, test_type=Stage.UNIT)
    with pytest.raises(pickle.UnpicklingError):
        cache.load(src)
    assert logged.texts() == [("WARNING", "(BytecodeCache) Couldn't load bytecode")]


def test_loads_are_recorded_in_test_stages(tmp_path, src, monkeypatch):
    cache = DiskCache(tmp_path, "sources")
    cache.store(CacheEntry(src))
    monkeypatch.setattr(type(dev_hooks), "cache_loads", __import__("collections").defaultdict(list))
    cache.load(src)
    assert dict(dev_hooks.cache_loads) == {}
    patch_build(monkeypatch, test_type=Stage.E2E)
    cache.load(src)
    cache.load(src)
    assert dict(dev_hooks.cache_loads) == {"sources": [src, src]}


def damaged_info(why):
    return [("ERROR", "(SourcesCache) Error during decoding cache info file"),
            ("WARNING", "(SourcesCache) Kavesto emptied its cache folder {dir}: its info.json could not be read "
                        f"({why}).")]


@pytest.mark.parametrize("info, messages, error", [
    (None, [], None),
    ('{"version": "0.0.9 cpython-311 a70d0d0a"}', [("INFO", "(SourcesCache) Incompatible cache. Deleting.")], None),
    ('{"version": "0.1.0 cpython-310 6f0d0d0a"}', [("INFO", "(SourcesCache) Incompatible cache. Deleting.")], None),
    ('["not", "a", "mapping"]', [("INFO", "(SourcesCache) Incompatible cache. Deleting.")], None),
    ("{not json", damaged_info("it is not JSON"), "JSONDecodeError"),
    (b"\xff\xfe{}", damaged_info("it is not UTF-8 text"), "UnicodeDecodeError"),
    ("a directory", damaged_info("Is a directory: {dir}/info.json"), "IsADirectoryError"),
])
def test_resets(tmp_path, src, logged, info, messages, error):
    first = DiskCache(tmp_path, "sources")
    other = DiskCache(tmp_path, "bytecode")
    first.store(CacheEntry(src))
    other.store(CacheEntry(src))
    (first.cache_dir / "stray").write_text("left by someone")
    if info is None:
        first.info_file.unlink()
    elif info == "a directory":
        first.info_file.unlink()
        (first.info_file / "inside").mkdir(parents=True)
    elif isinstance(info, bytes):
        first.info_file.write_bytes(info)
    else:
        first.info_file.write_text(info)
    logged.records.clear()
    again = DiskCache(tmp_path, "sources")
    assert sorted(p.name for p in again.cache_dir.iterdir()) == ["info.json"]
    assert json.loads(again.info_file.read_text()) == {"version": stamp()}
    assert logged.texts() == [(level, text.format(dir=again.cache_dir)) for level, text in messages]
    if error:
        assert error in logged.records[0].data["traceback"]
    assert DiskCache(tmp_path, "bytecode").load(src) is not None  # the other cache keeps its entries


@pytest.mark.parametrize("info", [None, '{{"version":"{v}"}}', ' {{ "version" : "{v}" }}\n',
                                  '{{"version": "{v}", "more": 1}}', '{{"version": "{escaped}"}}'])
def test_same_version_keeps_entries(tmp_path, src, logged, info):
    DiskCache(tmp_path, "sources").store(CacheEntry(src))
    again = DiskCache(tmp_path, "sources")
    if info is not None:  # the stamp as written, or the same version in other JSON
        again.info_file.write_text(info.format(v=stamp(), escaped="\\u%04x" % ord(stamp()[0]) + stamp()[1:]))
    kept = DiskCache(tmp_path, "sources")
    assert kept.load(src) is not None and logged.texts() == []
    assert kept.info == json.loads(kept.info_file.read_text()) and kept.info["version"] == stamp()


def test_caching_off_touches_nothing(tmp_path, src, monkeypatch):
    monkeypatch.setattr(env, "caching", False)
    cache = DiskCache(tmp_path, "sources")
    cache.store(CacheEntry(src))
    assert cache.load(src) is None
    assert not (tmp_path / ".kavesto").exists()
    assert not hasattr(cache, "info_file") and not hasattr(cache, "info")


def test_linked_data_directory_turns_the_cache_off(tmp_path, src, logged):
    victim = tmp_path / "victim"
    (victim / "sources").mkdir(parents=True)
    (victim / "sources" / "precious.txt").write_text("keep me")
    project = tmp_path / "project"
    project.mkdir()
    (project / ".kavesto").symlink_to(victim)
    cache = DiskCache(project, "sources")
    cache.store(CacheEntry(src))
    assert cache.load(src) is None
    assert sorted(p.name for p in (victim / "sources").iterdir()) == ["precious.txt"]
    assert logged.texts() == [("WARNING", f"(SourcesCache) Kavesto can't use its folder {project / '.kavesto'} "
                                          "(it is a symbolic link): its caches are off for this run.")]


def test_a_folder_that_takes_no_new_entries_still_serves_its_own(tmp_path, src, logged):
    cache = DiskCache(tmp_path, "sources")
    cache.store(CacheEntry(src))
    other = tmp_path / "other.py"
    other.write_text("y = 1\n")
    in_the_way = entry_path(cache, other)
    (in_the_way / "inside").mkdir(parents=True)
    logged.records.clear()
    cache.store(CacheEntry(other))
    cache.store(CacheEntry(other))  # told once
    assert logged.texts() == [("WARNING", f"(SourcesCache) Kavesto can't write to its cache folder {cache.cache_dir} "
                                          f"(Is a directory: {in_the_way}): the sources cache keeps no new entries "
                                          "for this run.")]
    assert cache.load(src) is not None
    src.write_text("x = 2\n")
    cache.store(CacheEntry(src))
    assert cache.load(src) is None  # the old entry is outdated, and no new one was written


@dataclasses.dataclass
class CodeEntry(CacheEntry):
    code: bytes = b""

    def __post_init__(self):
        CacheEntry.__post_init__(self)

    @classmethod
    def for_code(cls, file, code):
        entry = cls(file)
        entry.code = marshal.dumps(code)
        return entry


class CodeCache(DiskCache[CodeEntry]):
    pass


def test_a_load_replaced_before_the_start_is_called(project):
    # A program's instrumentation replaces DiskCache.load at interpreter start
    # (a sitecustomize), before the tool loads any entry: every load goes through it.
    project.write("site/sitecustomize.py", """
        from kavesto.trellic.diagnostics.disk_cache import DiskCache
        seen = []
        standard = DiskCache.load
        def load(self, path, digest=None):
            seen.append(self.name)
            return standard(self, path, digest)
        DiskCache.load = load
    """)
    project.write("helper.py", "x = 1\n")
    project.write("app.py", """
        import sitecustomize
        import helper
        print("loads seen", "sources" in sitecustomize.seen)
    """)
    done = project.kavesto("run", "app.py", env=project.env(PYTHONPATH=os.pathsep.join([str(project.root / "site"),
                                                                                         str(REPO)])))
    assert done.returncode == 0, done.stderr
    assert "loads seen True" in done.stdout


def test_entry_and_cache_subclasses(tmp_path, src):
    """A subclass of CacheEntry may be unpickled without further registration."""
    CodeCache(tmp_path, "bytecode").store(CodeEntry.for_code(src, compile("x = 1", "app.py", "exec")))
    loaded = CodeCache(tmp_path, "bytecode").load(src)
    assert type(loaded) is CodeEntry and loaded.from_cache
    ns = {}
    exec(marshal.loads(loaded.code), ns)
    assert ns["x"] == 1


def test_payload_classes_need_registration(tmp_path, src, logged):
    entry = CodeEntry(src)
    entry.extra = Planted  # a class the payload refers to
    cache = CodeCache(tmp_path, "bytecode")
    cache.store(entry)
    assert cache.load(src) is None
    disk_cache.allow_pickled_class(Planted)
    assert cache.load(src).extra is Planted
