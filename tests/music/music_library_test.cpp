// The library operations: list with its bounds and filters, the entry view
// with availability and cover, preview refusals, reconnect and remove.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::FakePicker;
using testing::Library;
using testing::message;
using testing::touch;
using testing::write_file;

// A text as an SQL literal.
std::string sql_text(const std::string& text) {
  // Wraps the text in single quotes and doubles each embedded quote, so "it's" becomes 'it''s';
  // the import rows below pass their metadata JSON through it.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Three entries with distinct update times: the newest lists first.
struct Listed : Library {
  // Entry ids in the order the three paths were given to add, so ids[0] is Alpha, ids[1] beta and
  // ids[2] Gamma.
  std::vector<std::string> ids;
  Listed() {
    write_file(media / "Alpha.wav");
    write_file(media / "beta.mov");
    fs::create_directory(media / "Gamma.logicx");
    ids = add({media / "Alpha.wav", media / "beta.mov", media / "Gamma.logicx"});
    // Entry i gets day i + 1, so Alpha gets 2020-01-01, beta 2020-01-02 and Gamma 2020-01-03, and
    // a list sorted newest first reads Gamma, beta, Alpha.
    for (std::size_t i = 0; i < ids.size(); ++i)
      sql("UPDATE music_items SET updated_at='2020-01-0" + std::to_string(i + 1) + " 00:00:00' WHERE id='" + ids[i] +
          "'");
  }
  // Returns the listed titles in list order, or, when the call fails, a one-element vector holding
  // the error text, so a comparison against expected titles fails and shows the message.
  std::vector<std::string> listed(const json& arguments) {
    auto r = run("music.list", arguments);
    std::vector<std::string> out;
    if (!r) return {r.error()};
    for (const auto& item : (*r)["items"]) out.push_back(item["title"]);
    return out;
  }
};

// Each case names the arguments and the offset and limit the answer must report back after
// adjustment; total stays 3 throughout because it counts every matching entry, not just the page.
TEST(MusicList, BoundsAreEchoed) {
  Listed lib;
  struct Case {
    const char* name;
    json arguments;
    int64_t offset, limit;
    bool has_more;
    std::size_t items;
  } cases[] = {
      {"defaults", json::object(), 0, 100, false, 3},
      {"offset beyond the cap", {{"offset", 20000}}, 10000, 100, false, 0},
      {"negative offset", {{"offset", -4}}, 0, 100, false, 3},
      {"fractional offset", {{"offset", 1.5}}, 0, 100, false, 3},
      {"limit 0", {{"limit", 0}}, 0, 1, true, 1},
      {"limit 500", {{"limit", 500}}, 0, 100, false, 3},
      {"limit as text", {{"limit", "2"}}, 0, 100, false, 3},
      {"exact last page", {{"offset", 1}, {"limit", 2}}, 1, 2, false, 2},
      {"page with more", {{"offset", 0}, {"limit", 2}}, 0, 2, true, 2},
  };
  // Out-of-range and wrongly typed bounds do not fail the call: a negative or fractional offset
  // and a text limit fall back, offset 20000 comes back as 10000, limit 0 as 1 and limit 500 as
  // 100.
  for (const auto& c : cases) {
    auto r = lib.run("music.list", c.arguments);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["offset"], c.offset) << c.name;
    EXPECT_EQ((*r)["limit"], c.limit) << c.name;
    EXPECT_EQ((*r)["total"], 3) << c.name;
    // hasMore holds when offset plus limit is below total: offset 0 with limit 2 gives 2 < 3,
    // true, while offset 1 with limit 2 gives 3 < 3, false.
    EXPECT_EQ((*r)["hasMore"], c.has_more) << c.name;
    EXPECT_EQ((*r)["items"].size(), c.items) << c.name;
  }
}

