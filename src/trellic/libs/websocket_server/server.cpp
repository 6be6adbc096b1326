// The websocket server, third part: the public operations (`API`) and
// `WebsocketServer`, a threading TCP server of the standard `socketserver` with its
// registry of clients, its serving thread and its two ways of shutting down.
//
// Threads: the serving loop runs on a `WebsocketServerThread` (or the caller's
// thread); every accepted connection gets its own daemon `threading.Thread` whose
// target is `process_request_thread`. The registry is a Python list changed only
// while the GIL is held; walks take a copy first, so a client arriving or leaving
// meanwhile breaks no walk. Every connection's socket is kept by its thread in
// `_connections` until the thread ends, so a shutdown can wake and join them all,
// handshakes in progress included.
#include <cxxabi.h>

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

namespace {

// How often the serving loop looks for a shutdown request (seconds).
constexpr double POLL_INTERVAL = 0.2;
// How long a shutdown waits for the connection threads and the serving thread.
constexpr double JOIN_TIMEOUT = 3.0;

py::module_ socketserver() { return py::module_::import("socketserver"); }
// Returns the same Thread object on each call from one thread, so the result can be compared by
// identity and can serve as a key of `_connections`.
py::object current_thread() { return py::module_::import("threading").attr("current_thread")(); }

// Names a client in log lines from its registry record: the client with id 3 reads "3 at "
// followed by its address.
std::string client_text(py::handle client) {
    return std::to_string(py::int_(client["id"]).cast<long long>()) + " at " + address_text(client["address"]);
}

// Runs `body`; an ordinary error is logged with its traceback after `what` and
// then dropped, anything else goes on.
template <typename F>
void logging_errors(const std::string &what, F &&body) {
    try {
        body();
    } catch (...) {
        // The bare `throw` below passes on the original exception, not a copy of it. `handling`
        // has to stay in scope over the log call, which asks for the traceback.
        py::object exc = diag::current_exception_value();
        if (!diag::is_ordinary_exception(exc)) throw;
        diag::HandlingException handling(exc);
        log_at(diag::LEVEL_ERROR, what + ": " + std::string(py::str(exc)), true);
    }
}

// The socket is bound and listening once the base initialiser returns, but nothing is accepted
// before run_forever, so the fields set after it are in place before the first connection is
// processed.
void init(py::object self, py::object host, py::object port, py::object loglevel, py::object key, py::object cert) {
    // The logger belongs to the module, not to the server: the level given to the server made last
    // applies to all of them.
    this_module().attr("logger").attr("setLevel")(loglevel);
    socketserver().attr("TCPServer").attr("__init__")(self, py::make_tuple(host, port),
                                                      this_module().attr("WebSocketHandler"));
    self.attr("host") = host;
    // The port is read back from the socket, because port 0 lets the system choose a free one;
    // `port` then holds the number that clients must use.
    self.attr("port") = self.attr("socket").attr("getsockname")()[py::int_(1)];
    self.attr("key") = key;
    self.attr("cert") = cert;
    self.attr("clients") = py::list();
    self.attr("id_counter") = 0;
    self.attr("thread") = py::none();
    self.attr("_connections") = py::dict();  // thread -> its connection's socket
    // run_forever moves "idle" to "running" and serve moves that to "stopped". The one way back to
    // "idle" is a serving thread that failed to start, so a server that has served can't be run
    // again.
    self.attr("_loop") = "idle";               // "idle", "running", "stopped"
    self.attr("_stopping") = false;
}

// Runs the accept loop until a shutdown request or an error ends it. Either way the state becomes
// "stopped", so that a later stop_loop doesn't ask a finished loop to stop.
void serve(py::object self) {
    try {
        // The interval bounds how long stop_loop blocks: the loop notices a request within about
        // 0.2 seconds, or after the connection it is just handing over.
        self.attr("serve_forever")(py::arg("poll_interval") = POLL_INTERVAL);
    } catch (abi::__forced_unwind &) {
        // This clause has to stand before the catch-all, which would take the forced unwind as
        // well; an unwind that is caught and not rethrown aborts the process.
        throw;  // a thread ended by the interpreter: touch nothing
    } catch (...) {
        self.attr("_loop") = "stopped";
        throw;
    }
    self.attr("_loop") = "stopped";
}

// Starts a server that is still "idle", on a thread of its own or on the caller's. In threaded
// mode it returns once the thread has started, and errors of the loop itself arise on that thread
// and don't reach the handler at the end of this function.
void run_forever(py::object self, bool threaded) {
    std::string state = py::str(self.attr("_loop"));
    if (state != "idle")
        raise_error(PyExc_RuntimeError, state == "running" ? "The websocket server is already serving."
                                                    : "The websocket server has stopped.");
    std::string class_name = py::str(py::type::handle_of(self).attr("__name__"));
    // Registered before the loop starts, so that the exit hook can find the server. The set holds
    // weak references and doesn't keep a discarded server alive.
    this_module().attr("_live_servers").attr("add")(self);
    try {
        log_at(diag::LEVEL_INFO,
               "Listening on port " + std::to_string(self.attr("port").cast<long long>()) + " for clients..");
        if (threaded) {
            // The lambda holds a reference to the server, so the server outlives its caller's last
            // reference for as long as the thread has its target.
            py::object target = py::cpp_function([self] { serve(self); }, py::name("serve_forever"));
            py::object thread = this_module().attr("WebsocketServerThread")(
                py::arg("target") = target, py::arg("daemon") = true, py::arg("logger") = this_module().attr("logger"));
            self.attr("thread") = thread;
            log_at(diag::LEVEL_INFO,
                   "Starting " + class_name + " on thread " + std::string(py::str(thread.attr("name"))) + ".");
            // Set before the start: a loop that ended at once would otherwise have its "stopped"
            // overwritten by a late "running". A shutdown that arrives before the loop's first
            // turn still works, since serve_forever finds the request already made and leaves.
            self.attr("_loop") = "running";
            try {
                thread.attr("start")();
            } catch (abi::__forced_unwind &) {
                throw;  // a thread ended by the interpreter: touch nothing
            } catch (...) {
                // No loop ever ran, so the state goes back. Left at "running", it would make
                // stop_loop wait for an end that never comes.
                self.attr("_loop") = "idle";
                throw;
            }
        } else {
            // Recorded so that stop_loop can recognise a call from this very thread, which is busy
            // in the loop.
            self.attr("thread") = current_thread();
            log_at(diag::LEVEL_INFO, "Starting " + class_name + " on main thread.");
            self.attr("_loop") = "running";
            serve(self);
        }
    } catch (...) {
        // Ctrl+C counts as a normal end: the listening socket is closed and the call returns. An
        // ordinary error is logged and still reaches the caller; anything else passes on without a
        // log line.
        py::object exc = diag::current_exception_value();
        if (py::isinstance(exc, py::handle(PyExc_KeyboardInterrupt))) {
            self.attr("server_close")();
            log_at(diag::LEVEL_INFO, "Server terminated.");
            return;
        }
        if (diag::is_ordinary_exception(exc)) {
            diag::HandlingException handling(exc);
            log_at(diag::LEVEL_ERROR, py::str(exc), true);
        }
        throw;
    }
}

// Finds a client's record by the identity of its handler, walking a copy of the registry. Gives
// None for a handler that isn't registered, so callers have to expect that.
py::object handler_to_client(py::object self, py::handle handler) {
    for (py::handle client : snapshot(self.attr("clients")))
        if (py::handle(client["handler"]).is(handler)) return py::reinterpret_borrow<py::object>(client);
    return py::none();
}

// Deletes from the live list, comparing by identity so that no equality code of the records or
// their handlers runs. Returning right after the deletion keeps the shifted indexes from
// mattering; a client that is already gone changes nothing.
void remove_client(py::object self, py::handle client) {
    py::list clients = self.attr("clients");
    for (size_t i = 0; i < clients.size(); ++i)
        if (py::handle(clients[i]).is(client)) {
            PySequence_DelItem(clients.ptr(), static_cast<Py_ssize_t>(i));
            return;
        }
}

// Gives the connection the next id (the first client gets 1, and ids aren't reused after a client
// leaves) and registers it before the callback, so the callback can already send to it, alone or
// with all the others.
void new_client(py::object self, py::object handler) {
    py::object id = py::object(self.attr("id_counter")) + py::int_(1);
    self.attr("id_counter") = id;
    py::dict client;
    client["id"] = id;
    client["handler"] = handler;
    client["address"] = handler.attr("client_address");
    self.attr("clients").attr("append")(client);
    self.attr("new_client")(client, self);
}

// The record is looked up first and removed last: the callback still sees the client in the
// registry, and the client leaves it even when the callback raises. For a handler that isn't
// registered the callback runs with None as the client.
void client_left(py::object self, py::object handler) {
    py::object client = handler_to_client(self, handler);
    try {
        self.attr("client_left")(client, self);
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the interpreter: touch nothing
    } catch (...) {
        if (!client.is_none()) remove_client(self, client);
        throw;
    }
    if (!client.is_none()) remove_client(self, client);
}

void multicast(py::object self, py::object msg) {
    // The message is encoded once and the same bytes go to each client. When text_frame gives no
    // frame, nobody is sent anything.
    std::optional<py::bytes> frame = text_frame(msg, OPCODE_TEXT);
    if (!frame) return;
    for (py::handle client : snapshot(self.attr("clients"))) {
        py::object handler = client["handler"];
        try {
            send_frame(handler, *frame);
        } catch (py::error_already_set &e) {
            // An OSError concerns this one client, and the walk goes on. Any other error goes to
            // the sender, and the clients after this one don't get the message.
            if (!e.matches(PyExc_OSError)) throw;
            log_at(diag::LEVEL_WARNING, "Couldn't send to client " + client_text(client) + ": " +
                                            std::string(py::str(e.value())));
            // The connection is broken: its thread ends and the client leaves.
            handler.attr("keep_alive") = false;
            shut_socket(handler.attr("connection"), false);
        }
    }
}

// Ends the registered clients one by one, from a copy, because a client may leave the registry
// meanwhile. `keep_alive` is cleared before the socket is shut, so that a woken handler finds it
// already false.
void terminate_client_handlers(py::object self) {
    for (py::handle client : snapshot(self.attr("clients"))) {
        py::object handler = client["handler"];
        handler.attr("keep_alive") = false;
        // An ordinary error raised while one client finishes is logged and dropped, so that its
        // socket and the remaining clients are still shut.
        logging_errors("Error while client " + client_text(client) + " left",
                       [&] { handler.attr("finish")(); });
        shut_socket(handler.attr("connection"), true);
    }
}

void stop_loop(py::object self) {
    // BaseServer.shutdown waits for an event that the loop sets as it ends. On a server that never
    // served, the wait would have no end, so any state but "running" returns here.
    if (std::string(py::str(self.attr("_loop"))) != "running") return;
    // The loop can't end while its own thread waits for it, so this would be a deadlock; an error
    // is raised instead. With an unthreaded server, the shutdown therefore has to come from
    // another thread, such as a connection's.
    if (py::object(self.attr("thread")).is(current_thread()))
        raise_error(PyExc_RuntimeError, "The websocket server can't wait for its serving loop on the loop's own thread.");
    socketserver().attr("BaseServer").attr("shutdown")(self);
}

// Waits for the connection threads and the serving thread, all together up to
// JOIN_TIMEOUT.
void join_threads(py::object self) {
    // The keys of `_connections` are the threads. The copy is needed because each thread removes
    // its own entry as it ends.
    py::list threads = snapshot(self.attr("_connections"));
    py::object thread = self.attr("thread");
    // The class check leaves out None (never started) and the caller's thread of an unthreaded
    // run, which isn't the server's to wait for.
    if (py::isinstance(thread, this_module().attr("WebsocketServerThread"))) threads.append(thread);
    py::object me = current_thread();
    // One deadline serves all the threads. If the first takes 2 seconds to end, the others share
    // the remaining 1; past the deadline the time-out is 0, and join merely looks and returns.
    double deadline = monotonic() + JOIN_TIMEOUT;
    size_t left = 0;
    for (py::handle t : threads) {
        // A shutdown called from a callback runs on a connection's thread, and Python raises an
        // error when a thread joins itself.
        if (t.is(me)) continue;
        t.attr("join")(std::max(0.0, deadline - monotonic()));
        // join returns None whether or not it timed out, so the thread has to be asked whether it
        // still runs.
        if (py::bool_(t.attr("is_alive")())) ++left;
    }
    if (left)
        log_at(diag::LEVEL_WARNING,
               std::to_string(left) + " websocket server threads were still running after the shutdown.");
}

// The order matters. Once the loop has stopped, no connection is added and none is caught between
// being recorded and having its thread started; the sockets are then shut to wake the threads, and
// the join comes last, because a thread still blocked on its socket would use up the whole
// time-out.
void shutdown_abruptly(py::object self) {
    self.attr("_stopping") = true;
    stop_loop(self);
    terminate_client_handlers(self);
    // Connections that never became clients (handshakes, TLS wraps) are woken too;
    // their own threads close them.
    for (py::handle sock : snapshot(self.attr("_connections").attr("values")())) shut_socket(sock, false);
    self.attr("server_close")();
    join_threads(self);
}

// The trial frame is built just for its checks and dropped. Two of a CLOSE payload's 125 bytes
// hold the status, which leaves 123 for the reason, counted in UTF-8: 61 two-byte letters (122
// bytes) pass, 62 (124 bytes) are refused.
void shutdown_gracefully(py::object self, int status, py::object reason) {
    // A bad status or reason fails before any client is sent anything.
    close_frame(status, py::isinstance<py::str>(reason) ? std::string(py::str(reason)) : std::string(py::bytes(reason)));
    for (py::handle client : snapshot(self.attr("clients"))) {
        try {
            client["handler"].attr("send_close")(status, reason);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            log_at(diag::LEVEL_WARNING, "Couldn't send CLOSE to client " + client_text(client) + ": " +
                                            std::string(py::str(e.value())));
        }
    }
    // Follows at once, without waiting for the clients to answer the CLOSE.
    shutdown_abruptly(self);
}

// At interpreter exit, before finalisation: a serving or connection thread woken
// later would be ended by the interpreter in the middle of the tool's code.
void shutdown_live_servers() {
    // The copy holds strong references, so no server can vanish from the weak set during the walk.
    // Each shutdown is guarded by itself: an ordinary error in one server doesn't keep the next
    // from being shut down.
    for (py::handle server : snapshot(this_module().attr("_live_servers"))) {
        if (std::string(py::str(server.attr("_loop"))) != "running") continue;
        logging_errors("Error while shutting down the websocket server at exit",
                       [&] { server.attr("_shutdown_abruptly")(); });
    }
}

// Runs on the serving loop's thread and takes the place of the mixin's method, so that each
// connection is recorded with its socket and their number is limited.
void process_request(py::object self, py::object request, py::object client_address) {
    py::dict open = self.attr("_connections");
    // The count is taken before this connection is added: with a limit of 256, the 256th is
    // accepted while 255 are open and the next one is refused. The limit is read through `self`,
    // so a subclass or an instance can set its own.
    if (static_cast<long long>(py::len(open)) >= py::int_(self.attr("max_connections")).cast<long long>()) {
        log_at(diag::LEVEL_WARNING, "Refused a connection from " + address_text(client_address) + ": " +
                                        std::to_string(py::len(open)) + " connections are open already.");
        self.attr("shutdown_request")(request);
        return;
    }
    py::object thread = py::module_::import("threading").attr("Thread")(
        py::arg("target") = self.attr("process_request_thread"), py::arg("args") = py::make_tuple(request, client_address),
        py::arg("name") = "websocket client " + address_text(client_address));
    thread.attr("daemon") = self.attr("daemon_threads");
    py::dict connections = self.attr("_connections");
    // Recorded before the start, because the thread removes its own entry when it ends. A thread
    // that finished first would leave behind an entry that nobody removes and that counts against
    // the limit.
    connections[thread] = request;
    try {
        thread.attr("start")();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the interpreter: touch nothing
    } catch (...) {
        // A thread that didn't start never removes its entry, so it is removed here. The socket is
        // left to the serving loop, which closes a request whose processing raised an ordinary
        // error.
        connections.attr("pop")(thread, py::none());
        throw;
    }
}

// The body of a connection's thread: handles the connection, then closes its socket and takes it
// out of `_connections`. An ordinary error ends here in handle_error; any other goes on after the
// same winding up.
void process_request_thread(py::object self, py::object request, py::object client_address) {
    auto wind_up = [&] {
        // The socket is closed before the entry goes, so a shutdown still finds and joins a thread
        // that is busy closing.
        self.attr("shutdown_request")(request);
        // `py::dict` around an existing dict refers to that same dict, so the pop changes the
        // server's own record. The default makes an absent entry harmless.
        py::dict(self.attr("_connections")).attr("pop")(current_thread(), py::none());
    };
    try {
        self.attr("finish_request")(request, client_address);
    } catch (...) {
        py::object exc = diag::current_exception_value();
        if (!diag::is_ordinary_exception(exc)) {
            wind_up();
            throw;
        }
        // Has to enclose the call of handle_error, which logs the error with its traceback.
        diag::HandlingException handling(exc);
        self.attr("handle_error")(request, client_address);
    }
    wind_up();
}

}  // namespace

