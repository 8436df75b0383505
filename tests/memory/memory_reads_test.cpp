// Reading memory: pages of active entries, search over the statement text,
// the bounds of limit and offset, and what forgotten entries leave out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace vexa {
namespace {

using testing::memory_entry;
using testing::MemoryTest;

// Collects the id of each item on a page, keeping the page's order, so that ordering checks
// compare plain vectors. A page without "items", or an item without "id", throws and fails the
// test.
std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items")) out.push_back(item.at("id"));
  return out;
}

// Both read operations give the same empty page on a workspace with no entries: no items, a null
// nextOffset and the policy text. The query is sent to the list as well, and it must not change
// that answer.
TEST_F(MemoryTest, EmptyWorkspaceAnswersEmptyPages) {
  for (const char* operation : {"memory.list", "memory.search"}) {
    json page = ok(operation, {{"query", "x"}});
    EXPECT_EQ(page, (json{{"items", json::array()}, {"nextOffset", nullptr}, {"policy", memory::kPolicy}}))
        << operation;
  }
}

TEST_F(MemoryTest, ListPagesNewestFirstWithNextOffset) {
  // e1 is the newest; e6 and e7 share a time, so their ids order them.
  const char* times[] = {"2026-01-07", "2026-01-06", "2026-01-05", "2026-01-04", "2026-01-03", "2026-01-01",
                         "2026-01-01"};
  // Seven active entries, e1 to e7, with falling times, so newest-first order is e1 through e7,
  // with e6 ahead of e7 on their shared time.
  for (int i = 0; i < 7; ++i)
    put_entry("e" + std::to_string(i + 1), 1, memory_entry("fact " + std::to_string(i + 1)), "active",
              std::string(times[i]) + "T00:00:00.000Z");
  // These two rows are newer than every active entry and would lead the list if status were not
  // filtered. No case expects either of them.
  put_entry("e0", 2, json::object(), "forgotten", "2026-02-01T00:00:00.000Z");
  put_entry("e8", 2, json::object(), "superseded", "2026-02-01T00:00:00.000Z");
  // Each case holds the list input, the ids expected in order, and nextOffset, which is where the
  // next page starts, or null when no active entry lies past this page. For example, limit 3 with
  // offset 3 returns e4, e5 and e6, and nextOffset 6 because e7 remains. Offset 6 returns only e7,
  // so nextOffset is null.
  struct Case {
    json input;
    std::vector<std::string> items;
    json next;
  } cases[] = {
      {{{"limit", 3}}, {"e1", "e2", "e3"}, 3},
      {{{"limit", 3}, {"offset", 3}}, {"e4", "e5", "e6"}, 6},
      {{{"limit", 3}, {"offset", 6}}, {"e7"}, nullptr},
      {{{"limit", 3}, {"offset", 7}}, {}, nullptr},
      {{{"limit", 7}}, {"e1", "e2", "e3", "e4", "e5", "e6", "e7"}, nullptr},
      {{{"limit", 6}, {"offset", 0}}, {"e1", "e2", "e3", "e4", "e5", "e6"}, 6},
      {json::object(), {"e1", "e2", "e3", "e4", "e5", "e6", "e7"}, nullptr},
      {{{"offset", 10000}}, {}, nullptr},
      {{{"limit", 2}, {"offset", 5}, {"query", "ignored"}}, {"e6", "e7"}, nullptr},
  };
  // With no limit, all seven entries come back. Offset 10000 gives an empty page, not an error;
  // LimitAndOffsetBounds shows that 10001 is refused. A query sent to the list changes nothing.
  for (const auto& c : cases) {
    json page = ok("memory.list", c.input);
    EXPECT_EQ(ids(page), c.items) << json_text(c.input);
    EXPECT_EQ(page.at("nextOffset"), c.next) << json_text(c.input);
  }
  // Each item carries its status and a citation made from the workspace, the id and the current
  // revision.
  json first = ok("memory.list", {{"limit", 1}}).at("items").at(0);
  EXPECT_EQ(first.at("citation"), "vexa-memory://" + ws + "/e1?revision=1");
  EXPECT_EQ(first.at("status"), "active");
}

