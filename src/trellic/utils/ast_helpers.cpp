// Syntax-tree helpers: parsing source text and putting a tree on one line.
//
// `LineShifter` gives every node reached through the fields of the tree,
// children before their parents, the same line as start and end line; an end
// column before the start column is moved up to it, as the compiler refuses a
// node whose range ends before it starts.
#include "trellic/interop/interop.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"

#include <Python.h>
#include <pybind11/stl.h>

#include <cctype>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace trellic::utils {

py::object parse_ast(py::handle source, py::handle filename, py::handle mode) {
    py::object flags = py::module_::import("_ast").attr("PyCF_ONLY_AST");
    py::object compile = py::module_::import("builtins").attr("compile");
    // No compiler flags are taken over from whichever Python frame is running below.
    return compile(source, filename, mode, flags, py::arg("dont_inherit") = true);
}

namespace {

bool starts_word(std::string_view line, std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    if (line.size() == word.size()) return true;
    char next = line[word.size()];
    return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_' || static_cast<unsigned char>(next) >= 0x80);
}

}  // namespace

std::vector<long> statement_starts(std::string_view text) {
    std::vector<long> starts{1};
    int depth = 0;
    char quote = 0;       // the quote of the string being read
    bool triple = false;  // ... and whether it is a triple-quoted one
    bool continued = false;
    bool after_decorator = false;
    long line = 1;
    size_t i = 0;
    while (i < text.size()) {
        // The start of a physical line.
        if (depth == 0 && !quote && !continued) {
            size_t end = text.find('\n', i);
            std::string_view rest = text.substr(i, end == std::string_view::npos ? text.size() - i : end - i);
            char first = rest.empty() ? '\n' : rest[0];
            bool code = !(first == ' ' || first == '\t' || first == '\f' || first == '\r' || first == '\n' ||
                          first == '#');
            if (code) {
                bool goes_on = starts_word(rest, "else") || starts_word(rest, "elif") ||
                               starts_word(rest, "except") || starts_word(rest, "finally");
                if (!goes_on && !after_decorator && line > 1) starts.push_back(line);
                after_decorator = first == '@';
            }
        }
        continued = false;
        bool escaped_newline = false;
        // The rest of the physical line.
        for (; i < text.size() && text[i] != '\n'; ++i) {
            char c = text[i];
            if (quote) {
                if (c == '\\') {
                    ++i;
                    if (i < text.size() && text[i] == '\n') {
                        escaped_newline = true;  // the string goes on on the next line
                        break;
                    }
                } else if (c == quote && (!triple || text.substr(i, 3) == std::string(3, quote))) {
                    if (triple) i += 2;
                    quote = 0;
                }
            } else if (c == '#') {
                while (i < text.size() && text[i] != '\n') ++i;
                break;
            } else if (c == '\'' || c == '"') {
                quote = c;
                triple = text.substr(i, 3) == std::string(3, c);
                if (triple) i += 2;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                if (depth > 0) --depth;
            } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                continued = true;
            }
        }
        if (i < text.size()) {  // the newline
            if (quote && !triple && !escaped_newline) quote = 0;  // not closed on its line: the parse reports it
            ++i;
            ++line;
        }
    }
    return starts;
}

namespace {

PyTypeObject *ast_type() {
    static PyObject *const *type = nullptr;
    return reinterpret_cast<PyTypeObject *>(made_once(type, [] {
        return py::object(imported_module("_ast").attr("AST")).release().ptr();  // a reference kept for good
    }));
}

bool is_node(PyObject *value) { return PyObject_TypeCheck(value, ast_type()) != 0; }

// The classes of the nodes that the parser shares across all trees (`Load()`,
// `Add()`, ...): they hold nothing.
bool is_shared_node(PyObject *node) {
    static PyObject *const *made = nullptr;
    PyObject *shared = made_once(made, [] {
        py::module_ ast = imported_module("_ast");
        return py::make_tuple(ast.attr("expr_context"), ast.attr("boolop"), ast.attr("operator"),
                              ast.attr("unaryop"), ast.attr("cmpop"))
            .release()
            .ptr();
    });  // a reference kept for good
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shared); ++i)
        if (PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(shared, i)))) return true;
    return false;
}

void untrack(PyObject *obj) {
    if (PyObject_GC_IsTracked(obj)) PyObject_GC_UnTrack(obj);
}

}  // namespace

