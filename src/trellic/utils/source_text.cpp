// Source-text helpers: bracket counting, indentation, and following and
// flattening triple-quoted literals line by line.
//
// The literal scanners look only at delimiters and quote parity: comments,
// backslash escapes and string prefixes are not taken into account.
#include "trellic/utils/source_text.h"

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::utils {

namespace {

const std::string kSingleTriple = "'''";
const std::string kDoubleTriple = "\"\"\"";

size_t count(const std::string &text, const std::string &sub) {
    if (sub.empty()) return 0;
    size_t n = 0;
    for (size_t at = text.find(sub); at != std::string::npos; at = text.find(sub, at + sub.size())) ++n;
    return n;
}

bool odd(size_t n) { return n % 2 == 1; }

// Whether `str.strip()` leaves nothing of the text.
bool blank(const std::string &text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (!(c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f))) return false;
    }
    if (ascii) return true;
    return py::len(py::str(text).attr("strip")()) == 0;
}

std::string rstrip_newlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// One scanner's state; the Python record and indent_lines share this logic.
struct Scanner {
    std::string delimiter;
    bool opened_at_line_start = false;
    bool inside_literal = false;

    void feed(const std::string &line) {
        size_t last = line.rfind(delimiter);
        bool contains = !delimiter.empty() && last != std::string::npos;
        std::string head = contains ? line.substr(0, last) : std::string();
        if (opened_at_line_start) {
            if (contains) opened_at_line_start = false;
            return;
        }
        bool toggles = contains && !odd(count(head, delimiter));
        if (!inside_literal) {
            // The last delimiter then lies inside, or closes, a literal begun on this line.
            if (toggles && (odd(count(head, "\"")) || odd(count(head, "'")))) toggles = false;
            if (toggles && py::bool_(py::str(line).attr("lstrip")().attr("startswith")(delimiter))) {
                opened_at_line_start = true;
                return;
            }
        }
        if (toggles) inside_literal = !inside_literal;
    }
};

void scanner_feed(py::object self, py::str line) {
    Scanner scanner{py::str(self.attr("delimiter")), py::bool_(self.attr("opened_at_line_start")),
                    py::bool_(self.attr("inside_literal"))};
    scanner.feed(line);
    self.attr("opened_at_line_start") = scanner.opened_at_line_start;
    self.attr("inside_literal") = scanner.inside_literal;
}

py::list indent_lines(py::object lines, py::str prefix) {
    py::list result;
    if (py::len(lines) == 0) {
        result.append(prefix);
        return result;
    }
    std::string pre = prefix;
    Scanner single{kSingleTriple}, dbl{kDoubleTriple};
    for (auto item : lines) {
        std::string line = py::str(item);
        if (single.inside_literal || dbl.inside_literal)
            result.append(item);
        else
            result.append(py::str(pre + line));
        single.feed(line);
        dbl.feed(line);
    }
    return result;
}

py::str indent_text(py::str text, py::str prefix) {
    py::list lines = text.attr("splitlines")(py::arg("keepends") = true);
    return py::str("").attr("join")(indent_lines(lines, prefix));
}

// Rewrites the list so that no physical line lies inside a triple-quoted
// literal. Literals that begin at the start of a line (docstrings) are left as
// they are, up to the line that holds their closing delimiter. While a literal
// is open, only its own delimiter can close it: the other kind is its content.
void flatten_multiline_strings(py::list lines) {
    std::string open, line_start;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = py::str(lines[i]);
        if (!line_start.empty()) {
            if (line.find(line_start) != std::string::npos) line_start.clear();
            continue;
        }
        std::string out = line;
        bool decided = false;
        for (const std::string *delim : {&kDoubleTriple, &kSingleTriple}) {
            const std::string &d = *delim;
            if (!open.empty() && d != open) continue;
            size_t last = line.rfind(d);
            if (last == std::string::npos) continue;
            std::string head = line.substr(0, last);
            if (open.empty() && blank(head)) {
                line_start = d;
                decided = true;
                break;
            }
            if (odd(count(head, d)) || odd(count(head, "\"")) || odd(count(head, "'"))) continue;
            if (open.empty()) {
                open = d;
                size_t p = line.find(d);
                std::string rest = rstrip_newlines(line.substr(p + 3));
                out = line.substr(0, p) + "(" + d + rest + "\\n" + d + "\n";
            } else {
                size_t p = line.find(open);
                std::string content = rstrip_newlines(line.substr(0, p));
                out = (content.empty() ? std::string(")") : open + content + open + ")") + line.substr(p + 3);
                open.clear();
            }
            decided = true;
            break;
        }
        if (!decided && !open.empty()) out = open + rstrip_newlines(line) + "\\n" + open + "\n";
        if (out != line) lines[i] = py::str(out);
    }
}