// Queries are trimmed and ASCII-folded, then matched against the stored metadata text, so a key
// name such as "title" matches every entry; kind must equal the stored kind exactly.
TEST(MusicList, QueryAndKindFilters) {
  Listed lib;
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    json arguments;
    V titles;
  } cases[] = {
      {"newest first", json::object(), V{"Gamma", "beta", "Alpha"}},
      {"member names match everything", {{"query", "title"}}, V{"Gamma", "beta", "Alpha"}},
      {"ASCII case folds", {{"query", "  ALPHA "}}, V{"Alpha"}},
      {"kind", {{"kind", "video"}}, V{"beta"}},
      {"kind is exact", {{"kind", "Video"}}, V{}},
      {"kind and query", {{"kind", "project"}, {"query", "gam"}}, V{"Gamma"}},
      {"no match", {{"query", "zeta"}}, V{}},
  };
  // The titles are compared as ordered vectors, so each case also checks the newest-first order
  // within the filtered result.
  for (const auto& c : cases) EXPECT_EQ(lib.listed(c.arguments), c.titles) << c.name;

  // SQLite folds only A to Z: a capital Ä in the metadata is not found.
  ASSERT_TRUE(lib.run("music.edit", {{"id", lib.ids[0]},
                                     {"expectedRevision", *lib.run("music.get", {{"id", lib.ids[0]}})->find("organizationRevision")},
                                     {"title", "Äpfel"},
                                     {"artist", ""},
                                     {"project", ""},
                                     {"collection", ""},
                                     {"version", ""},
                                     {"tags", ""}}));
  // Neither the lowercase nor the exact capital form of the title finds the entry.
  EXPECT_EQ(lib.listed({{"query", "äpfel"}}), V{});
  EXPECT_EQ(lib.listed({{"query", "Äpfel"}}), V{});
  // The ASCII part of the title still matches, and the title comes back as it was stored.
  EXPECT_EQ(lib.listed({{"query", "pfel"}}), V{"Äpfel"});
}

// Checks every page of music.list against a reference statement run straight on the database: the
// same workspace, a substring search of the lowercased metadata text, an exact kind and an order
// of updated_at descending, then id.
TEST(MusicList, PagesMatchTheFilterStatementRowForRow) {
  // Rows as an import writes them, many in the same second, with titles
  // that test the folding and the byte match.
  Library lib;
  const char* titles[] = {"Take 1", "TAKE 10", "take", "xTaKeY", "\u00c9lan", "\u00e9lan", "na\u00efve", "a\"quote",
                          "back\\slash", "tab\there", "\u00c4pfel", "", "Zz"};
  const char* kinds[] = {"audio", "video", "project", "other"};
  // Sixty rows cycle through the thirteen titles, the four kinds and three dates, so about twenty
  // rows share each timestamp and only the id keeps the order stable; every fifth row carries the
  // tag LIVE.
  for (int i = 0; i < 60; ++i) {
    std::string title = titles[i % std::size(titles)];
    // Row 0 gets 301 q's in front of its title and row 7 gets 308, making titles far longer than
    // the others.
    if (i % 7 == 0) title = std::string(301 + i, 'q') + title;  // past any word boundary
    json metadata = {{"title", title},   {"filename", title + ".wav"}, {"kind", kinds[i % 4]}, {"isBundle", false},
                     {"previewable", true}, {"bytes", i},            {"modified", nullptr},   {"artist", ""},
                     {"project", ""},       {"collection", ""},      {"version", ""},         {"tags", i % 5 ? "" : "LIVE"}};
    // Rows go in directly rather than through add, with a path that does not exist, so the listing
    // has to work from the stored metadata alone.
    lib.sql("INSERT INTO music_items(workspace_id,id,path,fingerprint,metadata,updated_at) VALUES('" + lib.workspace +
            "','" + uuid_v4() + "','/nowhere/" + std::to_string(i) + "','1:2:3:4'," + sql_text(json_text(metadata)) +
            ",'2024-05-0" + std::to_string(1 + i % 3) + " 10:00:00')");
  }
  // Builds the full expected id list for one query and kind; an empty query or kind makes its part
  // of the WHERE clause always true.
  auto expected = [&](const std::string& query, const std::string& kind) {
    auto db = music::open(lib.data.path(), lib.workspace);
    auto stmt = db->prepare(
        "SELECT id FROM music_items WHERE workspace_id=?1 AND (?2='' OR instr(lower(metadata),?2)>0) AND (?3='' OR "
        "json_extract(metadata,'$.kind')=?3) ORDER BY updated_at DESC,id");
    stmt->bind_all(lib.workspace, query, kind);
    std::vector<std::string> ids;
    (void)stmt->each([&] { ids.push_back(stmt->text(0)); });
    return ids;
  };
  // Several queries target the serialized text rather than a field value, such as a JSON key
  // fragment, escape sequences and a closing brace, so the list has to search the same bytes the
  // reference statement sees.
  const char* queries[] = {"",      "take",     "take 1", "\u00e9lan", "\u00e9", "\\u00e9", "lan", "a\\\"quote",
                           "\\\\",  "\\t",      "live",   "kind\":\"video", "q",      "qqqqtake", "zz", "zebra",
                           "\u00e4", "pfel",    "}"};
  for (const char* query : queries) {
    for (const char* kind : {"", "audio"}) {
      std::vector<std::string> all = expected(query, kind);
      // Offsets 0 and 7 with limit 5 check both the first page and a page starting inside the
      // results.
      for (int offset : {0, 7}) {
        json args = {{"query", query}, {"kind", kind}, {"offset", offset}, {"limit", 5}};
        auto r = lib.run("music.list", args);
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> page;
        for (const auto& item : (*r)["items"]) page.push_back(item["id"]);
        // Slices the expected ids to the page, clamping both ends to the match count: with 3
        // matches and offset 7 both ends become 3 and the page is empty.
        std::vector<std::string> want(all.begin() + std::min<std::size_t>(offset, all.size()),
                                      all.begin() + std::min<std::size_t>(offset + 5, all.size()));
        EXPECT_EQ(page, want) << json_text(args);
        EXPECT_EQ((*r)["total"], all.size()) << json_text(args);
        // For example, 60 matches at offset 7 give 12 < 60, so more pages remain.
        EXPECT_EQ((*r)["hasMore"], offset + 5 < static_cast<int>(all.size())) << json_text(args);
      }
    }
  }
}

