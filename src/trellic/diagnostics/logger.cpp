// The package logger and its record formatter, buffering handler and
// caller-finding standard logger.
//
// `app_log` (a `Logger`) wraps one `CallerLogger` named "kavesto" with three
// handlers: the buffering report handler (release and cluster builds), the
// console handler on standard error and, when the developer setting names one,
// a log file. Records carry a data object, printed under the message line.
//
// The buffering handler hands its records to its batch sink when it is full,
// when a WARNING or worse arrives, and whenever the logger flushes; that
// take-out runs on a thread of its own unless the flush is blocking. A one-shot
// daemon thread flushes `flush_interval` seconds after the first record.
#include "trellic/diagnostics/logger.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/diagnostics/crash_reports.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/error_output.h"

namespace trellic::diagnostics {

namespace {

py::module_ logging() { return py::module_::import("logging"); }
py::module_ threading() { return py::module_::import("threading"); }

// Holds a Python lock (threading.Lock/RLock); a blocking acquire releases the GIL.
class PyLockGuard {
public:
    explicit PyLockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~PyLockGuard() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a log handler lock");
        }
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

private:
    py::object lock_;
};

// The build allows the buffering handler and the delayed flush: no test stage,
// or the cluster stage.
bool buffering_stage(py::handle settings) {
    py::object stage = settings.attr("test_type");
    if (!py::bool_(stage)) return true;
    return stage.equal(trellic::import("diagnostics.dev_hooks").attr("TestType").attr("CLUSTER"));
}

// The members of LogLevel, looked up once (they are kept for the life of the
// process, so no reference is given back at exit).
py::object level_member(const char *name) {
    static const char *const names[] = {"DEBUG", "INFO", "MSG", "WARNING", "ERROR", "CRITICAL"};
    static PyObject *members[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (std::strcmp(names[i], name) != 0) continue;
        if (!members[i])
            members[i] = py::object(trellic::import("diagnostics.log_levels").attr("LogLevel").attr(name)).release().ptr();
        return py::reinterpret_borrow<py::object>(members[i]);
    }
    throw py::value_error(std::string("no log level ") + name);
}

// The threshold test that comes first in every level method.
bool below_threshold(py::handle self, py::handle level) {
    int below = PyObject_RichCompareBool(level.ptr(), py::object(self.attr("level")).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below == 1;
}

// ---- LogFormatter ---------------------------------------------------------------

py::object format_message(py::object self, py::object record) {
    double elapsed = py::float_(py::module_::import("time").attr("time")()).cast<double>() -
                     py::float_(self.attr("start_time")).cast<double>();
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.4f", elapsed);
    py::str base = logging().attr("Formatter").attr("formatMessage")(self, record);
    py::str line = py::str("[{}]:({}){}").format(record.attr("levelname"), buf, base);
    if (has_attr(record, "data")) {
        py::object data = record.attr("data");
        py::object Lazy = trellic::import("diagnostics.logger").attr("LazyValue");
        if (PyDict_Check(data.ptr())) {
            py::dict shown;
            for (auto item : py::reinterpret_borrow<py::dict>(data))
                shown[item.first] = py::isinstance(item.second, Lazy) ? item.second.attr("value")()
                                                                       : py::reinterpret_borrow<py::object>(item.second);
            data = shown;
        }
        return line + py::str("\n") + py::module_::import("pprint").attr("pformat")(data);
    }
    return std::move(line);
}

// ---- BufferedReportHandler ------------------------------------------------------

// A buffering handler as `logging.handlers.BufferingHandler` is (capacity, buffer,
// emit, close), written here: that module imports the socket, queue and
// selector modules, a good part of the start of a program that never uses them.
void handler_init(py::object self, py::module_ m) {
    logging().attr("Handler").attr("__init__")(self);
    self.attr("capacity") = trellic::build_settings().attr("log_settings").attr("buffer_capacity");
    self.attr("buffer") = py::list();
    self.attr("flush_level") = logging().attr("WARNING");
    self.attr("batch_sink") = m.attr("BatchSink")();
    self.attr("flush_lock") = threading().attr("RLock")();
}

void handler_emit(py::object self, py::object record) {
    self.attr("buffer").attr("append")(record);
    if (truthy(self.attr("shouldFlush")(record))) self.attr("flush")();
}

void handler_close(py::object self) {
    ScopeExit close([&] { logging().attr("Handler").attr("close")(self); });
    self.attr("flush")();
}

bool should_flush(py::object self, py::object record) {
    if (py::len(self.attr("buffer")) >= py::cast<size_t>(self.attr("capacity"))) return true;
    return py::bool_(py::object(record.attr("levelno")) >= py::object(self.attr("flush_level")));
}

// One take-out: grow the capacity, swap the buffer out, deliver the batch.
void take_out(py::object self) {
    ToolScope tool;
    PyLockGuard flushing(self.attr("flush_lock"));
    py::object largest = trellic::build_settings().attr("log_settings").attr("max_buffer_capacity");
    py::object capacity = self.attr("capacity");
    if (capacity < largest) self.attr("capacity") = capacity + py::int_(5);
    try {
        py::list batch;
        {
            // Under the standard handler lock, which every append holds, so no
            // record can land between the copy and the clear.
            py::object lock = self.attr("lock");
            std::unique_ptr<PyLockGuard> appending;
            if (!lock.is_none()) appending = std::make_unique<PyLockGuard>(lock);
            py::object buffer = self.attr("buffer");
            batch = py::reinterpret_steal<py::list>(PySequence_List(buffer.ptr()));
            if (!batch) throw py::error_already_set();
            buffer.attr("clear")();
        }
        self.attr("batch_sink")(batch);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_exception(e.value());
    }
}

// After `threading` has shut down (the interpreter is exiting) no thread would
// be waited for, and one that runs into the finalizing interpreter is killed
// inside the extension's frames; the take-out then runs in the calling thread.
bool interpreter_exiting() {
    return py::bool_(py::getattr(threading(), "_SHUTTING_DOWN", py::bool_(false)));
}

void handler_flush(py::object self, bool blocking) {
    py::object step = self.attr("take_out");
    if (blocking || interpreter_exiting()) {
        step();
        return;
    }
    threading().attr("Thread")(py::arg("target") = step).attr("start")();
}

// ---- CallerLogger ---------------------------------------------------------------

py::tuple find_caller(py::object /*self*/, bool stack_info) {
    // Every record asks: what does not change while the process runs is read once.
    static py::object *const os_path = new py::object(py::module_::import("os.path"));
    static py::object *const normcase = new py::object(os_path->attr("normcase"));
    static const bool posix = std::string(py::str(os_path->attr("__name__"))) == "posixpath";
    static const std::string tool_dir = trellic::package_dir() + "/";
    static PyObject *const f_code = PyUnicode_InternFromString("f_code"),
                           *const f_back = PyUnicode_InternFromString("f_back");
    py::module_ log = logging();
    py::object srcfile = log.attr("_srcfile");
    py::object frame = log.attr("currentframe")();
    // The tool's own level methods are C++ and leave no frames: the caller is the
    // first frame outside logging's source and the tool's files.
    while (!frame.is_none() && (PyFrame_Check(frame.ptr()) || PyObject_HasAttr(frame.ptr(), f_code))) {
        py::object code = PyFrame_Check(frame.ptr())
                              ? py::reinterpret_steal<py::object>(
                                    reinterpret_cast<PyObject *>(PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))))
                              : py::reinterpret_steal<py::object>(PyObject_GetAttr(frame.ptr(), f_code));
        if (!code) throw py::error_already_set();
        py::object filename = code.attr("co_filename");
        bool logging_source = posix ? filename.equal(srcfile) : (*normcase)(filename).equal(srcfile);
        Py_ssize_t size = 0;
        const char *name = PyUnicode_Check(filename.ptr()) ? PyUnicode_AsUTF8AndSize(filename.ptr(), &size) : nullptr;
        if (!name) {
            PyErr_Clear();
            name = "";
            size = 0;
        }
        if (logging_source || std::string_view(name, static_cast<size_t>(size)).compare(0, tool_dir.size(), tool_dir) == 0) {
            PyObject *back = PyObject_GetAttr(frame.ptr(), f_back);
            if (!back) throw py::error_already_set();
            frame = py::reinterpret_steal<py::object>(back);
            continue;
        }
        py::object sinfo = py::none();
        if (stack_info) {
            py::object sio = py::module_::import("io").attr("StringIO")();
            sio.attr("write")("Stack (most recent call last):\n");
            py::module_::import("traceback").attr("print_stack")(frame, py::arg("file") = sio);
            py::str text = sio.attr("getvalue")();
            if (py::bool_(text.attr("endswith")("\n"))) text = text[py::slice(0, -1, 1)];
            sio.attr("close")();
            sinfo = text;
        }
        return py::make_tuple(filename, frame.attr("f_lineno"), code.attr("co_name"), sinfo);
    }
    return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

// ---- Logger ---------------------------------------------------------------------

void logger_set_level(py::object self, py::object level) {
    self.attr("level") = level;
    self.attr("_logger").attr("setLevel")(level);
    py::object console = self.attr("console_handler");
    if (console.is_none()) return;
    if (py::bool_(trellic::build_settings().attr("console_logging")))
        console.attr("setLevel")(level);
    else
        console.attr("setLevel")(py::object(logging().attr("CRITICAL")) + py::int_(10));
}

void logger_init(py::object self, py::module_ m) {
    py::module_ log = logging();
    self.attr("buffer_handler") = py::none();
    self.attr("console_handler") = py::none();
    self.attr("flush_thread") = py::none();
    self.attr("level") = log.attr("DEBUG");

    utils::add_signal_handler(self.attr("on_signal"), trellic::import("utils.os_info").attr("signals"), 10);

    py::object std_logger = m.attr("CallerLogger")();
    self.attr("_logger") = std_logger;
    std_logger.attr("propagate") = false;
    log.attr("addLevelName")(level_member("MSG"), "MSG");

    if (buffering_stage(trellic::build_settings())) {
        self.attr("buffer_handler") = m.attr("BufferedReportHandler")();
        std_logger.attr("addHandler")(self.attr("buffer_handler"));
    }
    py::object console = log.attr("StreamHandler")();
    console.attr("setFormatter")(m.attr("LogFormatter")());
    self.attr("console_handler") = console;
    std_logger.attr("addHandler")(console);

    py::object log_file = trellic::build_settings().attr("dev").attr("log_file");
    if (py::bool_(log_file)) {
        py::object file_handler = log.attr("FileHandler")(log_file, py::arg("delay") = false);
        file_handler.attr("setFormatter")(m.attr("LogFormatter")());
        std_logger.attr("addHandler")(file_handler);
    }
    bool debug = py::bool_(trellic::build_settings().attr("debug_logging"));
    self.attr("set_level")(log.attr(debug ? "DEBUG" : "INFO"));
}

// ---- The standard logger's steps ------------------------------------------------

// What `logging.Logger.log(level, msg, extra=extra)` does, step by step as the
// standard library does it (`isEnabledFor`, `_log`, `findCaller`, `makeRecord`,
// `handle`, `callHandlers` and each handler's `handle`), without the Python
// frames of those steps, which cost a record more than its making does. A
// logger or handler whose class or instance replaces a step, a filter on
// either, a logger that propagates and a logger without handlers take the
// standard library's own methods from where they differ, so the same record
// reaches the same handlers in the same way.

class StandardSteps {
public:
    static const StandardSteps &get() {
        static const StandardSteps *const steps = new StandardSteps();
        return *steps;
    }

