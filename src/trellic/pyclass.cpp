#include "trellic/pyclass.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <marshal.h>

#include "trellic/interop/interop.h"
#include "trellic/kept_files.h"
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
    if (!scope) scope = imported_module("types").attr("SimpleNamespace")(py::arg("__module__") = py::none());
    return scope;
}

py::object PyClass::builtin(const char *name) { return imported_module("builtins").attr(name); }

// `abc.abstractmethod` marks a function by setting an attribute on it, which a
// builtin function does not take; so the marked method is a small Python function
// that runs the body (or raises NotImplementedError when there is none).
py::object PyClass::abstract_method(const char *name, py::object body) {
    static py::dict &scope = immortal<py::dict>();
    if (scope.contains("_make")) return scope["_make"](name, body);
    // As `py::exec` runs it (its coding line first), from the kept code.
    py::str text("# -*- coding: utf-8 -*-\n"
                 "import abc\n"
                 "def _make(name, body):\n"
                 "    if body is None:\n"
                 "        def method(self, *args, **kwargs):\n"
                 "            raise NotImplementedError(name)\n"
                 "    else:\n"
                 "        def method(self, *args, **kwargs):\n"
                 "            return body(self, *args, **kwargs)\n"
                 "    method.__name__ = name\n"
                 "    return abc.abstractmethod(method)\n");
    if (!scope.contains("__builtins__")) scope["__builtins__"] = imported_module("builtins");
    imported_module("builtins").attr("exec")(kept_code(text, py::str("<string>"), "exec"), scope);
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
    // `type.__prepare__` (a metaclass that does not replace it) gives an empty
    // dictionary whatever it is asked: the body's namespace is then a copy.
    static PyObject *const prepare_name = PyUnicode_InternFromString("__prepare__");  // kept for the process
    static PyObject *const type_prepare = _PyType_Lookup(&PyType_Type, prepare_name);  // borrowed, the type's own
    py::object ns;
    if (type_prepare && PyType_Check(meta.ptr()) && Py_TYPE(meta.ptr()) == &PyType_Type &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(meta.ptr()), prepare_name) == type_prepare) {
        ns = py::reinterpret_steal<py::object>(PyDict_Copy(ns_.ptr()));
        if (!ns) throw py::error_already_set();
    } else {
        ns = has_attr(meta, "__prepare__") ? meta.attr("__prepare__")(name, bases, **keywords_)
                                           : py::object(py::dict());
        ns.attr("update")(ns_);
    }
    return meta(name, bases, ns, **keywords_);
}

