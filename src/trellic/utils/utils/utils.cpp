// Where the tool's stderr output goes, module loading by path and small helpers.
//
// `StderrProxy` stands in for `sys.stderr` while the tool works: a write passes
// through to `sys.__stderr__` unless it comes from the tool, that is when the
// writing thread is inside the tool (`in_tool()`: the tool's C++ entry points,
// and the user code they run, such as a module body run by `exec_untraced`) or
// when a frame of Python code compiled under the package directory is on the
// writing thread's stack. Frames of modules that carry the patch marker do not
// count, so a function the tool patched into a library writes through when the
// user's code calls it.
#include "trellic/utils/utils.h"

#include <Python.h>
#include <frameobject.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define TRELLIC_HAS_OPENAT2 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/utils/index.h"

namespace trellic::utils {

std::vector<std::string> path_parts(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        // POSIX keeps exactly two leading slashes as a root of their own.
        bool two = path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/');
        parts.emplace_back(two ? "//" : "/");
    }
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(i, slash - i);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        i = slash + 1;
    }
    return parts;
}

namespace {

bool is_root(const std::string &part) { return part == "/" || part == "//"; }

}  // namespace

// Every import of a program module asks: the modules come from `sys.modules`,
// not through the program's import function.
py::object absolute_path(py::handle path) {
    py::object text = trellic::imported_module("os").attr("fspath")(path);
    return trellic::imported_module("pathlib").attr("Path")(trellic::imported_module("os.path").attr("abspath")(text));
}

