// records.list end to end: contact search, generic paging and clamping, the
// offset cap, money date order and the summary items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Records written straight into the tables, the way a save leaves them.
class Seed {
 public:
  // ws is declared before db_, so the workspace exists before the store is opened, and every row
  // written through this helper carries that workspace id.
  explicit Seed(const std::string& dir) : ws(testing::make_workspace(dir)), db_(std::move(*domain::open(dir))) {}

  // Writes one record as two rows: its record_index entry and its entity-table row. status,
  // occurred_at and money_cents are passed only by tests that need them, and source_json is always
  // a manual source.
  void add(const std::string& entity, const std::string& id, const std::string& title, const json& fields,
           const std::string& updated_at, std::optional<std::string> occurred_at = std::nullopt,
           std::optional<std::string> status = std::nullopt, std::optional<int64_t> money = std::nullopt) {
    // The index row goes in first because the entity tables refer to it. The related-records test
    // has to turn foreign keys off to write an entity row without one.
    run("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", ws, entity, id);
    // entity is one of the fixed test entity names
    run("INSERT INTO " + entity +
            "(id,workspace_id,title,fields_json,source_json,status,occurred_at,money_cents,updated_at) "
            "VALUES(?1,?2,?3,?4,'{\"kind\":\"manual\"}',?5,?6,?7,?8)",
        id, ws, title, json_text(fields), status, occurred_at, money, updated_at);
  }
  // Stores a relation from one record to another under a role name. Contact search finds companies
  // linked in either direction.
  void link(const std::string& from_entity, const std::string& from_id, const std::string& role,
            const std::string& to_entity, const std::string& to_id) {
    testing::insert_relation(db_, ws, from_entity, from_id, role, to_entity, to_id);
  }
  // Binds the arguments to ?1, ?2 and onward in order, then runs the statement. A failed ASSERT
  // here returns only from this helper, so the calling test goes on.
  template <typename... Args>
  void run(const std::string& sql, Args&&... args) {
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(std::forward<Args>(args)...);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }

  const std::string ws;

 private:
  Db db_;
};

// Collects a page's item ids in answer order, so one comparison checks both which records matched
// and their order.
std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items")) out.push_back(item.at("id").get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

