// The source job store, lock and cursors, and the snapshot, receipt and
// recovery built on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sqlite.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "source_fake.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_snapshot.hpp"

namespace vexa::source_jobs {
namespace {

namespace fs = std::filesystem;
using testing::calendar_record;
using testing::gmail_record;

// Each test gets a fresh data directory holding one workspace, whose id is kept in ws.
class SourceStore : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string dir = tmp / "data";
  std::string ws;
  void SetUp() override { ws = testing::make_workspace(dir); }

  // Builds a job body as the store keeps it, with previewId and jobId equal; expires_at is what
  // cleanup compares, and state decides whether records are kept.
  json job(const std::string& id, const std::string& state, uint64_t expires_at, json records = json::array()) {
    return json{{"previewId", id}, {"jobId", id},           {"scope", {{"workspaceId", ws}, {"provider", "gmail"}}},
                {"state", state},  {"expiresAt", expires_at}, {"records", records},
                {"snapshots", json::array()}, {"nextCursor", "cursor-1"}, {"coverage", "bounded"},
                {"fetchedAt", 100}, {"startCursor", nullptr}, {"receipt", nullptr}};
  }
  // Counts rows through a separate connection; the table name is spliced into the SQL, so only
  // fixed names are passed.
  int64_t rows(const std::string& table) {
    auto conn = db(dir);
    auto stmt = conn->prepare("SELECT count(*) FROM " + table);
    (void)stmt->step();
    return stmt->int64(0);
  }
  // Saves through records.save under the given idempotency key, the same key reconcile looks up
  // when given save_key(id, row).
  json save_record(const json& record, const std::string& key) {
    json input = record;
    input["workspaceId"] = ws;
    input["idempotencyKey"] = key;
    auto saved = testing::dispatch(dir, "records.save", input);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? *saved : json();
  }
};

TEST_F(SourceStore, CursorIsStoredOnlyWhenSomethingIsLeft) {
  // With no next provider cursor and no carried records nothing is left to continue, so the result
  // is null and no row is written.
  auto none = cursor(dir, ws, "scope", nullptr, json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(rows("source_cursors"), 0);

  auto carried = cursor(dir, ws, "scope", nullptr, json::array({gmail_record("m1")}));
  ASSERT_TRUE(carried);
  ASSERT_TRUE(carried->is_string());
  auto conn = db(dir);
  auto stmt = conn->prepare("SELECT workspace_id,body FROM source_cursors WHERE id=?1");
  stmt->bind(1, carried->get<std::string>());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), ws);
  json body = *parse_json(stmt->text(1));
  EXPECT_EQ(body["scopeKey"], "scope");
  EXPECT_TRUE(body["next"].is_null());
  EXPECT_EQ(body["carry"].size(), 1u);
  // The cursor lives about 900 seconds; 899 leaves room for the clock to tick once between the
  // save and this check.
  EXPECT_GE(body["expiresAt"].get<uint64_t>(), now() + 899);
}

