// How the gigs, tasks and money lists read their rows: plain scans ordered
// in C++, a fields reader that builds no value, revisions hashed from row
// texts. Each must give what the ordered statements, parse_json and the
// whole-value digest give, on odd and broken rows alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "core/sha256.hpp"
#include "core/sqlite.hpp"
#include "store/domain.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"
#include "views/list_paging.hpp"
#include "views/task_list.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::TempDir;

// ------------------------------------------------------------ fields reader

// What parse_json and the member helpers make of a text, for comparison.
struct Reading {
  // Each field is filled the same way by both readers: valid says whether the text was accepted,
  // object whether its root is an object, and texts and flags hold one entry per kKeys key in that
  // order. The defaulted == compares all four, so a difference on any single key fails the
  // comparison.
  bool valid = false, object = false;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<bool>> flags;
  bool operator==(const Reading&) const = default;
};

// The scan is built from these keys in this order, so index i passed to text_at and bool_at refers
// to kKeys[i].
const std::vector<std::string> kKeys = {"Type", "All Day", "Due Date"};

// Reference reading: on a refused text it returns with valid false and both vectors empty.
// Otherwise text_member gives each key's text, and a flag is set only when the member exists and
// is a JSON boolean, so "All Day":"yes" yields no flag.
Reading expected_reading(const std::string& text) {
  Reading r;
  auto parsed = parse_json(text);
  r.valid = parsed.has_value();
  if (!parsed) return r;
  r.object = parsed->is_object();
  for (const auto& key : kKeys) {
    r.texts.push_back(text_member(*parsed, key));
    const json* v = member(*parsed, key);
    r.flags.push_back(v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt);
  }
  return r;
}

// Builds the same shape from FieldsScan. The one scan is reused for every text, so anything a read
// left behind from an earlier text would surface as a mismatch here.
Reading scanned_reading(list_paging::FieldsScan& scan, const std::string& text) {
  Reading r;
  // read's result stands for parse_json's acceptance, so the scan must refuse exactly the texts
  // parse_json refuses.
  r.valid = scan.read(text);
  if (!r.valid) return r;
  r.object = scan.is_object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // A null pointer means the key has no text value, matching text_member's empty optional.
    const std::string* t = scan.text_at(i);
    r.texts.push_back(t ? std::optional<std::string>(*t) : std::nullopt);
    r.flags.push_back(scan.bool_at(i));
  }
  return r;
}

