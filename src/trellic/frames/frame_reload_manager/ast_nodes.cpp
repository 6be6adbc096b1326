// Syntax-tree helpers of the guard injector: the interpreter's `ast` classes,
// docstrings and `__future__` imports, a deep copy that moves a tree to one
// line, and the one walk that tells the rewrite what a module binds and which of
// its functions are generators.
#include <Python.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"

namespace trellic::frames {

namespace {

PyObject *ast_class(py::module_ &ast, const char *name) {
    // Kept for the life of the process, like the module that owns the class.
    return py::object(ast.attr(name)).release().ptr();
}

AstTypes load_ast_types() {
    py::module_ ast = py::module_::import("_ast");
    AstTypes t{};
    t.AST = ast_class(ast, "AST");
    t.Module = ast_class(ast, "Module");
    t.FunctionDef = ast_class(ast, "FunctionDef");
    t.AsyncFunctionDef = ast_class(ast, "AsyncFunctionDef");
    t.ClassDef = ast_class(ast, "ClassDef");
    t.Lambda = ast_class(ast, "Lambda");
    t.Expr = ast_class(ast, "Expr");
    t.Constant = ast_class(ast, "Constant");
    t.ImportFrom = ast_class(ast, "ImportFrom");
    t.Name = ast_class(ast, "Name");
    t.Store = ast_class(ast, "Store");
    t.Del = ast_class(ast, "Del");
    t.arg = ast_class(ast, "arg");
    t.alias = ast_class(ast, "alias");
    t.Import = ast_class(ast, "Import");
    t.Global = ast_class(ast, "Global");
    t.Nonlocal = ast_class(ast, "Nonlocal");
    t.ExceptHandler = ast_class(ast, "ExceptHandler");
    t.MatchAs = ast_class(ast, "MatchAs");
    t.MatchStar = ast_class(ast, "MatchStar");
    t.MatchMapping = ast_class(ast, "MatchMapping");
    t.Yield = ast_class(ast, "Yield");
    t.YieldFrom = ast_class(ast, "YieldFrom");
    t.ListComp = ast_class(ast, "ListComp");
    t.SetComp = ast_class(ast, "SetComp");
    t.DictComp = ast_class(ast, "DictComp");
    t.GeneratorExp = ast_class(ast, "GeneratorExp");
    t.expr_context = ast_class(ast, "expr_context");
    t.boolop = ast_class(ast, "boolop");
    t.operator_ = ast_class(ast, "operator");
    t.unaryop = ast_class(ast, "unaryop");
    t.cmpop = ast_class(ast, "cmpop");
    return t;
}

bool is_ast(PyObject *obj) { return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(ast_types().AST)); }

bool of_kind(PyObject *obj, PyObject *base) { return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(base)); }

// Context and operator nodes are shared singletons of the parser; they hold no
// positions and no children.
bool is_shared_node(PyObject *obj) {
    const AstTypes &t = ast_types();
    return of_kind(obj, t.expr_context) || of_kind(obj, t.operator_) || of_kind(obj, t.cmpop) ||
           of_kind(obj, t.boolop) || of_kind(obj, t.unaryop);
}

PyObject *node_dict(PyObject *node) {
    PyObject **slot = _PyObject_GetDictPtr(node);
    return slot ? *slot : nullptr;  // borrowed; nullptr when the node has no dict yet
}

struct Cloner {
    long line;  // -1: positions as they are
    PyObject *lineno = interned("lineno");
    PyObject *end_lineno = interned("end_lineno");
    PyObject *col_offset = interned("col_offset");
    PyObject *end_col_offset = interned("end_col_offset");
    py::object line_value = py::int_(line);

