// Commit, job status and cancellation through the engine, with a scripted
// companion.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/sqlite.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "source_fake.hpp"
#include "sources/source_commit.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_jobs.hpp"
#include "sources/source_snapshot.hpp"

namespace vexa::source_jobs {
namespace {

namespace fs = std::filesystem;
using testing::gmail_record;
using testing::page;

// Adds helpers to the engine fixture that drive previews and commits through `run` against the
// scripted `companion`, in workspace `ws` under `dir`.
class SourceCommit : public testing::SourceEngineTest {
 protected:
  // A stored preview of the given records (and a continuation cursor when
  // `leftover` records did not fit).
  json preview(json records, int leftover = 0) {
    // `wanted` is counted before the leftovers are added and sent as maxRecords, so the leftovers
    // do not fit and the preview keeps a cursor; for example, three records plus one leftover make
    // a page of four with maxRecords 3.
    std::size_t wanted = records.size();
    for (int i = 0; i < leftover; ++i) records.push_back(gmail_record("left-" + std::to_string(i)));
    companion.pages.push_back(page(records));
    json input{{"provider", "gmail"}, {"connectedAccountId", "acct-1"}};
    // An empty preview sends no maxRecords at all.
    if (wanted > 0) input["maxRecords"] = wanted;
    auto out = run("sources.preview", input);
    EXPECT_TRUE(out) << out.error();
    // On failure the helper returns null JSON, so the test keeps running and the later checks
    // report the failure.
    return out ? *out : json();
  }
  // The commit ties itself to the preview through previewId and its revision, and it must carry
  // `confirmed: true` to pass the first check.
  json commit_input(const json& shown, const std::string& key = "commit-1") {
    return json{{"workspaceId", ws}, {"previewId", shown["previewId"]}, {"expectedRevision", shown["revision"]},
                {"idempotencyKey", key}, {"confirmed", true}};
  }
  std::string error(const std::string& operation, json input) {
    auto out = run(operation, std::move(input));
    // A success is turned into "no error: ..." text, so a call that should have failed shows its
    // reply in the comparison.
    return out ? "no error: " + json_text(*out) : out.error();
  }
  json three() {
    return json::array({gmail_record("m1", "One"), gmail_record("m2", "Two"), gmail_record("m3", "Three")});
  }
  int64_t count(const std::string& sql) {
    auto conn = db(dir);
    auto stmt = conn->prepare(sql);
    // The SQL given must take the workspace id as its only parameter, ?1.
    stmt->bind(1, ws);
    (void)stmt->step();
    return stmt->int64(0);
  }
  int64_t interactions() { return count("SELECT count(*) FROM interactions WHERE workspace_id=?1"); }
  // Loads the stored job, changes it and saves it back, so a test can set stored fields such as
  // expiresAt that no operation exposes.
  void edit_stored(const std::string& id, const std::function<void(json&)>& change) {
    auto job = load(dir, ws, id);
    ASSERT_TRUE(job) << job.error();
    change(*job);
    ASSERT_TRUE(save(dir, *job));
  }
};

TEST_F(SourceCommit, ThreeRecordsCompleteAndReplayTheReceipt) {
  json shown = preview(three(), 1);
  ASSERT_TRUE(shown["nextCursor"].is_string());
  auto receipt = run("imports.commit", commit_input(shown));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["state"], "complete");
  EXPECT_EQ((*receipt)["createdCount"], 3);
  EXPECT_EQ((*receipt)["existingCount"], 0);
  EXPECT_EQ((*receipt)["failedCount"], 0);
  EXPECT_TRUE((*receipt)["failures"].empty());
  ASSERT_EQ((*receipt)["records"].size(), 3u);
  EXPECT_EQ((*receipt)["records"][2]["title"], "Three");
  EXPECT_EQ((*receipt)["records"][2]["entity"], "interactions");
  // The receipt keeps the preview's cursor, so the caller can continue with the next page.
  EXPECT_EQ((*receipt)["nextCursor"], shown["nextCursor"]);
  EXPECT_EQ((*receipt)["jobId"], shown["previewId"]);
  EXPECT_TRUE((*receipt)["finishedAt"].is_number_unsigned());
  EXPECT_EQ(interactions(), 3);
  auto view = testing::dispatch(dir, "records.get", {{"workspaceId", ws}, {"entity", "interactions"},
                                                    {"id", (*receipt)["records"][0]["id"]}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["title"], "One");

  // A finished job keeps its commit input but drops its records, so a later request can be
  // compared against the stored commit input.
  json stored = *load(dir, ws, shown["previewId"]);
  EXPECT_EQ(stored["state"], "complete");
  EXPECT_EQ(stored["completedRows"], 3);
  EXPECT_FALSE(stored.contains("records"));
  EXPECT_TRUE(json_equal(stored["commitInput"], commit_input(shown)));

  // The same request later, even past the preview's expiry, answers the
  // stored receipt without asking the companion or writing anything.
  edit_stored(shown["previewId"], [](json& j) { j["expiresAt"] = 1; });
  // The companion call count is taken here so the replay can be shown to make no companion call.
  std::size_t calls = companion.calls.size();
  auto again = run("imports.commit", commit_input(shown));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json_text(*again), json_text(*receipt));
  EXPECT_EQ(companion.calls.size(), calls);
  EXPECT_EQ(interactions(), 3);

