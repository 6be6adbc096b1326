// The disk cache: one directory per named cache under `<root>/.kavesto/`, with
// a version stamp "info.json" and one entry per source file, named by the MD5 of
// the file's path: pickled, or in the binary form of `EntryWriter` for a cache
// that writes its entries itself (the sources and bytecode caches).
//
// The directory lies in the user's project, which anyone who hands the user a
// project can fill. So entry files are trusted only as far as needed:
// - they are unpickled by a restricted unpickler that knows the entry classes,
//   pathlib paths and builtin containers, and nothing that could run code (an
//   entry of the binary form holds texts, bytes, flags and numbers only);
// - an entry file that is a symbolic link or not a regular file, that belongs to
//   another user or that group or others may write, is refused;
// - the version stamp holds the tool's version, the interpreter's cache tag and
//   its bytecode magic number, so a cache made by another interpreter resets;
// - the directories are created with mode 0700 and entries with mode 0600;
// - a data or cache directory that is a symbolic link turns the cache off
//   (a reset would otherwise wipe wherever the link points), and so does one
//   that is not a directory or belongs to another user.
// A refused or damaged entry is a miss with a warning, never a failure. So is a
// folder the cache cannot use (not writable, full, in the way): the user is told
// once, with the folder's name, and the cache is off, or keeps no new entries,
// for the rest of the run. A stamp that cannot be read is a damaged stamp: the
// cache is made afresh.
//
// The entries made while a module loads are written later (`LaterWrites`): the
// project's watcher reads an event for every file written under the project, on
// threads that take the interpreter lock from the import, five events a file. A
// queued entry is written once no module has loaded for a second, or at exit once
// the watcher has stopped; until then a load of its file reads the queued bytes,
// and an entry written at once for the same file (a reload's) supersedes it.
#include "trellic/diagnostics/disk_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/libs/varlume/vars.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::diagnostics {

namespace {

py::module_ this_module() { return trellic::import("diagnostics.disk_cache"); }

py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

[[noreturn]] void raise_os_error(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

[[noreturn]] void refuse(const std::string &path, const char *why) {
    py::object error = py::module_::import("builtins").attr("PermissionError");
    PyErr_SetObject(error.ptr(), py::str("refusing cache entry " + path + ": " + why).ptr());
    throw py::error_already_set();
}

std::string fs_path(py::handle path) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();  // as os.fsencode
    return py::reinterpret_steal<py::bytes>(raw);
}

// The bytes of an entry file, or None when there is none. Refuses links, other
// kinds of files, files of other users and files others may write.
py::object read_entry(const std::string &path) {
    struct stat st {};
    std::string data;
    const char *problem = nullptr;
    int open_errno = 0, saved_errno = 0;
    {
        // One release of the interpreter lock for the whole read: each import
        // reads two entries.
        py::gil_scoped_release nogil;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            open_errno = errno;
        } else {
            if (::fstat(fd, &st) < 0) {
                saved_errno = errno;
            } else if (!S_ISREG(st.st_mode)) {
                problem = "it is not a regular file";
            } else if (st.st_uid != ::geteuid()) {
                problem = "it belongs to another user";
            } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
                problem = "others may write it";
            } else {
                saved_errno = read_all(fd, data, static_cast<size_t>(st.st_size));
            }
            ::close(fd);
        }
    }
    if (open_errno) {
        if (open_errno == ENOENT) return py::none();
        if (open_errno == ELOOP) refuse(path, "it is a symbolic link");
        errno = open_errno;
        raise_os_error(path);
    }
    if (problem) refuse(path, problem);
    if (saved_errno) {
        errno = saved_errno;
        raise_os_error(path);
    }
    return py::bytes(data);
}

// The order of the writes of an entry file: each write takes a number when it is
// asked for, and the file keeps the data of the highest number written, even
// when a queued write reaches the disk after a later one made at once.
uint64_t next_write_number() {
    static uint64_t counter = 0;  // under the GIL
    return ++counter;
}

struct WriteOrder {
    std::mutex lock;                                    // held around system calls only, never across Python
    std::unordered_map<std::string, uint64_t> written;  // by entry file, under `lock`
};

WriteOrder *write_order = new WriteOrder();  // replaced in a forked child, never freed

int writes_under_way = 0;  // entry files being written by any thread (under the GIL)

// Replaces the entry file with `data`, created afresh with mode 0600 (whatever
// was there, a link included, is removed first, never followed), unless a write
// asked for later (`number`) has already put its data there.
void write_entry(const std::string &path, const std::string &data, uint64_t number) {
    int saved_errno = 0;
    ++writes_under_way;
    ScopeExit counted([] { --writes_under_way; });  // after the lock is taken back
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> ordered(write_order->lock);
        uint64_t &written = write_order->written[path];
        if (written > number) return;
        if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
            saved_errno = errno;
        } else {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                saved_errno = errno;
            } else {
                saved_errno = write_all(fd, data);
                if (::close(fd) < 0 && !saved_errno) saved_errno = errno;
                if (saved_errno) ::unlink(path.c_str());  // a half-written entry (a full disk) is no entry
            }
        }
        if (!saved_errno) written = number;
    }
    if (saved_errno) {
        errno = saved_errno;
        raise_os_error(path);
    }
}

