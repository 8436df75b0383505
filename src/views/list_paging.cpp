#include "views/list_paging.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vexa::list_paging {

std::vector<std::string> terms(const std::string& folded) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < folded.size();) {
    std::size_t at = pos;
    if (is_white_space(next_scalar(folded, pos))) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(folded, at, pos - at);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool contains_all(const std::string& haystack, const std::vector<std::string>& terms) {
  for (const auto& term : terms)
    if (haystack.find(term) == std::string::npos) return false;
  return true;
}

uint64_t page_size(const json& input) {
  const json* limit = member(input, "limit");
  auto value = limit ? as_unsigned(*limit) : std::nullopt;
  if (!value) return 20;
  return std::clamp<uint64_t>(*value, 1, 50);
}

std::expected<uint64_t, std::string> cursor_offset(const json& input, const std::string& scope,
                                                   const std::string& revision, const CursorMessages& messages) {
  const json* cursor = member(input, "cursor");
  if (!cursor || cursor->is_null()) return 0;
  if (!cursor->is_string()) return fail(messages.invalid);
  const std::string& text = cursor->get_ref<const std::string&>();
  if (text.size() > 512) return fail(messages.invalid);
  auto parsed = parse_json(text);
  if (!parsed) return fail(messages.invalid);
  auto same = [&](const char* key, const std::string& expected) {
    auto value = text_member(*parsed, key);
    return value && *value == expected;
  };
  if (!same("scope", scope) || !same("revision", revision)) return fail(messages.changed);
  const json* offset = member(*parsed, "offset");
  auto value = offset ? as_unsigned(*offset) : std::nullopt;
  if (!value || *value > 100000) return fail(messages.invalid);
  return *value;
}

std::string cursor_text(const std::string& scope, const std::string& revision, uint64_t offset) {
  return json_text(json{{"offset", offset}, {"revision", revision}, {"scope", scope}});
}

json decimal_next_cursor(uint64_t offset, uint64_t limit, uint64_t count) {
  return offset + limit < count ? json(std::to_string(offset + limit)) : json(nullptr);
}

}  // namespace vexa::list_paging
