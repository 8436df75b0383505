#pragma once
// A workspace in a temporary data directory, a scripted companion and SQL
// helpers for the Instagram draft tests.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "social/drafts.hpp"
#include "social/engine.hpp"

namespace vexa::testing {

// Answers companion calls from per-operation queues and records each call.
// An operation with nothing queued answers as a missing companion does.
struct FakeCompanion {
  std::map<std::string, std::deque<Result>> replies;
  std::vector<std::pair<std::string, json>> calls;
  // Runs inside each call before it answers (another writer at work meanwhile).
  std::function<void(const std::string& operation)> during;

  void on(const std::string& operation, Result reply) { replies[operation].push_back(std::move(reply)); }
  social::Invoker invoker() {
    return [this](const std::string& operation, json input) -> Result {
      calls.emplace_back(operation, input);
      if (during) during(operation);
      auto& queue = replies[operation];
      if (queue.empty()) return fail("Integration companion unavailable. Reinstall the complete Vexa app.");
      Result reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    };
  }
};

class SocialTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string data = dir / "data";
  std::string ws = make_workspace(data);
  FakeCompanion companion;

  // Runs an operation with workspaceId filled in (unless the input names one).
  Result run(const std::string& operation, json input = json::object()) {
    if (!input.contains("workspaceId")) input["workspaceId"] = ws;
    return social::dispatch_with(data, operation, input, companion.invoker());
  }
  json ok(const std::string& operation, json input = json::object()) {
    auto out = run(operation, std::move(input));
    EXPECT_TRUE(out.has_value()) << operation << ": " << (out ? "" : out.error());
    return out ? *out : json(nullptr);
  }
  std::string error(const std::string& operation, json input = json::object()) {
    auto out = run(operation, std::move(input));
    EXPECT_FALSE(out.has_value()) << operation << " answered " << (out ? json_text(*out) : "");
    return out ? "" : out.error();
  }

  Db db() {
    auto opened = social::open(data);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    Db conn = db();
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  int64_t count(const std::string& sql) {
    Db conn = db();
    auto stmt = conn.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    auto row = stmt->step();
    if (!row || !*row) throw std::runtime_error("no count");
    return stmt->int64(0);
  }
};

}  // namespace vexa::testing
