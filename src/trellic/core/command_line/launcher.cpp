// The command line, second part: resolving `run`'s arguments into a run target,
// and the launcher that runs the program in a child interpreter and starts it
// again after every full reload (exit code 3).
#include <csignal>
#include <fstream>

#include "trellic/core/command_line/command_line.h"
#include "trellic/core/command_line/index.h"
#include "trellic/core/py_support.h"
#include "trellic/frames/import_hooks.h"
#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::core {

namespace {

// Must stay equal to the constant of the same name in core.cpp, which full_reload passes to
// exit_process: run_child compares the child's status with it, and a mismatch would end the run
// where a restart was asked for.
constexpr int kFullReloadCode = 3;

// The asynchronous signals a terminal or a supervisor sends; the launcher passes
// them on to its child.
const int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// For failures the user can act on: build_children catches FatalError, prints its message and
// exits with 1. Other exceptions, such as those of raise_assertion, pass through it.
[[noreturn]] void raise_fatal(py::object message) {
    raise_instance(mod("diagnostics.errors").attr("FatalError")(message));
}

[[noreturn]] void raise_assertion(const char *what) {
    raise_error(PyExc_AssertionError, what);
}

bool has_flag(py::object command, const char *flag) {
    return py::list(command.attr("flags")).contains(py::str(flag));
}

// A compiled program (an ELF file) is not something the tool can run.
bool is_native_binary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // The count is tested first: a file that cannot be opened or is shorter than four bytes counts
    // as not native, without an error.
    return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// `-u`: the program's own streams write through to the terminal at once, as
// under `python -u`.
void unbuffer_stdio() {
    py::module_ sys = py::module_::import("sys");
    py::module_ io = py::module_::import("io");
    for (const char *name : {"stdout", "stderr"}) {
        std::string dunder = std::string("__") + name + "__";
        py::object stream = sys.attr(name);
        // Only a stream that is still the interpreter's own is replaced; one that is None or was
        // swapped for another object is left as it is.
        if (stream.is_none() || !stream.is(sys.attr(dunder.c_str()))) continue;
        // Text still held by the old wrapper must go out first, or it would appear after text
        // written through the new one.
        stream.attr("flush")();
        // The old stream still uses this descriptor, so the new object must not close it when it
        // is closed or collected.
        py::object raw = io.attr("FileIO")(stream.attr("fileno")(), "w", py::arg("closefd") = false);
        py::object wrapper =
            io.attr("TextIOWrapper")(raw, py::arg("encoding") = stream.attr("encoding"),
                                     py::arg("errors") = stream.attr("errors"), py::arg("write_through") = true);
        sys.attr(name) = wrapper;
        // Code that restores the stream from the dunder name then gets the unbuffered one too.
        sys.attr(dunder.c_str()) = wrapper;
    }
}

py::object find_module(py::object self, py::object argv, py::object module_name) {
    py::object cmd = mod("core.command_line");
    py::object spec = frames::find_spec(module_name);
    if (spec.is_none()) raise_assertion("no module spec");
    py::object origin = spec.attr("origin");
    py::object path;
    bool namespace_package = origin.is_none() || std::string(py::str(origin)) == "namespace";
    if (!namespace_package) {
        path = Path(origin).attr("absolute")();
    } else {
        // A namespace package has no file of its own. Its first location is given a made-up
        // `__init__.py`, so that the package step below can look for `__main__.py` beside it.
        py::list locations(spec.attr("submodule_search_locations"));
        path = Path(locations[0]).attr("absolute")().attr("joinpath")("__init__.py");
    }
    // A package runs its `__main__.py` if there is one: origin `/a/pkg/__init__.py` becomes
    // `/a/pkg/__main__.py`. Without it a regular package keeps `__init__.py` as its target, while
    // a namespace package still holds the made-up path and is refused next.
    if (std::string(py::str(path.attr("name"))) == "__init__.py") {
        py::object main = path.attr("parent").attr("joinpath")("__main__.py");
        if (truthy(main.attr("exists")())) path = main;
    }
    std::string name = py::str(module_name);
    if (namespace_package && std::string(py::str(path.attr("name"))) != "__main__.py")
        raise_fatal(py::str("Module \"" + name + "\" is a namespace package without __main__.py: nothing to run"));
    // Turns away extension modules and built-in ones, whose origin does not end in `.py`.
    if (std::string(py::str(path.attr("suffix"))) != ".py")
        raise_fatal(py::str("Module \"" + name + "\" is not a Python source file: " + std::string(py::str(origin))));
    (void)self;
    return cmd.attr("ModuleTarget")(py::arg("mod") = module_name, py::arg("raw_argv") = argv, py::arg("path") = path);
}

}  // namespace

// Returns None when no candidate is a file, leaving the report to the caller. A native binary
// raises FatalError instead, and the search does not go on to later PATH entries.
py::object find_script(py::object argv, py::object name) {
    py::object cmd = mod("core.command_line");
    py::module_ os = py::module_::import("os");
    std::string text = py::str(name);
    py::list candidates;
    if (text.find('/') != std::string::npos) {
        // A path, as a shell takes it: no search.
        candidates.append(Path(name));
    } else {
        py::object entries = os.attr("environ").attr("get")("PATH", "").attr("split")(os.attr("pathsep"));
        for (auto entry : entries) candidates.append(Path(entry).attr("joinpath")(name));
    }
    for (auto candidate : candidates) {
        if (!truthy(candidate.attr("is_file")())) continue;
        if (is_native_binary(py::str(candidate))) raise_fatal(constants().attr("PYTHON_NOT_FOUND_TEXT"));
        return cmd.attr("PathScriptTarget")(py::arg("raw_argv") = argv, py::arg("path") = candidate);
    }
    return py::none();
}

