// The review queue and the indexes behind the reads: a pending request whose
// stored document is damaged locks nothing, and the reads answer the same
// with or without their indexes, also while another process holds the
// write lock and the indexes cannot be made.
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

const char* const kPendingIndex = "idx_memory_requests_pending";
const char* const kActiveIndex = "idx_workspace_memory_active";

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

TEST_F(MemoryTest, ReadsAnswerTheSameWithoutTheirIndexesWhileTheWriteLockIsHeld) {
  // Entries sharing update times (so ids break ties) and requests in every
  // state, some sharing a staging time.
  for (int i = 0; i < 12; ++i) {
    std::string text = (i % 3 ? "setlist note " : "\xC3\x89T\xC3\x89 tour ") + std::to_string(i);
    put_entry("e" + std::to_string(i % 5) + std::to_string(i), 1, memory_entry(text),
              i % 4 == 3 ? "forgotten" : "active", "2026-01-0" + std::to_string(1 + i % 3) + "T00:00:00.000Z");
  }
  {
    Db c = db();
    const char* states[] = {"pending_user_approval", "verified", "rejected", "invalidated"};
    for (int i = 0; i < 12; ++i)
      run_sql(c,
              "INSERT INTO memory_requests(workspace_id,request_id,request_json,request_hash,state,created_at) "
              "VALUES(?1,?2,?3,'h',?4,?5)",
              {ws, "r" + std::to_string(11 - i), R"({"action":"save","n":)" + std::to_string(i) + "}", states[i % 4],
               "2026-01-0" + std::to_string(1 + i % 2) + " 00:00:00"});
  }
  const std::vector<std::pair<std::string, json>> reads = {
      {"memory.list", json::object()},
      {"memory.list", {{"limit", 3}, {"offset", 2}}},
      {"memory.search", {{"query", "note"}}},
      {"memory.search", {{"query", "\xC3\xA9t\xC3\xA9"}, {"offset", 1}}},
      {"memory.requests", json::object()},
  };
  std::vector<std::string> indexed;
  for (const auto& [operation, input] : reads) indexed.push_back(json_text(ok(operation, input)));
  {
    Db c = db();
    EXPECT_TRUE(has_index(c, kPendingIndex));
    EXPECT_TRUE(has_index(c, kActiveIndex));
  }

  // Without the indexes, and another connection holding the write lock: the
  // reads answer at once, the same bytes, and leave the indexes unmade.
  Db other = db();
  ASSERT_TRUE(other.exec("DROP INDEX idx_memory_requests_pending; DROP INDEX idx_workspace_memory_active;"));
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(json_text(ok(reads[i].first, reads[i].second)), indexed[i]) << reads[i].first;
  EXPECT_FALSE(has_index(other, kPendingIndex));
  EXPECT_FALSE(has_index(other, kActiveIndex));
  ASSERT_TRUE(other.exec("COMMIT"));

  // The next call makes them again.
  ok("memory.list", json::object());
  Db c = db();
  EXPECT_TRUE(has_index(c, kPendingIndex));
  EXPECT_TRUE(has_index(c, kActiveIndex));
}

TEST_F(MemoryTest, TheReadsAndTheQueueWritesUseTheirIndexes) {
  ok("memory.list", json::object());  // makes them
  Db c = db();
  struct Case {
    const char* sql;
    const char* index;
  } cases[] = {
      {"SELECT count(*) FROM memory_requests WHERE workspace_id=?1 AND state='pending_user_approval'", kPendingIndex},
      {"SELECT request_id,request_json,created_at FROM memory_requests WHERE workspace_id=?1 AND "
       "state='pending_user_approval' ORDER BY created_at,request_id LIMIT 50",
       kPendingIndex},
      {"UPDATE memory_requests SET request_json='{}',state='invalidated',result_json='{}' WHERE workspace_id=?1 AND "
       "CASE WHEN json_valid(request_json) THEN json_extract(request_json,'$.id') END=?2 AND request_id<>?3 AND "
       "state='pending_user_approval'",
       kPendingIndex},
      {"SELECT id,entry_json FROM workspace_memory WHERE workspace_id=?1 AND status='active' ORDER BY updated_at "
       "DESC,id",
       kActiveIndex},
  };
  for (const auto& k : cases) {
    auto plan = c.prepare(std::string("EXPLAIN QUERY PLAN ") + k.sql);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::string details;
    ASSERT_TRUE(plan->each([&] { details += plan->text(3) + "\n"; }));
    EXPECT_NE(details.find(k.index), std::string::npos) << k.sql << "\n" << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << k.sql << "\n" << details;
  }
}

}  // namespace
}  // namespace vexa