bool normal_absolute(std::string_view text) {
    if (text.size() < 2 || text[0] != '/' || text[1] == '/') return false;
    for (size_t start = 1; start <= text.size();) {
        size_t end = std::min(text.find('/', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool own_real_path(const std::string &text) {
#if defined(TRELLIC_HAS_OPENAT2) && defined(SYS_openat2)
    // Off for good once the kernel (or a filter of system calls) refuses the call itself.
    static std::atomic<bool> available{true};
    if (!available.load(std::memory_order_relaxed) || !normal_absolute(text) || text.find('\0') != std::string::npos)
        return false;
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
    if (fd < 0) {
        // The walk stops at the first part it cannot look up, having met no
        // link before it; a part after it cannot be looked up either.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return true;
        if (errno == ENOSYS || errno == EPERM) available.store(false, std::memory_order_relaxed);
        return false;
    }
    ::close(static_cast<int>(fd));
    return true;
#else
    (void)text;
    return false;
#endif
}

py::object real_path(py::handle path) {
    if (PyUnicode_Check(path.ptr())) {
        PyObject *raw = nullptr;
        if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
        py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
        std::string text = bytes;
        char *real = nullptr;
        if (!text.empty() && text.find('\0') == std::string::npos) {
            bool own = false;
            {
                py::gil_scoped_release nogil;
                own = own_real_path(text);
                if (!own) real = ::realpath(text.c_str(), nullptr);
            }
            if (own) {
                PyObject *made = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
                if (!made) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(made);
            }
        }
        if (real) {
            PyObject *made = PyUnicode_DecodeFSDefault(real);
            std::free(real);
            if (!made) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(made);
        }
    }
    return trellic::imported_module("os.path").attr("realpath")(path);
}

namespace {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// 3.11's `PosixPath(text)` for an absolute, normal text, made as its Python
// constructor makes it (the parts split at "/", interned, after the root "/"),
// with the text and the hash its `__str__` and `__hash__` would store at their
// first call; null when the class does not hold these slots (a pathlib
// replaced).
py::object posix_path_of_normal_text(py::handle text) {
    static PyObject *const names[] = {PyUnicode_InternFromString("_drv"), PyUnicode_InternFromString("_root"),
                                      PyUnicode_InternFromString("_parts"), PyUnicode_InternFromString("_str"),
                                      PyUnicode_InternFromString("_cached_cparts"), PyUnicode_InternFromString("_hash")};
    static PyObject *const slash = PyUnicode_InternFromString("/");  // all kept for the life of the process
    for (PyObject *name : names)
        if (!name) throw py::error_already_set();
    if (!slash) throw py::error_already_set();
    // Every import asks: the module while `sys.modules` holds the same one.
    static LoadedModule &pathlib = trellic::immortal<LoadedModule>("pathlib");
    static PyObject *const posix_name = PyUnicode_InternFromString("PosixPath");  // kept for the life of the process
    if (!posix_name) throw py::error_already_set();
    PyObject *found = PyObject_GetAttr(pathlib.get().ptr(), posix_name);
    if (!found) throw py::error_already_set();
    py::object posix = py::reinterpret_steal<py::object>(found);
    if (!PyType_Check(posix.ptr())) return py::object();
    py::object parts = py::reinterpret_steal<py::object>(PyUnicode_Split(text.ptr(), slash, -1));
    if (!parts) throw py::error_already_set();
    // ["", "a", "b.py"] for "/a/b.py": the root in the place of the empty first part.
    Py_ssize_t count = PyList_GET_SIZE(parts.ptr());
    Py_INCREF(slash);
    PyList_SetItem(parts.ptr(), 0, slash);
    for (Py_ssize_t i = 1; i < count; ++i) {
        PyObject *part = PyList_GET_ITEM(parts.ptr(), i);
        Py_INCREF(part);
        PyUnicode_InternInPlace(&part);
        PyList_SetItem(parts.ptr(), i, part);
    }
    py::tuple key = py::reinterpret_steal<py::tuple>(PyList_AsTuple(parts.ptr()));
    if (!key) throw py::error_already_set();
    Py_hash_t hash = PyObject_Hash(key.ptr());
    if (hash == -1) throw py::error_already_set();
    py::object no_args = py::tuple();
    py::object path = py::reinterpret_steal<py::object>(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(posix.ptr()), no_args.ptr(), nullptr));
    if (!path) throw py::error_already_set();
    py::str empty("");
    // The flavour's case folding of POSIX parts is the parts list itself.
    PyObject *values[] = {empty.ptr(), slash, parts.ptr(), text.ptr(), parts.ptr(), py::int_(hash).release().ptr()};
    py::object held_hash = py::reinterpret_steal<py::object>(values[5]);
    for (size_t i = 0; i < 6; ++i) {
        if (PyObject_SetAttr(path.ptr(), names[i], values[i]) == 0) continue;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return path;
}
#endif

}  // namespace

py::object path_of_normal_text(py::handle text) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_CheckExact(text.ptr())) {
        py::object path = posix_path_of_normal_text(text);
        if (path) return path;
    }
#endif
    return trellic::imported_module("pathlib").attr("Path")(text);
}

bool is_parent_of(const std::vector<std::string> &dir, const std::vector<std::string> &file) {
    if (dir.size() >= file.size()) return false;
    // A relative "." is a parent of relative paths only.
    if (dir.empty()) return !is_root(file[0]);
    for (size_t i = 0; i < dir.size(); ++i)
        if (dir[i] != file[i]) return false;
    return true;
}

bool is_patched_frame(py::handle frame) {
    py::object globals;
    if (PyFrame_Check(frame.ptr()))
        globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame.ptr())));
    else
        globals = frame.attr("f_globals");
    int found = PySequence_Contains(globals.ptr(), py::str(kPatchMarker).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

namespace {

py::module_ sys_module() { return py::module_::import("sys"); }

py::object real_stream() { return sys_module().attr("__stderr__"); }

// The directory of the top-level package, as parts: the parent of `kavesto.__file__`.
std::vector<std::string> tool_dir_parts() {
    py::object file = py::module_::import("kavesto").attr("__file__");
    std::vector<std::string> parts = path_parts(py::str(file));
    if (!parts.empty() && !(parts.size() == 1 && is_root(parts[0]))) parts.pop_back();
    return parts;
}

bool write_is_swallowed() {
    if (in_tool()) return true;
    std::vector<std::string> tool_dir = tool_dir_parts();
    PyFrameObject *top = PyEval_GetFrame();
    Py_XINCREF(top);
    py::object frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(top));
    while (frame) {
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        if (!is_patched_frame(frame)) {
            auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
            std::string filename = py::str(code.attr("co_filename"));
            if (is_parent_of(tool_dir, path_parts(filename))) return true;
        }
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(f)));
    }
    return false;
}