namespace {

void process(py::object self) {
    py::object command = self.attr("command");
    // Converting a list to py::list gives the same object, so the explicit copy is what keeps the
    // target's arguments apart from the command's.
    py::list args = py::list(command.attr("args")).attr("copy")();
    py::object environ = py::module_::import("os").attr("environ");
    if (has_flag(command, "-u")) {
        // The variables reach only processes started later with this environment; this interpreter
        // has already made its streams, hence the call below.
        environ["PYTHONBUFFERED"] = "1";
        environ["PYTHONUNBUFFERED"] = "1";
        unbuffer_stdio();
    }
    // The arguments must not be empty: an IndexError raised here is not a FatalError, so
    // build_children would let it through.
    py::object first = args[0];
    py::object target;
    // The order matters: with `-m` even a name ending in `.py` is taken as a module. The size test
    // in the next branch keeps `size() - 3` from wrapping around for a short name such as `ls`.
    if (has_flag(command, "-m")) {
        target = self.attr("find_module")(args, py::arg("module_name") = first);
    } else if (std::string(py::str(first)).size() >= 3 &&
               std::string(py::str(first)).compare(std::string(py::str(first)).size() - 3, 3, ".py") == 0) {
        target = mod("core.command_line").attr("FileTarget")(args, Path(first));
    } else {
        target = self.attr("find_script")(args, first);
        if (target.is_none()) {
            mod("utils.utils").attr("print_error")(constants().attr("SCRIPT_NOT_FOUND_TEXT"));
            mod("utils.utils").attr("exit_process")(1);
        }
        if (target.is_none()) raise_assertion("no run target");
    }
    self.attr("target") = target;
}

// Starts the child again while it ends with a full reload; returns its last exit
// status, with 128+N for a child killed by signal N.
int run_child(py::object self) {
    py::module_ signal = py::module_::import("signal");
    while (true) {
        py::object child = self.attr("spawn")();
        // Each handler holds one child, so every pass of the loop installs new ones; the old ones
        // would go on signalling the child that has ended.
        py::cpp_function on_interrupt(
            [child](int signum, py::object) {
                try {
                    child.attr("send_signal")(signum);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                }
            },
            py::name("on_interrupt"));
        for (int signum : kForwardedSignals) signal.attr("signal")(signum, on_interrupt);
        // The signals have been passed on; the child decides how it ends.
        while (child.attr("returncode").is_none()) {
            try {
                child.attr("wait")();
            } catch (py::error_already_set &e) {
                // An interrupt can break the wait while the child still runs; the loop then waits
                // again until returncode is set.
                if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            }
        }
        int code = py::int_(child.attr("returncode"));
        if (code == kFullReloadCode) continue;
        // Popen reports death by signal N as -N: SIGTERM, 15, gives -15, and 128 - (-15) is 143,
        // as a shell reports it.
        return code < 0 ? 128 - code : code;
    }
}

}  // namespace

void define_launcher(py::module_ &m) {
    py::object any = any_type();
    py::dict options = record_options();

    py::object ChildProcess = PyClass(m, "ChildProcess")
                                  .field("command", any)
                                  .def("spawn",
                                       [](py::object) -> py::object {
                                           raise_error(PyExc_NotImplementedError, "spawn");
                                       })
                                  .dataclass(options);

    // `target` is unset until build_children has run `process`, so that call must come before
    // `start`.
    PyClass(m, "ProgramRunner")
        .base(ChildProcess)
        .field("target", any, unset_field())
        .field("root", any, unset_field())
        .def("__post_init__",
             [](py::object self) { self.attr("root") = Path(py::module_::import("os").attr("getcwd")()); })
        .def("build_children",
             [](py::object self) {
                 try {
                     self.attr("process")();
                 } catch (py::error_already_set &e) {
                     if (!e.matches(mod("diagnostics.errors").attr("FatalError"))) throw;
                     py::object message = e.value().attr("message");
                     mod("utils.utils").attr("print_error")(message);
                     mod("utils.utils").attr("exit_process")(1);
                 }
             })
        .def("process", &process)
        .def("find_module", &find_module, py::arg("argv"), py::arg("module_name"))
        .def("find_script", [](py::object, py::object argv, py::object name) { return find_script(argv, name); },
             py::arg("argv"), py::arg("name"))
        .def("spawn",
             [](py::object) {
                 py::module_ os = py::module_::import("os");
                 py::module_ sys = py::module_::import("sys");
                 py::object env = os.attr("environ").attr("copy")();
                 // Set on a copy, so the mark reaches the child but not the launcher's own
                 // environment.
                 env[constants().attr("RUN_ENV_VAR")] = "True";
                 py::list argv;
                 for (const char *part : {"-m", "kavesto", "run"}) argv.append(part);
                 argv.insert(0, sys.attr("executable"));
                 py::list own = sys.attr("argv");
                 // The first two entries, the program and its subcommand, are already replaced by
                 // the parts above: `[x, run, a.py, --v]` becomes `[python, -m, kavesto, run,
                 // a.py, --v]`.
                 for (size_t i = 2; i < own.size(); ++i) argv.append(own[i]);
                 return py::module_::import("subprocess")
                     .attr("Popen")(argv, py::arg("env") = env, py::arg("cwd") = os.attr("getcwd")());
             })
        .def("run_child", &run_child)
        .def("start",
             [](py::object self) {
                 // Runs the target in this process, through Runner; spawn and run_child take no
                 // part in it.
                 mod("core.command_line").attr("Runner")(py::arg("target") = self.attr("target")).attr("start")();
             })
        .dataclass(options);
}

}  // namespace trellic::core
