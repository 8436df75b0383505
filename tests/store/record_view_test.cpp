// The record view through vexa_records_get on the real server: cover keys,
// compact and full views, identity and the save-receipt lookup.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/artwork.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// A workspace whose records, relations and images are written with SQL, the
// way a saved workspace stores them.
struct Store {
  // Members are built in declaration order, so the workspace is made inside the temp directory
  // before the database in that directory is opened.
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Db db = std::move(*domain::open(dir.path()));

  // Binds args to placeholders ?1, ?2, … in order; a failed ASSERT here returns only from this
  // helper, not from the calling test.
  void exec(const std::string& sql, const std::vector<std::string>& args) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    for (std::size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  // Returns the id so tests can relate records; passing an id lets a test pick sortable ids such
  // as "gig-007" instead of random ones.
  std::string record(const std::string& entity, const std::string& title, const json& fields = json::object(),
                     const json& source = {{"kind", "manual"}}, std::string id = uuid_v4()) {
    testing::insert_record(db, ws, entity, id, title, fields, source);
    return id;
  }
  void relate(const std::string& from_entity, const std::string& from_id, const std::string& role,
              const std::string& to_entity, const std::string& to_id) {
    testing::insert_relation(db, ws, from_entity, from_id, role, to_entity, to_id);
  }
  // The hash column is 64 copies of one letter picked by the byte length mod 26, so "poster-bytes"
  // (12 bytes) stores 64 × ('a' + 12); size and mime are fixed at 640×480 image/png with credit
  // "Ana".
  std::string image(const std::string& bytes) {
    std::string id = uuid_v4();
    auto stmt = db.prepare(
        "INSERT INTO image_assets VALUES(?1,?2,?3,'image/png',640,480,?4,x'00',?5)");
    EXPECT_TRUE(stmt);
    // bind_all fills ?1 to ?3 (workspace, asset id, hash); the blob and provenance JSON are bound
    // by position after it.
    stmt->bind_all(ws, id, std::string(64, 'a' + static_cast<char>(bytes.size() % 26)));
    stmt->bind_blob(4, bytes);
    stmt->bind(5, std::string(R"({"credit":"Ana"})"));
    EXPECT_TRUE(stmt->run());
    return id;
  }
  // A null asset asks artwork::attach to remove the cover rather than set one; expected must equal
  // the target's current cover revision.
  Result attach(const std::string& entity, const std::string& id, int64_t expected,
                const std::optional<std::string>& asset, const std::string& alt = "Poster") {
    return artwork::attach(db, ws, json{{"entity", entity}, {"id", id}, {"expectedRevision", expected}, {"alt", alt}},
                           asset);
  }
  // The minimum argument set vexa_records_get accepts; tests add detail or saveReceipt on top.
  json args(const std::string& entity, const std::string& id) const {
    return json{{"workspaceId", ws}, {"entity", entity}, {"id", id}};
  }
};

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The unsigned char cast keeps std::toupper defined for bytes above 127.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Shared source identity of a calendar event; with_kind turns it into the imported schedule
// entry's and the derived gig's source.
const json kCalendarEvent = {{"provider", "googlecalendar"},
                             {"connectedAccountId", "a1"},
                             {"collectionId", "c1"},
                             {"externalId", "e1"}};

json with_kind(json source, const std::string& kind) {
  source["kind"] = kind;
  return source;
}

// The gig is both linked to the schedule entry and derived from the same calendar event, so it may
// show the entry's cover until it has its own.
TEST(RecordView, CoverKeysAndInheritance) {
  Store s;
  std::string task = s.record("tasks", "Call venue");
  std::string entry = s.record("schedule", "Festival", json::object(), with_kind(kCalendarEvent, "import"));
  std::string gig = s.record("gigs", "Festival set", json::object(), with_kind(kCalendarEvent, "derived"));
  s.relate("gigs", gig, "Schedule", "schedule", entry);
  std::string poster = s.image("poster-bytes");
  std::string photo = s.image("photo");
  // The alt text is stored trimmed, as expected_cover below shows.
  ASSERT_TRUE(s.attach("schedule", entry, 0, poster, "  Festival poster  "));
  Server srv(s.dir.path());

  json view = srv.ok("vexa_records_get", s.args("tasks", task));
  // A record with no cover row reports a null cover and revision 0.
  EXPECT_TRUE(view.at("cover").is_null());
  EXPECT_EQ(view.at("coverRevision"), 0);

  // bytes is the 12-byte length of "poster-bytes", sha256 is the letter that length selects, and
  // provenance comes back parsed from the stored JSON text.
  json expected_cover = {{"alt", "Festival poster"}, {"assetId", poster},  {"bytes", 12},
                         {"height", 480},            {"mime", "image/png"}, {"provenance", {{"credit", "Ana"}}},
                         {"sha256", std::string(64, 'a' + 12)}, {"uploaded", false}, {"width", 640},
                         {"workspaceId", s.ws}};
  view = srv.ok("vexa_records_get", s.args("schedule", entry));
  EXPECT_EQ(view.at("cover"), expected_cover);
  EXPECT_EQ(view.at("coverRevision"), 1);

  // A borrowed cover is the source's cover plus the record it came from, while the gig's own
  // revision stays 0 because it has no row.
  json inherited = expected_cover;
  inherited["inheritedFrom"] = {{"entity", "schedule"}, {"id", entry}};
  view = srv.ok("vexa_records_get", s.args("gigs", gig));
  EXPECT_EQ(view.at("cover"), inherited);
  EXPECT_EQ(view.at("coverRevision"), 0);

  auto own = s.attach("gigs", gig, 0, photo, "Stage photo");
  ASSERT_TRUE(own) << own.error();
  // The Server reads the database on each call, so an attach made after it started shows up in the
  // next view.
  EXPECT_EQ(own->at("coverRevision"), 1);
  EXPECT_EQ(own->at("cover").at("assetId"), photo);
  view = srv.ok("vexa_records_get", s.args("gigs", gig));
  EXPECT_EQ(view.at("cover").at("assetId"), photo);
  EXPECT_FALSE(view.at("cover").contains("inheritedFrom"));

  // A removed cover keeps its row, so the gig stops borrowing the entry's.
  auto removed = s.attach("gigs", gig, 1, std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->at("cover").is_null());
  view = srv.ok("vexa_records_get", s.args("gigs", gig));
  EXPECT_TRUE(view.at("cover").is_null());
  // Removal is a revision step: 1 to 2, with a null cover that no longer falls back to the entry.
  EXPECT_EQ(view.at("coverRevision"), 2);
}

// Each case is refused and none of them may write a cover row, checked after the loop through
// revision 0.
TEST(RecordView, AttachChecks) {
  Store s;
  std::string gig = s.record("gigs", "Club night");
  std::string asset = s.image("img");
  // Both a missing and a non-integer expectedRevision get the same stale-revision message as a
  // wrong number.
  const std::string stale = "Image changed elsewhere. Reload the record before attaching";
  struct Case {
    const char* name;
    json arguments;
    std::optional<std::string> asset;
    std::string message;
  };
  // The revision check runs before the asset lookup, so a revision of 3 with an unknown image
  // reports stale; alt length counts characters, so 501 two-byte "é" fail where 500 "x" pass.
  const Case cases[] = {
      {"expected revision absent", {{"entity", "gigs"}, {"id", gig}, {"alt", "x"}}, asset, stale},
      {"expected revision not integer", {{"entity", "gigs"}, {"id", gig}, {"expectedRevision", 0.0}}, asset, stale},
      {"stale revision beats unknown image",
       {{"entity", "gigs"}, {"id", gig}, {"expectedRevision", 3}},
       uuid_v4(),
       stale},
      {"unknown image", {{"entity", "gigs"}, {"id", gig}, {"expectedRevision", 0}, {"alt", "x"}}, uuid_v4(),
       "Image is unavailable in this workspace"},
      {"blank alt", {{"entity", "gigs"}, {"id", gig}, {"expectedRevision", 0}, {"alt", "   "}}, asset,
       "Describe the image in 1\u2013500 characters"},
      {"alt too long",
       {{"entity", "gigs"}, {"id", gig}, {"expectedRevision", 0}, {"alt", repeat("\u00e9", 501)}},
       asset,
       "Describe the image in 1\u2013500 characters"},
      {"entity case", {{"entity", "Gigs"}, {"id", gig}, {"expectedRevision", 0}}, asset,
       "Images attach to gigs, schedule entries or music entries"},
      {"upper-case id names no record",
       {{"entity", "gigs"}, {"id", upper(gig)}, {"expectedRevision", 0}},
       asset,
       "Image target is unavailable in this workspace"},
      {"music table missing", {{"entity", "music"}, {"id", gig}, {"expectedRevision", 0}}, asset,
       "Image target is unavailable"},
  };
  for (const auto& c : cases) {
    auto answer = artwork::attach(s.db, s.ws, c.arguments, c.asset);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
  }
  auto rev = artwork::revision(s.db, s.ws, "gigs", gig);
  ASSERT_TRUE(rev);
  // No refused call created a row, so the revision is still 0.
  EXPECT_EQ(*rev, 0) << "refused changes leave no row";

  // 500 characters is the top of the allowed alt range; this first attach moves the revision from
  // 0 to 1.
  auto first = s.attach("gigs", gig, 0, asset, std::string(500, 'x'));
  ASSERT_TRUE(first) << first.error();
  // Reusing expected revision 0 after a successful attach is stale, since the row is now at
  // revision 1.
  auto again = s.attach("gigs", gig, 0, asset);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), stale);
}

