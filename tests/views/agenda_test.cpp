// The combined agenda: argument errors through the real server, filtering,
// dating, mirrors, order, paging and covers over rows written with SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/agenda.hpp"
#include "core/text.hpp"
#include "views/finance_list.hpp"
#include "media/artwork.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;
using agenda::Path;

// Rows written straight into the workspace tables, as records.save would.
class Rows {
 public:
  // Opens a connection of its own with domain::open, outside the dispatcher, and dereferences the
  // answer unchecked, so the data directory must already hold an openable database. Every row this
  // helper writes carries the workspace id kept here.
  Rows(const std::string& dir, std::string workspace) : db_(*domain::open(dir)), ws_(std::move(workspace)) {}
  Db& db() { return db_; }

  // fields and source are stored text, so a test can store what is not JSON.
  void add_text(const std::string& entity, const std::string& id, const std::string& fields_text,
           std::optional<std::string> status = std::nullopt, const std::string& source_text = R"({"kind":"manual"})",
           const std::string& title = "Title") {
    // A record is written as two rows: its record_index entry first, then its row in the entity's
    // own table. The entity is pasted into the SQL text rather than bound, so it must name an
    // existing table such as "gigs" or "schedule".
    run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", ws_, entity, id);
    run("INSERT INTO " + entity + "(id,workspace_id,title,fields_json,source_json,status) VALUES(?1,?2,?3,?4,?5,?6)",
        id, ws_, title, fields_text, source_text, status);
  }
  // Serializes the fields with json_text and keeps add_text's defaults: a manual source and the
  // title "Title".
  void add(const std::string& entity, const std::string& id, const json& fields,
           std::optional<std::string> status = std::nullopt) {
    add_text(entity, id, json_text(fields), std::move(status));
  }
  void link(const std::string& from_entity, const std::string& from_id, const std::string& role,
            const std::string& to_entity, const std::string& to_id) {
    testing::insert_relation(db_, ws_, from_entity, from_id, role, to_entity, to_id);
  }
  // A gig made from an imported calendar event, linked to its entry.
  void mirrored_pair(const std::string& gig, const std::string& entry, const json& gig_fields,
                     const json& entry_fields, const std::string& event_id) {
    // The gig and its entry share this provider, account, collection and external id. The entry is
    // marked "import" and the gig "derived", and a "Schedule" relation runs from gig to entry.
    // Together these make the gig the mirror that the entry gives way to in the tests below.
    json from = {{"provider", "googlecalendar"},
                 {"connectedAccountId", "a1"},
                 {"collectionId", "c1"},
                 {"externalId", event_id}};
    json imported = from, derived = from;
    imported["kind"] = "import";
    derived["kind"] = "derived";
    add_text("schedule", entry, json_text(entry_fields), std::nullopt, json_text(imported));
    add_text("gigs", gig, json_text(gig_fields), std::nullopt, json_text(derived));
    link("gigs", gig, "Schedule", "schedule", entry);
  }
  // Stores a 4 by 3 PNG asset with one-byte placeholder images. The sha256 text is 64 copies of
  // the id's last character, so the id must not be empty: "asset-1" yields sixty-four '1'
  // characters.
  void asset(const std::string& id) {
    run("INSERT INTO image_assets(workspace_id,id,sha256,mime,width,height,original,thumbnail,metadata_json) "
        "VALUES(?1,?2,?3,'image/png',4,3,x'00',x'00','{}')",
        ws_, id, std::string(64, id.back()));
  }
  // With no asset this writes a cover row that names no image, which is a cleared cover with empty
  // alt text. With an asset the alt text is "Poster". The revision is stored as given, and the
  // agenda reports it as coverRevision.
  void cover(const std::string& entity, const std::string& id, std::optional<std::string> asset, int64_t revision) {
    run("INSERT INTO image_covers(workspace_id,entity,record_id,asset_id,alt,revision) VALUES(?1,?2,?3,?4,?5,?6)",
        ws_, entity, id, asset, std::string(asset ? "Poster" : ""), revision);
  }
  // Prepares the statement, binds the arguments in order to ?1, ?2 and so on, and runs it. A
  // failed ASSERT_TRUE here returns only from run, so the test records the failure and carries on
  // with its next step.
  template <typename... Args>
  void run(const std::string& sql, Args&&... args) {
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(std::forward<Args>(args)...);
    auto done = stmt->run();
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

 private:
  Db db_;
  std::string ws_;
};

// Lists the item ids of a page in page order. at() throws when the page has no "items" key, as on
// the null json that ask answers after a failed call, and gtest then reports the test as failed.
std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items")) out.push_back(item.at("id").get<std::string>());
  return out;
}

