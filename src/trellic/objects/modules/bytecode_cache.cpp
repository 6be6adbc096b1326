// The bytecode cache: the guarded code of each user module, kept on disk under
// `<root>/.kavesto/bytecode` so that a later run skips rewriting and compiling
// files that did not change. One entry per source file holds the module's code
// object in the interpreter's `marshal` form (code objects cannot be pickled).
//
// The cache directory lies in the user's project, which anyone who hands the
// user a project can fill, and an entry is code that runs in place of the file.
// So every entry is signed with a key of this user's own (kept in the user's data
// directory, never in the project): an entry that this user's tool did not write,
// or wrote for another interpreter, is a miss.
//
// An entry file holds the entry's fields in a fixed order after a first line
// that names the form (`kEntryForm`): each text or bytes field as its length
// (4 bytes, little-endian) and its bytes, the modification time as the 8 bytes
// of a double, `from_cache` as one byte. Every warm import reads one, and the
// fields are read without the unpickler. Entries of the earlier, pickled form
// are still read (and an entry this form cannot hold is written so).
#include <Python.h>
#include <marshal.h>
#include <opcode.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trellic/core/record.h"
#include "trellic/diagnostics/disk_cache.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/objects/base.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/objects/modules/signature.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

constexpr size_t kKeySize = 32;
constexpr const char *kKeyFileName = "bytecode.key";

std::string fs_path(py::handle path) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();  // as os.fsencode
    return py::reinterpret_steal<py::bytes>(raw);
}

// The key file's 32 bytes, when it is a regular file of this user that nobody
// else may read or write; nothing otherwise (`missing` tells a file not there).
std::optional<std::string> read_key(const std::string &file, bool *missing = nullptr) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (missing) *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string data;
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    if (usable) {
        char buf[kKeySize];
        size_t done = 0;
        while (done < kKeySize) {
            ssize_t n = ::read(fd, buf + done, kKeySize - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == kKeySize) data.assign(buf, kKeySize);
    }
    ::close(fd);
    if (data.size() != kKeySize) return std::nullopt;
    return data;
}

// Writes a fresh key next to `file` and links it into place, so that the key
// file appears whole or not at all (a concurrent first run keeps the first key).
// Returns 0, or the errno of what failed.
int create_key(const std::string &file) {
    py::bytes fresh = py::module_::import("os").attr("urandom")(kKeySize);
    std::string bytes = fresh;
    std::string temp = file + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) < 0 && !failure) failure = errno;
    if (!failure && ::link(temp.c_str(), file.c_str()) < 0 && errno != EEXIST)  // EEXIST: another run made it first
        failure = errno;
    ::unlink(temp.c_str());
    return failure;
}

// This user's signing key, made on first use; nothing when the data directory
// cannot hold one (the bytecode cache is then off, and the user is told why).
std::optional<std::string> signing_key() {
    static auto *keys = new std::unordered_map<std::string, std::optional<std::string>>();  // per directory
    // The directory asked about last, and its answer: every entry read asks.
    static py::object &last_dir = immortal<py::object>();
    static std::optional<std::string> last_key;
    static LoadedModule &constants = immortal<LoadedModule>(full_name("app_constants"));
    static PyObject *const dir_name = interned("USER_DATA_DIR");
    py::object dir = constants.get().attr(dir_name);
    if (last_dir && last_dir.is(dir)) return last_key;
    std::string dir_text = fs_path(dir);
    auto found = keys->find(dir_text);
    if (found != keys->end()) {
        last_dir = dir;
        last_key = found->second;
        return last_key;
    }
    std::optional<std::string> key;
    std::string why;
    try {
        py::module_::import("os").attr("makedirs")(dir, py::arg("mode") = 0700, py::arg("exist_ok") = true);
        std::string file = dir_text + "/" + kKeyFileName;
        bool missing = false;
        key = read_key(file, &missing);
        if (missing) {
            if (int failure = create_key(file)) why = std::strerror(failure);
            key = read_key(file);
        }
        if (!key && why.empty()) why = std::string("its ") + kKeyFileName + " is not a private file of this user";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        why = diagnostics::failure_reason(e, dir);
    }
    if (!key)
        diagnostics::tell_folder_fault(dir, "Kavesto can't use its folder ",
                                       " (" + why + "): the bytecode cache is off for this run.");
    (*keys)[dir_text] = key;
    last_dir = dir;
    last_key = key;
    return key;
}

