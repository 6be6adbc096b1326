#include "trellic/pyclass.h"

#include <pybind11/eval.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "trellic/interop/interop.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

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

py::handle PyClass::method_scope() {
    static py::object &scope = immortal<py::object>();
    if (!scope) scope = py::module_::import("types").attr("SimpleNamespace")(py::arg("__module__") = py::none());
    return scope;
}

py::object PyClass::builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `abc.abstractmethod` marks a function by setting an attribute on it, which a
// builtin function does not take; so the marked method is a small Python function
// that runs the body (or raises NotImplementedError when there is none).
py::object PyClass::abstract_method(const char *name, py::object body) {
    static py::dict &scope = immortal<py::dict>();
    if (scope.contains("_make")) return scope["_make"](name, body);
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

// `types.new_class` for bases that are all classes (nothing to resolve): the
// most derived metaclass, its `__prepare__`, the body, the call; in C++, as
// the class statement does it.
py::object PyClass::new_class_of_types(const std::string &name, py::tuple bases) {
    py::object meta = metaclass_ ? metaclass_
                      : bases.size() ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())))
                                     : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    if (PyType_Check(meta.ptr())) {
        for (py::handle base : bases) {
            PyObject *base_meta = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
            int derived = PyObject_IsSubclass(meta.ptr(), base_meta);
            if (derived < 0) throw py::error_already_set();
            if (derived) continue;
            int wider = PyObject_IsSubclass(base_meta, meta.ptr());
            if (wider < 0) throw py::error_already_set();
            if (!wider)
                raise_error(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                            "of the metaclasses of all its bases");
            meta = py::reinterpret_borrow<py::object>(base_meta);
        }
    }
    py::object ns = has_attr(meta, "__prepare__") ? meta.attr("__prepare__")(name, bases, **keywords_)
                                                  : py::object(py::dict());
    ns.attr("update")(ns_);
    return meta(name, bases, ns, **keywords_);
}

py::object PyClass::build() {
    py::object types = py::module_::import("types");
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    if (py::len(annotations_)) ns_["__annotations__"] = annotations_;

    std::string name = qualname_.substr(qualname_.rfind('.') == std::string::npos ? 0 : qualname_.rfind('.') + 1);
    py::object cls;
    bool plain_bases = true;
    for (py::handle base : bases) plain_bases = plain_bases && PyType_Check(base.ptr());
    if (plain_bases) {
        cls = new_class_of_types(name, bases);
    } else {
        // `Generic[T]` and other bases with `__mro_entries__`.
        py::dict kwds = keywords_;
        if (metaclass_) kwds["metaclass"] = metaclass_;
        py::dict body = ns_;
        py::cpp_function exec_body([body](py::dict ns) { ns.attr("update")(body); });
        cls = types.attr("new_class")(name, bases, kwds, exec_body);
    }
    if (qualname_.find('.') == std::string::npos) module_.attr(name.c_str()) = cls;
    return cls;
}

py::object PyClass::dataclass(py::dict options) {
    py::object cls = build();
    py::object decorated = make_dataclass(cls, options);
    if (qualname_.find('.') == std::string::npos) module_.attr(py::str(decorated.attr("__name__"))) = decorated;
    return decorated;
}