// The hand-written texts plus 30000 random mutations must each read the same through both readers,
// including key duplicates, escapes, number edges and bad UTF-8.
TEST(FieldsScan, ReadsWhatParseJsonReads) {
  // An object holding 127 nested arrays sits one level below the 128-bracket text in the refused
  // group, so both readers must draw their nesting limit at the same depth.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  std::vector<std::string> texts = {
      R"({"Type":"Club","All Day":true,"Due Date":"2024-05-01"})",
      R"({"Type":"Club","Type":5})",
      R"({"Type":5,"Type":"Bar"})",
      R"({"All Day":true,"All Day":"yes"})",
      R"({"All Day":false,"All Day":true})",
      R"({"Type":"Caf\u00e9 \ud83d\ude00"})",
      R"({"Type":"Tab\there\n\"\\\/\b\f\r","x":[1,2,{"Type":"inner"}]})",
      " \t{ \"Type\" : \"Spaced\" ,\r\n \"All Day\" : false } \n",
      R"({"Ty\u0070e":"escaped key"})",
      R"({"Type\n":"other key","Type":"kept"})",
      R"({"n":1e5,"m":-0.5E-3,"Type":"exponent"})",
      R"({"big":123456789012345678901234567890,"Type":"big"})",
      R"({"Type":12345678901234567,"All Day":-0.25})",
      R"({"f":1.7976931348623157e308})",
      R"({"Type":{"a":1},"All Day":[true],"Due Date":null})",
      "{\"Type\":\"\xc3\xbc" "ber \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"s\":\"\x7f\"}",
      "{\"deep\":" + deep + "}",
      "{}", "[]", "[{\"Type\":\"x\"}]", "\"Type\"", "5", "null", "true",
      // refused
      "{bad", "[1,", "{\"a\":1}x", "{\"a\":1e400}", "{\"a\":-1e400}", R"({"a":"\ud800"})", R"({"a":"\udc00x"})",
      "{\"a\":01}", "{\"a\":.5}", "{\"a\":-}", "{\"a\":\"tab\there\"}", "\xEF\xBB\xBF{}",
      "{\"deep\":" + std::string(128, '[') + std::string(128, ']') + "}", "{'a':1}", "{\"a\":1,}", "{\"a\" 1}",
      "{\"a\":tru}", "", " ", R"({"a":"\x"})", R"({"a":"\u12G4"})", std::string("{\"a\":\"x\0y\"}", 11),
      "{\"Type\":\"\xff\"}", "{\"Type\":\"\xed\xa0\x80\"}", "{\"Type\":\"\xc0\xaf\"}", "{\"Type\":\"\xe2\x82\"}",
      "{\"a\":1}}", "{\"a\":[1}", "{\"a\":{\"b\":1]}", "{,}", "{\"a\":1 \"b\":2}",
  };
  // Mutations of the usual shapes reach the corners the list leaves out.
  const std::string seeds[] = {
      R"({"Type":"Club","Call Time":"18:00","All Day":true,"Due Date":"2024-05-01","n":[1,-2.5,null]})",
      R"({"Direction":"Income","Due Date":"2025-01-01","Date":"2025-01-01","x":{"y":"z\"w"}})",
  };
  // Mutation bytes: JSON punctuation, digits, the letters of the literals and of "Type", a control
  // byte, DEL, a two-byte UTF-8 sequence and a byte never valid in UTF-8, so the edits yield both
  // accepted and refused texts.
  const std::string alphabet = "{}[]:,\"\\ .-+0123456789eEtrufalsnTyp\x01\x7f\xc3\xa9\xff";
  // A fixed seed makes the mutated texts identical on every run, so a failure can be reproduced.
  std::mt19937 random(42);
  for (const auto& seed : seeds) {
    // 15000 mutations per seed, two seeds: 30000 generated texts in addition to the list above.
    for (int i = 0; i < 15000; ++i) {
      std::string t = seed;
      // Each mutation applies between one and three edits.
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
        // at may equal the size, so an insert can append; erase and replace skip that position
        // because no character is there.
        std::size_t at = random() % (t.size() + 1);
        char c = alphabet[random() % alphabet.size()];
        // Chooses insert, erase or replace with equal odds.
        switch (random() % 3) {
          case 0: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 1: if (at < t.size()) t.erase(at, 1); break;
          default: if (at < t.size()) t[at] = c;
        }
      }
      texts.push_back(t);
    }
  }
  // Counts texts parse_json accepts; the final check keeps the fuzzing from degenerating into
  // refusals only.
  std::size_t valid = 0;
  // Keys are passed in kKeys order, matching the indexes scanned_reading uses.
  list_paging::FieldsScan scan({kKeys[0], kKeys[1], kKeys[2]});
  for (const auto& text : texts) {
    Reading want = expected_reading(text);
    valid += want.valid;
    // Stops at the first mismatch and prints the offending text.
    ASSERT_EQ(scanned_reading(scan, text), want) << text;
  }
  EXPECT_GT(valid, 1000u);  // the mutations keep plenty of valid texts
}

// ---------------------------------------------------------------- day keys

