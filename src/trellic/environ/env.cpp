// The tool's own settings, read once from the environment when this module is
// first imported. Every part reads them as `env.<name>`.
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic {

namespace py = pybind11;

TRELLIC_SUBMODULE("environ", m) {
    py::module_ varlume = trellic::import("libs.varlume");
    py::object env_var = varlume.attr("env_var");
    py::object Optional = py::module_::import("typing").attr("Optional");
    py::module_ builtins = py::module_::import("builtins");
    py::object bool_type = builtins.attr("bool"), float_type = builtins.attr("float"), str_type = builtins.attr("str");
    auto with_default = [&](py::object value) { return env_var(py::arg("default") = value); };

    // What the IDE plugin that started the tool says about itself.
    py::object Ide = PyClass(m, "Ide")
                         .base(varlume.attr("EnvGroup"))
                         .field("name", Optional[str_type], with_default(py::none()))
                         .field("version", Optional[str_type], with_default(py::none()))
                         .field("plugin_version", Optional[str_type], with_default(py::none()))
                         .build();

    py::object PubEnv =
        PyClass(m, "PubEnv")
            .base(varlume.attr("Environ"))
            .field("verbose", bool_type, with_default(py::bool_(true)))
            .field("debugger_speedups", bool_type, with_default(py::bool_(true)))
            .field("caching", Optional[bool_type], with_default(py::bool_(true)))
            // Extra project paths, joined by the path-list separator.
            .field("kavesto_path", str_type, env_var(py::arg("default") = "", py::arg("raw") = true))
            .field("events_grace_period", float_type, with_default(py::float_(0.7)))
            .field("merge_events_period", float_type, with_default(py::float_(0.1)))
            .field("full_reload_on_desync", bool_type, with_default(py::bool_(false)))
            .field("page_reload_on_start", bool_type, with_default(py::bool_(true)))
            .field("print_logo", bool_type, with_default(py::bool_(true)))
            .attr("ide", Ide())
            .build();

    m.attr("env") = PubEnv(py::arg("name") = "dm", py::arg("load") = true);
    py::list all;
    all.append("PubEnv");
    all.append("env");
    m.attr("__all__") = all;
}

}  // namespace trellic
