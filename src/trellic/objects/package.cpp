// The object-tree package: it takes over the exported names of its modules, in
// this order: the base kinds, the module-member kinds, the class-member kinds,
// the module kinds. The kind registry reads its namespace.
//
// Loading a user module needs only the base and module kinds; the member kinds
// are needed once a file is reloaded. So the package takes the names over when
// the registry asks, or at the first lookup of a name it does not hold yet (a
// module-level `__getattr__`); a submodule imported meanwhile fills in nothing.
#include <algorithm>
#include <string>

#include "trellic/objects/base.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

namespace py = pybind11;

const char *const kLoadedMark = "_kinds_taken_over";

bool is_registered(const std::string &relative) {
    auto defs = registered_submodules();
    return std::any_of(defs.begin(), defs.end(), [&](const SubmoduleDef &d) { return d.name == relative; });
}

}  // namespace

py::module_ kinds_package() {
    py::module_ package = trellic::import("objects");
    py::dict ns = package.attr("__dict__");
    if (ns.contains(kLoadedMark)) return package;
    for (const char *name : {"base", "module_members", "class_members", "modules"}) {
        std::string relative = std::string("objects.") + name;
        if (!is_registered(relative)) continue;  // kinds still to come
        py::object module = trellic::import(relative);
        for (py::handle exported : module.attr("__all__")) package.attr(exported) = module.attr(exported);
    }
    ns[kLoadedMark] = true;
    return package;
}

TRELLIC_PACKAGE("objects", m) {
    def_function(m, "__getattr__", [](const std::string &name) -> py::object {
        // A submodule's name is the import system's to resolve (`from ... import base`).
        if (!is_registered("objects." + name)) {
                   py::dict ns = kinds_package().attr("__dict__");
            py::str key(name);
            if (ns.contains(key)) return ns[key];
        }
        throw py::attribute_error("module 'kavesto.trellic.objects' has no attribute '" + name + "'");
    });
}

}  // namespace trellic::objects
