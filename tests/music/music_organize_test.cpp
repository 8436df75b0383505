// Organisation of the six fields: revision checks, retry-safe receipts,
// the order of the field checks, music.edit and the status read.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Library;
using testing::message;
using testing::write_file;

// The refusal for an expected revision that does not match the current one, shared by
// music.organize and music.edit.
const char* kStale =
    "This music entry changed elsewhere. Your edits have not been saved. Copy any changes you want to keep, cancel "
    "this editor, then reopen the entry to review its latest organization.";

// One entry, take.wav, whose revision the helpers read fresh for each call.
struct Organized : Library {
  std::string id;
  Organized() {
    write_file(media / "take.wav");
    id = add({media / "take.wav"})[0];
  }
  std::string revision() { return (*run("music.get", {{"id", id}}))["organizationRevision"]; }
  // Builds a music.organize call carrying the current revision, so each call is accepted unless a
  // test alters it.
  json args(const json& fields, const std::string& request_id) {
    return {{"id", id}, {"expectedRevision", revision()}, {"requestId", request_id}, {"fields", fields}};
  }
  // Reads the stored metadata straight from the database, so a test can show a refused call wrote
  // nothing.
  std::string stored_metadata() {
    auto db = music::open(data.path(), workspace);
    return json_text(music::get(*db, workspace, id)->metadata);
  }
};

TEST(MusicOrganize, ChangesNamedFieldsUnderTheRevision) {
  Organized lib;
  std::string first = lib.revision();
  // The revision is the SHA-256 hex of the six values as a JSON array in the order title, artist,
  // project, collection, version, tags; a fresh entry has only its title.
  EXPECT_EQ(first, sha256_hex(R"(["take","","","","",""])"));
  // The title is trimmed of surrounding spaces and the newline before it is saved.
  auto r = lib.run("music.organize", lib.args({{"title", "  Opener \n"}, {"artist", "Ana"}}, uuid_v4()));
  ASSERT_TRUE(r) << r.error();
  const json& item = (*r)["item"];
  EXPECT_EQ(item["title"], "Opener");
  EXPECT_EQ(item["artist"], "Ana");
  EXPECT_EQ(item["organizationRevision"], lib.revision());
  EXPECT_EQ(item["availability"], "available");
  EXPECT_EQ(item["previewable"], true);
  EXPECT_EQ(item["id"], lib.id);
  // The organize answer omits the cover fields that the list and get views carry.
  EXPECT_FALSE(item.contains("cover"));
  EXPECT_FALSE(item.contains("coverRevision"));
  EXPECT_EQ((*r)["id"], lib.id);
  EXPECT_EQ((*r)["originalsUnchanged"], true);
  EXPECT_EQ((*r)["saved"], true);
  EXPECT_EQ((*r)["uploaded"], false);

  // Back to the first values, back to the first revision.
  ASSERT_TRUE(lib.run("music.organize", lib.args({{"title", "take"}, {"artist", ""}}, uuid_v4())));
  // The revision depends only on the values, so restoring them restores the first revision.
  EXPECT_EQ(lib.revision(), first);
  // The revision is compared exactly.
  std::string upper = first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json stale = lib.args({{"tags", "x"}}, uuid_v4());
  stale["expectedRevision"] = upper;
  EXPECT_EQ(message(lib.run("music.organize", stale)), kStale);
}

