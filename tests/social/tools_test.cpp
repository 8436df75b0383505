// The Instagram tool family: its catalog, the argument checks in front of the
// engine, and the tools through the real server.
#include <set>
#include <string>

#include "core/uuid.hpp"
#include "social/social_mcp.hpp"
#include "social_fixture.hpp"

namespace vexa::testing {
namespace {

// The ten tool names in the order the catalog must list them, because the catalog test compares
// rows by index. No name here publishes, and NoToolPublishes walks this same list.
const std::vector<std::string> kTools = {
    "vexa_instagram_drafts_list",       "vexa_instagram_draft_get",
    "vexa_instagram_draft_create",      "vexa_instagram_draft_save_status",
    "vexa_instagram_draft_update",      "vexa_instagram_media_validate",
    "vexa_instagram_connection_status", "vexa_instagram_request_publication_approval",
    "vexa_instagram_approval_status",   "vexa_instagram_publish_receipt"};

TEST(InstagramTools, CatalogRowsAndAnnotations) {
  json catalog = social_mcp::catalog();
  // An equal size means the catalog has no row beyond these ten.
  ASSERT_EQ(catalog.size(), kTools.size());
  // Only these four rows must carry openWorldHint true; every other row must carry false.
  const std::set<std::string> open_world = {"vexa_instagram_media_validate", "vexa_instagram_connection_status",
                                            "vexa_instagram_request_publication_approval",
                                            "vexa_instagram_publish_receipt"};
  // Only these four rows must carry readOnlyHint true. destructiveHint must be false on all ten
  // rows.
  const std::set<std::string> read_only = {"vexa_instagram_drafts_list", "vexa_instagram_draft_get",
                                           "vexa_instagram_draft_save_status", "vexa_instagram_approval_status"};
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    const std::string& name = kTools[i];
    const json& tool = catalog[i];
    EXPECT_EQ(tool["name"], name);
    EXPECT_TRUE(social_mcp::handles(name));
    EXPECT_EQ(tool["annotations"], (json{{"readOnlyHint", read_only.contains(name)},
                                         {"destructiveHint", false},
                                         {"openWorldHint", open_world.contains(name)}}))
        << name;
    // Each catalog row must carry exactly the schema that schema() returns for that name.
    EXPECT_EQ(tool["inputSchema"], social_mcp::schema(name));
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
  }
  // A publish tool name and a dotted engine operation name are both refused, so neither can be
  // reached as a tool.
  EXPECT_FALSE(social_mcp::handles("vexa_instagram_publish"));
  EXPECT_FALSE(social_mcp::handles("social.publish"));

