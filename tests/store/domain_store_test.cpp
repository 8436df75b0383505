// The workspace store's foundation: the database file and its schema, the
// field catalog and argument checks, receipts and history, the workspace and
// schema operations, and the order of the dispatcher's checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// Reads the mode with lstat, so a link is judged as itself and never as its target. The 07777 mask
// keeps the setuid, setgid and sticky bits along with the permissions. A failed call is reported
// and then yields 0 from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the whole file in binary mode through its stream buffer, so comparing the results shows
// any change to any byte.
std::string bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Opens the file directly, without the domain layer's schema, mode or journal setup, so tests can
// plant or inspect state behind the store's back. A failed open throws, which fails the test and
// carries the library's message.
Db raw(const std::string& path) {
  auto db = Db::open(path);
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

int64_t scalar(Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row for " + sql);
  return stmt->int64(0);
}

// Lists the schema objects of one type ("table" or "index"). Names starting with "sqlite_" are
// left out, so SQLite's own internal objects do not show up in exact set comparisons.
std::set<std::string> names_of(Db& db, const std::string& type) {
  std::set<std::string> out;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
  // The type is bound as ?1, not spliced into the SQL text.
  stmt->bind(1, type);
  while (*stmt->step()) out.insert(stmt->text(0));
  return out;
}

// ------------------------------------------------------------ database file

TEST(WorkspaceDatabase, FirstOpenCreatesPrivateFilesAndTheWholeSchema) {
  TempDir tmp;
  // Neither a/b nor data exists yet, so this checks that open creates the missing parents as well.
  std::string dir = tmp / "a/b/data";
  auto db = domain::open(dir);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/vexa.sqlite"), 0600u);
  // A user_version of 1 marks a fully created schema; the tests below use other values to model
  // foreign or newer files.
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 1);
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  // The busy timeout is in milliseconds: a connection waits up to 5 s for a lock before failing.
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->text(0), "wal");

  // Five shared tables plus the four image tables; the loop below adds one table and two indexes
  // for each entity.
  std::set<std::string> tables = {"workspaces", "record_index", "relations", "history", "mutation_receipts",
                                  "image_assets", "image_covers", "image_import_slots", "image_import_claims"};
  std::set<std::string> indexes;
  for (auto e : domain::kEntities) {
    tables.insert(std::string(e));
    indexes.insert("idx_" + std::string(e) + "_workspace");
    indexes.insert("idx_" + std::string(e) + "_source");
  }
  // 5 shared + 13 entity tables + 4 image tables = 22, which also pins the entity count at 13.
  EXPECT_EQ(tables.size(), 5u + 13u + 4u);
  // 13 entities × 2 indexes (workspace and source) = 26, before idx_relations_to is added.
  EXPECT_EQ(indexes.size(), 26u);
  indexes.insert("idx_relations_to");  // incoming links of a record
  // Exact set equality, so an extra table or index left by the creation batch fails as well as a
  // missing one.
  EXPECT_EQ(names_of(*db, "table"), tables);
  EXPECT_EQ(names_of(*db, "index"), indexes);

  // Wider modes set meanwhile are narrowed again on the next open.
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/vexa.sqlite").c_str(), 0644);
  // The second open must narrow both the directory and the file again, not only set the modes at
  // creation.
  ASSERT_TRUE(domain::open(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/vexa.sqlite"), 0600u);
}

TEST(WorkspaceDatabase, EntityTablesEnforceTheirKeysAndChecks) {
  TempDir tmp;
  // The workspace id is bound as ?1 in every statement below.
  std::string ws = testing::make_workspace(tmp.path());
  auto db = domain::open(tmp.path());
  ASSERT_TRUE(db);
  // Returns "" on success and the SQLite error text otherwise, so every case compares a single
  // string.
  auto run = [&](const std::string& sql) -> std::string {
    auto stmt = db->prepare(sql);
    if (!stmt) return stmt.error();
    stmt->bind(1, ws);
    auto done = stmt->run();
    return done ? "" : done.error();
  };
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  } cases[] = {
      {"row without index row", "INSERT INTO gigs(id,workspace_id,title,fields_json,source_json) VALUES('g1',?1,'t','{}','{}')",
       "FOREIGN KEY constraint failed"},
      {"index row", "INSERT INTO record_index VALUES(?1,'gigs','g1')", ""},
      {"row", "INSERT INTO gigs(id,workspace_id,title,fields_json,source_json,source_key) VALUES('g1',?1,'t','{}','{}','k')",
       ""},
      {"other entity_name", "INSERT INTO gigs(id,workspace_id,entity_name,title,fields_json,source_json) VALUES('g2',?1,'tasks','t','{}','{}')",
       "CHECK constraint failed: entity_name='gigs'"},
      {"index row 2", "INSERT INTO record_index VALUES(?1,'gigs','g2')", ""},
      {"same source key", "INSERT INTO gigs(id,workspace_id,title,fields_json,source_json,source_key) VALUES('g2',?1,'t','{}','{}','k')",
       "UNIQUE constraint failed: gigs.workspace_id, gigs.source_key"},
      {"null source keys", "INSERT INTO gigs(id,workspace_id,title,fields_json,source_json) VALUES('g2',?1,'t','{}','{}')", ""},
  };
  // Order matters: each case relies on the rows earlier cases left. g1's row needs its
  // record_index row to satisfy the foreign key. The "same source key" case collides with g1's
  // 'k'. Rows with a NULL source_key never collide, because SQLite's UNIQUE treats NULLs as
  // distinct.
  for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.error) << c.name;
}

