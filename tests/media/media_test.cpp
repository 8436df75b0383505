// Media operations, import slots and the image import, in process through
// artwork::dispatch and end to end through the real vexa-mcp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "media/artwork.hpp"
#include "media/artwork_mcp.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// A real baseline JPEG whose pixels depend on the seed, so seeds give distinct bytes.
std::string jpeg(int width, int height, int seed) {
  // libjpeg's standard error manager ends the process on a fatal error, so this helper has no
  // failure path to report and always returns encoded bytes.
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows the output buffer itself; `buffer` and `size` hold the final
  // result only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space and input_components to choose its settings, so both
  // must be set before this call.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One scanline of packed RGB, three bytes per pixel; the width is widened to size_t before
  // multiplying.
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  // jpeg_write_scanlines advances next_scanline by one for each row written, so the loop stops
  // after image_height rows.
  while (c.next_scanline < c.image_height) {
    int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      // Each channel wraps modulo 256 through the unsigned char cast; for example x=10 and seed=1
      // give red 70+31=101. The seed shifts all three channels, so two seeds produce different
      // pixels and therefore different digests.
      row[x * 3] = static_cast<unsigned char>(x * 7 + seed * 31);
      row[x * 3 + 1] = static_cast<unsigned char>(y * 5 + seed * 17);
      row[x * 3 + 2] = static_cast<unsigned char>((x + y) * 3 + seed);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing flushes the last data into the memory destination and fixes `size`, which the copy
  // below depends on.
  jpeg_finish_compress(&c);
  // The bytes are copied out before the library's buffer is released with free, which matches how
  // jpeg_mem_dest allocates it.
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

// The temporary stream is flushed and closed at the end of this statement, so the bytes are on
// disk when the call returns; an existing file is truncated first.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing or unreadable file yields an empty string, because the stream fails and both iterators
// compare equal at once.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat never follows a link, so a dangling link or a link to anything counts as present without
// touching its target.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below `root` with its mode, never following a link; the root
// itself under ".".
std::map<std::string, unsigned> tree(const std::string& root) {
  std::map<std::string, unsigned> out;
  struct stat st {};
  // The root is recorded under "." so that a change to the root's own mode also shows up in
  // differences.
  if (::lstat(root.c_str(), &st) == 0) out["."] = st.st_mode;
  // recursive_directory_iterator does not enter directory links by default, so a link is listed
  // with its own mode but never descended into; the iterator throws if `root` is missing.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (::lstat(entry.path().c_str(), &st) == 0) out[fs::relative(entry.path(), root).string()] = st.st_mode;
  return out;
}

// What changed from one tree to the other, a few names at most: "+" made,
// "-" removed, "~" mode changed.
std::string differences(const std::map<std::string, unsigned>& before, const std::map<std::string, unsigned>& after) {
  // Names made or changed are collected first, in map order, then removed ones. For before {a:1}
  // and after {a:2, b:1} the text is "2 changes: ~a +b".
  std::vector<std::string> out;
  for (const auto& [name, mode] : after)
    if (!before.count(name)) out.push_back("+" + name);
    else if (before.at(name) != mode) out.push_back("~" + name);
  for (const auto& [name, mode] : before)
    if (!after.count(name)) out.push_back("-" + name);
  // Equal trees give the empty string, which is what the tests compare against; the count covers
  // every change even though only four names are listed.
  std::string text = out.empty() ? "" : std::to_string(out.size()) + " changes:";
  for (std::size_t i = 0; i < out.size() && i < 4; ++i) text += " " + out[i];
  return text;
}

// Default provenance for fake assets and imports; a later import of the same bytes with different
// rights is refused against this value.
const json kProvenance = {{"origin", "supplied"}, {"purpose", "artwork"}, {"rights", "owned"}};

// A workspace whose records and stored images are written with SQL, and
// media calls made in process with a picker the test controls.
struct Store {
  // Members initialise in declaration order: `data` needs `dir`, `ws` is written under `data`, and
  // `db` opens that same directory, so reordering these fields would break the setup.
  TempDir dir;
  std::string data = dir.path();
  std::string ws = testing::make_workspace(data);
  // This handle is used only for direct SQL setup and inspection; the media calls receive `data`
  // and reach the database through it themselves.
  Db db = std::move(*domain::open(data));
  // Counts how often the choose function ran, that is, how many dialogs would have been shown.
  int picks = 0;
  // The default answer is an empty optional, which the picker tests treat as the user cancelling.
  std::function<artwork::Picked()> on_pick = [] { return std::optional<std::string>{}; };
  // When false, the picker reports itself unavailable, as on a system where no dialog can be
  // shown.
  bool picker_available = true;

  // Both lambdas capture `this`, so changes to `on_pick` or `picker_available` made after the
  // picker is built still take effect. Each `run` builds a fresh picker in any case.
  artwork::ImagePicker picker() {
    return {[this] { return picker_available; },
            [this] {
              ++picks;
              return on_pick();
            }};
  }
  // Every media call in this struct goes through here with the workspace's own data directory and
  // the controlled picker.
  Result run(const std::string& operation, const json& arguments) {
    return artwork::dispatch(data, operation, arguments, picker());
  }
  // A failure records a non-fatal expectation and returns null json, so the test continues and
  // reports later mismatches too.
  json ok(const std::string& operation, const json& arguments) {
    auto r = run(operation, arguments);
    EXPECT_TRUE(r) << operation << ": " << r.error();
    return r ? *r : json();
  }
  // Returns the error text, or an empty string after flagging an unexpected success, so callers
  // can compare it directly.
  std::string error(const std::string& operation, const json& arguments) {
    auto r = run(operation, arguments);
    EXPECT_FALSE(r) << operation << " unexpectedly answered " << (r ? json_text(*r) : "");
    return r ? "" : r.error();
  }
  // Arguments bind to ?1, ?2 and so on in order; strings bind as text and every other value as a
  // 64-bit integer. An ASSERT here returns only from exec, not from the calling test.
  void exec(const std::string& sql, const std::vector<json>& args = {}) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    for (std::size_t i = 0; i < args.size(); ++i) {
      int at = static_cast<int>(i + 1);
      if (args[i].is_string()) stmt->bind(at, args[i].get<std::string>());
      else stmt->bind(at, args[i].get<int64_t>());
    }
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  // Reads the first column of the first row, whether that column is a count or a single value such
  // as expires_at. The expectation that a row exists means a 0 read through `expires` comes from a
  // slot row kept with expires_at 0, not from a deleted row.
  int64_t count(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    for (std::size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->int64(0);
  }
  // A fresh record with a new random id; the tests attach to it with expectedRevision 0.
  std::string record(const std::string& entity) {
    std::string id = uuid_v4();
    testing::insert_record(db, ws, entity, id, "Set", json::object(), json::object());
    return id;
  }
  // A stored image row; `extra` bytes of zeros stand in for a large original.
  std::string fake_asset(int seed, int64_t extra = 0) {
    std::string id = uuid_v4();
    exec("INSERT INTO image_assets VALUES(?1,?2,?3,'image/png',4,4,zeroblob(?4),x'00',?5)",
         {ws, id, sha256_hex("fake" + std::to_string(seed)), extra + 1, json_text(kProvenance)});
    return id;
  }
  // Prepares a slot for `request_id` and returns the slot answer, whose "path" is where the image
  // bytes are to be written.
  json prepare(const std::string& request_id, const std::string& format = "jpeg") {
    return ok("media.importPrepare", {{"workspaceId", ws}, {"requestId", request_id}, {"format", format}});
  }
  // Reads the slot's expires_at for this workspace; the tests read a positive value as still
  // pending and 0 as finished.
  int64_t expires(const std::string& request_id) {
    return count("SELECT expires_at FROM image_import_slots WHERE workspace_id=?1 AND request_id=?2",
                 {ws, request_id});
  }
  // Sets expires_at five seconds in the past, matching on the request id alone so a slot in
  // another workspace can be expired too.
  void expire(const std::string& request_id) {
    exec("UPDATE image_import_slots SET expires_at=?1 WHERE request_id=?2", {artwork::now() - 5, request_id});
  }
  // Each call draws a new requestId, so repeated calls are separate requests. The digest is taken
  // from `bytes`, which may differ from what the slot actually holds.
  json import_args(const std::string& gig, const std::string& slot, const std::string& bytes,
                   int64_t revision = 0, const json& provenance = kProvenance) {
    return {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"entity", "gigs"},      {"id", gig},
            {"expectedRevision", revision}, {"alt", "Poster"},  {"provenance", provenance},
            {"slotRequestId", slot}, {"expectedSha256", sha256_hex(bytes)}};
  }
  // Prepares a slot, fills it and imports the bytes as the gig's cover.
  Result import_bytes(const std::string& gig, const std::string& bytes, const json& provenance = kProvenance) {
    std::string slot = uuid_v4();
    write_file(prepare(slot).at("path"), bytes);
    return run("media.import", import_args(gig, slot, bytes, 0, provenance));
  }
};

// Works on a copy; keys that are absent are ignored.
json without(json object, const std::vector<std::string>& keys) {
  for (const auto& k : keys) object.erase(k);
  return object;
}

// Works on a copy; keys in `changes` overwrite or add top-level keys only.
json with(json object, const json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) object[it.key()] = it.value();
  return object;
}

// Checks artwork::validate alone, with no database, then checks where dispatch fails when it reads
// ids and workspaces.
TEST(MediaOperations, ValidationTable) {
  // One UUID fills every id field, because validation checks only the shape of the arguments.
  const std::string id = uuid_v4();
  const json import = {{"workspaceId", id}, {"requestId", id},     {"entity", "gigs"}, {"id", id},
                       {"expectedRevision", 0}, {"alt", "Poster"}, {"provenance", kProvenance},
                       {"slotRequestId", id}, {"expectedSha256", std::string(64, 'a')}};
  const json attach = {{"workspaceId", id}, {"requestId", id},        {"entity", "gigs"},
                       {"id", id},          {"expectedRevision", 0}, {"assetId", id}};
  const std::string unsupported =
      "Unsupported or missing image argument; paths and remote URL imports are not accepted";
  const std::string bad_count = "Invalid image revision or offset";
  // The expected text is taken from artwork::uuid itself, so the table follows that function's
  // wording.
  const std::string not_a_uuid = artwork::uuid(json{{"slotRequestId", "nope"}}, "slotRequestId").error();
  // The table pins the order of checks: the operation name before the object check, keys in sorted
  // order so "alt" fails before "expectedRevision", and bounds of 0 to 100000 for counts, where
  // 1.0 and "3" are refused like 2.5. Text of 5000 bytes passes and 5001 bytes fails.
  struct Case {
    const char* name;
    std::string operation;
    json arguments;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"unknown operation before the object check", "media.delete", 5, "Unknown image operation"},
      {"arguments not an object", "media.get", json::array(), "Image arguments must be an object"},
      {"missing required key", "media.get", {{"workspaceId", id}}, unsupported},
      {"a path under any name", "media.import", with(import, {{"path", "/tmp/a.png"}}), unsupported},
      {"a URL in list", "media.list", {{"workspaceId", id}, {"url", "https://x.test/a.png"}}, unsupported},
      {"alt sorts before expectedRevision", "media.attach", with(attach, {{"alt", 5}, {"expectedRevision", -1}}),
       "Invalid image argument"},
      {"revision 100000", "media.attach", with(attach, {{"expectedRevision", 100000}}), ""},
      {"revision 100001", "media.attach", with(attach, {{"expectedRevision", 100001}}), bad_count},
      {"revision -1", "media.attach", with(attach, {{"expectedRevision", -1}}), bad_count},
      {"revision 2.5", "media.attach", with(attach, {{"expectedRevision", 2.5}}), bad_count},
      {"revision 1.0", "media.attach", with(attach, {{"expectedRevision", 1.0}}), bad_count},
      {"revision as text", "media.attach", with(attach, {{"expectedRevision", "3"}}), bad_count},
      {"offset null", "media.list", {{"workspaceId", id}, {"offset", nullptr}}, bad_count},
      {"offset 7", "media.list", {{"workspaceId", id}, {"offset", 7}}, ""},
      {"provenance not an object", "media.import", with(import, {{"provenance", "mine"}}), "Invalid image provenance"},
      {"assetId null", "media.attach", with(attach, {{"assetId", nullptr}}), ""},
      {"assetId number", "media.attach", with(attach, {{"assetId", 7}}), "Invalid image argument"},
      {"text of 5000 bytes", "media.get", {{"workspaceId", id}, {"assetId", std::string(5000, 'x')}}, ""},
      {"text of 5001 bytes", "media.get", {{"workspaceId", id}, {"assetId", std::string(5001, 'x')}},
       "Invalid image argument"},
      {"picker with a slot", "media.import", with(import, {{"mode", "picker"}}), "Choose one image input method"},
      {"picker alone", "media.import", with(without(import, {"slotRequestId", "expectedSha256"}), {{"mode", "picker"}}),
       ""},
      {"no method", "media.import", without(import, {"slotRequestId", "expectedSha256"}), "slotRequestId is required"},
      {"slot id not a UUID", "media.import", with(import, {{"slotRequestId", "nope"}}), not_a_uuid},
      {"digest missing", "media.import", without(import, {"expectedSha256"}), "expectedSha256 is required"},
      {"upper-case digest", "media.import", with(import, {{"expectedSha256", std::string(64, 'A')}}),
       "Supply the exact lowercase SHA-256"},
      {"short digest", "media.import", with(import, {{"expectedSha256", std::string(63, 'a')}}),
       "Supply the exact lowercase SHA-256"},
      {"other mode left to the import", "media.import", with(import, {{"mode", "browse"}}), ""},
      {"receipt of a save", "media.operationStatus", {{"workspaceId", id}, {"requestId", id}, {"operation", "save"}},
       "Unknown image receipt operation"},
  };
  // An accepted case must validate, and a refused case must fail with exactly the expected text.
  for (const auto& c : cases) {
    auto outcome = artwork::validate(c.operation, c.arguments);
    if (c.expected.empty()) EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
    else EXPECT_EQ(outcome ? "" : outcome.error(), c.expected) << c.name;
  }

  // Ids are read after validation: a bad workspace id fails before the database exists.
  TempDir fresh;
  // "ws-1" passes validation and fails only when the id is read, and that happens before anything
  // is created in the directory.
  auto bad = artwork::dispatch(fresh.path(), "media.list", {{"workspaceId", "ws-1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), artwork::uuid(json{{"workspaceId", "ws-1"}}, "workspaceId").error());
  // No database file is made for a request that failed on its id.
  EXPECT_FALSE(exists(fresh / "vexa.sqlite"));
  Store s;
  // A well-formed workspace id with no workspace row is refused by name.
  EXPECT_EQ(s.error("media.list", {{"workspaceId", uuid_v4()}}), "Unknown private workspace");
  // A null assetId passes validation and is refused by `media.get` itself, which requires a value.
  EXPECT_EQ(s.error("media.get", {{"workspaceId", s.ws}, {"assetId", nullptr}}), "assetId is required");
}

// Pages hold up to twenty items, and nextOffset is offset+20 while items remain, otherwise null.
TEST(MediaOperations, ListPagesOverFortyFiveImages) {
  Store s;
  for (int i = 0; i < 45; ++i) s.fake_asset(i);
  // Each case gives the offset sent, the items expected and the nextOffset. With 45 assets, offset
  // 7 yields items 7 to 26 and next 27, and offset 40 yields 5 items and null.
  struct Case {
    std::optional<int> offset;
    std::size_t items;
    json next;
  } cases[] = {{std::nullopt, 20, 20}, {20, 20, 40}, {40, 5, nullptr}, {7, 20, 27}, {45, 0, nullptr},
               {100000, 0, nullptr}};
  // Only the pages from no offset, 20 and 40 are collected, which cover each of the 45 assets
  // once.
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    json args = {{"workspaceId", s.ws}};
    if (c.offset) args["offset"] = *c.offset;
    json page = s.ok("media.list", args);
    std::string name = "offset " + (c.offset ? std::to_string(*c.offset) : "absent");
    EXPECT_EQ(page.at("count"), 45) << name;
    EXPECT_EQ(page.at("items").size(), c.items) << name;
    EXPECT_EQ(page.at("nextOffset"), c.next) << name;
    for (const auto& item : page.at("items")) {
      // Offset 7 is not a multiple of twenty and is skipped, so no asset is counted twice.
      if (!c.offset || *c.offset % 20 == 0) seen.push_back(item.at("assetId"));
      // Listed items carry metadata only: no stored bytes, thumbnail or file path.
      EXPECT_FALSE(item.contains("original") || item.contains("thumbnail") || item.contains("path")) << name;
    }
  }
  ASSERT_EQ(seen.size(), 45u);
  // Pages follow assetId order, so the collected ids come out sorted.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// An attach keeps a receipt under its requestId: a replay returns the stored answer even after the
// cover changes, and a changed input under the same id is refused.
TEST(MediaOperations, AttachReplaysItsReceiptAndStatusReadsIt) {
  Store s;
  std::string gig = s.record("gigs");
  std::string poster = s.fake_asset(1);
  json first = {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "gigs"}, {"id", gig},
                {"expectedRevision", 0}, {"assetId", poster},   {"alt", " Tour poster "}};
  json answered = s.ok("media.attach", first);
  EXPECT_EQ(answered.at("coverRevision"), 1);
  // The alt text is stored trimmed of surrounding spaces.
  EXPECT_EQ(answered.at("cover").at("alt"), "Tour poster");

  // The cover moves on; the first request still answers what it answered.
  json clear = {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "gigs"},
                {"id", gig},           {"expectedRevision", 1},  {"assetId", nullptr}, {"alt", 42}};
  // A numeric alt is refused even when the asset is null and the cover is being removed.
  EXPECT_EQ(s.error("media.attach", clear), "Invalid image argument");
  clear.erase("alt");
  // A null assetId clears the cover and moves its revision to 2.
  EXPECT_TRUE(s.ok("media.attach", clear).at("cover").is_null());
  // The replay returns the revision-1 answer even though the cover is now empty.
  EXPECT_EQ(json_text(s.ok("media.attach", first)), json_text(answered));
  // The trimmed alt counts as different input, so the binding compares the arguments as sent, not
  // as stored.
  for (const json& changed : {with(first, {{"alt", "Tour poster"}}), with(first, {{"expectedRevision", 2}})})
    EXPECT_EQ(s.error("media.attach", changed), "Image request ID is bound to different input");

  // A refused change stores no receipt.
  json stale = with(first, {{"requestId", uuid_v4()}});
  // The same arguments under a new id fail, because the cover is now at revision 2 and not 0.
  EXPECT_EQ(s.error("media.attach", stale), "Image changed elsewhere. Reload the record before attaching");
  json status = {{"workspaceId", s.ws}, {"requestId", stale["requestId"]}, {"operation", "attach"}};
  // A refused request left no receipt, so its status is unknown along with the instruction text.
  EXPECT_EQ(s.ok("media.operationStatus", status),
            (json{{"state", "unknown"},
                  {"instruction",
                   "No completion receipt was found. Inspect the target before any new mutation; do not treat this "
                   "as proof of failure."}}));
  status["requestId"] = first["requestId"];
  // Compared as text, so the key order of the receipt answer is fixed too.
  EXPECT_EQ(json_text(s.ok("media.operationStatus", status)),
            json_text(json{{"receipt", answered}, {"state", "completed"}}));
  // Receipts are looked up by operation as well as requestId.
  status["operation"] = "import";  // another operation's receipts are apart
  EXPECT_EQ(s.ok("media.operationStatus", status).at("state"), "unknown");
}

// An asset is in use while a record's cover or a saved draft's body names it; removal is refused
// until both are gone.
TEST(MediaOperations, RemoveUnusedRefusesImagesInUse) {
  Store s;
  std::string gig = s.record("gigs");
  std::string cover = s.fake_asset(1), drafted = s.fake_asset(2), spare = s.fake_asset(3);
  // The drafts table is created by the test, and removal reads its body_json to find assets that
  // drafts refer to.
  s.exec("CREATE TABLE instagram_drafts(id TEXT,workspace_id TEXT,body_json TEXT)");
  s.exec("INSERT INTO instagram_drafts VALUES('d1',?1,?2)", {s.ws, json_text({{"imageAssetId", drafted}})});
  auto attach = [&](const json& asset, int revision) {
    return s.ok("media.attach", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "gigs"},
                                 {"id", gig}, {"expectedRevision", revision}, {"assetId", asset}, {"alt", "Cover"}});
  };
  attach(cover, 0);
  auto remove = [&](const std::string& asset) {
    return s.run("media.removeUnused", {{"workspaceId", s.ws}, {"assetId", asset}});
  };
  const std::string in_use = "This image is used by a record or saved draft. Remove those associations first";
  // Both the cover and the drafted asset are refused with the same message.
  for (const auto& used : {cover, drafted}) {
    auto refused = remove(used);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), in_use);
  }
  // An unused asset is removed, and the answer says that the user's original file was left alone.
  EXPECT_EQ(*remove(spare), (json{{"originalFileUnchanged", true}, {"removed", true}}));
  // A second removal finds nothing, so the asset row is gone.
  EXPECT_EQ(remove(spare).error(), "Image is unavailable in this workspace");

  // Clearing the cover at revision 1 releases the asset for removal.
  attach(nullptr, 1);  // a removed cover no longer holds the image
  EXPECT_TRUE(remove(cover));
  // Once the draft row is gone, the drafted asset is free as well.
  s.exec("DELETE FROM instagram_drafts");
  EXPECT_TRUE(remove(drafted));
  // After these removals no asset rows remain.
  EXPECT_EQ(s.count("SELECT count(*) FROM image_assets"), 0);
}

