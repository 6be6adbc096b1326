"""The deep update: rebinding every referrer of a replaced object (dictionaries,
instance and class attributes, local variables of running and suspended frames)
and putting the old object back on revert."""
import collections
import sys
import threading
from pathlib import Path

import pytest

from kavesto.trellic import public
from kavesto.trellic.objects import base
from objects_testing import Value, source, tree  # noqa: F401


class Old:
    def __repr__(self):
        return "old"


class New:
    def __repr__(self):
        return "new"


@pytest.fixture
def mod(tree):
    tree.core.module_registry = collections.defaultdict(dict)
    return tree.module("pkg.mod", symbol=source("x"))


def deep_update(mod, old, new, cls=base.Object.DeepUpdate):
    """The action for a module-level name `x` replaced by `new`; the caller holds
    `old` only inside containers that are never rebound (lists)."""
    mod.py_obj.x = old
    old_node = Value(module=mod, py_obj=old, sym="x", parent=mod)
    new_node = Value(module=mod, py_obj=new, sym="x", parent=mod)
    return cls(obj=old_node, new=new_node)


def test_dictionaries_instances_and_classes(mod):
    keep = [Old()]
    new = New()
    holder = type("Holder", (), {})()
    holder.attr = keep[0]
    Owner = type("Owner", (), {"shared": keep[0], "pick": lambda self: self.shared})
    owner = Owner()
    for _ in range(20):  # let the interpreter specialise the attribute read
        assert owner.pick() is keep[0]
    plain = {"a": keep[0], "b": keep[0], keep[0]: "key"}
    untouched = ([keep[0]], (keep[0],), {"eq": Old()})

    action = deep_update(mod, keep[0], new)
    done = []
    action.execute(done)
    assert done == [action]
    assert mod.py_obj.x is new and holder.attr is new and Owner.shared is new and owner.pick() is new
    assert plain["a"] is new and plain["b"] is new and plain[keep[0]] == "key"
    assert untouched[0][0] is keep[0] and untouched[1][0] is keep[0] and untouched[2]["eq"] is not new
    by_key = [(p.sym, p.value) for p in action.patches if p.mapping is plain]
    assert by_key == [("a", keep[0]), ("b", keep[0])]
    assert all(p.owner is action for p in action.patches)
    assert any(p.py_obj is Owner for p in action.patches)  # a class namespace is rebound through its class

    action.revert()
    assert mod.py_obj.x is keep[0] and holder.attr is keep[0] and Owner.shared is keep[0]
    assert owner.pick() is keep[0] and plain["a"] is keep[0] and plain["b"] is keep[0]


def test_records_and_texts(mod):
    action = deep_update(mod, Old(), New())
    assert action.patches == [] and action.describe() == "DeepUpdate Value: pkg.mod.x"
    twin = action.to_public()
    assert type(twin) is public.DeepUpdate and twin.obj == action.obj.to_public()
    same = base.BaseObject.DeepUpdate(obj=action.obj, new=action.new)
    assert same != action and same.name == action.name and same.PRIORITY == 100
    patch = base.BaseObject.DeepUpdate.ReferrerPatch(1, {}, "k", 2, None)
    assert repr(patch).startswith("BaseObject.DeepUpdate.ReferrerPatch(py_obj=1")


def test_nothing_else_holds_the_object(mod):
    keep = [Old()]
    action = deep_update(mod, keep[0], New())
    del mod.py_obj.x
    action.obj.py_obj = None  # only the caller's list holds it now
    action.new.py_obj = New()
    action.patch_referrers(keep[0], action.new.py_obj)
    assert action.patches == []
    action.revert()


class Refusing(dict):
    def __setitem__(self, key, value):
        raise PermissionError(key)


def test_a_refused_assignment_keeps_what_was_done(mod):
    keep = [Old()]
    new = New()
    others = [{"v": keep[0]} for _ in range(5)]
    refusing = Refusing()
    dict.__setitem__(refusing, "v", keep[0])
    action = deep_update(mod, keep[0], new)
    done = []
    with pytest.raises(PermissionError):
        action.execute(done)
    assert done == [action] and dict(refusing) == {"v": keep[0]}
    assert all(p.mapping[p.sym] is new for p in action.patches)
    action.revert()
    assert all(d["v"] is keep[0] for d in others) and all(p.mapping[p.sym] is keep[0] for p in action.patches)


# ---------------------------------------------------------------------------
# Frames


class Parked(threading.Thread):
    """A thread whose function holds `value` in a local variable and waits; each
    step reports what the variable holds."""

    def __init__(self, value, filename="parked_program.py"):
        super().__init__(daemon=True)
        self.box = [value]
        self.reports, self.step, self.ready = [], threading.Event(), threading.Event()
        self.counter_seen, self.stopping = [], False
        scope = {"parked": self}
        code = compile(
            "def run(parked):\n"
            "    target = parked.box.pop()\n"
            "    counter = 0\n"
            "    while True:\n"
            "        parked.reports.append(target)\n"
            "        parked.counter_seen.append(counter)\n"
            "        parked.ready.set()\n"
            "        if not parked.step.wait(10) or parked.stopping:\n"
            "            return\n"
            "        parked.step.clear()\n"
            "        counter += 1\n",
            filename, "exec")
        exec(code, scope)
        self.function = scope["run"]

    def run(self):
        self.function(self)

    def next(self):
        self.ready.clear()
        self.step.set()
        assert self.ready.wait(10)
        return self.reports[-1]

    def stop(self):
        self.stopping = True
        self.step.set()
        self.join(10)

    def frame(self):
        f = sys._current_frames()[self.ident]
        while f.f_code.co_name != "run" or "parked" not in f.f_locals:
            f = f.f_back
        return f


@pytest.fixture
def parked():
    started = []

    def start(value, **kw):
        thread = Parked(value, **kw)
        started.append(thread)
        thread.start()
        assert thread.ready.wait(10)
        return thread

    yield start
    for thread in started:
        thread.stop()


def test_a_running_thread_sees_the_new_object(mod, parked):
    keep = [Old()]
    new = New()
    thread = parked(keep[0])
    action = deep_update(mod, keep[0], new)
    action.execute([])
    frame_patches = [p for p in action.patches if p.py_obj is thread.frame()]
    assert [(p.sym, p.value) for p in frame_patches] == [("target", keep[0])]
    assert thread.next() is new
    thread.next()
    action.revert()
    # The revert reads the frame anew: the loop counter keeps its newest value.
    assert thread.next() is keep[0] and thread.counter_seen[-3:] == [1, 2, 3]


def test_frames_of_the_object_tree_are_left_alone(mod, parked):
    keep = [Old()]
    own_dir = Path(base.__file__).parent
    thread = parked(keep[0], filename=str(own_dir / "inner" / "helper.py"))
    action = deep_update(mod, keep[0], New())
    action.execute([])
    assert thread.next() is keep[0]
    assert not any(p.py_obj is thread.frame() for p in action.patches)


def test_a_suspended_generator_and_the_callers_own_frame(mod):
    keep = [Old()]
    new = New()

    def gen(value):
        while True:
            yield value

    suspended = gen(keep[0])
    assert next(suspended) is keep[0]
    local = keep[0]
    action = deep_update(mod, keep[0], new)
    action.execute([])
    assert next(suspended) is new and local is new
    action.revert()
    assert next(suspended) is keep[0] and local is keep[0]
