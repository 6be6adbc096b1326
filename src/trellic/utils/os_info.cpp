// Platform family, path separator and the signals the tool handles.
#include "trellic/submodules.h"

#include <string>
#include <vector>

namespace trellic::utils {

namespace {

namespace py = pybind11;

// `rfind` from position 0 can match only at the start, so the rest is not searched.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

py::str get_platform_name() {
    std::string platform = py::str(py::module_::import("sys").attr("platform"));
    // Prefixes are tested because more can follow the family's name: `win32` gives windows and
    // `freebsd14` gives bsd, while `darwin`, which merely contains `win`, passes on to the next
    // test.
    if (starts_with(platform, "win")) return py::str("windows");
    if (starts_with(platform, "darwin")) return py::str("darwin");
    if (starts_with(platform, "linux")) return py::str("linux");
    for (const char *bsd : {"dragonfly", "freebsd", "netbsd", "openbsd", "bsd"})
        if (starts_with(platform, bsd)) return py::str("bsd");
    return py::str("unknown");
}

// Reads `__platform__` from the module at each call, so the `is_...` functions follow a later
// change of that attribute, unlike `SEP` and `signals`, which are settled once below.
bool platform_is(const char *name) {
    py::module_ m = trellic::import("utils.os_info");
    return std::string(py::str(m.attr("__platform__"))) == name;
}

}  // namespace

TRELLIC_SUBMODULE("utils.os_info", m) {
    m.attr("PLATFORM_WINDOWS") = "windows";
    m.attr("PLATFORM_LINUX") = "linux";
    m.attr("PLATFORM_BSD") = "bsd";
    m.attr("PLATFORM_DARWIN") = "darwin";
    m.attr("PLATFORM_UNKNOWN") = "unknown";
    def_function(m, "get_platform_name", &get_platform_name);
    def_function(m, "is_linux", [] { return platform_is("linux"); });
    def_function(m, "is_bsd", [] { return platform_is("bsd"); });
    def_function(m, "is_darwin", [] { return platform_is("darwin"); });
    def_function(m, "is_windows", [] { return platform_is("windows"); });

    m.attr("__platform__") = get_platform_name();
    std::string platform = py::str(m.attr("__platform__"));
    m.attr("SEP") = platform == "windows" ? "\\" : "/";

    static const std::vector<const char *> linux_signals = {
        "SIGRTMIN", "SIGHUP",  "SIGQUIT", "SIGILL",  "SIGINT",  "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",   "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM"};
    static const std::vector<const char *> windows_signals = {"SIGILL",  "SIGINT",  "SIGABRT",
                                                              "SIGFPE", "SIGSEGV", "SIGTERM"};
    // Stays null on BSD and unknown platforms, which leaves `signals` an empty list.
    const std::vector<const char *> *names = nullptr;
    // Drops the first entry, so `SIGRTMIN` must stay first in the Linux list; the names after it
    // serve both platforms.
    std::vector<const char *> darwin_signals(linux_signals.begin() + 1, linux_signals.end());
    if (platform == "linux")
        names = &linux_signals;
    else if (platform == "darwin")
        names = &darwin_signals;
    else if (platform == "windows")
        names = &windows_signals;

    // The numbers, from the interpreter's own module: `signal` would build its
    // enumerations (a tenth of the start's own work) for names used as numbers.
    py::module_ signal = py::module_::import("_signal");
    py::list signals;
    // A name that `_signal` lacks raises AttributeError and stops the module's set-up, so a list
    // may hold just names that its platform defines.
    if (names)
        for (const char *name : *names) signals.append(signal.attr(name));
    m.attr("signals") = signals;
}

}  // namespace trellic::utils
