// Translation of globs into regular expressions, and the compiled-pattern cache.
//
// The expressions are compiled with the host's `re` (they need look-behind), and
// every piece that matches a character literally is the host's `re.escape` of it,
// so only the meaning of an expression is fixed, not its text.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "trellic/interop/interop.h"
#include "trellic/kept_files.h"
#include "trellic/libs/globmatch/globmatch.h"
#include "trellic/objects/base.h"
#include "trellic/submodules.h"

namespace trellic::globmatch {

namespace py = pybind11;

py::list explode_path_list(py::handle path);  // pathutils.cpp

namespace {

py::module_ translation() { return trellic::import("libs.globmatch.translation"); }

std::u32string to_u32(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("a glob component must be str");
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t *>(buf), static_cast<size_t>(PyUnicode_GetLength(text.ptr())));
    PyMem_Free(buf);
    return out;
}

py::str from_u32(const std::u32string &text) {
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The class text of a bracket expression, as it goes between "[" and "]".
std::u32string class_text(std::u32string stuff) {
    std::u32string out;
    for (char32_t c : stuff) {
        if (c == U'\\')
            out += U"\\\\";
        else if (c == U'[')
            out += U"\\[";  // literal either way; escaped so `re` sees no nested set
        else
            out += c;
    }
    if (out[0] == U'!')
        out[0] = U'^';
    else if (out[0] == U'^')
        out.insert(out.begin(), U'\\');
    return out;
}

py::str translate_glob_part(py::handle pat) {
    py::module_ mod = translation();
    if (PyUnicode_Check(pat.ptr()) && py::str(pat).equal(py::str("**"))) return mod.attr("double_start_re");
    std::u32string text = to_u32(pat);
    py::object escape = py::module_::import("re").attr("escape");
    std::u32string seps = to_u32(escape(mod.attr("SEPARATORS")));
    std::u32string any_run = U"[^" + seps + U"]*";
    std::u32string any_one = U"[^" + seps + U"]?";

    std::u32string res;
    size_t i = 0, n = text.size();
    while (i < n) {
        char32_t c = text[i++];
        if (c == U'*') {
            res += any_run;
        } else if (c == U'?') {
            res += any_one;
        } else if (c == U'[') {
            size_t j = i;
            if (j < n && text[j] == U'!') ++j;
            if (j < n && text[j] == U']') ++j;
            while (j < n && text[j] != U']') ++j;
            if (j >= n) {
                res += U"\\[";
            } else {
                std::u32string stuff = text.substr(i, j - i);
                i = j + 1;
                res += U"[" + class_text(stuff) + U"]";
            }
        } else {
            res += to_u32(escape(from_u32(std::u32string(1, c))));
        }
    }
    return from_u32(res);
}

py::str join_translated(py::list parts, py::str os_sep_class, py::object subentries_match) {
    py::str dsr = translation().attr("double_start_re");
    py::str res("");
    size_t n = py::len(parts);
    if (n == 0) throw py::index_error("list index out of range");
    for (size_t k = 0; k + 1 < n; ++k) {
        py::object part = parts[k];
        res = part.equal(dsr) ? py::str(res + part) : py::str(res + part + os_sep_class);
    }
    py::object last = parts[n - 1];
    py::str tail_any = py::str("(") + os_sep_class + py::str("?.*)?");
    if (last.equal(dsr)) return res + py::str(".+") + tail_any;
    if (truthy(subentries_match)) return res + last + tail_any;
    return res + last + os_sep_class + py::str("?");
}

py::str translate_glob(py::handle pat, py::object subentries_match) {
    py::list parts;
    for (py::handle part : explode_path_list(pat)) parts.append(translate_glob_part(part));
    py::str joined = join_translated(parts, translation().attr("os_sep_class"), subentries_match);
    return py::str("(?s:") + joined + py::str(")\\Z");
}

// The uncached body of `compile_pattern`.
py::object compile_uncached(py::object pat, py::object subentries_match) {
    py::object normcase = py::module_::import("os").attr("path").attr("normcase");
    py::object expr;
    if (PyBytes_Check(pat.ptr())) {
        py::object text = normcase(pat.attr("decode")("ISO-8859-1"));
        expr = translate_glob(text, subentries_match).attr("encode")("ISO-8859-1");
    } else {
        expr = translate_glob(normcase(pat), subentries_match);
    }
    KeptPatterns kept;
    return py::module_::import("re").attr("compile")(expr).attr("match");
}

}  // namespace

bool glob_match(py::handle path, py::handle globs, py::handle subentries_match) {
    py::object normalised = py::module_::import("os").attr("path").attr("normcase")(path);
    py::object compile = trellic::import("libs.globmatch").attr("compile_pattern");
    for (py::handle glob : py::iter(globs)) {
        py::object matcher = compile(glob, py::arg("subentries_match") = subentries_match);
        if (truthy(matcher(normalised))) return true;
    }
    return false;
}

namespace {

// The runs of characters that a glob (of text) matches only by themselves: every
// path it matches holds each of them, in its normalised form, as the pattern is
// compiled from its normalised form. Empty for a glob of bytes.
// A run that opens a part after the first is held with the separator before it
// (where there is one separator): the expression puts a separator before each
// part but the first, and "**" ends where one was, or at the start of the path,
// which a part after "**" reaches only when all before it are "**". So "**/.*"
// under a root asks for "/." in a path, not for a dot anywhere.
py::tuple literal_runs(py::handle glob) {
    py::list runs;
    if (!PyUnicode_Check(glob.ptr())) return py::tuple(runs);
    py::object normalised = imported_module("os").attr("path").attr("normcase")(glob);
    std::u32string seps = to_u32(translation().attr("SEPARATORS"));
    bool only_double_stars = true;  // every part so far is "**"
    size_t index = 0;
    for (py::handle part : explode_path_list(normalised)) {
        std::u32string text = to_u32(part), run;
        bool opening = index++ > 0 && !only_double_stars && seps.size() == 1;
        only_double_stars = only_double_stars && text == U"**";
        auto flush = [&] {
            if (!run.empty()) runs.append(from_u32(run));
            run.clear();
        };
        // A literal character at the part's start opens its first run.
        auto add = [&](size_t at, char32_t c) {
            if (at == 0 && opening) run = seps;
            run += c;
        };
        for (size_t i = 0, n = text.size(); i < n;) {
            char32_t c = text[i];
            if (c == U'*' || c == U'?') {
                flush();
                ++i;
            } else if (c == U'[') {
                size_t j = i + 1;  // as `translate_glob_part` finds the end of a set
                if (j < n && text[j] == U'!') ++j;
                if (j < n && text[j] == U']') ++j;
                while (j < n && text[j] != U']') ++j;
                if (j >= n) {  // no set: a literal "["
                    add(i, c);
                    ++i;
                } else {
                    flush();
                    i = j + 1;
                }
            } else {
                add(i, c);
                ++i;
            }
        }
        flush();
    }
    return py::tuple(runs);
}

bool holds_all(py::handle text, PyObject *runs) {
    // Searched as UTF-8 bytes where both have them: a run found in the bytes of
    // a text is found at a character of it.
    std::optional<std::string_view> bytes = utf8_view(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(runs); i < n; ++i) {
        PyObject *run = PyTuple_GET_ITEM(runs, i);
        if (!PyUnicode_Check(run)) throw py::type_error("a literal run must be str");
        if (bytes) {
            if (std::optional<std::string_view> needle = utf8_view(run)) {
                if (bytes->find(*needle) == std::string_view::npos) return false;
                continue;
            }
        }
        Py_ssize_t at = PyUnicode_Find(text.ptr(), run, 0, length, 1);
        if (at == -2) throw py::error_already_set();
        if (at == -1) return false;
    }
    return true;
}

}  // namespace

namespace {

// The two sets of positions a match works with, each at most every position of
// a text of `length` characters: on the stack for a path of usual length, and
// kept across the globs of a call.
class Positions {
public:
    explicit Positions(size_t length) : capacity_(length + 1) {
        if (2 * capacity_ > kOnStack) heap_.resize(2 * capacity_);
    }
    size_t *first() { return heap_.empty() ? stack_ : heap_.data(); }
    size_t *second() { return first() + capacity_; }

private:
    static constexpr size_t kOnStack = 512;
    size_t capacity_;
    size_t stack_[kOnStack];
    std::vector<size_t> heap_;
};

// The expression of a glob made of literal characters, "*", "?" and whole "**"
// parts (every glob the watcher holds by default, and the common settings),
// matched without the expression. Its parts, as `join_translated` puts them
// together, are steps over a text, each taking the set of positions the steps
// before it can end at to the set it can end at: the expression matches (from
// the start, to `\Z`) exactly when the text's end is in the last set.
//   literal run    the run's characters, each itself (`re.escape` of it)
//   "*"            `[^seps]*`: any run of characters other than a separator
//   "?"            `[^seps]?`: at most one such character
//   separator      `[seps]`, after each part but the last and a "**" (where
//                  there is one separator, a literal character of the run)
//   "**"           `.*((?<=[seps])|(?<=\A))`: any run (newlines too, under
//                  `(?s:`), ending just after a separator or at the text's start
//   last "**"      `.+([seps]?.*)?`: at least one character
//   the end        `[seps]?` after a last part that is not "**"
// A glob with a bracket, or of bytes, keeps its expression.
class PlainGlob {
public:
    static std::optional<PlainGlob> of(py::handle glob);
    bool matches(py::handle text, Positions &positions) const;

private:
    enum class Kind : unsigned char { kRun, kAnyRun, kAnyOne, kSeparator, kDoubleStar, kLastDoubleStar, kEnd };
    struct Step {
        Kind kind;
        std::u32string run{};  // kRun
        std::string narrow{};  // the run as one byte a character, where each fits in one
    };
    template <typename Char>
    bool matches(const Char *text, size_t n, Positions &positions) const;
    template <typename Char>
    bool run_at(const Step &step, const Char *text, size_t p) const;

