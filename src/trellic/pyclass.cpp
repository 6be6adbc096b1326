#include "trellic/pyclass.h"

#include <pybind11/eval.h>

#include <cstring>

namespace trellic {

PyClass::PyClass(py::handle module, std::string qualname)
    : module_(py::reinterpret_borrow<py::object>(module)), qualname_(std::move(qualname)) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(qualname_);
}

PyClass &PyClass::base(py::handle type) {
    bases_.push_back(py::reinterpret_borrow<py::object>(type));
    return *this;
}

PyClass &PyClass::metaclass(py::handle type) {
    metaclass_ = py::reinterpret_borrow<py::object>(type);
    return *this;
}

PyClass &PyClass::keyword(const char *name, py::handle value) {
    keywords_[name] = value;
    return *this;
}

PyClass &PyClass::doc(const char *text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

PyClass &PyClass::attr(const char *name, py::handle value) {
    ns_[name] = value;
    return *this;
}

PyClass &PyClass::field(const char *name, py::handle annotation) {
    annotations_[name] = annotation;
    return *this;
}

PyClass &PyClass::field(const char *name, py::handle annotation, py::handle default_value) {
    annotations_[name] = annotation;
    ns_[name] = default_value;
    return *this;
}

PyClass &PyClass::put(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

// pybind11 treats functions named `__init__` and `__setstate__` as constructors
// of pybind11 instances; ours work on plain Python objects, so they get another
// function name and are stored under the special name.
const char *PyClass::method_name(const char *name) {
    if (std::strcmp(name, "__init__") == 0) return "__init_impl__";
    if (std::strcmp(name, "__setstate__") == 0) return "__setstate_impl__";
    return name;
}

py::object PyClass::builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `abc.abstractmethod` marks a function by setting an attribute on it, which a
// builtin function does not take; so the marked method is a small Python function
// that runs the body (or raises NotImplementedError when there is none).
py::object PyClass::abstract_method(const char *name, py::object body) {
    py::dict scope;
    py::exec(
        "import abc\n"
        "def _make(name, body):\n"
        "    if body is None:\n"
        "        def method(self, *args, **kwargs):\n"
        "            raise NotImplementedError(name)\n"
        "    else:\n"
        "        def method(self, *args, **kwargs):\n"
        "            return body(self, *args, **kwargs)\n"
        "    method.__name__ = name\n"
        "    return abc.abstractmethod(method)\n",
        scope);
    return scope["_make"](name, body);
}

PyClass &PyClass::abstract(const char *name) { return put(name, abstract_method(name, py::none())); }

py::object PyClass::build() {
    py::object types = py::module_::import("types");
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    if (py::len(annotations_)) ns_["__annotations__"] = annotations_;

    py::dict kwds = keywords_;
    if (metaclass_) kwds["metaclass"] = metaclass_;
    py::dict body = ns_;
    py::cpp_function exec_body([body](py::dict ns) { ns.attr("update")(body); });

    std::string name = qualname_.substr(qualname_.rfind('.') == std::string::npos ? 0 : qualname_.rfind('.') + 1);
    py::object cls = types.attr("new_class")(name, bases, kwds, exec_body);
    if (qualname_.find('.') == std::string::npos) module_.attr(name.c_str()) = cls;
    return cls;
}

py::object PyClass::dataclass(py::dict options) {
    py::object cls = build();
    py::object decorated = py::module_::import("dataclasses").attr("dataclass")(cls, **options);
    if (qualname_.find('.') == std::string::npos) module_.attr(py::str(decorated.attr("__name__"))) = decorated;
    return decorated;
}

py::object super_of(py::handle cls, py::handle self) {
    // The interpreter's own `super`, whatever the program bound to the builtin name.
    PyObject *proxy = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(), self.ptr(),
                                                   nullptr);
    if (!proxy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(proxy);
}

void raise_instance(py::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

}  // namespace trellic
