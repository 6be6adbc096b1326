// A port of the matching-block search of `difflib.SequenceMatcher`: the same
// junk and "popular element" rules, the same search order and tie-breaking, so the
// blocks (and opcodes) are exactly difflib's.
#include "trellic/source/matcher.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

namespace trellic::source {

namespace {

// Indexes the positions of each element of b, then repeatedly takes the longest match in a pair of
// ranges and searches what lies left and right of it. The blocks found are sorted and joined where
// they touch, and `opcodes` turns the gaps between them into edits. The index must be built before
// the first search, and the searches share length tables that each one hands back zeroed.
class Matcher {
   public:
    Matcher(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk, bool autojunk)
        : a_(a), b_(b), j2len_(b.size() + 1, 0), new_j2len_(b.size() + 1, 0) {
        chain_b(junk, autojunk);
    }

    std::vector<Match> matching_blocks() {
        std::int64_t la = static_cast<std::int64_t>(a_.size()), lb = static_cast<std::int64_t>(b_.size());
        // Pending ranges as {alo, ahi, blo, bhi}. An explicit stack keeps long inputs from
        // recursing deeply, and the final sort makes the visiting order irrelevant.
        std::vector<std::array<std::int64_t, 4>> queue{{0, la, 0, lb}};
        std::vector<Match> blocks;
        while (!queue.empty()) {
            auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            Match x = find_longest_match(alo, ahi, blo, bhi);
            if (x.size) {
                blocks.push_back(x);
                // A side is searched only if it is non-empty in both texts, since otherwise it can
                // hold no match.
                if (alo < x.a && blo < x.b) queue.push_back({alo, x.a, blo, x.b});
                if (x.a + x.size < ahi && x.b + x.size < bhi) queue.push_back({x.a + x.size, ahi, x.b + x.size, bhi});
            }
        }
        std::sort(blocks.begin(), blocks.end(),
                  [](const Match &l, const Match &r) { return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size); });
        std::vector<Match> out;
        std::int64_t i1 = 0, j1 = 0, k1 = 0;
        for (const Match &m : blocks) {
            // Joins blocks that touch in both texts: {0, 0, 2} and {2, 2, 3} become {0, 0, 5}.
            if (i1 + k1 == m.a && j1 + k1 == m.b) {
                k1 += m.size;
            } else {
                if (k1) out.push_back({i1, j1, k1});
                i1 = m.a, j1 = m.b, k1 = m.size;
            }
        }
        if (k1) out.push_back({i1, j1, k1});
        // The closing empty block is present even for empty inputs; it lets `opcodes` emit
        // whatever follows the last match.
        out.push_back({la, lb, 0});
        return out;
    }

   private:
    // Where each element of b occurs (ascending), junk and popular elements left out.
    void chain_b(std::optional<char32_t> junk, bool autojunk) {
        // Indices go in ascending, which the binary search in find_longest_match relies on.
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(b_.size()); ++i) slot(b_[i]).push_back(i);
        if (junk) {
            if (std::vector<std::int64_t> *found = find(*junk); found && !found->empty()) {
                found->clear();
                junk_ = *junk;  // isbjunk only knows the junk element if b holds it
            }
        }
        std::int64_t n = static_cast<std::int64_t>(b_.size());
        if (autojunk && n >= 200) {
            // With n = 200 the limit is 3, so an element occurring four times or more loses its
            // positions.
            size_t ntest = static_cast<size_t>(n / 100 + 1);
            for (auto &indices : ascii_)
                if (indices.size() > ntest) indices.clear();
            for (auto &entry : other_)
                if (entry.second.size() > ntest) entry.second.clear();
        }
    }

    std::vector<std::int64_t> &slot(char32_t c) { return c < 128 ? ascii_[c] : other_[c]; }

    const std::vector<std::int64_t> *find(char32_t c) const {
        if (c < 128) return &ascii_[c];
        auto it = other_.find(c);
        return it == other_.end() ? nullptr : &it->second;
    }
    std::vector<std::int64_t> *find(char32_t c) {
        return const_cast<std::vector<std::int64_t> *>(static_cast<const Matcher *>(this)->find(c));
    }

    bool is_b_junk(char32_t c) const { return junk_ && *junk_ == c; }

