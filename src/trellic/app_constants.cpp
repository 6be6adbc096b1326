// Application-wide constants and the start banner, computed at first import.
#include <cstdlib>

#include "trellic/submodules.h"
#include "trellic/utils/colors.h"

namespace trellic {

namespace {

namespace py = pybind11;

// User-facing texts.
const char *const kInternalErrorText =
    "Kavesto ran into an internal error. The change was not applied and your program "
    "goes on with the code it had.";
const char *const kFatalErrorText = "Kavesto ran into an internal error it cannot recover from and ends your program:";
const char *const kErrorHintText =
    "If this keeps happening, restart your program under Kavesto and report the lines above.";
const char *const kFullReloadText = "This change cannot be applied in place. Restarting your program...";
const char *const kFrameCodeErrorText =
    "The new code of a running frame raised an error (see above); its thread waits at the frame's first line "
    "until a save fixes the code.";
const char *const kGuardErrorText = "Your kavesto_config.py raised an error (see the traceback above).";
const char *const kDesyncText =
    "Your program is out of step with its files now. Restart it, or set full_reload_on_desync "
    "in kavesto_config.py to restart it automatically.";
const char *const kObsoleteLibraryText =
    "This library is too old for Kavesto to reload code that uses it. Please update it.";
const char *const kRunnerErrorText = "Kavesto could not run your program.";
const char *const kPythonNotFoundText =
    "Kavesto runs Python programs: give it a Python script or a module, not a native program.";
// A name without ".py" and without "/" is looked up on PATH only, as a shell does.
const char *const kScriptNotFoundText =
    "No script of that name on PATH. Give a .py file, a path such as ./name for another file, or -m and a "
    "module name.";

py::str make_banner(py::module_ m) {
    long padding = py::int_(m.attr("BANNER_PADDING"));
    py::object version = py::module_::import("kavesto.__version__").attr("version");
    std::string title = "Kavesto " + std::string(py::str(py::module_::import("builtins").attr("format")(version, "")));
    py::str title_py(title);
    long title_len = static_cast<long>(py::len(title_py));
    std::string rule;
    for (long i = 0; i < title_len + 2 * padding; ++i) rule += "\u25a0";
    std::string pad(padding > 0 ? static_cast<size_t>(padding) : 0, ' ');
    py::str text("\n" + rule + "\n" + pad + title + "\n" + rule + "\n");
    return text.attr("strip")();
}

}  // namespace

TRELLIC_SUBMODULE("app_constants", m) {
    py::object Path = py::module_::import("pathlib").attr("Path");
    m.attr("Path") = Path;
    m.attr("version") = py::module_::import("kavesto.__version__").attr("version");
    m.attr("colored") = trellic::import("utils.colors").attr("colored");

    py::list versions;
    versions.append("3.11");
    m.attr("SUPPORTED_PYTHON_VERSIONS") = versions;
    // The crash-report endpoint is a deployment setting with no built-in value.
    const char *dsn = std::getenv("KAVESTO_CRASH_REPORT_DSN");
    m.attr("CRASH_REPORT_DSN") = dsn ? dsn : "";
    m.attr("PACKAGE_NAME") = "kavesto";

    m.attr("INTERNAL_ERROR_TEXT") = kInternalErrorText;
    m.attr("ERROR_HINT_TEXT") = kErrorHintText;
    m.attr("FATAL_ERROR_TEXT") = kFatalErrorText;
    m.attr("FULL_RELOAD_TEXT") = kFullReloadText;
    m.attr("FRAME_CODE_ERROR_TEXT") = kFrameCodeErrorText;
    m.attr("GUARD_ERROR_TEXT") = kGuardErrorText;
    m.attr("DESYNC_TEXT") = kDesyncText;
    m.attr("OBSOLETE_LIBRARY_TEXT") = kObsoleteLibraryText;
    m.attr("RUNNER_ERROR_TEXT") = kRunnerErrorText;
    m.attr("PYTHON_NOT_FOUND_TEXT") = kPythonNotFoundText;
    m.attr("SCRIPT_NOT_FOUND_TEXT") = kScriptNotFoundText;

    m.attr("RUN_ENV_VAR") = "DM_RUN";
    m.attr("CORE_BUILTIN_NAME") = "__dm_core__";
    m.attr("USER_DATA_DIR") = Path.attr("home")() / py::str(".kavesto");
    m.attr("DATA_DIR_NAME") = ".kavesto";
    m.attr("USER_CONFIG_FILE") = Path("kavesto_config.py");
    m.attr("BRAND_RGB") = py::make_tuple(255, 114, 0);
    m.attr("BRAND_CELL") = "\x1b[48;5;202m \x1b[0m";
    m.attr("BANNER_PADDING") = 0;
    def_function(m, "make_banner", [m]() { return make_banner(m); });
    m.attr("COLORED_BANNER") = utils::colored(m.attr("make_banner")(), m.attr("BRAND_RGB"));

    py::list all;
    for (const char *name : {"SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_TEXT", "ERROR_HINT_TEXT",
                             "FULL_RELOAD_TEXT", "FRAME_CODE_ERROR_TEXT", "GUARD_ERROR_TEXT", "DESYNC_TEXT",
                             "OBSOLETE_LIBRARY_TEXT", "USER_CONFIG_FILE", "CORE_BUILTIN_NAME", "DATA_DIR_NAME"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic
