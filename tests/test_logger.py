"""The package logger: line format, buffering handler, caller finding, levels,
data, the delayed flush and sub-loggers."""
import io
import os
import logging
import sys
import threading
import time

import pytest

from build_switch import patch_build
from kavesto_testing import REPO
from log_records import Records
from kavesto.trellic.diagnostics import crash_reports, logger as logmod
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage
from kavesto.trellic.diagnostics.log_levels import LogLevel
from kavesto.trellic.utils import utils


@pytest.fixture(autouse=True)
def fresh_signal_registry(monkeypatch):
    monkeypatch.setattr(utils.SignalHandlers, "handlers", [])


@pytest.fixture
def hold_flush(monkeypatch):
    """The delayed flush waits for `release.set()` instead of sleeping."""
    release = threading.Event()
    monkeypatch.setattr(utils, "sleep", lambda seconds: release.wait(10))
    yield release
    release.set()


def make_logger(monkeypatch, **fields):
    patch_build(monkeypatch, **fields)
    lg = logmod.Logger()
    records = Records()
    lg._logger.addHandler(records)
    return lg, records.records


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


# ---- line format ---------------------------------------------------------------

@pytest.mark.parametrize("elapsed, shown", [(3.5, "3.5000"), (0.5, "0.5000"), (0.0, "0.0000"),
                                            (123456.78914, "123456.7891")])
def test_line_format(monkeypatch, elapsed, shown):
    fmt = logmod.LogFormatter()
    monkeypatch.setattr(time, "time", lambda: logmod.LogFormatter.start_time + elapsed)
    record = logging.LogRecord("kavesto", LogLevel.WARNING, __file__, 1, "abc", None, None)
    record.data = {}
    assert fmt.format(record) == f"[WARNING]:({shown})abc\n{{}}"


def test_line_format_data_and_foreign_records(monkeypatch):
    fmt = logmod.LogFormatter()
    monkeypatch.setattr(time, "time", lambda: logmod.LogFormatter.start_time + 1)
    logging.addLevelName(LogLevel.MSG, "MSG")
    foreign = logging.LogRecord("other", 25, __file__, 1, "no %s", ("data",), None)
    assert fmt.format(foreign) == "[MSG]:(1.0000)no data"
    record = logging.LogRecord("kavesto", logging.INFO, __file__, 1, "m", None, None)
    record.data = None
    assert fmt.format(record) == "[INFO]:(1.0000)m\nNone"
    record.data = {"k": list(range(30))}
    text = fmt.format(record)
    assert text.startswith("[INFO]:(1.0000)m\n{'k': [0,\n") and "\x1b" not in text


def test_a_lazy_data_value_is_made_once_when_the_record_is_shown(monkeypatch):
    fmt = logmod.LogFormatter()
    monkeypatch.setattr(time, "time", lambda: logmod.LogFormatter.start_time + 1)
    made = []
    lazy = logmod.LazyValue(lambda: made.append(1) or list(range(30)))
    record = logging.LogRecord("kavesto", logging.INFO, __file__, 1, "m", None, None)
    record.data = {"k": lazy}
    assert made == []
    eager = logging.LogRecord("kavesto", logging.INFO, __file__, 1, "m", None, None)
    eager.data = {"k": list(range(30))}
    assert fmt.format(record) == fmt.format(eager)  # laid out as the value itself
    assert lazy == list(range(30)) and repr(lazy) == repr(list(range(30))) and made == [1]


# ---- buffering handler ---------------------------------------------------------

@pytest.fixture
def handler(monkeypatch):
    patch_build(monkeypatch)
    h = logmod.BufferedReportHandler()
    batches = []
    h.batch_sink = batches.append
    h.batches = batches
    return h


def emit(h, level=logging.INFO, msg="r"):
    h.handle(logging.LogRecord("kavesto", level, __file__, 1, msg, None, None))


def test_handler_capacity_grows_per_take_out(handler):
    assert (handler.capacity, handler.flush_level, handler.level) == (5, logging.WARNING, logging.NOTSET)
    for _ in range(4):
        emit(handler)
    time.sleep(0.05)
    assert handler.batches == []
    sizes = []
    for round_ in range(11):
        for _ in range(handler.capacity - len(handler.buffer)):
            emit(handler)
        wait_for(lambda: len(handler.batches) == round_ + 1)
        sizes.append(len(handler.batches[-1]))
    assert sizes == [5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 50]
    assert handler.capacity == 50