TEST(RecordView, CompactFieldBudget) {
  Store s;
  // Scalar values, not bytes, are counted: every field text is two-byte é.
  json fields = {{"Z number", 7}, {"Z list", {"long"}}};
  // Eight string fields of 600 characters each, far beyond the per-field and total caps of the
  // compact view.
  for (char name = 'A'; name <= 'H'; ++name) fields[std::string(1, name)] = repeat("\u00e9", 600);
  std::string eight = s.record("notes", "Long notes", fields);
  // Exactly 512 characters is not truncated and an empty string is not truncated, so this record
  // reports an empty truncatedFields list.
  std::string exact = s.record("notes", "Exact", {{"A", std::string(512, 'x')}, {"B", ""}});
  std::string over = s.record("notes", "Over", {{"A", std::string(513, 'x')}, {"C", "c"}, {"D", 7}});
  Server srv(s.dir.path());

  json view = srv.ok("vexa_records_get", s.args("notes", eight));
  std::vector<std::size_t> lengths;
  for (char name = 'A'; name <= 'H'; ++name)
    lengths.push_back(scalar_count(view["fields"][std::string(1, name)].get<std::string>()));
  // Each string field is capped at 512 characters and all together at 3500: six full fields use
  // 3072, G gets the remaining 428, and H gets 0 but is still listed as truncated; fields are
  // taken in name order.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{512, 512, 512, 512, 512, 512, 428, 0}));
  EXPECT_EQ(view["truncatedFields"], json({"A", "B", "C", "D", "E", "F", "G", "H"}));
  // Non-string fields pass through the compact view unchanged and do not use the budget.
  EXPECT_EQ(view["fields"]["Z number"], 7);
  EXPECT_EQ(view["fields"]["Z list"], json({"long"}));

  view = srv.ok("vexa_records_get", s.args("notes", exact));
  EXPECT_EQ(view["truncatedFields"], json::array());
  view = srv.ok("vexa_records_get", s.args("notes", over));
  EXPECT_EQ(view["truncatedFields"], json({"A"}));
  EXPECT_EQ(view["fields"]["A"], std::string(512, 'x'));
  EXPECT_EQ(view["fields"]["C"], "c");

  // Only the exact text "full" gives the whole view.
  struct Case {
    const char* name;
    json detail;
    bool full;
  };
  // An absent detail, any other text and a different case all give the compact view.
  const Case cases[] = {{"absent", nullptr, false},
                        {"summary", "summary", false},
                        {"capitals", "FULL", false},
                        {"full", "full", true}};
  for (const auto& c : cases) {
    json args = s.args("notes", eight);
    if (!c.detail.is_null()) args["detail"] = c.detail;
    view = srv.ok("vexa_records_get", args);
    EXPECT_EQ(view["fields"] == fields, c.full) << c.name;
    EXPECT_EQ(view.contains("truncatedFields"), !c.full) << c.name;
    // The compact view fills in externalId and provider as null when the source lacks them; the
    // full view returns the stored source as is.
    json source = c.full ? json{{"kind", "manual"}}
                         : json{{"externalId", nullptr}, {"kind", "manual"}, {"provider", nullptr}};
    EXPECT_EQ(view["source"], source) << c.name;
  }
}

