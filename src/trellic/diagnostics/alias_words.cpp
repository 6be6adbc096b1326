// The alias word list. The numbered suffixes of the anonymiser depend on its
// length, so the list is fixed: 20 sweet words, then 2,000 further words (some
// repeated).
#include "trellic/diagnostics/alias_words.h"

#include <iterator>

#include "trellic/submodules.h"

namespace trellic::diagnostics {

namespace {

// Rows of a fixed width rather than pointers: the table is read-only data that
// the module's load leaves alone (a table of pointers takes a relocation per
// word and its pages are written at every load). A longer word fails to compile.
constexpr std::size_t kLongestWord = 18;
const char kWords[][kLongestWord + 1] = {
    "cakeshop", "cake", "crepe", "matcha", "coffee", "meringue", "chocolate", "cocoa", "coconut", "icing",
    "cream", "butter", "milk", "sugar", "flour", "honey", "achacha", "yuzu", "soju", "gin",
#include "trellic/diagnostics/alias_words_data.inc"
};
static_assert(std::size(kWords) == kAliasWordCount);

}  // namespace

const char *alias_word(std::size_t index) { return kWords[index]; }

TRELLIC_SUBMODULE("diagnostics.alias_words", m) {
    py::list sweet, all;
    for (std::size_t i = 0; i < kAliasWordCount; ++i) {
        if (i < kSweetWordCount) sweet.append(kWords[i]);
        all.append(kWords[i]);
    }
    m.attr("sweet_words") = sweet;
    m.attr("alias_words") = all;
}

}  // namespace trellic::diagnostics