// ---- writes kept for later ----------------------------------------------------

struct QueuedWrite {
    py::object cache;
    py::bytes data;
    uint64_t number;
};

// By entry file, the latest data queued for it (touched under the GIL only).
auto *queued = new std::map<std::string, QueuedWrite>();  // replaced in a forked child, never freed

std::map<std::string, QueuedWrite> &queued_writes() { return *queued; }

thread_local int later_depth = 0;

using Clock = std::chrono::steady_clock;
constexpr auto kQuietTime = std::chrono::seconds(1);
Clock::time_point last_queued;  // under the GIL
bool writer_running = false;    // under the GIL

// A child made by fork has only the thread that forked: the order lock may be
// held by a writer that the child does not have, and the queue is the parent's
// to write. The child starts with its own, leaving what it inherited untouched
// (a program that forks workers after its imports).
void after_fork_in_child() {
    write_order = new WriteOrder();
    queued = new std::map<std::string, QueuedWrite>();
    writer_running = false;
    writes_under_way = 0;
}

const bool fork_handler_installed = [] { return ::pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0; }();

void write_now(py::object self, const std::string &path, const std::string &data, uint64_t number);

// The writer thread: once a second has passed without a new entry, writes the
// queue; ends when it is empty.
void write_when_quiet() {
    ToolScope tool;
    ScopeExit done([] { writer_running = false; });
    for (;;) {
        {
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (queued_writes().empty()) break;
        if (Clock::now() - last_queued >= kQuietTime) write_queued_entries();
    }
}

void start_writer() {
    if (writer_running) return;
    writer_running = true;
    try {
        py::object thread = py::module_::import("threading").attr("Thread")(
            py::arg("target") = py::cpp_function(&write_when_quiet, py::name("write_when_quiet")),
            py::arg("name") = "kavesto-cache-writer", py::arg("daemon") = true);
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        writer_running = false;
        if (!e.matches(PyExc_Exception)) throw;
        // The entries wait for the exit, or for the next one queued to try again.
        HandlingException handling(exception_value(e));
        log_warning(py::str("Couldn't start the cache writer"), py::none(), /*include_traceback=*/true);
    }
}

void queue_write(py::object self, const std::string &path, py::bytes data, uint64_t number) {
    queued_writes()[path] = QueuedWrite{self, std::move(data), number};
    last_queued = Clock::now();
    start_writer();
}

// The bytes of the entry file at `path` as the cache will have them: the queued
// ones, or what the file holds.
py::object entry_bytes(const std::string &path) {
    auto found = queued_writes().find(path);
    if (found != queued_writes().end()) return found->second.data;
    return read_entry(path);
}

// Why the cache may not use the directory `path`, or nothing when it may (or
// when there is nothing there yet).
const char *unusable_directory(const std::string &path) {
    struct stat st {};
    int result;
    {
        py::gil_scoped_release nogil;
        result = ::lstat(path.c_str(), &st);
    }
    if (result < 0) return nullptr;  // missing (or unreachable: making it will tell)
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    return nullptr;
}

void tell_user(py::handle self, py::handle dir, const std::string &head, const std::string &tail) {
    tell_folder_fault(dir, head, tail, self.attr("_logger"));
}

std::string cache_name(py::handle self) { return py::str(self.attr("name")); }

// The cache cannot work with its folder: the user is told why, and it is off.
void turn_off(py::object self, const std::string &why) {
    self.attr("_refused") = true;
    tell_user(self, self.attr("cache_dir"), "Kavesto can't use its cache folder ",
              " (" + why + "): the " + cache_name(self) + " cache is off for this run.");
}

// The version stamp: the tool's version, the interpreter's cache tag and the
// bytecode magic number.
py::str cache_version() {
    py::object version = py::module_::import("kavesto.__version__").attr("version");
    py::object tag = py::module_::import("sys").attr("implementation").attr("cache_tag");
    py::object magic = py::module_::import("importlib.util").attr("MAGIC_NUMBER").attr("hex")();
    py::object format = py::module_::import("builtins").attr("format");
    return py::str("{} {} {}").format(format(version, ""), tag, magic);
}

// MD5 (RFC 1321) of a run of bytes, as lowercase hex. Every module's import
// hashes its text and its path's name (a few hundred bytes each): in C++ that is a
// fraction of the cost of the interpreter's MD5 object and its calls.
class Md5 {
   public:
    void update(const unsigned char *data, size_t size) {
        size_t used = static_cast<size_t>(length_ % 64);
        length_ += size;
        if (used) {
            size_t take = std::min(size, 64 - used);
            std::memcpy(buffer_ + used, data, take);
            data += take;
            size -= take;
            if (used + take < 64) return;
            compress(buffer_);
        }
        for (; size >= 64; data += 64, size -= 64) compress(data);
        std::memcpy(buffer_, data, size);
    }

    std::string hex() {
        std::uint64_t bits = length_ * 8;
        static const unsigned char pad[64] = {0x80};
        size_t used = static_cast<size_t>(length_ % 64);
        update(pad, used < 56 ? 56 - used : 120 - used);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(tail, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(32);
        for (std::uint32_t word : state_)
            for (int i = 0; i < 4; ++i) {
                unsigned byte = (word >> (8 * i)) & 0xff;
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        return out;
    }

   private:
    static std::uint32_t rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    // The 64 steps written out: a loop that picks each step's function and word
    // at run time takes four times the instructions.
    template <int Round, int Step>
    static void step(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const std::uint32_t *m) {
        static constexpr std::uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
        constexpr int i = Round * 16 + Step;
        constexpr int g = Round == 0 ? i : Round == 1 ? (5 * i + 1) % 16 : Round == 2 ? (3 * i + 5) % 16 : (7 * i) % 16;
        std::uint32_t f = Round == 0   ? (b & c) | (~b & d)
                          : Round == 1 ? (d & b) | (~d & c)
                          : Round == 2 ? b ^ c ^ d
                                       : c ^ (b | ~d);
        a = b + rotate(a + f + k[i] + m[g], shifts[Round][Step % 4]);
    }

    // Sixteen steps of one round; each step's result becomes the next one's `b`.
    template <int Round>
    static void round(std::uint32_t &a, std::uint32_t &b, std::uint32_t &c, std::uint32_t &d, const std::uint32_t *m) {
        step<Round, 0>(a, b, c, d, m), step<Round, 1>(d, a, b, c, m), step<Round, 2>(c, d, a, b, m);
        step<Round, 3>(b, c, d, a, m), step<Round, 4>(a, b, c, d, m), step<Round, 5>(d, a, b, c, m);
        step<Round, 6>(c, d, a, b, m), step<Round, 7>(b, c, d, a, m), step<Round, 8>(a, b, c, d, m);
        step<Round, 9>(d, a, b, c, m), step<Round, 10>(c, d, a, b, m), step<Round, 11>(b, c, d, a, m);
        step<Round, 12>(a, b, c, d, m), step<Round, 13>(d, a, b, c, m), step<Round, 14>(c, d, a, b, m);
        step<Round, 15>(b, c, d, a, m);
    }

    void compress(const unsigned char *block) {
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(block[4 * i + 2]) << 16 | static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        round<0>(a, b, c, d, m);
        round<1>(a, b, c, d, m);
        round<2>(a, b, c, d, m);
        round<3>(a, b, c, d, m);
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    unsigned char buffer_[64] = {};
    std::uint64_t length_ = 0;
};

py::object md5_hex(py::object data) {
    // A text is hashed as its UTF-8 form: a short ASCII one (a path's name, at
    // every entry's load) as it is held, any other encoded.
    if (PyUnicode_CheckExact(data.ptr()) && PyUnicode_IS_COMPACT_ASCII(data.ptr()) &&
        PyUnicode_GET_LENGTH(data.ptr()) < 4096) {
        Md5 md5;
        md5.update(static_cast<const unsigned char *>(PyUnicode_DATA(data.ptr())),
                   static_cast<size_t>(PyUnicode_GET_LENGTH(data.ptr())));
        return py::str(md5.hex());
    }
    if (PyUnicode_Check(data.ptr())) data = data.attr("encode")("utf-8");
    // A saved file is hashed twice over: by the watcher's change test and by the
    // reload that reads it again. The digest of the last bytes hashed is kept
    // with those bytes, and equal bytes (compared, not hashed) take it.
    static py::object &last_data = immortal<py::object>(), &last_digest = immortal<py::object>();
    if (PyBytes_CheckExact(data.ptr()) && last_data && PyBytes_GET_SIZE(data.ptr()) == PyBytes_GET_SIZE(last_data.ptr()) &&
        std::memcmp(PyBytes_AS_STRING(data.ptr()), PyBytes_AS_STRING(last_data.ptr()),
                    static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))) == 0)
        return last_digest;
    // Any object with the buffer protocol, as the interpreter's MD5 takes it.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    ScopeExit release([&] { PyBuffer_Release(&view); });
    Md5 md5;
    if (view.len >= 4096) {
        py::gil_scoped_release nogil;  // a large file takes a while
        md5.update(static_cast<const unsigned char *>(view.buf), static_cast<size_t>(view.len));
    } else {
        md5.update(static_cast<const unsigned char *>(view.buf), static_cast<size_t>(view.len));
    }
    py::str digest(md5.hex());
    if (PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) >= 4096) {
        last_data = data;
        last_digest = digest;
    }
    return std::move(digest);
}

// The fields every entry's load reads, named once.
const Field cache_dir_field{"cache_dir", "diagnostics.disk_cache", "DiskCache"};
const Field md5_field{"md5", "diagnostics.disk_cache", "CacheEntry"};
const Field from_cache_field{"from_cache", "diagnostics.disk_cache", "CacheEntry"};

bool caching_on(py::handle cache) {
    // Asked at every load and store: an absent mark is looked up without
    // raising and clearing an AttributeError.
    static PyObject *const refused_name = PyUnicode_InternFromString("_refused");  // kept for the life of the process
    if (!refused_name) throw py::error_already_set();
    PyObject *refused = nullptr;
    if (_PyObject_LookupAttr(cache.ptr(), refused_name, &refused) < 0) throw py::error_already_set();
    if (refused && py::bool_(py::reinterpret_steal<py::object>(refused))) return false;
    static LoadedModule &environ = immortal<LoadedModule>(full_name("environ"));
    static PyObject *const env_name = PyUnicode_InternFromString("env");     // kept for the life of the process
    if (!env_name) throw py::error_already_set();
    PyObject *env = PyObject_GetAttr(environ.get().ptr(), env_name);
    if (!env) throw py::error_already_set();
    return truthy(varlume::read_setting(py::reinterpret_steal<py::object>(env), "caching"));
}

py::object test_stage() {
    if (trellic::release_build()) return py::none();  // a release build has no test stage
    return trellic::build_settings().attr("test_type");
}

// ---- restricted unpickling -----------------------------------------------------

const char *const kBuiltinNames[] = {"bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset",
                                     "int", "list", "range", "set", "slice", "str", "tuple"};
const char *const kPathNames[] = {"Path", "PosixPath", "PurePath", "PurePosixPath", "PureWindowsPath"};

// The path a load is for, while its entry is unpickled (borrowed, on this thread).
thread_local PyObject *path_being_loaded = nullptr;

// What an entry names `pathlib.<name>` by: the class, or for the class of the
// path being loaded a maker that gives that very path for its parts (a path is
// made in Python, a tenth of an entry's unpickling) and a new one for others.
py::object path_maker(const char *name) {
    py::object cls = trellic::imported_module("pathlib").attr(name);
    if (std::string(name) != "PosixPath" || !path_being_loaded ||
        Py_TYPE(path_being_loaded) != reinterpret_cast<PyTypeObject *>(cls.ptr()))
        return cls;
    static py::object &maker = immortal<py::object>(py::cpp_function(
        [](py::args parts) -> py::object {
            py::handle loading(path_being_loaded);
            if (loading && parts.equal(loading.attr("parts"))) return py::reinterpret_borrow<py::object>(loading);
            return trellic::imported_module("pathlib").attr("PosixPath")(*parts);
        },
        py::name("PosixPath")));
    return maker;
}

py::object find_class(py::module_ m, py::str module, py::str name) {
    py::dict allowed = m.attr("_pickled_classes");
    py::tuple key = py::make_tuple(module, name);
    if (allowed.contains(key)) return allowed[key];
    std::string mod = module, cls = name;
    if (mod == "builtins")
        for (const char *n : kBuiltinNames)
            if (cls == n) return trellic::imported_module("builtins").attr(n);
    if (mod == "pathlib")
        for (const char *n : kPathNames)
            if (cls == n) return path_maker(n);
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), py::str("cache entries may not refer to " + mod + "." + cls).ptr());
    throw py::error_already_set();
}

