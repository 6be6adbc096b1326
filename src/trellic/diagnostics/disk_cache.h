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

namespace trellic::diagnostics {

namespace py = pybind11;

py::object cache_entry_class();  // disk_cache.CacheEntry
py::object disk_cache_class();   // disk_cache.DiskCache

// Lets entry files refer to `cls` by its module and qualified name.
void allow_pickled_class(py::handle cls);

py::object cache_load(py::handle cache, py::handle path);  // `cache.load(path)`
void cache_store(py::handle cache, py::handle entry);      // `cache.store(entry)`

}  // namespace trellic::diagnostics
