// The kinds of module-level names whose object wraps the function the user
// edits, and the lambda kind. The wrapper stays bound to the name (and keeps
// its state); the Function machinery reads and patches the wrapped function,
// which `get_function` hands over:
//   DecoratedFunction        a plain function whose closure holds another plain
//                            function (what a closure-based decorator returns);
//   DecoratedFunctionObject  a name written as `def` that holds another object
//                            (a class-based decorator's instance): the function
//                            is one of the object's own attributes;
//   CachedFunction           an `lru_cache` wrapper: the function under
//                            `__wrapped__`; the cache is cleared when the
//                            function is patched, so no result of the old code
//                            is served afterwards.
// The logic sits in three mix-ins (not kinds by themselves), combined with
// `Function` so that they come first in the lookup order; the class-member
// kinds combine them with their method kinds the same way.
#include <stdexcept>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/module_members/index.h"
#include "trellic/source/kinds.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::objects {

namespace {

// The `unwrap` class methods of the two mix-ins, as their class namespaces hold them.
struct Unwraps {
    PyObject *decorated = nullptr, *cached = nullptr;
    PyObject *cache_type = nullptr;
};

Unwraps &unwraps() {
    static Unwraps &u = immortal<Unwraps>();
    return u;
}

PyObject *class_member(py::handle kind, PyObject *name) {
    if (!PyType_Check(kind.ptr())) return nullptr;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(kind.ptr()), name);
}

PyObject *own_member(py::handle cls, const char *name) {
    PyObject *found = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
    if (!found) throw py::attribute_error(name);
    Py_INCREF(found);  // kept with its class for the process
    return found;
}

// The first plain function among the contents of a closure's cells, or null.
py::object first_function_in(py::handle closure) {
    for (py::handle cell : closure) {
        PyObject *content;
        if (PyCell_Check(cell.ptr())) {
            content = PyCell_GET(cell.ptr());
            if (!content) {
                raise_error(PyExc_ValueError, "Cell is empty");
            }
            if (PyFunction_Check(content)) return py::reinterpret_borrow<py::object>(content);
            continue;
        }
        py::object value = cell.attr("cell_contents");
        if (PyFunction_Check(value.ptr())) return value;
    }
    return py::object();
}

bool is_cache_wrapper(py::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(unwraps().cache_type)) != 0;
}

py::object cached_unwrap(py::handle func) {
    static PyObject *const wrapped = interned("__wrapped__");
    return closure_unwrap(get_attr(func, wrapped));
}

