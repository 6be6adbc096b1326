// `Module`: the node of one live module of the user's program. It is the root of
// that module's object tree (its children are the module's members, each of the
// heaviest kind that accepts it), and it loads the module: it parses the file
// into the source model, compiles the body (with guard code and the bytecode
// cache when the core holds a guard injector) and executes it in the live
// module's namespace.
#include <string>

#include "trellic/build_config.h"
#include "trellic/core/py_support.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/crash_reports.h"
#include "trellic/diagnostics/deferred_stores.h"
#include "trellic/diagnostics/disk_cache.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"
#include "trellic/utils/trace.h"

namespace trellic::objects {

// Asked on every module's import (the bytecode cache's entry class): the module
// is kept while sys.modules holds it and the name is interned once.
py::object modules_class(const char *name) {
    static LoadedModule &modules = immortal<LoadedModule>(full_name("objects.modules"));
    return modules.get().attr(interned(name));
}

py::str plain_text(py::handle value) {
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::object guard_injector() {
    static PyObject *const name = interned("guard_injector");
    py::object injector = py::getattr(running_core(), name, py::none());
    if (!truthy(injector)) return py::none();
    return injector;
}

py::object compile_module_tree(py::handle tree, py::handle filename) {
    py::object code;
    diagnostics::guard_user_code([&] { code = utils::compile_untraced(tree, filename, py::str("exec")); });
    return code;
}

py::object inject_module(py::handle injector, py::handle symbol, py::handle tree) {
    try {
        return injector.attr("inject_module")(symbol, tree);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        diagnostics::guard_user_code([] { throw; });  // shown as the user's, leaves as UserCodeError
        throw;
    }
}

std::string source_module_name(py::handle path, py::handle fullname) {
    std::string name = plain_text(fullname);
    if (source::last_dotted_part(name) != "__main__" && py::str(path.attr("name")).cast<std::string>() == "__main__.py")
        name += ".__main__";
    return name;
}

namespace {

// Logs a failure of the bytecode cache (the caught `error`) as a warning.
void warn_cache_failure(const char *message, py::handle path, const py::error_already_set &error) {
    diagnostics::HandlingException handling(diagnostics::exception_value(error));
    py::dict data;
    data["path"] = diagnostics::alias_path(path);
    diagnostics::log_warning(py::str(message), data, /*include_traceback=*/true);
}

// The entry is made now, from the file as the code was compiled from it; making
// the code and writing it wait until the new code is in place, or until the exit
// for a large file when `makes_code` (rewriting the whole module with its guards
// and compiling it take two milliseconds per kilobyte of source and more: a
// 16 KB file holds the interpreter for some 30 ms, and the program's next print
// of a value the reload changed may wait behind it).
void store_entry(py::handle manager, py::handle path, std::function<py::object()> make_code, bool makes_code) {
    py::object file = py::reinterpret_borrow<py::object>(path);
    try {
        py::object entry = modules_class("CodeCacheEntry")(path);
        py::object cache = manager.attr("disk_cache");
        std::string key = "bytecode " + text_of(py::str(file));
        auto store = [cache, entry, file, make_code] {
            try {
                set_entry_code(entry, make_code());
                cache.attr("store")(entry);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                warn_cache_failure("Couldn't store bytecode", file, e);
            }
        };
        constexpr double kMsPerKilobyte = 2;
        double cost_ms = makes_code ? py::module_::import("os").attr("path").attr("getsize")(file).cast<double>() /
                                          1024 * kMsPerKilobyte
                                    : 0;
        diagnostics::defer_store(key, cost_ms, store);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn_cache_failure("Couldn't store bytecode", path, e);
    }
}

}  // namespace

void store_bytecode_later(py::handle manager, py::handle path, std::function<py::object()> make_code) {
    store_entry(manager, path, std::move(make_code), /*makes_code=*/true);
}

void store_bytecode(py::handle manager, py::handle path, py::handle code) {
    py::object held = py::reinterpret_borrow<py::object>(code);
    store_entry(manager, path, [held] { return held; }, /*makes_code=*/false);
}

namespace {

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string &text, const char *suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

py::str quoted_name(py::handle fullname) {
    return py::str("\"" + text_of(diagnostics::alias_dotted_name(fullname)) + "\"");
}

// The exception a module guard raises to leave an old module body, when the
// frame-reload machinery has installed it.
py::object return_from_module_class() {
    py::object builtins = py::module_::import("builtins");
    if (has_attr(builtins, "__ReturnFromModule__")) return builtins.attr("__ReturnFromModule__");
    return py::getattr(trellic::import("diagnostics.errors"), "ReturnFromModule", py::none());
}

py::object source_module_root(py::object self);

// The `Module` class: its own methods, when no subclass or instance replaces
// them, are called from here without the Python call.
ClassRef &module_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

// `node.<name>()` for a method of no result: the class's own `own(node)` where
// nothing replaces it.
void call_node_method(py::object node, PyObject *name, void (*own)(py::object)) {
    if (own_method(module_class(), node, name))
        own(node);
    else
        node.attr(py::handle(name))();
}

// `obj.<name> = value` for a name interned at the call site (the node's hot path).
void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The `__post_init__` functions of the classes after `Module` in its order, as
// the tree's base kinds define them: those of `SymbolicContainer` and
// `Container` only pass the call on, and `Object`'s, the last, names the node
// after its symbol. While the classes after the node's own still hold exactly
// these, the chain of `super` calls (a third of making a module's node) comes
// down to that one step; any other function on the way is called as before.
std::vector<py::object> &base_post_inits() {
    static auto &functions = immortal<std::vector<py::object>>();
    return functions;
}

void record_base_post_inits(py::handle module_class) {
    static PyObject *const name = interned("__post_init__");
    std::vector<py::object> found;
    std::vector<py::handle> owners;
    for (py::handle base : py::reinterpret_borrow<py::tuple>(module_class.attr("__mro__"))) {
        if (base.is(module_class)) continue;
        PyObject *function = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict, name);
        if (!function) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        found.push_back(py::reinterpret_borrow<py::object>(function));
        owners.push_back(base);
        if (base.is(base_class("Object"))) break;
    }
    bool expected = owners.size() == 3 && owners[0].is(base_class("SymbolicContainer")) &&
                    owners[1].is(base_class("Container")) && owners[2].is(base_class("Object"));
    base_post_inits() = expected ? std::move(found) : std::vector<py::object>();
}

// Whether `super(cls, self).__post_init__()` would run the recorded chain.
bool plain_base_post_inits(const ClassRef &cls, py::handle self) {
    static PyObject *const name = interned("__post_init__");
    const std::vector<py::object> &expected = base_post_inits();
    if (expected.empty()) return false;
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), at = 0;
    while (at < n && PyTuple_GET_ITEM(mro, at) != cls.get().ptr()) ++at;
    size_t next = 0;
    for (++at; at < n && next < expected.size(); ++at) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, at))->tp_dict;
        PyObject *function = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (!function) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (function != expected[next].ptr()) return false;
        ++next;
    }
    return next == expected.size();
}