TEST(MoneyList, DayKeysAreSqliteJuliandayToTheBit) {
  // SQLite's own julianday is the reference the list's day keys must equal.
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  // One statement serves every day; it is reset before each bind so the next step runs afresh.
  auto stmt = db->prepare("SELECT julianday(?1)");
  ASSERT_TRUE(stmt);
  // memcmp compares the two doubles bit for bit, which is stricter than ==: for example it tells
  // 0.0 from -0.0.
  auto check = [&](tz::Day d) {
    std::string text = tz::text(d);
    stmt->reset();
    stmt->bind(1, text);
    ASSERT_TRUE(*stmt->step());
    double want = stmt->real(0), got = finance_list::julian_day(d);
    ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << text;
  };
  // Whole years around every leap rule and both ends of the range, then a
  // stride through all of it.
  for (int year : {1, 2, 4, 99, 100, 101, 400, 1582, 1600, 1899, 1900, 1970, 2000, 2024, 2100, 2400, 9998, 9999})
    for (auto d = std::optional<tz::Day>(tz::Day{year, 1, 1}); d && d->year == year; d = tz::add_days(*d, 1))
      check(*d);
  // A 97-day stride from 0001-01-01 runs until add_days returns no day, so the walk ends at the
  // far end of its range rather than at a fixed count.
  for (auto d = std::optional<tz::Day>(tz::Day{1, 1, 1}); d; d = tz::add_days(*d, 97)) check(*d);
}

// -------------------------------------------------------------- the lists

