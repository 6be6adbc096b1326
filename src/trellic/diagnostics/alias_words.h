// The words the anonymiser hands out as aliases, in order.
#pragma once

#include <cstddef>

namespace trellic::diagnostics {

inline constexpr std::size_t kSweetWordCount = 20;
inline constexpr std::size_t kAliasWordCount = 2020;

// Word `index` (below kAliasWordCount): the sweet words first, then the rest.
const char *alias_word(std::size_t index);

}  // namespace trellic::diagnostics
