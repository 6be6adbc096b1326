"""The SQLAlchemy plugin: savepoint mementos on the process's sessions (on a real
SQLite database and on doubles for the order and failure rules), and the
replacement of `Engine.__init__`."""
import types

import pytest
import sqlalchemy
import sqlalchemy.engine.base
import sqlalchemy.orm.session
from sqlalchemy import text
from sqlalchemy.orm import Session

from guards_testing import logged  # noqa: F401  (fixture)
from kavesto.trellic.plugins import sqlalchemy_plugin as sp

Breakpoint = types.SimpleNamespace


def plugin(bridge=None):
    return sp.SqlalchemyPlugin(types.SimpleNamespace(core=types.SimpleNamespace(debugger_bridge=bridge)))


class Savepoint:
    def __init__(self, name, log, active=True, fail=False):
        self.name, self.log, self.is_active, self.fail = name, log, active, fail

    def rollback(self):
        self.log.append(("rollback", self.name))
        if self.fail:
            raise RuntimeError("rollback")

    def commit(self):
        self.log.append(("commit", self.name))
        if self.fail:
            raise RuntimeError("commit")


class FakeSession:
    def __init__(self, name, log, active=True, **savepoint):
        self.name, self.log, self.is_active, self.savepoint = name, log, active, savepoint

    def begin_nested(self):
        self.log.append(("begin", self.name))
        return Savepoint(self.name, self.log, **self.savepoint)


@pytest.fixture
def sessions(monkeypatch):
    registry = {}
    monkeypatch.setattr(sqlalchemy.orm.session, "_sessions", registry)
    return registry


def test_savepoints_on_active_sessions_newest_first(sessions, logged):
    log = []
    sessions.update({1: FakeSession("a", log), 2: FakeSession("off", log, active=False), 3: FakeSession("b", log)})
    memento = sp.DbMemento(plugin())
    assert log == [("begin", "a"), ("begin", "b")]
    memento.transactions[0].fail = True  # its error is dropped, the others still end
    log.clear()
    memento.restore()
    memento.cleanup()
    assert log == [("rollback", "b"), ("rollback", "a")] and memento.transactions == []
    texts = [msg for _, msg in logged.texts()]
    assert texts.count("Creating memento") == 1 and "Restoring memento" in texts and "Cleaning up memento" in texts


def test_cleanup_commits_and_skips_savepoints_no_longer_active(sessions):
    log = []
    sessions.update({1: FakeSession("a", log), 2: FakeSession("b", log, fail=True)})
    memento = sp.DbMemento(plugin())
    memento.transactions[0].is_active = False  # rolled back by the program itself
    log.clear()
    memento.cleanup()
    assert log == [("commit", "b")] and memento.transactions == []
    sessions.clear()
    assert sp.DbMemento(plugin()).transactions == []


def test_a_savepoint_on_a_real_sqlite_session(tmp_path):
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'db.sqlite'}")
    with engine.begin() as connection:
        connection.exec_driver_sql("create table t (x integer)")

    def run(end):
        with Session(engine) as session:
            session.execute(text("delete from t"))
            session.execute(text("insert into t values (1)"))
            memento = sp.DbMemento(plugin())
            assert len(memento.transactions) == 1
            session.execute(text("insert into t values (2)"))
            getattr(memento, end)()
            session.commit()
        with engine.connect() as connection:
            return [row[0] for row in connection.exec_driver_sql("select x from t order by x")]

    assert run("restore") == [1]
    assert run("cleanup") == [1, 2]


def test_a_frame_the_debugger_does_not_hold_gets_no_memento(sessions):
    log = []
    sessions[1] = FakeSession("a", log)
    assert plugin().create_function_memento() is None
    running = types.SimpleNamespace(debugger=object(), copy_breakpoints=lambda: {__file__: {1: Breakpoint(func_name="x")}})
    assert plugin(running).create_function_memento() is None
    assert log == []


def fake_engine_module(name, fails=False):
    calls = []

    class Engine:
        def __init__(self, pool, dialect, url, logging_name=None, *, echo=None, **rest):
            if fails:
                raise ValueError("engine")
            calls.append((pool, dialect, url, logging_name, echo, rest))

    module = types.ModuleType(name)
    module.Engine = Engine
    module.calls = calls
    return module


@pytest.mark.parametrize("name, patched", [
    ("sqlalchemy.engine.base", True),
    ("sqlalchemy.engine.base.extra", False),
    ("sqlalchemy.engine", False),
])
def test_engine_init_is_replaced_for_the_exact_module_only(name, patched):
    module = fake_engine_module(name)
    original = module.Engine.__init__
    plugin().on_import(module)
    assert (module.Engine.__init__ is not original) is patched
    engine = module.Engine("pool", "dialect", url="u", echo=True, extra=1)
    assert isinstance(engine, module.Engine)
    assert module.calls == [("pool", "dialect", "u", None, True, {"extra": 1})]


def test_engine_errors_pass_unchanged():
    module = fake_engine_module("sqlalchemy.engine.base", fails=True)
    plugin().on_import(module)
    with pytest.raises(ValueError, match="engine"):
        module.Engine(1, 2, 3)


def test_create_engine_keeps_its_engine_options(monkeypatch, tmp_path):
    """create_engine reads Engine.__init__'s parameter names to route its keywords."""
    Engine = sqlalchemy.engine.base.Engine
    monkeypatch.setattr(Engine, "__init__", Engine.__init__)
    plugin().on_import(sqlalchemy.engine.base)
    assert Engine.__init__.__name__ == "wrapper"
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'e.sqlite'}", echo=True, logging_name="named",
                                      hide_parameters=True)
    assert (engine.echo, engine.logging_name, engine.hide_parameters) == (True, "named", True)
    with engine.connect() as connection:
        assert connection.exec_driver_sql("select 1").scalar() == 1


def test_the_reload_context_passes_its_values_on():
    with pytest.raises(KeyError), plugin().reload_context(1, 2) as pair:
        assert pair == (1, 2)
        raise KeyError
