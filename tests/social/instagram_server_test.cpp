// The Instagram tools as a host sees them through the real vexa-mcp.
#include <string>

#include "companion_rig.hpp"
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
    if (names[i].starts_with("vexa_media_")) {
      EXPECT_LT(i, at) << names[i];
    }
    if (names[i].starts_with("vexa_sources_") || names[i].starts_with("vexa_imports_")) {
      EXPECT_GE(i, at + family.size()) << names[i];
    }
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

// Draft, image check, connection and approval request through vexa-mcp and
// the scripted companion beside it.
TEST(InstagramServer, ApprovalRequestThroughTheCompanion) {
  CompanionRig rig(/*with_server=*/true);
  TempDir data;
  Server server(data.path(), {}, {}, rig.server_path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Stage"}})["id"];
  const std::string url = "https://cdn.example/poster.jpg";
  const std::string digest(64, 'd');
  json account{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "MEDIA_CREATOR"}};
  auto value = [](json v) { return json{{"reply", {{"ok", true}, {"value", std::move(v)}}}}; };
  CompanionRig::script(
      data.path(),
      {{"operations",
        {{"instagram.preview", value({{"imageUrl", url}, {"expectedImageSha256", digest}, {"width", 1080}, {"height", 1080}})},
         {"connections.status", value({{"provider", "instagram"}, {"state", "connected"}, {"connectedAccountId", "conn-1"}})},
         {"instagram.account", value(account)}}}});

  json checked = server.ok("vexa_instagram_media_validate", {{"workspaceId", ws}, {"imageUrl", url}});
  EXPECT_EQ(checked["expectedImageSha256"], digest);
  json connection = server.ok("vexa_instagram_connection_status", {{"workspaceId", ws}});
  EXPECT_EQ(connection["account"], account);

  json draft = server.ok("vexa_instagram_draft_create",
                         {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"title", "Tour"}, {"caption", "Tonight"},
                          {"imageUrl", url}, {"connectedAccountId", "conn-1"}, {"expectedImageSha256", digest}});
  json request{{"workspaceId", ws}, {"requestId", uuid_v4()}, {"id", draft["id"]}, {"expectedRevision", 1},
               {"expectedInstagramAccountId", "ig-1"}};
  json status = server.ok("vexa_instagram_request_publication_approval", request);
  EXPECT_EQ(status["state"], "pending_user_approval");
  EXPECT_EQ(status["requiresUserAction"], true);
  EXPECT_EQ(server.ok("vexa_instagram_approval_status", {{"workspaceId", ws}, {"requestId", request["requestId"]}}),
            status);
  json view = server.ok("vexa_instagram_draft_get", {{"workspaceId", ws}, {"id", draft["id"]}});
  EXPECT_EQ(view["state"], "draft");
  EXPECT_EQ(view["approvalRequest"]["state"], "pending_user_approval");

  std::vector<std::string> operations;
  for (const auto& call : CompanionRig::log(data.path())) {
    operations.push_back(call["operation"]);
    EXPECT_EQ(call["dataDir"], data.path());
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"instagram.preview", "connections.status", "instagram.account",
                                                  "instagram.account"}));

  // Without the companion: reads that need it fail plainly, the retry is still answered.
  rig.remove_companion();
  EXPECT_EQ(server.error("vexa_instagram_connection_status", {{"workspaceId", ws}}),
            "Integration companion unavailable. Reinstall the complete Vexa app.");
  EXPECT_EQ(server.ok("vexa_instagram_request_publication_approval", request), status);
}

}  // namespace
}  // namespace vexa::testing