void post_init(const ClassRef &cls, py::object self) {
    if (plain_base_post_inits(cls, self)) {
        NodeView(self).set_name(NodeView(self).sym());
    } else {
        super_attr(cls, self, "__post_init__")();
    }
    static PyObject *const module_name = interned("module_name"), *const dunder_name = interned("__name__"),
                          *const manager = interned("manager"), *const module_registry = interned("module_registry"),
                          *const source_registry = interned("source_registry");
    set_attr(self, module_name, plain_text(get_attr(NodeView(self).py_obj(), dunder_name)));
    NodeView(self).set_module(self);
    NodeView(self).set_parent(py::none());
    py::object core = running_core();
    set_attr(self, manager, get_attr(core, module_registry));
    set_attr(self, source_registry, get_attr(core, source_registry));
}

void set_source_symbol(py::object self, py::object symbol) {
    static PyObject *const processed = interned("processed");
    NodeView(self).set_source_symbol(symbol);
    set_attr(self, processed, Py_False);
}

// Completes the source-symbol tree of the node's file when the node still holds
// it partly built: the loader builds the whole tree only once the module body has
// returned, which a main module running its loop has not.
void complete_source_tree(py::object self) {
    py::object source = self.attr("source_module");
    if (source.is_none() || !has_attr(source, "all_processed")) return;
    py::object root = source_module_root(self);
    if (root.is_none() || !root.is(NodeView(self).source_symbol())) return;
    if (!truthy(source.attr("all_processed")())) source.attr("build_children")();
}

