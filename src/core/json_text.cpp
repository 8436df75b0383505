#include "core/json_text.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace vexa {

std::string json_text(const json& value) {
  // Invalid UTF-8 can only reach us from a database row written by another
  // program; replace it rather than throwing out of a writer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

namespace {
// nlohmann has no depth limit; a bracket scan outside strings finds it first.
bool within_depth(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // How the writer treats each byte: 0 copied, 1 escaped, 2 starts a
  // multi-byte sequence, copied when well formed.
  static constexpr auto kKind = [] {
    std::array<unsigned char, 256> kind{};
    for (int c = 0; c < 0x20; ++c) kind[c] = 1;
    kind['"'] = kind['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
    return kind;
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts need no escape at all.
  if (std::all_of(text.begin(), text.end(), [](char c) { return kKind[static_cast<unsigned char>(c)] == 0; })) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  std::size_t start = out.size();
  bool bad_bytes = false;
  // At most six bytes out for each byte in, and the quotes.
  out.resize_and_overwrite(start + 2 + 6 * text.size(), [&](char* buffer, std::size_t) {
    char* w = buffer + start;
    *w++ = '"';
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      switch (kKind[c]) {
        case 0:
          *w++ = static_cast<char>(c);
          ++i;
          break;
        case 2: {
          std::size_t n = utf8_sequence(text, i);
          if (n == 0) {
            bad_bytes = true;
            return start;
          }
          for (std::size_t k = 0; k < n; ++k) *w++ = text[i + k];
          i += n;
          break;
        }
        default: {
          *w++ = '\\';
          char short_form = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\t' ? 't' : c == '\n' ? 'n'
                          : c == '\f' ? 'f' : c == '\r' ? 'r' : 0;
          if (short_form) {
            *w++ = short_form;
          } else {
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = kHex[c >> 4];
            *w++ = kHex[c & 15];
          }
          ++i;
        }
      }
    }
    *w++ = '"';
    return static_cast<std::size_t>(w - buffer);
  });
  // Bad bytes get the writer's own replacement.
  if (bad_bytes) out += json_text(json(std::string(text)));
}

std::expected<json, std::string> parse_json(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail("syntax error: byte-order mark is not allowed");
  // nlohmann stops reading at a NUL byte and would accept what came before;
  // a raw NUL is never valid JSON, inside a string or out.
  if (text.find('\0') != std::string_view::npos) return fail("syntax error: NUL byte in JSON text");
  if (!within_depth(text, 128)) return fail("syntax error: nesting deeper than 128 levels");
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace vexa
