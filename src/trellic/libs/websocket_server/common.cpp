// The page-refresh websocket server, first part: the protocol constants, the
// module's logger, the text helpers and the thread class that logs its target's
// error. The connection handler and the server follow in handler.cpp and server.cpp.
#include <pybind11/stl.h>

#include <cstring>

#include <cxxabi.h>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/libs/websocket_server/common.h"
#include "trellic/libs/websocket_server/index.h"
#include "trellic/libs/websocket_server/protocol.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::websocket {

namespace diag = trellic::diagnostics;

// Built on the first call and kept until the process ends. The Python attribute `logger` refers to
// this same object, so a level set from Python also governs the C++ code that logs through here.
ServerLogger &server_logger() {
    static ServerLogger logger;
    return logger;
}

// Returns before building the text when the level is disabled. The branches test thresholds from
// the highest down, so an in-between level takes the nearest lower name: one between warning and
// error is logged as a warning. The info and debug branches do not pass `traceback` on.
void ServerLogger::log(int lvl, const std::string &msg, bool traceback) const {
    if (!enabled(lvl)) return;
    py::str text("(websocket) " + msg);
    if (lvl >= diag::LEVEL_CRITICAL)
        diag::log_critical(text, py::none(), traceback);
    else if (lvl >= diag::LEVEL_ERROR)
        diag::log_error(text, py::none(), traceback);
    else if (lvl >= diag::LEVEL_WARNING)
        diag::log_warning(text, py::none(), traceback);
    else if (lvl >= diag::LEVEL_INFO)
        diag::log_info(text);
    else
        diag::log_debug(text);
}

py::module_ this_module() { return trellic::import("libs.websocket_server"); }

// Gives nullopt for invalid UTF-8 and throws for any other failure, such as lack of memory. Empty
// input is valid and gives an empty string, so test the optional and not the text.
std::optional<py::str> decode_utf8(const char *data, size_t size) {
    PyObject *text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
    if (text) return py::reinterpret_steal<py::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    // The decode error is still pending in the interpreter here. Left set, it would surface in
    // some later, unrelated Python call.
    PyErr_Clear();
    return std::nullopt;
}

// A str can still fail to encode: a lone surrogate such as U+D800 has no UTF-8 form. That case is
// logged and gives nullopt, while an object that is not a str raises TypeError to the caller.
std::optional<py::bytes> encode_utf8(py::handle text) {
    PyObject *data = PyUnicode_AsUTF8String(text.ptr());
    if (data) return py::reinterpret_steal<py::bytes>(data);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // Takes the pending error out of the interpreter, so that the `str()` call and the logging
    // below run with none set.
    py::error_already_set error;
    log_at(diag::LEVEL_ERROR, "Could not encode data to UTF-8 -- " + std::string(py::str(error.value())));
    return std::nullopt;
}

