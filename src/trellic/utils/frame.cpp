// Frame helpers: walking `f_back` chains, the main thread's current frame, the
// debugger's and the bridge's own frames, and writing edited locals back.
//
// pydevd's frames are those whose path has a component named "pydevd" (a
// checkout) or one of the packages a flat install puts into site-packages
// ("_pydevd_bundle", "_pydev_bundle", ...), and the flat top-level modules
// ("pydevd.py", "pydevd_tracing.py", ...) that lie next to the loaded
// `_pydevd_bundle`. A user's own file called pydevd.py elsewhere is not the
// debugger's.
#include "trellic/interop/interop.h"
#include "trellic/utils/frame.h"

#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <string>
#include <vector>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::utils {

namespace {

// Compared with whole path components, not as substrings: `/x/pydevd/a.py` matches,
// `/x/my_pydevd/a.py` does not.
const char *const kDebuggerDirs[] = {"pydevd",          "_pydevd_bundle",  "_pydev_bundle",
                                     "_pydevd_frame_eval", "_pydev_runfiles", "pydevd_plugins",
                                     "pydevd_attach_to_process", "pydev_ipython"};

// A real frame hands out its code as a new reference, which the steal takes over; any other object
// is asked for `f_code`, so frame-like objects work too.
py::object code_of(py::handle frame) {
    if (PyFrame_Check(frame.ptr()))
        return py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject *>(PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))));
    return frame.attr("f_code");
}

// The directory holding the loaded `_pydevd_bundle` package, as parts; empty when
// pydevd's bundle is not loaded.
std::vector<std::string> loaded_pydevd_dir() {
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (!modules) return {};
    PyObject *bundle = PyDict_Check(modules) ? PyDict_GetItemString(modules, "_pydevd_bundle") : nullptr;
    if (!bundle) return {};
    py::object paths = py::getattr(bundle, "__path__", py::none());
    if (paths.is_none()) return {};
    // The loop returns in its first pass, so just the first entry of `__path__` counts:
    // `/x/site-packages/_pydevd_bundle` loses its last part, which leaves the directory that holds
    // the package.
    for (auto path : paths) {
        std::vector<std::string> parts = path_parts(py::str(path));
        if (!parts.empty()) parts.pop_back();
        return parts;
    }
    return {};
}

bool is_debugger_file(const std::string &filename) {
    std::vector<std::string> parts = path_parts(filename);
    for (const auto &part : parts)
        for (const char *dir : kDebuggerDirs)
            if (part == dir) return true;
    // The cheap name test comes before the look into `sys.modules`: `pydevd_tracing.py` goes on to
    // the directory comparison, `main.py` ends here.
    if (parts.empty() || parts.back().rfind("pydev", 0) != 0) return false;
    std::vector<std::string> dir(parts.begin(), parts.end() - 1);
    std::vector<std::string> bundle_dir = loaded_pydevd_dir();
    // A path of one part has an empty directory, which would equal the empty result for a bundle
    // that is not loaded; the first test keeps such a file from matching.
    return !bundle_dir.empty() && bundle_dir == dir;
}

// `iter_frames`: a lazy walk outward over `f_back`.
struct FrameIterator {
    py::object current;
    py::object skip_internal;
    // Tells that `current` has been handed out already, so the next call must step outward first.
    // `f_back` is thus read when the next frame is asked for, not earlier.
    bool yielded = false;

    py::object next() {
        if (yielded) {
            current = current.attr("f_back");
            yielded = false;
        }
        // At the end `current` stays None, so each further call raises StopIteration again.
        while (!current.is_none() && py::bool_(current)) {
            if (py::bool_(skip_internal) && is_internal_frame(current)) {
                current = current.attr("f_back");
                continue;
            }
            yielded = true;
            return current;
        }
        throw py::stop_iteration();
    }
};

}  // namespace

bool is_internal_frame(py::handle frame) {
    py::object bridge = trellic::import("utils.debugger_bridge");
    py::object filename = code_of(frame).attr("co_filename");
    if (is_debugger_file(py::str(filename))) return true;
    return filename.equal(bridge.attr("__file__"));
}

py::object main_thread_frame() {
    py::object ident = py::module_::import("threading").attr("main_thread")().attr("ident");
    // `ident` is None for a thread that has not started; without this test the lookup below would
    // fail with a KeyError instead.
    if (!py::bool_(ident)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object frame = py::module_::import("sys").attr("_current_frames")()[ident];
    // The innermost frame can belong to the debugger or the bridge, so the walk goes outward to
    // the first one that does not; a chain with internal frames alone raises RuntimeError.
    while (is_internal_frame(frame)) {
        py::object back = frame.attr("f_back");
        if (!py::bool_(back)) raise_error(PyExc_RuntimeError, "Could not retrieve main frame");
        frame = back;
    }
    return frame;
}

void locals_to_fast(py::handle frame) {
    // The cast below is unchecked, so an object of another type must be stopped here.
    if (!PyFrame_Check(frame.ptr())) throw py::type_error("locals_to_fast() needs a frame object");
    PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject *>(frame.ptr()), 1);
    // The call returns nothing, so an error can show only as a pending exception.
    if (PyErr_Occurred()) throw py::error_already_set();
}

TRELLIC_SUBMODULE("utils.frame", m) {
    bind_class<FrameIterator>(m, "_FrameIterator", [](auto &cls) {
        // The iterator returns itself, so one walk can be gone through once.
        cls.def("__iter__", [](py::object self) { return self; }).def("__next__", &FrameIterator::next);
    });
    def_function(
        m, "iter_frames",
        [](py::object frame, py::object skip_internal) { return FrameIterator{frame, skip_internal}; },
        py::arg("frame"), py::arg("skip_internal") = false,
        "The frame, then each outer frame; internal frames are left out when skip_internal is true.");
    def_function(m, "main_thread_frame", &main_thread_frame);
    def_function(
        m, "is_pydevd_wait_frame",
        [](py::object frame) {
            py::object code = code_of(frame);
            // Both tests look for substrings: `_do_wait_suspend` in `/x/pydevd.py` gives true, the
            // same name in `/x/other.py` false.
            if (std::string(py::str(code.attr("co_filename"))).find("pydevd.py") == std::string::npos) return false;
            return std::string(py::str(code.attr("co_name"))).find("do_wait_suspend") != std::string::npos;
        },
        py::arg("frame"));
    def_function(m, "is_internal_frame", [](py::object frame) { return is_internal_frame(frame); }, py::arg("frame"));
    def_function(m, "locals_to_fast", [](py::object frame) { locals_to_fast(frame); }, py::arg("frame"));

    py::list all;
    for (const char *name : {"iter_frames", "main_thread_frame", "is_pydevd_wait_frame", "is_internal_frame",
                             "locals_to_fast"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::utils