// What a signature covers: the interpreter's bytecode magic number, the entry's
// file (its key) and content digest, and the code. The code's bytes go to the
// hash as they are, without a copy.
std::string signature_of(const std::string &key, std::string_view cache_key, std::string_view md5,
                         std::string_view code) {
    // Read at each signature (a test stands for another interpreter by replacing
    // it), from the loaded module: an import per entry would pass the program's
    // import function each time.
    py::bytes magic = trellic::imported_module("importlib.util").attr("MAGIC_NUMBER");
    std::string head = "kavesto bytecode\n";
    head += std::string(magic) + "\n";
    head.append(cache_key) += "\n";
    head.append(md5) += "\n";
    // Every entry of a start is signed under the same key.
    static auto *prepared_for = new std::string();  // lives as long as the process, used under the GIL
    static HmacSha256 *prepared = nullptr;
    if (!prepared || *prepared_for != key) {
        delete prepared;
        prepared = new HmacSha256(key);
        *prepared_for = key;
    }
    return prepared->sign({head, code});
}

std::string signature_of(const std::string &key, py::handle cache_key, py::handle md5, py::handle code) {
    py::object data = py::reinterpret_borrow<py::object>(code);
    if (!PyBytes_Check(data.ptr())) data = py::bytes(data);
    return signature_of(key, text_of(py::str(cache_key)), text_of(py::str(md5)), bytes_view(data));
}

py::object signature_of(py::handle entry, const std::string &key) {
    return py::bytes(signature_of(key, entry.attr("cache_key"), entry.attr("md5"), entry.attr("code_bytes")));
}

// Compared in a time that does not tell how much of it matched.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value under `name` in the entry's dictionary, or a null handle.
py::handle state_item(py::handle state, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(state.ptr(), name);  // borrowed
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// An entry read back is taken only with well-formed fields and this user's signature.
bool has_valid_signature(py::handle entry) {
    static PyObject *const cache_key_name = interned("cache_key"), *const md5_name = interned("md5"),
                           *const code_name = interned("code_bytes"), *const signature_name = interned("signature");
    py::object state = entry.attr("__dict__");
    if (!PyDict_Check(state.ptr())) return false;
    py::handle cache_key = state_item(state, cache_key_name), md5 = state_item(state, md5_name),
               code = state_item(state, code_name), signature = state_item(state, signature_name);
    if (!cache_key || !md5 || !PyUnicode_CheckExact(cache_key.ptr()) || !PyUnicode_CheckExact(md5.ptr())) return false;
    if (!code || !signature || !PyBytes_CheckExact(code.ptr()) || !PyBytes_CheckExact(signature.ptr())) return false;
    std::optional<std::string> key = signing_key();
    if (!key) return false;
    return same_digest(signature_of(*key, cache_key, md5, code), bytes_view(signature));
}

constexpr const char *kForeignEntry = "Couldn't load bytecode: the entry was not written by this user's tool";

// ---- the entry file

constexpr std::string_view kEntryForm = "kavesto code 1\n";

const char *const kEntryFields[] = {"file", "from_cache", "mtime", "cache_key", "md5", "code_bytes", "signature"};

// The entry's file in this form, or nothing for an entry it cannot hold (another
// class, other fields or field types): that one is pickled.
std::optional<py::bytes> packed_entry(py::handle entry) {
    if (!py::type::of(entry).is(modules_class("CodeCacheEntry"))) return std::nullopt;
    py::object state = entry.attr("__dict__");
    if (!PyDict_CheckExact(state.ptr()) || static_cast<size_t>(PyDict_GET_SIZE(state.ptr())) != std::size(kEntryFields))
        return std::nullopt;
    py::dict fields = py::reinterpret_borrow<py::dict>(state);
    for (const char *name : kEntryFields)
        if (!fields.contains(name)) return std::nullopt;
    py::object file = fields["file"], from_cache = fields["from_cache"], mtime = fields["mtime"];
    py::object cache_key = fields["cache_key"], md5 = fields["md5"], code = fields["code_bytes"],
               signature = fields["signature"];
    if (!py::type::of(file).is(trellic::imported_module("pathlib").attr("PosixPath")) || !PyBool_Check(from_cache.ptr()) ||
        !PyFloat_CheckExact(mtime.ptr()) || !PyUnicode_CheckExact(cache_key.ptr()) || !PyUnicode_CheckExact(md5.ptr()) ||
        !PyBytes_CheckExact(code.ptr()) || !PyBytes_CheckExact(signature.ptr()))
        return std::nullopt;
    diagnostics::EntryWriter out(kEntryForm);
    out.bytes(fs_path(file));
    out.number(PyFloat_AS_DOUBLE(mtime.ptr()));
    out.flag(from_cache.ptr() == Py_True);
    out.bytes(text_of(cache_key));
    out.bytes(text_of(md5));
    out.bytes(bytes_view(signature));
    out.bytes(bytes_view(code));
    return out.done();
}

// The fields of an entry file of this form, as views of its bytes; a ValueError
// for one that is broken.
struct EntryFields {
    std::string_view file;
    double mtime;
    bool from_cache;
    std::string_view cache_key, md5, signature, code;
};

// The key and digest are printable ASCII, as the entry's texts are made.
std::string_view ascii_field(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20)
            throw py::value_error("a broken cache entry");
    return text;
}

