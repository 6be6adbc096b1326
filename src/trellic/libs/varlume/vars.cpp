// Settings nodes: the leaves (`BaseVar`, `FinalVar`, `Var`, `ComputedMixin`) and
// the group (`VarGroup`) that turns annotated class attributes into a tree.
//
// The classes are plain Python classes (ABCs and `Generic`s, so that users
// subclass them and subscript `VarGroup[EnvVar]`); their operations are here.
#include "trellic/interop/interop.h"
#include "trellic/libs/varlume/vars.h"

#include <algorithm>
#include <string>

#include "trellic/submodules.h"

namespace trellic::varlume {

namespace {

// The classes the group rules test members against. The group class itself is
// held weakly: its methods hold this record, and the class holds its methods.
struct Kinds {
    py::object BaseVar, FinalVar;
    ClassCell VarGroup;
};

py::object builtins(const char *name) { return imported_module("builtins").attr(name); }

py::object none_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(Py_None))); }

// getattr that answers false on AttributeError alone (the `hasattr` rule).
bool try_getattr(py::handle obj, py::handle name, py::object &out) {
    PyObject *result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (result) {
        out = py::reinterpret_steal<py::object>(result);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The raw value of an attribute as `inspect.getattr_static` gives it for an
// instance: no descriptor is run and no `__getattribute__` is called. A data
// descriptor of the class wins over the instance dictionary, as for a real lookup.
py::object static_attribute(py::handle obj, py::handle name) {
    PyObject *klass_result = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());  // borrowed
    PyObject *instance_result = nullptr;
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else if (PyDict_Check(dict.ptr())) {
        instance_result = PyDict_GetItemWithError(dict.ptr(), name.ptr());  // borrowed
        if (!instance_result && PyErr_Occurred()) throw py::error_already_set();
    }
    if (instance_result && klass_result) {
        PyTypeObject *descr = Py_TYPE(klass_result);
        if (descr->tp_descr_get && descr->tp_descr_set) instance_result = nullptr;
    }
    PyObject *found = instance_result ? instance_result : klass_result;
    if (!found) throw py::attribute_error(py::str(name).cast<std::string>());
    return py::reinterpret_borrow<py::object>(found);
}

py::list dir_of(py::handle obj) {
    PyObject *names = PyObject_Dir(obj.ptr());
    if (!names) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(names);
}

// The annotations of one class, from its own dictionary. String annotations
// (`from __future__ import annotations`) are resolved as `typing.get_type_hints`
// does; one that cannot be resolved stays the text it is.
py::dict own_annotations(py::handle klass) {
    PyObject *ns = reinterpret_cast<PyTypeObject *>(klass.ptr())->tp_dict;
    PyObject *raw = ns ? PyDict_GetItemWithError(ns, py::str("__annotations__").ptr()) : nullptr;
    if (!raw) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    // A copy: the class keeps its annotations as they are written.
    py::dict own = py::dict(py::reinterpret_borrow<py::object>(raw)).attr("copy")();
    bool has_text = false;
    for (auto item : own) has_text = has_text || py::isinstance<py::str>(item.second);
    if (!has_text) return own;

    py::module_ typing = imported_module("typing");
    py::object hints;
    try {
        hints = typing.attr("get_type_hints")(klass);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object modules = imported_module("sys").attr("modules");
    for (auto item : own) {
        if (!py::isinstance<py::str>(item.second)) continue;
        if (hints && hints.contains(item.first)) {
            own[item.first] = hints[item.first];
            continue;
        }
        // The class as a whole does not resolve: try this one name on its own.
        try {
            py::dict ns1;
            py::dict one;
            one[item.first] = item.second;
            ns1["__annotations__"] = one;
            py::object holder = builtins("type")("_annotations", py::tuple(), ns1);
            py::object module = modules.attr("get")(klass.attr("__module__"));
            py::object globalns = module.is_none() ? py::dict() : py::dict(module.attr("__dict__"));
            py::dict localns = py::dict(klass.attr("__dict__"));
            own[item.first] = typing.attr("get_type_hints")(holder, globalns, localns)[item.first];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return own;
}

// The annotations of the class hierarchy, walked from the class towards `object`;
// a name annotated in several classes keeps the annotation met last.
py::dict merged_annotations(py::handle cls) {
    py::dict merged;
    for (py::handle klass : cls.attr("__mro__")) merged.attr("update")(own_annotations(klass));
    return merged;
}

// Whether an annotation is a union that admits None (`Optional[int]`, `int | None`).
bool is_optional(py::handle annotation) {
    py::module_ typing = imported_module("typing");
    py::object origin = typing.attr("get_origin")(annotation);
    if (!origin.is(typing.attr("Union")) && !origin.is(imported_module("types").attr("UnionType"))) return false;
    return typing.attr("get_args")(annotation).contains(none_type());
}

// --- BaseVar, FinalVar, Var -------------------------------------------------

void base_init(py::handle self) {
    self.attr("_root") = py::none();
    self.attr("_parent") = py::none();
    self.attr("_name") = py::str("");
    self.attr("_ready") = false;
}

void final_init(py::handle self) {
    base_init(self);
    self.attr("_type_") = py::none();
    self.attr("_optional") = false;
    self.attr("_value") = py::none();
}

void var_init(py::handle self, py::object default_, py::object default_factory) {
    final_init(self);
    self.attr("_default_factory") = default_factory;
    self.attr("_default") = default_;
    if (truthy(self.attr("_default_factory"))) self.attr("_default") = self.attr("_default_factory")();
}

py::object var_from_str(py::handle self, py::object env_value) {
    py::object type_ = self.attr("_type_");
    if (type_.is(builtins("bool"))) return py::bool_(env_value.equal(py::str("True")));
    return type_(env_value);
}

py::list var_errors(py::handle self, py::handle final_var) {
    py::object fullname = self.attr("_fullname");
    py::list errors;
    if (!truthy(self.attr("_type_"))) {
        errors.append(make_error("NoTypeError", py::dict(py::arg("var_name") = fullname)));
        return errors;
    }
    if (!truthy(self.attr("_optional")) && self.attr("_get_value")().is_none()) {
        errors.append(make_error("NoValueError", py::dict(py::arg("var_name") = fullname,
                                                           py::arg("type_") = self.attr("_type_"))));
    } else {
        try {
            if (!self.attr("_get_value")().is_none()) {
                py::object type_ = self.attr("_type_");
                if (truthy(type_) && !py::isinstance(self.attr("_get_value")(), type_)) {
                    errors.append(make_error("WrongTypeError",
                                             py::dict(py::arg("var_name") = fullname, py::arg("type_") = type_,
                                                      py::arg("got_type") = py::type::of(self.attr("_get_value")()))));
                }
            }
        } catch (py::error_already_set &e) {
            // isinstance refuses subscripted generics (`List[str]`): no type check then.
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    py::list result = final_var.attr("_get_errors")(self);
    for (py::handle error : errors) result.append(error);
    return result;
}

// --- ComputedMixin ------------------------------------------------------------

// The getter and setter run with the leaf marked not ready, so that a getter that
// reads its own setting through the root gets the setting object, not a recursion.
py::object computed_get(py::handle self) {
    set_plainly(self, py::str("_ready"), py::bool_(false));
    py::object fget = self.attr("_fget");
    py::object value = truthy(fget) ? fget(self.attr("_root")) : py::object(self.attr("_value"));
    set_plainly(self, py::str("_ready"), py::bool_(true));
    return value;
}

void computed_set(py::handle self, py::object new_value) {
    set_plainly(self, py::str("_ready"), py::bool_(false));
    py::object fset = self.attr("_fset");
    if (truthy(fset))
        fset(self.attr("_root"), new_value);
    else
        self.attr("_value") = new_value;
    set_plainly(self, py::str("_ready"), py::bool_(true));
}

py::list computed_errors(py::handle self, const ClassCell &mixin) {
    try {
        self.attr("_get_value")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::list errors;
        errors.append(make_error("ComputedVarError",
                                 py::dict(py::arg("var_name") = self.attr("_fullname"), py::arg("exception") = e.value())));
        return errors;
    }
    return super_of(mixin.get(), self).attr("_get_errors")();
}

// --- VarGroup -------------------------------------------------------------------

// Read rule: a ready leaf reads as its value; anything else as itself.
py::object group_getattribute(py::handle self, py::handle item, const Kinds &classes) {
    py::object result = get_plainly(self, item);
    if (is_a(result, classes.FinalVar) && truthy(result.attr("_ready"))) return result.attr("_get_value")();
    return result;
}

// Write rule: a ready leaf takes the value through its setter; a name the ready
// group lacks is refused; anything else is stored plainly.
void group_setattr(py::handle self, py::object key, py::object value, const Kinds &classes) {
    py::object existing;
    if (!try_getattr(self, key, existing)) {
        py::object ready;
        if (try_getattr(self, py::str("_ready"), ready) && truthy(ready)) {
            raise_instance(make_error("UndefinedVarError", py::dict(py::arg("parent_fullname") = self.attr("_fullname"),
                                                                     py::arg("var_name") = key)));
        }
        set_plainly(self, key, value);
        return;
    }
    py::object raw = get_plainly(self, key);
    if (is_a(raw, classes.FinalVar) && truthy(raw.attr("_ready"))) {
        raw.attr("_set_value")(value);
        return;
    }
    set_plainly(self, key, value);
}

// Whether `copy.deepcopy` copies `obj` by its default reduce and rebuild: its
// class defines none of the copy protocol's hooks (nor does the object itself),
// keeps no state in slots and reads attributes plainly, and neither copy table
// names the class.
bool copied_by_reduce(py::handle obj, PyObject *dict) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyDict_CheckExact(dict) || PyType_Check(obj.ptr()))
        return false;
    // Nothing held beyond a plain object's fields (as the default state's test
    // counts them): a built-in base's own storage (a list's items, a dict's,
    // a lock) is copied by the reduce's other parts, or refused.
    Py_ssize_t plain_size = PyBaseObject_Type.tp_basicsize;
    if (type->tp_dictoffset && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) plain_size += sizeof(PyObject *);
    if (type->tp_weaklistoffset) plain_size += sizeof(PyObject *);
    if (type->tp_itemsize != 0 || type->tp_basicsize != plain_size) return false;
    static const char *const hooks[] = {"__deepcopy__", "__reduce_ex__", "__reduce__", "__getstate__",
                                        "__setstate__", "__getnewargs_ex__", "__getnewargs__"};
    for (const char *hook : hooks) {
        py::str name(hook);
        PyObject *own = _PyType_Lookup(type, name.ptr());  // borrowed
        if (own != _PyType_Lookup(&PyBaseObject_Type, name.ptr())) return false;
        int held = PyDict_Contains(dict, name.ptr());
        if (held < 0) throw py::error_already_set();
        if (held) return false;
    }
    for (py::handle klass : py::reinterpret_borrow<py::tuple>(type->tp_mro)) {
        PyObject *slots = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(klass.ptr())->tp_dict, "__slots__");
        if (slots && PyObject_Length(slots) != 0) return false;  // (an error, as any doubt: the full copy)
        PyErr_Clear();
    }
    py::handle cls(reinterpret_cast<PyObject *>(type));
    for (const char *table : {"copyreg.dispatch_table", "copy._deepcopy_dispatch"}) {
        std::string path(table);
        auto dot = path.find('.');
        py::object found = imported_module(path.substr(0, dot).c_str()).attr(path.substr(dot + 1).c_str());
        if (!PyDict_Check(found.ptr()) || PyDict_Contains(found.ptr(), cls.ptr()) != 0) return false;
    }
    return true;
}

// What `copy.deepcopy` hands back as it is: None, a number, text, bytes, a
// plain class, a function.
bool kept_by_copy(PyObject *value) {
    PyTypeObject *kind = Py_TYPE(value);
    return value == Py_None || kind == &PyBool_Type || kind == &PyLong_Type || kind == &PyFloat_Type ||
           kind == &PyUnicode_Type || kind == &PyBytes_Type || kind == &PyType_Type || kind == &PyFunction_Type ||
           kind == &PyCFunction_Type;
}

// `copy.deepcopy(member)`. A leaf copied by reduce whose attributes are all
// kept by the copy comes out as a new object of its class (`cls.__new__(cls)`)
// holding the same attributes: made so here, without the copy's Python steps.
py::object deep_copy(py::handle member, py::handle deepcopy) {
    PyObject *dict = PyObject_GenericGetDict(member.ptr(), nullptr);
    if (!dict) {
        clear_ordinary_error();
        return deepcopy(member);
    }
    py::object held = py::reinterpret_steal<py::object>(dict);
    if (!copied_by_reduce(member, dict)) return deepcopy(member);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !kept_by_copy(value)) return deepcopy(member);
    py::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(member.ptr())));
    py::object copy = cls.attr("__new__")(cls);
    if (PyDict_GET_SIZE(dict)) {
        py::object into = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(copy.ptr(), nullptr));
        if (!into || PyDict_Update(into.ptr(), dict) < 0) throw py::error_already_set();
    }
    return copy;
}