void define_server(py::module_ &m) {
    py::object none = py::none();
    // Accepts any arguments, because as a class's method it is also passed the server itself. A
    // function stored on the instance by the setters isn't bound and gets just the arguments of
    // the call: the client, the server and, for a message, its text.
    auto callback = [](py::object, py::args) {};
    py::object API =
        PyClass(m, "API")
            .def("run_forever", [](py::object self, py::object threaded) { self.attr("_run_forever")(threaded); },
                 py::arg("threaded") = false)
            .def("set_fn_new_client", [](py::object self, py::object fn) { self.attr("new_client") = fn; },
                 py::arg("fn"))
            .def("set_fn_client_left", [](py::object self, py::object fn) { self.attr("client_left") = fn; },
                 py::arg("fn"))
            .def("set_fn_message_received",
                 [](py::object self, py::object fn) { self.attr("message_received") = fn; }, py::arg("fn"))
            .def("send_message", [](py::object self, py::object client, py::object msg) {
                // API forwards to underscored methods that it doesn't define itself, so it works
                // as a base of a class that supplies them, as WebsocketServer does.
                self.attr("_unicast")(client, msg);
            }, py::arg("client"), py::arg("msg"))
            .def("send_message_to_all", [](py::object self, py::object msg) { self.attr("_multicast")(msg); },
                 py::arg("msg"))
            .def("shutdown_gracefully", [](py::object self, py::object status, py::object reason) {
                self.attr("_shutdown_gracefully")(status, reason);
            }, py::arg("status") = CLOSE_STATUS_NORMAL, py::arg("reason") = py::bytes(""))
            .def("shutdown_abruptly", [](py::object self) { self.attr("_shutdown_abruptly")(); })
            .def("new_client", callback)
            .def("client_left", callback)
            .def("message_received", callback)
            .build();

    py::module_ ss = socketserver();
    // The mixin stands before TCPServer so that its versions of shared methods win; those defined
    // here win over both. The class attributes are defaults that a subclass can replace.
    PyClass(m, "WebsocketServer")
        .base(ss.attr("ThreadingMixIn"))
        .base(ss.attr("TCPServer"))
        .base(API)
        .attr("allow_reuse_address", py::bool_(true))
        .attr("daemon_threads", py::bool_(true))
        // The connection threads are joined by the shutdowns, with a time-out.
        .attr("block_on_close", py::bool_(false))
        // Room for a browser that opens many pages at once.
        .attr("request_queue_size", py::int_(128))
        .attr("handshake_timeout", py::float_(HANDSHAKE_TIMEOUT_SECONDS))
        .attr("max_connections", py::int_(MAX_CONNECTIONS))
        .def("__init__", &init, py::arg("host") = "127.0.0.1", py::arg("port") = 0,
             py::arg("loglevel") = py::module_::import("logging").attr("WARNING"), py::arg("key") = none,
             py::arg("cert") = none)
        .def("_run_forever", &run_forever, py::arg("threaded"))
        .def("_new_client_", &new_client, py::arg("handler"))
        .def("_client_left_", &client_left, py::arg("handler"))
        .def("_message_received_", [](py::object self, py::object handler, py::object msg) {
            // Looked up for each message, so a callback set while the server runs takes effect
            // from the next one.
            py::object fn = self.attr("message_received");
            fn(handler_to_client(self, handler), self, msg);
        }, py::arg("handler"), py::arg("msg"))
        .def("_ping_received_", [](py::object, py::object handler, py::object msg) {
            try {
                handler.attr("send_pong")(msg);
            } catch (py::error_already_set &e) {
                // The client is gone; its connection ends as for any other reset.
                if (!e.matches(PyExc_OSError)) throw;
                handler.attr("keep_alive") = false;
                log_at(diag::LEVEL_INFO, "Client closed connection.");
            }
        }, py::arg("handler"), py::arg("msg"))
        .def("_pong_received_", [](py::object, py::object, py::object) {}, py::arg("handler"), py::arg("msg"))
        .def("handler_to_client", [](py::object self, py::object handler) { return handler_to_client(self, handler); },
             py::arg("handler"))
        .def("_unicast", [](py::object, py::object receiver_client, py::object msg) {
            // Unlike in a multicast, a failed send isn't handled here: the error goes to the
            // caller.
            receiver_client["handler"].attr("send_message")(msg);
        }, py::arg("receiver_client"), py::arg("msg"))
        .def("_multicast", &multicast, py::arg("msg"))
        .def("_terminate_client_handlers", &terminate_client_handlers)
        .def("_shutdown_gracefully", &shutdown_gracefully, py::arg("status") = CLOSE_STATUS_NORMAL,
             py::arg("reason") = py::bytes(""))
        .def("_shutdown_abruptly", &shutdown_abruptly)
        .def("process_request", &process_request, py::arg("request"), py::arg("client_address"))
        .def("process_request_thread", &process_request_thread, py::arg("request"), py::arg("client_address"))
        .def("handle_error", [](py::object, py::object, py::object client_address) {
            // Replaces the standard method, which prints to stderr, with an entry in the module's
            // log.
            log_at(diag::LEVEL_ERROR, "Error in the connection with " + address_text(client_address) + ".", true);
        }, py::arg("request"), py::arg("client_address"))
        .def("_track_connection", [](py::object self, py::object sock) {
            // Replaces the socket kept for the calling thread, for instance once a TLS wrap has
            // taken over the accepted one, so that a shutdown wakes the socket in use. It has to
            // be called on the connection's own thread, since the thread is the key.
            py::dict(self.attr("_connections"))[current_thread()] = sock;
        }, py::arg("sock"))
        .build();

    // When the module's body runs again on the same module, the set with its live servers is kept
    // and the exit hook isn't registered a second time.
    if (!has_attr(m, "_live_servers")) {
        m.attr("_live_servers") = py::module_::import("weakref").attr("WeakSet")();
        py::module_::import("atexit").attr("register")(
            py::cpp_function(&shutdown_live_servers, py::name("_shutdown_live_servers")));
    }

    // Each name listed has to exist on the module, including those not defined here, or a star
    // import fails with AttributeError.
    py::list all;
    for (const char *name : {"WebsocketServer", "API", "WebSocketHandler", "ThreadWithLoggedException",
                             "WebsocketServerThread", "encode_to_UTF8", "try_decode_UTF8", "logger"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::websocket