// Members are initialized in declaration order. The temporary directory exists first, the
// workspace is then made through the dispatcher, and only then does Rows open its connection on
// that directory.
class AgendaTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Rows rows{dir.path(), ws};

  // Always sets the fixture's workspace, and fills today (2024-05-06) and UTC unless the test
  // supplies them. A test that needs a key left out must go through testing::dispatch itself, as
  // the tests below do.
  json ask(json args) {
    args["workspaceId"] = ws;
    if (!args.contains("today")) args["today"] = "2024-05-06";
    if (!args.contains("timeZone")) args["timeZone"] = "UTC";
    // Calls agenda.list through the dispatcher in-process, not through the server. On failure it
    // records a non-fatal error and answers null json, so the test's later at() calls throw.
    auto page = testing::dispatch(dir.path(), "agenda.list", args);
    EXPECT_TRUE(page) << page.error();
    return page.value_or(json());
  }
};

// Each case differs from a valid request in one or two keys. Where two keys are wrong, the
// expected message shows which check runs first.
TEST_F(AgendaTest, ArgumentErrorsComeInTheDispatcherOrderThenTheAgendas) {
  Server server(dir.path());
  struct Case {
    const char* name;
    json args;
    const char* message;
  };
  const json base = {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}};
  // Starts from the valid base and applies each change. The value "<drop>" removes the key instead
  // of setting it.
  auto with = [&](json changes) {
    json args = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_string() && v == "<drop>") args.erase(k);
      else args[k] = v;
    }
    return args;
  };
  // "unknown workspace" omits today, yet the workspace check still wins. "no today" also drops the
  // zone, yet today is reported first. A bad limit is reported before a badly formed today, and an
  // invalid today before an unknown zone. The limit 5.0 is refused even though its value is whole.
  const std::vector<Case> cases = {
      {"no workspace", json::object(), "workspaceId is required"},
      {"unknown workspace before today", {{"workspaceId", "nope"}}, "workspace not found"},
      {"no today", with({{"today", "<drop>"}, {"timeZone", "<drop>"}}), "today is required"},
      {"no zone", with({{"timeZone", "<drop>"}}), "timeZone is required"},
      {"kind null", with({{"recordKind", nullptr}}), "recordKind must be text"},
      {"kind case", with({{"recordKind", "Performance"}}), "Unknown agenda classification"},
      {"offset too far", with({{"offset", 10001}}), "Invalid agenda offset"},
      {"offset negative", with({{"offset", -1}}), "Invalid agenda offset"},
      {"limit 0", with({{"limit", 0}}), "Invalid agenda limit"},
      {"limit 51", with({{"limit", 51}}), "Invalid agenda limit"},
      {"limit fraction", with({{"limit", 5.0}}), "Invalid agenda limit"},
      {"limit text", with({{"limit", "5"}}), "Invalid agenda limit"},
      {"limit checked before the day form", with({{"limit", 0}, {"today", "2024-5-6"}}), "Invalid agenda limit"},
      {"today form", with({{"today", "2024-5-6"}}), "Today needs a valid local date"},
      {"today before zone", with({{"today", "2024-02-30"}, {"timeZone", "Mars/Olympus"}}),
       "Today needs a valid local date"},
      {"zone", with({{"timeZone", "Mars/Olympus"}}), "Today timezone is not recognized"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.error("vexa_agenda_list", c.args), c.message) << c.name;

  // 10000 is the largest offset accepted, since 10001 fails above. With no limit given the page
  // reports 5, and with no kind given recordKind is null.
  json page = server.ok("vexa_agenda_list", with({{"offset", 10000}}));
  EXPECT_EQ(page.at("offset"), 10000);
  EXPECT_EQ(page.at("limit"), 5);
  EXPECT_EQ(page.at("timeZone"), "UTC");
  EXPECT_TRUE(page.at("recordKind").is_null());
}

TEST_F(AgendaTest, TerminalRowsAreNeverParsedAndUndatedRowsAreCounted) {
  // " Done " with spaces and "superseded" count as terminal statuses. Their fields are not JSON,
  // and the call below still succeeds, because terminal rows are never parsed.
  rows.add_text("gigs", "g-done", "not json", std::string(" Done "));
  rows.add_text("schedule", "s-super", "not json", std::string("superseded"));
  // The three undated gigs are the one with no Date, the one whose Date reads "soon", and the one
  // whose range ends before it starts. Each is counted in undatedCount and none is listed.
  rows.add("gigs", "g-nodate", json::object());
  rows.add("gigs", "g-soon", json{{"Date", "soon"}});
  rows.add("gigs", "g-backwards", json{{"Date", "2024-05-03/2024-05-01"}});
  rows.add("schedule", "s-next", json{{"Date", "2024-05-07"}}, std::string("Confirmed"));

  json page = ask(json::object());
  EXPECT_EQ(ids(page), std::vector<std::string>{"s-next"});
  EXPECT_EQ(page.at("count"), 1);
  // Three undated rows are counted, but count covers only the single listed row. The status comes
  // back as stored, with its capital letter.
  EXPECT_EQ(page.at("undatedCount"), 3);
  EXPECT_EQ(page.at("items")[0].at("status"), "Confirmed");

  // Records of another kind are not counted at all.
  page = ask({{"recordKind", "calendar_event"}});
  // With the calendar kind the undated gigs are left out of undatedCount as well as out of the
  // items.
  EXPECT_EQ(page.at("undatedCount"), 0);
  EXPECT_EQ(page.at("recordKind"), "calendar_event");

  // A live row whose fields are not JSON fails the whole call.
  rows.add_text("gigs", "g-broken", "not json", std::string("Confirmed"));
  // g-broken is live and its fields are not JSON, so the dispatcher answers an error for the whole
  // call instead of skipping the row.
  EXPECT_FALSE(testing::dispatch(dir.path(), "agenda.list",
                                 {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}}));
}