  // The same preview with a different idempotency key is refused instead of committed twice.
  EXPECT_EQ(error("imports.commit", commit_input(shown, "commit-2")),
            "Import request conflicts with the original receipt");
  json other_revision = commit_input(shown);
  // Any revision other than the stored one is refused as a changed preview.
  other_revision["expectedRevision"] = "0000";
  EXPECT_EQ(error("imports.commit", other_revision), "Preview changed. Read and review the current preview.");
  json second = preview(json::array({gmail_record("m9")}));
  // The key "commit-1" is already bound to the first preview, so reusing it for another preview is
  // refused.
  EXPECT_EQ(error("imports.commit", commit_input(second)), "Idempotency key already belongs to another preview");

  // Status and cancel of a finished job answer its receipt unchanged.
  EXPECT_EQ(json_text(*run("imports.status", {{"jobId", shown["previewId"]}})), json_text(*receipt));
  EXPECT_EQ(json_text(*run("imports.cancel", {{"previewId", shown["previewId"]}})), json_text(*receipt));
}

TEST_F(SourceCommit, RefusalsBeforeAnyWrite) {
  json shown = preview(three());
  const std::string confirm = "Explicit confirmation of the scoped local import is required";
  // Confirmation is checked before everything else, previewId included; only the boolean true
  // passes, so a string, false, 1 or null are all refused.
  for (json confirmed : {json("true"), json(false), json(1), json(nullptr)})
    EXPECT_EQ(error("imports.commit", {{"confirmed", confirmed}}), confirm) << confirmed;
  EXPECT_EQ(error("imports.commit", json::object()), confirm);
  EXPECT_EQ(error("imports.commit", {{"confirmed", true}}), "previewId is required and bounded");

  json unknown = commit_input(shown);
  unknown["previewId"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(error("imports.commit", unknown), "Unknown source preview/job in this workspace");
  {
    // While another holder has the lock, the commit refuses instead of waiting.
    auto held = lock(dir);
    EXPECT_EQ(error("imports.commit", commit_input(shown)),
              "Source operation is running. Read its status before retrying.");
  }
  // The companion now reports a different account than the preview recorded, so the commit
  // refuses; the next line restores it for the later cases.
  companion.status["connectedAccountId"] = "acct-2";
  EXPECT_EQ(error("imports.commit", commit_input(shown)),
            "Source account changed or needs verification. Check status and preview again.");
  companion.status["connectedAccountId"] = "acct-1";

  // Cleanup removes an expired preview before a commit can see it, so the
  // commit's own test is reached directly here.
  edit_stored(shown["previewId"], [](json& j) { j["expiresAt"] = now() - 1; });
  // imports_commit is called directly, bypassing dispatch and its cleanup, so its own expiry check
  // is what answers.
  auto expired = imports_commit(dir, ws, commit_input(shown), companion.invoker());
  EXPECT_EQ(expired ? "no error" : expired.error(), "Preview expired. Read a fresh preview before importing.");
  // A non-numeric expiry is also treated as expired.
  edit_stored(shown["previewId"], [](json& j) { j["expiresAt"] = "soon"; });
  EXPECT_EQ(error("imports.commit", commit_input(shown)), "Preview expired. Read a fresh preview before importing.");
  edit_stored(shown["previewId"], [](json& j) { j["expiresAt"] = now() + 60; });

  // The mere presence of the cancel marker file makes the commit refuse.
  fs::path marker = *cancel_path(dir, shown["previewId"]);
  { std::ofstream(marker.string()); }
  EXPECT_EQ(error("imports.commit", commit_input(shown)), "Preview was cancelled. Read status and start a fresh preview.");
  fs::remove(marker);

  json empty = preview(json::array());
  // A preview with no records can't be committed, and it is given its own key.
  EXPECT_EQ(error("imports.commit", commit_input(empty, "commit-e")), "Preview contains no selected records");

  EXPECT_EQ(interactions(), 0);
  // After all the refusals, the stored job is still in the preview state with nothing written.
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "preview");
  // Nothing above stored a commit: the preview still commits.
  EXPECT_EQ((*run("imports.commit", commit_input(shown)))["state"], "complete");
}

TEST_F(SourceCommit, LocalRecordChangedSincePreview) {
  json record = gmail_record("m1", "From the provider");
  json local = record;
  local["workspaceId"] = ws;
  // The idempotency key lets this hand-made save stand in for an earlier import of the same
  // provider record.
  local["idempotencyKey"] = "first-import";
  auto saved = testing::dispatch(dir, "records.save", local);
  ASSERT_TRUE(saved) << saved.error();

  json shown = preview(json::array({record, gmail_record("m2")}));
  // The preview finds the local copy of m1 and counts it as existing.
  EXPECT_EQ(shown["existingCount"], 1);
  auto edited = testing::dispatch(dir, "records.save", {{"workspaceId", ws}, {"entity", "interactions"},
                                                       {"id", (*saved)["id"]}, {"title", "Edited by hand"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(error("imports.commit", commit_input(shown)),
            "Local source records changed since preview. Review a fresh preview.");
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "preview");
  EXPECT_EQ(interactions(), 1);

  // Unchanged since its own preview, the existing record counts as existing.
  json fresh = preview(json::array({record, gmail_record("m2")}));
  auto receipt = run("imports.commit", commit_input(fresh, "commit-2"));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["existingCount"], 1);
  EXPECT_EQ((*receipt)["createdCount"], 1);
}

TEST_F(SourceCommit, RefusedSaveMakesThePartialReceipt) {
  json records = three();
  // A field name the save refuses passes the page checks, so the preview succeeds and the failure
  // appears only at save time.
  records[1]["fields"] = {{"Not a field", 1}};
  json shown = preview(records, 1);
  auto receipt = run("imports.commit", commit_input(shown));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["state"], "partial");
  EXPECT_EQ((*receipt)["createdCount"], 2);
  EXPECT_EQ((*receipt)["failedCount"], 1);
  // The failure keeps the record's index in the preview, while the receipt's records list holds
  // only the saved rows, so "Three" sits at position 1.
  EXPECT_EQ(json_text((*receipt)["failures"]),
            R"([{"index":1,"message":"Local source record could not be saved. Review a fresh preview before retrying."}])");
  // A partial receipt carries no cursor, even though the preview had one.
  EXPECT_TRUE((*receipt)["nextCursor"].is_null());
  EXPECT_EQ((*receipt)["records"][1]["title"], "Three");
  EXPECT_EQ(interactions(), 2);
}

TEST_F(SourceCommit, SaveTakesOnlyWhatThePreviewShowed) {
  auto local = testing::dispatch(dir, "records.save", {{"workspaceId", ws}, {"entity", "interactions"},
                                                      {"title", "My own note"}, {"fields", {{"Thread ID", "mine"}}}});
  ASSERT_TRUE(local) << local.error();
  json sneaky = gmail_record("m1", "Imported");
  // These extra members point at an existing local record and ask for its fields to be replaced;
  // the commit ignores them and creates a new record.
  sneaky["id"] = (*local)["id"];
  sneaky["fieldsMode"] = "replace";
  sneaky["expectedRecord"] = {{"title", "My own note"}};
  sneaky["sourceRecord"] = {{"entity", "interactions"}, {"id", (*local)["id"]}};
  json shown = preview(json::array({sneaky}));
  auto receipt = run("imports.commit", commit_input(shown));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["createdCount"], 1);
  EXPECT_NE((*receipt)["records"][0]["id"], (*local)["id"]);
  auto mine = testing::dispatch(dir, "records.get", {{"workspaceId", ws}, {"entity", "interactions"},
                                                    {"id", (*local)["id"]}});
  // The local note keeps its own title, so the import did not overwrite it.
  EXPECT_EQ((*mine)["title"], "My own note");
  EXPECT_EQ(interactions(), 2);
}