class ListReading : public ::testing::Test {
 protected:
  // dir must be declared before ws, since ws's initializer reads dir.path(); members initialize in
  // declaration order.
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());

  // A row as SQL writes it: `id` and `fields` are SQL expressions, so a
  // test can store blobs and bytes a save never would.
  void row(const std::string& entity, const std::string& id, const std::string& title, const std::string& fields,
           std::optional<std::string> status = std::nullopt, std::optional<std::string> date = std::nullopt,
           const std::string& updated = "2024-01-01 00:00:00") {
    auto db = domain::open(dir.path());
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF"));
    // id and fields are spliced into the SQL unescaped, while title, status, date and updated_at
    // are bound as ?2 to ?5.
    auto stmt = db->prepare("INSERT INTO " + entity +
                            "(id,workspace_id,title,fields_json,source_json,status,occurred_at,updated_at) VALUES(" +
                            id + ",?1,?2," + fields + ",'{}',?3,?4,?5)");
    ASSERT_TRUE(stmt) << stmt.error();
    // Bound in placeholder order: workspace, title, status, occurred_at, updated_at; an empty
    // optional binds NULL.
    auto ok = stmt->bind_all(ws, title, status, date, updated).run();
    ASSERT_TRUE(ok) << ok.error();
  }
  // A row with plain text id and fields.
  void text_row(const std::string& entity, const std::string& id, const std::string& title, const std::string& fields,
                std::optional<std::string> status = std::nullopt, std::optional<std::string> date = std::nullopt) {
    // The id is wrapped in quotes without escaping, so it must not contain a single quote; fields
    // go through quote.
    row(entity, "'" + id + "'", title, quote(fields), status, date);
  }
  // Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  // Inserts by column position with no names, and the fourth value is always 'Link'.
  void link(const std::string& from_entity, const std::string& from_id, const std::string& to_entity,
            const std::string& to_id) {
    auto db = domain::open(dir.path());
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF"));
    auto stmt = db->prepare("INSERT INTO relations VALUES(?1,?2,?3,'Link',?4,?5)");
    ASSERT_TRUE(stmt->bind_all(ws, from_entity, from_id, to_entity, to_id).run());
  }

  // Sends the criteria under the entity's key ("finance" for finances) together with workspaceId;
  // any entity other than gigs or tasks goes to the money list.
  Result list(const std::string& entity, json criteria, json extra = json::object()) {
    json input = std::move(extra);
    input["workspaceId"] = ws;
    auto db = domain::open(dir.path());
    if (!db) return fail(db.error());
    input[entity == "finances" ? "finance" : entity] = std::move(criteria);
    if (entity == "gigs") return gig_list::list(*db, ws, input);
    if (entity == "tasks") return task_list::list(*db, ws, input);
    return finance_list::list(*db, ws, input);
  }

  // Every id of a list, page after page.
  std::vector<std::string> all_ids(const std::string& entity, const json& criteria) {
    std::vector<std::string> ids;
    json extra{{"limit", 50}};
    for (;;) {
      auto page = list(entity, criteria, extra);
      EXPECT_TRUE(page) << page.error();
      if (!page) return ids;
      for (const auto& item : page->at("items")) ids.push_back(item.at("id"));
      if (page->at("nextCursor").is_null()) return ids;
      extra["cursor"] = page->at("nextCursor");
    }
  }

  // The ids in the order of an SQL statement over this workspace.
  std::vector<std::string> sql_ids(const std::string& sql) {
    auto db = domain::open(dir.path());
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    stmt->bind(1, ws);
    std::vector<std::string> ids;
    EXPECT_TRUE(stmt->each([&] { ids.push_back(stmt->text(0)); }));
    return ids;
  }

  // The revision as the lists have always worked it out: the digest of the
  // whole array of row arrays, then (gigs) the linked names per gig.
  std::string revision(const std::string& entity) {
    auto db = domain::open(dir.path());
    bool gigs = entity == "gigs";
    auto stmt = db->prepare(gigs ? "SELECT id,title,status,occurred_at,fields_json,updated_at,money_cents FROM gigs "
                                   "WHERE workspace_id=?1 ORDER BY id"
                                 : "SELECT id,title,status,fields_json,updated_at FROM tasks WHERE workspace_id=?1 "
                                   "ORDER BY id");
    stmt->bind(1, ws);
    // Turns a NULL column into JSON null and anything else into its text.
    auto value = [&](int col) { return stmt->is_null(col) ? json(nullptr) : json(stmt->text(col)); };
    json rows = json::array();
    EXPECT_TRUE(stmt->each([&] {
      if (gigs)
        rows.push_back({stmt->text(0), stmt->text(1), value(2), value(3), stmt->text(4), stmt->text(5),
                        stmt->is_null(6) ? json(nullptr) : json(stmt->int64(6))});
      else
        rows.push_back({stmt->text(0), stmt->text(1), value(2), stmt->text(3), stmt->text(4)});
    }));
    std::string bytes = json_text(rows);
    if (gigs) {
      // Keyed by (table, id) so a contact and a location with the same id keep separate titles.
      std::map<std::pair<std::string, std::string>, std::string> titles;
      for (std::string table : {"contacts", "locations"}) {
        auto t = db->prepare("SELECT id,title FROM " + table + " WHERE workspace_id=?1");
        t->bind(1, ws);
        EXPECT_TRUE(t->each([&] { titles[{table, t->text(0)}] = t->text(1); }));
      }
      std::map<std::string, std::set<std::string>> names, locations;
      // Each CASE flips the relation around the gig: column 0 is the gig id, column 1 the other
      // table, column 2 the other id, whichever side the gig stands on.
      auto l = db->prepare(
          "SELECT CASE WHEN from_entity='gigs' THEN from_id ELSE to_id END, CASE WHEN from_entity='gigs' THEN "
          "to_entity ELSE from_entity END, CASE WHEN from_entity='gigs' THEN to_id ELSE from_id END FROM relations "
          "WHERE workspace_id=?1 AND ((from_entity='gigs' AND to_entity IN ('contacts','locations')) OR "
          "(to_entity='gigs' AND from_entity IN ('contacts','locations')))");
      l->bind(1, ws);
      EXPECT_TRUE(l->each([&] {
        // Links to ids with no contact or location row are dropped, as with g-b's link to
        // "missing".
        auto title = titles.find({l->text(1), l->text(2)});
        if (title == titles.end()) return;
        // names gathers both contacts and locations, locations only locations; std::set sorts and
        // removes duplicates, and std::map orders the gig ids.
        names[l->text(0)].insert(title->second);
        if (l->text(1) == "locations") locations[l->text(0)].insert(title->second);
      }));
      // The names object is appended first and the locations object second, both after the row
      // text, and the digest covers the whole string.
      for (const auto* m : {&names, &locations}) {
        json o = json::object();
        for (const auto& [id, set] : *m) o[id] = json(std::vector<std::string>(set.begin(), set.end()));
        bytes += json_text(o);
      }
    }
    return sha256_hex(bytes);
  }

  // Asks for a one-row page so that any list with two or more rows returns a cursor; the cursor is
  // JSON text whose revision member is returned.
  std::string cursor_revision(const std::string& entity, const json& criteria) {
    auto page = list(entity, criteria, {{"limit", 1}});
    EXPECT_TRUE(page) << page.error();
    // The placeholder can never equal a hex digest, so a missing cursor fails the comparison.
    if (!page || !page->at("nextCursor").is_string()) return "<no cursor>";
    return parse_json(page->at("nextCursor").get<std::string>())->at("revision");
  }
};