TEST(WorkspaceDatabase, SymlinksAreRefused) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  // A link in place of the data directory is refused before anything is created through it.
  auto linked_dir = domain::open(tmp / "linked");
  ASSERT_FALSE(linked_dir);
  EXPECT_EQ(linked_dir.error(), "Vexa data directory cannot be a symlink");
  // The link's target gets no database file.
  EXPECT_FALSE(fs::exists(tmp / "real/vexa.sqlite"));

  // vexa.sqlite as a link to an existing file, and as a dangling link.
  fs::create_directory(tmp / "d1");
  { std::ofstream(tmp / "other.sqlite") << ""; }
  // vexa.sqlite is a link to an existing, empty file.
  fs::create_symlink(tmp / "other.sqlite", tmp / "d1/vexa.sqlite");
  auto linked_file = domain::open(tmp / "d1");
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error(), "Vexa database path cannot be a symlink");
  // The target is still empty, so no connection was made through the link.
  EXPECT_EQ(bytes_of(tmp / "other.sqlite"), "");

  fs::create_directory(tmp / "d2");
  // The link points at a file that does not exist.
  fs::create_symlink(tmp / "missing.sqlite", tmp / "d2/vexa.sqlite");
  auto dangling = domain::open(tmp / "d2");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "Vexa database path cannot be a symlink");
  // Opening must not create the missing target by following the link.
  EXPECT_FALSE(fs::exists(tmp / "missing.sqlite"));

  // A directory where the database file belongs is refused by name, its mode untouched.
  fs::create_directories(tmp / "d3/vexa.sqlite");
  // The directory standing at the database name gets a mode wider than 0600.
  fs::permissions(tmp / "d3/vexa.sqlite", fs::perms(0755));
  auto directory = domain::open(tmp / "d3");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "vexa.sqlite is not a regular file");
  // The mode stays 0755, so the refusal comes before any narrowing of modes.
  EXPECT_EQ(mode_of(tmp / "d3/vexa.sqlite"), 0755u);

  // A dangling link in place of the data directory is refused as a link.
  fs::create_directory_symlink(tmp / "gone", tmp / "dangling-dir");
  // The link's target directory does not exist.
  auto dangling_dir = domain::open(tmp / "dangling-dir");
  ASSERT_FALSE(dangling_dir);
  EXPECT_EQ(dangling_dir.error(), "Vexa data directory cannot be a symlink");
  // The missing target directory is not created through the link.
  EXPECT_FALSE(fs::exists(tmp / "gone"));
}

TEST(WorkspaceDatabase, NewerVersionIsRefusedAndLeftUntouched) {
  TempDir tmp;
  {
    // Plants a file at version 2 with a table this app does not know.
    Db db = raw(tmp / "vexa.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE later(x); PRAGMA user_version=2;"));
  }
  ::chmod((tmp / "vexa.sqlite").c_str(), 0600);
  // Snapshot of the exact bytes before the refused open.
  std::string before = bytes_of(tmp / "vexa.sqlite");
  auto db = domain::open(tmp.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "database version 2 is newer than this app");
  // Uses EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print the whole database.
  EXPECT_TRUE(bytes_of(tmp / "vexa.sqlite") == before) << "the refused file was changed";
  // No log file appears, so the refusal happens before the switch to WAL.
  EXPECT_FALSE(fs::exists(tmp / "vexa.sqlite-wal"));
}

TEST(WorkspaceDatabase, FailedCreationLeavesVersionZeroAndNoTables) {
  TempDir tmp;
  {
    Db db = raw(tmp / "vexa.sqlite");
    // The creation batch also creates a table called gigs, so it must fail on this one.
    ASSERT_TRUE(db.exec("CREATE TABLE gigs(x);"));  // the creation batch will collide here
  }
  auto db = domain::open(tmp.path());
  ASSERT_FALSE(db);
  // The message is SQLite's own error for the collision.
  EXPECT_EQ(db.error(), "table gigs already exists");
  Db check = raw(tmp / "vexa.sqlite");
  // The version stays 0 and only the planted table remains, so the batch ran all-or-nothing and
  // nothing of it is kept.
  EXPECT_EQ(scalar(check, "PRAGMA user_version"), 0);
  EXPECT_EQ(names_of(check, "table"), std::set<std::string>{"gigs"});
}

TEST(WorkspaceDatabase, ExistingVersionsAreNotRepairedButGainImageTables) {
  // 1 claims the current schema and -1 is a foreign value; both files hold no tables at all.
  for (int version : {1, -1}) {
    TempDir tmp;
    {
      Db db = raw(tmp / "vexa.sqlite");
      ASSERT_TRUE(db.exec("PRAGMA user_version=" + std::to_string(version) + ";"));
    }
    // Opening twice checks that adding the image tables is repeatable and does not fail once they
    // exist.
    for (int i = 0; i < 2; ++i) {  // the second open must be a no-op
      auto db = domain::open(tmp.path());
      ASSERT_TRUE(db) << version << ": " << db.error();
      // Only the four image tables are added; the missing core tables are not made again for a
      // file that already carries a version.
      EXPECT_EQ(names_of(*db, "table"),
                (std::set<std::string>{"image_assets", "image_covers", "image_import_slots", "image_import_claims"}))
          << version;
      // The stored version is kept as it was, including the negative one.
      EXPECT_EQ(scalar(*db, "PRAGMA user_version"), version);
      auto mode = db->prepare("PRAGMA journal_mode");
      ASSERT_TRUE(mode && *mode->step());
      EXPECT_EQ(mode->text(0), "wal") << version;  // a file in another journal mode is switched
    }
    // A real operation then fails on the missing core table, with SQLite's message passed through.
    auto get = domain::dispatch(tmp.path(), "workspace.get", json::object());
    ASSERT_FALSE(get) << version;
    EXPECT_EQ(get.error(), "no such table: workspaces") << version;
  }
}

