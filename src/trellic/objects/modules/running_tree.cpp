// The running tree of a module between its updates: a top-level class (or
// enumeration) whose statement and live state are as they were when the last
// update built its node keeps that node (its whole subtree), re-linked to the
// new text's symbols; every other member is built again. The full build's own
// steps run for every top-level member (its filter, its kind tests and
// weights), so a class is taken over only when the build chose the same kind
// (plain class or enumeration) for it anew, and only when every input that
// building its members would read is known unchanged:
//   - the class's dictionary (every member's identity, which the members of a
//     class come from) has the version it had when the node was built: no
//     write since, by the program or by a reload's actions;
//   - the class's statement has the same text (its members' order, filter and
//     source records come from it);
//   - each member is of a kind whose choice reads nothing else, checked again
//     on the live object now: a plain function under its own name, no lambda,
//     no function in its closure, with the code its node captured; a method
//     under a closure-based decorator (see `decorated_unchanged`); a
//     `staticmethod` or `classmethod` over a plain function; a property over
//     such functions; a value that cannot change (below); a member of an
//     enumeration itself (its node holds the member and reads nothing of it:
//     what the program sets on a member the comparison reads from the live
//     object), not callable; a class or enumeration nested in it, whose kind
//     tests other than the reference's are run again and which passes these
//     same rules with its own dictionary's version; none of them held by the
//     module's members built before (which would make it a reference), nor
//     any member of the namespace that has no node (a value under a dunder
//     name, which only a reference's kind would accept);
//   - the class container's kinds are exactly the tool's own ones, audited for
//     the above (a plugin's or user's kind there turns the reuse off);
//   - the class's metaclass gives its dictionary as `type` does (`type`,
//     `abc.ABCMeta`, or one of the program's that defines no attribute look-up
//     of its own: see `reads_as_type`), an enumeration's is the standard
//     library's own `EnumType`;
//   - a dataclass's generated methods (its node's children that no text
//     declares) are what looking them up on the class gives now, as its build
//     reads them; its fields (`__dataclass_fields__`) are read by the
//     comparison only, from the live class.
// A node of any other kind under the class (a reference, a list, a cached
// method, a dictionary of other values...) makes the class built again.
// A top-level plain function or value that cannot change keeps its node too,
// without its kind tests, when the module container's kinds are the audited
// ones, the object passes the checks above, and the tests whose answer reads
// more than the object (foreign name, reference, a def's name holding another
// object) are run and say no; a function's node takes the new text's symbol
// (it holds nothing else that the text decides, so its own text may change).
// A value that cannot change is a str, int, float, bool or None; bytes, a
// complex number or a frozenset (a `Variable` node holds the object and reads
// nothing in it); or an exact tuple of such values and tuples, taken over by
// the identity of the live tuple, whose items are then the objects its node's
// children were built from, none of them now held by an earlier member. An
// exact dictionary of such values (and dictionaries) under primitive keys is
// taken over the same way while it has the version noted when its node was
// built (any write to it gives it a new one).
// At the top level a `Variable` of any other object that no other kind's
// test could accept by its type (not callable, no class, module, dictionary,
// list or tuple) is taken over too, its tests that read more run as above;
// and a reference, when the first node holding its object now is the target
// it had (one taken over before it): no audited kind but a module's outweighs
// a reference's; and a function under a closure-based decorator (such as one
// of `functools.wraps`) whose closures still lead to the function whose code
// its node captured (see `decorated_unchanged`), or an `lru_cache` wrapper
// whose `__wrapped__` still leads to it: no audited kind that accepts such a
// function outweighs theirs but a reference's and another module's name's,
// whose tests run.
// Not taken over, as their proof would read about what their build reads:
// lists (their contents change without a version), dictionaries holding
// anything else, decorated and cached functions other than those above (a
// class's cached methods, decorated static and class methods), classes of a
// metaclass that defines its own attribute look-up (its descriptors may answer
// the build's reads), references inside classes, tuples and dictionaries, and
// anything a plugin's kind decides.
// A module's tree is offered only after an update that went through with a
// complete build (a reverted one leaves nodes its reverts touched), never in a
// sandbox, and not with `DevSettings.incremental_reload` False.
//
// `DevSettings.check_running_tree` builds the full tree after each update's own
// and compares the two node by node (`tree_difference`).
#include <Python.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "trellic/build_config.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/modules.h"
#include "trellic/source/source_model.h"

