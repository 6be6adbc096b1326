// The passes that rewrite a module's syntax tree before it is compiled.
//
// `rewrite_source` runs, in this order: the injector's `prepare_tree`, the
// module guard, the class guards (with the methods of each guarded class) and
// the function guards. The class-cell keeper (`keep_class_cells`) stays an
// operation of the injector that the rewrite does not run. Every pass works in place and hands each node to its hook at most
// once. Definitions can only stand in statement blocks, so the descents go from
// statement to statement (bodies, `else` blocks, `finally` blocks, handlers and
// match cases) and never into expressions; that reaches every `def` and `class`
// a full descent would.
//
// Left unguarded: functions nested in functions (the hooks never descend below a
// `def`), async functions, generator functions (a restart would end the
// generator with the new code's generator as its value), lambdas and
// comprehensions; a function or class body that binds `locals`, the name the
// guards call; and the whole module when the module binds `locals` or `globals`.
#include <Python.h>

#include <functional>
#include <unordered_set>

#include "trellic/diagnostics/logger.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/utils/ast_helpers.h"

namespace trellic::frames {

namespace {

struct BlockNames {
    PyObject *body = interned("body");
    PyObject *orelse = interned("orelse");
    PyObject *finalbody = interned("finalbody");
    PyObject *handlers = interned("handlers");
    PyObject *cases = interned("cases");
};

const BlockNames &block_names() {
    static const BlockNames &names = immortal<BlockNames>();
    return names;
}

using StatementHook = std::function<void(PyObject *list, Py_ssize_t index)>;

// Calls `hook` with each statement of the node's blocks, in field order.
void each_child_statement(PyObject *node, const StatementHook &hook) {
    const BlockNames &n = block_names();
    {
        RecursionGuard recursion(" while rewriting a syntax tree");
        for (PyObject *field : {n.body, n.handlers, n.orelse, n.finalbody, n.cases}) {
            PyObject *value = node_field(node, field);
            if (!value || !PyList_Check(value)) continue;
            py::object hold = py::reinterpret_borrow<py::object>(value);
            bool containers = field == n.handlers || field == n.cases;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                PyObject *item = PyList_GET_ITEM(value, i);
                if (containers)
                    each_child_statement(item, hook);
                else
                    hook(value, i);
            }
        }
    }
}

// Stores a hook's result in place of the node, as a node transformer would.
void store_result(PyObject *list, Py_ssize_t index, py::object result) {
    PyObject *node = PyList_GET_ITEM(list, index);
    if (result.is_none() || result.ptr() == node) return;
    if (PyList_SetItem(list, index, result.release().ptr()) < 0) throw py::error_already_set();
}

// --- the class-cell keeper

// A class whose bases name `NamedTuple` (`typing.NamedTuple` or the bare name):
// its metaclass does not hand the class cell on, so the class statement fails
// when a method has one. Its methods get no keeper block.
bool builds_named_tuple(PyObject *class_def) {
    static PyObject *const bases_name = PyUnicode_InternFromString("bases");
    static PyObject *const id_name = PyUnicode_InternFromString("id");
    static PyObject *const attr_name = PyUnicode_InternFromString("attr");
    PyObject *bases = node_field(class_def, bases_name);
    if (!bases || !PyList_Check(bases)) return false;
    const AstTypes &t = ast_types();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases); ++i) {
        PyObject *base = PyList_GET_ITEM(bases, i);
        // `NamedTuple` or `<anything>.NamedTuple` (an attribute node's `attr`)
        PyObject *name = is_type(base, t.Name) ? node_field(base, id_name) : node_field(base, attr_name);
        if (name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "NamedTuple") == 0) return true;
    }
    return false;
}

struct KeeperPass {
    std::unordered_set<PyObject *> visited;

    void visit(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (is_type(node, ast_types().ClassDef))
            class_hook(node);
        else
            each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { visit(l, j); });
    }

    void class_hook(PyObject *node) {
        if (!visited.insert(node).second) return;
        if (builds_named_tuple(node)) return;
        each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { method_visit(l, j); });
    }

    void method_visit(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (is_type(node, ast_types().FunctionDef))
            method_hook(node);
        else
            each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { method_visit(l, j); });
    }

    void method_hook(PyObject *node) {
        if (!visited.insert(node).second) return;
        py::handle fn(node);
        long line = py::int_(fn.attr("lineno"));
        py::list block = keeper_block(line);
        py::list old = fn.attr("body");
        size_t keep = leading_statements(old, false);
        py::list body;
        for (size_t k = 0; k < keep; ++k) body.append(old[k]);
        for (auto stmt : block) body.append(stmt);
        for (size_t k = keep; k < old.size(); ++k) body.append(old[k]);
        fn.attr("body") = body;
    }
};

// --- the guard passes

struct GuardPass {
    py::handle injector;
    const ModuleFacts &facts;
    std::unordered_set<PyObject *> visited;