  // The whole list schema is spelled out. ChecksRunInOrderBeforeTheEngine depends on its bounds:
  // offset 100000 passes and 100001 fails.
  EXPECT_EQ(social_mcp::schema("vexa_instagram_drafts_list"),
            json::parse(R"({"type":"object","additionalProperties":false,"required":["workspaceId"],"properties":{
              "workspaceId":{"type":"string","minLength":1,"maxLength":512},
              "offset":{"type":"integer","minimum":0,"maximum":100000},
              "query":{"type":"string","maxLength":160}}})"));
  json update = social_mcp::schema("vexa_instagram_draft_update");
  // The required names in their listed order. The "update needs caption" case leaves out only
  // caption and gets exactly that message.
  EXPECT_EQ(update["required"], (json{"workspaceId", "requestId", "id", "expectedRevision", "title", "caption",
                                      "imageUrl", "connectedAccountId", "expectedImageSha256"}));
  // A minimum of 1 here matches the "revision zero" case, which is refused before the engine runs.
  EXPECT_EQ(update["properties"]["expectedRevision"], (json{{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(update["properties"]["requestId"]["format"], "uuid");
  // imageAlt is optional, since it is absent from required, but it must not be empty when given.
  EXPECT_EQ(update["properties"]["imageAlt"], (json{{"type", "string"}, {"minLength", 1}, {"maxLength", 512}}));
  // fields() returns a pair of lists, required first and then optional, as NoToolPublishes unpacks
  // it. An unknown tool gets two empty lists.
  EXPECT_EQ(social_mcp::fields("nope"), (std::pair<std::vector<std::string>, std::vector<std::string>>{}));
}

class ToolFront : public SocialTest {
 protected:
  // This calls the tool layer directly rather than SocialTest::run, so workspaceId is never filled
  // in and the tool-side checks see the input exactly as sent.
  Result call(const std::string& tool, const json& input) {
    return social_mcp::dispatch_with(data, tool, input, companion.invoker());
  }
};

TEST_F(ToolFront, ChecksRunInOrderBeforeTheEngine) {
  struct Case {
    const char* name;
    std::string tool;
    json input;
    std::string message;
  };
  json w{{"workspaceId", ws}};
  // Each case's extra keys are merged over the bare workspace input. update() overwrites any key
  // the two share.
  auto plus = [&](json extra) {
    json input = w;
    input.update(extra);
    return input;
  };
  // The cases show the order of checks: tool name, then object shape, then unsupported arguments,
  // then required names in list order, then types, then ranges. A case whose message comes from
  // the engine shows that the tool layer passed that input through. An empty message means
  // success. With "b" and "B" both present, B is reported first. In "null counts as present", id:
  // null passes the required check and then fails the type check.
  std::vector<Case> cases = {
      {"unknown tool", "vexa_instagram_publish", w, "Unknown Instagram tool"},
      {"not an object", "vexa_instagram_drafts_list", json::array(), "Arguments must be an object"},
      {"limit", "vexa_instagram_drafts_list", plus({{"limit", 5}}), "Unsupported argument: limit"},
      {"unknown before missing", "vexa_instagram_draft_get", plus({{"zzz", 1}}), "Unsupported argument: zzz"},
      {"upper case first", "vexa_instagram_draft_get", plus({{"id", "x"}, {"b", 1}, {"B", 1}}), "Unsupported argument: B"},
      {"continueConfirmed refused", "vexa_instagram_publish_receipt", plus({{"id", "x"}, {"continueConfirmed", true}}),
       "Unsupported argument: continueConfirmed"},
      {"confirmed refused", "vexa_instagram_request_publication_approval", plus({{"confirmed", true}}),
       "Unsupported argument: confirmed"},
      {"missing in list order", "vexa_instagram_draft_create", w, "requestId is required"},
      {"null counts as present", "vexa_instagram_draft_get", plus({{"id", nullptr}}), "id must be a string"},
      {"update needs caption", "vexa_instagram_draft_update",
       plus({{"requestId", "r"}, {"id", "x"}, {"expectedRevision", 1}, {"title", "t"}, {"imageUrl", ""},
             {"connectedAccountId", ""}, {"expectedImageSha256", ""}}),
       "caption is required"},
      {"offset max", "vexa_instagram_drafts_list", plus({{"offset", 100000}}), ""},
      {"offset over", "vexa_instagram_drafts_list", plus({{"offset", 100001}}), "offset is out of range"},
      {"offset negative", "vexa_instagram_drafts_list", plus({{"offset", -1}}), "offset must be a nonnegative integer"},
      {"offset fraction", "vexa_instagram_drafts_list", plus({{"offset", 2.5}}), "offset must be a nonnegative integer"},
      {"offset text", "vexa_instagram_drafts_list", plus({{"offset", "1"}}), "offset must be a nonnegative integer"},
      {"revision zero", "vexa_instagram_request_publication_approval",
       plus({{"requestId", "r"}, {"id", "x"}, {"expectedRevision", 0}, {"expectedInstagramAccountId", "ig"}}),
       "expectedRevision is out of range"},
      {"revision one passes to the engine", "vexa_instagram_request_publication_approval",
       plus({{"requestId", "r"}, {"id", "x"}, {"expectedRevision", 1}, {"expectedInstagramAccountId", "ig"}}),
       "Invalid approval request ID"},
      {"title boolean", "vexa_instagram_draft_create", plus({{"requestId", "r"}, {"title", true}}), "title must be a string"},
      {"title number", "vexa_instagram_draft_create", plus({{"requestId", "r"}, {"title", 3}}), "title must be a string"},
      {"empty title reaches the save", "vexa_instagram_draft_create", plus({{"requestId", uuid_v4()}, {"title", ""}}),
       "Use a draft title of 1\u2013200 characters"},
      {"query too long for the engine", "vexa_instagram_drafts_list", plus({{"query", std::string(161, 'q')}}),
       "Search must be 160 characters or fewer"},
      {"workspace checked by the engine", "vexa_instagram_drafts_list", {{"workspaceId", ""}}, "workspaceId is required"},
  };
  for (auto& c : cases) {
    auto out = call(c.tool, c.input);
    // On success the result is compared as an empty string, which matches the "offset max" case.
    EXPECT_EQ(out ? "" : out.error(), c.message) << c.name;
  }
  // No case, including the one that succeeded, made a companion call.
  EXPECT_TRUE(companion.calls.empty());
}

TEST_F(ToolFront, ToolsRunTheirOperations) {
  std::string request = uuid_v4();
  auto made = call("vexa_instagram_draft_create", {{"workspaceId", ws}, {"requestId", request}, {"title", "Tour"}});
  ASSERT_TRUE(made) << made.error();
  // Asking save_status with the same requestId returns the very draft that create answered with.
  auto status = call("vexa_instagram_draft_save_status", {{"workspaceId", ws}, {"requestId", request}});
  ASSERT_TRUE(status);
  // The draft under "draft" must equal the object that create returned.
  EXPECT_EQ((*status)["draft"], *made);
  auto updated = call("vexa_instagram_draft_update",
                      {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"id", (*made)["id"]}, {"expectedRevision", 1},
                       {"title", "Tour 2"}, {"caption", ""}, {"imageUrl", ""}, {"connectedAccountId", ""},
                       {"expectedImageSha256", ""}});
  ASSERT_TRUE(updated) << updated.error();
  // The update was sent with expectedRevision 1 and now reports revision 2.
  EXPECT_EQ((*updated)["revision"], 2);
  auto listed = call("vexa_instagram_drafts_list", {{"workspaceId", ws}, {"query", "tour 2"}});
  ASSERT_TRUE(listed);
  // The search "tour 2" finds the draft titled "Tour 2" despite the different case.
  EXPECT_EQ((*listed)["total"], 1);
  // The companion reports an unavailable state, and the tool answers with a null account instead
  // of an error.
  companion.on("connections.status", json{{"state", "unavailable"}});
  auto connection = call("vexa_instagram_connection_status", {{"workspaceId", ws}});
  ASSERT_TRUE(connection);
  EXPECT_TRUE((*connection)["account"].is_null());
}

// Consent: whatever an assistant sends, no tool starts a publication.
TEST_F(ToolFront, NoToolPublishes) {
  // 64 characters, the length of a hex SHA-256 digest.
  const std::string digest(64, 'a');
  json draft = *call("vexa_instagram_draft_create",
                     {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"title", "Tour"}, {"imageUrl", "https://x/p.jpg"},
                      {"connectedAccountId", "conn-1"}, {"expectedImageSha256", digest}});
  // One account reply serves every companion operation a tool may call.
  json account{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "CREATOR"}};
  std::string approval = uuid_v4();
  // Holds a value for every argument name any tool takes, so each tool's input can be built from
  // its own field lists.
  json values{{"workspaceId", ws}, {"id", draft["id"]}, {"requestId", approval}, {"expectedRevision", 1},
              {"expectedInstagramAccountId", "ig-1"}, {"title", "Tour"}, {"caption", ""},
              {"imageUrl", "https://x/p.jpg"}, {"connectedAccountId", "conn-1"}, {"expectedImageSha256", digest},
              {"offset", 0}, {"query", ""}, {"imageAssetId", ""}, {"imageAlt", "a"}};
  for (const auto& name : kTools) {
    // Replies are queued again on every round, because each companion call consumes one reply.
    // Replies left unused simply stay queued.
    for (const char* op : {"instagram.account", "instagram.preview", "connections.status", "instagram.receipt"})
      companion.on(op, account);
    auto [required, optional] = social_mcp::fields(name);
    json input = json::object();
    for (const auto& list : {required, optional})
      for (const auto& key : list) input[key] = values[key];
    // Update edits a second draft. The first draft therefore stays at revision 1, and the later
    // approval request, sent with expectedRevision 1, still matches it.
    if (name == "vexa_instagram_draft_update") {  // edits another draft, so the approval still fits
      input["requestId"] = uuid_v4();
      input["id"] = (*call("vexa_instagram_draft_create", {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"title", "B"}}))["id"];
      EXPECT_TRUE(call(name, input)) << name;
    }
    // The result is ignored. What matters is what this call and the refused one below leave
    // behind.
    call(name, input);
    json with_consent = input;
    with_consent["confirmed"] = true;
    // Adding confirmed is refused for every tool, whatever else the input holds.
    EXPECT_EQ(call(name, with_consent).error(), "Unsupported argument: confirmed") << name;
  }
  // No call at all reached the companion's publish operation.
  for (const auto& [operation, input] : companion.calls) EXPECT_NE(operation, "instagram.publish");
  // No draft left the draft state or picked up a request_id.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_drafts WHERE state<>'draft' OR request_id IS NOT NULL"), 0);
  // Exactly one approval row exists, from the single request_publication_approval call. Its
  // confirmed retry was refused before the engine ran.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_approval_requests"), 1);
}

}  // namespace
}  // namespace vexa::testing
