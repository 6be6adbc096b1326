// The import hook: how the user's modules load through the tool.
//
// `ManagedSourceLoader` loads the `.py` modules of the program's own
// directories. A module of a watched file is handed to the module registry,
// which compiles it (with guards when the core has a guard injector) and runs
// it; then the loader builds its source-symbol tree, against which later saves
// are compared. Any other module runs exactly as the interpreter's own source
// loader runs it.
//
// Two keys stand in for the `__name__` of the program's main module. Both are
// strings that compare equal to "__main__" (so the program's main block runs
// also under its dotted name in a `-m` run) and otherwise behave as their text.
// For a watched main module, the first comparison with "__main__" is the moment
// the tool builds the module's source tree: the definitions above the main block
// have run, the main block, which may never return, is about to start.
//
// `install_import_hooks` wraps the directory finders' path hook, so that finders
// of the program's directories load `.py` files with the managed loader, and
// replaces `builtins.__import__` with `tracking_import`, which tells the plugin
// manager about every module an import statement produces.
#include <Python.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "trellic/core/core_handle.h"
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/disk_cache.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/frames/import_hooks.h"
#include "trellic/interop/interop.h"
#include "trellic/kept_files.h"
#include "trellic/objects/modules.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/utils.h"
#include "trellic/watch/watcher.h"

