// The Instagram tools as a host sees them through the real vexa-mcp.
#include <string>

#include "core/uuid.hpp"
#include "social/social_mcp.hpp"
#include "social_fixture.hpp"

namespace vexa::testing {
namespace {

TEST(InstagramServer, ToolsSitBetweenTheMediaAndTheSourceTools) {
  TempDir dir;
  Server server(dir / "data");
  json tools = server.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  auto first = std::ranges::find(names, "vexa_instagram_drafts_list");
  ASSERT_NE(first, names.end());
  std::size_t at = static_cast<std::size_t>(first - names.begin());
  json family = social_mcp::catalog();
  for (std::size_t i = 0; i < family.size(); ++i) EXPECT_EQ(tools.at(at + i), family[i]) << i;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with("vexa_media_")) EXPECT_LT(i, at) << names[i];
    if (names[i].starts_with("vexa_sources_") || names[i].starts_with("vexa_imports_"))
      EXPECT_GE(i, at + family.size()) << names[i];
  }
}

TEST(InstagramServer, NoToolPublishes) {
  TempDir dir;
  std::string data = dir / "data";
  std::string ws = make_workspace(data);
  Server server(data);
  for (const char* name : {"social.publish", "vexa_instagram_publish", "vexa_instagram_draft_publish"}) {
    json answer = server.call(name, {{"workspaceId", ws}, {"id", "x"}, {"confirmed", true}});
    EXPECT_EQ(answer["error"]["message"], "unknown Vexa tool") << name;
  }
  // The receipt tool cannot continue a publication either.
  EXPECT_EQ(server.error("vexa_instagram_publish_receipt", {{"workspaceId", ws}, {"id", "x"}, {"continueConfirmed", true}}),
            "Unsupported argument: continueConfirmed");
}

}  // namespace
}  // namespace vexa::testing
