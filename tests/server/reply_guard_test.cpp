// An operation that throws must fail its own call and leave the server
// answering: reply is driven with a call runner that throws instead of
// answering, the way a fault of ours would.
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "server.hpp"

namespace vexa::server {
namespace {

namespace fs = std::filesystem;

json call(int id, const std::string& tool) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", {{"workspaceId", "w"}}}}}};
}

TEST(ReplyGuard, AThrowingOperationFailsItsCallAndTheNextRequestIsServed) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void()> fault;
  } cases[] = {
      {"json type error", [] { json five = 5; five["x"] = 1; }},
      {"json out of range", [] { (void)json::object().at("missing"); }},
      {"container out of range", [] { (void)std::string().at(3); }},
      {"runtime error", [] { throw std::runtime_error("boom"); }},
      {"filesystem error",
       [] { throw fs::filesystem_error("x", std::make_error_code(std::errc::io_error)); }},
  };
  int id = 0;
  {
    // A failed call is never recorded as a tool use.
    testing::TempDir fresh;
    CallRunner faulty = [](const std::string&, const std::string&, const std::string&, json) -> Result {
      throw std::runtime_error("boom");
    };
    auto line = reply_with(fresh.path(), call(++id, "vexa_workspace_get"), faulty);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("isError":true)"), std::string::npos) << *line;
    EXPECT_FALSE(fs::exists(fresh / "agent-last-call.json"));
  }
  for (const auto& c : cases) {
    bool ran = false;
    CallRunner faulty = [&](const std::string&, const std::string&, const std::string&, json) -> Result {
      ran = true;
      c.fault();
      return json::object();
    };
    // Every family's tools go through the runner: a core, a source and a
    // media tool.
    for (const char* tool : {"vexa_workspace_get", "vexa_imports_cancel", "vexa_media_get"}) {
      ran = false;
      auto line = reply_with(tmp.path(), call(++id, tool), faulty);
      ASSERT_TRUE(line) << c.name;
      EXPECT_TRUE(ran) << c.name << " " << tool;
      EXPECT_EQ(*line, R"({"id":)" + std::to_string(id) +
                           R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Internal failure: the operation did )"
                           R"(not finish","type":"text"}],"isError":true}})")
          << c.name << " " << tool;
      // The same server goes on: a ping and a real call are answered.
      EXPECT_EQ(reply(tmp.path(), json{{"id", "next"}, {"method", "ping"}}).value_or(""),
                R"({"id":"next","jsonrpc":"2.0","result":{}})");
      auto real = json::parse(reply(tmp.path(), call(++id, "vexa_workspace_get")).value_or("null"));
      EXPECT_EQ(real["result"]["isError"], false) << c.name;
    }
  }
}

TEST(ReplyGuard, MemoryExhaustionIsNotAnswered) {
  testing::TempDir tmp;
  CallRunner exhausted = [](const std::string&, const std::string&, const std::string&, json) -> Result {
    throw std::bad_alloc();
  };
  EXPECT_THROW((void)reply_with(tmp.path(), call(1, "vexa_workspace_get"), exhausted), std::bad_alloc);
}

}  // namespace
}  // namespace vexa::server
