// The package hub: importing it loads the whole package in a fixed order and
// makes the main classes available under one module. Its body only imports.
//
// Parts that come later add their line at their place in the order.
#include <string>
#include <vector>

#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic::core {

namespace {

namespace py = pybind11;

struct Import {
    const char *module;  // full dotted name
    // What the hub binds: "" binds the module under its last name, "*" its public
    // names, otherwise the listed names ("name" or "name as alias").
    std::vector<const char *> names;
};

const std::vector<Import> &imports() {
    static const std::vector<Import> table = {
        {"pathlib", {"Path"}},
        {"kavesto", {""}},
        {"kavesto.trellic", {""}},
        {"kavesto.trellic.public", {""}},
        {"kavesto.trellic.diagnostics.crash_reports", {""}},
        {"kavesto.trellic.source.source_model", {""}},
        {"kavesto.trellic.diagnostics.dev_hooks", {"*"}},
        {"kavesto.trellic.utils.utils", {"*"}},
        {"kavesto.trellic.utils.colors", {"*"}},
        {"kavesto.trellic.utils.os_info", {"*"}},
        {"kavesto.trellic.debugger.debugger_bridge", {""}},
        {"kavesto.trellic.config", {"BaseConfig"}},
        {"kavesto.trellic.app_constants", {""}},
        {"kavesto.trellic.watch.watcher", {""}},
        {"watchdog", {"events"}},
        {"kavesto.trellic.core.core", {"Core"}},
        {"kavesto.trellic.diagnostics.errors", {"InternalError"}},
        {"kavesto.trellic.frames.import_hooks", {""}},
        {"kavesto.trellic.diagnostics.logger", {"app_log"}},
        {"kavesto.trellic.utils", {""}},
        {"kavesto.trellic.core.command_line",
         {"Runner", "ProgramRunner", "PathScriptTarget", "FileTarget", "RunTarget", "ModuleTarget"}},
        {"kavesto.trellic.environ", {"env"}},
        {"kavesto.trellic.diagnostics.errors", {""}},
        {"kavesto.trellic.frames.frame_reload_manager", {""}},
        {"kavesto.trellic.diagnostics.logger", {"Logger", "app_log"}},
        {"kavesto.trellic.objects.modules", {"Module"}},
        {"kavesto.trellic.objects.manager", {"KindRegistry"}},
        {"kavesto.trellic.objects.modules", {""}},
        {"kavesto.trellic.core.patcher", {"Patcher"}},
        {"kavesto.trellic.diagnostics.anonymizer", {""}},
        {"kavesto.trellic.source.source_model",
         {"SourceContainer", "SourceSymbol", "SourceRegistry", "SourceModule", "translate_line"}},
        {"kavesto.trellic.plugins.manager", {"PluginManager"}},
        {"kavesto.trellic.plugins.pandas_plugin", {"PandasPlugin"}},
        {"kavesto.trellic.utils.source_text", {""}},
        {"kavesto.trellic.utils.code", {""}},
        {"kavesto.trellic.utils.colors", {""}},
        {"kavesto.trellic.utils.frame", {""}},
        {"kavesto.trellic.utils.utils", {""}},
        {"kavesto.trellic.helpers", {""}},
        {"kavesto.trellic.plugins.page_reload", {""}},
        {"kavesto.__version__", {"version"}},
    };
    return table;
}

void bind_name(py::module_ &m, py::object module, const std::string &spec) {
    auto as = spec.find(" as ");
    std::string name = as == std::string::npos ? spec : spec.substr(0, as);
    std::string alias = as == std::string::npos ? name : spec.substr(as + 4);
    py::object value;
    if (has_attr(module, name.c_str())) {
        value = module.attr(name.c_str());
    } else {
        // A submodule: `from watchdog import events`.
        value = py::module_::import((std::string(py::str(module.attr("__name__"))) + "." + name).c_str());
    }
    m.attr(alias.c_str()) = value;
}

}  // namespace

TRELLIC_SUBMODULE("core.hub", m) {
    for (const Import &entry : imports()) {
        std::string dotted = entry.module;
        py::object module = py::module_::import(entry.module);
        for (const char *spec : entry.names) {
            std::string what = spec;
            if (what.empty()) {
                m.attr(dotted.substr(dotted.rfind('.') + 1).c_str()) = module;
            } else if (what == "*") {
                py::object names = py::none();
                if (has_attr(module, "__all__")) names = module.attr("__all__");
                if (names.is_none()) {
                    py::list public_names;
                    for (auto key : module.attr("__dict__").attr("keys")())
                        if (std::string(py::str(key))[0] != '_') public_names.append(key);
                    names = public_names;
                }
                for (auto name : names) m.attr(name) = module.attr(name);
            } else {
                bind_name(m, module, what);
            }
        }
    }
}

}  // namespace trellic::core