    std::vector<Step> steps_;
    std::u32string seps_;
    // The run that a last part ends with ("*.py"), which every match ends with
    // (or with it and one separator): a text without it is turned away first.
    std::optional<size_t> last_run_;  // its index
};

std::optional<PlainGlob> PlainGlob::of(py::handle glob) {
    if (!PyUnicode_Check(glob.ptr())) return std::nullopt;
    py::list parts = explode_path_list(normalised_path(glob));  // as `compile_uncached` splits it
    size_t n = parts.size();
    if (n == 0) return std::nullopt;
    PlainGlob made;
    made.seps_ = to_u32(translation().attr("SEPARATORS"));
    auto literal = [&](char32_t c) {
        if (!made.steps_.empty() && made.steps_.back().kind == Kind::kRun)
            made.steps_.back().run += c;
        else
            made.steps_.push_back({Kind::kRun, std::u32string(1, c)});
    };
    for (size_t k = 0; k < n; ++k) {
        py::object part = parts[k];
        bool last = k + 1 == n;
        if (!PyUnicode_Check(part.ptr())) return std::nullopt;
        std::u32string text = to_u32(part);
        if (text == U"**") {
            made.steps_.push_back({last ? Kind::kLastDoubleStar : Kind::kDoubleStar, {}});
            continue;
        }
        for (char32_t c : text) {
            if (c == U'[') return std::nullopt;
            if (c == U'*' || c == U'?')
                made.steps_.push_back({c == U'*' ? Kind::kAnyRun : Kind::kAnyOne, {}});
            else
                literal(c);
        }
        if (last)
            made.steps_.push_back({Kind::kEnd, {}});
        else if (made.seps_.size() == 1)
            literal(made.seps_[0]);  // the one separator is a literal character then
        else
            made.steps_.push_back({Kind::kSeparator, {}});
    }
    for (Step &step : made.steps_)
        if (step.kind == Kind::kRun && std::all_of(step.run.begin(), step.run.end(), [](char32_t c) { return c < 256; }))
            step.narrow.assign(step.run.begin(), step.run.end());
    size_t count = made.steps_.size();
    if (count >= 2 && made.steps_[count - 1].kind == Kind::kEnd && made.steps_[count - 2].kind == Kind::kRun)
        made.last_run_ = count - 2;
    return made;
}

bool PlainGlob::matches(py::handle text, Positions &positions) const {
    const void *data = PyUnicode_DATA(text.ptr());
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND:
        return matches(static_cast<const Py_UCS1 *>(data), n, positions);
    case PyUnicode_2BYTE_KIND:
        return matches(static_cast<const Py_UCS2 *>(data), n, positions);
    default:
        return matches(static_cast<const Py_UCS4 *>(data), n, positions);
    }
}

// Whether the step's run stands in `text` at `p` (the caller checks the length).
template <typename Char>
bool PlainGlob::run_at(const Step &step, const Char *text, size_t p) const {
    size_t m = step.run.size();
    if constexpr (std::is_same_v<Char, Py_UCS1>) {
        const char *narrow = step.narrow.data();
        if (step.narrow.empty()) return false;
        if (m >= 16) return std::memcmp(text + p, narrow, m) == 0;
        size_t i = 0;  // the usual short run: no call
        while (i < m && text[p + i] == static_cast<unsigned char>(narrow[i])) ++i;
        return i == m;
    } else {
        size_t i = 0;
        while (i < m && static_cast<char32_t>(text[p + i]) == step.run[i]) ++i;
        return i == m;
    }
}

template <typename Char>
bool PlainGlob::matches(const Char *text, size_t n, Positions &positions) const {
    const bool one_separator = seps_.size() == 1;
    const char32_t first_separator = seps_.empty() ? 0 : seps_[0];
    auto separator = [&](size_t i) {
        char32_t c = text[i];
        return one_separator ? c == first_separator : seps_.find(c) != std::u32string::npos;
    };
    if (last_run_) {
        const Step &last = steps_[*last_run_];
        size_t m = last.run.size();
        bool at_end = n >= m && run_at(last, text, n - m);
        if (!at_end && !(n >= m + 1 && separator(n - 1) && run_at(last, text, n - 1 - m))) return false;
    }
    // The positions, in rising order, each once.
    size_t *ends = positions.first(), *next = positions.second();
    size_t ends_count = 1, next_count = 0;
    ends[0] = 0;
    auto add = [&](size_t p) {
        if (next_count == 0 || next[next_count - 1] < p) next[next_count++] = p;
    };
    for (const Step &step : steps_) {
        next_count = 0;
        switch (step.kind) {
        case Kind::kRun:
            for (size_t k = 0; k < ends_count; ++k) {
                size_t p = ends[k], m = step.run.size();
                if (p + m > n) break;
                bool same = run_at(step, text, p);
                if (same) add(p + m);
            }
            break;
        case Kind::kAnyRun:
            for (size_t k = 0; k < ends_count; ++k) {
                size_t p = ends[k];
                if (next_count > 0 && next[next_count - 1] >= p) continue;  // within the last run added
                add(p);
                while (p < n && !separator(p)) add(++p);
            }
            break;
        case Kind::kAnyOne:
        case Kind::kSeparator:
        case Kind::kEnd:
            for (size_t k = 0; k < ends_count; ++k) {
                size_t p = ends[k];
                if (step.kind != Kind::kSeparator) add(p);
                if (p < n && separator(p) == (step.kind != Kind::kAnyOne)) add(p + 1);
            }
            break;
        case Kind::kDoubleStar:
            for (size_t q = ends[0]; q <= n; ++q)
                if (q == 0 || separator(q - 1)) add(q);
            break;
        case Kind::kLastDoubleStar:
            for (size_t q = ends[0] + 1; q <= n; ++q) add(q);
            break;
        }
        if (next_count == 0) return false;
        std::swap(ends, next);
        std::swap(ends_count, next_count);
    }
    return ends[ends_count - 1] == n;
}

}  // namespace

