// The Instagram tools as a host sees them through the real vexa-mcp.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion_rig.hpp"
#include "core/uuid.hpp"
#include "social/social_mcp.hpp"
#include "social_fixture.hpp"

namespace vexa::testing {
namespace {

// The whole social_mcp catalog must appear as one block, in catalog order and with identical JSON,
// starting at vexa_instagram_drafts_list. Media tools must come before the block and source and
// import tools after it.
TEST(InstagramServer, ToolsSitBetweenTheMediaAndTheSourceTools) {
  TempDir dir;
  Server server(dir / "data");
  json tools = server.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  // Taken as the start of the block, so the catalog's first entry must be this tool.
  auto first = std::ranges::find(names, "vexa_instagram_drafts_list");
  ASSERT_NE(first, names.end());
  std::size_t at = static_cast<std::size_t>(first - names.begin());
  json family = social_mcp::catalog();
  // at() throws if the block would run past the end of the list, which fails the test instead of
  // reading out of range.
  for (std::size_t i = 0; i < family.size(); ++i) EXPECT_EQ(tools.at(at + i), family[i]) << i;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with("vexa_media_")) {
      EXPECT_LT(i, at) << names[i];
    }
    if (names[i].starts_with("vexa_sources_") || names[i].starts_with("vexa_imports_")) {
      // With the block starting at index at and the catalog holding n tools, every source or
      // import tool must sit at index at + n or later.
      EXPECT_GE(i, at + family.size()) << names[i];
    }
  }
}

TEST(InstagramServer, NoToolPublishes) {
  TempDir dir;
  std::string data = dir / "data";
  // The workspace is made before the server starts, so the calls below use a real workspace id.
  std::string ws = make_workspace(data);
  Server server(data);
  for (const char* name : {"social.publish", "vexa_instagram_publish", "vexa_instagram_draft_publish"}) {
    json answer = server.call(name, {{"workspaceId", ws}, {"id", "x"}, {"confirmed", true}});
    // None of these names is a tool: the answer is a JSON-RPC error, not a tool result with
    // isError set.
    EXPECT_EQ(answer["error"]["message"], "unknown Vexa tool") << name;
  }
  // The receipt tool cannot continue a publication either.
  EXPECT_EQ(server.error("vexa_instagram_publish_receipt", {{"workspaceId", ws}, {"id", "x"}, {"continueConfirmed", true}}),
            "Unsupported argument: continueConfirmed");
}

// Draft, image check, connection and approval request through vexa-mcp and
// the scripted companion beside it.
TEST(InstagramServer, ApprovalRequestThroughTheCompanion) {
  // rig.server_path() is the program launched below, so vexa-mcp runs next to the scripted
  // companion.
  CompanionRig rig(/*with_server=*/true);
  TempDir data;
  Server server(data.path(), {}, {}, rig.server_path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Stage"}})["id"];
  const std::string url = "https://cdn.example/poster.jpg";
  const std::string digest(64, 'd');
  json account{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "MEDIA_CREATOR"}};
  // Wraps a value as a successful companion reply.
  auto value = [](json v) { return json{{"reply", {{"ok", true}, {"value", std::move(v)}}}}; };
  // Fixes each operation's answer, stored under the data directory passed here.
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

  // A new draft is at revision 1, which the request below states as expectedRevision.
  json draft = server.ok("vexa_instagram_draft_create",
                         {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"title", "Tour"}, {"caption", "Tonight"},
                          {"imageUrl", url}, {"connectedAccountId", "conn-1"}, {"expectedImageSha256", digest}});
  json request{{"workspaceId", ws}, {"requestId", uuid_v4()}, {"id", draft["id"]}, {"expectedRevision", 1},
               {"expectedInstagramAccountId", "ig-1"}};
  json status = server.ok("vexa_instagram_request_publication_approval", request);
  EXPECT_EQ(status["state"], "pending_user_approval");
  EXPECT_EQ(status["requiresUserAction"], true);
  // The status read returns the same object the request returned.
  EXPECT_EQ(server.ok("vexa_instagram_approval_status", {{"workspaceId", ws}, {"requestId", request["requestId"]}}),
            status);
  json view = server.ok("vexa_instagram_draft_get", {{"workspaceId", ws}, {"id", draft["id"]}});
  EXPECT_EQ(view["state"], "draft");
  EXPECT_EQ(view["approvalRequest"]["state"], "pending_user_approval");

  // Draft creation calls no companion operation. The connection status asks for connections.status
  // and instagram.account, and the approval request asks for instagram.account once more, giving
  // the four entries below.
  std::vector<std::string> operations;
  for (const auto& call : CompanionRig::log(data.path())) {
    operations.push_back(call["operation"]);
    // Every companion call carries the server's data directory.
    EXPECT_EQ(call["dataDir"], data.path());
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"instagram.preview", "connections.status", "instagram.account",
                                                  "instagram.account"}));

  // Without the companion: reads that need it fail plainly, the retry is still answered.
  rig.remove_companion();
  EXPECT_EQ(server.error("vexa_instagram_connection_status", {{"workspaceId", ws}}),
            "Integration companion unavailable. Reinstall the complete Vexa app.");
  // The identical approval request is answered from the stored record, with no companion needed.
  EXPECT_EQ(server.ok("vexa_instagram_request_publication_approval", request), status);
}