TEST(WorkspaceDatabase, AnyMissingImageTableIsMadeAgainOnOpen) {
  const std::set<std::string> images = {"image_assets", "image_covers", "image_import_slots", "image_import_claims"};
  // Drops each image table in turn from an otherwise complete store.
  for (const auto& gone : images) {
    TempDir tmp;
    std::string ws = testing::make_workspace(tmp.path());
    {
      Db db = raw(tmp / "vexa.sqlite");
      ASSERT_TRUE(db.exec("DROP TABLE " + gone));
    }
    auto db = domain::open(tmp.path());
    ASSERT_TRUE(db) << gone << ": " << db.error();
    auto tables = names_of(*db, "table");
    // The dropped table comes back and the other three are still there.
    for (const auto& name : images) EXPECT_TRUE(tables.contains(name)) << gone << " dropped, " << name << " missing";
    // The workspace row survives the reopen, so recreating the table does not rebuild the store.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM workspaces"), 1) << gone;
  }
}

TEST(WorkspaceDatabase, AWholeStoreInAnotherJournalModeIsSwitchedBack) {
  TempDir tmp;
  testing::make_workspace(tmp.path());
  {
    Db db = raw(tmp / "vexa.sqlite");
    // Moves a complete store out of WAL into rollback-journal mode.
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=DELETE;"));
  }
  auto db = domain::open(tmp.path());
  ASSERT_TRUE(db) << db.error();
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  // Open switches the store back to WAL without losing its rows.
  EXPECT_EQ(mode->text(0), "wal");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM workspaces"), 1);
}

TEST(WorkspaceDatabase, ClosingLeavesTheLogForTheNextCall) {
  // A call's connection closes without checkpointing, so the log is not
  // deleted and built again on every call; what it holds stays readable.
  TempDir tmp;
  ASSERT_TRUE(domain::dispatch(tmp.path(), "workspace.create", json{{"name", "Band"}}));
  // The log still exists after the call has returned and its connection has closed.
  EXPECT_TRUE(fs::exists(tmp / "vexa.sqlite-wal"));
  // A second call, on a fresh connection, reads what the first one wrote.
  auto again = domain::dispatch(tmp.path(), "workspace.get", json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("name"), "Band");
  // An independent connection also sees the row, so the log's contents are readable from outside
  // the store.
  Db other = raw(tmp / "vexa.sqlite");
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM workspaces"), 1);
}

// Every connection re-reads the whole log when it opens. Once the log has
// been copied back it must also be cut, or it only grows (each open rebuilds
// the log index without knowing what was copied back) and every call slows
// down with it.
TEST(WorkspaceDatabase, TheLogStaysShortAcrossManySaves) {
  TempDir tmp;
  std::string ws = testing::make_workspace(tmp.path());
  int saved = 0;
  auto save = [&](int i) {
    auto answer = domain::dispatch(tmp.path(), "records.save",
                                  json{{"workspaceId", ws},
                                       {"entity", "contacts"},
                                       {"title", "Person " + std::to_string(i)},
                                       {"fields", {{"Contact", std::string(2000, 'a' + i % 26)}}}});
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    ++saved;
  };
  // Reads the log's current size from the file system.
  auto log_size = [&] { return fs::file_size(tmp / "vexa.sqlite-wal"); };
  // One log frame is a page plus SQLite's 24-byte frame header; 4096 is the page size this bound
  // assumes.
  constexpr std::uintmax_t kFrame = 4096 + 24;
  std::uintmax_t longest = 0;
  // Each save carries a 2000-byte field, and the largest log size seen is kept.
  for (int i = 0; i < 150; ++i) {
    save(i);
    longest = std::max(longest, log_size());
  }
  // 150 saves must never push the log past 400 frames (about 1.6 MB), which a log that only grew
  // would exceed.
  EXPECT_LE(longest, 400 * kFrame);

  // A reader on an older snapshot keeps the log from being cut; saves go on
  // without waiting for it, and the next save after it ends cuts the log.
  Db reader = raw(tmp / "vexa.sqlite");
  // BEGIN plus a read opens a read transaction, which pins an older snapshot and stops the log
  // from being cut.
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM contacts;"));
  // These 50 saves must succeed while the reader holds its snapshot.
  for (int i = 150; i < 200; ++i) save(i);
  // Ends the read transaction, so the log may be cut again.
  ASSERT_TRUE(reader.exec("COMMIT;"));
  std::uintmax_t held = log_size();
  // Saves until the log shrinks, at most 60 more times, and stops early once the log is smaller
  // than it was.
  for (int i = 200; i < 260 && log_size() >= held; ++i) save(i);
  EXPECT_LT(log_size(), held);

  // Every save counted by the lambda is present and the file passes its integrity check, so
  // cutting the log lost nothing.
  Db other = raw(tmp / "vexa.sqlite");
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM contacts"), saved);
  auto check = other.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->text(0), "ok");
}

TEST(WorkspaceDatabase, EveryDescriptorIsCloseOnExec) {
  TempDir tmp;
  std::string ws = testing::make_workspace(tmp.path());
  auto db = domain::open(tmp.path());
  ASSERT_TRUE(db);
  // The id is spliced into the SQL text. The write makes the connection open the log and
  // shared-memory files, so their descriptors are in the table below.
  ASSERT_TRUE(db->exec("INSERT INTO record_index VALUES('" + ws + "','tasks','t1')"));  // WAL and shm in use
  int open_files = 0;
  // Each entry in /proc/self/fd is a link to whatever that descriptor has open.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    // Skips descriptors that cannot be read and anything outside the temporary directory, such as
    // gtest's own files.
    if (ec || !target.starts_with(tmp.path())) continue;
    ++open_files;
    // Each descriptor under the data directory must be closed when the process execs, so a child
    // program never inherits the database.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  // At least the database and its log must have been found, or the loop proved nothing.
  EXPECT_GE(open_files, 2);
}

