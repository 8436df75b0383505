// The finance classification rules shared by the money list and Today.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/text.hpp"
#include "views/finance_list.hpp"

namespace vexa::finance_list {

std::string normalized(std::string_view text) {
  std::string trimmed = trim(text);
  // ASCII lower-cases A-Z alone in the root locale: the same answer without ICU.
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(trimmed);
  // Unicode lower case, not ASCII: a status typed in any script compares the
  // same way the tasks' finished test does.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), trimmed.size()));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool open_status(std::string_view status) {
  std::string s = normalized(status);
  return s == "expected" || s == "invoiced" || s == "overdue";
}

std::string direction(const json& fields) {
  auto text = text_member(fields, "Direction");
  return text ? normalized(*text) : std::string();
}

}  // namespace vexa::finance_list
