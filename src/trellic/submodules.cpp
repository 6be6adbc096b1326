#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "trellic/pyclass.h"
#include "trellic/tool_scope.h"

namespace trellic {

namespace {

struct Registry {
    std::map<std::string, SubmoduleDef> defs;
    std::vector<std::string> duplicates;
};

Registry &registry() {
    static Registry r;
    return r;
}

std::string &root_name() {
    static std::string name;
    return name;
}

const SubmoduleDef *find_def(const std::string &relative) {
    static const std::vector<SubmoduleDef> all = registered_submodules();
    auto it = std::lower_bound(all.begin(), all.end(), relative,
                               [](const SubmoduleDef &d, const std::string &n) { return d.name < n; });
    if (it == all.end() || it->name != relative) return nullptr;
    return &*it;
}

// The relative name of `fullname` if it lies under the extension, else nullopt-ish.
bool relative_of(const std::string &fullname, std::string &relative) {
    const std::string &root = root_name();
    if (fullname.size() <= root.size() + 1 || fullname.compare(0, root.size(), root) != 0 ||
        fullname[root.size()] != '.')
        return false;
    relative = fullname.substr(root.size() + 1);
    return true;
}

// The loader runs a submodule's body in the module object that the import system
// created for it. It is also the finder: one object on `sys.meta_path`.
struct SubmoduleImporter {
    py::object find_spec(const std::string &fullname, py::object /*path*/, py::object /*target*/) {
        std::string relative;
        if (!relative_of(fullname, relative)) return py::none();
        const SubmoduleDef *def = find_def(relative);
        if (!def) return py::none();
        py::object machinery = imported_module("importlib.machinery");
        py::object self = py::cast(this, py::return_value_policy::reference);
        py::object spec = machinery.attr("ModuleSpec")(fullname, self, py::arg("origin") = module_file(relative),
                                                       py::arg("is_package") = def->package);
        return spec;
    }

    py::object create_module(py::object /*spec*/) { return py::none(); }

    void exec_module(py::object module) {
        std::string relative;
        std::string fullname = py::str(module.attr("__name__"));
        if (!relative_of(fullname, relative)) throw py::import_error("not a module of the extension: " + fullname);
        const SubmoduleDef *def = find_def(relative);
        if (!def) throw py::import_error("no such module of the extension: " + fullname);
        module.attr("__file__") = module.attr("__spec__").attr("origin");
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!def->body) return;
        // pybind11 takes a function's `__module__` from its scope's `__module__`,
        // else from its `__name__`, and asks a module scope for the first in vain:
        // a made and dropped AttributeError for every function a body binds. The
        // name stands there, as the same string, while the body runs.
        py::dict ns = module.attr("__dict__");
        py::str dunder_module("__module__");
        bool stand_in = !ns.contains(dunder_module);
        if (stand_in) ns[dunder_module] = module.attr("__name__");
        ScopeExit take_away([&] {
            // (Gone already only when the body took it away itself.)
            if (stand_in && PyDict_DelItem(ns.ptr(), dunder_module.ptr()) != 0) PyErr_Clear();
        });
        def->body(m);
    }

    void invalidate_caches() {}
};

}  // namespace

SubmoduleRegistrar::SubmoduleRegistrar(const char *name, bool package, SubmoduleInit body) {
    Registry &r = registry();
    auto [it, inserted] = r.defs.emplace(name, SubmoduleDef{name, body, package});
    if (!inserted) r.duplicates.emplace_back(name);
}

std::vector<SubmoduleDef> registered_submodules() {
    std::map<std::string, SubmoduleDef> defs = registry().defs;
    // Every dotted prefix of a registered name is a package.
    for (const auto &[name, def] : registry().defs) {
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
            std::string prefix = name.substr(0, dot);
            auto [it, inserted] = defs.emplace(prefix, SubmoduleDef{prefix, nullptr, true});
            if (!inserted) it->second.package = true;
        }
    }
    defs.erase("");
    std::vector<SubmoduleDef> out;
    out.reserve(defs.size());
    for (auto &[name, def] : defs) out.push_back(def);
    return out;
}

