// Python-visible classes.
//
// Each kind of class the tool makes has one way to make it, chosen by what the
// class needs:
//
// | the class                                        | made with                      | where            |
// |--------------------------------------------------|--------------------------------|------------------|
// | a C++ object nobody subclasses                   | `bind_class<T>`                | here             |
// | a source-model node kind, its `Info`, its `Key`  | `bind_kind`/`bind_info`/`bind_key` (`bind_class` plus the model's registry and pickling) | source/source_model.h |
// | a plain Python class: subclassed by users or     | `PyClass`                      | here             |
// | other parts, an ABC or `Generic`, a dataclass or |                                |                  |
// | record, an exception class, a subclass of a      |                                |                  |
// | stdlib or dependency class                       |                                |                  |
// | an object-tree node kind with nested actions     | `objects::Kind` (a `PyClass` per kind and action, plus the tree builder's hooks) | objects/base.h |
// | a callable on the interpreter's hot path that    | a static `PyTypeObject` with vectorcall | debugger/patches.cpp |
// | needs C slots (the debugger's trace wrappers)    |                                |                  |
//
// Nothing else: no raw `py::class_` (use `bind_class`, which binds once per
// process) and no `type(name, bases, ns)` for a class of the tool (use
// `PyClass`, which sets `__module__`/`__qualname__` and stores it in its module).
//
// * `bind_class<T>`: a pybind11 class for objects that nobody subclasses. It is
//   registered once per process, so running a module body a second time (a failed
//   import retried, `importlib.reload`) only binds the existing type again. The
//   scope is a module, or the class that a nested class is bound in.
//
// * `PyClass`: a plain Python class made at run time (through `types.new_class`,
//   so metaclasses, `Generic[...]` bases, `__init_subclass__` and `__set_name__`
//   behave as for a class statement) whose methods are C++ functions. Use it for
//   everything that must be an ordinary Python class: classes that users or other
//   parts subclass, ABCs and `Generic`s, dataclasses, picklable records, exception
//   classes (`.base(PyExc_Exception)`), and subclasses of stdlib or dependency
//   classes.
//
//     py::object Point = PyClass(m, "Point")
//         .field("x", int_type).field("y", int_type, py::int_(0))
//         .def("norm", [](py::object self) { ... })
//         .dataclass();
//
// The class is stored in its module under its name, and `__module__` and
// `__qualname__` are set so that pickle and `inspect` find it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace trellic {

namespace py = pybind11;

template <typename T, typename... Options, typename Body>
py::object bind_class(py::handle scope, const char *name, Body &&body) {
    if (auto *info = py::detail::get_type_info(typeid(T))) {
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(info->type));
        py::setattr(scope, name, type);
        return type;
    }
    py::class_<T, Options...> cls(scope, name);
    body(cls);
    return std::move(cls);
}

class PyClass {
public:
    // `qualname` may be dotted for a class nested in another ("SourceBlock.Key");
    // only an undotted class is stored in the module.
    PyClass(py::handle module, std::string qualname);

    PyClass &base(py::handle type);
    PyClass &metaclass(py::handle type);
    PyClass &keyword(const char *name, py::handle value);  // class keyword (`total=False`, ...)
    PyClass &doc(const char *text);
    PyClass &attr(const char *name, py::handle value);
    // An annotated field, with or without a class-level default.
    PyClass &field(const char *name, py::handle annotation);
    PyClass &field(const char *name, py::handle annotation, py::handle default_value);

    // An instance method; the C++ function takes `self` as its first argument.
    template <typename F, typename... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        return put(name, py::cpp_function(std::forward<F>(f), py::name(method_name(name)),
                                          py::is_method(method_scope()), extra...));
    }
    // A class method; the C++ function takes the class as its first argument.
    template <typename F, typename... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return put(name, builtin("classmethod")(fn));
    }
    template <typename F, typename... Extra>
    PyClass &def_staticmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return put(name, builtin("staticmethod")(fn));
    }
    template <typename G>
    PyClass &def_property_readonly(const char *name, G &&getter) {
        py::cpp_function get(std::forward<G>(getter), py::name(name));
        return put(name, builtin("property")(get));
    }
    template <typename G, typename S>
    PyClass &def_property(const char *name, G &&getter, S &&setter) {
        py::cpp_function get(std::forward<G>(getter), py::name(name));
        py::cpp_function set(std::forward<S>(setter), py::name(name));
        return put(name, builtin("property")(get, set));
    }
    // An abstract method (for ABCs): calling it raises NotImplementedError.
    PyClass &abstract(const char *name);
    // An abstract method with a body of its own, which runs when a subclass calls
    // it through the base (`super()._get_errors()`); the C++ function takes `self`.
    template <typename F>
    PyClass &abstract(const char *name, F &&body) {
        return put(name, abstract_method(name, py::cpp_function(std::forward<F>(body), py::name(name))));
    }

    // Creates the class (and stores it in the module when its name is undotted).
    py::object build();
    // Creates the class and applies `dataclasses.dataclass` with these options
    // (through `make_dataclass`).
    py::object dataclass(py::dict options = py::dict());

    // The scope of a method made here: pybind11 gives a function the `__module__`
    // of its scope, which is None for these (as for `None` itself); this scope
    // says so with an attribute, where `None` would make pybind11 raise and clear
    // two AttributeErrors for every method (a good part of the start-up).
    static py::handle method_scope();

private:
    PyClass &put(const char *name, py::object value);
    static const char *method_name(const char *name);
    static py::object builtin(const char *name);
    static py::object abstract_method(const char *name, py::object body);
    py::object new_class_of_types(const std::string &name, py::tuple bases);

    py::object module_;
    std::string qualname_;
    std::vector<py::object> bases_;
    py::object metaclass_;
    py::dict keywords_;
    py::dict ns_;
    py::dict annotations_;
};

// `dataclasses.dataclass(cls, **options)` for a class of the tool, with the same
// result at less cost: a class with the plain options (`init`, `repr`, `eq`) is
// processed in C++, step by step as `dataclasses` does it, and the methods it
// generates are made from one compiled text
// per distinct text and module (the classes of a module share most of them),
// `__init__`, `__repr__`, the comparisons and `__hash__` only when first looked
// up (most are never used in a run), and the text form of the signature that becomes the
// docstring of a class without one is made when the docstring is first read.
py::object make_dataclass(py::handle cls, py::dict options = py::dict());

// Imports `dataclasses` for the tool when it is not loaded yet, without loading
// `inspect` with it (`inspect` comes at its first use); the extension's import
// calls it first of all.
void import_dataclasses();

// Writes the code compiled from the generated methods' texts so far, for the next
// start (when it compiled texts that the kept file lacks); the start calls it
// before the program's main module runs, the shutdown again.
void keep_method_codes();

// `typing.ForwardRef(arg)` (a string annotation inside a generic, a type
// variable's bound), its code taken from the kept codes instead of compiled: the
// first `compile()` of a process sets up the syntax-tree classes, a few percent
// of a short run.
py::object forward_ref(const char *arg);

// `super(cls, self)` for C++ method bodies.
py::object super_of(py::handle cls, py::handle self);

// Raises an exception object (an instance of a Python exception class) from C++.
[[noreturn]] void raise_instance(py::handle exception);

// A new list of the items of `sequence`, for a loop whose body may change the
// sequence (`py::list(obj)` of a list is that very list, not a copy).
inline py::list snapshot(py::handle sequence) {
    PyObject *copy = PySequence_List(sequence.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

}  // namespace trellic
