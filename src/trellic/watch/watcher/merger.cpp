// The file event queue: raw events are queued as they arrive, and a short-lived
// worker thread hands on at most one event per path after the merge period.
//
// This module (`watch.watcher`) also holds the watcher's records; the watcher
// itself is the second part of the module (watcher.cpp).
#include <chrono>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/objects/modules.h"
#include "trellic/watch/watcher/support.h"
#include "trellic/utils/code.h"
#include "trellic/utils/utils.h"
#include "trellic/watch/watcher/index.h"

namespace trellic::watch {

namespace {

bool is_instance(py::handle obj, const char *event_class_name) {
    return py::isinstance(obj, event_class(event_class_name));
}

py::dict event_log_data(py::object event) {
    py::dict data;
    data["event_type"] = event.attr("event_type");
    data["src_path"] = py::str(shown_path(event.attr("src_path")));
    return data;
}

// The module key registered for a path (a cache entry of the parsed file), or None.
py::object registered_source(py::object self, py::handle path) {
    py::object keys = self.attr("source_registry").attr("keys");
    return keys.attr("get")(utils::absolute_path(path));
}

void emit(py::object self, const char *event_class_name, py::handle path, bool is_source) {
    self.attr("callbacks").attr("on_event")(event_class(event_class_name)(path), is_source);
}

py::object monotonic_now() { return py::module_::import("time").attr("monotonic")(); }

void enqueue(py::object self, py::object event) {
    HeldLock held(self.attr("lock"));
    // The first event of a batch starts its merge period, from the moment the
    // observer handed it over: what the watcher's filter, the worker's start (and
    // the log line) cost comes out of the period, not on top of it.
    if (self.attr("worker").is_none()) {
        std::optional<double> arrived = EventArrival::current();
        py::setattr(self, "_batch_start", arrived ? py::object(py::float_(*arrived)) : monotonic_now());
    }
    std::string name = py::str(py::type::of(event).attr("__name__"));
    diagnostics::log_info("Enqueuing \"" + name + "\" event", event_log_data(event));
    self.attr("pending_events").attr("insert")(0, event);
    self.attr("start_worker")();
}

void start_worker(py::object self) {
    if (!self.attr("worker").is_none()) return;
    py::object thread = py::module_::import("threading").attr("Thread")(py::arg("target") = self.attr("process"));
    self.attr("worker") = thread;
    thread.attr("daemon") = true;
    thread.attr("start")();
}

bool merge_created(py::object self, py::list group) {
    py::object created = py::none();
    for (py::handle event : group)
        if (is_instance(event, "FileCreatedEvent")) {
            created = py::reinterpret_borrow<py::object>(event);
            break;
        }
    if (created.is_none()) return false;
    py::object path = created.attr("src_path");
    if (!truthy(make_path(path).attr("exists")())) return false;
    // An editor that saves by writing a new file over a loaded source makes it
    // look created; it is a modification of that source.
    if (!registered_source(self, path).is_none()) return false;
    bool is_source = py::str(make_path(path).attr("suffix")).equal(py::str(".py"));
    emit(self, "FileCreatedEvent", path, is_source);
    return true;
}

bool merge_deleted(py::object self, py::list group) {
    py::object path = group[0].attr("src_path");
    bool is_source = !registered_source(self, path).is_none();
    if (truthy(make_path(path).attr("exists")())) return false;
    emit(self, "FileDeletedEvent", path, is_source);
    return true;
}

bool merge_modified(py::object self, py::list group) {
    py::object path = group[0].attr("src_path");
    py::object source = registered_source(self, path);
    if (!source.is_none()) {
        if (!truthy(source.attr("is_outdated"))) return false;
        emit(self, "FileModifiedEvent", path, true);
        return true;
    }
    py::object file = make_path(path);
    if (truthy(file.attr("is_dir")())) return false;  // never read a directory
    py::str key(utils::absolute_path(file));
    py::object text = file.attr("read_text")(py::arg("encoding") = "utf-8").attr("strip")();
    py::object remembered = self.attr("remembered_texts");
    if (text.equal(remembered[key])) return false;
    remembered[key] = text;
    emit(self, "FileModifiedEvent", path, false);
    return true;
}

// The pending events by path: groups ordered by each path's newest event,
// events newest first. Directory events are left out: only files are handed on.
py::list group_by_path(py::list pending) {
    py::dict groups;
    for (py::handle event : pending) {
        if (truthy(event.attr("is_directory"))) continue;
        py::object path = event.attr("src_path");
        if (!groups.contains(path)) groups[path] = py::list();
        groups[path].cast<py::list>().append(event);
    }
    py::list ordered;
    for (auto item : groups) ordered.append(item.second);
    return ordered;
}

void merge_group(py::object self, py::list group) {
    if (truthy(self.attr("merge_created")(group))) return;
    if (truthy(self.attr("merge_deleted")(group))) return;
    self.attr("merge_modified")(group);
}

void handle_batch(py::object self, py::list pending) {
    for (py::handle item : group_by_path(pending)) {
        py::list group = py::reinterpret_borrow<py::list>(item);
        try {
            merge_group(self, group);
        } catch (py::error_already_set &e) {
            // One path that fails (unreadable, not text, a failing handler) does
            // not keep the other paths of the batch from being handled. The
            // handlers' own guard has reported its errors already.
            py::object exc = diagnostics::exception_value(e);
            if (!diagnostics::is_ordinary_exception(exc)) throw;
            if (is_handled_error(exc)) continue;
            py::dict data = event_log_data(group[0]);
            data["error"] = py::type::of(exc).attr("__name__");
            diagnostics::HandlingException handling(exc);
            diagnostics::log_error("Could not handle the file event for " + shown_path(group[0].attr("src_path")) + ".",
                                   data, true);
        }
    }
}

// A batch (a reload above all) builds and drops trees of objects on a thread of
// its own, so its memory comes from an allocator arena of that thread, where
// the dropped trees leave free pages that the allocator keeps. Handing them back
// after each batch keeps a long series of reloads from growing the process.
void give_back_freed_memory() {
#ifdef __GLIBC__
    py::gil_scoped_release nogil;
    ::malloc_trim(0);
#endif
}

// What is left of the merge period of the batch that started at `_batch_start`
// (all of it for a worker started otherwise).
py::object remaining_merge_period(py::object self) {
    py::object period = py::type::of(self).attr("merge_period");
    py::object start = py::getattr(self, "_batch_start", py::none());
    double left = period.cast<double>();  // (a negative setting waits for nothing)
    if (!start.is_none()) left -= monotonic_now().cast<double>() - start.cast<double>();
    return py::float_(left > 0 ? left : 0.0);
}

// Ends the work done ahead of a batch when its merge period is over.
struct PeriodOver {};

// The files of the pending events that are loaded sources, by their models'
// paths, with their modules' names; and whether the events are all of one path.
struct PendingSources {
    std::vector<std::pair<py::object, std::string>> files;
    bool one_path = true;
};

PendingSources pending_sources(py::object self) {
    py::list pending;
    {
        HeldLock held(self.attr("lock"));
        pending = py::list(self.attr("pending_events"));
    }
    PendingSources out;
    auto &files = out.files;
    py::object first_path = py::none();
    for (py::handle event : pending) {
        py::object path = event.attr("src_path");
        if (first_path.is_none()) first_path = path;
        out.one_path = out.one_path && path.equal(first_path);
        if (truthy(event.attr("is_directory"))) continue;
        py::object key = registered_source(self, path);
        if (key.is_none()) continue;
        py::object file = py::str(key.attr("file"));
        bool seen = false;
        for (const auto &other : files) seen = seen || other.first.equal(file);
        if (!seen) files.emplace_back(file, py::str(key.attr("fullname")).cast<std::string>());
    }
    return out;
}

// While the merge period runs, the next reload's work that depends only on the
// new text of each loaded source of the batch (see `objects::prepare_reload`),
// after a fifth of the period (a save is written whole by then, as a rule). It
// stops when the period is over, and it changes nothing the user sees: an error
// (a file deleted, or half written and not parsing) only leaves the reload its
// whole work, and a second save in the period makes it useless, never wrong,
// since the reload reads the file again.
void prepare_batch(py::object self) {
    py::object sleep = py::module_::import("time").attr("sleep");
    double period = py::type::of(self).attr("merge_period").cast<double>();
    sleep(py::float_(std::max(0.0, std::min(period / 5, remaining_merge_period(self).cast<double>()))));
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(remaining_merge_period(self).cast<double>()));
    auto between = [end] {
        utils::let_other_threads_run();
        if (std::chrono::steady_clock::now() >= end) throw PeriodOver{};
    };
    try {
        PendingSources sources = pending_sources(self);
        // The model's first part only for a batch of one file's events: nothing
        // else may be handled (or deleted, or moved) before that file's reload.
        bool alone = sources.one_path;
        auto seconds_left = [end, alone] {
            return alone ? std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count() : 0.0;
        };
        for (const auto &[file, module_name] : sources.files) {
            between();
            objects::prepare_reload(file, module_name, between, seconds_left);
        }
    } catch (PeriodOver &) {
    } catch (py::error_already_set &e) {
        if (!diagnostics::is_ordinary_exception(diagnostics::exception_value(e))) throw;
    } catch (std::exception &) {
        // (A fault of the work ahead: the reload does it all again, and reports.)
    }
}

void process(py::object self) {
    ToolScope tool;
    prepare_batch(self);
    py::module_::import("time").attr("sleep")(remaining_merge_period(self));
    HeldLock held(self.attr("lock"));
    py::list pending = self.attr("pending_events");
    auto finish = [&] {
        pending.attr("clear")();
        self.attr("worker") = py::none();
        py::setattr(self, "_batch_start", py::none());
    };
    {
        ScopeExit cleanup([&] { finish(); });
        handle_batch(self, pending);
    }
    give_back_freed_memory();
}

void join(py::object self, py::object timeout) {
    py::object worker = self.attr("worker");
    if (worker.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    worker.attr("join")(timeout);
}

}  // namespace

py::dict make_event_log_data(py::object event) { return event_log_data(event); }

void define_merger(py::module_ &m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object field = dataclasses.attr("field");
    py::object Any = typing.attr("Any");
    py::object records = py::dict(py::arg("repr") = false);

    def_function(m, "event_log_data", &event_log_data, py::arg("event"));

    py::cpp_function now([] { return py::module_::import("time").attr("time")(); }, py::name("now"));
    trellic::PyClass(m, "EventRecord")
        .doc("A file event and the time it arrived.")
        .field("fs_event", Any)
        .field("arrival_time", builtins.attr("float"), field(py::arg("init") = false, py::arg("default_factory") = now))
        .dataclass(records);

    py::object merger_callbacks = trellic::PyClass(m, "EventMerger.Callbacks")
                                      .doc("What the event merger calls: `on_event(event, is_source)` per path.")
                                      .field("on_event", typing.attr("Callable"))
                                      .dataclass(records);

    py::object remembered_factory = py::module_::import("functools").attr("partial")(
        py::module_::import("collections").attr("defaultdict"), builtins.attr("str"));
    trellic::PyClass(m, "EventMerger")
            .doc("Queues file events and hands on at most one event per path after the merge period.")
            .field("callbacks", Any)
            .field("pending_events", typing.attr("List")[Any], field(py::arg("init") = false,
                                                                     py::arg("default_factory") = builtins.attr("list")))
            .field("worker", Any, field(py::arg("init") = false, py::arg("default") = py::none()))
            .field("source_registry", Any)
            .field("lock", Any, field(py::arg("init") = false,
                                      py::arg("default_factory") = py::module_::import("threading").attr("Lock")))
            .field("remembered_texts", typing.attr("Dict")[py::make_tuple(builtins.attr("str"), builtins.attr("str"))],
                   field(py::arg("init") = false, py::arg("default_factory") = remembered_factory))
            .attr("merge_period", trellic::import("environ").attr("env").attr("merge_events_period"))
            .attr("Callbacks", merger_callbacks)
            .def("__post_init__", [](py::object) {})
            .def("enqueue", &enqueue, py::arg("event"))
            .def("start_worker", &start_worker)
            .def("process", &process)
            .def("merge_created", &merge_created, py::arg("group"))
            .def("merge_deleted", &merge_deleted, py::arg("group"))
            .def("merge_modified", &merge_modified, py::arg("group"))
            .def("join", &join, py::arg("timeout") = py::none())
            .dataclass(py::dict(py::arg("repr") = false, py::arg("eq") = false));
}

}  // namespace trellic::watch