// Listing caps are 10 relations in the compact view and 100 in the full view; relationCount is
// always the total, and relationsTruncated is set only when fewer are listed than exist.
TEST(RecordView, RelationsInBothViews) {
  Store s;
  std::string few = s.record("contacts", "Ana");
  std::string many = s.record("contacts", std::string(121, 'T'));
  std::string ten = s.record("contacts", "Bo");
  // The count is read apart only for a list that reaches the cut.
  std::string cut = s.record("contacts", "Cy"), under = s.record("contacts", "Di");
  std::vector<std::string> gigs;
  // One transaction around the 150 records and their relations, so they commit once rather than
  // once per insert.
  s.exec("BEGIN", {});
  // Written in reverse so the listing order comes from the query, not the table.
  for (int i = 149; i >= 0; --i) {
    char id[16];
    // Zero-padded ids make string order equal numeric order, so gig-000 sorts first.
    std::snprintf(id, sizeof id, "gig-%03d", i);
    gigs.push_back(s.record("gigs", i == 0 ? std::string(120, 'g') : "Gig", json::object(), {{"kind", "manual"}}, id));
    s.relate("gigs", gigs.back(), "Contacts", "contacts", many);
    if (i < 11) s.relate("gigs", gigs.back(), "Contacts", "contacts", few);
    if (i < 10) s.relate("gigs", gigs.back(), "Contacts", "contacts", ten);
    if (i < 100) s.relate("gigs", gigs.back(), "Contacts", "contacts", cut);
    if (i < 99) s.relate("gigs", gigs.back(), "Contacts", "contacts", under);
  }
  s.exec("COMMIT", {});
  Server srv(s.dir.path());

  struct Case {
    const char* name;
    std::string id;
    bool full;
    std::size_t listed;
    int64_t count;
    bool truncated;
  };
  // Exactly 10 in compact and exactly 100 in full are not truncated; only a count past the cap
  // sets the flag.
  const Case cases[] = {
      {"11 full", few, true, 11, 11, false},    {"11 compact", few, false, 10, 11, true},
      {"10 full", ten, true, 10, 10, false},    {"10 compact", ten, false, 10, 10, false},
      {"150 full", many, true, 100, 150, true}, {"150 compact", many, false, 10, 150, true},
      {"100 full", cut, true, 100, 100, false}, {"99 full", under, true, 99, 99, false},
  };
  for (const auto& c : cases) {
    json args = s.args("contacts", c.id);
    if (c.full) args["detail"] = "full";
    json view = srv.ok("vexa_records_get", args);
    EXPECT_EQ(view["relations"].size(), c.listed) << c.name;
    EXPECT_EQ(view["relationCount"], c.count) << c.name;
    EXPECT_EQ(view["relationsTruncated"], c.truncated) << c.name;
  }

  json args = s.args("contacts", many);
  args["detail"] = "full";
  json view = srv.ok("vexa_records_get", args);
  std::vector<std::string> sorted = gigs;
  std::sort(sorted.begin(), sorted.end());
  // The full view lists the first 100 relations in ascending fromId order, not in insertion order.
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(view["relations"][i]["fromId"], sorted[i]) << "row " << i;
  // Titles are capped at 120 characters with a flag: the 120-character gig title is whole, while
  // the 121-character contact title is cut and flagged.
  EXPECT_EQ(view["relations"][0], (json{{"fromEntity", "gigs"},
                        {"fromId", "gig-000"},
                        {"fromTitle", std::string(120, 'g')},
                        {"fromTitleTruncated", false},
                        {"role", "Contacts"},
                        {"toEntity", "contacts"},
                        {"toId", many},
                        {"toTitle", std::string(120, 'T')},
                        {"toTitleTruncated", true}}));
}