// Each instance works on its own deep copies of the declared members.
void group_init(py::handle self, py::object name, const Kinds &classes) {
    base_init(self);
    self.attr("_children") = py::list();
    self.attr("_name") = name;
    py::object deepcopy = imported_module("copy").attr("deepcopy");
    for (py::handle attr : dir_of(self)) {
        py::object value = static_attribute(self, attr);
        if (is_a(value, classes.BaseVar)) py::setattr(self, attr, deep_copy(value, deepcopy));
    }
}

// Links, types and initialises the subtree, depth first, in the sorted order of
// `dir`, and marks it ready.
void group_process(py::handle self, const Kinds &classes) {
    py::list children = self.attr("_children");
    children.attr("clear")();
    py::dict annotations = merged_annotations(py::type::of(self));
    py::object root = self.attr("_root");
    py::object parent = self.attr("_parent");
    py::module_ typing = imported_module("typing");
    for (py::handle name : dir_of(self)) {
        py::object member = static_attribute(self, name);
        if (member.is(root) || member.is(parent)) continue;
        if (!is_a(member, classes.BaseVar)) continue;
        member.attr("_name") = name;
        member.attr("_root") = self.attr("_root");
        member.attr("_parent") = self;
        children.append(member);
        if (is_a(member, classes.VarGroup.get())) {
            member.attr("_process")();
        } else if (is_a(member, classes.FinalVar)) {
            py::object type_ = annotations.contains(name) ? py::object(annotations[name]) : py::object(py::none());
            bool optional = is_optional(type_);
            member.attr("_optional") = optional;
            member.attr("_type_") = optional ? py::object(typing.attr("get_args")(type_)[py::int_(0)]) : type_;
            member.attr("_init_value")();
        }
        member.attr("_ready") = true;
    }
    self.attr("_ready") = true;
}

