// The settings library's entry: everything its family modules export.
#include "trellic/interop/interop.h"
#include "trellic/libs/varlume/vars.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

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
    for (const char *part : {"environ", "exceptions"}) {
        py::module_ module = trellic::import(std::string("libs.varlume.") + part);
        for (py::handle name : exported_names(module)) py::setattr(m, name, module.attr(name));
    }
    // The other two families, and their modules as the package's attributes,
    // are loaded at the first read of one of their names.
    std::vector<std::string> late{"ctx", "secrets"};
    late.insert(late.end(), std::begin(kCtxExports), std::end(kCtxExports));
    late.insert(late.end(), std::begin(kSecretsExports), std::end(kSecretsExports));
    make_at_first_read(m, late, [](const std::string &name) -> py::object {
        bool of_ctx = name == "ctx" || std::find(std::begin(kCtxExports), std::end(kCtxExports), name) !=
                                           std::end(kCtxExports);
        ToolScope tool;  // the tool's import, as it was in the package's body
        py::module_ module = trellic::import(std::string("libs.varlume.") + (of_ctx ? "ctx" : "secrets"));
        return name == "ctx" || name == "secrets" ? py::object(module) : module.attr(name.c_str());
    });
}

}  // namespace trellic::varlume
