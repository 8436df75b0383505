// The history list and the backups: create, restore round trip and every
// refusal of a restore, over fixture databases built here.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Db raw(const std::string& path) {
  auto db = Db::open(path);
  if (!db) throw std::runtime_error(db.error());
  // Another process may be writing: wait for its locks as the store does.
  if (auto ok = db->exec("PRAGMA busy_timeout=5000;"); !ok) throw std::runtime_error(ok.error());
  return std::move(*db);
}

// ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test. The
// failure is still recorded, and its message carries the SQL that failed.
void exec(const std::string& path, const std::string& sql) {
  Db db = raw(path);
  auto ok = db.exec(sql);
  ASSERT_TRUE(ok) << sql << ": " << ok.error();
}

int64_t count(const std::string& path, const std::string& sql) {
  Db db = raw(path);
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  return stmt->int64(0);
}

// Lists entry names, not full paths, sorted so that comparisons do not depend on directory order.
// The error_code overload turns a missing directory into an empty list instead of an exception, so
// "no folder" and "empty folder" compare the same.
std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A gig written straight into the live database.
void add_gig(const std::string& data_dir, const std::string& ws, const std::string& id) {
  // Writes through the domain-level handle instead of raw(), passing the id in both text slots
  // after the entity name. ASSERT_TRUE here ends only this helper on failure.
  auto db = domain::open(data_dir);
  ASSERT_TRUE(db) << db.error();
  testing::insert_record(*db, ws, "gigs", id, id, json::object(), json::object());
}

// Counts gigs of every workspace in the live database file inside data_dir.
int64_t gigs(const std::string& data_dir) { return count(data_dir + "/vexa.sqlite", "SELECT count(*) FROM gigs"); }

// A std::set keeps the ids sorted and unique, which std::includes needs when the tests compare a
// copy against an earlier read.
std::set<std::string> gig_ids(const std::string& path) {
  Db db = raw(path);
  auto stmt = db.prepare("SELECT id FROM gigs");
  if (!stmt) throw std::runtime_error(stmt.error());
  std::set<std::string> out;
  if (auto ok = stmt->each([&] { out.insert(stmt->text(0)); }); !ok) throw std::runtime_error(ok.error());
  return out;
}

// On a sound file the first row of integrity_check is "ok". A prepare or step failure is returned
// as its error text, so a caller comparing with "ok" counts an unreadable file as damaged.
std::string integrity(const std::string& path) {
  Db db = raw(path);
  auto stmt = db.prepare("PRAGMA integrity_check");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return *row ? stmt->text(0) : "no answer";
}

// Calls backup.create in process, not through the server, and returns only the new id. It throws
// on failure so that tests which merely need a backup stay short.
std::string create(const std::string& data_dir, const std::string& ws) {
  auto made = testing::dispatch(data_dir, "backup.create", {{"workspaceId", ws}});
  if (!made) throw std::runtime_error(made.error());
  return made->at("backupId").get<std::string>();
}

// Returns the whole Result so that tests can check either the success payload or the exact refusal
// text.
Result restore(const std::string& data_dir, const std::string& id) {
  return testing::dispatch(data_dir, "backup.restore", {{"backupId", id}});
}

// ------------------------------------------------------------------ history