// The data directory is reached through a link, and the slot path that comes back is under the
// resolved directory, with private modes.
TEST(ImportSlots, PrepareAnswersAPrivateSlotUnderTheCanonicalDataDirectory) {
  TempDir root;
  fs::create_directories(root / "real/base");
  // `link` points at real/base, so `data` is link/data and resolves to real/base/data.
  fs::create_directory_symlink(root / "real/base", root / "link");
  std::string data = root / "link/data";
  std::string ws = testing::make_workspace(data);
  std::string request = uuid_v4();
  json args = {{"workspaceId", ws}, {"requestId", request}, {"format", "jpeg"}};
  auto before = artwork::now();
  auto slot = artwork::dispatch(data, "media.importPrepare", args);
  ASSERT_TRUE(slot) << slot.error();

  // The expected folder is spelled through real/base, so the answered path has the link resolved.
  std::string folder = root / "real/base/data/image-inbox/" + ws + "/" + request;
  // Exactly seven keys: path, format, requestId, maximumBytes, uploaded, instruction and
  // expiresAt.
  EXPECT_EQ(slot->size(), 7u);
  EXPECT_EQ(slot->at("path"), folder + "/asset.jpeg");
  EXPECT_EQ(slot->at("format"), "jpeg");
  EXPECT_EQ(slot->at("requestId"), request);
  // 8388608 bytes is 8 MiB, the largest image a slot accepts.
  EXPECT_EQ(slot->at("maximumBytes"), 8388608);
  EXPECT_EQ(slot->at("uploaded"), false);
  EXPECT_EQ(slot->at("instruction"),
            "Copy one authorized image into this exact slot, then import using its SHA-256. No arbitrary input paths "
            "are accepted.");
  // expiresAt is 900 seconds (fifteen minutes) after preparation, bounded by the clock read before
  // and after the call.
  EXPECT_GE(slot->at("expiresAt").get<int64_t>(), before + 900);
  EXPECT_LE(slot->at("expiresAt").get<int64_t>(), artwork::now() + 900);

  struct stat st;
  // The slot file already exists as an empty regular file, readable and writable only by its
  // owner.
  ASSERT_EQ(::lstat((folder + "/asset.jpeg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The request folder, the workspace folder and image-inbox are each mode 0700.
  for (const std::string& dir : {folder, fs::path(folder).parent_path().string(),
                                 fs::path(folder).parent_path().parent_path().string()}) {
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // Replay answers the same slot; the format is bound to the request id.
  auto again = artwork::dispatch(data, "media.importPrepare", args);
  ASSERT_TRUE(again);
  EXPECT_EQ(json_text(*again), json_text(*slot));
  // A second preparation under a used request id must keep that id's format; "jpg" on the bound id
  // gets the binding error, not the unknown-format one, so the binding is checked first.
  struct Case {
    const char* name;
    std::string request;
    std::string format;
    std::string expected;
  } cases[] = {
      {"other format", request, "png", "Import preparation is bound to another format"},
      {"bound before the format check", request, "jpg", "Import preparation is bound to another format"},
      {"unknown format", uuid_v4(), "jpg", "Choose png or jpeg"},
  };
  for (const auto& c : cases) {
    auto refused = artwork::dispatch(data, "media.importPrepare",
                                     {{"workspaceId", ws}, {"requestId", c.request}, {"format", c.format}});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
}

// At most twenty slots may be pending in a workspace; an expired slot stops counting once a
// preparation prunes it.
TEST(ImportSlots, TwentyPendingAtMost) {
  Store s;
  std::vector<std::string> ids;
  // Twenty distinct request ids fill the allowance.
  for (int i = 0; i < 20; ++i) s.prepare(ids.emplace_back(uuid_v4()));
  json next = {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"format", "png"}};
  EXPECT_EQ(s.error("media.importPrepare", next),
            "Twenty image slots are pending. Finish an import or wait fifteen minutes");
  // Expiring one slot lets the next preparation prune it and take its place.
  s.expire(ids[3]);
  EXPECT_TRUE(s.ok("media.importPrepare", next).contains("path"));
  // The pruned slot's row remains with expires_at 0.
  EXPECT_EQ(s.expires(ids[3]), 0) << "the expired slot was pruned by that preparation";
}

// Pruning removes an expired slot's file and empty folder without following links or deleting
// filled folders, and leaves other workspaces alone.
TEST(ImportSlots, ExpiryAndPruning) {
  Store s;
  std::string plain = uuid_v4(), linked = uuid_v4(), folder = uuid_v4(), full = uuid_v4(), foreign = uuid_v4();
  std::string plain_path = s.prepare(plain).at("path");
  std::string linked_path = s.prepare(linked).at("path");
  std::string folder_path = s.prepare(folder).at("path");
  std::string full_path = s.prepare(full).at("path");
  // A partial copy in a slot does not stop its removal.
  write_file(plain_path, "half a copy");

  // What an expired slot may have turned into: a link to a user's file, an
  // empty folder, a folder someone filled.
  TempDir outside;
  std::string victim = outside / "keep.jpeg";
  write_file(victim, "user bytes");
  // The slot file becomes a link to a user's file, which pruning must remove as a link and never
  // follow.
  fs::remove(linked_path);
  fs::create_symlink(victim, linked_path);
  // The slot file becomes an empty folder.
  fs::remove(folder_path);
  fs::create_directory(folder_path);
  // The slot file becomes a folder tree holding a file.
  fs::remove(full_path);
  fs::create_directories(full_path + "/inner");
  write_file(full_path + "/inner/x", "x");

  // Another workspace's expired slot is not this preparation's business.
  std::string other_ws = uuid_v4();
  // A second workspace is inserted directly so its slot can be prepared and expired in the same
  // data directory.
  s.exec("INSERT INTO workspaces(id,name) VALUES(?1,'Other')", {other_ws});
  auto other = artwork::dispatch(s.data, "media.importPrepare",
                                 {{"workspaceId", other_ws}, {"requestId", foreign}, {"format", "png"}});
  ASSERT_TRUE(other) << other.error();

  // All five slots expire, including the other workspace's.
  for (const auto& id : {plain, linked, folder, full, foreign}) s.expire(id);
  // Reusing an expired request id is refused before any pruning has happened.
  EXPECT_EQ(s.error("media.importPrepare", {{"workspaceId", s.ws}, {"requestId", plain}, {"format", "jpeg"}}),
            "Image import slot expired. Prepare a new request");
  // The preparation prunes only the workspace it was made for.
  s.prepare(uuid_v4());  // prunes this workspace's expired slots

  // The file, the link or the folder in place of the file is gone, and so is the request folder
  // above it.
  for (const auto& [id, path] : {std::pair{plain, plain_path}, {linked, linked_path}, {folder, folder_path}}) {
    EXPECT_EQ(s.expires(id), 0) << path;
    EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(exists(fs::path(path).parent_path().string())) << path;
  }
  // The link's target is still a regular file.
  EXPECT_TRUE(fs::is_regular_file(victim)) << "pruning followed a link";
  // A folder with something in it is not the system's to delete, and does
  // not keep the slot pending.
  EXPECT_EQ(s.expires(full), 0);
  // The filled tree is left in place while its slot is finished all the same.
  EXPECT_EQ(read_file(full_path + "/inner/x"), "x") << "pruning deleted a folder tree";
  // The other workspace's slot path still exists and its slot stays pending.
  EXPECT_TRUE(exists(other->at("path"))) << "another workspace's slot was pruned";
  EXPECT_GT(s.count("SELECT expires_at FROM image_import_slots WHERE request_id=?1", {foreign}), 0);
  // A pruned request id stays refused as expired.
  EXPECT_EQ(s.error("media.importPrepare", {{"workspaceId", s.ws}, {"requestId", plain}, {"format", "jpeg"}}),
            "Image import slot expired. Prepare a new request");

  // A linked folder above the slot file keeps refusing, and is not followed.
  std::string stuck = uuid_v4();
  // A fresh slot whose request folder is then replaced by a link to `outside`.
  std::string stuck_path = s.prepare(stuck).at("path");
  std::string stuck_folder = fs::path(stuck_path).parent_path();
  fs::remove_all(stuck_folder);
  fs::create_directory_symlink(outside.path(), stuck_folder);
  write_file(outside / "asset.jpeg", "elsewhere");
  s.expire(stuck);
  // While that link sits on an expired slot's way, every preparation in the workspace is refused.
  EXPECT_EQ(s.error("media.importPrepare", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"format", "png"}}),
            "Symbolic links are not accepted for images");
  // The file behind the link is untouched.
  EXPECT_TRUE(fs::is_regular_file(outside / "asset.jpeg"));
  // The slot stays pending, so the refusal repeats until the link goes.
  EXPECT_GT(s.expires(stuck), 0);
}

// A slot import checks the bytes against the reviewed digest, stores and attaches them, then
// finishes the slot and removes its file and request folder.
TEST(ImageImport, FromASlotWithItsDigest) {
  Store s;
  std::string gig = s.record("gigs");
  std::string bytes = jpeg(64, 48, 1);
  std::string slot = uuid_v4();
  std::string path = s.prepare(slot).at("path");
  write_file(path, bytes);

  // The digest comes from seed 2 while the slot holds seed 1.
  json wrong = s.import_args(gig, slot, jpeg(64, 48, 2));
  EXPECT_EQ(s.error("media.import", wrong), "Image bytes differ from the reviewed SHA-256");
  // A digest mismatch leaves the slot pending and its file in place for a corrected retry.
  EXPECT_GT(s.expires(slot), 0);
  EXPECT_TRUE(exists(path));
  // A mode other than picker passes validation and is refused here by the import.
  EXPECT_EQ(s.error("media.import", with(wrong, {{"mode", "browse"}})),
            "Use the native picker or a prepared image slot");
  // A slot id unknown in this workspace is refused by name.
  EXPECT_EQ(s.error("media.import", with(wrong, {{"slotRequestId", uuid_v4()}})),
            "Image slot not found in this workspace");

  json args = s.import_args(gig, slot, bytes);
  json result = s.ok("media.import", args);
  EXPECT_EQ(result.at("saved"), true);
  EXPECT_EQ(result.at("uploaded"), false);
  EXPECT_EQ(result.at("entity"), "gigs");
  EXPECT_EQ(result.at("id"), gig);
  // The gig's first cover change gives revision 1.
  EXPECT_EQ(result.at("coverRevision"), 1);
  const json& cover = result.at("cover");
  EXPECT_EQ(cover.at("sha256"), sha256_hex(bytes));
  EXPECT_EQ(cover.at("mime"), "image/jpeg");
  EXPECT_EQ(cover.at("width"), 64);
  EXPECT_EQ(cover.at("height"), 48);
  // The byte count matches the file as written, so the original is stored unchanged.
  EXPECT_EQ(cover.at("bytes"), bytes.size());
  EXPECT_EQ(cover.at("provenance"), kProvenance);
  EXPECT_EQ(cover.at("alt"), "Poster");

  // A successful import removes the slot file and its request folder.
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(fs::path(path).parent_path().string()));
  // The workspace folder above is kept for later slots.
  EXPECT_TRUE(exists(fs::path(path).parent_path().parent_path().string())) << "the workspace folder stays";
  EXPECT_EQ(s.expires(slot), 0);

  // A retry with the same requestId returns the stored answer even though the slot is finished.
  EXPECT_EQ(json_text(s.ok("media.import", args)), json_text(result)) << "a retry answers its receipt";
  // The finished slot cannot be imported again under a new requestId.
  EXPECT_EQ(s.error("media.import", with(args, {{"requestId", uuid_v4()}})),
            "Image import slot expired. Prepare a new request");
  // Its request id cannot be prepared again either.
  EXPECT_EQ(s.error("media.importPrepare", {{"workspaceId", s.ws}, {"requestId", slot}, {"format", "jpeg"}}),
            "Image import slot expired. Prepare a new request");
  json status = {{"workspaceId", s.ws}, {"requestId", args["requestId"]}, {"operation", "import"}};
  // The import receipt is readable through operationStatus.
  EXPECT_EQ(s.ok("media.operationStatus", status).at("receipt"), result);
}

// For each folder between the data directory and the slot file, a link put in its place is refused
// before anything is read or written through it.
TEST(ImageImport, ALinkOnTheSlotsWayIsRefusedAndNeverFollowed) {
  // Each folder on the way, replaced by a link to an outside folder that
  // either holds the slot's file or nothing.
  const char* names[] = {"", "image-inbox", "workspace folder", "request folder"};
  // Level 1 is image-inbox, 2 the workspace folder and 3 the request folder; names[0] is unused.
  for (int level : {1, 2, 3}) {
    for (bool copy_outside : {false, true}) {
      SCOPED_TRACE(std::string(names[level]) + (copy_outside ? ", file outside" : ", nothing outside"));
      Store s;
      std::string gig = s.record("gigs");
      std::string bytes = jpeg(24, 24, 5);
      std::string slot = uuid_v4();
      fs::path path = s.prepare(slot).at("path").get<std::string>();
      write_file(path, bytes);
      fs::path folder = path.parent_path();
      // Climbs from the request folder: level 3 stays there, and level 1 climbs twice to
      // image-inbox.
      for (int up = level; up < 3; ++up) folder = folder.parent_path();
      // The rest of the path below the swapped folder, for example "<request>/asset.jpeg" at level
      // 2, so the outside copy sits where a followed link would find it.
      fs::path below = fs::relative(path, folder);

      TempDir outside;
      if (copy_outside) {
        fs::create_directories((fs::path(outside.path()) / below).parent_path());
        write_file((fs::path(outside.path()) / below).string(), bytes);
      }
      // Snapshot of the outside folder, compared after the refused import.
      auto before = tree(outside.path());
      // The real folder is kept aside so it can be put back and the same slot imported afterwards.
      fs::rename(folder, folder.string() + ".aside");
      fs::create_directory_symlink(outside.path(), folder);

      EXPECT_EQ(s.error("media.import", s.import_args(gig, slot, bytes)), "Symbolic links are not accepted for images");
      // Nothing outside was made, changed or removed, whether it held a copy or not.
      EXPECT_EQ(differences(before, tree(outside.path())), "");
      // The refusal leaves the slot pending.
      EXPECT_GT(s.expires(slot), 0) << "the slot stays pending";
      // With the real folder back, the same slot imports normally.
      fs::remove(folder);
      fs::rename(folder.string() + ".aside", folder);
      EXPECT_TRUE(s.ok("media.import", s.import_args(gig, slot, bytes)).at("saved"));
    }
  }
}

// A slot import refused at the attach step stores no asset and no receipt and leaves the slot
// ready.
TEST(ImageImport, AFailedAttachLeavesNothingAndTheSlotPending) {
  Store s;
  std::string gig = s.record("gigs");
  std::string bytes = jpeg(32, 32, 3);
  std::string slot = uuid_v4();
  std::string path = s.prepare(slot).at("path");
  write_file(path, bytes);
  // Revision 4 does not match the gig's 0, so the attach fails after the bytes were checked.
  json args = s.import_args(gig, slot, bytes, 4);
  EXPECT_EQ(s.error("media.import", args), "Image changed elsewhere. Reload the record before attaching");
  EXPECT_EQ(s.count("SELECT count(*) FROM image_assets"), 0);
  // No receipt was kept, so the same requestId is not bound to the failed outcome.
  EXPECT_EQ(s.count("SELECT count(*) FROM mutation_receipts"), 0);
  EXPECT_GT(s.expires(slot), 0);
  EXPECT_TRUE(exists(path));
  // The slot branch writes no claim: the same request can be repeated.
  args["expectedRevision"] = 0;
  // The same requestId with the right revision succeeds, because the refused attempt wrote nothing
  // under it.
  EXPECT_TRUE(s.run("media.import", args));
}

// Identical bytes with identical provenance reuse one asset, even at the limit of 100 images;
// different provenance or new bytes there are refused.
TEST(ImageImport, SameBytesAreStoredOnceAndLimitsHold) {
  Store s;
  // Ninety-nine fake assets plus one import bring the store to 100.
  for (int i = 0; i < 99; ++i) s.fake_asset(i);
  std::string bytes = jpeg(40, 30, 5);
  std::string first_gig = s.record("gigs"), second_gig = s.record("gigs");
  auto first = s.import_bytes(first_gig, bytes);
  ASSERT_TRUE(first) << first.error();
  // The first import adds one row, reaching 100.
  ASSERT_EQ(s.count("SELECT count(*) FROM image_assets"), 100);

  // At the limit, the same bytes with the same provenance are reused.
  auto again = s.import_bytes(second_gig, bytes);
  ASSERT_TRUE(again) << again.error();
  // The second gig's cover points at the first import's asset.
  EXPECT_EQ(again->at("cover").at("assetId"), first->at("cover").at("assetId"));
  // Reuse adds no row.
  EXPECT_EQ(s.count("SELECT count(*) FROM image_assets"), 100);

  // Same bytes with rights "licensed" conflict with the stored provenance.
  json licensed = with(kProvenance, {{"rights", "licensed"}});
  auto refused = s.import_bytes(s.record("gigs"), bytes, licensed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "These image bytes already have different immutable provenance. Review and reuse the saved artwork "
            "explicitly; the new metadata was not saved");
  // New bytes would be a 101st image and are refused.
  auto full = s.import_bytes(s.record("gigs"), jpeg(40, 30, 6));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Image storage limit reached (100 images or 128 MiB). Remove unused artwork before importing");
}

// The 128 MiB limit counts originals and thumbnails together and is inclusive: an exact fit is
// accepted.
TEST(ImageImport, StoredBytesStopAt128MiB) {
  Store s;
  std::string bytes = jpeg(40, 30, 7);
  // Decoding gives the thumbnail the import will store, so its size can be counted in.
  auto decoded = artwork::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  // Originals and thumbnails count. A filler leaves exactly the room the
  // image needs; a one-byte row on top puts the store one byte over.
  int64_t room = 134217728 - static_cast<int64_t>(bytes.size() + decoded->thumbnail.size());
  // A fake row stores extra+2 bytes, so extra=room-2 takes exactly `room` bytes.
  s.fake_asset(1, room - 2);
  // extra=-1 stores zeroblob(0) and a one-byte thumbnail, putting the store one byte over.
  std::string one_byte = s.fake_asset(2, -1);
  auto refused = s.import_bytes(s.record("gigs"), bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Image storage limit reached (100 images or 128 MiB). Remove unused artwork before importing");
  // Without the one-byte row the import fits exactly.
  s.exec("DELETE FROM image_assets WHERE id=?1", {one_byte});
  auto exact = s.import_bytes(s.record("gigs"), bytes);
  EXPECT_TRUE(exact) << exact.error();
}

// Picker imports claim their requestId before any dialog: a cancel becomes a receipt, while an
// outcome that never reached a receipt stays claimed and never reopens the dialog.
TEST(ImageImport, PickerCancelInterruptionAndUnavailability) {
  Store s;
  std::string gig = s.record("gigs");
  auto args = [&] {
    return json{{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "gigs"}, {"id", gig},
                {"expectedRevision", 0}, {"alt", "Poster"}, {"provenance", kProvenance}, {"mode", "picker"}};
  };
  // Rows in image_import_claims, one for each picker request that got as far as choosing.
  auto claims = [&] { return s.count("SELECT count(*) FROM image_import_claims"); };

  // A dialog that cannot be shown is an error and claims nothing.
  s.picker_available = false;
  // The unavailable case is checked before any claim or dialog.
  json unavailable = args();
  EXPECT_EQ(s.error("media.import", unavailable), "Native image picker is unavailable on this system");
  EXPECT_EQ(claims(), 0);
  // The choose function never ran.
  EXPECT_EQ(s.picks, 0);
  s.picker_available = true;

  // A cancel is final for its request id, and replays without a dialog.
  json cancel = args();
  json cancelled = {{"cancelled", true}, {"saved", false}, {"uploaded", false}};
  // The default `on_pick` cancels, and the cancel answer is returned.
  EXPECT_EQ(s.ok("media.import", cancel), cancelled);
  s.picker_available = false;
  // The replay answers from the receipt even with no picker available.
  EXPECT_EQ(s.ok("media.import", cancel), cancelled);
  s.picker_available = true;
  // One dialog for two calls.
  EXPECT_EQ(s.picks, 1);
  EXPECT_EQ(s.ok("media.operationStatus", {{"workspaceId", s.ws}, {"requestId", cancel["requestId"]},
                                           {"operation", "import"}}).at("receipt"),
            cancelled);

  // A pick whose outcome never reached a receipt stays claimed.
  TempDir files;
  // A folder named like an image, which the import refuses after the pick.
  fs::create_directory(files / "folder.jpg");
  struct Case {
    const char* name;
    std::function<artwork::Picked()> pick;
  } interrupted[] = {
      {"a folder was chosen", [&] { return std::optional<std::string>{files / "folder.jpg"}; }},
      {"the dialog failed", []() -> artwork::Picked { return fail("Native file picker failed with status 5"); }},
  };
  // Each case fails once after its pick and then answers with the claim message.
  for (const auto& c : interrupted) {
    s.on_pick = c.pick;
    json request = args();
    // The first call fails and leaves its claim.
    EXPECT_FALSE(s.run("media.import", request)) << c.name;
    int picks = s.picks;
    // The claim answers first, also where no dialog could be shown now.
    for (bool shown : {true, false}) {
      // The claim answers whether or not a dialog could be shown now.
      s.picker_available = shown;
      EXPECT_EQ(s.error("media.import", request),
                "Image selection may be in progress or interrupted. Check the original operation receipt")
          << c.name << (shown ? "" : ", no dialog available");
    }
    s.picker_available = true;
    // The retries opened no dialog.
    EXPECT_EQ(s.picks, picks) << c.name;
  }

  // A chosen image is stored and the user's own file is left as it was.
  std::string photo = files / "photo.jpg";
  std::string bytes = jpeg(20, 10, 9);
  write_file(photo, bytes);
  // The picker returns the user's file path.
  s.on_pick = [&] { return std::optional<std::string>{photo}; };
  json result = s.ok("media.import", args());
  EXPECT_EQ(result.at("cover").at("sha256"), sha256_hex(bytes));
  // The picked file is still in place after the import.
  EXPECT_TRUE(fs::is_regular_file(photo));
}

// ---------------------------------------------------------------- end to end

TEST(MediaTools, SlotImportAttachAndRecordViewThroughTheServer) {
  // The server runs over the same data directory that the Store writes with SQL.
  Store s;
  std::string gig = s.record("gigs"), entry = s.record("schedule");
  // Tool calls go through the real server process, using tool names in place of operation names.
  Server srv(s.data);
  std::string slot = uuid_v4();
  // The same request id is used as the slot id in import_args below.
  json prepared = srv.ok("vexa_media_import_prepare", {{"workspaceId", s.ws}, {"requestId", slot}, {"format", "jpeg"}});
  std::string bytes = jpeg(120, 80, 11);
  write_file(prepared.at("path"), bytes);
  json import = s.import_args(gig, slot, bytes);
  json imported = srv.ok("vexa_media_import", import);
  std::string asset = imported.at("cover").at("assetId");

  // The imported asset is reused as the cover of a schedule entry.
  json attached = srv.ok("vexa_media_attach", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "schedule"},
                                               {"id", entry}, {"expectedRevision", 0}, {"assetId", asset},
                                               {"alt", "Festival stage"}});
  EXPECT_EQ(attached.at("coverRevision"), 1);

  json view = srv.ok("vexa_records_get", {{"workspaceId", s.ws}, {"entity", "gigs"}, {"id", gig}});
  // Records_get shows the gig's cover exactly as the import answered it.
  EXPECT_EQ(view.at("cover"), imported.at("cover"));
  EXPECT_EQ(view.at("coverRevision"), 1);
  view = srv.ok("vexa_records_get", {{"workspaceId", s.ws}, {"entity", "schedule"}, {"id", entry}});
  EXPECT_EQ(view.at("cover").at("assetId"), asset);
  EXPECT_EQ(view.at("cover").at("alt"), "Festival stage");
  // Dimensions come from the stored asset, and the alt from this attach.
  EXPECT_EQ(view.at("cover").at("width"), 120);

  json listed = srv.ok("vexa_media_list", {{"workspaceId", s.ws}});
  EXPECT_EQ(listed.at("count"), 1);
  // Get returns the same metadata as the list item.
  EXPECT_EQ(srv.ok("vexa_media_get", {{"workspaceId", s.ws}, {"assetId", asset}}), listed.at("items")[0]);
  json status = srv.ok("vexa_media_operation_status",
                       {{"workspaceId", s.ws}, {"requestId", import["requestId"]}, {"operation", "import"}});
  // The import receipt is kept under its requestId.
  EXPECT_EQ(status, (json{{"receipt", imported}, {"state", "completed"}}));
}