// A record's relations include those where it is the source and those where it is the target, with
// a link from the record to itself appearing once.
TEST(RecordView, BothEndsAndSelfLinksAreListedOnce) {
  Store s;
  std::string me = s.record("contacts", "Me");
  std::string gig = s.record("gigs", "Gig");
  std::string other = s.record("contacts", "Other");
  s.relate("contacts", me, "Referred By", "contacts", me);  // to itself: one row, counted once
  s.relate("contacts", me, "Gigs", "gigs", gig);
  s.relate("gigs", gig, "Contacts", "contacts", me);
  s.relate("contacts", other, "Referred By", "contacts", me);
  Server srv(s.dir.path());
  json args = s.args("contacts", me);
  args["detail"] = "full";
  json view = srv.ok("vexa_records_get", args);
  std::vector<std::string> rows;
  for (const auto& r : view["relations"])
    rows.push_back(r["fromEntity"].get<std::string>() + "/" + r["fromId"].get<std::string>() + "/" +
                   r["role"].get<std::string>() + "/" + r["toId"].get<std::string>());
  // The view lists relations in the order these joined strings sort, which here is by source
  // entity, then source id, then role.
  std::vector<std::string> expected = {"contacts/" + me + "/Gigs/" + gig, "contacts/" + me + "/Referred By/" + me,
                                       "contacts/" + other + "/Referred By/" + me, "gigs/" + gig + "/Contacts/" + me};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(view["relationCount"], 4);
  // The paging tool without a cursor returns the same rows and total as the full record view.
  json page = srv.ok("vexa_records_relations", s.args("contacts", me));
  EXPECT_EQ(page["items"], view["relations"]);
  EXPECT_EQ(page["count"], 4);
}