TEST(RecordsList, ContactSearchMatchesFieldsAndLinkedCompaniesBothWays) {
  TempDir dir;
  Seed seed(dir.path());
  // Update times fall one day per contact from c-ann to c-iris, so newest first lists them in that
  // order whenever several match.
  seed.add("contacts", "c-ann", "Ann Lee", {{"Phone", "555-0100"}}, "2024-01-06 10:00:00", std::nullopt, "Active");
  seed.add("contacts", "c-bob", "Bob Stone", {{"Email", "bob@zeta.io"}}, "2024-01-05 10:00:00");
  seed.add("contacts", "c-cara", "Cara Díaz", json::object(), "2024-01-04 10:00:00");
  // The title is only "D.", so "okter" can reach this contact only through its Contact field, with
  // the umlaut folded.
  seed.add("contacts", "c-dan", "D.", {{"Contact", "Dan Ökter"}}, "2024-01-03 10:00:00");
  seed.add("contacts", "c-iris", "Iris Ivy", json::object(), "2024-01-02 10:00:00");
  seed.add("companies", "co-acme", "ACME Corp", json::object(), "2024-01-01 10:00:00");
  seed.add("companies", "co-zeta", "Zeta Records", json::object(), "2024-01-01 10:00:00");
  // c-ann points to ACME while Zeta points to c-cara, so the two links cover both directions in
  // which a company and a contact can be joined.
  seed.link("contacts", "c-ann", "Company", "companies", "co-acme");
  seed.link("companies", "co-zeta", "Contacts", "contacts", "c-cara");

  // A Turkish locale in the server must not change what "IRIS" finds.
  Server server(dir.path(), {{"LANG", "tr_TR.UTF-8"}, {"LC_ALL", "tr_TR.UTF-8"}});
  // Each query with the contact ids it must find, in answer order; an empty list means no match.
  const struct {
    const char* query;
    Ids expected;
  } cases[] = {
      {"ann", {"c-ann"}},
      {"  Ann ACME ", {"c-ann"}},           // company linked from the contact
      {"cara zeta", {"c-cara"}},            // company linking to the contact
      {"zeta", {"c-bob", "c-cara"}},        // e-mail and company, newest first
      {"ann zeta", {}},                     // every term is required
      {"lee 555", {"c-ann"}},               // terms met by different fields
      {"nn", {"c-ann"}},                    // substring, not word start
      {"DIAZ", {"c-cara"}},                 // accents and case folded
      {"okter", {"c-dan"}},                 // the Contact name field
      {"IRIS", {"c-iris"}},
      {"\u0301", {}},                       // only marks: no terms
  };
  // All matches fit in the default page, so each count equals the expected list size and no next
  // cursor is given.
  for (const auto& c : cases) {
    json page = server.ok("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", c.query}});
    EXPECT_EQ(ids(page), c.expected) << c.query;
    EXPECT_EQ(page.at("count"), c.expected.size()) << c.query;
    EXPECT_TRUE(page.at("nextCursor").is_null()) << c.query;
  }

  // The contact-search summary has exactly these keys. It lacks moneyCents, which the generic
  // summary checked below carries.
  json ann = server.ok("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", "ann"}});
  EXPECT_TRUE(json_equal(ann.at("items")[0], json{{"entity", "contacts"},
                                                  {"id", "c-ann"},
                                                  {"status", "Active"},
                                                  {"title", "Ann Lee"},
                                                  {"titleTruncated", false},
                                                  {"updatedAt", "2024-01-06 10:00:00"},
                                                  {"workspaceId", seed.ws}}))
      << ann.dump();

  // Blank search text is no search: the generic list answers.
  json blank = server.ok("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", "   "}});
  // Five contacts, not seven: the two companies belong to another entity and are not listed.
  EXPECT_EQ(blank.at("count"), 5);
  // moneyCents in the first item shows that the generic summary answered, not the contact-search
  // one.
  EXPECT_TRUE(blank.at("items")[0].contains("moneyCents"));
}

