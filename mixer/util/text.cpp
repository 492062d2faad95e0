/*
 * Handles the UTF-8 text used in messages and tags: it cuts text at character boundaries, quotes
 * caller text, checks that bytes are well-formed UTF-8, and turns other text into UTF-8 by reading
 * each byte as a code point below 256.
 */
#include "text.h"

#include "error.h"

namespace tavrel {

namespace {

// The most of a caller's text a message quotes.
constexpr std::size_t k_quote_bytes = 200;

}  // namespace

std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string quoted(std::string_view text) {
    const std::size_t n = utf8_prefix(text, k_quote_bytes);
    std::string out = "'";
    out.append(text.substr(0, n));
    if (n < text.size()) out += "...";
    out += '\'';
    return out;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more = 0;
        unsigned min = 0, code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, min = 0x80, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, min = 0x800, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte promises `more` bytes after it; too few left means a truncated sequence.
        if (n - i - 1 < static_cast<std::size_t>(more)) return false;
        for (int k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // `min` rejects overlong forms. Code points above 0x10FFFF and UTF-16 surrogates are also
        // refused.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += 1 + more;
    }
    return true;
}

std::string tag_text(std::string_view text) {
    if (is_utf8(text)) return std::string(text);
    std::string out;
    // Each byte becomes at most two, so twice the size is enough.
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // A byte at 0x80 or above is taken as that code point and written as two bytes; for
            // example, 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace tavrel
