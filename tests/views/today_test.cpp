// The Today view through domain::dispatch: its day and week checks, which
// records land in which section, and the section cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "views/today.hpp"

namespace vexa {
namespace {

using testing::TempDir;

// Each test gets a fresh directory, a workspace in it and one open connection for direct inserts;
// members initialize in declaration order, so dir must come first.
class TodayTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Db db = *domain::open(dir.path());

  // Any failed step ends only this helper, not the calling test, through ASSERT's return.
  template <typename... Args>
  void run(const std::string& sql, Args&&... args) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(std::forward<Args>(args)...);
    auto done = stmt->run();
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }
  // Inserts the record_index entry before the entity row, titled "Title <id>", with fields stored
  // as JSON text and status and money_cents left NULL when not given.
  void add(const std::string& entity, const std::string& id, const json& fields,
           std::optional<std::string> status = std::nullopt, std::optional<int64_t> cents = std::nullopt) {
    run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", ws, entity, id);
    run("INSERT INTO " + entity +
            "(id,workspace_id,title,fields_json,source_json,status,money_cents) VALUES(?1,?2,?3,?4,'{}',?5,?6)",
        id, ws, "Title " + id, json_text(fields), status, cents);
  }

  // Goes through dispatch as today.read; weekStart is sent only when week is not null, so null
  // means the field is left out.
  Result read(const std::string& today, const std::string& zone = "UTC", json week = nullptr) {
    json input = {{"workspaceId", ws}, {"today", today}, {"timeZone", zone}};
    if (!week.is_null()) input["weekStart"] = week;
    return testing::dispatch(dir.path(), "today.read", input);
  }
  // Expects success and returns a null json on failure.
  json ok(const std::string& today, const std::string& zone = "UTC", json week = nullptr) {
    auto answer = read(today, zone, week);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(json());
  }
};

// The ids of a section's items, in the order the section gives them.
std::vector<std::string> ids(const json& section) {
  std::vector<std::string> out;
  for (const auto& item : section.at("items")) out.push_back(item.at("id").get<std::string>());
  return out;
}

// Each failing case breaks more than one input where it can, so the message shows which check runs
// first: today's date before the zone, the zone before the week, the week's format before its
// weekday.
TEST_F(TodayTest, DayAndWeekChecksInTheirOrder) {
  struct Case {
    const char* today;
    const char* zone;
    json week;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"2024-5-6", "Mars/Olympus", nullptr, "Today needs a valid local date"},
      {"2024-05-08", "Mars/Olympus", "2024-05-07", "Today timezone is not recognized"},
      {"2024-05-08", "UTC", "2024-5-6", "Week needs a valid local date"},
      {"2024-05-08", "UTC", "2024-05-07", "Week must begin on Monday"},
      {"2024-05-08", "UTC", "9999-12-27", "Week is out of range"},  // a Monday whose Sunday is past 9999
      {"9999-12-31", "UTC", "2024-05-06", "Today is out of range"},  // tomorrow is past 9999
      {"2024-05-08", "UTC", 1, "weekStart must be text"},
  };
  for (const auto& c : cases) {
    auto answer = read(c.today, c.zone, c.week);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error(), c.message) << c.today << " " << c.week;
  }

  // Only the calendar follows a requested week; money and tasks keep today's.
  add("schedule", "s-next-week", json{{"Date", "2024-05-14"}});
  add("schedule", "s-this-week", json{{"Date", "2024-05-07"}});
  add("gigs", "g-undated", json::object());
  json answer = ok("2024-05-08", "UTC", "2024-05-13");
  EXPECT_EQ(answer.at("today"), "2024-05-08");
  EXPECT_EQ(answer.at("calendar").at("weekStart"), "2024-05-13");
  EXPECT_EQ(answer.at("calendar").at("weekEnd"), "2024-05-19");
  EXPECT_EQ(ids(answer.at("calendar")), std::vector<std::string>{"s-next-week"});
  // The gig with no Date is counted as undated rather than listed.
  EXPECT_EQ(answer.at("calendar").at("undatedCount"), 1);
  EXPECT_EQ(answer.at("financialThrough"), "2024-05-12");

  answer = ok("2024-05-12");  // a Sunday: its week began six days before
  EXPECT_EQ(answer.at("calendar").at("weekStart"), "2024-05-06");
  EXPECT_EQ(ids(answer.at("calendar")), std::vector<std::string>{"s-this-week"});
  EXPECT_EQ(answer.at("financialThrough"), "2024-05-12");
}