TEST(RecordsList, ContactSearchPagesNewestFirst) {
  TempDir dir;
  Seed seed(dir.path());
  // Seven matches; p-2 and p-3 share an update time and so come in id order.
  const char* times[] = {"2024-01-07", "2024-01-06", "2024-01-05", "2024-01-05", "2024-01-03", "2024-01-02",
                         "2024-01-01"};
  // p-0 gets the newest time and p-6 the oldest, so newest first is also p-0 through p-6.
  for (int i = 0; i < 7; ++i) {
    std::string id = "p-" + std::to_string(i);
    seed.add("contacts", id, "Pat " + std::to_string(i), json::object(), std::string(times[i]) + " 09:00:00");
  }
  // x is newer than every Pat, but its title holds no "pat", so it must stay out of both the pages
  // and the count.
  seed.add("contacts", "x", "Other", json::object(), "2024-02-01 00:00:00");
  Server server(dir.path());
  // Each call starts from query "pat" with limit 5. update lets the extra members replace those
  // values or add cursor and offset.
  auto page = [&](json extra) {
    json args = {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", "pat"}, {"limit", 5}};
    args.update(extra);
    return server.ok("vexa_records_list", args);
  };
  json first = page(json::object());
  EXPECT_EQ(ids(first), (Ids{"p-0", "p-1", "p-2", "p-3", "p-4"}));
  EXPECT_EQ(first.at("count"), 7);
  EXPECT_EQ(first.at("limit"), 5);
  // The next cursor is the text of offset plus items returned: 0 + 5 gives "5".
  EXPECT_EQ(first.at("nextCursor"), "5");
  json second = page({{"cursor", "5"}});
  // From offset 5 only two matches remain, and 5 + 2 reaches the count of 7, so no cursor follows.
  EXPECT_EQ(ids(second), (Ids{"p-5", "p-6"}));
  EXPECT_TRUE(second.at("nextCursor").is_null());
  // Offset 10 lies past the seven matches, so the page is empty while count still reports all
  // seven.
  json beyond = page({{"offset", 10}});
  EXPECT_EQ(ids(beyond), Ids{});
  EXPECT_EQ(beyond.at("count"), 7);
  // Exactly one full page: no cursor to an empty page.
  json exact = page({{"query", "pat"}, {"limit", 7}});
  EXPECT_EQ(exact.at("items").size(), 7u);
  EXPECT_TRUE(exact.at("nextCursor").is_null());
}

TEST(RecordsList, GenericPagingAndClamping) {
  TempDir dir;
  Seed seed(dir.path());
  // n-00 .. n-44, each newer than the one before: offset k holds n-(44-k).
  seed.run(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<44) "
      "INSERT INTO record_index(workspace_id,entity,id) SELECT ?1,'notes',printf('n-%02d',i) FROM k",
      seed.ws);
  // Every title is "Note", so only updated_at, one minute later for each i, decides the order.
  seed.run(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<44) "
      "INSERT INTO notes(id,workspace_id,title,fields_json,source_json,updated_at) "
      "SELECT printf('n-%02d',i),?1,'Note','{}','{}',datetime('2024-01-01','+'||i||' minutes') FROM k",
      seed.ws);
  Server server(dir.path());
  // Worked examples: limit 0 is raised to 1 and 80 is lowered to 50, while a text or negative
  // limit falls back to 20. Cursor "abc" with offset 10 starts at n-34 and points next at "30".
  // Offset 25 returns n-19 down to n-00, and 25 + 20 = 45 equals the count, so there is no cursor.
  const struct {
    const char* name;
    json args;
    int limit;
    size_t items;
    const char* first;  // nullptr: no items
    json next;
  } cases[] = {
      {"defaults", json::object(), 20, 20, "n-44", "20"},
      {"limit 0 gives 1", {{"limit", 0}}, 1, 1, "n-44", "1"},
      {"limit 80 gives 50", {{"limit", 80}}, 50, 45, "n-44", nullptr},
      {"limit text gives 20", {{"limit", "10"}}, 20, 20, "n-44", "20"},
      {"negative limit gives 20", {{"limit", -3}}, 20, 20, "n-44", "20"},
      {"cursor wins over offset", {{"cursor", "40"}, {"offset", 0}}, 20, 5, "n-04", nullptr},
      {"bad cursor falls back to offset", {{"cursor", "abc"}, {"offset", 10}}, 20, 20, "n-34", "30"},
      {"signed cursor is no cursor", {{"cursor", "+5"}, {"offset", 2}}, 20, 20, "n-42", "22"},
      {"huge cursor is no cursor", {{"cursor", "99999999999999999999999"}, {"offset", 1}}, 20, 20, "n-43", "21"},
      {"offset past the end", {{"cursor", "60"}}, 20, 0, nullptr, nullptr},
      {"last full page", {{"offset", 25}}, 20, 20, "n-19", nullptr},
  };
  // Every case lists the same 45 notes, so count stays 45 on every page. Only a plain unsigned
  // cursor replaces the offset; "+5" or a 23-digit cursor falls back to it.
  for (const auto& c : cases) {
    json args = {{"workspaceId", seed.ws}, {"entity", "notes"}};
    args.update(c.args);
    json page = server.ok("vexa_records_list", args);
    EXPECT_EQ(page.at("limit"), c.limit) << c.name;
    EXPECT_EQ(page.at("count"), 45) << c.name;
    ASSERT_EQ(page.at("items").size(), c.items) << c.name;
    if (c.first) EXPECT_EQ(page.at("items")[0].at("id"), c.first) << c.name;
    // json_equal compares nulls as well, so a case that expects no cursor fails if any string
    // comes back.
    EXPECT_TRUE(json_equal(page.at("nextCursor"), c.next)) << c.name << ": " << page.at("nextCursor");
  }
}