// Statuses in plain ASCII are lower-cased without the Unicode library: the
// same text as its full lower-casing for every ASCII byte.
TEST(AgendaStatus, AsciiLowerCasingMatchesTheUnicodeOne) {
  // Tries every byte from 0 to 0x7F between "D" and "nE", inside leading and trailing whitespace.
  // Trimming and ASCII lower-casing must equal finance_list::normalized for each, control bytes
  // included.
  for (int c = 0; c < 0x80; ++c) {
    std::string status = std::string(" \tD") + static_cast<char>(c) + "nE\n";
    EXPECT_EQ(ascii_lower(trim(status)), finance_list::normalized(status)) << c;
  }
}

// Items are built only for the returned page, yet a listed row past it whose
// stored text is broken still fails the call, as it would on the page.
TEST_F(AgendaTest, BrokenRowOffThePageStillFailsTheCall) {
  // With limit 1 only g-first makes the page. s-later (2024-05-09) sorts after it and has a source
  // that is not JSON.
  rows.add("gigs", "g-first", json{{"Date", "2024-05-07"}, {"Call Time", "18:00"}});
  rows.add_text("schedule", "s-later", R"({"Date":"2024-05-09"})", std::nullopt, "not json");
  json args = {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}, {"limit", 1}};
  EXPECT_FALSE(testing::dispatch(dir.path(), "agenda.list", args));
  // Once the row is terminal it is never read, and the page is built as before.
  rows.run("UPDATE schedule SET status='Done' WHERE id='s-later'");
  json page = ask({{"limit", 1}});
  EXPECT_EQ(ids(page), std::vector<std::string>{"g-first"});
  EXPECT_EQ(page.at("count"), 1);
  // Page items carry the record's stored fields and source. The gig written by add keeps its
  // default manual source.
  EXPECT_EQ(page.at("items")[0].at("fields").at("Call Time"), "18:00");
  EXPECT_EQ(page.at("items")[0].at("source").at("kind"), "manual");
}

// A date-only range ends on the day before its second date: 2024-05-10/2024-05-12 covers the 10th
// and 11th, so the gig's endDate is 2024-05-11.
TEST_F(AgendaTest, MirroredEntryGivesWayToItsGigAndTheGigInheritsAllDay) {
  json range = {{"Date", "2024-05-10/2024-05-12"}};
  rows.mirrored_pair("g-fest", "s-fest", range, range, "e1");
  json timed = {{"Date", "2024-05-10/2024-05-12"}, {"Call Time", "18:00"}};
  // g-late's own Call Time keeps it out of all-day, yet its Date has no clock time. It sorts after
  // the timed s-morning, with the day-only rows.
  rows.mirrored_pair("g-late", "s-late", timed, range, "e2");
  rows.add("schedule", "s-morning", json{{"Date", "2024-05-10T09:00:00Z"}});

  json page = ask(json::object());
  // Both mirrored entries are hidden behind their gigs. On 2024-05-10 the all-day g-fest comes
  // first, then the timed s-morning, then the day-only g-late.
  EXPECT_EQ(ids(page), (std::vector<std::string>{"g-fest", "s-morning", "g-late"}));
  EXPECT_EQ(page.at("count"), 3);
  const json& fest = page.at("items")[0];
  // g-fest has no All Day field of its own, so allDay and the returned "All Day" field both come
  // from its mirrored entry.
  EXPECT_EQ(fest.at("allDay"), true);
  EXPECT_EQ(fest.at("fields").at("All Day"), true);
  EXPECT_EQ(fest.at("endDate"), "2024-05-11");
  EXPECT_EQ(page.at("items")[2].at("allDay"), false);
  EXPECT_EQ(page.at("items")[2].at("fields").at("Call Time"), "18:00");

  // With the calendar kind no gig is listed, so nothing hides the entries.
  page = ask({{"recordKind", "calendar_event"}});
  // Without gigs in the list, both all-day entries lead in id order, and the timed s-morning
  // follows.
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s-fest", "s-late", "s-morning"}));
  EXPECT_EQ(page.at("items")[0].at("identity").at("recordKind"), "calendar_event");
}