namespace trellic::objects {

namespace {

PyObject *built_version_name() {
    static PyObject *const name = interned("built_members_version");
    return name;
}

// The kinds the rules name, looked up once per build.
struct Kinds {
    py::object class_, method, static_method, class_method, property, getter, setter, deleter, variable, function,
        foreigner, reference, defined_object, tuple, enum_, enum_member, enum_type, dataclass, generated, decorated,
        dictionary, dictionary_item, decorated_method, cached;
    Kinds()
        : class_(class_kind("Class")), method(class_kind("Method")), static_method(class_kind("StaticMethod")),
          class_method(class_kind("ClassMethod")), property(class_kind("Property")),
          getter(class_kind("PropertyGet")), setter(class_kind("PropertySet")), deleter(class_kind("PropertyDel")),
          variable(member_class("Variable")), function(member_class("Function")),
          foreigner(base_class("Foreigner")), reference(member_class("Reference")),
          defined_object(member_class("DecoratedFunctionObject")), tuple(member_class("Tuple")),
          enum_(class_kind("Enum")), enum_member(class_kind("EnumAttr")),
          enum_type(py::module_::import("enum").attr("EnumType")), dataclass(class_kind("DataClass")),
          generated(class_kind("WrapperDescriptor")), decorated(member_class("DecoratedFunction")),
          dictionary(member_class("Dictionary")), dictionary_item(member_class("DictionaryItem")),
          decorated_method(class_kind("DecoratedMethod")), cached(member_class("CachedFunction")) {}
};

struct Build {
    py::handle module;    // the module node being built
    py::object previous;  // its former children, when they may be taken over
    bool record = false;  // the classes and dictionaries built note their version
    std::unordered_map<PyObject *, bool> audited;  // by container type, once asked
    std::unique_ptr<Kinds> kinds;

    const Kinds &kind() {
        if (!kinds) kinds = std::make_unique<Kinds>();
        return *kinds;
    }
};

thread_local Build *current = nullptr;

// The kinds a module's members are chosen from, as audited above.
const char *const kAuditedModuleKinds[] = {
    "Foreigner", "Reference", "Function", "CachedFunction", "Lambda", "Dictionary", "Variable", "All", "Import", "List",
    "Tuple", "DecoratedFunction", "MockedFunction", "DecoratedFunctionObject", "Class", "DataClass", "Enum"};

// The kinds a class's members are chosen from, as audited above.
const char *const kAuditedClassKinds[] = {
    "Reference", "Dictionary", "Variable", "List", "Tuple", "MockedFunction", "Property",
    "Class", "DataClass", "Method", "DecoratedMethod", "CachedMethod", "ClassMethod", "DecoratedClassMethod",
    "CachedClassMethod", "StaticMethod", "Enum", "LambdaMethod", "DecoratedStaticMethod", "CachedStaticMethod",
    "DecoratedMethodObject"};

// The kinds an enumeration's members are chosen from, as audited above.
const char *const kAuditedEnumKinds[] = {
    "Reference", "Dictionary", "Variable", "List", "Tuple", "MockedFunction", "Property",
    "Class", "DataClass", "Method", "DecoratedMethod", "CachedMethod", "ClassMethod", "DecoratedClassMethod",
    "CachedClassMethod", "StaticMethod", "Enum", "EnumAttr", "LambdaMethod", "DecoratedStaticMethod",
    "CachedStaticMethod", "DecoratedMethodObject"};

// The kinds a dictionary's values are chosen from, as audited above.
const char *const kAuditedDictionaryKinds[] = {"Reference", "Dictionary", "DictionaryItem", "Variable",
                                               "List",      "Tuple",      "MockedFunction"};

// The kinds a tuple's items are chosen from, as audited above.
const char *const kAuditedTupleKinds[] = {"Reference", "Dictionary", "Variable", "List", "Tuple", "MockedFunction"};

// Whether the container's kinds are exactly the tool's kinds of these names,
// each with its own candidate test.
template <size_t count>
bool kinds_audited(py::handle container, const char *const (&names)[count]) {
    static PyObject *const child_kinds = interned("child_kinds");
    py::object kinds = get_attr(container, child_kinds);
    if (!PyList_CheckExact(kinds.ptr())) return false;
    if (static_cast<size_t>(PyList_GET_SIZE(kinds.ptr())) != count) return false;
    py::module_ package = kinds_package();
    for (size_t i = 0; i < count; ++i) {
        PyObject *own = nullptr;
        if (_PyObject_LookupAttr(package.ptr(), py::str(names[i]).ptr(), &own) < 0) throw py::error_already_set();
        Py_XDECREF(own);  // compared by identity; the package holds it
        if (!own || own != PyList_GET_ITEM(kinds.ptr(), static_cast<Py_ssize_t>(i))) return false;
        if (!own_candidate_test(own)) return false;
    }
    return true;
}

bool exact(py::handle node, py::handle kind) {
    return reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())) == kind.ptr();
}

