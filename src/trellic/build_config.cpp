// Build switches: developer switches, logging numbers and the build record.
//
// The record carries two sets of names for the same switches. The first set is
// the one the switches are declared with (`quiet`, `anonymize_output`,
// `peerglass_project_root`, `peerglass_port`, `log_limit`); the diagnostics read
// some of them under names of the opposite sense or another wording
// (`console_logging`, `plain_output`, `peerglass_server_port`,
// `peerglass_timeout`, `max_buffer_capacity`). Those are derived here from the
// first set, so one value decides both. The console shows the tool's records
// only when a build asks for them: `console_logging` is true exactly when
// `quiet` is False, so a release build (`quiet` None) and a quiet one keep the
// console silent and the records go to the buffering handler (and the log file
// when `dev.log_file` names one). `anonymize_output` is None in a release
// build, so `plain_output` is true and names and paths are not aliased.
#include "trellic/build_config.h"

#include "trellic/interop/values.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic {

namespace {

const char *const kDevFields[] = {"attach_pydevd",
                                  "pydevd_port",
                                  "peerglass_project_root",
                                  "run_peerglass",
                                  "peerglass_port",
                                  "log_file",
                                  "raise_source_process_error",
                                  "raise_injection_error",
                                  "raise_startup_error",
                                  "raise_reload_error",
                                  "raise_frame_reload_error",
                                  "reload_delay",
                                  "peerglass_timeout",
                                  "incremental_reload",
                                  "early_reload_work",
                                  "check_running_tree"};

py::object optional_of(const char *builtin_name) {
    py::object type = py::module_::import("builtins").attr(builtin_name);
    return py::module_::import("typing").attr("Optional")[type];
}

py::object make_build_settings(py::module_ m) {
    py::object BuildSettings = m.attr("BuildSettings");
    py::object record = BuildSettings();
    py::object dev = record.attr("dev");
    for (const char *field : kDevFields) dev.attr(field) = py::none();
    record.attr("test_type") = py::none();
    record.attr("quiet") = py::none();
    record.attr("debug") = py::none();
    record.attr("anonymize_output") = py::none();
    record.attr("debug_logging") = false;
    record.attr("exit_delay") = py::none();
    py::object log_settings = record.attr("log_settings");
    log_settings.attr("buffer_capacity") = 5;
    log_settings.attr("log_limit") = 50;
    log_settings.attr("flush_interval") = 30;
    return record;
}

// A property that reads and writes another attribute of the same object.
py::object alias_property(const char *target) {
    std::string name = target;
    py::cpp_function get([name](py::object self) { return self.attr(name.c_str()); });
    py::cpp_function set([name](py::object self, py::object value) { self.attr(name.c_str()) = value; });
    return py::module_::import("builtins").attr("property")(get, set);
}

// A property that is true exactly when another switch is explicitly false;
// setting it to None leaves that switch unset.
py::object console_property(const char *target) {
    std::string name = target;
    py::cpp_function get([name](py::object self) {
        py::object value = self.attr(name.c_str());
        return !value.is_none() && !py::bool_(value);
    });
    py::cpp_function set([name](py::object self, py::object value) {
        self.attr(name.c_str()) = value.is_none() ? py::object(py::none()) : py::object(py::bool_(!py::bool_(value)));
    });
    return py::module_::import("builtins").attr("property")(get, set);
}

// A property that is true exactly when another switch is not set.
py::object inverse_property(const char *target) {
    std::string name = target;
    py::cpp_function get([name](py::object self) { return !py::bool_(self.attr(name.c_str())); });
    py::cpp_function set([name](py::object self, py::object value) {
        self.attr(name.c_str()) = py::bool_(value) ? py::object(py::none()) : py::object(py::bool_(true));
    });
    return py::module_::import("builtins").attr("property")(get, set);
}

}  // namespace

py::object build_settings() { return trellic::import("build_config").attr("build_settings")(); }

namespace {

PyObject *release_function = nullptr;  // the module's own build_settings, set by its body

}  // namespace

bool release_build() {
    if (!release_function) return false;
    // Asked at every cache entry's load and every module's parse: the module and
    // the name are found once.
    static LoadedModule &module = immortal<LoadedModule>(full_name("build_config"));
    static PyObject *const name = PyUnicode_InternFromString("build_settings");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    PyObject *current = nullptr;
    if (_PyObject_LookupAttr(module.get().ptr(), name, &current) < 0) throw py::error_already_set();
    Py_XDECREF(current);  // compared by identity only
    return current == release_function;
}

bool incremental_reload() {
    py::object value = build_settings().attr("dev").attr("incremental_reload");
    return value.is_none() || truthy(value);
}

TRELLIC_SUBMODULE("build_config", m) {
    py::object opt_bool = optional_of("bool"), opt_int = optional_of("int"), opt_str = optional_of("str"),
               opt_float = optional_of("float");
    py::object int_type = py::module_::import("builtins").attr("int");

    py::object DevSettings = PyClass(m, "DevSettings")
                                 .field("attach_pydevd", opt_bool)
                                 .field("pydevd_port", opt_int)
                                 .field("peerglass_project_root", opt_str)
                                 .field("run_peerglass", opt_bool)
                                 .field("peerglass_port", opt_int)
                                 .field("log_file", opt_str)
                                 .field("raise_source_process_error", opt_bool)
                                 .field("raise_injection_error", opt_bool)
                                 .field("raise_startup_error", opt_bool)
                                 .field("raise_reload_error", opt_bool)
                                 .field("raise_frame_reload_error", opt_bool)
                                 .field("reload_delay", opt_float)
                                 .field("peerglass_timeout", opt_float)
                                 // None or True: a reload reuses what the last one made of unchanged
                                 // blocks; False: every reload builds everything again.
                                 .field("incremental_reload", opt_bool)
                                 // None or True: a reload's work that depends on the new text
                                 // alone starts while the merge period runs; False: after it.
                                 .field("early_reload_work", opt_bool)
                                 // True: each module update also builds the running tree in full
                                 // and fails the reload when the tree it reused differs from it
                                 // (the test suite's children); None in a release build.
                                 .field("check_running_tree", opt_bool)
                                 .attr("peerglass_server_port", alias_property("peerglass_port"))
                                 .build();

    py::object LogSettings = PyClass(m, "LogSettings")
                                 .field("buffer_capacity", int_type)
                                 .field("log_limit", int_type)
                                 .field("flush_interval", int_type)
                                 .attr("max_buffer_capacity", alias_property("log_limit"))
                                 .build();

    py::object test_type =
        py::module_::import("typing").attr("Optional")[trellic::import("diagnostics.dev_hooks").attr("TestType")];
    PyClass(m, "BuildSettings")
        .field("test_type", test_type)
        .field("quiet", opt_bool)
        .field("debug", opt_bool)
        .field("anonymize_output", opt_bool)
        .field("debug_logging", py::module_::import("builtins").attr("bool"))
        .field("exit_delay", opt_float)
        .attr("dev", DevSettings())
        .attr("log_settings", LogSettings())
        .attr("console_logging", console_property("quiet"))
        .attr("plain_output", inverse_property("anonymize_output"))
        .build();

    def_function(m, "build_settings", [m]() { return make_build_settings(m); });
    py::object made = m.attr("build_settings");
    Py_XDECREF(release_function);
    release_function = made.release().ptr();  // kept while it may be compared
    py::list all;
    all.append("build_settings");
    m.attr("__all__") = all;
}

}  // namespace trellic