namespace {

// The method maker of `dataclasses` (3.11): it writes the text of a function
// inside a maker `__create_fn__(locals...)`, compiles and runs that text, and
// calls the maker with the locals. Compiling is most of a dataclass's cost, and
// the texts repeat: records of one module share their fields' names. This one
// writes the same text, and keeps the maker compiled from each text in each
// module's globals (holding those globals, so their id is never another's).
py::object &stock_create_fn() {
    static py::object &stock = immortal<py::object>();
    return stock;
}

// Its wrapper of `__repr__` against recursion (`_recursive_repr`), which reads the
// function it wraps; replaced too when it is the one of 3.11, so that `__repr__`
// can wait as well.
py::object &stock_recursive_repr() {
    static py::object &stock = immortal<py::object>();
    return stock;
}

bool &repr_waits() {
    static bool replaced = false;
    return replaced;
}

// Its writer of `__init__` (`_init_fn`), replaced too when it is the one of 3.11:
// the text of an `__init__` is written only when the method is first looked up.
py::object &stock_init_fn() {
    static py::object &stock = immortal<py::object>();
    return stock;
}

// How many methods are being made for their first lookup (with the interpreter
// lock held): meanwhile the replaced helpers make functions, not stand-ins.
int &making_now() {
    static int count = 0;
    return count;
}

// Whether `globals` are those of a module of the tool.
bool tool_globals(py::handle globals) {
    if (!PyDict_Check(globals.ptr())) return false;
    PyObject *name = PyDict_GetItemString(globals.ptr(), "__name__");  // borrowed
    if (!name || !PyUnicode_Check(name)) return false;
    std::string text = py::str(name);
    const std::string &package = package_name();
    return text.compare(0, package.size(), package) == 0 && (text.size() == package.size() || text[package.size()] == '.');
}

// The maker compiled from `text` in `globals`, compiled at its first use.
py::object maker_for(py::str text, py::object globals) {
    static py::dict &makers = immortal<py::dict>();
    py::tuple key = py::make_tuple(text, py::int_(reinterpret_cast<uintptr_t>(globals.ptr())));
    py::object kept = makers.attr("get")(key);
    if (!kept.is_none()) return kept[py::int_(0)];
    py::dict ns;
    py::module_::import("builtins").attr("exec")(text, globals, ns);
    py::object maker = ns["__create_fn__"];
    makers[key] = py::make_tuple(maker, globals);
    return maker;
}

// The methods a class may never call in a run (most of the tool's are never
// compared, many never made) are compiled when first looked up. These are the
// ones `dataclasses` stores through `_set_new_attribute` or gives the class's
// qualified name, so the function made later is the one it would have stored;
// `__repr__` is wrapped when it is made. A frozen class's `__setattr__` and
// `__delattr__` are stored under the function's own name, so those are made at once.
bool made_on_first_use(const std::string &name) {
    static const char *const names[] = {"__init__", "__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__"};
    for (const char *known : names)
        if (name == known) return true;
    return name == "__repr__" && repr_waits();
}

// The stand-in stored in the class for such a method: a descriptor that, at the
// first lookup through the class, a subclass or an instance, makes the function,
// gives it the qualified name `dataclasses` would have, puts it in place of
// itself in the class that holds it and answers as the function does.
py::object lazy_method_class() {
    static py::object &cls = immortal<py::object>();
    if (cls) return cls;
    py::dict ns;
    ns["__module__"] = py::str(package_name());
    ns["__slots__"] = py::make_tuple("name", "text", "globals", "locals", "wrap", "writer");
    ns["__get__"] = py::cpp_function(
        [](py::object self, py::object instance, py::object owner) -> py::object {
            if (owner.is_none()) owner = py::type::of(instance);
            py::str name = self.attr("name");
            py::object holder = py::none();
            for (py::handle klass : py::tuple(owner.attr("__mro__"))) {
                PyObject *found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(klass.ptr())->tp_dict,
                                                          name.ptr());  // borrowed
                if (found == self.ptr()) {
                    holder = py::reinterpret_borrow<py::object>(klass);
                    break;
                }
                if (!found && PyErr_Occurred()) throw py::error_already_set();
            }
            py::object fn;
            {
                ++making_now();
                ScopeExit made([] { --making_now(); });
                py::object writer = self.attr("writer");
                if (!writer.is_none()) {
                    fn = writer[py::int_(0)](*writer[py::int_(1)]);
                } else {
                    py::dict locals = self.attr("locals");
                    fn = maker_for(self.attr("text"), self.attr("globals"))(**locals);
                }
            }
            if (truthy(self.attr("wrap"))) fn = stock_recursive_repr()(fn);
            if (!holder.is_none()) {
                fn.attr("__qualname__") = py::str(holder.attr("__qualname__")) + py::str(".") + name;
                py::setattr(holder, name, fn);
            }
            return fn.attr("__get__")(instance, owner);
        },
        py::is_method(PyClass::method_scope()), py::arg("instance"), py::arg("owner") = py::none());
    cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "_DataclassMethod", py::make_tuple(), ns);
    return cls;
}