namespace {

// The interpreter's `posixpath.normcase` as the tool's start finds it, whose
// body is `return os.fspath(s)`: the function, its code, the `os` module its
// globals name and that module's built-in `fspath`, which gives a text back as
// it is. Null members where the start finds anything else.
struct PlainNormcase {
    PyObject *function = nullptr, *code = nullptr, *globals = nullptr, *os = nullptr, *fspath = nullptr;
};

PlainNormcase plain_normcase(py::handle normcase) {
    PlainNormcase plain;
    if (!PyFunction_Check(normcase.ptr())) return plain;
    PyObject *code = PyFunction_GET_CODE(normcase.ptr()), *globals = PyFunction_GET_GLOBALS(normcase.ptr());
    py::object module = py::getattr(normcase, "__module__", py::none());
    py::object names = py::getattr(code, "co_names", py::none());
    py::object os = imported_module("os");
    if (!PyUnicode_Check(module.ptr()) || !py::str("posixpath").equal(module) ||
        !py::make_tuple("os", "fspath").equal(names) || reinterpret_cast<PyCodeObject *>(code)->co_argcount != 1)
        return plain;
    PyObject *named_os = PyDict_GetItem(globals, objects::interned("os"));  // borrowed, no error
    if (named_os != os.ptr() || !PyModule_CheckExact(os.ptr())) return plain;
    PyObject *fspath = PyDict_GetItem(PyModule_GetDict(os.ptr()), objects::interned("fspath"));
    if (!fspath || !PyCFunction_Check(fspath) || py::object(imported_module("posix").attr("fspath")).ptr() != fspath)
        return plain;
    for (PyObject *kept : {normcase.ptr(), code, globals, os.ptr(), fspath}) Py_INCREF(kept);  // for the process
    return {normcase.ptr(), code, globals, os.ptr(), fspath};
}

}  // namespace