    // The caller logger's own `findCaller`, once its class is made.
    static PyObject *&caller_find() {
        static PyObject *found = nullptr;
        return found;
    }

    bool plain_logger(py::handle logger) const {
        return caller_find() && plain(logger, logger_) && found_on_class(logger, find_caller_name_, caller_find());
    }
    bool plain_handler(py::handle handler) const { return plain(handler, handler_); }

    PyObject *const filters = interned("filters"), *const lock = interned("lock"), *const acquire = interned("acquire"),
                    *const release = interned("release"), *const emit = interned("emit"), *const handle = interned("handle"),
                    *const level = interned("level"), *const levelno = interned("levelno"), *const name = interned("name"),
                    *const disabled = interned("disabled"), *const propagate = interned("propagate"),
                    *const handlers = interned("handlers"), *const is_enabled_for = interned("isEnabledFor"),
                    *const srcfile = interned("_srcfile"), *const record_factory = interned("_logRecordFactory"),
                    *const log = interned("log"), *const dict = interned("__dict__"), *const message = interned("message"),
                    *const asctime = interned("asctime");

private:
    using Steps = std::vector<std::pair<PyObject *, PyObject *>>;  // (name, the standard callable)

    StandardSteps() {
        py::module_ logging_module = logging();
        py::object Logger = logging_module.attr("Logger"), Handler = logging_module.attr("Handler"),
                   Filterer = logging_module.attr("Filterer");
        // A step is the standard one only as logging's own function: one that a
        // program patched in before the tool's first record (an instrumentation's
        // sitecustomize wrapping `Logger.callHandlers`) is no step of the standard
        // library's, so an object that finds it takes the methods as they stand.
        py::object logging_globals = logging_module.attr("__dict__");
        auto add = [&](Steps &steps, py::handle cls, const char *text) {
            py::object step = cls.attr("__dict__").attr("get")(text);
            std::string qualname = std::string(py::str(cls.attr("__name__"))) + "." + text;
            bool own = PyFunction_Check(step.ptr()) && PyFunction_GET_GLOBALS(step.ptr()) == logging_globals.ptr() &&
                       py::str(step.attr("__qualname__")).equal(py::str(qualname));
            steps.emplace_back(interned(text), own ? step.release().ptr() : nullptr);  // kept for the process
        };
        for (const char *text : {"log", "isEnabledFor", "_log", "makeRecord", "handle", "callHandlers"})
            add(logger_, Logger, text);
        add(logger_, Filterer, "filter");
        for (const char *text : {"handle", "acquire", "release"}) add(handler_, Handler, text);
        add(handler_, Filterer, "filter");
    }

