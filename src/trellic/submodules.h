// Submodules of the extension.
//
// The extension is one shared object, but the package is made of many Python
// modules (`kavesto.trellic.utils.os_info`, `kavesto.trellic.build_config`, ...).
// Each of them is declared in its own source file with TRELLIC_SUBMODULE and gets
// its body run by the import system the first time it is imported, exactly like a
// Python module: values are computed at first import, the module is in
// `sys.modules` while its body runs, and an error in the body fails that import
// alone (the module is then removed from `sys.modules` again).
//
//     TRELLIC_SUBMODULE("utils.colors", m) {
//         m.def("colored", &colored);
//     }
//
// Names are relative to the extension (`kavesto.trellic`). Every dotted prefix of
// a registered name is a package; a package with a body of its own is declared
// with TRELLIC_PACKAGE, the others are created empty.
//
// Each module has one body. A module built from several source files has a
// folder of its own whose index.cpp holds that body and calls the other files'
// steps in order (see frames/frame_reload_manager/index.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace trellic {

namespace py = pybind11;

using SubmoduleInit = void (*)(py::module_ &);

struct SubmoduleDef {
    std::string name;              // relative dotted name, "" for the extension itself
    SubmoduleInit body = nullptr;  // none for a package made only as a prefix
    bool package = false;
};

// Registers a submodule body; called by the macros below during static
// initialisation, before the interpreter knows about the extension.
struct SubmoduleRegistrar {
    SubmoduleRegistrar(const char *name, bool package, SubmoduleInit body);
};

// The registered submodules, sorted by name, with implicit packages added.
std::vector<SubmoduleDef> registered_submodules();

// Installs the finder for the submodules of `root` on `sys.meta_path` and makes
// `root` a package. Called once by the extension's entry point (and by tests
// that host the registry under another root module).
void install_submodules(py::module_ &root);

// The full name of the extension package ("kavesto.trellic").
const std::string &package_name();

// The full dotted name of a submodule: full_name("utils.os_info").
std::string full_name(const std::string &relative);

// Imports a submodule of the extension by relative name ("" is the extension).
py::module_ import(const std::string &relative);

// A module of the interpreter or of a dependency ("ast", "builtins"), from
// `sys.modules` once it is loaded, else imported: for code that runs per node
// or per member, where a full import (through `builtins.__import__`) costs more
// than the work.
py::module_ imported_module(const char *name);
py::module_ imported_module(const py::str &name);  // the same, by a name already made

// `imported_module(name)` for a call site that asks on every import and file
// event: the module it gave last while `sys.modules` still holds that very
// object, whose body has run (one look in `sys.modules`, none at its spec).
// Give a full name (`full_name(relative)` for the extension's own).
class LoadedModule {
public:
    explicit LoadedModule(std::string name) : name_(std::move(name)) {}
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    py::module_ get();

private:
    std::string name_;
    PyObject *key_ = nullptr;     // kept for the life of the process
    PyObject *module_ = nullptr;  // a reference while it is the one given
};

// A module that a library imports at its top and uses only in some of its
// functions (`logging` and `traceback`, `pathlib` and `urllib.parse`): left
// out of the library's import by a stand-in in `sys.modules`, taken away again
// at once, so the program imports the real module as though nothing had. The
// first attribute looked up on the stand-in loads the real module (as the
// tool's import) and puts it in the stand-in's place in the library's
// namespace. `callables` are names the library takes from it at its import
// (`from urllib.parse import quote_from_bytes`): each is a function that loads
// the real module when it is called, puts the real function in its own place
// in the library's namespace and calls it. A submodule's package is imported,
// and loads the submodule at the first lookup of its name on it (`import
// urllib`, then `urllib.parse`, as after the library's own import).
struct LateImport {
    const char *module;
    std::vector<const char *> callables = {};
};

// Imports `library` with those stand-ins. A module already loaded gets none,
// and neither does a library already loaded (it is simply returned).
// `absent` names modules of another platform that the library tries to import
// and does without when they fail (`ntpath` and `nt`, `copy` and Jython's
// `org.python.core`): None stands in `sys.modules` for each (one not already
// there) during the library's import, so every try fails at once with the
// same ImportError instead of searching the whole path, and is taken away
// after.
py::module_ import_with_late_imports(const char *library, const std::vector<LateImport> &late,
                                     const std::vector<const char *> &absent = {});

// A module's function, as `m.def` makes it but without looking for an earlier
// one of that name to overload (pybind11 asks the module for it, which makes
// and drops two AttributeErrors per function): for names bound once.
template <typename Func, typename... Extra>
py::module_ &def_function(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function function(std::forward<Func>(f), py::name(name), py::scope(m), py::sibling(py::none()),
                              extra...);
    m.add_object(name, function, true /* the function replaces no overload chain: it has none */);
    return m;
}

// A module's value made at the first read of its name (a class that derives
// from a library the start need not load, a table of classes of such a
// library): the module's `__getattr__` calls `make`, puts what it gives in the
// module under `name` and returns it; any other missing name raises as for a
// plain module, or goes to a `__getattr__` the module had before.
void make_at_first_read(py::module_ &m, const char *name, std::function<py::object()> make);
// The same for several names, `make` given the name asked.
void make_at_first_read(py::module_ &m, const std::vector<std::string> &names,
                        std::function<py::object(const std::string &)> make);

// The file name under the package directory that stands for a submodule's
// source: Python text that the extension compiles for a module is given this name,
// so tracebacks and frame tests see it as the tool's own code.
std::string module_file(const std::string &relative);

// The directory of the outer package `kavesto` (where the extension lies).
const std::string &package_dir();

}  // namespace trellic

#define TRELLIC_CAT2_(a, b) a##b
#define TRELLIC_CAT_(a, b) TRELLIC_CAT2_(a, b)

#define TRELLIC_DECLARE_MODULE_(name, package, var)                                    \
    static void TRELLIC_CAT_(trellic_module_body_, __LINE__)(::pybind11::module_ &);  \
    static const ::trellic::SubmoduleRegistrar TRELLIC_CAT_(trellic_module_reg_,      \
                                                            __LINE__)(                 \
        name, package, &TRELLIC_CAT_(trellic_module_body_, __LINE__));                 \
    static void TRELLIC_CAT_(trellic_module_body_, __LINE__)(::pybind11::module_ & var)

#define TRELLIC_SUBMODULE(name, var) TRELLIC_DECLARE_MODULE_(name, false, var)
#define TRELLIC_PACKAGE(name, var) TRELLIC_DECLARE_MODULE_(name, true, var)