// Plan lines of a statement, as EXPLAIN QUERY PLAN gives them.
std::vector<std::string> plan_of(Db& db, const std::string& sql) {
  // Column 3 of each EXPLAIN QUERY PLAN row is its detail text, which the index checks below
  // search.
  auto stmt = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt) << stmt.error();
  std::vector<std::string> lines;
  if (!stmt) return lines;
  while (*stmt->step()) lines.push_back(stmt->text(3));
  return lines;
}

TEST(RecordView, LinksOfOneRecordAreReadThroughIndexes) {
  // An older database, made before the incoming-links index existed, gains
  // it on its next open.
  Store s;
  // Dropping the index makes this database look like one created before the index existed.
  ASSERT_TRUE(s.db.exec("DROP INDEX idx_relations_to"));
  // A second open through domain::open must recreate the dropped index before the plans are read.
  Db db = std::move(*domain::open(s.dir.path()));
  for (const char* sql : {domain::kRelationList, domain::kRelationCount, domain::kRelationPage}) {
    auto lines = plan_of(db, sql);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    // Outgoing links through the key, incoming ones through the new index,
    // and never a walk over every relation of the workspace.
    EXPECT_NE(all.find("relations USING COVERING INDEX sqlite_autoindex_relations_1 (workspace_id=? AND "
                       "from_entity=? AND from_id=?)"),
              std::string::npos)
        << sql << "\n" << all;
    EXPECT_NE(all.find("relations USING INDEX idx_relations_to (workspace_id=? AND to_entity=? AND to_id=?)"),
              std::string::npos)
        << sql << "\n" << all;
    // A lookup keyed by workspace_id alone would mean reading every relation of the workspace.
    EXPECT_EQ(all.find("(workspace_id=?)"), std::string::npos) << sql << "\n" << all;
    EXPECT_EQ(all.find("SCAN relations"), std::string::npos) << sql << "\n" << all;
  }
}