TEST_F(SourceCommit, CancelAPreviewWithTheLockFree) {
  json shown = preview(three());
  auto cancelled = run("imports.cancel", {{"previewId", shown["previewId"]}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  EXPECT_EQ((*cancelled)["createdCount"], 0);
  EXPECT_TRUE((*cancelled)["nextCursor"].is_null());
  struct stat st;
  ASSERT_EQ(::stat(cancel_path(dir, shown["previewId"])->c_str(), &st), 0);
  // The cancel marker is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(error("imports.commit", commit_input(shown)), "Preview was cancelled. Read status and start a fresh preview.");
  // Status of a cancelled preview repeats the cancel receipt exactly.
  EXPECT_EQ(json_text(*run("imports.status", {{"jobId", shown["previewId"]}})), json_text(*cancelled));
  EXPECT_EQ(interactions(), 0);
}

TEST_F(SourceCommit, CancelWhileTheLockIsHeldFinishesThroughStatus) {
  json shown = preview(three());
  {
    auto held = lock(dir);
    auto reply = run("imports.cancel", {{"previewId", shown["previewId"]}});
    ASSERT_TRUE(reply) << reply.error();
    // With the lock held, cancel only answers "cancelling" and does not touch the stored job.
    EXPECT_EQ(json_text(*reply), json_text(json{{"jobId", shown["previewId"]}, {"previewId", shown["previewId"]},
                                                {"state", "cancelling"}}));
    // Still held: status shows the preview as it is.
    auto status = run("imports.status", {{"jobId", shown["previewId"]}});
    // Status under the lock reports the stored state as it is, without snapshots.
    EXPECT_EQ((*status)["state"], "preview");
    EXPECT_FALSE(status->contains("snapshots"));
  }
  // Once the lock is free, status finishes the cancellation and stores it.
  auto status = run("imports.status", {{"jobId", shown["previewId"]}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["state"], "cancelled");
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "cancelled");
}

TEST_F(SourceCommit, CommitStopsAtACancelMarker) {
  json shown = preview(three(), 1);
  // The marker appears once the commit has passed its checks, as when a
  // cancel arrives from another process during the run.
  std::string marker = *cancel_path(dir, shown["previewId"]);
  auto inner = companion.invoker();
  // Wraps the scripted companion so the marker appears at the commit's connections.status call,
  // after the cancel-marker check has passed.
  auto cancelling = [&](const std::string& operation, json input) {
    if (operation == "connections.status") std::ofstream{marker};
    return inner(operation, std::move(input));
  };
  auto receipt = dispatch_with(dir, "imports.commit", commit_input(shown), cancelling);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["state"], "cancelled");
  EXPECT_EQ((*receipt)["createdCount"], 0);
  EXPECT_TRUE((*receipt)["nextCursor"].is_null());
  // The commit checks the marker before saving rows, so nothing is created.
  EXPECT_EQ(interactions(), 0);
}

TEST_F(SourceCommit, CalendarEventsBecomeScheduleEntries) {
  companion.status["provider"] = "googlecalendar";
  // A googlecalendar page of two events, matching the provider the companion now reports.
  companion.pages.push_back(page(json::array({testing::calendar_record("ev-1", "Soundcheck"),
                                              testing::calendar_record("ev-2", "Show")}),
                                 nullptr, json::object(), "googlecalendar"));
  auto shown = run("sources.preview", {{"provider", "googlecalendar"},
                                       {"connectedAccountId", "acct-1"},
                                       {"selection", {{"calendarId", "primary"}}}});
  ASSERT_TRUE(shown) << shown.error();
  auto receipt = run("imports.commit", commit_input(*shown));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["state"], "complete");
  // Calendar records are saved as schedule entries, not interactions.
  EXPECT_EQ((*receipt)["records"][1]["entity"], "schedule");
  EXPECT_EQ(count("SELECT count(*) FROM schedule WHERE workspace_id=?1"), 2);
}

