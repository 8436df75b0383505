// The music store: its tables, the workspace check of every operation, one
// entry read and the organisation revision.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "music/music.hpp"
#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string schema_of(const std::string& data_dir) {
  // Opens the file read-only, so reading the names cannot create tables. The result lists the
  // names sorted and space-separated, or "" when there are none.
  auto db = Db::open(data_dir + "/vexa.sqlite", SQLITE_OPEN_READONLY);
  auto stmt = db->prepare(
      "SELECT name FROM sqlite_master WHERE name LIKE 'music%' ORDER BY name");
  std::string names;
  (void)stmt->each([&] { names += stmt->text(0) + " "; });
  return names;
}

TEST(MusicStore, DispatchChecksTheWorkspaceThenCreatesTheTables) {
  TempDir data;
  std::string workspace = testing::make_workspace(data.path());
  struct Case {
    const char* name;
    json arguments;
    std::string message;
  } cases[] = {
      {"no workspaceId", json::object(), "workspaceId is required"},
      {"empty workspaceId", {{"workspaceId", ""}}, "workspaceId is required"},
      {"numeric workspaceId", {{"workspaceId", 7}}, "workspaceId is required"},
      {"not an object", json::array({1}), "workspaceId is required"},
      {"a space", {{"workspaceId", " "}}, "Select an existing private workspace."},
      {"unknown workspace", {{"workspaceId", "00000000-0000-4000-8000-000000000000"}},
       "Select an existing private workspace."},
  };
  for (const auto& c : cases) {
    // Each workspaceId that is absent, empty, not text, or in arguments that are not an object
    // gets "workspaceId is required". A present id naming no workspace gets the selection message.
    auto r = music::dispatch(data.path(), "music.nothing", c.arguments);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // None of the refused calls created a music table.
  EXPECT_EQ(schema_of(data.path()), "");

  // Runs twice, so the second call meets tables that already exist and must still reach the
  // operation check.
  for (int round = 0; round < 2; ++round) {
    auto r = music::dispatch(data.path(), "music.nothing", {{"workspaceId", workspace}});
    EXPECT_EQ(testing::message(r), "Unknown music operation");
  }
  // The four music tables exist after a call for a real workspace.
  EXPECT_EQ(schema_of(data.path()), "music_import_claims music_import_receipts music_items music_workspace ");
}

TEST(MusicStore, WorkspaceStoreFailureIsPassedOn) {
  TempDir root;
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "data");
  // The data directory is a symlink, and the workspace store's error text is passed on unchanged.
  auto r = music::dispatch(root / "data", "music.list", {{"workspaceId", "w"}});
  EXPECT_EQ(testing::message(r), "Vexa data directory cannot be a symlink");
}

TEST(MusicStore, GetReadsOneEntryOfItsWorkspace) {
  TempDir data;
  std::string workspace = testing::make_workspace(data.path());
  // music::open creates the music tables that the inserts below need.
  auto db = music::open(data.path(), workspace);
  ASSERT_TRUE(db) << db.error();
  // A second workspace row lets an entry belong to another workspace.
  ASSERT_TRUE(db->exec("INSERT INTO workspaces(id,name) VALUES('other','Other')"));
  auto insert = db->prepare("INSERT INTO music_items(workspace_id,id,path,fingerprint,metadata) VALUES(?1,?2,?3,?4,?5)");
  ASSERT_TRUE(insert->bind_all(workspace, "good", "/m/a.wav", "1:2:3:4", R"({"title":"A"})").run());
  insert->reset();
  // This row's metadata is not valid JSON.
  ASSERT_TRUE(insert->bind_all(workspace, "broken", "/m/b.wav", "1:2:3:5", "{not json").run());
  insert->reset();
  ASSERT_TRUE(insert->bind_all("other", "theirs", "/m/c.wav", "1:2:3:6", "{}").run());

  auto good = music::get(*db, workspace, "good");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->path, "/m/a.wav");
  EXPECT_EQ(good->fingerprint, "1:2:3:4");
  EXPECT_EQ(json_text(good->metadata), R"({"title":"A"})");
  struct Case {
    const char* id;
    const char* message;
  } cases[] = {
      {"missing", "This music entry is unavailable in this workspace."},
      {"theirs", "This music entry is unavailable in this workspace."},
      {"broken", "Music metadata is invalid."},
  };
  // An entry of another workspace gets the same answer as a missing id. Broken metadata gets its
  // own message.
  for (const auto& c : cases) EXPECT_EQ(testing::message(music::get(*db, workspace, c.id)), c.message) << c.id;
}

TEST(MusicStore, OrganizationRevision) {
  struct Case {
    const char* name;
    json metadata;
    std::string array;
  } cases[] = {
      {"title only", {{"title", "Demo"}, {"kind", "audio"}, {"bytes", 5}}, R"(["Demo","","","","",""])"},
      {"all six",
       {{"tags", "t"}, {"version", "v2"}, {"collection", "c"}, {"project", "p"}, {"artist", "a"}, {"title", "T"}},
       R"(["T","a","p","c","v2","t"])"},
      {"non-text counts as empty", {{"title", 5}, {"artist", nullptr}, {"tags", json::array()}}, R"(["","","","","",""])"},
      {"escapes", {{"title", "q\"b\\s/\n\x01\x7f\u00e9"}}, "[\"q\\\"b\\\\s/\\n\\u0001\x7f\u00e9\",\"\",\"\",\"\",\"\",\"\"]"},
      {"not an object", json::array({"x"}), R"(["","","","","",""])"},
  };
  // The revision is the SHA-256 of a JSON array of six texts in a fixed order: title, artist,
  // project, collection, version and tags. A field that is missing or not text counts as "", and
  // every other member is ignored.
  for (const auto& c : cases)
    EXPECT_EQ(music::organization_revision(c.metadata), sha256_hex(c.array)) << c.name;
  // The same fields in any member order give the same revision.
  auto a = parse_json(R"({"title":"Demo","artist":"Ana","kind":"audio"})");
  auto b = parse_json(R"({"kind":"video","artist":"Ana","title":"Demo","bytes":9})");
  EXPECT_EQ(music::organization_revision(*a), music::organization_revision(*b));
  // The hex digest has 64 characters, the exact length the organize schema requires of
  // expectedRevision.
  EXPECT_EQ(sha256_hex(R"(["Demo","","","","",""])").size(), 64u);
}

}  // namespace
}  // namespace vexa
