// The combined agenda: argument errors through the real server, filtering,
// dating, mirrors, order, paging and covers over rows written with SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/agenda.hpp"
#include "media/artwork.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Rows written straight into the workspace tables, as records.save would.
class Rows {
 public:
  Rows(const std::string& dir, std::string workspace) : db_(*domain::open(dir)), ws_(std::move(workspace)) {}
  Db& db() { return db_; }

  // fields and source are stored text, so a test can store what is not JSON.
  void add_text(const std::string& entity, const std::string& id, const std::string& fields_text,
           std::optional<std::string> status = std::nullopt, const std::string& source_text = R"({"kind":"manual"})",
           const std::string& title = "Title") {
    run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", ws_, entity, id);
    run("INSERT INTO " + entity + "(id,workspace_id,title,fields_json,source_json,status) VALUES(?1,?2,?3,?4,?5,?6)",
        id, ws_, title, fields_text, source_text, status);
  }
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
  void asset(const std::string& id) {
    run("INSERT INTO image_assets(workspace_id,id,sha256,mime,width,height,original,thumbnail,metadata_json) "
        "VALUES(?1,?2,?3,'image/png',4,3,x'00',x'00','{}')",
        ws_, id, std::string(64, id.back()));
  }
  void cover(const std::string& entity, const std::string& id, std::optional<std::string> asset, int64_t revision) {
    run("INSERT INTO image_covers(workspace_id,entity,record_id,asset_id,alt,revision) VALUES(?1,?2,?3,?4,?5,?6)",
        ws_, entity, id, asset, std::string(asset ? "Poster" : ""), revision);
  }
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

std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items")) out.push_back(item.at("id").get<std::string>());
  return out;
}

class AgendaTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Rows rows{dir.path(), ws};

  json ask(json args) {
    args["workspaceId"] = ws;
    if (!args.contains("today")) args["today"] = "2024-05-06";
    if (!args.contains("timeZone")) args["timeZone"] = "UTC";
    auto page = testing::dispatch(dir.path(), "agenda.list", args);
    EXPECT_TRUE(page) << page.error();
    return page.value_or(json());
  }
};

TEST_F(AgendaTest, ArgumentErrorsComeInTheDispatcherOrderThenTheAgendas) {
  Server server(dir.path());
  struct Case {
    const char* name;
    json args;
    const char* message;
  };
  const json base = {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}};
  auto with = [&](json changes) {
    json args = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_string() && v == "<drop>") args.erase(k);
      else args[k] = v;
    }
    return args;
  };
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

  json page = server.ok("vexa_agenda_list", with({{"offset", 10000}}));
  EXPECT_EQ(page.at("offset"), 10000);
  EXPECT_EQ(page.at("limit"), 5);
  EXPECT_EQ(page.at("timeZone"), "UTC");
  EXPECT_TRUE(page.at("recordKind").is_null());
}

TEST_F(AgendaTest, TerminalRowsAreNeverParsedAndUndatedRowsAreCounted) {
  rows.add_text("gigs", "g-done", "not json", std::string(" Done "));
  rows.add_text("schedule", "s-super", "not json", std::string("superseded"));
  rows.add("gigs", "g-nodate", json::object());
  rows.add("gigs", "g-soon", json{{"Date", "soon"}});
  rows.add("gigs", "g-backwards", json{{"Date", "2024-05-03/2024-05-01"}});
  rows.add("schedule", "s-next", json{{"Date", "2024-05-07"}}, std::string("Confirmed"));

  json page = ask(json::object());
  EXPECT_EQ(ids(page), std::vector<std::string>{"s-next"});
  EXPECT_EQ(page.at("count"), 1);
  EXPECT_EQ(page.at("undatedCount"), 3);
  EXPECT_EQ(page.at("items")[0].at("status"), "Confirmed");

  // Records of another kind are not counted at all.
  page = ask({{"recordKind", "calendar_event"}});
  EXPECT_EQ(page.at("undatedCount"), 0);
  EXPECT_EQ(page.at("recordKind"), "calendar_event");

  // A live row whose fields are not JSON fails the whole call.
  rows.add_text("gigs", "g-broken", "not json", std::string("Confirmed"));
  EXPECT_FALSE(testing::dispatch(dir.path(), "agenda.list",
                                 {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}}));
}

