// Text helpers of the source model: UTF-8 code points, Python's whitespace rules,
// and the shared lines of a file.
#include <algorithm>
#include <cctype>

#include "trellic/source/source_model.h"

namespace trellic::source {

namespace {

// Decodes the code point that starts at `i` (valid UTF-8 assumed: the text came
// from Python) and advances `i`.
char32_t next_code_point(std::string_view s, size_t &i) {
    // Where `char` is signed, a lead byte would be negative without this cast and would pass the
    // ASCII test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the number of continuation bytes: 0xC3 has one, 0xE2 two, 0xF0 three.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // extra bytes. For E2 82 AC, 0xE2 gives 2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// The start of the code point that ends just before `end`.
size_t previous_start(std::string_view s, size_t end) {
    // `end` must be above zero, or the subtraction wraps around; `rstrip` ensures this with its
    // loop condition.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Python's `str.isspace` for one code point.
bool is_space(char32_t c) {
    // Wider than C's `isspace`: the separators 0x1C to 0x1F and the Unicode spaces count too,
    // while the zero-width space 0x200B does not.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::int64_t code_points(std::string_view utf8) {
    std::int64_t n = 0;
    // Counts the bytes that do not continue a code point, so C3 A9 adds one, not two.
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    // The byte count is an upper bound on the code points, so the string never regrows.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out.push_back(next_code_point(utf8, i));
    return out;
}

// The result is a view into the caller's text and lives only as long as that text. Text made up of
// whitespace gives an empty view.
std::string_view rstrip(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = previous_start(s, end);
        // The decoder advances its index, so it gets a copy; `start` is still needed as the new
        // end.
        size_t i = start;
        if (!is_space(next_code_point(s, i))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) {
    s = rstrip(s);
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        if (!is_space(next_code_point(s, i))) break;
        start = i;
    }
    return s.substr(start);
}

// Only "\n" ends a line, so a "\r" stays in its line. "a\nb" gives "a\n" and "b", "a\n" gives one
// line, and empty text none. The pieces joined give back the input.
std::vector<std::string_view> split_keep_ends(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
        out.push_back(s.substr(start, end - start));
        start = end;
    }
    return out;
}

// Removes the longest run of spaces and tabs that starts every non-blank line. Tabs are not
// expanded: a tab and a space differ. For "    a\n  b\n" the margin shrinks from four to two,
// giving "  a\nb\n".
std::string dedent(std::string_view s) {
    std::vector<std::string_view> lines = split_keep_ends(s);
    std::optional<std::string_view> margin;
    for (std::string_view line : lines) {
        size_t k = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        if (k == line.size() || line[k] == '\n') continue;  // blank lines set no margin
        std::string_view indent = line.substr(0, k);
        if (!margin) {
            margin = indent;
        } else {
            size_t common = 0;
            while (common < margin->size() && common < indent.size() && (*margin)[common] == indent[common]) ++common;
            margin = margin->substr(0, common);
        }
        // The margin can only shrink, so once it is empty the remaining lines cannot change the
        // result.
        if (margin->empty()) break;
    }
    if (!margin || margin->empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::string_view line : lines) {
        // Blank lines had no say in the margin and may be shorter than it, hence the test. Those
        // that lack it stay as they are; a line of six spaces under a margin of four keeps two.
        if (line.substr(0, margin->size()) == *margin) line.remove_prefix(margin->size());
        out.append(line);
    }
    return out;
}

// Bytes from 0x80 up belong to non-ASCII characters and all count as word characters, without
// decoding. The parameter is unsigned because `isalnum` is undefined for negative values.
bool is_word_char(unsigned char c) { return c == '_' || std::isalnum(c) || c >= 0x80; }

bool is_string_prefix(std::string_view word) {
    if (word.empty() || word.size() > 2) return false;
    std::string lower;
    // Prefixes match in either case: "Rb" is compared as "rb".
    for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "r" || lower == "u" || lower == "b" || lower == "f" || lower == "br" || lower == "rb" ||
           lower == "fr" || lower == "rf";
}

// Yields one part more than there are dots, so the result is never empty: "a..b" gives "a", "" and
// "b", and an empty name gives one empty part.
std::vector<std::string> split_dotted(std::string_view name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) {
            parts.emplace_back(name.substr(start));
            return parts;
        }
        parts.emplace_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

// ---------------------------------------------------------------- FileLines

FileLines::FileLines(std::vector<std::string> lines) : text(std::move(lines)) {
    widths.reserve(text.size());
    // `widths[i]` is the length of `text[i]` in code points, its newline included; the two vectors
    // must stay parallel.
    for (const std::string &line : text) widths.push_back(code_points(line));
}

std::shared_ptr<FileLines> FileLines::split(std::string_view text) {
    // One pass: every module's import splits its file.
    auto made = std::make_shared<FileLines>();
    // An upper bound: "a\nb\n" reserves three places for its two lines.
    size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    made->text.reserve(count);
    made->widths.reserve(count);
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(start, end - start);
        // The line is copied into a string of its own, so the result does not depend on the
        // caller's buffer.
        made->text.emplace_back(line);
        made->widths.push_back(code_points(line));
        start = end;
    }
    return made;
}

std::shared_ptr<FileLines> FileLines::from_python(py::handle sequence) {
    // An existing `FileLines` is shared, not copied; other sequences are copied and their widths
    // counted anew.
    if (py::isinstance<FileLines>(sequence)) return sequence.cast<std::shared_ptr<FileLines>>();
    // A str is itself iterable and would otherwise pass the loop with each character taken as a
    // line.
    if (py::isinstance<py::str>(sequence)) throw py::type_error("file_lines must be a sequence of str, not str");
    std::vector<std::string> lines;
    for (py::handle line : sequence) {
        if (!py::isinstance<py::str>(line)) throw py::type_error("file_lines must hold str");
        lines.push_back(line.cast<std::string>());
    }
    return std::make_shared<FileLines>(std::move(lines));
}

// The range is zero-based and excludes `last`. Of three lines, (1, 9) joins the second and third,
// and (2, 1) gives an empty string.
std::string FileLines::join(std::int64_t first, std::int64_t last) const {
    first = std::clamp<std::int64_t>(first, 0, static_cast<std::int64_t>(text.size()));
    last = std::clamp<std::int64_t>(last, first, static_cast<std::int64_t>(text.size()));
    size_t bytes = 0;
    for (std::int64_t i = first; i < last; ++i) bytes += text[i].size();
    std::string out;
    out.reserve(bytes);
    for (std::int64_t i = first; i < last; ++i) out += text[i];
    return out;
}

py::list FileLines::slice(std::int64_t first, std::int64_t last) const {
    first = std::clamp<std::int64_t>(first, 0, static_cast<std::int64_t>(text.size()));
    // Clamping `last` to at least `first` keeps the list size below from going negative.
    last = std::clamp<std::int64_t>(last, first, static_cast<std::int64_t>(text.size()));
    py::list out(last - first);
    for (std::int64_t i = first; i < last; ++i) out[i - first] = py::str(text[i]);
    return out;
}

LinesPtr empty_lines() { return std::make_shared<FileLines>(); }

}  // namespace trellic::source
