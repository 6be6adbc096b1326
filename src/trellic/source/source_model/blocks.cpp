// Source blocks: the line ranges, text and indentation of a def, a class or a file.
#include <cctype>
#include <cmath>

#include <pybind11/stl.h>

#include "trellic/source/kinds.h"
#include "trellic/source/source_model.h"
#include "trellic/source/source_model/index.h"
#include "trellic/utils/source_text.h"
#include "trellic/submodules.h"

namespace trellic::source {

// ---------------------------------------------------------------- BlockInfo

namespace {

// Works out which lines of a file a block covers, where its header ends and its body begins, and
// how both are indented. SourceBlock::analyse fills a BlockInfo step by step from the syntax node
// and the shared file lines, with find_body_start scanning the header's text for its closing
// colon. BlockInfo then cuts header, body and whole source out of those lines on demand, and
// saves, loads and compares its fields. Line numbers are 1-based and inclusive, while the slices
// of the file's lines are 0-based and half-open, hence the `- 1` on starts only. A field not yet
// filled raises when read through its accessor. The loaders here reject bools explicitly, because
// a Python bool is also an int.
std::optional<long> optional_line(py::handle value, const char *what) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::value_error(std::string("stored ") + what + " is not an integer");
    return value.cast<long>();
}

std::optional<std::string> optional_text(py::handle value, const char *what) {
    if (!py::isinstance<py::str>(value)) throw py::value_error(std::string("stored ") + what + " is not text");
    return value.cast<std::string>();
}

py::dict spans_dict(const std::vector<LineSpan> &spans) {
    py::dict out;
    // A Python dict keeps insertion order, so spans_from reads the spans back in the order written
    // here, which same_spans relies on.
    for (const LineSpan &s : spans) out[py::make_tuple(s.start, s.end)] = s.line;
    return out;
}

std::vector<LineSpan> spans_from(py::handle table) {
    if (!py::isinstance<py::dict>(table)) throw py::value_error("line_spans must be a dict");
    std::vector<LineSpan> out;
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        auto range = item.first.cast<std::pair<std::int64_t, std::int64_t>>();
        out.push_back({range.first, range.second, item.second.cast<long>()});
    }
    return out;
}

bool same_spans(const std::optional<std::vector<LineSpan>> &a, const std::optional<std::vector<LineSpan>> &b) {
    // Two unset tables are equal, but an unset table differs from an empty one.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
        if ((*a)[i].start != (*b)[i].start || (*a)[i].end != (*b)[i].end || (*a)[i].line != (*b)[i].line) return false;
    return true;
}

py::list split_lines_list(std::string_view text) {
    py::list out;
    // A string_view has no terminating null, so the length is passed along with the pointer.
    for (std::string_view line : split_keep_ends(text)) out.append(py::str(line.data(), line.size()));
    return out;
}

}  // namespace

void BlockInfo::save_fields(py::dict &state) const {
    BaseInfo::save_fields(state);
    // Unset fields are left out rather than stored as None, which the loaders would refuse.
    // Loading such a state leaves them unset again.
    if (start_line) state["start_line"] = *start_line;
    if (header_line) state["header_line"] = *header_line;
    if (line_spans) state["line_spans"] = spans_dict(*line_spans);
    if (end_line) state["end_line"] = *end_line;
    if (indent) state["indent"] = *indent;
    if (body_indent) state["body_indent"] = *body_indent;
    state["one_liner"] = one_liner;
}

bool BlockInfo::load_field(const std::string &field, py::handle value) {
    if (field == "start_line")
        start_line = optional_line(value, "start_line");
    else if (field == "header_line")
        header_line = optional_line(value, "header_line");
    else if (field == "line_spans")
        line_spans = spans_from(value);
    else if (field == "end_line")
        end_line = optional_line(value, "end_line");
    else if (field == "indent")
        indent = optional_text(value, "indent");
    else if (field == "body_indent")
        body_indent = optional_text(value, "body_indent");
    else if (field == "one_liner") {
        if (!py::isinstance<py::bool_>(value)) throw py::value_error("stored one_liner is not a bool");
        one_liner = value.cast<bool>();
    } else
        return BaseInfo::load_field(field, value);
    return true;
}

bool BlockInfo::same_fields(const BaseInfo &other) const {
    // The static_cast checks nothing, so `other` must already be known to be a BlockInfo.
    const auto &o = static_cast<const BlockInfo &>(other);
    return BaseInfo::same_fields(other) && start_line == o.start_line && header_line == o.header_line &&
           same_spans(line_spans, o.line_spans) && end_line == o.end_line && indent == o.indent &&
           body_indent == o.body_indent && one_liner == o.one_liner;
}

long BlockInfo::start() const {
    if (!start_line) raise_unset("start_line");
    return *start_line;
}

