// The memory tool family as a host sees it: three descriptors after the
// core tools, exact routing to their own operations, and the road from a
// staged proposal through the user's review to a cited entry.
#include <string>

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fixtures.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Number of tools the server lists ahead of the memory family. The listing test expects the three
// memory descriptors at indices 14, 15 and 16.
constexpr size_t kCoreTools = 14;

// Pins every descriptor field by field: the names in order, and a description built as "Vexa "
// plus the operation plus a shared tail. Only search and get are annotated read-only. Each tool
// must have exactly four keys, so adding any field to a descriptor fails this test.
TEST(MemoryTools, CatalogDescriptors) {
  json tools = memory::catalog();
  ASSERT_EQ(tools.size(), 3u);
  const char* names[] = {"vexa_memory_search", "vexa_memory_get", "vexa_memory_request"};
  const char* operations[] = {"memory.search", "memory.get", "memory.request"};
  // The tail is shared by all three descriptions and places memory::kPolicy between a leading ". "
  // and the request guidance. Any change to the policy text therefore changes every description.
  const std::string tail =
      std::string(". ") + memory::kPolicy +
      " Requests stage an exact proposal for human review in Platform / Memory; pending is not saved. Never "
      "manufacture confirmation. Use a stable unique requestId; read vexa_memory_get after approval. Corrections "
      "and forget require the current id and expectedRevision.";
  for (size_t i = 0; i < 3; ++i) {
    const json& tool = tools[i];
    EXPECT_EQ(tool.at("name"), names[i]);
    EXPECT_EQ(tool.at("description"), std::string("Vexa ") + operations[i] + tail) << names[i];
    // i < 2 makes readOnlyHint true for search (index 0) and get (index 1) and false for request,
    // while destructiveHint is false for all three.
    EXPECT_EQ(tool.at("annotations"), (json{{"destructiveHint", false}, {"readOnlyHint", i < 2}})) << names[i];
    EXPECT_EQ(tool.size(), 4u) << names[i];
  }
  // Search takes a query of 1 to 200 characters and an optional limit of 1 to 5.
  // additionalProperties false means keys outside these three are rejected by the schema.
  EXPECT_EQ(tools[0].at("inputSchema"),
            (json{{"type", "object"},
                  {"properties",
                   {{"workspaceId", {{"type", "string"}}},
                    {"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}},
                    {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}}}}},
                  {"required", {"workspaceId", "query"}},
                  {"additionalProperties", false}}));
  EXPECT_EQ(tools[1].at("inputSchema"),
            (json{{"type", "object"},
                  {"properties", {{"workspaceId", {{"type", "string"}}}, {"id", {{"type", "string"}}}}},
                  {"required", {"workspaceId", "id"}},
                  {"additionalProperties", false}}));
  // Builds a string schema restricted to the given enum values. It is reused for the entry fields
  // and for action.
  auto text_enum = [](json values) { return json{{"type", "string"}, {"enum", std::move(values)}}; };
  // In the entry, kind, state and scope are closed enums, and scope allows only "workspace". Text
  // is capped at 2000 characters and the source reference at 500. All five fields are required,
  // and source itself requires both kind and reference.
  json entry{
      {"type", "object"},
      {"properties",
       {{"kind", text_enum({"preference", "decision", "relationship", "lesson"})},
        {"text", {{"type", "string"}, {"maxLength", 2000}}},
        {"state", text_enum({"confirmed", "inferred"})},
        {"scope", text_enum({"workspace"})},
        {"source",
         {{"type", "object"},
          {"properties",
           {{"kind", text_enum({"user", "record", "conversation", "observation"})},
            {"reference", {{"type", "string"}, {"maxLength", 500}}}}},
          {"required", {"kind", "reference"}}}}}},
      {"required", {"kind", "text", "state", "scope", "source"}}};
  // Only workspaceId, requestId and action are required by the schema. The id, expectedRevision
  // and entry fields are optional at this level, even though the description asks for id and
  // expectedRevision on corrections and forget.
  EXPECT_EQ(tools[2].at("inputSchema"),
            (json{{"type", "object"},
                  {"properties",
                   {{"workspaceId", {{"type", "string"}}},
                    {"requestId", {{"type", "string"}}},
                    {"action", text_enum({"save", "forget", "supersede"})},
                    {"id", {{"type", "string"}}},
                    {"expectedRevision", {{"type", "integer"}}},
                    {"entry", entry}}},
                  {"required", {"workspaceId", "requestId", "action"}},
                  {"additionalProperties", false}}));
}

