// Organisation of an entry's six text fields under its revision, so a
// change made from a stale view is refused. music.organize keeps a receipt
// that makes retries safe; music.edit replaces all six without one.
#include <algorithm>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "music/music.hpp"

namespace vexa::music {

namespace {

// Receipts are keyed by workspace, the fixed operation name and the request id; organize and
// organize_status read them with the same statement.
constexpr const char* kReceiptRead =
    "SELECT request_json,result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation='music.organize' "
    "AND idempotency_key=?2";
// The limit applies after trimming, so a value with padding around 1,000 bytes of text still
// passes.
constexpr std::size_t kMaxFieldBytes = 1000;

bool is_field(std::string_view name) { return std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields); }

}  // namespace

// id and expectedRevision are checked before the immediate transaction begins. The receipt lookup,
// the revision check, the update and the receipt insert then all run inside that one transaction.
Result organize(Db& db, const std::string& workspace_id, const json& arguments, bool edit) {
  auto id = need(arguments, "id");
  if (!id) return fail(id.error());
  auto expected = need(arguments, "expectedRevision");
  if (!expected) return fail(expected.error());
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());

  std::string request_id, request_text;
  if (!edit) {
    auto rid = need(arguments, "requestId");
    if (!rid) return fail(rid.error());
    if (!parse_uuid(*rid)) return fail("requestId must be a UUID.");
    // The key is the text as written: two spellings of one UUID are two requests.
    request_id = std::move(*rid);
    // The whole argument object, including workspaceId and expectedRevision, is stored as the
    // request text; a retry that differs in any argument is refused rather than replayed.
    request_text = json_text(arguments);
    auto stmt = db.prepare(kReceiptRead);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    if (*row) {
      if (stmt->text(0) != request_text) return fail("Organization request ID is bound to different input.");
      // A replay returns the stored result as it stands, without checking the entry's current
      // revision.
      return parse_json(stmt->text(1));
    }
  }

  auto entry = get(db, workspace_id, *id);
  if (!entry) return fail(entry.error());
  // Metadata that is not an object is treated as empty, so its revision is that of six empty
  // strings.
  json metadata = entry->metadata.is_object() ? std::move(entry->metadata) : json::object();
  // The stored revision is recomputed from the current fields. For example, an entry holding only
  // title "A" has the digest of ["A","","","","",""], and any other expectedRevision is refused.
  if (*expected != organization_revision(metadata))
    return fail(
        "This music entry changed elsewhere. Your edits have not been saved. Copy any changes you want to keep, "
        "cancel this editor, then reopen the entry to review its latest organization.");

  json changes = json::object();
  if (edit) {
    for (auto field : kFields) {
      const json* v = member(arguments, field);
      // In edit mode an absent field becomes null, which the text check below refuses, so
      // music.edit must supply all six fields as text.
      changes[std::string(field)] = v ? *v : json(nullptr);
    }
  } else {
    const json* fields = member(arguments, "fields");
    if (!fields || !fields->is_object() || fields->empty()) return fail("Supply at least one organization field.");
    changes = *fields;
  }
  // Member names in ascending byte order: the first fault wins.
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!is_field(it.key())) return fail("Unknown music organization field: " + it.key());
    if (!it->is_string()) return fail("Music organization values must be text.");
    // Values are stored trimmed, so a title of "  " trims to empty and is refused.
    std::string value = trim(it->get_ref<const std::string&>());
    if (value.size() > kMaxFieldBytes || (it.key() == "title" && value.empty()))
      return fail("Use a nonempty title and text of at most 1,000 bytes per field.");
    metadata[it.key()] = std::move(value);
  }

  {
    // Written even when nothing changed, so the entry comes first in lists.
    auto stmt = db.prepare("UPDATE music_items SET metadata=?3,updated_at=CURRENT_TIMESTAMP WHERE workspace_id=?1 AND id=?2");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(workspace_id, *id, json_text(metadata)).run(); !ok) return fail(ok.error());
  }
  // The revision is recomputed from the saved fields so that the caller can pass it as
  // expectedRevision next time.
  json item = metadata;
  item["id"] = *id;
  item["organizationRevision"] = organization_revision(metadata);
  item["previewable"] = previewable(entry->path);
  item["availability"] = availability(entry->path, entry->fingerprint);
  json result = {{"id", *id}, {"item", std::move(item)}, {"originalsUnchanged", true}, {"saved", true}, {"uploaded", false}};
  // The receipt is written before the commit, so the update and its receipt persist together or
  // not at all.
  if (!edit) {
    auto stmt = db.prepare(
        "INSERT INTO mutation_receipts(workspace_id,operation,idempotency_key,request_json,result_json) "
        "VALUES(?1,'music.organize',?2,?3,?4)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(workspace_id, request_id, request_text, json_text(result)).run(); !ok)
      return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return result;
}

Result organize_status(const std::string& data_dir, const json& arguments) {
  auto status = open_status(data_dir, arguments);
  if (!status) return fail(status.error());
  Db& db = status->db;
  const std::string& workspace_id = status->workspace_id;
  const std::string& request_id = status->request_id;
  auto stmt = db.prepare(kReceiptRead);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(workspace_id, request_id).step();
  if (!row) return fail(row.error());
  json answer = {{"state", "unknown"}, {"workspaceId", workspace_id}, {"requestId", request_id}};
  // No receipt means "unknown": the request may never have arrived, may still be running, or may
  // have failed before its commit.
  if (!*row) return answer;
  auto input = parse_json(stmt->text(0));
  if (!input) return fail(input.error());
  auto receipt = parse_json(stmt->text(1));
  if (!receipt) return fail(receipt.error());
  answer["state"] = "completed";
  answer["input"] = std::move(*input);
  answer["receipt"] = std::move(*receipt);
  return answer;
}

}  // namespace vexa::music
