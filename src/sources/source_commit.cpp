/*
 * Commits a reviewed preview into local records, reports a job's receipt, and cancels previews or
 * commits. imports_commit holds the data-directory lock for its whole run and stores the job after
 * every record, so progress survives an interruption. Cancellation crosses processes through a
 * marker file: imports_cancel writes it, the commit loop checks it before each record, and a later
 * lock holder turns a marked preview into a cancelled job. Any lock holder that finds a job still
 * "committing" knows that run was interrupted and hands the job to reconcile.
 */
#include "sources/source_commit.hpp"

#include <optional>
#include <utility>

#include "dispatch/dispatch.hpp"
#include "sources/source_checks.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_snapshot.hpp"

namespace vexa::source_jobs {

namespace {

constexpr const char* kCancelled = "Preview was cancelled. Read status and start a fresh preview.";

// The lock when it is free; nothing while another operation holds it.
std::expected<std::optional<Lock>, std::string> try_lock(const std::string& data_dir) {
  // Only the busy error becomes an empty optional. Any other failure, such as a lock file that
  // cannot be opened, stays an error.
  auto held = lock(data_dir);
  if (held) return std::optional<Lock>(std::move(*held));
  if (held.error() == kBusy) return std::optional<Lock>();
  return fail(held.error());
}

// What records.save gets of a source record: only what the preview showed.
// An id, sourceRecord, fieldsMode or expectedRecord from the companion could
// otherwise overwrite or convert local records nobody reviewed.
json save_input(const json& record, const std::string& workspace_id, const std::string& key) {
  // Only the four listed members are copied, and only when present; absent ones stay absent rather
  // than becoming null.
  json input = json::object();
  for (const char* name : {"entity", "title", "fields", "source"})
    if (const json* v = member(record, name)) input[name] = *v;
  input["workspaceId"] = workspace_id;
  input["idempotencyKey"] = key;
  return input;
}

// Fails when the key already started the commit of another preview of the
// workspace.
Status key_is_free(const std::string& data_dir, const std::string& workspace_id, const std::string& key) {
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  // Every job of the workspace is scanned, because save keeps commitInput in the body even after
  // records and snapshots are dropped.
  auto stmt = conn->prepare("SELECT body FROM source_jobs WHERE workspace_id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  bool taken = false;
  auto read = stmt->each([&]() -> Status {
    auto body = parse_body(stmt->text(0));
    // One unparsable body fails the whole check rather than being skipped.
    if (!body) return fail("Invalid source receipt");
    if (text_member(or_null(*body, "commitInput"), "idempotencyKey") == key) taken = true;
    return {};
  });
  if (!read) return read;
  if (taken) return fail("Idempotency key already belongs to another preview");
  return {};
}

// An invalid job id yields no marker path and counts as not marked.
bool marked(const std::string& data_dir, const std::string& job_id) {
  auto path = cancel_path(data_dir, job_id);
  return path && cancel_requested(*path);
}

}  // namespace

Result imports_commit(const std::string& data_dir, const std::string& workspace_id, const json& input,
                      const Invoker& invoke) {
  const json* confirmed = member(input, "confirmed");
  // Only the boolean true passes; the string "true" or the number 1 is refused.
  if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>())
    return fail("Explicit confirmation of the scoped local import is required");
  auto preview_id = need(input, "previewId");
  if (!preview_id) return fail(preview_id.error());
  auto key = need(input, "idempotencyKey");
  if (!key) return fail(key.error());
  auto expected = need(input, "expectedRevision");
  if (!expected) return fail(expected.error());

  // Held until we return: whoever finds a job "committing" while holding
  // the lock knows that run was interrupted.
  auto held = lock(data_dir);
  // A busy lock fails the commit outright instead of waiting.
  if (!held) return fail(held.error());
  auto job = load(data_dir, workspace_id, *preview_id);
  if (!job) return job;
  // The caller must name the revision it last read, so a preview changed since then is never
  // committed.
  if (text_member(*job, "revision") != *expected) return fail("Preview changed. Read and review the current preview.");

  // A job with commitInput has already started a commit. An identical request gets the stored
  // receipt, after an interrupted run is reconciled; any difference is refused.
  if (const json* first = member(*job, "commitInput")) {
    if (!json_equal(*first, input)) return fail("Import request conflicts with the original receipt");
    if (text_member(*job, "state") == "committing")
      if (auto ok = reconcile(data_dir, *job); !ok) return fail(ok.error());
    return or_null(*job, "receipt");
  }

  // This is reached only on a first commit, when the job has no commitInput yet, so its own row
  // never counts as taking the key.
  if (auto ok = key_is_free(data_dir, workspace_id, *key); !ok) return fail(ok.error());
  if (text_member(*job, "state") != "preview" || marked(data_dir, *preview_id)) return fail(kCancelled);
  // A missing or non-numeric expiresAt reads as 0 and so counts as expired.
  if (as_unsigned(or_null(*job, "expiresAt")).value_or(0) < now())
    return fail("Preview expired. Read a fresh preview before importing.");
  const json records = or_null(*job, "records");
  if (!records.is_array() || records.empty()) return fail("Preview contains no selected records");
  if (auto ok = verified(invoke, or_null(*job, "scope")); !ok) return ok;
  const json snapshots = or_null(*job, "snapshots");
  // Each record's current local view must equal its preview snapshot. A missing snapshot compares
  // as null.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto now_view = snapshot(data_dir, workspace_id, records[i]);
    if (!now_view) return now_view;
    json then = snapshots.is_array() && i < snapshots.size() ? snapshots[i] : json(nullptr);
    if (!json_equal(*now_view, then))
      return fail("Local source records changed since preview. Review a fresh preview.");
  }

