// `PluginManager`: holds the framework plugins the tool knows, activates each
// one when the program first imports its framework, and hands the tool's events
// to the active plugins.
//
// Every import statement of the program reaches `on_import` (through the import
// hook), so it does its work in C++ and tests "seen before" with a set beside
// the list of handled modules (module objects hash and compare by identity).
//
// A plugin that contributes node kinds (the pandas plugin) may be activated
// after the core made its kind registry (at its first use); its activation then
// replaces the registry with a fresh one, which collects the kinds of the active
// plugins (and makes the first one, when none is made yet). The new registry is
// put in place whole, so a reload running meanwhile on another thread reads
// either the old map or the new one, never a half-built one.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/interop/field.h"
#include "trellic/interop/interop.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::plugins {

namespace {

// The framework plugins, by the name of their framework; a plugin's module is
// imported when its framework is.
struct KnownPlugin {
    const char *name, *module, *cls;
};
const KnownPlugin kKnownPlugins[] = {{"Flask", "plugins.flask_plugin", "FlaskPlugin"},
                                     {"Pandas", "plugins.pandas_plugin", "PandasPlugin"},
                                     {"Django", "plugins.django_plugin", "DjangoPlugin"},
                                     {"Sqlalchemy", "plugins.sqlalchemy_plugin", "SqlalchemyPlugin"}};

py::list plugin_classes() {
    py::object pending = trellic::import("plugins.manager").attr("PendingPlugin");
    py::list classes;
    for (const KnownPlugin &known : kKnownPlugins)
        classes.append(pending(py::str(known.name), py::str(known.module), py::str(known.cls)));
    return classes;
}

py::object lowered(py::handle text) { return py::str(text).attr("lower")(); }

// The text lower-cased in C++ when it is ASCII (every module name in practice);
// false otherwise, for the exact Unicode rule of `str.lower`.
bool ascii_lower(py::handle text, std::string &out) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    const char *data = PyUnicode_AsUTF8(text.ptr());
    if (!data) throw py::error_already_set();
    out.assign(data, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
}

py::object module_name(py::handle module) {
    static PyObject *const name_text = PyUnicode_InternFromString("__name__");  // kept for the life of the process
    if (!name_text) throw py::error_already_set();
    PyObject *name = PyObject_GetAttr(module.ptr(), name_text);
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_error(PyExc_AssertionError, "an imported module without __name__");
    }
    return py::reinterpret_steal<py::object>(name);
}

// Whether the first dotted part of the module's name equals the plugin class's
// NAME, without regard to case.
// Every import statement of the program asks, with every pending plugin: the
// fields are read through their interned names, and the module's first part is
// lower-cased once (`top`, when the name is ASCII).
Field pending_plugins_field{"pending_plugin_classes", "plugins.manager", "PluginManager"};
Field plugins_field{"plugins", "plugins.manager", "PluginManager"};
Field handled_set_field{"_handled", "plugins.manager", "PluginManager"};
Field plugin_name_field{"NAME", "plugins.manager", "PendingPlugin"};

bool top_name(py::handle name, std::string &top) {
    if (!ascii_lower(name, top)) return false;
    top.resize(std::min(top.size(), top.find('.')));
    return true;
}

bool names_plugin(py::handle name, bool ascii_top, const std::string &top, py::handle cls) {
    py::object plugin_name = plugin_name_field.get(cls);
    std::string wanted;
    if (ascii_top && ascii_lower(plugin_name, wanted)) return top == wanted;
    return lowered(py::str(name).attr("partition")(".")[py::int_(0)]).equal(lowered(plugin_name));
}

// The guards ask for mementos only while a plugin can give them. Without the
// frame-reload module nothing is guarded.
void refresh_guard_switch(py::handle self) {
    py::object frames = py::module_::import("sys").attr("modules").attr("get")("kavesto.trellic.frames.frame_reload_manager");
    if (!frames.is_none()) frames.attr("refresh_guard_switch")(self.attr("plugins"));
}