py::object PyClass::build() {
    py::object types = imported_module("types");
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

// The code of each maker text, kept between runs in one file beside the
// package's own bytecode files (its `__pycache__`, where the interpreter puts
// them): for one interpreter a text always compiles to the same code, so a text
// found there is not compiled again at the next start. The file's head holds
// the interpreter's magic number and its name the cache tag; it is read, as the
// caches' entry files are, at the first maker needed. Each entry holds its code
// marshalled on its own, made into a code at its first use: a start uses a
// part of them (the makers of its classes' first calls), a reload others. A
// file that cannot be read or holds anything but such entries is no file (and
// is written again); an entry that gives no code of its text's shape is
// compiled again. The start writes the file, when it compiled texts the file
// lacks, as the interpreter writes bytecode files (not under
// `sys.dont_write_bytecode`; a failure is no file). The other texts the start
// compiles (`kept_code`) share the file.
struct KeptCodes {
    // text -> marshalled code of a maker's module text; (text, file name, mode)
    // -> of another text
    py::dict codes;
    // The codes made from those in this process, by the same keys.
    py::dict made;
    std::string path;
    bool read = false, added = false;
};

KeptCodes &kept_codes() {
    static KeptCodes &kept = immortal<KeptCodes>();
    return kept;
}

constexpr char kKeptCodesMark[] = "KVMC";

// Whether `code` is the code of a module text compiled under the file name `filename`.
bool is_module_code(py::handle code, py::handle filename) {
    if (!PyCode_Check(code.ptr()) || !PyUnicode_Check(filename.ptr())) return false;
    auto *c = reinterpret_cast<PyCodeObject *>(code.ptr());
    return PyUnicode_Check(c->co_filename) && PyUnicode_Compare(c->co_filename, filename.ptr()) == 0 &&
           PyUnicode_CompareWithASCIIString(c->co_name, "<module>") == 0;
}

bool is_kept_entry(py::handle key, py::handle form) {
    if (!PyBytes_CheckExact(form.ptr())) return false;
    if (PyUnicode_CheckExact(key.ptr())) return true;
    if (!PyTuple_CheckExact(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 3) return false;
    for (Py_ssize_t i = 0; i < 3; ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(key.ptr(), i))) return false;
    PyObject *mode = PyTuple_GET_ITEM(key.ptr(), 2);
    return PyUnicode_CompareWithASCIIString(mode, "exec") == 0 || PyUnicode_CompareWithASCIIString(mode, "eval") == 0;
}

// The code a kept entry holds, or None when its bytes give none compiled under `filename`.
py::object code_of_form(py::handle form, const py::str &filename) {
    PyObject *code = PyMarshal_ReadObjectFromString(PyBytes_AS_STRING(form.ptr()), PyBytes_GET_SIZE(form.ptr()));
    if (!code) {
        clear_ordinary_error();
        return py::none();
    }
    py::object loaded = py::reinterpret_steal<py::object>(code);
    return is_module_code(loaded, filename) ? loaded : py::object(py::none());
}

void read_kept_codes(KeptCodes &kept) {
    kept.read = true;
    try {
        kept.path = kept_file_path("trellic-methods");
        if (kept.path.empty()) return;
        py::object loaded = read_kept_file(kept.path, kKeptCodesMark);
        if (!PyDict_CheckExact(loaded.ptr())) return;
        for (auto item : py::reinterpret_borrow<py::dict>(loaded))
            if (!is_kept_entry(item.first, item.second)) return;
        kept.codes = py::reinterpret_borrow<py::dict>(loaded);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The code of `text` under `key` in the kept codes, else compiled (no inherited
// future features) and kept.
py::object kept_or_compiled(py::handle key, const py::str &text, const py::str &filename, const char *mode) {
    KeptCodes &kept = kept_codes();
    if (!kept.read) read_kept_codes(kept);
    PyObject *made = PyDict_GetItemWithError(kept.made.ptr(), key.ptr());  // borrowed
    if (made) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject *form = PyDict_GetItemWithError(kept.codes.ptr(), key.ptr());  // borrowed
    if (!form && PyErr_Occurred()) throw py::error_already_set();
    py::object code = form ? code_of_form(form, filename) : py::object(py::none());
    if (code.is_none()) {
        code = imported_module("builtins").attr("compile")(text, filename, mode, py::arg("dont_inherit") = true);
        PyObject *marshalled = PyMarshal_WriteObjectToString(code.ptr(), Py_MARSHAL_VERSION);
        if (!marshalled) throw py::error_already_set();
        kept.codes[key] = py::reinterpret_steal<py::object>(marshalled);
        kept.added = true;
    }
    kept.made[key] = code;
    return code;
}

// The code of the module text `text` (the maker's definition), as `exec(text)`
// in `dataclasses` compiles it: no inherited future features.
py::object maker_code(py::str text) { return kept_or_compiled(text, text, py::str("<string>"), "exec"); }

// The maker compiled from `text` in `globals`, compiled at its first use.
py::object maker_for(py::str text, py::object globals) {
    static py::dict &makers = immortal<py::dict>();
    py::tuple key = py::make_tuple(text, py::int_(reinterpret_cast<uintptr_t>(globals.ptr())));
    py::object kept = makers.attr("get")(key);
    if (!kept.is_none()) return kept[py::int_(0)];
    py::dict ns;
    imported_module("builtins").attr("exec")(maker_code(text), globals, ns);
    py::object maker = ns["__create_fn__"];
    makers[key] = py::make_tuple(maker, globals);
    return maker;
}

// `writer[0](*writer[1])`, the stock writer of `__init__` given its arguments,
// with the makers' texts compiled through the kept codes.
py::object write_with_kept_codes(py::object writer);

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
                    fn = write_with_kept_codes(writer);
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

py::object get(py::handle obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void set(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// A method's stand-in: its name, the text and the globals and locals to make it
// from, or the stock writer and its arguments.
py::object lazy_method(py::handle name, py::handle text, py::handle globals, py::handle locals, py::handle writer) {
    static PyObject *const name_n = interned("name"), *const text_n = interned("text"),
                           *const globals_n = interned("globals"), *const locals_n = interned("locals"),
                           *const wrap_n = interned("wrap"), *const writer_n = interned("writer");
    py::object lazy = lazy_method_class()();
    set(lazy, name_n, name);
    set(lazy, text_n, text);
    set(lazy, globals_n, globals);
    set(lazy, locals_n, locals);
    set(lazy, wrap_n, Py_False);
    set(lazy, writer_n, writer);
    return lazy;
}

// The rest of `_create_fn` once its text is written: the function, or its
// stand-in when it `waits` for its first use.
py::object method_from_text(py::str name, py::str text, py::object globals, py::dict locals, bool waits) {
    if (!making_now() && waits) return lazy_method(name, text, globals, locals, py::none());
    return maker_for(text, globals)(**locals);
}

// `_create_fn`'s text: the maker `__create_fn__(locals...)` around the function.
py::str create_fn_text(const std::string &fn_name, const std::string &arg_text, const std::string &return_annotation,
                       const std::string &body_text, const std::string &local_vars) {
    return py::str("def __create_fn__(" + local_vars + "):\n def " + fn_name + "(" + arg_text + ")" +
                   return_annotation + ":\n" + body_text + "\n return " + fn_name);
}

py::object cached_create_fn(py::str name, py::object args, py::object body_lines, py::kwargs kwargs) {
    py::object globals = kwargs.contains("globals") ? py::object(kwargs["globals"]) : py::none();
    // A class of the program's, made on another thread meanwhile: the stock maker's.
    if (!tool_globals(globals)) return stock_create_fn()(name, args, body_lines, **kwargs);
    py::object missing = imported_module("dataclasses").attr("MISSING");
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
    return method_from_text(name, create_fn_text(fn_name, arg_text, return_annotation, body_text, local_vars), globals,
                            locals, made_on_first_use(fn_name));
}

// `_init_fn(fields, std_fields, kw_only_fields, frozen, has_post_init, self_name,
// globals, slots)` for a class of the tool: its check of the fields' order made
// at once, with the same error, and the rest (the text, then the function) at
// the method's first lookup, by the stock writer given the same arguments.
py::object deferred_init_fn(py::args args) {
    py::object globals = args.size() == 8 ? py::object(args[6]) : py::none();
    if (making_now() || !tool_globals(globals)) return stock_init_fn()(*args);
    static PyObject *const init_n = interned("init"), *const default_n = interned("default"),
                           *const factory_n = interned("default_factory"), *const name_n = interned("name"),
                           *const init_name = interned("__init__");
    py::object missing = imported_module("dataclasses").attr("MISSING");
    bool seen_default = false;
    for (py::handle field : py::iter(args[1])) {
        if (!truthy(get(field, init_n))) continue;
        if (!(get(field, default_n).is(missing) && get(field, factory_n).is(missing)))
            seen_default = true;
        else if (seen_default)
            raise_error(PyExc_TypeError,
                        "non-default argument " + text_of(py::repr(get(field, name_n))) + " follows default argument");
    }
    return lazy_method(init_name, py::none(), globals, py::none(), py::make_tuple(stock_init_fn(), py::tuple(args)));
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
    CachedMethodMaker() : module_(imported_module("dataclasses")) {
        Helpers &ours = helpers(module_);
        // Another version of the module, or helpers someone else put there.
        if (!ours.maker || !current("_create_fn").is(depth() ? ours.maker : stock_create_fn())) return;
        if (ours.wrapper && !current("_recursive_repr").is(depth() ? ours.wrapper : stock_recursive_repr())) return;
        if (ours.writer && !current("_init_fn").is(depth() ? ours.writer : stock_init_fn())) return;
        py::object &maker = ours.maker, &wrapper = ours.wrapper, &writer = ours.writer;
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

    // Whether all three replacements exist and the module holds the stock helpers
    // (or ours, while a class is made): then a class of the tool may be processed
    // without them in place, calling the deferred makers itself.
    static bool all_ours() {
        py::module_ module = imported_module("dataclasses");
        Helpers &ours = helpers(module);
        if (!ours.maker || !ours.wrapper || !ours.writer) return false;
        auto is = [&](const char *name, const py::object &mine, const py::object &stock) {
            return py::getattr(module, name, py::none()).is(depth() ? mine : stock);
        };
        return is("_create_fn", ours.maker, stock_create_fn()) &&
               is("_recursive_repr", ours.wrapper, stock_recursive_repr()) && is("_init_fn", ours.writer, stock_init_fn());
    }

private:
    struct Helpers {
        py::object maker, wrapper, writer;
    };
    // The replacements, made once, for the stock helpers that are 3.11's.
    static Helpers &helpers(py::module_ &module) {
        static Helpers &made = immortal<Helpers>();
        if (stock_create_fn()) return made;
        stock_create_fn() = py::getattr(module, "_create_fn", py::none());
        stock_recursive_repr() = py::getattr(module, "_recursive_repr", py::none());
        stock_init_fn() = py::getattr(module, "_init_fn", py::none());
        if (has_parameters(stock_create_fn(), {"name", "args", "body", "globals", "locals", "return_type"}, 3))
            made.maker = py::cpp_function(&cached_create_fn, py::name("_create_fn"));
        if (made.maker && has_parameters(stock_recursive_repr(), {"user_function"}, 1))
            made.wrapper = py::cpp_function(&deferred_recursive_repr, py::name("_recursive_repr"));
        if (made.maker && has_parameters(stock_init_fn(),
                                         {"fields", "std_fields", "kw_only_fields", "frozen", "has_post_init",
                                          "self_name", "globals", "slots"},
                                         8))
            made.writer = py::cpp_function(&deferred_init_fn, py::name("_init_fn"));
        return made;
    }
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

py::object write_with_kept_codes(py::object writer) {
    CachedMethodMaker cached;
    return writer[py::int_(0)](*writer[py::int_(1)]);
}

}  // namespace

py::object kept_code(const py::str &text, const py::str &filename, const char *mode) {
    return kept_or_compiled(py::make_tuple(text, filename, mode), text, filename, mode);
}

py::object forward_ref(const char *arg) {
    py::object ForwardRef = imported_module("typing").attr("ForwardRef");
    // 3.11's `ForwardRef.__init__` sets these slots, its code compiled from the
    // text as below; another version's class is called.
    static const char *const slots[] = {"__forward_arg__",      "__forward_code__",        "__forward_evaluated__",
                                        "__forward_value__",    "__forward_is_argument__", "__forward_is_class__",
                                        "__forward_module__"};
    py::object own = py::getattr(ForwardRef, "__slots__", py::none());
    bool same = PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && PyTuple_CheckExact(own.ptr()) &&
                PyTuple_GET_SIZE(own.ptr()) == 7;
    for (Py_ssize_t i = 0; same && i < 7; ++i)
        same = PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(own.ptr(), i), slots[i]) == 0;
    if (!same || !*arg) return ForwardRef(arg);
    std::string text = arg[0] == '*' ? "(" + std::string(arg) + ",)[0]" : std::string(arg);
    py::object code;
    try {
        code = kept_code(py::str(text), py::str("<string>"), "eval");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        return ForwardRef(arg);  // which raises its own message
    }
    py::object ref = ForwardRef.attr("__new__")(ForwardRef);
    py::object values[] = {py::str(arg), code, py::bool_(false), py::none(), py::bool_(true), py::bool_(false), py::none()};
    for (int i = 0; i < 7; ++i) py::setattr(ref, slots[i], values[i]);
    return ref;
}

void keep_method_codes() {
    keep_patterns();
    KeptCodes &kept = kept_codes();
    if (!kept.added || kept.path.empty()) return;
    kept.added = false;
    write_kept_file(kept.path, kKeptCodesMark, kept.codes);
}

namespace {

// What `_process_class` of 3.11 takes from its own module, looked up once (the
// module of the process: the tool loads it first); `usable` is false for
// another version, whose processing may differ.
struct DataclassParts {
    py::object module, Field, Params, MISSING, FIELD, FIELD_INITVAR, KW_ONLY, InitVar;
    py::object update_abstractmethods, member_descriptor;
    bool usable = false;
};

const DataclassParts &dataclass_parts() {
    static DataclassParts &parts = immortal<DataclassParts>();
    static bool looked = false;
    if (looked) return parts;
    looked = true;
    if (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000) return parts;
    py::module_ dataclasses = imported_module("dataclasses");
    for (const char *name : {"Field", "_DataclassParams", "MISSING", "_FIELD", "_FIELD_INITVAR", "KW_ONLY", "InitVar",
                             "_process_class"})
        if (!has_attr(dataclasses, name)) return parts;
    parts.module = dataclasses;
    parts.Field = dataclasses.attr("Field");
    parts.Params = dataclasses.attr("_DataclassParams");
    parts.MISSING = dataclasses.attr("MISSING");
    parts.FIELD = dataclasses.attr("_FIELD");
    parts.FIELD_INITVAR = dataclasses.attr("_FIELD_INITVAR");
    parts.KW_ONLY = dataclasses.attr("KW_ONLY");
    parts.InitVar = dataclasses.attr("InitVar");
    parts.update_abstractmethods = imported_module("abc").attr("update_abstractmethods");
    parts.member_descriptor = imported_module("types").attr("MemberDescriptorType");
    parts.usable = true;
    return parts;
}

// The options this path takes: `init`, `repr` and `eq`; the others stay at
// their defaults (no ordering, freezing, forced hash, slots, keyword-only class).
// Each option as given (the parameters record keeps the values themselves).
bool plain_options(const py::dict &options, py::object &init, py::object &repr, py::object &eq) {
    init = repr = eq = py::bool_(true);
    for (auto item : options) {
        std::string key = py::str(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (key == "init")
            init = value;
        else if (key == "repr")
            repr = value;
        else if (key == "eq")
            eq = value;
        else
            return false;
    }
    return true;
}

// `getattr(obj, name, fallback)`. For a class whose metaclass looks attributes
// up as `type` does, a name that neither the class's MRO nor the metaclass's
// holds is the fallback at once: the lookup would make an AttributeError (its
// message formatted) only to drop it, for every field without a default.
py::object get_or(py::handle obj, PyObject *name, py::handle fallback) {
    if (PyType_Check(obj.ptr()) && Py_TYPE(obj.ptr())->tp_getattro == PyType_Type.tp_getattro &&
        PyUnicode_CheckExact(name) && !_PyType_Lookup(reinterpret_cast<PyTypeObject *>(obj.ptr()), name) &&
        !_PyType_Lookup(Py_TYPE(obj.ptr()), name))
        return py::reinterpret_borrow<py::object>(fallback);
    PyObject *value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::reinterpret_borrow<py::object>(fallback);
}

// A borrowed item of a class's own dictionary, or null.
PyObject *own_item(PyObject *ns, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(ns, name);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// `_is_kw_only`, `_is_initvar` and `_is_classvar` of 3.11 together, and a text
// annotation (which the stock path resolves by name): not a plain field's.
bool special_annotation(py::handle type, const DataclassParts &parts) {
    if (PyUnicode_Check(type.ptr())) return true;
    if (type.is(parts.KW_ONLY) || type.is(parts.InitVar) || py::type::of(type).is(parts.InitVar)) return true;
    PyObject *typing = PyDict_GetItemString(PyImport_GetModuleDict(), "typing");  // borrowed
    if (!typing) return false;
    py::object class_var = py::reinterpret_borrow<py::object>(typing).attr("ClassVar");
    if (type.is(class_var)) return true;
    static PyObject *const origin_n = interned("__origin__");
    return py::type::of(type).is(py::reinterpret_borrow<py::object>(typing).attr("_GenericAlias")) &&
           get(type, origin_n).is(class_var);
}

// `_tuple_str(obj_name, fields)`.
std::string tuple_text(const char *obj_name, const std::vector<std::string> &names) {
    if (names.empty()) return "()";
    std::string text = "(";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? "," : "") + std::string(obj_name) + "." + names[i];
    return text + ",)";
}

// `_process_class(cls, init, repr, eq, ...)` of 3.11 for a class of the tool
// with the plain options: its steps in its order, with its results (the same
// field records, parameters, methods through the same deferred makers,
// `__hash__`, `__match_args__`), at a fraction of the cost. An empty object,
// before any change to the class, leaves the class to `dataclasses` itself:
// another version, other options, a frozen base, a class variable, an init-only
// or keyword-only marker, a text annotation, a mutable default, a field record
// without an annotation (the stock path takes those, its errors included).
py::object quick_process_class(py::handle cls, const py::dict &options) {
    static PyObject *const fields_n = interned("__dataclass_fields__"), *const params_n = interned("__dataclass_params__"),
                           *const frozen_n = interned("frozen"), *const annotations_n = interned("__annotations__"),
                           *const default_n = interned("default"), *const hash_n = interned("__hash__"),
                           *const name_n = interned("name"), *const type_n = interned("type"),
                           *const field_type_n = interned("_field_type"), *const kw_only_n = interned("kw_only"),
                           *const init_n = interned("init"), *const repr_n = interned("repr"),
                           *const compare_n = interned("compare"), *const eq_n = interned("__eq__"),
                           *const post_init_n = interned("__post_init__"), *const doc_n = interned("__doc__"),
                           *const module_n = interned("__module__"), *const self_n = interned("self");
    const DataclassParts &parts = dataclass_parts();
    py::object init_option, repr_option, eq_option;
    if (!parts.usable || !plain_options(options, init_option, repr_option, eq_option)) return py::object();
    bool init = truthy(init_option), repr = truthy(repr_option), eq = truthy(eq_option);
    PyObject *missing = parts.MISSING.ptr();
    PyObject *ns = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;

    // Everything that sends the class to the stock path, before any change.
    py::tuple mro = py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_mro);
    std::vector<py::object> bases_fields;
    for (size_t i = mro.size(); i-- > 1;) {
        py::object base_fields = get_or(mro[i], fields_n, py::none());
        if (base_fields.is_none()) continue;
        if (truthy(get(get(mro[i], params_n), frozen_n))) return py::object();
        bases_fields.push_back(std::move(base_fields));
    }
    PyObject *own_annotations = own_item(ns, annotations_n);
    py::dict annotations = own_annotations ? py::dict(py::reinterpret_borrow<py::object>(own_annotations)) : py::dict();
    struct Own {
        py::object name, type, given;  // `given`: the class attribute, or MISSING
    };
    std::vector<Own> own;
    for (auto item : annotations) {
        if (special_annotation(item.second, parts)) return py::object();
        py::object given = get_or(cls, item.first.ptr(), missing);
        py::object default_value = given;
        if (py::isinstance(given, parts.Field))
            default_value = get(given, default_n);
        else if (py::isinstance(given, parts.member_descriptor))
            default_value = parts.MISSING;
        if (get(py::type::of(default_value), hash_n).is_none()) return py::object();
        own.push_back({py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second),
                       std::move(given)});
    }
    {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(ns, &pos, &key, &value)) {
            int is_field = PyObject_IsInstance(value, parts.Field.ptr());
            if (is_field < 0) throw py::error_already_set();
            if (is_field && !annotations.contains(key)) return py::object();
        }
    }

    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), get(cls, module_n).ptr());  // borrowed
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    py::object globals = module ? get(module, interned("__dict__")) : py::object(py::dict());
    set(cls, params_n, parts.Params(init_option, repr_option, eq_option, false, false, false));

    py::dict fields;
    for (const py::object &base_fields : bases_fields) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        py::dict base = py::reinterpret_borrow<py::dict>(base_fields);
        while (PyDict_Next(base.ptr(), &pos, &key, &value)) fields[get(value, name_n)] = py::handle(value);
    }
    std::vector<py::object> cls_fields;
    for (const Own &o : own) {
        py::object f;
        if (py::isinstance(o.given, parts.Field)) {
            f = o.given;
        } else {
            py::object default_value = py::isinstance(o.given, parts.member_descriptor) ? parts.MISSING : o.given;
            f = parts.Field(default_value, parts.MISSING, true, true, py::none(), true, py::none(), parts.MISSING);
        }
        set(f, name_n, o.name);
        set(f, type_n, o.type);
        set(f, field_type_n, parts.FIELD);
        if (get(f, kw_only_n).ptr() == missing) set(f, kw_only_n, Py_False);
        cls_fields.push_back(std::move(f));
    }
    for (const py::object &f : cls_fields) {
        py::object name = get(f, name_n);
        fields[name] = f;
        if (py::isinstance(get_or(cls, name.ptr(), py::none()), parts.Field)) {
            py::object default_value = get(f, default_n);
            if (default_value.ptr() == missing) {
                if (PyObject_DelAttr(cls.ptr(), name.ptr()) < 0) throw py::error_already_set();
            } else {
                set(cls, name.ptr(), default_value);
            }
        }
    }
    set(cls, fields_n, fields);

    PyObject *class_hash = own_item(ns, hash_n);
    bool has_explicit_hash = !(!class_hash || (class_hash == Py_None && own_item(ns, eq_n)));

    py::list all_init_fields;
    std::vector<py::object> field_list;
    {
        PyObject *key, *f;
        Py_ssize_t pos = 0;
        while (PyDict_Next(fields.ptr(), &pos, &key, &f)) {
            py::object kind = get(f, field_type_n);
            if (kind.is(parts.FIELD) || kind.is(parts.FIELD_INITVAR)) all_init_fields.append(f);
            if (kind.is(parts.FIELD)) field_list.push_back(py::reinterpret_borrow<py::object>(f));
        }
    }
    py::list std_init, kw_only_init;
    for (py::handle f : all_init_fields) {
        if (!truthy(get(f, init_n))) continue;
        (truthy(get(f, kw_only_n)) ? kw_only_init : std_init).append(f);
    }
    py::tuple std_init_fields(std_init), kw_only_init_fields(kw_only_init);

    auto set_new = [&](const char *name, py::handle value) {
        py::str key(name);
        if (!own_item(ns, key.ptr())) set(cls, key.ptr(), value);
    };
    auto names_of = [&](PyObject *flag) {
        std::vector<std::string> names;
        for (const py::object &f : field_list)
            if (truthy(get(f, flag))) names.push_back(text_of(get(f, name_n)));
        return names;
    };
    if (init) {
        bool has_post_init = has_attr(cls, py::handle(post_init_n));
        py::str self_name(fields.contains(py::handle(self_n)) ? "__dataclass_self__" : "self");
        set_new("__init__", deferred_init_fn(py::make_tuple(all_init_fields, std_init_fields, kw_only_init_fields,
                                                            false, has_post_init, self_name, globals, false)));
    }
    if (repr) {
        std::string shown;
        for (const std::string &name : names_of(repr_n))
            shown += (shown.empty() ? "" : ", ") + name + "={self." + name + "!r}";
        std::string body = "  return self.__class__.__qualname__ + f\"(" + shown + ")\"";
        py::object fn =
            method_from_text(py::str("__repr__"), create_fn_text("__repr__", "self", "", body, ""), globals, py::dict(), true);
        set_new("__repr__", deferred_recursive_repr(fn));
    }
    if (eq) {
        std::vector<std::string> compared = names_of(compare_n);
        std::string body = "  if other.__class__ is self.__class__:\n   return " + tuple_text("self", compared) +
                           "==" + tuple_text("other", compared) + "\n  return NotImplemented";
        set_new("__eq__", method_from_text(py::str("__eq__"), create_fn_text("__eq__", "self,other", "", body, ""),
                                           globals, py::dict(), true));
        // `_hash_action` for a class that compares and is not frozen: no hash
        // unless the class gives one.
        if (!has_explicit_hash) set(cls, hash_n, Py_None);
    }
    if (!truthy(get(cls, doc_n))) {
        py::object signature = imported_module("inspect").attr("signature")(cls);
        set(cls, doc_n, py::str(cls.attr("__name__")) + py::str(signature).attr("replace")(" -> None", ""));
    }
    py::tuple match_args(std_init_fields.size());
    for (size_t i = 0; i < std_init_fields.size(); ++i) match_args[i] = get(std_init_fields[i], name_n);
    set_new("__match_args__", match_args);
    parts.update_abstractmethods(cls);
    return py::reinterpret_borrow<py::object>(cls);
}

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
// (`copy`, which it imports, tries Jython's `org.python.core`.)
void import_dataclasses() { import_with_late_imports("dataclasses", {{"inspect"}}, {"org.python.core"}); }

py::object make_dataclass(py::handle cls, py::dict options) {
    bool lazy_doc = !has_own_doc(cls);
    // Any text keeps `dataclasses` from writing one; the real one replaces it.
    if (lazy_doc) cls.attr("__doc__") = py::str("-");
    py::object made;
    {
        ScopeFail restore([&] {
            if (lazy_doc) cls.attr("__doc__") = py::none();
        });
        if (CachedMethodMaker::all_ours()) made = quick_process_class(cls, options);
        if (!made) {
            CachedMethodMaker maker;
            made = imported_module("dataclasses").attr("dataclass")(cls, **options);
        }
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
