#pragma once
// Unicode-aware text helpers. Lengths and cuts count Unicode scalar values
// of UTF-8 text unless a caller names bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexa {

// Number of scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or
// 0 when the bytes there are not one: overlong, a surrogate, past U+10FFFF,
// a stray continuation byte or cut short. The ranges the JSON reader accepts.
std::size_t utf8_sequence(std::string_view text, std::size_t at);
// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

// The first `limit` scalar values of the text (all of it when shorter).
std::string scalar_prefix(std::string_view text, std::size_t limit);

// Whether a code point is Unicode White_Space.
bool is_white_space(char32_t c);

// Whether a code point is a control character (general category Cc:
// U+0000-U+001F and U+007F-U+009F).
bool is_control(char32_t c);

// The text with Unicode White_Space removed at both ends.
std::string trim(std::string_view text);

// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

// Decodes one scalar value at `pos`, advancing it; malformed bytes decode as
// U+FFFD one byte at a time.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Full Unicode lower-casing in the root locale, so the process locale never
// changes what a search matches.
std::string lower_case(std::string_view text);

// ASCII lower-casing (for hex digits and scheme names, never user text).
std::string ascii_lower(std::string_view text);

// True when every byte is ASCII: such text has nothing to decompose, no
// marks, and A-Z to a-z as its whole lower case.
bool is_ascii(std::string_view text);

}  // namespace vexa