// Rows stored with quotes, backslashes, control bytes, non-UTF-8 titles, NULL status and date, and
// linked names from either relation direction must give the same revision as revision() computes.
TEST_F(ListReading, RevisionsAreTheDigestOfTheWholeRowsAndNames) {
  // Texts the writer escapes or replaces, in every column a revision covers.
  text_row("gigs", "g-b", "Gig \"quoted\" \\ \x01", R"({"Type":"Caf\u00e9","Date":"2024-05-01"})", "Hold",
           "2024-05-01");
  text_row("gigs", "g-a", "Caf\xc3\xa9 \xf0\x9f\x98\x80", "{\"Type\":\"x\"}", std::nullopt, std::nullopt);
  row("gigs", "'g-c'", "x", "'{}'", "Played", "2024-04-01");
  // Stores a title from raw bytes no save would write, plus a negative money_cents, on g-c.
  ASSERT_TRUE(domain::open(dir.path())->exec("UPDATE gigs SET title=CAST(X'47ff20e282' AS TEXT), money_cents=-5 "
                                             "WHERE id='g-c'"));
  text_row("contacts", "c-1", "", "{}");  // an empty name is still a name
  text_row("contacts", "c-2", "Ann \"A\"", "{}");
  text_row("locations", "l-1", "Caf\xc3\xa9 Bleu", "{}");
  link("gigs", "g-a", "contacts", "c-1");
  link("contacts", "c-2", "gigs", "g-a");
  link("gigs", "g-a", "locations", "l-1");
  link("locations", "l-1", "gigs", "g-b");
  // A link to a contact that does not exist, which the revision's name lookup must skip.
  link("gigs", "g-b", "contacts", "missing");
  // A status with surrounding spaces is stored as given.
  text_row("tasks", "t-2", "T\xe2\x82", "{\"Due Date\":\"2024-05-01\"}", " Done ");
  text_row("tasks", "t-1", "Task \t one", "{\"Priority\":\"\\u0048igh\"}");
  text_row("tasks", "t-3", "Three", "{}", "Open");

  json gigs{{"today", "2024-05-01"}, {"view", "all"}};
  EXPECT_EQ(cursor_revision("gigs", gigs), revision("gigs"));
  json tasks{{"today", "2024-05-01"}, {"view", "all"}};
  EXPECT_EQ(cursor_revision("tasks", tasks), revision("tasks"));

  auto page = list("gigs", gigs);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->at("items").size(), 3u);
  const json& a = page->at("items")[2];  // undated last
  EXPECT_EQ(a.at("id"), "g-a");
  // Only the location title appears here, though g-a also has two linked contacts.
  EXPECT_EQ(a.at("locationNames"), json({"Caf\xc3\xa9 Bleu"}));
  // g-b is linked to the same location but to no contact named Ann, so a count of 1 means g-b does
  // not match.
  auto found = list("gigs", {{"today", "2024-05-01"}, {"view", "all"}, {"query", "ann bleu"}});
  EXPECT_EQ(found->at("count"), 1);
}