// The running module's tree after an update that went through may lend the
// next build its unchanged classes (see modules/running_tree.cpp); a sandbox's
// never does.
void build_children(const ClassRef &cls, py::object self) {
    static PyObject *const reusable = interned("tree_reusable");
    bool running = !is_instance(self, modules_class("SandboxModule"));
    bool reuse = running && incremental_reload();
    py::object previous;
    if (running) {
        if (reuse && truthy(get_attr(self, reusable))) previous = NodeView(self).children();
        if (PyObject_SetAttr(self.ptr(), reusable, Py_False) < 0) throw py::error_already_set();
    }
    RunningTreeBuild reusing(self, previous, reuse);
    NodeView(self).set_children(py::dict());
    try {
        complete_source_tree(self);
        py::object lock = self.attr("processing_lock");
        lock.attr("acquire")();  // releases the GIL while it waits
        {
            ScopeExit cleanup([&] { lock.attr("release")(); });
            py::object fullname = NodeView(self).fullname();
            py::dict data;
            data["fullname"] = diagnostics::alias_dotted_name(fullname);
            data["path"] = diagnostics::alias_path(self.attr("path"));
            diagnostics::log_info(py::str("Processing module " + std::string(quoted_name(fullname))), data);
            super_attr(cls, self, "build_children")();
            self.attr("processed") = true;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || integration_build()) throw;
        py::object exc = diagnostics::exception_value(e);
        diagnostics::HandlingException handling(exc);
        diagnostics::report_exception(exc);
        diagnostics::log_error(
            py::str("Error during processing module " + std::string(quoted_name(NodeView(self).fullname()))),
            py::none(), /*include_traceback=*/true);
    }
}

py::object create_source_module(py::object self) {
    static PyObject *const path_name = interned("path"), *const source_registry = interned("source_registry");
    py::object path = get_attr(self, path_name);
    py::str fullname(source_module_name(path, NodeView(self).fullname()));
    return source::add_source_module(get_attr(self, source_registry), path, fullname);
}

void parse_source(py::object self) {
    static PyObject *const create_name = interned("create_source_module"), *const set_name = interned("set_source_symbol"),
                          *const source_module = interned("source_module");
    py::object source = own_method(module_class(), self, create_name) ? create_source_module(self)
                                                                     : call(get_attr(self, create_name), {});
    set_attr(self, source_module, source);
    source::parse_source_module(source);  // which registers the module's key
    // Read from C++: the model's `key` property takes its module as one of several
    // bases, and pybind11 gets there only after failed tries (an AttributeError each).
    py::object root = source_module_root(self);
    if (own_method(module_class(), self, set_name))
        set_source_symbol(self, root);
    else
        self.attr("set_source_symbol")(root);
}

// The root symbol of the node's source module, or None before it was parsed.
py::object source_module_root(py::object self) {
    static PyObject *const source_module = interned("source_module"), *const key_name = interned("key");
    py::object source = get_attr(self, source_module);
    if (source.is_none()) return source;
    // The model's own module record answers from C++ (every member's filter asks);
    // the generic argument conversion of its bound property costs more than the read.
    static PyObject *const module_type = py::type::of<source::SourceModule>().release().ptr();
    if (reinterpret_cast<PyObject *>(Py_TYPE(source.ptr())) == module_type) {
        const source::SourceModule &module = source.cast<const source::SourceModule &>();
        return module.key ? py::cast(module.key) : py::none();
    }
    PyObject *key = nullptr;
    if (_PyObject_LookupAttr(source.ptr(), key_name, &key) < 0) throw py::error_already_set();
    if (!key) return py::none();
    return py::reinterpret_steal<py::object>(key);
}

