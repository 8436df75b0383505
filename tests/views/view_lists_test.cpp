// The gigs, tasks and money lists behind records.list, and workspace search.
#include <gtest/gtest.h>

#include <functional>

#include "core/sqlite.hpp"
#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"
#include "views/task_list.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Row fixture for ViewLists::add. fields is written as fields_json, and an unset status, date or
// cents is passed to the insert as an empty optional. Every record gets the same updated_at unless
// a test sets one, so only the search test can order by update time.
struct Record {
  std::string entity, id, title;
  json fields = json::object();
  std::optional<std::string> status, date;
  std::optional<int64_t> cents;
  std::string updated = "2024-01-01 00:00:00";
};

// Each test gets its own temporary directory and a workspace made in it. Every helper reopens the
// domain database for its own call, so a row written by add, link or sql is visible to the next
// list call.
class ViewLists : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());

  // The record_index row goes in before the entity row. The entity name is pasted into the
  // statement as the table name, so it must be one of the tables these tests use: gigs, tasks,
  // finances, locations or contacts. Because ASSERT_* inside a void helper returns only from the
  // helper, a failed insert records a failure but the test body keeps running.
  void add(const Record& r) {
    auto db = domain::open(dir.path());
    ASSERT_TRUE(db) << db.error();
    auto index = db->prepare("INSERT INTO record_index VALUES(?1,?2,?3)");
    ASSERT_TRUE(index->bind_all(ws, r.entity, r.id).run());
    // source_json is always '{}' here. Only the columns the list modules read vary per record.
    auto row = db->prepare("INSERT INTO " + r.entity +
                           "(id,workspace_id,title,fields_json,source_json,status,occurred_at,money_cents,"
                           "updated_at) VALUES(?1,?2,?3,?4,'{}',?5,?6,?7,?8)");
    ASSERT_TRUE(row) << row.error();
    auto ok = row->bind_all(r.id, ws, r.title, json_text(r.fields), r.status, r.date, r.cents, r.updated).run();
    ASSERT_TRUE(ok) << ok.error();
  }

  // The relation is stored in the direction given. The gig tests link both ways, gig to location
  // with role Location and location to gig with role Gigs, and both reach a gig's location data.
  void link(const std::string& from_entity, const std::string& from_id, const std::string& role,
            const std::string& to_entity, const std::string& to_id) {
    auto db = domain::open(dir.path());
    testing::insert_relation(*db, ws, from_entity, from_id, role, to_entity, to_id);
  }

  // Raw SQL makes changes such as a bare title or status update that move no other column. The
  // cursor tests rely on this to change exactly one thing.
  void sql(const std::string& text) {
    auto db = domain::open(dir.path());
    ASSERT_TRUE(db->exec(text));
  }

  // Straight to the list modules; the records.list hand-off has its own tests.
  Result list(json input) {
    // The fixture's workspace always overrides whatever the input carried.
    input["workspaceId"] = ws;
    auto db = domain::open(dir.path());
    if (!db) return fail(db.error());
    // at() throws if entity is missing, and every call here passes it. Any entity other than gigs
    // or tasks, including "finances", goes to the finance list.
    std::string entity = input.at("entity");
    if (entity == "gigs") return gig_list::list(*db, ws, input);
    if (entity == "tasks") return task_list::list(*db, ws, input);
    return finance_list::list(*db, ws, input);
  }

  // The message of a failed call; a success shows as "<ok>".
  static std::string message(const Result& r) { return r ? "<ok>" : r.error(); }

  // Keeps page order. at() throws on a page without items, so this is only used on successful
  // results.
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items")) out.push_back(item.at("id"));
    return out;
  }
};