void register_class(py::module_ m, py::handle cls) {
    py::dict allowed = m.attr("_pickled_classes");
    allowed[py::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"))] = cls;
}

// ---- CacheEntry ----------------------------------------------------------------

// Whether the file's bytes are no longer the ones the entry was made from. The
// digest decides, whatever the modification time says: copies that keep times
// (`cp -p`, `rsync -t`, tar), `touch -r` and coarse-timestamp file systems
// change a file's content under the same mtime. Hashing a source file costs
// microseconds.
bool entry_is_outdated(py::object self) {
    return !self.attr("md5_hex")(self.attr("file").attr("read_bytes")()).equal(self.attr("md5"));
}

// ---- DiskCache -----------------------------------------------------------------

void cache_reset(py::object self) {
    py::object cache_dir = self.attr("cache_dir");
    if (py::bool_(cache_dir.attr("exists")())) py::module_::import("shutil").attr("rmtree")(cache_dir);
    cache_dir.attr("parent").attr("mkdir")(py::arg("mode") = 0700, py::arg("parents") = true,
                                           py::arg("exist_ok") = true);
    cache_dir.attr("mkdir")(py::arg("mode") = 0700, py::arg("exist_ok") = true);
    self.attr("on_reset")();
    py::dict info;
    info["version"] = cache_version();
    self.attr("info") = info;
    self.attr("info_file").attr("write_text")(py::module_::import("json").attr("dumps")(info));
}

// The stamp as this version writes it (`json.dumps({"version": ...})`), known by
// its text, so a start with the caches in place needs no JSON module; None for
// any other text, which is read as JSON.
py::object written_stamp(py::handle text) {
    py::str version = cache_version();
    std::string plain = text_of(version);
    for (char c : plain)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return py::none();
    if (text_of(text) != "{\"version\": \"" + plain + "\"}") return py::none();
    py::dict info;
    info["version"] = version;
    return std::move(info);
}

void check_and_load_stamp(py::object self) {
    py::object cache_dir = self.attr("cache_dir");
    py::object data_dir = cache_dir.attr("parent");
    if (const char *why = unusable_directory(fs_path(data_dir))) {
        // Every cache of the project is off: the user is told once.
        self.attr("_refused") = true;
        py::set told = this_module().attr("_told_data_dirs");
        if (!told.contains(data_dir)) {
            told.add(data_dir);
            tell_user(self, data_dir, "Kavesto can't use its folder ",
                      " (" + std::string(why) + "): its caches are off for this run.");
        }
        return;
    }
    if (const char *why = unusable_directory(fs_path(cache_dir))) {
        turn_off(self, why);
        return;
    }
    py::object info_file = self.attr("info_file");
    if (!py::bool_(info_file.attr("exists")())) {
        self.attr("reset")();
        return;
    }
    py::object info;
    try {
        py::object text = info_file.attr("read_text")(py::arg("encoding") = "utf-8");
        info = written_stamp(text);
        if (info.is_none()) info = py::module_::import("json").attr("loads")(text);
    } catch (py::error_already_set &e) {
        // Not JSON, not UTF-8 text, not a file: a stamp that cannot be read.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        {
            HandlingException handling(exception_value(e));
            self.attr("_logger").attr("error")("Error during decoding cache info file",
                                               py::dict(py::arg("path") = alias_path(info_file)),
                                               py::arg("include_traceback") = true);
        }
        self.attr("reset")();
        tell_user(self, self.attr("cache_dir"), "Kavesto emptied its cache folder ",
                  ": its info.json could not be read (" + failure_reason(e) + ").");
        return;
    }
    self.attr("info") = info;
    // A stamp of another version, or one that is not a {"version": ...} mapping.
    bool same = PyDict_Check(info.ptr()) && py::dict(info).contains("version") &&
                py::object(py::dict(info)["version"]).equal(cache_version());
    if (!same) {
        self.attr("_logger").attr("info")("Incompatible cache. Deleting.");
        self.attr("reset")();
    }
}

