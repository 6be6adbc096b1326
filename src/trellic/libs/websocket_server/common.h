// Shared by the files of `libs.websocket_server` (not an interface for other folders).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <string>

namespace trellic::websocket {

namespace py = pybind11;

// The module's `logger`: a level of its own (set by every server's constructor) in
// front of the package logger, with the call forms of a standard-library logger
// (`logger.warning("... %s", value)`, `exc_info=True`).
struct ServerLogger {
    std::atomic<int> level{30};
    bool enabled(int lvl) const { return lvl >= level.load(); }
    // Forwards to the package logger when `lvl` passes; `traceback` adds the
    // exception being handled.
    void log(int lvl, const std::string &msg, bool traceback = false) const;
};
ServerLogger &server_logger();

inline void log_at(int lvl, const std::string &msg, bool traceback = false) { server_logger().log(lvl, msg, traceback); }

py::module_ this_module();

// The text of strict UTF-8 bytes; none when they are not valid UTF-8.
std::optional<py::str> decode_utf8(const char *data, size_t size);
// The UTF-8 bytes of a text; none (after logging the ERROR) when it cannot be encoded.
std::optional<py::bytes> encode_utf8(py::handle text);

// The bytes of one outgoing frame for a text or byte-string message; none (after
// logging the WARNING) when the message is refused.
std::optional<py::bytes> text_frame(py::handle message, int opcode);

// Writes a whole frame to a handler's connection, one writer at a time.
void send_frame(py::handle handler, py::handle frame);

// Shuts a socket down both ways (which wakes a thread blocked reading it) and, with
// `close`, closes it; errors of the operating system are ignored.
void shut_socket(py::handle sock, bool close);

// `time.monotonic()`.
double monotonic();

// "host:port" of an address pair.
std::string address_text(py::handle address);

}  // namespace trellic::websocket
