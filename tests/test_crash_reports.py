"""Crash reports: the client is started for one event and switched off again,
and only builds without a test stage (or the cluster stage) report."""
import pytest
import sentry_sdk

from build_switch import patch_build
from kavesto.trellic import app_constants
from kavesto.trellic.diagnostics import crash_reports
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage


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
    assert client == [("init", ("",), {"traces_sample_rate": 1.0}), ("capture_exception", exc), ("init", ("",), {}),
                      ("init", ("",), {"traces_sample_rate": 1.0}), ("capture_message", "note"), ("init", ("",), {})]


def test_dsn_setting_is_read_per_report_and_keeps_locals_home(monkeypatch, client):
    patch_build(monkeypatch)
    monkeypatch.setattr(app_constants, "CRASH_REPORT_DSN", "https://key@reports.invalid/1")
    crash_reports.report_exception(KeyError("k"))
    assert client[0] == ("init", ("https://key@reports.invalid/1",),
                         {"traces_sample_rate": 1.0, "with_locals": False})
    assert client[2] == ("init", ("",), {})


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


def test_real_client_with_empty_dsn_sends_nothing(monkeypatch):
    """The real library: with no DSN configured a report runs every step and
    leaves a client without a DSN behind."""
    patch_build(monkeypatch)
    crash_reports.report_exception(RuntimeError("not sent"))
    assert sentry_sdk.Hub.current.client is None or not sentry_sdk.Hub.current.client.dsn
