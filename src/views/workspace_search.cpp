/*
 * Validates a search request, then builds one result group per entity in the fixed table order, or
 * only the requested one. Contacts are handed to domain::search_contacts. Every other entity is
 * scanned in full for the workspace, newest update first: rows whose folded title holds all query
 * terms are counted, and only the requested page window is returned. A blank query still yields
 * every group, each empty.
 */
#include "views/workspace_search.hpp"

#include <array>
#include <charconv>

#include "core/text.hpp"
#include "store/domain.hpp"
#include "views/list_paging.hpp"

namespace vexa::workspace_search {

namespace {

// The entity doubles as the table name queried below, and the label is shown to the user; kGroups
// order is the order of the returned groups.
struct Group {
  const char* entity;
  const char* label;
};
constexpr std::array<Group, 4> kGroups = {
    {{"contacts", "People"}, {"gigs", "Gigs"}, {"finances", "Finances"}, {"tasks", "Tasks"}}};

// Only ASCII digits pass, so "", "+5" and " 5" are refused; from_chars still rejects digit strings
// past the uint64 range.
std::optional<uint64_t> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result search(Db& db, const std::string& workspace_id, const json& input) {
  auto raw = text_member(input, "query");
  if (!raw) return fail("Search query is required");
  std::string query = trim(*raw);
  if (scalar_count(query) > 160) return fail("Search query is too long");
  uint64_t limit = 6;
  if (const json* l = member(input, "limit")) {
    // A limit that as_unsigned yields no value for is ignored, leaving the default of 6.
    if (auto value = as_unsigned(*l)) {
      if (*value < 1 || *value > 20) return fail("Invalid search limit");
      limit = *value;
    }
  }
  std::optional<std::string> only;
  if (const json* e = member(input, "entity")) {
    bool known = false;
    if (e->is_string())
      for (const auto& g : kGroups) known = known || e->get<std::string>() == g.entity;
    if (!known) return fail("Invalid search category");
    only = e->get<std::string>();
  }
  uint64_t offset = 0;
  // A null cursor counts as no cursor.
  if (const json* c = member(input, "cursor"); c && !c->is_null()) {
    auto parsed = c->is_string() ? decimal(c->get<std::string>()) : std::nullopt;
    if (!parsed || *parsed > 100000) return fail("Invalid search cursor");
    offset = *parsed;
  }
  // An offset only means something within one group, so paging needs a single entity.
  if (offset > 0 && !only) return fail("Invalid search cursor");
  std::vector<std::string> terms = list_paging::terms(domain::search_fold(query));

  json groups = json::array();
  for (const auto& g : kGroups) {
    if (only && *only != g.entity) continue;
    json group{{"entity", g.entity}, {"label", g.label}, {"items", json::array()}, {"count", 0},
               {"nextCursor", nullptr}};
    // Terms can be empty even for a non-blank query once folded; such groups skip the database and
    // report a count of 0.
    if (terms.empty()) {
      groups.push_back(std::move(group));
      continue;
    }
    if (std::string_view(g.entity) == "contacts") {
      auto found = domain::search_contacts(db, workspace_id, query, static_cast<int64_t>(offset),
                                           static_cast<int64_t>(limit));
      if (!found) return fail(found.error());
      group["items"] = found->value("items", json::array());
      group["count"] = found->value("count", json(0));
      group["nextCursor"] = found->contains("nextCursor") ? found->at("nextCursor") : json(nullptr);
      groups.push_back(std::move(group));
      continue;
    }
    // The entity name comes from the fixed group table, never from input.
    auto stmt = db.prepare(std::string("SELECT id,title,status FROM ") + g.entity +
                           " WHERE workspace_id=?1 ORDER BY updated_at DESC,id");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    uint64_t count = 0;
    json items = json::array();
    // count numbers every matching row, and items keeps positions offset through offset+limit-1.
    // For example, offset 6 and limit 6 keep the 7th to 12th matches, while count still ends as
    // the total.
    auto read = stmt->each([&] {
      std::string title = stmt->text(1);
      if (!list_paging::contains_all(domain::search_fold(title), terms)) return;
      if (count >= offset && count < offset + limit) {
        items.push_back({{"entity", g.entity},
                         {"id", stmt->text(0)},
                         {"status", stmt->is_null(2) ? json(nullptr) : json(stmt->text(2))},
                         {"title", scalar_prefix(title, 120)},
                         {"titleTruncated", scalar_count(title) > 120}});
      }
      ++count;
    });
    if (!read) return fail(read.error());
    group["items"] = std::move(items);
    group["count"] = count;
    group["nextCursor"] = list_paging::decimal_next_cursor(offset, limit, count);
    groups.push_back(std::move(group));
  }
  return json{{"groups", std::move(groups)}};
}

}  // namespace vexa::workspace_search
