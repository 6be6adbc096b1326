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
// Class attributes that a class's machinery turned into descriptors follow
// the same rule by the statements of their class body.
#include <string>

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
py::dict mentions_in(py::handle body) {
    py::module_ ast = py::module_::import("ast");
    py::object Name = ast.attr("Name"), Store = ast.attr("Store"), dump = ast.attr("dump"), walk = ast.attr("walk");
    py::object definitions = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
    py::object ClassDef = ast.attr("ClassDef");
    py::dict mentions;
    py::set bound;
    for (py::handle statement : body) {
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
    return out;
}

// The mentions of the names bound at the top of a module text, or of the body
// of the class at `class_path` (its qualified name within the module; an empty
// dictionary when the text has no such class). The last few are kept: one
// reload compares many values of one module.
py::dict mentions_of(py::handle text, const std::string &class_path = "") {
    static py::dict *cache = new py::dict();  // lives as long as the process
    py::tuple key = py::make_tuple(text, class_path);
    if (cache->contains(key)) return (*cache)[key];
    py::module_ ast = py::module_::import("ast");
    py::object body = ast.attr("parse")(text).attr("body");
    if (!class_path.empty()) {
        py::object ClassDef = ast.attr("ClassDef");
        for (py::handle part : py::str(class_path).attr("split")(".")) {
            py::object found;
            for (py::handle statement : body)
                if (py::isinstance(statement, ClassDef) && py::object(statement.attr("name")).equal(part))
                    found = py::reinterpret_borrow<py::object>(statement);
            body = found ? py::object(found.attr("body")) : py::object(py::list());
        }
    }
    py::dict out = mentions_in(body);
    if (py::len(*cache) >= 16) cache->clear();
    (*cache)[key] = out;
    return out;
}

// Whether `name` is mentioned by the same statements in both texts.
bool same_statements(py::handle old_text, py::handle new_text, py::handle name, const std::string &class_path) {
    py::object before, after;
    try {
        before = mentions_of(old_text, class_path);
        after = mentions_of(new_text, class_path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (!py::dict(before).contains(name) || !py::dict(after).contains(name)) return false;
    return py::object(py::dict(before)[name]).equal(py::dict(after)[name]);
}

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

// A class attribute that the running class holds as a descriptor made by the
// machinery around the class (an ORM's instrumented column, a model field's
// attribute): the statement `id = Column(...)` left the column object to that
// machinery, which put its own descriptor in the class, bound to the running
// class's table and mapper. The new version's descriptor belongs to the
// sandbox's class; while the statement is the same, the running one stays.
bool keeps_class_descriptor(py::handle old_node, py::handle new_node) {
    py::object parent = old_node.attr("parent");
    if (parent.is_none() || !PyType_Check(py::object(parent.attr("py_obj")).ptr())) return false;
    py::object name = old_node.attr("name");
    if (!PyUnicode_Check(name.ptr()) || !name.equal(new_node.attr("name"))) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(py::object(parent.attr("py_obj")).ptr());
    PyObject *live = PyDict_GetItemWithError(type->tp_dict, name.ptr());
    if (!live) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!Py_TYPE(live)->tp_descr_get && !Py_TYPE(live)->tp_descr_set) return false;
    py::object old_text = module_text(old_node), new_text = module_text(new_node);
    if (old_text.is_none() || new_text.is_none()) return false;
    std::string path = py::str(parent.attr("relative_name"));
    if (path.empty()) return false;
    return same_statements(old_text, new_text, name, path);
}

}  // namespace

bool keeps_running_value(py::handle old_node, py::handle new_node) {
    if (keeps_class_descriptor(old_node, new_node)) return true;
    py::object old_top = module_level(old_node), new_top = module_level(new_node);
    if (old_top.is_none() || new_top.is_none()) return false;
    if (is_immutable(old_top.attr("py_obj"))) return false;
    py::object name = old_top.attr("name");
    if (!PyUnicode_Check(name.ptr()) || !name.equal(new_top.attr("name"))) return false;
    py::object old_text = module_text(old_top), new_text = module_text(new_top);
    if (old_text.is_none() || new_text.is_none()) return false;
    return same_statements(old_text, new_text, name, "");
}

}  // namespace trellic::objects