// The core makes its registry at the first use. One not made yet is made now,
// once the core holds this manager: it collects the plugins' kinds itself, and a
// kind that fails the registry fails the activation, as with a registry made before.
void refresh_kind_registry(py::object self) {
    py::object core = self.attr("core");
    py::object state = py::getattr(core, "__dict__", py::none());
    py::object registry = state.is_none() ? attr_or_none(core, "kind_registry")
                                          : py::object(state.attr("get")("kind_registry"));
    if (registry.is_none()) {
        if (attr_or_none(core, "plugin_manager").is(self)) attr_or_none(core, "kind_registry");
        return;
    }
    core.attr("kind_registry") = py::type::of(registry)(core);
}

void activate(py::object self, py::object cls) {
    py::list pending = self.attr("pending_plugin_classes");
    // Out of the pending list while it is made, so that an import on another
    // thread does not make a second instance meanwhile.
    Py_ssize_t index = PySequence_Index(pending.ptr(), cls.ptr());
    if (index < 0) {
        clear_ordinary_error();
        return;  // another thread took it
    }
    pending.attr("pop")(index);
    py::object plugin;
    {
        ScopeFail cleanup([&] { pending.insert(std::min<Py_ssize_t>(index, static_cast<Py_ssize_t>(py::len(pending))), cls); });
        plugin = cls(self);
        plugin.attr("enable")();
    }
    self.attr("plugins").attr("append")(plugin);
    refresh_guard_switch(self);
    if (py::len(plugin.attr("extra_kinds")()) > 0) refresh_kind_registry(self);
}

bool handled(py::object self, py::handle module) {
    int found = PySet_Contains(handled_set_field.get(self).ptr(), module.ptr());
    if (found >= 0) return found == 1;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an object that cannot be hashed: only the list can tell
    return py::list(self.attr("handled_modules")).contains(module);
}