namespace trellic::frames {

namespace {

namespace py = pybind11;
using core::mod;

constexpr const char *kImportHooks = "frames.import_hooks";

py::object source_file_loader() { return trellic::imported_module("importlib.machinery").attr("SourceFileLoader"); }

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `str` itself: the keys' methods run on every use of a `__name__`, and an import
// of `builtins` there would pass through the tracking import each time.
py::object str_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }

// The text of a key as a plain `str`.
py::str plain(py::handle value) {
    PyObject *text = PyUnicode_FromObject(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A key hashes as "__main__", the one text it is equal to: so a dictionary finds
// by a main module's `__name__` what it holds under "__main__". Every class and
// function of the module carries the key as its `__module__`, and
// `sys.modules[cls.__module__]` (pickle, `inspect`, `typing`) must find the
// running module, not load another copy of it under its dotted name.
Py_hash_t main_hash() {
    Py_hash_t hash = PyObject_Hash(py::str("__main__").ptr());  // cached in the string
    if (hash == -1) throw py::error_already_set();
    return hash;
}

bool equals_main(py::handle other) {
    py::str main("__main__");
    int result = PyObject_RichCompareBool(other.ptr(), main.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool text_is_main(py::handle other) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(other.ptr()));
    if (!text) throw py::error_already_set();
    return text.equal(py::str("__main__"));
}

// What both keys share besides their equality: the hash of "__main__", the text
// as `str()`, `__class__` answering `str`, and pickling (and copying) as
// "__main__", the name under which the interpreter runs a main module: a class
// of the module pickles as `__main__.Name`, as without the tool.
PyClass &key_basics(PyClass &cls) {
    py::object property = builtin("property");
    return cls.base(str_type())
        .def("__hash__", [](py::object) { return main_hash(); })
        .def("__str__", [](py::object self) { return plain(self); })
        .def("__reduce__", [](py::object) { return py::make_tuple(str_type(), py::make_tuple(py::str("__main__"))); })
        .attr("__class__", property(py::cpp_function([](py::object) { return str_type(); }, py::name("__class__"))));
}

// The first comparison of a watched main module's `__name__` with "__main__"
// builds the module's source tree at this point of its run.
bool module_key_equals(py::object self, py::object other) {
    if (!truthy(self.attr("main_entered"))) {
        py::object ModuleKey;
        {
            ToolScope tool;
            ModuleKey = mod(kImportHooks).attr("ModuleKey");
        }
        if (PyObject_IsInstance(other.ptr(), ModuleKey.ptr()) != 1 && equals_main(other)) {
            ToolScope tool;
            self.attr("main_entered") = true;
            py::object node = self.attr("mod");
            objects::build_source_tree(node);
            py::dict data;
            data["file"] = diagnostics::alias_path(node.attr("path"));
            diagnostics::log_info("Entering __main__", data);
        }
    }
    return text_is_main(other);
}

// Whether the path's last part has the suffix ".pyc" (as `Path.suffix` tells it:
// a dot after the part's first character), read from its text.
bool bytecode_text(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".pyc") == 0;
}

// Whether a module's `__file__` is absolute and normal, as the finders give it.
bool normal_file(py::handle file) { return PyUnicode_CheckExact(file.ptr()) && utils::normal_absolute(text_of(file)); }

// `utils::absolute_path` of a module's `__file__`: the path of its text where it
// is normal, without asking `os.path`.
py::object module_location(py::handle file) {
    if (normal_file(file)) return utils::path_of_normal_text(file);
    return utils::absolute_path(file);
}

// `text`: the path's own text where the caller made the path from it (a module's
// normal `__file__`), so the path is not asked for it.
bool is_watched(py::object, py::object path, py::handle text = py::handle()) {
    ToolScope tool;
    if (bytecode_text(text ? text_of(text) : std::string(py::str(path)))) return false;
    py::object core = core::running_core();
    if (!truthy(core)) return false;
    static PyObject *const watcher_name = interned("watcher");
    PyObject *watcher = PyObject_GetAttr(core.ptr(), watcher_name);
    if (!watcher) throw py::error_already_set();
    return watch::watcher_is_watched(py::reinterpret_steal<py::object>(watcher), path, text);
}

// The `ManagedSourceLoader` class, whose own `is_watched` the loader calls
// without the Python call when nothing replaces it.
ClassRef &loader_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

// The module node reports a source that does not compile as the user's error
// (a UserCodeError around the SyntaxError). An import gives the program the
// SyntaxError itself, as the interpreter's own loader does, so that the program
// can catch it and its traceback names the file and line.
template <typename F>
void raising_syntax_errors(F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        {
            ToolScope tool;
            if (!e.matches(diagnostics::error_type("UserCodeError"))) throw;
        }
        py::tuple args = e.value().attr("args");
        if (args.empty() || PyObject_IsInstance(args[0].ptr(), PyExc_SyntaxError) != 1) throw;
        raise_instance(args[0]);
    }
}

// The tool's own steps hold a ToolScope; the module's code runs in the scope of
// whoever imports it (the user's program, or the tool's sandbox).
void exec_module(py::object self, py::object module) {
    // Every import of a module file passes here: the names it reads are interned once.
    static PyObject *const file_name = interned("__file__"), *const name_name = interned("__name__"),
                           *const treat_as_main_name = interned("treat_as_main"),
                           *const registry_name = interned("module_registry");
    py::object location, plain_exec;
    bool as_main = false, watched = false;
    {
        ToolScope tool;
        py::object file = module.attr(file_name);
        location = module_location(file);
        as_main = truthy(self.attr(treat_as_main_name));
        static PyObject *const is_watched_name = interned("is_watched");
        watched = own_method(loader_class(), self, is_watched_name)
                      ? is_watched(self, location, normal_file(file) ? file : py::handle())
                      : truthy(self.attr("is_watched")(location));
        if (!watched) {
            if (as_main) module.attr("__name__") = mod(kImportHooks).attr("ModuleNameKey")(module.attr("__name__"));
            plain_exec = source_file_loader().attr("exec_module");
        }
    }
    if (!watched) {
        plain_exec(self, module);
        return;
    }
    // The cache entries of the module are written after the start-up's imports.
    diagnostics::LaterWrites later;
    py::object node;
    raising_syntax_errors([&] {
        diagnostics::guard_internal_errors([&] {
            ToolScope tool;
            node = objects::build_module_node(core::running_core().attr(registry_name), module, location);
            {
                diagnostics::QuietUserErrors quiet;  // the SyntaxError goes to the importer
                objects::parse_module_source(node);
            }
            if (as_main || py::str("__main__").equal(module.attr(name_name)))
                module.attr(name_name) = mod(kImportHooks).attr("ModuleKey")(module.attr(name_name), node);
        }, /*critical=*/true);
        objects::run_module(node);
    });
    // The whole source-symbol tree, once the module body has run.
    diagnostics::guard_internal_errors([&] {
        ToolScope tool;
        objects::build_source_tree(node);
    }, /*critical=*/true);
}

// `ManagedSourceLoader(name, path, is_main=False)`: the source loader's
// `__init__` given all else, then whether the module runs as the program's
// main module. Made once for every module the finders find, by vectorcall.
PyObject *loader_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return c_method([&]() -> py::object {
        if (nargs < 1) throw py::type_error("ManagedSourceLoader.__init__() needs the loader");
        ToolScope tool;
        static PyObject *const is_main_name = interned("is_main"), *const treat_as_main = interned("treat_as_main");
        bool is_main = false;
        std::vector<PyObject *> stack(args, args + nargs);
        py::list names;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, k);
            int main_flag = PyUnicode_Compare(name, is_main_name) == 0;
            if (PyErr_Occurred()) throw py::error_already_set();
            if (main_flag) {
                is_main = truthy(py::handle(args[nargs + k]));
            } else {
                stack.push_back(args[nargs + k]);
                names.append(name);
            }
        }
        py::object init = source_file_loader().attr("__init__");
        py::object keywords = names.empty() ? py::object() : py::object(py::tuple(names));
        PyObject *done = PyObject_Vectorcall(init.ptr(), stack.data(), nargs, keywords ? keywords.ptr() : nullptr);
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
        if (PyObject_SetAttr(args[0], treat_as_main, is_main ? Py_True : Py_False) < 0) throw py::error_already_set();
        return py::none();
    });
}

