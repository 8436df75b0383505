// The workspace overview over fixtures written with SQL, stored dates that
// no save would accept included.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "views/agenda.hpp"
#include "store/domain.hpp"
#include "views/overview.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::TempDir;

// Unlike the list fixture, rows leave updated_at to the table and let a test set source_json.
struct Row {
  std::string entity, id, title;
  json fields;
  std::optional<std::string> status, occurred_at;
  std::optional<int64_t> money;
  std::string source = "{}";
};

// entity comes from the fixed list of the test rows below.
void insert(Db& db, const std::string& ws, const Row& r) {
  // Named columns keep this insert independent of record_index's column order.
  auto index = db.prepare("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)");
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->bind_all(ws, r.entity, r.id).run()) << r.id;
  auto row = db.prepare("INSERT INTO " + r.entity +
                        "(id,workspace_id,title,fields_json,source_json,status,occurred_at,money_cents) "
                        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  ASSERT_TRUE(row) << row.error();
  std::string fields = r.fields.is_null() ? "{}" : json_text(r.fields);  // `{}` in a row reads as null
  ASSERT_TRUE(row->bind_all(r.id, ws, r.title, fields, r.source, r.status, r.occurred_at, r.money).run()) << r.id;
}

// Reads ids from one overview section, in the order the section gives them.
std::vector<std::string> ids(const json& section) {
  std::vector<std::string> out;
  for (const auto& item : section.at("items")) out.push_back(item.at("id").get<std::string>());
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using Ids = std::vector<std::string>;

TEST(WorkspaceOverview, SectionsReadStoredDatesAndStatuses) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  auto db = domain::open(dir.path());
  ASSERT_TRUE(db) << db.error();
  const std::string long_title = repeat("\u00e9", 130);  // two bytes each: cuts count characters
  const std::string long_text = repeat("x", 200);
  const std::vector<Row> rows = {
      // gigs: open, valid day, on or after today
      {"gigs", "g1", long_title, {{"Date", long_text}}, long_text, "2024-05-10", 12345, R"({"kind":"manual"})"},
      {"gigs", "g2", "yesterday", {}, "Confirmed", "2024-05-09"},
      {"gigs", "g3", "done", {}, "  Done ", "2024-06-01"},
      {"gigs", "g4", "no status", {{"Date", 20240520}}, std::nullopt, "2024-05-20"},
      {"gigs", "g5", "impossible day", {{"Date", "2024-02-30"}}, "Confirmed", "2024-02-30"},
      {"gigs", "g6", "undated", {}, std::nullopt, std::nullopt},
      {"gigs", "g7", "cancelled undated", {}, "Cancelled", std::nullopt},
      {"gigs", "g8", "instant", {{"Date", nullptr}}, "Hold", "2024-05-10T20:00:00Z"},
      // tasks: Due Date when it is a real day, else Do Date, else undated (last)
      {"tasks", "t1", "bad due", {{"Due Date", "2024-13-01"}, {"Do Date", "2024-05-01"}}, "Todo"},
      {"tasks", "t2", "overdue", {{"Due Date", "2024-04-01T10:00"}, {"Do Date", "2024-06-01"}}, std::nullopt},
      {"tasks", "t3", "no dates", {}, "Todo"},
      {"tasks", "t4", "finished", {{"Due Date", "2024-05-02"}}, "completed"},
      {"tasks", "t5", "priority null", {{"Due Date", "2024-05-03"}, {"Priority", nullptr}}, "Doing"},
      {"tasks", "t6", "bad do", {{"Do Date", "2024-02-30"}}, "Todo"},
      {"tasks", "t7", "number due", {{"Due Date", 5}, {"Do Date", "2024-05-02"}, {"Priority", true}}, "Todo"},
      // finances: only expected, invoiced and overdue money
      {"finances", "f1", "invoiced", {{"Due Date", "2024-13-40"}, {"Direction", "Income"}}, "Invoiced",
       "2024-03-01"},
      {"finances", "f2", "paid", {{"Due Date", "2024-05-01"}}, "Paid", "2024-03-01"},
      {"finances", "f3", "expected", {{"Due Date", "2024-05-15"}, {"Date", "2024-05-01"}}, " expected"},
      {"finances", "f4", "overdue", {{"Direction", json::array({"Income"})}}, "OVERDUE"},
      {"finances", "f5", "no status", {}, std::nullopt, "2024-05-01"},
      {"contacts", "c1", "Ada", {}},
      {"contacts", "c2", "Bo", {}},
  };
  for (const auto& r : rows) insert(*db, ws, r);

  // Today is 2024-05-10 and no time zone is passed. That leaves g8's instant at 20:00 UTC on
  // today, so it counts as upcoming.
  auto answer = domain::overview(*db, ws, "2024-05-10");
  ASSERT_TRUE(answer) << answer.error();
  const json& o = *answer;

  struct Section {
    const char* key;
    int64_t count;
    Ids items;
    std::vector<json> dates;
  };
  // Gigs count g1, g8 and g4. Tasks count every row but the completed t4, yet list five, with the
  // undated t3 last. Finances keep only the expected, invoiced and overdue statuses, in any case
  // or padding. f1's unreadable Due Date falls back to occurred_at, and f4 has no date.
  const std::vector<Section> sections = {
      {"gigs", 3, {"g1", "g8", "g4"}, {"2024-05-10", "2024-05-10", "2024-05-20"}},
      {"tasks", 6, {"t2", "t1", "t7", "t5", "t3"}, {"2024-04-01", "2024-05-01", "2024-05-02", "2024-05-03", nullptr}},
      {"finances", 3, {"f1", "f3", "f4"}, {"2024-03-01", "2024-05-15", nullptr}},
  };
  for (const auto& s : sections) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(o.at(s.key).at("count"), s.count);
    EXPECT_EQ(ids(o.at(s.key)), s.items);
    for (std::size_t i = 0; i < s.dates.size() && i < o.at(s.key).at("items").size(); ++i)
      EXPECT_EQ(o.at(s.key).at("items")[i].at("date"), s.dates[i]) << s.items[i];
  }
  // These totals count every row per entity, whatever its status or date.
  EXPECT_EQ(o.at("counts"), (json{{"gigs", 8}, {"tasks", 7}, {"contacts", 2}, {"finances", 5}}));
  // For example g2 (Confirmed, 2024-05-09) is dated and in the past, so it is neither undated nor
  // listed.
  EXPECT_EQ(o.at("undatedGigsCount"), 2);  // g5 and g6; the cancelled g7 is not open

  // The 130-character title is cut to 120 characters (240 bytes) and flagged. The status and the
  // Date field text are cut to 160 characters with no flag. The source is reduced by
  // agenda::source_summary.
  json g1 = {{"date", "2024-05-10"},
             {"entity", "gigs"},
             {"fields", {{"Date", repeat("x", 160)}}},
             {"id", "g1"},
             {"moneyCents", 12345},
             {"source", agenda::source_summary(json{{"kind", "manual"}})},
             {"status", repeat("x", 160)},
             {"title", repeat("\u00e9", 120)},
             {"titleTruncated", true},
             {"workspaceId", ws}};
  EXPECT_EQ(o.at("gigs").at("items")[0], g1);

  // Shown fields: text and null kept, numbers, booleans and arrays left out.
  struct Shown {
    const char* section;
    std::size_t index;
    json fields;
  };
  // g4's numeric Date, t7's numeric Due Date and boolean Priority, and f4's array Direction are
  // all dropped from the shown fields.
  const std::vector<Shown> shown = {
      {"gigs", 1, {{"Date", nullptr}}},
      {"gigs", 2, json::object()},
      {"tasks", 2, {{"Do Date", "2024-05-02"}}},
      {"tasks", 3, {{"Due Date", "2024-05-03"}, {"Priority", nullptr}}},
      {"finances", 1, {{"Due Date", "2024-05-15"}, {"Date", "2024-05-01"}}},
      {"finances", 2, json::object()},
  };
  for (const auto& s : shown) {
    const json& item = o.at(s.section).at("items")[s.index];
    EXPECT_EQ(item.at("fields"), s.fields) << item.at("id");
    EXPECT_EQ(item.at("moneyCents"), nullptr) << item.at("id");
  }
  // A gig stored without a status shows a null status.
  EXPECT_EQ(o.at("gigs").at("items")[2].at("status"), nullptr);
}