    // Whether the object finds exactly the standard callables under their names.
    static bool plain(py::handle obj, const Steps &steps) {
        for (const auto &[name, step] : steps)
            if (!found_on_class(obj, name, step)) return false;
        return true;
    }

    PyObject *const find_caller_name_ = interned("findCaller");
    Steps logger_, handler_;
};

bool no_filters(py::handle filterer) {
    Py_ssize_t size = PyObject_Size(py::getattr(filterer, StandardSteps::get().filters).ptr());
    if (size < 0) throw py::error_already_set();
    return size == 0;
}

// `handler.handle(record)`.
void handler_handle(py::handle handler, py::handle record) {
    const StandardSteps &s = StandardSteps::get();
    if (!s.plain_handler(handler) || !no_filters(handler)) {
        py::getattr(handler, s.handle)(record);
        return;
    }
    py::object lock = py::getattr(handler, s.lock);
    if (truthy(lock)) py::getattr(lock, s.acquire)();
    ScopeExit release([&] {
        py::object held = py::getattr(handler, s.lock);
        if (truthy(held)) py::getattr(held, s.release)();
    });
    py::getattr(handler, s.emit)(record);
}

// `logger.log(level, msg, extra=extra)`.
void standard_log(py::object logger, py::object level, py::object msg, py::dict extra) {
    const StandardSteps &s = StandardSteps::get();
    py::module_ logging_module = trellic::imported_module("logging");
    if (!PyLong_Check(level.ptr()) || !truthy(py::getattr(logging_module, s.srcfile)) || !s.plain_logger(logger)) {
        py::getattr(logger, s.log)(level, msg, py::arg("extra") = extra);
        return;
    }
    if (!truthy(py::getattr(logger, s.is_enabled_for)(level))) return;
    // With no interpreter frame below this call (a C++ thread, an embedded
    // interpreter) the caller cannot be looked for: the frame lookup fails where
    // the standard steps' own frames would have taken it to the end of the stack.
    py::tuple where;
    try {
        where = find_caller(logger, false);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        where = py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
    }
    py::object record = py::getattr(logging_module, s.record_factory)(py::getattr(logger, s.name), level, where[0], where[1], msg,
                                                                py::tuple(), py::none(), where[2], where[3]);
    py::object fields = py::getattr(record, s.dict);
    for (auto item : extra) {
        int taken = PyObject_RichCompareBool(item.first.ptr(), s.message, Py_EQ);
        if (taken == 0) taken = PyObject_RichCompareBool(item.first.ptr(), s.asctime, Py_EQ);
        if (taken == 0) taken = PySequence_Contains(fields.ptr(), item.first.ptr());
        if (taken < 0) throw py::error_already_set();
        if (taken) {
            PyErr_SetObject(PyExc_KeyError, py::str("Attempt to overwrite {!r} in LogRecord").format(item.first).ptr());
            throw py::error_already_set();
        }
        if (PyObject_SetItem(fields.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    }
    if (truthy(py::getattr(logger, s.disabled))) return;
    py::object handlers = py::getattr(logger, s.handlers);
    Py_ssize_t count = PyObject_Size(handlers.ptr());
    if (count < 0) throw py::error_already_set();
    if (!no_filters(logger) || truthy(py::getattr(logger, s.propagate)) || count == 0) {
        py::getattr(logger, s.handle)(record);
        return;
    }
    // Through the list's own iterator, as the standard loop goes: a handler may
    // take itself off the list while it handles the record.
    py::object levelno = py::getattr(record, s.levelno);
    py::object each = py::reinterpret_steal<py::object>(PyObject_GetIter(handlers.ptr()));
    if (!each) throw py::error_already_set();
    while (PyObject *next = PyIter_Next(each.ptr())) {
        py::object handler = py::reinterpret_steal<py::object>(next);
        int passes = PyObject_RichCompareBool(levelno.ptr(), py::getattr(handler, s.level).ptr(), Py_GE);
        if (passes < 0) throw py::error_already_set();
        if (passes) handler_handle(handler, record);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::str ascii_only(py::handle msg) {
    if (PyUnicode_CheckExact(msg.ptr()) && PyUnicode_IS_ASCII(msg.ptr())) return py::reinterpret_borrow<py::str>(msg);
    return msg.attr("encode")("ascii", "ignore").attr("decode")("ascii");
}

void log_at(py::object self, py::object log_level, py::object msg, py::object data, bool include_traceback) {
    if (below_threshold(self, log_level)) return;
    ToolScope tool;
    if (!py::bool_(data)) data = py::dict();
    if (include_traceback) {
        py::object text = py::module_::import("traceback").attr("format_exc")();
        text = text.attr("replace")("\"", "'");
        data[py::str("traceback")] = trellic::import("diagnostics.anonymizer").attr("anonymizer").attr("shorten_paths")(text);
    }
    py::dict extra;
    extra["data"] = data;
    standard_log(self.attr("_logger"), log_level, ascii_only(msg), extra);

    if (self.attr("flush_thread").is_none() && buffering_stage(trellic::build_settings()) &&
        !interpreter_exiting()) {
        py::object thread = threading().attr("Thread")(py::arg("target") = self.attr("delayed_flush"));
        thread.attr("daemon") = true;
        self.attr("flush_thread") = thread;
        thread.attr("start")();
    }
}

// The package logger's own `log_at`, once its class is made: a level method
// calls it directly unless the logger's `log_at` is another.
PyObject *&own_log_at() {
    static PyObject *found = nullptr;
    return found;
}

bool calls_own_log_at(py::handle self) {
    static PyObject *const name = interned("log_at");
    return own_log_at() && found_on_class(self, name, own_log_at());
}

void call_log_at(py::object self, const char *level, py::object msg, py::object data, bool include_traceback) {
    py::object member = level_member(level);
    if (below_threshold(self, member)) return;
    if (calls_own_log_at(self)) return log_at(self, member, msg, data, include_traceback);
    self.attr("log_at")(py::arg("log_level") = member, py::arg("msg") = msg, py::arg("data") = data,
                        py::arg("include_traceback") = include_traceback);
}

void call_log_at(py::object self, const char *level, py::object msg, py::object data) {
    py::object member = level_member(level);
    if (below_threshold(self, member)) return;
    if (calls_own_log_at(self)) return log_at(self, member, msg, data, false);
    self.attr("log_at")(py::arg("log_level") = member, py::arg("msg") = msg, py::arg("data") = data);
}

void delayed_flush(py::object self) {
    py::object interval = trellic::build_settings().attr("log_settings").attr("flush_interval");
    trellic::import("utils.utils").attr("sleep")(interval);
    {
        ScopeExit cleanup([&] { self.attr("flush_thread") = py::none(); });
        self.attr("flush")(py::arg("blocking") = true);
    }
}

void logger_flush(py::object self, bool blocking) {
    py::object buffer = self.attr("buffer_handler");
    if (!buffer.is_none()) buffer.attr("flush")(blocking);
    py::object console = self.attr("console_handler");
    if (console.is_none()) return;
    // A console the program closed (or replaced and closed) has nothing left to
    // flush: as `logging.shutdown` does, that is no error of the flush, which the
    // delayed flush's thread would otherwise print onto the console.
    try {
        console.attr("flush")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

// Asked on every module's import (whether its debug lines are wanted): the
// module and the names are found once, the logger read from the module each time.
py::object app_log() {
    static LoadedModule &module = immortal<LoadedModule>(full_name("diagnostics.logger"));
    static PyObject *const name = PyUnicode_InternFromString("app_log");               // kept for the life of the process
    if (!name) throw py::error_already_set();
    PyObject *log = PyObject_GetAttr(module.get().ptr(), name);
    if (!log) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(log);
}

bool log_enabled(int level) {
    static PyObject *const name = PyUnicode_InternFromString("level");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    PyObject *current = PyObject_GetAttr(app_log().ptr(), name);
    if (!current) throw py::error_already_set();
    return py::int_(py::reinterpret_steal<py::object>(current)).cast<int>() <= level;
}

void log_debug(py::str msg, py::object data) { app_log().attr("debug")(msg, data); }
void log_info(py::str msg, py::object data) { app_log().attr("info")(msg, data); }
void log_message(py::str msg, py::object data, bool print_error) {
    app_log().attr("message")(msg, data, py::arg("print_error") = print_error);
}
void log_warning(py::str msg, py::object data, bool include_traceback) {
    app_log().attr("warning")(msg, data, py::arg("include_traceback") = include_traceback);
}
void log_error(py::str msg, py::object data, bool include_traceback) {
    app_log().attr("error")(msg, data, py::arg("include_traceback") = include_traceback);
}
void log_critical(py::str msg, py::object data, bool include_traceback) {
    app_log().attr("critical")(msg, data, py::arg("include_traceback") = include_traceback);
}
void flush_log(bool blocking) { app_log().attr("flush")(py::arg("blocking") = blocking); }
py::object sub_logger(py::str name) { return app_log().attr("sub_logger")(name); }

namespace {
// What a lazy value made in C++ calls: the C++ callable itself, held without a
// Python function object of its own (making one costs more than the record).
struct LazyMaker {
    std::function<py::object()> make;
};
}  // namespace

py::object lazy_value(std::function<py::object()> make) {
    return trellic::import("diagnostics.logger").attr("LazyValue")(py::cast(LazyMaker{std::move(make)}));
}

TRELLIC_SUBMODULE("diagnostics.logger", m) {
    py::module_ log = logging();
    py::object none = py::none();
    auto data_arg = py::arg("data") = none;

    PyClass(m, "LogFormatter")
        .base(log.attr("Formatter"))
        .attr("start_time", py::module_::import("time").attr("time")())
        .def("formatMessage", &format_message, py::arg("record"))
        .build();

    bind_class<LazyMaker>(m, "_LazyMaker", [](auto &cls) {
        cls.def("__call__", [](const LazyMaker &self) { return self.make(); });
    });

    PyClass(m, "LazyValue")
        .doc("A value of a record's data, made when the record is shown.")
        .def("__init__", [](py::object self, py::object make) { self.attr("_make") = make; }, py::arg("make"))
        .def("value", [](py::object self) -> py::object {
            py::dict state = self.attr("__dict__");
            if (!state.contains("_value")) state["_value"] = self.attr("_make")();
            return state["_value"];
        })
        .def("__eq__", [](py::object self, py::object other) -> py::object {
            return self.attr("value")().attr("__eq__")(other);
        }, py::arg("other"))
        .def("__repr__", [](py::object self) { return py::repr(self.attr("value")()); })
        .build();

    // Where taken-out batches go: the most recent records are kept in memory.
    PyClass(m, "BatchSink")
        .def("__init__", [](py::object self) {
            self.attr("records") = py::module_::import("collections").attr("deque")(py::arg("maxlen") = 500);
            self.attr("batches") = 0;
        })
        .def("__call__", [](py::object self, py::list batch) {
            if (py::len(batch) == 0) return;
            self.attr("records").attr("extend")(batch);
            self.attr("batches") = py::object(self.attr("batches")) + py::int_(1);
        }, py::arg("batch"))
        .build();

    PyClass(m, "BufferedReportHandler")
        .base(log.attr("Handler"))
        .def("__init__", [m](py::object self) { handler_init(self, m); })
        .def("emit", &handler_emit, py::arg("record"))
        .def("close", &handler_close)
        .def("shouldFlush", &should_flush, py::arg("record"))
        .def("flush", &handler_flush, py::arg("blocking") = false)
        .def("take_out", &take_out)
        .build();

    py::object caller_logger =
        PyClass(m, "CallerLogger")
            .base(log.attr("Logger"))
            .def("__init__", [](py::object self) { logging().attr("Logger").attr("__init__")(self, "kavesto"); })
            .def("findCaller", [](py::object self, bool stack_info, py::args, py::kwargs) {
                return find_caller(self, stack_info);
            }, py::arg("stack_info") = false)
            .build();
    PyObject *&caller_find = StandardSteps::caller_find();
    Py_XDECREF(caller_find);
    caller_find = py::object(caller_logger.attr("__dict__")["findCaller"]).release().ptr();

    py::object Logger =
        PyClass(m, "Logger")
            .def("__init__", [m](py::object self) { logger_init(self, m); })
            .def("delayed_flush", &delayed_flush)
            .def("set_level", &logger_set_level, py::arg("level"))
            .def("sub_logger", [m](py::object self, py::object name) {
                return m.attr("SubLogger")(name, py::arg("parent_logger") = self);
            }, py::arg("name"))
            .def("on_signal", [](py::object self, py::object, py::object) { self.attr("shutdown")(); },
                 py::arg("signum"), py::arg("frame"))
            .def("shutdown", [](py::object self) {
                self.attr("flush")(py::arg("blocking") = true);
                self.attr("stop")();
            })
            .def("debug", [](py::object self, py::object msg, py::object data) { call_log_at(self, "DEBUG", msg, data); },
                 py::arg("msg"), data_arg)
            .def("info", [](py::object self, py::object msg, py::object data) { call_log_at(self, "INFO", msg, data); },
                 py::arg("msg"), data_arg)
            .def("message", [](py::object self, py::object msg, py::object data, bool print_error) {
                if (print_error)
                    trellic::import("utils.utils").attr("print_error")(msg);
                else
                    utils::print_line(msg, /*flush=*/false);
                call_log_at(self, "MSG", msg, data);
            }, py::arg("msg"), data_arg, py::arg("print_error") = false)
            .def("warning", [](py::object self, py::object msg, py::object data, bool tb) {
                call_log_at(self, "WARNING", msg, data, tb);
            }, py::arg("msg"), data_arg, py::arg("include_traceback") = false)
            .def("error", [](py::object self, py::object msg, py::object data, bool tb) {
                call_log_at(self, "ERROR", msg, data, tb);
            }, py::arg("msg"), data_arg, py::arg("include_traceback") = false)
            .def("critical", [](py::object self, py::object msg, py::object data, bool tb) {
                call_log_at(self, "CRITICAL", msg, data, tb);
            }, py::arg("msg"), data_arg, py::arg("include_traceback") = false)
            .def("log_at", &log_at, py::arg("log_level"), py::arg("msg"), data_arg,
                 py::arg("include_traceback") = false)
            .def("flush", &logger_flush, py::arg("blocking") = false)
            .def("stop", [](py::object) {})
            .build();
    Py_XDECREF(own_log_at());
    own_log_at() = py::object(Logger.attr("__dict__")["log_at"]).release().ptr();

    py::object str_type = py::module_::import("builtins").attr("str");
    auto forward = [](const char *method) {
        return [method](py::object self, py::object msg, py::object data) {
            self.attr("parent_logger").attr(method)(self.attr("prefix")(msg), data);
        };
    };
    auto forward_tb = [](const char *method) {
        return [method](py::object self, py::object msg, py::object data, bool tb) {
            self.attr("parent_logger").attr(method)(self.attr("prefix")(msg), data, py::arg("include_traceback") = tb);
        };
    };
    PyClass(m, "SubLogger")
        .field("name", str_type)
        .field("parent_logger", Logger)
        .def("debug", forward("debug"), py::arg("msg"), data_arg)
        .def("info", forward("info"), py::arg("msg"), data_arg)
        .def("warning", forward_tb("warning"), py::arg("msg"), data_arg, py::arg("include_traceback") = false)
        .def("error", forward_tb("error"), py::arg("msg"), data_arg, py::arg("include_traceback") = false)
        .def("prefix", [](py::object self, py::object msg) {
            py::object format = py::module_::import("builtins").attr("format");
            return py::str("(") + format(self.attr("name"), "") + py::str(") ") + format(msg, "");
        }, py::arg("msg"))
        .dataclass();

    m.attr("app_log") = Logger();
    py::list all;
    for (const char *name : {"app_log", "Logger", "SubLogger"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::diagnostics