@pytest.mark.parametrize("level, flushes", [(logging.WARNING, True), (logging.ERROR, True),
                                            (logging.CRITICAL, True), (LogLevel.MSG, False),
                                            (logging.INFO, False)])
def test_handler_level_flush(handler, level, flushes):
    emit(handler, level, "lone")
    if flushes:
        wait_for(lambda: handler.batches)
        assert [r.msg for r in handler.batches[0]] == ["lone"]
    else:
        time.sleep(0.05)
        assert handler.batches == [] and len(handler.buffer) == 1


def test_handler_blocking_and_background_take_out(handler):
    delivered = threading.Event()
    gate = threading.Event()

    def slow_sink(batch):
        gate.wait(5)
        handler.batches.append(batch)
        delivered.set()

    handler.batch_sink = slow_sink
    emit(handler)
    handler.flush()  # returns at once; the take-out waits on its own thread
    assert not delivered.is_set()  # a flush that waited for the sink would have seen its delivery
    gate.set()
    assert delivered.wait(5)
    handler.batch_sink = handler.batches.append
    handler.flush(blocking=True)  # an empty take-out still counts
    assert handler.capacity == 15 and handler.batches[-1] == []


def test_handler_sink_failure_is_reported_once_per_take_out(handler, monkeypatch):
    reports = []
    monkeypatch.setattr(crash_reports, "report_exception", reports.append)

    def broken(batch):
        raise ValueError("sink down")

    handler.batch_sink = broken
    emit(handler)
    handler.flush(blocking=True)
    emit(handler)
    handler.flush(blocking=True)
    assert [str(e) for e in reports] == ["sink down", "sink down"]
    assert handler.buffer == []


def test_handler_passes_keyboard_interrupt(handler):
    def interrupted(batch):
        raise KeyboardInterrupt

    handler.batch_sink = interrupted
    with pytest.raises(KeyboardInterrupt):
        handler.flush(blocking=True)
    assert handler.flush_lock.acquire(blocking=False)  # released again
    handler.flush_lock.release()


def test_handler_concurrent_logging_loses_nothing(monkeypatch):
    patch_build(monkeypatch)
    h = logmod.BufferedReportHandler()
    delivered = []
    h.batch_sink = delivered.extend
    stop = threading.Event()

    def flusher():
        while not stop.is_set():
            h.flush(blocking=True)

    def producer(n):
        for i in range(400):
            emit(h, logging.INFO, f"{n}:{i}")

    flush_thread = threading.Thread(target=flusher)
    flush_thread.start()
    producers = [threading.Thread(target=producer, args=(n,)) for n in range(8)]
    for t in producers:
        t.start()
    for t in producers:
        t.join()
    stop.set()
    flush_thread.join()
    wait_for(lambda: threading.active_count() <= 2)
    h.flush(blocking=True)
    msgs = [r.msg for r in delivered]
    assert sorted(msgs) == sorted(f"{n}:{i}" for n in range(8) for i in range(400))


def test_handler_close_delivers_what_is_buffered(handler):
    emit(handler, logging.INFO, "kept")
    handler.close()
    wait_for(lambda: handler.batches)
    assert [r.msg for r in handler.batches[0]] == ["kept"] and handler.buffer == []


def test_default_sink_keeps_recent_records(handler):
    h = logmod.BufferedReportHandler()
    emit(h, logging.INFO, "a")
    emit(h, logging.INFO, "b")
    h.flush(blocking=True)
    h.flush(blocking=True)
    assert [r.msg for r in h.batch_sink.records] == ["a", "b"] and h.batch_sink.batches == 1


# ---- the standard library's steps ----------------------------------------------

TIMES = {"created", "msecs", "relativeCreated"}


def shown_records(handler):
    return [{k: v for k, v in vars(r).items() if k not in TIMES} for r in handler.records]


def drop_marked(record):
    return "drop" not in record.msg


# What is set up on the logger before each record: what each handler gets must be
# what `logging.Logger.log` itself would hand it.
STEP_CASES = {
    "plain": lambda lg, seen, root: None,
    "logger filter": lambda lg, seen, root: lg._logger.addFilter(drop_marked),
    "handler filter": lambda lg, seen, root: seen.addFilter(drop_marked),
    "handler level above": lambda lg, seen, root: seen.setLevel(logging.WARNING),
    "handler that leaves the list": lambda lg, seen, root: setattr(
        seen, "emit", lambda r: (seen.records.append(r), lg._logger.removeHandler(seen))),
    "propagating logger": lambda lg, seen, root: setattr(lg._logger, "propagate", True),
    "disabled logger": lambda lg, seen, root: setattr(lg._logger, "disabled", True),
    "record factory": lambda lg, seen, root: logging.setLogRecordFactory(
        lambda *a, **k: setattr(r := logging.LogRecord(*a, **k), "made_by", "factory") or r),
}