void install_submodules(py::module_ &root) {
    if (!registry().duplicates.empty()) {
        std::string names;
        for (const auto &n : registry().duplicates) names += (names.empty() ? "" : ", ") + n;
        throw py::import_error("submodules registered twice: " + names);
    }
    root_name() = py::str(root.attr("__name__"));
    if (!has_attr(root, "__path__")) root.attr("__path__") = py::list();

    bind_class<SubmoduleImporter>(root, "_SubmoduleImporter", [](auto &cls) {
        cls.def("find_spec", &SubmoduleImporter::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
                py::arg("target") = py::none())
            .def("create_module", &SubmoduleImporter::create_module)
            .def("exec_module", &SubmoduleImporter::exec_module)
            .def("invalidate_caches", &SubmoduleImporter::invalidate_caches);
    });
    // One importer for the life of the process; the interpreter keeps it on sys.meta_path.
    static SubmoduleImporter *importer = new SubmoduleImporter();
    py::object handle = py::cast(importer, py::return_value_policy::reference);
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    bool present = false;
    for (auto item : meta_path) present = present || item.is(handle);
    if (!present) meta_path.insert(0, handle);

    auto it = registry().defs.find("");
    if (it != registry().defs.end() && it->second.body) it->second.body(root);
}

const std::string &package_name() { return root_name(); }

std::string full_name(const std::string &relative) {
    return relative.empty() ? root_name() : root_name() + "." + relative;
}

namespace {

// Whether the import system is still running the module's body (its spec says
// so): an import must then go through the import lock, as the interpreter's
// own fast path does.
bool initializing(PyObject *module) {
    static PyObject *const spec_name = PyUnicode_InternFromString("__spec__"),
                           *const initializing_name = PyUnicode_InternFromString("_initializing");  // kept for the life of the process
    if (!spec_name || !initializing_name) throw py::error_already_set();
    PyObject *spec = nullptr;
    if (_PyObject_LookupAttr(module, spec_name, &spec) < 0) throw py::error_already_set();
    if (!spec) return false;
    py::object held = py::reinterpret_steal<py::object>(spec);
    PyObject *flag = nullptr;
    if (_PyObject_LookupAttr(spec, initializing_name, &flag) < 0) throw py::error_already_set();
    if (!flag) return false;
    py::object value = py::reinterpret_steal<py::object>(flag);
    int truth = PyObject_IsTrue(flag);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace

// A loaded submodule straight from `sys.modules`: the tool's code imports what it
// uses at the point of use, thousands of times in a start, and a full import
// passes `builtins.__import__` (the tracking import, which never reports the
// tool's own modules) and the import system's from-list step each time.
py::module_ import(const std::string &relative) {
    // The full name of each relative one as a string object, made once (per
    // name of the extension): most imports are of a handful of names.
    struct FullName {
        std::string root;
        py::str key;
    };
    static auto &names = immortal<std::unordered_map<std::string, FullName>>();
    auto found = names.find(relative);
    if (found == names.end() || found->second.root != root_name())
        found = names.insert_or_assign(relative, FullName{root_name(), py::str(full_name(relative))}).first;
    return imported_module(found->second.key);
}

void make_at_first_read(py::module_ &m, const std::vector<std::string> &names,
                        std::function<py::object(const std::string &)> make) {
    py::dict ns = m.attr("__dict__");
    py::object before = ns.contains("__getattr__") ? py::object(ns["__getattr__"]) : py::object();
    std::string module_name = py::str(m.attr("__name__"));
    // Making a name runs Python code, where another thread that reads it gets a
    // turn: one thread makes it while the others wait (the lock's wait lets the
    // interpreter go), and they find it made. Reentrant for a make that reads
    // another of the names.
    py::object lock = py::module_::import("_thread").attr("RLock")();
    // One name made under the lock, or found made by another thread meanwhile.
    auto made_or_make = [module_name, lock, make = std::move(make)](const std::string &text) -> py::object {
        lock.attr("acquire")();
        ScopeExit release([&] {
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            PyObject *done = PyObject_CallMethod(lock.ptr(), "release", nullptr);
            if (!done) PyErr_Clear();  // (held by this thread: it does not fail)
            Py_XDECREF(done);
            PyErr_Restore(type, value, trace);
        });
        py::module_ module = imported_module(module_name.c_str());
        py::str asked(text);
        PyObject *made = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), asked.ptr());  // borrowed
        if (made) return py::reinterpret_borrow<py::object>(made);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object value = make(text);
        py::setattr(module, asked, value);
        return value;
    };
    ns["__getattr__"] = py::cpp_function(
        [module_name, names, before, made_or_make](py::str asked) -> py::object {
            std::string text = asked;
            if (std::find(names.begin(), names.end(), text) != names.end()) return made_or_make(text);
            // `from module import *` asks for `__all__` first, and takes the
            // names the module holds where it has none: all of them then.
            if (text == "__all__")
                for (const std::string &name : names) made_or_make(name);
            if (before) return before(asked);
            throw py::attribute_error("module '" + module_name + "' has no attribute '" + text + "'");
        },
        py::name("__getattr__"));
    // `dir(module)` lists the names before they are made too.
    py::object dir_before = ns.contains("__dir__") ? py::object(ns["__dir__"]) : py::object();
    ns["__dir__"] = py::cpp_function(
        [module_name, names, dir_before]() -> py::list {
            py::list listed(dir_before ? dir_before() : py::object(imported_module(module_name.c_str()).attr("__dict__")));
            for (const std::string &name : names)
                if (!listed.contains(name)) listed.append(name);
            return listed;
        },
        py::name("__dir__"));
}

