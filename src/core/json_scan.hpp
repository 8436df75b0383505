#pragma once
// A quick look at a stored JSON text for views that walk every row of a
// table but need only a few of its top-level members: it checks the text
// without building a value. It vouches only for texts inside a plain subset
// that parse_json certainly accepts; everything else (malformed text, \u
// escapes, exponents, long numbers, a repeated member of interest, deep
// nesting) is left to parse_json, whose value and error texts stay the only
// reading.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vexa {

// One top-level member as the views test it: its kind and, for a string,
// its text.
struct ScannedValue {
  enum class Kind : uint8_t { Absent, Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Absent;
  std::string text;  // the string's value when kind is String

  bool is_string() const { return kind == Kind::String; }
};

// True when parse_json accepts `text` and this reader could follow it: then
// out[i] holds the member keys[i] of the value (Absent when the value is not
// an object or has no such member). False when it cannot vouch for the text;
// `out` is then unspecified. keys and out have the same length.
bool scan_json(std::string_view text, std::span<const std::string_view> keys, std::span<ScannedValue> out);

// The same reading of a parsed value's member (nullptr when absent).
ScannedValue scanned(const json* value);

// For eight bytes of a string read as a little-endian word: the high bit of
// each byte that ends or escapes a JSON string or is a control character.
// Only bits above the lowest one can be false, so the lowest names the first
// such byte and the bytes before it can be taken whole.
inline uint64_t json_string_stops(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero_in = [](uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w - ones * 0x20) & ~w & highs) | zero_in(w ^ (ones * '"')) | zero_in(w ^ (ones * '\\'));
}

}  // namespace vexa