@pytest.mark.parametrize("case", list(STEP_CASES))
def test_records_reach_the_handlers_as_the_standard_logger_hands_them(monkeypatch, hold_flush, case):
    def run(standard):
        lg, _ = make_logger(monkeypatch)
        buffered = lg.buffer_handler
        buffered.capacity, buffered.flush_level = 1000, 1000  # records stay in the buffer
        seen, root = Records(), Records()
        lg._logger.addHandler(seen)
        monkeypatch.setattr(logging.root, "handlers", [root])
        factory = logging.getLogRecordFactory()
        try:
            STEP_CASES[case](lg, seen, root)
            if standard:  # a step the instance holds: the logger's own methods all the way
                lg._logger.makeRecord = lg._logger.makeRecord
            for text in ["kept", "drop this", "kept again"]:
                lg.info(text, {"n": 1})
                lg.warning(text + " (warning)")
        finally:
            logging.setLogRecordFactory(factory)
        buffered.records = buffered.buffer
        return shown_records(seen), shown_records(root), shown_records(buffered)

    direct, standard = run(False), run(True)
    assert direct == standard
    assert case in ("disabled logger", "handler that leaves the list") or direct[0]


# A program's instrumentation patches a step into the standard library's classes
# at interpreter start (a sitecustomize), before the tool logs anything: the
# tool's records go through the patched step as through the standard methods.
@pytest.mark.parametrize("step", ["Logger.callHandlers", "Logger.handle", "Handler.handle", "Filterer.filter"])
def test_a_step_patched_before_the_start_sees_the_tools_records(project, step):
    project.write("site/sitecustomize.py", f"""
        import logging
        seen = []
        standard = logging.{step}
        def patched(self, record):
            seen.append(record.name)
            return standard(self, record)
        logging.{step} = patched
    """)
    project.write("app.py", """
        import sitecustomize
        from kavesto.trellic.diagnostics.logger import app_log
        kept = app_log.buffer_handler
        print("kept", len(kept.buffer) + len(kept.batch_sink.records) > 0, "seen", "kavesto" in sitecustomize.seen)
    """)
    done = project.kavesto("run", "app.py", env=project.env(PYTHONPATH=os.pathsep.join([str(project.root / "site"),
                                                                                         str(REPO)])))
    assert done.returncode == 0, done.stderr
    assert "kept True seen True" in done.stdout


# ---- caller finding ------------------------------------------------------------

def test_records_name_the_caller(monkeypatch):
    lg, records = make_logger(monkeypatch)
    lg.info("direct"); line = sys._getframe().f_lineno  # noqa: E702
    lg.sub_logger("Sub").info("through sub"); sub_line = sys._getframe().f_lineno  # noqa: E702
    assert [(r.pathname, r.lineno, r.funcName) for r in records] == [
        (__file__, line, "test_records_name_the_caller"), (__file__, sub_line, "test_records_name_the_caller")]


def test_find_caller_stack_info_and_extra_arguments(monkeypatch):
    lg, _ = make_logger(monkeypatch)
    plain = lg._logger.findCaller()
    assert plain[3] is None and plain[0] != logging._srcfile
    assert lg._logger.findCaller(False, 3, extra=1)[:3] == lg._logger.findCaller()[:3]
    _, _, _, stack = lg._logger.findCaller(True)
    assert stack.startswith("Stack (most recent call last):\n") and not stack.endswith("\n")


# ---- the logger ----------------------------------------------------------------

def test_logger_structure_release(monkeypatch):
    lg, _ = make_logger(monkeypatch)
    std = lg._logger
    assert std.name == "kavesto" and std.propagate is False and std.parent is None
    assert logging.getLogger("kavesto") is not std
    assert [type(h) for h in std.handlers[:2]] == [logmod.BufferedReportHandler, logging.StreamHandler]
    assert lg.level == logging.INFO == std.level
    # a release build keeps its console silent
    assert lg.console_handler.level == 60
    assert isinstance(lg.console_handler.formatter, logmod.LogFormatter)
    assert logging.getLevelName(25) == "MSG" and logging.getLevelName("MSG") is LogLevel.MSG
    [handler] = utils.SignalHandlers.handlers
    assert handler.callback == lg.on_signal and handler.PRIORITY == 10
    second = logmod.Logger()
    assert len(utils.SignalHandlers.handlers) == 2 and second._logger is not std