  (*job)["state"] = "committing";
  (*job)["commitInput"] = input;
  (*job)["receipt"] = empty_receipt(*job, "committing");
  // The job is stored as committing, with its commitInput, before the first records.save. An
  // interruption after this point leaves a job that the next lock holder reconciles.
  if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());

  // This is a reference into the job, so counts written through it are stored by each save in the
  // loop.
  json& receipt = (*job)["receipt"];
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A cancellation from another process reaches us only through the
    // marker; the record being saved when it appears is still saved.
    if (marked(data_dir, *preview_id)) {
      receipt["state"] = "cancelled";
      break;
    }
    const json& record = records[i];
    // Each record's key comes from the preview id and its index, so a rerun reuses the same key
    // for the same record.
    auto saved = domain::dispatch(data_dir, "records.save", save_input(record, workspace_id, save_key(*preview_id, i)));
    if (saved) {
      count_saved(receipt, *saved, record);
    } else {
      // A failed save is counted and reported by index with a fixed message, and the loop moves on
      // to the next record.
      count_one(receipt, "failedCount");
      receipt["failures"].push_back(json{{"index", i}, {"message", kSaveFailed}});
    }
    (*job)["completedRows"] = i + 1;
    // Progress is stored after every record, so a crash loses only the record in progress.
    if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());
  }

  // A run that was not cancelled ends complete, or partial when any save failed. For example, 3
  // records with 1 failure give partial.
  if (receipt["state"] == "committing")
    receipt["state"] = as_unsigned(receipt["failedCount"]).value_or(0) > 0 ? "partial" : "complete";
  // Only a complete receipt keeps nextCursor, so a follow-up page is offered only after a full
  // import.
  if (receipt["state"] != "complete") receipt["nextCursor"] = nullptr;
  receipt["finishedAt"] = now();
  (*job)["state"] = receipt["state"];
  json answer = receipt;
  if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());
  return answer;
}

Result imports_status(const std::string& data_dir, const std::string& workspace_id, const json& input) {
  auto job_id = need(input, "jobId");
  if (!job_id) return fail(job_id.error());
  auto job = load(data_dir, workspace_id, *job_id);
  if (!job) return job;

  // A cancellation asked for while another operation held the lock.
  if (text_member(*job, "state") == "preview" && marked(data_dir, *job_id)) {
    // This does not wait. If the lock is busy, the job is shown as it stands, and a later status
    // call finishes the cancellation.
    auto held = try_lock(data_dir);
    if (!held) return fail(held.error());
    if (*held) {
      // The job is reloaded under the lock, because the previous holder may have changed it before
      // releasing.
      job = load(data_dir, workspace_id, *job_id);
      if (!job) return job;
      if (text_member(*job, "state") == "preview") {
        (*job)["state"] = "cancelled";
        (*job)["receipt"] = empty_receipt(*job, "cancelled");
        if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());
      }
    }
  }

  // A commit found "committing" by a lock holder was interrupted.
  if (text_member(*job, "state") == "committing") {
    auto held = try_lock(data_dir);
    if (!held) return fail(held.error());
    if (*held) {
      // The job is reloaded under the lock. A job still committing here cannot be running, because
      // a running commit would hold the lock.
      job = load(data_dir, workspace_id, *job_id);
      if (!job) return job;
      if (text_member(*job, "state") == "committing")
        if (auto ok = reconcile(data_dir, *job); !ok) return fail(ok.error());
    }
  }

  json receipt = or_null(*job, "receipt");
  // Before any receipt exists, the job itself is shown, minus its snapshots and commitInput.
  return receipt.is_null() ? public_view(*job) : receipt;
}

Result imports_cancel(const std::string& data_dir, const std::string& workspace_id, const json& input) {
  auto preview_id = need(input, "previewId");
  if (!preview_id) return fail(preview_id.error());
  auto job = load(data_dir, workspace_id, *preview_id);
  if (!job) return job;
  json receipt = or_null(*job, "receipt");
  // A finished job's receipt is final and is returned as is. Only a preview without a receipt, or
  // a committing job, goes on to be cancelled.
  if (!receipt.is_null() && text_member(*job, "state") != "committing") return receipt;

  auto marker = cancel_path(data_dir, *preview_id);
  if (!marker) return fail(marker.error());
  // The marker is written before trying the lock, so a commit running in another process sees it
  // before its next record.
  if (auto ok = mark_cancelled(*marker); !ok) return fail(ok.error());

  auto held = try_lock(data_dir);
  if (!held) return fail(held.error());
  // When the lock is busy, the answer is "cancelling". The lock holder, or a later status call,
  // completes the cancellation.
  if (!*held) return json{{"jobId", *preview_id}, {"previewId", *preview_id}, {"state", "cancelling"}};

  job = load(data_dir, workspace_id, *preview_id);
  if (!job) return job;
  if (text_member(*job, "state") == "committing") {
    // A committing job found while holding the lock is an interrupted run. It is reconciled first,
    // then marked cancelled, keeping the counts in its receipt.
    if (auto ok = reconcile(data_dir, *job); !ok) return fail(ok.error());
    (*job)["state"] = "cancelled";
    (*job)["receipt"]["state"] = "cancelled";
    if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());
  } else if (or_null(*job, "receipt").is_null()) {
    (*job)["state"] = "cancelled";
    (*job)["receipt"] = empty_receipt(*job, "cancelled");
    // A plain preview gets an empty cancelled receipt. A job that finished while this call waited
    // keeps its own receipt.
    if (auto ok = save(data_dir, *job); !ok) return fail(ok.error());
  }
  return or_null(*job, "receipt");
}

}  // namespace vexa::source_jobs
