/*
 * Makes random UUID text with libuuid and turns the accepted UUID spellings into one canonical
 * lower-case hyphenated form. Parsing strips braces or a case-insensitive "urn:uuid:" prefix. It
 * then requires either dashes at exactly four fixed places or 32 bare characters, all hex digits,
 * and regroups them 8-4-4-4-12.
 */
#include "core/uuid.hpp"

#include <cctype>

#include <uuid/uuid.h>

#include "core/text.hpp"

namespace vexa {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL.
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  else if (body.size() == 45 && ascii_lower(body.substr(0, 9)) == "urn:uuid:") body = body.substr(9);
  std::string hex;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (body[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(body[i]);
    }
  } else if (body.size() == 32) {
    hex = body;
  } else {
    return std::nullopt;
  }
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  hex = ascii_lower(hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vexa
