#pragma once
// Paging pieces shared by the gigs and tasks lists: the page size and the
// opaque cursor bound to the question (scope) and to the data (revision).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vexa::list_paging {

// Search terms: folded text split at runs of Unicode white space.
std::vector<std::string> terms(const std::string& folded);
// True when every term occurs in the folded haystack.
bool contains_all(const std::string& folded_haystack, const std::vector<std::string>& terms);

// The top-level `limit`: an unsigned integer clamped to 1..50, else 20.
uint64_t page_size(const json& input);

struct CursorMessages {
  const char* invalid;  // not a text, too long, not JSON, or a bad offset
  const char* changed;  // scope or revision differ
};

// The offset a `cursor` member names (0 when absent or null).
std::expected<uint64_t, std::string> cursor_offset(const json& input, const std::string& scope,
                                                   const std::string& revision, const CursorMessages& messages);

// The cursor text of the page that starts at `offset`.
std::string cursor_text(const std::string& scope, const std::string& revision, uint64_t offset);

// The plain decimal cursor of the page after [offset, offset + limit) out of
// `count` items (money and workspace search), or null on the last page.
json decimal_next_cursor(uint64_t offset, uint64_t limit, uint64_t count);

}  // namespace vexa::list_paging
