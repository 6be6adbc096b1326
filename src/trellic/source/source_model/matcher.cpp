// A port of the matching-block search of `difflib.SequenceMatcher`: the same
// junk and "popular element" rules, the same search order and tie-breaking, so the
// blocks (and opcodes) are exactly difflib's.
#include "trellic/source/matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <unordered_map>

namespace trellic::source {

namespace {

class Matcher {
   public:
    Matcher(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk, bool autojunk)
        : a_(a), b_(b), cells_(b.size() + 1, Cell{0, 0}) {
        chain_b(junk, autojunk);
    }

    std::int64_t size_a() const { return static_cast<std::int64_t>(a_.size()); }
    bool same_at(std::int64_t i, std::int64_t j) const { return a_[i] == b_[j]; }
    std::int64_t size_b() const { return static_cast<std::int64_t>(b_.size()); }

    std::vector<Match> matching_blocks() {
        std::int64_t la = static_cast<std::int64_t>(a_.size()), lb = static_cast<std::int64_t>(b_.size());
        std::vector<std::array<std::int64_t, 4>> queue{{0, la, 0, lb}};
        std::vector<Match> blocks;
        while (!queue.empty()) {
            auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            Match x = find_longest_match(alo, ahi, blo, bhi);
            if (x.size) {
                blocks.push_back(x);
                if (alo < x.a && blo < x.b) queue.push_back({alo, x.a, blo, x.b});
                if (x.a + x.size < ahi && x.b + x.size < bhi) queue.push_back({x.a + x.size, ahi, x.b + x.size, bhi});
            }
        }
        std::sort(blocks.begin(), blocks.end(),
                  [](const Match &l, const Match &r) { return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size); });
        std::vector<Match> out;
        std::int64_t i1 = 0, j1 = 0, k1 = 0;
        for (const Match &m : blocks) {
            if (i1 + k1 == m.a && j1 + k1 == m.b) {
                k1 += m.size;
            } else {
                if (k1) out.push_back({i1, j1, k1});
                i1 = m.a, j1 = m.b, k1 = m.size;
            }
        }
        if (k1) out.push_back({i1, j1, k1});
        out.push_back({la, lb, 0});
        return out;
    }