    PyObject *clone(PyObject *obj) {
        if (PyList_CheckExact(obj)) {
            Py_ssize_t n = PyList_GET_SIZE(obj);
            PyObject *out = PyList_New(n);
            if (!out) throw py::error_already_set();
            py::object owned = py::reinterpret_steal<py::object>(out);  // a partly filled list on an error
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyList_SET_ITEM(out, i, clone(PyList_GET_ITEM(obj, i)));
            }
            return owned.release().ptr();
        }
        if (!is_ast(obj) || is_shared_node(obj)) return Py_NewRef(obj);
        {
            RecursionGuard recursion(" while copying a syntax tree");
            PyObject *result = clone_node(obj);
            return result;
        }
    }

    PyObject *clone_node(PyObject *obj) {
        PyTypeObject *type = Py_TYPE(obj);
        py::object copy = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
        if (!copy) throw py::error_already_set();
        PyObject *source = node_dict(obj);
        if (!source) return copy.release().ptr();
        py::object fields = py::reinterpret_steal<py::object>(PyDict_Copy(source));
        if (!fields) throw py::error_already_set();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        bool positioned = false;
        while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
            if (line >= 0 && (key == lineno || key == end_lineno)) {
                // Same key set: replacing a value while iterating is allowed.
                if (PyDict_SetItem(fields.ptr(), key, line_value.ptr()) < 0) throw py::error_already_set();
                positioned = true;
            } else if (PyList_CheckExact(value) || is_ast(value)) {
                py::object cloned = py::reinterpret_steal<py::object>(clone(value));
                if (PyDict_SetItem(fields.ptr(), key, cloned.ptr()) < 0) throw py::error_already_set();
            }
        }
        if (positioned) {
            PyObject *col = dict_item(fields, col_offset);
            PyObject *end_col = dict_item(fields, end_col_offset);
            if (col && end_col && PyLong_Check(col) && PyLong_Check(end_col) &&
                less(end_col, col)) {
                if (PyDict_SetItem(fields.ptr(), end_col_offset, col) < 0) throw py::error_already_set();
            }
        }
        if (PyObject_GenericSetDict(copy.ptr(), fields.ptr(), nullptr) < 0) throw py::error_already_set();
        return copy.release().ptr();
    }
};

// --- the module walk

struct FieldTable {
    std::unordered_map<PyTypeObject *, std::vector<PyObject *>> by_type;

    const std::vector<PyObject *> &of(PyObject *node) {
        PyTypeObject *type = Py_TYPE(node);
        auto found = by_type.find(type);
        if (found != by_type.end()) return found->second;
        std::vector<PyObject *> names;
        py::object fields = py::getattr(reinterpret_cast<PyObject *>(type), "_fields", py::tuple());
        for (auto name : fields)
            if (PyUnicode_Check(name.ptr())) names.push_back(interned(std::string(py::str(name)).c_str()));
        return by_type.emplace(type, std::move(names)).first->second;
    }
};

bool is_text(PyObject *name, const char *text) {
    return name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// Bindings are counted where they bind: a function's parameters and body, a
// class body, or the module. Comprehensions count as the scope around them, so
// a name bound in one leaves that scope's body unguarded too.
struct FactsWalker {
    const AstTypes &t = ast_types();
    FieldTable fields;
    ModuleFacts facts;
    PyObject *body = interned("body");
    PyObject *args = interned("args");
    PyObject *id = interned("id");
    PyObject *ctx = interned("ctx");
    PyObject *name = interned("name");
    PyObject *asname = interned("asname");
    PyObject *names = interned("names");
    PyObject *rest = interned("rest");
    PyObject *arg_name = interned("arg");

    // `scope`: the Module, FunctionDef, AsyncFunctionDef, Lambda or ClassDef whose
    // own scope the walk is in.
    void note_binding(PyObject *value, PyObject *scope, bool declared_global = false) {
        bool is_locals = is_text(value, "locals");
        if (!is_locals && !is_text(value, "globals")) return;
        if (declared_global || is_type(scope, t.Module)) {
            facts.binds_guard_names = true;
        } else if (is_locals && (is_type(scope, t.FunctionDef) || is_type(scope, t.ClassDef))) {
            facts.binds_locals.insert(scope);
        }
    }

    void note_bindings(PyObject *node, PyObject *scope) {
        PyTypeObject *type = Py_TYPE(node);
        auto is = [&](PyObject *cls) { return reinterpret_cast<PyObject *>(type) == cls; };
        if (is(t.Name)) {
            if (is_text(node_field(node, id), "__annotations__")) facts.names_annotations = true;
            PyObject *context = node_field(node, ctx);
            if (context && (is_type(context, t.Store) || is_type(context, t.Del)))
                note_binding(node_field(node, id), scope);
        } else if (is(t.arg)) {
            note_binding(node_field(node, arg_name), scope);
        } else if (is(t.ExceptHandler) || is(t.MatchAs) || is(t.MatchStar)) {
            note_binding(node_field(node, name), scope);
        } else if (is(t.MatchMapping)) {
            note_binding(node_field(node, rest), scope);
        } else if (is(t.alias)) {
            PyObject *as = node_field(node, asname);
            if (as && as != Py_None) {
                note_binding(as, scope);
            } else if (PyObject *full = node_field(node, name); full && PyUnicode_Check(full)) {
                // `import a.b` binds `a`.
                py::str first = py::str(full).attr("split")(".", 1)[py::int_(0)];
                note_binding(first.ptr(), scope);
            }
        } else if (is(t.Global) || is(t.Nonlocal)) {
            if (is(t.Global) && is_type(scope, t.Module)) facts.declares_module_global = true;
            if (PyObject *list = node_field(node, names); list && PyList_Check(list))
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
                    note_binding(PyList_GET_ITEM(list, i), scope, is(t.Global));
        }
    }

    void walk(PyObject *obj, PyObject *scope) {
        if (PyList_Check(obj)) {
            py::object hold = py::reinterpret_borrow<py::object>(obj);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) walk(PyList_GET_ITEM(obj, i), scope);
            return;
        }
        if (!is_ast(obj) || is_shared_node(obj)) return;
        {
            RecursionGuard recursion(" while reading a syntax tree");
            walk_node(obj, scope);
        }
    }

    void walk_node(PyObject *node, PyObject *scope) {
        PyTypeObject *type = Py_TYPE(node);
        auto is = [&](PyObject *cls) { return reinterpret_cast<PyObject *>(type) == cls; };
        bool function = is(t.FunctionDef) || is(t.AsyncFunctionDef) || is(t.Lambda);
        bool klass = is(t.ClassDef);
        // A definition's name binds around it; its decorators, defaults and bases
        // are read there too (a yield in a default counts for the inner function,
        // which at worst leaves it unguarded).
        if (is(t.FunctionDef) || is(t.AsyncFunctionDef) || klass) note_binding(node_field(node, name), scope);
        else note_bindings(node, scope);
        if ((is(t.Yield) || is(t.YieldFrom)) && is_type(scope, t.FunctionDef)) facts.generators.insert(scope);
        for (PyObject *field : fields.of(node)) {
            PyObject *value = node_field(node, field);
            if (!value) continue;
            bool inner = (function && (field == body || field == args)) || (klass && field == body);
            walk(value, inner ? node : scope);
        }
    }
};

}  // namespace