// A repeated request id with the same input replays the first answer; the same id with different
// input is refused.
TEST(MusicOrganize, ReceiptReplayAndConflict) {
  Organized lib;
  std::string request = uuid_v4();
  json call = lib.args({{"version", "v2"}}, request);
  auto first = lib.run("music.organize", call);
  ASSERT_TRUE(first) << first.error();

  // Later changes do not alter the replayed answer, whatever the key order.
  ASSERT_TRUE(lib.run("music.organize", lib.args({{"version", "v3"}}, uuid_v4())));
  // Written by hand to change the key order and to name the workspace that the first call left
  // implicit; both still count as the same input.
  auto reordered = parse_json(R"({"fields":{"version":"v2"},"requestId":")" + request + R"(","id":")" + lib.id +
                              R"(","workspaceId":")" + lib.workspace + R"(","expectedRevision":")" +
                              call["expectedRevision"].get<std::string>() + R"("})");
  auto replay = lib.run("music.organize", *reordered);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(json_text(*replay), json_text(*first));
  // The replay still shows v2 although the stored version is now v3.
  EXPECT_EQ((*replay)["item"]["version"], "v2");

  json other = call;
  other["fields"]["version"] = "v4";
  EXPECT_EQ(message(lib.run("music.organize", other)), "Organization request ID is bound to different input.");

  // A failed request left no receipt, so it runs again once corrected.
  std::string failed = uuid_v4();
  json bad = lib.args({{"title", ""}}, failed);
  EXPECT_EQ(message(lib.run("music.organize", bad)), "Use a nonempty title and text of at most 1,000 bytes per field.");
  EXPECT_EQ((*lib.run("music.organizeStatus", {{"requestId", failed}}))["state"], "unknown");

  // The saved input is the call with the workspace id added.
  json input = call;
  input["workspaceId"] = lib.workspace;
  auto status = lib.run("music.organizeStatus", {{"requestId", request}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json_text(*status), json_text(json{{"state", "completed"},
                                               {"workspaceId", lib.workspace},
                                               {"requestId", request},
                                               {"input", input},
                                               {"receipt", *first}}));
}

// Field errors are checked after the field set is known to be nonempty, and the first failing
// field in key order decides the message: album comes before title, artist before zone.
TEST(MusicOrganize, FieldChecksInOrder) {
  Organized lib;
  std::string before = lib.stored_metadata();
  const std::string text_message = "Music organization values must be text.";
  const std::string length = "Use a nonempty title and text of at most 1,000 bytes per field.";
  std::string multibyte;
  for (int i = 0; i < 501; ++i) multibyte += "\u00e9";  // 1,002 bytes in 501 letters
  struct Case {
    const char* name;
    json fields;
    std::string message;
  } cases[] = {
      {"absent", nullptr, "Supply at least one organization field."},
      {"empty", json::object(), "Supply at least one organization field."},
      {"array", json::array({"title"}), "Supply at least one organization field."},
      {"unknown before a bad title", {{"album", "x"}, {"title", ""}}, "Unknown music organization field: album"},
      {"bad artist before unknown", {{"artist", std::string(1001, 'a')}, {"zone", "x"}}, length},
      {"not text", {{"tags", json::array({"a"})}}, text_message},
      {"spaces only title", {{"title", "   "}}, length},
      {"1,001 bytes after trim", {{"project", " " + std::string(1001, 'p') + " "}}, length},
      {"501 two-byte letters", {{"collection", multibyte}}, length},
  };
  for (const auto& c : cases) {
    json call = lib.args(c.fields, uuid_v4());
    // The absent case removes the key entirely rather than sending null.
    if (c.fields.is_null()) call.erase("fields");
    EXPECT_EQ(message(lib.run("music.organize", call)), c.message) << c.name;
  }
  json missing = lib.args({{"title", "x"}}, uuid_v4());
  missing.erase("expectedRevision");
  EXPECT_EQ(message(lib.run("music.organize", missing)), "expectedRevision is required");
  json no_request = lib.args({{"title", "x"}}, uuid_v4());
  no_request.erase("requestId");
  EXPECT_EQ(message(lib.run("music.organize", no_request)), "requestId is required");
  no_request["requestId"] = "not-a-uuid";
  EXPECT_EQ(message(lib.run("music.organize", no_request)), "requestId must be a UUID.");
  // None of the refused calls changed the stored values.
  EXPECT_EQ(lib.stored_metadata(), before);

  // 1,000 bytes exactly, and an empty optional field, are fine.
  auto ok = lib.run("music.organize", lib.args({{"tags", std::string(1000, 't')}, {"artist", ""}}, uuid_v4()));
  ASSERT_TRUE(ok) << ok.error();
}

