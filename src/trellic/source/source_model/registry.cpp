// The source registry: the parsed files of one core, by path and by module name,
// and their disk cache.
#include "trellic/diagnostics/disk_cache.h"

#include <optional>
#include <string_view>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/source/source_model.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

struct SourceRegistry {
    py::object core;
    py::object disk_cache;
    py::dict modules;  // path -> SourceModule
    py::dict keys;     // path -> SourceModule.Key
    py::dict paths;    // module name -> path
};

PyObject *source_cache_type = nullptr;

// An entry file of the sources cache holds the module key's stored state (its
// text fields, flags, time, the names it uses and star-imports, its subtree as
// stored) in the disk cache's binary form; every warm import reads one. Entries
// of the pickled form are still read, and a key whose state this form cannot
// hold is pickled.
constexpr std::string_view kEntryForm = "kavesto key 1\n";

// The stored state's items by kind, in order (the first is the form's marker).
enum class Item { Text, Flag, Number, Texts, Bytes };
constexpr Item kStateItems[] = {Item::Text, Item::Text, Item::Text, Item::Text,  Item::Flag,  Item::Text, Item::Flag,
                                Item::Text, Item::Text, Item::Number, Item::Texts, Item::Texts, Item::Bytes};

// The key's entry file in this form, or nothing for a key it cannot hold (a text
// without a UTF-8 form: a file name with bytes the file system's encoding could
// not decode): that key is pickled.
std::optional<py::bytes> packed_key(py::handle entry) {
    if (!py::type::of(entry).is(py::type::of<ModuleKey>())) return std::nullopt;
    py::tuple state = entry.cast<const ModuleKey &>().stored_state();
    if (state.size() != std::size(kStateItems) + 1 || !py::str(ModuleKey::kStoredForm).equal(state[0])) return std::nullopt;
    diagnostics::EntryWriter out(kEntryForm);
    // A text with a UTF-8 form, written as its bytes.
    auto text = [&out](py::handle value) {
        std::optional<std::string_view> utf8;
        if (!PyUnicode_CheckExact(value.ptr()) || !(utf8 = utf8_view(value))) return false;
        out.bytes(*utf8);
        return true;
    };
    for (size_t i = 0; i < std::size(kStateItems); ++i) {
        py::handle item = state[i + 1];
        switch (kStateItems[i]) {
        case Item::Text:
            if (!text(item)) return std::nullopt;
            break;
        case Item::Flag:
            if (!PyBool_Check(item.ptr())) return std::nullopt;
            out.flag(item.ptr() == Py_True);
            break;
        case Item::Number:
            if (!PyFloat_CheckExact(item.ptr())) return std::nullopt;
            out.number(PyFloat_AS_DOUBLE(item.ptr()));
            break;
        case Item::Texts:
            if (!PyList_CheckExact(item.ptr())) return std::nullopt;
            out.count(static_cast<size_t>(PyList_GET_SIZE(item.ptr())));
            for (py::handle one : item)
                if (!text(one)) return std::nullopt;
            break;
        case Item::Bytes:
            if (!PyBytes_CheckExact(item.ptr())) return std::nullopt;
            out.bytes(bytes_view(item));
            break;
        }
    }
    return out.done();
}