TEST_F(ListReading, IdsThatAreNotTextKeepTheStatementOrder) {
  // A blob id compares after every text id and may share a text id's bytes:
  // the lists read such a workspace with their ordered statements.
  text_row("gigs", "g-2", "Two", "{}", std::nullopt, "2024-05-02");
  text_row("gigs", "g-1", "One", "{}", std::nullopt, "2024-05-02");
  // A contact with a blob id sharing the linked one's bytes names the gig
  // as the statement's order has it.
  text_row("contacts", "c-1", "Text contact", "{}");
  row("contacts", "CAST('c-1' AS BLOB)", "Blob contact", "'{}'");
  link("gigs", "g-2", "contacts", "c-1");
  json gigs{{"today", "2024-05-01"}, {"view", "all"}};
  EXPECT_EQ(cursor_revision("gigs", gigs), revision("gigs"));
  EXPECT_EQ(list("gigs", {{"today", "2024-05-01"}, {"view", "all"}, {"query", "blob contact"}})->at("count"), 1);

  row("gigs", "CAST('g-1' AS BLOB)", "Blob one", "'{}'", std::nullopt, "2024-05-02");
  // An id made of one zero byte.
  row("gigs", "X'00'", "Blob zero", "'{}'", std::nullopt, "2024-05-02");
  // Same day: by id bytes, and the two g-1 as ORDER BY id has them (text first).
  auto ids = all_ids("gigs", gigs);
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(1, '\0'), "g-1", "g-1", "g-2"}));
  // Item 1 is the text g-1 titled "One", not "Blob one", so the text row comes first.
  EXPECT_EQ(list("gigs", gigs)->at("items")[1].at("title"), "One");
  EXPECT_EQ(cursor_revision("gigs", gigs), revision("gigs"));

  text_row("tasks", "t-2", "Two", "{}");
  row("tasks", "X'00'", "Blob zero", "'{}'");
  text_row("tasks", "t-1", "One", "{}");
  json tasks{{"today", "2024-05-01"}, {"view", "all"}};
  EXPECT_EQ(all_ids("tasks", tasks), (std::vector<std::string>{std::string(1, '\0'), "t-1", "t-2"}));
  EXPECT_EQ(cursor_revision("tasks", tasks), revision("tasks"));
}

// With a limit of 1 only one good row is on the page, yet a broken row further down the list must
// still fail the whole call.
TEST_F(ListReading, BrokenRowsOffThePageStillFailTheCall) {
  // One good row per page, and a broken one past it of each kind.
  text_row("gigs", "a", "Good", "{}", std::nullopt, "2024-05-01");
  text_row("gigs", "b", "Good", "{}", std::nullopt, "2024-05-02");
  text_row("tasks", "a", "Good", "{}");
  text_row("tasks", "b", "Good", "{}");
  // Five kinds: bad syntax, an array root, a text root, a number out of range and a byte never
  // valid in UTF-8.
  for (const char* fields : {"{bad", "[1]", "\"text\"", "{\"a\":1e400}", "{\"Type\":\"\xff\"}"}) {
    SCOPED_TRACE(fields);
    // The gig is dated 2030 and the task is Done, so each sits apart from the good rows that fill
    // the page.
    text_row("gigs", "z", "Broken", fields, std::nullopt, "2030-01-01");
    text_row("tasks", "z", "Broken", fields, "Done");
    EXPECT_EQ(list("gigs", {{"today", "2024-05-01"}}, {{"limit", 1}}).error(), "Gigs fields could not be read");
    EXPECT_EQ(list("tasks", {{"today", "2024-05-01"}, {"view", "all"}}, {{"limit", 1}}).error(),
              "Task details could not be read");
    // The same id z is reused, so it is deleted before the next kind is stored.
    ASSERT_TRUE(domain::open(dir.path())->exec("DELETE FROM gigs WHERE id='z'; DELETE FROM tasks WHERE id='z'"));
  }
}