   private:
    // Where each element of b occurs (ascending), junk and popular elements left out.
    void chain_b(std::optional<char32_t> junk, bool autojunk) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(b_.size()); ++i) slot(b_[i]).push_back(i);
        if (junk) {
            if (std::vector<std::int64_t> *found = find(*junk); found && !found->empty()) {
                found->clear();
                junk_ = *junk;  // isbjunk only knows the junk element if b holds it
            }
        }
        std::int64_t n = static_cast<std::int64_t>(b_.size());
        if (autojunk && n >= 200) {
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

   public:
    Match find_longest_match(std::int64_t alo, std::int64_t ahi, std::int64_t blo, std::int64_t bhi) {
        // The run comes from the index of the long runs when the range holds
        // one; otherwise from the range's own table.
        if (!indexed_) index_long_runs();
        Match best = indexed_run(alo, ahi, blo, bhi);
        if (!best.size) best = longest_run(alo, ahi, blo, bhi);
        return extended(best, alo, ahi, blo, bhi);
    }

   private:
    // The runs of at least this many matching elements are kept in the index.
    static constexpr std::int64_t kIndexed = 8;

    // The longest run of matching (neither junk nor popular) elements in the
    // range, as difflib's table finds it: the earliest in a, then in b, among
    // the longest.
    Match longest_run(std::int64_t alo, std::int64_t ahi, std::int64_t blo, std::int64_t bhi) {
        std::int64_t besti = alo, bestj = blo, bestsize = 0;
        // cells_[j + 1] = {row, k}: the match ending at (row's i, j) has length k.
        // Rows are numbered across calls, so an entry of any other row than the
        // previous one reads as no match, and the table is never cleared. A row
        // walks j downwards, so that it reads the previous row's entry at j
        // before it writes its own at j + 1; the row's longest match with the
        // smallest j is the one difflib's upward walk keeps.
        if (next_row_ > UINT32_MAX - static_cast<std::uint64_t>(ahi - alo) - 4) {
            std::fill(cells_.begin(), cells_.end(), Cell{0, 0});
            next_row_ = 1;
        }
        std::uint32_t previous = static_cast<std::uint32_t>(++next_row_);  // a row no entry has
        for (std::int64_t i = alo; i < ahi; ++i) {
            std::uint32_t row = static_cast<std::uint32_t>(++next_row_);
            const std::vector<std::int64_t> *indices = find(a_[i]);
            if (indices && !indices->empty()) {
                auto first = std::lower_bound(indices->begin(), indices->end(), blo);
                auto it = std::lower_bound(first, indices->end(), bhi);
                std::uint32_t row_best = 0;
                std::int64_t row_j = 0;
                while (it != first) {
                    std::int64_t j = *--it;
                    const Cell &before = cells_[j];
                    std::uint32_t k = (before.row == previous ? before.length : 0) + 1;
                    cells_[j + 1] = Cell{row, k};
                    if (k >= row_best) row_best = k, row_j = j;
                }
                if (row_best > bestsize) besti = i - row_best + 1, bestj = row_j - row_best + 1, bestsize = row_best;
            }
            previous = row;
        }
        return {besti, bestj, bestsize};
    }

    // An element that the table matches: in b, neither junk nor popular.
    bool matchable(char32_t c) const {
        const std::vector<std::int64_t> *indices = find(c);
        return indices && !indices->empty();
    }

    // For each position, how many matchable elements start there in a row.
    std::vector<std::int64_t> streaks(const std::u32string &s) const {
        std::vector<std::int64_t> out(s.size() + 1, 0);
        for (size_t i = s.size(); i-- > 0;) out[i] = matchable(s[i]) ? out[i + 1] + 1 : 0;
        return out;
    }

    // Every run of kIndexed or more matching pairs of the whole texts' table
    // (the maximal runs along a diagonal): a run holds kIndexed matchable
    // elements in a row that are the same in both texts, so the runs are found
    // from the strings of kIndexed matchable elements, by hash, and followed
    // along their diagonal from where they start.
    void index_long_runs() {
        indexed_ = true;
        std::vector<std::int64_t> in_a = streaks(a_), in_b = streaks(b_);
        auto key = [](const std::u32string &s, std::int64_t at) {
            std::uint64_t h = 1469598103934665603ull;
            for (std::int64_t t = 0; t < kIndexed; ++t) h = (h ^ s[at + t]) * 1099511628211ull;
            return h;
        };
        std::unordered_map<std::uint64_t, std::vector<std::int64_t>> in_b_by_key;
        for (std::int64_t j = 0; j < size_b(); ++j)
            if (in_b[j] >= kIndexed) in_b_by_key[key(b_, j)].push_back(j);
        if (in_b_by_key.empty()) return;
        for (std::int64_t i = 0; i < size_a(); ++i) {
            if (in_a[i] < kIndexed) continue;
            auto found = in_b_by_key.find(key(a_, i));
            if (found == in_b_by_key.end()) continue;
            for (std::int64_t j : found->second) {
                // Only from the first pair of its run; the pair before it does not match.
                if (i > 0 && j > 0 && a_[i - 1] == b_[j - 1] && matchable(a_[i - 1])) continue;
                std::int64_t size = 0;
                while (i + size < size_a() && j + size < size_b() && a_[i + size] == b_[j + size] &&
                       matchable(a_[i + size]))
                    ++size;
                if (size >= kIndexed) runs_.push_back({i + size - 1, j + size - 1, static_cast<std::uint32_t>(size)});
            }
        }
        std::sort(runs_.begin(), runs_.end(), [](const Run &l, const Run &r) { return l.i < r.i; });
        for (const Run &r : runs_) longest_indexed_ = std::max<std::int64_t>(longest_indexed_, r.size);
    }

    // The longest run of the range from the index: a run of the whole texts cut
    // to the range is the run that the range's own table finds there (the
    // table counts a run from the range's first row and column on). Exact when
    // it is kIndexed long or more: no shorter run of the whole texts, which the
    // index leaves out, can reach that length. Shorter: size 0.
    Match indexed_run(std::int64_t alo, std::int64_t ahi, std::int64_t blo, std::int64_t bhi) const {
        Match best{alo, blo, 0};
        std::int64_t best_end = 0;
        auto from = std::lower_bound(runs_.begin(), runs_.end(), alo, [](const Run &r, std::int64_t i) { return r.i < i; });
        for (auto it = from; it != runs_.end() && it->i < ahi + longest_indexed_; ++it) {
            std::int64_t d = it->i - it->j;
            std::int64_t lo = std::max({alo, blo + d, it->i - static_cast<std::int64_t>(it->size) + 1});
            std::int64_t hi = std::min({ahi - 1, bhi - 1 + d, it->i});
            if (lo > hi) continue;
            std::int64_t size = hi - lo + 1;
            // The longest; of those the one that ends first in a, then in b.
            if (size > best.size || (size == best.size && (hi < best_end || (hi == best_end && lo - d < best.b)))) {
                best = {lo, lo - d, size};
                best_end = hi;
            }
        }
        if (best.size < kIndexed) return {alo, blo, 0};
        return best;
    }

    // The run grown as difflib grows its longest match: by equal elements that are
    // not junk on both sides, then by equal junk elements.
    Match extended(Match best, std::int64_t alo, std::int64_t ahi, std::int64_t blo, std::int64_t bhi) const {
        std::int64_t besti = best.a, bestj = best.b, bestsize = best.size;
        while (besti > alo && bestj > blo && !is_b_junk(b_[bestj - 1]) && a_[besti - 1] == b_[bestj - 1])
            --besti, --bestj, ++bestsize;
        while (besti + bestsize < ahi && bestj + bestsize < bhi && !is_b_junk(b_[bestj + bestsize]) &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        while (besti > alo && bestj > blo && is_b_junk(b_[bestj - 1]) && a_[besti - 1] == b_[bestj - 1])
            --besti, --bestj, ++bestsize;
        while (besti + bestsize < ahi && bestj + bestsize < bhi && is_b_junk(b_[bestj + bestsize]) &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

   private:
    const std::u32string &a_;
    const std::u32string &b_;
    std::array<std::vector<std::int64_t>, 128> ascii_;
    std::unordered_map<char32_t, std::vector<std::int64_t>> other_;
    std::optional<char32_t> junk_;
    struct Cell {
        std::uint32_t row, length;
    };
    std::vector<Cell> cells_;
    std::uint64_t next_row_ = 0;
    // Runs of the whole texts' table (by their last pair, in the order of a).
    struct Run {
        std::int64_t i, j;
        std::uint32_t size;
    };
    std::vector<Run> runs_;
    bool indexed_ = false;
    std::int64_t longest_indexed_ = 0;
};

// The blocks of `matching_blocks` found on the way to one position. Each range
// the search splits lies between two found blocks (its bounds), or the ends of
// the texts; a block is kept with the range it was found in, so that its
// neighbours in the sorted list can be found: the last block of the range to its
// left, else the left bound when the two touch (and the same to the right).
class PathSearch {
   public:
    explicit PathSearch(Matcher &matcher) : matcher_(matcher) {}

    std::optional<Opcode> opcode_at(std::int64_t m) {
        std::int64_t la = matcher_.size_a(), lb = matcher_.size_b();
        if (m <= 0 || m > la) return std::nullopt;
        Range r{0, la, 0, lb, -1, -1};
        while (true) {
            Match x = matcher_.find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
            if (!x.size) return gap(r.alo, r.ahi, r.blo, r.bhi);
            int found = keep(x, r);
            if (x.a < m && m <= x.a + x.size) return equal_run(found);
            if (m <= x.a) {
                if (!(r.alo < x.a && r.blo < x.b)) return gap(r.alo, x.a, r.blo, x.b);
                r = Range{r.alo, x.a, r.blo, x.b, r.left, found};
            } else {
                if (!(x.a + x.size < r.ahi && x.b + x.size < r.bhi)) return gap(x.a + x.size, r.ahi, x.b + x.size, r.bhi);
                r = Range{x.a + x.size, r.ahi, x.b + x.size, r.bhi, found, r.right};
            }
        }
    }

   private:
    struct Range {
        std::int64_t alo, ahi, blo, bhi;
        int left, right;  // the found blocks that bound it, or -1
    };
    struct Found {
        Match x;
        Range in;
    };

    int keep(const Match &x, const Range &r) {
        found_.push_back({x, r});
        return static_cast<int>(found_.size()) - 1;
    }

    static Opcode gap(std::int64_t i1, std::int64_t i2, std::int64_t j1, std::int64_t j2) {
        Opcode::Tag tag = i1 < i2 && j1 < j2 ? Opcode::kReplace : i1 < i2 ? Opcode::kDelete : Opcode::kInsert;
        return {tag, i1, i2, j1, j2};
    }

    // The first (or last) block in sorted order found in a range, or -1.
    int edge_block(const Range &r, bool last) {
        Match x = matcher_.find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
        if (!x.size) return -1;
        int found = keep(x, r);
        if (last) {
            if (x.a + x.size < r.ahi && x.b + x.size < r.bhi) {
                int more = edge_block(Range{x.a + x.size, r.ahi, x.b + x.size, r.bhi, found, r.right}, true);
                if (more >= 0) return more;
            }
        } else if (r.alo < x.a && r.blo < x.b) {
            int more = edge_block(Range{r.alo, x.a, r.blo, x.b, r.left, found}, false);
            if (more >= 0) return more;
        }
        return found;
    }

    // The block just before (or after) a found block in sorted order when the two
    // touch in both texts (so that the block list merges them), or -1.
    int touching(int index, bool before) {
        Match x = found_[index].x;
        Range r = found_[index].in;
        // A block that touches this one ends (or starts) with an element equal in both.
        if (before) {
            if (r.alo < x.a && r.blo < x.b) {
                if (!matcher_.same_at(x.a - 1, x.b - 1)) return -1;
                int last = edge_block(Range{r.alo, x.a, r.blo, x.b, r.left, index}, true);
                if (last < 0) return -1;
                const Match &l = found_[last].x;
                return l.a + l.size == x.a && l.b + l.size == x.b ? last : -1;
            }
            return r.alo == x.a && r.blo == x.b ? r.left : -1;
        }
        std::int64_t ea = x.a + x.size, eb = x.b + x.size;
        if (ea < r.ahi && eb < r.bhi) {
            if (!matcher_.same_at(ea, eb)) return -1;
            int first = edge_block(Range{ea, r.ahi, eb, r.bhi, index, r.right}, false);
            if (first < 0) return -1;
            const Match &f = found_[first].x;
            return f.a == ea && f.b == eb ? first : -1;
        }
        return ea == r.ahi && eb == r.bhi ? r.right : -1;
    }

    // The equal opcode of the run of touching blocks that holds a found block.
    Opcode equal_run(int index) {
        int first = index, last = index;
        for (int k = touching(first, true); k >= 0; k = touching(first, true)) first = k;
        for (int k = touching(last, false); k >= 0; k = touching(last, false)) last = k;
        const Match &f = found_[first].x, &l = found_[last].x;
        return {Opcode::kEqual, f.a, l.a + l.size, f.b, l.b + l.size};
    }

    Matcher &matcher_;
    std::vector<Found> found_;
};

}  // namespace

std::optional<Opcode> opcode_at(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                                std::int64_t m, bool autojunk) {
    Matcher matcher(a, b, junk, autojunk);
    return PathSearch(matcher).opcode_at(m);
}

std::vector<Match> matching_blocks(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                                   bool autojunk) {
    return Matcher(a, b, junk, autojunk).matching_blocks();
}

std::vector<Opcode> opcodes(const std::u32string &a, const std::u32string &b, std::optional<char32_t> junk,
                            bool autojunk) {
    std::vector<Opcode> out;
    std::int64_t i = 0, j = 0;
    for (const Match &m : matching_blocks(a, b, junk, autojunk)) {
        if (i < m.a && j < m.b)
            out.push_back({Opcode::kReplace, i, m.a, j, m.b});
        else if (i < m.a)
            out.push_back({Opcode::kDelete, i, m.a, j, m.b});
        else if (j < m.b)
            out.push_back({Opcode::kInsert, i, m.a, j, m.b});
        i = m.a + m.size, j = m.b + m.size;
        if (m.size) out.push_back({Opcode::kEqual, m.a, i, m.b, j});
    }
    return out;
}

}  // namespace trellic::source