// A script standing in for the native chooser is put first on PATH; it logs each dialog and prints
// the chosen path, or exits 1 to cancel.
TEST(MediaTools, PickerImportWithAFakeChooserOnPath) {
  Store s;
  std::string gig = s.record("gigs");
  TempDir fake;
  // The script lives in fake/bin and finds its log and choice files one level up.
  fs::create_directory(fake / "bin");
  std::string photo = fake / "photo.jpg";
  write_file(photo, jpeg(16, 16, 13));
  // Each dialog logs one line; it picks what the "choice" file names, or cancels.
  write_file(fake / "bin/zenity", "#!/bin/sh\ndir=$(dirname \"$0\")/..\necho shown >> \"$dir/shown\"\n"
                                  "[ -f \"$dir/choice\" ] || exit 1\ncat \"$dir/choice\"\n");
  ::chmod((fake / "bin/zenity").c_str(), 0755);
  // The fake bin folder goes first on the server's PATH, with a fallback when PATH is unset.
  std::string path = fake / "bin" + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // Counts the lines in the log, one for each time the dialog was run.
  auto shown = [&] {
    std::ifstream in(fake / "shown");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  auto args = [&] {
    return json{{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"entity", "gigs"}, {"id", gig},
                {"expectedRevision", 0}, {"alt", "Poster"}, {"provenance", kProvenance}, {"mode", "picker"}};
  };

  {
    // Without DISPLAY or WAYLAND_DISPLAY the server reports the picker as unavailable before
    // running the script.
    Server headless(s.data, {{"PATH", path}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(headless.error("vexa_media_import", args()), "Native image picker is unavailable on this system");
  }
  // With a display set the script runs; no choice file exists yet, so it exits 1, which is read as
  // a cancel.
  Server srv(s.data, {{"PATH", path}, {"DISPLAY", ":42"}});
  json cancel = args();
  json cancelled = {{"cancelled", true}, {"saved", false}, {"uploaded", false}};
  EXPECT_EQ(srv.ok("vexa_media_import", cancel), cancelled);
  // The replay answers from the receipt.
  EXPECT_EQ(srv.ok("vexa_media_import", cancel), cancelled);
  // The log has one line, so only one dialog was shown.
  EXPECT_EQ(shown(), 1) << "a retry reopened the picker";

  // The script now prints the photo path.
  write_file(fake / "choice", photo + "\n");
  json chosen = srv.ok("vexa_media_import", args());
  EXPECT_EQ(chosen.at("coverRevision"), 1);
  // A new requestId ran the dialog once more.
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(srv.ok("vexa_records_get", {{"workspaceId", s.ws}, {"entity", "gigs"}, {"id", gig}}).at("cover"),
            chosen.at("cover"));
}

// Slot rows with a malformed request id or an unknown format are finished during pruning without
// any file work, and pruning goes on to the ordinary slot.
TEST(MediaTools, DamagedExpiredSlotRowsAreFinishedAndNoLongerBlockPreparation) {
  // Rows no preparation could have written. Their ids sort before the
  // ordinary slot's, so pruning meets them first whichever order it reads.
  struct Case {
    // Each row is inserted directly and expired.
    const char* name;
    std::string request_id;
    std::string format;
  } cases[] = {
      {"request id not a UUID", "0-not-a-uuid", "png"},
      {"request id naming a path", "../../keep", "png"},
      {"format other than png or jpeg", "00000000-0000-4000-8000-000000000000", "gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    // Where the slot path of "../../keep" would lead.
    fs::create_directories(s.dir / "keep");
    // A user's file where "../../keep" would lead; it must survive.
    write_file(s.dir / "keep/asset.png", "user bytes");
    // Five columns: workspace, request id, format, expires_at and '{}'.
    s.exec("INSERT INTO image_import_slots VALUES(?1,?2,?3,?4,'{}')",
           {s.ws, c.request_id, c.format, artwork::now() - 5});
    // All-f digits sort after each damaged id.
    std::string ordinary = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    std::string ordinary_path = s.prepare(ordinary).at("path");
    // The ordinary slot expires too, so pruning meets it after the damaged row.
    s.expire(ordinary);

    // The preparation runs through the real server.
    Server srv(s.data);
    json fresh = srv.ok("vexa_media_import_prepare", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"format", "png"}});
    EXPECT_TRUE(exists(fresh.at("path")));
    // The damaged row is finished with expires_at 0.
    EXPECT_EQ(s.expires(c.request_id), 0);
    EXPECT_EQ(s.expires(ordinary), 0) << "pruning stopped at the damaged row";
    EXPECT_FALSE(exists(ordinary_path));
    // The file at the path named by the damaged row is untouched.
    EXPECT_EQ(read_file(s.dir / "keep/asset.png"), "user bytes");
  }
}

// A name on the slot's way is swapped with a link to an outside folder and
// back, over and over, while slots are prepared, pruned and imported through
// the real server. Nothing may be made, changed or removed in the outside
// folder whichever way the race goes; calls may be refused while the link is
// in place, and the server keeps answering.
TEST(MediaTools, NamesSwappedForLinksDuringSlotWorkNeverReachOutside) {
  // Each round runs the race for two seconds.
  constexpr auto kRaceTime = std::chrono::seconds(2);
  const std::string links = "Symbolic links are not accepted for images";
  // Swaps image-inbox itself, or just the workspace folder under it.
  for (bool inbox : {true, false}) {
    SCOPED_TRACE(inbox ? "image-inbox swapped" : "workspace folder swapped");
    Store s;
    std::string bytes = jpeg(16, 16, 21);
    // Filled slots to import during the race, and expired ones to prune.
    std::vector<std::pair<std::string, std::string>> filled;  // gig, slot
    // Every slot id, filled or expired, so the outside folder can mirror them.
    std::vector<std::string> slots;
    // Six filled slots, each with its own gig, imported one by one during the race.
    for (int i = 0; i < 6; ++i) {
      std::string slot = slots.emplace_back(uuid_v4());
      write_file(s.prepare(slot).at("path"), bytes);
      filled.emplace_back(s.record("gigs"), slot);
    }
    // Four expired slots for the first preparations to prune.
    for (int i = 0; i < 4; ++i) {
      std::string slot = slots.emplace_back(uuid_v4());
      s.prepare(slot);
      s.expire(slot);
    }

    std::string name = inbox ? s.dir / "image-inbox" : s.dir / "image-inbox/" + s.ws;
    // The last path component, which is how a refusal names the folder that is not a directory.
    std::string swapped_name = fs::path(name).filename();
    // The outside folder holds what a followed link would find, so that a
    // removal through it shows too.
    TempDir outside;
    ::chmod(outside.path().c_str(), 0755);
    // Outside mirrors the layout under the swapped name, so a followed link would find
    // real-looking slot files.
    for (const auto& slot : slots) {
      // When image-inbox is swapped, outside stands for image-inbox and holds ws/slot; otherwise
      // it stands for the workspace folder and holds slot directly.
      std::string folder = (inbox ? outside / s.ws + "/" : outside.path() + "/") + slot;
      fs::create_directories(folder);
      write_file(folder + "/asset.jpeg", "user bytes");
    }
    auto before = tree(outside.path());
    // Outside's own mode is 0755, so a chmod through the link would show up as a change.
    ASSERT_EQ(before.at(".") & 0777, 0755u);
    std::string link = name + ".swap";
    // `link` starts as a link to outside, beside the real folder.
    fs::create_directory_symlink(outside.path(), link);
    // A first exchange checks that the file system supports RENAME_EXCHANGE; the round is skipped
    // otherwise.
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0)
      GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);
    // Exchanging again puts the real folder back under `name` before the server starts.
    ASSERT_EQ(::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);

    Server srv(s.data);
    // The only refusals allowed: links refused, or the swapped name reported as not a directory.
    std::set<std::string> allowed = {links, swapped_name + " is not a directory"};
    std::map<std::string, int> refusals;  // message: count
    // Returns the error text of a tool answer, empty on success, and counts each distinct refusal.
    auto outcome = [&](const json& answer) {
      const json& result = answer.at("result");
      std::string text = result.at("isError") ? result.at("content")[0].at("text").get<std::string>() : "";
      if (!text.empty()) ++refusals[text];
      return text;
    };
    std::size_t next_import = 0;
    {
      // The swapper keeps exchanging the two names until stop.
      testing::NameSwapper swapper(name, link);
      for (auto end = std::chrono::steady_clock::now() + kRaceTime; std::chrono::steady_clock::now() < end;) {
        // Each preparation prunes the one before it, expired at once.
        std::string request = uuid_v4();
        std::string refused = outcome(srv.call("vexa_media_import_prepare",
                                               {{"workspaceId", s.ws}, {"requestId", request}, {"format", "jpeg"}}));
        // A slot that was just prepared is expired at once, so the next preparation prunes it.
        if (refused.empty()) s.expire(request);
        if (next_import < filled.size()) {
          const auto& [gig, slot] = filled[next_import];
          // The next slot is attempted only once this one is imported, so a refused import is
          // tried again.
          if (outcome(srv.call("vexa_media_import", s.import_args(gig, slot, bytes))).empty()) ++next_import;
        }
      }
      swapper.stop();
      EXPECT_EQ(swapper.error(), 0) << "an exchange failed";
    }
    // Every refusal seen during the race was one of the allowed messages.
    for (const auto& [text, count] : refusals) EXPECT_TRUE(allowed.count(text)) << count << " calls answered " << text;

    struct stat st {};
    // After the race `name` is the real directory again, not the link.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode)) << "the names were not left as they were";
    // Outside is unchanged, whatever the order in which the race ran.
    EXPECT_EQ(differences(before, tree(outside.path())), "") << "outside the data directory";
    // The server still answers a ping after the race.
    EXPECT_EQ(srv.request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}}).at("result"), json::object());
    // A preparation still succeeds with the names at rest.
    EXPECT_TRUE(srv.ok("vexa_media_import_prepare", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"format", "png"}})
                    .contains("path"));
  }
}

