// vexa_records_relations on the real server: keyset pages, cursor scope and
// limit bounds.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Members are built in declaration order, so dir exists before the workspace is made in it and
// before the database is opened there.
struct Store {
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Db db = std::move(*domain::open(dir.path()));

  // Binds each string to ?1, ?2 and onward in order, then runs the statement; every argument binds
  // as text.
  void exec(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    for (std::size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  void record(const std::string& entity, const std::string& id, const std::string& title) {
    testing::insert_record(db, ws, entity, id, title);
  }
  void relate(const std::string& from_entity, const std::string& from_id, const std::string& role,
              const std::string& to_entity, const std::string& to_id) {
    testing::insert_relation(db, ws, from_entity, from_id, role, to_entity, to_id);
  }
  // The minimum arguments for a relations listing; tests add limit and cursor to the copy.
  json args(const std::string& entity, const std::string& id) const {
    return json{{"workspaceId", ws}, {"entity", entity}, {"id", id}};
  }
};

// Zero-pads to three digits, so ("c", 7) gives "c-007" and text order matches number order from 0
// to 999, which the order check below relies on.
std::string numbered(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s-%03d", prefix, i);
  return text;
}

TEST(RelatedRecords, PagesByCursor) {
  Store s;
  // All the inserts run as one transaction, committed before the server starts.
  s.exec("BEGIN");
  s.record("gigs", "hub", "Hub gig");
  s.record("gigs", "pair", "Pair gig");
  s.record("gigs", "bare", "No links");
  s.record("gigs", "hundred", "Hundred");
  // The hub is the "from" end of its contacts and the "to" end of its tasks,
  // so one ordered listing mixes both directions.
  for (int i = 0; i < 250; ++i) {
    std::string contact = numbered("c", i), task = numbered("t", i);
    s.record("contacts", contact, "Contact " + contact);
    s.record("tasks", task, "Task " + task);
    // Even i links the hub to a contact and odd i links a task to the hub: 125 each, 250 relations
    // in all.
    if (i % 2 == 0) s.relate("gigs", "hub", "Contacts", "contacts", contact);
    else s.relate("tasks", task, "Gigs", "gigs", "hub");
    // Contacts 0 to 99 also link to hundred, which makes exactly one default page.
    if (i < 100) s.relate("gigs", "hundred", "Contacts", "contacts", contact);
  }
  // pair has two relations, enough for two pages at limit 1.
  s.relate("gigs", "pair", "Contacts", "contacts", "c-000");
  s.relate("gigs", "pair", "Contacts", "contacts", "c-001");
  s.exec("COMMIT");
  Server srv(s.dir.path());

  // Walks every page and answers the page sizes; all pages carry the total.
  auto walk = [&](const std::string& id, std::optional<int> limit, std::vector<json>* items = nullptr) {
    std::vector<std::size_t> sizes;
    json args = s.args("gigs", id);
    if (limit) args["limit"] = *limit;
    json cursor = nullptr;
    do {
      args["cursor"] = cursor;
      json page = srv.ok("vexa_records_relations", args);
      sizes.push_back(page["items"].size());
      // Without a limit argument, every page reports the default of 100.
      EXPECT_EQ(page["limit"], limit.value_or(100)) << id;
      for (auto& item : page["items"])
        if (items) items->push_back(item);
      cursor = page["nextCursor"];
    } while (!cursor.is_null() && sizes.size() < 10);
    return sizes;
  };

  std::vector<json> items;
  // 250 relations at 100 per page give pages of 100, 100, then 50.
  EXPECT_EQ(walk("hub", std::nullopt, &items), (std::vector<std::size_t>{100, 100, 50}));
  std::set<std::string> keys;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& it = items[i];
    keys.insert(json_text(it));
    if (i > 0) {
      const json& prev = items[i - 1];
      // Compares relations by their five-part key. Keys that rise strictly across page boundaries
      // show that pages neither repeat nor reorder items. "gigs" sorts before "tasks", so the
      // hub-first links come before the task-first ones.
      auto key = [](const json& r) {
        return std::vector<std::string>{r["fromEntity"], r["fromId"], r["role"], r["toEntity"], r["toId"]};
      };
      EXPECT_LT(key(prev), key(it)) << "item " << i;
    }
  }
  EXPECT_EQ(keys.size(), 250u) << "no relation repeated";
  // A relation where the hub is the "to" end shows the hub's own title there.
  EXPECT_EQ(items.back(), (json{{"fromEntity", "tasks"},
                                {"fromId", "t-249"},
                                {"fromTitle", "Task t-249"},
                                {"fromTitleTruncated", false},
                                {"role", "Gigs"},
                                {"toEntity", "gigs"},
                                {"toId", "hub"},
                                {"toTitle", "Hub gig"},
                                {"toTitleTruncated", false}}));

  EXPECT_EQ(walk("hundred", std::nullopt), (std::vector<std::size_t>{100}));
  EXPECT_EQ(walk("pair", 1), (std::vector<std::size_t>{1, 1}));
  // A record with no relations still answers count 0, an empty items array, the default limit and
  // no cursor.
  json empty = srv.ok("vexa_records_relations", s.args("gigs", "bare"));
  EXPECT_EQ(empty, (json{{"count", 0}, {"items", json::array()}, {"limit", 100}, {"nextCursor", nullptr}}));

  json first = srv.ok("vexa_records_relations", s.args("gigs", "hub"));
  EXPECT_EQ(first["count"], 250);
  // A cursor from the hub's listing is refused for pair, because a cursor is bound to the record
  // it was made for.
  json other = s.args("gigs", "pair");
  other["cursor"] = first["nextCursor"];
  EXPECT_EQ(srv.error("vexa_records_relations", other), "relation cursor scope mismatch");
}

TEST(RelatedRecords, RefusedArguments) {
  Store s;
  s.record("gigs", "g1", "Gig");
  // A row in the entity table that the record index never got.
  s.exec("PRAGMA foreign_keys=OFF");
  s.exec("INSERT INTO gigs(id,workspace_id,title,fields_json,source_json) VALUES('g2',?1,'Stray','{}','{}')",
         {s.ws});
  // A second workspace, whose record g3 must not be reachable through this workspace.
  s.exec("INSERT INTO workspaces(id,name) VALUES('w2','Other')");
  testing::insert_record(s.db, "w2", "gigs", "g3", "Not yours");
  Server srv(s.dir.path());

  auto with = [&](const std::string& key, const json& value) {
    json args = s.args("gigs", "g1");
    args[key] = value;
    return args;
  };
  // Unlike records.list, which clamps its limit, this tool refuses anything but an integer from 1
  // to 100, including null.
  const std::string limit_message = "relation limit must be 1..100";
  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  // A cursor is the JSON text of an array of strings whose first three members name the workspace,
  // entity and id. Three members alone, or another entity, give a scope mismatch. A non-string,
  // empty, non-text or over-long cursor is invalid.
  const Case cases[] = {
      {"no workspace", {{"entity", "gigs"}, {"id", "g1"}}, "workspaceId is required"},
      {"bad entity", {{"workspaceId", s.ws}, {"entity", "gig"}, {"id", "g1"}}, "unknown entity: gig"},
      {"no id", {{"workspaceId", s.ws}, {"entity", "gigs"}}, "id is required"},
      {"unknown workspace", {{"workspaceId", "nope"}, {"entity", "gigs"}, {"id", "g1"}}, "workspace not found"},
      {"not indexed", s.args("gigs", "g2"), "record not found"},
      {"record of another workspace", s.args("gigs", "g3"), "record not found"},
      {"limit null", with("limit", nullptr), limit_message},
      {"limit 0", with("limit", 0), limit_message},
      {"limit 101", with("limit", 101), limit_message},
      {"limit -1", with("limit", -1), limit_message},
      {"limit 2.5", with("limit", 2.5), limit_message},
      {"limit text", with("limit", "5"), limit_message},
      {"cursor empty", with("cursor", ""), "invalid relation cursor"},
      {"cursor number", with("cursor", 5), "invalid relation cursor"},
      {"cursor not strings", with("cursor", "[1]"), "invalid relation cursor"},
      {"cursor too long", with("cursor", "[\"" + std::string(8190, 'x') + "\"]"), "invalid relation cursor"},
      {"cursor short", with("cursor", json_text(json::array({s.ws, "gigs", "g1"}))),
       "relation cursor scope mismatch"},
      {"cursor other entity", with("cursor", json_text(json::array({s.ws, "tasks", "g1", "", "", "", "", ""}))),
       "relation cursor scope mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.error("vexa_records_relations", c.args), c.message) << c.name;

  // Both ends of 1..100 are accepted and echoed back.
  for (int limit : {1, 100}) EXPECT_EQ(srv.ok("vexa_records_relations", with("limit", limit))["limit"], limit);
  // A cursor naming this workspace and record, followed by five empty parts, is accepted. g1 has
  // no relations, so no further cursor follows.
  json own = json_text(json::array({s.ws, "gigs", "g1", "", "", "", "", ""}));
  EXPECT_EQ(srv.ok("vexa_records_relations", with("cursor", own))["nextCursor"], nullptr);
}

}  // namespace
}  // namespace vexa
