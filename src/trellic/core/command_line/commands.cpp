// The command line, last part: the commands `help`, `run` and the hidden
// `pydev_proxy`, the dispatch on the command word, and the entry `shell_start`.
//
// Refusals print all their messages in red on the error stream, then end the
// process with exit code 1.
#include "trellic/core/command_line/command_line.h"
#include "trellic/core/command_line/index.h"
#include "trellic/core/py_support.h"
#include "trellic/frames/import_hooks.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/colors.h"

namespace trellic::core {

namespace {

const char *const kNoTargetText = "Nothing to run: give a Python file, or -m and a module name.";
const char *const kNoFileFlagText = "pydev_proxy expects --file followed by the program to debug.";

// What `run -h` / `run --help` prints below its help line.
const char *const kRunUsage = R"(
usage: python3 -m kavesto run [-u] FILE [ARGS...]
       python3 -m kavesto run [-u] -m MODULE [ARGS...]

  FILE       a Python script; a name without ".py" and "/" is looked up on PATH
             (flask, waitress-serve)
  -m MODULE  a module or package, run as "python3 -m MODULE" runs it
  -u         unbuffered standard output and error, as "python3 -u"
  ARGS       the program's own arguments: flags count only before FILE or MODULE

examples:
  python3 -m kavesto run manage.py runserver             Django (its autoreloader is switched off)
  python3 -m kavesto run app.py                          Flask's app.run() (its reloader is switched off)
                                                         or waitress.serve()
  python3 -m kavesto run -m flask --app app run          the flask command (its reloader too)
  python3 -m kavesto run waitress-serve app:app

Settings: kavesto_config.py in the directory you start from (a class Config
derived from kavesto.trellic.config.BaseConfig) and the DM_* environment
variables; README.md describes them.)";

// The end of the `help` listing: how to start, and where the settings live.
const char *const kListingUsage[] = {
    "  python3 -m kavesto run app.py [ARGS...]       runs a script under Kavesto",
    "  python3 -m kavesto run -m package [ARGS...]   runs a module or package",
    "  python3 -m kavesto run --help                 run's options, Django and Flask",
    "",
    "  Settings: kavesto_config.py and the DM_* environment variables (README.md).",
};

void print_error(const std::string &text) { mod("utils.utils").attr("print_error")(text); }

void exit_process(int code) { mod("utils.utils").attr("exit_process")(code); }

void print(py::handle text) { py::module_::import("builtins").attr("print")(text); }

bool starts_with_dash(py::handle arg) {
    std::string text = py::str(arg);
    return !text.empty() && text[0] == '-';
}

py::object cls_of(py::object self) { return py::type::of(self); }

// Flags count only before the first positional argument: the target's name and
// everything after it belong to the program.
void split_program_args(py::object self) {
    py::list flags = self.attr("flags"), args = self.attr("args");
    for (auto arg : py::list(self.attr("argv"))) {
        if (starts_with_dash(arg) && args.size() == 0)
            flags.append(arg);
        else
            args.append(arg);
    }
}

bool base_execute(py::object self, py::object cls) {
    return truthy(super_of(cls, self).attr("execute")());
}

py::object help_listing(py::object self) {
    py::object constants = mod("app_constants");
    py::object brand = constants.attr("BRAND_RGB");
    py::object cyan = py::make_tuple(0, 225, 225);
    py::object cls = cls_of(self);
    print(utils::colored(cls.attr("INFO_HEADER"), cyan));
    py::object version = py::module_::import("kavesto.__version__").attr("version");
    py::str version_cell = py::str("  version").attr("ljust")(14);
    print(py::str(std::string(utils::colored(version_cell, brand)) + " " + text_of(version) + "\n"));
    print(utils::colored(cls.attr("COMMANDS_HEADER"), cyan));
    for (auto command : py::list(mod("core.command_line").attr("CommandLine").attr("COMMANDS"))) {
        if (truthy(command.attr("HIDDEN"))) continue;
        std::string cell = "  " + text_of(command.attr("NAME"));
        if (!command.attr("ALIAS").is_none()) cell += "/" + text_of(command.attr("ALIAS"));
        py::str coloured = py::str(utils::colored(py::str(cell), brand)).attr("ljust")(35);
        print(py::str(std::string(coloured) + " " + text_of(command.attr("HELP"))));
    }
    print(py::str(""));
    print(utils::colored(cls.attr("USAGE_HEADER"), cyan));
    for (const char *line : kListingUsage) print(py::str(line));
    return py::bool_(true);
}

// The settings are read from the environment at their first import: a value
// that does not convert is a refusal of the run, named, not a traceback.
bool settings_readable() {
    try {
        mod("environ");
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The error's notes name the variable.
        print_error("Kavesto could not read its settings: " + std::string(diagnostics::exception_line(e.value())));
        return false;
    }
}

void run_validate(py::object self, py::object RunCommand) {
    super_of(RunCommand, self).attr("validate")();
    if (!settings_readable()) {
        exit_process(1);
        return;
    }
    if (py::list(self.attr("args")).size() == 0) {
        print_error(kNoTargetText);
        exit_process(1);
        return;
    }
    bool ok = py::list(self.attr("flags")).contains(py::str("-m")) ? py::bool_(self.attr("check_module")())
                                                                  : py::bool_(self.attr("check_file")());
    if (!ok) exit_process(1);
}

bool check_file(py::object self) {
    py::object first = py::list(self.attr("args"))[0];
    py::object path = py::module_::import("pathlib").attr("Path")(first);
    if (truthy(path.attr("exists")())) return true;
    // A script that `run` finds on the search path (`run flask run`) is a target too.
    std::string name = py::str(first);
    bool py_file = name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0;
    if (!py_file) {
        try {
            if (!find_script(py::list(), first).is_none()) return true;
        } catch (py::error_already_set &e) {
            // A native program: resolving the target reports it.
            if (e.matches(mod("diagnostics.errors").attr("FatalError"))) return true;
            throw;
        }
    }
    print_error(py::str(self.attr("file_missing_text")(path)));
    return false;
}

bool check_module(py::object self) {
    py::object name = py::list(self.attr("args"))[0];
    py::object spec;
    try {
        spec = frames::find_spec(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        spec = py::none();
    }
    if (!spec.is_none()) return true;
    print_error(py::str(self.attr("module_missing_text")(name)));
    return false;
}

bool &collection_paused() {
    static bool paused = false;  // changed with the interpreter lock held
    return paused;
}

}  // namespace

void start_collection_pause() {
    py::module_ gc = py::module_::import("gc");
    if (collection_paused() || !truthy(gc.attr("isenabled")())) return;
    gc.attr("disable")();
    collection_paused() = true;
}

// What the start made while collections were off is all in the youngest
// generation: the first automatic collections of the program would walk it twice
// (the youngest, then the middle one, each at the cost of the whole start's
// objects) while the program imports its first modules. It goes to the oldest
// generation at once instead: `freeze` moves every generation's objects aside
// and `unfreeze` puts them all into the oldest, neither walking them (a
// collection of the young generations would walk the whole start's objects, a
// few percent of a short run, to free the few dozen that a start leaves
// unreachable; they go with the next full collection). Objects frozen by
// someone else before (a site hook) stay frozen: then that collection runs.
void end_start_collection_pause() {
    if (!collection_paused()) return;
    collection_paused() = false;
    py::module_ gc = py::module_::import("gc");
    if (py::int_(gc.attr("get_freeze_count")()).cast<long>() == 0) {
        gc.attr("freeze")();
        gc.attr("unfreeze")();
    } else {
        gc.attr("collect")(1);
    }
    gc.attr("enable")();
}

namespace {

bool run_execute(py::object self, py::object RunCommand) {
    if (!base_execute(self, RunCommand)) return false;
    py::object runner = mod("core.command_line").attr("ProgramRunner")(py::arg("command") = self);
    runner.attr("build_children")();
    py::object settings = mod("core.core").attr("Core").attr("settings");
    bool launcher = truthy(settings.attr("full_reload_on_desync")) &&
                    !truthy(mod("utils.utils").attr("is_run_env_set")());
    if (launcher) {
        end_start_collection_pause();
        py::object code = runner.attr("run_child")();
        py::module_::import("sys").attr("exit")(code);
    }
    runner.attr("start")();
    return true;
}

bool pydev_proxy_execute(py::object self, py::object PydevProxyCommand) {
    if (!base_execute(self, PydevProxyCommand)) return false;
    py::list raw = self.attr("argv");
    py::list extra;
    if (raw.contains(py::str("--module"))) extra.append("-m");
    long position = -1;
    for (size_t i = 0; i < raw.size(); ++i)
        if (std::string(py::str(raw[i])) == "--file") {
            position = static_cast<long>(i);
            break;
        }
    if (position < 0 || raw.size() == 0) {
        print_error(kNoFileFlagText);
        exit_process(1);
        return false;
    }
    // Windows would quote argument 0 here; a POSIX argv passes it as it is.
    py::list argv;
    argv.append(raw[0]);
    argv.append("--module");
    for (long i = 1; i <= position; ++i) argv.append(raw[i]);
    argv.append("kavesto");
    argv.append("run");
    for (auto flag : extra) argv.append(flag);
    for (size_t i = static_cast<size_t>(position) + 1; i < raw.size(); ++i) argv.append(raw[i]);
    py::module_::import("sys").attr("argv") = argv;
    mod("core.command_line").attr("hook_pydevd_set_trace")();
    py::module_::import("pydevd").attr("main")();
    return true;
}

py::object method(py::object cls, const char *name, py::cpp_function fn) {
    cls.attr(name) = fn;
    return fn;
}

}  // namespace

void define_commands(py::module_ &m) {
    py::object any = any_type();
    py::dict options = record_options();
    py::object list = py::module_::import("builtins").attr("list");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");

    auto text_builder = [classmethod](std::string before, std::string after) {
        return classmethod(py::cpp_function([before, after](py::object, py::object value) {
            return py::str(before + text_of(value) + after);
        }));
    };

    py::object Command =
        PyClass(m, "Command")
            .field("command_line", any)
            .field("argv", any)
            .field("flags", any, late_factory(list))
            .field("args", any, late_factory(list))
            .attr("NAME", py::reinterpret_borrow<py::object>(Py_NotImplemented))
            .attr("ALIAS", py::none())
            .attr("HELP", py::reinterpret_borrow<py::object>(Py_NotImplemented))
            .attr("ARGS_COUNT", py::int_(0))
            .attr("FLAGS", py::list())
            .attr("HIDDEN", py::bool_(false))
            .attr("USAGE", py::none())
            .attr("expected_args_text", text_builder("Expected exactly ", " arguments"))
            .attr("unexpected_flag_text", text_builder("Unexpected flag \"", "\""))
            .def("__post_init__",
                 [](py::object self) {
                     py::list flags = self.attr("flags"), args = self.attr("args");
                     for (auto arg : py::list(self.attr("argv"))) (starts_with_dash(arg) ? flags : args).append(arg);
                 })
            .def("handle_help",
                 [](py::object self) {
                     py::list argv = self.attr("argv");
                     std::string first = argv.size() ? std::string(py::str(argv[0])) : std::string();
                     if (first != "-h" && first != "--help") return false;
                     py::object cls = cls_of(self);
                     print(cls.attr("HELP"));
                     if (!cls.attr("USAGE").is_none()) print(cls.attr("USAGE"));
                     return true;
                 })
            .def("check_args_count",
                 [](py::object self) {
                     py::object count = cls_of(self).attr("ARGS_COUNT");
                     if (count.is_none()) return true;
                     if (static_cast<long>(py::list(self.attr("args")).size()) == py::int_(count).cast<long>())
                         return true;
                     print_error(py::str(self.attr("expected_args_text")(count)));
                     return false;
                 })
            .def("check_flags",
                 [](py::object self) {
                     py::list accepted = cls_of(self).attr("FLAGS");
                     bool ok = true;
                     for (auto flag : py::list(self.attr("flags"))) {
                         if (accepted.contains(flag)) continue;
                         print_error(py::str(self.attr("unexpected_flag_text")(flag)));
                         ok = false;
                     }
                     return ok;
                 })
            .def("validate",
                 [](py::object self) {
                     bool count_ok = py::bool_(self.attr("check_args_count")());
                     bool flags_ok = py::bool_(self.attr("check_flags")());
                     if (!count_ok || !flags_ok) exit_process(1);
                 })
            .def("execute", [](py::object) { return true; })
            .dataclass(options);

    py::object HelpCommand = PyClass(m, "HelpCommand")
                                 .base(Command)
                                 .attr("NAME", py::str("help"))
                                 .attr("ALIAS", py::str("-h"))
                                 .attr("HELP", py::str("Shows this help"))
                                 .attr("INFO_HEADER", py::str("INFO"))
                                 .attr("COMMANDS_HEADER", py::str("COMMANDS"))
                                 .attr("USAGE_HEADER", py::str("USAGE"))
                                 .build();
    method(HelpCommand, "execute", py::cpp_function(
                                       [HelpCommand](py::object self) -> py::object {
                                           if (!base_execute(self, HelpCommand)) return py::bool_(false);
                                           return help_listing(self);
                                       },
                                       py::name("execute"), py::is_method(HelpCommand)));
    HelpCommand = make_dataclass(HelpCommand, options);
    m.attr("HelpCommand") = HelpCommand;

    py::list run_flags;
    run_flags.append("-m");
    run_flags.append("-u");
    py::object RunCommand = PyClass(m, "RunCommand")
                                .base(Command)
                                .attr("NAME", py::str("run"))
                                .attr("HELP", py::str("Runs a python file. Add -m to run a module."))
                                .attr("ARGS_COUNT", py::none())
                                .attr("FLAGS", run_flags)
                                .attr("USAGE", py::str(kRunUsage))
                                .attr("file_missing_text", text_builder("File \"", "\" does not exist"))
                                .attr("module_missing_text", text_builder("Module \"", "\" not found"))
                                .def("__post_init__", &split_program_args)
                                .def("check_file", &check_file)
                                .def("check_module", &check_module)
                                .build();
    method(RunCommand, "validate",
           py::cpp_function([RunCommand](py::object self) { run_validate(self, RunCommand); }, py::name("validate"),
                            py::is_method(RunCommand)));
    method(RunCommand, "execute",
           py::cpp_function([RunCommand](py::object self) { return run_execute(self, RunCommand); },
                            py::name("execute"), py::is_method(RunCommand)));
    RunCommand = make_dataclass(RunCommand, options);
    m.attr("RunCommand") = RunCommand;

    py::list proxy_flags;
    proxy_flags.append("-u");
    py::object PydevProxyCommand = PyClass(m, "PydevProxyCommand")
                                       .base(Command)
                                       .attr("NAME", py::str("pydev_proxy"))
                                       .attr("HELP", py::str("Pydev proxy"))
                                       .attr("ARGS_COUNT", py::none())
                                       .attr("FLAGS", proxy_flags)
                                       .attr("HIDDEN", py::bool_(true))
                                       .def("__post_init__", &split_program_args)
                                       .build();
    method(PydevProxyCommand, "execute",
           py::cpp_function([PydevProxyCommand](py::object self) { return pydev_proxy_execute(self, PydevProxyCommand); },
                            py::name("execute"), py::is_method(PydevProxyCommand)));
    PydevProxyCommand = make_dataclass(PydevProxyCommand, options);
    m.attr("PydevProxyCommand") = PydevProxyCommand;

    py::list commands;
    commands.append(HelpCommand);
    commands.append(RunCommand);
    commands.append(PydevProxyCommand);
    PyClass(m, "CommandLine")
        .attr("COMMANDS", commands)
        .attr("invalid_command_text", text_builder("Invalid command ", ""))
        .def("__post_init__", [](py::object) {})
        .def("dispatch",
             [](py::object self, py::list argv) {
                 if (argv.size() < 2) {
                     // No command word: show what there is, and fail.
                     py::object help = mod("core.command_line").attr("HelpCommand")(self, py::list());
                     help.attr("execute")();
                     exit_process(1);
                     return;
                 }
                 py::object word = argv[1];
                 for (auto command : py::list(self.attr("COMMANDS"))) {
                     if (!py::object(command.attr("NAME")).equal(word) && !py::object(command.attr("ALIAS")).equal(word)) continue;
                     py::list rest = argv[py::slice(2, static_cast<py::ssize_t>(argv.size()), 1)];
                     py::object instance = command(self, rest);
                     if (truthy(instance.attr("handle_help")())) return;
                     instance.attr("validate")();
                     instance.attr("execute")();
                     return;
                 }
                 print_error(py::str(self.attr("invalid_command_text")(word)));
                 exit_process(1);
             })
        .dataclass(options);

    def_function(m, "shell_start", [](py::list argv) {
        // The tool's own work; the user's code runs in the user scopes inside.
        ToolScope tool;
        start_collection_pause();
        ScopeExit resume([] { end_start_collection_pause(); });
        py::object modules = py::module_::import("sys").attr("modules");
        if (!modules.attr("get")("pydevd").is_none()) modules.attr("__delitem__")("pydevd");
        // Without a debugger the core hooks pydevd when it is imported.
        if (pydevd_loaded()) mod("core.command_line").attr("hook_pydevd_set_trace")();
        mod("core.command_line").attr("CommandLine")().attr("dispatch")(argv);
    });

    py::list all;
    for (const char *name : {"shell_start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::core
