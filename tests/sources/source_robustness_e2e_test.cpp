// Stored rows and files of the source import that are not what the import
// wrote, met through the real vexa-mcp: each call gets the import's own
// answer within the read time-out, the server goes on answering, and
// nothing else in the workspace changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "companion_rig.hpp"
#include "core/uuid.hpp"
#include "e2e.hpp"
#include "source_fake.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_snapshot.hpp"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;

// Drives a real vexa-mcp process against a data directory whose source job and cursor rows, cancel
// markers and lock file are planted by the test rather than written by the import. Stage starts
// the server with the scripted companion reporting a connected Gmail account, and writes or reads
// rows through source_jobs::db. Each case compares the tool's exact error text, then checks that
// the stored row is unchanged, that no cancel marker appeared, that ping and a workspace read
// still answer, and that SQLite's integrity check passes. The constant is the error expected for
// any job row that is not a JSON object.
constexpr const char* kInvalidJob = "Invalid source job receipt";

// Reads the whole file as bytes; used to show that a planted link never let the server write into
// the outside file.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A server beside the scripted companion, a workspace and a connected Gmail
// account, with helpers that write and read the source tables directly.
struct Stage {
  // Declared first so it exists before the server: it copies vexa-mcp next to the companion, and a
  // server started from server_path() calls that companion.
  CompanionRig rig{/*with_server=*/true};
  TempDir tmp;
  // Built from tmp, which must stay declared above it because members are initialized in
  // declaration order.
  std::string data = tmp / "data";
  // Held by pointer so it can be started in the constructor body, after data has its value.
  std::unique_ptr<Server> server;
  std::string ws;

  // Starts the server on data, creates one workspace and scripts connections.status to report
  // acct-1 as a connected Gmail account, the account that every preview and commit input below
  // names. The companion reads the scenario file on each of its runs, so writing it after the
  // server starts is enough.
  Stage() {
    server = std::make_unique<Server>(data, std::map<std::string, std::optional<std::string>>{}, std::string(),
                                      rig.server_path());
    ws = server->ok("vexa_workspace_create", {{"name", "Stage"}}).at("id");
    CompanionRig::script(
        data, {{"operations",
                {{"connections.status",
                  {{"reply", {{"ok", true},
                              {"value", {{"provider", "gmail"}, {"state", "connected"},
                                         {"connectedAccountId", "acct-1"}}}}}}}}}});
  }

  // Inserts or overwrites the row keyed by id with this stage's workspace and the given body,
  // bypassing every check the import makes. The table name is pasted into the SQL, so callers pass
  // only fixed table names. A failed ASSERT here ends only this helper; gtest marks the test
  // failed while the caller goes on.
  void put(const char* table, const std::string& id, const std::string& body) {
    auto conn = source_jobs::db(data);
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = conn->prepare(std::string("INSERT OR REPLACE INTO ") + table + " VALUES(?1,?2,?3)");
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(id, ws, body);
    ASSERT_TRUE(stmt->run());
  }
  // Returns the stored body, or nullopt when the step fails or finds no row, so tests can check
  // both that a row survived and that its text is unchanged.
  std::optional<std::string> body(const char* table, const std::string& id) {
    auto conn = source_jobs::db(data);
    auto stmt = conn->prepare(std::string("SELECT body FROM ") + table + " WHERE id=?1");
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->text(0);
  }
  // Removes a planted job so that the next round's sources_status, which reads every job row,
  // meets only the new body.
  void drop(const std::string& id) {
    auto conn = source_jobs::db(data);
    auto stmt = conn->prepare("DELETE FROM source_jobs WHERE id=?1");
    stmt->bind(1, id);
    ASSERT_TRUE(stmt->run());
  }

  // A stored preview of one Gmail record, live for another 15 minutes.
  json preview_job(const std::string& id, uint64_t expires_at = source_jobs::now() + 900) {
    // Each of the two records gets a null snapshot, and the revision rev-1 matches commit_input.
    // The default expiry is 900 seconds ahead; passing 1 gives a preview that expired long ago,
    // which clean-up removes.
    return json{{"previewId", id},
                {"jobId", id},
                {"revision", "rev-1"},
                {"scope", {{"workspaceId", ws}, {"provider", "gmail"}, {"connectedAccountId", "acct-1"},
                           {"selection", json::object()}, {"maxPages", 1}, {"maxRecords", 25}}},
                {"records", json::array({gmail_record("m1", "One"), gmail_record("m2", "Two")})},
                {"snapshots", json::array({nullptr, nullptr})},
                {"nextCursor", nullptr},
                {"coverage", "complete"},
                {"fetchedAt", 1},
                {"expiresAt", expires_at},
                {"startCursor", nullptr},
                {"state", "preview"},
                {"receipt", nullptr}};
  }
  // Same revision as preview_job and a key derived from the id, so each job gets its own
  // idempotency key.
  json commit_input(const std::string& id) {
    return json{{"workspaceId", ws}, {"previewId", id}, {"expectedRevision", "rev-1"},
                {"idempotencyKey", "key-" + id}, {"confirmed", true}};
  }