// Only the gigs criteria member varies here. The message shows which check refuses first: an
// unknown key beats the missing-date check, a null view differs from a bad view string, and even
// an empty object is refused for lacking today's date.
TEST_F(ViewLists, GigsValidationMessages) {
  struct Case {
    json gigs;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "Invalid Gigs criteria"},
      {json::array(), "Invalid Gigs criteria"},
      {{{"today", "2024-05-01"}, {"limit", 5}}, "Unknown Gigs criterion"},
      {{{"view", nullptr}}, "Invalid Gigs view"},
      {{{"view", "soon"}, {"today", "2024-05-01"}}, "Invalid Gigs view or sort"},
      {{{"status", 5}}, "Invalid Gigs status"},
      {{{"query", std::string(161, 'a')}, {"today", "2024-05-01"}}, "Gigs search must be at most 160 characters"},
      {{{"today", "2024-02-30"}}, "Gigs needs today's local date"},
      {json::object(), "Gigs needs today's local date"},
      {{{"today", "2024-05-01"}, {"timeZone", "Mars/Olympus"}}, "Gigs timezone is not recognized"},
      {{{"today", "2024-05-01"}, {"timeZone", "localtime"}}, "Gigs timezone is not recognized"},
      {{{"today", "2024-05-01"}, {"from", "May"}}, "Invalid Gigs from date"},
      {{{"today", "2024-05-01"}, {"from", "2024-05-03"}, {"to", "2024-05-01"}},
       "Start date must be on or before end date"},
  };
  for (const auto& c : cases) {
    auto out = list({{"entity", "gigs"}, {"gigs", c.gigs}});
    ASSERT_FALSE(out) << json_text(c.gigs);
    EXPECT_EQ(message(out), c.message) << json_text(c.gigs);
  }
  // Exactly 160 characters passes where 161 failed above.
  EXPECT_TRUE(list({{"entity", "gigs"}, {"gigs", {{"query", std::string(160, 'a')}, {"today", "2024-05-01"}}}}));
}

TEST_F(ViewLists, GigsPageThroughAndRefuseChangedCursor) {
  // Makes 45 gigs, g00 to g44, that all share occurred_at 2024-06-01. The Date field's day is i %
  // 28 + 1, zero-padded below 10. For example i=8 gives "09", i=9 gives "10", and i=28 wraps to
  // "01".
  for (int i = 0; i < 45; ++i) {
    // Eight bytes hold the longest id, "g44", plus its terminator.
    char id[8];
    std::snprintf(id, sizeof id, "g%02d", i);
    add({"gigs", id, std::string("Gig ") + id, {{"Date", "2024-06-" + std::string(i % 28 < 9 ? "0" : "") +
                                                             std::to_string(i % 28 + 1)}},
         "Confirmed", "2024-06-01"});
  }
  // With a limit of 20, the 45 gigs come back as pages of 20, 20 and 5, and the last page has a
  // null nextCursor.
  json input{{"entity", "gigs"}, {"limit", 20}, {"gigs", {{"today", "2024-05-01"}, {"view", "all"}}}};
  auto first = list(input);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("items").size(), 20u);
  EXPECT_EQ(first->at("count"), 45);
  input["cursor"] = first->at("nextCursor");
  auto second = list(input);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("items").size(), 20u);
  input["cursor"] = second->at("nextCursor");
  auto third = list(input);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->at("items").size(), 5u);
  EXPECT_TRUE(third->at("nextCursor").is_null());

  // Another page size, another today, or any gig change invalidate the cursor.
  json other = input;
  // This is the second page's cursor replayed with only the page size changed.
  other["cursor"] = second->at("nextCursor");
  other["limit"] = 21;
  EXPECT_EQ(message(list(other)), "Gigs results changed. Refresh results to continue.");
  other = input;
  other["cursor"] = second->at("nextCursor");
  other["gigs"]["today"] = "2024-05-02";
  EXPECT_EQ(message(list(other)), "Gigs results changed. Refresh results to continue.");

  // A cursor outlives changes no page can show, and no change a page can.
  add({"locations", "l1", "Café Bleu"});
  add({"locations", "l2", "Elsewhere"});
  link("gigs", "g03", "Location", "locations", "l1");
  struct Change {
    const char* name;
    std::function<void()> apply;
    bool survives;
  };
  // The changes build on each other: each one stays in place for the next iteration. Each
  // iteration takes a fresh first-page cursor before applying its change, so only that one change
  // is judged. Renaming l2 before it is linked and adding a task leave the cursor usable. Renaming
  // the linked l1, linking l2 to g40 and renaming g07 all refuse it.
  const Change changes[] = {
      {"unlinked location renamed", [&] { sql("UPDATE locations SET title='Nowhere' WHERE id='l2'"); }, true},
      {"task added", [&] { add({"tasks", "t1", "Task"}); }, true},
      {"linked location renamed", [&] { sql("UPDATE locations SET title='Café Rouge' WHERE id='l1'"); }, false},
      {"location linked", [&] { link("locations", "l2", "Gigs", "gigs", "g40"); }, false},
      {"gig renamed", [&] { sql("UPDATE gigs SET title='Renamed' WHERE id='g07'"); }, false},
  };
  for (const auto& c : changes) {
    input.erase("cursor");
    auto fresh = list(input);
    ASSERT_TRUE(fresh) << fresh.error();
    input["cursor"] = fresh->at("nextCursor");
    c.apply();
    EXPECT_EQ(message(list(input)), c.survives ? "<ok>" : "Gigs results changed. Refresh results to continue.")
        << c.name;
  }

  // Text that cannot be read, text longer than 512 characters, and a non-string cursor are all
  // refused as invalid. "[1]" gets past that check but matches nothing, so it is answered as
  // changed results.
  const std::pair<json, std::string> bad[] = {
      {"not json", "Invalid Gigs cursor"},
      {std::string(513, ' '), "Invalid Gigs cursor"},
      {"[1]", "Gigs results changed. Refresh results to continue."},
      {7, "Invalid Gigs cursor"},
  };
  for (const auto& [cursor, expected] : bad) {
    input["cursor"] = cursor;
    EXPECT_EQ(message(list(input)), expected) << json_text(cursor);
  }
}