// ----------------------------------------------------- catalog and checks

TEST(FieldCatalog, EveryEntityHasOneTitleAndConsistentRelations) {
  // One catalog entry per entity.
  json catalog = domain::catalog();
  ASSERT_EQ(catalog.size(), 13u);
  // Fixes the field count of each entity, so adding or dropping a field fails here.
  std::map<std::string, size_t> counts = {{"tasks", 23},    {"interactions", 21}, {"notes", 19},     {"gigs", 41},
                                          {"finances", 27}, {"contacts", 30},     {"companies", 28}, {"documents", 24},
                                          {"locations", 21}, {"schedule", 15},    {"tags", 17},      {"profile", 11},
                                          {"services", 12}};
  for (auto e : domain::kEntities) {
    std::string entity(e);
    const json& entry = catalog.at(entity);
    EXPECT_EQ(entry.at("fields").size(), counts[entity]) << entity;
    int titles = 0;
    std::set<std::string> targets;
    json relation_fields = json::object();
    for (auto& [name, type] : entry.at("fields").items()) {
      if (type == "Title") ++titles;
      // at() throws if a Relation field has no target in relationFields.
      if (type == "Relation") relation_fields[name] = entry.at("relationFields").at(name);
    }
    EXPECT_EQ(titles, 1) << entity;
    // relationFields must hold exactly the Relation-typed fields and nothing else.
    EXPECT_EQ(entry.at("relationFields"), relation_fields) << entity;
    for (auto& [name, target] : relation_fields.items()) targets.insert(target.get<std::string>());
    // relations is the distinct targets in sorted order, because the set sorts them before they
    // are copied to the array.
    EXPECT_EQ(entry.at("relations"), json(std::vector<std::string>(targets.begin(), targets.end()))) << entity;
  }
}

TEST(FieldCatalog, FieldsForAcceptsAndRefusesValues) {
  struct Case {
    const char* entity;
    const char* input;
    // An empty error string marks an input the catalog accepts.
    const char* error;  // "" when accepted
  } cases[] = {
      {"tasks", R"({})", ""},
      {"tasks", R"({"fields":null})", "fields must be an object"},
      {"tasks", R"({"fields":[]})", "fields must be an object"},
      {"tasks", R"({"fields":{"Status":"Open","Unique ID":1}})", "Unique ID is relational or derived"},
      {"tasks", R"({"fields":{"Gigs":[]}})", "Gigs is relational or derived"},
      {"tasks", R"({"fields":{"Nope":"x"}})", "unknown tasks field: Nope"},
      {"tasks", R"({"fields":{"status":"x"}})", "unknown tasks field: status"},
      {"finances", R"({"fields":{"Zzz":"x","Amount":"12"}})", "invalid value for Amount: Number (currency)"},
      {"finances", R"({"fields":{"Amount":12.5}})", "invalid value for Amount: Number (currency)"},
      {"finances", R"({"fields":{"Amount":null}})", "invalid value for Amount: Number (currency)"},
      {"finances", R"({"fields":{"Amount":9223372036854775808}})", "invalid value for Amount: Number (currency)"},
      {"finances", R"({"fields":{"Amount":-9223372036854775808}})", ""},
      {"finances", R"({"fields":{"Amount":1250,"Direction":"Income","Status":"Paid"}})", ""},
      {"finances", R"({"fields":{"Direction":"income"}})", "invalid finance direction"},
      {"finances", R"({"fields":{"Direction":null}})", "invalid finance direction"},
      {"finances", R"({"fields":{"Status":"Due"}})", "invalid finance status"},
      {"finances", R"({"fields":{"Mileage":null}})", "invalid value for Mileage: Number"},
      {"profile", R"({"fields":{"Tax Set-Aside Percentage":12.5}})", ""},
      {"profile", R"({"fields":{"Currency":null}})", "unsupported currency for integer-cent beta"},
      {"profile", R"({"fields":{"Currency":"CHF"}})", "unsupported currency for integer-cent beta"},
      {"profile", R"({"fields":{"Currency":"EUR"}})", ""},
      {"notes", R"({"fields":{"Pinned":"true"}})", "invalid value for Pinned: Checkbox"},
      {"notes", R"({"fields":{"Pinned":false,"Note Details":null}})", ""},
      {"notes", R"({"fields":{"Note Details":5}})", "invalid value for Note Details: Text"},
      {"gigs", R"({"fields":{"Work kind":null}})", ""},
      {"gigs", R"({"fields":{"Work kind":"Crew / work"}})", ""},
      {"gigs", R"({"fields":{"Work kind":"performance"}})",
       "Work kind must be Performance, Crew / work or Other; omit it to leave unclassified"},
      {"gigs", R"({"fields":{"Work kind":3}})", "invalid value for Work kind: Select"},
      {"gigs", R"({"fields":{"Net":1}})", "Net is relational or derived"},
  };
  // Cases cover key spelling (exact case, no unknown names), refused relational or derived fields,
  // value types, and closed value lists. Amounts must be integers: both ends of int64 are tested,
  // and 9223372036854775808 is one past the maximum. The "Zzz" case shows the Amount error being
  // reported rather than the unknown name.
  for (const auto& c : cases) {
    json input = json::parse(c.input);
    auto out = domain::fields_for(c.entity, input);
    std::string label = std::string(c.entity) + " " + c.input;
    if (*c.error) {
      ASSERT_FALSE(out) << label;
      EXPECT_EQ(out.error(), c.error) << label;
    } else {
      ASSERT_TRUE(out) << label << ": " << out.error();
      // An accepted input comes back unchanged, or as an empty object when fields is absent.
      EXPECT_EQ(*out, input.value("fields", json::object())) << label;
    }
  }
}

