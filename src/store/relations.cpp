// records.relations: every relation of one record, paged by a keyset cursor.
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// This query confirms that the record exists in the index, so a missing id fails before any
// relation is read.
constexpr const char* kIndexed = "SELECT 1 FROM record_index WHERE workspace_id=?1 AND entity=?2 AND id=?3";
// Cursors larger than this are rejected before they are parsed as JSON.
constexpr std::size_t kCursorBytes = 8192;

// Unlike the history limit, a bad value here is an error rather than a fallback. Absent gives
// kRelationCut, which is also the upper bound. 0, -1, 2.5 and "10" all fail.
std::expected<int64_t, std::string> page_limit(const json& input) {
  const json* v = member(input, "limit");
  if (!v) return kRelationCut;
  if (!v->is_number_integer()) return fail("relation limit must be 1..100");
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u >= 1 && u <= static_cast<uint64_t>(kRelationCut)) return static_cast<int64_t>(u);
  } else {
    auto i = v->get<int64_t>();
    if (i >= 1 && i <= kRelationCut) return i;
  }
  return fail("relation limit must be 1..100");
}

// The five key columns after which the page starts, or none for the first page.
std::expected<std::optional<std::array<std::string, 5>>, std::string> position(const json& input,
                                                                              const std::string& workspace_id,
                                                                              const std::string& entity,
                                                                              const std::string& id) {
  const json* v = member(input, "cursor");
  // An absent or null cursor starts at the first page.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string() || v->get_ref<const std::string&>().size() > kCursorBytes)
    return fail("invalid relation cursor");
  auto parsed = parse_json(v->get_ref<const std::string&>());
  if (!parsed || !parsed->is_array()) return fail("invalid relation cursor");
  for (const auto& element : *parsed)
    if (!element.is_string()) return fail("invalid relation cursor");
  // The cursor array holds the workspace, entity and id it was issued for, followed by the five
  // key columns of the last row shown. All of them must be strings.
  const json& a = *parsed;
  // A cursor only continues the listing it was issued for.
  if (a.size() != 8 || a[0] != workspace_id || a[1] != entity || a[2] != id)
    return fail("relation cursor scope mismatch");
  std::array<std::string, 5> key;
  for (int i = 0; i < 5; ++i) key[i] = a[3 + i].get<std::string>();
  return key;
}

}  // namespace

Result relation_page(Db& db, const json& input) {
  auto workspace_id = need(input, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto entity = table(input, "entity");
  if (!entity) return fail(entity.error());
  auto id = need(input, "id");
  if (!id) return fail(id.error());
  if (auto ok = workspace(db, *workspace_id); !ok) return fail(ok.error());
  {
    auto stmt = db.prepare(kIndexed);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(*workspace_id, *entity, *id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("record not found");
  }
  auto limit = page_limit(input);
  if (!limit) return fail(limit.error());
  auto after = position(input, *workspace_id, *entity, *id);
  if (!after) return fail(after.error());

  auto stmt = prepare_relations(db, kRelationPage);
  if (!stmt) return fail(stmt.error());
  // On the first page the five key slots carry empty strings, and the flag bound next to them
  // tells the statement whether a position was given.
  std::array<std::string, 5> key = after->value_or(std::array<std::string, 5>{});
  stmt->bind_all(*workspace_id, *entity, *id, int64_t{after->has_value() ? 1 : 0}, key[0], key[1], key[2], key[3],
                 key[4], *limit + 1);
  // One row past the page tells whether another page follows.
  auto rows = relation_rows(*stmt, static_cast<std::size_t>(*limit) + 1);
  if (!rows) return fail(rows.error());
  json next_cursor = nullptr;
  // For example, with limit 2 and three rows read, the third row is dropped and the cursor is
  // built from the second. The next page then starts after that row.
  if (rows->size() > static_cast<std::size_t>(*limit)) {
    rows->pop_back();
    json cursor = json::array({*workspace_id, *entity, *id});
    for (const auto& column : rows->back()) cursor.push_back(column);
    next_cursor = json_text(cursor);
  }
  json items = json::array();
  for (const auto& row : *rows) {
    auto item = relation_item(db, *workspace_id, row);
    // Apart from an invalid entity, which is passed through unchanged, every failure to read an
    // end is reported as a missing endpoint.
    if (!item) {
      // Here any end that cannot be read counts as missing.
      if (item.error() == "invalid relation entity") return item;
      return fail("relation endpoint missing");
    }
    items.push_back(std::move(*item));
  }
  // The count covers every relation of the record, not just this page.
  auto count = relation_count(db, *workspace_id, *entity, *id);
  if (!count) return fail(count.error());
  return json{{"items", std::move(items)}, {"count", *count}, {"limit", *limit}, {"nextCursor", next_cursor}};
}

}  // namespace vexa::domain