void make_at_first_read(py::module_ &m, const char *name, std::function<py::object()> make) {
    make_at_first_read(m, std::vector<std::string>{name},
                       [make = std::move(make)](const std::string &) { return make(); });
}

py::module_ imported_module(const char *name) { return imported_module(py::str(name)); }

py::module_ imported_module(const py::str &key) {
    // From the dictionary itself where it is one: `PyImport_GetModule` asks the
    // spec for its `_initializing` mark in a way that makes and drops an
    // AttributeError for every loaded module, and the test below asks the same
    // without one.
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *found = nullptr;
    if (PyDict_CheckExact(modules)) {
        found = PyDict_GetItemWithError(modules, key.ptr());
        Py_XINCREF(found);
    } else {
        found = PyImport_GetModule(key.ptr());
    }
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) {
        py::object module = py::reinterpret_steal<py::object>(found);
        if (PyModule_Check(found) && !initializing(found)) return py::reinterpret_borrow<py::module_>(module);
    }
    const char *name = PyUnicode_AsUTF8(key.ptr());
    if (!name) throw py::error_already_set();
    return py::module_::import(name);
}

py::module_ LoadedModule::get() {
    if (!key_) {
        key_ = PyUnicode_InternFromString(name_.c_str());
        if (!key_) throw py::error_already_set();
    }
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (module_ && PyDict_CheckExact(modules)) {
        PyObject *found = PyDict_GetItemWithError(modules, key_);
        if (found == module_) return py::reinterpret_borrow<py::module_>(found);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
    }
    py::module_ module = imported_module(py::reinterpret_borrow<py::str>(key_));
    Py_CLEAR(module_);
    if (!initializing(module.ptr())) module_ = py::object(module).release().ptr();
    return module;
}

namespace {

// One stand-in: whose import it served, what it stands for, and the identities
// (no references: the library's namespace holds them) of the stand-in module
// and of the functions that stand for the names taken from it.
struct StandIn {
    std::string library, module;
    PyObject *module_stand_in = nullptr;
    std::vector<std::pair<PyObject *, std::string>> functions;
};

// The module itself, as the library's own import would have given it: the
// program's when `sys.modules` holds it, else (the program put something else
// under its name there for a while: a test's mock, None to block its import) a
// copy of its own, loaded from where the import system finds it. The library
// keeps what it gets for good, as it kept what its import gave it.
py::object genuine_module(const py::dict &modules, const std::string &module) {
    py::str name(module);
    bool own = !modules.contains(name);
    if (!own) {
        py::object entry = modules[name];
        if (py::isinstance(entry, py::module_::import("types").attr("ModuleType"))) {
            py::object spec = py::getattr(entry, "__spec__", py::none());
            own = !spec.is_none() && py::getattr(spec, "name", py::none()).equal(name);
        }
    }
    // (Imported, not just taken: another thread's import of it may still run.)
    if (own) return py::module_::import(module.c_str());
    py::object path = py::none();
    auto dot = module.rfind('.');
    if (dot != std::string::npos) path = py::module_::import(module.substr(0, dot).c_str()).attr("__path__");
    py::object spec = py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec")(name, path);
    if (spec.is_none()) throw py::import_error("No module named '" + module + "'");
    py::object copy = py::module_::import("importlib.util").attr("module_from_spec")(spec);
    spec.attr("loader").attr("exec_module")(copy);
    return copy;
}

// The real module, put in place of the stand-ins in the library's namespace.
py::object load_real(const StandIn &stand_in) {
    ToolScope tool;  // the tool's import, not the program's
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str name(stand_in.module);
    if (modules.contains(name) && py::object(modules[name]).ptr() == stand_in.module_stand_in) modules.attr("pop")(name);
    py::object real = genuine_module(modules, stand_in.module);
    py::object library = modules.attr("get")(stand_in.library);
    if (library.is_none()) return real;
    py::dict ns = library.attr("__dict__");
    for (auto item : ns) {  // values of existing keys only: the dictionary keeps its size
        if (item.second.ptr() == stand_in.module_stand_in) {
            ns[item.first] = real;
            continue;
        }
        for (const auto &[function, attr] : stand_in.functions)
            if (item.second.ptr() == function) ns[item.first] = real.attr(attr.c_str());
    }
    return real;
}

// A program that imports the package alone may reach a submodule that the
// library's import used to load as the package's attribute (`import urllib`,
// then `urllib.parse`): the package's first lookup of that name loads it.
void reach_from_package(const std::string &package, const std::string &submodule) {
    py::module_ parent = py::module_::import(package.c_str());
    py::dict ns = parent.attr("__dict__");
    if (ns.contains(submodule) || ns.contains("__getattr__")) return;
    make_at_first_read(parent, submodule.c_str(), [full = package + "." + submodule]() -> py::object {
        ToolScope tool;  // the tool's import, as it was inside the library's
        return py::module_::import(full.c_str());
    });
}

}  // namespace

