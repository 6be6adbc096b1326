"""Crash reports: the client is started for one event and switched off again,
and only builds without a test stage (or the cluster stage) report."""
import pytest
import sentry_sdk

from build_switch import patch_build
from kavesto.trellic import app_constants
from kavesto.trellic.diagnostics import crash_reports
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage


STOP = ("init", ("",), {"auto_enabling_integrations": False})


@pytest.fixture
def client(monkeypatch):
    calls = []
    monkeypatch.setattr(sentry_sdk, "init", lambda *a, **k: calls.append(("init", a, k)))
    monkeypatch.setattr(sentry_sdk, "capture_exception", lambda e: calls.append(("capture_exception", e)))
    monkeypatch.setattr(sentry_sdk, "capture_message", lambda t: calls.append(("capture_message", t)))
    return calls


@pytest.mark.parametrize("stage", [None, Stage.CLUSTER, "cluster"])
def test_report_sequence(monkeypatch, client, stage):
    patch_build(monkeypatch, test_type=stage)
    exc = ValueError("x")
    assert crash_reports.report_exception(exc) is None
    assert crash_reports.report_message("note") is None
    start = ("init", ("",), {"traces_sample_rate": 1.0, "auto_enabling_integrations": False})
    assert client == [start, ("capture_exception", exc), STOP,
                      start, ("capture_message", "note"), STOP]


def test_dsn_setting_is_read_per_report_and_keeps_locals_home(monkeypatch, client):
    patch_build(monkeypatch)
    monkeypatch.setattr(app_constants, "CRASH_REPORT_DSN", "https://key@reports.invalid/1")
    crash_reports.report_exception(KeyError("k"))
    assert client[0] == ("init", ("https://key@reports.invalid/1",),
                         {"traces_sample_rate": 1.0, "auto_enabling_integrations": False, "with_locals": False})
    assert client[2] == STOP


@pytest.mark.parametrize("stage", [Stage.UNIT, Stage.INTEGRATION, Stage.E2E])
def test_silent_stages(monkeypatch, client, stage):
    patch_build(monkeypatch, test_type=stage)
    for op in (crash_reports.init_crash_reports, crash_reports.stop_crash_reports):
        assert op() is None
    assert crash_reports.report_exception(ValueError()) is None
    assert crash_reports.report_message("m") is None
    assert client == []


def test_gate_runs_at_each_call(monkeypatch):
    seen = []

    def probe(a, b=0):
        """Doc."""
        seen.append((a, b))
        return "result"

    gated = crash_reports.when_reporting_allowed(probe)
    assert gated.__name__ == "probe" and gated.__doc__ == "Doc." and gated.__wrapped__ is probe
    patch_build(monkeypatch, test_type=Stage.UNIT)
    assert gated(1, b=2) is None
    patch_build(monkeypatch)
    assert gated(1, b=2) == "result" and seen == [(1, 2)]
    assert crash_reports.report_exception.__name__ == "report_exception"


def test_real_client_with_empty_dsn_sends_nothing(project):
    """The real library, in a child: with no DSN configured a report runs every
    step, leaves a client without a DSN behind and imports no web framework."""
    done = project.python(code="""
        import sys, sentry_sdk
        from kavesto.trellic.diagnostics import crash_reports
        crash_reports.report_exception(RuntimeError("not sent"))
        client = sentry_sdk.Hub.current.client
        print(client is None or not client.dsn, [m for m in ("django", "flask", "sqlalchemy") if m in sys.modules])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True []\n"
