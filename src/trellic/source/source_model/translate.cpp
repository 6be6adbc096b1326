// Line translation: a line of an old version of a block to the same line of the new
// version, through a character diff of the two bodies.
#include <algorithm>
#include <cmath>
#include <optional>

#include "trellic/interop/interop.h"
#include "trellic/source/matcher.h"
#include "trellic/source/source_model.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

// newlines[k]: the number of "\n" in text[0, k).
std::vector<std::int64_t> newline_prefix(const std::u32string &text) {
    std::vector<std::int64_t> out(text.size() + 1, 0);
    for (size_t i = 0; i < text.size(); ++i) out[i + 1] = out[i] + (text[i] == U'\n');
    return out;
}

}  // namespace

long translate_line(const BlockInfo &old_info, const BlockInfo &new_info, long old_line) {
    std::u32string old_body = to_u32(old_info.body_source());
    std::u32string new_body = to_u32(new_info.body_source());
    long old_start = old_info.start(), new_start = new_info.start();

    std::u32string old_text = old_body + U'\n', new_text = new_body + U'\n';
    std::vector<std::int64_t> old_newlines = newline_prefix(old_text), new_newlines = newline_prefix(new_text);
    auto newlines = [](const std::vector<std::int64_t> &prefix, std::int64_t from, std::int64_t to) {
        std::int64_t size = static_cast<std::int64_t>(prefix.size()) - 1;
        from = std::clamp<std::int64_t>(from, 0, size);
        to = std::clamp<std::int64_t>(to, 0, size);
        return to > from ? prefix[to] - prefix[from] : 0;
    };

    // Where `old_line` starts in the old body text.
    std::int64_t offset = 0;
    for (long lines = old_line - old_start; lines > 0 && offset < static_cast<std::int64_t>(old_text.size()); --lines) {
        size_t nl = old_text.find(U'\n', offset);
        offset = nl == std::u32string::npos ? static_cast<std::int64_t>(old_text.size()) : static_cast<std::int64_t>(nl) + 1;
    }

    // The opcode of the character diff that claims the line: the one whose old
    // range i1 < m <= i2 holds the midpoint m of the line's span. The opcodes
    // before it cover the new body up to its j1, so they count the new lines up
    // to there; the new lines of the claiming opcode are added by its kind. No
    // opcode claims a line without a span or beyond the body: all new lines count.
    std::optional<Opcode> claim;
    for (const LineSpan &s : old_info.spans())
        if (s.line == old_line) {
            double midpoint = std::floor((static_cast<double>(s.end) + static_cast<double>(s.start)) / 2.0);
            claim = opcode_at(old_body, new_body, U'\n', static_cast<std::int64_t>(midpoint));
            break;
        }

    long counter = old_start;
    if (!claim) {
        counter += newlines(new_newlines, 0, static_cast<std::int64_t>(new_body.size()));
    } else {
        counter += newlines(new_newlines, 0, claim->j1);
        if (claim->tag == Opcode::kEqual)
            counter += newlines(old_newlines, claim->i1, offset);
        else if (claim->tag == Opcode::kReplace)
            counter += newlines(new_newlines, claim->j1, claim->j2);
    }
    return counter + (new_start - old_start);
}

void define_translate_line(py::module_ &m) {
    def_function(
        m, "translate_line",
        [](const BlockInfo &old_info, const BlockInfo &new_info, long old_line) {
            return translate_line(old_info, new_info, old_line);
        },
        py::arg("old_info"), py::arg("new_info"), py::arg("old_line"));
}

// The module's export list, once every class exists.
void define_exports(py::module_ &m) {
    py::list all;
    for (const char *name : {"SourceModule", "SourceLambda", "SourceFunction", "SourceClass", "SourceRegistry",
                             "translate_line"})
        if (has_attr(m, name)) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace trellic::source
