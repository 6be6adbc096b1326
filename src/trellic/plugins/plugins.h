// Internals shared by the plugin modules (`plugins.plugin`, `plugins.manager`,
// the framework plugins and the page refresher).
//
// Wrappers: a framework function or method that a plugin replaces gets a small
// Python function named `wrapper` (so that it binds as a method when it is a
// class attribute, and so that `patch_attribute` can mark its module globals).
// It keeps the replaced callable as `original` and hands the call to a C++ body:
//
//     py::object wrapper = make_wrapper(original, [self](py::handle original, py::tuple args, py::dict kwargs) {
//         ... return call_with(original, args, kwargs);
//     });
//
// Contexts: `make_context(enter, exit)` is a context-manager object whose
// `__enter__` runs `enter` (its result is the `as` value) and whose `__exit__`
// runs `exit` once with the exception triple; a true result of `exit` suppresses
// the exception.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

#include "trellic/interop/interop.h"

namespace trellic {
class PyClass;
}

namespace trellic::plugins {

namespace py = pybind11;

// `manager.on_import(module)`: the plugin manager's own method called from C++
// when nothing replaces it (every import statement tells it), the Python call
// otherwise.
void manager_on_import(py::object manager, py::object module);

// A class of `plugins.plugin` ("Plugin", "PluginMemento").
py::object plugin_class(const char *name);
// The options of plugins and of the manager: no text form, equal only to themselves.
py::dict identity_record_options();



// Finishes a memento class (`cls` holds its base and fields): its construction
// step is `open` (which runs the base's step itself), and `restore` and `cleanup`
// run the base's step, then `end(self, restoring)`.
py::object build_memento(PyClass &cls, const ClassRef &slot, std::function<void(py::object)> open,
                         std::function<void(py::object, bool restoring)> end);

// `utils.utils.patch_attribute(target, name, function)`.
void patch_attribute(py::handle target, const char *name, py::handle function);
// `getattr(obj, name, None)` for an attribute that may be missing.
py::object attr_or_none(py::handle obj, const char *name);
// `callable(*args, **kwargs)`.
py::object call_with(py::handle callable, py::handle args, py::handle kwargs);

using WrapperBody = std::function<py::object(py::handle original, py::tuple args, py::dict kwargs)>;
// `def wrapper(*args, **kwargs)` over `original`, running `body`.
py::object make_wrapper(py::handle original, WrapperBody body);
// A wrapper with the parameters and defaults of the plain function `original`
// (libraries that read a constructor's parameter names see the original's); it
// calls `original` with them and returns None. Another callable gets the
// `*args, **kwargs` form of the same.
py::object make_signature_wrapper(py::handle original);

using EnterFn = std::function<py::object()>;
using ExitFn = std::function<bool(py::handle type, py::handle value, py::handle traceback)>;
py::object make_context(EnterFn enter, ExitFn exit);
// The reload context that changes nothing: yields the pair `(first, second)`.
py::object pair_context(py::object first, py::object second);

// `Plugin.is_named`: whether `obj.__name__` equals `name`; false without `__name__`.
bool is_named(py::handle obj, py::handle name);
bool is_named(py::handle obj, const char *name);

// Whether one of the actions restarted a running frame (an `UpdateFrame` of the
// frame-reload module, read at the call; none when that module has none).
bool has_frame_update(py::handle actions);

// The running core's `watcher.add_watched_path(glob)`, reached through the core handle.
void watch_glob(const char *glob);

// Runs a web plugin's own step before the program's server starts inside the
// internal-error guard; a failure is reported there and the server still
// starts (the page refresher is a help, never a condition of serving).
void without_stopping_the_server(const std::function<void()> &step);

// `env.page_reload_on_start`, read on each use.
bool page_reload_on_start();

}  // namespace trellic::plugins