TEST(RecordsList, ArgumentErrorsAndSearchBound) {
  TempDir dir;
  Seed seed(dir.path());
  Server server(dir.path());
  // 161 characters, one more than the 160 the search accepts after trimming.
  std::string long_query(161, 'a');
  const struct {
    const char* name;
    json args;
    const char* message;
  } cases[] = {
      {"no workspace", {{"entity", "notes"}}, "workspaceId is required"},
      {"unknown entity", {{"workspaceId", seed.ws}, {"entity", "gig"}}, "unknown entity: gig"},
      {"missing workspace", {{"workspaceId", "nope"}, {"entity", "notes"}}, "workspace not found"},
      {"long query on notes", {{"workspaceId", seed.ws}, {"entity", "notes"}, {"query", long_query}},
       "search query is too long"},
      // Checked before the money list is reached.
      {"long query on money list",
       {{"workspaceId", seed.ws}, {"entity", "finances"}, {"finance", json::object()}, {"query", long_query}},
       "search query is too long"},
  };
  // The cases show the order of the checks: workspaceId present, entity known, workspace found,
  // then query length. The length bound holds for notes as well.
  for (const auto& c : cases) EXPECT_EQ(server.error("vexa_records_list", c.args), c.message) << c.name;
  // 160 characters after trimming are fine; "É" lower-cases to one character.
  json ok = server.ok("vexa_records_list", {{"workspaceId", seed.ws},
                                            {"entity", "notes"},
                                            {"query", "  " + std::string(159, 'a') + "\u00C9  "}});
  // No notes exist in this workspace, so an accepted query answers an empty page rather than an
  // error.
  EXPECT_EQ(ok.at("count"), 0);
}

// Which list answers: the gigs and tasks lists take their criteria member
// before the search text is checked, the money list only after it, and a
// criteria member of another entity is ignored.
TEST(RecordsList, HandsOffByEntityAndCriteriaMember) {
  TempDir dir;
  Seed seed(dir.path());
  // One record per entity, so every case answered by a list reports a count of 1.
  seed.add("gigs", "g1", "Show", json::object(), "2024-01-01 00:00:00");
  seed.add("tasks", "t1", "Pack", json::object(), "2024-01-01 00:00:00");
  seed.add("finances", "f1", "Fee", json::object(), "2024-01-01 00:00:00");
  seed.add("contacts", "c1", "Ann", json::object(), "2024-01-01 00:00:00");
  const std::string long_query(161, 'a');
  // Labels for which list answered; any other outcome is an expected error message.
  const char* kGeneric = "generic";
  const char* kContactSearch = "contact search";
  const struct {
    const char* name;
    json args;
    const char* outcome;  // a message, or which list answered
  } cases[] = {
      {"gigs criteria null is present", {{"entity", "gigs"}, {"gigs", nullptr}}, "Invalid Gigs criteria"},
      {"gigs list before the query check", {{"entity", "gigs"}, {"gigs", 1}, {"query", long_query}},
       "Invalid Gigs criteria"},
      {"tasks list before the query check", {{"entity", "tasks"}, {"tasks", nullptr}, {"query", long_query}},
       "Invalid Tasks view"},
      {"money list after the query check", {{"entity", "finances"}, {"finance", nullptr}, {"query", long_query}},
       "search query is too long"},
      {"money criteria null is present", {{"entity", "finances"}, {"finance", nullptr}},
       "Money needs a valid local date"},
      {"gigs without gigs member", {{"entity", "gigs"}, {"tasks", nullptr}, {"finance", nullptr}}, kGeneric},
      {"tasks without tasks member", {{"entity", "tasks"}, {"gigs", nullptr}}, kGeneric},
      {"finances without finance member", {{"entity", "finances"}, {"gigs", nullptr}}, kGeneric},
      {"contacts ignore other criteria", {{"entity", "contacts"}, {"gigs", nullptr}, {"finance", nullptr}},
       kGeneric},
      {"contacts with search text", {{"entity", "contacts"}, {"query", " ann "}, {"finance", nullptr}},
       kContactSearch},
      {"other entities ignore search text", {{"entity", "gigs"}, {"query", "zzz"}}, kGeneric},
  };
  // Calls the dispatcher directly rather than the server, adding the workspace id to each case's
  // arguments.
  for (const auto& c : cases) {
    json args = c.args;
    args["workspaceId"] = seed.ws;
    auto answer = testing::dispatch(dir.path(), "records.list", args);
    std::string outcome = c.outcome;
    // A failing case must fail with exactly this message. A null criteria member counts as
    // present, so it reaches that list's own validation.
    if (outcome != kGeneric && outcome != kContactSearch) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // One record is listed either way, and the summary shape checked next tells which list
    // produced it.
    EXPECT_EQ(answer->at("count"), 1) << c.name;
    // Only the generic summary carries moneyCents.
    EXPECT_EQ(answer->at("items").at(0).contains("moneyCents"), outcome == kGeneric) << c.name;
  }
}

