#include "core/json_scan.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "core/text.hpp"

namespace vexa {

namespace {

// Well under parse_json's own limit, so nothing it refuses for depth gets here.
constexpr int kMaxDepth = 64;

ScannedValue::Kind kind_at(char c) {
  using Kind = ScannedValue::Kind;
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, std::span<const std::string_view> keys, std::span<ScannedValue> out)
      : s_(text), keys_(keys), out_(out) {}

  bool document() {
    space();
    if (!value(0, true)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  bool more() const { return i_ < s_.size(); }
  // A string byte that stands for itself: ASCII, not a control, quote or
  // backslash. A table, as every byte of every string is tested.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int u = 0x20; u < 0x80; ++u) plain[u] = u != '"' && u != '\\';
    return plain;
  }();
  static bool plain(unsigned char c) { return kPlain[c]; }
  char peek() const { return s_[i_]; }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  bool value(int depth, bool top) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return object(depth + 1, top);
      case '[': return array(depth + 1);
      case '"': return string(nullptr, nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A number without exponent and with at most 15 digits: always an exact
  // integer or a finite double, never the reader's overflow error.
  bool number() {
    std::size_t digits = 0;
    if (peek() == '-') ++i_;
    if (!more()) return false;
    if (peek() == '0') {
      ++i_, ++digits;
    } else if (peek() >= '1' && peek() <= '9') {
      while (more() && peek() >= '0' && peek() <= '9') ++i_, ++digits;
    } else {
      return false;
    }
    if (more() && peek() == '.') {
      ++i_;
      std::size_t first = digits;
      while (more() && peek() >= '0' && peek() <= '9') ++i_, ++digits;
      if (digits == first) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) return false;
    return digits <= 15;
  }

  // Plain bytes are ASCII: a byte with its high bit set stops a run too.
  static uint64_t unplain(uint64_t w) { return json_string_stops(w) | (w & 0x8080808080808080ULL); }

  // At the opening quote. Appends the decoded text to `out` when given;
  // sets *escaped when the text held any escape.
  bool string(std::string* out, bool* escaped) {
    ++i_;
    while (more()) {
      // Runs of printable ASCII other than the quote and the backslash, most
      // of any text, are taken whole.
      std::size_t run = i_;
      if constexpr (std::endian::native == std::endian::little) {
        for (uint64_t w; run + 8 <= s_.size(); run += 8) {
          std::memcpy(&w, s_.data() + run, 8);
          if (uint64_t found = unplain(w)) {
            run += static_cast<std::size_t>(std::countr_zero(found) / 8);
            break;
          }
        }
      }
      while (run < s_.size() && plain(static_cast<unsigned char>(s_[run]))) ++run;
      if (run > i_) {
        if (out) out->append(s_.substr(i_, run - i_));
        i_ = run;
        if (!more()) return false;
      }
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (++i_ >= s_.size()) return false;
        char decoded;
        switch (peek()) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return false;  // \u (surrogate pairs) is left to the reader
        }
        if (out) out->push_back(decoded);
        ++i_;
        continue;
      }
      std::size_t length = 1;
      if (c >= 0x80 && (length = utf8_sequence(s_, i_)) == 0) return false;
      if (out) out->append(s_.substr(i_, length));
      i_ += length;
    }
    return false;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    space();
    if (more() && peek() == ']') return ++i_, true;
    for (;;) {
      if (!value(depth, false)) return false;
      space();
      if (!more()) return false;
      if (peek() == ']') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
      space();
    }
  }

  bool object(int depth, bool top) {
    if (depth > kMaxDepth) return false;
    ++i_;
    space();
    if (more() && peek() == '}') return ++i_, true;
    for (;;) {
      if (!more() || peek() != '"') return false;
      std::size_t key_start = i_ + 1;
      bool escaped = false;
      if (!string(nullptr, &escaped)) return false;
      ScannedValue* wanted = nullptr;
      if (top) {
        // An escaped key may spell a wanted one; the reader decides that.
        if (escaped) return false;
        std::string_view key = s_.substr(key_start, i_ - 1 - key_start);
        for (std::size_t k = 0; k < keys_.size(); ++k)
          if (keys_[k] == key) wanted = &out_[k];
        // With a repeated member the reader keeps one of them; leave it that choice.
        if (wanted && wanted->kind != ScannedValue::Kind::Absent) return false;
      }
      space();
      if (!more() || peek() != ':') return false;
      ++i_;
      space();
      if (!more()) return false;
      if (wanted) {
        wanted->kind = kind_at(peek());
        if (wanted->kind == ScannedValue::Kind::String) {
          if (!string(&wanted->text, nullptr)) return false;
        } else if (!value(depth, false)) {
          return false;
        }
      } else if (!value(depth, false)) {
        return false;
      }
      space();
      if (!more()) return false;
      if (peek() == '}') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
      space();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::span<const std::string_view> keys_;
  std::span<ScannedValue> out_;
};

}  // namespace

bool scan_json(std::string_view text, std::span<const std::string_view> keys, std::span<ScannedValue> out) {
  for (auto& value : out) {
    value.kind = ScannedValue::Kind::Absent;
    value.text.clear();
  }
  return Scanner(text, keys, out).document();
}

ScannedValue scanned(const json* value) {
  using Kind = ScannedValue::Kind;
  ScannedValue out;
  if (!value) return out;
  switch (value->type()) {
    case json::value_t::null: out.kind = Kind::Null; break;
    case json::value_t::boolean: out.kind = value->get<bool>() ? Kind::True : Kind::False; break;
    case json::value_t::string:
      out.kind = Kind::String;
      out.text = value->get_ref<const std::string&>();
      break;
    case json::value_t::array: out.kind = Kind::Array; break;
    case json::value_t::object: out.kind = Kind::Object; break;
    default: out.kind = Kind::Number; break;
  }
  return out;
}

}  // namespace vexa