EntryFields entry_fields(std::string_view data) {
    diagnostics::EntryReader reader(data, kEntryForm);
    EntryFields fields{};
    fields.file = reader.bytes();
    fields.mtime = reader.number();
    fields.from_cache = reader.flag();
    fields.cache_key = ascii_field(reader.bytes());
    fields.md5 = ascii_field(reader.bytes());
    fields.signature = reader.bytes();
    fields.code = reader.bytes();
    reader.end();
    return fields;
}

py::str ascii_str(std::string_view ascii) { return py::str(ascii.data(), ascii.size()); }

py::object unpacked_entry(std::string_view data) {
    EntryFields fields = entry_fields(data);
    std::string_view file = fields.file;
    // The path the load is for when the entry names it (the usual case), as the
    // unpickler gives it.
    py::object path_class = trellic::imported_module("pathlib").attr("PosixPath");
    PyObject *raw = PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size()));
    if (!raw) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(raw);
    py::handle loading = diagnostics::loading_path();
    py::object path;
    if (loading && py::type::of(loading).is(path_class) && py::str(loading).equal(text))
        path = py::reinterpret_borrow<py::object>(loading);
    else
        path = path_class(text);
    py::object cls = modules_class("CodeCacheEntry");
    py::object entry = cls.attr("__new__")(cls);
    static PyObject *const *const names = [] {
        static PyObject *made[std::size(kEntryFields)];
        for (size_t i = 0; i < std::size(kEntryFields); ++i) made[i] = interned(kEntryFields[i]);
        return made;
    }();
    py::object values[] = {path,
                           py::bool_(fields.from_cache),
                           py::float_(fields.mtime),
                           ascii_str(fields.cache_key),
                           ascii_str(fields.md5),
                           py::bytes(fields.code.data(), fields.code.size()),
                           py::bytes(fields.signature.data(), fields.signature.size())};
    py::dict state;
    for (size_t i = 0; i < std::size(kEntryFields); ++i)
        if (PyDict_SetItem(state.ptr(), names[i], values[i].ptr()) < 0) throw py::error_already_set();
    entry.attr("__dict__") = state;
    return entry;
}

py::bytes serialize_entry(py::object, py::object entry) {
    std::optional<py::bytes> packed = packed_entry(entry);
    return packed ? *packed : diagnostics::pickle_entry(entry);
}

py::object deserialize_entry(py::object, py::bytes data) {
    std::string_view bytes = bytes_view(data);
    if (!diagnostics::EntryReader::has_form(bytes, kEntryForm)) return diagnostics::unpickle_entry(data);
    return unpacked_entry(bytes);
}

}  // namespace

void set_entry_code(py::object entry, py::object code) {
    entry.attr("code_bytes") = py::module_::import("marshal").attr("dumps")(code);
    std::optional<std::string> key = signing_key();
    entry.attr("signature") = key ? signature_of(entry, *key) : py::object(py::none());
}