TEST_F(SourceStore, SaveAndLoadKeepWorkspacesApart) {
  json partial = job("11111111-1111-4111-8111-111111111111", "partial", 0, json::array({gmail_record("m1")}));
  // Outside the preview state the stored body drops records and snapshots; a preview keeps them
  // for the commit.
  ASSERT_TRUE(save(dir, partial));
  EXPECT_EQ(partial["records"].size(), 1u);  // the caller's value is untouched
  auto stored = load(dir, ws, "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("records"));
  EXPECT_FALSE(stored->contains("snapshots"));

  json preview = job("22222222-2222-4222-8222-222222222222", "preview", 5, json::array({gmail_record("m1")}));
  ASSERT_TRUE(save(dir, preview));
  EXPECT_EQ(load(dir, ws, "22222222-2222-4222-8222-222222222222")->at("records").size(), 1u);

  // Same id with another workspace in scope: the save reports success, but the row stays as the
  // first workspace wrote it, and the other workspace cannot load it.
  json intruder = partial;
  intruder["scope"]["workspaceId"] = "other";
  intruder["coverage"] = "complete";
  ASSERT_TRUE(save(dir, intruder));  // no error, no change
  EXPECT_EQ(load(dir, ws, "11111111-1111-4111-8111-111111111111")->at("coverage"), "bounded");
  EXPECT_EQ(load(dir, "other", "11111111-1111-4111-8111-111111111111").error(),
            "Unknown source preview/job in this workspace");

  auto conn = db(dir);
  // A raw row with id, workspace and a body that is not JSON.
  ASSERT_TRUE(conn->exec("INSERT INTO source_jobs VALUES('broken','" + ws + "','{not json')"));
  EXPECT_EQ(load(dir, ws, "broken").error(), "Invalid source job receipt");
}

// Only previews past their expiry and expired cursors go; committing and complete jobs with
// expiresAt 1 stay, leaving 3 of 4 jobs and 1 of 2 cursors.
TEST_F(SourceStore, CleanupDeletesOnlyExpiredPreviewsAndCursors) {
  uint64_t t = now();
  ASSERT_TRUE(save(dir, job("a0000000-0000-4000-8000-000000000001", "preview", t + 60)));
  ASSERT_TRUE(save(dir, job("a0000000-0000-4000-8000-000000000002", "preview", t - 5)));
  ASSERT_TRUE(save(dir, job("a0000000-0000-4000-8000-000000000003", "committing", 1)));
  ASSERT_TRUE(save(dir, job("a0000000-0000-4000-8000-000000000004", "complete", 1)));
  {
    auto conn = db(dir);
    ASSERT_TRUE(conn->exec("INSERT INTO source_cursors VALUES('old','" + ws + "','{\"expiresAt\":1}');"
                           "INSERT INTO source_cursors VALUES('new','" + ws + "','{\"expiresAt\":" +
                           std::to_string(t + 60) + "}')"));
  }
  // Nobody ever took the lock here: cleanup leaves everything and creates no lock file.
  ASSERT_TRUE(cleanup(dir));
  EXPECT_FALSE(fs::exists(tmp / "data/source-jobs.lock"));
  EXPECT_EQ(rows("source_jobs"), 4);

  {
    auto held = lock(dir);  // another holder: cleanup yields
    ASSERT_TRUE(held);
    // Yielding still counts as success, so the call does not fail because another operation holds
    // the lock.
    ASSERT_TRUE(cleanup(dir));
    EXPECT_EQ(rows("source_jobs"), 4);
    EXPECT_EQ(rows("source_cursors"), 2);
  }
  // With the lock free, the expired preview ending in 0002 and the cursor named old are removed.
  ASSERT_TRUE(cleanup(dir));
  EXPECT_EQ(rows("source_jobs"), 3);
  EXPECT_EQ(rows("source_cursors"), 1);
  EXPECT_FALSE(load(dir, ws, "a0000000-0000-4000-8000-000000000002"));
  EXPECT_TRUE(load(dir, ws, "a0000000-0000-4000-8000-000000000003"));
}

TEST_F(SourceStore, PreviewExpiringThisSecondSurvivesCleanup) {
  { auto held = lock(dir); }
  uint64_t t = now();
  // Expiry is exclusive: a preview whose expiresAt equals now survives, and one a second older is
  // deleted.
  ASSERT_TRUE(save(dir, job("b0000000-0000-4000-8000-000000000001", "preview", t)));
  ASSERT_TRUE(save(dir, job("b0000000-0000-4000-8000-000000000002", "preview", t - 1)));
  ASSERT_TRUE(cleanup(dir));
  // Only meaningful when the clock did not tick over during the call.
  if (now() == t) {
    EXPECT_TRUE(load(dir, ws, "b0000000-0000-4000-8000-000000000001"));
  }
  EXPECT_FALSE(load(dir, ws, "b0000000-0000-4000-8000-000000000002"));
}

TEST(SourceStoreFiles, CleanupWithoutDatabaseCreatesNothing) {
  testing::TempDir tmp;
  // Cleanup on an empty directory and on a missing one succeeds without making a database, lock
  // file or directory.
  ASSERT_TRUE(cleanup(tmp.path()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  ASSERT_TRUE(cleanup(tmp / "missing"));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(SourceStoreFiles, LockIsExclusivePrivateAndNotInherited) {
  testing::TempDir tmp;
  {
    auto first = lock(tmp.path());
    ASSERT_TRUE(first);
    // A second lock in the same process is refused with an error at once.
    EXPECT_EQ(lock(tmp.path()).error(), "Source operation is running. Read its status before retrying.");
    struct stat st;
    ASSERT_EQ(::stat((tmp / "source-jobs.lock").c_str(), &st), 0);
    // Lock file mode 0600: readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int checked = 0;
    // Walks this process's open descriptors under /proc, a Linux interface, to find the one on the
    // lock file and check that close-on-exec is set, so the lock is not inherited across exec.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) != fs::path(tmp / "source-jobs.lock")) continue;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      ++checked;
    }
    // Exactly one descriptor: the lock opens the file once.
    EXPECT_EQ(checked, 1);
  }
  EXPECT_TRUE(lock(tmp.path()));  // released when dropped
}

TEST(SourceStoreFiles, SmallHelpers) {
  // Key order does not change the digest, but the integer 1 and the float 1.0 give different
  // digests.
  EXPECT_EQ(digest(json{{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}}), digest(*parse_json(R"({"b":{"d":3,"c":2},"a":1})")));
  EXPECT_NE(digest(json{{"a", 1}}), digest(json{{"a", 1.0}}));
  // public_view drops snapshots and commitInput and keeps records.
  json shown = public_view(json{{"records", json::array({1})}, {"snapshots", json::array()}, {"commitInput", 1}});
  EXPECT_EQ(json_text(shown), R"({"records":[1]})");
  EXPECT_EQ(cancel_path("/d", "nope").error(), "Invalid source job identifier");
  // The marker lies in the data directory as opened, under its link-free
  // path; a link at the data directory's own name is refused, however the
  // name is written.
  testing::TempDir parent;
  std::filesystem::create_directories(parent / "real/data");
  std::filesystem::create_directory_symlink(parent / "real", parent / "link");
  // A link above the data directory is resolved and the trailing /. dropped, giving the canonical
  // path plus source-cancel- and the id.
  EXPECT_EQ(*cancel_path(parent / "link/data/.", "0e2c3b58-7c1a-4b8e-9d2f-1a2b3c4d5e6f"),
            std::filesystem::canonical(parent / "real/data").string() +
                "/source-cancel-0e2c3b58-7c1a-4b8e-9d2f-1a2b3c4d5e6f");
  // Here the data directory's own name, link, is the symlink, so the call fails despite the /.
  // suffix.
  EXPECT_EQ(cancel_path(parent / "link/.", "0e2c3b58-7c1a-4b8e-9d2f-1a2b3c4d5e6f").error(),
            "Vexa data directory cannot be a symlink");
}

TEST_F(SourceStore, SnapshotFindsTheRecordASaveWouldUpdate) {
  json event = calendar_record("ev-1");
  // Before any save the snapshot is null; afterwards it equals the full records.get view of the
  // saved record.
  auto before = snapshot(dir, ws, event);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_null());
  json saved = save_record(event, "k-1");
  auto after = snapshot(dir, ws, event);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["id"], saved["id"]);
  EXPECT_TRUE(json_equal(*after, *testing::dispatch(dir, "records.get",
                                                    {{"workspaceId", ws}, {"entity", "schedule"},
                                                     {"id", saved["id"]}, {"detail", "full"}})));

  // A collection id that is not text is stored as null by records.save:
  // the snapshot must still find that record.
  json numbered = gmail_record("m-9");
  // 42 is not text, so it is stored as null; probes with 42, with no collectionId and with null
  // all match that row.
  numbered["source"]["collectionId"] = 42;
  json stored = save_record(numbered, "k-2");
  json absent = gmail_record("m-9");
  json null_collection = gmail_record("m-9");
  null_collection["source"]["collectionId"] = nullptr;
  for (const json& probe : {numbered, absent, null_collection}) {
    auto found = snapshot(dir, ws, probe);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["id"], stored["id"]) << json_text(probe);
  }

  json odd = event;
  odd["entity"] = "gigs";
  // An unknown entity and a missing one give the same error.
  EXPECT_EQ(snapshot(dir, ws, odd).error(), "Invalid source entity");
  odd.erase("entity");
  EXPECT_EQ(snapshot(dir, ws, odd).error(), "Invalid source entity");
}

