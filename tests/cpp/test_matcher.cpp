// The matching-block search against difflib itself: random texts over small
// alphabets (so that matches, junk and popular elements are frequent) and edited
// versions of real source text.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <random>

#include "trellic/source/matcher.h"

namespace py = pybind11;
using trellic::source::Opcode;

namespace {

// The call returns a new reference, which `reinterpret_steal` takes over without adding another.
// Each `char32_t` is one code point, so positions in the C++ text and in the Python string agree.
py::str to_py(const std::u32string &s) {
    return py::reinterpret_steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), s.size()));
}

std::u32string from_py(py::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    std::u32string out(n, U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_ReadChar(s.ptr(), i);
    return out;
}

// Returns a Python function that keeps its globals alive after `scope` is gone. Tags are cut to
// their first letter, which is enough to tell replace, delete, insert and equal apart. Newline is
// the junk character when `junk` is true.
py::object difflib_opcodes() {
    py::dict scope;
    py::exec(R"(
import difflib
def opcodes(a, b, junk, autojunk=True):
    isjunk = (lambda c: c == "\n") if junk else None
    matcher = difflib.SequenceMatcher(isjunk, a, b, autojunk=autojunk)
    return [(tag[0], i1, i2, j1, j2) for tag, i1, i2, j1, j2 in matcher.get_opcodes()]
)",
             scope);
    return scope["opcodes"];
}

// Compares with difflib; returns a description of the first difference, or "".
std::string compare(py::handle reference, const std::u32string &a, const std::u32string &b, bool junk,
                    bool autojunk = true) {
    py::list expected = reference(to_py(a), to_py(b), junk, autojunk);
    std::vector<Opcode> got =
        trellic::source::opcodes(a, b, junk ? std::optional<char32_t>(U'\n') : std::nullopt, autojunk);
    // Checked first, so that the loop below can use one index for both lists.
    if (got.size() != py::len(expected)) return "different number of opcodes";
    for (size_t i = 0; i < got.size(); ++i) {
        auto e = expected[i].cast<std::tuple<std::string, long, long, long, long>>();
        const Opcode &g = got[i];
        // Comparing the tag as a character relies on the values of the C++ tags being the letters
        // r, d, i and e.
        if (std::get<0>(e)[0] != static_cast<char>(g.tag) || std::get<1>(e) != g.i1 || std::get<2>(e) != g.i2 ||
            std::get<3>(e) != g.j1 || std::get<4>(e) != g.j2)
            return "opcode " + std::to_string(i) + " differs";
    }
    return "";
}

// The alphabet must not be empty, since `size() - 1` would wrap around to a huge index. A
// character listed several times is drawn more often, as the spaces of the code-like alphabet are.
std::u32string random_text(std::mt19937 &rng, const std::u32string &alphabet, size_t length) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::u32string s;
    for (size_t i = 0; i < length; ++i) s += alphabet[pick(rng)];
    return s;
}

// A few random insertions, deletions and replacements.
std::u32string edit(std::mt19937 &rng, std::u32string s, const std::u32string &alphabet, int edits) {
    for (int e = 0; e < edits; ++e) {
        // The empty text is handled apart because `size() - 1` would wrap. `span` may reach past
        // the end: `erase` and `replace` stop there, so removing 12 characters at position 5 of an
        // 8-character text removes 3.
        size_t at = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
        size_t span = std::uniform_int_distribution<size_t>(1, 12)(rng);
        switch (rng() % 3) {
            case 0: s.insert(at, random_text(rng, alphabet, span)); break;
            case 1: s.erase(at, span); break;
            default: s.replace(at, span, random_text(rng, alphabet, span)); break;
        }
    }
    return s;
}

}  // namespace