// The gigs cover a date range (a), a timed instant (b), an all-day day (c), a bare day with no
// status (d), a past show (e) and an undated idea (f). b reaches two locations that share the
// title Café Bleu, one from each side of the relation.
TEST_F(ViewLists, GigsViewsOrderSearchAndLocations) {
  add({"gigs", "a", "Range", {{"Date", "2024-05-01/2024-05-03"}}, "Confirmed", "2024-05-01/2024-05-03"});
  add({"gigs", "b", "Timed", {{"Date", "2024-05-02T20:00:00Z"}, {"Type", "Club"}}, "Hold", "2024-05-02T20:00:00Z"});
  add({"gigs", "c", "All day", {{"Date", "2024-05-02"}, {"All Day", true}}, "Hold", "2024-05-02"});
  add({"gigs", "d", "Day only", {{"Date", "2024-05-02"}}, std::nullopt, "2024-05-02"});
  add({"gigs", "e", "Old show", {{"Date", "2024-04-01"}}, "Played", "2024-04-01"});
  add({"gigs", "f", "Someday", json::object(), "Idea"});
  add({"locations", "l1", "Café Bleu"});
  add({"locations", "l2", "Café Bleu"});
  link("gigs", "b", "Location", "locations", "l1");
  link("locations", "l2", "Gigs", "gigs", "b");

  // No view is given, so the answer is the upcoming view for 2024-05-02. Upcoming holds a, b, c
  // and d, past holds e, needs_date holds f, and all holds 6. Status options are distinct and
  // sorted, and d's missing status adds nothing. Type options come from the Type field.
  auto page = list({{"entity", "gigs"}, {"gigs", {{"today", "2024-05-02"}}}});
  ASSERT_TRUE(page) << page.error();
  // Range started yesterday and lasts through today: upcoming, first by start.
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"a", "c", "b", "d"}));
  EXPECT_EQ(page->at("viewCounts"), json({{"all", 6}, {"needs_date", 1}, {"past", 1}, {"upcoming", 4}}));
  EXPECT_EQ(page->at("needsDateCount"), 1);
  EXPECT_EQ(page->at("statusOptions"), json({"Confirmed", "Hold", "Idea", "Played"}));
  EXPECT_EQ(page->at("typeOptions"), json({"Club"}));
  // Item 2 is b. Its two location links, both titled Café Bleu, are reported as one name with a
  // count of 1.
  const json& timed = page->at("items")[2];
  EXPECT_EQ(timed.at("locationNames"), json({"Café Bleu"}));
  EXPECT_EQ(timed.at("locationCount"), 1);

  // On 2024-05-03 the past view holds a as well, although a's range ends that day. The two
  // 2024-05-02 gigs appear in reverse of their upcoming order.
  page = list({{"entity", "gigs"}, {"gigs", {{"today", "2024-05-03"}, {"view", "past"}}}});
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"d", "b", "c", "a", "e"}));  // latest first

  // No title contains "cafe". b matches through its location title after the query is trimmed, and
  // Café matches "cafe" despite the accent.
  page = list({{"entity", "gigs"}, {"gigs", {{"today", "2024-05-02"}, {"view", "all"}, {"query", "  cafe "}}}});
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"b"}));

  // A null status selects gigs with no status at all, so only d matches. f's "Idea" does not
  // count.
  page = list({{"entity", "gigs"}, {"gigs", {{"today", "2024-05-02"}, {"view", "all"}, {"status", nullptr}}}});
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"d"}));

  // An empty "to" is accepted as no end date. The date filter drops e and f from the view and
  // takes needs_date in viewCounts to 0, while needsDateCount still reports the one undated gig. a
  // still shows because its range reaches 2024-05-02.
  page = list({{"entity", "gigs"},
               {"gigs", {{"today", "2024-05-02"}, {"view", "all"}, {"from", "2024-05-02"}, {"to", ""}}}});
  EXPECT_EQ(page->at("viewCounts").at("needs_date"), 0);
  EXPECT_EQ(page->at("needsDateCount"), 1);
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"a", "c", "b", "d"}));
}