void cache_refresh(py::object self) {
    if (!caching_on(self)) return;
    self.attr("info_file") = py::object(self.attr("cache_dir")) / py::str("info.json");
    try {
        check_and_load_stamp(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        HandlingException handling(exception_value(e));
        self.attr("_logger").attr("warning")("Couldn't prepare the cache folder", py::none(),
                                             py::arg("include_traceback") = true);
        turn_off(self, failure_reason(e, self.attr("cache_dir")));
    }
}

void write_now(py::object self, const std::string &path, const std::string &data, uint64_t number) {
    if (py::bool_(py::getattr(self, "_read_only", py::bool_(false)))) return;
    try {
        write_entry(path, data, number);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // Read-only, full, or in the way: the entries there still serve, new ones are not kept.
        self.attr("_read_only") = true;
        tell_user(self, self.attr("cache_dir"), "Kavesto can't write to its cache folder ",
                  " (" + failure_reason(e, self.attr("cache_dir")) + "): the " + cache_name(self) + " cache keeps no new entries for this run.");
    }
}

void cache_store_impl(py::object self, py::object entry) {
    if (!caching_on(self)) return;
    if (py::bool_(entry.attr("from_cache")) && !py::bool_(entry.attr("is_outdated"))) return;
    if (py::bool_(py::getattr(self, "_read_only", py::bool_(false)))) return;
    py::bytes data = self.attr("serialize")(entry);
    py::object target = py::object(self.attr("cache_dir")) / (py::str(entry.attr("cache_key")) + py::str(".pkl"));
    std::string path = fs_path(target);
    uint64_t number = next_write_number();
    if (later_depth > 0) {
        queue_write(self, path, std::move(data), number);
        return;
    }
    queued_writes().erase(path);  // this entry is the newer one
    write_now(self, path, data, number);
}

// The file system's form of a cache's folder, for the loads of every import: a
// path of the plain class is taken once for as long as the cache holds it (the
// sources and the bytecode cache ask in turn).
std::string cache_dir_text(py::object dir) {
    struct Known {
        py::object dir;
        std::string text;
    };
    static auto &known = immortal<std::vector<Known>>();
    static py::object &plain = immortal<py::object>(trellic::imported_module("pathlib").attr("PosixPath"));
    if (Py_TYPE(dir.ptr()) == reinterpret_cast<PyTypeObject *>(plain.ptr())) {
        for (const Known &one : known)
            if (one.dir.is(dir)) return one.text;
        if (known.size() == 4) known.erase(known.begin());
        known.push_back({dir, fs_path(dir)});
        return known.back().text;
    }
    return fs_path(dir);
}

// A load of the entry for `path`: the bytes of its file (queued or on disk) go to
// `read`, whose result (None for a miss) is the load's. What goes wrong on the way
// (a refused or unreadable file, bytes that are no entry) is a miss with the
// cache's warning.
py::object load_with(py::object self, py::object path, const std::function<py::object(py::handle data)> &read) {
    // Each module's file is looked up in two caches on import.
    static auto &entry_keys = immortal<std::unordered_map<std::string, std::string>>();
    std::string text = text_of(py::str(path));
    auto known = entry_keys.find(text);
    if (known == entry_keys.end()) known = entry_keys.emplace(text, md5_hex(py::str(text)).cast<std::string>()).first;
    const std::string &key = known->second;
    if (!caching_on(self)) return py::none();
    try {
        py::object data = entry_bytes(cache_dir_text(cache_dir_field.get(self)) + "/" + key + ".pkl");
        if (data.is_none()) return py::none();
        py::object entry;
        {
            PyObject *outer = path_being_loaded;
            ScopeExit restore([&] { path_being_loaded = outer; });
            path_being_loaded = path.ptr();
            try {
                entry = read(data);
            } catch (py::builtin_exception &e) {  // thrown in C++ (a broken entry): as a call would raise it
                e.set_error();
                throw py::error_already_set();
            }
        }
        if (entry.is_none()) return entry;
        if (py::bool_(test_stage()))
            trellic::import("diagnostics.dev_hooks").attr("dev_hooks").attr("record_cache_load")(self.attr("name"), path);
        return entry;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tell_load_failure(self, e);
        return py::none();
    }
}

// The C++ readers of the cache classes that have one, by the `deserialize`
// function their class held when it was set.
struct OwnReader {
    py::object deserialize;
    EntryRead read;
};

std::vector<OwnReader> &own_readers() {
    static auto &readers = immortal<std::vector<OwnReader>>();
    return readers;
}

PyObject *deserialize_name() {
    static PyObject *const name = PyUnicode_InternFromString("deserialize");  // kept for the life of the process
    if (!name) throw py::error_already_set();
    return name;
}

EntryRead own_reader(py::handle cache) {
    for (const OwnReader &one : own_readers())
        if (found_on_class(cache, deserialize_name(), one.deserialize.ptr())) return one.read;
    return nullptr;
}

// `digest`, when given, is the MD5 of the bytes the caller read from the file (the
// text it will use): an entry is for them or not, without reading the file again.
py::object cache_load_impl(py::object self, py::object path, py::object digest) {
    EntryRead direct = PyUnicode_Check(digest.ptr()) ? own_reader(self) : nullptr;
    return load_with(self, path, [&](py::handle data) -> py::object {
        if (direct)
            if (std::optional<py::object> entry = direct(bytes_view(data), digest)) return *entry;
        PyObject *deserialize = deserialize_name();
        PyObject *args[] = {self.ptr(), data.ptr()};
        PyObject *read = PyObject_VectorcallMethod(deserialize, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!read) throw py::error_already_set();
        py::object entry = py::reinterpret_steal<py::object>(read);
        bool outdated = digest.is_none() ? truthy(entry.attr("is_outdated"))
                                         : !md5_field.get(entry).equal(digest);
        if (outdated) return py::none();
        from_cache_field.set(entry, py::bool_(true));
        return entry;
    });
}

}  // namespace