// Reference money order: occurred_at gets julianday only if its first ten characters form a date
// whose year is not 0000 and that date() gives back unchanged, and it is either exactly ten
// characters long or followed by T or a space and an hh:mm with hour 00 to 23 and minute 00 to 59.
// Any other value gets NULL and sorts last; equal keys go by id ascending.
constexpr const char* kMoneyOrder =
    "SELECT id FROM finances WHERE workspace_id=?1 ORDER BY CASE WHEN substr(occurred_at,1,10) GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND substr(occurred_at,1,4) != '0000' AND "
    "date(julianday(substr(occurred_at,1,10))) = substr(occurred_at,1,10) AND (length(occurred_at)=10 OR "
    "(substr(occurred_at,11,1) IN ('T',' ') AND substr(occurred_at,12,5) GLOB '[0-9][0-9]:[0-9][0-9]' AND "
    "substr(occurred_at,12,2) BETWEEN '00' AND '23' AND substr(occurred_at,15,2) BETWEEN '00' AND '59')) THEN "
    "julianday(occurred_at) ELSE NULL END DESC NULLS LAST,id ASC";

TEST_F(ListReading, MoneyOrderIsTheStatementOrderWithTiesAndOddDates) {
  // Equal keys in different forms (ties go by id), dates SQLite reads and
  // the lists' own day reader does not, and values no date at all.
  const char* dates[] = {"2024-01-01",       "2024-01-01T00:00", "2024-01-01 00:00:00", "2024-01-01T00:00:00.000Z",
                         "2024-01-01T02:00+02:00", "2023-12-31T22:00Z", "2024-02-29", "2024-02-30", "2024-1-01",
                         "2024/01/01",       "2024-01-0\xc3\xa9", "TBD", "", "0000-01-01", "0001-01-01",
                         "9999-12-31",       "2024-01-01T25:00", "2024-01-01Tjunk", "1900-02-29", "2100-02-28"};
  // n rises with every row, so the ids for one date are m-b-n then m-a-(n+1), and the m-a row
  // sorts first on a tie although it was inserted second.
  int n = 0;
  for (const char* date : dates)
    for (const char* id : {"m-b", "m-a"})
      text_row("finances", std::string(id) + "-" + std::to_string(n++), "Fee", "{\"Direction\":\"Income\"}",
               "Expected", date);
  text_row("finances", "m-null", "Fee", "{}", "Paid", std::nullopt);
  // occurred_at is then set to a blob, a value the list must place exactly where the statement
  // places it.
  row("finances", "'m-blob-date'", "Fee", "'{}'", "Paid", std::nullopt);
  ASSERT_TRUE(domain::open(dir.path())->exec("UPDATE finances SET occurred_at=X'323032342d30312d3031' WHERE "
                                             "id='m-blob-date'"));
  json overall{{"today", "2025-01-01"}};
  EXPECT_EQ(all_ids("finances", overall), sql_ids(kMoneyOrder));

  // A blob id: the ordered statement reads the workspace.
  row("finances", "CAST('m-a-1' AS BLOB)", "Fee", "'{}'", "Paid", "2024-01-01");
  auto ids = all_ids("finances", overall);
  EXPECT_EQ(ids, sql_ids(kMoneyOrder));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "m-a-1"), 2);
}