    void class_visit(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (is_type(node, ast_types().ClassDef))
            class_hook(list, i);
        else
            each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { class_visit(l, j); });
    }

    void class_hook(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (!visited.insert(node).second) return;
        py::object guarded = py::none();
        if (!facts.binds_locals.count(node)) {
            guarded = injector.attr("build_class_guard")(py::handle(node));
            store_result(list, i, guarded);
        }
        // The guard's blocks hold the class's own statements.
        each_child_statement(guarded.is_none() ? node : guarded.ptr(),
                             [this](PyObject *l, Py_ssize_t j) { method_visit(l, j); });
    }

    void method_visit(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (is_type(node, ast_types().FunctionDef))
            function_hook(list, i);
        else
            each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { method_visit(l, j); });
    }

    void function_visit(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (is_type(node, ast_types().FunctionDef))
            function_hook(list, i);
        else
            each_child_statement(node, [this](PyObject *l, Py_ssize_t j) { function_visit(l, j); });
    }

    void function_hook(PyObject *list, Py_ssize_t i) {
        PyObject *node = PyList_GET_ITEM(list, i);
        if (!visited.insert(node).second) return;
        if (facts.generators.count(node) || facts.binds_locals.count(node)) return;
        store_result(list, i, injector.attr("build_function_guard")(py::handle(node)));
    }
};

// --- comprehensions

struct ComprehensionPass {
    const AstTypes &t = ast_types();

    bool is_comprehension(PyObject *node) {
        return is_type(node, t.ListComp) || is_type(node, t.SetComp) || is_type(node, t.DictComp) ||
               is_type(node, t.GeneratorExp);
    }

    bool is_node(PyObject *obj) { return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(t.AST)); }

    py::object visit(PyObject *node) {
        if (is_comprehension(node)) return inline_comprehension(node);
        generic(node);
        return py::reinterpret_borrow<py::object>(node);
    }

    void generic(PyObject *node) {
        {
            RecursionGuard recursion(" while rewriting a syntax tree");
            py::object fields = py::getattr(reinterpret_cast<PyObject *>(Py_TYPE(node)), "_fields", py::tuple());
            for (auto field : fields) {
                PyObject *value = node_field(node, field.ptr());
                if (!value) continue;
                py::object hold = py::reinterpret_borrow<py::object>(value);
                if (PyList_Check(value)) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                        PyObject *item = PyList_GET_ITEM(value, i);
                        if (!is_node(item)) continue;
                        py::object result = visit(item);
                        if (result.ptr() != item && PyList_SetItem(value, i, result.release().ptr()) < 0)
                            throw py::error_already_set();
                    }
                } else if (is_node(value)) {
                    py::object result = visit(value);
                    if (result.ptr() != value) py::setattr(node, field, result);
                }
            }
        }
    }
};

// Runs a visit on the root of a tree as on a statement of a block of its own,
// so that a hook may replace the root too; returns the (new) root.
py::object visit_root(py::handle tree, const StatementHook &visit) {
    py::list holder;
    holder.append(tree);
    visit(holder.ptr(), 0);
    return holder[0];
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

py::object keep_class_cells(py::handle tree) {
    KeeperPass pass;
    return visit_root(tree, [&pass](PyObject *l, Py_ssize_t j) { pass.visit(l, j); });
}

py::object inline_comprehensions(py::handle tree) {
    ComprehensionPass pass;
    return pass.visit(tree.ptr());
}

py::object inline_comprehension(py::handle node) {
    // Looked up for each comprehension: a host without `ast.unparse` fails here.
    std::string source = py::str(py::module_::import("ast").attr("unparse")(node));
    std::string escaped = replace_all(replace_all(source, "\\", "\\\\"), "\"", "\\\"");
    std::string text = "eval(\"" + escaped + "\")";
    py::list statements = py::module_::import("kavesto.trellic.utils.ast_helpers").attr("parse_body")(py::str(text));
    py::object call = statements[0].attr("value");
    // The whole call on the comprehension's line: a node whose range ends before
    // it starts is refused by the compiler, and the text's own line 1 would show
    // in tracebacks.
    long line = py::int_(node.attr("lineno"));
    return utils::line_shift(call, line);
}

namespace {

// The class and function guard passes over `root`; returns the (new) root.
py::object guard_definitions(py::handle injector, py::handle root, const ModuleFacts &facts) {
    GuardPass pass{injector, facts, {}};
    py::object out = visit_root(root, [&pass](PyObject *l, Py_ssize_t j) { pass.class_visit(l, j); });
    return visit_root(out, [&pass](PyObject *l, Py_ssize_t j) { pass.function_visit(l, j); });
}

}  // namespace

py::object rewrite_source(py::handle injector, py::handle tree) {
    py::object prepared = injector.attr("prepare_tree")(tree);
    ModuleFacts facts = module_facts(prepared);
    if (facts.binds_guard_names) {
        diagnostics::log_debug("The module binds locals or globals: no guards");
        return prepared;
    }
    // Module guard pass: the root only.
    if (is_type(prepared, ast_types().Module)) {
        py::object guarded = injector.attr("build_module_guard")(prepared);
        if (!guarded.is_none()) prepared = guarded;
    }
    return guard_definitions(injector, prepared, facts);
}

std::pair<py::object, ModuleFacts> rewrite_statement(py::handle injector, py::handle statement) {
    py::object prepared = injector.attr("prepare_tree")(statement);
    ModuleFacts facts = statement_facts(prepared);
    if (facts.binds_guard_names) return {prepared, std::move(facts)};
    py::object guarded = guard_definitions(injector, prepared, facts);
    return {guarded, std::move(facts)};
}

}  // namespace trellic::frames
