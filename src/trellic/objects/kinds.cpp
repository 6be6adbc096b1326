// The building blocks of node kinds and actions (see base.h): kinds with their
// nested action classes, the direct path to the class-level hooks given in
// C++, and the small action helpers.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "trellic/build_config.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

// The hooks given through `Kind`, keyed by the class-method object that stands
// in the class's namespace. The objects are kept alive here, so a key is never
// reused by another object.
struct HookTables {
    std::unordered_map<PyObject *, CandidateHook> candidate;
    std::unordered_map<PyObject *, py::object> weight;
    std::unordered_map<PyObject *, CreateHook> create;
    // Each registration adds to this list and nothing here removes an entry, so a kind whose body
    // runs twice has entries under both its old and its new class-method objects.
    std::vector<py::object> keep;
};

HookTables &tables() {
    static HookTables &t = immortal<HookTables>();
    return t;
}

py::object classmethod(py::cpp_function fn) { return py::module_::import("builtins").attr("classmethod")(fn); }

// The attribute of a class as its own namespace or a base's holds it, unbound.
PyObject *class_member(py::handle kind, PyObject *name) {
    // Anything that is not a class gives null, which sends the hook callers below to the ordinary
    // Python call.
    if (!PyType_Check(kind.ptr())) return nullptr;
    // The lookup walks the bases without binding and returns a borrowed reference. Ordinary
    // attribute access would make a new bound method each time, whose address could never match a
    // key in the hook tables.
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(kind.ptr()), name);
}

// The classes of `objects.base`, as its body left them when it finished.
struct BaseClasses {
    std::vector<std::pair<std::string, py::object>> by_name;
};

BaseClasses &base_classes() {
    static BaseClasses &classes = immortal<BaseClasses>();
    return classes;
}

}  // namespace

PyObject *interned(const char *name) {
    // Keyed by text rather than by pointer, so equal literals at different call sites share one
    // entry.
    static std::unordered_map<std::string, PyObject *> *names = new std::unordered_map<std::string, PyObject *>();
    auto it = names->find(name);
    // The caller gets a borrowed reference. The one the map holds is never dropped, so the pointer
    // can sit in a static.
    if (it != names->end()) return it->second;
    PyObject *text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    (*names)[name] = text;  // kept for the process
    return text;
}

PyObject *keyword_names(std::initializer_list<const char *> names) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char *name : names) {
        PyObject *text = interned(name);
        // PyTuple_SET_ITEM takes over a reference, while `interned` only lends one.
        Py_INCREF(text);
        PyTuple_SET_ITEM(tuple, i++, text);
    }
    return tuple;  // kept by the call site for the process
}

