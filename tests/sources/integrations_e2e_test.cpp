// Context search through vexa-mcp: the workspace gate, the companion beside
// the server's executable, and the shipped offline companion.
#include <gtest/gtest.h>

#include "companion_rig.hpp"
#include "e2e.hpp"

namespace vexa::testing {
namespace {

// The error the server gives when no companion executable sits beside it.
constexpr const char* kUnavailable = "Integration companion unavailable. Reinstall the complete Vexa app.";

// Later searches must name this id to get past the server's workspace gate.
std::string create_workspace(Server& server) {
  return server.ok("vexa_workspace_create", {{"name", "Stage"}}).at("id").get<std::string>();
}

TEST(ContextSearchE2E, GateThenCompanionBesideTheServer) {
  // The rig supplies a server path with a scripted companion beside it; the companion logs each
  // call and, unless scripted, echoes its request back.
  CompanionRig rig(/*with_server=*/true);
  TempDir data;
  Server server(data.path(), {}, {}, rig.server_path());

  // No workspace yet: refused before any companion starts.
  EXPECT_EQ(server.error("vexa_context_search", {{"workspaceId", "w"}, {"query", "gig"}}), "Unknown local workspace");
  std::string id = create_workspace(server);
  // A missing id, an unknown id and a non-string id each get the same gate refusal.
  for (const json& args : {json{{"query", "gig"}}, json{{"workspaceId", id + "x"}, {"query", "gig"}},
                           json{{"workspaceId", 7}, {"query", "gig"}}})
    EXPECT_EQ(server.error("vexa_context_search", args), "Unknown local workspace") << args;
  // An empty log shows that the gate refused every call before any companion was started.
  EXPECT_TRUE(CompanionRig::log(data.path()).empty());

  json args{{"workspaceId", id}, {"query", "Blue Note"}, {"limit", 3}};
  // The echoed request shows that the server forwards the tool arguments, workspaceId included,
  // unchanged as the context.search input.
  EXPECT_EQ(server.ok("vexa_context_search", args), (json{{"input", args}, {"operation", "context.search"}}));
  auto log = CompanionRig::log(data.path());
  ASSERT_EQ(log.size(), 1u);
  // The companion is told which data directory the server uses.
  EXPECT_EQ(log[0]["dataDir"], data.path());

  // The scripted refusal carries only a detail tag; the server turns "query_bounds" into the
  // sentence below, prefixed with the reason.
  CompanionRig::script(
      data.path(),
      {{"reply", {{"ok", false}, {"error", {{"reason", "invalid_configuration"}, {"detail", "query_bounds"}}}}}});
  EXPECT_EQ(server.error("vexa_context_search", args),
            "invalid_configuration: Use a nonblank search of at most 200 characters.");

  // With the companion file gone, the same search fails with kUnavailable instead of a companion
  // reply.
  rig.remove_companion();
  EXPECT_EQ(server.error("vexa_context_search", args), kUnavailable);
}

TEST(ContextSearchE2E, ShippedCompanionHasNoConnectedSource) {
  TempDir data;
  // Without a rig path, the server starts the companion shipped beside it, which answers offline
  // with empty results.
  Server server(data.path());
  std::string id = create_workspace(server);
  EXPECT_EQ(server.ok("vexa_context_search", {{"workspaceId", id}, {"query", "invoice"}}),
            (json{{"results", json::array()}, {"sources", json::array()}}));
  EXPECT_EQ(server.error("vexa_context_search", {{"workspaceId", id}, {"query", " "}}),
            "invalid_configuration: Use a nonblank search of at most 200 characters.");
  EXPECT_EQ(server.error("vexa_context_search", {{"workspaceId", id}, {"query", "x"}, {"limit", 6}}),
            "invalid_configuration: Request between 1 and 5 history results.");
}

}  // namespace
}  // namespace vexa::testing