PyMethodDef kLoaderInit = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&loader_init)),
                           METH_FASTCALL | METH_KEYWORDS, "Initialize self.  See help(type(self)) for accurate signature."};

// --- the path hook

// The directories that belong to the interpreter, not to the program: its
// standard library and the site directories, as `sysconfig` and `site` report
// them (real paths, so that a link to one of them is one of them too).
//
// Importing `sysconfig` and making its variables is about 2 ms, more than the
// rest of a start's path hooks, so the scheme's directories are kept between
// runs (`kept_files.h`) under all that sysconfig makes them from: the
// interpreter's build, places, flags and search path, the real path of its
// executable, the environment variables it reads (by name, and those a path's
// format may name: no capital in their names), the user it expands "~" for, and
// the size and time of the files of sysconfig, of its build data and of a
// source build's marks (by their digest). Only the directories' text is kept:
// the links in them are resolved at each start.
constexpr char kSchemesMark[] = "KVSD";
constexpr size_t kMostSchemes = 16;  // the starts of that many projects or settings
constexpr const char *kSchemeKeys[] = {"stdlib", "platstdlib", "purelib", "platlib"};
constexpr const char *kSchemeVariables[] = {"PYTHONUSERBASE", "APPDATA", "HOME", "_PYTHON_PROJECT_BASE",
                                            "DEB_PYTHON_INSTALL_LAYOUT", "_PYTHON_SYSCONFIGDATA_NAME",
                                            "_PYTHON_HOST_PLATFORM"};

// (modification time in ns, size) of a file, or None.
py::object file_stamp(const std::string &path) {
    struct stat st;
    int done;
    {
        py::gil_scoped_release nogil;
        done = ::stat(path.c_str(), &st);
    }
    if (done < 0) return py::none();
    return py::make_tuple(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                          static_cast<long long>(st.st_size));
}