class SourceRecovery : public SourceCommit {
 protected:
  json shown;
  // A commit that saved rows 0 and 1 and died before it could write the
  // bookkeeping of row 1.
  void SetUp() override {
    // The base fixture must run first to create `dir`, `ws` and the companion.
    SourceCommit::SetUp();
    shown = preview(three());
    std::string id = shown["previewId"];
    json stored = *load(dir, ws, id);
    for (int i = 0; i < 2; ++i) {
      json input = stored["records"][i];
      input["workspaceId"] = ws;
      // Each row is saved with save_key, so its save leaves a mutation receipt that recovery can
      // find.
      input["idempotencyKey"] = save_key(id, i);
      ASSERT_TRUE(testing::dispatch(dir, "records.save", input));
    }
    stored["state"] = "committing";
    stored["commitInput"] = commit_input(shown);
    // The stored job records only row 0 as done (completedRows 1, createdCount 1), although rows 0
    // and 1 were both saved.
    stored["receipt"] = empty_receipt(stored, "committing");
    stored["receipt"]["createdCount"] = 1;
    stored["completedRows"] = 1;
    ASSERT_TRUE(save(dir, stored));
  }
  // Recovery finds row 1's save, giving 2 created, and counts row 2 as failed without trying it,
  // leaving no per-row failure messages.
  void expect_recovered(const json& receipt, const std::string& state) {
    EXPECT_EQ(receipt["state"], state);
    EXPECT_EQ(receipt["createdCount"], 2);
    EXPECT_EQ(receipt["failedCount"], 1);
    EXPECT_EQ(receipt["recoveredAfterInterruption"], true);
    EXPECT_TRUE(receipt["failures"].empty());
    EXPECT_EQ(interactions(), 2);  // row 2 is never saved by recovery
    EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts WHERE workspace_id=?1"), 2);
  }
};

