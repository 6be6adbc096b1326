// The settings library's entry: everything its family modules export.
#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic::varlume {

namespace py = pybind11;

namespace {

// The names `from module import *` would bind: the export list, or else every
// public top-level name.
py::list exported_names(py::module_ module) {
    if (has_attr(module, "__all__")) return py::list(module.attr("__all__"));
    py::list names;
    for (auto item : py::dict(module.attr("__dict__"))) {
        py::str name(item.first);
        if (!name.attr("startswith")("_").cast<bool>()) names.append(name);
    }
    return names;
}

}  // namespace

TRELLIC_PACKAGE("libs.varlume", m) {
    for (const char *part : {"ctx", "environ", "exceptions", "secrets"}) {
        py::module_ module = trellic::import(std::string("libs.varlume.") + part);
        for (py::handle name : exported_names(module)) py::setattr(m, name, module.attr(name));
    }
}

}  // namespace trellic::varlume
