/*
 * UTF-8 helpers that decode, validate, encode, count and cut text by Unicode scalar, trim Unicode
 * white space and lower-case text. Decoding and counting never fail on bad bytes: decoding yields
 * U+FFFD and moves on, and counting only looks at byte shapes. Strict validation is kept apart in
 * utf8_sequence. Lower-casing takes an ASCII shortcut and otherwise uses ICU with the root locale.
 */
#include "core/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vexa {

// Decodes the scalar at pos and advances pos past it; the caller must ensure pos < s.size(). A bad
// lead byte, a truncated sequence or a bad continuation byte yields U+FFFD and advances a single
// byte, so decoding resumes at the very next byte.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // The length comes from the lead byte's high bits: 0xE2 >> 4 is 0xE, so 3.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

// Returns the byte length of the well-formed sequence at `at`, or 0 when `at` is past the end or
// the bytes are malformed. The narrowed second-byte ranges shut out overlong forms (E0, F0),
// surrogates (ED) and values above U+10FFFF (F4); for example, ED A0 80 gives 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  // byte() answers 0 past the end, so reading the lead byte before the range check is harmless,
  // and a missing tail byte fails its range test.
  unsigned lead = byte(0);
  if (at >= s.size()) return 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (lead == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (lead == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (lead == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// Picks 1 to 4 bytes by range: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so each sequence counts once: the 6
// bytes of "héllo" count 5.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

std::string scalar_prefix(std::string_view text, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte of scalar number limit+1, so no sequence is split; a limit
      // of 0 gives "".
      if (n == limit) return std::string(text.substr(0, i));
      ++n;
    }
  }
  return std::string(text);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first loop moves begin past leading white space; the second records end after each scalar
// that is not white space. Empty or all-space text gives "".
std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    if (!is_white_space(next_scalar(text, pos))) {
      begin = at;
      break;
    }
    begin = pos;
  }
  if (begin >= text.size()) return {};
  // Walk forward remembering the end of the last non-space scalar.
  for (std::size_t pos = begin; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower_case(std::string_view text) {
  // The same answer as ICU's, without ICU: most stored text is plain ASCII.
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale applies no language-specific casing rules.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace vexa