py::object normalised_path(py::handle path) {
    static PyObject *const path_name = objects::interned("path"), *const normcase_name = objects::interned("normcase");
    static PyObject *const os_name = objects::interned("os"), *const fspath_name = objects::interned("fspath");
    static LoadedModule &os = immortal<LoadedModule>("os");
    py::object normcase = objects::get_attr(objects::get_attr(os.get(), path_name), normcase_name);
    // Asked for every import and every file event: a text is its own normal
    // form while `os.path.normcase` is still the start's posix one.
    // (Made with the lock held, not in a static's initialiser: see `immortal`.)
    static const PlainNormcase *plain_one = nullptr;
    if (!plain_one) plain_one = &immortal<PlainNormcase>(plain_normcase(normcase));
    const PlainNormcase &plain = *plain_one;
    if (PyUnicode_Check(path.ptr()) && plain.function && normcase.ptr() == plain.function &&
        PyFunction_GET_CODE(plain.function) == plain.code && PyDict_GetItem(plain.globals, os_name) == plain.os &&
        PyModule_CheckExact(plain.os) && PyDict_GetItem(PyModule_GetDict(plain.os), fspath_name) == plain.fspath)
        return py::reinterpret_borrow<py::object>(path);
    return normcase(path);
}

namespace {

constexpr const char *kPlainGlobName = "trellic.PlainGlob";

// The matcher kept for `glob`: a capsule of its `PlainGlob`, or (matcher, literal
// runs), where a path without one of the runs is no match and the expression is
// not run for it.
py::object kept_matcher(py::handle glob, py::object &compile) {
    std::optional<PlainGlob> plain;
    try {
        plain = PlainGlob::of(glob);
    } catch (py::error_already_set &) {
        // The expression's compiling asks the same again and raises for itself.
    }
    if (plain)
        return py::capsule(new PlainGlob(std::move(*plain)), kPlainGlobName,
                           [](PyObject *capsule) { delete static_cast<PlainGlob *>(PyCapsule_GetPointer(capsule, kPlainGlobName)); });
    if (!compile) compile = trellic::import("libs.globmatch").attr("compile_pattern");
    py::object matcher = compile(glob, py::arg("subentries_match") = py::none());
    return py::make_tuple(matcher, literal_runs(glob));
}

}  // namespace