bool has_capital(py::handle name) {
    std::string text = py::str(name);
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// As the digest of the text of its `repr` (the search path may hold entries that
// are no text): the values of the environment's variables (a proxy's password)
// are not written into the file.
py::str scheme_inputs() {
    py::module_ sys = imported_module("sys");
    py::object os = imported_module("os"), os_path = imported_module("os.path");
    py::object environ = os.attr("environ");
    std::string stdlib = text_of(os_path.attr("dirname")(os.attr("__file__")));
    py::list variables;
    for (const char *name : kSchemeVariables) variables.append(py::make_tuple(name, environ.attr("get")(name)));
    for (py::handle item : imported_module("builtins").attr("sorted")(environ.attr("items")()))
        if (!has_capital(py::tuple(py::reinterpret_borrow<py::object>(item))[0])) variables.append(item);
    // The name sysconfig gives its build data's module.
    py::object data_name = environ.attr("get")("_PYTHON_SYSCONFIGDATA_NAME");
    if (data_name.is_none())
        data_name = py::str("_sysconfigdata_" + text_of(py::getattr(sys, "abiflags", py::str(""))) + "_" +
                            text_of(sys.attr("platform")) + "_" +
                            text_of(py::getattr(sys.attr("implementation"), "_multiarch", py::str(""))));
    py::object executable = sys.attr("executable");
    py::object real_executable = truthy(executable) ? utils::real_path(executable) : py::none();
    std::string build_dir = truthy(real_executable) ? text_of(os_path.attr("dirname")(real_executable)) : "";
    py::str text = py::repr(py::make_tuple(
        sys.attr("version"), executable, real_executable, sys.attr("prefix"), sys.attr("base_prefix"),
        sys.attr("exec_prefix"), sys.attr("base_exec_prefix"), sys.attr("platlibdir"),
        py::getattr(sys, "_home", py::none()), py::tuple(sys.attr("flags")), py::tuple(sys.attr("path")),
        py::tuple(variables), os.attr("getuid")(), file_stamp(stdlib + "/sysconfig.py"),
        file_stamp(stdlib + "/" + text_of(data_name) + ".py"), file_stamp(build_dir + "/Modules/Setup"),
        file_stamp(build_dir + "/Modules/Setup.local")));
    return diagnostics::file_digest(text.attr("encode")("utf-8", "surrogatepass"));
}

// Whether `key` is a digest as `scheme_inputs` gives it (a file keyed by the
// inputs' text, which holds the environment's values, is no file: it is
// written again without them).
bool is_digest(py::handle key) {
    if (!PyUnicode_CheckExact(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) != 32) return false;
    for (Py_ssize_t i = 0; i < 32; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_text_tuple(py::handle value) {
    if (!PyTuple_CheckExact(value.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(value.ptr(), i))) return false;
    return true;
}

// `sysconfig.get_paths()`'s directories of the interpreter's own modules, in
// `kSchemeKeys`'s order (those it names).
py::tuple scheme_dirs() {
    // A sysconfig loaded before (by a sitecustomize, a .pth file) may have had
    // its schemes or variables changed in this process, which the inputs do not
    // show: it is asked, and its answer is not kept.
    PyObject *loaded_sysconfig = PyDict_GetItemString(PyImport_GetModuleDict(), "sysconfig");  // borrowed
    std::string path = loaded_sysconfig ? std::string() : kept_file_path("trellic-schemes");
    py::str inputs = path.empty() ? py::str() : scheme_inputs();
    py::dict kept;
    if (!path.empty()) {
        py::object loaded = read_kept_file(path, kSchemesMark);
        if (PyDict_CheckExact(loaded.ptr())) {
            bool sound = true;
            for (auto item : py::reinterpret_borrow<py::dict>(loaded))
                sound = sound && is_digest(item.first) && is_text_tuple(item.second);
            if (sound) kept = py::reinterpret_borrow<py::dict>(loaded);
        }
        PyObject *found = PyDict_GetItemWithError(kept.ptr(), inputs.ptr());  // borrowed
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) return py::reinterpret_borrow<py::tuple>(found);
    }
    py::dict paths = py::module_::import("sysconfig").attr("get_paths")();
    py::list found;
    for (const char *key : kSchemeKeys)
        if (paths.contains(key)) found.append(paths[key]);
    py::tuple dirs(found);
    if (!path.empty() && is_text_tuple(dirs)) {
        py::dict now;
        now[inputs] = dirs;
        write_kept_file(path, kSchemesMark, kept_first(now, kept, kMostSchemes));
    }
    return dirs;
}

std::vector<std::string> interpreter_dirs() {
    py::module_ site = py::module_::import("site");
    py::list found;
    for (py::handle dir : scheme_dirs()) found.append(dir);
    if (has_attr(site, "getsitepackages"))
        for (py::handle dir : site.attr("getsitepackages")()) found.append(dir);
    if (has_attr(site, "getusersitepackages")) found.append(site.attr("getusersitepackages")());
    std::vector<std::string> dirs;
    for (py::handle dir : found) dirs.push_back(py::str(utils::real_path(dir)));
    return dirs;
}

// Taken at the first call of the path hook after the hooks are installed (a
// program that imports nothing more never asks `sysconfig`).
std::vector<std::string> &interpreter_dir_list() {
    static std::vector<std::string> *dirs = new std::vector<std::string>();  // lives as long as the process
    return *dirs;
}
bool interpreter_dirs_taken = false;

// Taking the directories imports `sysconfig`'s data module, and that import asks
// the path hook for finders too: those get the plain finder, and leave the cache
// of finders once the directories are known, to be made again at their next use.
thread_local bool taking_interpreter_dirs = false;

void take_interpreter_dirs() {
    taking_interpreter_dirs = true;
    ScopeExit done([] { taking_interpreter_dirs = false; });
    interpreter_dir_list() = interpreter_dirs();
    interpreter_dirs_taken = true;
}

// Whether a path entry is one of the interpreter's directories or inside one.
bool interpreter_entry(py::handle entry) {
    std::string text = py::str(utils::real_path(entry));
    for (const std::string &dir : interpreter_dir_list()) {
        if (text == dir) return true;
        if (text.size() > dir.size() && text.compare(0, dir.size(), dir) == 0 && (dir.back() == '/' || text[dir.size()] == '/'))
            return true;
    }
    return false;
}

std::vector<py::object> &entries_made_meanwhile() {
    static auto *entries = new std::vector<py::object>();  // lives as long as the process
    return *entries;
}

py::object managed_path_hook(py::object wrapped_hook, py::object entry) {
    ToolScope tool;
    // Also an entry that has no finder (the hook raises): the cache keeps None for it.
    if (!interpreter_dirs_taken && taking_interpreter_dirs) {
        entries_made_meanwhile().push_back(entry);
        return wrapped_hook(entry);
    }
    py::object finder = wrapped_hook(entry);
    if (!interpreter_dirs_taken) {
        take_interpreter_dirs();
        py::object cache = py::module_::import("sys").attr("path_importer_cache");
        for (py::object &made : entries_made_meanwhile()) cache.attr("pop")(made, py::none());
        entries_made_meanwhile().clear();
    }
    if (interpreter_entry(entry)) return finder;
    py::list loaders = finder.attr("_loaders");
    loaders.insert(0, py::make_tuple(".py", mod(kImportHooks).attr("ManagedSourceLoader")));
    return finder;
}

void install_import_hooks() {
    py::object self = mod(kImportHooks);
    interpreter_dirs_taken = false;  // taken again, at the next finder made
    py::module_::import("builtins").attr("__import__") = self.attr("tracking_import");
    if (truthy(self.attr("hooks_installed"))) return;
    py::module_ sys = py::module_::import("sys");
    py::list hooks = sys.attr("path_hooks");
    for (size_t i = 0; i < hooks.size(); ++i) {
        py::object hook = hooks[i];
        if (std::string(py::str(hook.attr("__name__"))).find("FileFinder") == std::string::npos) continue;
        py::object managed = py::module_::import("functools").attr("partial")(
            py::cpp_function(&managed_path_hook, py::name("managed_path_hook")), hook);
        managed.attr("__name__") = "managed_path_hook";
        managed.attr("wrapped_hook") = hook;
        hooks[i] = managed;
        // Every path entry gets a new finder, made through the wrapper, at its next use.
        sys.attr("path_importer_cache").attr("clear")();
        py::module_::import("importlib").attr("invalidate_caches")();
        self.attr("hooks_installed") = true;
        return;
    }
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
}

// --- the tracking import

// The tool's own package, found without an import (an import from here would
// come back through the tracking import).
PyObject *tool_package() {
    static PyObject *package = nullptr;
    if (!package) {
        py::str name("kavesto.trellic");
        package = PyImport_GetModule(name.ptr());  // kept for the life of the process
        if (!package) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "kavesto.trellic is not loaded");
            throw py::error_already_set();
        }
    }
    return package;
}

