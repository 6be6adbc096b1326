// Module-level values whose statement a save left unchanged.
//
// The new version of a module is run in a sandbox, so every module-level object
// exists twice: the running one, which carries the program's state (a queue its
// worker threads wait on, a lock, a counter, a web application configured by the
// main block), and a fresh one built by the same statement. Compared by value the
// two differ whenever the program changed its object or the type compares by
// identity, and rebinding the name would throw that state away at every save of
// any part of the file. So a mutable module-level value whose top-level
// statements (those that bind or use its name) are the same in both versions
// keeps its running object; a value whose statements changed, and every
// immutable value (a number, a text, a tuple), is compared by value as before.
#include "trellic/objects/members_internal.h"

#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

bool is_immutable(py::handle value) {
    PyObject *v = value.ptr();
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyComplex_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyBool_Check(v) || PyTuple_CheckExact(v) ||
           PyFrozenSet_CheckExact(v) || PyRange_Check(v) || v == Py_Ellipsis;
}

// name -> the dumps of the top-level statements that mention it, for one module
// text; only the names that a top-level statement binds are entered. A function
// or class definition counts by its decorators (and a class by its bases): an
// edit of a view's body leaves the application that routes it as it was, while
// an edit of `app.config[...] = ...` counts as a change of `app`.
// The last few texts are kept: one reload compares many values of one module.
py::dict mentions_of(py::handle text) {
    static py::dict *cache = new py::dict();  // lives as long as the process
    if (cache->contains(text)) return (*cache)[text];
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(text);
    py::object Name = ast.attr("Name"), Store = ast.attr("Store"), dump = ast.attr("dump"), walk = ast.attr("walk");
    py::object definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
    py::object ClassDef = ast.attr("ClassDef");
    py::dict mentions;
    py::set bound;
    for (py::handle statement : tree.attr("body")) {
        py::list parts;
        if (py::isinstance(statement, definitions)) {
            for (py::handle d : statement.attr("decorator_list")) parts.append(d);
            if (py::isinstance(statement, ClassDef)) {
                for (py::handle b : statement.attr("bases")) parts.append(b);
                for (py::handle k : statement.attr("keywords")) parts.append(k);
            }
        } else {
            parts.append(statement);
        }
        for (py::handle part : parts) {
            py::object text_of_part;
            for (py::handle node : walk(part)) {
                if (!py::isinstance(node, Name)) continue;
                py::object id = node.attr("id");
                if (py::isinstance(node.attr("ctx"), Store)) bound.add(id);
                if (!text_of_part) text_of_part = dump(part);
                if (!mentions.contains(id)) mentions[id] = py::list();
                py::list(mentions[id]).append(text_of_part);
            }
        }
    }
    py::dict out;
    for (py::handle id : bound) out[id] = mentions[id];
    if (py::len(*cache) >= 8) cache->clear();
    (*cache)[text] = out;
    return out;
}

// The module-level node that holds `node`: itself, or the module-level
// dictionary it is an item of; None for anything else (a class attribute).
py::object module_level(py::handle node) {
    py::object current = py::reinterpret_borrow<py::object>(node);
    py::object module = current.attr("module");
    py::object parent = current.attr("parent");
    if (parent.is(module)) return current;
    if (parent.is_none() || !PyDict_Check(py::object(parent.attr("py_obj")).ptr())) return py::none();
    return py::object(parent.attr("parent")).is(module) ? parent : py::object(py::none());
}

}  // namespace

py::object module_text(py::handle node) {
    py::object module = node.attr("module");
    if (module.is_none()) return py::none();
    py::object symbol = module.attr("source_symbol");
    if (symbol.is_none()) return py::none();
    py::object info = py::getattr(symbol, "info", py::none());
    if (info.is_none()) return py::none();
    py::object text = py::getattr(info, "source", py::none());
    return PyUnicode_Check(text.ptr()) ? text : py::object(py::none());
}

bool keeps_running_value(py::handle old_node, py::handle new_node) {
    py::object old_top = module_level(old_node), new_top = module_level(new_node);
    if (old_top.is_none() || new_top.is_none()) return false;
    if (is_immutable(old_top.attr("py_obj"))) return false;
    py::object name = old_top.attr("name");
    if (!PyUnicode_Check(name.ptr()) || !name.equal(new_top.attr("name"))) return false;
    py::object old_text = module_text(old_top), new_text = module_text(new_top);
    if (old_text.is_none() || new_text.is_none()) return false;
    py::object before, after;
    try {
        before = mentions_of(old_text);
        after = mentions_of(new_text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (!py::dict(before).contains(name) || !py::dict(after).contains(name)) return false;
    return py::object(py::dict(before)[name]).equal(py::dict(after)[name]);
}

}  // namespace trellic::objects