TEST(Matcher, SameOpcodesAsDifflibOnRandomTexts) {
    py::object reference = difflib_opcodes();
    // A fixed seed, so that a failure comes back on the next run with the same standard library.
    std::mt19937 rng(20240611);
    const std::u32string alphabets[] = {U"ab\n", U"abc \n", U"def x=1:()\n    ", U"aé∂ \n", U"0123456789abcdef\n"};
    int pairs = 0;
    for (int round = 0; round < 600; ++round) {
        for (const std::u32string &alphabet : alphabets) {
            // Lengths on both sides of 200, where the popular-element rule starts.
            size_t length = std::uniform_int_distribution<size_t>(0, round % 3 == 0 ? 450 : 120)(rng);
            std::u32string a = random_text(rng, alphabet, length);
            // Every fourth round takes an unrelated text, of 3 to 228 characters; the others take
            // `a` with 1 to 6 edits, which leaves long common runs.
            std::u32string b = round % 4 == 0 ? random_text(rng, alphabet, length / 2 + 3)
                                              : edit(rng, a, alphabet, 1 + static_cast<int>(rng() % 6));
            for (bool junk : {true, false}) {
                std::string difference = compare(reference, a, b, junk);
                ASSERT_EQ(difference, "") << "a=" << py::repr(to_py(a)).cast<std::string>()
                                          << " b=" << py::repr(to_py(b)).cast<std::string>() << " junk=" << junk;
                ++pairs;
            }
        }
    }
    // 600 rounds, 5 alphabets and 2 junk settings make 6000 comparisons.
    EXPECT_EQ(pairs, 6000);
}

TEST(Matcher, SameOpcodesAsDifflibOnEditedSource) {
    py::object reference = difflib_opcodes();
    py::dict scope;
    // Windows of 40 lines are taken every 37 lines, so neighbours share 3. The seeded shuffle
    // mixes the modules, because the loop below uses the first 150 chunks and would otherwise see
    // the first modules alone.
    py::exec(R"(
import inspect, random, textwrap, difflib, ast, json, string, tokenize, pathlib
chunks = []
for module in (difflib, ast, json.decoder, string, textwrap, tokenize, pathlib):
    lines = inspect.getsource(module).splitlines(keepends=True)
    for start in range(0, len(lines) - 40, 37):
        chunks.append("".join(lines[start:start + 40]))
random.Random(7).shuffle(chunks)
)",
             scope);
    std::mt19937 rng(99);
    py::list chunks = scope["chunks"];
    // Guards the loop's index, which runs up to 149 whatever the size of the library sources.
    ASSERT_GT(py::len(chunks), 150u);
    for (size_t c = 0; c < 150; ++c) {
        std::u32string a = from_py(chunks[c]);
        // The loop below draws its bound anew on each pass; as the bound is at most 4, a chunk
        // gets 1 to 4 edits.
        std::u32string b = a;
        // Edits as a programmer makes them: a changed name, a new line, a removed line.
        for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) {
            size_t at = std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng);
            size_t line_end = b.find(U'\n', at);
            // The last line may have no newline, in which case its end is the end of the text.
            if (line_end == std::u32string::npos) line_end = b.size();
            switch (rng() % 3) {
                case 0: b.insert(at, U"renamed_value"); break;
                case 1: b.insert(line_end, U"\n    print('inserted line')"); break;
                // Removes the rest of the line with its newline: from 10 with the newline at 14
                // that is 5 characters. The `min` matters when there is no newline and the count
                // would pass the end by one.
                default: b.erase(at, std::min<size_t>(line_end - at + 1, b.size() - at)); break;
            }
        }
        ASSERT_EQ(compare(reference, a, b, true), "") << "chunk " << c;
        // Without the popular-element rule whole lines match: long runs, taken
        // from the index of the whole texts' runs by every later search.
        if (c < 20) {
            ASSERT_EQ(compare(reference, a, b, true, false), "") << "chunk " << c << " without autojunk";
        }
    }
}

