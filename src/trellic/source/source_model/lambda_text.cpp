// The text of a lambda: the lines from its first line to the end of the logical
// line that holds it, found as the interpreter's block finder (`inspect.getblock`)
// finds them, on a tokenizer that follows the interpreter's `tokenize` in what the
// finder looks at: names, "@", line ends inside and outside brackets, comments,
// indentation and strings.
#include <algorithm>
#include <cctype>

#include "trellic/source/kinds.h"

namespace trellic::source {

namespace {

enum class Tok { kName, kOp, kOther, kNewline, kNl, kComment, kIndent, kDedent };

// `inspect.BlockFinder`: `eat` returns false where the finder ends the block.
class BlockFinder {
   public:
    bool eat(Tok type, std::string_view text, long row, long start_col, long end_col) {
        if (!started_ && !in_decorator_) {
            if (type == Tok::kOp && text == "@") {
                in_decorator_ = true;
            } else if (type == Tok::kName && (text == "def" || text == "class" || text == "lambda")) {
                is_lambda_ = text == "lambda";
                started_ = true;
            }
            pass_line_ = true;
        } else if (type == Tok::kNewline) {
            pass_line_ = false;
            last_ = row;
            if (is_lambda_) return false;  // a lambda ends at the first NEWLINE
            in_decorator_ = false;
        } else if (pass_line_) {
        } else if (type == Tok::kIndent) {
            if (!body_col0_ && started_) body_col0_ = end_col;
            ++indent_;
            pass_line_ = true;
        } else if (type == Tok::kDedent) {
            --indent_;
            if (indent_ <= 0) return false;
        } else if (type == Tok::kComment) {
            if (body_col0_ && start_col >= *body_col0_) last_ = row;
        } else if (indent_ == 0 && type != Tok::kNl) {
            return false;
        }
        return true;
    }
    long last() const { return last_; }

   private:
    int indent_ = 0;
    bool is_lambda_ = false, started_ = false, pass_line_ = false, in_decorator_ = false;
    long last_ = 1;
    std::optional<long> body_col0_;
};

enum class StringEnd { kClosed, kOpen, kBroken };

// Scans a string body from `i`. A triple-quoted string stays open to the next
// line; a one-quote string goes on only after a backslash at the end of its line
// (kOpen), and breaks at a plain line end (kBroken).
StringEnd scan_string(std::string_view s, size_t &i, char quote, bool triple) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\') {
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                i = s.size();  // the string goes on with the next line
                return StringEnd::kOpen;
            }
            i += 2;
            continue;
        }
        if (c == quote) {
            if (!triple) {
                ++i;
                return StringEnd::kClosed;
            }
            if (s.substr(i, 3) == std::string(3, quote)) {
                i += 3;
                return StringEnd::kClosed;
            }
        }
        if (c == '\n' && !triple) return StringEnd::kBroken;
        ++i;
    }
    return triple ? StringEnd::kOpen : StringEnd::kBroken;
}

// The end of a one-quote string continued on this line (the tokenizer's `Single`
// pattern from the line's start): true with `i` past the quote when it closes.
bool scan_continued(std::string_view s, size_t &i, char quote) {
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\') {
            if (i + 1 < s.size() && s[i + 1] == '\n') return false;
            i += 2;
            continue;
        }
        if (c == quote) {
            ++i;
            return true;
        }
        ++i;
    }
    return false;
}

struct TokenError {};