  // Collects files named source-cancel-*; a successful cancel leaves one named by its preview id,
  // and every failing path must leave none.
  std::vector<std::string> markers() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().starts_with("source-cancel-")) found.push_back(entry.path().string());
    return found;
  }
  // Proves the process still serves after the errors: ping must answer with the exact compact
  // empty result, and reading the workspace must return its id.
  void answering() {
    EXPECT_EQ(json_text(server->request({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}})),
              R"({"id":"p","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server->ok("vexa_workspace_get", {{"workspaceId", ws}}).at("id"), ws);
  }
  void database_intact() {
    // Opens the database file directly; integrity_check returns a single row "ok" when it finds no
    // damage.
    auto conn = Db::open(data + "/vexa.sqlite");
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->text(0), "ok");
  }
};

// Every body that is not a JSON object, malformed text included, must give the same error on
// cancel, status and commit and leave nothing behind.
TEST(SourceRobustness, JobBodiesThatAreNotObjectsAreInvalidOnEveryPath) {
  Stage s;
  auto& server = s.server;
  auto& ws = s.ws;
  // One value of each JSON kind other than object, plus text that does not parse at all.
  const char* bodies[] = {"[1,2]", "5", "\"text\"", "true", "null", "{not json"};
  for (const char* stored : bodies) {
    SCOPED_TRACE(stored);
    std::string id = uuid_v4();
    s.put("source_jobs", id, stored);
    EXPECT_EQ(server->error("vexa_imports_cancel", {{"workspaceId", ws}, {"previewId", id}}), kInvalidJob);
    EXPECT_EQ(server->error("vexa_imports_status", {{"workspaceId", ws}, {"jobId", id}}), kInvalidJob);
    EXPECT_EQ(server->error("vexa_imports_commit", s.commit_input(id)), kInvalidJob);
    // The account's latest receipt is looked for among every job row.
    EXPECT_EQ(server->error("vexa_sources_status", {{"workspaceId", ws}, {"provider", "gmail"}}),
              "Invalid source receipt");
    // A failed cancel writes no marker, and no call rewrites the planted row.
    EXPECT_TRUE(s.markers().empty());
    EXPECT_EQ(s.body("source_jobs", id), stored);
    s.answering();
    s.drop(id);
  }

  // Recovery of an interrupted commit and a cancellation still work in the
  // same process, and the account status reads their receipts again.
  std::string interrupted = uuid_v4();
  // Builds a job caught mid-commit: state committing, its commit input stored and an empty receipt
  // in the committing state.
  json job = s.preview_job(interrupted);
  job["state"] = "committing";
  job["commitInput"] = s.commit_input(interrupted);
  job["receipt"] = source_jobs::empty_receipt(job, "committing");
  s.put("source_jobs", interrupted, json_text(job));
  // Committing again with the stored input must report state partial, both of the preview's two
  // records failed, and the interruption flagged.
  json recovered = server->ok("vexa_imports_commit", s.commit_input(interrupted));
  EXPECT_EQ(recovered["state"], "partial");
  EXPECT_EQ(recovered["failedCount"], 2);
  EXPECT_EQ(recovered["recoveredAfterInterruption"], true);
  // Status must return the very receipt that the recovering commit gave, compared as text.
  EXPECT_EQ(json_text(server->ok("vexa_imports_status", {{"workspaceId", ws}, {"jobId", interrupted}})),
            json_text(recovered));

  std::string previewed = uuid_v4();
  s.put("source_jobs", previewed, json_text(s.preview_job(previewed)));
  EXPECT_EQ(server->ok("vexa_imports_cancel", {{"workspaceId", ws}, {"previewId", previewed}})["state"],
            "cancelled");
  // Exactly one marker, named after the cancelled preview.
  EXPECT_EQ(s.markers(), std::vector<std::string>{s.data + "/source-cancel-" + previewed});
  // With the bad rows dropped, the account's status finds a receipt again.
  EXPECT_FALSE(server->ok("vexa_sources_status", {{"workspaceId", ws}, {"provider", "gmail"}})["latestImport"]
                   .is_null());
  s.database_intact();
}