// On Wednesday 2024-05-08, tasks holds dated work through tomorrow (t03 on Friday is left out),
// weeklyTasks the days from Monday 05-06 to Sunday, both ordered by date then id; t04 and t11 are
// left out by their status.
TEST_F(TodayTest, TasksLandInTheirSections) {
  const std::string long_priority(200, 'p');
  add("tasks", "t01-overdue", json{{"Due Date", "2024-04-01"}});
  add("tasks", "t02-yesterday", json{{"Due Date", "2024-05-07"}});
  add("tasks", "t03-friday", json{{"Due Date", "2024-05-10"}});
  add("tasks", "t04-done", json{{"Due Date", "2024-05-08"}}, std::string(" Completed "));
  add("tasks", "t05-waiting", json::object(), std::string("Waiting on client"));
  add("tasks", "t06-linked", json{{"Due Date", "2024-05-20"}});
  add("tasks", "t07-do-date", json{{"Do Date", "2024-05-08"}});
  add("tasks", "t08-unreadable-due", json{{"Due Date", "soon"}, {"Do Date", "2024-05-09"}});
  add("tasks", "t09-priority", json{{"Due Date", "2024-05-08"}, {"Priority", 2}});
  add("tasks", "t10-long-priority", json{{"Due Date", "2024-05-09"}, {"Priority", long_priority}});
  add("tasks", "t11-archived", json::object(), std::string("ARCHIVED"));
  add("contacts", "c1", json::object());
  testing::insert_relation(db, ws, "tasks", "t06-linked", "Waiting On", "contacts", "c1");

  json answer = ok("2024-05-08");  // a Wednesday
  // A Do Date stands in when Due Date is missing or unreadable, so t07 lands on the 8th and t08 on
  // the 9th.
  EXPECT_EQ(ids(answer.at("tasks")), (std::vector<std::string>{"t01-overdue", "t02-yesterday", "t07-do-date",
                                                               "t09-priority", "t08-unreadable-due",
                                                               "t10-long-priority"}));
  EXPECT_EQ(ids(answer.at("weeklyTasks")),
            (std::vector<std::string>{"t02-yesterday", "t07-do-date", "t09-priority", "t08-unreadable-due",
                                      "t10-long-priority", "t03-friday"}));
  EXPECT_EQ(ids(answer.at("undatedTasks")), std::vector<std::string>{"t05-waiting"});
  // t05 waits by its status text, t06 by its Waiting On relation to a contact.
  EXPECT_EQ(ids(answer.at("waitingTasks")), (std::vector<std::string>{"t05-waiting", "t06-linked"}));
  EXPECT_EQ(answer.at("tasks").at("count"), 6);

  auto item = [](const json& section, const std::string& id) {
    for (const auto& i : section.at("items"))
      if (i.at("id") == id) return i;
    return json();
  };
  // The item's date comes from Do Date, and its fields carry the three keys even when all are
  // null.
  json do_date = item(answer.at("tasks"), "t07-do-date");
  EXPECT_EQ(do_date.at("date"), "2024-05-08");
  EXPECT_EQ(do_date.at("fields"), (json{{"Priority", nullptr}, {"Direction", nullptr}, {"Due Date", nullptr}}));
  EXPECT_EQ(do_date.at("entity"), "tasks");
  EXPECT_TRUE(do_date.at("moneyCents").is_null());
  // The numeric Priority is null in the tasks section but kept as 2 in the weekly one.
  EXPECT_EQ(item(answer.at("tasks"), "t09-priority").at("fields").at("Priority"), nullptr);
  EXPECT_EQ(item(answer.at("weeklyTasks"), "t09-priority").at("fields"), (json{{"Priority", 2}}));
  // The tasks section cuts a long text Priority to 160 characters; the weekly section keeps it
  // whole.
  EXPECT_EQ(item(answer.at("tasks"), "t10-long-priority").at("fields").at("Priority"), long_priority.substr(0, 160));
  EXPECT_EQ(item(answer.at("weeklyTasks"), "t10-long-priority").at("fields").at("Priority"), long_priority);
  EXPECT_EQ(item(answer.at("waitingTasks"), "t05-waiting").at("status"), "Waiting on client");
}

