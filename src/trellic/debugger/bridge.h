// Internals of `debugger.debugger_bridge`, shared by its source files.
//
// The module body (debugger_bridge.cpp) builds the records and the class
// `DebuggerBridge`; each other file adds the methods of one concern to the
// class before it is built:
//
//   breakpoints.cpp  the breakpoint table as records, the set and remove
//                    commands, running a suspended thread on to a line
//   stack_view.cpp   the thread-stack view that hides the tool's frames
//   patches.cpp      the breakpoint-change, trace-dispatch and log patches
//
// Every pydevd name is imported where it is used, at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"

namespace trellic::debugger {

namespace py = pybind11;

// The module object, imported at the point of use.
py::module_ bridge_module();

// `bridge.debugger`: pydevd's global debugger (`PyDB`) or None.
py::object debugger_of(py::handle bridge);

// `from <module> import <name>`, raising ImportError when the name is missing.
py::object import_from(const char *module, const char *name);

// Whether the debugger's file key (text or path) names `path`: equal as path
// objects, or equal once `path` is put in the canonical form under which pydevd
// keys its table (absolute, real path).
bool same_file(py::handle key, py::handle path);

// Raises `BreakpointNotFoundError` for the record's file and line.
[[noreturn]] void raise_not_found(py::handle record);

// Remembers that `target.name` held `previous` before the bridge replaced it, so
// that `remove_patches` can put it back.
void record_patch(py::handle bridge, py::handle target, const char *name, py::handle previous,
                  py::handle replacement);

void add_breakpoint_methods(PyClass &cls);
void add_stack_view_methods(PyClass &cls);
void add_patch_methods(PyClass &cls);

}  // namespace trellic::debugger
