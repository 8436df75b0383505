// A host may send any JSON where a tool expects text or numbers: every tool
// must answer every such call with a result, never end the server.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "core/sqlite.hpp"

#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

TEST(Robustness, EveryToolAnswersArgumentsOfEveryType) {
  testing::TempDir dir;
  // No display: a picker can never open and block the run.
  testing::Server server(dir.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  std::string gig = server.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "gigs"}, {"title", "Gig"}})
                        .at("id");
  const json values[] = {nullptr, true, -1, 1.5, 18446744073709551615u, "", "x", json::array({1}),
                         json::object({{"a", 1}}), "2024-05-01", "\xC3\xA9"};
  json tools = server.request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/list"}}).at("result").at("tools");
  int calls = 0;
  for (const auto& tool : tools) {
    const json& properties = tool.at("inputSchema").at("properties");
    for (auto property = properties.begin(); property != properties.end(); ++property) {
      for (const auto& value : values) {
        // Valid ids around the odd value, so the call gets past the first checks.
        json arguments{{"workspaceId", ws}, {"entity", "gigs"}, {"id", gig}, {"gigId", gig}};
        arguments[property.key()] = value;
        json answer = server.call(tool.at("name"), arguments);
        ASSERT_TRUE(answer.contains("result") || answer.contains("error"))
            << tool.at("name") << " " << property.key() << "=" << json_text(value);
        ++calls;
      }
    }
  }
  EXPECT_GT(calls, 500);
  EXPECT_EQ(server.wait(), 0) << server.stderr_text();
}

TEST(Robustness, OperationsWithoutToolsAnswerArgumentsOfEveryType) {
  testing::TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  const json values[] = {nullptr, true, -1, 1.5, "", "x", json::array({1}), json::object({{"a", 1}}),
                         "2024-05-01", "Europe/Paris"};
  const std::pair<const char*, std::vector<const char*>> operations[] = {
      {"today.read", {"today", "timeZone", "weekStart"}},
      {"workspace.overview", {"today", "timeZone"}},
      {"workspace.search", {"query", "limit", "entity", "cursor"}},
      {"backup.restore", {"backupId"}},
  };
  for (const auto& [operation, keys] : operations) {
    for (const char* key : keys) {
      for (const auto& value : values) {
        json input{{"workspaceId", ws}, {"today", "2024-05-01"}, {"timeZone", "UTC"}, {"query", "x"}};
        input[key] = value;
        // Any answer will do; an escaping exception fails the test.
        (void)testing::dispatch(dir.path(), operation, input);
      }
    }
  }
}

// Assistant windows opened together on a fresh install: several servers
// start at once on a data directory that does not exist yet, and every
// call of each must succeed, all of them agreeing on one local workspace.
TEST(Robustness, ServersStartedTogetherOnANewDataDirectory) {
  constexpr int kRounds = 6, kServers = 4;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    std::string data = dir / "new/data";
    std::vector<std::unique_ptr<testing::Server>> servers;
    for (int i = 0; i < kServers; ++i) servers.push_back(std::make_unique<testing::Server>(data));
    auto call = [](int id, const char* tool, const json& arguments) {
      return json_text({{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}});
    };
    // All first calls are on their way before any answer is read.
    for (auto& server : servers) {
      server->send_line(call(1, "vexa_workspace_create", {{"name", "Band"}}));
      server->send_line(call(2, "vexa_workspace_get", json::object()));
      server->send_line(call(3, "vexa_workspace_create", {{"name", "Band"}}));
    }
    std::set<std::string> ids;
    int made = 0;
    for (auto& server : servers) {
      for (int id = 1; id <= 3; ++id) {
        auto line = server->read_line();
        ASSERT_TRUE(line) << "round " << round;
        json answer = json::parse(*line);
        ASSERT_EQ(answer.at("result").at("isError"), false) << "round " << round << " call " << id << ": " << *line;
        const json& value = answer.at("result").at("structuredContent");
        ids.insert(value.at("id").get<std::string>());
        if (id == 1 && value.at("existing") == false) ++made;
      }
      EXPECT_EQ(server->wait(), 0) << server->stderr_text();
    }
    EXPECT_EQ(ids.size(), 1u) << "round " << round;
    EXPECT_EQ(made, 1) << "round " << round;
    auto db = Db::open(data + "/vexa.sqlite");
    ASSERT_TRUE(db);
    auto count = db->prepare("SELECT count(*) FROM workspaces");
    ASSERT_TRUE(count && count->step());
    EXPECT_EQ(count->int64(0), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace vexa