// Routing is exact string equality. The review, list, requests and receipt names map to no
// operation. So do a bare operation name, an upper-case variant, a trailing space and the empty
// string.
TEST(MemoryTools, ToolOperationMatchesOnlyItsOwnNamesExactly) {
  struct Case {
    const char* tool;
    std::optional<std::string> operation;
  } cases[] = {
      {"vexa_memory_search", "memory.search"},
      {"vexa_memory_get", "memory.get"},
      {"vexa_memory_request", "memory.request"},
      {"vexa_memory_review", std::nullopt},
      {"vexa_memory_list", std::nullopt},
      {"vexa_memory_requests", std::nullopt},
      {"vexa_memory_receipt", std::nullopt},
      {"memory.search", std::nullopt},
      {"VEXA_MEMORY_SEARCH", std::nullopt},
      {"vexa_memory_search ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory::tool_operation(c.tool), c.operation) << c.tool;
}

// Checks tools/list on a running server. The memory descriptors must follow the core tools
// verbatim, and no listed or callable name may reach the review, list, requests or receipt
// operations.
TEST(MemoryTools, ListedAfterTheCoreToolsAndNoToolReachesTheUsersDecisions) {
  TempDir tmp;
  Server server(tmp.path());
  json tools = server.request({{"id", 1}, {"method", "tools/list"}}).at("result").at("tools");
  // Asserting the size first stops the test before it indexes past the end of a short list.
  ASSERT_GE(tools.size(), kCoreTools + 3);
  json catalog = memory::catalog();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tools[kCoreTools + i], catalog[i]) << i;
  for (const json& tool : tools) {
    const std::string name = tool.at("name");
    for (const char* hidden : {"review", "list", "requests", "receipt"})
      EXPECT_NE(name, std::string("vexa_memory_") + hidden);
  }
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  // Both tool-style names and raw operation names are tried, so memory.review cannot be reached
  // through a tool call either. Each attempt must yield code -32602 with "unknown Vexa tool".
  for (const char* name : {"vexa_memory_review", "vexa_memory_list", "vexa_memory_requests", "vexa_memory_receipt",
                           "memory.review", "memory.list", "memory.requests", "memory.receipt"}) {
    json answer = server.call(name, {{"workspaceId", ws}, {"requestId", "r"}, {"decision", "approve"}});
    ASSERT_TRUE(answer.contains("error")) << name;
    EXPECT_EQ(answer.at("error").at("code"), -32602) << name;
    EXPECT_EQ(answer.at("error").at("message"), "unknown Vexa tool") << name;
  }
  // Review-shaped arguments still run each tool's own operation.
  EXPECT_EQ(server.error("vexa_memory_get", {{"workspaceId", ws}, {"requestId", "r"}, {"decision", "approve"}}),
            "id is required (maximum 100 characters)");
  // Each tool reports its own first missing field with that field's length cap: 100 for get's id,
  // 200 for search's query and 20 for request's action. This shows the review-shaped keys are
  // ignored.
  EXPECT_EQ(server.error("vexa_memory_search", {{"workspaceId", ws}, {"requestId", "r"}, {"decision", "approve"}}),
            "query is required (maximum 200 characters)");
  EXPECT_EQ(server.error("vexa_memory_request", {{"workspaceId", ws}, {"requestId", "r"}, {"decision", "approve"}}),
            "action is required (maximum 20 characters)");
  // Expects the server's wait to report 0 once all calls are done.
  EXPECT_EQ(server.wait(), 0);
}

// Walks the full path: stage a save through the tool, confirm search cannot see the pending
// proposal, and approve through memory.review outside the server. Then read the entry with its
// revision-1 citation and replay the original request.
TEST(MemoryTools, StagedThroughTheServerApprovedByTheUserReadWithItsCitation) {
  TempDir tmp;
  Server server(tmp.path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  json entry{{"kind", "preference"},
             {"text", "Prefers a vocal mic without a windscreen"},
             {"state", "confirmed"},
             {"scope", "workspace"},
             {"source", {{"kind", "conversation"}, {"reference", "call with the user"}}}};
  json request{{"workspaceId", ws}, {"requestId", "mic-1"}, {"action", "save"}, {"entry", entry}};
  json staged = server.ok("vexa_memory_request", request);
  EXPECT_EQ(staged.at("state"), "pending_user_approval");
  EXPECT_EQ(staged.at("reviewIn"), "Platform / Memory");
  // Right after staging, search returns an empty items array for a query that later matches.
  EXPECT_EQ(server.ok("vexa_memory_search", {{"workspaceId", ws}, {"query", "mic"}}).at("items"), json::array())
      << "pending is not saved";

  // The user approves in the desktop app, which calls the operation itself.
  auto reviewed =
      memory::dispatch(tmp.path(), "memory.review", {{"workspaceId", ws}, {"requestId", "mic-1"}, {"decision", "approve"}});
  // The dispatch runs on the same data directory the server uses, so it reaches the review
  // operation the server refuses. Its receipt carries the new memoryId.
  ASSERT_TRUE(reviewed.has_value()) << reviewed.error();
  const std::string id = reviewed->at("memoryId");

  json view = server.ok("vexa_memory_get", {{"workspaceId", ws}, {"id", id}});
  EXPECT_EQ(view.at("citation"), "vexa-memory://" + ws + "/" + id + "?revision=1");
  EXPECT_EQ(view.at("text"), entry.at("text"));
  // The query "VOCAL MIC" matches text containing "vocal mic", so search ignores case. The single
  // hit must equal the get view exactly.
  json found = server.ok("vexa_memory_search", {{"workspaceId", ws}, {"query", "VOCAL MIC"}});
  ASSERT_EQ(found.at("items").size(), 1u);
  EXPECT_EQ(found.at("items")[0], view);
  EXPECT_EQ(found.at("policy"), memory::kPolicy);
  // Replaying the same requestId after approval returns state verified with the review receipt,
  // instead of another pending proposal.
  json retry = server.ok("vexa_memory_request", request);
  EXPECT_EQ(retry.at("state"), "verified");
  EXPECT_EQ(retry.at("receipt"), *reviewed);
  // The same id looked up under another workspace id is refused with a message about the
  // workspace, not about the entry.
  EXPECT_EQ(server.error("vexa_memory_get", {{"workspaceId", "elsewhere"}, {"id", id}}), "Unknown local workspace");
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace vexa
