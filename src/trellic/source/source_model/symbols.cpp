// The working symbols: containers, keyed, syntax-node and named symbols, the kind
// registry and the kind map.
#include <algorithm>
#include <map>

#include <pybind11/stl.h>

#include "trellic/interop/interop.h"
#include "trellic/source/kinds.h"
#include "trellic/source/source_model.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"

namespace trellic::source {

namespace {

struct KindRegistry {
    std::vector<std::unique_ptr<KindInfo>> kinds;  // in registration order
    std::unordered_map<std::type_index, KindInfo *> by_type;
    std::unordered_map<PyObject *, const KindInfo *> by_ast_class;  // filled with `map` at the first lookup
    PyObject *map = nullptr;  // AST_KIND_MAP, kept for the process once made
    const KindInfo *unknown = nullptr;
};

KindRegistry &kind_registry() {
    static KindRegistry &registry = immortal<KindRegistry>();
    return registry;
}

}  // namespace

// ---------------------------------------------------------------- SourceContainer

namespace {

std::uint64_t next_serial = 0;  // advanced with the GIL held

// How deep symbols are being built and processed on this thread. Deeper syntax
// (a generated chain of thousands of operators or attributes) is left unbuilt,
// so the native stack stays bounded whatever the interpreter's recursion limit.
constexpr int kMaxDepth = 2000;
thread_local int build_depth = 0;

struct Deeper {
    Deeper() { ++build_depth; }
    ~Deeper() { --build_depth; }
    Deeper(const Deeper &) = delete;
    Deeper &operator=(const Deeper &) = delete;
};

}  // namespace

SourceContainer::SourceContainer() : serial(++next_serial) {}

std::shared_ptr<SourceModule> SourceContainer::module_ptr() const {
    std::shared_ptr<SourceModule> m = module.lock();
    check(m != nullptr);
    return m;
}

const std::string &SourceContainer::name_text() const {
    if (!name) raise_unset("name");
    return *name;
}

void SourceContainer::post_init() {
    info = build_info();
    analyse();
}

InfoPtr SourceContainer::build_info() { return new_info(module_ptr()->info->file_lines); }

void SourceContainer::analyse() {}

bool SourceContainer::all_processed() const {
    if (!processed) return false;
    for (const SymbolPtr &c : children)
        if (!c->all_processed()) return false;
    return true;
}

bool SourceContainer::in_function() const {
    for (SymbolPtr at = parent_ptr(); at; at = at->parent_ptr())
        if (at->has(kFunction)) return true;
    return false;
}

void SourceContainer::ensure_key() {
    if (!has(kKeyed) || key) return;
    build_key();
    attach_key();
}

void SourceContainer::process(const KindSet *filter) {
    Deeper level;
    if (!processed) {
        if (!in_function() && build_depth <= kMaxDepth) build_child_symbols();
        processed = true;
    }
    ensure_key();
    bool all = filter == nullptr || filter->empty();
    // By index: a child's processing may append to this list, and those children count too.
    for (size_t i = 0; i < children.size(); ++i) {
        // A large file's module has many statements to process: the program's
        // threads get their turns between them (the running program is not
        // changed here).
        if (has(kModule)) static_cast<SourceModule *>(this)->between_statements();
        SymbolPtr child = children[i];
        if (all || std::find(filter->begin(), filter->end(), std::type_index(typeid(*child))) != filter->end())
            child->process(nullptr);
    }
}

void SourceContainer::resolve_references() {
    for (size_t i = 0; i < children.size(); ++i) {
        if (has(kModule)) utils::let_other_threads_run();  // as in `process`
        children[i]->resolve_references();
    }
}

std::string SourceContainer::fullname() const {
    std::string result;
    SymbolPtr hold;  // keeps the symbol being looked at alive
    for (const SourceContainer *at = this; at;) {
        if (at->has(kNamed)) {
            std::string part = at->has(kModule) ? at->fullname() : at->name_text();
            result = result.empty() ? std::move(part) : part + "." + result;
        }
        hold = at->parent_ptr();
        at = hold.get();
    }
    return result;
}

SymbolPtr SourceContainer::enclosing_scope() const {
    SymbolPtr at = parent_ptr();
    if (!at) return module_ptr();
    while (true) {
        if (at->has(kScopeTraits)) return at;
        SymbolPtr up = at->parent_ptr();
        check(up != nullptr);
        at = std::move(up);
    }
}

KeyPtr SourceContainer::make_key(std::string key_name, std::string key_fullname, InfoPtr key_info,
                                 std::string origin) {
    KeyPtr k = new_key();
    k->init(std::move(key_name), std::move(key_fullname), std::move(key_info), std::move(origin));
    k->in_main_block = in_main_block;
    return k;
}

void SourceContainer::attach_key() {
    if (!key) return;
    SymbolPtr scope = enclosing_scope();
    check(scope->has(kKeyed));
    if (!scope->key) return;
    scope->key->append_child(key);
}

void SourceContainer::read_line_info() {
    py::object line = node_field_or_none(node, TRELLIC_FIELD("lineno"));
    if (!line.is_none()) {
        info->lineno = line.cast<long>();
        return;
    }
    // Nodes without a position (operators, `arguments`, ...) take the line of the
    // nearest symbol above them that has one.
    for (SymbolPtr at = parent_ptr(); at; at = at->parent_ptr())
        if (at->info && at->info->lineno) {
            info->lineno = at->info->lineno;
            return;
        }
}

SymbolPtr SourceContainer::make_child(py::handle ast_node, const SymbolPtr &new_parent) {
    SymbolPtr child = construct_kind(kind_for_node(ast_node), module_ptr(), ast_node, new_parent);
    child->in_main_block = in_main_block;
    return child;
}

// ---------------------------------------------------------------- AstSymbol

AstSymbol::AstSymbol() { child_nodes = py::list(); }

void AstSymbol::post_init() {
    collect_child_nodes();
    // Kept as long as the symbol is, like the tree it holds nodes of.
    utils::untrack_node_list(child_nodes);
    SourceContainer::post_init();
}

void AstSymbol::analyse() { read_line_info(); }

void AstSymbol::build_child_symbols() {
    SymbolPtr me = self();
    py::list nodes = py::list(child_nodes);  // a snapshot: the kind's list stays as it is
    for (py::handle n : nodes) {
        // A large file's module makes many symbols (see `process`).
        if (has(kModule)) utils::let_other_threads_run();
        if (SymbolPtr child = make_child(n, me)) append_child(std::move(child));
    }
}

// ---------------------------------------------------------------- kinds

void register_kind_info(KindInfo info) {
    KindRegistry &reg = kind_registry();
    if (reg.by_type.count(info.type)) return;
    if (auto *type = py::detail::get_type_info(info.type)) info.python_class = reinterpret_cast<PyObject *>(type->type);
    reg.kinds.push_back(std::make_unique<KindInfo>(std::move(info)));
    KindInfo *stored = reg.kinds.back().get();
    reg.by_type[stored->type] = stored;
    if (stored->type == std::type_index(typeid(UnknownSyntax))) reg.unknown = stored;
}

namespace {

// The syntax-tree classes all live in the interpreter's built-in `_ast`; the
// `ast` library adds only its deprecated aliases (`Num`, `Str`, `NameConstant`,
// `Index`). A start with the caches in place parses nothing: the classes are
// looked up where they are first needed, not at the kinds' binding.
py::object ast_class(const std::string &name) {
    py::module_ builtin = imported_module("_ast");
    PyObject *found = nullptr;
    py::str key(name);
    if (_PyObject_LookupAttr(builtin.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(found);
    return imported_module("ast").attr(key);
}

py::list ast_classes_of(const std::vector<std::string> &names) {
    py::list classes;
    for (const std::string &name : names) classes.append(ast_class(name));
    return classes;
}

// The kind map, from every kind registered, in their order: made at its first use.
PyObject *kind_map() {
    KindRegistry &reg = kind_registry();
    if (reg.map) return reg.map;
    py::dict map;
    std::unordered_map<PyObject *, const KindInfo *> by_ast_class;
    for (const auto &kind : reg.kinds) {
        if (!kind->python_class)
            if (auto *type = py::detail::get_type_info(kind->type))
                kind->python_class = reinterpret_cast<PyObject *>(type->type);
        for (const std::string &name : kind->ast_types) {
            py::object cls = ast_class(name);
            map[cls] = py::handle(kind->python_class);
            by_ast_class[cls.ptr()] = kind.get();
        }
    }
    if (reg.map) return reg.map;  // made meanwhile by another thread, while this one imported
    // The map holds every class it keys: the C++ side's pointers live as long.
    reg.by_ast_class = std::move(by_ast_class);
    reg.map = map.release().ptr();
    return reg.map;
}

}  // namespace

const KindInfo &kind_for_node(py::handle ast_node) {
    KindRegistry &reg = kind_registry();
    check(reg.unknown != nullptr);
    if (!reg.map) kind_map();
    auto it = reg.by_ast_class.find(reinterpret_cast<PyObject *>(Py_TYPE(ast_node.ptr())));
    return it == reg.by_ast_class.end() ? *reg.unknown : *it->second;
}

const KindInfo *kind_by_type(std::type_index type) {
    auto &by_type = kind_registry().by_type;
    auto it = by_type.find(type);
    return it == by_type.end() ? nullptr : it->second;
}

const KindInfo *kind_by_name(std::string_view python_name) {
    for (const auto &k : kind_registry().kinds)
        if (k->python_name == python_name) return k.get();
    return nullptr;
}

SymbolPtr construct_kind(const KindInfo &kind, const std::shared_ptr<SourceModule> &module, py::handle node,
                         const SymbolPtr &parent) {
    if (!kind.create) throw py::type_error(kind.python_name + " is not made from a syntax node");
    Deeper level;
    SymbolPtr symbol = build_depth > kMaxDepth ? kind_registry().unknown->create() : kind.create();
    symbol->module = module;
    symbol->node = py::reinterpret_borrow<py::object>(node);
    symbol->parent = parent;
    symbol->post_init();
    return symbol;
}

SymbolPtr construct_from_python(std::type_index type, py::handle module, py::handle node, py::handle parent) {
    const KindInfo *kind = kind_by_type(type);
    check(kind != nullptr);
    auto m = module.cast<std::shared_ptr<SourceModule>>();
    if (!m) throw py::type_error("module must be a SourceModule");
    SymbolPtr p = parent.is_none() ? nullptr : parent.cast<SymbolPtr>();
    return construct_kind(*kind, m, node, p);
}

void bind_ast_type(py::handle cls, std::vector<std::string> ast_types) {
    // The list is made at the first read: the getter puts it in the class in its own place.
    py::cpp_function fill([ast_types = std::move(ast_types)](py::handle owner) {
        py::list classes = ast_classes_of(ast_types);
        static PyObject *const name = PyUnicode_InternFromString("AST_TYPE");  // kept for good
        // type's own setting: the class's metaclass hands a static property's name to its setter
        if (PyType_Type.tp_setattro(owner.ptr(), name, classes.ptr()) < 0) throw py::error_already_set();
        return classes;
    });
    py::handle static_property(reinterpret_cast<PyObject *>(py::detail::get_internals().static_property_type));
    py::setattr(cls, "AST_TYPE", static_property(fill, py::none(), py::none(), py::str("")));
}

void bind_kind_common(py::handle cls, const char *type_name, const std::vector<std::string> &ast_types) {
    bind_ast_type(cls, ast_types);
    py::setattr(cls, "TYPE_NAME", py::str(type_name));
}

namespace {

KindSet kind_set(py::handle classes) {
    KindSet out;
    if (classes.is_none()) return out;
    for (py::handle cls : classes) {
        auto *info = PyType_Check(cls.ptr()) ? py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(cls.ptr()))
                                             : nullptr;
        if (!info) throw py::type_error("AST_TYPE must hold symbol classes");
        // Only the exact class matches; a Python subclass of a kind matches none.
        if (reinterpret_cast<PyObject *>(info->type) == cls.ptr()) out.emplace_back(*info->cpptype);
    }
    return out;
}

py::list children_list(const SourceContainer &self) {
    py::list out;
    for (const SymbolPtr &c : self.children) out.append(c);
    return out;
}

}  // namespace

// The class hierarchy of the working symbols.
void define_symbols(py::module_ &m) {
    py::object container = bind_class<SourceContainer, std::shared_ptr<SourceContainer>>(
        m, "SourceContainer", [](auto &cls) {
            cls.def_property(
                   "module", [](const SourceContainer &self) { return self.module.lock(); },
                   [](SourceContainer &self, std::shared_ptr<SourceModule> module) { self.module = module; })
                .def_property(
                    "parent", [](const SourceContainer &self) { return self.parent.lock(); },
                    [](SourceContainer &self, SymbolPtr parent) { self.parent = parent; })
                .def_property_readonly("children", &children_list)
                .def_readwrite("in_main_block", &SourceContainer::in_main_block)
                .def_property(
                    "info",
                    [](const SourceContainer &self) {
                        if (!self.info) raise_unset("info");
                        return self.info;
                    },
                    [](SourceContainer &self, InfoPtr info) {
                        if (!info) throw py::type_error("info must be an Info record");
                        self.info = std::move(info);
                    })
                .def_readwrite("processed", &SourceContainer::processed)
                .def("__post_init__", &SourceContainer::post_init)
                .def("all_processed", &SourceContainer::all_processed)
                .def("build_info", &SourceContainer::build_info)
                .def("analyse", &SourceContainer::analyse)
                .def("in_function", &SourceContainer::in_function)
                .def("build_child_symbols", &SourceContainer::build_child_symbols)
                .def("ensure_key", &SourceContainer::ensure_key)
                .def(
                    "process",
                    [](SourceContainer &self, py::handle classes) {
                        KindSet filter = kind_set(classes);
                        bool given = !classes.is_none() && py::len(classes) > 0;
                        // Classes that match no kind exactly filter out every child.
                        if (given && filter.empty()) filter.emplace_back(typeid(void));
                        self.process(&filter);
                    },
                    py::arg("AST_TYPE") = py::none())
                .def("resolve_references", &SourceContainer::resolve_references)
                .def_property_readonly("fullname", &SourceContainer::fullname)
                .def("append_child", &SourceContainer::append_child, py::arg("child").none(false))
                .def("enclosing_scope", &SourceContainer::enclosing_scope);
        });
    bind_info<ContainerInfo, BaseInfo>(container, [](auto &) {});

    py::object keyed = bind_class<KeyedMarker, std::shared_ptr<KeyedMarker>>(m, "KeyedSymbol", [](auto &cls) {
        cls.doc() = "A symbol with a key: the record that stands for it across versions of its file.";
        cls.def_property(
               "key",
               [](const SourceContainer &self) -> KeyPtr {
                   if (!self.has(kKeyed)) raise_unset("key");
                   return self.key;
               },
               [](SourceContainer &self, KeyPtr key) { self.key = std::move(key); })
            .def("build_key", [](SourceContainer &self) { self.build_key(); })
            .def(
                "make_key",
                [](SourceContainer &self, std::string name, std::string fullname, InfoPtr info, std::string origin) {
                    return self.make_key(std::move(name), std::move(fullname), std::move(info), std::move(origin));
                },
                py::arg("name"), py::arg("fullname"), py::arg("info").none(false), py::arg("origin"))
            .def("attach_key", [](SourceContainer &self) { self.attach_key(); })
            .def("ensure_key", [](SourceContainer &self) { self.ensure_key(); });
    });
    bind_key<KeyedKey, SourceSymbol>(keyed, [](auto &) {});

    bind_class<AstSymbol, SourceContainer, std::shared_ptr<AstSymbol>>(m, "AstSymbol", [](auto &cls) {
        cls.def_property(
               "node",
               [](const SourceContainer &self) -> py::object {
                   if (!self.node) raise_unset("node");
                   return self.node;
               },
               [](SourceContainer &self, py::object node) { self.node = std::move(node); })
            .def_property(
                "child_nodes", [](const SourceContainer &self) { return self.child_nodes; },
                [](SourceContainer &self, py::object nodes) { self.child_nodes = std::move(nodes); })
            .def("analyse", &SourceContainer::analyse)
            .def("collect_child_nodes", &SourceContainer::collect_child_nodes)
            .def(
                "kind_for_node",
                [](const SourceContainer &, py::handle node) {
                    return py::reinterpret_borrow<py::object>(kind_for_node(node).python_class);
                },
                py::arg("ast_node"))
            .def("read_line_info", &SourceContainer::read_line_info)
            .def("make_child", &SourceContainer::make_child, py::arg("ast_node"), py::arg("parent"))
            .def("build_child_symbols", &SourceContainer::build_child_symbols);
    });

    bind_class<NamedMarker, std::shared_ptr<NamedMarker>>(m, "NamedSymbol", [](auto &cls) {
        cls.doc() = "A symbol whose name takes part in full names.";
        cls.def_property(
               "name", [](const SourceContainer &self) { return self.name_text(); },
               [](SourceContainer &self, std::string name) { self.name = std::move(name); })
            .def("__repr__", [](const SourceContainer &self) { return self.name_text(); });
    });

    bind_class<ExpressionSymbol, AstSymbol, NamedMarker, std::shared_ptr<ExpressionSymbol>>(m, "ExpressionSymbol",
                                                                                            [](auto &) {});

    py::object unknown = bind_kind<UnknownSyntax, AstSymbol>(m, "UnknownSyntax", {"AST"}, [](auto &) {});
    (void)unknown;
}

// The kind map, from every kind registered by the steps before this one: the
// module's `AST_KIND_MAP`, made at its first read or the first parse.
void define_kind_map(py::module_ &m) {
    make_at_first_read(m, "AST_KIND_MAP", [] { return py::reinterpret_borrow<py::object>(kind_map()); });
}

}  // namespace trellic::source