TEST_F(ListReading, MoneyFailsWithTheFirstBrokenRowInListOrder) {
  // Two broken rows of different kinds; the reader's message of whichever
  // the list reaches first is the answer, wherever the page is.
  text_row("finances", "good", "Fee", "{}", "Expected", "2030-01-01");
  const std::string bad_syntax = "{bad", bad_number = "{\"a\":1e400}";
  // The expected messages come from parse_json itself, and they must differ, or the cases could
  // not show which row was read first.
  const std::string syntax_message = parse_json(bad_syntax).error(), number_message = parse_json(bad_number).error();
  ASSERT_NE(syntax_message, number_message);
  // Each case places the two broken rows so that one of them comes first in list order; its
  // message is the expected answer. For example, "same key" gives both rows the same julianday,
  // and x (the number row) wins on id.
  struct Case {
    const char* name;
    const char *syntax_date, *number_date;
    const char *syntax_id, *number_id;
    const std::string& message;
  } cases[] = {
      {"later date first", "2024-06-01", "2024-05-01", "x", "y", syntax_message},
      {"earlier date later", "2024-05-01", "2024-06-01", "x", "y", number_message},
      {"same key: smaller id first", "2024-05-01", "2024-05-01T00:00", "y", "x", number_message},
      {"undated last", "", "2024-05-01", "x", "y", number_message},
  };
  for (const auto& c : cases) {
    text_row("finances", c.syntax_id, "Broken", bad_syntax, "Paid", c.syntax_date);
    text_row("finances", c.number_id, "Broken", bad_number, "Paid", c.number_date);
    auto out = list("finances", {{"today", "2025-01-01"}}, {{"limit", 1}});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.message) << c.name;
    // Only the broken rows are removed; "good" stays, dated 2030 so it sorts first and fills the
    // one-row page.
    ASSERT_TRUE(domain::open(dir.path())->exec("DELETE FROM finances WHERE id IN ('x','y')"));
  }
  // With only the good row left, the call succeeds.
  EXPECT_TRUE(list("finances", {{"today", "2025-01-01"}}));
}

// ArrayText must write exactly what json_text writes for the same array; text_or_null with an
// empty optional and integer with nullopt both write null.
TEST(ListPaging, ArrayTextIsTheCompactWriterText) {
  list_paging::ArrayText text;
  EXPECT_EQ(text.close(), json_text(json::array()));
  std::optional<std::string_view> none;
  EXPECT_EQ(
      text.text("a\"b\\c\n\x01").text_or_null(none).integer(-7).integer(std::nullopt).text("\xff\xc3\xa9").close(),
      json_text(json::array({"a\"b\\c\n\x01", nullptr, -7, nullptr, "\xff\xc3\xa9"})));
  EXPECT_EQ(text.text("").close(), "[\"\"]");  // a closed array starts the next afresh
}

// sorted returns row pointers in comparator order, or fails when two rows compare equivalent;
// sorted_by_id fails on a repeated id.
TEST(ListPaging, SortedRefusesRowsAlikeUnderTheOrder) {
  struct Row {
    std::string id;
    int key;
  };
  auto by_key = [](const Row& a, const Row& b) { return a.key != b.key ? a.key < b.key : a.id < b.id; };
  std::deque<Row> rows = {{"b", 1}, {"a", 2}, {"c", 1}};
  auto order = list_paging::sorted(rows, by_key);
  ASSERT_TRUE(order);
  std::vector<std::string> ids;
  for (const Row* r : *order) ids.push_back(r->id);
  // b and c share key 1 and are split by id; a, with key 2, comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  // A second {"c",1} is equivalent to the first under by_key, so sorting is refused.
  rows.push_back({"c", 1});
  EXPECT_FALSE(list_paging::sorted(rows, by_key));
  EXPECT_FALSE(list_paging::sorted_by_id(std::deque<Row>{{"a", 1}, {"a", 2}}));
  // Rows given out of byte order are accepted as long as their ids differ.
  EXPECT_TRUE(list_paging::sorted_by_id(std::deque<Row>{{"a", 1}, {"\xc3\xa9", 1}, {"b", 1}}));
}

}  // namespace
}  // namespace vexa