TEST(HistoryList, NewestFirstAndClampedLimits) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  testing::Server server(dir.path());

  // A new workspace holds exactly one history row, its creation, with null entity and recordId.
  // The default limit answered is 50.
  json fresh = server.ok("vexa_history_list", {{"workspaceId", ws}});
  ASSERT_EQ(fresh.at("items").size(), 1u);
  const json& created = fresh.at("items")[0];
  EXPECT_EQ(created.at("operation"), "workspace.create");
  EXPECT_EQ(created.at("entity"), nullptr);
  EXPECT_EQ(created.at("recordId"), nullptr);
  EXPECT_EQ(created.at("summary"), "Workspace created");
  EXPECT_EQ(fresh.at("limit"), 50);

  // Written out of order; rows of one second fall back to the larger id.
  exec(dir / "vexa.sqlite",
       "INSERT INTO history(id,workspace_id,operation,entity,record_id,summary,created_at) VALUES"
       "('a','" + ws + "','records.save','gigs','g1','A','2030-01-02 00:00:00'),"
       "('c','" + ws + "','relations.link','gigs','g1','C','2030-01-03 00:00:00'),"
       "('b','" + ws + "','records.save','tasks','t1','B','2030-01-03 00:00:00');");
  // With limit 3, c and b share one created_at, so the larger id c comes first. Then comes a, and
  // the fourth row, the creation entry, is cut by the limit.
  json page = server.ok("vexa_history_list", {{"workspaceId", ws}, {"limit", 3}});
  std::vector<std::string> order;
  for (const auto& item : page.at("items")) order.push_back(item.at("id").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  // Compared as a whole object, so any extra or renamed key fails. Snake-case columns come back as
  // camelCase keys.
  EXPECT_EQ(page.at("items")[0],
            (json{{"id", "c"}, {"operation", "relations.link"}, {"entity", "gigs"}, {"recordId", "g1"},
                  {"summary", "C"}, {"createdAt", "2030-01-03 00:00:00"}}));

  // These rows leave entity, record_id and created_at to the table defaults. Together with the
  // four rows already there they exceed the highest limit answered, so every case below gets a
  // full page.
  std::string many = "INSERT INTO history(id,workspace_id,operation,summary) VALUES";
  for (int i = 0; i < 120; ++i) many += std::string(i ? "," : "") + "('m" + std::to_string(i) + "','" + ws + "','x','x')";
  exec(dir / "vexa.sqlite", many);  // 124 rows in all

  // answered is both the limit echoed back and the number of items expected, which holds only
  // because more rows exist than any answered limit.
  struct Case {
    const char* name;
    json limit;  // null: absent
    int64_t answered;
  };
  // As traced by these cases: 0 is raised to 1, while 500 and UINT64_MAX are capped at 100. Text,
  // negative and fractional limits fall back to 50 instead of being refused.
  const std::vector<Case> cases = {
      {"absent", nullptr, 50},     {"zero", 0, 1},        {"one", 1, 1},         {"hundred", 100, 100},
      {"above", 500, 100},         {"text", "5", 50},     {"negative", -3, 50},  {"fraction", 2.5, 50},
      {"u64 max", json(UINT64_MAX), 100},
  };
  for (const auto& c : cases) {
    json input = {{"workspaceId", ws}};
    // For the absent case the key is left out entirely rather than sent as null.
    if (!c.limit.is_null()) input["limit"] = c.limit;
    auto answer = testing::dispatch(dir.path(), "history.list", input);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->at("limit"), c.answered) << c.name;
    EXPECT_EQ(answer->at("items").size(), static_cast<std::size_t>(c.answered)) << c.name;
  }
  // An unknown workspace is refused with an error, not answered with an empty page.
  EXPECT_EQ(server.error("vexa_history_list", {{"workspaceId", "nope"}}), "workspace not found");
}

// ------------------------------------------------------------------ backups