TEST_F(ViewLists, TasksViewsDatesAndCursor) {
  // Fixture notes: t5's status is padded, and t6 has an unreadable Due Date but a Do Date. t7 is
  // due at 23:30 UTC, which is 01:30 on 2024-05-11 in Paris under summer time (UTC+2).
  add({"tasks", "t1", "Due tomorrow", {{"Due Date", "2024-05-11"}}, "Open"});
  add({"tasks", "t2", "Due later", {{"Due Date", "2024-05-12"}}, "Open"});
  add({"tasks", "t3", "Overdue", {{"Due Date", "2024-04-01"}, {"Priority", "High"}}, "Open"});
  add({"tasks", "t4", "Undated", json::object(), std::nullopt});
  add({"tasks", "t5", "Finished", {{"Due Date", "2024-05-01"}}, "  Done "});
  add({"tasks", "t6", "Planned", {{"Due Date", "soon"}, {"Do Date", "2024-05-01"}}, "Open"});
  add({"tasks", "t7", "Late night", {{"Due Date", "2024-05-10T23:30:00Z"}}, "Open"});

  // The soon view on 2024-05-10 holds overdue t3, t6 through its Do Date, t1 due tomorrow, and t7
  // shifted to tomorrow by the zone. t2, due 2024-05-12, falls outside it. "all" counts 6 because
  // the done t5 is kept out of it.
  json input{{"entity", "tasks"}, {"tasks", {{"today", "2024-05-10"}, {"timeZone", "Europe/Paris"}}}};
  auto soon = list(input);
  ASSERT_TRUE(soon) << soon.error();
  EXPECT_EQ(ids(*soon), (std::vector<std::string>{"t3", "t6", "t1", "t7"}));
  EXPECT_EQ(soon->at("viewCounts"), json({{"all", 6}, {"done", 1}, {"soon", 4}}));
  EXPECT_EQ(soon->at("today"), "2024-05-10");
  EXPECT_EQ(soon->at("tomorrow"), "2024-05-11");
  EXPECT_EQ(soon->at("items")[1].at("dateSource"), "planned");
  EXPECT_EQ(soon->at("items")[3].at("date"), "2024-05-11");  // the instant read in Paris
  EXPECT_EQ(soon->at("items")[0].at("priority"), "High");

  input["tasks"]["view"] = "all";
  auto all = list(input);
  EXPECT_EQ(ids(*all).back(), "t4");  // undated last
  input["tasks"]["view"] = "done";
  EXPECT_EQ(ids(*list(input)), (std::vector<std::string>{"t5"}));

  // Unlike gigs, null task criteria answer "Invalid Tasks view". "upcoming" is a gigs view that
  // tasks refuse. A readable but far-off today is refused as out of range.
  const std::pair<json, std::string> bad[] = {
      {{{"tasks", nullptr}}, "Invalid Tasks view"},
      {{{"tasks", {{"sort", "date"}}}}, "Unknown Tasks filter"},
      {{{"tasks", {{"view", "upcoming"}, {"today", "2024-05-10"}}}}, "Invalid Tasks view"},
      {{{"tasks", json::object()}}, "Tasks needs today's local date"},
      {{{"tasks", {{"today", 5}}}}, "Invalid Tasks today"},
      {{{"tasks", {{"today", "9999-12-31"}}}}, "Tasks date is out of range"},
      {{{"tasks", {{"today", "2024-05-10"}, {"timeZone", "Nowhere"}}}}, "Tasks timezone is not recognized"},
  };
  for (const auto& [args, expected] : bad) {
    json in = args;
    in["entity"] = "tasks";
    auto out = list(in);
    ASSERT_FALSE(out) << json_text(args);
    EXPECT_EQ(message(out), expected) << json_text(args);
  }

  // Two tasks per page leave a string cursor. Replaying it works until t1's status changes, and
  // the tasks module then uses its own wording.
  json paged{{"entity", "tasks"}, {"limit", 2}, {"tasks", {{"today", "2024-05-10"}, {"view", "all"}}}};
  auto page = list(paged);
  ASSERT_TRUE(page->at("nextCursor").is_string());
  paged["cursor"] = page->at("nextCursor");
  EXPECT_TRUE(list(paged));
  sql("UPDATE tasks SET status='Done' WHERE id='t1'");
  EXPECT_EQ(message(list(paged)), "Tasks changed. Refresh the list to continue.");
}