// The attribute search of a class-based decorator's instance.
py::object function_of_object(py::object self) {
    static PyObject *const dict_name = interned("__dict__"), *const name_attr = interned("__name__"),
                           *const sym_name = node_fields::sym.name();
    py::object attributes = get_attr(get_attr(self, node_fields::py_obj.name()), dict_name);
    py::object sym = get_attr(self, sym_name);
    py::object kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    for (py::handle item : py::list(attributes.attr("items")())) {
        py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
        if (!PyFunction_Check(value.ptr())) continue;
        py::object name = get_attr(kind_unwrap(kind, value), name_attr);
        int same = PyObject_RichCompareBool(name.ptr(), sym.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return value;
    }
    raise_error(PyExc_RuntimeError, "Could not extract function from " + text_of(self.attr("TYPE_NAME")));
}

bool defined_by_def(py::handle sym, py::handle py_obj, py::handle container) {
    if (!is_instance(container, base_class("SymbolicContainer"))) return false;
    if (PyFunction_Check(py_obj.ptr())) return false;
    static PyObject *const source_symbol = node_fields::source_symbol.name(), *const lookup = interned("lookup");
    py::object root = get_attr(container, source_symbol), name = str_of(sym);
    std::shared_ptr<const source::SourceSymbol> record;
    bool direct = look_up_key(root, name, record);
    py::object found = direct ? py::object() : call(get_attr(root, lookup), {name});
    if (!kind_is_candidate(member_class("Variable"), sym, py_obj, container)) return false;
    if (direct) {
        // The model's function keys are the records of `SourceFunction.Key`.
        auto is_function_key = [](const std::shared_ptr<const source::SourceSymbol> &k) {
            return dynamic_cast<const source::FunctionKey *>(k.get()) != nullptr;
        };
        if (!record) return false;
        if (is_function_key(record)) return true;
        if (PyObject_TypeCheck(py_obj.ptr(), &PyProperty_Type) || record->origin != "Property") return false;
        return is_function_key(record->lookup("fget"));
    }
    py::handle key = function_key_class();
    if (is_instance(found, key)) return true;
    // A def under a decorator whose name holds "property" stands in the source as
    // the getter of a property symbol. When the live object is no property
    // (`functools.cached_property` and its like), it is the object that the
    // decorated def made, holding the def's function.
    if (found.is_none() || PyObject_TypeCheck(py_obj.ptr(), &PyProperty_Type)) return false;
    py::object origin = py::getattr(found, "origin", py::none());
    if (!PyUnicode_Check(origin.ptr()) || PyUnicode_CompareWithASCIIString(origin.ptr(), "Property") != 0) return false;
    return is_instance(found.attr("lookup")("fget"), key);
}

// Whether `cls` is a class that `type` made and whose bases `type` made, none
// with a metaclass of its own: no code of the program runs when its
// attributes are read statically, and `type`'s own `__name__` descriptor is
// found for it whatever its namespace holds.
bool plain_class(PyObject *cls) {
    if (Py_TYPE(cls) != &PyType_Type) return false;
    PyObject *mro = reinterpret_cast<PyTypeObject *>(cls)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (Py_TYPE(PyTuple_GET_ITEM(mro, i)) != &PyType_Type) return false;
    return true;
}

bool is_lambda(py::handle py_obj) {
    py::object name;
    if (PyFunction_Check(py_obj.ptr())) {
        name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyFunctionObject *>(py_obj.ptr())->func_name);
    } else {
        if (!PyCallable_Check(py_obj.ptr())) return false;
        // Every class of a module is callable: the static lookup, Python code, is
        // needed only where a metaclass could take part.
        bool found = plain_class(py_obj.ptr()) ||
                     truthy(trellic::import("utils.utils").attr("getattr_static")(py_obj, "__name__"));
        if (!found) return false;
        name = py_obj.attr("__name__");
    }
    int same = PyObject_RichCompareBool(name.ptr(), py::str("<lambda>").ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

}  // namespace

py::object closure_unwrap(py::handle func) {
    static PyObject *const closure_name = interned("__closure__");
    std::vector<PyObject *> walked{func.ptr()};
    py::object current = py::reinterpret_borrow<py::object>(func);
    for (;;) {
        py::object cells;
        if (PyFunction_Check(current.ptr())) {  // an exact type: functions have no subclasses
            // The type's own read-only descriptor, which no instance attribute hides.
            PyObject *closure = PyFunction_GET_CLOSURE(current.ptr());
            cells = py::reinterpret_borrow<py::object>(closure ? closure : Py_None);
        } else {
            PyObject *closure = PyObject_GetAttr(current.ptr(), closure_name);
            if (!closure) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                return current;
            }
            cells = py::reinterpret_steal<py::object>(closure);
        }
        if (cells.is_none() || !truthy(cells)) return current;
        py::object found = first_function_in(cells);
        if (!found || found.is(current)) return current;
        for (PyObject *seen : walked)
            if (seen == found.ptr()) return found;  // a ring: it closes here
        walked.push_back(found.ptr());
        current = found;
    }
}

py::object kind_unwrap(py::handle kind, py::handle func) {
    static PyObject *const name = interned("unwrap");
    PyObject *method = class_member(kind, name);
    if (method && method == unwraps().decorated) return closure_unwrap(func);
    if (method && method == unwraps().cached) return cached_unwrap(func);
    return call(get_attr(kind, name), {func});
}

