/*
 * MemoryTest gives each test its own temporary folder and a workspace made in it. Operations go
 * through call, which fills in that workspace unless the input names one; ok and error wrap call
 * with a gtest expectation on the outcome. stage and decide chain into approved_entry to make real
 * entries through the review path. db, put_entry, column and count each open a fresh connection,
 * after the memory tables are ensured, to read or seed rows directly.
 */
#pragma once
// A workspace with memory operations run straight through memory::dispatch,
// and entries written with SQL where a test needs a given revision or time.
#include <string>

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fixtures.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "store/domain.hpp"

namespace vexa::testing {

// Builds a confirmed, workspace-scoped entry sourced from the user; kind defaults to "preference".
inline json memory_entry(const std::string& text, const std::string& kind = "preference") {
  return json{{"kind", kind},
              {"text", text},
              {"state", "confirmed"},
              {"scope", "workspace"},
              {"source", {{"kind", "user"}, {"reference", "chat 2026-01-05"}}}};
}

class MemoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared first, so it is built before this workspace is made inside it.
  std::string ws = make_workspace(dir.path());

  // A workspaceId the caller gives is kept, so a test can aim at another workspace.
  Result call(const std::string& operation, json input) {
    if (!input.contains("workspaceId")) input["workspaceId"] = ws;
    return memory::dispatch(dir.path(), operation, std::move(input));
  }
  json ok(const std::string& operation, json input) {
    auto done = call(operation, std::move(input));
    // Only an expectation, so the test goes on after a failure, and a null json comes back in that
    // case.
    EXPECT_TRUE(done.has_value()) << operation << ": " << (done ? "" : done.error());
    return done ? *done : json();
  }
  std::string error(const std::string& operation, json input) {
    auto done = call(operation, std::move(input));
    // Answers an empty string when the call succeeded, after the expectation has recorded the
    // failure.
    EXPECT_FALSE(done.has_value()) << operation << " answered " << (done ? json_text(*done) : "");
    return done ? "" : done.error();
  }
  json stage(const std::string& request_id, json input) {
    input["requestId"] = request_id;
    return ok("memory.request", std::move(input));
  }
  json decide(const std::string& request_id, const std::string& decision) {
    return ok("memory.review", {{"requestId", request_id}, {"decision", decision}});
  }
  // Stages and approves a new entry; answers its memory id.
  std::string approved_entry(const std::string& text) {
    // made_ counts per test, giving request ids new-1, new-2 and so on that never repeat within a
    // test.
    const std::string request_id = "new-" + std::to_string(++made_);
    stage(request_id, {{"action", "save"}, {"entry", memory_entry(text)}});
    // at throws if the approval answer carries no memoryId.
    return decide(request_id, "approve").at("memoryId");
  }

  // Every call opens a new connection and makes sure the memory tables exist, throwing on either
  // failure.
  Db db() {
    auto opened = domain::open(dir.path());
    if (!opened) throw std::runtime_error(opened.error());
    if (auto made = memory::ensure(*opened); !made) throw std::runtime_error(made.error());
    return std::move(*opened);
  }
  // Writes an entry row as a review would have left it.
  void put_entry(const std::string& id, int64_t revision, const json& entry, const std::string& status = "active",
                 const std::string& updated = "2026-01-01T00:00:00.000Z") {
    Db c = db();
    auto stmt = c.prepare(
        "INSERT INTO workspace_memory(workspace_id,id,revision,entry_json,status,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,'2025-12-01T00:00:00.000Z',?6)");
    if (!stmt) throw std::runtime_error(stmt.error());
    // Any status but "active" stores "{}" in place of the entry; created_at is always the same
    // fixed time.
    stmt->bind_all(ws, id, revision, status == "active" ? json_text(entry) : std::string("{}"), status, updated);
    if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
  }
  // One column of one memory table row, as text ("NULL" for NULL).
  std::string column(const std::string& sql, const std::string& key) {
    Db c = db();
    auto stmt = c.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    // Binds the workspace to ?1 and the key to ?2; a failed step or no row gives "<no row>".
    stmt->bind_all(ws, key);
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    return stmt->is_null(0) ? "NULL" : stmt->text(0);
  }
  std::string request_column(const std::string& request_id, const std::string& name) {
    // The column name is pasted into the SQL text; only the workspace and request id are bound.
    return column("SELECT " + name + " FROM memory_requests WHERE workspace_id=?1 AND request_id=?2", request_id);
  }
  std::string entry_column(const std::string& id, const std::string& name) {
    return column("SELECT " + name + " FROM workspace_memory WHERE workspace_id=?1 AND id=?2", id);
  }
  // Counts every row of the table across all workspaces, with -1 if the step fails or yields no
  // row.
  int64_t count(const std::string& table) {
    Db c = db();
    auto stmt = c.prepare("SELECT count(*) FROM " + table);
    if (!stmt) throw std::runtime_error(stmt.error());
    auto row = stmt->step();
    return row && *row ? stmt->int64(0) : -1;
  }

 private:
  int made_ = 0;
};

}  // namespace vexa::testing