py::list group_flat(py::handle self, const Kinds &classes) {
    py::list leaves;
    for (py::handle child : py::list(self.attr("_children"))) {
        if (is_a(child, classes.VarGroup.get())) {
            for (py::handle leaf : child.attr("_flat")) leaves.append(leaf);
        } else if (is_a(child, classes.FinalVar)) {
            leaves.append(child);
        }
    }
    py::object key = py::module_::import("operator").attr("attrgetter")("_fullname");
    return builtins("sorted")(leaves, py::arg("key") = key);
}

void group_copy_from(py::handle self, py::handle other, const Kinds &classes) {
    py::list mine = self.attr("_children");
    py::list theirs = other.attr("_children");
    size_t n = std::min(py::len(mine), py::len(theirs));
    for (size_t i = 0; i < n; ++i) {
        py::object left = mine[i], right = theirs[i];
        if (is_a(left, classes.VarGroup.get()))
            left.attr("copy_from")(right);
        else
            left.attr("_value") = right.attr("_value");
    }
}

py::list group_errors(py::handle self) {
    py::list errors;
    for (py::handle leaf : self.attr("_flat")) errors.attr("extend")(leaf.attr("_get_errors")());
    return errors;
}

void group_validate(py::handle self) {
    py::list errors = self.attr("_errors");
    if (py::len(errors)) raise_instance(make_error("ValidationErrors", py::dict(py::arg("errors") = errors)));
}