TEST(Backups, CreateMakesPrivateFiles) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  testing::Server server(dir.path());

  // A refused create must not even create the backups folder.
  EXPECT_EQ(server.error("vexa_backup_create", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_FALSE(fs::exists(dir / "backups"));

  json first = server.ok("vexa_backup_create", {{"workspaceId", ws}});
  json second = server.ok("vexa_backup_create", {{"workspaceId", ws}});
  EXPECT_EQ(first.at("workspaceId"), ws);
  EXPECT_EQ(first.at("created"), true);
  std::string a = first.at("backupId"), b = second.at("backupId");
  // Two creates in a row give distinct ids. The folder then holds exactly their two .sqlite files,
  // with no journal or temporary file left beside them.
  EXPECT_NE(a, b);
  EXPECT_EQ(parse_uuid(a), a);  // canonical lower-case hyphenated form
  std::vector<std::string> expected = {a + ".sqlite", b + ".sqlite"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(dir / "backups"), expected);

  // Masking st_mode with 0777 keeps only the permission bits: owner-only 0700 for the folder and
  // 0600 for each file.
  struct stat st;
  ASSERT_EQ(::stat((dir / "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& name : expected) {
    std::string path = dir / ("backups/" + name);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    // Each file is a readable SQLite database with user_version 1, the one version the restore
    // tests accept, and it holds this workspace's row.
    EXPECT_EQ(count(path, "PRAGMA user_version"), 1) << name;
    EXPECT_EQ(count(path, "SELECT count(*) FROM workspaces WHERE id='" + ws + "'"), 1) << name;
  }
}

// Another process saving back to back must neither stall a backup nor
// spoil its copy: the copy is one snapshot holding every record committed
// before it began. The restore, with its safety copy, must end too.
TEST(Backups, FinishUnderSteadyWritesFromAnotherProcess) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  testing::insert_gigs(dir.path(), ws, 4000, 3000);
  testing::BusyWriter writer(dir.path(), ws, std::chrono::milliseconds(0), std::chrono::seconds(30));
  // The writer must already be saving before the ids are read and the backup begins, or the test
  // would not exercise concurrency.
  writer.wait_started();
  // Every id read here was committed before the backup, so each must be in the copy. The copy may
  // hold more rows written meanwhile, which is why includes is used instead of equality.
  std::set<std::string> before = gig_ids(dir / "vexa.sqlite");

  auto started = Clock::now();
  auto made = testing::dispatch(dir.path(), "backup.create", {{"workspaceId", ws}});
  auto took = Clock::now() - started;
  ASSERT_TRUE(made) << made.error();
  // The time bound fails a backup that stalls behind the writer instead of finishing.
  EXPECT_LT(took, std::chrono::seconds(15));
  std::string copy = dir / ("backups/" + made->at("backupId").get<std::string>() + ".sqlite");
  EXPECT_EQ(integrity(copy), "ok");
  std::set<std::string> saved = gig_ids(copy);
  EXPECT_TRUE(std::includes(saved.begin(), saved.end(), before.begin(), before.end()))
      << before.size() << " records before, " << saved.size() << " in the copy";

  started = Clock::now();
  // The restore makes a safety copy of the live database under the same writes. That copy must
  // also be sound and hold every id read before.
  auto restored = restore(dir.path(), made->at("backupId"));
  took = Clock::now() - started;
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_LT(took, std::chrono::seconds(15));
  std::string safety = dir / ("backups/" + restored->at("safetyBackupId").get<std::string>() + ".sqlite");
  EXPECT_EQ(integrity(safety), "ok");
  saved = gig_ids(safety);
  EXPECT_TRUE(std::includes(saved.begin(), saved.end(), before.begin(), before.end()));
}

// A damaged live database makes a damaged copy: that is no backup, so
// none is reported or left behind.
TEST(Backups, DamagedDatabaseMakesNoBackup) {
  // Each case damages the checkpointed file in place and gives the exact error text that
  // backup.create must return.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, std::uintmax_t size)> damage;
    std::string message;
  } cases[] = {
      {"pages overwritten",
       [](const std::string& path, std::uintmax_t size) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // The write overwrites a fifth of the file, starting at its middle, so the file keeps its
         // size. For a 1000-byte file, bytes 500 to 699 are replaced. The header stays intact, and
         // only a content check finds the damage.
         f.seekp(static_cast<std::streamoff>(size / 2));
         std::string junk(size / 5, '\x55');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       "backup integrity failed: the workspace database is damaged"},
      // Shorter than its header says: SQLite refuses the file on open.
      {"file cut short", [](const std::string& path, std::uintmax_t size) { fs::resize_file(path, size * 2 / 3); },
       "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string ws = testing::make_workspace(dir.path());
    testing::insert_gigs(dir.path(), ws, 300, 2000);
    {
      // Everything into the database file, so the damage below reaches it.
      auto db = domain::open(dir.path());
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    std::string path = dir / "vexa.sqlite";
    // The size is taken after the checkpoint, so both damages are fractions of the full file.
    c.damage(path, fs::file_size(path));
    // Precondition: the damage must be visible to integrity_check, or the case would test nothing.
    ASSERT_NE(integrity(path), "ok") << c.name;

    auto made = testing::dispatch(dir.path(), "backup.create", {{"workspaceId", ws}});
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.message) << c.name;
    // Passes both when the folder was never made and when it is empty. Either way, no file is left
    // behind.
    EXPECT_EQ(files(dir / "backups"), std::vector<std::string>{}) << c.name;
  }
}

TEST(Backups, RestoreRoundTrip) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  // "before" is in the backup and "after" only in the live file, so which id survives shows what
  // the restore did.
  add_gig(dir.path(), ws, "before");
  std::string backup = create(dir.path(), ws);
  add_gig(dir.path(), ws, "after");
  ASSERT_EQ(gigs(dir.path()), 2);

  // Besides echoing the backup id, the restore names a new safety copy of the live state.
  // Restoring that copy undoes the restore, as done below.
  auto restored = restore(dir.path(), backup);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("restored"), true);
  EXPECT_EQ(restored->at("backupId"), backup);
  std::string safety = restored->at("safetyBackupId");
  EXPECT_NE(safety, backup);
  EXPECT_EQ(count(dir / "vexa.sqlite", "SELECT count(*) FROM gigs WHERE id='after'"), 0);
  EXPECT_EQ(count(dir / "vexa.sqlite", "SELECT count(*) FROM gigs WHERE id='before'"), 1);

  // Restoring the safety copy brings "after" back, which shows it captured the state from just
  // before the first restore.
  auto undone = restore(dir.path(), safety);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(count(dir / "vexa.sqlite", "SELECT count(*) FROM gigs WHERE id='after'"), 1);
  EXPECT_EQ(files(dir / "backups").size(), 3u);  // the backup and one safety copy per restore
  // The live database keeps working after being overwritten in place.
  auto listed = testing::dispatch(dir.path(), "history.list", {{"workspaceId", ws}});
  ASSERT_TRUE(listed) << listed.error();
}

