// A whole Gmail import through vexa-mcp and a scripted companion beside it:
// status, preview, commit, and the receipts read back.
#include <gtest/gtest.h>

#include "companion_rig.hpp"
#include "e2e.hpp"
#include "source_fake.hpp"

namespace vexa::testing {
namespace {

// Wraps a value in the reply envelope the scripted companion sends back; the failure case at the
// end uses ok false with an error text instead.
json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }

TEST(SourceImportE2E, StatusPreviewCommitStatus) {
  CompanionRig rig(/*with_server=*/true);
  TempDir data;
  Server server(data.path(), {}, {}, rig.server_path());
  std::string ws = server.ok("vexa_workspace_create", {{"name", "Stage"}}).at("id");

  // m1 appears twice, so the preview below selects three records out of the four the page returns.
  json records = json::array({gmail_record("m1", "Booking request"), gmail_record("m2", "Rider"),
                              gmail_record("m3", "Invoice question"), gmail_record("m1", "Booking request")});
  // Scripts one reply per companion operation, kept under the data directory, which is also where
  // the call log is read from.
  CompanionRig::script(
      data.path(),
      {{"operations",
        {{"connections.status",
          {{"reply", ok({{"provider", "gmail"}, {"state", "connected"}, {"connectedAccountId", "acct-1"}})}}},
         {"connections.import",
          {{"reply", ok(page(records, nullptr, {{"scannedCount", 4}, {"excludedCount", 0}}))}}}}}});

  json status = server.ok("vexa_sources_status", {{"workspaceId", ws}, {"provider", "gmail"}});
  // Capabilities are all true for a connected reply that names an account, and no import exists
  // yet.
  EXPECT_EQ(json_text(status["capabilities"]), R"({"import":true,"preview":true,"read":true})");
  EXPECT_TRUE(status["latestImport"].is_null());

  json preview = server.ok("vexa_sources_preview",
                           {{"workspaceId", ws}, {"provider", "gmail"}, {"connectedAccountId", "acct-1"}});
  EXPECT_EQ(preview["selectedCount"], 3);
  EXPECT_EQ(preview["newCount"], 3);
  EXPECT_EQ(preview["coverage"], "complete");
  EXPECT_FALSE(preview.contains("snapshots"));
  auto log = CompanionRig::log(data.path());
  // The third logged call is the import, and its input is exactly the scope the preview reports.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["operation"], "connections.import");
  EXPECT_EQ(json_text(log[2]["input"]), json_text(preview["scope"]));

  // The commit names the preview and its revision; the idempotency key is what lets the repeat
  // below answer from the stored receipt.
  json commit{{"workspaceId", ws},
              {"previewId", preview["previewId"]},
              {"expectedRevision", preview["revision"]},
              {"idempotencyKey", "import-1"},
              {"confirmed", true}};
  json receipt = server.ok("vexa_imports_commit", commit);
  EXPECT_EQ(receipt["state"], "complete");
  EXPECT_EQ(receipt["createdCount"], 3);
  ASSERT_EQ(receipt["records"].size(), 3u);
  // Receipt records keep the page order, so the second one is the Rider message.
  json saved = server.ok("vexa_records_get",
                         {{"workspaceId", ws}, {"entity", "interactions"}, {"id", receipt["records"][1]["id"]}});
  EXPECT_EQ(saved["title"], "Rider");

  // A retry answers the stored receipt without starting the companion.
  std::size_t calls = CompanionRig::log(data.path()).size();
  EXPECT_EQ(json_text(server.ok("vexa_imports_commit", commit)), json_text(receipt));
  EXPECT_EQ(CompanionRig::log(data.path()).size(), calls);

  // The job id is the preview id, and both the job status and the provider status return the
  // stored receipt.
  EXPECT_EQ(json_text(server.ok("vexa_imports_status", {{"workspaceId", ws}, {"jobId", preview["previewId"]}})),
            json_text(receipt));
  status = server.ok("vexa_sources_status", {{"workspaceId", ws}, {"provider", "gmail"}});
  EXPECT_EQ(json_text(status["latestImport"]), json_text(receipt));

  // A companion failure reaches the caller unchanged.
  CompanionRig::script(data.path(), {{"reply", {{"ok", false}, {"error", "Reconnect Gmail"}}}});
  EXPECT_EQ(server.error("vexa_sources_status", {{"workspaceId", ws}, {"provider", "gmail"}}), "Reconnect Gmail");
}

}  // namespace
}  // namespace vexa::testing