TEST(ArgumentChecks, NeedAndTable) {
  struct Case {
    const char* input;
    const char* key;
    const char* need;   // answer or message
    const char* table;  // answer or message
  } cases[] = {
      {R"({"entity":" gigs "})", "entity", " gigs ", "unknown entity:  gigs "},
      {R"({"entity":" tasks"})", "entity", " tasks", "unknown entity:  tasks"},
      {R"({"entity":"tasks"})", "entity", "tasks", "tasks"},
      {R"({"entity":"Gigs"})", "entity", "Gigs", "unknown entity: Gigs"},
      {R"({"entity":"   "})", "entity", "entity is required", "entity is required"},
      {"{\"entity\":\"\\u3000\\u00a0\\t\"}", "entity", "entity is required", "entity is required"},
      {R"({"entity":null})", "entity", "entity is required", "entity is required"},
      {R"({"entity":5})", "entity", "entity is required", "entity is required"},
      {R"({})", "workspaceId", "workspaceId is required", "workspaceId is required"},
  };
  // Each case compares either the answer or the error message of both checks against one string.
  for (const auto& c : cases) {
    json input = json::parse(c.input);
    auto need = domain::need(input, c.key);
    auto table = domain::table(input, c.key);
    EXPECT_EQ(need ? *need : need.error(), c.need) << c.input;
    EXPECT_EQ(table ? *table : table.error(), c.table) << c.input;
  }
}