TEST(WorkspaceOverview, EmptyUnknownAndUnreadable) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  auto db = domain::open(dir.path());
  ASSERT_TRUE(db) << db.error();

  // An empty workspace still returns every section and every count, all at zero.
  auto empty = domain::overview(*db, ws, "2024-05-10");
  ASSERT_TRUE(empty) << empty.error();
  json none = {{"count", 0}, {"items", json::array()}};
  EXPECT_EQ(*empty, (json{{"gigs", none},
                          {"tasks", none},
                          {"finances", none},
                          {"counts", {{"gigs", 0}, {"tasks", 0}, {"contacts", 0}, {"finances", 0}}},
                          {"undatedGigsCount", 0}}));

  // An unknown workspace id is an error, not an empty overview.
  auto unknown = domain::overview(*db, "nope", "2024-05-10");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "workspace not found");

  // A stored text that is not JSON fails the whole overview.
  insert(*db, ws, {"tasks", "broken", "broken", {}, "Todo"});
  ASSERT_TRUE(db->exec("UPDATE tasks SET fields_json='{not json' WHERE id='broken'"));
  auto broken = domain::overview(*db, ws, "2024-05-10");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

// Seven gigs fall on 2024-05-11 through 2024-05-17, with one past gig and one undated gig
// alongside them.
TEST(WorkspaceOverview, DispatchChecksTodayAndAddsFiveEvents) {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  {
    auto db = domain::open(dir.path());
    ASSERT_TRUE(db) << db.error();
    for (int i = 1; i <= 7; ++i) {
      std::string day = "2024-05-1" + std::to_string(i);
      insert(*db, ws, {"gigs", "g" + std::to_string(i), "Gig " + std::to_string(i), {{"Date", day}}, "Confirmed", day});
    }
    insert(*db, ws, {"gigs", "past", "Past", {{"Date", "2024-05-01"}}, "Confirmed", "2024-05-01"});
    insert(*db, ws, {"gigs", "undated", "Undated", {}, "Confirmed"});
  }
  // An impossible day, an unpadded month, and a valid date followed by quoted SQL text all get the
  // same refusal.
  for (const char* today : {"2025-02-30", "2024-5-10", "2024-05-10' OR '1'='1"}) {
    auto bad = testing::dispatch(dir.path(), "workspace.overview", {{"workspaceId", ws}, {"today", today}});
    ASSERT_FALSE(bad) << today;
    EXPECT_EQ(bad.error(), "today must be a valid YYYY-MM-DD date") << today;
  }
  const struct {
    const char* name;
    json input;
    const char* message;
  } refused[] = {
      {"no workspace id", {{"today", "2024-05-10"}}, "workspaceId is required"},
      {"unknown workspace", {{"workspaceId", "nope"}, {"today", "2024-05-10"}}, "workspace not found"},
      // The zone is the agenda's to check, after the sections were built.
      {"unknown zone", {{"workspaceId", ws}, {"today", "2024-05-10"}, {"timeZone", "Mars/Olympus"}},
       "Today timezone is not recognized"},
  };
  for (const auto& c : refused) {
    auto out = testing::dispatch(dir.path(), "workspace.overview", c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.message) << c.name;
  }

  // A numeric timeZone is not refused: the events fall back to UTC. Events show the first five
  // upcoming gigs, with nextOffset 5 being offset 0 plus limit 5. The count of 7 leaves out the
  // past gig, and the undated gig is counted apart.
  auto answer = testing::dispatch(dir.path(), "workspace.overview",
                                  {{"workspaceId", ws}, {"today", "2024-05-10"}, {"timeZone", 42}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("gigs").at("count"), 7);
  const json& events = answer->at("events");
  EXPECT_EQ(events.at("limit"), 5);
  EXPECT_EQ(events.at("offset"), 0);
  EXPECT_EQ(events.at("timeZone"), "UTC");
  EXPECT_EQ(events.at("count"), 7);  // the past gig is not listed
  EXPECT_EQ(events.at("nextOffset"), 5);
  EXPECT_EQ(events.at("undatedCount"), 1);
  EXPECT_EQ(events.at("recordKind"), nullptr);
  EXPECT_EQ(ids(events), (Ids{"g1", "g2", "g3", "g4", "g5"}));
  EXPECT_EQ(events.at("items")[0].at("date"), "2024-05-11");
  EXPECT_EQ(answer->at("undatedGigsCount"), 1);

  // A recognized zone name is passed through to the events unchanged.
  auto zoned = testing::dispatch(dir.path(), "workspace.overview",
                                 {{"workspaceId", ws}, {"today", "2024-05-10"}, {"timeZone", "Europe/Berlin"}});
  ASSERT_TRUE(zoned) << zoned.error();
  EXPECT_EQ(zoned->at("events").at("timeZone"), "Europe/Berlin");
}

}  // namespace
}  // namespace vexa
