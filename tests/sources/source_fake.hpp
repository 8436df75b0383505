#pragma once
// A scripted companion for the source-import engine, and builders of the
// source records and pages it serves.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "sources/source_jobs.hpp"

namespace vexa::testing {

inline json gmail_record(const std::string& external_id, const std::string& title = "Message",
                         const std::string& account = "acct-1") {
  return json{{"entity", "interactions"},
              {"title", title},
              {"fields", {{"Thread ID", "thread-" + external_id}}},
              {"source", {{"kind", "import"}, {"provider", "gmail"}, {"connectedAccountId", account},
                          {"externalId", external_id}}}};
}

inline json calendar_record(const std::string& external_id, const std::string& title = "Rehearsal",
                            const std::string& account = "acct-1") {
  return json{{"entity", "schedule"},
              {"title", title},
              {"fields", {{"External Calendar ID", "primary"}}},
              {"source", {{"kind", "import"}, {"provider", "googlecalendar"}, {"connectedAccountId", account},
                          {"collectionId", "primary"}, {"externalId", external_id}}}};
}

inline json page(json records, json next = nullptr, json coverage = json::object(),
                 const std::string& provider = "gmail", const std::string& account = "acct-1") {
  return json{{"provider", provider},
              {"connectedAccountId", account},
              {"records", std::move(records)},
              {"nextCursor", std::move(next)},
              {"coverage", std::move(coverage)}};
}

// Answers connections.status with `status` and connections.import with the
// queued pages in order; records every call.
struct FakeCompanion {
  json status{{"provider", "gmail"}, {"state", "connected"}, {"connectedAccountId", "acct-1"}};
  std::deque<Result> pages;
  std::vector<std::pair<std::string, json>> calls;

  source_jobs::Invoker invoker() {
    return [this](const std::string& operation, json input) -> Result {
      calls.emplace_back(operation, input);
      if (operation == "connections.status") return status;
      if (operation == "connections.import" && !pages.empty()) {
        Result next = std::move(pages.front());
        pages.pop_front();
        return next;
      }
      return fail("unexpected companion call " + operation);
    };
  }
  std::size_t count(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.first == operation;
    return n;
  }
};

// A workspace in a fresh data directory, and the engine run there with the
// scripted companion.
class SourceEngineTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "data";
  std::string ws;
  FakeCompanion companion;
  void SetUp() override { ws = make_workspace(dir); }

  // Runs an operation; the workspace id is added when the input has none.
  Result run(const std::string& operation, json input) {
    if (!input.contains("workspaceId")) input["workspaceId"] = ws;
    return source_jobs::dispatch_with(dir, operation, std::move(input), companion.invoker());
  }
};

}  // namespace vexa::testing