const Kinds &kinds() { return current->kind(); }

// Whether a function's node captured this code when it was built.
bool captured(py::handle node, PyObject *code) {
    static PyObject *const name = interned("captured_code");
    PyObject *held = nullptr;
    if (_PyObject_LookupAttr(node.ptr(), name, &held) < 0) throw py::error_already_set();
    Py_XDECREF(held);  // compared by identity; the node holds it
    return held && held == code;
}

// A function whose kind tests read only its name and closure (a plain
// function under `name`, no lambda, no function in its closure), whose node
// captured the code it has now.
bool plain_function(py::handle func, py::handle name, py::handle node) {
    if (Py_TYPE(func.ptr()) != &PyFunction_Type) return false;
    auto *f = reinterpret_cast<PyFunctionObject *>(func.ptr());
    if (!name.is_none()) {
        int same = PyObject_RichCompareBool(f->func_name, name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return false;
    }
    if (PyUnicode_Check(f->func_name) && PyUnicode_CompareWithASCIIString(f->func_name, "<lambda>") == 0) return false;
    if (f->func_closure) {
        if (!PyTuple_Check(f->func_closure)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->func_closure); ++i) {
            PyObject *cell = PyTuple_GET_ITEM(f->func_closure, i);
            if (!PyCell_Check(cell)) return false;
            PyObject *content = PyCell_GET(cell);
            if (!content || PyFunction_Check(content)) return false;
        }
    }
    return captured(node, f->func_code);
}

bool primitive(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    return value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyBool_Type;
}

// A value of a type whose objects cannot change, and whose node is a
// `Variable`, which holds the object and reads nothing of what it holds:
// bytes, a complex number, a frozenset (of anything). Unlike a primitive, it
// may be held by a member built before, which makes it a reference.
bool fixed_scalar(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyBytes_Type || type == &PyComplex_Type || type == &PyFrozenSet_Type;
}

// Whether a member's kind test for a reference would find it now: the
// module's object, or a member of the module built before this class.
bool held_by_module(py::handle module, py::handle value) {
    return NodeView(module).py_obj().is(value) || child_holding(module, value);
}

bool tuple_kinds_audited(py::handle tuple_node);
bool dictionary_kinds_audited(py::handle dictionary_node);

// Whether `dict` (a class's namespace, a dictionary value) has the version
// noted on `node` when the node was built: no write since.
bool same_version(py::handle node, PyObject *dict) {
    PyObject *recorded = nullptr;
    if (_PyObject_LookupAttr(node.ptr(), built_version_name(), &recorded) < 0) throw py::error_already_set();
    if (!recorded) return false;
    py::object version = py::reinterpret_steal<py::object>(recorded);
    return dict && PyLong_CheckExact(version.ptr()) &&
           PyLong_AsUnsignedLongLong(version.ptr()) == dictionary_version(dict);
}

// A module's value of any other type that only its own kind tests can tell
// from a `Variable` (those reading more are run): not callable (a lambda's and
// the decorated kinds' tests read a callable's attributes), no class, module,
// dictionary, list or tuple, of any subclass. Its node holds the object and
// reads nothing of it.
bool plain_object(PyObject *value) {
    return !PyCallable_Check(value) && !PyType_Check(value) && !PyModule_Check(value) && !PyDict_Check(value) &&
           !PyList_Check(value) && !PyTuple_Check(value);
}