// Search compares the query only with the entry text, ignoring case. A forgotten entry whose text
// matches is still left out.
TEST_F(MemoryTest, SearchLooksOnlyAtTheTextIgnoringCase) {
  json entry = memory_entry("Always orders a flat white COFFEE after soundcheck", "decision");
  put_entry("coffee", 1, entry, "active", "2026-01-02T00:00:00.000Z");
  put_entry("summer", 1, memory_entry("Books no gigs in \xC3\x89T\xC3\x89 (summer)"), "active",
            "2026-01-01T00:00:00.000Z");
  put_entry("old", 1, memory_entry("coffee from before"), "forgotten");
  struct Case {
    const char* query;
    std::vector<std::string> items;
  } cases[] = {
      {"  Coffee ", {"coffee"}},
      {"flat white coffee", {"coffee"}},
      {"\xC3\xA9t\xC3\xA9", {"summer"}},
      {"decision", {}},       // only in kind
      {"confirmed", {}},      // only in state
      {"workspace", {}},      // only in scope
      {"chat 2026", {}},      // only in the source
      {"soundcheck!", {}},
  };
  // Each query runs on its own. "  Coffee " shows that blanks around the query are trimmed and
  // case is ignored. "flat white coffee" matches as one run of text. "soundcheck!" finds nothing
  // because its trailing mark is not in the text. The commented cases show that kind, state, scope
  // and source are never searched.
  for (const auto& c : cases) EXPECT_EQ(ids(ok("memory.search", {{"query", c.query}})), c.items) << c.query;
}

// Rows go straight into the table, skipping validation, to show that search reads only a top-level
// string member named "text". Documents with a numeric, missing or nested "text", or an array
// document, never match, even when another member holds the word.
TEST_F(MemoryTest, SearchReadsOnlyTheTextMemberOfEachStoredDocument) {
  struct Row {
    const char* id;
    std::string document;
  } rows[] = {
      {"plain", R"({"kind":"preference","text":"Caf\u00e9? No: black coffee, NOIR","state":"confirmed"})"},
      {"raw", "{\"text\":\"Caf\xC3\xA9 noir\"}"},
      {"spaced", " { \"text\" : \"noir\" , \"n\" : [1, 2.5e3, {\"text\": 1}] } "},
      {"number", R"({"text":5,"note":"noir"})"},
      {"missing", R"({"kind":"noir"})"},
      {"nested", R"({"source":{"text":"noir"}})"},
      {"array", R"(["noir"])"},
  };
  {
    // The connection lives only inside this block, so its lifetime ends before the searches run.
    Db c = db();
    for (const auto& row : rows) {
      auto stmt = c.prepare(
          "INSERT INTO workspace_memory(workspace_id,id,revision,entry_json,status,created_at,updated_at) "
          "VALUES(?1,?2,1,?3,'active','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')");
      ASSERT_TRUE(stmt.has_value());
      stmt->bind_all(ws, row.id, row.document);
      ASSERT_TRUE(stmt->run().has_value()) << row.id;
    }
  }
  // "spaced" matches even though its nested array holds another "text" member. So whitespace
  // between tokens does not matter, and only the top-level member counts. The second query finds
  // both the escaped form in "plain" and the raw bytes in "raw".
  EXPECT_EQ(ids(ok("memory.search", {{"query", "Noir"}})), (std::vector<std::string>{"plain", "raw", "spaced"}));
  EXPECT_EQ(ids(ok("memory.search", {{"query", "caf\xC3\xA9"}})), (std::vector<std::string>{"plain", "raw"}));
  // A document that is not JSON ends the search with the parser's text.
  const std::string cut = R"({"text":"noir")";
  put_entry("zz", 1, memory_entry("x"));
  {
    Db c = db();
    auto stmt = c.prepare("UPDATE workspace_memory SET entry_json=?2 WHERE workspace_id=?1 AND id='zz'");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind_all(ws, cut);
    ASSERT_TRUE(stmt->run().has_value());
  }
  EXPECT_EQ(error("memory.search", {{"query", "noir"}}), parse_json(cut).error());
}