// Whether this thread is reporting an import right now. The plugin manager and
// the tool's C++ code import modules while they handle a report (every import
// from C++ calls `builtins.__import__`), and a report of those imports would
// report its own imports again without end: imports made while a report runs
// are performed but not reported.
thread_local bool reporting = false;

// Tells the plugin manager about the module an import produced, unless it is one
// of the tool's own package.
void report_import(PyObject *module) {
    static PyObject *const name_attr = interned("__name__");
    // The tool's C++ code imports what it uses at the point of use: those imports
    // are the tool's, not the program's.
    if (reporting || in_tool()) return;
    PyObject *name = nullptr;
    if (_PyObject_LookupAttr(module, name_attr, &name) < 0) throw py::error_already_set();
    if (!name) return;
    py::object held = py::reinterpret_steal<py::object>(name);
    static PyObject *const package_name_attr = interned("__name__");
    PyObject *package_name = PyObject_GetAttr(tool_package(), package_name_attr);
    if (!package_name) throw py::error_already_set();
    py::object package = py::reinterpret_steal<py::object>(package_name);
    if (PyUnicode_Check(name) && PyUnicode_Check(package.ptr())) {
        Py_ssize_t match = PyUnicode_Tailmatch(name, package.ptr(), 0, PyUnicode_GET_LENGTH(package.ptr()), -1);
        if (match < 0) throw py::error_already_set();
        if (match == 1) return;
    }
    static PyObject *const manager_attr = interned("plugin_manager");
    reporting = true;
    {
        ScopeExit cleanup([&] { reporting = false; });
        PyObject *manager = PyObject_GetAttr(core::running_core().ptr(), manager_attr);
        if (!manager) throw py::error_already_set();
        plugins::manager_on_import(py::reinterpret_steal<py::object>(manager), py::reinterpret_borrow<py::object>(module));
    }
}