long BlockInfo::header() const {
    if (!header_line) raise_unset("header_line");
    return *header_line;
}

long BlockInfo::end() const {
    if (!end_line) raise_unset("end_line");
    return *end_line;
}

const std::vector<LineSpan> &BlockInfo::spans() const {
    if (!line_spans) raise_unset("line_spans");
    return *line_spans;
}

std::vector<long> BlockInfo::lines_in_range(double lo, double hi) const {
    std::vector<long> out;
    for (const LineSpan &s : spans()) {
        // A line counts as in the range when its midpoint is, with the low bound open and the high
        // bound closed. A span of 10 to 21 has midpoint 15, so (5, 15] includes it and (15, 30]
        // does not; adjoining ranges therefore never report the same span twice.
        double mid = std::floor((static_cast<double>(s.end) + static_cast<double>(s.start)) / 2.0);
        if (lo < mid && mid <= hi) out.push_back(s.line);
    }
    return out;
}

std::string BlockInfo::body_source() const { return std::string(rstrip(file_lines->join(start() - 1, end()))); }

py::list BlockInfo::body_lines() const { return file_lines->slice(start() - 1, end()); }

py::list BlockInfo::header_lines() const {
    // In a one-liner start equals header, so the general range below would be empty; the header's
    // single line is taken instead.
    if (one_liner) return file_lines->slice(header() - 1, header());
    return file_lines->slice(header() - 1, start() - 1);
}

std::string BlockInfo::header_source() const {
    std::string text = one_liner ? file_lines->join(header() - 1, header()) : file_lines->join(header() - 1, start() - 1);
    return std::string(rstrip(text));
}

// Begins at line(), not header(), so it can start above the header when the two differ.
std::string BlockInfo::source() const { return std::string(rstrip(file_lines->join(line() - 1, end()))); }

// Split from the trimmed source, so trailing blank lines of the block do not appear.
py::list BlockInfo::lines() const { return split_lines_list(source()); }

// ---------------------------------------------------------------- header scanning

namespace {

// Scans the rest of a string literal from `i` on one line. Returns true when the
// literal closed on this line (`i` just past it), false when it goes on.
bool scan_string(const std::string &s, size_t &i, char quote, bool triple) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\') {
            // The step may carry `i` past the end of the line. The loop then ends and the result
            // is false, which makes the caller go on with the literal on the next line.
            i += 2;  // an escape, or a line continuation when the line ends here
            continue;
        }
        if (c == quote) {
            if (!triple) {
                ++i;
                return true;
            }
            // With fewer than three characters left the comparison fails, so one or two quotes
            // inside a triple-quoted literal are passed over as text.
            if (s.compare(i, 3, std::string(3, quote)) == 0) {
                i += 3;
                return true;
            }
        }
        if (c == '\n' && !triple) {
            ++i;
            return true;  // an unclosed one-line string ends with its line
        }
        ++i;
    }
    return false;
}

}  // namespace

// Walks the header's characters with just enough of Python's lexing to find its colon: strings,
// comments, brackets and continuations. Returns the line after the header's last line, or
// `header_line` itself when a statement follows the colon on the same logical line. That first
// body line may be blank or a comment. The bracket depths and the string state live outside the
// line loop, because a header can span several lines.
std::optional<long> find_body_start(const FileLines &lines, long header_line) {
    long depth_paren = 0, depth_bracket = 0, depth_brace = 0;
    bool done = false;  // the header's ":" was seen
    bool in_string = false, triple = false;
    char quote = 0;
    long first = std::max<long>(header_line - 1, 0);
    for (long index = first; index < static_cast<long>(lines.size()); ++index) {
        const std::string &s = lines.text[index];
        long row = index - (header_line - 1) + 1;
        size_t i = 0;
        if (in_string) {
            // A literal left open by the previous line is finished first; if it does not close
            // here, the whole line belongs to it.
            if (!scan_string(s, i, quote, triple)) continue;
            in_string = false;
        }
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == ' ' || c == '\t' || c == '\f') {
                ++i;
                continue;
            }
            if (c == '\n') {
                // A line end: the NEWLINE after the header's colon puts the body on the next line.
                if (done) return header_line + row;
                break;
            }
            if (c == '#') {
                size_t nl = s.find('\n', i);
                // Stops at the newline, not past it, so that `def f():  # note` still reaches the
                // line-end case above. It also keeps a comment after the colon from being taken
                // for a statement.
                i = nl == std::string::npos ? s.size() : nl;
                continue;
            }
            if (c == '\\' && (i + 1 >= s.size() || s[i + 1] == '\n')) break;  // continues on the next line
            // Must come after the blank, comment and continuation cases, since none of those is a
            // statement.
            if (done) return header_line;  // a statement after the colon: a one-line block
            if (c == '"' || c == '\'') {
                quote = static_cast<char>(c);
                // An empty literal such as `''` is not followed by a third quote, so it counts as
                // single and closes at once in scan_string.
                triple = s.compare(i, 3, std::string(3, quote)) == 0;
                i += triple ? 3 : 1;
                if (!scan_string(s, i, quote, triple)) {
                    in_string = true;
                    break;
                }
                continue;
            }
            if (is_word_char(c)) {
                size_t j = i;
                while (j < s.size() && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
                if (j < s.size() && (s[j] == '"' || s[j] == '\'') && is_string_prefix(std::string_view(s).substr(i, j - i))) {
                    i = j;  // the quote starts the literal on the next round
                    continue;
                }
                i = j;
                continue;
            }
            switch (c) {
                case '(': ++depth_paren; break;
                case ')': --depth_paren; break;
                case '[': ++depth_bracket; break;
                case ']': --depth_bracket; break;
                case '{': ++depth_brace; break;
                case '}': --depth_brace; break;
                case ':':
                    if (i + 1 < s.size() && s[i + 1] == '=') {
                        // Steps over the colon here and over the `=` at the end of the loop, so
                        // the operator cannot be taken for the header's end.
                        ++i;  // ":=" is one operator
                        break;
                    }
                    // Colons inside brackets belong to annotations, dicts or slices. In `def f(a:
                    // int = {1: 2}):` the first two are at depth 1 or more, and only the last one
                    // sets `done`.
                    if (depth_paren == 0 && depth_bracket == 0 && depth_brace == 0) done = true;
                    break;
                default: break;
            }
            ++i;
        }
    }
    // The lines ran out before a body was found; find_header_end then leaves start_line unset.
    return std::nullopt;
}