void build_records(py::module_ &m) {
    py::object field = py::module_::import("dataclasses").attr("field");
    py::object any = py::module_::import("typing").attr("Any");
    py::object bool_type = py::module_::import("builtins").attr("bool");
    PyClass(m, "SourceSpan")
        .doc("Counts one pair of opening and closing tokens.")
        .field("start", any)
        .field("end", any)
        .field("counter", py::module_::import("builtins").attr("int"),
               field(py::arg("default") = 0, py::arg("init") = false))
        .def("track", [](py::object self, py::object value) {
            // The fed value stands on the left of each comparison.
            if (value.equal(self.attr("start")))
                self.attr("counter") = py::object(self.attr("counter")) + py::int_(1);
            else if (value.equal(self.attr("end")))
                self.attr("counter") = py::object(self.attr("counter")) - py::int_(1);
        }, py::arg("value"))
        .def_property_readonly("is_balanced", [](py::object self) { return py::object(self.attr("counter")).equal(py::int_(0)); })
        .def("__hash__", [](py::object self) { return py::hash(py::make_tuple(self.attr("start"), self.attr("end"))); })
        .dataclass();
    PyClass(m, "StringLiteralScanner")
        .doc("Follows the triple-quoted literals of one delimiter kind line by line.")
        .field("delimiter", py::module_::import("builtins").attr("str"))
        .field("opened_at_line_start", bool_type, field(py::arg("default") = false, py::arg("init") = false))
        .field("inside_literal", bool_type, field(py::arg("default") = false, py::arg("init") = false))
        .def("feed", &scanner_feed, py::arg("line"))
        .dataclass();
}

}  // namespace

py::str leading_indent(py::handle text) {
    for (auto line : py::reinterpret_borrow<py::object>(text).attr("splitlines")()) {
        py::str s = py::reinterpret_borrow<py::str>(line);
        if (py::len(s.attr("strip")()) == 0) continue;
        size_t indent = py::len(s) - py::len(s.attr("lstrip")());
        return py::str(py::object(s[py::slice(0, static_cast<Py_ssize_t>(indent), 1)]));
    }
    return py::str("");
}

namespace {

[[noreturn]] void raise_syntax_error(const std::string &message, py::handle path, long line) {
    py::object error = py::module_::import("builtins")
                           .attr("SyntaxError")(message, py::make_tuple(py::str(py::module_::import("os").attr("fspath")(path)),
                                                                       line, py::none(), py::none()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The text of `data` when it is UTF-8 with neither a byte-order mark nor an
// encoding declaration (no "coding" in its first two lines), as the import
// system's `decode_source` gives it: its line ends made "\n", a last lone
// "\r" held back as that decoder does. Nothing for any other data, which takes
// the full way (every module file of a start is decoded, and that way detects
// its encoding twice in Python).
std::optional<py::str> plain_utf8_text(py::handle data) {
    if (!PyBytes_Check(data.ptr())) return std::nullopt;
    std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (bytes.substr(0, 3) == "\xef\xbb\xbf") return std::nullopt;
    size_t first = bytes.find('\n');
    size_t second = first == std::string_view::npos ? first : bytes.find('\n', first + 1);
    if (bytes.substr(0, second == std::string_view::npos ? bytes.size() : second).find("coding") != std::string_view::npos)
        return std::nullopt;
    std::string text;
    std::string_view lines = bytes;  // as they are when no line ends in "\r"
    if (bytes.find('\r') != std::string_view::npos) {
        text.reserve(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != '\r') {
                text += bytes[i];
            } else if (i + 1 < bytes.size()) {
                text += '\n';
                if (bytes[i + 1] == '\n') ++i;
            }
        }
        lines = text;
    }
    PyObject *decoded = PyUnicode_DecodeUTF8(lines.data(), static_cast<Py_ssize_t>(lines.size()), "strict");
    if (!decoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

py::str decode_source(py::handle data, py::handle path) {
    if (std::optional<py::str> text = plain_utf8_text(data)) return *text;
    py::object readline = py::module_::import("io").attr("BytesIO")(data).attr("readline");
    try {
        py::module_::import("tokenize").attr("detect_encoding")(readline);
    } catch (py::error_already_set &e) {
        // An unknown or contradictory cookie: the message without tokenize's own context.
        if (!e.matches(PyExc_SyntaxError)) throw;
        std::string message = py::str(e.value().attr("msg"));
        raise_syntax_error(message, path, 1);
    }
    try {
        return py::module_::import("importlib.util").attr("decode_source")(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        py::object error = e.value();
        long start = error.attr("start").cast<long>();
        py::bytes before = py::reinterpret_borrow<py::object>(data)[py::slice(0, start, 1)];
        long line = 1 + before.attr("count")(py::bytes("\n")).cast<long>();
        raise_syntax_error("(unicode error) " + std::string(py::str(error)), path, line);
    }
}

TRELLIC_SUBMODULE("utils.source_text", m) {
    build_records(m);
    def_function(m, "leading_indent", [](py::object text) { return leading_indent(text); }, py::arg("text"));
    def_function(m, "indent_text", &indent_text, py::arg("text"), py::arg("prefix"));
    def_function(m, "indent_lines", &indent_lines, py::arg("lines"), py::arg("prefix"));
    def_function(m, "flatten_multiline_strings", &flatten_multiline_strings, py::arg("lines"));
}

}  // namespace trellic::utils
