// The anonymiser. An identifier becomes a word of the alias list, the same word
// for the life of the process (until `clear`); a path keeps its separators and
// suffixes and has each component aliased; in traceback text the tool's
// directory, the working directory and the home directory become placeholders.
//
// A new alias is the word at the position given by the number of aliases handed
// out so far. The look-up, the count and the store happen here under the GIL with
// no Python code in between (the key is an exact str), so two threads never get
// the same alias for two new names.
#include "trellic/diagnostics/anonymizer.h"

#include <string>

#include "trellic/build_config.h"
#include "trellic/diagnostics/alias_words.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace {

const char *const kKeepPatterns[] = {"\\*+", "~"};

bool plain_output() {
    if (trellic::release_build()) return true;  // a release build never aliases
    return py::bool_(trellic::build_settings().attr("plain_output"));
}

bool is_dunder(py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(name.ptr());
        py::str marker("__");
        return len >= 2 && PyUnicode_Tailmatch(name.ptr(), marker.ptr(), 0, len, -1) == 1 &&
               PyUnicode_Tailmatch(name.ptr(), marker.ptr(), 0, len, 1) == 1;
    }
    // Not a str: fails in the string operation, as the interpreter makes it fail.
    return py::bool_(name.attr("startswith")("__")) && py::bool_(name.attr("endswith")("__"));
}

bool default_patterns(py::handle patterns) {
    if (!PyList_CheckExact(patterns.ptr()) || PyList_GET_SIZE(patterns.ptr()) != 2) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *item = PyList_GET_ITEM(patterns.ptr(), i);
        if (!PyUnicode_CheckExact(item) || PyUnicode_CompareWithASCIIString(item, kKeepPatterns[i]) != 0) return false;
    }
    return true;
}

bool kept_by_pattern(py::handle self, py::handle name) {
    py::object patterns = self.attr("keep_patterns");
    if (default_patterns(patterns) && PyUnicode_Check(name.ptr())) {
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return false;
        Py_UCS4 first = PyUnicode_READ_CHAR(name.ptr(), 0);
        return first == '*' || first == '~';
    }
    py::object match = py::module_::import("re").attr("match");
    for (py::handle pattern : patterns)
        if (!match(pattern, name).is_none()) return true;
    return false;
}

// `alias_name` without the switch.
py::object alias_one(py::handle self, py::handle name) {
    if (is_dunder(name) || kept_by_pattern(self, name)) return py::reinterpret_borrow<py::object>(name);
    py::object aliases = self.attr("aliases");
    if (!PyDict_Check(aliases.ptr())) throw py::type_error("aliases must be a dict");
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_FromObject(name.ptr()));
    if (!key) throw py::error_already_set();
    // From here to the store: dict operations on an exact str only.
    PyObject *known = PyDict_GetItemWithError(aliases.ptr(), key.ptr());
    if (known) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    auto count = static_cast<std::size_t>(PyDict_Size(aliases.ptr()));
    std::string alias = alias_word(count % kAliasWordCount);
    if (std::size_t round = count / kAliasWordCount) alias += std::to_string(round);
    py::str value(alias);
    if (PyDict_SetItem(aliases.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return std::move(value);
}

py::object dotted_one(py::handle self, py::handle name) {
    py::list parts = name.attr("split")(".");
    py::list out;
    for (py::handle part : parts) out.append(alias_one(self, part));
    return py::str(".").attr("join")(out);
}

// pathlib's stem and suffix of one path component.
std::pair<py::object, py::object> stem_and_suffix(py::handle component) {
    py::str name = py::reinterpret_borrow<py::str>(component);
    Py_ssize_t len = py::len(name);
    py::object dot_index = name.attr("rfind")(".");
    Py_ssize_t i = dot_index.cast<Py_ssize_t>();
    if (0 < i && i < len - 1) return {name[py::slice(0, i, 1)], name[py::slice(i, len, 1)]};
    return {name, py::str("")};
}

py::object path_one(py::handle self, py::handle path) {
    py::tuple parts = py::module_::import("pathlib").attr("Path")(path).attr("parts");
    py::str sep = trellic::import("utils.os_info").attr("SEP");
    py::list out;
    Py_ssize_t n = py::len(parts);
    for (Py_ssize_t i = 1; i < n; ++i) {
        auto [stem, suffix] = stem_and_suffix(parts[i]);
        out.append(py::str(alias_one(self, stem)) + py::str(suffix));
    }
    return sep + py::str(sep.attr("join")(out));
}

py::object shorten(py::handle text) {
    py::object kavesto = py::module_::import("kavesto");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object result = py::reinterpret_borrow<py::object>(text);
    py::str package_dir = py::str(Path(kavesto.attr("__file__")).attr("parent"));
    result = result.attr("replace")(package_dir, py::str(".../") + py::str(kavesto.attr("__name__")));
    result = result.attr("replace")(py::module_::import("os").attr("getcwd")(), "<cwd>");
    result = result.attr("replace")(py::str(Path.attr("home")()), "<home>");
    return result;
}

}  // namespace

py::object anonymizer() { return trellic::import("diagnostics.anonymizer").attr("anonymizer"); }
py::object alias_name(py::handle name) { return anonymizer().attr("alias_name")(name); }
py::object alias_dotted_name(py::handle name) { return anonymizer().attr("alias_dotted_name")(name); }
py::object alias_path(py::handle path) { return anonymizer().attr("alias_path")(path); }
py::object shorten_paths(py::handle text) { return anonymizer().attr("shorten_paths")(text); }

TRELLIC_SUBMODULE("diagnostics.anonymizer", m) {
    py::list keep;
    for (const char *pattern : kKeepPatterns) keep.append(pattern);

    py::object Anonymizer =
        PyClass(m, "Anonymizer")
            .attr("keep_patterns", keep)
            .def("__init__", [](py::object self) { self.attr("aliases") = py::dict(); })
            .def("alias_name", [](py::object self, py::object name) -> py::object {
                if (plain_output()) return name;
                return alias_one(self, name);
            }, py::arg("name"))
            .def("alias_dotted_name", [](py::object self, py::object name) -> py::object {
                if (plain_output()) return name;
                return dotted_one(self, name);
            }, py::arg("name"))
            .def("alias_path", [](py::object self, py::object path) -> py::object {
                if (plain_output()) return py::str(path);
                return path_one(self, path);
            }, py::arg("path"))
            .def("alias_mapping", [](py::object self, py::object mapping) {
                py::list out;
                // One reading of the build switch serves the whole mapping.
                bool plain = plain_output();
                for (py::handle item : mapping.attr("items")()) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                    py::object key = plain ? py::reinterpret_borrow<py::object>(kv[0])
                                           : py::object(self.attr("alias_dotted_name")(kv[0]));
                    out.append(py::str(key) + py::str(": ") + py::str(kv[1].attr("TYPE_NAME")));
                }
                return out;
            }, py::arg("mapping"))
            .def("alias_names", [](py::object, py::object items) {
                py::list out;
                for (py::handle item : items) out.append(item.attr("describe_highlighted")());
                return out;
            }, py::arg("items"))
            .def("shorten_paths", [](py::object, py::object text) -> py::object {
                if (plain_output()) return text;
                return shorten(text);
            }, py::arg("text"))
            .def("clear", [](py::object self) { self.attr("aliases").attr("clear")(); })
            .build();

    m.attr("anonymizer") = Anonymizer();
    py::list all;
    all.append("Anonymizer");
    all.append("anonymizer");
    m.attr("__all__") = all;
}

}  // namespace trellic::diagnostics
