// The object-tree package: it takes over the exported names of its modules, in
// this order: the base kinds, the module-member kinds, the class-member kinds,
// the module kinds. The kind registry reads its namespace.
#include <algorithm>
#include <string>

#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

namespace py = pybind11;

bool is_registered(const std::string &relative) {
    auto defs = registered_submodules();
    return std::any_of(defs.begin(), defs.end(), [&](const SubmoduleDef &d) { return d.name == relative; });
}

}  // namespace

TRELLIC_PACKAGE("objects", m) {
    for (const char *name : {"base", "module_members", "class_members", "modules"}) {
        std::string relative = std::string("objects.") + name;
        if (!is_registered(relative)) continue;  // kinds still to come
        py::object module = trellic::import(relative);
        for (py::handle exported : module.attr("__all__")) m.attr(exported) = module.attr(exported);
    }
}

}  // namespace trellic::objects