py::object proxy_write(py::object /*self*/, py::object text) {
    if (write_is_swallowed()) return py::int_(0);
    return real_stream().attr("write")(text);
}

void build_stderr_proxy(py::module_ &m) {
    py::object none = py::none();
    auto nothing = [](py::object) { return py::none(); };
    PyClass(m, "StderrProxy")
        .base(py::module_::import("typing").attr("TextIO"))
        .doc("A standard-error stream that swallows the tool's own writes and passes the others to "
             "sys.__stderr__.")
        .def_property_readonly("mode", [](py::object) { return py::str(""); })
        .def_property_readonly("name", [](py::object) { return py::str("std"); })
        .def("close", nothing)
        .def_property_readonly("closed", [](py::object) { return false; })
        // The real stream's descriptor, so that code asking for one writes where a
        // passed-through write would go.
        .def("fileno", [](py::object) { return real_stream().attr("fileno")(); })
        .def("flush", nothing)
        .def("isatty", [](py::object) { return false; })
        .def("read", [](py::object, py::object) { return py::none(); }, py::arg("n") = -1)
        .def("readable", nothing)
        .def("readline", [](py::object, py::object) { return py::none(); }, py::arg("limit") = -1)
        .def("readlines", [](py::object, py::object) { return py::none(); }, py::arg("hint") = -1)
        .def("seek", [](py::object, py::object, py::object) { return py::none(); }, py::arg("offset"),
             py::arg("whence") = 0)
        .def("seekable", nothing)
        .def("tell", nothing)
        .def("truncate", [](py::object, py::object) { return py::none(); }, py::arg("size") = none)
        .def("writable", [](py::object) { return true; })
        .def("writelines", [](py::object, py::object) { return py::none(); }, py::arg("lines"))
        .def("__enter__", nothing)
        .def("__exit__", [](py::object, py::args, py::kwargs) { return py::none(); })
        .def("__iter__", nothing)
        .def("__next__", nothing)
        .def("write", &proxy_write, py::arg("text"))
        .def_property_readonly("buffer", [](py::object) -> py::object { return real_stream().attr("buffer"); })
        .def_property_readonly("encoding", [](py::object) -> py::object { return real_stream().attr("encoding"); })
        .def_property_readonly("line_buffering",
                               [](py::object) { return py::bool_(real_stream().attr("line_buffering")); })
        .def_property_readonly("errors", [](py::object) { return py::none(); })
        .def_property_readonly("newlines", [](py::object) -> py::object { return real_stream().attr("newlines"); })
        .build();
}

// The Python face of the two scopes: `with stderr_proxy():` / `with real_stderr():`.
struct StderrContext {
    bool real = false;
    std::unique_ptr<StderrProxyScope> proxy;
    std::unique_ptr<RealStderrScope> direct;

    void enter() {
        if (proxy || direct) throw py::value_error("the stderr context is already entered");
        if (real)
            direct = std::make_unique<RealStderrScope>();
        else
            proxy = std::make_unique<StderrProxyScope>();
    }
    bool exit(py::args) {
        proxy.reset();
        direct.reset();
        return false;
    }
};

// --- Module loading and small helpers -------------------------------------------

py::str path_to_module_name(py::object file, py::object root_dir) {
    py::object relative = file.attr("resolve")().attr("absolute")().attr("relative_to")(root_dir.attr("resolve")());
    std::string name = py::str(relative);
    replace_all(name, ".py", "");
    replace_all(name, "/", ".");
    replace_all(name, "\\", ".");
    replace_all(name, ".__init__", "");
    return py::str(name);
}

