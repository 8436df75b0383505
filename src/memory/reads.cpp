#include "memory/reads.hpp"

#include <array>
#include <vector>

#include "core/json_scan.hpp"
#include "core/text.hpp"
#include "memory/store.hpp"

namespace vexa::memory {

namespace {

constexpr uint64_t kMaxOffset = 10000;

// The `text` member of a stored entry document as search reads it: a missing
// or non-string member is the empty text. Only `text` is read, without
// building the document, where the quick scan can vouch for it; the full
// parse decides everything else, and its error ends the search.
std::expected<std::string, std::string> entry_text(std::string_view document) {
  static constexpr std::array<std::string_view, 1> kKeys = {"text"};
  std::array<ScannedValue, 1> found;
  if (scan_json(document, kKeys, found)) return found[0].is_string() ? std::move(found[0].text) : std::string();
  auto entry = parse_json(document);
  if (!entry) return fail(entry.error());
  return text_member(*entry, "text").value_or("");
}

// A JSON non-negative integer member, else nothing (negative, fractional,
// text and null all count as absent).
std::optional<uint64_t> count_member(const json& input, std::string_view key) {
  const json* found = member(input, key);
  if (!found || !is_integer(*found)) return std::nullopt;
  return as_unsigned(*found);
}

// A text column of the current row, read in place: search looks at every
// document once and keeps none of them.
std::string_view column_view(const Stmt& stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt.get(), col);
  return text ? std::string_view(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt.get(), col))
              : std::string_view();
}

}  // namespace

Result read_entry(Db& db, const std::string& workspace_id, const json& input) {
  auto id = need(input, "id", 100);
  if (!id) return fail(id.error());
  return get(db, workspace_id, *id);
}

Result list(Db& db, const std::string& workspace_id, const json& input, bool search) {
  std::string query;
  if (search) {
    auto asked = need(input, "query", 200);
    if (!asked) return fail(asked.error());
    query = lower_case(trim(*asked));
  }
  // The default page is also the largest one.
  const uint64_t largest = search ? 5 : 50;
  const uint64_t limit = count_member(input, "limit").value_or(largest);
  if (limit == 0 || limit > largest) return fail("Invalid memory limit");
  const uint64_t offset = count_member(input, "offset").value_or(0);
  if (offset > kMaxOffset) return fail("Invalid memory offset");

  // The ids and the entries behind them are read in one snapshot, so a review
  // committed by another process in between cannot fail the whole page.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  auto stmt = db.prepare(
      "SELECT id,entry_json FROM workspace_memory WHERE workspace_id=?1 AND status='active' ORDER BY updated_at "
      "DESC,id");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  std::vector<std::string> ids;
  uint64_t skipped = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (!query.empty()) {
      auto text = entry_text(column_view(*stmt, 1));
      if (!text) return fail(text.error());
      if (lower_case(*text).find(query) == std::string::npos) continue;
    }
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    ids.push_back(stmt->text(0));
    if (ids.size() > limit) break;
  }
  json items = json::array();
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i) {
    auto view = get(db, workspace_id, ids[i]);
    if (!view) return fail(view.error());
    items.push_back(std::move(*view));
  }
  json next = ids.size() > limit ? json(offset + limit) : json(nullptr);
  return json{{"items", std::move(items)}, {"nextOffset", std::move(next)}, {"policy", kPolicy}};
}

Result pending(Db& db, const std::string& workspace_id) {
  auto stmt = db.prepare(
      "SELECT request_id,request_json,created_at FROM memory_requests WHERE workspace_id=?1 AND "
      "state='pending_user_approval' ORDER BY created_at,request_id LIMIT 50");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  json items = json::array();
  auto walked = stmt->each([&] {
    // A damaged document must not hide the whole queue from the user: the
    // request is still listed, so it can be seen and rejected.
    auto request = parse_json(stmt->text(1));
    items.push_back(json{{"createdAt", stmt->text(2)},
                         {"request", request ? std::move(*request) : json(nullptr)},
                         {"requestId", stmt->text(0)}});
  });
  if (!walked) return fail(walked.error());
  return json{{"items", std::move(items)}, {"policy", kPolicy}};
}

Result receipt(Db& db, const std::string& workspace_id, const json& input) {
  auto request_id = need(input, "requestId", 100);
  if (!request_id) return fail(request_id.error());
  auto stmt = db.prepare("SELECT state,result_json FROM memory_requests WHERE workspace_id=?1 AND request_id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, *request_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return json{{"receipt", nullptr}, {"requestId", *request_id}, {"state", "not_found"}};
  json stored = nullptr;
  if (auto text = stmt->text_or_null(1))
    if (auto parsed = parse_json(*text)) stored = std::move(*parsed);
  return json{{"receipt", std::move(stored)}, {"requestId", *request_id}, {"state", stmt->text(0)}};
}

}  // namespace vexa::memory
