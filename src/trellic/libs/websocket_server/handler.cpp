// The websocket server, second part: `WebSocketHandler`, which owns one accepted
// connection for its whole life on that connection's thread: the TLS wrap when
// configured, the opening handshake, reading frames and writing them.
#include <cstdio>

#include <cxxabi.h>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/libs/websocket_server/common.h"
#include "trellic/libs/websocket_server/index.h"
#include "trellic/libs/websocket_server/protocol.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::websocket {

namespace diag = trellic::diagnostics;

namespace {

// A handshake that cannot be answered: its reason goes into the warning.
struct BadHandshake {
    std::string reason;
};
struct PeerReset {};

py::object stream_handler() { return py::module_::import("socketserver").attr("StreamRequestHandler"); }

bool flag(py::handle self, const char *name) { return py::bool_(self.attr(name)); }

// The end of a connection that the server's own shutdown brought about is not news.
bool ended_by_server(py::handle self) {
    return !flag(self, "keep_alive") || py::bool_(py::getattr(self.attr("server"), "_stopping", py::bool_(false)));
}

// The whole handshake has one deadline: each read waits at most for what is left of it.
struct HandshakeClock {
    py::object connection;
    double deadline;
    void before_read() const {
        double left = deadline - monotonic();
        if (left <= 0) throw BadHandshake{"it was not done within the time allowed"};
        connection.attr("settimeout")(left);
    }
};

// One line of the request, decoded; `budget` is what is left of the handshake bound.
// An empty result is the end of the stream.
std::optional<std::string> read_request_line(py::handle rfile, size_t &budget, const HandshakeClock &clock) {
    clock.before_read();
    py::bytes raw;
    try {
        raw = rfile.attr("readline")(budget + 1);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TimeoutError)) throw BadHandshake{"it was not done within the time allowed"};
        throw;
    }
    std::string line = raw;
    if (line.size() > budget)
        throw BadHandshake{"the request is larger than " + std::to_string(MAX_HANDSHAKE_BYTES) + " bytes"};
    budget -= line.size();
    if (line.empty()) return std::nullopt;
    if (!decode_utf8(line.data(), line.size())) throw BadHandshake{"a line of the request is not valid UTF-8"};
    return std::string(trim(line));
}

// The request line and the headers; none when the stream ended before a request line.
std::optional<py::dict> read_headers(py::handle self) {
    py::object rfile = self.attr("rfile");
    size_t budget = MAX_HANDSHAKE_BYTES;
    double allowed = py::float_(self.attr("server").attr("handshake_timeout"));
    HandshakeClock clock{self.attr("connection"), monotonic() + allowed};
    std::optional<std::string> request = read_request_line(rfile, budget, clock);
    if (!request) return std::nullopt;
    if (!is_get_request(*request)) throw BadHandshake{"the request is not a GET request"};
    py::dict headers;
    size_t count = 0;
    while (true) {
        std::optional<std::string> line = read_request_line(rfile, budget, clock);
        if (!line || line->empty()) break;
        if (++count > MAX_HEADER_LINES)
            throw BadHandshake{"the request has more than " + std::to_string(MAX_HEADER_LINES) + " header lines"};
        std::optional<HeaderLine> header = split_header_line(*line);
        if (!header) throw BadHandshake{"a header line has no ':'"};
        headers[py::str(header->name)] = py::str(header->value);
    }
    return headers;
}

void end_connection(py::handle self) { self.attr("keep_alive") = false; }