bool glob_match_kept(py::handle path, const py::list &globs, py::list &matchers, bool given_normalised) {
    // Asked for every import and every file event: the lists are read in place.
    Py_ssize_t count = PyList_GET_SIZE(globs.ptr());
    if (PyList_GET_SIZE(matchers.ptr()) != count) throw py::value_error("one matcher for each glob");
    py::object normalised = given_normalised ? py::reinterpret_borrow<py::object>(path) : normalised_path(path);
    bool text = PyUnicode_Check(normalised.ptr());
    py::object compile;
    Positions positions(text ? static_cast<size_t>(PyUnicode_GET_LENGTH(normalised.ptr())) : 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(globs.ptr()); ++i) {
        if (i >= PyList_GET_SIZE(matchers.ptr())) throw py::value_error("one matcher for each glob");
        py::object kept = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(matchers.ptr(), i));
        if (kept.is_none()) {
            kept = kept_matcher(PyList_GET_ITEM(globs.ptr(), i), compile);
            matchers[static_cast<size_t>(i)] = kept;
        }
        PyObject *matcher = nullptr;
        py::object made;
        if (PyCapsule_CheckExact(kept.ptr())) {
            auto *plain = static_cast<PlainGlob *>(PyCapsule_GetPointer(kept.ptr(), kPlainGlobName));
            if (!plain) throw py::error_already_set();
            if (text) {
                if (plain->matches(normalised, positions)) return true;
                continue;
            }
            // Not a text: the expression's own error.
            if (!compile) compile = trellic::import("libs.globmatch").attr("compile_pattern");
            made = compile(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(globs.ptr(), i)),
                           py::arg("subentries_match") = py::none());
            matcher = made.ptr();
        } else {
            if (!PyTuple_Check(kept.ptr()) || PyTuple_GET_SIZE(kept.ptr()) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(kept.ptr(), 1)))
                throw py::type_error("a kept matcher must be a (matcher, literal runs) tuple or a plain glob");
            if (text && !holds_all(normalised, PyTuple_GET_ITEM(kept.ptr(), 1))) continue;
            matcher = PyTuple_GET_ITEM(kept.ptr(), 0);
        }
        PyObject *result = PyObject_CallOneArg(matcher, normalised.ptr());
        if (!result) throw py::error_already_set();
        if (truthy(py::reinterpret_steal<py::object>(result))) return true;
    }
    return false;
}