// The number of lines of the block at `first` (0-based) as the block finder counts
// them; TokenError where the tokenizer would fail (the text ends inside a string or
// a bracket).
long block_rows(const FileLines &lines, size_t first) {
    BlockFinder finder;
    long paren = 0;
    bool continued = false;
    std::vector<long> indents{0};
    bool in_string = false, triple = false;
    char quote = 0;
    long row = 0;
    std::string_view line, last_line;
    auto eat = [&](Tok type, std::string_view text, size_t start, size_t end) {
        long start_col = 0, end_col = 0;
        if (type == Tok::kComment || type == Tok::kIndent) {  // the only columns the finder reads
            start_col = code_points(line.substr(0, start));
            end_col = start_col + code_points(line.substr(start, end - start));
        }
        return finder.eat(type, text, row, start_col, end_col);
    };
    for (size_t index = first;; ++index) {
        last_line = line;
        line = index < lines.size() ? std::string_view(lines.text[index]) : std::string_view();
        ++row;
        size_t pos = 0, max = line.size();
        if (in_string) {
            if (line.empty()) throw TokenError();
            size_t i = 0;
            if (triple) {
                if (scan_string(line, i, quote, true) != StringEnd::kClosed) continue;
            } else if (!scan_continued(line, i, quote)) {
                bool goes_on = line.size() >= 2 && line.substr(line.size() - 2) == "\\\n";
                if (goes_on) continue;
                in_string = false;
                if (!eat(Tok::kOther, line, 0, line.size())) return finder.last();
                continue;
            }
            in_string = false;
            pos = i;
            if (!eat(Tok::kOther, line.substr(0, pos), 0, pos)) return finder.last();
        } else if (paren == 0 && !continued) {
            if (line.empty()) break;
            long column = 0;
            for (; pos < max; ++pos) {
                char c = line[pos];
                if (c == ' ')
                    ++column;
                else if (c == '\t')
                    column = (column / 8 + 1) * 8;
                else if (c == '\f')
                    column = 0;
                else
                    break;
            }
            if (pos == max) break;
            char c = line[pos];
            if (c == '#' || c == '\r' || c == '\n') {
                if (c == '#') {
                    size_t end = line.find_first_of("\r\n", pos);
                    if (end == std::string_view::npos) end = max;
                    if (!eat(Tok::kComment, line.substr(pos, end - pos), pos, end)) return finder.last();
                    pos = end;
                }
                if (!eat(Tok::kNl, line.substr(pos), pos, max)) return finder.last();
                continue;
            }
            if (column > indents.back()) {
                indents.push_back(column);
                if (!eat(Tok::kIndent, line.substr(0, pos), 0, pos)) return finder.last();
            }
            while (column < indents.back()) {
                if (std::find(indents.begin(), indents.end(), column) == indents.end())
                    return finder.last();  // an IndentationError: the finder stops there
                indents.pop_back();
                if (!eat(Tok::kDedent, {}, pos, pos)) return finder.last();
            }
        } else {
            if (line.empty()) throw TokenError();
            continued = false;
        }
        while (pos < max) {
            while (pos < max && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\f')) ++pos;
            if (pos == max) break;
            size_t start = pos;
            unsigned char c = static_cast<unsigned char>(line[pos]);
            if (std::isdigit(c) || (c == '.' && pos + 1 < max && std::isdigit(static_cast<unsigned char>(line[pos + 1])))) {
                while (pos < max) {
                    unsigned char d = static_cast<unsigned char>(line[pos]);
                    if ((d == '+' || d == '-') && (line[pos - 1] == 'e' || line[pos - 1] == 'E')) {
                        ++pos;
                        continue;
                    }
                    if (!is_word_char(d) && d != '.') break;
                    ++pos;
                }
                if (!eat(Tok::kOther, line.substr(start, pos - start), start, pos)) return finder.last();
                continue;
            }
            if (c == '\r' || c == '\n') {
                pos = max;
                if (!eat(paren > 0 ? Tok::kNl : Tok::kNewline, line.substr(start), start, max)) return finder.last();
                continue;
            }
            if (c == '#') {
                size_t end = line.find_first_of("\r\n", pos);
                if (end == std::string_view::npos) end = max;
                pos = end;
                if (!eat(Tok::kComment, line.substr(start, end - start), start, end)) return finder.last();
                continue;
            }
            size_t quote_at = std::string_view::npos;
            if (c == '"' || c == '\'') {
                quote_at = pos;
            } else if (is_word_char(c)) {
                size_t j = pos;
                while (j < max && is_word_char(static_cast<unsigned char>(line[j]))) ++j;
                if (j < max && (line[j] == '"' || line[j] == '\'') && is_string_prefix(line.substr(pos, j - pos)))
                    quote_at = j;
                else {
                    pos = j;
                    if (!eat(Tok::kName, line.substr(start, j - start), start, j)) return finder.last();
                    continue;
                }
            }
            if (quote_at != std::string_view::npos) {
                char q = line[quote_at];
                bool is_triple = line.substr(quote_at, 3) == std::string(3, q);
                size_t i = quote_at + (is_triple ? 3 : 1);
                StringEnd end = scan_string(line, i, q, is_triple);
                if (end == StringEnd::kClosed) {
                    pos = i;
                    if (!eat(Tok::kOther, line.substr(start, pos - start), start, pos)) return finder.last();
                } else if (end == StringEnd::kOpen) {
                    in_string = true;
                    triple = is_triple;
                    quote = q;
                    pos = max;
                } else {
                    // No string: the prefix is a name and the quote a stray character.
                    if (quote_at > start && !eat(Tok::kName, line.substr(start, quote_at - start), start, quote_at))
                        return finder.last();
                    pos = quote_at + 1;
                    if (!eat(Tok::kOther, line.substr(quote_at, 1), quote_at, pos)) return finder.last();
                }
                continue;
            }
            if (c == '\\') {
                if (pos + 1 < max && line[pos + 1] == '\n') {
                    continued = true;
                    pos = max;
                    continue;
                }
                ++pos;
                if (!eat(Tok::kOther, line.substr(start, 1), start, pos)) return finder.last();
                continue;
            }
            if (c == '(' || c == '[' || c == '{')
                ++paren;
            else if (c == ')' || c == ']' || c == '}')
                --paren;
            size_t width = (c == '@' && pos + 1 < max && line[pos + 1] == '=') ? 2 : 1;
            pos += width;
            if (!eat(Tok::kOp, line.substr(start, width), start, pos)) return finder.last();
        }
    }
    // The end of the text: a missing last line end, then the open indentation.
    if (!last_line.empty() && last_line.back() != '\n' && last_line.back() != '\r' &&
        strip(last_line).substr(0, 1) != "#") {
        line = last_line;
        --row;
        if (!finder.eat(Tok::kNewline, {}, row, code_points(last_line), code_points(last_line) + 1)) return finder.last();
        ++row;
    }
    for (size_t k = 1; k < indents.size(); ++k)
        if (!finder.eat(Tok::kDedent, {}, row, 0, 0)) return finder.last();
    finder.eat(Tok::kOther, {}, row, 0, 0);  // the end marker
    return finder.last();
}

}  // namespace

std::string lambda_source(const FileLines &lines, long first_line, long last_line) {
    long first = std::max<long>(first_line - 1, 0);
    long count;
    try {
        count = block_rows(lines, static_cast<size_t>(first));
    } catch (const TokenError &) {
        // The text from the lambda's line on is not whole (it starts inside a
        // string, say): the lambda's own lines stand for its logical line.
        count = std::max<long>(last_line - first_line + 1, 1);
    }
    return std::string(rstrip(lines.join(first, first + count)));
}

std::string lambda_body(std::string_view source) {
    size_t colon = source.rfind(':');
    if (colon != std::string_view::npos) source.remove_prefix(colon + 1);
    return std::string(strip(source));
}

}  // namespace trellic::source