TEST(Backups, RestoreRefusesUnsoundBackupsAndChangesNothing) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  add_gig(dir.path(), ws, "live");

  // Each case spoils either a fresh backup or a copy of the live data, then expects the refusal
  // text.
  struct Case {
    const char* name;
    std::string backup_sql;  // run on a fresh backup ("" for none)
    std::string live_sql;    // run on the live database before the restore
    std::string message;
  };
  // The checks run in a fixed order: integrity first, then version, then the workspace. "first
  // missing named" drops both tables yet reports tasks, so tasks is checked before services.
  const std::vector<Case> cases = {
      {"garbage file", "", "", "backup integrity failed"},
      {"version 0", "PRAGMA user_version=0;", "", "backup schema version is incompatible"},
      {"version 2", "PRAGMA user_version=2;", "", "backup schema version is incompatible"},
      {"no workspaces table", "DROP TABLE workspaces;", "", "backup has no Vexa workspace"},
      {"empty workspaces", "DELETE FROM workspaces;", "", "backup has no Vexa workspace"},
      {"other workspace", "UPDATE workspaces SET id='other';", "", "backup belongs to a different workspace"},
      {"no services", "DROP TABLE services;", "", "backup missing services table"},
      {"first missing named", "DROP TABLE services; DROP TABLE tasks;", "", "backup missing tasks table"},
      {"live workspace gone", "", "DELETE FROM workspaces;", "current Vexa workspace missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create(dir.path(), ws);
    std::string path = dir / ("backups/" + id + ".sqlite");
    // The garbage case replaces the whole backup with non-SQLite bytes. Other cases edit the
    // backup as a database.
    if (std::string(c.name) == "garbage file") std::ofstream(path, std::ios::trunc) << std::string(4096, 'x');
    else if (!c.backup_sql.empty()) exec(path, c.backup_sql);
    // The live change goes on a copy of the data directory so later cases
    // still have their workspace.
    TempDir other;
    // Only cases with live_sql switch to the copied directory. The copy is made after create, so
    // it already holds this case's backup.
    std::string data = dir.path();
    if (!c.live_sql.empty()) {
      fs::copy(dir.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      exec(other / "vexa.sqlite", c.live_sql);
      data = other.path();
    }
    // Backups pile up across cases in the shared folder, so each case compares with its own
    // listing. gigs(data)==1 shows the live record was left as it was.
    auto before = files(data + "/backups");
    auto answer = restore(data, id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(files(data + "/backups"), before);  // no safety copy was made
    EXPECT_EQ(gigs(data), 1);
  }
}

TEST(Backups, RestoreRefusesBadIdsAndLinks) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  // A well-formed id that names no file.
  std::string unknown = uuid_v4();

  // Before any backup exists there is no folder at all.
  auto early = restore(dir.path(), unknown);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "backup not found");

  // planted is a link named like a backup and pointing at a real one. folder is a directory named
  // like a backup.
  std::string real = create(dir.path(), ws);
  std::string planted = uuid_v4();
  fs::create_symlink(dir / ("backups/" + real + ".sqlite"), dir / ("backups/" + planted + ".sqlite"));
  std::string folder = uuid_v4();
  fs::create_directory(dir / ("backups/" + folder + ".sqlite"));

  struct Case {
    const char* name;
    json input;
    std::string message;
  };
  // Traced order: a missing, non-string or blank id is "required". Text that is not an id,
  // including a NUL byte or a trailing path, is "invalid". A valid id with no regular file behind
  // it is "not found". The braced form passes validation but does not reach the real file.
  const std::vector<Case> cases = {
      {"absent", json::object(), "backupId is required"},
      {"blank", {{"backupId", " \t"}}, "backupId is required"},
      {"number", {{"backupId", 7}}, "backupId is required"},
      {"relative path", {{"backupId", "../x"}}, "invalid backupId"},
      {"root", {{"backupId", "/"}}, "invalid backupId"},
      {"nul", {{"backupId", std::string("a\0b", 3)}}, "invalid backupId"},
      {"uuid then path", {{"backupId", real + "/../x"}}, "invalid backupId"},
      {"no such file", {{"backupId", unknown}}, "backup not found"},
      {"a directory", {{"backupId", folder}}, "backup not found"},
      {"other form of a real id", {{"backupId", "{" + real + "}"}}, "backup not found"},
      {"linked file", {{"backupId", planted}}, "Vexa database path cannot be a symlink"},
  };
  // No refusal may change the folder listing, so none of them writes a safety copy.
  for (const auto& c : cases) {
    auto before = files(dir / "backups");
    auto answer = testing::dispatch(dir.path(), "backup.restore", c.input);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
    EXPECT_EQ(files(dir / "backups"), before) << c.name;
  }

  // A backups folder that is a link is refused by both operations.
  TempDir elsewhere;
  // Moving the folder and linking to it keeps its three entries reachable through the link: the
  // real backup, the planted link and the directory.
  fs::rename(dir / "backups", elsewhere / "moved");
  fs::create_symlink(elsewhere / "moved", dir / "backups");
  // Create is refused at the link before anything is written through it.
  auto made = testing::dispatch(dir.path(), "backup.create", {{"workspaceId", ws}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Vexa data directory cannot be a symlink");
  auto linked = restore(dir.path(), real);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Vexa data directory cannot be a symlink");
  EXPECT_EQ(files(elsewhere / "moved").size(), 3u);  // nothing written through the link
}

TEST(Backups, WorkUnderALinkedParentFolder) {
  // Only the names in the data directory are refused as links; a link among
  // the folders above it is followed, as it is for the database itself.
  TempDir root;
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  // The workspace is made under the linked path, so the data directory sits below a link.
  std::string data = root / "linked/data";
  std::string ws = testing::make_workspace(data);
  std::string id = create(data, ws);
  // The backup is found in the real folder, reached through the link.
  EXPECT_TRUE(fs::is_regular_file(root / ("real/data/backups/" + id + ".sqlite")));
  auto restored = restore(data, id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("restored"), true);
}

TEST(Backups, FailedCopyLeavesLiveDatabaseWhole) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  add_gig(dir.path(), ws, "live");
  std::string id = create(dir.path(), ws);
  // A backup with another page size passes every check but cannot be copied
  // into the WAL live database.
  exec(dir / ("backups/" + id + ".sqlite"), "DELETE FROM gigs; PRAGMA page_size=8192; VACUUM;");
  // VACUUM applies the new page size. This is a precondition that the backup really differs.
  ASSERT_EQ(count(dir / ("backups/" + id + ".sqlite"), "PRAGMA page_size"), 8192);
  auto answer = restore(dir.path(), id);
  ASSERT_FALSE(answer);
  // The error text is SQLite's own, passed through unchanged.
  EXPECT_EQ(answer.error(), "attempt to write a readonly database");
  // The backup had its gigs deleted, so still one gig plus a clean check shows the failed copy
  // changed nothing live.
  EXPECT_EQ(gigs(dir.path()), 1);
  // Counts integrity_check rows equal to "ok"; 1 means the check reported nothing else.
  EXPECT_EQ(count(dir / "vexa.sqlite", "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check='ok'"), 1);
}

}  // namespace
}  // namespace vexa