LaterWrites::LaterWrites() { ++later_depth; }

LaterWrites::~LaterWrites() { --later_depth; }

void write_queued_entries() {
    while (!queued_writes().empty()) {
        auto first = queued_writes().begin();
        std::string path = first->first;
        QueuedWrite write = std::move(first->second);
        queued_writes().erase(first);
        try {
            write_now(write.cache, path, write.data, write.number);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            HandlingException handling(exception_value(e));
            log_warning(py::str("Couldn't store a cache entry"), py::none(), /*include_traceback=*/true);
        }
    }
    // A write that the writer thread has under way ends before the caller goes
    // on: the exit that follows would leave half an entry file.
    while (writes_under_way > 0) {
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void tell_folder_fault(py::handle dir, const std::string &head, const std::string &tail, py::handle logger) {
    std::string folder = py::str(dir);
    std::string alias = py::str(alias_path(dir));
    trellic::import("utils.utils").attr("print_error")(py::str(head + folder + tail));
    py::object log = logger.is_none() ? trellic::import("diagnostics.logger").attr("app_log") : py::reinterpret_borrow<py::object>(logger);
    log.attr("warning")(py::str(head + alias + tail));
}

std::string failure_reason(const py::error_already_set &e, py::handle named) {
    py::object exc = exception_value(e);
    if (e.matches(PyExc_OSError)) {
        py::object why = exc.attr("strerror");
        if (why.is_none()) return py::str(exc);
        std::string text = py::str(why);
        py::object file = exc.attr("filename");
        if (!file.is_none() && !(!named.is_none() && py::str(file).equal(py::str(named))))
            text += ": " + std::string(py::str(file));
        return text;
    }
    if (e.matches(PyExc_UnicodeDecodeError)) return "it is not UTF-8 text";
    if (e.matches(py::module_::import("json").attr("JSONDecodeError"))) return "it is not JSON";
    return py::str(py::type::of(exc).attr("__name__")).cast<std::string>() + ": " + py::str(exc).cast<std::string>();
}

py::object cache_entry_class() { return this_module().attr("CacheEntry"); }
py::object disk_cache_class() { return this_module().attr("DiskCache"); }
void allow_pickled_class(py::handle cls) { register_class(this_module(), cls); }
// DiskCache's own `load`, as its class was made: a class made again (the
// module's body run again) has another. Not what the class holds at some later
// ask, which a program or test may have replaced by then.
py::object &own_load() {
    static py::object &own = immortal<py::object>();
    return own;
}

// Whether `cache.load` is `DiskCache.load` itself: not replaced by its class or
// on the object.
bool loads_plainly(py::handle cache, PyObject *load_name) { return found_on_class(cache, load_name, own_load().ptr()); }

void set_entry_reader(py::handle cls, EntryRead read) {
    PyObject *own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, deserialize_name());
    if (!own) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;  // the class has no `deserialize` of its own: nothing to stand for
    }
    own_readers().push_back({py::reinterpret_borrow<py::object>(own), read});
}

