"""Key records of the source model: identity, lookup, ordering, cloning and storing."""
import pickle

import pytest

from kavesto.trellic.source import source_model as sm


def info(line, lines=None):
    record = sm.BaseInfo(lines if lines is not None else ["x = 1\n"])
    record.lineno = line
    return record


@pytest.fixture
def tree():
    """The key tree m -> C -> f, with block records as the parser makes them."""
    lines = ["class C:\n", "    def f(self):\n", "        pass\n"]
    m = sm.SourceBlock.Key("m", "m", info(1, lines), "Module")
    c = sm.SourceClass.Key("C", "m.C", info(1, lines), "Class")
    f = sm.SourceFunction.Key("f", "m.C.f", info(2, lines), "Function")
    m.append_child(c)
    c.append_child(f)
    return m, c, f


def test_lookup_and_descendants(tree):
    m, c, f = tree
    assert m.lookup("C.f") is f
    assert m.lookup("C") is c
    assert m.lookup("C.g") is None
    assert m.lookup("") is None
    assert m.lookup("C.f.x") is None
    assert list(m.all_symbols) == ["m.C", "m.C.f"] and m.all_symbols["m.C.f"] is f
    assert list(m.relative_symbols) == ["C", "C.f"]
    assert list(c.collect_descendants("alias")) == ["alias.f"]
    assert (f.relative_name, c.relative_name, m.relative_name) == ("C.f", "C", "")
    assert f.root is m and m.root is m and f.parent is c

    blank = sm.SourceSymbol("", "m.", info(3), "Constant")
    m.append_child(blank)
    assert m.lookup("") is blank


def test_relative_name_of_a_key_outside_its_roots_name():
    root = sm.SourceSymbol("pkg", "pkg", info(1), "Module")
    stranger = sm.SourceSymbol("x", "other.x", info(2), "Foreigner")
    root.append_child(stranger)
    assert stranger.relative_name == "other.x"
    assert stranger.is_foreign() and not root.is_foreign()


def test_keys_are_equal_and_hash_by_full_name(tree):
    _, _, f = tree
    other_version = sm.SourceFunction.Key("f", "m.C.f", info(40), "Function")
    plain = sm.SourceSymbol("g", "m.C.f", info(1), "Import")
    assert f == other_version and f == plain and plain == f
    assert hash(f) == hash(other_version) == hash(plain) == hash("m.C.f")
    assert len({f, other_version, plain}) == 1
    assert f != "m.C.f" and f != sm.SourceSymbol("f", "m.C.g", info(2), "Function")
    assert repr(f) == "m.C.f"


def test_append_child_keeps_one_child_per_full_name_and_name(tree):
    m, c, _ = tree
    twin = sm.SourceClass.Key("C2", "m.C", info(9), "Class")
    m.append_child(twin)
    assert list(m.children) == ["C"] and m.children["C"] is c and twin.parent is None

    late = sm.SourceSymbol("z", "m.z", info(0), "Constant")
    m.append_child(late)
    assert list(m.children) == ["C", "z"] and late.parent is m

    replacement = sm.SourceSymbol("C", "other.C", info(5), "Foreigner")
    m.append_child(replacement)
    assert list(m.children) == ["C", "z"] and m.children["C"] is replacement


def test_sort_children_orders_by_line_at_every_level():
    root = sm.SourceSymbol("m", "m", info(1), "Module")
    root.sort_children()  # no children: nothing to do
    names = [("b", 5), ("a", 5), ("first", 7), ("clone", -1)]
    for name, line in names:
        root.append_child(sm.SourceSymbol(name, "m." + name, info(line), "Function"))
    inner = root.children["first"]
    for name, line in [("y", 9), ("x", -1)]:
        inner.append_child(sm.SourceSymbol(name, "m.first." + name, info(line), "Function"))
    root.sort_children()
    assert list(root.children) == ["clone", "b", "a", "first"]
    assert list(inner.children) == ["x", "y"]
    assert root.lookup("first.x") is inner.children["x"]

    unset = sm.SourceSymbol("u", "m.u", sm.BaseInfo([]), "Function")
    root.append_child(unset)
    with pytest.raises(AttributeError):
        root.sort_children()


def test_clone_is_a_plain_childless_copy_under_a_new_parent(tree):
    m, c, f = tree
    f.original = "lib.C.f"
    importer = sm.SourceSymbol("app", "app", info(1), "Module")
    copy = c.clone(importer, 12, sm.FOREIGNER_TYPE_NAME)
    assert type(copy) is sm.SourceSymbol
    assert (copy.name, copy.fullname, copy.origin, copy.info.lineno) == ("C", "app.C", "Foreigner", 12)
    assert copy.original == "m.C" and copy.children == {} and not copy.in_main_block
    assert copy.parent is importer and importer.children == {}
    assert copy.info.file_lines is c.info.file_lines
    assert f.clone(importer, -1, "Import").original == "lib.C.f"


def test_info_records_store_without_their_lines():
    lines = ["def f():\n", "    return 1\n"]
    record = sm.SourceBlock.Info(lines)
    record.lineno, record.start_line, record.end_line = 1, 2, 2
    record.line_spans = {(0, 13): 2}
    state = record.__getstate__()
    assert state["file_lines"] == [] and state["lineno"] == 1 and "header_line" not in state
    assert list(record.file_lines) == lines

    back = pickle.loads(pickle.dumps(record))
    assert type(back) is sm.SourceBlock.Info and list(back.file_lines) == []
    assert (back.lineno, back.start_line, back.end_line, back.line_spans) == (1, 2, 2, {(0, 13): 2})
    with pytest.raises(AttributeError):
        back.header_line
    back.file_lines = lines
    assert back == record and back != sm.SourceFunction.Info(lines)
    with pytest.raises(TypeError):
        hash(record)


def test_a_stored_tree_comes_back_whole_with_its_parents(tree):
    m, c, f = tree
    f.in_main_block = True
    c.original = "elsewhere.C"
    back = pickle.loads(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL))
    bc, bf = back.lookup("C"), back.lookup("C.f")
    assert [type(k) for k in (back, bc, bf)] == [sm.SourceBlock.Key, sm.SourceClass.Key, sm.SourceFunction.Key]
    assert back.parent is None and bc.parent is back and bf.parent is bc
    assert (bf.fullname, bf.origin, bf.in_main_block, bc.original) == ("m.C.f", "Function", True, "elsewhere.C")
    assert bf.info.lineno == 2 and list(bf.info.file_lines) == []

    lines = ["a\n", "b\n"]
    back.set_file_lines(lines)
    assert list(bf.info.file_lines) == lines
    assert bf.info.file_lines is back.info.file_lines is bc.info.file_lines

    alone = pickle.loads(pickle.dumps(c))
    assert alone.parent is None and alone.lookup("f").parent is alone


@pytest.mark.parametrize("state", [
    ("NoSuchRecord", "f", "m.f", "m.f", "Function", False, ("BaseInfo", {}), [], None),
    ("SourceSymbol", "f", "m.f", "m.f", "Function", False, ("os.system", {}), [], None),
    ("SourceSymbol", "f", "m.f", "m.f", "Function", False, ("BaseInfo", {"evil": 1}), [], None),
    ("SourceSymbol", 1, "m.f", "m.f", "Function", False, ("BaseInfo", {}), [], None),
    ("SourceSymbol", "f"),
])
def test_a_damaged_stored_key_is_refused(state):
    with pytest.raises(ValueError):
        sm.SourceSymbol.__new__(sm.SourceSymbol).__setstate__(state)