TEST_F(SourceStore, EmptyReceiptKeepsTheCursorOnlyWhileCommitting) {
  json j = job("c0000000-0000-4000-8000-000000000001", "preview", 5);
  j["startCursor"] = "start-1";
  // While committing, the receipt keeps nextCursor and adds retryCursor from startCursor; partial
  // and cancelled receipts carry no nextCursor.
  json committing = empty_receipt(j, "committing");
  EXPECT_EQ(committing["nextCursor"], "cursor-1");
  EXPECT_EQ(committing["retryCursor"], "start-1");
  EXPECT_EQ(committing["jobId"], committing["previewId"]);
  EXPECT_EQ(committing["createdCount"], 0);
  EXPECT_TRUE(committing["failures"].empty());
  for (const char* state : {"partial", "cancelled"}) EXPECT_TRUE(empty_receipt(j, state)["nextCursor"].is_null());
  // An empty job still gives a receipt, with null scope and fetchedAt.
  json bare = empty_receipt(json::object(), "cancelled");
  EXPECT_TRUE(bare["scope"].is_null());
  EXPECT_TRUE(bare["fetchedAt"].is_null());
}

// Rows 0 and 2 have receipts under save_key(id, row); row 2 was already saved under another key,
// so its receipt reports an existing record, and row 1 has none. That gives created 1, existing 1,
// failed 1, with the two receipted rows listed in row order.
TEST_F(SourceStore, ReconcileCountsTheStoredSaveReceipts) {
  const std::string id = "d0000000-0000-4000-8000-000000000001";
  json records = json::array({gmail_record("m1", "First"), gmail_record("m2", "Second"), gmail_record("m3", "Third")});
  json j = job(id, "committing", 1, records);
  ASSERT_TRUE(save(dir, j));
  save_record(records[0], save_key(id, 0));
  save_record(records[2], "earlier-import");  // makes row 2 "existing"
  save_record(records[2], save_key(id, 2));

  ASSERT_TRUE(reconcile(dir, j));
  json receipt = j["receipt"];
  // Reconcile moves the passed job itself to partial and stores it without records, under the same
  // receipt.
  EXPECT_EQ(j["state"], "partial");
  EXPECT_EQ(receipt["state"], "partial");
  EXPECT_EQ(receipt["createdCount"], 1);
  EXPECT_EQ(receipt["existingCount"], 1);
  EXPECT_EQ(receipt["failedCount"], 1);
  ASSERT_EQ(receipt["records"].size(), 2u);
  EXPECT_EQ(receipt["records"][0]["title"], "First");
  EXPECT_EQ(receipt["records"][1]["title"], "Third");
  EXPECT_EQ(receipt["records"][1]["entity"], "interactions");
  EXPECT_TRUE(receipt["failures"].empty());
  EXPECT_TRUE(receipt["nextCursor"].is_null());
  EXPECT_EQ(receipt["recoveredAfterInterruption"], true);
  EXPECT_EQ(receipt["guidance"],
            "No writes were retried. Review a fresh preview for records without a completed save receipt.");
  auto stored = load(dir, ws, id);
  EXPECT_EQ((*stored)["state"], "partial");
  EXPECT_FALSE(stored->contains("records"));
  EXPECT_TRUE(json_equal((*stored)["receipt"], receipt));

  // Every row saved: still "partial", no failure.
  const std::string all = "d0000000-0000-4000-8000-000000000002";
  // Even with every row receipted the job ends partial with failedCount 0, not complete.
  json k = job(all, "committing", 1, json::array({records[1]}));
  save_record(records[1], save_key(all, 0));
  ASSERT_TRUE(reconcile(dir, k));
  EXPECT_EQ(k["receipt"]["failedCount"], 0);
  EXPECT_EQ(k["state"], "partial");
}