TEST(ArgumentChecks, ValidIsoDay) {
  // Covers leap years (2000 yes, 1900 no), month lengths, zero months and days, year 0000 refused
  // while 0001 passes, and strict YYYY-MM-DD form with no time, sign, other separator or
  // single-digit field.
  std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {"2023-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
      {"2024-12-31", true},  {"2024-04-31", false}, {"2024-13-01", false}, {"2024-00-10", false},
      {"2024-01-00", false}, {"0000-01-01", false}, {"0001-01-01", true},  {"2024-1-01", false},
      {"2024/01/01", false}, {"2024-01-01T00:00", false}, {"", false},    {"+024-01-01", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(domain::valid_iso_day(text), valid) << text;
}

// ------------------------------------------------- receipts and history

class Receipts : public ::testing::Test {
 protected:
  // Creates the workspace before opening the connection the tests use, so the schema and one
  // workspace already exist. A failed ASSERT here skips the test body.
  void SetUp() override {
    ws_ = testing::make_workspace(tmp_.path());
    auto db = domain::open(tmp_.path());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  TempDir tmp_;
  std::string ws_;
  Db db_;
};

TEST_F(Receipts, KeyBoundsAndKeylessCalls) {
  struct Case {
    const char* name;
    // A null key stands for both the absent member and the explicit null; the absent flag tells
    // the two apart.
    json key;  // null json here means: member absent
    bool absent;
    const char* error;
  } cases[] = {
      {"absent", nullptr, true, ""},
      {"null", nullptr, false, ""},
      {"number", 42, false, ""},
      {"object", json::object(), false, ""},
      {"200 ASCII", std::string(200, 'k'), false, ""},
      {"201 ASCII", std::string(201, 'k'), false, "idempotencyKey must be 1-200 characters"},
      {"101 two-byte characters", [] { std::string s; for (int i = 0; i < 101; ++i) s += "\xc3\xa9"; return s; }(),
       false, "idempotencyKey must be 1-200 characters"},
      {"empty", "", false, "idempotencyKey must be 1-200 characters"},
      {"blank", "   ", false, ""},
  };
  // Non-string keys (null, number, object) pass and store nothing. The limit counts bytes: 101
  // two-byte characters are 202 bytes and are refused. A blank string is a valid key and is
  // stored.
  for (const auto& c : cases) {
    json input = {{"title", "x"}};
    if (!c.absent) input["idempotencyKey"] = c.key;
    // With no receipt stored yet, replay answers with an empty optional, meaning "run the call".
    auto replayed = domain::replay(db_, ws_, "records.save", input);
    if (*c.error) {
      ASSERT_FALSE(replayed) << c.name;
      EXPECT_EQ(replayed.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(replayed) << c.name << ": " << replayed.error();
    EXPECT_FALSE(replayed->has_value()) << c.name;
    int64_t before = scalar(db_, "SELECT count(*) FROM mutation_receipts");
    ASSERT_TRUE(domain::receipt(db_, ws_, "records.save", input, json{{"ok", true}})) << c.name;
    // A receipt row is written only when the key is a string.
    int64_t stored = c.key.is_string() ? 1 : 0;
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM mutation_receipts"), before + stored) << c.name;
  }
}

TEST_F(Receipts, ReplayMatchesTheRequestTextByteForByte) {
  json input = json::parse(R"({"idempotencyKey":"k1","title":"Gig","fields":{"Fee":1,"Status":"Open"}})");
  json answer = json::parse(R"({"id":"r1","revision":1.0})");
  // Stores one receipt, then checks how its request and answer are kept as text.
  ASSERT_TRUE(domain::receipt(db_, ws_, "records.save", input, answer));
  {
    auto stmt = db_.prepare("SELECT request_json,result_json FROM mutation_receipts");
    ASSERT_TRUE(*stmt->step());
    // The request is stored with its members in sorted key order, not the order they came in.
    EXPECT_EQ(stmt->text(0), R"({"fields":{"Fee":1,"Status":"Open"},"idempotencyKey":"k1","title":"Gig"})");
    // The answer text keeps 1.0 as it was written.
    EXPECT_EQ(stmt->text(1), R"({"id":"r1","revision":1.0})");
  }
  struct Case {
    const char* name;
    const char* operation;
    const char* input;
    const char* outcome;  // stored answer text, "none", or a message
  } cases[] = {
      {"same members in another order", "records.save",
       R"({"title":"Gig","fields":{"Status":"Open","Fee":1},"idempotencyKey":"k1"})", R"({"id":"r1","revision":1.0})"},
      {"1 written as 1.0", "records.save", R"({"title":"Gig","fields":{"Status":"Open","Fee":1.0},"idempotencyKey":"k1"})",
       "idempotency key reused with different input"},
      {"trailing space", "records.save", R"({"title":"Gig ","fields":{"Status":"Open","Fee":1},"idempotencyKey":"k1"})",
       "idempotency key reused with different input"},
      {"another operation", "relations.link", R"({"title":"Gig","fields":{"Status":"Open","Fee":1},"idempotencyKey":"k1"})",
       "none"},
      {"another key", "records.save", R"({"title":"Gig","fields":{"Status":"Open","Fee":1},"idempotencyKey":"k2"})", "none"},
  };
  // Reordered members still match, because both texts come out sorted. 1.0 for 1 and a trailing
  // space change the text and are refused. Another operation or key finds no receipt.
  for (const auto& c : cases) {
    auto out = domain::replay(db_, ws_, c.operation, json::parse(c.input));
    // Maps each outcome to one string: the error message, "none", or the stored answer text.
    std::string got = !out ? out.error() : !out->has_value() ? "none" : json_text(**out);
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  // A second receipt under the same key is refused by the table's key.
  auto again = domain::receipt(db_, ws_, "records.save", input, answer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "UNIQUE constraint failed: mutation_receipts.workspace_id, mutation_receipts.operation, "
            "mutation_receipts.idempotency_key");
  // A damaged stored answer fails with the JSON reader's message.
  ASSERT_TRUE(db_.exec("UPDATE mutation_receipts SET result_json='{' WHERE idempotency_key='k1'"));
  auto damaged = domain::replay(db_, ws_, "records.save", input);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("parse error"), std::string::npos) << damaged.error();
}

TEST_F(Receipts, HistoryRowsKeepNullsAndStampTheTime) {
  // Writes a history row with an entity and record id, after the workspace creation's own row.
  ASSERT_TRUE(domain::history(db_, ws_, "records.save", std::string("gigs"), std::string("g1"), "Saved gigs g1: x"));
  // Ordered by rowid, so rows come back in the order they were inserted.
  auto stmt = db_.prepare("SELECT id,operation,entity,record_id,summary,created_at FROM history ORDER BY rowid");
  struct Row {
    std::string operation;
    std::optional<std::string> entity, record;
    std::string summary;
  } expected[] = {{"workspace.create", std::nullopt, std::nullopt, "Workspace created"},
                  {"records.save", "gigs", "g1", "Saved gigs g1: x"}};
  for (const auto& row : expected) {
    ASSERT_TRUE(*stmt->step());
    // The id must parse as a UUID and equal its own parsed text.
    EXPECT_TRUE(parse_uuid(stmt->text(0)) == stmt->text(0)) << stmt->text(0);
    EXPECT_EQ(stmt->text(1), row.operation);
    // text_or_null gives nullopt for SQL NULL, so the creation row's missing entity stays distinct
    // from an empty string.
    EXPECT_EQ(stmt->text_or_null(2), row.entity) << row.operation;
    EXPECT_EQ(stmt->text_or_null(3), row.record) << row.operation;
    EXPECT_EQ(stmt->text(4), row.summary);
    // created_at is "YYYY-MM-DD HH:MM:SS": a valid day, 19 characters, a space at offset 10.
    EXPECT_TRUE(domain::valid_iso_day(stmt->text(5).substr(0, 10)) && stmt->text(5).size() == 19 &&
                stmt->text(5)[10] == ' ')
        << stmt->text(5);
  }
  // Exactly the two expected rows exist.
  EXPECT_FALSE(*stmt->step());
}

TEST(AuditSummary, Cases) {
  std::string long_title(130, 't');
  std::string long_status(100, 's');
  struct Case {
    const char* name;
    std::string title;
    json fields;
    std::string summary;
  } cases[] = {
      {"spec example", "Wedding at the barn",
       {{"Status", "Confirmed"}, {"Date", "2025-06-14"}, {"Fee", 900}, {"Venue", "ignored"}},
       "Saved gigs id1: Wedding at the barn; Status Confirmed; Date 2025-06-14; Fee 900 cents"},
      {"all eight in order", "T",
       {{"Role", "r"}, {"Rate Type", "h"}, {"Direction", "d"}, {"Amount", "12"}, {"Fee", nullptr},
        {"Due Date", "2025-01-01"}, {"Date", "x"}, {"Status", "s"}},
       "Saved gigs id1: T; Status s; Date x; Due Date 2025-01-01; Fee null cents; Amount \"12\" cents; Direction d; "
       "Rate Type h; Role r"},
      {"cuts", long_title, {{"Status", long_status}, {"Fee", 12.5}},
       "Saved gigs id1: " + std::string(120, 't') + "; Status " + std::string(80, 's') + "; Fee 12.5 cents"},
      {"non-text and empty values", "T", {{"Status", 5}, {"Date", ""}, {"Role", nullptr}}, "Saved gigs id1: T"},
      {"multi-byte title", "\xc3\xa9t\xc3\xa9", json::object(), "Saved gigs id1: \xc3\xa9t\xc3\xa9"},
  };
  // Only eight fields are listed, in the fixed order Status, Date, Due Date, Fee, Amount,
  // Direction, Rate Type, Role; Venue is dropped. Fee and Amount print any value as JSON with "
  // cents" (null, a quoted "12", 12.5). Other fields need non-empty text. Titles are cut to 120
  // characters and Status to 80.
  for (const auto& c : cases) EXPECT_EQ(domain::audit_summary("gigs", "id1", c.title, c.fields), c.summary) << c.name;
}

// ------------------------------------------ workspace and schema operations

TEST(WorkspaceOperations, CreateGetAndDescribeThroughToolsCall) {
  TempDir tmp;
  Server server(tmp.path());
  // Before any workspace exists, get answers null, not an error.
  EXPECT_EQ(server.ok("vexa_workspace_get", json::object()), nullptr);
  // The name is trimmed before it is stored.
  json created = server.ok("vexa_workspace_create", {{"name", "  Band  "}});
  EXPECT_EQ(created.at("existing"), false);
  EXPECT_EQ(created.at("name"), "Band");
  std::string id = created.at("id");
  EXPECT_EQ(parse_uuid(id), id);

  // A second create returns the existing workspace with its original name and ignores the new one.
  json again = server.ok("vexa_workspace_create", {{"name", "Other"}});
  EXPECT_EQ(again, (json{{"existing", true}, {"id", id}, {"name", "Band"}}));

  json local = server.ok("vexa_workspace_get", json::object());
  EXPECT_EQ(local.at("id"), id);
  EXPECT_EQ(local.at("name"), "Band");
  EXPECT_EQ(local.size(), 3u);
  // A null, a non-string or the matching id all return the local workspace.
  for (const json& args : {json{{"workspaceId", nullptr}}, json{{"workspaceId", 7}}, json{{"workspaceId", id}}})
    EXPECT_EQ(server.ok("vexa_workspace_get", args), local) << args;
  // Any other string, empty included, returns null.
  for (const char* other : {"", " ", "nope", " x"})
    EXPECT_EQ(server.ok("vexa_workspace_get", {{"workspaceId", other}}), nullptr) << other;

  std::string three_byte;
  // 200 three-byte characters are 600 bytes, over the limit though only 200 characters.
  for (int i = 0; i < 200; ++i) three_byte += "\xe2\x82\xac";
  struct Refusal {
    const char* tool;
    json args;
    const char* message;
  } refusals[] = {
      {"vexa_workspace_create", {{"name", "   "}}, "name is required"},
      {"vexa_workspace_create", json::object(), "name is required"},
      {"vexa_workspace_create", {{"name", " " + std::string(201, 'n') + " "}}, "name too long"},
      {"vexa_workspace_create", {{"name", three_byte}}, "name too long"},
      {"vexa_schema_describe", json::object(), "entity is required"},
      {"vexa_schema_describe", {{"entity", "Gigs"}}, "unknown entity: Gigs"},
  };
  // The name is trimmed before the length check, so 201 'n's inside spaces are still too long.
  for (const auto& r : refusals) EXPECT_EQ(server.error(r.tool, r.args), r.message) << r.tool << " " << r.args;
  // 200 bytes are accepted (the workspace exists, so the call answers it).
  EXPECT_EQ(server.ok("vexa_workspace_create", {{"name", std::string(200, 'n')}}).at("existing"), true);

  // schema.describe turns the catalog's relationFields map into an array of name/target pairs.
  json services = server.ok("vexa_schema_describe", {{"entity", "services"}});
  EXPECT_EQ(services.at("entity"), "services");
  EXPECT_EQ(services.at("fields"), domain::catalog().at("services").at("fields"));
  EXPECT_EQ(services.at("relationFields"),
            json::parse(R"([{"name":"Gigs","targetEntity":"gigs"},{"name":"Tags","targetEntity":"tags"}])"));
  EXPECT_EQ(services.size(), 3u);
  EXPECT_EQ(server.ok("vexa_schema_describe", {{"entity", "profile"}}).at("relationFields"),
            json::parse(R"([{"name":"Home Base","targetEntity":"locations"}])"));

  // The one history row of the creation.
  Db db = raw(tmp / "vexa.sqlite");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspaces"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history WHERE operation='workspace.create' AND entity IS NULL AND "
                       "record_id IS NULL AND summary='Workspace created'"),
            1);
}

TEST(WorkspaceOperations, ConcurrentCreatesMakeOneWorkspace) {
  TempDir tmp;
  // The schema is created first, so the threads race only on creating the workspace.
  ASSERT_TRUE(domain::open(tmp.path()));  // schema first; creation alone races here
  constexpr int kThreads = 8;
  // The barrier releases all eight threads at once, so their creates overlap.
  std::barrier start(kThreads);
  std::vector<Result> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread's dispatch works on its own connection to the same file.
      outcomes[i] = domain::dispatch(tmp.path(), "workspace.create", {{"name", "W" + std::to_string(i)}});
    });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  int fresh = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error();
    ids.insert(o->at("id").get<std::string>());
    fresh += o->at("existing") == false;
  }
  // Every thread receives the same id and exactly one is marked new, so one workspace and one
  // history row exist.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(fresh, 1);
  Db db = raw(tmp / "vexa.sqlite");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspaces"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history"), 1);
}