bool include_member(py::object self, py::object sym, py::object value) {
    std::string name = plain_text(sym);
    if (starts_with(name, "__") && ends_with(name, "__") && name != "__all__") return true;
    if (starts_with(name, "_pydev")) return true;
    py::str key(name);
    py::object root = source_module_root(self);
    if (!root.is_none()) {
        static PyObject *const lookup = interned("lookup"), *const in_main_block = interned("in_main_block");
        py::object dotted = container_dump(self, key);
        std::shared_ptr<const source::SourceSymbol> record;
        if (look_up_key(root, dotted, record)) {
            if (record && record->in_main_block) return true;
        } else {
            py::object found = call(get_attr(root, lookup), {dotted});
            if (!found.is_none() && truthy(get_attr(found, in_main_block))) return true;
        }
    }
    // A builtin the module merely holds; a function of the module's own that is
    // named like one (`def format`, `def hash`) is a member like any other.
    PyObject *held = PyDict_GetItemWithError(PyModule_GetDict(builtins_module()), key.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    return held == value.ptr();
}

py::object compile_code(py::object self);
void exec_code(py::object self);

void run(py::object self) {
    static PyObject *const compile_name = interned("compile_code"), *const exec_name = interned("exec_code"),
                          *const code_name = interned("code");
    py::object code;
    {
        ToolScope tool;  // what the compile imports is the tool's, not the program's
        diagnostics::guard_internal_errors([&] {
            code = own_method(module_class(), self, compile_name) ? compile_code(self) : py::object(self.attr("compile_code")());
        }, /*critical=*/true);
    }
    set_attr(self, code_name, code);
    call_node_method(self, exec_name, &exec_code);
}

// The module code from the bytecode cache, or None on a miss. An entry whose
// code cannot be read back is a miss too: the module is compiled again.
py::object cached_code(py::object self, py::object path) {
    // Every module's import asks: the names are interned once.
    static PyObject *const md5_name = interned("md5"), *const manager_name = interned("manager"),
                           *const cache_name = interned("disk_cache");
    // The digest of the text the source model read: the code must be made from it.
    py::object digest = py::getattr(NodeView(self).source_symbol(), md5_name, py::none());
    py::object cache = self.attr(manager_name).attr(cache_name);
    std::optional<py::object> plain = plain_cached_entry(cache, path, digest);
    py::object entry = plain ? *plain : diagnostics::cache_load(cache, path, digest);
    if (entry.is_none()) return entry;
    try {
        py::object code = plain ? entry_code(entry) : py::object(entry.attr("load_code")());
        if (made_by_earlier_guards(code)) return py::none();  // guarded again, and stored anew
        frames::arm_function_guards(code);
        return code;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn_cache_failure("Couldn't load bytecode", path, e);
        return py::none();
    }
}

py::object parse_module_text(py::object self) {
    py::object source = NodeView(self).source_symbol().attr("info").attr("source");
    return utils::parse_ast(source, py::str(self.attr("path")), py::str("exec"));
}

py::object compile_code(py::object self) {
    static PyObject *const path_name = interned("path");
    py::object symbol = NodeView(self).source_symbol();
    py::object symbol_path = self.attr(path_name);  // the file the symbol was parsed from
    py::object injector = guard_injector();
    if (!injector.is_none()) {
        // A hit spares the parse too: the cached code was made from this very text.
        py::object code = cached_code(self, symbol_path);
        if (!code.is_none()) return code;
        code = inject_module(injector, symbol, parse_module_text(self));
        store_bytecode(self.attr("manager"), symbol_path, code);
        return code;
    }
    // Straight from the text: the same code as through a syntax tree, at half the cost.
    return compile_module_tree(symbol.attr("info").attr("source"), py::str(symbol_path));
}

// Whether the debugger keeps tracing the module body: its file has a breakpoint,
// or it is the program's main module.
bool keeps_tracing(py::object self) {
    if (py::str(NodeView(self).name()).equal(py::str("__main__"))) return true;
    py::object bridge = py::getattr(running_core(), "debugger_bridge", py::none());
    if (!truthy(bridge)) return false;
    py::object files = py::getattr(bridge, "breakpoint_files", py::none());
    if (files.is_none()) return false;
    py::object path = self.attr("path");
    return files.contains(path) || files.contains(py::str(path));
}

void exec_code(py::object self) {
    // Every module's body passes here: the modules and the names are found once.
    static LoadedModule &bootstrap = immortal<LoadedModule>("importlib._bootstrap");
    static LoadedModule &builtins = immortal<LoadedModule>("builtins");
    static PyObject *const run_body_name = interned("_call_with_frames_removed"), *const exec_name = interned("exec"),
                           *const code_name = interned("code"), *const dict_name = interned("__dict__");
    py::object run_body, exec, code, namespace_;
    {
        ToolScope tool;
        run_body = bootstrap.get().attr(run_body_name);
        exec = builtins.get().attr(exec_name);
        code = self.attr(code_name);
        namespace_ = NodeView(self).py_obj().attr(dict_name);
    }
    utils::with_debugger_trace([&] { return keeps_tracing(self); }, [&] {
        if (diagnostics::log_enabled(diagnostics::LEVEL_DEBUG))
            diagnostics::log_debug(
                py::str("Executing module " + text_of(diagnostics::alias_dotted_name(NodeView(self).fullname()))));
        try {
            run_body(exec, code, namespace_);
        } catch (py::error_already_set &e) {
            py::object stop = return_from_module_class();
            if (!stop.is_none() && e.matches(stop)) return;  // an old module body left by its guard
            throw;
        }
    });
}

bool is_updated_in(py::object self, py::object actions) {
    py::object UpdateModule = modules_class("UpdateModule");
    py::object path = self.attr("path");
    for (py::handle action : actions) {
        if (!is_instance(action, UpdateModule)) continue;
        if (py::object(action.attr("target_module").attr("path")).equal(path)) return true;
    }
    return false;
}

py::object to_public(py::object self) {
    return public_class("Module")(py::arg("py_obj") = NodeView(self).py_obj(), py::arg("name") = NodeView(self).name(),
                                  py::arg("fullname") = NodeView(self).fullname(), py::arg("path") = self.attr("path"),
                                  py::arg("namespace") = self.attr("namespace"));
}

}  // namespace