// The title is 121 characters long so that the page's 120-character cut can be seen.
TEST_F(AgendaTest, OrdersByDayThenAllDayTimedDayOnlyThenEntityThenIdAndPages) {
  const std::string long_title(121, 'x');
  // This range ends on 05-05, before today (2024-05-06), so the gig is left out. g-ongoing, still
  // running today, is kept and sorts on its first day, 05-05.
  rows.add("gigs", "g-past", json{{"Date", "2024-05-04/2024-05-06"}});  // last day 05-05
  rows.add("gigs", "g-ongoing", json{{"Date", "2024-05-05/2024-05-08"}});
  rows.add("gigs", "g-tonight", json{{"Date", "2024-05-06T23:00:00Z"}});
  rows.add("schedule", "s-allday", json{{"Date", "2024-05-07"}});
  // Within 2024-05-07, all-day rows come first. Both the explicit All Day gig and the date-only
  // schedule entry land there, in entity order, so gigs before schedule.
  rows.add("gigs", "g-allday", json{{"Date", "2024-05-07"}, {"All Day", true}});
  // Timed rows sort by their time rather than by id. g-b-morning at 09:00 precedes g-a-evening at
  // 18:00 although "a" sorts before "b".
  rows.add("gigs", "g-b-morning", json{{"Date", "2024-05-07T09:00:00Z"}});
  rows.add("gigs", "g-a-evening", json{{"Date", "2024-05-07T18:00:00Z"}});
  rows.add("gigs", "g-day2", json{{"Date", "2024-05-07"}});
  rows.add("gigs", "g-day1", json{{"Date", "2024-05-07"}, {"Call Time", 18}, {"Set Time", "21:00"}}, std::nullopt);
  rows.run("UPDATE gigs SET title=?1 WHERE id='g-day1'", long_title);

  // The full order of the eight rows listed from today. g-past is the ninth row written and is
  // missing.
  const std::vector<std::string> order = {"g-ongoing",   "g-tonight",   "g-allday", "s-allday",
                                          "g-b-morning", "g-a-evening", "g-day1",   "g-day2"};
  json page = ask({{"limit", 50}});
  EXPECT_EQ(ids(page), order);

  struct Case {
    uint64_t offset;
    std::vector<std::string> items;
    json next;
  };
  // With the default limit of 5: offset 0 gives five rows and nextOffset 5; offset 5 gives the
  // last three and no next; offset 10 gives an empty page. Every page still counts all 8.
  for (const Case& c : std::vector<Case>{{0, {order.begin(), order.begin() + 5}, 5},
                                         {5, {order.begin() + 5, order.end()}, nullptr},
                                         {10, {}, nullptr}}) {
    page = ask({{"offset", c.offset}});
    EXPECT_EQ(ids(page), c.items) << "offset " << c.offset;
    EXPECT_EQ(page.at("count"), 8) << "offset " << c.offset;
    EXPECT_EQ(page.at("nextOffset"), c.next) << "offset " << c.offset;
  }

  page = ask({{"limit", 50}});
  const json& day1 = page.at("items")[6];
  // The title is cut to its first 120 characters.
  EXPECT_EQ(day1.at("title"), long_title.substr(0, 120));
  // A date-only gig gets "All Day": false added. The numeric Call Time comes back as null, while
  // the text Set Time is kept.
  EXPECT_EQ(day1.at("fields"), (json{{"Date", "2024-05-07"}, {"All Day", false}, {"Call Time", nullptr},
                                     {"Set Time", "21:00"}}));
  // g-ongoing covers 05-05 to 05-07, since its range written as ending 05-08 stops the day before.
  EXPECT_EQ(page.at("items")[0].at("date"), "2024-05-05");
  EXPECT_EQ(page.at("items")[0].at("endDate"), "2024-05-07");
}