// Days come from the caller's zone: in UTC, f1 (23:30Z) and f2 (22:30Z) fall on Sunday the 12th
// and t1 on tomorrow, the 9th; in Berlin they move to the 13th and the 10th and drop out.
TEST_F(TodayTest, MoneyAndTasksAreDuedByTheirDayInTheCallersZone) {
  add("finances", "f1-late-sunday", json{{"Due Date", "2024-05-12T23:30:00Z"}, {"Direction", "Expense"}},
      std::string("Invoiced"), 1250);
  add("finances", "f2-income", json{{"Due Date", "2024-05-13T00:30:00+02:00"}, {"Direction", " income "}},
      std::string("expected"), 900);
  // f3 is Paid, f5 a transfer, f6 undated and f7 past this week, and none of them appears in any
  // case.
  add("finances", "f3-paid", json{{"Due Date", "2024-05-01"}, {"Direction", "income"}}, std::string("Paid"));
  add("finances", "f4-old", json{{"Due Date", "2024-01-15"}, {"Direction", "Expense"}}, std::string(" Overdue "),
      -300);
  add("finances", "f5-transfer", json{{"Due Date", "2024-05-09"}, {"Direction", "transfer"}},
      std::string("expected"));
  add("finances", "f6-undated", json{{"Direction", "income"}}, std::string("expected"));
  add("finances", "f7-next-week", json{{"Due Date", "2024-05-14"}, {"Direction", "income"}},
      std::string("expected"));
  add("tasks", "t1-late", json{{"Due Date", "2024-05-09T23:30:00Z"}});

  struct Case {
    const char* zone;
    std::vector<std::string> payable, receivable, tasks;
  };
  for (const Case& c : std::vector<Case>{
           {"UTC", {"f4-old", "f1-late-sunday"}, {"f2-income"}, {"t1-late"}},
           {"Europe/Berlin", {"f4-old"}, {}, {}},
       }) {
    json answer = ok("2024-05-08", c.zone, "2024-05-13");
    EXPECT_EQ(ids(answer.at("payable")), c.payable) << c.zone;
    EXPECT_EQ(ids(answer.at("receivable")), c.receivable) << c.zone;
    EXPECT_EQ(ids(answer.at("tasks")), c.tasks) << c.zone;
  }

  // The shape of a money item: status as stored, Direction lower-cased, date from Due Date and
  // moneyCents as stored, even when negative.
  json old = ok("2024-05-08").at("payable").at("items")[0];
  EXPECT_EQ(old, (json{{"id", "f4-old"},
                       {"entity", "finances"},
                       {"title", "Title f4-old"},
                       {"date", "2024-01-15"},
                       {"status", " Overdue "},
                       {"moneyCents", -300},
                       {"fields", {{"Priority", nullptr}, {"Direction", "expense"}, {"Due Date", "2024-01-15"}}}}));
}

// 501 undated tasks go in one transaction, then three notes of which only the boolean true Pinned
// counts.
TEST_F(TodayTest, SectionsCutAt500AndPinnedMeansBooleanTrue) {
  ASSERT_TRUE(db.exec("BEGIN"));
  // i runs from 0 to 500 inclusive, and the %03d ids make text order match numeric order.
  for (int i = 0; i <= 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", i);
    add("tasks", id, json::object());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  add("notes", "n2-text", json{{"Pinned", "true"}});
  add("notes", "n1-pinned", json{{"Pinned", true}});
  add("notes", "n3-plain", json::object());

  json answer = ok("2024-05-08");
  const json& undated = answer.at("undatedTasks");
  // count reports all 501, while items stop at 500 in id order, dropping t500.
  EXPECT_EQ(undated.at("count"), 501);
  ASSERT_EQ(undated.at("items").size(), 500u);
  EXPECT_EQ(undated.at("items")[0].at("id"), "t000");
  EXPECT_EQ(undated.at("items")[499].at("id"), "t499");
  EXPECT_EQ(answer.at("pinnedNotes"),
            (json{{"count", 1}, {"items", {{{"id", "n1-pinned"}, {"entity", "notes"}, {"title", "Title n1-pinned"}}}}}));
}

// Undated items come first (a missing date counts as undated), ordered by id, so y precedes z.
// Then come dated items by date and id; full ties keep their input order, as n 2 stays before n 5.
TEST(TodaySection, UndatedFirstThenByDateThenIdKeepingTies) {
  std::vector<json> items = {
      {{"id", "b"}, {"date", "2024-05-02"}, {"n", 1}}, {{"id", "a"}, {"date", "2024-05-02"}, {"n", 2}},
      {{"id", "z"}, {"date", nullptr}, {"n", 3}},      {{"id", "c"}, {"date", "2024-05-01"}, {"n", 4}},
      {{"id", "a"}, {"date", "2024-05-02"}, {"n", 5}}, {{"id", "y"}, {"n", 6}},
  };
  json section = today::section(items);
  std::vector<int> order;
  for (const auto& i : section.at("items")) order.push_back(i.at("n").get<int>());
  EXPECT_EQ(order, (std::vector<int>{6, 3, 4, 2, 5, 1}));
  EXPECT_EQ(section.at("count"), 6);
}

}  // namespace
}  // namespace vexa