py::object cache_load(py::handle cache, py::handle path, py::handle digest) {
    // By vectorcall with the keyword's name made once: every import loads two entries.
    static PyObject *const load_name = PyUnicode_InternFromString("load");
    if (load_name && loads_plainly(cache, load_name)) return load_entry(cache, path, digest);
    static PyObject *const keywords = Py_BuildValue("(s)", "digest");  // kept for the life of the process
    if (!load_name || !keywords) throw py::error_already_set();
    PyObject *args[] = {cache.ptr(), path.ptr(), digest.ptr()};
    PyObject *entry = PyObject_VectorcallMethod(load_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
    if (!entry) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(entry);
}

py::str file_digest(py::handle data) { return md5_hex(py::reinterpret_borrow<py::object>(data)); }

py::object read_kept_data(py::handle data) {
    py::object stream = trellic::imported_module("io").attr("BytesIO")(data);
    return this_module().attr("_EntryUnpickler")(stream).attr("load")();
}

void tell_load_failure(py::handle cache, const py::error_already_set &e) {
    {
        HandlingException handling(exception_value(e));
        cache.attr("_logger").attr("warning")(py::str("Couldn't load ") + py::str(cache.attr("name")),
                                              py::arg("include_traceback") = true);
    }
    py::object stage = test_stage();
    if (py::bool_(stage) && stage.equal(trellic::import("diagnostics.dev_hooks").attr("TestType").attr("UNIT")))
        throw py::error_already_set(e);
}
void cache_store(py::handle cache, py::handle entry) { cache.attr("store")(entry); }

py::object read_own_file(const std::string &path) { return read_entry(path); }

namespace {

[[noreturn]] void broken_entry() { throw py::value_error("a broken cache entry"); }

uint32_t read_u32(std::string_view four) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(four[static_cast<size_t>(i)]);
    return n;
}

}  // namespace