// A whole module and a copy edited in a few places, as a save leaves it: the
// search of a range takes its longest run from the runs of the whole texts.
TEST(Matcher, SameOpcodesAsDifflibOnAnEditedModule) {
    py::object reference = difflib_opcodes();
    py::dict scope;
    // Each edit shifts the lines after it: once a line is inserted at 30, index 350 is the line
    // that was 349 before, and after the deletion at 500 the two shifts cancel out.
    py::exec(R"(
import inspect, difflib
lines = inspect.getsource(difflib).splitlines(keepends=True)[:700]
old = "".join(lines)
lines.insert(30, "import textwrap  # added\n")
lines[350] = lines[350].replace("self", "this", 1)
del lines[500]
lines.insert(600, "\n# a new comment line\n")
new = "".join(lines)
)",
             scope);
    std::u32string a = from_py(scope["old"]), b = from_py(scope["new"]);
    ASSERT_EQ(compare(reference, a, b, true), "");
    std::vector<Opcode> all = trellic::source::opcodes(a, b, U'\n');
    for (const Opcode &op : all) {
        // An opcode covers the positions m with i1 < m <= i2, so `i2` is the last one it covers.
        // An insertion has i1 == i2 and covers none, which is why the assertion below lets it pass
        // unchecked.
        std::optional<Opcode> got = trellic::source::opcode_at(a, b, U'\n', op.i2);
        ASSERT_TRUE(op.i1 == op.i2 || (got && got->tag == op.tag && got->i1 == op.i1 && got->i2 == op.i2 &&
                                       got->j1 == op.j1 && got->j2 == op.j2))
            << "opcode ending at " << op.i2;
    }
}

// The opcode at a position, found along one path of the search, is the one of
// the whole opcode list that covers it: at every position of random and edited
// texts (adjacent blocks merged into one equal run included).
TEST(Matcher, OpcodeAtIsTheListsOpcodeCoveringThePosition) {
    std::mt19937 rng(4242);
    const std::u32string alphabets[] = {U"ab\n", U"abc \n", U"def x=1:()\n    ", U"0123456789abcdef\n"};
    int checked = 0;
    for (int round = 0; round < 300; ++round) {
        for (const std::u32string &alphabet : alphabets) {
            size_t length = std::uniform_int_distribution<size_t>(0, round % 3 == 0 ? 450 : 90)(rng);
            std::u32string a = random_text(rng, alphabet, length);
            std::u32string b = round % 4 == 0 ? random_text(rng, alphabet, length / 2 + 3)
                                              : edit(rng, a, alphabet, 1 + static_cast<int>(rng() % 6));
            for (bool junk : {true, false}) {
                std::optional<char32_t> j = junk ? std::optional<char32_t>(U'\n') : std::nullopt;
                std::vector<Opcode> all = trellic::source::opcodes(a, b, j);
                auto la = static_cast<std::int64_t>(a.size());
                // Starts below 0 and ends past the text, where no opcode covers the position and
                // the search must return nothing. The same holds for m = 0, since i1 < m fails for
                // an opcode starting at 0.
                for (std::int64_t m = -1; m <= la + 1; ++m) {
                    std::optional<Opcode> got = trellic::source::opcode_at(a, b, j, m);
                    // The expected answer is found by a plain scan of the list. With opcodes over
                    // 0 to 3 and 3 to 5, position 3 belongs to the first and 4 to the second, so
                    // at most one matches. The pointer stays valid because `all` is not changed.
                    const Opcode *want = nullptr;
                    for (const Opcode &op : all)
                        if (op.i1 < m && m <= op.i2) {
                            want = &op;
                            break;
                        }
                    // Asserted before the fields are compared, so that `got` is known to hold a
                    // value where `want` is set.
                    ASSERT_EQ(got.has_value(), want != nullptr) << "m=" << m;
                    if (want) {
                        ASSERT_TRUE(got->tag == want->tag && got->i1 == want->i1 && got->i2 == want->i2 &&
                                    got->j1 == want->j1 && got->j2 == want->j2)
                            << "m=" << m << " a=" << py::repr(to_py(a)).cast<std::string>()
                            << " b=" << py::repr(to_py(b)).cast<std::string>() << " junk=" << junk;
                    }
                    ++checked;
                }
            }
        }
    }
    // The number of positions depends on the random lengths, so a lower bound is checked here
    // instead of an exact count; it fails if the texts come out far too short.
    EXPECT_GT(checked, 100000);
}