// Gives beta a cover, changes Alpha on disk and deletes Gamma, then checks the availability and
// cover each listed view reports and the fields it leaves out.
TEST(MusicList, ViewsCarryAvailabilityAndCoverButNoPath) {
  Listed lib;
  {
    auto db = Db::open(lib.data / "vexa.sqlite");
    // The cover row below refers to this asset by its id 'img' within the same workspace.
    auto asset = db->prepare("INSERT INTO image_assets VALUES(?1,'img',?2,'image/png',4,3,x'00',x'00','{\"kind\":\"x\"}')");
    ASSERT_TRUE(asset->bind_all(lib.workspace, std::string(64, 'a')).run());
    // Attaches asset 'img' to the music entry beta with alt text Sleeve and cover revision 3.
    auto cover = db->prepare("INSERT INTO image_covers VALUES(?1,'music',?2,'img','Sleeve',3)");
    ASSERT_TRUE(cover->bind_all(lib.workspace, lib.ids[1]).run());
  }
  touch(lib.media / "Alpha.wav", 5);
  fs::remove(lib.media / "Gamma.logicx");

  auto r = lib.run("music.list", json::object());
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, json> by_title;
  for (const auto& item : (*r)["items"]) by_title[item["title"]] = item;
  // Alpha was touched after it was added, Gamma's folder was removed and beta is untouched.
  EXPECT_EQ(by_title["Alpha"]["availability"], "changed");
  EXPECT_EQ(by_title["beta"]["availability"], "available");
  EXPECT_EQ(by_title["Gamma"]["availability"], "missing");
  EXPECT_EQ(by_title["beta"]["coverRevision"], 3);
  EXPECT_EQ(by_title["beta"]["cover"]["assetId"], "img");
  EXPECT_EQ(by_title["beta"]["cover"]["alt"], "Sleeve");
  // An entry with no cover reports a null cover and revision 0.
  EXPECT_EQ(by_title["Alpha"]["cover"], nullptr);
  EXPECT_EQ(by_title["Alpha"]["coverRevision"], 0);
  // No view exposes the stored path or fingerprint, each carries a revision recomputable from the
  // view itself, and music.get returns the same JSON text as the list.
  for (const auto& [title, item] : by_title) {
    EXPECT_FALSE(item.contains("path")) << title;
    EXPECT_FALSE(item.contains("fingerprint")) << title;
    EXPECT_EQ(item["organizationRevision"], music::organization_revision(item)) << title;
    EXPECT_EQ(json_text(*lib.run("music.get", {{"id", item["id"]}})), json_text(item)) << title;
  }
  auto keys = [](const json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  // Pins both the set and the order of the view's keys; the expected list is alphabetical.
  EXPECT_EQ(keys(by_title["beta"]),
            (std::vector<std::string>{"artist", "availability", "bytes", "collection", "cover", "coverRevision",
                                      "filename", "id", "isBundle", "kind", "modified", "organizationRevision",
                                      "previewable", "project", "tags", "title", "version"}));

  EXPECT_EQ(message(lib.run("music.get", json::object())), "id is required");
  EXPECT_EQ(message(lib.run("music.get", {{"id", "nope"}})), "This music entry is unavailable in this workspace.");
  // Stores text that is not valid JSON as Gamma's metadata: the single get reports it, and the
  // whole list call fails instead of skipping that row.
  lib.sql("UPDATE music_items SET metadata='{oops' WHERE id='" + lib.ids[2] + "'");
  EXPECT_EQ(message(lib.run("music.get", {{"id", lib.ids[2]}})), "Music metadata is invalid.");
  EXPECT_FALSE(lib.run("music.list", json::object()));
}

// A readable audio file previews with its path, kind and a title taken from the name without its
// extension; the other entries are then set up to hit each refusal in turn.
TEST(MusicPreview, RefusalsInOrderThenThePath) {
  Library lib;
  write_file(lib.media / "take.wav");
  write_file(lib.media / "moved.wav");
  write_file(lib.media / "Set.als");
  write_file(lib.media / "film.mkv");
  auto ids = lib.add({lib.media / "take.wav", lib.media / "moved.wav", lib.media / "Set.als", lib.media / "film.mkv"});
  auto r = lib.run("music.preview", {{"id", ids[0]}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), json_text(json{{"path", lib.media / "take.wav"}, {"kind", "audio"}, {"title", "take"}}));

  // Done after the successful preview, so moved.wav becomes missing and take.wav no longer matches
  // what was saved.
  fs::remove(lib.media / "moved.wav");
  touch(lib.media / "take.wav", 9);
  struct Case {
    std::string id, message;
  } cases[] = {
      {ids[2], "Project files and unsupported formats have no in-app preview."},
      {ids[3], "Project files and unsupported formats have no in-app preview."},
      {ids[1], "Original unavailable. Reconnect its current location."},
      {ids[0],
       "File reference no longer matches its saved metadata. Reconnect to verify; add actual content changes as a new "
       "version."},
      {"nope", "This music entry is unavailable in this workspace."},
  };
  // Project and unsupported kinds are refused before the file's state is checked, then a missing
  // file, then a changed one; an unknown id gets the workspace message.
  for (const auto& c : cases) EXPECT_EQ(message(lib.run("music.preview", {{"id", c.id}})), c.message) << c.id;
}

TEST(MusicPreview, UnreadableOriginal) {
  // Root can read a file with no permissions, so the refusal could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Library lib;
  write_file(lib.media / "locked.wav");
  auto ids = lib.add({lib.media / "locked.wav"});
  struct stat st;
  ::stat((lib.media / "locked.wav").c_str(), &st);
  ::chmod((lib.media / "locked.wav").c_str(), 0);
  EXPECT_EQ(message(lib.run("music.preview", {{"id", ids[0]}})),
            "The original cannot be read. Reconnect it or check access.");
}

// Removing an entry deletes its row and its cover link but keeps the image asset and the file on
// disk; a second remove finds nothing.
TEST(MusicRemove, ForgetsTheEntryAndItsCoverRowOnly) {
  Library lib;
  write_file(lib.media / "a.wav");
  auto ids = lib.add({lib.media / "a.wav"});
  {
    auto db = Db::open(lib.data / "vexa.sqlite");
    auto asset = db->prepare("INSERT INTO image_assets VALUES(?1,'img',?2,'image/png',4,3,x'00',x'00','{}')");
    ASSERT_TRUE(asset->bind_all(lib.workspace, std::string(64, 'b')).run());
    auto cover = db->prepare("INSERT INTO image_covers VALUES(?1,'music',?2,'img','Sleeve',1)");
    ASSERT_TRUE(cover->bind_all(lib.workspace, ids[0]).run());
  }
  auto r = lib.run("music.remove", {{"id", ids[0]}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"originalUnchanged":true,"removed":true})");
  EXPECT_TRUE(fs::exists(lib.media / "a.wav"));
  EXPECT_EQ(lib.entries(), 0);
  auto db = Db::open(lib.data / "vexa.sqlite");
  // One row holding both counts: the cover count must drop to 0 while the asset count stays 1.
  auto counts = db->prepare("SELECT (SELECT count(*) FROM image_covers),(SELECT count(*) FROM image_assets)");
  // A failed step or a step with no row counts as failure.
  ASSERT_TRUE(counts->step().value_or(false));
  EXPECT_EQ(counts->int64(0), 0);
  EXPECT_EQ(counts->int64(1), 1);
  EXPECT_EQ(message(lib.run("music.remove", {{"id", ids[0]}})), "This music entry is unavailable in this workspace.");
}

// Reconnect goes through the picker: a dismissed picker changes nothing, a moved file or bundle
// gets a new path, and a different file is refused.
TEST(MusicReconnect, ThroughThePicker) {
  Library lib;
  write_file(lib.media / "a.wav");
  write_file(lib.media / "b.wav");
  fs::create_directories(lib.media / "Song.logicx/Media");
  auto ids = lib.add({lib.media / "a.wav", lib.media / "b.wav", lib.media / "Song.logicx"});
  // a.wav is made the oldest entry so the order check can show that reconnecting does not move it
  // up the list.
  lib.sql("UPDATE music_items SET updated_at='2020-01-01 00:00:00' WHERE id='" + ids[0] + "'");
  lib.sql("UPDATE music_items SET updated_at='2020-01-02 00:00:00' WHERE id<>'" + ids[0] + "'");
  auto order = [&] {
    std::vector<std::string> out;
    // Kept in a variable: a range over a member of a temporary outlives it.
    auto listed = lib.run("music.list", json::object());
    for (const auto& item : (*listed)["items"]) out.push_back(item["id"]);
    return out;
  };
  auto before = order();

  FakePicker dismissed;
  // The picker returns no path, which is reported as a cancel rather than an error; the stored
  // path stays.
  auto r = lib.run("music.reconnect", {{"id", ids[0]}}, dismissed.picker());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"cancelled":true})");
  // The picker records its mode and title as "mode: title", here a single file request.
  EXPECT_EQ(dismissed.modes,
            std::vector<std::string>{"file: Reconnect the original file (changed versions must be added separately)"});
  EXPECT_EQ(lib.path_of(ids[0]), lib.media / "a.wav");

  fs::create_directory(lib.media / "new");
  fs::rename(lib.media / "a.wav", lib.media / "new/a.wav");
  EXPECT_EQ((*lib.run("music.get", {{"id", ids[0]}}))["availability"], "missing");
  FakePicker moved({lib.media / "new/a.wav"});
  // The same file at its new location is accepted, becomes available again and keeps its place in
  // the list.
  r = lib.run("music.reconnect", {{"id", ids[0]}}, moved.picker());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"reconnected":true})");
  EXPECT_EQ((*lib.run("music.get", {{"id", ids[0]}}))["availability"], "available");
  EXPECT_EQ(order(), before);

  // A bundle: the picker asks for its folder, and the folder holding it will do.
  fs::create_directory(lib.media / "backup");
  fs::rename(lib.media / "Song.logicx", lib.media / "backup/Song.logicx");
  FakePicker parent({lib.media / "backup"});
  // For a bundle the picker asks for a folder, and the chosen folder is searched for the bundle by
  // its name.
  r = lib.run("music.reconnect", {{"id", ids[2]}}, parent.picker());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(parent.modes, std::vector<std::string>{"folder: Select the folder containing Song.logicx"});
  EXPECT_EQ(lib.path_of(ids[2]), lib.media / "backup/Song.logicx");

  // The picker is made before the copy exists; it only hands the path back when asked.
  FakePicker copy({lib.media / "b-copy.wav"});
  fs::copy_file(lib.media / "b.wav", lib.media / "b-copy.wav");
  // A same-content copy at another path is still refused as a different original.
  EXPECT_EQ(message(lib.run("music.reconnect", {{"id", ids[1]}}, copy.picker())),
            "The selected file or project bundle differs from this original. Add it separately and give it a version "
            "label.");
}

}  // namespace
}  // namespace vexa