TEST(WorkspaceOperations, EarliestWorkspaceBreaksTiesByRowid) {
  TempDir tmp;
  ASSERT_TRUE(domain::open(tmp.path()));
  {
    Db db = raw(tmp / "vexa.sqlite");
    // Two workspaces with equal creation times; the first inserted one has the lower rowid but the
    // id that sorts later.
    ASSERT_TRUE(db.exec("INSERT INTO workspaces VALUES('zz-first','First','2025-01-01 00:00:00');"
                        "INSERT INTO workspaces VALUES('aa-second','Second','2025-01-01 00:00:00');"));
  }
  auto got = domain::dispatch(tmp.path(), "workspace.get", json::object());
  ASSERT_TRUE(got);
  // get picks the lower rowid, not the smaller id.
  EXPECT_EQ(got->at("id"), "zz-first");
  // create also answers with that same earliest workspace.
  auto created = domain::dispatch(tmp.path(), "workspace.create", {{"name", "x"}});
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (json{{"existing", true}, {"id", "zz-first"}, {"name", "First"}}));
}

// ------------------------------------------------------------- dispatcher

TEST(Dispatcher, InputMustBeAnObjectBeforeAnythingElse) {
  TempDir tmp;
  std::string dir = tmp / "data";
  // The object check comes before routing, so known, memory, and unknown names all give the same
  // error.
  for (const char* operation : {"workspace.get", "memory.search", "memory.nonsense", "no.such", "records.list"})
    for (const json& input : {json::array(), json("text"), json(nullptr), json(3)}) {
      auto out = domain::dispatch(dir, operation, input);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "input must be an object") << operation << " " << input;
    }
  // No failed call has created the data directory.
  EXPECT_FALSE(fs::exists(dir));
  // Memory operations go to the memory family without opening the database.
  auto memory = domain::dispatch(dir, "memory.nonsense", json::object());
  ASSERT_FALSE(memory);
  EXPECT_FALSE(fs::exists(dir));
  // Any other name opens (and creates) the database first.
  for (const char* operation : {"Records.list", "records.list ", ""}) {
    auto out = domain::dispatch(dir, operation, json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "unknown operation: " + std::string(operation));
  }
  // Those refused calls still created the database file.
  EXPECT_TRUE(fs::exists(dir + "/vexa.sqlite"));
}