    // Extends diagonal runs row by row over a, then grows the best one over elements the index
    // leaves out. Ranges are half-open.
    Match find_longest_match(std::int64_t alo, std::int64_t ahi, std::int64_t blo, std::int64_t bhi) {
        std::int64_t besti = alo, bestj = blo, bestsize = 0;
        // j2len_[j + 1]: length of the match ending at (i - 1, j); only the entries in
        // `touched_` are non-zero, and every call leaves the tables all zero.
        for (std::int64_t i = alo; i < ahi; ++i) {
            new_touched_.clear();
            if (const std::vector<std::int64_t> *indices = find(a_[i])) {
                auto it = std::lower_bound(indices->begin(), indices->end(), blo);
                for (; it != indices->end() && *it < bhi; ++it) {
                    std::int64_t j = *it;
                    // Entry `blo` is never written in this call, so a run can't reach back before
                    // the range.
                    std::int64_t k = j2len_[j] + 1;  // the match ending at (i - 1, j - 1), extended
                    new_j2len_[j + 1] = k;
                    new_touched_.push_back(j + 1);
                    // The strict comparison keeps the earliest of equally long runs. A run of k =
                    // 3 ending at i = 5 starts at 3.
                    if (k > bestsize) besti = i - k + 1, bestj = j - k + 1, bestsize = k;
                }
            }
            // The old row is zeroed before the swap because it becomes the next row's table;
            // clearing only touched entries avoids a pass over all of b.
            for (std::int64_t t : touched_) j2len_[t] = 0;
            std::swap(j2len_, new_j2len_);
            std::swap(touched_, new_touched_);
        }
        for (std::int64_t t : touched_) j2len_[t] = 0;
        touched_.clear();

        // Popular elements have no positions but are not junk, so they can join a match here.
        while (besti > alo && bestj > blo && !is_b_junk(b_[bestj - 1]) && a_[besti - 1] == b_[bestj - 1])
            --besti, --bestj, ++bestsize;
        // If no run was found, the match is empty at (alo, blo), and this loop may still grow it
        // from there.
        while (besti + bestsize < ahi && bestj + bestsize < bhi && !is_b_junk(b_[bestj + bestsize]) &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        // Junk is taken in last, and only next to the match reached so far.
        while (besti > alo && bestj > blo && is_b_junk(b_[bestj - 1]) && a_[besti - 1] == b_[bestj - 1])
            --besti, --bestj, ++bestsize;
        while (besti + bestsize < ahi && bestj + bestsize < bhi && is_b_junk(b_[bestj + bestsize]) &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    const std::u32string &a_;
    const std::u32string &b_;
    std::array<std::vector<std::int64_t>, 128> ascii_;
    std::unordered_map<char32_t, std::vector<std::int64_t>> other_;
    std::optional<char32_t> junk_;
    // One entry longer than b, so that j + 1 is valid for its last position.
    std::vector<std::int64_t> j2len_, new_j2len_;
    std::vector<std::int64_t> touched_, new_touched_;
};

}  // namespace

std::vector<Match> matching_blocks(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                                   bool autojunk) {
    return Matcher(a, b, junk, autojunk).matching_blocks();
}

std::vector<Opcode> opcodes(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                            bool autojunk) {
    std::vector<Opcode> out;
    std::int64_t i = 0, j = 0;
    for (const Match &m : matching_blocks(a, b, junk, autojunk)) {
        // The gap before a block is a replace, delete or insert, depending on which side is
        // non-empty. For "abcd" and "bcd" the first block is {1, 0, 3}, giving a delete of a[0:1].
        if (i < m.a && j < m.b)
            out.push_back({Opcode::kReplace, i, m.a, j, m.b});
        else if (i < m.a)
            out.push_back({Opcode::kDelete, i, m.a, j, m.b});
        else if (j < m.b)
            out.push_back({Opcode::kInsert, i, m.a, j, m.b});
        // Moves to the block's end first, as the equal opcode below uses i and j as its end
        // positions.
        i = m.a + m.size, j = m.b + m.size;
        if (m.size) out.push_back({Opcode::kEqual, m.a, i, m.b, j});
    }
    return out;
}

}  // namespace trellic::source
