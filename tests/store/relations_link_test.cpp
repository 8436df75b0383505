// relations.link end to end: roles, refusals, the stored row, history per
// call, replay and the history summary.
#include <gtest/gtest.h>

#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Each test gets a fresh store and server. server is declared last, so it is destroyed before db
// and dir.
class RelationsLink : public ::testing::Test {
 protected:
  // Seeds the records before the server starts: t1 exists in both tasks and gigs, t2 has a
  // 130-character title, and profile p1 gives a pair with no relation property.
  void SetUp() override {
    ws = testing::make_workspace(dir.path());
    auto opened = domain::open(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    add("tasks", "t1", "Call venue");
    add("tasks", "t2", std::string(130, 'z'));
    add("contacts", "c1", "Ann");
    add("gigs", "g1", "Spring show");
    add("gigs", "t1", "Gig sharing a task id");
    add("profile", "p1", "Me");
    server.emplace(dir.path());
  }

  // A record as a save leaves it, written with SQL.
  void add(const std::string& entity, const std::string& id, const std::string& title) {
    testing::insert_record(db, ws, entity, id, title);
  }
  // Binds the arguments to ?1, ?2 and onward in order, then runs the statement.
  template <typename... Args>
  void exec(const std::string& sql, Args&&... args) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(std::forward<Args>(args)...);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  // Steps once and returns the first column. It uses EXPECT rather than ASSERT because gtest's
  // ASSERT needs a void function.
  int64_t count(const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->int64(0);
  }
  // History summaries of relations.link, in the order they were written.
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT summary FROM history WHERE operation='relations.link' ORDER BY rowid");
    while (stmt->step().value_or(false)) out.push_back(stmt->text(0));
    return out;
  }
  // Builds the link arguments; extra members such as role or idempotencyKey are added or replace
  // the defaults.
  json link(const std::string& from_entity, const std::string& from_id, const std::string& to_entity,
            const std::string& to_id, json extra = json::object()) {
    json args = {{"workspaceId", ws},       {"fromEntity", from_entity}, {"fromId", from_id},
                 {"toEntity", to_entity}, {"toId", to_id}};
    args.update(extra);
    return args;
  }
  TempDir dir;
  std::string ws;
  Db db;
  std::optional<Server> server;
};

TEST_F(RelationsLink, RefusalsWriteNothing) {
  const struct {
    const char* name;
    json args;
    std::string message;
  } cases[] = {
      {"several roles", link("tasks", "t1", "contacts", "c1"), "role required; choose Contacts or Waiting On"},
      {"role not text counts as absent", link("tasks", "t1", "contacts", "c1", {{"role", 7}}),
       "role required; choose Contacts or Waiting On"},
      {"role is case-sensitive", link("tasks", "t1", "contacts", "c1", {{"role", "waiting on"}}),
       "role is not a valid relation property"},
      {"role of another target", link("tasks", "t1", "gigs", "g1", {{"role", "Contacts"}}),
       "role is not a valid relation property"},
      {"no relation property", link("profile", "p1", "gigs", "g1"), "profile cannot link to gigs"},
      {"self link", link("tasks", "t1", "tasks", "t1"), "self link is invalid"},
      {"missing from id", link("tasks", "", "gigs", "g1"), "fromId is required"},
      {"unknown entity", link("task", "t1", "gigs", "g1"), "unknown entity: task"},
      {"to entity before ids", link("tasks", "", "gig", "g1"), "unknown entity: gig"},
      {"missing workspace", link("tasks", "t1", "gigs", "g1", {{"workspaceId", "nope"}}), "workspace not found"},
  };
  // Each call must be refused with exactly its message. toEntity is checked before fromId, and
  // tasks to contacts needs an explicit role because two roles fit.
  for (const auto& c : cases) EXPECT_EQ(server->error("vexa_relations_link", c.args), c.message) << c.name;
  // No refused call may leave a relation or a history row behind.
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='relations.link'"), 0);
}

TEST_F(RelationsLink, LinksOnceWithHistoryPerCall) {
  // tasks to gigs has one role, Gigs, so it is chosen without a role argument.
  json answer = server->ok("vexa_relations_link", link("tasks", "t1", "gigs", "g1"));
  EXPECT_TRUE(json_equal(answer, json{{"workspaceId", ws},
                                      {"fromEntity", "tasks"},
                                      {"fromId", "t1"},
                                      {"role", "Gigs"},
                                      {"toEntity", "gigs"},
                                      {"toId", "g1"},
                                      {"linked", true}}))
      << answer.dump();
  // Linking the same pair again returns the same reply and adds no row, though history still
  // records the call.
  EXPECT_TRUE(json_equal(server->ok("vexa_relations_link", link("tasks", "t1", "gigs", "g1")), answer));
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 1);

  json waiting = server->ok("vexa_relations_link", link("tasks", "t1", "contacts", "c1", {{"role", "Waiting On"}}));
  EXPECT_EQ(waiting.at("role"), "Waiting On");
  // Same id text in another entity is not a self link.
  EXPECT_EQ(server->ok("vexa_relations_link", link("tasks", "t1", "gigs", "t1")).at("linked"), true);
  server->ok("vexa_relations_link", link("tasks", "t2", "contacts", "c1", {{"role", "Contacts"}}));
  // A missing target is refused and adds no summary, so five summaries match the five successful
  // calls.
  EXPECT_EQ(server->error("vexa_relations_link", link("tasks", "t1", "gigs", "missing")), "record not found");

  // Four distinct relations: t1 to g1, t1 to c1, t1 to gigs t1, and t2 to c1.
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 4);
  // Summaries cut titles to 120 characters, as the 130-character title of t2 shows.
  EXPECT_EQ(summaries(), (std::vector<std::string>{
                             "Linked tasks t1 Call venue via Gigs to gigs g1 Spring show",
                             "Linked tasks t1 Call venue via Gigs to gigs g1 Spring show",
                             "Linked tasks t1 Call venue via Waiting On to contacts c1 Ann",
                             "Linked tasks t1 Call venue via Gigs to gigs t1 Gig sharing a task id",
                             "Linked tasks t2 " + std::string(120, 'z') + " via Contacts to contacts c1 Ann",
                         }));
}

TEST_F(RelationsLink, ReplaysUnderAnIdempotencyKey) {
  json args = link("tasks", "t1", "contacts", "c1", {{"role", "Contacts"}, {"idempotencyKey", "k-1"}});
  json first = server->ok("vexa_relations_link", args);
  // Even a link removed meanwhile is not written again: the receipt answers.
  exec("DELETE FROM relations");
  // The replay returns the stored first reply; the relation stays deleted and history is not
  // written again.
  EXPECT_TRUE(json_equal(server->ok("vexa_relations_link", args), first));
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 0);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Linked tasks t1 Call venue via Contacts to contacts c1 Ann"});

  args["role"] = "Waiting On";
  // The same key with a different role is refused and adds no history.
  EXPECT_EQ(server->error("vexa_relations_link", args), "idempotency key reused with different input");
  EXPECT_EQ(summaries().size(), 1u);

  // Both records are read before the receipt: a since-missing one fails.
  args["role"] = "Contacts";
  exec("DELETE FROM contacts WHERE id='c1'");
  // With c1 gone, the replay fails even with matching input rather than returning the stored
  // reply.
  EXPECT_EQ(server->error("vexa_relations_link", args), "record not found");
}

}  // namespace
}  // namespace vexa
