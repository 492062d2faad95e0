// Text of tags, as the formats store it: most in UTF-8, older ones (SPC's ID666,
// MIDI meta events, ID3v1) in an 8-bit code page, Latin-1 nearly always.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates, or code
// points past U+10FFFF).
bool is_utf8(std::string_view text);

// `text` in UTF-8: as it is when it already is, else read as Latin-1.
std::string tag_text(std::string_view text);

// The length of `text` cut to at most `limit` bytes without splitting a UTF-8
// sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace tavrel