py::object cached_create_fn(py::str name, py::object args, py::object body_lines, py::kwargs kwargs) {
    py::object globals = kwargs.contains("globals") ? py::object(kwargs["globals"]) : py::none();
    // A class of the program's, made on another thread meanwhile: the stock maker's.
    if (!tool_globals(globals)) return stock_create_fn()(name, args, body_lines, **kwargs);
    py::object missing = py::module_::import("dataclasses").attr("MISSING");
    py::object locals_arg = kwargs.contains("locals") ? py::object(kwargs["locals"]) : py::none();
    py::dict locals = locals_arg.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(locals_arg);
    py::object return_type = kwargs.contains("return_type") ? py::object(kwargs["return_type"]) : missing;
    std::string return_annotation;
    if (!return_type.is(missing)) {
        locals["_return_type"] = return_type;
        return_annotation = "->_return_type";
    }
    std::string arg_text = text_of(py::str(",").attr("join")(args));
    py::list body(body_lines);
    std::string body_text;
    for (size_t i = 0; i < body.size(); ++i) body_text += (i ? "\n  " : "  ") + text_of(body[i]);
    std::string local_vars = text_of(py::str(", ").attr("join")(locals.attr("keys")()));
    std::string fn_name = name;
    py::str text("def __create_fn__(" + local_vars + "):\n def " + fn_name + "(" + arg_text + ")" + return_annotation +
                 ":\n" + body_text + "\n return " + fn_name);
    if (!making_now() && made_on_first_use(fn_name)) {
        py::object lazy = lazy_method_class()();
        lazy.attr("name") = name;
        lazy.attr("text") = text;
        lazy.attr("globals") = globals;
        lazy.attr("locals") = locals;
        lazy.attr("wrap") = false;
        lazy.attr("writer") = py::none();
        return lazy;
    }
    return maker_for(text, globals)(**locals);
}

// `_init_fn(fields, std_fields, kw_only_fields, frozen, has_post_init, self_name,
// globals, slots)` for a class of the tool: its check of the fields' order made
// at once, with the same error, and the rest (the text, then the function) at
// the method's first lookup, by the stock writer given the same arguments.
py::object deferred_init_fn(py::args args) {
    py::object globals = args.size() == 8 ? py::object(args[6]) : py::none();
    if (making_now() || !tool_globals(globals)) return stock_init_fn()(*args);
    py::object missing = py::module_::import("dataclasses").attr("MISSING");
    bool seen_default = false;
    for (py::handle field : py::iter(args[1])) {
        if (!truthy(field.attr("init"))) continue;
        if (!(py::object(field.attr("default")).is(missing) && py::object(field.attr("default_factory")).is(missing)))
            seen_default = true;
        else if (seen_default)
            raise_error(PyExc_TypeError, "non-default argument " + text_of(py::repr(field.attr("name"))) +
                                             " follows default argument");
    }
    py::object lazy = lazy_method_class()();
    lazy.attr("name") = py::str("__init__");
    lazy.attr("text") = py::none();
    lazy.attr("globals") = globals;
    lazy.attr("locals") = py::none();
    lazy.attr("wrap") = false;
    lazy.attr("writer") = py::make_tuple(stock_init_fn(), py::tuple(args));
    return lazy;
}

// The recursion wrapper of a `__repr__` that waits: it wraps the function when
// the function is made.
py::object deferred_recursive_repr(py::object fn) {
    if (!py::isinstance(fn, lazy_method_class())) return stock_recursive_repr()(fn);
    fn.attr("wrap") = true;
    return fn;
}

// Whether `function` is a Python function with these parameters (positional,
// then keyword-only): the stock helper a replacement was written for.
bool has_parameters(py::handle function, std::initializer_list<const char *> names, int positional) {
    py::object code = py::getattr(function, "__code__", py::none());
    if (code.is_none()) return false;
    py::tuple varnames = code.attr("co_varnames");
    int keywords = static_cast<int>(names.size()) - positional;
    if (code.attr("co_argcount").cast<int>() != positional || code.attr("co_kwonlyargcount").cast<int>() != keywords)
        return false;
    size_t i = 0;
    for (const char *name : names)
        if (std::string(py::str(varnames[i++])) != name) return false;
    return true;
}

