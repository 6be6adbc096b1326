// The watcher: schedules the observer on the roots of the watched globs, lets
// through the events of watched and not ignored paths, and turns the merged
// events into calls of the core's callbacks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "trellic/build_config.h"
#include "trellic/libs/globmatch/globmatch.h"
#include "trellic/objects/base.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/watch/watcher/support.h"
#include "trellic/utils/utils.h"
#include "trellic/watch/watcher/index.h"
#include "trellic/watch/watcher.h"

namespace trellic::watch {

py::dict make_event_log_data(py::object event);  // merger.cpp

namespace {

const char *const kDefaultIgnoredGlobs[] = {
    "**/.*", ".**/*", "**/venv/*", "**/*~", "**/__pycache__", "**/kavesto_config.py",
};

py::module_ watcher_module() {
    static LoadedModule &module = immortal<LoadedModule>(full_name("watch.watcher"));
    return module.get();
}

std::string path_sep() {
    static LoadedModule &os_info = immortal<LoadedModule>(full_name("utils.os_info"));
    static PyObject *const sep = objects::interned("SEP");
    return py::str(objects::get_attr(os_info.get(), sep));
}

// A path's text in the file system's bytes (`os.fsencode(str(path))`).
std::string fs_text(py::handle path) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(py::str(path).ptr(), &raw)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

std::string strip_leading_slashes(std::string text) {
    size_t k = text.find_first_not_of('/');
    return k == std::string::npos ? std::string() : text.substr(k);
}

// "start", the separator, then the path's text without leading "/": paths and
// globs both get this plain first component, so neither begins at a root.
// Made as texts: a path's name that the file system's encoding cannot decode
// (a lone surrogate) has no UTF-8 form.
py::str match_string(py::handle path, const std::string &sep = path_sep()) {
    py::object stripped = py::str(path).attr("lstrip")("/");
    PyObject *made = PyUnicode_Concat(py::str("start" + sep).ptr(), stripped.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

py::object make_absolute(py::object self, py::object path) {
    if (truthy(path.attr("is_absolute")())) return path;
    py::list parts;
    parts.append(py::str(self.attr("core").attr("root")));
    py::object own_parts = path.attr("parts");
    for (py::handle part : own_parts) parts.append(part);
    return py::type::of(path)(*parts);
}

py::str to_match_pattern(py::object self, py::str glob) {
    py::object starred = glob.attr("replace")("*", "__star__");
    py::object path = make_absolute(self, make_path(starred));
    // Resolved in one lookup where no part of it is a link (the starred parts
    // are missing, as a rule).
    py::str absolute(path);
    std::string bytes = fs_text(absolute);
    bool own = false;
    if (utils::normal_absolute(bytes)) {
        py::gil_scoped_release nogil;
        own = utils::own_real_path(bytes);
    }
    py::str text = py::str(own ? py::object(absolute) : path.attr("resolve")()).attr("replace")("__star__", "*");
    return match_string(text);
}

py::list watched_roots(py::object self) {
    py::list roots;
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object config = self.attr("core").attr("config");
    py::object globs = config.attr("watched_paths");
    for (py::handle glob : globs) {
        py::list kept;
        kept.append(".");
        py::object parts = Path(glob).attr("parts");
        for (py::handle part : parts)
            if (!py::str(part).attr("__contains__")("*").cast<bool>()) kept.append(part);
        py::object root = Path(*kept);
        if (truthy(root.attr("is_file")())) root = root.attr("parent");
        roots.append(root.attr("absolute")().attr("resolve")());
    }
    return roots;
}

// Schedules the watcher on every root that is a directory. A root that names
// nothing (a glob for a folder not made yet) would make the observer fail to
// start, so it is left out with a warning.
void schedule_roots(py::object self, py::object observer, py::list roots) {
    py::list scheduled;
    for (py::handle root : roots) {
        if (!truthy(root.attr("is_dir")())) {
            py::dict data;
            data["path"] = py::str(shown_path(root));
            diagnostics::log_warning("Not watching " + shown_path(root) + ": no such directory.", data);
            continue;
        }
        observer.attr("schedule")(self, py::str(root), py::arg("recursive") = true);
        scheduled.append(root);
    }
    self.attr("scheduled_roots") = scheduled;
}

py::object new_observer(py::object observer_class) {
    py::object observer = observer_class();
    observer.attr("daemon") = true;
    return observer;
}

// The tool's own data folder under the project root (its caches), by the root's
// own form and by its resolved form (the observer reports resolved paths).
py::tuple tool_data_prefixes(py::object root) {
    py::object name = trellic::import("app_constants").attr("DATA_DIR_NAME");
    py::object absolute = make_path(root).attr("absolute")();
    py::list prefixes;
    for (py::object form : {absolute, py::object(absolute.attr("resolve")())})
        prefixes.append(py::str(form / name) + py::str(path_sep()));
    return py::tuple(prefixes);
}

bool in_tool_data(py::object self, py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    py::str text = py::reinterpret_borrow<py::str>(path);
    for (py::handle prefix : py::tuple(self.attr("tool_data_prefixes")))
        if (truthy(text.attr("startswith")(prefix))) return true;
    return false;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file that the tool's own output lands in: the regular file behind the
// process's standard output or error (a program started as `... 2> app.log`)
// or the developer log file. Its events come from the tool's own writes, so a
// watched one would turn every record and message into an event that writes
// another. The descriptors are looked at per event: the program may redirect
// them while it runs.
bool is_tool_output(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    std::string target_name = py::str(path);
    py::object log_file = trellic::build_settings().attr("dev").attr("log_file");
    std::string log_name = truthy(log_file) ? std::string(py::str(log_file)) : std::string();
    py::gil_scoped_release released;
    struct stat target, other;
    if (::stat(target_name.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
    for (int fd : {1, 2})
        if (::fstat(fd, &other) == 0 && same_file(target, other)) return true;
    return !log_name.empty() && ::stat(log_name.c_str(), &other) == 0 && same_file(target, other);
}

void post_init(py::object self) {
    py::object core = self.attr("core");
    self.attr("tool_data_prefixes") = tool_data_prefixes(core.attr("root"));
    py::object observer = new_observer(trellic::import("watch.observers").attr("Observer"));
    self.attr("observer") = observer;
    schedule_roots(self, observer, watched_roots(self));
    py::module_ mod = watcher_module();
    py::object merger_class = mod.attr("EventMerger");
    py::object callbacks = merger_class.attr("Callbacks")(py::arg("on_event") = self.attr("on_merged_event"));
    self.attr("merger") =
        merger_class(py::arg("callbacks") = callbacks, py::arg("source_registry") = core.attr("source_registry"));
    py::object list = py::module_::import("builtins").attr("list");
    self.attr("watched_patterns") = list(core.attr("config").attr("watched_paths"));
    self.attr("ignored_patterns") = list(core.attr("config").attr("ignored_paths"));
}

void start(py::object self) {
    diagnostics::log_info("Starting Watchdog", py::none());
    py::object observer = self.attr("observer");
    // The polling observer is loaded only when it is needed.
    py::object polling;
    try {
        observer.attr("start")();
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        polling = py::module_::import("watchdog.observers.polling").attr("PollingObserver");
        if (py::isinstance(observer, polling)) throw;
        py::object errno_value = py::getattr(e.value(), "errno", py::none());
        int code = errno_value.is_none() ? 0 : errno_value.cast<int>();
        if (code != ENOSPC && code != EMFILE) throw;
        const char *limit = code == ENOSPC ? "fs.inotify.max_user_watches" : "fs.inotify.max_user_instances";
        py::dict data;
        data["error"] = py::str(e.value());
        data["limit"] = limit;
        diagnostics::log_warning(std::string("The file watch limit is reached (") + limit +
                        "); watching the project by polling instead, which is slower.",
                    data);
    }
    observer.attr("stop")();
    py::object fallback = new_observer(polling);
    self.attr("observer") = fallback;
    schedule_roots(self, fallback, self.attr("scheduled_roots"));
    fallback.attr("start")();
}

// Asks the observer to stop, without waiting for its threads. Called from the
// merger's worker (a handler that ends the process), the request is made on a
// thread of its own: the observer's thread may be waiting in `enqueue` for the
// lock that this worker holds, while holding the observer's own lock that
// stopping needs.
void stop(py::object self) {
    py::object observer = self.attr("observer");
    py::module_ threading = py::module_::import("threading");
    py::object worker = self.attr("merger").attr("worker");
    if (worker.is_none() || !threading.attr("current_thread")().is(worker)) {
        observer.attr("stop")();
        return;
    }
    py::object stopper = threading.attr("Thread")(py::arg("target") = observer.attr("stop"));
    stopper.attr("daemon") = true;
    stopper.attr("start")();
}

// At the end of the process: no event is handed on from now on, and the
// observer is left running. Its threads are daemons that end with the process,
// and tearing it down means waiting for them (the inotify reader wakes only when
// its watches are removed), which delays every exit.
void close(py::object self) { self.attr("closed") = true; }

// Whether `kept` (a tuple) equals `tuple(current)`, compared as the tuples
// compare, without the copy where `current` is a list or a tuple.
bool same_items(py::handle kept, py::handle current) {
    if (!PyList_CheckExact(current.ptr()) && !PyTuple_CheckExact(current.ptr())) return equal(kept, py::tuple(py::reinterpret_borrow<py::object>(current)));
    PyObject *seq = current.ptr();
    Py_ssize_t size = PyTuple_GET_SIZE(kept.ptr()), i = 0;
    for (; i < size && i < PySequence_Fast_GET_SIZE(seq); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
        if (!equal(PyTuple_GET_ITEM(kept.ptr(), i), item)) return false;
    }
    return i == size && i == PySequence_Fast_GET_SIZE(seq);
}

// The match patterns of the ignored and the watched globs, and their matchers:
// (ignored, watched, ignored matchers, watched matchers).
// Converting a glob resolves its path, and every import asks: the patterns are
// kept with the pattern lists and the root they were made from (read in place
// at each call), and made again when any of them changes.
py::tuple match_patterns(py::object self) {
    using objects::get_attr;
    using objects::interned;
    static PyObject *const defaults_name = interned("DEFAULT_IGNORED_GLOBS"), *const ignored_name = interned("ignored_patterns"),
                           *const watched_name = interned("watched_patterns"), *const core_name = interned("core"),
                           *const root_name = interned("root"), *const kept_name = interned("_match_patterns");
    py::object defaults = get_attr(watcher_module(), defaults_name);
    py::object ignored_globs = get_attr(self, ignored_name), watched_globs = get_attr(self, watched_name);
    py::str root(get_attr(get_attr(self, core_name), root_name));
    py::object kept = py::getattr(self, kept_name, py::none());
    if (PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2) {
        PyObject *key = PyTuple_GET_ITEM(kept.ptr(), 0);
        if (PyTuple_CheckExact(key) && PyTuple_GET_SIZE(key) == 4 && same_items(PyTuple_GET_ITEM(key, 0), defaults) &&
            same_items(PyTuple_GET_ITEM(key, 1), ignored_globs) && same_items(PyTuple_GET_ITEM(key, 2), watched_globs) &&
            equal(PyTuple_GET_ITEM(key, 3), root))
            return kept[py::int_(1)];
    }
    py::tuple globs = py::make_tuple(py::tuple(defaults), py::tuple(ignored_globs), py::tuple(watched_globs), root);
    auto convert = [&](py::handle list, py::list &out) {
        for (py::handle glob : list) out.append(to_match_pattern(self, py::str(glob)));
    };
    py::list ignored, patterns;
    convert(globs[0], ignored);
    convert(globs[1], ignored);
    convert(globs[2], patterns);
    auto unmade = [](const py::list &list) {
        py::list none;
        for (size_t i = 0; i < list.size(); ++i) none.append(py::none());
        return none;
    };
    // With their matchers, made when first needed.
    py::tuple made = py::make_tuple(ignored, patterns, unmade(ignored), unmade(patterns));
    py::setattr(self, kept_name, py::make_tuple(globs, made));
    return made;
}

// `Path.resolve()` of an absolute path; nothing where that is its own text (no
// part of it a link, `utils::own_real_path`). By the C library for a path that
// exists (the same text, without the interpreter's walk of each component);
// anything else (a loop of links) the interpreter's way, with its errors.
std::optional<py::object> resolved_path(const std::string &absolute) {
    char *real = nullptr;
    bool own = false;
    {
        py::gil_scoped_release nogil;
        own = utils::own_real_path(absolute);
        if (!own) real = ::realpath(absolute.c_str(), nullptr);
    }
    if (own) return std::nullopt;
    if (!real) {
        PyObject *text = PyUnicode_DecodeFSDefaultAndSize(absolute.data(), static_cast<Py_ssize_t>(absolute.size()));
        if (!text) throw py::error_already_set();
        return make_path(py::reinterpret_steal<py::object>(text)).attr("resolve")();
    }
    PyObject *text = PyUnicode_DecodeFSDefault(real);
    std::free(real);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The text of `Path(path).absolute()`, in the file system's bytes: the path's
// own text when it already is absolute and normal (every module's file), the
// one pathlib makes otherwise.
std::string absolute_text(py::handle path) {
    PyObject *own = PyOS_FSPath(path.ptr());
    if (!own) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // not a path: pathlib tells why
    } else {
        py::object text = py::reinterpret_steal<py::object>(own);
        if (PyUnicode_Check(text.ptr())) {
            std::string bytes = fs_text(text);  // (an undecodable name has no UTF-8 form)
            if (utils::normal_absolute(bytes)) return bytes;
        }
    }
    return fs_text(make_path(path).attr("absolute")());
}

// `text`, where given: the path's own text, absolute and normal.
bool is_watched(py::object self, py::object path, py::handle text = py::handle()) {
    bool watched = false;
    diagnostics::guard_internal_errors([&] {
        py::tuple both = match_patterns(self);
        py::list ignored = both[0], patterns = both[1], ignored_matchers = both[2], matchers = both[3];

        // A path reached through a symbolic link (a working directory, a module
        // file) counts by its own form and by its resolved form.
        std::string absolute = text ? fs_text(text) : absolute_text(path);
        py::list forms;
        std::string sep = path_sep();
        if (std::all_of(absolute.begin(), absolute.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            // An ASCII text is its own decoded form, and its own UTF-8.
            forms.append(py::str("start" + sep + strip_leading_slashes(absolute)));
        } else {
            PyObject *own = PyUnicode_DecodeFSDefaultAndSize(absolute.data(), static_cast<Py_ssize_t>(absolute.size()));
            if (!own) throw py::error_already_set();
            forms.append(match_string(py::reinterpret_steal<py::object>(own), sep));
        }
        if (std::optional<py::object> real = resolved_path(absolute)) {
            py::str resolved = match_string(*real, sep);
            if (!resolved.equal(forms[0])) forms.append(resolved);
        }
        for (size_t i = 0; i < forms.size(); ++i) forms[i] = globmatch::normalised_path(forms[i]);  // once for both lists
        auto matches = [&](const py::list &globs, py::list &kept) {
            for (py::handle form : forms)
                if (globmatch::glob_match_kept(form, globs, kept, /*normalised=*/true)) return true;
            return false;
        };
        watched = !matches(ignored, ignored_matchers) && matches(patterns, matchers);
    });
    return watched;
}

// The `Watcher` class, whose own `is_watched` the import hook calls without the
// Python call when nothing replaces it.
ClassRef &watcher_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

void dispatch(py::object self, py::object event) {
    ToolScope tool;
    if (truthy(self.attr("closed"))) return;
    EventArrival arrival(py::module_::import("time").attr("monotonic")().cast<double>());
    py::module_ events = events_module();
    py::object type = event.attr("event_type");
    bool handled_type = false;
    for (const char *name : {"EVENT_TYPE_MODIFIED", "EVENT_TYPE_DELETED", "EVENT_TYPE_MOVED", "EVENT_TYPE_CREATED"})
        handled_type = handled_type || type.equal(events.attr(name));
    if (!handled_type) return;
    // The tool's own caches are never project files, whatever the globs say
    // (a project may watch "**/*"). They are written while modules load, so
    // their events are dropped before the path filter, which costs the
    // observer's thread (and the program, waiting for the interpreter lock) a
    // path resolution per glob.
    bool moved = type.equal(events.attr("EVENT_TYPE_MOVED"));
    bool own_source = in_tool_data(self, event.attr("src_path"));
    if (own_source && (!moved || in_tool_data(self, event.attr("dest_path")))) return;
    try {
        if (!own_source && is_watched(self, make_path(event.attr("src_path"))) &&
            !is_tool_output(event.attr("src_path")))
            events.attr("FileSystemEventHandler").attr("dispatch")(self, event);
        // A file moved onto a watched path (an editor's save through a temporary
        // file renamed over the real one) is news for its destination.
        if (moved && !truthy(event.attr("is_directory")) && !in_tool_data(self, event.attr("dest_path")) &&
            is_watched(self, make_path(event.attr("dest_path"))))
            self.attr("on_any_event")(events.attr("FileCreatedEvent")(event.attr("dest_path")));
    } catch (py::error_already_set &e) {
        // The event is dropped; the observer's thread goes on with the next one.
        py::object exc = diagnostics::exception_value(e);
        if (!diagnostics::is_ordinary_exception(exc)) throw;
        if (is_handled_error(exc)) return;
        py::dict data = make_event_log_data(event);
        data["error"] = py::type::of(exc).attr("__name__");
        diagnostics::HandlingException handling(exc);
        diagnostics::log_error("Could not filter the file event for " + shown_path(event.attr("src_path")) + ".", data,
                               true);
    }
}

void handle(py::object self, py::object event, const char *text, const char *callback) {
    py::object src = event.attr("src_path");
    diagnostics::log_info(text + shown_path(src) + ".", make_event_log_data(event));
    if (callback) self.attr("callbacks").attr(callback)(utils::absolute_path(src));
}

void check_multiple_files(py::object self, py::object event, bool is_source) {
    if (!is_source) return;
    py::object last = self.attr("last_source_event");
    if (last.is_none()) return;
    py::object last_path = last.attr("fs_event").attr("src_path");
    py::object path = event.attr("src_path");
    if (utils::absolute_path(last_path).equal(utils::absolute_path(path))) return;
    double elapsed = py::float_(py::module_::import("time").attr("time")()).cast<double>() -
                     py::float_(last.attr("arrival_time")).cast<double>();
    if (elapsed <= py::float_(self.attr("grace_period")).cast<double>()) {
        py::list paths;
        paths.append(make_path(last_path));
        paths.append(make_path(path));
        self.attr("callbacks").attr("on_multiple_files_modified")(paths);
    }
}

void on_merged_event(py::object self, py::object event, bool is_source) {
    ToolScope tool;
    diagnostics::guard_internal_errors([&] {
        py::object callbacks = self.attr("callbacks");
        callbacks.attr("on_file_event")(make_path(event.attr("src_path")));
        self.attr("check_multiple_files")(event, is_source);
        if (py::isinstance(event, event_class("FileModifiedEvent")))
            self.attr(is_source ? "handle_modify" : "handle_other_modify")(event);
        else if (py::isinstance(event, event_class("FileDeletedEvent")))
            self.attr("handle_delete")(event);
        else if (py::isinstance(event, event_class("FileCreatedEvent")))
            self.attr("handle_create")(event);
        else if (py::isinstance(event, event_class("FileSystemMovedEvent")))
            callbacks.attr("on_file_moved")(utils::absolute_path(event.attr("src_path")), utils::absolute_path(event.attr("dest_path")));
        if (is_source) self.attr("last_source_event") = watcher_module().attr("EventRecord")(event);
    });
}

}  // namespace

void define_watcher(py::module_ &m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object field = dataclasses.attr("field");
    py::object Any = typing.attr("Any");
    py::object List = typing.attr("List");
    py::object str = builtins.attr("str");

    py::list ignored;
    for (const char *glob : kDefaultIgnoredGlobs) ignored.append(glob);
    m.attr("DEFAULT_IGNORED_GLOBS") = ignored;

    trellic::PyClass callbacks(m, "Watcher.Callbacks");
    callbacks.doc("The file-event callables that the watcher calls; the core fills them with its handlers.");
    for (const char *name : {"on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
                             "on_multiple_files_modified", "on_file_moved", "on_file_event"})
        callbacks.field(name, typing.attr("Callable"));
    py::object callbacks_class = callbacks.dataclass(py::dict(py::arg("repr") = false));

    py::object handler_base = py::module_::import("watchdog.events").attr("FileSystemEventHandler");
    *watcher_class() = trellic::PyClass(m, "Watcher")
        .doc("Watches the project's files and hands their changes to the core's callbacks.")
        .base(handler_base)
        .field("core", Any)
        .field("callbacks", Any)
        .field("merger", Any, field(py::arg("init") = false))
        .field("last_source_event", Any, field(py::arg("init") = false, py::arg("default") = py::none()))
        .field("watched_patterns", List[str], field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("list")))
        .field("ignored_patterns", List[str], field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("list")))
        .field("closed", builtins.attr("bool"), field(py::arg("init") = false, py::arg("default") = false))
        .attr("grace_period", trellic::import("environ").attr("env").attr("events_grace_period"))
        .attr("Callbacks", callbacks_class)
        .def("__post_init__", &post_init)
        .def("__hash__", [](py::object self) { return py::hash(self.attr("core").attr("root")); })
        .def("start", &start)
        .def("stop", [](py::object self, py::args, py::kwargs) { stop(self); })
        .def("close", &close)
        .def("add_watched_path", [](py::object self, py::object glob) { self.attr("watched_patterns").attr("append")(glob); },
             py::arg("glob"))
        .def("add_ignored_path", [](py::object self, py::object glob) { self.attr("ignored_patterns").attr("append")(glob); },
             py::arg("glob"))
        .def("watched_roots", &watched_roots)
        .def("is_watched", [](py::object self, py::object path) { return is_watched(self, path); }, py::arg("path"))
        .def("to_match_pattern", &to_match_pattern, py::arg("glob"))
        .def("make_absolute", &make_absolute, py::arg("path"))
        .def("dispatch", &dispatch, py::arg("event"))
        .def("on_any_event", [](py::object self, py::object event) { self.attr("merger").attr("enqueue")(event); },
             py::arg("event"))
        .def("on_merged_event", &on_merged_event, py::arg("event"), py::arg("is_source"))
        .def("check_multiple_files", &check_multiple_files, py::arg("event"), py::arg("is_source"))
        .def("handle_delete", [](py::object self, py::object event) { handle(self, event, "Handling delete event for ", "on_file_deleted"); },
             py::arg("event"))
        .def("handle_modify", [](py::object self, py::object event) { handle(self, event, "Handling modify event for ", "on_file_modified"); },
             py::arg("event"))
        .def("handle_other_modify",
             [](py::object self, py::object event) {
                 handle(self, event, "Handling other source modify event for ", "on_other_file_modified");
             },
             py::arg("event"))
        .def("handle_create", [](py::object self, py::object event) { handle(self, event, "Handling create event for ", "on_file_created"); },
             py::arg("event"))
        .dataclass(py::dict(py::arg("repr") = false, py::arg("eq") = false));

    py::list all;
    all.append("EventMerger");
    all.append("Watcher");
    m.attr("__all__") = all;
}

bool watcher_is_watched(py::object watcher, py::object path, py::handle text) {
    static PyObject *const name = PyUnicode_InternFromString("is_watched");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    if (own_method(watcher_class(), watcher, name)) return is_watched(watcher, path, text);
    return truthy(watcher.attr("is_watched")(path));
}

}  // namespace trellic::watch