TEST_F(ViewLists, MoneyClassesOrderAndPaging) {
  // Fixture notes: the statuses vary in case and padding, f3's occurred_at is an impossible day,
  // and f4 has no occurred_at. f4's due instant at -05:00 is 2025-03-02 04:30 UTC.
  add({"finances", "f1", "Invoice", {{"Direction", "Expense"}, {"Due Date", "2025-03-01"}}, " Invoiced ",
       "2025-02-01", 1000});
  add({"finances", "f2", "Paid", {{"Direction", "Income"}}, "paid", "2025-02-10"});
  add({"finances", "f3", "No direction", json::object(), "overdue", "2025-02-30"});
  add({"finances", "f4", "Late night",
       {{"Direction", "income"}, {"Due Date", "2025-03-01T23:30:00-05:00"}}, "Expected", std::nullopt});
  add({"finances", "f5", "Timed", {{"Direction", "INCOME"}}, "EXPECTED", "2025-02-01T08:00"});

  // The criteria key is "finance", not the entity name. On 2025-03-02, overdue counts f1 (due
  // 2025-03-01) and f3 (overdue status). f4, due in UTC on 2025-03-02 itself, is not counted
  // overdue. Receivable counts f4 and f5 regardless of Direction case, payable counts the Expense
  // f1, and the paid f2 is in neither.
  json input{{"entity", "finances"}, {"finance", {{"today", "2025-03-02"}}}};
  auto overall = list(input);
  ASSERT_TRUE(overall) << overall.error();
  EXPECT_EQ(ids(*overall), (std::vector<std::string>{"f2", "f5", "f1", "f3", "f4"}));
  EXPECT_EQ(overall->at("viewCounts"),
            json({{"overall", 5}, {"overdue", 2}, {"payable", 1}, {"receivable", 2}}));
  // Shown fields are only Direction and Due Date, and a missing Due Date appears as null.
  EXPECT_EQ(overall->at("items")[0].at("fields"), json({{"Direction", "Income"}, {"Due Date", nullptr}}));

  input["finance"]["view"] = "overdue";
  auto overdue = list(input);
  EXPECT_EQ(ids(*overdue), (std::vector<std::string>{"f1", "f3"}));
  // The view counts do not depend on which view is picked.
  EXPECT_EQ(overdue->at("viewCounts"), overall->at("viewCounts"));

  const std::pair<json, std::string> bad[] = {
      {json::object(), "Money needs a valid local date"},
      {{{"view", "payable"}}, "Money needs a valid local date"},
      {{{"view", "all"}, {"today", "2025-03-02"}}, "Unknown money view"},
      {{{"today", "2025-03-02"}, {"timeZone", "Atlantis"}}, "Invalid money timezone"},
  };
  for (const auto& [finance, expected] : bad) {
    auto out = list({{"entity", "finances"}, {"finance", finance}});
    ASSERT_FALSE(out) << json_text(finance);
    EXPECT_EQ(message(out), expected) << json_text(finance);
  }
  // Criteria that are not an object get the same message as a missing date.
  EXPECT_EQ(list({{"entity", "finances"}, {"finance", "x"}}).error(), "Money needs a valid local date");

  // A finance cursor is a numeric offset. Unreadable "abc" starts at 0 and returns f2 and f5. "4"
  // returns only the fifth item with a null nextCursor. An offset past the end returns an empty
  // page, not an error.
  input["finance"]["view"] = "overall";
  input["limit"] = 2;
  input["cursor"] = "abc";
  EXPECT_EQ(ids(*list(input)), (std::vector<std::string>{"f2", "f5"}));
  input["cursor"] = "4";
  auto last = list(input);
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"f4"}));
  EXPECT_TRUE(last->at("nextCursor").is_null());
  input["cursor"] = "250000";
  EXPECT_TRUE(list(input)->at("items").empty());
}