// Whether `node` (a member's, or a tuple item's) is what the full build would
// make of `value` now, given that the tests which read more than the value say
// it is no reference (and, at the top level, neither another module's name nor
// the object a def made): a `Variable` of a primitive or a fixed scalar, or a
// `Tuple` (an exact one: a named tuple's class is the program's) of such values
// and such tuples. Its node holds the same tuple, so the items are those its
// children were built from: each child must still hold its item, and no item
// other than a primitive may be held by the module's members built before (the
// tuple's earlier items, and the members of the classes around it, are as they
// were when the node was built: an item held there made the node a reference,
// which is not taken over).
bool value_unchanged(py::handle module, py::handle node, PyObject *value, int depth = 0) {
    constexpr int kDeepest = 16;
    if (NodeView(node).py_obj().ptr() != value) return false;
    if (exact(node, kinds().variable) || exact(node, kinds().dictionary_item))
        return primitive(value) || fixed_scalar(value);
    if (depth > kDeepest) return false;
    if (exact(node, kinds().dictionary)) {
        // An exact dictionary at the version noted when its node was built:
        // its keys and values are the objects its children were built from.
        // Its keys name the children by their printed form, fixed for a
        // primitive; each value must still be such a value, and each have its
        // child (a value no kind accepted, under a dunder key, would be a
        // reference's now if a member built before held it).
        if (!PyDict_CheckExact(value) || !same_version(node, value) || !dictionary_kinds_audited(node)) return false;
        py::dict children = NodeView(node).children();
        if (PyDict_GET_SIZE(children.ptr()) != PyDict_GET_SIZE(value)) return false;
        for (auto item : children) {
            NodeView child(item.second);
            py::object key = child.sym(), held = child.py_obj();
            if (!primitive(key.ptr())) return false;
            PyObject *now = PyDict_GetItemWithError(value, key.ptr());
            if (!now && PyErr_Occurred()) throw py::error_already_set();
            if (now != held.ptr()) return false;
            if (!primitive(now) && held_by_module(module, held)) return false;
            if (!value_unchanged(module, item.second, now, depth + 1)) return false;
        }
        return true;
    }
    if (!exact(node, kinds().tuple) || !PyTuple_CheckExact(value)) return false;
    if (!tuple_kinds_audited(node)) return false;
    py::dict children = NodeView(node).children();
    if (PyDict_GET_SIZE(children.ptr()) != PyTuple_GET_SIZE(value)) return false;
    Py_ssize_t pos = 0, index = 0;
    PyObject *key, *child;
    while (PyDict_Next(children.ptr(), &pos, &key, &child)) {
        PyObject *item = PyTuple_GET_ITEM(value, index++);
        if (!primitive(item) && held_by_module(module, item)) return false;
        if (!value_unchanged(module, child, item, depth + 1)) return false;
    }
    return true;
}

bool accessor_matches(py::handle property, py::handle node, const char *slot, const py::object &kind) {
    py::object func = py::reinterpret_borrow<py::object>(property).attr(slot);
    if (node.is_none()) return func.is_none();
    if (!exact(node, kind) || !NodeView(node).py_obj().is(func)) return false;
    return plain_function(func, py::none(), node);
}

bool class_members_unchanged(py::handle module, py::handle node, py::handle cls);
bool decorated_unchanged(py::handle func, py::handle node);

// A class node of a kind taken over: a plain class, an enumeration or a dataclass.
bool class_like(py::handle node) {
    return exact(node, kinds().class_) || exact(node, kinds().enum_) || exact(node, kinds().dataclass);
}