py::str utf8_text(std::string_view data) {
    PyObject *text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::object unpacked_key(std::string_view data) {
    diagnostics::EntryReader reader(data, kEntryForm);
    py::tuple state(std::size(kStateItems) + 1);
    state[0] = py::str(ModuleKey::kStoredForm);
    for (size_t i = 0; i < std::size(kStateItems); ++i) {
        py::object item;
        switch (kStateItems[i]) {
        case Item::Text:
            item = utf8_text(reader.bytes());
            break;
        case Item::Flag:
            item = py::bool_(reader.flag());
            break;
        case Item::Number:
            item = py::float_(reader.number());
            break;
        case Item::Texts: {
            size_t n = reader.count();
            py::list texts;
            for (size_t k = 0; k < n; ++k) texts.append(utf8_text(reader.bytes()));
            item = texts;
            break;
        }
        case Item::Bytes: {
            std::string_view bytes = reader.bytes();
            item = py::bytes(bytes.data(), bytes.size());
            break;
        }
        }
        state[i + 1] = item;
    }
    reader.end();
    return py::cast(ModuleKey::from_stored_state(state));
}

// The cache's own reading of an entry of the binary form, for every warm
// import: the key, with its digest tested and its mark set in C++.
std::optional<py::object> read_cached_key(std::string_view data, py::handle digest) {
    if (!diagnostics::EntryReader::has_form(data, kEntryForm)) return std::nullopt;  // a pickled entry: the long way
    py::object entry = unpacked_key(data);
    ModuleKey &key = entry.cast<ModuleKey &>();
    if (key.md5 != text_of(digest)) return py::object(py::none());
    key.from_cache = true;
    return entry;
}

// `SourceCache`: the disk cache of module keys ("sources").
py::object source_cache_class(py::module_ model) {
    if (!source_cache_type) {
        py::object entry = model.attr("SourceModule").attr("Key");
        source_cache_type = PyClass(model, "SourceCache")
                                .base(diagnostics::disk_cache_class()[entry])
                                .doc("The disk cache of the key trees of parsed source files.")
                                .def("serialize",
                                     [](py::object, py::object entry) {
                                         std::optional<py::bytes> packed = packed_key(entry);
                                         return packed ? *packed : diagnostics::pickle_entry(entry);
                                     },
                                     py::arg("entry"))
                                .def("deserialize",
                                     [](py::object, py::bytes data) {
                                         std::string_view bytes = bytes_view(data);
                                         if (!diagnostics::EntryReader::has_form(bytes, kEntryForm))
                                             return diagnostics::unpickle_entry(data);
                                         return unpacked_key(bytes);
                                     },
                                     py::arg("data"))
                                .build()
                                .release()
                                .ptr();
        diagnostics::set_entry_reader(source_cache_type, &read_cached_key);
    }
    return py::reinterpret_borrow<py::object>(source_cache_type);
}

py::object key_path(py::handle key) {
    if (py::isinstance<ModuleKey>(key)) return key.attr("file");
    return key.attr("path");
}

py::object get(const py::dict &d, py::handle k) {
    if (!d.contains(k)) return py::none();
    return d[k];
}

// A registered file deleted while the program runs: the modules loaded from it
// keep their code (the deletion is a desync of its own), and there is no text
// to update them from, so it is no user of another module's names.
bool file_gone(py::handle key) {
    return !py::module_::import("os.path").attr("isfile")(key_path(key)).cast<bool>();
}

// Completes the trees that are still partly built: a module builds its whole
// tree once its body returns, and a main module without a main block runs its
// loop in the body, so its imports would never be recorded.
void complete_trees(const SourceRegistry &self) {
    for (py::handle item : py::list(self.modules.attr("values")())) {
        if (!py::isinstance<SourceModule>(item)) continue;
        auto module = item.cast<std::shared_ptr<SourceModule>>();
        if (module->tree_built || !module->key || !module->node || module->building) continue;
        module->build_children();
    }
}

void file_key(SourceRegistry &self, py::object key, py::object path) { self.keys[path.is_none() ? key_path(key) : path] = key; }

py::object add_module(SourceRegistry &self, py::object path, py::object fullname) {
    py::object module = py::cast(SourceModule::open(path, py::str(fullname)));
    self.modules[path] = module;
    self.paths[fullname] = path;
    return module;
}

}  // namespace

namespace {

// Whether `self` is an object of the class `T` itself whose method `name` is
// still the class's own (neither the instance nor an assignment to the class
// replaced it).
template <typename T>
bool own_object_method(py::handle self, PyObject *name) {
    static const ClassRef *cls = nullptr;
    if (!cls) {
        // Before the class is bound (the source model not loaded yet) nothing is its object.
        const py::detail::type_info *bound = py::detail::get_type_info(typeid(T));
        if (!bound) return false;
        auto *ref = new ClassRef();  // lives as long as the process
        ref->set(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(bound->type)));
        cls = ref;
    }
    return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls->get().ptr()) && own_method(*cls, self, name);
}

}  // namespace

py::object add_source_module(py::object registry, py::object path, py::str fullname) {
    static PyObject *const name = PyUnicode_InternFromString("add_module");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    if (own_object_method<SourceRegistry>(registry, name))
        return add_module(registry.cast<SourceRegistry &>(), path, fullname);
    return registry.attr(name)(py::arg("path") = path, py::arg("fullname") = fullname);
}

void register_source_key(py::object registry, py::object key, py::object path) {
    static PyObject *const name = PyUnicode_InternFromString("register");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    if (own_object_method<SourceRegistry>(registry, name)) {
        file_key(registry.cast<SourceRegistry &>(), key, path);
        return;
    }
    registry.attr(name)(key, path);
}

// `module.<text>()` of a source module: the C++ `Method` where the method is
// the class's own (the name is made once for each method).
template <void (SourceModule::*Method)()>
void call_module_method(py::object module, const char *text) {
    static PyObject *const name = PyUnicode_InternFromString(text);  // kept for the life of the process
    if (!name) throw py::error_already_set();
    if (own_object_method<SourceModule>(module, name)) {
        (module.cast<SourceModule &>().*Method)();
        return;
    }
    module.attr(name)();
}