@pytest.mark.parametrize("fields, level, console", [
    ({"quiet": True}, logging.INFO, 60),
    ({"debug_logging": True}, logging.DEBUG, 60),
    ({"console_logging": True}, logging.INFO, logging.INFO),
    ({"console_logging": True, "debug_logging": True}, logging.DEBUG, logging.DEBUG),
    ({"quiet": False}, logging.INFO, logging.INFO),
])
def test_logger_levels(monkeypatch, fields, level, console):
    lg, records = make_logger(monkeypatch, **fields)
    assert (lg.level, lg.console_handler.level) == (level, console)
    lg.debug("d")
    assert [r.msg for r in records] == (["d"] if level == logging.DEBUG else [])


def test_below_threshold_costs_nothing(monkeypatch, hold_flush):
    lg, records = make_logger(monkeypatch)
    lg.debug("dropped", {"x": 1})
    assert records == [] and lg.flush_thread is None


def test_data_and_ascii(monkeypatch):
    lg, records = make_logger(monkeypatch)
    given = {"k": 1}
    for data in (None, {}, 0, "", given):
        lg.info("m", data)
    assert [r.data for r in records[:4]] == [{}, {}, {}, {}]
    assert len({id(r.data) for r in records[:4]}) == 4
    assert records[4].data is given
    lg.warning("h\u00e9llo \u2603")
    lg.error("\u00e9\u00e9")
    assert [r.msg for r in records[5:]] == ["hllo ", ""]
    assert [r.levelname for r in records] == ["INFO"] * 5 + ["WARNING", "ERROR"]


@pytest.mark.parametrize("plain", [True, False])
def test_include_traceback(monkeypatch, plain):
    lg, records = make_logger(monkeypatch, plain_output=plain)
    given = {"k": 1}
    try:
        {}["missing"]
    except KeyError:
        lg.error("failed", given, include_traceback=True)
    lg.critical("outside", include_traceback=True)
    assert records[0].data is given
    text = given["traceback"]
    assert '"' not in text and "File '" in text and "KeyError: 'missing'" in text
    assert (__file__ in text) is plain
    assert records[1].data == {"traceback": "NoneType: None\n"}


def test_message_routing(monkeypatch, capsys):
    lg, records = make_logger(monkeypatch, quiet=True)
    err = io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", err)
    lg.message("for the user \u00e9")
    lg.message("went wrong", {"a": 1}, print_error=True)
    assert capsys.readouterr().out == "for the user \u00e9\n"
    assert err.getvalue() == "\x1b[38;2;255;0;0mwent wrong\x1b[0m\n"
    assert [(r.levelno, r.levelname, r.msg, r.data) for r in records] == [
        (25, "MSG", "for the user ", {}), (25, "MSG", "went wrong", {"a": 1})]
    lg.set_level(logging.WARNING)
    lg.message("still printed")
    assert capsys.readouterr().out == "still printed\n" and len(records) == 2


def test_delayed_flush_thread(monkeypatch, hold_flush):
    lg, _ = make_logger(monkeypatch)
    taken = []
    lg.buffer_handler.batch_sink = lambda batch: taken.append([r.msg for r in batch])
    lg.info("one")
    thread = lg.flush_thread
    assert thread is not None and thread.daemon and thread.is_alive()
    lg.info("two")
    assert lg.flush_thread is thread
    hold_flush.set()
    thread.join(5)
    assert taken == [["one", "two"]] and lg.flush_thread is None
    hold_flush.clear()
    lg.info("three")
    assert lg.flush_thread is not None and lg.flush_thread is not thread


def test_delayed_flush_of_a_closed_console_stays_quiet(monkeypatch, hold_flush, tmp_path):
    lg, _ = make_logger(monkeypatch)
    lg.buffer_handler.batch_sink = lambda batch: None
    stream = open(tmp_path / "console", "w")
    lg.console_handler.setStream(stream)
    errors = []
    monkeypatch.setattr(threading, "excepthook", errors.append)
    lg.info("one")
    thread = lg.flush_thread
    stream.close()  # the program closed the stream the console writes to
    hold_flush.set()
    thread.join(5)
    assert errors == [] and lg.flush_thread is None