TEST(RecordsList, OffsetCapNeverYieldsACursorPastIt) {
  TempDir dir;
  Seed seed(dir.path());
  // 100,060 contacts c-000000.. all titled "Pat", oldest first by id.
  seed.run("BEGIN");
  // All update times are equal, so id order decides and offset n answers c-n padded to six digits;
  // for example, offset 100000 gives c-100000.
  seed.run(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<100059) "
      "INSERT INTO record_index(workspace_id,entity,id) SELECT ?1,'contacts',printf('c-%06d',i) FROM k",
      seed.ws);
  seed.run(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<100059) "
      "INSERT INTO contacts(id,workspace_id,title,fields_json,source_json,updated_at) "
      "SELECT printf('c-%06d',i),?1,'Pat','{}','{}','2024-01-01 00:00:00' FROM k",
      seed.ws);
  seed.run("COMMIT");
  Server server(dir.path());
  // The empty query takes the generic list and "pat" takes the contact search, and both must
  // honour the same offset cap.
  for (const char* query : {"", "pat"}) {
    auto page = [&](json extra) {
      json args = {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", query}, {"limit", 20}};
      args.update(extra);
      return server.ok("vexa_records_list", args);
    };
    // 99980 + 20 = 100000, so a cursor may point exactly at the cap.
    json near = page({{"cursor", "99980"}});
    EXPECT_EQ(near.at("nextCursor"), "100000") << query;
    // At offset 100000 the page still fills and 40 rows lie beyond it, yet no cursor past the cap
    // is given.
    json at_cap = page({{"cursor", "100000"}});
    EXPECT_EQ(at_cap.at("count"), 100060) << query;
    EXPECT_EQ(at_cap.at("items")[0].at("id"), "c-100000") << query;
    EXPECT_TRUE(at_cap.at("nextCursor").is_null()) << query;
    // An offset of 250000 is lowered to the cap of 100000 instead of giving an empty page.
    json clamped = page({{"offset", 250000}});
    EXPECT_EQ(clamped.at("items")[0].at("id"), "c-100000") << query;
    EXPECT_TRUE(clamped.at("nextCursor").is_null()) << query;
  }
}

