// The `Core`: the one object that owns a run of the tool. It loads the project's
// configuration, builds and owns the other parts, turns each file event into a
// reload, a rollback, a full reload or a log line, and ends the process when the
// program ends.
//
// Every file-event handler runs on the watcher's delivery thread, one event at a
// time; the user's program goes on running on its own threads meanwhile.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/core/explain.h"
#include "trellic/diagnostics/deferred_stores.h"
#include "trellic/diagnostics/disk_cache.h"
#include "trellic/core/py_support.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/code.h"
#include "trellic/utils/error_output.h"

namespace trellic::core {

namespace {

constexpr int kFullReloadCode = 3;

py::object utils() { return mod("utils.utils"); }
py::module_ sys() { return py::module_::import("sys"); }

py::object guard_all_errors(bool critical) { return errors().attr("guard_all_errors")(py::arg("critical") = critical); }

// A call into the user's configuration: a failure is reported and the procedure
// goes on (the guard ends only its own `with` statement).
void user_hook(const std::function<void()> &call) {
    with_context(guard_all_errors(false), [&] {
        UserScope user;
        call();
    });
}

std::string quoted(py::handle value) { return "\"" + text_of(value) + "\""; }

py::dict reason(const char *text) {
    py::dict data;
    data["reason"] = text;
    return data;
}

py::list public_actions(py::handle actions) {
    py::list out;
    for (auto action : actions) out.append(action.attr("to_public")());
    return out;
}

// ---------------------------------------------------------------------------
// Configuration

py::object load_user_config() {
    py::object config_file = constants().attr("USER_CONFIG_FILE");
    py::object BaseConfig = mod("config").attr("BaseConfig");
    if (!truthy(Path(config_file).attr("exists")())) return BaseConfig();
    py::object config;
    with_context(guard_all_errors(true), [&] {
        UserScope user;
        py::object module = utils().attr("load_module_from_path")(config_file, Path(py::str(".")));
        config = module.attr("Config")();
    });
    // Reached without a configuration only when the guard's exit was stopped.
    return config ? config : BaseConfig();
}

py::object pick_value(py::object, py::object env_value, py::object config_value) {
    return config_value.is_none() ? env_value : config_value;
}

// ---------------------------------------------------------------------------
// Start-up

void add_project_paths(py::list watched) {
    py::module_ os = py::module_::import("os");
    std::string kavesto_path = py::str(mod("environ").attr("env").attr("kavesto_path"));
    py::list entries = py::str(kavesto_path).attr("split")(os.attr("pathsep"));
    if (entries.contains(py::str(""))) entries.attr("remove")(py::str(""));
    py::object cwd = Path(os.attr("getcwd")()).attr("absolute")();
    for (auto entry : entries) {
        py::object path = Path(entry);
        if (!truthy(path.attr("exists")())) continue;
        py::object relative = os.attr("path").attr("relpath")(py::str(path.attr("absolute")()), py::str(cwd));
        watched.append(py::str(std::string(py::str(relative)) + "/**/*.py"));
    }
}

void post_init(py::object self) {
    py::module_ os = py::module_::import("os");
    py::object config = self.attr("config");
    py::list watched = config.attr("watched_paths");
    watched.insert(0, py::str("**/*.py"));
    add_project_paths(watched);

    if (truthy(mod("environ").attr("env").attr("print_logo")))
        utils::print_line(constants().attr("COLORED_BANNER"));
    py::object data_dir = self.attr("root").attr("joinpath")(constants().attr("DATA_DIR_NAME"));
    // Said only when a cache is built: with caching off there is none.
    if (!truthy(data_dir.attr("exists")()) && !truthy(build_settings().attr("test_type")) &&
        truthy(mod("environ").attr("env").attr("caching")))
        app_log().attr("message")("Building cache. It might take a while...");

    py::dict data;
    data["root"] = anonymizer().attr("alias_path")(self.attr("root"));
    data["target"] = self.attr("target").attr("to_dict")();
    data["cwd"] = anonymizer().attr("alias_path")(os.attr("getcwd")());
    app_log().attr("info")("Created Core", data);

    py::list sigint;
    sigint.append(py::int_(SIGINT));
    utils().attr("SignalHandlers").attr("add_handler")(utils().attr("SignalHandler")(
        py::arg("callback") = self.attr("on_interrupt"), py::arg("PRIORITY") = 0, py::arg("signals") = sigint));

    self.attr("plugin_manager") = mod("plugins.manager").attr("PluginManager")(self);
    self.attr("patcher") = mod("core.patcher").attr("Patcher")(self);

    // Frames are restartable where pydevd can be imported; pydevd itself is
    // imported only once a debugger attaches (`connect_debugger`).
    try {
        if (pydevd_loaded()) import_pydevd();
        if (pydevd_importable())
            self.attr("debugger_bridge") = mod("debugger.debugger_bridge").attr("DebuggerBridge")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object bridge = self.attr("debugger_bridge");
    if (truthy(bridge)) {
        py::object frames = mod("frames.frame_reload_manager");
        self.attr("guard_injector") =
            frames.attr("GuardInjector")(py::arg("core") = self, py::arg("debugger_bridge") = bridge);
        self.attr("frame_reload_manager") = frames.attr("FrameReloadManager")(
            self, py::arg("debugger_bridge") = bridge, py::arg("guard_injector") = self.attr("guard_injector"));
        bridge.attr("snapshot_breakpoints")();
    }

    py::object Watcher = mod("watch.watcher").attr("Watcher");
    py::kwargs handlers;
    for (const char *name : {"on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
                             "on_multiple_files_modified", "on_file_moved", "on_file_event"})
        handlers[name] = self.attr(name);
    py::object callbacks = Watcher.attr("Callbacks")(**handlers);

    self.attr("source_registry") = mod("source").attr("SourceRegistry")(self);
    self.attr("module_registry") = mod("objects.modules").attr("ModuleRegistry")(self);
    self.attr("watcher") = Watcher(py::arg("core") = self, py::arg("callbacks") = callbacks);

    py::setattr(py::module_::import("builtins"), constants().attr("CORE_BUILTIN_NAME"), self);
}

// ---------------------------------------------------------------------------
// Per-file reload and rollback

// What reloads use that a start leaves to its first use (the unpicklers of
// cache entries and frame stamps, the frame records and their restart's
// classes, the syntax library and the kind map): loaded
// before the first reload's first look at the program, so that no import in the
// middle of it gives the program's threads a turn where later reloads give none.
void load_what_reloads_use() {
    static bool loaded = false;  // read and set with the interpreter lock held
    if (loaded) return;
    trellic::import("diagnostics.disk_cache").attr("_EntryUnpickler");
    py::module_ frames = trellic::import("frames.frame_reload_manager");
    for (const char *name : {"_StampUnpickler", "FrameRecord", "UpdateFrame", "FrameReloadResult"}) frames.attr(name);
    trellic::import("source.source_model").attr("AST_KIND_MAP");
    loaded = true;
}

void reload_file(py::object self, py::object path) {
    load_what_reloads_use();
    py::object log = app_log(), anon = anonymizer();
    py::list journal;
    self.attr("journal") = journal;
    self.attr("patcher").attr("clear")();
    py::object display = anon.attr("alias_path")(path);
    py::dict data;
    data["path"] = display;
    log.attr("info")(py::str("File modified " + quoted(display)), data);

    py::list modules = self.attr("module_registry")[path].attr("values")();
    if (modules.size() == 0) {
        log.attr("info")(py::str("File " + quoted(path) + " not loaded, skipping"));
        return;
    }
    py::object config = self.attr("config");
    py::object plugins = self.attr("plugin_manager");
    user_hook([&] { config.attr("before_reload")(path); });
    plugins.attr("on_before_reload")(path);

    py::object first = modules[0];
    py::object frames = self.attr("frame_reload_manager");
    py::object actions = py::list();
    // The plugins' reload context spans the building and running of the actions
    // (the new module text runs then: a web framework must not register its views
    // a second time).
    with_context(plugins.attr("reload_context")(path, journal), [&] {
        if (truthy(frames)) {
            actions = frames.attr("collect_frame_updates")(py::arg("mod") = first);
            journal.attr("extend")(actions);
        }
        if (!truthy(actions)) {
            actions = self.attr("patcher").attr("patch_locked")(path);
            journal.attr("extend")(actions);
            if (truthy(frames)) journal.attr("extend")(frames.attr("plan_frame_updates")(actions, py::arg("mod") = first));
        }
    });

    py::list published = public_actions(actions);
    user_hook([&] { config.attr("after_reload")(path, published); });
    plugins.attr("on_after_reload")(path, actions);

    py::object fullname = first.attr("fullname");
    if (truthy(self.attr("settings").attr("verbose"))) {
        py::list texts;
        for (auto action : journal) texts.append(py::str(action));
        utils::print_line(py::str("\n").attr("join")(texts));
    }
    // Frames of the changed functions that keep running with their old code.
    mod("frames.running_code").attr("report_kept_frames")(journal, frames);

    py::object aliased_actions = anon.attr("alias_names")(journal);
    py::object aliased_path = anon.attr("alias_path")(path);
    py::object aliased_module = anon.attr("alias_dotted_name")(fullname);
    // Aliasing the descendants gives each its alias, in order (the text is not
    // used). Output that is not anonymised aliases nothing: the walk of a large
    // module's tree is skipped then.
    if (!truthy(build_settings().attr("plain_output"))) anon.attr("alias_mapping")(first.attr("collect_descendants")());
    py::dict report;
    report["actions"] = aliased_actions;
    report["file"] = aliased_path;
    report["module"] = aliased_module;
    log.attr("info")(py::str("Hot reloaded file " + quoted(display)), report);
    // A completed reload stays: a later desync (a file deleted or moved, two
    // files saved at once) reverts only the actions of a reload that failed.
    self.attr("patcher").attr("clear")();
    dev_hooks().attr("on_reload")();
}

void rollback(py::object self, py::object path, py::object user_error) {
    py::object config = self.attr("config");
    py::object patcher = self.attr("patcher");
    py::list published;
    user_hook([&] {
        published = public_actions(patcher.attr("journal"));
        config.attr("before_rollback")(path, published);
    });
    patcher.attr("revert_all")();
    patcher.attr("clear")();  // undone once: a later desync must not revert it again
    user_hook([&] { config.attr("after_rollback")(path, published); });
    // The user's traceback is above; this names the save it undid.
    try {
        std::string text = explain_rollback(self.attr("root"), path, user_error.attr("exception"));
        app_log().attr("message")(py::str(text), py::arg("print_error") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A reload that failed among its actions leaves the program with some of them
// applied: they are undone before the failure is reported (its traceback and
// texts take a while to write, and the program's threads run meanwhile), not
// after it, when the desync handler would undo them. Undone once, whether or
// not the undo succeeds: the handler's undo then finds nothing left, and the
// program's code in the actions' undo does not run twice. An undo that fails
// gives back its error, for the caller to raise once the failure it undid has
// been reported.
std::optional<py::error_already_set> undo_failed_actions(py::object self) {
    py::object patcher = self.attr("patcher");
    std::optional<py::error_already_set> failed;
    try {
        patcher.attr("revert_all")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failed = std::move(e);
    }
    patcher.attr("clear")();
    // The desync handler's own undo, of the empty journal now, reverses the
    // queue of modules to update again once more: reversed here first, the
    // queue comes out of both as it would of the handler's undo alone.
    patcher.attr("pending_modules").attr("reverse")();
    return failed;
}

void reload_or_roll_back(py::object self, py::object path) {
    py::object errs = errors();
    try {
        self.attr("reload_file")(path);
    } catch (py::error_already_set &e) {
        py::list paths;
        paths.append(path);
        if (e.matches(errs.attr("InternalError"))) {
            std::optional<py::error_already_set> undo_error = undo_failed_actions(self);
            self.attr("handle_desync")(paths, e.value().attr("data"));
            if (undo_error) throw *undo_error;
        } else if (e.matches(errs.attr("UserCodeError"))) {
            rollback(self, path, e.value());
        } else if (e.matches(errs.attr("HandledError"))) {
            return;
        } else if (e.matches(PyExc_Exception)) {
            std::optional<py::error_already_set> undo_error = undo_failed_actions(self);
            {
                py::object exc = diagnostics::exception_value(e);
                diagnostics::HandlingException handling(exc);
                errs.attr("handle_internal_error")(exc);
            }
            self.attr("handle_desync")(paths, reason("Unexepected error"));
            if (undo_error) throw *undo_error;
        } else {
            throw;
        }
    }
}

void on_file_modified(py::object self, py::object path) {
    ToolScope tool;
    {
        // No collection in the middle of a reload: the old and new trees of the
        // module are alive then, and the reload's allocations would trigger full
        // passes over the whole program. Afterwards the youngest generation holds
        // all the reload made, and collecting it frees the trees it let go of.
        utils::GcPause paused;
        // What the reload stores for the next run waits until its code is in place.
        diagnostics::DeferredStores stores;
        reload_or_roll_back(self, path);
        stores.run();
        // The collection walks everything the reload made (tens of milliseconds
        // for a large file): a step of its own. The program's threads take their
        // turn before it, with the collector still paused, so that none of them
        // runs it instead.
        utils::let_other_threads_run(true);
    }
    utils::collect_young();
}

void on_other_file_modified(py::object self, py::object path) {
    ToolScope tool;
    try {
        self.attr("forward_other_file_modified")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(errors().attr("HandledError"))) throw;
    }
}

// ---------------------------------------------------------------------------
// Desync events and full reload

// Why the desync happened, then what it means for the program (`text`). A
// failure to word the cause leaves the second line alone, never the message.
py::str desync_message(py::object self, py::object paths, py::object data, const char *text) {
    std::string shown = py::str(constants().attr(text));
    try {
        shown = explain_desync(self.attr("root"), paths, data) + "\n" + shown;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::str(shown);
}

void full_reload(py::object self, py::object paths, py::object data) {
    py::object config = self.attr("config");
    user_hook([&] { config.attr("before_full_reload")(paths); });
    app_log().attr("message")(desync_message(self, paths, data, "FULL_RELOAD_TEXT"), py::arg("print_error") = true,
                              py::arg("data") = data);
    dev_hooks().attr("apply_delay")();
    utils().attr("exit_process")(kFullReloadCode);
}

void handle_desync(py::object self, py::object paths, py::object data) {
    ToolScope tool;
    if (truthy(self.attr("settings").attr("full_reload_on_desync"))) {
        self.attr("full_reload")(paths, data);
        return;
    }
    // The actions of the reload that failed, if any: a completed reload left
    // nothing to revert.
    self.attr("patcher").attr("revert_all")();
    self.attr("patcher").attr("clear")();
    app_log().attr("message")(desync_message(self, paths, data, "DESYNC_TEXT"), py::arg("print_error") = true,
                              py::arg("data") = data);
}

void on_multiple_files_modified(py::object self, py::object paths) {
    ToolScope tool;
    app_log().attr("info")("Multiple files edited at once");
    py::list display;
    for (auto path : paths) display.append(anonymizer().attr("alias_path")(path));
    py::dict data = reason("Multiple files edited at once");
    data["paths"] = display;
    self.attr("handle_desync")(paths, data);
}

void on_file_moved(py::object self, py::object source, py::object destination) {
    ToolScope tool;
    app_log().attr("info")("File Moved");
    py::list paths;
    paths.append(source);
    paths.append(destination);
    self.attr("handle_desync")(paths, reason("File Moved"));
}

py::dict path_data(py::object path) {
    py::dict data;
    data["path"] = anonymizer().attr("alias_path")(path);
    return data;
}

void on_file_created(py::object, py::object path) {
    ToolScope tool;
    app_log().attr("info")("File created", path_data(path));
}

void on_file_deleted(py::object self, py::object path) {
    ToolScope tool;
    app_log().attr("info")("File delete", path_data(path));
    py::list paths;
    paths.append(path);
    self.attr("handle_desync")(paths, reason("File Deleted"));
}

// ---------------------------------------------------------------------------
// Start, run loop and exit

void initialize(py::object self) {
    ToolScope tool;
    with_context(errors().attr("guard_internal_errors")(py::arg("critical") = true,
                                                        py::arg("on_error") = self.attr("shutdown")),
                 [&] {
                     // A home that cannot hold it only turns the bytecode cache off (it says so when used).
                     py::object dir = constants().attr("USER_DATA_DIR");
                     try {
                         dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                     } catch (py::error_already_set &e) {
                         if (!e.matches(PyExc_OSError)) throw;
                         diagnostics::HandlingException handling(diagnostics::exception_value(e));
                         app_log().attr("warning")("Couldn't make the user data folder",
                                                   py::dict(py::arg("path") = anonymizer().attr("alias_path")(dir)),
                                                   py::arg("include_traceback") = true);
                     }
                 });
    py::object config = self.attr("config");
    with_context(guard_all_errors(true), [&] {
        UserScope user;
        config.attr("on_start")(sys().attr("argv"));
    });
}

// What the tool sets up in pydevd once it is loaded: the wrapper of its frame
// walk, the bridge's patches and the frame-reload module's place among the
// files it does not trace. Runs at most once per part; the import report of
// pydevd calls it, and so does the start for a debugger attached before it.
void connect_debugger(py::object self) {
    if (!pydevd_loaded()) return;
    mod("core.command_line").attr("hook_pydevd_set_trace")();
    py::object bridge = self.attr("debugger_bridge");
    if (truthy(bridge)) bridge.attr("connect")();
    py::object injector = self.attr("guard_injector");
    if (truthy(injector)) {
        injector.attr("register_dont_trace")();
        // Plugins whose mementos need a debugger give them from now on.
        mod("frames.frame_reload_manager").attr("refresh_guard_switch")(self.attr("plugin_manager").attr("plugins"));
    }
}

void run(py::object self) {
    mod("utils.trace").attr("debugger_trace").attr("store_trace")(sys().attr("gettrace")());
    dev_hooks().attr("enable")();
    connect_debugger(self);
    self.attr("plugin_manager").attr("start")();
    self.attr("watcher").attr("start")();
}

// Under the plain interpreter the process waits for the program's non-daemon
// threads before it ends; so does the tool.
void wait_for_program_threads() {
    py::module_ threading = py::module_::import("threading");
    py::object current = threading.attr("current_thread")();
    while (true) {
        std::vector<py::object> alive;
        for (auto thread : threading.attr("enumerate")())
            if (!thread.is(current) && !truthy(thread.attr("daemon")) && truthy(thread.attr("is_alive")()))
                alive.push_back(py::reinterpret_borrow<py::object>(thread));
        if (alive.empty()) return;
        for (auto &thread : alive) thread.attr("join")();
    }
}

// The exit status for `SystemExit(code)`, as the interpreter computes it.
int exit_status(py::object code) {
    if (code.is_none()) return 0;
    if (py::isinstance<py::int_>(code)) return py::int_(code).cast<int>();
    py::object err = sys().attr("stderr");
    if (!err.is_none()) {
        err.attr("write")(py::str(std::string(py::str(code)) + "\n"));
        err.attr("flush")();
    }
    return 1;
}

void run_target(py::object self) {
    py::object errs = errors();
    with_context(errs.attr("guard_internal_errors")(py::arg("critical") = true),
                 [] { mod("frames.import_hooks").attr("install_import_hooks")(); });
    int code = 0;
    try {
        UserScope user;
        self.attr("target").attr("run")();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            // The interrupt handling ends the process; nothing is lost meanwhile.
            self.attr("shutdown")();
            return;
        }
        if (e.matches(PyExc_SystemExit)) {
            code = exit_status(e.value().attr("code"));
        } else if (e.matches(errs.attr("UserCodeError"))) {
            code = 1;  // the guard has shown the traceback
        } else if (e.matches(errs.attr("HandledError")) || e.matches(errs.attr("InternalError"))) {
            utils().attr("exit_process")(1);
            return;
        } else {
            throw;
        }
    }
    wait_for_program_threads();
    utils().attr("exit_process")(code);
}

void shutdown(py::object self) {
    // Idempotent: the guard of a failed start and `exit_process` may both call it,
    // and a signal may arrive while it runs. A caller on another thread waits for
    // the first shutdown to finish, so the process never ends in its middle.
    // A signal handler can run at any Python call here, so the two marks are set
    // together, with no Python code between them.
    py::module_ threading = py::module_::import("threading");
    py::object current = threading.attr("current_thread")();
    py::object done = threading.attr("Event")();
    py::dict state = self.attr("__dict__");
    if (state.contains("_shutdown_done")) {
        py::object first_done = state["_shutdown_done"];
        if (!py::object(state["_shutdown_thread"]).is(current)) first_done.attr("wait")(10);
        return;
    }
    state["_shutdown_thread"] = current;
    state["_shutdown_done"] = done;
    {
        ScopeExit cleanup([&] { done.attr("set")(); });
        ToolScope tool;
        app_log().attr("info")("On exit");
        if (state.contains("watcher")) {
            // No event is handed on from here; the observer ends with the process.
            py::object watcher = state["watcher"];
            watcher.attr("close")();
            py::object merger = py::getattr(watcher, "merger", py::none());
            py::object worker = merger.is_none() ? py::none() : py::getattr(merger, "worker", py::none());
            if (!worker.is_none() && !worker.is(threading.attr("current_thread")()) &&
                truthy(worker.attr("is_alive")())) {
                try {
                    worker.attr("join")(3);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_RuntimeError)) throw;
                }
            }
        }
        // The watcher no longer reads the events of these writes.
        diagnostics::run_exit_stores();
        diagnostics::write_queued_entries();
        // The methods first made while the program ran (its modules' nodes).
        keep_method_codes();
        app_log().attr("flush")(py::arg("blocking") = true);
    }
}

}  // namespace

TRELLIC_SUBMODULE("core.core", m) {
    py::object any = any_type();

    def_function(m, "load_user_config", &load_user_config);

    PyClass(m, "EffectiveSettings")
        .field("config", any)
        .field("full_reload_on_desync", any, unset_field())
        .field("verbose", any, unset_field())
        .def("__post_init__",
             [](py::object self) {
                 py::object env = mod("environ").attr("env");
                 py::object config = self.attr("config");
                 self.attr("full_reload_on_desync") = self.attr("pick_value")(
                     env.attr("full_reload_on_desync"), config.attr("full_reload_on_desync"));
                 self.attr("verbose") = self.attr("pick_value")(env.attr("verbose"), config.attr("verbose"));
             })
        .def("pick_value", &pick_value, py::arg("env_value"), py::arg("config_value"))
        .dataclass(record_options());

    py::object None = py::none();
    py::object list = py::module_::import("builtins").attr("list");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    py::object Core =
        PyClass(m, "Core")
            .field("root", any)
            .field("target", any)
            .field("patcher", any, unset_field())
            .field("frame_reload_manager", any, late_field(None))
            .field("guard_injector", any, late_field(None))
            .field("watcher", any, unset_field())
            .field("journal", any, late_factory(list))
            .field("kind_registry", any, unset_field())
            .field("source_registry", any, unset_field())
            .field("module_registry", any, unset_field())
            .field("plugin_manager", any, unset_field())
            .field("debugger_bridge", any, late_field(None))
            .def("__post_init__", &post_init)
            .attr("get", classmethod(py::cpp_function([](py::object) {
                      return py::getattr(py::module_::import("builtins"), constants().attr("CORE_BUILTIN_NAME"),
                                         py::none());
                  })))
            .def("on_interrupt",
                 [](py::object self, py::object, py::object) {
                     self.attr("shutdown")();
                     py::module_::import("os").attr("_exit")(0);
                 },
                 py::arg("signum"), py::arg("frame"))
            .def("on_multiple_files_modified", &on_multiple_files_modified, py::arg("paths"))
            .def("on_file_moved", &on_file_moved, py::arg("src_path"), py::arg("dest_path"))
            .def("on_file_event", [](py::object, py::object) {}, py::arg("path"))
            .def("full_reload", &full_reload, py::arg("paths"), py::arg("data"))
            .def("handle_desync", &handle_desync, py::arg("paths"), py::arg("data"))
            .def("on_file_created", &on_file_created, py::arg("path"))
            .def("on_file_deleted", &on_file_deleted, py::arg("path"))
            .def("on_other_file_modified", &on_other_file_modified, py::arg("path"))
            .def("on_file_modified", &on_file_modified, py::arg("path"))
            .def("forward_other_file_modified",
                 [](py::object self, py::object path) { self.attr("plugin_manager").attr("on_other_file_modified")(path); },
                 py::arg("path"))
            .def("reload_file", &reload_file, py::arg("path"))
            .def("initialize", &initialize)
            .def("run", &run)
            .def("start",
                 [](py::object self) {
                     with_context(errors().attr("guard_internal_errors")(py::arg("critical") = true),
                                  [&] { self.attr("run")(); });
                     self.attr("run_target")();
                 })
            .def("run_target", &run_target)
            .def("connect_debugger", &connect_debugger)
            .def("shutdown", &shutdown)
            // Equal and hashed by identity: its parts point back at it, so a
            // field-wise comparison would never end, and its journal is a list.
            .dataclass(py::dict(py::arg("repr") = false, py::arg("eq") = false));

    // The kind registry is made at its first use (the first reload, as a rule):
    // until then the program runs without the member kinds loaded.
    py::object registry = py::module_::import("functools").attr("cached_property")(py::cpp_function(
        [](py::object self) { return mod("objects.manager").attr("KindRegistry")(self); }, py::name("kind_registry")));
    Core.attr("kind_registry") = registry;
    registry.attr("__set_name__")(Core, "kind_registry");

    // Evaluated once, in this order, when the module is first imported; every
    // `Core` shares them.
    py::object config = load_user_config();
    Core.attr("config") = config;
    Core.attr("settings") = m.attr("EffectiveSettings")(config);
}

}  // namespace trellic::core