py::object get_attr(py::handle obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                std::initializer_list<py::handle> keyword_values, PyObject *keywords) {
    PyObject *args[12];
    // Checked before the arguments are written into the fixed buffer.
    if (1 + positional.size() + keyword_values.size() > 12) raise_error(PyExc_AssertionError, "too many arguments");
    // The layout is one spare slot, the positional values, then the keyword values. A call with no
    // positional values and three keyword values fills 4 of the 12 slots, so at most 11 arguments
    // fit.
    size_t n = 0;
    args[n++] = nullptr;  // room for a bound method's self
    for (py::handle a : positional) args[n++] = a.ptr();
    for (py::handle a : keyword_values) args[n++] = a.ptr();
    size_t nargs = positional.size();
    // `nargs` counts the positional values only; the callee matches the values after them with
    // `keywords` by position, so both must have the same order and length. The offset flag lets
    // the callee overwrite the spare slot before `args + 1` for a moment, which saves a bound
    // method from copying the array.
    PyObject *result = PyObject_Vectorcall(callable.ptr(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           keyword_values.size() ? keywords : nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void publish_base_classes(py::handle module) {
    // Filled aside and moved in at the end: if one of the names is missing, the exception leaves
    // the earlier table whole.
    BaseClasses fresh;
    for (const char *name : {"Action", "BaseObject", "Object", "Foreigner", "Container", "SourcedContainer",
                             "SymbolicContainer"})
        fresh.by_name.emplace_back(name, py::reinterpret_borrow<py::object>(module).attr(name));
    base_classes() = std::move(fresh);
}

py::object base_class(const char *name) {
    for (const auto &entry : base_classes().by_name)
        if (std::strcmp(entry.first.c_str(), name) == 0) return entry.second;  // (asked per member)
    // Reached for a name outside the published list, or before the module's body has finished and
    // published its classes.
    return trellic::import("objects.base").attr(name);
}

// The released reference keeps the class alive for the process, so the bare handle stays valid. If
// the import throws, the static stays unset and the next call tries again.
py::handle function_key_class() {
    // The source model's classes are made once, when its module first loads.
    static PyObject *const key =
        py::object(trellic::import("source.source_model").attr("SourceFunction").attr("Key")).release().ptr();
    return key;
}

py::object public_class(const char *name) { return trellic::import("public").attr(name); }

py::list kinds_list(std::initializer_list<py::object> kinds) {
    py::list out;
    for (const py::object &kind : kinds) out.append(kind);
    return out;
}

py::dict record_options() {
    py::dict options;
    options["repr"] = false;
    return options;
}

bool is_instance(py::handle obj, py::handle cls) {
    // Goes by the object's real type: `__class__` and `__instancecheck__` are not consulted, and a
    // `cls` that is not a class, such as a tuple of classes, gives false.
    return PyType_Check(cls.ptr()) &&
           PyType_IsSubtype(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
}

void ClassTable::publish(const char *name, py::handle cls) {
    // A name published again replaces its entry in place, because `get` stops at the first match
    // and would otherwise keep returning the old class.
    for (auto &entry : by_name_) {
        if (entry.first == name) {
            entry.second = py::reinterpret_borrow<py::object>(cls);
            return;
        }
    }
    by_name_.emplace_back(name, py::reinterpret_borrow<py::object>(cls));
}

py::object ClassTable::get(const char *name) const {
    for (const auto &entry : by_name_)
        if (std::strcmp(entry.first.c_str(), name) == 0) return entry.second;  // (asked per member)
    return trellic::import(module_).attr(name);
}

void OwnMethod::set(py::handle cls) {
    name_ = interned(text_);
    PyObject *found = class_member(cls, name_);
    if (!found) throw py::attribute_error(std::string("no method ") + text_);
    // Held, so a class whose module body runs again (and replaces it) leaves no dangling
    // pointer; the one it replaces is let go.
    Py_INCREF(found);
    // The macro stores the new pointer before it drops the old reference, so code run by that
    // release already sees the new method. A null old pointer is accepted.
    Py_XSETREF(method_, found);
}

bool OwnMethod::in(py::handle self) const {
    // True when the object's class still resolves the name to the recorded method: a subclass that
    // inherits it passes, one that overrides it does not. Attributes on the instance are not
    // looked at, and before `set` the answer is false.
    return method_ && _PyType_Lookup(Py_TYPE(self.ptr()), name_) == method_;
}

// ---------------------------------------------------------------------------
// Kind

Kind::Kind(py::handle module, std::string name, std::vector<py::object> bases)
    : module_(py::reinterpret_borrow<py::object>(module)),
      name_(std::move(name)),
      bases_(std::move(bases)),
      node_(module, name_) {
    for (const py::object &base : bases_) node_.base(base);
}

// A repeated name returns the body already begun, so an action can be filled in over several
// calls.
PyClass &Kind::action(const std::string &name) {
    for (NestedAction &a : actions_)
        if (a.name == name) return a.body;
    // The empty base list is a signal to `build`, which then derives the action from the one of
    // the same name on the kind's first base.
    actions_.push_back(NestedAction{name, {}, PyClass(module_, name_ + "." + name), ClassRef()});
    return actions_.back().body;
}

// Makes the action if it is not there yet, so the reference can be taken while the kind is still
// being described. `build` puts the class behind it.
const ClassRef &Kind::action_ref(const std::string &name) {
    action(name);
    for (NestedAction &a : actions_)
        if (a.name == name) return a.ref;
    raise_error(PyExc_AssertionError, "unreachable");
}

PyClass &Kind::action(const std::string &name, std::vector<py::object> bases) {
    PyClass &body = action(name);
    // The given list replaces an earlier one; the two are not merged.
    for (NestedAction &a : actions_)
        if (a.name == name) a.bases = std::move(bases);
    return body;
}

Kind &Kind::type_name(const char *text) {
    node_.attr("TYPE_NAME", py::str(text));
    return *this;
}

Kind &Kind::is_candidate(CandidateHook hook) {
    // The hook is stored twice: inside a class method for callers from Python, and bare in the
    // table, where `kind_is_candidate` finds it and skips the Python call.
    py::object method = classmethod(py::cpp_function(
        [hook](py::object cls, py::object sym, py::object py_obj, py::object container) {
            return hook(cls, sym, py_obj, container);
        },
        py::name("is_candidate"), py::arg("cls"), py::arg("sym"), py::arg("py_obj"),
        py::arg("container") = py::none()));
    // The lambda above captured its own copy, so moving the hook away here does not empty it. The
    // key must be the same object that goes into the class namespace below.
    tables().candidate[method.ptr()] = std::move(hook);
    tables().keep.push_back(method);
    node_.attr("is_candidate", method);
    return *this;
}

Kind &Kind::weight(py::object value) {
    py::object method =
        classmethod(py::cpp_function([value](py::object) { return value; }, py::name("weight"), py::arg("cls")));
    tables().weight[method.ptr()] = value;
    tables().keep.push_back(method);
    node_.attr("weight", method);
    return *this;
}

Kind &Kind::create(CreateHook hook) {
    py::object method = classmethod(py::cpp_function(
        [hook](py::object cls, py::object sym, py::object py_obj, py::object container) {
            return hook(cls, sym, py_obj, container);
        },
        py::name("create"), py::arg("cls"), py::arg("sym"), py::arg("py_obj"), py::arg("container")));
    tables().create[method.ptr()] = std::move(hook);
    tables().keep.push_back(method);
    node_.attr("create", method);
    return *this;
}

Kind &Kind::parent_kinds(ParentKindsHook hook) {
    // The class argument is dropped, so a subclass that inherits this method reports the same
    // parents. There is no table for this hook; it is reached through Python only.
    node_.attr("parent_kinds", classmethod(py::cpp_function([hook](py::object) { return hook(); },
                                                            py::name("parent_kinds"), py::arg("cls"))));
    return *this;
}

py::object Kind::build(py::dict options) {
    // Actions are finished first because each becomes an attribute of the node body, which has to
    // be complete before its own class is made.
    for (NestedAction &a : actions_) {
        if (a.bases.empty()) {
            if (bases_.empty()) throw py::type_error("nested action " + a.name + " of " + name_ + " has no base kind");
            // Only the first base is asked. For a kind with bases A and B, an action `Update`
            // without bases of its own derives from `A.Update`, even if B has one too.
            a.body.base(bases_[0].attr(a.name.c_str()));
        } else {
            for (const py::object &base : a.bases) a.body.base(base);
        }
        py::object cls = a.body.dataclass(options);
        a.ref.set(cls);
        node_.attr(a.name.c_str(), cls);
    }
    py::object cls = node_.dataclass(options);
    ref_.set(cls);
    return cls;
}

// ---------------------------------------------------------------------------
// Hook calls of the tree builder

bool kind_is_candidate(py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
    static PyObject *const is_candidate = interned("is_candidate");
    // A subclass that inherits the hook finds the same object and is passed as `kind` itself. One
    // that overrides the method in Python has another object there, misses the table and takes the
    // call below.
    if (PyObject *raw = class_member(kind, is_candidate)) {
        auto it = tables().candidate.find(raw);
        if (it != tables().candidate.end()) return it->second(kind, sym, py_obj, container);
    }
    static PyObject *const keywords = keyword_names({"sym", "py_obj", "container"});
    return truthy(call(get_attr(kind, is_candidate), {}, {sym, py_obj, container}, keywords));
}

bool own_candidate_test(py::handle kind) {
    static PyObject *const is_candidate = interned("is_candidate");
    PyObject *raw = class_member(kind, is_candidate);
    // Tells whether `kind_is_candidate` would take the direct path, without running the hook.
    return raw && tables().candidate.count(raw) > 0;
}

py::object kind_weight(py::handle kind) {
    static PyObject *const weight = interned("weight");
    if (PyObject *raw = class_member(kind, weight)) {
        auto it = tables().weight.find(raw);
        // The stored value is returned as it is, with no Python call; a weight defined in Python
        // is computed at each request.
        if (it != tables().weight.end()) return it->second;
    }
    return call(get_attr(kind, weight), {});
}

py::object kind_create(py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
    static PyObject *const create = interned("create");
    if (PyObject *raw = class_member(kind, create)) {
        auto it = tables().create.find(raw);
        if (it != tables().create.end()) return it->second(kind, sym, py_obj, container);
    }
    static PyObject *const keywords = keyword_names({"sym", "py_obj", "container"});
    return call(get_attr(kind, create), {}, {sym, py_obj, container}, keywords);
}

// ---------------------------------------------------------------------------
// Actions

void journal(py::handle action, py::handle done) { action.attr("journal")(done); }

py::list sort_by_priority(py::handle actions) {
    std::vector<std::pair<long long, py::object>> keyed;
    bool integral = true;
    for (py::handle action : actions) {
        py::object priority = action.attr("PRIORITY");
        long long key = 0;
        // Once one priority fails this test, `integral` stays false and the remaining keys are
        // unused zeros. The loop still runs to the end, since the fallback needs every action.
        if (integral && PyLong_Check(priority.ptr())) {
            int overflow = 0;
            // A value too large for `long long` sets `overflow` without raising a Python error, so
            // there is nothing to clear before falling back.
            key = PyLong_AsLongLongAndOverflow(priority.ptr(), &overflow);
            if (overflow) integral = false;
        } else {
            integral = false;
        }
        keyed.emplace_back(key, py::reinterpret_borrow<py::object>(action));
    }
    py::list out;
    if (!integral) {
        // Priorities that are not plain integers compare as Python compares them.
        py::list items;
        for (auto &k : keyed) items.append(k.second);
        py::object key = py::module_::import("operator").attr("attrgetter")("PRIORITY");
        // `sorted` keeps equal items in their given order even with `reverse`, so both paths agree
        // on ties.
        return py::module_::import("builtins").attr("sorted")(items, py::arg("key") = key, py::arg("reverse") = true);
    }
    // Highest first, ties in the order given: priorities 1, 5, 1 come out as 5, the first 1, the
    // second 1.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (auto &k : keyed) out.append(k.second);
    return out;
}

void extend(py::list &out, py::handle items) {
    for (py::handle item : items) out.append(item);
}

void apply_change(py::handle action, const std::function<void()> &change) {
    try {
        change();
    } catch (...) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);  // none pending for a C++ exception; kept for a raw API error
        // Leaves a mark on the action that `change_failed` reads later. An error from setting it
        // is cleared below, so the caller still gets the exception of the change itself.
        PyObject_SetAttrString(action.ptr(), "_change_failed", Py_True);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        throw;
    }
}

bool change_failed(py::handle action) {
    // Reads the instance's own dictionary, so a class attribute of the same name does not count.
    // An object without a dictionary is reported as not failed.
    PyObject *dict = PyObject_GenericGetDict(action.ptr(), nullptr);
    if (!dict) {
        clear_ordinary_error();
        return false;
    }
    bool failed = PyDict_GetItemString(dict, "_change_failed") == Py_True;
    Py_DECREF(dict);
    return failed;
}

bool integration_build() {
    py::object stage = trellic::build_settings().attr("test_type");
    // With no stage set, the answer comes before `diagnostics.dev_hooks` is imported.
    if (stage.is_none()) return false;
    return stage.equal(trellic::import("diagnostics.dev_hooks").attr("TestType").attr("INTEGRATION"));
}

void raise_assertion() {
    // The error has to be pending before the throw, because `error_already_set` picks it up from
    // the interpreter when constructed.
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object required_parent(py::handle node) {
    NodeView parent = NodeView(node).parent();
    // Callers can use the result without a check of their own: a node without a parent ends in an
    // AssertionError here.
    if (!truthy(parent)) raise_assertion();
    return parent;
}

}  // namespace trellic::objects