TEST_F(ViewLists, WorkspaceSearchGroupsAndPaging) {
  // The seven gigs' updated_at run from 2024-01-01 (g0) to 2024-01-07 (g6), which fixes their
  // recency order.
  for (int i = 0; i < 7; ++i)
    add({"gigs", "g" + std::to_string(i), "Café night " + std::to_string(i), json::object(), std::nullopt,
         std::nullopt, std::nullopt, "2024-01-0" + std::to_string(i + 1) + " 00:00:00"});
  add({"tasks", "t1", "Book the CAFE", json::object(), "Done"});
  add({"finances", "f1", "Bandwidth nightly", json::object(), "Paid"});
  add({"contacts", "c1", "Cafe Owner"});

  // Search goes through domain::dispatch, not the list modules.
  auto search = [&](json input) {
    input["workspaceId"] = ws;
    return domain::dispatch(dir.path(), "workspace.search", input);
  };
  // " café " is trimmed and matches Café, CAFE and Cafe alike. Four groups come back, Finances
  // among them though no finance title contains café. The Gigs group lists 6 of its 7 matches, and
  // its cursor "6" is the offset of the next one.
  auto all = search({{"query", " café "}});
  ASSERT_TRUE(all) << all.error();
  const json& groups = all->at("groups");
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].at("label"), "People");
  EXPECT_EQ(groups[0].at("count"), 1);
  EXPECT_EQ(groups[1].at("label"), "Gigs");
  EXPECT_EQ(groups[1].at("count"), 7);
  EXPECT_EQ(groups[1].at("items").size(), 6u);
  EXPECT_EQ(groups[1].at("items")[0].at("id"), "g6");  // most recently updated first
  EXPECT_EQ(groups[1].at("nextCursor"), "6");
  EXPECT_EQ(groups[2].at("label"), "Finances");
  EXPECT_EQ(groups[3].at("items")[0].at("status"), "Done");

  // A cursor is accepted only with a single entity. Offset 6 returns the last gig and ends paging.
  auto rest = search({{"query", "cafe"}, {"entity", "gigs"}, {"cursor", "6"}});
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ(rest->at("groups").size(), 1u);
  EXPECT_EQ(rest->at("groups")[0].at("items").size(), 1u);
  EXPECT_TRUE(rest->at("groups")[0].at("nextCursor").is_null());

  // Both terms, given in another order and found inside longer words, match "Bandwidth nightly".
  auto band = search({{"query", "night band"}, {"entity", "finances"}});
  EXPECT_EQ(band->at("groups")[0].at("count"), 1);

  // A whitespace-only query is accepted and matches nothing, while a missing query is refused
  // below.
  auto blank = search({{"query", "   "}});
  for (const auto& g : blank->at("groups")) EXPECT_EQ(g.at("count"), 0);

  // Categories are matched case-sensitively, and a cursor needs an entity, must be a string, and
  // may not be "100001".
  const std::pair<json, std::string> bad[] = {
      {json::object(), "Search query is required"},
      {{{"query", std::string(161, 'x')}}, "Search query is too long"},
      {{{"query", "x"}, {"limit", 21}}, "Invalid search limit"},
      {{{"query", "x"}, {"entity", "Gigs"}}, "Invalid search category"},
      {{{"query", "x"}, {"cursor", "6"}}, "Invalid search cursor"},
      {{{"query", "x"}, {"entity", "tasks"}, {"cursor", 6}}, "Invalid search cursor"},
      {{{"query", "x"}, {"entity", "tasks"}, {"cursor", "100001"}}, "Invalid search cursor"},
  };
  for (const auto& [input, expected] : bad) {
    auto out = search(input);
    ASSERT_FALSE(out) << json_text(input);
    EXPECT_EQ(message(out), expected) << json_text(input);
  }
  EXPECT_TRUE(search({{"query", "x"}, {"limit", "9"}}));  // a text limit counts as absent
}