void parse_module_source(py::object node) {
    static PyObject *const name = interned("parse_source");
    call_node_method(node, name, &parse_source);
}

void build_source_tree(py::object node) {
    static PyObject *const source_module = interned("source_module");
    source::build_source_children(get_attr(node, source_module));
}

void run_module(py::object node) {
    static PyObject *const name = interned("run");
    call_node_method(node, name, &run);
}

void define_module_node(py::module_ &m) {
    py::object any = core::any_type();
    py::object None = py::none();
    py::object property = py::module_::import("builtins").attr("property");
    py::object lock = py::module_::import("threading").attr("Lock");

    Kind kind(m, "Module", {base_class("SymbolicContainer")});
    const ClassRef &cls = kind.ref();
    module_class() = cls;
    kind.type_name("Module")
        .is_candidate([](py::handle, py::handle, py::handle, py::handle) { return false; })
        .parent_kinds([] { return py::list(); });
    kind.node()
        .field("path", any)
        .field("source_symbol", any, core::late_field(None))
        .field("source_module", any, core::late_field(None))
        .field("module", any, core::late_field(None))
        .field("parent", any, core::late_field(None))
        .field("module_name", any, core::late_field(None))
        .field("manager", any, core::late_field(None))
        .field("processed", any, core::late_field(py::bool_(false)))
        // Whether the next build may take over unchanged parts of the children
        // (set by an update that went through, with a complete build).
        .field("tree_reusable", any, core::late_field(py::bool_(false)))
        .field("source_registry", any, core::late_field(None))
        .field("code", any, core::late_field(None))
        .field("processing_lock", any, core::late_factory(lock))
        .field("namespace", any, py::str(""))
        .attr("MODE", None)
        .def("__post_init__", [cls](py::object self) { post_init(cls, self); })
        .attr("fullname", property(py::cpp_function([](py::object self) {
                                          static PyObject *const module_name = interned("module_name");
                                          return get_attr(self, module_name);
                                      },
                                                     py::name("fullname"))))
        .def("set_source_symbol", &set_source_symbol, py::arg("symbol"))
        .def("build_children", [cls](py::object self) { build_children(cls, self); })
        .def("create_source_module", &create_source_module)
        .def("parse_source", &parse_source)
        .def("include_member", &include_member, py::arg("sym"), py::arg("py_obj"))
        .def("__hash__", [](py::object self) { return py::hash(NodeView(self).fullname()); })
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); })
        .def("is_sandbox", [](py::object) { return false; })
        .def("to_public", &to_public)
        .def("run", &run)
        .def("compile_code", &compile_code)
        .def("exec_code", &exec_code)
        .def("is_updated_in", &is_updated_in, py::arg("actions"));
    py::object built = kind.build();
    own_filter(built, &include_member);
    record_base_post_inits(built);
}

}  // namespace trellic::objects
