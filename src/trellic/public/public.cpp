// The public object model: the records through which the user's hooks see a
// reload. One node record class per kind of live object and one action record
// class per kind of change; they carry the live object and its names, never an
// internal node. Their class names, fields, constructors and text forms are an
// external interface.
#include <string>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic {

namespace {

namespace py = pybind11;

// The name comes from the value's runtime type, so a text form inherited from Object or Action
// shows the subclass, such as PropertyGet, and not the base that defines it.
std::string class_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// "pkg.mod.Foo.bar: web.Method"
py::str object_repr(py::object self) {
    py::object namespace_ = self.attr("namespace");
    std::string prefix;
    // The dot is added only to a non-empty namespace: "web" gives "web.Method", an empty one plain
    // "Method" with no stray dot.
    if (truthy(namespace_)) prefix = text_of(namespace_ + py::str("."));
    return py::str(text_of(self.attr("fullname")) + ": " + prefix + class_name(self));
}

// "Update webFunction: pkg.mod.f"
py::str action_repr(py::object self) {
    py::object obj = self.attr("obj");
    // Unlike object_repr, this joins namespace and class name without a dot: "web" and Function
    // give "webFunction". Hooks may see this text, so the two forms are not interchangeable.
    return py::str(text_of(self.attr("name")) + " " + text_of(obj.attr("namespace")) + class_name(obj) + ": " +
                   text_of(obj.attr("fullname")));
}

// Bases are held by name and looked up on the module when the row is built. A record with exported
// false still becomes a module attribute but stays out of __all__.
struct Record {
    const char *name;
    std::vector<const char *> bases;
    bool exported;
};

// Node records in declaration order (Object and Module have bodies of their own).
const std::vector<Record> &node_records() {
    // Row order matters: a base must stand above the rows that name it, as Iterable does for List
    // and Tuple. Base order matters too: LambdaMethod lists Method before its parent Function,
    // since Python finds no consistent method resolution order for the reverse.
    static const std::vector<Record> table = {
        {"Variable", {"Object"}, true},
        {"All", {"Object"}, true},
        {"Dictionary", {"Object"}, true},
        {"Import", {"Object"}, true},
        {"Iterable", {"Object"}, true},
        {"List", {"Iterable"}, true},
        {"Tuple", {"Iterable"}, true},
        {"Function", {"Object"}, true},
        {"DecoratedFunctionObject", {"Function"}, false},
        {"CachedFunction", {"Function"}, false},
        {"MockedFunction", {"Object"}, false},
        {"DecoratedFunction", {"Function"}, false},
        {"Lambda", {"Function"}, true},
        {"Container", {"Object"}, true},
        {"Class", {"Container"}, true},
        {"DataClass", {"Class"}, true},
        {"Method", {"Function"}, true},
        {"LambdaMethod", {"Method", "Function"}, true},
        {"PropertyMethod", {"Method"}, true},
        {"PropertyGet", {"PropertyMethod"}, true},
        {"PropertyDel", {"PropertyMethod"}, true},
        {"PropertySet", {"PropertyMethod"}, true},
        {"Property", {"Method"}, true},
        {"ClassMethod", {"Method"}, true},
        {"StaticMethod", {"Method"}, true},
        {"CachedStaticMethod", {"Method"}, false},
        {"CachedClassMethod", {"Method"}, false},
        {"DecoratedStaticMethod", {"Method"}, false},
        {"DecoratedMethodObject", {"Method"}, false},
        {"Enum", {"Class"}, true},
        {"EnumAttr", {"Object"}, true},
        {"Foreigner", {"Object"}, true},
        {"Reference", {"Object"}, true},
    };
    return table;
}

}  // namespace

TRELLIC_SUBMODULE("public", m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object Any = typing.attr("Any"), Optional = typing.attr("Optional");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object str = py::module_::import("builtins").attr("str");
    m.attr("Path") = Path;
    m.attr("Any") = Any;
    m.attr("Optional") = Optional;
    m.attr("field") = dataclasses.attr("field");
    // The one decorator every record class goes through: no generated text form.
    py::object dataclass = dataclasses.attr("dataclass")(py::arg("repr") = false);
    m.attr("dataclass") = dataclass;

    py::list all;
    py::dict options;
    // A generated __repr__ would land on every subclass and hide the one inherited from Object or
    // Action. Equality keeps its default: records compare by fields, only within the same class,
    // and are unhashable.
    options["repr"] = false;
    auto record = [&](PyClass cls, const char *name, bool exported) {
        py::object made = make_dataclass(cls.build(), options);
        m.attr(name) = made;
        if (exported) all.append(name);
        return made;
    };

    // Module derives from Object and so does not exist yet; the forward reference breaks that
    // cycle.
    py::object optional_module = Optional[forward_ref("Module")];
    // Field order is the positional constructor order. The table's records add no fields, so they
    // share this constructor and text form.
    py::object Object = record(PyClass(m, "Object")
                                   .field("py_obj", Any)
                                   .field("module", optional_module)
                                   .field("name", str)
                                   .field("fullname", str)
                                   .field("namespace", str)
                                   .def("__repr__", &object_repr),
                               "Object", true);
    (void)Object;
    for (const Record &r : node_records()) {
        PyClass cls(m, r.name);
        for (const char *base : r.bases) cls.base(m.attr(base));
        record(cls, r.name, r.exported);
    }
    // Redeclaring module keeps its place among the fields but takes it out of the constructor,
    // leaving (py_obj, name, fullname, namespace, path). Reading it gives None. Being outside the
    // constructor, its default may precede fields without one.
    record(PyClass(m, "Module")
               .base(m.attr("Object"))
               .field("module", optional_module,
                      dataclasses.attr("field")(py::arg("init") = false, py::arg("default") = py::none()))
               .field("path", Path),
           "Module", true);

    // Set as a plain attribute without an annotation, this is no dataclass field: an action is
    // constructed from obj alone, and an Update instance reports "Update".
    py::object name_property = py::module_::import("builtins").attr("property")(
        py::cpp_function([](py::object self) { return py::type::of(self).attr("__name__"); }, py::name("name")));
    py::object Action = record(PyClass(m, "Action")
                                   .field("obj", m.attr("Object"))
                                   .attr("name", name_property)
                                   .def("__repr__", &action_repr),
                               "Action", true);
    for (const char *name : {"Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"})
        record(PyClass(m, name).base(Action), name, true);
    m.attr("__all__") = all;
}

}  // namespace trellic