// `tracking_import(name, globals=None, locals=None, fromlist=(), level=0)`: the
// saved import, given the five arguments in order, then the report.
PyObject *tracking_import(PyObject *self_module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"name", "globals", "locals", "fromlist", "level"};
    return c_method([&]() -> py::object {
        static PyObject *const default_level = interned("DEFAULT_LEVEL"), *const saved_import = interned("saved_import");
        auto module_attr = [self_module](PyObject *attr) {
            PyObject *value = PyObject_GetAttr(self_module, attr);
            if (!value) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(value);
        };
        py::object values[5] = {py::object(), py::none(), py::none(), py::tuple(), module_attr(default_level)};
        if (nargs > 5) throw py::type_error("tracking_import() takes at most 5 arguments");
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            std::string key = py::str(PyTuple_GET_ITEM(kwnames, k));
            int slot = -1;
            for (int j = 0; j < 5; ++j)
                if (key == names[j]) slot = j;
            if (slot < 0) throw py::type_error("tracking_import() got an unexpected keyword argument '" + key + "'");
            if (slot < nargs) throw py::type_error("tracking_import() got multiple values for argument '" + key + "'");
            values[slot] = py::reinterpret_borrow<py::object>(args[nargs + k]);
        }
        if (!values[0]) throw py::type_error("tracking_import() missing required argument 'name' (pos 1)");
        PyObject *stack[5];
        for (int j = 0; j < 5; ++j) stack[j] = values[j].ptr();
        py::object saved = module_attr(saved_import);
        PyObject *imported = PyObject_Vectorcall(saved.ptr(), stack, 5, nullptr);
        if (!imported) throw py::error_already_set();
        py::object module = py::reinterpret_steal<py::object>(imported);
        report_import(module.ptr());
        return module;
    });
}

PyMethodDef kTrackingImport = {
    "tracking_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tracking_import)),
    METH_FASTCALL | METH_KEYWORDS,
    "tracking_import($module, /, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
    "Imports as __import__ does, then tells the plugin manager which module the import gave."};

}  // namespace