// ---------------------------------------------------------------- SourceBlock

BlockInfo &SourceBlock::block_info() const {
    auto *block = dynamic_cast<BlockInfo *>(info.get());
    // The other steps write through this reference, so a symbol whose info is not a BlockInfo
    // fails here and not at a later write.
    check(block != nullptr);
    return *block;
}

void SourceBlock::post_init() {
    AstSymbol::post_init();
    name = py::str(node.attr("name")).cast<std::string>();
}

// The order matters. find_header_end scans from header_line, build_line_spans needs both
// start_line and end_line, detect_one_liner compares header with start, and measure_indents relies
// on one_liner to choose its ranges.
void SourceBlock::analyse() {
    AstSymbol::analyse();
    cut_block();
    find_header_line();
    find_header_end();
    build_line_spans();
    detect_one_liner();
    measure_indents();
}

void SourceBlock::cut_block() {
    py::object end = node_field_or_none(node, TRELLIC_FIELD("end_lineno"));
    // Without an end line in the node, the block is taken to end on the line its info records.
    block_info().end_line = end.is_none() ? info->line() : end.cast<long>();
}

// Python gives a decorated def or class the line of its `def` or `class` keyword, so decorators
// lie above the header.
void SourceBlock::find_header_line() { block_info().header_line = node.attr("lineno").cast<long>(); }

void SourceBlock::find_header_end() {
    BlockInfo &b = block_info();
    // When no body is found start_line keeps its state; if it was never set, the start() call in
    // build_line_spans raises.
    if (std::optional<long> start = find_body_start(*b.file_lines, b.header())) b.start_line = *start;
}

void SourceBlock::build_line_spans() {
    BlockInfo &b = block_info();
    std::vector<LineSpan> spans;
    std::int64_t offset = 0;
    long first = b.start(), last = b.end();
    long size = static_cast<long>(b.file_lines->size());
    long from = std::max(first, 1L), to = std::min(last, size);
    // An empty range must skip the reserve, because a negative count cast to size_t would be huge.
    if (to >= from) spans.reserve(static_cast<size_t>(to - from + 1));
    for (long line = from; line <= to; ++line) {
        std::int64_t width = b.file_lines->widths[line - 1];
        spans.push_back({offset, offset + width, line});
        offset += width;
    }
    b.line_spans = std::move(spans);
}

void SourceBlock::detect_one_liner() {
    BlockInfo &b = block_info();
    b.one_liner = b.header() == b.start();
}

