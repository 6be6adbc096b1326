// The on-disk caches of work derived from the user's source files.
//
// `CacheEntry` (a dataclass tied to one source file: path, mtime, MD5 of the
// bytes) and `DiskCache[T]` (one named cache under `<root>/.kavesto/<name>`) are
// plain Python classes that owners subclass, from C++ with PyClass:
//
//     py::object Entry = PyClass(m, "BytecodeEntry")
//         .base(cache_entry_class())
//         .field("code", bytes_type, field_with_default_bytes)
//         .def("__post_init__", [](py::object self) {
//             cache_entry_class().attr("__post_init__")(self); ... })
//         .dataclass();
//     py::object Cache = PyClass(m, "BytecodeCache")
//         .base(disk_cache_class()[Entry]).dataclass();
//     py::object cache = Cache(root, "bytecode");
//     py::object entry = cache_load(cache, path);     // None on a miss
//     cache_store(cache, new_entry);
//
// Entry files are read through a restricted unpickler: it accepts the entry
// classes (every subclass of CacheEntry registers itself), pathlib paths and the
// builtin containers. An entry whose payload holds other classes registers them
// with `allow_pickled_class`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trellic::diagnostics {

namespace py = pybind11;

py::object cache_entry_class();  // disk_cache.CacheEntry
py::object disk_cache_class();   // disk_cache.DiskCache

// Lets entry files refer to `cls` by its module and qualified name.
void allow_pickled_class(py::handle cls);

// `cache.load(path, digest=digest)`: with a digest (`file_digest` of the bytes
// the caller read), an entry made from other bytes is a miss, and the file is
// not read again.
py::object cache_load(py::handle cache, py::handle path, py::handle digest = py::none());
// What `DiskCache.load` does, for a subclass's own `load` that adds its checks.
py::object load_entry(py::handle cache, py::handle path, py::handle digest);
// What `load_entry` does up to the entry, with `read` in place of the cache's
// `deserialize` and the digest's test: the bytes of the entry file go to `read`
// (while `loading_path` is `path`), and its result, None for a miss, is the
// load's. A file that is refused or cannot be read, and an exception of `read`,
// make a miss with the cache's warning.
py::object load_entry_data(py::handle cache, py::handle path, const std::function<py::object(py::handle data)> &read);
// A cache class whose `deserialize` is C++: `read(data, digest)` gives the entry
// the bytes of an entry file hold when it was made from the bytes of `digest`
// (marked as read from the cache), None when it was made from others, and
// nothing for a form it leaves to `deserialize`. A load with a digest through a
// cache whose `deserialize` is still the very function the class held when this
// was set calls `read` straight, without the call through Python.
using EntryRead = std::optional<py::object> (*)(std::string_view data, py::handle digest);
void set_entry_reader(py::handle cls, EntryRead read);
// The path a load on this thread reads an entry for (a null handle outside one).
py::handle loading_path();
// `DiskCache.serialize` and `DiskCache.deserialize`: an entry pickled, and read
// back by the restricted unpickler (an UnpicklingError for what is no entry).
py::bytes pickle_entry(py::handle entry);
py::object unpickle_entry(py::handle data);
py::str file_digest(py::handle data);  // the MD5 of a file's bytes, as entries keep it
// Data an entry kept pickled inside itself, read by the restricted unpickler.
py::object read_kept_data(py::handle data);
// What a load does with an entry it cannot read (`e`, an Exception): the cache's
// warning "Couldn't load <name>" with the traceback (raised again in unit tests).
void tell_load_failure(py::handle cache, const py::error_already_set &e);
void cache_store(py::handle cache, py::handle entry);      // `cache.store(entry)`

// The binary form of an entry file that a cache writes for its entries itself
// (read without the unpickler): a first line that names the form, then the
// fields in a fixed order, each text or bytes field as its length (4 bytes,
// little-endian) and its bytes, a flag as one byte, a number as the 8 bytes of
// a double, a count as 4 bytes.
class EntryWriter {
public:
    explicit EntryWriter(std::string_view form) : out_(form) {}
    void bytes(std::string_view data);
    void flag(bool value) { out_.push_back(value ? '\1' : '\0'); }
    void number(double value);
    void count(size_t n);
    py::bytes done() const { return py::bytes(out_); }

private:
    std::string out_;
};

// Reads the fields back in the order they were written. A file cut short, with
// bytes left over (`end`), or a flag that is no flag is a broken entry: a
// ValueError, which the cache's load tells as a miss with its warning.
class EntryReader {
public:
    // Whether `data` has the form `form` (its first line).
    static bool has_form(std::string_view data, std::string_view form) { return data.substr(0, form.size()) == form; }
    EntryReader(std::string_view data, std::string_view form) : data_(data) { take(form.size()); }
    std::string_view bytes();
    bool flag();
    double number();
    size_t count();
    void end() const;

private:
    std::string_view take(size_t size);
    std::string_view data_;
};

// The bytes of a file read as entry files are (without the interpreter lock):
// None when there is none; a PermissionError for a symbolic link, a file of
// another user or one that others may write, an OSError when it cannot be read.
py::object read_own_file(const std::string &path);

// While a `LaterWrites` scope lives on a thread, the entry files that the
// caches write there are queued: a writer thread writes them once no entry has
// been queued for a second, and `write_queued_entries` at once (the core's
// shutdown, after the watcher has stopped), returning once no write of any
// thread is under way. A load reads a queued entry's bytes; an entry written at
// once replaces a queued one for the same file.
class LaterWrites {
public:
    LaterWrites();
    ~LaterWrites();
    LaterWrites(const LaterWrites &) = delete;
    LaterWrites &operator=(const LaterWrites &) = delete;
};

void write_queued_entries();

// Tells the user of a folder of the tool that cannot be used: `head`, the
// folder's path and `tail` are printed, and logged as a warning (through
// `logger`, or the package logger) with the path's alias.
void tell_folder_fault(py::handle dir, const std::string &head, const std::string &tail,
                       py::handle logger = py::none());

// What went wrong, in words for the user: "No space left on device: /p/x" for
// an OSError (without the path when it is `named`), a short phrase for a text
// that is not UTF-8 or not JSON.
std::string failure_reason(const py::error_already_set &e, py::handle named = py::none());

}  // namespace trellic::diagnostics