py::object find_spec(py::handle name) {
    py::object sys_modules = py::module_::import("sys").attr("modules");
    py::object PathFinder = py::module_::import("importlib.machinery").attr("PathFinder");
    py::list parts = py::str(name).attr("split")(".");
    py::object path = py::none(), spec = py::none();
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        prefix += (i ? "." : "") + std::string(py::str(parts[i]));
        py::str full(prefix);
        if (sys_modules.contains(full)) {
            py::object module = sys_modules[full];
            spec = py::getattr(module, "__spec__", py::none());
            path = py::getattr(module, "__path__", py::none());
        } else {
            spec = PathFinder.attr("find_spec")(full, path);
            if (!spec.is_none()) path = spec.attr("submodule_search_locations");
        }
        if (spec.is_none() || (i + 1 < parts.size() && path.is_none()))
            return py::module_::import("importlib.util").attr("find_spec")(name);
    }
    return spec;
}

TRELLIC_SUBMODULE("frames.import_hooks", m) {
    // The import as it stood before this module: when the tracking import is
    // already installed (this body runs again), the one that import calls.
    py::object current = builtin("__import__");
    if (PyCFunction_Check(current.ptr()) &&
        reinterpret_cast<PyCFunctionObject *>(current.ptr())->m_ml == &kTrackingImport)
        current = py::reinterpret_borrow<py::object>(PyCFunction_GET_SELF(current.ptr())).attr("saved_import");
    // What the module works with, as a Python module of its own would import it.
    m.attr("builtins") = py::module_::import("builtins");
    m.attr("sys") = py::module_::import("sys");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("invalidate_caches") = py::module_::import("importlib").attr("invalidate_caches");
    m.attr("FileFinder") = py::module_::import("importlib.machinery").attr("FileFinder");
    m.attr("SourceFileLoader") = source_file_loader();
    m.attr("saved_import") = current;
    m.attr("DEFAULT_LEVEL") = 0;

    PyClass name_key(m, "ModuleNameKey");
    key_basics(name_key)
        .doc("A main module's `__name__` under its dotted name: equal to whatever equals \"__main__\".")
        .def("__eq__", [](py::object, py::object other) {
            PyObject *result = PyObject_RichCompare(other.ptr(), py::str("__main__").ptr(), Py_EQ);
            if (!result) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(result);
        })
        .build();

    PyClass module_key(m, "ModuleKey");
    key_basics(module_key)
        .field("mod", core::any_type())
        .field("main_entered", core::any_type())
        .doc("A watched main module's `__name__`: equal to \"__main__\"; the first such comparison builds its source tree.")
        .def_staticmethod(
            "__new__",
            [](py::object cls, py::object value, py::object node) {
                py::object self = builtin("str").attr("__new__")(cls, value);
                self.attr("mod") = node;
                self.attr("main_entered") = false;
                return self;
            },
            py::arg("cls"), py::arg("value"), py::arg("mod"))
        .def("__eq__", &module_key_equals, py::arg("other"))
        .build();

    *loader_class() = PyClass(m, "ManagedSourceLoader")
        .base(source_file_loader())
        .doc("Loads the program's `.py` modules: watched ones through the module registry, the others as usual.")
        .def("is_watched", [](py::object self, py::object path) { return is_watched(self, path); }, py::arg("path"))
        .def("exec_module", &exec_module, py::arg("module"))
        .build();
    {
        // A method of the class, as a function of the module's own would be one.
        py::object init = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kLoaderInit, nullptr, m.attr("__name__").ptr()));
        if (!init) throw py::error_already_set();
        py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
        if (!method) throw py::error_already_set();
        loader_class().get().attr("__init__") = method;
    }

    m.attr("hooks_installed") = false;
    def_function(m, "install_import_hooks", &install_import_hooks,
                 "Loads the program's modules through the managed loader and reports every import.");
    def_function(
        m, "uninstall_import_hook",
        [] { py::module_::import("builtins").attr("__import__") = mod(kImportHooks).attr("saved_import"); },
        "Puts the saved `__import__` back; the path hook stays.");
    def_function(m, "clear", [] {}, "Does nothing.");
    PyObject *function = PyCFunction_NewEx(&kTrackingImport, m.ptr(), m.attr("__name__").ptr());
    if (!function) throw py::error_already_set();
    m.attr("tracking_import") = py::reinterpret_steal<py::object>(function);
}

}  // namespace trellic::frames