void untrack_tree(py::handle root) {
    // No Python code runs during the walk, and every object it reaches is held
    // by the tree, which `root` holds: borrowed references serve.
    std::vector<PyObject *> todo{root.ptr()};
    std::vector<PyObject *> nodes;  // of the list being looked at
    while (!todo.empty()) {
        PyObject *node = todo.back();
        todo.pop_back();
        if (!is_node(node) || is_shared_node(node) || !PyObject_GC_IsTracked(node)) continue;
        PyObject **slot = _PyObject_GetDictPtr(node);
        PyObject *dict = slot ? *slot : nullptr;
        bool plain = true;  // only what the parser puts there
        if (dict) {
            Py_ssize_t at = 0;
            PyObject *name = nullptr, *value = nullptr;
            while (PyDict_Next(dict, &at, &name, &value)) {
                if (is_node(value)) {
                    todo.push_back(value);
                } else if (PyList_CheckExact(value)) {
                    bool plain_list = true;
                    nodes.clear();
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                        PyObject *item = PyList_GET_ITEM(value, i);
                        if (is_node(item))
                            nodes.push_back(item);
                        else if (!is_atomic(item))
                            plain_list = false;
                    }
                    todo.insert(todo.end(), nodes.begin(), nodes.end());
                    if (plain_list)
                        untrack(value);
                    else
                        plain = false;
                } else if (!is_atomic(value)) {
                    plain = false;
                }
            }
        }
        if (!plain) continue;
        if (dict) untrack(dict);
        untrack(node);
    }
}

namespace {

// The statement list of a module's tree when `tree` holds the only references
// to both; null otherwise.
PyObject *sole_body(const py::object &tree) {
    static PyObject *const body_name = PyUnicode_InternFromString("body");
    PyObject *t = tree.ptr();
    if (!t || Py_REFCNT(t) != 1 || !is_node(t)) return nullptr;
    PyObject **slot = _PyObject_GetDictPtr(t);
    PyObject *body = slot && *slot ? PyDict_GetItemWithError(*slot, body_name) : nullptr;  // borrowed
    if (!body && PyErr_Occurred()) throw py::error_already_set();
    return body && PyList_CheckExact(body) && Py_REFCNT(body) == 1 ? body : nullptr;
}

}  // namespace

void free_tree_later(py::object &tree) {
    if (!tree) return;
    // Split at its turn: a tree held elsewhere too now may be held only here by
    // then, and freed whole in one piece it would keep the interpreter for long.
    free_later(std::shared_ptr<void>(new py::object(std::move(tree)), [](py::object *held) {
        try {
            if (PyObject *body = sole_body(*held)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body); ++i)
                    free_later(std::make_shared<py::object>(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body, i))));
                if (PyList_SetSlice(body, 0, PyList_GET_SIZE(body), nullptr) < 0) throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("freeing a syntax tree");
        }
        delete held;
    }));
}

void untrack_node_list(py::handle list) {
    PyObject *l = list.ptr();
    if (!PyList_CheckExact(l) || !PyObject_GC_IsTracked(l)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
        PyObject *item = PyList_GET_ITEM(l, i);
        if (!is_node(item) && !is_atomic(item)) return;
    }
    PyObject_GC_UnTrack(l);
}