TEST_F(SourceStore, FailedReconcileLeavesTheJobAsItWas) {
  const std::string id = "e0000000-0000-4000-8000-000000000001";
  json j = job(id, "committing", 1, json::array({gmail_record("m1")}));
  j["receipt"] = empty_receipt(j, "committing");
  ASSERT_TRUE(save(dir, j));
  {
    auto conn = db(dir);
    // A receipt under row 0's key whose last column is not JSON.
    auto stmt = conn->prepare("INSERT INTO mutation_receipts VALUES(?1,'records.save',?2,'{}','not json')");
    stmt->bind_all(ws, save_key(id, 0));
    ASSERT_TRUE(stmt->run());
  }
  json held = j;
  // On a bad receipt, reconcile returns the error, leaves the passed job unchanged and leaves the
  // stored job committing.
  EXPECT_EQ(reconcile(dir, held).error(), "Invalid domain import receipt");
  EXPECT_TRUE(json_equal(held, j));
  EXPECT_EQ((*load(dir, ws, id))["state"], "committing");

  json no_rows = j;
  no_rows["records"] = "x";
  // Records that are not an array, and a missing scope, are refused before anything is stored.
  EXPECT_EQ(reconcile(dir, no_rows).error(), "Invalid stored preview");
  json no_scope = j;
  no_scope.erase("scope");
  EXPECT_EQ(reconcile(dir, no_scope).error(), "workspaceId is required and bounded");
  EXPECT_EQ((*load(dir, ws, id))["state"], "committing");
}

}  // namespace
}  // namespace vexa::source_jobs