// Runs the server as an unprivileged user, where permission bits bind: as
// root, which they do not bind, a copy of the server runs as nobody, and the
// data directory is handed to nobody.
struct Unprivileged {
  // Holds the copied server and the wrapper script when running as root.
  TempDir place;
  // Non-empty only when running as root.
  std::string program;  // empty: the server as built, as this user
  explicit Unprivileged(const std::string& data) {
    // Without root, permission bits already bind and the built server runs as the current user.
    if (::geteuid() != 0) return;
    ::chmod(place.path().c_str(), 0755);
    // The copy lives in a folder opened to 0755 so user 65534 can reach and run it.
    fs::copy_file(VEXA_MCP_PATH, place / "vexa-mcp");
    program = place / "run";
    // The wrapper drops to user and group 65534 and clears supplementary groups, then execs the
    // copy.
    write_file(program, "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups -- '" +
                            place / "vexa-mcp" + "'\n");
    ::chmod(program.c_str(), 0755);
    // lchown changes every entry, links included, without following them, so nobody owns the whole
    // data directory.
    for (const auto& entry : fs::recursive_directory_iterator(data))
      (void)::lchown(entry.path().c_str(), 65534, 65534);
    (void)::lchown(data.c_str(), 65534, 65534);
  }
};

// The owner may take any bits from image-inbox or a folder in it. Slot work
// gives each folder its private mode back as soon as it has opened it,
// before it opens or lists anything below: importing a ready slot, pruning
// an expired one and preparing a new one all succeed, in either order, and
// every folder ends private.
TEST(MediaTools, SlotFoldersWithoutTheirBitsAreRepaired) {
  // Which folders lose their bits: image-inbox, the workspace folder or both request folders.
  enum class Dry { Inbox, Workspace, Requests };
  // Modes tried: none, search only, write and search, read and search.
  for (mode_t mode : {0000, 0100, 0300, 0500}) {
    for (Dry dry : {Dry::Inbox, Dry::Workspace, Dry::Requests}) {
      for (bool prepare_first : {false, true}) {
        // Names the case in failure output.
        char trace[80];
        std::snprintf(trace, sizeof trace, "%s at %04o, %s first",
                      dry == Dry::Inbox ? "image-inbox" : dry == Dry::Workspace ? "workspace folder" : "request folders",
                      static_cast<unsigned>(mode), prepare_first ? "prepared" : "imported");
        SCOPED_TRACE(trace);
        Store s;
        std::string bytes = jpeg(16, 16, 5), gig = s.record("gigs");
        // `ready` holds bytes to import; `old` is an expired slot to prune.
        std::string ready = uuid_v4(), old = uuid_v4();
        write_file(s.prepare(ready).at("path"), bytes);
        std::string old_path = s.prepare(old).at("path");
        s.expire(old);
        std::string inbox = s.dir / "image-inbox", mine = inbox + "/" + s.ws;
        std::vector<std::string> folders = {inbox};
        if (dry == Dry::Workspace) folders = {mine};
        if (dry == Dry::Requests) folders = {mine + "/" + ready, mine + "/" + old};
        // Built before the modes are removed, so its walk of the data directory finds every entry.
        Unprivileged user(s.data);
        // Innermost first, so that every chmod still reaches its folder.
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
          ASSERT_EQ(::chmod(folder->c_str(), mode), 0);

        // The server runs through the wrapper when the test is root.
        Server srv(s.data, {}, "", user.program);
        json fresh;
        // Keeps the answer in `fresh` so its path can be checked whichever order runs.
        auto prepare = [&] {
          fresh = srv.ok("vexa_media_import_prepare", {{"workspaceId", s.ws}, {"requestId", uuid_v4()}, {"format", "png"}});
        };
        // Either the preparation or the import meets the damaged folders first.
        if (prepare_first) prepare();
        EXPECT_EQ(srv.ok("vexa_media_import", s.import_args(gig, ready, bytes)).at("cover").at("sha256"),
                  sha256_hex(bytes));
        if (!prepare_first) prepare();
        ASSERT_TRUE(fresh.contains("path"));
        EXPECT_TRUE(exists(fresh.at("path")));
        // The expired slot's file and its request folder are gone.
        EXPECT_FALSE(exists(old_path)) << "the expired slot was not pruned";
        EXPECT_FALSE(exists(fs::path(old_path).parent_path())) << "the expired slot's folder was left";
        // image-inbox, the workspace folder and the new request folder all end at exactly 0700,
        // with no special bits, because of the 07777 mask.
        for (const auto& folder : {inbox, mine, fs::path(fresh.at("path").get<std::string>()).parent_path().string()}) {
          struct stat st {};
          ASSERT_EQ(::stat(folder.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
      }
    }
  }
}

// The media tools appear as six consecutive entries in tools/list, each with fixed annotations,
// description and schema, and artwork_mcp::catalog matches that slice.
TEST(MediaTools, CatalogThroughToolsList) {
  TempDir dir;
  Server srv(dir.path());
  json tools = srv.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}).at("result").at("tools");
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.at("name"));
  const std::vector<std::string> media = {"vexa_media_import_prepare", "vexa_media_import",
                                          "vexa_media_get",            "vexa_media_list",
                                          "vexa_media_attach",         "vexa_media_operation_status"};
  // The block is located by its first tool.
  auto at = std::find(names.begin(), names.end(), media[0]);
  ASSERT_NE(at, names.end());
  // The compared range is clamped to the list's end, so a short list fails the comparison instead
  // of reading past it.
  EXPECT_EQ(std::vector<std::string>(at, std::min(at + 6, names.end())), media) << "six media tools in a row";
  // The server's catalog slice equals what artwork_mcp::catalog builds.
  EXPECT_EQ(artwork_mcp::catalog(), json(std::vector<json>(tools.begin() + (at - names.begin()),
                                                           tools.begin() + (at - names.begin()) + 6)));

  // Shared schema for every UUID-valued argument.
  const json uuid = {{"type", "string"}, {"format", "uuid"}};
  // slotRequestId, expectedSha256 and mode are not required, since the import takes either a slot
  // with its digest or the picker mode.
  const json import_schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"workspaceId", "requestId", "entity", "id", "expectedRevision", "alt", "provenance"}},
      {"properties",
       {{"workspaceId", uuid},
        {"requestId", uuid},
        {"id", uuid},
        {"slotRequestId", uuid},
        {"entity", {{"type", "string"}, {"enum", {"gigs", "schedule", "music"}}}},
        {"expectedRevision", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}}},
        {"alt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 500}}},
        {"mode", {{"type", "string"}, {"enum", json::array({"picker"})}}},
        {"expectedSha256", {{"type", "string"}, {"pattern", "^[a-f0-9]{64}$"}}},
        {"provenance",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"origin", "purpose", "rights"}},
          {"properties",
           {{"origin", {{"type", "string"}, {"enum", {"supplied", "generated"}}}},
            {"purpose", {{"type", "string"}, {"enum", {"artwork", "illustration", "official_flyer"}}}},
            {"rights", {{"type", "string"}, {"enum", {"unknown", "owned", "licensed", "permission"}}}},
            {"sourceUrl", {{"type", "string"}, {"maxLength", 1000}}},
            {"creator", {{"type", "string"}, {"maxLength", 1000}}},
            {"generator", {{"type", "string"}, {"maxLength", 1000}}},
            {"prompt", {{"type", "string"}, {"maxLength", 2000}}}}}}}}}};
  // Cases in catalog order; only the three read tools are read-only.
  struct Case {
    std::string name;
    bool read_only;
    std::string description;
    json schema;
  } cases[] = {
      {"vexa_media_import_prepare", false,
       "Prepare one exact local JPEG/PNG import slot for fifteen minutes. Copy only the user-authorized image to its "
       "returned path. Does not generate an image, attach artwork or upload anything. Reuse requestId for identical "
       "preparation.",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"workspaceId", "requestId", "format"}},
        {"properties",
         {{"workspaceId", uuid}, {"requestId", uuid}, {"format", {{"type", "string"}, {"enum", {"png", "jpeg"}}}}}}}},
      {"vexa_media_import", false,
       "Validate and atomically copy one static JPEG/PNG into the private SQLite workspace and attach it to an "
       "exact gig, schedule or music entry. Use a prepared slotRequestId and reviewed SHA-256, or mode picker "
       "for human native selection. Paths, URLs and binary/base64 arguments are forbidden. Use the latest "
       "coverRevision as expectedRevision. Stable requestId recovers exact retries; unknown picker outcomes "
       "must not open a new picker automatically. Nothing is uploaded.",
       import_schema},
      {"vexa_media_get", true,
       "Read one workspace-owned image's immutable digest, dimensions and provenance. Returns metadata only, never "
       "image bytes or original filesystem paths.",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"workspaceId", "assetId"}},
        {"properties", {{"workspaceId", uuid}, {"assetId", uuid}}}}},
      {"vexa_media_list", true,
       "List twenty existing local image assets for reuse. Continue only with the returned nextOffset. Returns "
       "metadata, never image bytes.",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", json::array({"workspaceId"})},
        {"properties",
         {{"workspaceId", uuid}, {"offset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}}}}}}},
      {"vexa_media_attach", false,
       "Reuse an existing workspace image as the cover of a gig, schedule or music entry. Supply accessible alt "
       "text and the latest coverRevision. assetId null removes the cover. requestId is stable for an identical "
       "retry. Does not change the source file, generate artwork, upload or publish.",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"workspaceId", "requestId", "entity", "id", "expectedRevision", "assetId"}},
        {"properties",
         {{"workspaceId", uuid},
          {"requestId", uuid},
          {"entity", {{"type", "string"}, {"enum", {"gigs", "schedule", "music"}}}},
          {"id", uuid},
          {"expectedRevision", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}}},
          {"assetId", {{"type", {"string", "null"}}, {"format", "uuid"}}},
          {"alt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 500}}}}}}},
      {"vexa_media_operation_status", true,
       "Read an import or attachment completion receipt by original requestId and operation. Unknown is not proof "
       "of failure; inspect the target before another mutation. Never replays writes or opens a picker.",
       {{"type", "object"},
        {"additionalProperties", false},
        {"required", {"workspaceId", "requestId", "operation"}},
        {"properties",
         {{"workspaceId", uuid},
          {"requestId", uuid},
          {"operation", {{"type", "string"}, {"enum", {"import", "attach"}}}}}}}},
  };
  // The i-th case is compared with the i-th tool of the block.
  for (std::size_t i = 0; i < 6; ++i) {
    const json& tool = *(tools.begin() + (at - names.begin()) + static_cast<long>(i));
    const auto& c = cases[i];
    EXPECT_EQ(tool.at("name"), c.name);
    // No media tool is destructive or open-world.
    EXPECT_EQ(tool.at("annotations"),
              (json{{"readOnlyHint", c.read_only}, {"destructiveHint", false}, {"openWorldHint", false}}))
        << c.name;
    EXPECT_EQ(tool.at("description"), c.description) << c.name;
    EXPECT_EQ(tool.at("inputSchema"), c.schema) << c.name;
    // A tool has exactly name, annotations, description and inputSchema.
    EXPECT_EQ(tool.size(), 4u) << c.name;
  }

  // Calls reach the operations; no tool removes images.
  EXPECT_EQ(srv.error("vexa_media_list", json::object()),
            "Unsupported or missing image argument; paths and remote URL imports are not accepted");
  // artwork_mcp answers tool names, not operation names, so "media.get" is not handled.
  EXPECT_FALSE(artwork_mcp::handles("media.get"));
  auto unknown = artwork_mcp::dispatch(dir.path(), "media.get", json::object());
  ASSERT_FALSE(unknown);
  // Passing an operation name to its dispatch is refused.
  EXPECT_EQ(unknown.error(), "Unknown image tool");
  json check = srv.ok("vexa_connection_check", json::object());
  // The connection check lists the same six tool names in order.
  EXPECT_EQ(check.at("mediaTools"), json(media));
}

}  // namespace
}  // namespace vexa