namespace {

// The indent of the first of lines [first, last) (0-based, clamped to the file)
// that holds more than whitespace, as `utils::leading_indent` gives it for the
// text they make, read from the lines themselves while "\n" is their only line
// break and blanks and tabs their only whitespace; otherwise nothing, and the
// text goes the full way.
std::optional<std::string> plain_indent(const FileLines &lines, std::int64_t first, std::int64_t last) {
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(lines.size()));
    for (std::int64_t at = std::max<std::int64_t>(first, 0); at < last; ++at) {
        const std::string &line = lines.text[static_cast<size_t>(at)];
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\x1f')) ++i;
        // Whitespace-only lines say nothing about the indent, so the search moves on to the next
        // line.
        if (i == line.size() || line[i] == '\n') continue;
        auto c = static_cast<unsigned char>(line[i]);
        // These characters can be whitespace or line breaks to Python's text methods, and a byte
        // from 0x80 up may begin such a character in UTF-8. The byte loop above cannot judge them,
        // so the caller falls back to leading_indent.
        if (c >= 0x80 || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1c && c <= 0x1e)) return std::nullopt;
        return line.substr(0, i);
    }
    return std::string();
}

}  // namespace

void SourceBlock::measure_indents() {
    BlockInfo &b = block_info();
    std::int64_t header_end = b.one_liner ? b.header() : b.start() - 1;
    if (auto plain = plain_indent(*b.file_lines, b.header() - 1, header_end))
        b.indent = *plain;
    else
        b.indent = utils::leading_indent(py::str(b.header_source())).cast<std::string>();
    // An empty string and not an unset field, so reading body_indent on a one-liner does not
    // raise.
    if (b.one_liner)
        b.body_indent = std::string();
    else if (auto plain = plain_indent(*b.file_lines, b.start() - 1, b.end()))
        b.body_indent = *plain;
    else
        b.body_indent = utils::leading_indent(py::str(b.body_source())).cast<std::string>();
}

void SourceBlock::build_key() {
    // A block inside a function gets no key, and `key` stays as it was.
    if (in_function()) return;
    key = make_key(name_text(), fullname(), info, type_name() ? type_name() : "");
}

// ---------------------------------------------------------------- Python side

void define_blocks(py::module_ &m) {
    py::object block = bind_class<SourceBlock, AstSymbol, KeyedMarker, NamedMarker, std::shared_ptr<SourceBlock>>(
        m, "SourceBlock", [](auto &cls) {
            cls.def("__post_init__", &SourceBlock::post_init)
                .def("analyse", &SourceBlock::analyse)
                .def("build_line_spans", &SourceBlock::build_line_spans)
                .def("build_key", &SourceBlock::build_key)
                .def("detect_one_liner", &SourceBlock::detect_one_liner)
                .def("measure_indents", &SourceBlock::measure_indents)
                .def("cut_block", &SourceBlock::cut_block)
                .def("find_header_line", &SourceBlock::find_header_line)
                .def("find_header_end", &SourceBlock::find_header_end);
        });
    bind_info<BlockInfo, ContainerInfo>(block, [](auto &cls) {
        // Makes a property over an optional member. Reading it while unset raises instead of
        // giving None, just like the C++ accessors. The getter keeps the `field` pointer for as
        // long as the class lives, so names must be string literals.
        auto line_field = [&cls](const char *field, std::optional<long> BlockInfo::*member) {
            cls.def_property(
                field,
                [member, field](const BlockInfo &self) {
                    if (!(self.*member)) raise_unset(field);
                    return *(self.*member);
                },
                [member](BlockInfo &self, long value) { self.*member = value; });
        };
        auto text_field = [&cls](const char *field, std::optional<std::string> BlockInfo::*member) {
            cls.def_property(
                field,
                [member, field](const BlockInfo &self) {
                    if (!(self.*member)) raise_unset(field);
                    return *(self.*member);
                },
                [member](BlockInfo &self, std::string value) { self.*member = std::move(value); });
        };
        line_field("start_line", &BlockInfo::start_line);
        line_field("header_line", &BlockInfo::header_line);
        // The getter builds a new dict on each read, so changing that dict does not touch the
        // record; only assigning a whole dict does.
        cls.def_property(
            "line_spans", [](const BlockInfo &self) { return spans_dict(self.spans()); },
            [](BlockInfo &self, py::handle table) { self.line_spans = spans_from(table); });
        line_field("end_line", &BlockInfo::end_line);
        text_field("indent", &BlockInfo::indent);
        text_field("body_indent", &BlockInfo::body_indent);
        cls.def_readwrite("one_liner", &BlockInfo::one_liner)
            .def("lines_in_range", &BlockInfo::lines_in_range, py::arg("start"), py::arg("end"))
            .def_property_readonly("body_lines", &BlockInfo::body_lines)
            .def_property_readonly("body_source", &BlockInfo::body_source)
            .def_property_readonly("header_lines", &BlockInfo::header_lines)
            .def_property_readonly("header_source", &BlockInfo::header_source)
            .def_property_readonly("lines", &BlockInfo::lines)
            .def_property_readonly("source", &BlockInfo::source);
    });
    bind_key<BlockKey, KeyedKey>(block, [](auto &) {});
}

}  // namespace trellic::source