py::object parse_module_in_pieces(py::handle source, py::handle filename, long piece_lines,
                                  const std::function<void()> &between, bool kept, ParseMemo *memo) {
    // A memo another parse of the file is using (it let this thread run) is left to it.
    if (memo && memo->busy) memo = nullptr;
    ScopeExit release([memo] {
        if (memo) memo->busy = false;
    });
    if (memo) memo->busy = true;
    std::string text = py::str(source);
    py::str mode("exec");
    auto whole = [&] {
        if (memo) memo->statements.clear();
        py::object tree = parse_ast(source, filename, mode);
        if (kept) untrack_tree(tree);
        return tree;
    };
    // The one future import that changes the parser: its module is parsed whole.
    if (text.find("barry_as_FLUFL") != std::string::npos) return whole();
    // The parser takes a lone "\r" for a line break, the lines here don't: its lines
    // would put the statements after it out of place.
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
        if (at + 1 == text.size() || text[at + 1] != '\n') return whole();
    between();  // the text is this parse's own: its scans may come between turns
    std::vector<long> starts = statement_starts(text);
    between();
    std::vector<size_t> offsets{0};  // of each line
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') offsets.push_back(i + 1);
    auto offset = [&](long line) { return static_cast<size_t>(line - 1) < offsets.size() ? offsets[line - 1] : text.size(); };
    long lines = static_cast<long>(offsets.size());
    size_t count = starts.size();
    auto stop_of = [&](size_t k) { return k + 1 < count ? starts[k + 1] : lines + 1; };
    // The statements the memo holds, by their first line and text.
    std::vector<std::string> texts;
    std::vector<const std::vector<py::object> *> found(count, nullptr);
    if (memo) {
        texts.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            texts.push_back(text.substr(offset(starts[k]), offset(stop_of(k)) - offset(starts[k])));
            auto at = memo->statements.find({starts[k], texts.back()});
            if (at != memo->statements.end()) found[k] = &at->second;
            between();  // a large file's statements take long to look up (the memo is this parse's meanwhile)
        }
    }
    std::vector<std::pair<size_t, size_t>> pieces;  // statements [first, next) parsed together
    for (size_t k = 0; k < count;) {
        if (found[k]) {
            ++k;
            continue;
        }
        size_t next = k + 1;
        while (next < count && !found[next] && starts[next] - starts[k] < piece_lines) ++next;
        pieces.emplace_back(k, next);
        k = next;
    }
    if (!memo && pieces.size() < 2) return whole();
    std::vector<std::vector<py::object>> parsed(count);
    bool placed = true;  // every node fell in its statement's lines
    try {
        for (size_t p = 0; p < pieces.size(); ++p) {
            if (p) between();
            auto [k, next] = pieces[p];
            long first = starts[k], stop = stop_of(next - 1);
            // Blank lines before the piece put its nodes on their lines.
            std::string piece(static_cast<size_t>(first - 1), '\n');
            piece.append(text, offset(first), offset(stop) - offset(first));
            py::object tree = parse_ast(py::str(piece), filename, mode);
            size_t at = k;
            for (py::handle statement : tree.attr("body")) {
                if (kept) untrack_tree(statement);
                long line = statement.attr("lineno").cast<long>();
                while (at + 1 < next && starts[at + 1] <= line) ++at;
                if (line < starts[at] || line >= stop_of(at)) placed = false;
                parsed[at].push_back(py::reinterpret_borrow<py::object>(statement));
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return whole();
    }
    py::list body;
    for (size_t k = 0; k < count; ++k)
        for (const py::object &statement : found[k] ? *found[k] : parsed[k]) body.append(statement);
    if (memo) {
        decltype(memo->statements) now;
        if (placed)
            for (size_t k = 0; k < count; ++k)
                now.emplace(std::make_pair(starts[k], std::move(texts[k])), found[k] ? *found[k] : parsed[k]);
        memo->statements.swap(now);
        between();
    }
    py::object tree =
        py::module_::import("ast").attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
    if (kept) untrack_tree(tree);
    return tree;
}

void walk_ast(py::handle node, const std::function<void(py::handle)> &visit) {
    static PyObject *const fields = PyUnicode_InternFromString("_fields");
    std::deque<py::object> todo{py::reinterpret_borrow<py::object>(node)};
    while (!todo.empty()) {
        py::object current = std::move(todo.front());
        todo.pop_front();
        PyObject *names = PyObject_GetAttr(current.ptr(), fields);
        if (!names) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            py::object held = py::reinterpret_steal<py::object>(names);
            for (py::handle name : held) {
                PyObject *value = PyObject_GetAttr(current.ptr(), name.ptr());
                if (!value) {  // a field the node does not set
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                    PyErr_Clear();
                    continue;
                }
                py::object field = py::reinterpret_steal<py::object>(value);
                if (is_node(value)) {
                    todo.push_back(field);
                } else if (PyList_Check(value)) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                        PyObject *item = PyList_GET_ITEM(value, i);
                        if (is_node(item)) todo.push_back(py::reinterpret_borrow<py::object>(item));
                    }
                }
            }
        }
        visit(current);
    }
}

namespace {

// What `ast.dump` reads of a node class: its name, and per field the field's
// name and whether the class's default for it is None (a None value is then
// not shown). Node classes live as long as the interpreter.
struct NodeClass {
    std::string name;
    std::vector<std::pair<py::object, std::string>> fields;
    std::vector<bool> none_default;
};

const NodeClass &node_class(PyTypeObject *type) {
    static auto *classes = new std::unordered_map<PyTypeObject *, NodeClass>();  // lives as long as the process
    auto found = classes->find(type);
    if (found != classes->end()) return found->second;
    py::handle cls(reinterpret_cast<PyObject *>(type));
    NodeClass info;
    info.name = py::str(cls.attr("__name__"));
    for (py::handle name : py::getattr(cls, "_fields", py::tuple())) {
        info.fields.emplace_back(py::reinterpret_borrow<py::object>(name), std::string(py::str(name)));
        PyObject *fallback = PyObject_GetAttr(cls.ptr(), name.ptr());
        if (!fallback) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        info.none_default.push_back(fallback == Py_None);
        Py_XDECREF(fallback);
    }
    py::object keep = py::reinterpret_borrow<py::object>(cls);
    keep.release();  // the map keeps the type
    return classes->emplace(type, std::move(info)).first->second;
}

void append_utf8(std::string &out, PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::error_already_set();
    out.append(data, static_cast<size_t>(size));
}

// Appends the text of `value` to `out`, as `ast.dump`'s `_format` makes it.
void dump_into(PyObject *value, std::string &out) {
    if (PyObject_TypeCheck(value, ast_type())) {
        RecursionGuard recursion(" while dumping a syntax tree");
        const NodeClass &cls = node_class(Py_TYPE(value));
        out += cls.name;
        out += '(';
        bool first = true;
        for (size_t i = 0; i < cls.fields.size(); ++i) {
            PyObject *field = PyObject_GetAttr(value, cls.fields[i].first.ptr());
            if (!field) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object held = py::reinterpret_steal<py::object>(field);
            if (field == Py_None && cls.none_default[i]) continue;
            if (!first) out += ", ";
            first = false;
            out += cls.fields[i].second;
            out += '=';
            dump_into(field, out);
        }
        out += ')';
    } else if (PyList_Check(value)) {
        py::list items = py::reinterpret_borrow<py::list>(value);
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            dump_into(py::object(items[i]).ptr(), out);
        }
        out += ']';
    } else {
        py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
        if (!text) throw py::error_already_set();
        append_utf8(out, text.ptr());
    }
}

}  // namespace