// Whether the member node `child` of a class is what the full build would make now.
bool member_unchanged(py::handle module, py::handle child) {
    NodeView node(child);
    py::object value = node.py_obj();
    if (!primitive(value.ptr()) && held_by_module(module, value)) return false;
    if (exact(child, kinds().variable) || exact(child, kinds().tuple) || exact(child, kinds().dictionary))
        return value_unchanged(module, child, value.ptr());
    if (class_like(child)) {
        // A nested class: the kind tests other than the reference's read the
        // class object (its metaclass, its bases' fields, its name), run again;
        // its statement is part of its class's.
        py::object kind = chosen_kind_without(node.parent(), node.sym(), value, kinds().reference);
        return kind && exact(child, kind) && class_members_unchanged(module, child, value);
    }
    if (exact(child, kinds().enum_member)) {
        // A member of the enumeration itself, which its node only holds (what
        // the program sets on it is read by the comparison, from the live
        // object). Its kind tests read its type, and whether it is callable
        // (a lambda's test would read its name).
        return reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == node.parent().py_obj().ptr() &&
               !PyCallable_Check(value.ptr());
    }
    if (exact(child, kinds().method)) return plain_function(value, str_of(node.sym()), child);
    if (exact(child, kinds().decorated_method)) return decorated_unchanged(value, child);
    if (exact(child, kinds().static_method) || exact(child, kinds().class_method)) {
        bool is_static = exact(child, kinds().static_method);
        if (Py_TYPE(value.ptr()) != (is_static ? &PyStaticMethod_Type : &PyClassMethod_Type)) return false;
        py::object func = value.attr("__func__");
        return plain_function(func, py::none(), child);
    }
    if (exact(child, kinds().property)) {
        if (Py_TYPE(value.ptr()) != &PyProperty_Type) return false;
        py::object getter = child.attr("getter"), setter = child.attr("setter"), deleter = child.attr("deleter");
        if (getter.is_none() || !accessor_matches(value, getter, "fget", kinds().getter) ||
            !accessor_matches(value, setter, "fset", kinds().setter) ||
            !accessor_matches(value, deleter, "fdel", kinds().deleter))
            return false;
        // Its children are exactly its accessors.
        py::dict children = node.children();
        Py_ssize_t accessors = 1 + !setter.is_none() + !deleter.is_none();
        return PyDict_GET_SIZE(children.ptr()) == accessors;
    }
    return false;
}

// Whether a function under a closure-based decorator (a module's, or a
// class's method) is what its node was built from: its kind test and its node
// read the function the walk through the closures' cells reaches (cells change
// without a version), and the node captured that function's code; the
// wrapper's own attributes (such as `__wrapped__`) are read by neither. A
// wrapper named as a lambda (whose kind outweighs a decorated method's) is
// not taken over; an empty cell, which fails the walk, is left to the full build.
bool decorated_unchanged(py::handle func, py::handle node) {
    if (Py_TYPE(func.ptr()) != &PyFunction_Type) return false;
    PyObject *name = reinterpret_cast<PyFunctionObject *>(func.ptr())->func_name;
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "<lambda>") == 0) return false;
    py::object inner;
    try {
        inner = closure_unwrap(func);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (inner.is(func) || !PyFunction_Check(inner.ptr())) return false;
    return captured(node, PyFunction_GET_CODE(inner.ptr()));
}

