#pragma once
// Tables generated from the Unicode character database (see tools/gen/gen_unicode.py).
#include <cstddef>

namespace corvexa::text::tables {

struct CodeRange {
    char32_t first, last;  // inclusive
};
struct LowerEntry {
    char32_t cp;
    char32_t lower[3];  // zero-terminated when shorter than three
};

extern const CodeRange kWhiteSpace[];
extern const std::size_t kWhiteSpace_len;
extern const CodeRange kEscaped[];
extern const std::size_t kEscaped_len;
extern const LowerEntry kLower[];  // sorted by cp
extern const std::size_t kLower_len;
extern const char kUnicodeVersion[];

}  // namespace corvexa::text::tables