// A value between double quotes, escaped so that a file of NAME="value" lines
// sourced by a shell neither gains lines nor runs anything: backslash, double
// quote, dollar and backtick get a backslash, and a newline becomes \n.
py::str quoted_value(py::handle value) {
    py::object text = py::str(value);
    const char *const pairs[][2] = {{"\\", "\\\\"}, {"\"", "\\\""}, {"$", "\\$"}, {"`", "\\`"}, {"\n", "\\n"}};
    for (const auto &pair : pairs) text = text.attr("replace")(pair[0], pair[1]);
    return py::str("\"") + py::str(text) + py::str("\"");
}

void group_dump(py::handle self, py::object path_arg) {
    py::object path = imported_module("pathlib").attr("Path")(path_arg);
    py::object parent = path.attr("parent");
    if (!truthy(parent.attr("exists")())) parent.attr("mkdir")(py::arg("parents") = true);
    // The file can hold credentials: only its owner reads it.
    path.attr("touch")(py::arg("mode") = 0600, py::arg("exist_ok") = true);
    py::dict mapping = self.attr("_root").attr("_get_env_vars")();
    py::list lines;
    for (auto item : mapping) lines.append(py::str(item.first) + py::str("=") + quoted_value(item.second));
    path.attr("write_text")(py::str("\n").attr("join")(lines), py::arg("encoding") = "utf-8");
}