// Whether a module's `lru_cache` wrapper is what its node was built from: its
// kind test reads its type, its node the code of the function under its
// `__wrapped__` (which the program may rebind), read again here as the node
// reads it. A look-up that fails is left to the full build.
bool cached_unchanged(py::handle container, py::handle sym, py::handle func, py::handle node) {
    if (!kind_is_candidate(kinds().cached, sym, func, container)) return false;
    try {
        return captured(node, node_code(node).ptr());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object symbol_text(py::handle symbol) {
    if (symbol.is_none()) return py::object();
    py::object info = py::getattr(symbol, "info", py::none());
    if (info.is_none()) return py::object();
    py::object text = py::getattr(info, "source", py::none());
    if (!PyUnicode_Check(text.ptr())) return py::object();
    return text;
}

// `container.source_symbol.lookup(str(sym))`, as the sourced kinds make their nodes.
py::object looked_up(py::handle symbol, py::handle name) {
    static PyObject *const lookup = interned("lookup");
    return call(get_attr(symbol, lookup), {str_of(name)});
}

// Gives the taken-over class node and its members the symbols of the new text.
void relink_class(py::handle node, py::handle symbol) {
    NodeView(node).set_source_symbol(symbol);
    for (auto item : py::reinterpret_borrow<py::dict>(NodeView(node).children())) {
        py::handle child = item.second;
        // Values and an enumeration's members have no symbol of their own; a
        // dataclass's generated methods make their own.
        if (exact(child, kinds().variable) || exact(child, kinds().tuple) || exact(child, kinds().dictionary) ||
            exact(child, kinds().enum_member) || exact(child, kinds().generated))
            continue;
        py::object own = looked_up(symbol, NodeView(child).sym());
        if (class_like(child)) {
            relink_class(child, own);
            continue;
        }
        NodeView(child).set_source_symbol(own);
        if (!exact(child, kinds().property)) continue;
        for (const char *field : {"getter", "setter", "deleter"}) {
            py::object accessor = child.attr(field);
            if (accessor.is_none()) continue;
            py::object path = py::type::of(accessor).attr("accessor_path")(NodeView(child).name());
            NodeView(accessor).set_source_symbol(symbol.attr("lookup")(path));
        }
    }
}

// Whether the kinds of a container of this node's type are the audited ones
// (asked once a build for each type: the kinds come by the container's type).
template <size_t count>
bool audited_once(py::handle container, const char *const (&names)[count]) {
    auto found = current->audited.find(reinterpret_cast<PyObject *>(Py_TYPE(container.ptr())));
    if (found != current->audited.end()) return found->second;
    bool audited = kinds_audited(container, names);
    current->audited.emplace(reinterpret_cast<PyObject *>(Py_TYPE(container.ptr())), audited);
    return audited;
}

bool module_kinds_audited(py::handle module) { return audited_once(module, kAuditedModuleKinds); }

bool class_kinds_audited(py::handle class_node) {
    if (exact(class_node, kinds().enum_)) return audited_once(class_node, kAuditedEnumKinds);
    return audited_once(class_node, kAuditedClassKinds);
}

bool tuple_kinds_audited(py::handle tuple_node) { return audited_once(tuple_node, kAuditedTupleKinds); }

bool dictionary_kinds_audited(py::handle dictionary_node) {
    return audited_once(dictionary_node, kAuditedDictionaryKinds);
}

// Whether a class of this metaclass gives its dictionary as `type` does: the
// only read of the class itself that taking its node over skips is its
// members' (`cls.__dict__`); its name, bases and looked-up methods are read by
// kind tests that run again, or by the dataclass check, through the metaclass
// as the build reads them. A metaclass (`abc.ABCMeta`, or the program's) that
// defines neither `__getattribute__` nor `__dict__` in its order, as it stands
// now, leaves `type`'s own to answer.
bool reads_as_type(PyTypeObject *metaclass) {
    if (metaclass == &PyType_Type) return true;
    static PyObject *const getattribute = interned("__getattribute__"), *const dict_name = interned("__dict__");
    PyObject *mro = metaclass->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    PyObject *const type = reinterpret_cast<PyObject *>(&PyType_Type);
    PyObject *const object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (base == type || base == object) continue;
        if (!PyType_Check(base)) return false;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
        if (!dict) return false;
        for (PyObject *name : {getattribute, dict_name}) {
            int has = PyDict_Contains(dict, name);
            if (has < 0) throw py::error_already_set();
            if (has) return false;
        }
    }
    return true;
}

// Whether the members of the class `cls` that `node` was built for are what
// the full build would make now: a class whose metaclass reads as `type`, or an
// enumeration that the standard library's `EnumType` made (the kind tests of
// its members, and the read of its dictionary, go through no metaclass of the
// program's), its
// dictionary at the version noted when its node was built, its container's
// kinds the audited ones, and each member unchanged; for a dataclass, the
// methods its node holds that no text declares are those the class has now.
bool class_members_unchanged(py::handle module, py::handle node, py::handle cls) {
    if (exact(node, kinds().enum_) ? reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr())) != kinds().enum_type.ptr()
                                   : !reads_as_type(Py_TYPE(cls.ptr())))
        return false;
    PyObject *namespace_ = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    if (!same_version(node, namespace_) || !class_kinds_audited(node)) return false;
    // A member without a child (left out by the text, or no kind accepted it,
    // as a value under a dunder name) would be a reference's now if a member
    // built before held it.
    py::dict children = NodeView(node).children();
    Py_ssize_t pos = 0;
    PyObject *name, *member;
    while (PyDict_Next(namespace_, &pos, &name, &member)) {
        if (primitive(member)) continue;
        int has = PyDict_Contains(children.ptr(), name);
        if (has < 0) throw py::error_already_set();
        if (!has && held_by_module(module, member)) return false;
    }
    bool dataclass = exact(node, kinds().dataclass);
    if (dataclass && !dataclass_generated_unchanged(node)) return false;
    for (auto item : children)
        if (!(dataclass && exact(item.second, kinds().generated)) && !member_unchanged(module, item.second))
            return false;
    return true;
}

}  // namespace