void define_decorated(py::module_ &m) {
    py::object Function = member_class("Function");
    py::object options = member_record_options();
    unwraps().cache_type = py::object(py::module_::import("functools").attr("_lru_cache_wrapper")).release().ptr();

    // Closure-based decorators.
    Kind decorated_base(m, "DecoratedFunctionBase", {base_class("BaseObject")});
    decorated_base.is_candidate([](py::handle kind, py::handle, py::handle py_obj, py::handle) {
        return PyFunction_Check(py_obj.ptr()) && !kind_unwrap(kind, py_obj).is(py_obj);
    });
    decorated_base.node()
        .def_classmethod("unwrap", [](py::object, py::object func) { return closure_unwrap(func); }, py::arg("cls"),
                         py::arg("func"))
        .def("get_function", [](py::object self) {
            return kind_unwrap(py::type::of(self), NodeView(self).py_obj());
        });
    py::object DecoratedFunctionBase = decorated_base.build(options);
    unwraps().decorated = own_member(DecoratedFunctionBase, "unwrap");
    publish_member_class("DecoratedFunctionBase", DecoratedFunctionBase);

    Kind decorated(m, "DecoratedFunction", {DecoratedFunctionBase, Function});
    decorated.type_name("DecoratedFunction").weight(py::int_(30));
    decorated.node().def("to_public", [](py::object self) { return public_twin(self, "DecoratedFunction"); });
    py::object DecoratedFunction = decorated.build(options);
    publish_member_class("DecoratedFunction", DecoratedFunction);

    // Class-based decorators.
    Kind object_base(m, "DecoratedFunctionObjectBase", {DecoratedFunctionBase});
    object_base.is_candidate([](py::handle, py::handle sym, py::handle py_obj, py::handle container) {
        return defined_by_def(sym, py_obj, container);
    });
    object_base.node().def("get_function", &function_of_object);
    py::object DecoratedFunctionObjectBase = object_base.build(options);
    publish_member_class("DecoratedFunctionObjectBase", DecoratedFunctionObjectBase);

    Kind decorated_object(m, "DecoratedFunctionObject", {DecoratedFunctionObjectBase, Function});
    decorated_object.type_name("DecoratedFunctionObject").weight(py::int_(30));
    decorated_object.node().def("to_public",
                                [](py::object self) { return public_twin(self, "DecoratedFunctionObject"); });
    publish_member_class("DecoratedFunctionObject", decorated_object.build(options));

    // `functools.lru_cache` wrappers.
    Kind cached_base(m, "CachedFunctionBase", {DecoratedFunctionBase});
    cached_base.weight(py::int_(40)).is_candidate(
        [](py::handle, py::handle, py::handle py_obj, py::handle) { return is_cache_wrapper(py_obj); });
    cached_base.node()
        .def_classmethod("unwrap", [](py::object, py::object func) { return cached_unwrap(func); }, py::arg("cls"),
                         py::arg("func"))
        // The cache holds results of the code the function had: a patched (or
        // restored) function starts with an empty cache. A class or static
        // method holds the cache wrapper under `__func__`.
        .def("refresh_wrapper", [](py::object self) {
            py::object wrapper = NodeView(self).py_obj();
            if (!is_cache_wrapper(wrapper) && has_attr(wrapper, "__func__")) wrapper = wrapper.attr("__func__");
            if (is_cache_wrapper(wrapper)) wrapper.attr("cache_clear")();
        });
    py::object CachedFunctionBase = cached_base.build(options);
    unwraps().cached = own_member(CachedFunctionBase, "unwrap");
    publish_member_class("CachedFunctionBase", CachedFunctionBase);

    Kind cached(m, "CachedFunction", {CachedFunctionBase, DecoratedFunction});
    cached.type_name("CachedFunction");
    cached.node().def("to_public", [](py::object self) { return public_twin(self, "CachedFunction"); });
    publish_member_class("CachedFunction", cached.build(options));

    // Lambdas held by a module: patched in place like functions, never replaced.
    Kind lambda(m, "Lambda", {Function});
    const ClassRef &lambda_ref = lambda.ref();
    lambda.type_name("Lambda").is_candidate(
        [](py::handle, py::handle, py::handle py_obj, py::handle) { return is_lambda(py_obj); });
    lambda.node()
        .def_classmethod("weight",
                         [lambda_ref](py::object cls) {
                             py::object base = super_attr(lambda_ref, cls, "weight")();
                             return base + py::int_(10);
                         },
                         py::arg("cls"))
        .def("compare",
             [lambda_ref](py::object self, py::object new_) {
                 if (!is_instance(new_, lambda_ref.get())) raise_assertion();
                 py::list out;
                 py::object update = py::type::of(self).attr("Update");
                 if (truthy(update.attr("is_needed")(self, new_)))
                     out.append(update(py::arg("obj") = self, py::arg("new") = new_));
                 return out;
             },
             py::arg("new"))
        .def("to_public", [](py::object self) { return public_twin(self, "Lambda"); });
    publish_member_class("Lambda", lambda.build(options));
}

}  // namespace trellic::objects
