// The settings library's C++ interface for its own modules (`environ`, `ctx`,
// `secrets`): the node classes of `vars`, the error classes of `exceptions`, and
// the small object-level operations the library builds on.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"

namespace trellic::varlume {

namespace py = pybind11;

// What the families that no start of the tool uses export (their `__all__`):
// the in-memory settings (`ctx`) and the secrets (`secrets`). The package binds
// these names at their first read.
inline constexpr const char *kCtxExports[] = {"ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"};
inline constexpr const char *kSecretsExports[] = {"secret", "Secrets", "computed_secret", "SecretsGroup"};

// The node classes, read from the imported `vars` module.
struct VarClasses {
    py::object BaseVar, FinalVar, Var, ComputedMixin, VarGroup;
};
VarClasses var_classes();

// An error class of the `exceptions` module, built with keyword arguments.
py::object make_error(const char *class_name, const py::dict &kwargs);

// True when the object's class derives from `cls` (a real subclass: settings
// classes are never registered as virtual subclasses).
bool is_a(py::handle obj, py::handle cls);

// `object.__getattribute__` and `object.__setattr__`: the plain lookup and store
// that bypass a group's read and write rules.
py::object get_plainly(py::handle obj, py::handle name);
void set_plainly(py::handle obj, py::handle name, py::handle value);

// `group.<name>`, by the group's read rule, without the Python-level call of its
// `__getattribute__`, for a setting read on every import: a ready leaf whose
// `_get_value` is the plain `Var` one gives its `_value`. Any other group,
// leaf or class (a subclass with rules of its own) is read through the group.
py::object read_setting(py::handle group, const char *name);

// The dotted full name by the parent chain (the `BaseVar._fullname` rule).
py::object base_fullname(py::handle node);

// A reference to the class a method belongs to, filled in once the class is
// built, so that its C++ methods can make cooperative `super()` calls. It holds
// the class weakly: the class owns its methods, not the other way round.
class ClassCell {
public:
    void set(py::handle cls) { *ref_ = py::weakref(cls); }
    py::object get() const {
        py::object cls = (*ref_)();
        if (cls.is_none()) throw py::type_error("the settings class of this method no longer exists");
        return cls;
    }

private:
    std::shared_ptr<py::object> ref_ = std::make_shared<py::object>();
};

// Builds a root: runs the group constructor `group_init` with the keyword
// arguments, makes the root its own `_root` and processes the tree.
void init_root(py::handle self, py::handle group_init, const py::kwargs &kwargs);

// Adds `validate()` and the `errors` property (the group's own checks) to a root
// class, as the context and secret roots have them.
PyClass &add_root_checks(PyClass &cls);

}  // namespace trellic::varlume