// Records saved through the server reach each list through records.list,
// which hands over only when the entity's own criteria member is present.
TEST(ViewListsEndToEnd, RecordsListHandsOverToEachList) {
  TempDir dir;
  Server server(dir.path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  auto save = [&](const std::string& entity, const std::string& title, const json& fields) {
    return server.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", entity}, {"title", title}, {"fields", fields}})
        .at("id")
        .get<std::string>();
  };
  auto list = [&](json args) {
    args["workspaceId"] = ws;
    return server.ok("vexa_records_list", args);
  };
  // The Fee of 900 comes back unchanged as moneyCents, and the Status field becomes the gig's
  // status option.
  std::string gig = save("gigs", "Spring show", {{"Date", "2024-05-03"}, {"Status", "Confirmed"}, {"Fee", 900}});
  save("gigs", "Old show", {{"Date", "2024-04-01"}});
  std::string task = save("tasks", "Send invoice", {{"Due Date", "2024-05-03"}, {"Priority", "High"}});
  save("tasks", "Finished", {{"Status", "Done"}});
  std::string bill = save("finances", "PA hire",
                          {{"Direction", "Expense"}, {"Status", "Invoiced"}, {"Due Date", "2024-04-30"}, {"Amount", 1250}});

  // On 2024-05-02 only the 2024-05-03 gig is upcoming, and the April gig is past.
  json gigs = list({{"entity", "gigs"}, {"gigs", {{"today", "2024-05-02"}}}});
  EXPECT_EQ(gigs.at("items").size(), 1u);
  EXPECT_EQ(gigs.at("items")[0].at("id"), gig);
  EXPECT_EQ(gigs.at("items")[0].at("moneyCents"), 900);
  EXPECT_EQ(gigs.at("viewCounts"), json({{"all", 2}, {"needs_date", 0}, {"past", 1}, {"upcoming", 1}}));
  EXPECT_EQ(gigs.at("statusOptions"), json({"Confirmed"}));
  EXPECT_FALSE(list({{"entity", "gigs"}}).contains("viewCounts"));  // no criteria: the plain list

  // The task due 2024-05-03 is due tomorrow and so in soon. The Done task counts only under done.
  json tasks = list({{"entity", "tasks"}, {"tasks", {{"today", "2024-05-02"}}}});
  EXPECT_EQ(tasks.at("items").size(), 1u);
  EXPECT_EQ(tasks.at("items")[0].at("id"), task);
  EXPECT_EQ(tasks.at("items")[0].at("dateSource"), "due");
  EXPECT_EQ(tasks.at("viewCounts"), json({{"all", 1}, {"done", 1}, {"soon", 1}}));
  EXPECT_EQ(tasks.at("tomorrow"), "2024-05-03");

  // An Invoiced expense due 2024-04-30 is overdue on 2024-05-02 and payable, and no income exists
  // to be receivable.
  json money = list({{"entity", "finances"}, {"finance", {{"today", "2024-05-02"}, {"view", "overdue"}}}});
  EXPECT_EQ(money.at("items").size(), 1u);
  EXPECT_EQ(money.at("items")[0].at("id"), bill);
  EXPECT_EQ(money.at("items")[0].at("fields"), json({{"Direction", "Expense"}, {"Due Date", "2024-04-30"}}));
  EXPECT_EQ(money.at("viewCounts"), json({{"overall", 1}, {"overdue", 1}, {"payable", 1}, {"receivable", 0}}));

  const std::pair<json, std::string> refused[] = {
      {{{"entity", "gigs"}, {"gigs", nullptr}}, "Invalid Gigs criteria"},
      {{{"entity", "tasks"}, {"tasks", {{"today", "2024-05-02"}, {"timeZone", "Mars/Olympus"}}}},
       "Tasks timezone is not recognized"},
      {{{"entity", "finances"}, {"finance", 1}}, "Money needs a valid local date"},
  };
  // Bound by copy, so workspaceId can be added without touching the array.
  for (auto [args, expected] : refused) {
    args["workspaceId"] = ws;
    EXPECT_EQ(server.error("vexa_records_list", args), expected) << json_text(args);
  }
}

}  // namespace
}  // namespace vexa