// All times are at +02:00 and read in Europe/Berlin, so local midnight of 2024-05-07 is exactly
// the written 00:00.
TEST_F(AgendaTest, EventEndingAtLocalMidnightStaysOnItsOwnDays) {
  // A zero-length event at local midnight keeps its day; one that ends at
  // midnight does not reach into the next.
  rows.add("schedule", "s-zero", json{{"Date", "2024-05-07T00:00:00+02:00/2024-05-07T00:00:00+02:00"}});
  // Ends exactly at midnight, so it covers only 05-06 and is missing from the 05-07 page below.
  rows.add("schedule", "s-evening", json{{"Date", "2024-05-06T20:00:00+02:00/2024-05-07T00:00:00+02:00"}});
  rows.add("schedule", "s-overnight", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:01+02:00"}});
  // Past midnight by less than a millisecond is still past it.
  rows.add("schedule", "s-a-hair", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:00.0004+02:00"}});
  // Fractions below a millisecond past midnight still reach into the 7th. The all-zero fraction in
  // s-c-zeros is exactly midnight and does not.
  rows.add("schedule", "s-b-hair", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00.0000001+02:00"}});
  rows.add("schedule", "s-c-zeros", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:00.000000+02:00"}});

  // The three rows starting 22:00 on the 6th keep their start and come first, tied and so in id
  // order. The zero-length s-zero at midnight of the 7th comes last.
  json page = ask({{"today", "2024-05-07"}, {"timeZone", "Europe/Berlin"}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s-a-hair", "s-b-hair", "s-overnight", "s-zero"}));
  ASSERT_EQ(page.at("items").size(), 4u);
  EXPECT_EQ(page.at("items")[3].at("date"), "2024-05-07");
  EXPECT_EQ(page.at("items")[3].at("endDate"), "2024-05-07");

  // On the 6th, s-evening starts at 20:00, ahead of the 22:00 starts, and its endDate stays 05-06.
  page = ask({{"today", "2024-05-06"}, {"timeZone", "Europe/Berlin"}});
  EXPECT_EQ(page.at("items")[0].at("id"), "s-evening");
  EXPECT_EQ(page.at("items")[0].at("endDate"), "2024-05-06");
}

// Both gigs mirror entries that carry a cover. g-never has no cover row of its own. g-cleared has
// a row with no image at revision 2, and that row hides the entry's cover.
TEST_F(AgendaTest, GigWithoutAnyCoverShowsItsEntrysCoverWithoutInheritedFrom) {
  rows.asset("asset-1");
  json day = {{"Date", "2024-05-08"}};
  rows.mirrored_pair("g-never", "s-never", day, day, "e1");
  rows.cover("schedule", "s-never", "asset-1", 1);
  rows.mirrored_pair("g-cleared", "s-cleared", day, day, "e2");
  rows.cover("schedule", "s-cleared", "asset-1", 1);
  rows.cover("gigs", "g-cleared", std::nullopt, 2);

  // The entry's own cover, read straight from the artwork service, is the value the gig is
  // expected to show.
  auto entry_cover = artwork::cover(rows.db(), ws, "schedule", "s-never");
  ASSERT_TRUE(entry_cover) << entry_cover.error();
  // A null cover for an entry that has a cover row means this build answers no covers, and the
  // checks below would not apply.
  if (entry_cover->is_null()) GTEST_SKIP() << "the cover service is not built into this tree";

  json page = ask(json::object());
  // Both gigs share the day and are all-day through their entries, so they fall back to id order.
  ASSERT_EQ(ids(page), (std::vector<std::string>{"g-cleared", "g-never"}));
  EXPECT_TRUE(page.at("items")[0].at("cover").is_null());
  // A cleared cover stays null and reports its own revision, 2, with no fallback to the entry.
  EXPECT_EQ(page.at("items")[0].at("coverRevision"), 2);
  const json& inherited = page.at("items")[1];
  // The gig shows its entry's cover as its own. The revision is 0 because the gig has no cover
  // row, and no inheritedFrom key is added.
  EXPECT_EQ(inherited.at("coverRevision"), 0);
  EXPECT_TRUE(json_equal(inherited.at("cover"), *entry_cover));
  EXPECT_FALSE(inherited.at("cover").contains("inheritedFrom"));
}

// The quick reading (stored texts scanned, mirrors and covers read once per
// call) answers byte for byte as the exact one (every text parsed, every
// lookup its own statement), failures included, over texts the scan leaves
// to the reader, ids that are not text, hand-edited sources and broken rows
// of several kinds, alone and together.
TEST_F(AgendaTest, QuickReadingAnswersAsTheExactOneFailuresIncluded) {
  // The workspace's own tables have the plain text keys the quick reads rely on.
  EXPECT_TRUE(binary_text_column(rows.db(), "relations", "from_id"));
  // These columns use binary text comparison, which is the condition for the quick path to read in
  // bulk.
  EXPECT_TRUE(binary_text_column(rows.db(), "schedule", "id"));
  EXPECT_TRUE(binary_text_column(rows.db(), "image_covers", "record_id"));

  json day = {{"Date", "2024-05-08"}};
  rows.mirrored_pair("g-a", "s-a", day, day, "e1");
  rows.mirrored_pair("g-b", "s-b", json{{"Date", "2024-05-09T18:00:00Z"}}, day, "e2");
  rows.mirrored_pair("g-c", "s-c", json{{"Date", "2024-05-10/2024-05-12"}}, json{{"Date", "2024-05-10/2024-05-12"}},
                     "e3");
  // Two entries of the same event: the gig's source is ambiguous.
  rows.mirrored_pair("g-d", "s-d1", day, day, "e4");
  rows.add_text("schedule", "s-d2", R"({"Date":"2024-05-08"})", std::nullopt,
                R"({"kind":"import","provider":"googlecalendar","connectedAccountId":"a1","collectionId":"c1","externalId":"e4"})");
  rows.link("gigs", "g-d", "Schedule", "schedule", "s-d2");
  // Hand-edited sources keep what they were imported as under "origin".
  rows.add_text("schedule", "s-e", R"({"Date":"2024-05-11"})", std::string("Done"),
                R"({"kind":"manual","origin":{"kind":"import","provider":"googlecalendar","connectedAccountId":"a1","collectionId":"c1","externalId":"e5"}})");
  rows.add_text("gigs", "g-e", R"({"Date":"2024-05-11","Work kind":"Performance"})", std::nullopt,
                R"({"kind":"manual","origin":{"kind":"derived","provider":"googlecalendar","connectedAccountId":"a1","collectionId":"c1","externalId":"e5"}})");
  rows.link("gigs", "g-e", "Schedule", "schedule", "s-e");
  // Texts the scan leaves to the reader: escapes, exponents, a repeated member.
  rows.add_text("gigs", "g-f", R"({"Date":"2024-05-0\u0037","Work kind":"Crew \/ work","Fee":1e3})");
  // The repeated Date member and the escaped characters are texts that the quick scan hands to the
  // full JSON reader.
  rows.add_text("gigs", "g-g", R"({"Date":"2024-05-01","Date":"2024-05-13","All Day":true})");
  rows.add_text("schedule", "s-h", R"({"Date":"2024-05-14","Note":"caf\u00e9"})", std::nullopt,
                R"({"kind":"import","n":12345678901234567890})");
  // Ids stored as blobs, with a mirror link and a cover row of their own.
  rows.run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,'gigs',x'672d78')", ws);
  // Blob ids are written with raw SQL, because Rows binds ids as text. The blob gig mirrors the
  // blob entry through external id e6.
  rows.run("INSERT INTO gigs(id,workspace_id,title,fields_json,source_json) VALUES(x'672d78',?1,'Blob','{\"Date\":\"2024-05-15\"}',?2)",
           ws, std::string(R"({"kind":"derived","provider":"googlecalendar","connectedAccountId":"a1","collectionId":"c1","externalId":"e6"})"));
  rows.run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,'schedule',x'732d78')", ws);
  rows.run("INSERT INTO schedule(id,workspace_id,title,fields_json,source_json) VALUES(x'732d78',?1,'Blob','{\"Date\":\"2024-05-15\"}',?2)",
           ws, std::string(R"({"kind":"import","provider":"googlecalendar","connectedAccountId":"a1","collectionId":"c1","externalId":"e6"})"));
  // The blob entry is linked from two gigs: the blob gig and g-b. Breaking its source therefore
  // touches both mirrors.
  rows.run("INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,'gigs',x'672d78','Schedule','schedule',x'732d78')", ws);
  rows.run("INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,'gigs','g-b','Schedule','schedule',x'732d78')", ws);
  rows.asset("asset-1");
  rows.cover("schedule", "s-a", "asset-1", 1);
  // A cover row with no image for g-c at revision 3, so g-c shows no cover and reports revision 3.
  rows.cover("gigs", "g-c", std::nullopt, 3);
  rows.cover("schedule", "s-h", "asset-1", 2);
  // With foreign keys turned off just below, later cases can point cover rows at an asset id that
  // does not exist.
  rows.run("INSERT INTO image_covers(workspace_id,entity,record_id,asset_id,alt,revision) VALUES(?1,'gigs',x'672d78','asset-1','Blob',4)", ws);
  // Covers may then name images that are gone, as another program could leave them.
  rows.run("PRAGMA foreign_keys=OFF");
  // A link from a text id that only the blob gig's id spells: no gig row has it.
  rows.run("INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,'gigs','g-x','Schedule','schedule',x'732d78')", ws);

  // Five calls on one path, each answer on its own line and failures prefixed "error: ". They
  // cover a full page, a Berlin page at offset 2 with limit 3, two record kinds, and a range
  // ending on 2024-05-09.
  auto answers = [&](Path path) {
    std::string out;
    auto add = [&](const Result& page) { out += (page ? json_text(*page) : "error: " + page.error()) + "\n"; };
    add(agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::nullopt, 0, 50, std::nullopt, path));
    add(agenda::range(rows.db(), ws, "2024-05-06", "Europe/Berlin", std::nullopt, 2, 3, std::nullopt, path));
    add(agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::string("calendar_event"), 0, 50, std::nullopt, path));
    add(agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::string("performance"), 0, 50, std::nullopt, path));
    add(agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::nullopt, 0, 50, tz::Day{2024, 5, 9}, path));
    return out;
  };

  // breaks are run before the answers are compared, and mends after, writing the original content
  // back so that each case starts from the same rows.
  struct Case {
    const char* name;
    std::vector<std::string> breaks, mends;
    const char* failure;  // part of the expected error, or nullptr for pages
  };
  const std::vector<Case> cases = {
      {"no broken row", {}, {}, nullptr},
      {"listed gig's fields", {"UPDATE gigs SET fields_json='{\"Date\":' WHERE id='g-b'"},
       {"UPDATE gigs SET fields_json='{\"Date\":\"2024-05-09T18:00:00Z\"}' WHERE id='g-b'"}, "parse error"},
      {"listed entry's source", {"UPDATE schedule SET source_json='[1,]' WHERE id='s-h'"},
       {"UPDATE schedule SET source_json='{\"kind\":\"import\",\"n\":12345678901234567890}' WHERE id='s-h'"},
       "parse error"},
      {"finished entry's source read by its gig's mirror",
       {"UPDATE schedule SET source_json='{\"kind\":\"manual\",' WHERE id='s-e'"},
       {"UPDATE schedule SET source_json='{\"kind\":\"manual\",\"origin\":{\"kind\":\"import\",\"provider\":"
        "\"googlecalendar\",\"connectedAccountId\":\"a1\",\"collectionId\":\"c1\",\"externalId\":\"e5\"}}' "
        "WHERE id='s-e'"},
       "parse error"},
      {"finished entry's fields read by its gig's mirror",
       {"UPDATE schedule SET fields_json='nope' WHERE id='s-e'"},
       {"UPDATE schedule SET fields_json='{\"Date\":\"2024-05-11\"}' WHERE id='s-e'"}, "parse error"},
      {"gig cover without its image", {"UPDATE image_covers SET asset_id='gone' WHERE record_id='g-c'"},
       {"UPDATE image_covers SET asset_id=NULL WHERE record_id='g-c'"}, "Image is unavailable in this workspace"},
      {"entry cover a gig falls back to, without its image",
       {"UPDATE image_covers SET asset_id='gone' WHERE record_id='s-a'"},
       {"UPDATE image_covers SET asset_id='asset-1' WHERE record_id='s-a'"}, "Image is unavailable in this workspace"},
      {"fields and source of one row, fields read first",
       {"UPDATE gigs SET fields_json='{', source_json='[' WHERE id='g-b'"},
       {"UPDATE gigs SET fields_json='{\"Date\":\"2024-05-09T18:00:00Z\"}', source_json='{\"collectionId\":\"c1\","
        "\"connectedAccountId\":\"a1\",\"externalId\":\"e2\",\"kind\":\"derived\",\"provider\":\"googlecalendar\"}' "
        "WHERE id='g-b'"},
       "parse error"},
      {"broken gig before a broken entry",
       {"UPDATE gigs SET fields_json='{' WHERE id='g-g'", "UPDATE schedule SET source_json='x' WHERE id='s-h'"},
       {"UPDATE gigs SET fields_json='{\"Date\":\"2024-05-01\",\"Date\":\"2024-05-13\",\"All Day\":true}' WHERE "
        "id='g-g'",
        "UPDATE schedule SET source_json='{\"kind\":\"import\",\"n\":12345678901234567890}' WHERE id='s-h'"},
       "parse error"},
      {"mirror failure before a later gig's broken source",
       {"UPDATE schedule SET source_json='{]' WHERE id='s-b'", "UPDATE gigs SET source_json='[' WHERE id='g-c'"},
       {"UPDATE schedule SET source_json='{\"collectionId\":\"c1\",\"connectedAccountId\":\"a1\",\"externalId\":"
        "\"e2\",\"kind\":\"import\",\"provider\":\"googlecalendar\"}' WHERE id='s-b'",
        "UPDATE gigs SET source_json='{\"collectionId\":\"c1\",\"connectedAccountId\":\"a1\",\"externalId\":\"e3\","
        "\"kind\":\"derived\",\"provider\":\"googlecalendar\"}' WHERE id='g-c'"},
       "parse error"},
      {"blob-id entry's source read by two gigs' mirrors", {"UPDATE schedule SET source_json='' WHERE id=x'732d78'"},
       {"UPDATE schedule SET source_json='{\"kind\":\"import\",\"provider\":\"googlecalendar\","
        "\"connectedAccountId\":\"a1\",\"collectionId\":\"c1\",\"externalId\":\"e6\"}' WHERE id=x'732d78'"},
       "parse error"},
  };
  // Cases run in list order on the same rows, so a mend that fails to restore a row would change
  // every case after it.
  for (const auto& c : cases) {
    for (const auto& sql : c.breaks) rows.run(sql);
    std::string exact = answers(Path::Exact);
    // The quick path must match the exact one byte for byte, error text included, so both must hit
    // the same broken row first.
    EXPECT_EQ(answers(Path::Quick), exact) << c.name;
    // Every answer fails alike when the broken row is read for each of them.
    const std::string first = exact.substr(0, exact.find('\n'));
    // Only the first answer is checked for the error text. When no failure is expected, no line of
    // any answer may be an error.
    if (c.failure) {
      EXPECT_EQ(first.rfind("error: ", 0), 0u) << c.name << ": " << first.substr(0, 200);
      EXPECT_NE(first.find(c.failure), std::string::npos) << c.name << ": " << first.substr(0, 200);
    } else {
      EXPECT_EQ(exact.find("error: "), std::string::npos) << c.name;
    }
    // Restores the rows before the next case runs.
    for (const auto& sql : c.mends) rows.run(sql);
  }
  // Everything mended, the pages are as before.
  EXPECT_EQ(answers(Path::Quick), answers(Path::Exact));
}

