// The file-watching package. Its main names come from `watch.watcher` on first
// use, so importing `watch.observers` alone does not load the watcher.
#include <string>

#include "trellic/submodules.h"

namespace trellic::watch {

namespace py = pybind11;

TRELLIC_PACKAGE("watch", m) {
    std::string package = py::str(m.attr("__name__"));
    def_function(m, "__getattr__", [package](const std::string &name) -> py::object {
        for (const char *exported : {"Watcher", "EventMerger", "EventRecord", "event_log_data"})
                   if (name == exported) return trellic::import("watch.watcher").attr(exported);
        throw py::attribute_error("module '" + package + "' has no attribute '" + name + "'");
    });
}

}  // namespace trellic::watch