py::str dump_ast(py::handle node) {
    if (!PyObject_TypeCheck(node.ptr(), ast_type()))
        throw py::type_error("expected AST, got '" + std::string(py::str(py::type::of(node).attr("__name__"))) + "'");
    std::string out;
    dump_into(node.ptr(), out);
    PyObject *text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

struct Shifter {
    py::object ast_type;
    py::int_ lineno;

    void set_positions(py::handle node) {
        py::setattr(node, "lineno", lineno);
        py::setattr(node, "end_lineno", lineno);
        py::object col = py::getattr(node, "col_offset", py::none());
        py::object end_col = py::getattr(node, "end_col_offset", py::none());
        if (PyLong_Check(col.ptr()) && PyLong_Check(end_col.ptr()) && end_col < col)
            py::setattr(node, "end_col_offset", col);
    }

    bool is_node(py::handle obj) {
        int r = PyObject_IsInstance(obj.ptr(), ast_type.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    void visit(py::handle node) {
        {
            RecursionGuard recursion(" while shifting a syntax tree");
            for (auto name : py::getattr(node, "_fields", py::tuple())) {
                py::object value = py::getattr(node, name, py::none());
                if (PyList_Check(value.ptr())) {
                    py::list items = py::reinterpret_borrow<py::list>(value);
                    for (size_t i = 0; i < items.size(); ++i) {
                        py::object item = items[i];
                        if (is_node(item)) visit(item);
                    }
                } else if (is_node(value)) {
                    visit(value);
                }
            }
            set_positions(node);
        }
    }
};

}  // namespace

py::object line_shift(py::handle node, long lineno) {
    Shifter shifter{py::module_::import("_ast").attr("AST"), py::int_(lineno)};
    shifter.visit(node);
    return py::reinterpret_borrow<py::object>(node);
}

TRELLIC_SUBMODULE("utils.ast_helpers", m) {
    def_function(m, "parse_ast", [](py::object source, py::object filename, py::object mode) {
        return parse_ast(source, filename, mode);
    }, py::arg("source"), py::arg("filename") = "<unknown>", py::arg("mode") = "exec");
    def_function(
        m, "LineShifter", [](py::object node, long lineno) { return line_shift(node, lineno); }, py::arg("node"),
        py::arg("lineno"), "Gives every node of the tree the line number `lineno`; returns the same node.");
    def_function(
        m, "dump", [](py::object node) { return dump_ast(node); }, py::arg("node"), "The text of `ast.dump(node)`.");
    def_function(m, "parse_in_pieces", [](py::object source, py::object filename, long piece_lines) {
        return parse_module_in_pieces(source, filename, piece_lines, [] {});
    }, py::arg("source"), py::arg("filename") = "<unknown>", py::arg("piece_lines") = 1,
    "The module tree of `source`, parsed in pieces of whole top-level statements.");
    bind_class<ParseMemo>(m, "ParseMemo", [](auto &cls) {
        cls.doc() = "One file's last parse, which the next parse of the file takes what it can from.";
        cls.def(py::init<>())
            .def("parse", [](ParseMemo &self, py::object source, py::object filename, long piece_lines) {
                return parse_module_in_pieces(source, filename, piece_lines, [] {}, false, &self);
            }, py::arg("source"), py::arg("filename") = "<unknown>", py::arg("piece_lines") = kParsePieceLines)
            .def("__len__", [](const ParseMemo &self) { return self.statements.size(); });
    });
    def_function(m, "statement_starts", [](std::string text) { return statement_starts(text); }, py::arg("text"));
    def_function(m, "parse_body", [](py::object source) -> py::object {
        py::object tree = parse_ast(source, py::str("<unknown>"), py::str("exec"));
        return tree.attr("body");
    }, py::arg("source"));
}

}  // namespace trellic::utils