// Items are built only for the returned page, yet a listed row past it whose
// stored text is broken still fails the call, as it would on the page.
TEST_F(AgendaTest, BrokenRowOffThePageStillFailsTheCall) {
  rows.add("gigs", "g-first", json{{"Date", "2024-05-07"}, {"Call Time", "18:00"}});
  rows.add_text("schedule", "s-later", R"({"Date":"2024-05-09"})", std::nullopt, "not json");
  json args = {{"workspaceId", ws}, {"today", "2024-05-06"}, {"timeZone", "UTC"}, {"limit", 1}};
  EXPECT_FALSE(testing::dispatch(dir.path(), "agenda.list", args));
  // Once the row is terminal it is never read, and the page is built as before.
  rows.run("UPDATE schedule SET status='Done' WHERE id='s-later'");
  json page = ask({{"limit", 1}});
  EXPECT_EQ(ids(page), std::vector<std::string>{"g-first"});
  EXPECT_EQ(page.at("count"), 1);
  EXPECT_EQ(page.at("items")[0].at("fields").at("Call Time"), "18:00");
  EXPECT_EQ(page.at("items")[0].at("source").at("kind"), "manual");
}

TEST_F(AgendaTest, MirroredEntryGivesWayToItsGigAndTheGigInheritsAllDay) {
  json range = {{"Date", "2024-05-10/2024-05-12"}};
  rows.mirrored_pair("g-fest", "s-fest", range, range, "e1");
  json timed = {{"Date", "2024-05-10/2024-05-12"}, {"Call Time", "18:00"}};
  rows.mirrored_pair("g-late", "s-late", timed, range, "e2");
  rows.add("schedule", "s-morning", json{{"Date", "2024-05-10T09:00:00Z"}});

  json page = ask(json::object());
  EXPECT_EQ(ids(page), (std::vector<std::string>{"g-fest", "s-morning", "g-late"}));
  EXPECT_EQ(page.at("count"), 3);
  const json& fest = page.at("items")[0];
  EXPECT_EQ(fest.at("allDay"), true);
  EXPECT_EQ(fest.at("fields").at("All Day"), true);
  EXPECT_EQ(fest.at("endDate"), "2024-05-11");
  EXPECT_EQ(page.at("items")[2].at("allDay"), false);
  EXPECT_EQ(page.at("items")[2].at("fields").at("Call Time"), "18:00");

  // With the calendar kind no gig is listed, so nothing hides the entries.
  page = ask({{"recordKind", "calendar_event"}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s-fest", "s-late", "s-morning"}));
  EXPECT_EQ(page.at("items")[0].at("identity").at("recordKind"), "calendar_event");
}

TEST_F(AgendaTest, OrdersByDayThenAllDayTimedDayOnlyThenEntityThenIdAndPages) {
  const std::string long_title(121, 'x');
  rows.add("gigs", "g-past", json{{"Date", "2024-05-04/2024-05-06"}});  // last day 05-05
  rows.add("gigs", "g-ongoing", json{{"Date", "2024-05-05/2024-05-08"}});
  rows.add("gigs", "g-tonight", json{{"Date", "2024-05-06T23:00:00Z"}});
  rows.add("schedule", "s-allday", json{{"Date", "2024-05-07"}});
  rows.add("gigs", "g-allday", json{{"Date", "2024-05-07"}, {"All Day", true}});
  rows.add("gigs", "g-b-morning", json{{"Date", "2024-05-07T09:00:00Z"}});
  rows.add("gigs", "g-a-evening", json{{"Date", "2024-05-07T18:00:00Z"}});
  rows.add("gigs", "g-day2", json{{"Date", "2024-05-07"}});
  rows.add("gigs", "g-day1", json{{"Date", "2024-05-07"}, {"Call Time", 18}, {"Set Time", "21:00"}}, std::nullopt);
  rows.run("UPDATE gigs SET title=?1 WHERE id='g-day1'", long_title);

  const std::vector<std::string> order = {"g-ongoing",   "g-tonight",   "g-allday", "s-allday",
                                          "g-b-morning", "g-a-evening", "g-day1",   "g-day2"};
  json page = ask({{"limit", 50}});
  EXPECT_EQ(ids(page), order);

  struct Case {
    uint64_t offset;
    std::vector<std::string> items;
    json next;
  };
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
  EXPECT_EQ(day1.at("title"), long_title.substr(0, 120));
  EXPECT_EQ(day1.at("fields"), (json{{"Date", "2024-05-07"}, {"All Day", false}, {"Call Time", nullptr},
                                     {"Set Time", "21:00"}}));
  EXPECT_EQ(page.at("items")[0].at("date"), "2024-05-05");
  EXPECT_EQ(page.at("items")[0].at("endDate"), "2024-05-07");
}

TEST_F(AgendaTest, EventEndingAtLocalMidnightStaysOnItsOwnDays) {
  // A zero-length event at local midnight keeps its day; one that ends at
  // midnight does not reach into the next.
  rows.add("schedule", "s-zero", json{{"Date", "2024-05-07T00:00:00+02:00/2024-05-07T00:00:00+02:00"}});
  rows.add("schedule", "s-evening", json{{"Date", "2024-05-06T20:00:00+02:00/2024-05-07T00:00:00+02:00"}});
  rows.add("schedule", "s-overnight", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:01+02:00"}});
  // Past midnight by less than a millisecond is still past it.
  rows.add("schedule", "s-a-hair", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:00.0004+02:00"}});
  rows.add("schedule", "s-b-hair", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00.0000001+02:00"}});
  rows.add("schedule", "s-c-zeros", json{{"Date", "2024-05-06T22:00:00+02:00/2024-05-07T00:00:00.000000+02:00"}});

  json page = ask({{"today", "2024-05-07"}, {"timeZone", "Europe/Berlin"}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s-a-hair", "s-b-hair", "s-overnight", "s-zero"}));
  ASSERT_EQ(page.at("items").size(), 4u);
  EXPECT_EQ(page.at("items")[3].at("date"), "2024-05-07");
  EXPECT_EQ(page.at("items")[3].at("endDate"), "2024-05-07");

  page = ask({{"today", "2024-05-06"}, {"timeZone", "Europe/Berlin"}});
  EXPECT_EQ(page.at("items")[0].at("id"), "s-evening");
  EXPECT_EQ(page.at("items")[0].at("endDate"), "2024-05-06");
}

TEST_F(AgendaTest, GigWithoutAnyCoverShowsItsEntrysCoverWithoutInheritedFrom) {
  rows.asset("asset-1");
  json day = {{"Date", "2024-05-08"}};
  rows.mirrored_pair("g-never", "s-never", day, day, "e1");
  rows.cover("schedule", "s-never", "asset-1", 1);
  rows.mirrored_pair("g-cleared", "s-cleared", day, day, "e2");
  rows.cover("schedule", "s-cleared", "asset-1", 1);
  rows.cover("gigs", "g-cleared", std::nullopt, 2);

  auto entry_cover = artwork::cover(rows.db(), ws, "schedule", "s-never");
  ASSERT_TRUE(entry_cover) << entry_cover.error();
  if (entry_cover->is_null()) GTEST_SKIP() << "the cover service is not built into this tree";

  json page = ask(json::object());
  ASSERT_EQ(ids(page), (std::vector<std::string>{"g-cleared", "g-never"}));
  EXPECT_TRUE(page.at("items")[0].at("cover").is_null());
  EXPECT_EQ(page.at("items")[0].at("coverRevision"), 2);
  const json& inherited = page.at("items")[1];
  EXPECT_EQ(inherited.at("coverRevision"), 0);
  EXPECT_TRUE(json_equal(inherited.at("cover"), *entry_cover));
  EXPECT_FALSE(inherited.at("cover").contains("inheritedFrom"));
}

TEST_F(AgendaTest, WeekKeepsEntriesOverlappingItAndOverviewTakesFive) {
  rows.add("schedule", "s-overlaps", json{{"Date", "2024-05-05/2024-05-07"}});  // last day 05-06
  rows.add("schedule", "s-before", json{{"Date", "2024-05-04/2024-05-06"}});    // last day 05-05
  rows.add("schedule", "s-sunday", json{{"Date", "2024-05-12T23:00:00Z"}});
  rows.add("schedule", "s-after", json{{"Date", "2024-05-13"}});

  auto week = agenda::week(rows.db(), ws, "2024-05-06", tz::Day{2024, 5, 12}, "UTC");
  ASSERT_TRUE(week) << week.error();
  EXPECT_EQ(ids(*week), (std::vector<std::string>{"s-overlaps", "s-sunday"}));
  EXPECT_EQ(week->at("limit"), 500);

  auto overview = agenda::overview(rows.db(), ws, "2024-05-06", "UTC");
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(ids(*overview), (std::vector<std::string>{"s-overlaps", "s-sunday", "s-after"}));
  EXPECT_EQ(overview->at("limit"), 5);
  EXPECT_EQ(overview->at("offset"), 0);
  EXPECT_TRUE(overview->at("recordKind").is_null());
  EXPECT_FALSE(rows.db().in_transaction());  // its read snapshot is gone

  // Inside a caller's transaction the agenda refuses and leaves it open.
  ASSERT_TRUE(rows.db().exec("BEGIN"));
  EXPECT_FALSE(agenda::overview(rows.db(), ws, "2024-05-06", "UTC"));
  EXPECT_TRUE(rows.db().in_transaction());
  ASSERT_TRUE(rows.db().exec("ROLLBACK"));
}

}  // namespace
}  // namespace vexa
