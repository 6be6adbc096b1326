"""The anonymiser: alias sequence, kept names, paths, mappings and path shortening."""
import os
import re
import threading
from pathlib import Path

import pytest

import kavesto
from build_switch import patch_build
from kavesto.trellic.diagnostics import alias_words, anonymizer as anonmod
from kavesto.trellic.diagnostics.anonymizer import Anonymizer
from kavesto.trellic.utils import os_info


@pytest.fixture
def anon(monkeypatch):
    patch_build(monkeypatch, plain_output=False)
    return Anonymizer()


def test_word_list():
    words = alias_words.alias_words
    assert alias_words.sweet_words == words[:20] == [
        "cakeshop", "cake", "crepe", "matcha", "coffee", "meringue", "chocolate", "cocoa", "coconut", "icing",
        "cream", "butter", "milk", "sugar", "flour", "honey", "achacha", "yuzu", "soju", "gin"]
    assert len(words) == 2020 and len(set(words)) == 1986
    assert words[20:23] == ["censoriously", "headdress", "schnapps"]
    assert [i for i, w in enumerate(words) if w == "milk"] == [12, 1824]
    assert all(re.fullmatch("[a-z]{1,18}", w) for w in words)


def test_alias_sequence_and_suffixes(anon):
    aliases = [anon.alias_name(f"name{i}") for i in range(4041)]
    assert aliases[:3] == ["cakeshop", "cake", "crepe"]
    assert aliases[12] == aliases[1824] == "milk"
    assert aliases[2019] == alias_words.alias_words[-1]
    assert (aliases[2020], aliases[2021], aliases[4040]) == ("cakeshop1", "cake1", "cakeshop2")
    assert anon.alias_name("name5") == aliases[5] and len(anon.aliases) == 4041


@pytest.mark.parametrize("name, kept", [
    ("__init__", True), ("__", True), ("*", True), ("**", True), ("*args", True), ("~", True), ("~user", True),
    ("__private", False), ("_x", False), ("a*", False), ("a~", False), ("", False), ("x__", False),
])
def test_kept_names(anon, name, kept):
    result = anon.alias_name(name)
    assert (result == name) is kept
    assert len(anon.aliases) == (0 if kept else 1)


def test_dotted_names_share_aliases(anon):
    assert anon.alias_dotted_name("pkg.mod.__init__") == "cakeshop.cake.__init__"
    assert anon.alias_dotted_name("a..b") == "crepe.matcha.coffee"
    assert anon.alias_name("mod") == "cake"


@pytest.mark.parametrize("path, expected", [
    ("/a/b/c/main.py", "/cakeshop/cake/crepe/matcha.py"),
    (Path("/a/b/c/main.py"), "/cakeshop/cake/crepe/matcha.py"),
    ("**/*.py", "/*.py"),
    ("", "/"),
    (".", "/"),
    ("rel/pkg/__init__.py", "/cakeshop/__init__.py"),
    ("/x/archive.tar.gz", "/cakeshop/cake.gz"),
    ("/x/.bashrc", "/cakeshop/cake"),
    ("/x/name.", "/cakeshop/cake"),
])
def test_alias_path(anon, path, expected):
    assert anon.alias_path(path) == expected


def test_path_and_dotted_forms_agree(anon):
    anon.alias_path("/work/demo/app/main.py")
    assert anon.alias_dotted_name("app.main") == "crepe.matcha"


def test_plain_output_changes_nothing(monkeypatch):
    patch_build(monkeypatch, plain_output=True)
    anon = Anonymizer()
    name = "some_name"
    assert anon.alias_name(name) is name and anon.alias_dotted_name(name) is name
    assert anon.alias_path(Path("/a/b.py")) == "/a/b.py"
    assert anon.shorten_paths(os.getcwd()) == os.getcwd()
    assert anon.aliases == {}


class Node:
    TYPE_NAME = "Function"

    def describe_highlighted(self):
        return "Update Function: cakeshop"


def test_mapping_and_names(anon):
    assert anon.alias_mapping({"m.f": Node(), "m.g": Node()}) == ["cakeshop.cake: Function", "cakeshop.crepe: Function"]
    assert anon.alias_names([Node(), Node()]) == ["Update Function: cakeshop"] * 2
    assert anon.alias_mapping({}) == [] and anon.alias_names([]) == []


def test_mapping_in_plain_output(monkeypatch):
    patch_build(monkeypatch, plain_output=True)
    anon = Anonymizer()
    assert anon.alias_mapping({"m.f": Node()}) == ["m.f: Function"] and anon.aliases == {}


def test_errors_propagate_and_keep_state(anon):
    anon.alias_name("kept")
    with pytest.raises(AttributeError):
        anon.alias_name(5)
    with pytest.raises(AttributeError):
        anon.alias_names([object()])
    assert anon.aliases == {"kept": "cakeshop"}


def test_clear(anon):
    anon.alias_name("a")
    anon.alias_name("b")
    anon.clear()
    assert anon.aliases == {} and anon.alias_name("b") == "cakeshop"


def test_concurrent_aliasing_hands_out_each_position_once(anon):
    barrier = threading.Barrier(8)

    def work(n):
        barrier.wait()
        for i in range(250):
            anon.alias_name(f"t{n}_{i}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(anon.aliases.values()) == sorted(alias_words.alias_words[:2000])


def test_shorten_paths_order(anon, monkeypatch, tmp_path):
    tool = str(Path(kavesto.__file__).parent)
    home = str(Path(tool).parent)  # the tool lies under the home directory
    monkeypatch.setenv("HOME", home)
    work = tmp_path / "proj"
    work.mkdir()
    monkeypatch.chdir(work)
    text = f'File "{tool}/trellic/x.py"\nFile "{work}/app.py"\nFile "{home}/other.py"\n{tmp_path}'
    assert anon.shorten_paths(text) == (
        'File ".../kavesto/trellic/x.py"\nFile "<cwd>/app.py"\n'
        f'File "<home>/other.py"\n{tmp_path}')


def test_shorten_paths_cwd_at_root(anon, monkeypatch):
    monkeypatch.chdir("/")
    monkeypatch.setenv("HOME", "/nonexistent-home")
    assert anon.shorten_paths("/usr/lib/x.py") == "<cwd>usr<cwd>lib<cwd>x.py"


def test_shared_instance():
    assert isinstance(anonmod.anonymizer, Anonymizer)
    assert Anonymizer.keep_patterns == [r"\*+", "~"]
    assert os_info.SEP == "/"


def test_custom_keep_patterns(anon, monkeypatch):
    monkeypatch.setattr(Anonymizer, "keep_patterns", [r"\*+", "~", "keep_"])
    assert anon.alias_name("keep_me") == "keep_me" and anon.alias_name("*x") == "*x"
    assert anon.alias_name("other") == "cakeshop"