// --- typing fallbacks ------------------------------------------------------------

py::object fallback_get_args(py::object obj) {
    py::object generic = imported_module("typing").attr("Generic");
    if (obj.is(generic)) return generic;
    py::object args;
    if (try_getattr(obj, py::str("__args__"), args)) return args;
    return py::tuple();
}

py::object fallback_get_origin(py::object obj) {
    py::object origin;
    if (try_getattr(obj, py::str("__origin__"), origin)) return origin;
    return py::none();
}

// Interpreters whose `typing` lacks `get_args` or `get_origin` get both, for the
// whole process.
void install_typing_fallbacks(py::object typing) {
    try {
        py::object get_args = typing.attr("get_args");
        py::object get_origin = typing.attr("get_origin");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        typing.attr("get_args") = py::cpp_function(&fallback_get_args, py::name("get_args"), py::arg("tp"));
        typing.attr("get_origin") = py::cpp_function(&fallback_get_origin, py::name("get_origin"), py::arg("tp"));
    }
}

}  // namespace

VarClasses var_classes() {
    py::module_ vars = trellic::import("libs.varlume.vars");
    return {vars.attr("BaseVar"), vars.attr("FinalVar"), vars.attr("Var"), vars.attr("ComputedMixin"),
            vars.attr("VarGroup")};
}