// While a class of the tool is made, `dataclasses` makes methods through the
// caching maker (3.11's: name, args and body, then globals, locals and
// return_type by keyword), writes `__init__` through the deferred writer and
// wraps `__repr__` through the deferred wrapper.
// Nested and concurrent uses (another thread making one of the tool's classes
// meanwhile) count, so the stock helpers come back with the last.
class CachedMethodMaker {
public:
    CachedMethodMaker() : module_(py::module_::import("dataclasses")) {
        static py::object &maker = immortal<py::object>(), &wrapper = immortal<py::object>(),
                          &writer = immortal<py::object>();
        if (!stock_create_fn()) {
            stock_create_fn() = py::getattr(module_, "_create_fn", py::none());
            stock_recursive_repr() = py::getattr(module_, "_recursive_repr", py::none());
            stock_init_fn() = py::getattr(module_, "_init_fn", py::none());
            if (has_parameters(stock_create_fn(), {"name", "args", "body", "globals", "locals", "return_type"}, 3))
                maker = py::cpp_function(&cached_create_fn, py::name("_create_fn"));
            if (maker && has_parameters(stock_recursive_repr(), {"user_function"}, 1))
                wrapper = py::cpp_function(&deferred_recursive_repr, py::name("_recursive_repr"));
            if (maker && has_parameters(stock_init_fn(),
                                        {"fields", "std_fields", "kw_only_fields", "frozen", "has_post_init",
                                         "self_name", "globals", "slots"},
                                        8))
                writer = py::cpp_function(&deferred_init_fn, py::name("_init_fn"));
        }
        // Another version of the module, or helpers someone else put there.
        if (!maker || !current("_create_fn").is(depth() ? maker : stock_create_fn())) return;
        if (wrapper && !current("_recursive_repr").is(depth() ? wrapper : stock_recursive_repr())) return;
        if (writer && !current("_init_fn").is(depth() ? writer : stock_init_fn())) return;
        active_ = true;
        if (depth()++ == 0) {
            module_.attr("_create_fn") = maker;
            if (wrapper) module_.attr("_recursive_repr") = wrapper;
            if (writer) module_.attr("_init_fn") = writer;
            repr_waits() = bool(wrapper);
            init_waits() = bool(writer);
        }
    }
    ~CachedMethodMaker() {
        if (!active_ || --depth()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject_SetAttrString(module_.ptr(), "_create_fn", stock_create_fn().ptr()) < 0) PyErr_Clear();
        if (repr_waits() && PyObject_SetAttrString(module_.ptr(), "_recursive_repr", stock_recursive_repr().ptr()) < 0)
            PyErr_Clear();
        if (init_waits() && PyObject_SetAttrString(module_.ptr(), "_init_fn", stock_init_fn().ptr()) < 0)
            PyErr_Clear();
        repr_waits() = init_waits() = false;
        PyErr_Restore(type, value, trace);
    }
    CachedMethodMaker(const CachedMethodMaker &) = delete;
    CachedMethodMaker &operator=(const CachedMethodMaker &) = delete;

private:
    static int &depth() {
        static int count = 0;  // changed with the interpreter lock held
        return count;
    }
    static bool &init_waits() {
        static bool replaced = false;
        return replaced;
    }
    py::object current(const char *name) { return py::getattr(module_, name, py::none()); }
    py::module_ module_;
    bool active_ = false;
};

// The docstring `dataclasses` gives a class without one ("Name(a: int, b: str = '')"),
// made at its first reading and then kept in the class.
py::object lazy_doc_class() {
    static py::object &cls = immortal<py::object>();
    if (cls) return cls;
    py::dict ns;
    ns["__module__"] = py::str(package_name());
    ns["__slots__"] = py::make_tuple("owner");
    ns["__get__"] = py::cpp_function(
        [](py::object self, py::object, py::object) -> py::object {
            py::object owner = self.attr("owner");
            py::object signature = py::module_::import("inspect").attr("signature")(owner);
            py::str text = py::str(owner.attr("__name__")) +
                           py::str(signature).attr("replace")(" -> None", "").cast<py::str>();
            owner.attr("__doc__") = text;
            return std::move(text);
        },
        py::is_method(PyClass::method_scope()), py::arg("instance"), py::arg("owner") = py::none());
    cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "_DataclassDoc", py::make_tuple(), ns);
    return cls;
}

bool has_own_doc(py::handle cls) {
    py::dict ns = cls.attr("__dict__");
    return ns.contains("__doc__") && truthy(ns["__doc__"]);
}

}  // namespace

// `dataclasses` imports `inspect` at its top and uses it only to write the
// docstring of a class that has none (`inspect.signature`); with it come `dis`
// and `opcode`, about 4% of a start that makes no such class. So `inspect`
// comes at its first use.
void import_dataclasses() { import_with_late_imports("dataclasses", {{"inspect"}}); }

py::object make_dataclass(py::handle cls, py::dict options) {
    bool lazy_doc = !has_own_doc(cls);
    // Any text keeps `dataclasses` from writing one; the real one replaces it.
    if (lazy_doc) cls.attr("__doc__") = py::str("-");
    py::object made;
    {
        ScopeFail restore([&] {
            if (lazy_doc) cls.attr("__doc__") = py::none();
        });
        CachedMethodMaker maker;
        made = py::module_::import("dataclasses").attr("dataclass")(cls, **options);
    }
    if (lazy_doc && made.is(cls)) {
        py::object doc = lazy_doc_class()();
        doc.attr("owner") = made;
        made.attr("__doc__") = doc;
    }
    return made;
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
