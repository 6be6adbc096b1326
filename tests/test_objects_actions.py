"""Actions: the journal protocol, the member actions on real live containers
(module, class and dictionary), and their public twins."""
import collections
import dataclasses

import pytest

from kavesto.trellic import public
from kavesto.trellic.objects import base
from build_switch import patch_build
from kavesto.trellic.diagnostics.anonymizer import anonymizer
from objects_testing import Dict, Value, logged, record, source, tree  # noqa: F401


@pytest.fixture
def mod(tree):
    tree.core.module_registry = collections.defaultdict(dict)
    return tree.module("pkg.mod", symbol=source("x", "Cls", "table"), x=1,
                       Cls=type("Cls", (), {"attr": "old"}), table={"k": "old"})


def new_node(mod, name, py_obj, parent=None):
    return Value(module=mod, py_obj=py_obj, sym=name, parent=parent or mod)


# ---------------------------------------------------------------------------
# The journal protocol


def test_base_action(mod):
    action = base.Action(obj=mod["x"])
    done = []
    with pytest.raises(NotImplementedError):
        action.execute(done)
    assert done == []
    action.journal(done)
    action.journal(done)
    assert done == [action, action]
    assert action.before_revert() is None and action.revert() is None and action.after_execute() is None
    assert (action.PRIORITY, action.name) == (100, "Action")
    for call in (lambda: action.is_same_as(action), lambda: base.Action.is_needed(mod["x"], mod["x"])):
        with pytest.raises(NotImplementedError):
            call()
    twin = action.to_public()
    assert type(twin) is public.Action and twin.obj == mod["x"].to_public()


def test_action_texts_and_equality(mod, logged, monkeypatch):
    delete = base.Object.Delete(obj=mod["x"], parent=mod)
    assert delete.describe() == repr(delete) == "Delete Value: pkg.mod.x"
    assert delete.describe_highlighted() == "Delete Value: pkg.mod.x"  # plain output: names as they are
    delete.log()
    assert logged.texts() == [("INFO", "Delete Value: pkg.mod.x")]
    patch_build(monkeypatch, plain_output=False)
    aliased = anonymizer.alias_dotted_name("pkg.mod.x")
    assert aliased != "pkg.mod.x" and delete.describe_highlighted() == "Delete Value: " + aliased
    assert delete.describe() == "Delete Value: pkg.mod.x"
    plain = base.Action(obj=mod["x"])
    assert plain == base.Action(obj=new_node(mod, "x", 2)) and plain != base.Action(obj=mod["Cls"])
    for other in (mod["x"], 3, None):
        assert plain != other and delete != other


def test_field_orders_names_and_priorities():
    fields = lambda cls: [f.name for f in dataclasses.fields(cls)]
    assert fields(base.BaseObject.Add) == fields(base.BaseObject.Delete) == ["obj"]
    assert fields(base.Object.Add) == fields(base.Object.Delete) == ["obj", "parent"]
    assert fields(base.BaseObject.Update) == fields(base.Object.Update) == ["obj", "new"]
    for kind in ("Add", "Update", "Delete", "DeepUpdate"):
        nested = getattr(base.Object, kind)
        assert issubclass(nested, getattr(base.BaseObject, kind)) and nested.__qualname__ == f"Object.{kind}"
        assert nested.name == getattr(base.BaseObject, kind).name == kind and nested.PRIORITY == 100


def test_member_action_equality(mod):
    x = mod["x"]
    assert base.Object.Add(obj=x, parent=mod) == base.Object.Add(obj=x, parent=mod)
    assert base.Object.Add(obj=x, parent=mod) != base.BaseObject.Add(obj=x)
    assert base.Object.Add(obj=x, parent=mod) != base.Object.Delete(obj=x, parent=mod)
    with pytest.raises(TypeError):
        {base.Object.Add(obj=x, parent=mod)}


@pytest.mark.parametrize("cls", [base.BaseObject.Update, base.BaseObject.Delete, base.Object.Update,
                                 base.Object.Delete, base.BaseObject.DeepUpdate, base.Object.DeepUpdate])
def test_is_needed_is_left_to_kinds(mod, cls):
    with pytest.raises(NotImplementedError):
        cls.is_needed(mod["x"], mod["x"])


