#include "memory/store.hpp"

#include <array>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace vexa::memory {

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS workspace_memory(workspace_id TEXT NOT NULL REFERENCES workspaces(id),id TEXT NOT "
    "NULL,revision INTEGER NOT NULL,entry_json TEXT NOT NULL,status TEXT NOT NULL,created_at TEXT NOT "
    "NULL,updated_at TEXT NOT NULL,PRIMARY KEY(workspace_id,id));"
    "CREATE TABLE IF NOT EXISTS memory_requests(workspace_id TEXT NOT NULL REFERENCES workspaces(id),request_id "
    "TEXT NOT NULL,request_json TEXT NOT NULL,request_hash TEXT NOT NULL,state TEXT NOT NULL,result_json "
    "TEXT,created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,PRIMARY KEY(workspace_id,request_id));";

// Indexes that only speed reads up: the same statements answer the same rows
// in the same order with or without them. The pending requests of a
// workspace, in the order they are listed, without walking every request it
// ever staged; the active entries newest first, without sorting them all.
constexpr const char* kPendingIndex = "idx_memory_requests_pending";
constexpr const char* kPendingIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_memory_requests_pending ON memory_requests(workspace_id,created_at,request_id) "
    "WHERE state='pending_user_approval'";
constexpr const char* kActiveIndex = "idx_workspace_memory_active";
constexpr const char* kActiveIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_workspace_memory_active ON workspace_memory(workspace_id,updated_at DESC,id) "
    "WHERE status='active'";
// The busy timeout domain::open gives every connection.
constexpr int kBusyMs = 5000;

template <std::size_t N>
bool one_of(const std::string& value, const std::array<const char*, N>& allowed) {
  for (const char* candidate : allowed)
    if (value == candidate) return true;
  return false;
}

constexpr std::array<const char*, 3> kActions = {"save", "forget", "supersede"};
constexpr std::array<const char*, 4> kKinds = {"preference", "decision", "relationship", "lesson"};
constexpr std::array<const char*, 2> kStates = {"confirmed", "inferred"};
constexpr std::array<const char*, 4> kProvenance = {"user", "record", "conversation", "observation"};

// The entry part of a save or supersede: kind, text, state, scope, source.
Status validate_entry(const json& request) {
  static const json kNone;
  const json* found = member(request, "entry");
  const json& entry = found ? *found : kNone;
  auto kind = need(entry, "kind", 30);
  if (!kind) return fail(kind.error());
  if (!one_of(*kind, kKinds)) return fail("Invalid memory kind");
  if (auto text = need(entry, "text", 2000); !text) return fail(text.error());
  auto state = need(entry, "state", 20);
  if (!state) return fail(state.error());
  if (!one_of(*state, kStates)) return fail("Explicit confirmed or inferred state required");
  auto scope = need(entry, "scope", 100);
  if (!scope) return fail(scope.error());
  if (*scope != "workspace") return fail("Only workspace scope is supported");
  const json* source_found = member(entry, "source");
  const json& source = source_found ? *source_found : kNone;
  auto provenance = need(source, "kind", 30);
  if (!provenance) return fail(provenance.error());
  if (!one_of(*provenance, kProvenance)) return fail("Invalid provenance kind");
  if (auto reference = need(source, "reference", 500); !reference) return fail(reference.error());
  return {};
}

}  // namespace

Status ensure(Db& db) {
  // Both asked of the schema the connection has read: running the batch on
  // every call costs as much again as reading one entry.
  if (!has_table(db, "workspace_memory") || !has_table(db, "memory_requests"))
    if (auto made = db.exec(kTables); !made) return made;
  return {};
}

void speed_indexes(Db& db) {
  // Made only when the write lock is free at once; failing to make one is no
  // failure of the call, which then reads without it and a later call makes it.
  (void)speed_index(db, kPendingIndex, kPendingIndexSql, kBusyMs);
  (void)speed_index(db, kActiveIndex, kActiveIndexSql, kBusyMs);
}

Text need(const json& value, std::string_view key, std::size_t maximum) {
  const json* found = member(value, key);
  if (found && found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    if (!is_blank(text) && scalar_count(text) <= maximum) return text;
  }
  return fail(std::string(key) + " is required (maximum " + std::to_string(maximum) + " characters)");
}

std::string fingerprint(const json& value) { return sha256_hex(json_text(value)); }

std::string citation(const std::string& workspace_id, const std::string& id, int64_t revision) {
  return "vexa-memory://" + workspace_id + "/" + id + "?revision=" + std::to_string(revision);
}

Text now(Db& db) {
  auto stmt = db.prepare("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no time stamp");
  return stmt->text(0);
}

Result get(Db& db, const std::string& workspace_id, const std::string& id) {
  auto stmt = db.prepare(
      "SELECT entry_json,revision,status,created_at,updated_at FROM workspace_memory WHERE workspace_id=?1 AND "
      "id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Memory not found in this workspace");
  if (stmt->text(2) != "active") return fail("Memory is forgotten or superseded; excluded from retrieval");
  auto view = parse_json(stmt->text(0));
  if (!view) return fail(view.error());
  // A stored document is always an object; anything else is treated as one
  // with no members rather than failing on a key assignment.
  if (!view->is_object()) *view = json::object();
  const int64_t revision = stmt->int64(1);
  (*view)["id"] = id;
  (*view)["workspaceId"] = workspace_id;
  (*view)["revision"] = revision;
  (*view)["status"] = "active";
  (*view)["createdAt"] = stmt->text(3);
  (*view)["updatedAt"] = stmt->text(4);
  (*view)["citation"] = citation(workspace_id, id, revision);
  return view;
}

Status validate(Db& db, const std::string& workspace_id, const json& request) {
  auto action = need(request, "action", 20);
  if (!action) return fail(action.error());
  if (!one_of(*action, kActions)) return fail("Unknown memory action");
  if (const json* id = member(request, "id")) {
    if (!id->is_string()) return fail("Invalid memory id");
    auto target = get(db, workspace_id, id->get<std::string>());
    if (!target) return fail(target.error());
    // Only a JSON integer names a revision: 2.0 is not 2.
    const json* expected = member(request, "expectedRevision");
    auto asked = expected && is_integer(*expected) ? as_unsigned(*expected) : std::nullopt;
    if (!asked || *asked != target->at("revision").get<uint64_t>())
      return fail("Memory changed; review a fresh revision");
  } else if (*action != "save" || member(request, "expectedRevision")) {
    return fail("Memory id and expectedRevision required");
  }
  if (*action == "forget") return {};
  return validate_entry(request);
}

}  // namespace vexa::memory