// The calls after planting run clean-up: rows that expired at time 1 go, rows that are not JSON
// stay and fail only the tool that reads them, and the live preview is untouched.
TEST(SourceRobustness, CleanUpSkipsRowsThatAreNotJson) {
  Stage s;
  auto& server = s.server;
  auto& ws = s.ws;
  std::string broken_job = uuid_v4(), expired = uuid_v4(), live = uuid_v4();
  std::string broken_cursor = uuid_v4(), array_cursor = uuid_v4(), old_cursor = uuid_v4();
  // A job body cut off mid-object, so it does not parse.
  s.put("source_jobs", broken_job, "{\"state\":\"preview\",");
  s.put("source_jobs", expired, json_text(s.preview_job(expired, 1)));
  s.put("source_jobs", live, json_text(s.preview_job(live)));
  s.put("source_cursors", broken_cursor, "not json");
  s.put("source_cursors", array_cursor, "[1]");
  // A well-formed cursor whose expiresAt of 1 is long past, for clean-up to delete.
  s.put("source_cursors", old_cursor,
      json_text({{"scopeKey", "k"}, {"next", nullptr}, {"carry", json::array()}, {"expiresAt", 1}}));

  struct Case {
    const char* tool;
    json arguments;
    std::string message;
  } cases[] = {
      {"vexa_imports_status", {{"jobId", broken_job}}, kInvalidJob},
      {"vexa_imports_cancel", {{"previewId", broken_job}}, kInvalidJob},
      {"vexa_imports_commit", s.commit_input(broken_job), kInvalidJob},
      {"vexa_sources_preview",
       {{"provider", "gmail"}, {"connectedAccountId", "acct-1"}, {"cursor", broken_cursor}},
       "Invalid source cursor"},
      {"vexa_sources_preview",
       {{"provider", "gmail"}, {"connectedAccountId", "acct-1"}, {"cursor", array_cursor}},
       "Invalid source cursor"},
      {"vexa_sources_status", {{"provider", "gmail"}}, "Invalid source receipt"},
      // The expired preview went with the first clean-up.
      {"vexa_imports_status", {{"jobId", expired}}, "Unknown source preview/job in this workspace"},
  };
  // The workspace is added to every case here, which is why the cases array is not const.
  for (auto& c : cases) {
    c.arguments["workspaceId"] = ws;
    EXPECT_EQ(server->error(c.tool, c.arguments), c.message) << c.tool << " " << json_text(c.arguments);
  }
  // The live preview outlived clean-up and still reads as a preview.
  EXPECT_EQ(server->ok("vexa_imports_status", {{"workspaceId", ws}, {"jobId", live}})["state"], "preview");
  // Only the expired rows were deleted; the unreadable ones stay for their
  // own operations to report.
  EXPECT_FALSE(s.body("source_cursors", old_cursor));
  EXPECT_TRUE(s.body("source_cursors", broken_cursor));
  EXPECT_TRUE(s.body("source_cursors", array_cursor));
  EXPECT_TRUE(s.body("source_jobs", broken_job));
  EXPECT_TRUE(s.markers().empty());
  s.answering();
}

// What may stand at a name of ours in the data directory.
enum class Plant { LinkOutside, LinkToDatabase, Dangling, Fifo, FifoWithReader, Directory, HardLinkToDatabase };

