// history.list: the newest entries of a workspace's audit trail.
#include <algorithm>

#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// Rows come newest first, and id DESC breaks ties between entries that share a created_at value,
// so the order within a page is fixed. ?1 is the workspace and ?2 is the clamped limit.
constexpr const char* kHistoryPage =
    "SELECT id,operation,entity,record_id,summary,created_at FROM history WHERE workspace_id=?1 ORDER BY "
    "created_at DESC,id DESC LIMIT ?2";

// Anything but a non-negative JSON integer falls back to the default, never
// an error; the result is then forced into 1..100.
int64_t history_limit(const json& input) {
  // This default is used when "limit" is absent, negative, fractional or not a number. For
  // example, 500 becomes 100, 0 becomes 1, and -3 or "20" stays 50.
  uint64_t limit = 50;
  if (const json* v = member(input, "limit")) {
    if (v->is_number_unsigned()) limit = v->get<uint64_t>();
    else if (v->is_number_integer() && v->get<int64_t>() >= 0) limit = static_cast<uint64_t>(v->get<int64_t>());
  }
  return static_cast<int64_t>(std::clamp<uint64_t>(limit, 1, 100));
}

// The history writer accepts an optional entity and record id, so these columns may be null and
// are passed through as JSON null rather than as empty text.
json text_or_null(const Stmt& row, int col) { return row.is_null(col) ? json(nullptr) : json(row.text(col)); }

}  // namespace

Result history_list(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  int64_t limit = history_limit(input);
  auto stmt = db.prepare(kHistoryPage);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(*ws, limit);
  json items = json::array();
  auto read = stmt->each([&] {
    items.push_back(json{{"id", stmt->text(0)},
                         {"operation", stmt->text(1)},
                         {"entity", text_or_null(*stmt, 2)},
                         {"recordId", text_or_null(*stmt, 3)},
                         {"summary", stmt->text(4)},
                         {"createdAt", stmt->text(5)}});
  });
  if (!read) return fail(read.error());
  // The effective limit is echoed back, so a client that asked for 0 or 500 can see the 1 or 100
  // it actually got.
  return json{{"items", std::move(items)}, {"limit", limit}};
}

}  // namespace vexa::domain