// A key column whose values compare other than by their bytes (a table from
// elsewhere) makes the quick reads ask row by row, which answers alike.
TEST_F(AgendaTest, QuickReadingAsksRowByRowWhenKeysDoNotCompareAsBytes) {
  // Gives the cover below a real image to show.
  rows.asset("asset-1");
  rows.add("gigs", "g-a", json{{"Date", "2024-05-08"}});
  // image_covers is rebuilt with record_id compared case-insensitively, so the quick path can no
  // longer rely on byte comparison for that key.
  rows.run("DROP TABLE image_covers");
  rows.run("CREATE TABLE image_covers(workspace_id TEXT NOT NULL,entity TEXT NOT NULL,record_id TEXT NOT NULL "
           "COLLATE NOCASE,asset_id TEXT,alt TEXT NOT NULL,revision INTEGER NOT NULL)");
  // Written under "G-A", this cover still belongs to gig "g-a" under NOCASE, and both paths must
  // find it.
  rows.cover("gigs", "G-A", "asset-1", 7);
  EXPECT_FALSE(binary_text_column(rows.db(), "image_covers", "record_id"));
  auto quick = agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::nullopt, 0, 50, std::nullopt, Path::Quick);
  auto exact = agenda::range(rows.db(), ws, "2024-05-06", "UTC", std::nullopt, 0, 50, std::nullopt, Path::Exact);
  ASSERT_TRUE(quick) << quick.error();
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(json_text(*quick), json_text(*exact));
  // Revision 7 shows that the row-by-row path found the cover under the other case.
  EXPECT_EQ(quick->at("items")[0].at("coverRevision"), 7);
}