namespace {

py::object from_code(py::object, py::object path, py::object code) {
    py::object entry = modules_class("CodeCacheEntry")(path);
    set_entry_code(entry, code);
    return entry;
}

// What `marshal.loads` does with the bytes, without the call through Python.
py::object code_of_marshal(py::handle data) {
    PyObject *code = PyMarshal_ReadObjectFromString(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
    if (!code) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(code);
}

py::object load_code(py::object self) {
    py::object data = self.attr("code_bytes");
    if (PyBytes_CheckExact(data.ptr())) return code_of_marshal(data);
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
    if (!view) throw py::error_already_set();
    return trellic::imported_module("marshal").attr("loads")(view);
}

// Code guarded by an earlier form of the guards: they asked the plugins for
// mementos at every call and kept an empty list as a class attribute. Every
// guarded module's code names the switch that the guards now test first.
bool contains(std::string_view text, std::string_view part) {
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

bool has_earlier_guards(std::string_view code) {
    return !contains(code, "__dm_active__") && contains(code, "__create_module_mementos__");
}

bool has_earlier_guards(py::handle entry) {
    py::object data = entry.attr("code_bytes");
    if (!PyBytes_Check(data.ptr())) return false;
    return has_earlier_guards(bytes_view(data));
}

// Whether the code reads its `__class__` cell: a `super()` call, which finds the
// cell by name in the frame, or an instruction on the cell's slot. (The name
// `super` is among the code's names also when only dead code holds it.)
bool uses_class_cell(PyCodeObject *code, Py_ssize_t free_index) {
    auto is_super = [](PyObject *name) { return PyUnicode_CompareWithASCIIString(name, "super") == 0; };
    // `super` as a variable of the function itself: taken as a use.
    for (py::handle name : py::reinterpret_borrow<py::tuple>(code->co_localsplusnames))
        if (is_super(name.ptr())) return true;
    py::object raw = py::reinterpret_steal<py::object>(PyCode_GetCode(code));
    if (!raw) throw py::error_already_set();
    const auto *ops = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(raw.ptr()));
    Py_ssize_t size = PyBytes_GET_SIZE(raw.ptr());
    Py_ssize_t slot = code->co_nlocalsplus - code->co_nfreevars + free_index;
    Py_ssize_t names = PyTuple_GET_SIZE(code->co_names);
    long arg = 0;
    for (Py_ssize_t at = 0; at + 1 < size; at += 2) {
        arg = (arg << 8) | ops[at + 1];
        switch (ops[at]) {
        case EXTENDED_ARG:
            continue;
        case LOAD_GLOBAL:  // the name's index is the argument without its low bit
            if ((arg >> 1) < names && is_super(PyTuple_GET_ITEM(code->co_names, arg >> 1))) return true;
            break;
        case LOAD_DEREF:
        case LOAD_CLOSURE:
        case STORE_DEREF:
        case DELETE_DEREF:
        case LOAD_CLASSDEREF:
            if (arg == slot) return true;
            break;
        default:
            break;
        }
        arg = 0;
    }
    return false;
}

// Code made when the guarded load gave every method its class cell, whether or
// not the method used it: some code of the module closes over `__class__`
// without ever reading it. (A method whose own text keeps `super()` only in
// code the compiler drops looks the same: its module is compiled again, which
// costs the time of a miss, nothing else.)
bool keeps_unused_class_cell(py::handle code_obj) {
    auto *code = reinterpret_cast<PyCodeObject *>(code_obj.ptr());
    if (code->co_nfreevars > 0) {
        py::tuple frees = py::reinterpret_steal<py::tuple>(PyCode_GetFreevars(code));
        if (!frees) throw py::error_already_set();
        for (size_t i = 0; i < frees.size(); ++i)
            if (PyUnicode_CompareWithASCIIString(frees[i].ptr(), "__class__") == 0 &&
                !uses_class_cell(code, static_cast<Py_ssize_t>(i)))
                return true;
    }
    py::object consts = py::reinterpret_borrow<py::object>(code->co_consts);
    for (py::handle constant : consts)
        if (PyCode_Check(constant.ptr()) && keeps_unused_class_cell(constant)) return true;
    return false;
}

py::object cache_load(py::object self, py::object path, py::object digest) {
    py::object entry = diagnostics::load_entry(self, path, digest);
    if (entry.is_none()) return entry;
    if (!has_valid_signature(entry)) {
        self.attr("_logger").attr("warning")(kForeignEntry);
        return py::none();
    }
    if (has_earlier_guards(entry)) return py::none();  // guarded again from the source
    return entry;
}

// The classes whose own methods a plain load stands for.
ClassRef &cache_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

ClassRef &entry_class() {
    static ClassRef *cls = new ClassRef();  // lives as long as the process
    return *cls;
}

// Whether `cache.load(path, digest=digest).load_code()` would run this file's
// own functions alone: the cache's `load` and `deserialize` are the bytecode
// cache's own, the entries it makes are of the entry class whose `load_code` is
// its own, and the digest is a text (no file is read to test the entry).
bool loads_plainly(py::handle cache, py::handle digest) {
    static PyObject *const load = interned("load"), *const deserialize = interned("deserialize"),
                           *const load_code_name = interned("load_code");
    if (!PyUnicode_CheckExact(digest.ptr()) || !entry_class().get()) return false;
    if (!own_method(cache_class(), cache, load) || !own_method(cache_class(), cache, deserialize)) return false;
    py::handle entries = entry_class().get();
    if (!modules_class("CodeCacheEntry").is(entries)) return false;
    PyObject *own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(entries.ptr())->tp_dict, load_code_name);
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return own && PyInstanceMethod_Check(own) ? PyCFunction_Check(PyInstanceMethod_GET_FUNCTION(own))
                                              : own && PyCFunction_Check(own);
}

}  // namespace

