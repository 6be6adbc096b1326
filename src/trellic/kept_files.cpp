#include "trellic/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "trellic/diagnostics/disk_cache.h"
#include "trellic/interop/interop.h"
#include "trellic/submodules.h"

namespace trellic {

namespace {

// The file ends with the MD5 of its content, in hex. Neither the regular
// expression engine nor the interpreter checks all of what it is given (a form
// with one number changed, or a code object's bytecode, can crash the process
// at its first use), so a file changed on disk (a hand edit, a flipped bit) is
// found before its content is used.
constexpr size_t kDigestSize = 32;

py::bytes file_head(const char *mark) {
    return py::bytes(std::string(mark)) + py::bytes(imported_module("importlib.util").attr("MAGIC_NUMBER"));
}

}  // namespace

std::string kept_file_path(const char *stem) {
    py::object tag = imported_module("sys").attr("implementation").attr("cache_tag");
    if (tag.is_none()) return "";
    py::object os_path = imported_module("os.path");
    // The folder the interpreter gives the bytecode files of the package's modules
    // (`sys.pycache_prefix` included): the package holds the extension's file.
    py::object beside = os_path.attr("join")(py::str(package_dir()), "trellic_methods.py");
    py::object folder = os_path.attr("dirname")(imported_module("importlib.util").attr("cache_from_source")(beside));
    return text_of(os_path.attr("join")(folder, py::str(stem) + py::str(".") + py::str(tag) + py::str(".bin")));
}

py::object read_kept_file(const std::string &path, const char *mark) {
    try {
        py::object data = diagnostics::read_own_file(path);
        if (data.is_none()) return py::none();
        std::string bytes = py::bytes(data);
        std::string expected = file_head(mark);
        if (bytes.size() < expected.size() + kDigestSize || bytes.compare(0, expected.size(), expected) != 0)
            return py::none();
        py::bytes content(bytes.data() + expected.size(), bytes.size() - expected.size() - kDigestSize);
        if (text_of(diagnostics::file_digest(content)) != bytes.substr(bytes.size() - kDigestSize)) return py::none();
        return imported_module("marshal").attr("loads")(content);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::dict kept_first(py::handle now, py::handle before, size_t most) {
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(now)) kept[item.first] = item.second;
    for (auto item : py::reinterpret_borrow<py::dict>(before)) {
        if (py::len(kept) >= most) break;
        if (!kept.contains(item.first)) kept[item.first] = item.second;
    }
    return kept;
}

void write_kept_file(const std::string &path, const char *mark, py::handle data) {
    if (path.empty() || truthy(imported_module("sys").attr("dont_write_bytecode"))) return;
    std::string bytes;
    try {
        py::bytes content = imported_module("marshal").attr("dumps")(data);
        bytes = std::string(file_head(mark)) + std::string(content) + text_of(diagnostics::file_digest(content));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    py::gil_scoped_release nogil;
    if (::mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST) return;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool failed = write_all(fd, bytes) != 0;
    if (::close(fd) < 0) failed = true;
    // Renamed into place whole, so that a start running meanwhile reads the old
    // file or the new one, never half of one.
    if (failed || ::rename(temporary.c_str(), path.c_str()) < 0) ::unlink(temporary.c_str());
}

namespace {

constexpr char kPatternsMark[] = "KVRE";

// The kept forms: (pattern, flags) -> (flags, code, groups, group index, index
// group), the arguments of the `_sre.compile` call after the pattern.
struct Patterns {
    py::dict kept, used;
    std::string path;
    py::object stock, ours;
    int depth = 0;
    bool read = false, added = false, usable = false, looked = false;
};

// This process's expressions first, then those of earlier starts (the watched
// globs of other projects) up to a bound: starts in turns in a few projects do
// not write the file each time, and it does not grow without end. Every start
// reads the whole file (a start uses about a dozen forms, seven of them the
// project's globs), so the bound is small: a file of 512 forms costs a short
// start about 6% more than one of a dozen; a start of a project whose forms
// were dropped compiles its globs afresh. A file above the bound (written under
// a larger one) is written again at the bound.
constexpr size_t kMostKept = 64;

Patterns &patterns() {
    static Patterns &all = immortal<Patterns>();
    return all;
}

// The kept file's content: the engine's version and code size and the
// interpreter's build with the forms. The forms of another engine are not this
// one's, and those of another build may not be either: the compiler that makes
// them is the build's Python code, mended between releases of one version, while
// the engine's numbers and the bytecode magic number stay the same.
py::tuple engine() {
    py::module_ sre = imported_module("_sre");
    return py::make_tuple(sre.attr("MAGIC"), sre.attr("CODESIZE"), imported_module("sys").attr("version"));
}

bool is_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

bool is_form(py::handle key, py::handle form) {
    if (!PyTuple_CheckExact(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return false;
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(key.ptr(), 0)) || !is_int(PyTuple_GET_ITEM(key.ptr(), 1))) return false;
    if (!PyTuple_CheckExact(form.ptr()) || PyTuple_GET_SIZE(form.ptr()) != 5) return false;
    PyObject *code = PyTuple_GET_ITEM(form.ptr(), 1), *index = PyTuple_GET_ITEM(form.ptr(), 3),
             *names = PyTuple_GET_ITEM(form.ptr(), 4);
    if (!is_int(PyTuple_GET_ITEM(form.ptr(), 0)) || !PyList_CheckExact(code) ||
        !is_int(PyTuple_GET_ITEM(form.ptr(), 2)) || !PyDict_CheckExact(index) || !PyTuple_CheckExact(names))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(code); ++i)
        if (!is_int(PyList_GET_ITEM(code, i))) return false;
    PyObject *name, *number;
    Py_ssize_t pos = 0;
    while (PyDict_Next(index, &pos, &name, &number))
        if (!PyUnicode_CheckExact(name) || !is_int(number)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *one = PyTuple_GET_ITEM(names, i);
        if (one != Py_None && !PyUnicode_CheckExact(one)) return false;
    }
    return true;
}

void read_patterns(Patterns &all) {
    all.read = true;
    try {
        all.path = kept_file_path("trellic-patterns");
        if (all.path.empty()) return;
        py::object loaded = read_kept_file(all.path, kPatternsMark);
        if (!PyTuple_CheckExact(loaded.ptr()) || PyTuple_GET_SIZE(loaded.ptr()) != 2) return;
        py::tuple content = py::reinterpret_borrow<py::tuple>(loaded);
        if (!equal(content[0], engine()) || !PyDict_CheckExact(content[1].ptr())) return;
        py::dict forms = py::reinterpret_borrow<py::dict>(content[1]);
        for (auto item : forms)
            if (!is_form(item.first, item.second)) return;
        all.kept = forms;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The pattern `_sre.compile` makes of `p` and its form (its group index a dict
// of its own, as the compiler's is).
py::object pattern_of(py::handle p, py::handle form) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(form);
    PyObject *index = PyDict_Copy(parts[3].ptr());
    if (!index) throw py::error_already_set();
    return imported_module("_sre").attr("compile")(p, parts[0], parts[1], parts[2],
                                                   py::reinterpret_steal<py::object>(index), parts[4]);
}

// The form the compiler gives `p`: the parse, the code, the groups.
py::object fresh_form(py::handle p, py::handle flags) {
    py::object parsed = imported_module("re._parser").attr("parse")(p, flags);
    // (The compiler's opcodes are named int subclasses: the engine reads numbers.)
    py::list code;
    for (py::handle item : imported_module("re._compiler").attr("_code")(parsed, flags)) {
        PyObject *number = PyNumber_Long(item.ptr());
        if (!number) throw py::error_already_set();
        code.append(py::reinterpret_steal<py::object>(number));
    }
    py::object state = parsed.attr("state");
    py::dict index = state.attr("groupdict");
    py::list names(py::int_(state.attr("groups")).cast<size_t>());
    for (size_t i = 0; i < names.size(); ++i) names[i] = py::none();
    for (auto item : index) names[item.second] = item.first;
    py::object groups = state.attr("groups"), state_flags = state.attr("flags");
    return py::make_tuple(py::reinterpret_borrow<py::object>(flags) | state_flags, code, groups - py::int_(1), index,
                          py::tuple(names));
}

// `re._compiler.compile(p, flags)` of 3.11, from the kept form when there is one.
py::object compile_kept(py::object p, py::object flags) {
    Patterns &all = patterns();
    // Bytes, a flag object, debugging output: as the compiler does them.
    if (!PyUnicode_CheckExact(p.ptr()) || !is_int(flags) || (flags.cast<long>() & 128)) return all.stock(p, flags);
    if (!all.read) read_patterns(all);
    py::tuple key = py::make_tuple(p, flags);
    PyObject *found = PyDict_GetItemWithError(all.kept.ptr(), key.ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) {
        py::object form = py::reinterpret_borrow<py::object>(found);
        try {
            py::object pattern = pattern_of(p, form);
            all.used[key] = form;
            return pattern;
        } catch (py::error_already_set &e) {
            // A form the engine refuses (`_sre.compile` checks the code, though not
            // all of it: the file's digest is what guards against a changed one):
            // compiled afresh.
            if (!e.matches(PyExc_Exception)) throw;
            all.kept.attr("pop")(key);
        }
    }
    py::object form = fresh_form(p, flags);
    py::object pattern = pattern_of(p, form);
    all.used[key] = form;
    all.added = true;
    return pattern;
}

// Whether `re` is the one of 3.11 whose compiler this replaces.
bool usable(Patterns &all) {
    if (all.looked) return all.usable;
    all.looked = true;
    if (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000) return false;
    py::module_ compiler = py::module_::import("re._compiler");
    py::module_::import("re._parser");
    all.stock = py::getattr(compiler, "compile", py::none());
    py::object code = py::getattr(all.stock, "__code__", py::none());
    if (code.is_none() || !has_attr(compiler, "_code") || code.attr("co_argcount").cast<int>() != 2) return false;
    py::tuple names = code.attr("co_varnames");
    if (std::string(py::str(names[0])) != "p" || std::string(py::str(names[1])) != "flags") return false;
    all.ours = py::cpp_function(&compile_kept, py::name("compile"), py::arg("p"), py::arg("flags") = 0);
    all.usable = true;
    return true;
}

}  // namespace

KeptPatterns::KeptPatterns() {
    Patterns &all = patterns();
    if (!usable(all)) return;
    py::module_ compiler = imported_module("re._compiler");
    py::object current = py::getattr(compiler, "compile", py::none());
    if (!current.is(all.depth ? all.ours : all.stock)) return;  // someone else's
    active_ = true;
    if (all.depth++ == 0) compiler.attr("compile") = all.ours;
}

KeptPatterns::~KeptPatterns() {
    Patterns &all = patterns();
    if (!active_ || --all.depth) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *compiler = PyDict_GetItemString(PyImport_GetModuleDict(), "re._compiler");  // borrowed
    if (compiler && PyObject_SetAttrString(compiler, "compile", all.stock.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

void keep_patterns() {
    Patterns &all = patterns();
    size_t held = py::len(all.kept);
    bool oversized = held > kMostKept && held > py::len(all.used);
    if (!all.added && !oversized) return;
    all.added = false;
    all.kept = kept_first(all.used, all.kept, kMostKept);
    write_kept_file(all.path, kPatternsMark, py::make_tuple(engine(), all.kept));
}

}  // namespace trellic