bool is_a(py::handle obj, py::handle cls) {
    return PyType_IsSubtype(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
}

py::object get_plainly(py::handle obj, py::handle name) {
    PyObject *result = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object read_setting(py::handle group, const char *name) {
    py::str key(name);
    // The rules the plain read stands for, taken from the classes when first
    // asked: a body of `vars` run again makes new classes, whose groups and
    // leaves are then read the long way.
    struct PlainRules {
        py::object final_var, group_read, leaf_value;
    };
    static PlainRules &rules = immortal<PlainRules>();
    if (!rules.final_var) {
        VarClasses classes = var_classes();
        auto lookup = [](py::handle cls, const char *attr) {
            PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), py::str(attr).ptr());
            return py::reinterpret_borrow<py::object>(found);
        };
        rules = {classes.FinalVar, lookup(classes.VarGroup, "__getattribute__"), lookup(classes.Var, "_get_value")};
    }
    static PyObject *const getattribute = PyUnicode_InternFromString("__getattribute__"),
                           *const get_value = PyUnicode_InternFromString("_get_value"),
                           *const ready = PyUnicode_InternFromString("_ready"),
                           *const value = PyUnicode_InternFromString("_value");  // kept for the life of the process
    if (!getattribute || !get_value || !ready || !value) throw py::error_already_set();
    if (rules.group_read && _PyType_Lookup(Py_TYPE(group.ptr()), getattribute) == rules.group_read.ptr()) {
        py::object leaf = get_plainly(group, key);
        if (is_a(leaf, rules.final_var) && rules.leaf_value &&
            _PyType_Lookup(Py_TYPE(leaf.ptr()), get_value) == rules.leaf_value.ptr()) {
            PyObject *is_ready = PyObject_GetAttr(leaf.ptr(), ready);
            if (!is_ready) throw py::error_already_set();
            if (truthy(py::reinterpret_steal<py::object>(is_ready))) {
                PyObject *found = PyObject_GetAttr(leaf.ptr(), value);
                if (!found) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(found);
            }
            return leaf;  // not ready: the leaf itself, as the group reads it
        }
    }
    return group.attr(key);
}