TEST(RecordsList, FinancesOrderValidDatesFirst) {
  TempDir dir;
  Seed seed(dir.path());
  // The valid dates are a plain date, a UTC timestamp and a space-separated time. The invalid ones
  // are February 30, year zero, hour 25 and no date at all.
  const struct {
    const char* id;
    std::optional<std::string> date;
  } rows[] = {
      {"f1", "2024-03-01"},        {"f2", "2024-02-30"},       {"f3", "0000-01-01"},
      {"f4", "2024-05-01T10:30:00Z"}, {"f5", "2024-05-01T25:00"}, {"f6", std::nullopt},
      {"f7", "2024-04-01 08:00"},
  };
  // Invalid dates carry the newest update times: they still sort last.
  int minute = 0;
  // Minutes count 0 to 6 across the seven rows, so the single-digit "00:0N:00" stays a valid time.
  for (const auto& r : rows)
    seed.add("finances", r.id, r.id, json::object(), "2024-06-01 00:0" + std::to_string(minute++) + ":00", r.date);
  Server server(dir.path());
  json page = server.ok("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "finances"}});
  // Valid dates come first, newest date first: f4 in May, f7 in April, f1 in March. The four
  // invalid or absent dates follow.
  EXPECT_EQ(ids(page), (Ids{"f4", "f7", "f1", "f2", "f3", "f5", "f6"}));
}

TEST(RecordsList, SummaryItems) {
  TempDir dir;
  Seed seed(dir.path());
  // 121 characters, the last being é; the summary keeps the first 120 and marks the title
  // truncated.
  std::string long_title = std::string(120, 'x') + "\u00E9";
  seed.add("gigs", "g1", long_title,
           {{"All Day", true}, {"Call Time", "2024-05-01T18:00"}, {"Set Time", "2024-05-01T21:00"}},
           "2024-01-02 00:00:00", "2024-05-01", "Booked", 50000);
  // Exactly 120 characters, so it is kept whole and not marked truncated. g1 has the newer update
  // time, so it is listed first.
  seed.add("gigs", "g2", std::string(120, 'y'), {{"All Day", false}}, "2024-01-01 00:00:00");
  seed.add("schedule", "s1", "Rehearsal", {{"All Day", true}, {"Call Time", "2024-05-01T18:00"}},
           "2024-01-01 00:00:00");
  seed.add("tasks", "t1", "Pack", {{"All Day", true}, {"Call Time", "x"}, {"Set Time", "y"}}, "2024-01-01 00:00:00");
  Server server(dir.path());
  auto list = [&](const char* entity) {
    return server.ok("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", entity}}).at("items");
  };
  json gigs = list("gigs");  // no gigs member: the generic list
  // date comes from occurred_at and moneyCents from money_cents, while allDay, callTime and
  // setTime come from the fields.
  EXPECT_TRUE(json_equal(gigs[0], json{{"id", "g1"},
                                       {"workspaceId", seed.ws},
                                       {"entity", "gigs"},
                                       {"title", std::string(120, 'x')},
                                       {"titleTruncated", true},
                                       {"status", "Booked"},
                                       {"date", "2024-05-01"},
                                       {"moneyCents", 50000},
                                       {"updatedAt", "2024-01-02 00:00:00"},
                                       {"allDay", true},
                                       {"callTime", "2024-05-01T18:00"},
                                       {"setTime", "2024-05-01T21:00"}}))
      << gigs[0].dump();
  EXPECT_EQ(gigs[1].at("title"), std::string(120, 'y'));
  EXPECT_EQ(gigs[1].at("titleTruncated"), false);
  EXPECT_EQ(gigs[1].at("allDay"), false);
  EXPECT_TRUE(gigs[1].at("callTime").is_null());

  // Schedule keeps allDay from its field, but its Call Time is not surfaced.
  json schedule = list("schedule")[0];
  EXPECT_EQ(schedule.at("allDay"), true);
  EXPECT_TRUE(schedule.at("callTime").is_null());  // only gigs carry times

  // The task's All Day field is true, yet allDay answers false and its time fields stay null.
  json task = list("tasks")[0];
  EXPECT_EQ(task.at("allDay"), false);
  EXPECT_TRUE(task.at("callTime").is_null());
  EXPECT_TRUE(task.at("setTime").is_null());
}

TEST(RecordsList, MistypedStoredValuesFailThePage) {
  TempDir dir;
  Seed seed(dir.path());
  // An Email that is a number instead of text, in a field that contact search reads.
  seed.add("contacts", "c1", "Ann", {{"Email", 5}}, "2024-01-01 00:00:00");
  // All Day given as text where the gigs summary expects a boolean.
  seed.add("gigs", "g1", "Show", {{"All Day", "yes"}}, "2024-01-01 00:00:00");
  Server server(dir.path());
  // No partial page: a number where text belongs fails the whole read.
  EXPECT_THAT(server.error("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "contacts"}, {"query", "ann"}}),
              ::testing::StartsWith("Invalid column type Integer"));
  // The generic gigs list reads All Day, so the text value fails the whole page.
  EXPECT_THAT(server.error("vexa_records_list", {{"workspaceId", seed.ws}, {"entity", "gigs"}}),
              ::testing::StartsWith("Invalid column type Text"));
}

}  // namespace
}  // namespace vexa
