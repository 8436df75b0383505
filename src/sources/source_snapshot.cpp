/*
 * Supplies the local side of import jobs: the current local copy a source record would update, the
 * receipt counters, and recovery of an interrupted import. save_key fixes the idempotency key each
 * record's save uses. That key lets reconcile find, record by record, which saves finished,
 * without repeating any of them.
 */
#include "sources/source_snapshot.hpp"

#include <string>

#include "dispatch/dispatch.hpp"
#include "sources/source_checks.hpp"
#include "sources/source_job_store.hpp"
#include "store/domain.hpp"

namespace vexa::source_jobs {

// Example: preview p1 at index 2 gives source-job-p1-2. The index is the record's position in the
// job's records array.
std::string save_key(const std::string& preview_id, std::size_t index) {
  return "source-job-" + preview_id + "-" + std::to_string(index);
}

Result snapshot(const std::string& data_dir, const std::string& workspace_id, const json& record) {
  auto entity = text_member(record, "entity");
  // Only these two entity names can reach the table name spliced into the query text below.
  if (!entity || (*entity != "interactions" && *entity != "schedule")) return fail("Invalid source entity");
  // The key records.save writes: a preview must find exactly the record a
  // save would update, whatever type the provider gave the collection id.
  const json* source = member(record, "source");
  std::string key = domain::source_key(source ? *source : json(nullptr));
  std::optional<std::string> id;
  {
    auto conn = domain::open(data_dir);
    if (!conn) return fail(conn.error());
    auto stmt = conn->prepare("SELECT id FROM " + *entity + " WHERE workspace_id=?1 AND source_key=?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(workspace_id, key);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) id = stmt->text(0);
  }
  // No local row means the record would be new, reported as null.
  if (!id) return json(nullptr);
  return domain::dispatch(data_dir, "records.get",
                          json{{"workspaceId", workspace_id}, {"entity", *entity}, {"id", *id}, {"detail", "full"}});
}

void count_one(json& receipt, const char* counter) {
  // A missing or non-numeric counter starts from 0.
  receipt[counter] = as_unsigned(receipt[counter]).value_or(0) + 1;
}

void count_saved(json& receipt, const json& saved, const json& record) {
  count_one(receipt, text_member(saved, "importDisposition") == "existing" ? "existingCount" : "createdCount");
  receipt["records"].push_back(
      json{{"id", or_null(saved, "id")}, {"entity", or_null(record, "entity")}, {"title", or_null(saved, "title")}});
}

json empty_receipt(const json& job, const std::string& state) {
  json preview_id = or_null(job, "previewId");
  // Partial and cancelled receipts carry no next cursor. retryCursor keeps the cursor the preview
  // started from, so a fresh preview can begin at the same point.
  bool settled = state == "partial" || state == "cancelled";
  return json{{"jobId", preview_id},
              {"previewId", preview_id},
              {"state", state},
              {"scope", or_null(job, "scope")},
              {"createdCount", 0},
              {"existingCount", 0},
              {"failedCount", 0},
              {"records", json::array()},
              {"failures", json::array()},
              {"nextCursor", settled ? json(nullptr) : or_null(job, "nextCursor")},
              {"coverage", or_null(job, "coverage")},
              {"fetchedAt", or_null(job, "fetchedAt")},
              {"retryCursor", or_null(job, "startCursor")}};
}

Status reconcile(const std::string& data_dir, json& job) {
  auto workspace_id = need(or_null(job, "scope"), "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  json receipt = empty_receipt(job, "partial");
  auto conn = domain::open(data_dir);
  if (!conn) return fail(conn.error());
  const json* records = member(job, "records");
  if (!records || !records->is_array()) return fail("Invalid stored preview");
  auto preview_id = text_member(job, "previewId").value_or("");
  auto stmt = conn->prepare(
      "SELECT result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation='records.save' AND "
      "idempotency_key=?2");
  if (!stmt) return fail(stmt.error());
  // Each record's save is looked up by its own key, and a record without a receipt counts as
  // failed. Example: three records with receipts for indexes 0 and 2 give failedCount 1 and two
  // saved entries.
  for (std::size_t i = 0; i < records->size(); ++i) {
    // Reset before rebinding, so the one prepared statement runs again for the next index.
    stmt->reset();
    stmt->bind_all(*workspace_id, save_key(preview_id, i));
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) {
      count_one(receipt, "failedCount");
      continue;
    }
    auto saved = parse_stored(stmt->text(0));
    if (!saved) return fail("Invalid domain import receipt");
    count_saved(receipt, *saved, (*records)[i]);
  }
  receipt["nextCursor"] = nullptr;
  receipt["recoveredAfterInterruption"] = true;
  receipt["guidance"] = kRecoveryGuidance;
  // Settle a copy: when the save fails, the caller still holds (and the
  // table still stores) the interrupted job.
  json settled = job;
  settled["state"] = "partial";
  settled["receipt"] = std::move(receipt);
  if (auto ok = save(data_dir, settled); !ok) return ok;
  job = std::move(settled);
  return {};
}

}  // namespace vexa::source_jobs