@pytest.mark.parametrize("stage", [Stage.UNIT, Stage.INTEGRATION, Stage.E2E])
def test_test_stages_have_no_buffering(monkeypatch, stage, hold_flush):
    lg, records = make_logger(monkeypatch, test_type=stage)
    assert lg.buffer_handler is None
    lg.warning("w")
    lg.flush(blocking=True)
    assert lg.flush_thread is None and len(records) == 1


def test_cluster_stage_buffers(monkeypatch, hold_flush):
    lg, _ = make_logger(monkeypatch, test_type="cluster")
    lg.info("x")
    assert lg.buffer_handler is not None and lg.flush_thread is not None


def test_signal_and_shutdown_flush_blocking(monkeypatch):
    lg, _ = make_logger(monkeypatch)
    taken = []
    lg.buffer_handler.batch_sink = lambda batch: taken.extend(r.msg for r in batch)
    lg.info("pending")
    lg.on_signal(15, None)
    assert taken == ["pending"]
    lg.info("after")  # the logger keeps working after its shutdown
    lg.shutdown()
    assert taken == ["pending", "after"]


def test_log_file(monkeypatch, tmp_path):
    path = tmp_path / "tool.log"
    path.write_text("earlier\n")
    lg, _ = make_logger(monkeypatch, dev__log_file=str(path))
    lg.info("to file", {"n": 1})
    assert path.read_text().splitlines()[0] == "earlier"
    assert path.read_text().splitlines()[1].endswith(")to file")
    assert path.read_text().splitlines()[2] == "{'n': 1}"


def test_log_file_that_cannot_open_fails_construction(monkeypatch, tmp_path):
    patch_build(monkeypatch, dev__log_file=str(tmp_path / "missing" / "x.log"))
    with pytest.raises(FileNotFoundError):
        logmod.Logger()


def test_sub_logger(monkeypatch):
    lg, records = make_logger(monkeypatch)
    sub = lg.sub_logger("Cache")
    assert sub == lg.sub_logger("Cache") and sub is not lg.sub_logger("Cache")
    assert sub != lg.sub_logger("Other")
    assert not hasattr(sub, "critical") and not hasattr(sub, "message")
    data = {"x": 1}
    try:
        raise OSError("disk")
    except OSError:
        sub.warning("w", data, include_traceback=True)
    sub.debug("hidden")
    sub.info(5)
    assert [(r.levelname, r.msg) for r in records] == [("WARNING", "(Cache) w"), ("INFO", "(Cache) 5")]
    assert records[0].data is data and "OSError: disk" in data["traceback"]


def test_release_console_shows_messages_once_and_no_records(project):
    """The real module instance in a fresh interpreter: records reach the
    buffering handler and the log file, the console shows the message text alone."""
    log_file = project.root / "tool.log"
    done = project.python(code=f"""
        from kavesto.trellic import build_config
        release = build_config.build_settings
        def build_settings():
            record = release()
            record.dev.log_file = {str(log_file)!r}
            return record
        build_config.build_settings = build_settings
        from kavesto.trellic.diagnostics.logger import app_log
        taken = []
        app_log.buffer_handler.batch_sink = lambda batch: taken.extend(r.msg for r in batch)
        app_log.info("Created Core", {{"root": "/somewhere"}})
        app_log.warning("careful")
        app_log.message("Update Method: m.C.f")
        app_log.message("went wrong", print_error=True)
        app_log.flush(blocking=True)
        print("taken", taken)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Update Method: m.C.f\ntaken ['Created Core', 'careful', 'Update Method: m.C.f', 'went wrong']\n"
    assert done.stderr == "\x1b[38;2;255;0;0mwent wrong\x1b[0m\n"
    logged = log_file.read_text()
    assert "[INFO]" in logged and "'root': '/somewhere'" in logged and "[MSG]" in logged


def test_app_log_is_the_module_instance():
    assert isinstance(logmod.app_log, logmod.Logger)
    assert logmod.app_log._logger.name == "kavesto"


def test_records_buffered_at_exit_are_delivered(project):
    """At interpreter exit the standard shutdown flushes the handler; the
    take-out then runs in the exiting thread, so the batch arrives and the
    process ends cleanly."""
    for _ in range(3):
        done = project.python(code="""
            from kavesto.trellic.diagnostics.logger import app_log
            app_log.buffer_handler.batch_sink = lambda b: b and print("delivered", [r.msg for r in b], flush=True)
            app_log.info("last words")
        """)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "delivered ['last words']\n"