RunningTreeBuild::RunningTreeBuild(py::handle module, py::object previous, bool record) : outer_(current) {
    auto *build = new Build();
    build->module = module;
    build->previous = kDictionaryVersions ? std::move(previous) : py::object();
    build->record = kDictionaryVersions && record;  // without versions nothing is reused
    current = build;
}

RunningTreeBuild::~RunningTreeBuild() {
    delete current;
    current = static_cast<Build *>(outer_);
}

void note_build(py::handle container) {
    if (!current || !current->record) return;
    NodeView node(container);
    if (!node.module().is(current->module)) return;
    PyObject *live = node.py_obj().ptr(), *dict = nullptr;
    if (class_like(container) && PyType_Check(live)) dict = reinterpret_cast<PyTypeObject *>(live)->tp_dict;
    else if (exact(container, kinds().dictionary) && PyDict_CheckExact(live)) dict = live;
    if (!dict) return;
    py::int_ version(dictionary_version(dict));
    if (PyObject_SetAttr(container.ptr(), built_version_name(), version.ptr()) < 0) throw py::error_already_set();
}

namespace {

// The node under `sym` of the module's former children, when the build of
// `container` may take them over; else a null object.
py::object former_node(py::handle container, py::handle sym) {
    if (!current || !current->previous || !container.is(current->module)) return py::object();
    PyObject *found = PyDict_GetItemWithError(current->previous.ptr(), sym.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

}  // namespace

py::object reused_before_choice(py::handle container, py::handle sym, py::handle value) {
    py::object old = former_node(container, sym);
    if (!old) return py::object();
    bool decorated = exact(old, kinds().decorated), cached = exact(old, kinds().cached);
    bool function = decorated || cached || exact(old, kinds().function), variable = exact(old, kinds().variable);
    bool reference = exact(old, kinds().reference);
    if (!function && !variable && !reference && !exact(old, kinds().tuple) && !exact(old, kinds().dictionary))
        return py::object();
    if (!NodeView(old).py_obj().is(value)) return py::object();
    if (!PyUnicode_CheckExact(sym.ptr()) || PyUnicode_CompareWithASCIIString(sym.ptr(), "__all__") == 0)
        return py::object();
    if (reference) {
        // Among the audited kinds only a module's (`Import`) outweighs a
        // reference, and a reference's node is its target's: the same node
        // when the first one holding the object now is the one it held (a
        // target taken over before it).
        if (PyModule_Check(value.ptr()) || is_primitive_value(value) || !module_kinds_audited(container))
            return py::object();
        static PyObject *const find = interned("find_by_py_obj"), *const target = interned("target");
        py::object found = call(get_attr(container, find), {value});
        return found.is(get_attr(old, target)) ? old : py::object();
    }
    if (cached      ? !cached_unchanged(container, sym, value, old)
        : decorated ? !decorated_unchanged(value, old)
        : function  ? !plain_function(value, sym, old)
                   : !value_unchanged(container, old, value.ptr()) && !(variable && plain_object(value.ptr())))
        return py::object();
    if (!module_kinds_audited(container)) return py::object();
    if (kind_is_candidate(kinds().foreigner, sym, value, container)) return py::object();
    if ((function || !primitive(value.ptr())) && kind_is_candidate(kinds().reference, sym, value, container))
        return py::object();
    if (!function && kind_is_candidate(kinds().defined_object, sym, value, container)) return py::object();
    if (function) NodeView(old).set_source_symbol(looked_up(NodeView(container).source_symbol(), sym));
    return old;
}

py::object reused_child(py::handle container, py::handle sym, py::handle value, py::handle kind) {
    py::object old = former_node(container, sym);
    if (!old || !class_like(old) || !exact(old, kind) || !NodeView(old).py_obj().is(value)) return py::object();
    py::object symbol = looked_up(NodeView(container).source_symbol(), sym);
    py::object before = symbol_text(NodeView(old).source_symbol()), now = symbol_text(symbol);
    if (!before || !now || !before.equal(now)) return py::object();
    if (!class_members_unchanged(container, old, value)) return py::object();
    relink_class(old, symbol);
    return old;
}

// ---------------------------------------------------------------------------
// The check

namespace {

bool is_symbol(py::handle value) { return py::isinstance<source::SourceSymbol>(value); }

bool is_node(py::handle value) { return is_instance(value, base_class("BaseObject")); }

std::string differs(const std::string &where, const std::string &what) { return where + ": " + what; }

std::string compare_nodes(py::handle left, py::handle right, const std::string &where);

// The difference between two children dictionaries, or "" when they agree.
std::string compare_children(py::handle left, py::handle right, const std::string &where) {
    py::list names_left = py::reinterpret_borrow<py::dict>(left).attr("keys")();
    py::list names_right = py::reinterpret_borrow<py::dict>(right).attr("keys")();
    if (!names_left.equal(names_right))
        return differs(where, "children " + text_of(py::repr(names_left)) + " and " + text_of(py::repr(names_right)));
    for (py::handle name : names_left) {
        std::string found = compare_nodes(py::reinterpret_borrow<py::dict>(left)[name],
                                          py::reinterpret_borrow<py::dict>(right)[name],
                                          where.empty() ? text_of(str_of(name)) : where + "." + text_of(str_of(name)));
        if (!found.empty()) return found;
    }
    return "";
}

// A node met as a field of another (its parent, module, target): the same
// place in both trees.
bool same_place(py::handle left, py::handle right) {
    if (left.is(right)) return true;
    if (!py::type::of(left).is(py::type::of(right))) return false;
    return NodeView(left).fullname().equal(NodeView(right).fullname()) &&
           NodeView(left).py_obj().is(NodeView(right).py_obj());
}

bool same_value(py::handle left, py::handle right) {
    if (left.is(right)) return true;
    if (is_symbol(left) && is_symbol(right)) {
        const auto &a = left.cast<const source::SourceSymbol &>(), &b = right.cast<const source::SourceSymbol &>();
        if (&a == &b) return true;
        // A key a node makes for itself (a generated method's) is made anew by each build.
        return a.parent.expired() && b.parent.expired() && std::string(a.record_name()) == b.record_name() &&
               a.fullname == b.fullname && a.name == b.name && a.origin == b.origin;
    }
    if (is_node(left) && is_node(right)) return same_place(left, right);
    if (!py::type::of(left).is(py::type::of(right))) return false;
    if (PyUnicode_CheckExact(left.ptr()) || PyLong_CheckExact(left.ptr()) || PyFloat_CheckExact(left.ptr()) ||
        PyBool_Check(left.ptr()))
        return py::reinterpret_borrow<py::object>(left).equal(right);
    if (PyTuple_CheckExact(left.ptr()) || PyList_CheckExact(left.ptr())) {
        py::sequence a = py::reinterpret_borrow<py::sequence>(left), b = py::reinterpret_borrow<py::sequence>(right);
        if (py::len(a) != py::len(b)) return false;
        for (size_t i = 0; i < py::len(a); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return false;
}

std::string compare_nodes(py::handle left, py::handle right, const std::string &where) {
    if (!py::type::of(left).is(py::type::of(right)))
        return differs(where, "kind " + text_of(py::type::of(left).attr("__name__")) + " and " +
                                  text_of(py::type::of(right).attr("__name__")));
    py::dict fields_left = left.attr("__dict__"), fields_right = right.attr("__dict__");
    py::object keys_left = py::module_::import("builtins").attr("sorted")(fields_left.attr("keys")());
    py::object keys_right = py::module_::import("builtins").attr("sorted")(fields_right.attr("keys")());
    if (!keys_left.equal(keys_right))
        return differs(where, "fields " + text_of(py::repr(keys_left)) + " and " + text_of(py::repr(keys_right)));
    for (py::handle key : keys_left) {
        py::object a = fields_left[key], b = fields_right[key];
        std::string name = text_of(key);
        if (name == node_fields::children.text()) {
            std::string found = compare_children(a, b, where);
            if (!found.empty()) return found;
            continue;
        }
        if (!same_value(a, b)) return differs(where, "field " + name);
    }
    return "";
}

}  // namespace

std::string tree_difference(py::handle left, py::handle right) { return compare_children(left, right, ""); }

bool running_tree_checked() {
    py::object value = build_settings().attr("dev").attr("check_running_tree");
    return !value.is_none() && truthy(value);
}

}  // namespace trellic::objects