void EntryWriter::count(size_t n) {
    if (n > UINT32_MAX) throw py::value_error("a cache entry field is too large");
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void EntryWriter::bytes(std::string_view data) {
    count(data.size());
    out_.append(data);
}

void EntryWriter::number(double value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    out_.append(raw, sizeof value);
}

std::string_view EntryReader::take(size_t size) {
    if (data_.size() < size) broken_entry();
    std::string_view part = data_.substr(0, size);
    data_.remove_prefix(size);
    return part;
}

size_t EntryReader::count() { return read_u32(take(4)); }

std::string_view EntryReader::bytes() { return take(count()); }

bool EntryReader::flag() {
    char c = take(1)[0];
    if (c != '\0' && c != '\1') broken_entry();
    return c == '\1';
}

double EntryReader::number() {
    double value = 0;
    std::memcpy(&value, take(sizeof value).data(), sizeof value);
    return value;
}

void EntryReader::end() const {
    if (!data_.empty()) broken_entry();
}

py::object load_entry(py::handle cache, py::handle path, py::handle digest) {
    return cache_load_impl(py::reinterpret_borrow<py::object>(cache), py::reinterpret_borrow<py::object>(path),
                           py::reinterpret_borrow<py::object>(digest));
}

py::object load_entry_data(py::handle cache, py::handle path, const std::function<py::object(py::handle data)> &read) {
    return load_with(py::reinterpret_borrow<py::object>(cache), py::reinterpret_borrow<py::object>(path), read);
}

py::handle loading_path() { return path_being_loaded; }

py::bytes pickle_entry(py::handle entry) {
    py::module_ pickle = py::module_::import("pickle");
    return pickle.attr("dumps")(entry, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
}

py::object unpickle_entry(py::handle data) {
    py::module_ m = this_module();
    py::object stream = trellic::imported_module("io").attr("BytesIO")(data);
    py::object entry = m.attr("_EntryUnpickler")(stream).attr("load")();
    if (!py::isinstance(entry, m.attr("CacheEntry"))) {
        py::object error = py::module_::import("pickle").attr("UnpicklingError");
        PyErr_SetObject(error.ptr(), py::str("not a cache entry").ptr());
        throw py::error_already_set();
    }
    return entry;
}

TRELLIC_SUBMODULE("diagnostics.disk_cache", m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object builtins = py::module_::import("builtins");
    py::object Path = path_type();
    auto not_init = [&](bool compare = true) {
        return dataclasses.attr("field")(py::arg("init") = false, py::arg("compare") = compare);
    };
    py::dict record_options(py::arg("repr") = false);

    m.attr("_pickled_classes") = py::dict();
    m.attr("_told_data_dirs") = py::set();
    def_function(m, "allow_pickled_class", [m](py::object cls) { register_class(m, cls); }, py::arg("cls"));

    // The restricted unpickler is made at its first use (an entry of the pickled
    // form, a kept record): a start that reads only binary entries leaves `pickle`
    // unloaded.
    trellic::make_at_first_read(m, "_EntryUnpickler", [m] {
        return PyClass(m, "_EntryUnpickler")
            .base(py::module_::import("pickle").attr("Unpickler"))
            .def("find_class", [m](py::object, py::str module, py::str name) { return find_class(m, module, name); },
                 py::arg("module"), py::arg("name"))
            .build();
    });

    py::object CacheEntry =
        PyClass(m, "CacheEntry")
            .field("file", Path)
            .field("from_cache", builtins.attr("bool"), py::bool_(false))
            .field("cache_key", builtins.attr("str"), not_init())
            .field("md5", builtins.attr("str"), not_init())
            .field("mtime", builtins.attr("float"), not_init())
            .def("__post_init__", [](py::object self) {
                self.attr("mtime") = self.attr("file").attr("stat")().attr("st_mtime");
                self.attr("compute_cache_key")();
                self.attr("compute_md5")();
            })
            .def_property_readonly("is_outdated", &entry_is_outdated)
            .def("compute_cache_key", [](py::object self) {
                self.attr("cache_key") = self.attr("md5_hex")(py::str(self.attr("file")));
            })
            .def("compute_md5", [](py::object self) {
                self.attr("md5") = self.attr("md5_hex")(self.attr("file").attr("read_bytes")());
            })
            .def_classmethod("cache_key_for", [](py::object cls, py::object path) {
                return cls.attr("md5_hex")(py::str(path));
            }, py::arg("cls"), py::arg("path"))
            .def_classmethod("md5_hex", [](py::object, py::object data) { return md5_hex(data); },
                             py::arg("cls"), py::arg("data"))
            .def("__getstate__", [](py::object self) { return py::dict(self.attr("__dict__")).attr("copy")(); })
            .def("__setstate__", [](py::object self, py::dict state) { self.attr("__dict__") = state; },
                 py::arg("state"))
            .def_classmethod("__init_subclass__", [m](py::object cls, py::kwargs kwargs) {
                trellic::super_of(m.attr("CacheEntry"), cls).attr("__init_subclass__")(**kwargs);
                register_class(m, cls);
            }, py::arg("cls"))
            .dataclass(record_options);
    register_class(m, CacheEntry);

    py::object T = typing.attr("TypeVar")("T", py::arg("bound") = CacheEntry);
    py::dict info_fields;
    info_fields["version"] = builtins.attr("str");
    py::object CacheInfo = typing.attr("TypedDict")("CacheInfo", info_fields);
    m.attr("CacheInfo") = CacheInfo;
    m.attr("T") = T;

    py::object disk_cache = PyClass(m, "DiskCache")
        .base(typing.attr("Generic")[T])
        .field("root", Path)
        .field("name", builtins.attr("str"))
        .field("cache_dir", Path, not_init())
        .field("info_file", Path, not_init(false))
        .field("info", CacheInfo, not_init(false))
        .field("_logger", py::str("SubLogger"), not_init(false))
        .def("__post_init__", [](py::object self) {
            py::object data_dir = trellic::import("app_constants").attr("DATA_DIR_NAME");
            self.attr("cache_dir") = path_type()(self.attr("root")) / data_dir / self.attr("name");
            py::str logger_name = py::str(self.attr("name").attr("capitalize")()) + py::str("Cache");
            self.attr("_logger") =
                trellic::import("diagnostics.logger").attr("app_log").attr("sub_logger")(logger_name);
            self.attr("refresh")();
        })
        .def("refresh", &cache_refresh)
        .def("reset", &cache_reset)
        .def("on_reset", [](py::object) {})
        .def("serialize", [](py::object, py::object entry) { return pickle_entry(entry); }, py::arg("entry"))
        .def("deserialize", [](py::object, py::bytes data) { return unpickle_entry(data); }, py::arg("data"))
        .def("store", &cache_store_impl, py::arg("entry"))
        .def("load", &cache_load_impl, py::arg("path"), py::arg("digest") = py::none())
        .dataclass(record_options);
    own_load() = disk_cache.attr("__dict__")["load"];

    def_function(m, "cache_version", &cache_version);
    py::list all;
    all.append("DiskCache");
    m.attr("__all__") = all;
}

}  // namespace trellic::diagnostics