void parse_source_module(py::object module) { call_module_method<&SourceModule::parse_source>(module, "parse_source"); }

void build_source_children(py::object module) {
    call_module_method<&SourceModule::build_children>(module, "build_children");
}

void define_registry(py::module_ &m) {
    m.attr("SourceCache") = source_cache_class(m);

    bind_class<SourceRegistry>(m, "SourceRegistry", [](auto &cls) {
        cls.doc() = "The parsed source files of a core, by path and by module name.";
        cls.def(py::init([](py::object core) {
                    SourceRegistry r;
                    r.core = core;
                    py::dict args;
                    args["root"] = core.attr("root");
                    args["name"] = "sources";
                    r.disk_cache = source_cache_class(trellic::import(kModelModule))(**args);
                    return r;
                }),
                py::arg("core"))
            .def_readonly("core", &SourceRegistry::core)
            .def_readonly("disk_cache", &SourceRegistry::disk_cache)
            .def_readonly("modules", &SourceRegistry::modules)
            .def_readonly("keys", &SourceRegistry::keys)
            .def_readonly("paths", &SourceRegistry::paths)
            // `keys` under the name the file watcher reads it by.
            .def_readonly("sources_by_path", &SourceRegistry::keys)
            .def(
                "star_importers",
                [](const SourceRegistry &self, py::handle module) {
                    complete_trees(self);
                    std::string name = py::str(module.attr("fullname")).cast<std::string>();
                    py::set out;
                    for (auto item : self.keys) {
                        py::handle key = item.second;
                        bool hit = py::isinstance<ModuleKey>(key)
                                       ? key.cast<const ModuleKey &>().star_imports_from(name)
                                       : key.attr("star_imports").contains(name);
                        if (hit && !file_gone(key)) out.add(key);
                    }
                    return out;
                },
                py::arg("module"))
            .def(
                "users_of",
                [](const SourceRegistry &self, const std::string &fullname) {
                    complete_trees(self);
                    py::list out;
                    for (auto item : self.keys) {
                        py::handle key = item.second;
                        bool hit = py::isinstance<ModuleKey>(key) ? key.cast<const ModuleKey &>().uses(fullname)
                                                                  : key.attr("used_names").contains(fullname);
                        if (hit && !file_gone(key)) out.append(key);
                    }
                    return out;
                },
                py::arg("fullname"))
            .def("__getitem__", [](const SourceRegistry &self, py::handle path) -> py::object {
                if (!self.keys.contains(path)) throw py::key_error(py::repr(path).cast<std::string>());
                return self.keys[path];
            })
            .def("add_module", &add_module, py::arg("path"), py::arg("fullname"))
            .def("lookup", [](const SourceRegistry &self, py::handle path) { return get(self.keys, path); },
                 py::arg("path"))
            .def(
                "key_by_name",
                [](const SourceRegistry &self, py::handle name) {
                    py::object path = get(self.paths, name);
                    return path.is_none() ? path : get(self.keys, path);
                },
                py::arg("name"))
            .def(
                "module_by_name",
                [](const SourceRegistry &self, py::handle name) {
                    py::object path = get(self.paths, name);
                    return path.is_none() ? path : get(self.modules, path);
                },
                py::arg("name"))
            // `path`, when given, is the key's file as a path (the module's own).
            .def(
                "register",
                [](SourceRegistry &self, py::object key, py::object path) { file_key(self, key, path); },
                py::arg("key"), py::arg("path") = py::none())
            .def("__repr__",
                 [](const SourceRegistry &self) {
                     return "SourceRegistry(core=" + py::repr(self.core).cast<std::string>() +
                            ", disk_cache=" + py::repr(self.disk_cache).cast<std::string>() +
                            ", modules=" + py::repr(self.modules).cast<std::string>() +
                            ", keys=" + py::repr(self.keys).cast<std::string>() +
                            ", paths=" + py::repr(self.paths).cast<std::string>() + ")";
                 })
            .def("__eq__",
                 [](const SourceRegistry &self, py::handle other) -> py::object {
                     if (!py::isinstance<SourceRegistry>(other))
                         return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                     const auto &o = other.cast<const SourceRegistry &>();
                     return py::bool_(py::make_tuple(self.core, self.disk_cache, self.modules, self.keys, self.paths)
                                          .equal(py::make_tuple(o.core, o.disk_cache, o.modules, o.keys, o.paths)));
                 });
        cls.attr("__hash__") = py::none();
    });
}

}  // namespace trellic::source