// Builds a complete frame, header and payload, ready for `send_frame`. A nullopt means the message
// cannot be sent and the reason has been logged; other Python errors are thrown.
std::optional<py::bytes> text_frame(py::handle message, int opcode) {
    std::optional<py::str> text;
    if (PyBytes_Check(message.ptr()) || PyByteArray_Check(message.ptr())) {
        std::string_view data = PyBytes_Check(message.ptr())
                                    ? std::string_view(PyBytes_AS_STRING(message.ptr()), PyBytes_GET_SIZE(message.ptr()))
                                    : std::string_view(PyByteArray_AS_STRING(message.ptr()),
                                                       PyByteArray_GET_SIZE(message.ptr()));
        // Bytes are decoded to check them and encoded again below, so both kinds of input share
        // one path and invalid UTF-8 never reaches a frame.
        text = decode_utf8(data.data(), data.size());
        if (!text) {
            log_at(diag::LEVEL_WARNING, "Can't send message, message is not valid UTF-8");
            return std::nullopt;
        }
    } else if (PyUnicode_Check(message.ptr())) {
        text = py::reinterpret_borrow<py::str>(message);
    } else {
        log_at(diag::LEVEL_WARNING, "Can't send message, message has to be a string or bytes. Got " +
                                        std::string(py::str(py::type::handle_of(message))));
        return std::nullopt;
    }
    std::optional<py::bytes> payload = encode_utf8(*text);
    if (!payload) return std::nullopt;
    // The length counts encoded bytes, not characters: "é" is one character but gives n = 2.
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(payload->ptr()));
    std::string header = frame_header(static_cast<uint8_t>(opcode), n);
    // Allocates the frame uninitialised; the two copies below fill it exactly, the header first
    // and the payload from offset `header.size()`. Nothing between here and the return can throw,
    // so the raw pointer does not leak.
    PyObject *frame = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.size() + n));
    if (!frame) throw py::error_already_set();
    std::memcpy(PyBytes_AS_STRING(frame), header.data(), header.size());
    std::memcpy(PyBytes_AS_STRING(frame) + header.size(), PyBytes_AS_STRING(payload->ptr()), n);
    return py::reinterpret_steal<py::bytes>(frame);
}