void set_plainly(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object base_fullname(py::handle node) {
    py::object parent = node.attr("_parent");
    if (truthy(parent)) return py::str(parent.attr("_fullname")) + py::str(".") + py::str(node.attr("_name"));
    return node.attr("_name");
}

void init_root(py::handle self, py::handle group_init, const py::kwargs &kwargs) {
    group_init(self, **kwargs);
    self.attr("_root") = self;
    self.attr("_process")();
}

PyClass &add_root_checks(PyClass &cls) {
    cls.def("validate", [](py::object self) { self.attr("_validate")(); });
    cls.def_property_readonly("errors", [](py::object self) { return self.attr("_errors"); });
    return cls;
}

TRELLIC_SUBMODULE("libs.varlume.vars", m) {
    py::module_ typing = imported_module("typing");
    def_function(m, "_install_typing_fallbacks", &install_typing_fallbacks, py::arg("module"));
    install_typing_fallbacks(typing);

    py::object ABC = imported_module("abc").attr("ABC");
    py::object Generic = typing.attr("Generic");
    py::object Optional = typing.attr("Optional");
    py::object VarType = typing.attr("TypeVar")("VarType", py::arg("bound") = forward_ref("FinalVar"));
    m.attr("VarType") = VarType;
    py::object bool_type = builtins("bool"), str_type = builtins("str");

    VarClasses classes;
    classes.BaseVar = PyClass(m, "BaseVar")
                          .base(ABC)
                          .base(Generic[VarType])
                          .field("_root", Optional[forward_ref("VarGroup")])
                          .field("_parent", Optional[forward_ref("BaseVar")])
                          .field("_name", str_type)
                          .field("_ready", bool_type)
                          .def("__init__", [](py::object self) { base_init(self); })
                          .def_property_readonly("_fullname", [](py::object self) { return base_fullname(self); })
                          .build();

    classes.FinalVar =
        PyClass(m, "FinalVar")
            .base(classes.BaseVar)
            .base(ABC)
            .base(Generic[VarType])
            .field("_type_", Optional[builtins("type")])
            .field("_optional", bool_type)
            .field("_value", Optional[VarType])
            .def("__init__", [](py::object self) { final_init(self); })
            .abstract("_init_value")
            .abstract("_get_errors", [](py::object) { return py::list(); })
            .def("__repr__", [](py::object self) { return py::str(self.attr("_fullname")); })
            .abstract("_get_value")
            .abstract("_set_value")
            .build();

    classes.Var = PyClass(m, "Var")
                      .base(classes.FinalVar)
                      .base(Generic[VarType])
                      .field("_default_factory", Optional[typing.attr("Callable")])
                      .field("_default", Optional[VarType])
                      .def(
                          "__init__",
                          [](py::object self, py::object default_, py::object default_factory) {
                              var_init(self, default_, default_factory);
                          },
                          py::arg("default") = py::none(), py::arg("default_factory") = py::none())
                      .def("_init_value",
                           [](py::object self) {
                               if (!truthy(self.attr("_value"))) self.attr("_value") = self.attr("_default");
                           })
                      .def("_get_value", [](py::object self) { return self.attr("_value"); })
                      .def(
                          "_set_value", [](py::object self, py::object new_value) { self.attr("_value") = new_value; },
                          py::arg("new_value"))
                      .def("_get_errors",
                           [final_var = classes.FinalVar](py::object self) { return var_errors(self, final_var); })
                      .def("_from_str", &var_from_str, py::arg("env_value"))
                      .build();

    ClassCell mixin;
    classes.ComputedMixin =
        PyClass(m, "ComputedMixin")
            .base(classes.Var)
            .field("_fget", Optional[typing.attr("Callable")])
            .field("_fset", Optional[typing.attr("Callable")])
            .def(
                "__init__",
                [mixin](py::object self, py::object fget, py::object fset) {
                    super_of(mixin.get(), self).attr("__init__")();
                    self.attr("_fget") = fget;
                    self.attr("_fset") = fset;
                },
                py::arg("fget") = py::none(), py::arg("fset") = py::none())
            .def("_init_value", [](py::object self) { self.attr("_value") = self.attr("_get_value")(); })
            .def("_get_value", [](py::object self) { return computed_get(self); })
            .def(
                "_set_value", [](py::object self, py::object new_value) { computed_set(self, new_value); },
                py::arg("new_value"))
            .def("_get_errors", [mixin](py::object self) { return computed_errors(self, mixin); })
            .build();
    mixin.set(classes.ComputedMixin);

    Kinds c{classes.BaseVar, classes.FinalVar, ClassCell()};
    classes.VarGroup =
        PyClass(m, "VarGroup")
            .base(classes.BaseVar[VarType])
            .field("_children", typing.attr("List")[VarType])
            .def(
                "__init__", [c](py::object self, py::object name) { group_init(self, name, c); },
                py::arg("name") = "")
            .def("_process", [c](py::object self) { group_process(self, c); })
            .def_property_readonly("_flat", [c](py::object self) { return group_flat(self, c); })
            .def(
                "copy_from", [c](py::object self, py::object var_group) { group_copy_from(self, var_group, c); },
                py::arg("var_group"))
            .def(
                "__setattr__",
                [c](py::object self, py::object key, py::object value) { group_setattr(self, key, value, c); },
                py::arg("key"), py::arg("value"))
            .def(
                "__getattribute__", [c](py::object self, py::object item) { return group_getattribute(self, item, c); },
                py::arg("item"))
            .def_property_readonly("_errors", [](py::object self) { return group_errors(self); })
            .def("_validate", [](py::object self) { group_validate(self); })
            .def(
                "_dump", [](py::object self, py::object path) { group_dump(self, path); }, py::arg("path"))
            .build();
    c.VarGroup.set(classes.VarGroup);

    py::list all;
    all.append("VarGroup");
    m.attr("__all__") = all;
}

}  // namespace trellic::varlume