// Organizing an entry moves it to the top of the list even when the new value equals the old one:
// a.wav's title is already "a".
TEST(MusicOrganize, OrganizedEntryListsFirst) {
  Library lib;
  write_file(lib.media / "a.wav");
  write_file(lib.media / "b.wav");
  auto ids = lib.add({lib.media / "a.wav", lib.media / "b.wav"});
  lib.sql("UPDATE music_items SET updated_at='2020-01-01 00:00:00' WHERE id='" + ids[0] + "'");
  lib.sql("UPDATE music_items SET updated_at='2020-01-02 00:00:00' WHERE id='" + ids[1] + "'");
  EXPECT_EQ((*lib.run("music.list", json::object()))["items"][0]["id"], ids[1]);
  std::string revision = (*lib.run("music.get", {{"id", ids[0]}}))["organizationRevision"];
  // Even without a change of value the entry moves up.
  ASSERT_TRUE(lib.run("music.organize",
                      {{"id", ids[0]}, {"expectedRevision", revision}, {"requestId", uuid_v4()}, {"fields", {{"title", "a"}}}}));
  EXPECT_EQ((*lib.run("music.list", json::object()))["items"][0]["id"], ids[0]);
}

// music.edit takes the six fields at the top level, needs all of them and writes no receipt.
TEST(MusicEdit, AllSixFieldsWithoutReceipt) {
  Organized lib;
  json edit = {{"id", lib.id}, {"expectedRevision", lib.revision()}, {"title", "T"}, {"artist", "A"}, {"project", "P"},
               {"collection", "C"}, {"version", "V"}};
  std::string before = lib.stored_metadata();
  // Without tags the missing field fails the text check and nothing is saved.
  EXPECT_EQ(message(lib.run("music.edit", edit)), "Music organization values must be text.");
  EXPECT_EQ(lib.stored_metadata(), before);
  edit["tags"] = " live ";
  auto r = lib.run("music.edit", edit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["item"]["tags"], "live");
  EXPECT_EQ((*r)["item"]["organizationRevision"], sha256_hex(R"(["T","A","P","C","V","live"])"));
  // No receipt: repeating it meets the moved revision.
  EXPECT_EQ(message(lib.run("music.edit", edit)), kStale);
  auto db = Db::open(lib.data / "vexa.sqlite");
  // Counts receipts under the music.organize name, which edit must not create.
  auto receipts = db->prepare("SELECT count(*) FROM mutation_receipts WHERE operation='music.organize'");
  ASSERT_TRUE(receipts->step().value_or(false));
  EXPECT_EQ(receipts->int64(0), 0);
}

// The status read refuses bad input without creating anything, reports unknown for an id it never
// saw and refuses a workspace that does not exist.
TEST(MusicOrganizeStatus, ReadOnly) {
  testing::TempDir fresh;
  std::string id = uuid_v4();
  struct Case {
    const char* name;
    json arguments;
    std::string message;
  } cases[] = {
      {"no database", {{"workspaceId", "w"}, {"requestId", id}}, "Local workspace is unavailable."},
      {"no workspace id", {{"requestId", id}}, "workspaceId is required"},
      {"no request id", {{"workspaceId", "w"}}, "requestId is required"},
      {"not a UUID", {{"workspaceId", "w"}, {"requestId", "nope"}}, "requestId must be a UUID."},
  };
  // Dispatched against an empty folder with no library behind it.
  for (const auto& c : cases)
    EXPECT_EQ(message(music::dispatch(fresh.path(), "music.organizeStatus", c.arguments)), c.message) << c.name;
  // Not even a database file was created by the failed reads.
  EXPECT_TRUE(fs::is_empty(fresh.path()));

  Library lib;
  auto r = lib.run("music.organizeStatus", {{"requestId", id}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), json_text(json{{"state", "unknown"}, {"workspaceId", lib.workspace}, {"requestId", id}}));
  EXPECT_EQ(message(lib.run("music.organizeStatus", {{"workspaceId", "other"}, {"requestId", id}})),
            "Select an existing private workspace.");
}

}  // namespace
}  // namespace vexa
