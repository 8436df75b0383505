// The review queue: a pending request whose stored document is damaged
// locks nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace vexa {
namespace {

using testing::memory_entry;
using testing::MemoryTest;
using testing::Server;
using testing::TempDir;

Db open_db(const std::string& dir) {
  auto opened = domain::open(dir);
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

void run_sql(Db& db, const std::string& sql, const std::vector<std::string>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
}

// Every memory row of the workspace but one request, as text: what must stay
// as it was around a call.
std::string rows_except(const std::string& dir, const std::string& ws, const std::string& request_id) {
  Db db = open_db(dir);
  std::string out;
  for (const char* sql :
       {"SELECT id,revision,entry_json,status,created_at,updated_at FROM workspace_memory WHERE workspace_id=?1 "
        "ORDER BY id",
        "SELECT request_id,request_json,request_hash,state,result_json,created_at FROM memory_requests WHERE "
        "workspace_id=?1 AND request_id<>?2 ORDER BY request_id"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    stmt->bind(1, ws);
    if (sqlite3_bind_parameter_count(stmt->get()) > 1) stmt->bind(2, request_id);
    auto walked = stmt->each([&] {
      for (int c = 0; c < sqlite3_column_count(stmt->get()); ++c)
        out += (stmt->is_null(c) ? std::string("NULL") : stmt->text(c)) + "|";
      out += "\n";
    });
    if (!walked) throw std::runtime_error(walked.error());
  }
  return out;
}

TEST(MemoryQueue, ADamagedPendingRequestLocksNothing) {
  TempDir tmp;
  Server server(tmp.path());
  const std::string ws = server.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  auto review = [&](const std::string& request_id, const std::string& decision) {
    return testing::dispatch(tmp.path(), "memory.review",
                             {{"workspaceId", ws}, {"requestId", request_id}, {"decision", decision}});
  };
  auto stage = [&](const std::string& request_id, json input) {
    input["workspaceId"] = ws;
    input["requestId"] = request_id;
    return server.ok("vexa_memory_request", input);
  };
  stage("keep", {{"action", "save"}, {"entry", memory_entry("Tunes to drop D for the encore")}});
  auto approved = review("keep", "approve");
  ASSERT_TRUE(approved.has_value()) << approved.error();
  const std::string id = approved->at("memoryId");
  stage("fix", {{"action", "save"}, {"id", id}, {"expectedRevision", 1},
                {"entry", memory_entry("Tunes to drop C for the encore")}});
  stage("drop", {{"action", "forget"}, {"id", id}, {"expectedRevision", 1}});
  stage("other", {{"action", "save"}, {"entry", memory_entry("Warms up with lip trills")}});
  // A document cut short, naming the same entry: it cannot be read back.
  const std::string damaged = R"({"action":"forget","id":")" + id + R"(","expectedRevision":1)";
  {
    Db db = open_db(tmp.path());
    run_sql(db,
            "INSERT INTO memory_requests(workspace_id,request_id,request_json,request_hash,state,created_at) "
            "VALUES(?1,'broken',?2,'x','pending_user_approval','2000-01-01 00:00:00')",
            {ws, damaged});
  }
  ASSERT_FALSE(parse_json(damaged).has_value());

  // The queue lists it first (oldest), with its id and no document.
  auto queue = testing::dispatch(tmp.path(), "memory.requests", {{"workspaceId", ws}});
  ASSERT_TRUE(queue.has_value()) << queue.error();
  ASSERT_EQ(queue->at("items").size(), 4u);
  EXPECT_EQ(queue->at("items")[0],
            (json{{"createdAt", "2000-01-01 00:00:00"}, {"request", nullptr}, {"requestId", "broken"}}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(queue->at("items")[i].at("request").is_object()) << i;

  // It cannot be approved, and that changes nothing at all.
  const std::string all_before = rows_except(tmp.path(), ws, "");
  auto refused = review("broken", "approve");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), parse_json(damaged).error());
  EXPECT_EQ(rows_except(tmp.path(), ws, ""), all_before);

  // An approved forget of the entry passes over it and invalidates the rest.
  auto forgot = review("drop", "approve");
  ASSERT_TRUE(forgot.has_value()) << forgot.error();
  EXPECT_EQ(forgot->at("revision"), 2);
  auto fixed = testing::dispatch(tmp.path(), "memory.receipt", {{"workspaceId", ws}, {"requestId", "fix"}});
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(fixed->at("state"), "invalidated");
  auto broken = testing::dispatch(tmp.path(), "memory.receipt", {{"workspaceId", ws}, {"requestId", "broken"}});
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_EQ(*broken, (json{{"receipt", nullptr}, {"requestId", "broken"}, {"state", "pending_user_approval"}}));

  // Rejecting it needs only its id and state, and touches no other row.
  const std::string others_before = rows_except(tmp.path(), ws, "broken");
  auto rejected = review("broken", "reject");
  ASSERT_TRUE(rejected.has_value()) << rejected.error();
  EXPECT_EQ(*rejected, (json{{"requestId", "broken"}, {"state", "rejected"}}));
  EXPECT_EQ(rows_except(tmp.path(), ws, "broken"), others_before);
  auto again = review("broken", "approve");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *rejected);

  // The queue and the server go on as before.
  queue = testing::dispatch(tmp.path(), "memory.requests", {{"workspaceId", ws}});
  ASSERT_TRUE(queue.has_value()) << queue.error();
  ASSERT_EQ(queue->at("items").size(), 1u);
  EXPECT_EQ(queue->at("items")[0].at("requestId"), "other");
  EXPECT_EQ(stage("later", {{"action", "save"}, {"entry", memory_entry("Carries spare picks")}}).at("state"),
            "pending_user_approval");
  EXPECT_EQ(server.error("vexa_memory_get", {{"workspaceId", ws}, {"id", id}}),
            "Memory is forgotten or superseded; excluded from retrieval");
  EXPECT_EQ(server.ok("vexa_memory_search", {{"workspaceId", ws}, {"query", "drop"}}).at("items"), json::array());
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace vexa