std::optional<py::object> plain_cached_entry(py::handle cache, py::handle path, py::handle digest) {
    if (!loads_plainly(cache, digest)) return std::nullopt;
    // As the cache's `load` reads it: the fields, a miss for other bytes of the
    // file, then the signature and the guards' form tested.
    std::string wanted = text_of(digest);
    py::object found = diagnostics::load_entry_data(cache, path, [&](py::handle data) -> py::object {
        std::string_view bytes = bytes_view(data);
        if (!diagnostics::EntryReader::has_form(bytes, kEntryForm)) {
            py::object entry = diagnostics::unpickle_entry(data);  // an entry of the earlier form
            if (!py::object(entry.attr("md5")).equal(digest)) return py::none();
            entry.attr("from_cache") = true;
            return entry;
        }
        if (entry_fields(bytes).md5 != wanted) return py::none();
        return py::reinterpret_borrow<py::object>(data);
    });
    if (found.is_none()) return found;
    if (!PyBytes_CheckExact(found.ptr())) {
        if (!has_valid_signature(found)) {
            py::object(cache.attr("_logger")).attr("warning")(kForeignEntry);
            return py::none();
        }
        if (has_earlier_guards(found)) return py::none();
        return found;
    }
    EntryFields fields = entry_fields(bytes_view(found));
    std::optional<std::string> key = signing_key();
    if (!key || !same_digest(signature_of(*key, fields.cache_key, fields.md5, fields.code), fields.signature)) {
        py::object(cache.attr("_logger")).attr("warning")(kForeignEntry);
        return py::none();
    }
    if (has_earlier_guards(fields.code)) return py::none();  // guarded again from the source
    return py::bytes(fields.code.data(), fields.code.size());
}

py::object entry_code(py::handle found) {
    if (PyBytes_CheckExact(found.ptr())) return code_of_marshal(found);
    return found.attr("load_code")();
}

namespace {

void cache_store(py::object self, py::object entry) {
    if (py::getattr(entry, "signature", py::none()).is_none()) return;  // no key: nothing is kept
    diagnostics::disk_cache_class().attr("store")(self, entry);
}

}  // namespace

bool made_by_earlier_guards(py::handle code) { return PyCode_Check(code.ptr()) && keeps_unused_class_cell(code); }

void define_bytecode_cache(py::module_ &m) {
    py::object any = core::any_type();
    py::object property = py::module_::import("builtins").attr("property");
    py::object base = diagnostics::cache_entry_class();

    py::object CodeCacheEntry =
        PyClass(m, "CodeCacheEntry")
            .base(base)
            .field("code_bytes", py::module_::import("builtins").attr("bytes"), core::unset_field())
            .field("signature", any, core::late_field(py::none()))
            .def("__post_init__", [base](py::object self) { base.attr("__post_init__")(self); })
            .def_classmethod("from_code", &from_code, py::arg("cls"), py::arg("path"), py::arg("code"))
            .def("load_code", &load_code)
            .attr("path", property(py::cpp_function([](py::object self) { return self.attr("file"); },
                                                     py::name("path"))))
            .def("has_valid_signature", [](py::object self) { return has_valid_signature(self); })
            .dataclass();  // with the generated text form, as a plain record
    // The names the registry's callers know them by.
    entry_class().set(CodeCacheEntry);
    CodeCacheEntry.attr("pack_code") = CodeCacheEntry.attr("__dict__")["from_code"];
    CodeCacheEntry.attr("unpack_code") = CodeCacheEntry.attr("__dict__")["load_code"];
    diagnostics::allow_pickled_class(CodeCacheEntry);

    cache_class().set(PyClass(m, "BytecodeCache")
                          .base(diagnostics::disk_cache_class()[CodeCacheEntry])
                          .def("load", &cache_load, py::arg("path"), py::arg("digest") = py::none())
                          .def("store", &cache_store, py::arg("entry"))
                          .def("serialize", &serialize_entry, py::arg("entry"))
                          .def("deserialize", &deserialize_entry, py::arg("data"))
                          .dataclass(record_options()));
}

}  // namespace trellic::objects
