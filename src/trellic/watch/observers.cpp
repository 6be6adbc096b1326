// The file-system observer class for the host platform, exported as `Observer`.
//
// The watcher takes its observer from here, never from `watchdog.observers`, so
// this choice is the only one that counts: the FSEvents observer is never tried
// on macOS, and a missing native observer falls back to polling.
#include "trellic/submodules.h"

namespace trellic::watch {

namespace py = pybind11;

namespace {

py::object observer_class(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::object polling() { return observer_class("watchdog.observers.polling", "PollingObserver"); }

bool test(py::handle platform, const char *name) { return py::bool_(platform.attr(name)()); }

// watchdog's inotify module imports `ctypes.util` and uses nothing of it; that
// import (subprocess, tempfile, shutil and more) would be a tenth of the tool's
// start. So the module is imported with an empty stand-in for `ctypes.util`,
// taken away afterwards: the program finds `ctypes.util` as though nothing had
// imported it. Should the import fail with the stand-in in place, it is made
// again without one, and its own error (an unsupported libc) is the one seen.
py::object inotify_observer() {
    const char *const module = "watchdog.observers.inotify", *const name = "InotifyObserver";
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("ctypes.util") || modules.contains("watchdog.observers.inotify_c"))
        return observer_class(module, name);
    py::module_ ctypes = py::module_::import("ctypes");
    py::object stand_in = py::module_::import("types").attr("ModuleType")("ctypes.util");
    modules["ctypes.util"] = stand_in;
    ctypes.attr("util") = stand_in;
    auto take_away = [&] {
        if (py::object(modules.attr("get")("ctypes.util")).is(stand_in)) modules.attr("pop")("ctypes.util");
        if (py::getattr(ctypes, "util", py::none()).is(stand_in)) py::delattr(ctypes, "util");
    };
    try {
        py::object observer = observer_class(module, name);
        take_away();
        return observer;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    take_away();
    return observer_class(module, name);
}

}  // namespace

TRELLIC_SUBMODULE("watch.observers", m) {
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    py::module_ utils = py::module_::import("watchdog.utils");
    py::object platform = py::module_::import("watchdog.utils.platform");
    m.attr("platform") = platform;
    py::object unsupported_libc = utils.attr("UnsupportedLibc");
    m.attr("UnsupportedLibc") = unsupported_libc;

    if (test(platform, "is_linux")) {
        try {
            m.attr("Observer") = inotify_observer();
        } catch (py::error_already_set &e) {
            if (!e.matches(unsupported_libc)) throw;
            m.attr("Observer") = polling();
        }
    } else if (test(platform, "is_darwin")) {
        try {
            m.attr("Observer") = observer_class("watchdog.observers.kqueue", "KqueueObserver");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            m.attr("Observer") = polling();
        }
    } else if (test(platform, "is_bsd")) {
        m.attr("Observer") = observer_class("watchdog.observers.kqueue", "KqueueObserver");
    } else if (test(platform, "is_windows")) {
        bool fell_back = false;
        try {
            m.attr("Observer") = observer_class("watchdog.observers.read_directory_changes", "WindowsApiObserver");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            fell_back = true;
        }
        if (fell_back) {
            m.attr("Observer") = polling();
            warnings.attr("warn")("Failed to import read_directory_changes. Fall back to polling.");
        }
    } else {
        m.attr("Observer") = polling();
    }

    py::list all;
    all.append("Observer");
    m.attr("__all__") = all;
}

}  // namespace trellic::watch