TEST(Dispatcher, ViewArgumentsAreCheckedInOrder) {
  TempDir tmp;
  std::string ws = testing::make_workspace(tmp.path());
  json base = {{"workspaceId", ws}, {"today", "2025-03-01"}, {"timeZone", "UTC"}};
  // Builds input from the valid base; "<absent>" removes a key, and any other value replaces it.
  auto with = [&](json changes) {
    json input = base;
    for (auto& [k, v] : changes.items()) {
      if (v == "<absent>") input.erase(k);
      else input[k] = v;
    }
    return input;
  };
  struct Case {
    const char* operation;
    json input;
    const char* message;
  } cases[] = {
      {"agenda.list", json::object(), "workspaceId is required"},
      {"agenda.list", {{"workspaceId", "  "}, {"today", 5}}, "workspaceId is required"},
      {"agenda.list", {{"workspaceId", "nope"}}, "workspace not found"},
      {"agenda.list", with({{"today", "<absent>"}, {"limit", 0}}), "today is required"},
      {"agenda.list", with({{"timeZone", "<absent>"}}), "timeZone is required"},
      {"agenda.list", with({{"recordKind", nullptr}, {"offset", -1}}), "recordKind must be text"},
      {"agenda.list", with({{"recordKind", "Performance"}}), "Unknown agenda classification"},
      {"agenda.list", with({{"offset", 10001}, {"limit", 0}}), "Invalid agenda offset"},
      {"agenda.list", with({{"offset", 1.0}}), "Invalid agenda offset"},
      {"agenda.list", with({{"offset", nullptr}}), "Invalid agenda offset"},
      {"agenda.list", with({{"limit", 0}}), "Invalid agenda limit"},
      {"agenda.list", with({{"limit", 51}}), "Invalid agenda limit"},
      {"agenda.list", with({{"limit", -1}}), "Invalid agenda limit"},
      {"agenda.list", with({{"limit", 5.5}}), "Invalid agenda limit"},
      {"agenda.list", with({{"limit", 5.0}}), "Invalid agenda limit"},
      {"agenda.list", with({{"limit", "5"}}), "Invalid agenda limit"},
      {"today.read", {{"workspaceId", "nope"}}, "workspace not found"},
      {"today.read", with({{"today", ""}}), "today is required"},
      {"today.read", with({{"weekStart", 1}}), "weekStart must be text"},
      {"workspace.overview", {{"workspaceId", "nope"}}, "today is required"},
      {"workspace.overview", with({{"today", "2025-02-30"}}), "today must be a valid YYYY-MM-DD date"},
      {"workspace.overview", with({{"today", "2025-02-28T00:00"}}), "today must be a valid YYYY-MM-DD date"},
      {"workspace.search", {{"query", "x"}}, "workspaceId is required"},
      {"workspace.search", {{"workspaceId", "nope"}}, "workspace not found"},
      {"schema.describe", {{"workspaceId", "nope"}}, "entity is required"},
  };
  for (const auto& c : cases) {
    auto out = domain::dispatch(tmp.path(), c.operation, c.input);
    ASSERT_FALSE(out) << c.operation << " " << c.input;
    EXPECT_EQ(out.error(), c.message) << c.operation << " " << c.input;
  }
  // Arguments at their bounds pass the dispatcher's own checks.
  const char* own[] = {"Invalid agenda offset", "Invalid agenda limit", "recordKind must be text",
                       "Unknown agenda classification"};
  // offset 0 and 10000 and limit 1 and 50 are the accepted bounds; crew_work is an accepted
  // classification where Performance was not.
  for (const json& input : {with({{"offset", 10000}, {"limit", 50}}), with({{"offset", 0}, {"limit", 1}}),
                            with({{"recordKind", "crew_work"}})}) {
    auto out = domain::dispatch(tmp.path(), "agenda.list", input);
    // The call may still fail for other reasons, just not with one of the dispatcher's own
    // messages.
    for (const char* message : own) EXPECT_TRUE(out || out.error() != message) << input;
  }
}

}  // namespace
}  // namespace vexa