const AstTypes &ast_types() {
    // Made at the first use: a start with the caches in place makes no guards.
    static const AstTypes *types = nullptr;
    return made_once(types, load_ast_types);
}

bool is_type(py::handle node, PyObject *type) { return reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())) == type; }

PyObject *node_field(PyObject *node, PyObject *name) {
    PyObject *dict = node_dict(node);
    return dict ? dict_item(dict, name) : nullptr;
}

bool is_docstring(py::handle stmt) {
    const AstTypes &t = ast_types();
    if (!is_type(stmt, t.Expr)) return false;
    static PyObject *value_name = interned("value");
    PyObject *value = node_field(stmt.ptr(), value_name);
    if (!value || !is_type(value, t.Constant)) return false;
    PyObject *constant = node_field(value, value_name);
    return constant && PyUnicode_Check(constant);
}

size_t leading_statements(py::handle body, bool module_level) {
    if (!PyList_Check(body.ptr())) return 0;
    Py_ssize_t n = PyList_GET_SIZE(body.ptr());
    size_t kept = 0;
    if (n > 0 && is_docstring(PyList_GET_ITEM(body.ptr(), 0))) kept = 1;
    if (!module_level) return kept;
    static PyObject *module_name = interned("module");
    while (static_cast<Py_ssize_t>(kept) < n) {
        PyObject *stmt = PyList_GET_ITEM(body.ptr(), static_cast<Py_ssize_t>(kept));
        if (!is_type(stmt, ast_types().ImportFrom)) break;
        PyObject *from = node_field(stmt, module_name);
        if (!from || !PyUnicode_Check(from) || PyUnicode_CompareWithASCIIString(from, "__future__") != 0) break;
        ++kept;
    }
    return kept;
}

py::object clone_at_line(py::handle node, long line) {
    Cloner cloner{line};
    return py::reinterpret_steal<py::object>(cloner.clone(node.ptr()));
}

py::object copy_tree(py::handle node) {
    Cloner cloner{-1};
    return py::reinterpret_steal<py::object>(cloner.clone(node.ptr()));
}

ModuleFacts module_facts(py::handle tree) {
    FactsWalker walker;
    walker.walk(tree.ptr(), tree.ptr());
    return std::move(walker.facts);
}

ModuleFacts statement_facts(py::handle statement) {
    // The statement's own scope is its module's: any module node stands for it.
    static PyObject *const module = py::reinterpret_borrow<py::object>(ast_types().Module)().release().ptr();
    FactsWalker walker;
    walker.walk(statement.ptr(), module);
    return std::move(walker.facts);
}

}  // namespace trellic::frames
