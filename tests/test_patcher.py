"""The Patcher with stand-in module updates: journal identity, revert order, the
queue of reverted modules, and the per-path locks."""
import threading
import time
from dataclasses import dataclass, field

import pytest

from kavesto.trellic.core.patcher import Patcher
from kavesto.trellic.objects import modules


@dataclass(eq=False)
class FakeModule:
    path: str
    updated: list = field(default_factory=list)

    def is_updated_in(self, actions):
        return any(isinstance(a, FakeUpdate) and a.target_module.path == self.path for a in actions)


class FakeUpdate:
    """A module update that records what happens to it."""

    plan: dict = {}  # path -> list of FakeUpdate
    log: list = []

    def __init__(self, module, fail=False, gate=None):
        self.target_module, self.fail, self.gate = module, fail, gate

    @classmethod
    def build(cls, path):
        return list(cls.plan.get(path, []))

    def execute(self, journal):
        journal.append(self)
        self.log.append(("execute", self.target_module.path))
        if self.gate:
            self.gate.wait(5)
        if self.fail:
            raise RuntimeError("update failed")

    def before_revert(self):
        self.log.append(("before_revert", self.target_module.path))

    def revert(self):
        self.log.append(("revert", self.target_module.path))


class OtherAction:
    """A journalled action that is not a module update."""

    def __init__(self, name):
        self.name = name

    def execute(self, journal):
        journal.append(self)

    def before_revert(self):
        FakeUpdate.log.append(("before_revert", self.name))

    def revert(self):
        FakeUpdate.log.append(("revert", self.name))


@pytest.fixture
def patcher(monkeypatch):
    monkeypatch.setattr(modules, "UpdateModule", FakeUpdate)
    FakeUpdate.plan, FakeUpdate.log = {}, []
    return Patcher(core=object())


def test_unknown_path_gives_the_journal_itself(patcher):
    result = patcher.patch_locked("nothing.py")
    assert result == [] and result is patcher.journal
    patcher.clear()
    assert patcher.journal is not result and result == []


def test_revert_all_runs_before_revert_oldest_first_then_revert_newest_first(patcher):
    a, b = FakeModule("a.py"), FakeModule("b.py")
    FakeUpdate.plan["a.py"] = [FakeUpdate(a), OtherAction("x"), FakeUpdate(b, fail=True)]
    with pytest.raises(RuntimeError, match="update failed"):
        patcher.patch_locked("a.py")
    # The failing action had journalled itself, so it is undone too.
    assert len(patcher.journal) == 3
    FakeUpdate.log.clear()
    patcher.revert_all()
    assert FakeUpdate.log == [
        ("before_revert", "a.py"), ("before_revert", "x"), ("before_revert", "b.py"),
        ("revert", "b.py"), ("revert", "x"), ("revert", "a.py"),
    ]
    assert patcher.pending_modules == [b, a]
    # The journal is left for the next reload to replace.
    assert len(patcher.journal) == 3


def test_reverted_modules_are_updated_again_by_the_next_reload(patcher):
    a, b, c = FakeModule("a.py"), FakeModule("b.py"), FakeModule("c.py")
    patcher.pending_modules.extend([b, a, c])
    FakeUpdate.plan = {"a.py": [FakeUpdate(a)], "b.py": [FakeUpdate(b)], "c.py": [FakeUpdate(c)]}
    journal = patcher.patch_locked("a.py")
    # a.py first, then the queue in order; a.py is not updated twice.
    assert [e for e in FakeUpdate.log] == [("execute", "a.py"), ("execute", "b.py"), ("execute", "c.py")]
    assert [u.target_module for u in journal] == [a, b, c]
    assert patcher.pending_modules == []


def test_a_failing_follow_up_undoes_only_itself_and_stays_queued(patcher):
    # b.py still holds a change that was refused when it was saved: the save of
    # a.py is applied all the same, and b's own actions are undone.
    a, b = FakeModule("a.py"), FakeModule("b.py")
    patcher.pending_modules.append(b)
    FakeUpdate.plan = {"a.py": [FakeUpdate(a)], "b.py": [OtherAction("b-member"), FakeUpdate(b, fail=True)]}
    journal = patcher.patch_locked("a.py")
    assert [u.target_module for u in journal] == [a]
    assert FakeUpdate.log == [("execute", "a.py"), ("execute", "b.py"), ("before_revert", "b-member"),
                              ("before_revert", "b.py"), ("revert", "b.py"), ("revert", "b-member")]
    assert patcher.pending_modules == [b]


def test_reloads_of_one_path_are_serialised_and_other_paths_are_not(patcher):
    gate = threading.Event()
    a, b = FakeModule("a.py"), FakeModule("b.py")
    FakeUpdate.plan = {"a.py": [FakeUpdate(a, gate=gate)], "b.py": [FakeUpdate(b)]}
    first = threading.Thread(target=patcher.patch_locked, args=("a.py",))
    first.start()
    while ("execute", "a.py") not in FakeUpdate.log:
        time.sleep(0.005)
    # Another path goes ahead while a.py's reload is held up.
    patcher.patch_locked("b.py")
    assert FakeUpdate.log == [("execute", "a.py"), ("execute", "b.py")]
    second = threading.Thread(target=patcher.patch_locked, args=("a.py",))
    second.start()
    time.sleep(0.1)
    assert FakeUpdate.log.count(("execute", "a.py")) == 1
    gate.set()
    first.join(5)
    second.join(5)
    assert FakeUpdate.log.count(("execute", "a.py")) == 2
    # The lock is free again, also after a failure.
    FakeUpdate.plan["a.py"] = [FakeUpdate(a, fail=True)]
    with pytest.raises(RuntimeError):
        patcher.patch_locked("a.py")
    assert patcher.path_locks["a.py"].acquire(timeout=1)