// Every row of every table and the schema, as text: what a call may have changed.
std::vector<std::string> database_rows(const std::string& data_dir) {
  // Opened read-only, so taking the snapshot cannot itself change the database.
  auto db = Db::open(data_dir + "/vexa.sqlite", SQLITE_OPEN_READONLY);
  if (!db) throw std::runtime_error(db.error());
  // sqlite_master is included so that any schema change also shows as a difference.
  std::vector<std::string> tables{"sqlite_master"};
  auto names = db->prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!names || !names->each([&] { tables.push_back(names->text(0)); })) throw std::runtime_error("no schema");
  std::vector<std::string> rows;
  for (const std::string& table : tables) {
    std::vector<std::string> own;
    // The table name is quoted as an identifier.
    auto stmt = db->prepare("SELECT * FROM \"" + table + "\"");
    if (!stmt) throw std::runtime_error(stmt.error());
    auto read = stmt->each([&] {
      std::string row = table;
      // Each row becomes "table|col|col...", with NULL kept distinct from text.
      for (int col = 0; col < sqlite3_column_count(stmt->get()); ++col)
        row += stmt->is_null(col) ? std::string("|NULL") : "|" + stmt->text(col);
      own.push_back(std::move(row));
    });
    if (!read) throw std::runtime_error(read.error());
    // Sorted per table, so a different row order from SELECT * does not count as a change.
    std::ranges::sort(own);
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}

// A read-back that the companion gets wrong must not cost a published post
// its provider media id, whatever state the stored receipt is in.
TEST(InstagramServer, MalformedReadBackKeepsTheMediaId) {
  CompanionRig rig(/*with_server=*/true);
  TempDir data;
  Server server(data.path(), {}, {}, rig.server_path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Stage"}})["id"];
  json draft = server.ok("vexa_instagram_draft_create", {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"title", "Tour"}});
  std::string id = draft["id"];
  const std::string attempt = uuid_v4();
  // A receipt that holds the provider media id but is still unverified.
  json stored{{"mediaId", "1789"}, {"requestId", attempt}, {"state", "published_unverified"}};
  {
    // Written straight into the database to stage a publish attempt that no tool call produced.
    auto db = social::open(data.path());
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare("UPDATE instagram_drafts SET state='published_unverified',request_id=?1,receipt_json=?2 "
                            "WHERE id=?3");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(attempt, json_text(stored), id).run());
  }
  auto value = [](json v) { return json{{"reply", {{"ok", true}, {"value", std::move(v)}}}}; };
  json verified{{"mediaId", "1789"}, {"requestId", attempt}, {"state", "published"}};
  // Three replies, used in order: one with another attempt's requestId, then a published state
  // without mediaId, then a sound receipt.
  CompanionRig::script(data.path(),
                       {{"operations",
                         {{"instagram.receipt",
                           {value({{"requestId", uuid_v4()}, {"state", "published"}, {"mediaId", "1789"}}),
                            value({{"requestId", attempt}, {"state", "published"}}), value(verified)}}}}});

  json args{{"workspaceId", ws}, {"id", id}};
  std::vector<std::string> before = database_rows(data.path());
  EXPECT_EQ(server.error("vexa_instagram_publish_receipt", args), "invalid_receipt");
  EXPECT_EQ(server.error("vexa_instagram_publish_receipt", args), "missing_provider_id");
  // Both malformed read-backs left every row, and the schema, unchanged.
  EXPECT_EQ(database_rows(data.path()), before);
  json view = server.ok("vexa_instagram_draft_get", args);
  EXPECT_EQ(view["state"], "published_unverified");
  EXPECT_EQ(view["receipt"], stored);
  // The list returns the same view as a direct read of the draft.
  EXPECT_EQ(server.ok("vexa_instagram_drafts_list", {{"workspaceId", ws}})["items"].at(0), view);

  // A sound read-back is stored as before.
  view = server.ok("vexa_instagram_publish_receipt", args);
  EXPECT_EQ(view["state"], "published");
  EXPECT_EQ(view["receipt"], verified);
  // One companion call per receipt read; the draft reads made none.
  EXPECT_EQ(CompanionRig::log(data.path()).size(), 3u);
}

}  // namespace
}  // namespace vexa::testing
