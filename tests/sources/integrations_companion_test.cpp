// The shipped companion: its operation checks and offline answers, by
// itself and through the bridge as the server starts it.
#include <gtest/gtest.h>

#include <filesystem>

#include "companion.hpp"
#include "e2e.hpp"
#include "sources/integrations.hpp"

namespace vexa::testing {
namespace {

// Wraps the operation and input into one JSON request text and passes it to companion::answer with
// an OfflineProvider, so every case goes through the same text-parsing path as a real request.
json ask(const std::string& operation, const json& input) {
  return companion::answer(companion::OfflineProvider(), json_text({{"operation", operation}, {"input", input}}));
}

// Returns a changed copy, so the shared `publish` input stays without `confirmed` and each publish
// case starts from the same base.
json with(json object, const char* key, json value) {
  object[key] = std::move(value);
  return object;
}

// A refusal is `ok: false` plus an error that is either a plain message or a structured object.
json failure(json error) { return json{{"ok", false}, {"error", std::move(error)}}; }
// Configuration refusals carry the reason "invalid_configuration" and a short detail tag, such as
// "query_bounds" or "limit_bounds", instead of prose.
json config(const char* detail) { return failure({{"reason", "invalid_configuration"}, {"detail", detail}}); }

TEST(Companion, ChecksEachOperationAndAnswersOffline) {
  // A publish input that passes the shape checks (the digest is 64 characters) but has no
  // `confirmed` member, so the first publish case reaches only the confirmation check.
  const json publish{{"requestId", "0b1d7e4e-3c1f-4a53-9d0e-6c1f9a0c2b11"},
                     {"connectedAccountId", "ca"},
                     {"caption", "c"},
                     {"imageUrl", "https://example.test/a.jpg"},
                     {"expectedImageSha256", std::string(64, 'a')},
                     {"instagramAccountId", "ig"}};
  struct Case {
    std::string operation;
    json input;
    // Each case pairs an operation and its input with the whole reply expected, compared member
    // for member.
    json reply;
  } cases[] = {
      {"context.search",
       {{"query", "gig"}},
       {{"ok", true}, {"value", {{"results", json::array()}, {"sources", json::array()}}}}},
      {"context.search",
       {{"query", "gig"}, {"limit", 1}},
       {{"ok", true}, {"value", {{"results", json::array()}, {"sources", json::array()}}}}},
      {"context.search", {{"query", " \t"}}, config("query_bounds")},
      {"context.search", json::object(), config("query_bounds")},
      {"context.search", {{"query", std::string(201, 'a')}}, config("query_bounds")},
      {"context.search", {{"query", "a"}, {"limit", 0}}, config("limit_bounds")},
      {"context.search", {{"query", "a"}, {"limit", 6}}, config("limit_bounds")},
      {"context.search", {{"query", "a"}, {"limit", 2.0}}, config("limit_bounds")},
      {"connections.status",
       {{"provider", "gmail"}},
       {{"ok", true}, {"value", {{"provider", "gmail"}, {"state", "not_connected"}, {"connectedAccountId", nullptr}}}}},
      {"connections.status", {{"provider", "slack"}}, failure("Unsupported provider")},
      {"connections.import",
       {{"provider", "googlecalendar"}, {"connectedAccountId", "a"}},
       failure("Google account not connected. Connect it in the Vexa app.")},
      {"connections.import", {{"provider", "instagram"}, {"connectedAccountId", "a"}}, failure("Unsupported provider")},
      {"instagram.publish", publish, failure("Publishing requires confirmed true")},
      {"instagram.publish", with(publish, "confirmed", "true"), failure("Publishing requires confirmed true")},
      {"instagram.publish", with(publish, "confirmed", true), failure("connection_unavailable")},
      {"instagram.account", {{"connectedAccountId", "ca"}}, failure("connection_unavailable")},
      {"instagram.preview", {{"imageUrl", "https://example.test/a.jpg"}}, failure("connection_unavailable")},
      {"instagram.receipt", {{"requestId", "r"}, {"continueConfirmed", false}}, failure("connection_unavailable")},
      {"auth.logout", json::object(), {{"ok", true}, {"value", {{"signedOut", true}}}}},
      {"connections.begin",
       {{"provider", "gmail"}},
       failure("Google account not connected. Connect it in the Vexa app.")},
      {"context.search", json::array(), failure("Integration input must be an object")},
      {"files.delete", json::object(), failure("Unsupported integration operation")},
  };
  // Streaming the operation and input after a failed comparison shows which row of the table
  // broke.
  for (const auto& c : cases) EXPECT_EQ(ask(c.operation, c.input), c.reply) << c.operation << " " << c.input;
  // Text that is not JSON is refused with a plain message before any operation is looked up.
  EXPECT_EQ(companion::answer(companion::OfflineProvider(), "not json"), failure("Invalid integration request"));
}

TEST(Companion, RunsAsTheServerStartsIt) {
  TempDir data;
  // The bridge is handed the directory that holds the server executable, which is where the server
  // finds the companion it starts.
  const std::string beside_server = std::filesystem::path(VEXA_MCP_PATH).parent_path().string();
  // dispatch yields the reply value on success and the error text otherwise, so a companion
  // refusal surfaces as `error()`.
  auto status = integrations::dispatch(beside_server, data.path(), "connections.status", {{"provider", "instagram"}});
  ASSERT_TRUE(status) << status.error();
  // Only the absence of a connection is asserted, since the shipped companion runs with no account
  // set up in this fresh data directory.
  EXPECT_NE(status->at("state"), "connected");
  auto publish = integrations::dispatch(beside_server, data.path(), "instagram.publish",
                                        {{"connectedAccountId", "a"}, {"requestId", "r"}});
  // The publish input lacks `confirmed`, so the refusal is the confirmation message, passed
  // through the bridge unchanged.
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error(), "Publishing requires confirmed true");
}

}  // namespace
}  // namespace vexa::testing