TRELLIC_SUBMODULE("libs.globmatch.translation", m) {
    py::module_ pathutils = trellic::import("libs.globmatch.pathutils");
    py::object escape = py::module_::import("re").attr("escape");
    m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
    m.attr("iexplode_path") = pathutils.attr("iexplode_path");
    m.attr("SEPARATORS") = pathutils.attr("SEPARATORS");
    py::str os_sep_class = py::str("[{}]").format(escape(m.attr("SEPARATORS")));
    m.attr("os_sep_class") = os_sep_class;
    m.attr("double_start_re") = py::str(".*((?<=({}))|(?<=(\\A)))").format(os_sep_class);

    py::cpp_function raw(&compile_uncached, py::name("compile_pattern"), py::arg("pat"),
                         py::arg("subentries_match") = py::none());
    m.attr("compile_pattern") = m.attr("lru_cache")(py::arg("maxsize") = 256, py::arg("typed") = true)(raw);
    def_function(
        m, "translate_glob", [](py::object pat, py::object sub) { return translate_glob(pat, sub); }, py::arg("pat"),
        py::arg("subentries_match") = py::none(), "Translate a glob PATTERN to a regular expression.");
    def_function(m, "join_translated", &join_translated, py::arg("translated_parts"), py::arg("os_sep_class"),
                 py::arg("subentries_match"),
                 "Join translated glob pattern parts.\n\n"
                 "This is different from a simple join, as care need to be taken\n"
                 "to allow ** to match ZERO or more directories.");
    def_function(
        m, "translate_glob_part", [](py::object pat) { return translate_glob_part(pat); }, py::arg("pat"),
        "Translate a glob PATTERN PART to a regular expression.");
}

}  // namespace trellic::globmatch