TEST_F(SourceRecovery, StatusWaitsForTheLockThenSettles) {
  {
    // The job stays "committing" while the lock might still belong to a running commit.
    auto held = lock(dir);  // the commit might still be running
    auto running = run("imports.status", {{"jobId", shown["previewId"]}});
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ((*running)["state"], "committing");
  }
  auto status = run("imports.status", {{"jobId", shown["previewId"]}});
  ASSERT_TRUE(status) << status.error();
  expect_recovered(*status, "partial");
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "partial");
}

TEST_F(SourceRecovery, RepeatedCommitSettlesWithoutWriting) {
  auto again = run("imports.commit", commit_input(shown));
  ASSERT_TRUE(again) << again.error();
  expect_recovered(*again, "partial");
  // Settling a repeated commit makes no new connections.status call, so the count stays at the one
  // from the preview.
  EXPECT_EQ(companion.count("connections.status"), 1u);  // only the preview's
}

// Cancelling an interrupted commit settles the saved rows the same way but stores the job as
// cancelled.
TEST_F(SourceRecovery, CancelSettlesAsCancelled) {
  auto cancelled = run("imports.cancel", {{"previewId", shown["previewId"]}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  expect_recovered(*cancelled, "cancelled");
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "cancelled");
}

TEST_F(SourceRecovery, FailedRecoveryIsReportedAsSuch) {
  {
    auto conn = db(dir);
    // Breaking row 1's stored receipt makes recovery fail.
    auto stmt = conn->prepare("UPDATE mutation_receipts SET result_json='broken' WHERE idempotency_key=?1");
    stmt->bind(1, save_key(shown["previewId"], 1));
    ASSERT_TRUE(stmt->run());
  }
  EXPECT_EQ(error("imports.status", {{"jobId", shown["previewId"]}}), "Invalid domain import receipt");
  EXPECT_EQ(error("imports.cancel", {{"previewId", shown["previewId"]}}), "Invalid domain import receipt");
  EXPECT_EQ(error("imports.commit", commit_input(shown)), "Invalid domain import receipt");
  // A failed recovery leaves the job in "committing", so a later call can try again.
  EXPECT_EQ((*load(dir, ws, shown["previewId"]))["state"], "committing");
}

}  // namespace
}  // namespace vexa::source_jobs