// Eight matching entries and one newer non-matching one. Search returns five by default, newest
// first (s7 to s3), with nextOffset 5. Offset 5 with limit 2 gives s2 and s1, with nextOffset 7.
// Offset 7 gives s0 and null, since no match remains.
TEST_F(MemoryTest, SearchPagesFiveAtMost) {
  for (int i = 0; i < 8; ++i)
    put_entry("s" + std::to_string(i), 1, memory_entry("setlist note " + std::to_string(i)), "active",
              "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z");
  put_entry("x", 1, memory_entry("unrelated"), "active", "2026-03-01T00:00:00.000Z");
  json page = ok("memory.search", {{"query", "setlist"}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s7", "s6", "s5", "s4", "s3"}));
  EXPECT_EQ(page.at("nextOffset"), 5);
  page = ok("memory.search", {{"query", "setlist"}, {"offset", 5}, {"limit", 2}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(page.at("nextOffset"), 7);
  page = ok("memory.search", {{"query", "setlist"}, {"offset", 7}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s0"}));
  EXPECT_EQ(page.at("nextOffset"), nullptr);
}

// Search takes limits of 1 to 5 and the list takes up to 50. Limits of 0, 6, 51 and the largest
// unsigned value are refused. The values -1, "3", 2.0 and null act as if absent: search returns
// its default five of the six matches. An offset above 10000 is refused, while -4 and 2.5 fall
// back. A blank query or one of 201 characters is refused before the limit is checked. With a bad
// limit and a bad offset together, the limit message wins.
TEST_F(MemoryTest, LimitAndOffsetBounds) {
  for (int i = 0; i < 6; ++i) put_entry("b" + std::to_string(i), 1, memory_entry("band fact"));
  struct Case {
    const char* operation;
    json input;
    std::string message;  // empty: answers with this many items
    size_t items;
  } cases[] = {
      {"memory.search", {{"limit", 6}}, "Invalid memory limit", 0},
      {"memory.search", {{"limit", 0}}, "Invalid memory limit", 0},
      {"memory.search", {{"limit", -1}}, "", 5},
      {"memory.search", {{"limit", "3"}}, "", 5},
      {"memory.search", {{"limit", 2.0}}, "", 5},
      {"memory.search", {{"limit", nullptr}}, "", 5},
      {"memory.search", {{"limit", 18446744073709551615u}}, "Invalid memory limit", 0},
      {"memory.list", {{"limit", 51}}, "Invalid memory limit", 0},
      {"memory.list", {{"limit", 50}}, "", 6},
      {"memory.list", {{"offset", 10001}}, "Invalid memory offset", 0},
      {"memory.list", {{"offset", -4}}, "", 6},
      {"memory.list", {{"offset", 2.5}}, "", 6},
      {"memory.search", {{"query", " "}, {"limit", 6}}, "query is required (maximum 200 characters)", 0},
      {"memory.search", {{"query", std::string(201, 'q')}}, "query is required (maximum 200 characters)", 0},
      {"memory.search", {{"limit", 6}, {"offset", 10001}}, "Invalid memory limit", 0},
  };
  for (const auto& c : cases) {
    json input = c.input;
    // Search needs a query, so any case without one gets "band", which all six entries match. The
    // list ignores it.
    if (!input.contains("query")) input["query"] = "band";
    auto answer = call(c.operation, input);
    if (c.message.empty()) {
      ASSERT_TRUE(answer.has_value()) << c.operation << " " << json_text(c.input) << ": " << answer.error();
      EXPECT_EQ(answer->at("items").size(), c.items) << c.operation << " " << json_text(c.input);
    } else {
      ASSERT_FALSE(answer.has_value()) << c.operation << " " << json_text(c.input);
      EXPECT_EQ(answer.error(), c.message) << c.operation << " " << json_text(c.input);
    }
  }
}

// One entry is forgotten and another superseded through approved reviews. List and search then
// show only the replacement, which is newest, and the kept entry. memory.get on either removed id
// reports an exclusion, which differs from the message for an unknown id. An id of 101 characters
// is refused by its length.
TEST_F(MemoryTest, ForgottenAndSupersededEntriesAreNeverRead) {
  std::string kept = approved_entry("Keeps a spare capo");
  std::string forgotten = approved_entry("Keeps a spare string set");
  std::string replaced = approved_entry("Keeps a spare cable");
  stage("forget", {{"action", "forget"}, {"id", forgotten}, {"expectedRevision", 1}});
  decide("forget", "approve");
  stage("swap", {{"action", "supersede"}, {"id", replaced}, {"expectedRevision", 1},
                 {"entry", memory_entry("Keeps two spare cables")}});
  std::string replacement = decide("swap", "approve").at("memoryId");
  EXPECT_EQ(ids(ok("memory.list", json::object())), (std::vector<std::string>{replacement, kept}));
  EXPECT_EQ(ids(ok("memory.search", {{"query", "spare"}})), (std::vector<std::string>{replacement, kept}));
  for (const auto& id : {forgotten, replaced})
    EXPECT_EQ(error("memory.get", {{"id", id}}), "Memory is forgotten or superseded; excluded from retrieval");
  EXPECT_EQ(error("memory.get", {{"id", "nope"}}), "Memory not found in this workspace");
  EXPECT_EQ(error("memory.get", {{"id", std::string(101, 'i')}}), "id is required (maximum 100 characters)");
}

// A second connection takes the write lock with BEGIN IMMEDIATE and leaves a forget uncommitted.
// The list still answers with the three committed entries. After COMMIT, the forgotten row drops
// out.
TEST_F(MemoryTest, AListReadsOneSnapshotWhileAnotherConnectionWrites) {
  for (int i = 0; i < 3; ++i) put_entry("w" + std::to_string(i), 1, memory_entry("fact"));
  // Another process holds the write lock with a forget in flight: the list
  // still answers the committed state.
  Db other = db();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(other.exec("UPDATE workspace_memory SET status='forgotten',entry_json='{}' WHERE id='w1'").has_value());
  EXPECT_EQ(ok("memory.list", json::object()).at("items").size(), 3u);
  ASSERT_TRUE(other.exec("COMMIT").has_value());
  EXPECT_EQ(ok("memory.list", json::object()).at("items").size(), 2u);
}

}  // namespace
}  // namespace vexa