def test_base_member_actions_only_journal(mod):
    done = []
    actions = [base.BaseObject.Add(obj=new_node(mod, "n", 5)), base.BaseObject.Update(obj=mod["x"], new=new_node(mod, "x", 2)),
               base.BaseObject.Delete(obj=mod["x"])]
    for action in actions:
        action.execute(done)
    assert done == actions and mod.py_obj.x == 1 and not hasattr(mod.py_obj, "n")


@pytest.mark.parametrize("action, record_cls, twin_of", [
    (lambda m, n: base.Object.Add(obj=n, parent=m), public.Add, "new"),
    (lambda m, n: base.Object.Update(obj=m["x"], new=n), public.Update, "old"),
    (lambda m, n: base.Object.Delete(obj=m["x"], parent=m), public.Delete, "old"),
    (lambda m, n: base.Object.DeepUpdate(obj=m["x"], new=n), public.DeepUpdate, "old"),
])
def test_public_twins(mod, action, record_cls, twin_of):
    new = new_node(mod, "x", 2)
    twin = action(mod, new).to_public()
    assert type(twin) is record_cls
    assert twin.obj == (new if twin_of == "new" else mod["x"]).to_public()


# ---------------------------------------------------------------------------
# Member actions on live containers


@pytest.mark.parametrize("where", ["module", "class", "dict"])
def test_add_update_delete_round_trips(mod, where):
    container = {"module": mod, "class": mod["Cls"], "dict": mod["table"]}[where]
    live = container.py_obj
    read = (lambda name: live[name]) if where == "dict" else (lambda name: getattr(live, name))
    present = (lambda name: name in live) if where == "dict" else (lambda name: name in vars(live))
    old_name = {"module": "x", "class": "attr", "dict": "k"}[where]
    old = container[old_name]
    old_value = read(old_name)

    done = []
    added = new_node(mod, "fresh", object(), parent=container)
    add = base.Object.Add(obj=added, parent=container)
    add.execute(done)
    assert done[-1] is add and read("fresh") is added.py_obj

    new_tree_container = Dict(module=mod, py_obj={}, sym="other", parent=mod)
    replacement = new_node(mod, old_name, object(), parent=new_tree_container)
    update = base.Object.Update(obj=old, new=replacement)
    update.execute(done)
    assert read(old_name) is replacement.py_obj and new_tree_container.py_obj == {}

    delete = base.Object.Delete(obj=added, parent=container)
    delete.execute(done)
    assert not present("fresh")

    if where == "dict":
        live[old_name] = "changed in between"
    else:
        setattr(live, old_name, "changed in between")
    for action in reversed(done):
        action.revert()
    assert read(old_name) is old_value and not present("fresh")
    with pytest.raises((AttributeError, KeyError)):
        add.revert()  # the attribute is already gone


def test_update_without_parent(mod):
    orphan = Value(module=mod, py_obj=1, sym="x", parent=None)
    update = base.Object.Update(obj=orphan, new=new_node(mod, "x", 2))
    done = []
    with pytest.raises(AssertionError) as failure:
        update.execute(done)
    assert str(failure.value) == "" and done == [update] and mod.py_obj.x == 1
    update.revert()  # nothing was changed, so there is nothing to undo
    assert mod.py_obj.x == 1


class Refusing(dict):
    def __setitem__(self, key, value):
        raise PermissionError(key)


def test_a_failed_add_is_passed_over_by_the_rollback(tree, mod):
    live = Refusing(locked="kept")
    mod.py_obj.guarded = live
    container = Dict(module=mod, py_obj=live, sym="guarded", parent=mod)
    add = base.Object.Add(obj=new_node(mod, "locked", "new", parent=container), parent=container)
    later = base.Object.Add(obj=new_node(mod, "later", 1), parent=mod)
    done = []
    with pytest.raises(PermissionError):
        add.execute(done)
    later.execute(done)
    for action in reversed(done):
        action.revert()
    assert dict(live) == {"locked": "kept"} and not hasattr(mod.py_obj, "later")


def test_errors_of_the_live_change_propagate(mod):
    frozen = Value(module=mod, py_obj=(1, 2), sym="t", parent=mod)
    mod.py_obj.t = frozen.py_obj
    holder = base.Container(module=mod, py_obj=frozen.py_obj, sym="t", parent=mod)
    with pytest.raises(AttributeError):
        base.Object.Add(obj=new_node(mod, "n", 1, parent=holder), parent=holder).execute([])