void send_frame(py::handle handler, py::handle frame) {
    // A Python lock: a blocking acquire releases the GIL while it waits.
    py::object lock = handler.attr("_send_lock");
    // Held over the whole `sendall`, which may write in several steps, so that frames sent by
    // different threads do not mix on the connection.
    lock.attr("acquire")();
    try {
        handler.attr("request").attr("sendall")(frame);
    } catch (abi::__forced_unwind &) {
        // This handler must stay ahead of `catch (...)`, which would otherwise take the unwind and
        // call into Python from a thread that is being ended.
        throw;  // a thread ended by the interpreter: touch nothing
    } catch (...) {
        // Without this release a failed send would leave the lock held, and the next sender would
        // wait on it forever.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// Ends both directions of the connection and, if asked, closes the socket. An OSError, as from a
// peer that has already gone, is ignored at each step, so a failed shutdown still leads to the
// close. Any other error is passed on at once.
void shut_socket(py::handle sock, bool close) {
    try {
        sock.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!close) return;
    try {
        sock.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Unaffected by changes to the system clock. The zero point is arbitrary, so only differences
// between two readings mean anything.
double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

std::string address_text(py::handle address) {
    // Uses the first two items, so ("localhost", 8080) gives "localhost:8080" and the extra fields
    // of an IPv6 address are dropped. An address that is not such a tuple, like a Unix socket
    // path, is shown as its plain text.
    if (py::isinstance<py::tuple>(address) && py::len(address) >= 2)
        return std::string(py::str(address[py::int_(0)])) + ":" + std::string(py::str(address[py::int_(1)]));
    return std::string(py::str(address));
}

namespace {

// `msg % args` as the standard loggers do it.
std::string percent_format(py::handle msg, py::args args) {
    py::str text(msg);
    // Without arguments the text is not formatted, so a message like "100% done" passes unchanged
    // instead of raising.
    if (args.empty()) return text;
    py::object values = args;
    // A single mapping becomes the right-hand side itself, which lets named fields work:
    // "%(port)s" with {"port": 8080} gives "8080".
    if (args.size() == 1 && py::isinstance(args[0], py::module_::import("collections.abc").attr("Mapping")))
        values = args[0];
    PyObject *formatted = PyNumber_Remainder(text.ptr(), values.ptr());
    if (!formatted) throw py::error_already_set();
    return py::str(py::reinterpret_steal<py::object>(formatted));
}

int level_number(py::handle level) {
    if (py::isinstance<py::str>(level)) {
        py::object number = py::module_::import("logging").attr("getLevelName")(level);
        // `getLevelName` maps a known name to its number, "WARNING" to 30, but answers an unknown
        // one with a string such as "Level FOO" instead of raising. The type of the result is
        // therefore the test.
        if (!py::isinstance<py::int_>(number)) throw py::value_error("Unknown level: " + std::string(py::str(level)));
        return number.cast<int>();
    }
    // Converts as Python's `int()` does: 20.9 becomes 20, and None raises TypeError.
    return py::int_(py::reinterpret_borrow<py::object>(level)).cast<int>();
}

// Logs at `lvl` from a Python call `logger.<method>(msg, *args, exc_info=...)`.
void log_call(ServerLogger &logger, int lvl, py::handle msg, py::args args, py::kwargs kwargs, bool exc_info_default) {
    // Checked before formatting, so a disabled call neither runs the arguments' `__str__` nor
    // raises on a bad format.
    if (!logger.enabled(lvl)) return;
    // An explicit `exc_info` wins over the method's default, so `exception(msg, exc_info=False)`
    // logs no traceback.
    py::object exc_info = kwargs.contains("exc_info") ? py::object(kwargs["exc_info"]) : py::bool_(exc_info_default);
    std::string text = percent_format(msg, args);
    if (PyExceptionInstance_Check(exc_info.ptr())) {
        // `log` takes only a flag, so the exception passed in reaches it through this object,
        // which has to stay in scope over the call.
        diag::HandlingException handling(exc_info);
        logger.log(lvl, text, true);
        return;
    }
    logger.log(lvl, text, py::bool_(exc_info));
}

// ThreadWithLoggedException.run: the target's ordinary error is kept in
// `exception` and logged with its traceback; the thread then ends normally.
void thread_run(py::object self) {
    py::object target = py::getattr(self, "_target", py::none());
    try {
        if (!target.is_none()) {
            py::tuple args = self.attr("_args");
            py::dict kwargs = self.attr("_kwargs");
            target(*args, **kwargs);
        }
    } catch (...) {
        py::object exc = diag::current_exception_value();
        // An exception that does not count as ordinary is neither stored nor logged, but passed
        // on. The attributes are dropped here too, since the throw skips the clean-up at the end.
        if (!diag::is_ordinary_exception(exc)) {
            for (const char *name : {"_target", "_args", "_kwargs"})
                if (has_attr(self, name)) py::delattr(self, name);
            throw;
        }
        // Stored before logging, so whoever joins the thread can read it even if the logging
        // itself fails.
        self.attr("exception") = exc;
        py::object thread = py::module_::import("threading").attr("current_thread")();
        std::string divider = py::str(self.attr("DIVIDER"));
        std::string text = divider + "\nException in child thread " + std::string(py::str(thread)) + ": " +
                           std::string(py::str(exc)) + "\n" + divider;
        // The logger is whatever object the constructor received, and `exc_info=True` makes it
        // look up the exception being handled; this object provides it.
        diag::HandlingException handling(exc);
        self.attr("logger").attr("error")(text, py::arg("exc_info") = true);
    }
    // Drops the references as `threading.Thread.run` does, so that a target or argument pointing
    // back to the thread forms no lasting cycle.
    for (const char *name : {"_target", "_args", "_kwargs"})
        if (has_attr(self, name)) py::delattr(self, name);
}

}  // namespace

void define_common(py::module_ &m) {
    // The module gets copies: rebinding one of these names from Python does not change what the
    // C++ code uses.
    m.attr("FIN") = FIN;
    m.attr("OPCODE") = OPCODE;
    m.attr("MASKED") = MASKED;
    m.attr("PAYLOAD_LEN") = PAYLOAD_LEN;
    m.attr("PAYLOAD_LEN_EXT16") = PAYLOAD_LEN_EXT16;
    m.attr("PAYLOAD_LEN_EXT64") = PAYLOAD_LEN_EXT64;
    m.attr("OPCODE_CONTINUATION") = OPCODE_CONTINUATION;
    m.attr("OPCODE_TEXT") = OPCODE_TEXT;
    m.attr("OPCODE_BINARY") = OPCODE_BINARY;
    m.attr("OPCODE_CLOSE_CONN") = OPCODE_CLOSE_CONN;
    m.attr("OPCODE_PING") = OPCODE_PING;
    m.attr("OPCODE_PONG") = OPCODE_PONG;
    m.attr("CLOSE_STATUS_NORMAL") = CLOSE_STATUS_NORMAL;
    m.attr("DEFAULT_CLOSE_REASON") = py::bytes("");
    m.attr("MAX_HANDSHAKE_BYTES") = MAX_HANDSHAKE_BYTES;
    m.attr("MAX_HEADER_LINES") = MAX_HEADER_LINES;
    m.attr("MAX_MESSAGE_BYTES") = MAX_MESSAGE_BYTES;

    bind_class<ServerLogger>(m, "ServerLogger", [](auto &cls) {
        auto method = [&cls](const char *name, int lvl, bool exc_info) {
            // The inner lambda outlives this setup, so it captures the level and the flag by
            // value.
            cls.def(name, [lvl, exc_info](ServerLogger &self, py::object msg, py::args args, py::kwargs kwargs) {
                log_call(self, lvl, msg, args, kwargs, exc_info);
            });
        };
        method("debug", diag::LEVEL_DEBUG, false);
        method("info", diag::LEVEL_INFO, false);
        method("warning", diag::LEVEL_WARNING, false);
        method("error", diag::LEVEL_ERROR, false);
        method("exception", diag::LEVEL_ERROR, true);
        method("critical", diag::LEVEL_CRITICAL, false);
        cls.def_property_readonly("name", [](ServerLogger &) { return full_name("libs.websocket_server"); });
        cls.def_property(
            "level", [](ServerLogger &self) { return self.level.load(); },
            [](ServerLogger &self, py::object level) { self.level = level_number(level); });
        cls.def("setLevel", [](ServerLogger &self, py::object level) { self.level = level_number(level); },
                py::arg("level"));
        cls.def("getEffectiveLevel", [](ServerLogger &self) { return self.level.load(); });
        cls.def("isEnabledFor", [](ServerLogger &self, int level) { return self.enabled(level); }, py::arg("level"));
    });
    // Python borrows the static object and does not own it, so dropping the attribute does not
    // destroy the logger.
    m.attr("logger") = py::cast(&server_logger(), py::return_value_policy::reference);

    def_function(
        m, "encode_to_UTF8",
        [](py::object data) -> py::object {
            std::optional<py::bytes> out = encode_utf8(data);
            if (out) return *out;
            // Failure is False, not None. Empty text encodes to empty bytes, which are falsy as
            // well, so callers need `is False` to tell the two apart.
            return py::bool_(false);
        },
        py::arg("data"));
    def_function(
        m, "try_decode_UTF8",
        [](py::bytes data) -> py::object {
            std::string_view view(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
            std::optional<py::str> text = decode_utf8(view.data(), view.size());
            if (text) return *text;
            return py::bool_(false);
        },
        py::arg("data"));

    py::object Thread = py::module_::import("threading").attr("Thread");
    py::object with_logged_exception =
        PyClass(m, "ThreadWithLoggedException")
            .base(Thread)
            .attr("DIVIDER", py::str(std::string(80, '*')))
            .def("__init__", [Thread](py::object self, py::args args, py::kwargs kwargs) {
                if (!kwargs.contains("logger")) {
                    raise_error(PyExc_Exception, "Missing 'logger' in kwargs");
                }
                // Removed before the base constructor runs, because `Thread.__init__` rejects
                // keyword arguments it does not know.
                self.attr("logger") = kwargs.attr("pop")("logger");
                Thread.attr("__init__")(self, *args, **kwargs);
                self.attr("exception") = py::none();
            })
            .def("run", &thread_run)
            .build();
    // Adds nothing to its base, which has to be built first because the class object is passed in
    // here.
    PyClass(m, "WebsocketServerThread").base(with_logged_exception).build();
}

}  // namespace trellic::websocket