// Ranges end the day before their second date, so s-overlaps runs through 05-06 and s-before ends
// on 05-05, before today.
TEST_F(AgendaTest, WeekKeepsEntriesOverlappingItAndOverviewTakesFive) {
  rows.add("schedule", "s-overlaps", json{{"Date", "2024-05-05/2024-05-07"}});  // last day 05-06
  rows.add("schedule", "s-before", json{{"Date", "2024-05-04/2024-05-06"}});    // last day 05-05
  rows.add("schedule", "s-sunday", json{{"Date", "2024-05-12T23:00:00Z"}});
  rows.add("schedule", "s-after", json{{"Date", "2024-05-13"}});

  // A week from today through 2024-05-12 keeps s-overlaps and the late Sunday entry. It drops
  // s-before, which ended earlier, and s-after on the 13th.
  auto week = agenda::week(rows.db(), ws, "2024-05-06", tz::Day{2024, 5, 12}, "UTC");
  ASSERT_TRUE(week) << week.error();
  EXPECT_EQ(ids(*week), (std::vector<std::string>{"s-overlaps", "s-sunday"}));
  // The week page reports a limit of 500.
  EXPECT_EQ(week->at("limit"), 500);

  // The overview has no last day, so s-after is included. It reports limit 5, offset 0 and a null
  // kind.
  auto overview = agenda::overview(rows.db(), ws, "2024-05-06", "UTC");
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(ids(*overview), (std::vector<std::string>{"s-overlaps", "s-sunday", "s-after"}));
  EXPECT_EQ(overview->at("limit"), 5);
  EXPECT_EQ(overview->at("offset"), 0);
  EXPECT_TRUE(overview->at("recordKind").is_null());
  // The overview reads inside a transaction of its own and ends it before answering.
  EXPECT_FALSE(rows.db().in_transaction());  // its read snapshot is gone

  // Inside a caller's transaction the agenda refuses and leaves it open.
  ASSERT_TRUE(rows.db().exec("BEGIN"));
  // Called inside a transaction the test opened, the overview fails and leaves that transaction
  // open, so the test must still roll it back.
  EXPECT_FALSE(agenda::overview(rows.db(), ws, "2024-05-06", "UTC"));
  EXPECT_TRUE(rows.db().in_transaction());
  ASSERT_TRUE(rows.db().exec("ROLLBACK"));
}

}  // namespace
}  // namespace vexa
