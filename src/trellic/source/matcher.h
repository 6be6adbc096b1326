// The matching blocks and opcodes of Python's `difflib.SequenceMatcher`, for two
// sequences of code points: the same results as difflib for the same inputs (with
// an optional single junk element and the autojunk heuristic), much faster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trellic::source {

struct Match {
    std::int64_t a, b, size;
};

struct Opcode {
    enum Tag : char { kEqual = 'e', kReplace = 'r', kDelete = 'd', kInsert = 'i' };
    Tag tag;
    std::int64_t i1, i2, j1, j2;
};

// `junk`: the one element that `isjunk` accepts, or none (no isjunk).
std::vector<Match> matching_blocks(const std::u32string &a, const std::u32string &b,
                                   std::optional<char32_t> junk, bool autojunk = true);
std::vector<Opcode> opcodes(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                            bool autojunk = true);

// The one opcode of `opcodes(a, b, junk, autojunk)` whose range of a, i1 < m <= i2,
// holds position `m`, or none when 0 < m <= a.size() does not hold. It searches
// only the part of the match tree that leads to `m` (and, for an equal run, to
// the blocks adjacent to it): a small part of the whole work on long texts.
std::optional<Opcode> opcode_at(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                                std::int64_t m, bool autojunk = true);

}  // namespace trellic::source