// The expected view and page are captured while the index exists, and later answers must match
// them exactly.
TEST(RecordView, OlderDatabaseIsReadWhileAnotherProcessWrites) {
  // A database from before the incoming-links index, while another process
  // holds the write lock: the reads answer at once, without the index, and
  // the first open after the lock is gone makes it.
  Store s;
  std::string me = s.record("contacts", "Me");
  std::string gig = s.record("gigs", "Gig");
  s.relate("contacts", me, "Gigs", "gigs", gig);
  s.relate("gigs", gig, "Contacts", "contacts", me);
  Server srv(s.dir.path());
  json get = s.args("contacts", me);
  get["detail"] = "full";
  const json view = srv.ok("vexa_records_get", get);
  const json page = srv.ok("vexa_records_relations", s.args("contacts", me));
  ASSERT_EQ(view["relationCount"], 2);

  // The DROP runs in autocommit, so it stays in effect and the later ROLLBACK only ends the empty
  // write transaction.
  ASSERT_TRUE(s.db.exec("DROP INDEX idx_relations_to"));
  // BEGIN IMMEDIATE takes the write lock on this connection, so the server cannot create the index
  // while it is held.
  ASSERT_TRUE(s.db.exec("BEGIN IMMEDIATE"));
  // Without the wait, each call would first stand the five-second busy
  // timeout and then fail with "database is locked".
  EXPECT_EQ(srv.ok("vexa_records_get", get), view);
  EXPECT_EQ(srv.ok("vexa_records_relations", s.args("contacts", me)), page);
  // The server answered without the index and did not create it while the lock was held.
  EXPECT_FALSE(has_index(s.db, "idx_relations_to"));
  ASSERT_TRUE(s.db.exec("ROLLBACK"));

  EXPECT_EQ(srv.ok("vexa_records_get", get), view);
  // Nothing in this test recreates the index, so finding it through a new connection shows the
  // server's read just above made it once the lock was gone.
  Db fresh = std::move(*Db::open(s.dir / "vexa.sqlite"));
  EXPECT_TRUE(has_index(fresh, "idx_relations_to"));
}