py::object load_module_from_path(py::object file, py::object root_dir, py::object module_name) {
    if (!py::bool_(module_name)) module_name = path_to_module_name(file, root_dir);
    py::object machinery = py::module_::import("importlib.machinery");
    py::object util = py::module_::import("importlib.util");
    py::object loader = machinery.attr("SourceFileLoader")(module_name, py::str(file));
    py::object spec = util.attr("spec_from_loader")(module_name, loader);
    if (!py::bool_(spec)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object module = util.attr("module_from_spec")(spec);
    loader.attr("exec_module")(module);
    return module;
}

bool getattr_static(py::object obj, py::object name) {
    try {
        py::module_::import("inspect").attr("getattr_static")(obj, name);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

bool is_run_env_set() {
    py::object name = trellic::import("app_constants").attr("RUN_ENV_VAR");
    py::object environ = py::module_::import("os").attr("environ");
    return environ.contains(name);
}

void patch_attribute(py::object target, py::object name, py::object function) {
    // Checked before anything changes: a replacement the marker cannot be put on
    // must not be left half applied. Functions implemented in C++ have no module
    // globals to mark and are set as they are.
    py::object globals;
    if (!PyCFunction_Check(function.ptr())) globals = function.attr("__globals__");
    py::setattr(target, name, function);
    if (globals) globals[py::str(kPatchMarker)] = true;
}

}  // namespace

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

StderrSwap::StderrSwap(py::handle stream) {
    PyObject *current = PySys_GetObject("stderr");  // borrowed, no error set
    had_stream_ = current != nullptr;
    saved_ = py::reinterpret_borrow<py::object>(current);
    if (PySys_SetObject("stderr", stream.ptr()) < 0) throw py::error_already_set();
}

StderrSwap::~StderrSwap() {
    if (PySys_SetObject("stderr", had_stream_ ? saved_.ptr() : nullptr) < 0) PyErr_Clear();
}

StderrProxyScope::StderrProxyScope() : StderrSwap(trellic::import("utils.utils").attr("StderrProxy")()) {}

RealStderrScope::RealStderrScope() : StderrSwap(real_stream()) {}

void define_utils(py::module_ &m) {
    build_stderr_proxy(m);

    bind_class<StderrContext>(m, "_StderrContext", [](auto &cls) {
        cls.def("__enter__", &StderrContext::enter).def("__exit__", &StderrContext::exit);
    });
    def_function(m, "stderr_proxy", [] { return StderrContext{false, {}, {}}; },
                 "Runs the block with a fresh StderrProxy as sys.stderr.");
    def_function(m, "real_stderr", [] { return StderrContext{true, {}, {}}; },
                 "Runs the block with sys.__stderr__ as sys.stderr.");

    def_function(m, "load_module_from_path", &load_module_from_path, py::arg("file"), py::arg("root_dir"),
                 py::arg("module_name") = py::none(),
                 "Runs a source file as a new module that is not entered into sys.modules.");
    def_function(m, "path_to_module_name", &path_to_module_name, py::arg("file"), py::arg("root_dir"));
    def_function(m, "getattr_static", &getattr_static, py::arg("obj"), py::arg("name"),
                 "Whether the attribute exists, found without running any code of the object.");
    def_function(m, "is_run_env_set", &is_run_env_set);
    def_function(m, "split_dotted", [](py::str name) { return name.attr("split")("."); }, py::arg("name"));
    def_function(m, "join_dotted", [](py::object parts) { return py::str(".").attr("join")(parts); }, py::arg("parts"));
    def_function(m, "patch_attribute", &patch_attribute, py::arg("target"), py::arg("name"), py::arg("function"));
    def_function(m, "is_patched_frame", [](py::object frame) { return is_patched_frame(frame); }, py::arg("frame"));
}

}  // namespace trellic::utils