// For each kind of thing planted at the cancel marker or lock file name, cancel or commit must
// fail with a file error, or for the hard link succeed, without following a link, blocking on a
// FIFO, or changing what the plant points at.
TEST(SourceFiles, PlantedLinksAndFifosAreNeverFollowedNorWaitedFor) {
  // Expected messages use the platform's own wording for ELOOP and ENXIO.
  const std::string loop = std::strerror(ELOOP), no_reader = std::strerror(ENXIO);
  struct Case {
    const char* name;
    bool marker;  // the cancel marker, else the lock file
    Plant plant;
    std::string message;  // empty: the cancellation goes through
  } cases[] = {
      {"marker link to an outside file", true, Plant::LinkOutside, loop},
      {"marker link to the database", true, Plant::LinkToDatabase, loop},
      {"marker dangling link", true, Plant::Dangling, loop},
      {"marker fifo", true, Plant::Fifo, no_reader},
      {"marker fifo with a reader", true, Plant::FifoWithReader, "@ is not a regular file"},
      {"marker directory", true, Plant::Directory, std::strerror(EISDIR)},
      {"marker hard link to the database", true, Plant::HardLinkToDatabase, ""},
      {"lock link to an outside file", false, Plant::LinkOutside, loop},
      {"lock link to the database", false, Plant::LinkToDatabase, loop},
      {"lock dangling link", false, Plant::Dangling, loop},
      {"lock fifo", false, Plant::Fifo, no_reader},
      {"lock fifo with a reader", false, Plant::FifoWithReader, "source-jobs.lock is not a regular file"},
      {"lock directory", false, Plant::Directory, std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stage per case, so each plant meets a new data directory and server.
    Stage t;
    std::string id = uuid_v4();
    std::string stored = json_text(t.preview_job(id));
    t.put("source_jobs", id, stored);
    // outside holds known text to detect writes through a link; fresh must never come to exist,
    // which would happen if the dangling link were followed on create.
    std::string outside = t.tmp / "outside.txt", fresh = t.tmp / "created-outside";
    { std::ofstream(outside) << "keep me"; }
    std::string db_path = t.data + "/vexa.sqlite";
    // Recorded so that a write through a link that truncated the database would show as a smaller
    // size.
    auto db_size = fs::file_size(db_path);
    std::string at = t.data + "/" + (c.marker ? "source-cancel-" + id : std::string("source-jobs.lock"));
    int reader = -1;
    switch (c.plant) {
      case Plant::LinkOutside: fs::create_symlink(outside, at); break;
      case Plant::LinkToDatabase: fs::create_symlink(db_path, at); break;
      case Plant::Dangling: fs::create_symlink(fresh, at); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Plant::FifoWithReader:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        // Opening the read end with O_NONBLOCK returns without waiting for a writer, so the FIFO
        // has a reader during the call; it is closed after the call.
        reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
      case Plant::Directory: fs::create_directory(at); break;
      case Plant::HardLinkToDatabase: fs::create_hard_link(db_path, at); break;
    }
    std::string expected = c.message;
    // The "@" in a message stands for the marker's name, which holds the id generated this round,
    // giving source-cancel-<id>.
    if (auto pos = expected.find('@'); pos != std::string::npos)
      expected.replace(pos, 1, "source-cancel-" + id);

    // call returns the whole JSON-RPC answer, so both success and error results can be inspected
    // below.
    json answer = c.marker ? t.server->call("vexa_imports_cancel", {{"workspaceId", t.ws}, {"previewId", id}})
                           : t.server->call("vexa_imports_commit", t.commit_input(id));
    const json& result = answer.at("result");
    if (expected.empty()) {
      EXPECT_EQ(result.at("isError"), false) << json_text(answer);
      EXPECT_EQ(result["structuredContent"]["state"], "cancelled");
    } else {
      EXPECT_EQ(result.at("isError"), true) << json_text(answer);
      EXPECT_EQ(result["content"][0]["text"], expected);
      // A failed cancel or commit leaves the job row exactly as planted.
      EXPECT_EQ(t.body("source_jobs", id), stored);
      if (!c.marker) {
        // Reading a job needs no lock: the source tools still answer.
        EXPECT_EQ(t.server->ok("vexa_imports_status", {{"workspaceId", t.ws}, {"jobId", id}})["state"],
                  "preview");
        // A failed commit must not have written a cancel marker either.
        EXPECT_TRUE(t.markers().empty());
      }
    }
    if (reader >= 0) ::close(reader);
    t.answering();
    EXPECT_EQ(file_text(outside), "keep me");
    // symlink_status does not follow links, so any entry at fresh counts, including one made
    // through the dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
    // Only a shrink is a failure; the server's own writes may grow the file.
    EXPECT_GE(fs::file_size(db_path), db_size);
    t.database_intact();
    // What was planted is still what stands there.
    auto kind = fs::symlink_status(at).type();
    // Even a cancel that went through must not have removed or replaced the planted entry.
    switch (c.plant) {
      case Plant::LinkOutside:
      case Plant::LinkToDatabase:
      case Plant::Dangling: EXPECT_EQ(kind, fs::file_type::symlink); break;
      case Plant::Fifo:
      case Plant::FifoWithReader: EXPECT_EQ(kind, fs::file_type::fifo); break;
      case Plant::Directory: EXPECT_EQ(kind, fs::file_type::directory); break;
      case Plant::HardLinkToDatabase: EXPECT_EQ(kind, fs::file_type::regular); break;
    }
  }
}

}  // namespace
}  // namespace vexa::testing
