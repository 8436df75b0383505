#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// A new random (version 4) UUID as 36-character lower-case hyphenated text.
std::string uuid_v4();

// Parses the four text forms (hyphenated, 32 hex digits, braced, "urn:uuid:";
// either letter case) and answers the canonical lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace vexa