py::module_ import_with_late_imports(const char *library, const std::vector<LateImport> &late,
                                     const std::vector<const char *> &absent) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(library)) return py::module_::import(library);
    py::object module_type = py::module_::import("types").attr("ModuleType");
    std::vector<std::pair<std::string, py::object>> placed, blocked;
    ScopeExit take_away([&] {
        for (const auto *list : {&placed, &blocked})
            for (const auto &[name, stand_in] : *list) {
                py::str key(name);
                if (modules.contains(key) && py::object(modules[key]).is(stand_in)) modules.attr("pop")(key);
            }
    });
    for (const char *name : absent) {
        if (modules.contains(name)) continue;
        modules[name] = py::none();
        blocked.emplace_back(name, py::none());
    }
    for (const LateImport &one : late) {
        if (modules.contains(one.module)) continue;
        auto stand_in = std::make_shared<StandIn>();
        stand_in->library = library;
        stand_in->module = one.module;
        py::object module = module_type(one.module);
        stand_in->module_stand_in = module.ptr();
        module.attr("__getattr__") = py::cpp_function(
            [stand_in](py::str name) -> py::object {
                // The import system's test for a package (`from urllib.parse import ...`): these
                // stand in for plain modules.
                if (std::string(name) == "__path__") throw py::attribute_error("__path__");
                return load_real(*stand_in).attr(name);
            },
            py::name("__getattr__"));
        for (const char *attr : one.callables) {
            py::cpp_function function(
                [stand_in, attr = std::string(attr)](py::args args, py::kwargs kwargs) -> py::object {
                    return load_real(*stand_in).attr(attr.c_str())(*args, **kwargs);
                },
                py::name(attr));
            stand_in->functions.emplace_back(function.ptr(), attr);
            module.attr(attr) = function;
        }
        modules[one.module] = module;
        placed.emplace_back(one.module, module);
    }
    py::module_ imported = py::module_::import(library);
    for (const auto &[name, stand_in] : placed) {
        auto dot = name.rfind('.');
        if (dot != std::string::npos) reach_from_package(name.substr(0, dot), name.substr(dot + 1));
    }
    return imported;
}

const std::string &package_dir() {
    static const std::string dir = [] {
        Dl_info info{};
        std::string path;
        if (dladdr(reinterpret_cast<void *>(&install_submodules), &info) && info.dli_fname) path = info.dli_fname;
        auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }();
    return dir;
}

std::string module_file(const std::string &relative) {
    std::string path = package_dir() + "/trellic";
    const SubmoduleDef *def = relative.empty() ? nullptr : find_def(relative);
    std::string rest = relative;
    std::replace(rest.begin(), rest.end(), '.', '/');
    if (!rest.empty()) path += "/" + rest;
    if (relative.empty() || (def && def->package)) return path + "/__init__.py";
    return path + ".py";
}

}  // namespace trellic