// Identity classifies records that carry a work kind or belong to the schedule, and read errors
// are checked one case at a time by their message.
TEST(RecordView, IdentityAndReadErrors) {
  Store s;
  std::string gig = s.record("gigs", "Show", {{"Work kind", "Performance"}, {"Type", "Concert"}});
  std::string entry = s.record("schedule", "Rehearsal", {{"Work kind", "Other"}});
  std::string task = s.record("tasks", "Pack");
  // Indexed but missing from its table: the relation end cannot be titled.
  std::string ghost = uuid_v4();
  // The workspace's record index has a notes row, but the notes table has no row for it.
  s.exec("INSERT INTO record_index VALUES(?1,'notes',?2)", {s.ws, ghost});
  std::string lonely = s.record("tasks", "Linked to nothing real");
  s.relate("tasks", lonely, "Notes", "notes", ghost);
  std::string theirs = uuid_v4();
  s.exec("INSERT INTO workspaces(id,name) VALUES('w2','Other')", {});
  testing::insert_record(s.db, "w2", "tasks", theirs, "Not yours");
  Server srv(s.dir.path());

  // An explicit "Work kind" of Performance decides the kind, and the raw "Type" value is passed
  // through.
  json identity = srv.ok("vexa_records_get", s.args("gigs", gig))["identity"];
  EXPECT_EQ(identity["recordKind"], "performance");
  EXPECT_EQ(identity["classificationBasis"], "explicit_work_kind");
  EXPECT_EQ(identity["rawType"], "Concert");
  // For a schedule entry the calendar entity decides the kind, even though its work kind is
  // "Other".
  identity = srv.ok("vexa_records_get", s.args("schedule", entry))["identity"];
  EXPECT_EQ(identity["recordKind"], "calendar_event");
  EXPECT_EQ(identity["classificationBasis"], "calendar_entity");
  // A task has neither a work kind nor a calendar entity, so its identity is null.
  EXPECT_TRUE(srv.ok("vexa_records_get", s.args("tasks", task))["identity"].is_null());

  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  // A wrong entity, an unknown workspace and another workspace's record all give the same "record
  // not found"; an unfindable relation end fails the whole read instead of listing an untitled
  // row.
  const Case cases[] = {
      {"no workspace id", {{"entity", "tasks"}, {"id", task}}, "workspaceId is required"},
      {"unknown entity", {{"workspaceId", s.ws}, {"entity", "task"}, {"id", task}}, "unknown entity: task"},
      {"blank id", {{"workspaceId", s.ws}, {"entity", "tasks"}, {"id", " "}}, "id is required"},
      {"wrong entity", s.args("notes", task), "record not found"},
      {"unknown workspace", {{"workspaceId", "nope"}, {"entity", "tasks"}, {"id", task}}, "record not found"},
      {"record of another workspace", s.args("tasks", theirs), "record not found"},
      {"missing end", s.args("tasks", lonely), "relation endpoint missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.error("vexa_records_get", c.args), c.message) << c.name;
}

// The receipt is written directly and no task with this id exists, so a receipt lookup answers
// from the receipt table alone, without the record.
TEST(RecordView, SaveReceiptLookup) {
  Store s;
  std::string id = uuid_v4();
  json saved_input = {{"workspaceId", s.ws}, {"entity", "tasks"}, {"id", id},
                      {"title", "Book van"},  {"idempotencyKey", "k1"}};
  json saved_result = {{"id", id}, {"title", "Book van"}, {"entity", "tasks"}};
  // Columns are workspace, operation, idempotency key, saved input JSON and saved result JSON.
  s.exec("INSERT INTO mutation_receipts VALUES(?1,'records.save','k1',?2,?3)",
         {s.ws, json_text(saved_input), json_text(saved_result)});
  std::string long_key(201, 'k');
  Server srv(s.dir.path());

  // Builds full-detail get arguments carrying a saveReceipt, optionally under another workspace
  // id.
  auto lookup = [&](const json& receipt, std::string ws = "") {
    json args = s.args("tasks", id);
    if (!ws.empty()) args["workspaceId"] = ws;
    args["saveReceipt"] = receipt;
    args["detail"] = "full";
    return args;
  };
  // A null value removes the key from the saved input instead of storing null.
  auto changed = [&](const std::string& key, const json& value) {
    json input = saved_input;
    if (value.is_null()) input.erase(key);
    else input[key] = value;
    return input;
  };
  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  // Ids are validated before the receipt; an unknown workspace reports "workspace not found" here
  // rather than "record not found"; expectedInput must match the request's workspace, id and
  // idempotency key and stay within 65536 bytes; a 201-character key fails the 1–200 limit; a
  // matching scope with a different title counts as key reuse.
  const Case cases[] = {
      {"ids checked first", {{"workspaceId", s.ws}, {"entity", "tasks"}, {"saveReceipt", nullptr}},
       "id is required"},
      {"unknown workspace", lookup(nullptr, "nope"), "workspace not found"},
      {"null lookup", lookup(nullptr), "idempotencyKey is required"},
      {"no expected input", lookup({{"idempotencyKey", "k1"}}), "expected save input required"},
      {"expected input not object", lookup({{"idempotencyKey", "k1"}, {"expectedInput", "x"}}),
       "expected save input required"},
      {"other workspace", lookup({{"idempotencyKey", "k1"}, {"expectedInput", changed("workspaceId", "w2")}}),
       "save receipt scope mismatch"},
      {"no id", lookup({{"idempotencyKey", "k1"}, {"expectedInput", changed("id", nullptr)}}),
       "save receipt scope mismatch"},
      {"other key", lookup({{"idempotencyKey", "k1"}, {"expectedInput", changed("idempotencyKey", "k2")}}),
       "save receipt scope mismatch"},
      {"over 65536 bytes",
       lookup({{"idempotencyKey", "k1"}, {"expectedInput", changed("notes", std::string(65536, 'n'))}}),
       "save receipt scope mismatch"},
      {"key too long",
       lookup({{"idempotencyKey", long_key}, {"expectedInput", changed("idempotencyKey", long_key)}}),
       "idempotencyKey must be 1-200 characters"},
      {"different input", lookup({{"idempotencyKey", "k1"}, {"expectedInput", changed("title", "Book car")}}),
       "idempotency key reused with different input"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.error("vexa_records_get", c.args), c.message) << c.name;

  // A match returns the stored save result in place of a record view.
  EXPECT_EQ(srv.ok("vexa_records_get", lookup({{"idempotencyKey", "k1"}, {"expectedInput", saved_input}})),
            (json{{"receiptFound", true}, {"record", saved_result}}));
  // An unknown key whose input is consistent with the request is not an error; it reports
  // receiptFound false.
  EXPECT_EQ(srv.ok("vexa_records_get",
                   lookup({{"idempotencyKey", "k9"}, {"expectedInput", changed("idempotencyKey", "k9")}})),
            (json{{"receiptFound", false}}));
}

}  // namespace
}  // namespace vexa