// Answers a peer's fault with a CLOSE frame; the peer may already be gone.
void close_with(py::handle self, int status) {
    try {
        send_frame(self, py::bytes(close_frame(status, "")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void handshake(py::object self) {
    std::optional<py::dict> headers;
    try {
        headers = read_headers(self);
    } catch (BadHandshake &bad) {
        log_at(diag::LEVEL_WARNING, "Refused a websocket handshake: " + bad.reason + ".");
        return end_connection(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!ended_by_server(self)) log_at(diag::LEVEL_INFO, "Client closed connection.");
        return end_connection(self);
    }
    if (!headers) {
        if (!ended_by_server(self)) log_at(diag::LEVEL_INFO, "Client closed connection before the handshake.");
        return end_connection(self);
    }
    py::object upgrade = headers->attr("get")("upgrade");
    if (upgrade.is_none() || lower(std::string(py::str(upgrade))) != "websocket") return end_connection(self);
    auto header = [&](const char *name) -> std::optional<std::string> {
        py::object value = headers->attr("get")(name);
        if (value.is_none()) return std::nullopt;
        return std::string(py::str(value));
    };
    std::string bound = py::str(self.attr("server").attr("server_address")[py::int_(0)]);
    bool host_ok = host_allowed(header("host"), bound);
    if (!host_ok || !origin_allowed(header("origin"), header("host"))) {
        log_at(diag::LEVEL_WARNING, host_ok ? "Refused a websocket handshake: the page's origin is not on this machine."
                                            : "Refused a websocket handshake: the Host header does not name this server.");
        try {
            send_frame(self, py::bytes(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        return end_connection(self);
    }
    py::object key = headers->attr("get")("sec-websocket-key");
    if (key.is_none()) {
        log_at(diag::LEVEL_WARNING, "Client tried to connect but was missing a key");
        return end_connection(self);
    }
    py::str response = self.attr("make_handshake_response")(key);
    try {
        send_frame(self, response.attr("encode")("utf-8"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!ended_by_server(self)) log_at(diag::LEVEL_INFO, "Client closed connection.");
        return end_connection(self);
    }
    // An open page is idle for as long as it likes.
    self.attr("connection").attr("settimeout")(py::none());
    self.attr("handshake_done") = true;
    self.attr("valid_client") = true;
    self.attr("server").attr("_new_client_")(self);
}

void read_next_message(py::object self) {
    MessageReader &reader = self.attr("_reader").cast<MessageReader &>();
    py::object read_bytes = self.attr("read_bytes");
    ReadFn read = [&read_bytes](size_t n) -> std::string {
        try {
            return py::bytes(read_bytes(n));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ConnectionResetError)) throw PeerReset{};
            if (e.matches(PyExc_OSError)) return {};  // taken as the end of the stream
            throw;
        }
    };
    Incoming in;
    try {
        in = reader.next(read);
    } catch (PeerReset &) {
        if (!ended_by_server(self)) log_at(diag::LEVEL_INFO, "Client closed connection.");
        return end_connection(self);
    }
    auto fault = [&](int level, const std::string &text) {
        if (!ended_by_server(self)) log_at(level, text);
        end_connection(self);
    };
    switch (in.kind) {
        case Incoming::Fragment:
            return;
        case Incoming::Close:
            log_at(diag::LEVEL_INFO, "Client asked to close connection.");
            close_with(self, CLOSE_STATUS_NORMAL);
            return end_connection(self);
        case Incoming::End:
        case Incoming::Unmasked:
            return fault(diag::LEVEL_WARNING, "Client must always be masked.");
        case Incoming::Truncated:
            return fault(diag::LEVEL_WARNING, "Client closed connection in the middle of a frame.");
        case Incoming::UnknownOpcode: {
            char text[40];
            std::snprintf(text, sizeof text, "Unknown opcode %#x.", in.opcode);
            return fault(diag::LEVEL_WARNING, text);
        }
        case Incoming::Binary:
            log_at(diag::LEVEL_WARNING, "Binary frames are not supported.");
            return;
        case Incoming::StrayContinuation:
            log_at(diag::LEVEL_WARNING, "Continuation frame without a message to continue.");
            return;
        case Incoming::Interleaved:
            fault(diag::LEVEL_WARNING, "Client started a message before it finished the previous one.");
            return close_with(self, CLOSE_PROTOCOL_ERROR);
        case Incoming::TooBig:
            fault(diag::LEVEL_WARNING,
                  "Client sent a message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes.");
            return close_with(self, CLOSE_MESSAGE_TOO_BIG);
        case Incoming::Text:
        case Incoming::Ping:
        case Incoming::Pong:
            break;
    }
    std::optional<py::str> text = decode_utf8(in.payload.data(), in.payload.size());
    if (!text) {
        fault(diag::LEVEL_WARNING, "Client sent text that is not valid UTF-8.");
        return close_with(self, CLOSE_INVALID_DATA);
    }
    const char *entry = in.kind == Incoming::Text   ? "_message_received_"
                        : in.kind == Incoming::Ping ? "_ping_received_"
                                                    : "_pong_received_";
    self.attr("server").attr(entry)(self, *text);
}

py::object send_text(py::object self, py::object message, int opcode) {
    std::optional<py::bytes> frame = text_frame(message, opcode);
    if (!frame) return py::bool_(false);
    send_frame(self, *frame);
    return py::none();
}

// The handler's whole life: TLS wrap, then setup, handle and finish (the base
// constructor), then the streams are closed on this thread, the one that reads them.
void construct(py::object self, py::object sock, py::object addr, py::object server) {
    self.attr("server") = server;
    py::object key = server.attr("key"), cert = server.attr("cert");
    bool wrapped = false;
    if (py::bool_(key) && py::bool_(cert)) {
        try {
            py::module_ ssl = py::module_::import("ssl");
            py::object context = ssl.attr("SSLContext")(ssl.attr("PROTOCOL_TLS_SERVER"));
            context.attr("load_cert_chain")(py::arg("certfile") = cert, py::arg("keyfile") = key);
            sock.attr("settimeout")(server.attr("handshake_timeout"));
            sock = context.attr("wrap_socket")(sock, py::arg("server_side") = true);
            wrapped = true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_at(diag::LEVEL_WARNING, "SSL not available (are the paths " +
                                            std::string(py::str(diag::alias_path(key))) + " and " +
                                            std::string(py::str(diag::alias_path(cert))) +
                                            " correct for the key and cert?)");
            return;
        }
        server.attr("_track_connection")(sock);
    }
    auto close_streams = [&] {
        for (const char *name : {"rfile", "wfile"}) {
            py::object stream = py::getattr(self, name, py::none());
            if (stream.is_none()) continue;
            try {
                stream.attr("close")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        if (wrapped) shut_socket(sock, true);
    };
    try {
        stream_handler().attr("__init__")(self, sock, addr, server);
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the interpreter: touch nothing
    } catch (...) {
        close_streams();
        throw;
    }
    close_streams();
}

}  // namespace

void define_handler(py::module_ &m) {
    bind_class<MessageReader>(m, "_MessageReader", [](auto &cls) { cls.def(py::init<>()); });

    PyClass(m, "WebSocketHandler")
        .base(stream_handler())
        .attr("disable_nagle_algorithm", py::bool_(true))
        .def("__init__", &construct, py::arg("socket"), py::arg("addr"), py::arg("server"))
        .def("setup", [](py::object self) {
            stream_handler().attr("setup")(self);
            self.attr("keep_alive") = true;
            self.attr("handshake_done") = false;
            self.attr("valid_client") = false;
            self.attr("_send_lock") = py::module_::import("threading").attr("Lock")();
            self.attr("_reader") = this_module().attr("_MessageReader")();
        })
        .def("handle", [](py::object self) {
            while (flag(self, "keep_alive")) {
                if (!flag(self, "handshake_done"))
                    self.attr("handshake")();
                else if (flag(self, "valid_client"))
                    self.attr("read_next_message")();
                else
                    break;
            }
        })
        .def("read_bytes", [](py::object self, py::object num) { return self.attr("rfile").attr("read")(num); },
             py::arg("num"))
        .def("read_next_message", &read_next_message)
        .def("send_message", [](py::object self, py::object message) { send_text(self, message, OPCODE_TEXT); },
             py::arg("message"))
        .def("send_pong", [](py::object self, py::object message) { send_text(self, message, OPCODE_PONG); },
             py::arg("message"))
        .def("send_close", [](py::object self, int status, py::object reason) {
                 std::string text = py::isinstance<py::str>(reason) ? std::string(py::str(reason))
                                                                    : std::string(py::bytes(reason));
                 send_frame(self, py::bytes(close_frame(status, text)));
             },
             py::arg("status") = CLOSE_STATUS_NORMAL, py::arg("reason") = py::bytes(""))
        .def("send_text", &send_text, py::arg("message"), py::arg("opcode") = OPCODE_TEXT)
        .def("read_http_headers", [](py::object self) -> py::object {
            try {
                std::optional<py::dict> headers = read_headers(self);
                if (!headers) throw py::value_error("The connection ended before the request line.");
                return *headers;
            } catch (BadHandshake &bad) {
                throw py::value_error("Bad websocket handshake: " + bad.reason + ".");
            }
        })
        .def("handshake", &handshake)
        .def_classmethod("make_handshake_response", [](py::object, std::string key) {
            return handshake_response(key);
        }, py::arg("cls"), py::arg("key"))
        .def_classmethod("calculate_response_key", [](py::object, std::string key) { return accept_key(key); },
                         py::arg("cls"), py::arg("key"))
        .def("finish", [](py::object self) { self.attr("server").attr("_client_left_")(self); })
        .build();
}

}  // namespace trellic::websocket