void mark_handled(py::object self, py::handle module) {
    self.attr("handled_modules").attr("append")(module);
    if (PySet_Add(py::object(self.attr("_handled")).ptr(), module.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void on_import(py::object self, py::object module) {
    ToolScope tool;
    py::object name = module_name(module);
    // A debugger being attached: the core connects to it now.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "pydevd") == 0) {
        py::object core = attr_or_none(self, "core");
        if (has_attr(core, "connect_debugger")) core.attr("connect_debugger")();
    }
    py::object pending = pending_plugins_field.get(self);
    if (py::len(pending) > 0) {
        std::string top;
        bool ascii_top = top_name(name, top);
        for (auto cls : snapshot(pending))
            if (names_plugin(name, ascii_top, top, cls)) activate(self, py::reinterpret_borrow<py::object>(cls));
    }
    if (handled(self, module)) return;
    for (auto plugin : snapshot(plugins_field.get(self))) plugin.attr("on_import")(module);
    mark_handled(self, module);
}

void broadcast(py::object self, const char *hook, py::tuple args) {
    for (auto plugin : snapshot(self.attr("plugins"))) call_with(plugin.attr(hook), args, py::dict());
}

py::list collect_extra_kinds(py::object self) {
    py::list kinds;
    for (auto plugin : snapshot(self.attr("plugins"))) {
        py::object name = plugin.attr("NAME");
        for (auto kind : plugin.attr("extra_kinds")()) {
            py::setattr(kind, "namespace", name);
            kinds.append(kind);
        }
    }
    return kinds;
}

struct Exception3 {
    py::object type, value, traceback;
};

Exception3 current_exception(py::error_already_set &e) {
    py::object traceback = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    return {py::reinterpret_borrow<py::object>(e.type()), py::reinterpret_borrow<py::object>(e.value()), traceback};
}

// Leaves every entered context, in the order they were entered, with the same
// exception triple; the first error of an exit is raised after all have run.
void exit_all(const std::vector<py::object> &contexts, const Exception3 &exc) {
    std::unique_ptr<py::error_already_set> first_error;
    for (const auto &context : contexts) {
        try {
            context.attr("__exit__")(exc.type, exc.value, exc.traceback);
        } catch (py::error_already_set &e) {
            if (!first_error) first_error = std::make_unique<py::error_already_set>(std::move(e));
        }
    }
    if (first_error) throw std::move(*first_error);
}

py::object reload_context(py::object self, py::object first, py::object second) {
    auto entered = std::make_shared<std::vector<py::object>>();
    py::list plugins = py::list(self.attr("plugins"));
    auto enter = [entered, plugins, first, second]() -> py::object {
        std::vector<py::object> contexts;
        for (auto plugin : plugins) contexts.push_back(plugin.attr("reload_context")(first, second));
        py::object a = first, b = second;
        for (size_t i = 0; i < contexts.size(); ++i) {
            try {
                py::object pair = contexts[i].attr("__enter__")();
                entered->push_back(contexts[i]);
                if (!PySequence_Check(pair.ptr()) || PySequence_Size(pair.ptr()) != 2) {
                    PyErr_Clear();
                    throw py::type_error("The reload context of plugin " + std::string(py::str(plugins[i].attr("NAME"))) +
                                         " gave " + std::string(py::repr(pair)) + ", not a pair");
                }
                a = pair[py::int_(0)];
                b = pair[py::int_(1)];
            } catch (py::error_already_set &e) {
                exit_all(*entered, current_exception(e));
                throw;
            } catch (py::builtin_exception &e) {
                e.set_error();
                py::error_already_set error;
                exit_all(*entered, current_exception(error));
                throw error;
            }
        }
        return py::make_tuple(a, b);
    };
    auto exit = [entered](py::handle type, py::handle value, py::handle traceback) {
        exit_all(*entered, {py::reinterpret_borrow<py::object>(type), py::reinterpret_borrow<py::object>(value),
                            py::reinterpret_borrow<py::object>(traceback)});
        return false;
    };
    return make_context(enter, exit);
}

// The `PluginManager` class, whose own `on_import` the tracking import calls
// without the Python call when nothing replaces it.
ClassRef &manager_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

}  // namespace

void manager_on_import(py::object manager, py::object module) {
    static PyObject *const name = PyUnicode_InternFromString("on_import");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    if (own_method(manager_class(), manager, name))
        on_import(manager, module);
    else
        manager.attr(name)(module);
}

TRELLIC_SUBMODULE("plugins.manager", m) {
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");
    py::object classes = py::cpp_function(&plugin_classes, py::name("pending_plugin_classes"));
    PyClass(m, "PendingPlugin")
        .doc("A plugin class not loaded yet: its framework's name, and called with the manager, the plugin.")
        .field("NAME", any)
        .field("module", any)
        .field("class_name", any)
        .def("__call__",
             [](py::object self, py::object manager) {
                 std::string module = py::str(self.attr("module"));
                 return trellic::import(module.c_str()).attr(self.attr("class_name"))(manager);
             },
             py::arg("manager"))
        .dataclass(core::record_options());
    *manager_class() = PyClass(m, "PluginManager")
        .doc("Activates each framework plugin at the first import of its framework and hands it the tool's events.")
        .field("core", any)
        .field("plugins", any, core::late_factory(list))
        .field("handled_modules", any, core::late_factory(list))
        .field("pending_plugin_classes", any, core::late_factory(classes))
        .def("__post_init__", [](py::object self) { self.attr("_handled") = py::set(); })
        .def("start", [](py::object) {})
        .def("on_import", &on_import, py::arg("module"))
        .def("reload_context", &reload_context, py::arg("first"), py::arg("second"))
        .def("on_before_reload",
             [](py::object self, py::object path) { broadcast(self, "on_before_reload", py::make_tuple(path)); },
             py::arg("path"))
        .def("on_other_file_modified",
             [](py::object self, py::object path) { broadcast(self, "on_other_file_modified", py::make_tuple(path)); },
             py::arg("path"))
        .def("on_after_reload",
             [](py::object self, py::object path, py::object actions) {
                 broadcast(self, "on_after_reload", py::make_tuple(path, actions));
             },
             py::arg("path"), py::arg("actions"))
        .def("collect_extra_kinds", &collect_extra_kinds)
        .def("clear",
             [](py::object self) {
                 self.attr("plugins").attr("clear")();
                 refresh_guard_switch(self);
             })
        .dataclass(identity_record_options());
}

}  // namespace trellic::plugins
