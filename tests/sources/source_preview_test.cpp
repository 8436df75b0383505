// Source status and previews through the engine, with a scripted companion.
#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "source_fake.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_jobs.hpp"

namespace vexa::source_jobs {
namespace {

using testing::gmail_record;
using testing::page;

// Adds to the engine fixture helpers that preview the gmail account acct-1, count stored jobs and
// store finished jobs directly.
class SourcePreview : public testing::SourceEngineTest {
 protected:
  // Always sets provider and account, overriding the input; a failed preview records a test
  // failure and returns null.
  json preview(json input = json::object()) {
    input["provider"] = "gmail";
    input["connectedAccountId"] = "acct-1";
    auto out = run("sources.preview", std::move(input));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : json();
  }
  std::string preview_error(json input) {
    input["provider"] = "gmail";
    input["connectedAccountId"] = "acct-1";
    auto out = run("sources.preview", std::move(input));
    // Returns the error text, or the words no error when the preview succeeds, so expectations
    // compare plain strings.
    return out ? "no error" : out.error();
  }
  int64_t jobs() {
    auto conn = db(dir);
    auto stmt = conn->prepare("SELECT count(*) FROM source_jobs");
    (void)stmt->step();
    return stmt->int64(0);
  }
  // Stores a complete job holding only scope and receipt through the store's save, without running
  // a preview.
  void store_job(const std::string& id, const json& scope, const json& receipt) {
    ASSERT_TRUE(save(dir, json{{"previewId", id}, {"scope", scope}, {"state", "complete"}, {"receipt", receipt}}));
  }
};

// Each case fails at an earlier check than the next: the workspace is looked up before the
// operation name, workspaceId is required before anything, the operation must be known before
// fields are checked, and so on down to the maxRecords bound, where 26 is refused while the
// default seen in scopes later is 25.
TEST_F(SourcePreview, EntryChecksComeInOrder) {
  struct Case {
    std::string operation;
    json input;
    std::string expected;
  } cases[] = {
      {"bogus", json{{"workspaceId", "nope"}}, "Unknown local workspace"},
      {"sources.status", json::object(), "workspaceId is required and bounded"},
      {"bogus", json{{"workspaceId", ws}, {"extra", 1}}, "Unsupported source job operation"},
      {"sources.status", json{{"workspaceId", ws}, {"provider", "gmail"}, {"extra", 1}},
       "Unknown source request field"},
      {"imports.status", json{{"workspaceId", ws}, {"previewId", "x"}}, "Unknown source request field"},
      {"sources.preview", json{{"workspaceId", ws}, {"provider", "gmail"}}, "connectedAccountId is required and bounded"},
      {"sources.preview",
       json{{"workspaceId", ws}, {"provider", "gmail"}, {"connectedAccountId", "acct-1"}, {"maxRecords", 26}},
       "Invalid maxRecords bound"},
  };
  for (const auto& c : cases) {
    auto out = dispatch_with(dir, c.operation, c.input, companion.invoker());
    EXPECT_EQ(out ? "no error" : out.error(), c.expected) << c.operation << " " << json_text(c.input);
  }
  // None of the refusals reached the companion.
  EXPECT_TRUE(companion.calls.empty());
}

TEST_F(SourcePreview, StatusReportsCapabilitiesFromTheReply) {
  // The reply's own capabilities field is ignored: capabilities are worked out from state and
  // account, while other fields such as email pass through.
  companion.status = {{"provider", "gmail"}, {"state", "connected"}, {"connectedAccountId", "acct-1"},
                      {"email", "me@example.com"}, {"capabilities", "theirs"}};
  auto out = run("sources.status", {{"provider", "gmail"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json_text((*out)["capabilities"]), R"({"import":true,"preview":true,"read":true})");
  EXPECT_EQ((*out)["email"], "me@example.com");
  EXPECT_TRUE((*out)["latestImport"].is_null());
  // The companion is asked with the provider alone.
  EXPECT_EQ(json_text(companion.calls.at(0).second), R"({"provider":"gmail"})");

  // An empty account id turns every capability off, and an expired state turns read off.
  companion.status["connectedAccountId"] = "";
  EXPECT_EQ(json_text((*run("sources.status", {{"provider", "gmail"}}))["capabilities"]),
            R"({"import":false,"preview":false,"read":false})");
  companion.status["state"] = "expired";
  companion.status["connectedAccountId"] = "acct-1";
  EXPECT_EQ((*run("sources.status", {{"provider", "gmail"}}))["capabilities"]["read"], false);

  // A googlecalendar request answered with a gmail status is a readback mismatch; provider names
  // are case-sensitive.
  EXPECT_EQ(run("sources.status", {{"provider", "googlecalendar"}}).error(), "Invalid source status readback");
  EXPECT_EQ(run("sources.status", {{"provider", "Gmail"}}).error(), "Unsupported source provider");
}

TEST_F(SourcePreview, StatusNamesTheNewestCommittedImportOfTheAccount) {
  // Four jobs: two committed for acct-1, one committed for acct-2, and one for acct-1 with no
  // receipt; only the one ending in 0002 is reported.
  json scope{{"workspaceId", ws}, {"provider", "gmail"}, {"connectedAccountId", "acct-1"}};
  json other = scope;
  other["connectedAccountId"] = "acct-2";
  store_job("f0000000-0000-4000-8000-000000000001", scope, {{"jobId", "old"}});
  store_job("f0000000-0000-4000-8000-000000000002", scope, {{"jobId", "newest-committed"}});
  store_job("f0000000-0000-4000-8000-000000000003", other, {{"jobId", "other-account"}});
  store_job("f0000000-0000-4000-8000-000000000004", scope, nullptr);  // an uncommitted preview

  auto out = run("sources.status", {{"provider", "gmail"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json_text((*out)["latestImport"]), R"({"jobId":"newest-committed"})");

  // A disconnected account reports no latest import even though committed jobs exist.
  companion.status["state"] = "disconnected";
  EXPECT_TRUE((*run("sources.status", {{"provider", "gmail"}}))["latestImport"].is_null());

  // Unverified or not, every row read must be a job.
  auto conn = db(dir);
  // A row whose body is not JSON fails status, though it could not be matched to any account.
  ASSERT_TRUE(conn->exec("INSERT INTO source_jobs VALUES('zz','" + ws + "','nope')"));
  EXPECT_EQ(run("sources.status", {{"provider", "gmail"}}).error(), "Invalid source receipt");
}

TEST_F(SourcePreview, PreviewFreezesDeduplicatedRecords) {
  json existing = gmail_record("m2", "Already here");
  existing["workspaceId"] = ws;
  existing["idempotencyKey"] = "local-1";
  ASSERT_TRUE(testing::dispatch(dir, "records.save", existing));

  // m2 already exists locally and m1 comes twice; the first m1 is kept, giving 2 selected, 1
  // existing and 1 new.
  companion.pages.push_back(
      page(json::array({gmail_record("m1"), gmail_record("m2"), gmail_record("m1", "Same message again")}), nullptr,
           {{"scannedCount", 7}, {"excludedCount", 4}}));
  json out = preview({{"selection", {{"from", "2025-03-01T00:00:00Z"}}}});
  EXPECT_EQ(out["selectedCount"], 2);
  EXPECT_EQ(out["existingCount"], 1);
  EXPECT_EQ(out["newCount"], 1);
  // Scanned and excluded counts come from the page's coverage object; with no next cursor,
  // coverage is complete.
  EXPECT_EQ(out["scannedCount"], 7);
  EXPECT_EQ(out["excludedCount"], 4);
  EXPECT_EQ(out["unknownDateCount"], 0);
  EXPECT_EQ(out["coverage"], "complete");
  EXPECT_TRUE(out["nextCursor"].is_null());
  EXPECT_TRUE(out["startCursor"].is_null());
  EXPECT_EQ(out["dateFiltering"], "page-local");
  EXPECT_EQ(out["continuousSync"], false);
  EXPECT_EQ(out["state"], "preview");
  EXPECT_TRUE(out["receipt"].is_null());
  EXPECT_EQ(out["jobId"], out["previewId"]);
  // The revision is 64 characters, and a preview lives 900 seconds from its fetch.
  EXPECT_EQ(out["revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(out["expiresAt"].get<uint64_t>() - out["fetchedAt"].get<uint64_t>(), 900u);
  EXPECT_FALSE(out.contains("snapshots"));
  EXPECT_EQ(out["records"][0]["title"], "Message");
  // The scope gains the defaults maxPages 1 and maxRecords 25 and is passed unchanged to the
  // companion as the import input.
  EXPECT_EQ(json_text(out["scope"]), json_text(json{{"workspaceId", ws}, {"provider", "gmail"},
                                                    {"connectedAccountId", "acct-1"},
                                                    {"selection", {{"from", "2025-03-01T00:00:00Z"}}},
                                                    {"maxPages", 1}, {"maxRecords", 25}}));
  // The companion got the scope; the stored job holds the snapshots.
  EXPECT_EQ(json_text(companion.calls.at(1).second), json_text(out["scope"]));
  auto stored = load(dir, ws, out["previewId"]);
  ASSERT_TRUE(stored);
  // Snapshots line up with records: null for the new m1, the stored record for m2; the revision is
  // the digest of scope, records and snapshots together.
  EXPECT_TRUE((*stored)["snapshots"][0].is_null());
  EXPECT_EQ((*stored)["snapshots"][1]["title"], "Already here");
  EXPECT_EQ((*stored)["revision"], digest(json{{"scope", (*stored)["scope"]}, {"records", (*stored)["records"]},
                                              {"snapshots", (*stored)["snapshots"]}}));
}

TEST_F(SourcePreview, CarryOverAndContinuation) {
  json first = json::array();
  // Twelve records against maxRecords 10: ten are frozen, two are carried in a stored cursor, and
  // coverage is bounded.
  for (int i = 0; i < 12; ++i) first.push_back(gmail_record("m" + std::to_string(i)));
  companion.pages.push_back(page(first, "provider-page-2"));
  json out = preview({{"maxRecords", 10}, {"maxPages", 5}});
  EXPECT_EQ(out["selectedCount"], 10);
  EXPECT_EQ(out["coverage"], "bounded");
  ASSERT_TRUE(out["nextCursor"].is_string());
  EXPECT_EQ(companion.count("connections.import"), 1u);  // stopped although maxPages allows more

  // The continuation starts with the two carried records, then asks for
  // the provider's next page, where one of them shows up again.
  companion.pages.push_back(page(json::array({gmail_record("m11"), gmail_record("m12"), gmail_record("m13")}),
                                 nullptr, {{"unknownDateCount", 1}}));
  // Carried m10 and m11 come first; the fetched m11 is dropped, leaving m10, m11, m12, m13.
  // scannedCount 5 matches two carried plus three fetched, and the page's unknownDateCount 1 makes
  // coverage uncertain.
  json next = preview({{"maxRecords", 10}, {"maxPages", 5}, {"cursor", out["nextCursor"]}});
  EXPECT_EQ(next["selectedCount"], 4);
  EXPECT_EQ(next["records"][0]["source"]["externalId"], "m10");
  EXPECT_EQ(next["records"][3]["source"]["externalId"], "m13");
  EXPECT_EQ(next["scannedCount"], 5);
  EXPECT_EQ(next["coverage"], "uncertain");
  EXPECT_TRUE(next["nextCursor"].is_null());
  EXPECT_EQ(next["startCursor"], out["nextCursor"]);
  EXPECT_EQ(companion.count("connections.import"), 2u);
  // The provider is asked with the provider cursor kept inside the stored cursor, not with the
  // stored cursor's own id.
  EXPECT_EQ(companion.calls.back().second["cursor"], "provider-page-2");

  // A cursor is not consumed: it serves another preview of the same scope.
  companion.pages.push_back(page(json::array()));
  // Reusing the cursor with an empty page yields just the two carried records.
  EXPECT_EQ(preview({{"maxRecords", 10}, {"maxPages", 5}, {"cursor", out["nextCursor"]}})["selectedCount"], 2);
}

TEST_F(SourcePreview, CursorScopeRefusals) {
  json first = json::array();
  for (int i = 0; i < 3; ++i) first.push_back(gmail_record("m" + std::to_string(i)));
  companion.pages.push_back(page(first, "more"));
  // Three records against maxRecords 2 leave a cursor bound to this scope.
  json cursor = preview({{"maxRecords", 2}})["nextCursor"];
  ASSERT_TRUE(cursor.is_string());
  const std::string changed = "Source cursor scope changed or expired. Start a fresh preview.";
  // A different maxRecords or selection is a changed scope, and the same message covers expiry.
  EXPECT_EQ(preview_error({{"maxRecords", 3}, {"cursor", cursor}}), changed);
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"selection", {{"to", "2025-01-01T00:00:00Z"}}}, {"cursor", cursor}}),
            changed);
  // An unknown id and a null cursor fail with their own messages.
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"cursor", "no-such-cursor"}}), "Unknown or unscoped source cursor");
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"cursor", nullptr}}), "cursor is required and bounded");

  auto conn = db(dir);
  ASSERT_TRUE(conn->exec("INSERT INTO workspaces(id,name) VALUES('ws-other','Other')"));
  auto moved = conn->prepare("UPDATE source_cursors SET workspace_id='ws-other' WHERE id=?1");
  moved->bind(1, cursor.get<std::string>());
  ASSERT_TRUE(moved->run());
  // A cursor stored under another workspace is treated as unknown.
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"cursor", cursor}}), "Unknown or unscoped source cursor");
  auto back = conn->prepare(
      "UPDATE source_cursors SET workspace_id=?2, body=json_set(body,'$.expiresAt',?3) WHERE id=?1");
  // Back in this workspace, but expired a second ago.
  back->bind_all(cursor.get<std::string>(), ws, static_cast<int64_t>(now() - 1));
  ASSERT_TRUE(back->run());
  // Cleanup deletes an expired cursor first; while another operation holds
  // the lock it yields, and the preview itself refuses the old cursor.
  auto held = lock(dir);
  // With the lock held, cleanup cannot delete the expired cursor, so the preview's own expiry
  // check is what refuses it.
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"cursor", cursor}}), changed);
  auto broken = conn->prepare("UPDATE source_cursors SET body=?2 WHERE id=?1");
  broken->bind_all(cursor.get<std::string>(), "not json");
  ASSERT_TRUE(broken->run());
  // A body that is not JSON is reported as an invalid cursor.
  EXPECT_EQ(preview_error({{"maxRecords", 2}, {"cursor", cursor}}), "Invalid source cursor");
}

TEST_F(SourcePreview, RefusalsStoreNoJob) {
  {
    auto held = lock(dir);  // another operation is saving
    ASSERT_TRUE(held);
    companion.pages.push_back(page(json::array({gmail_record("m1")})));
    // Under another holder's lock the preview is refused, yet the companion's import was already
    // called, as the count below shows.
    EXPECT_EQ(preview_error(json::object()), "Source operation is running. Read its status before retrying.");
  }
  EXPECT_EQ(jobs(), 0);

  companion.status["connectedAccountId"] = "acct-2";
  // A status naming another account stops the preview before any import call.
  EXPECT_EQ(preview_error(json::object()),
            "Source account changed or needs verification. Check status and preview again.");
  EXPECT_EQ(companion.count("connections.import"), 1u);  // only the one under the lock
  companion.status["connectedAccountId"] = "acct-1";

  companion.pages.push_back(page(json::array({gmail_record("m1")}), nullptr, json::object(), "gmail", "acct-9"));
  // A page naming a different account than the scope is refused; a failing import reply passes
  // through word for word.
  EXPECT_EQ(preview_error(json::object()), "Source account readback mismatch");
  companion.pages.push_back(fail("Integration timed out. Reconcile connection status before retrying."));
  EXPECT_EQ(preview_error(json::object()), "Integration timed out. Reconcile connection status before retrying.");

  // Two pages of 13 large records: each page passes, the frozen 25 do not.
  auto big = [](int from) {
    json records = json::array();
    for (int i = from; i < from + 13; ++i) {
      json r = gmail_record("m" + std::to_string(i));
      r["fields"]["Thread ID"] = std::string(21000, 'x');
      records.push_back(r);
    }
    return records;
  };
  companion.pages.push_back(page(big(0), "p2"));
  companion.pages.push_back(page(big(13), nullptr));
  EXPECT_EQ(preview_error({{"maxPages", 2}}), "Preview exceeds the 512 KiB byte limit");
  EXPECT_EQ(jobs(), 0);
}

// An empty page still stores a job, with zero selected and complete coverage.
TEST_F(SourcePreview, EmptyPreviewIsStoredComplete) {
  companion.pages.push_back(page(json::array()));
  json out = preview();
  EXPECT_EQ(out["selectedCount"], 0);
  EXPECT_EQ(out["coverage"], "complete");
  EXPECT_EQ(out["scannedCount"], 0);
  EXPECT_EQ(jobs(), 1);
}

}  // namespace
}  // namespace vexa::source_jobs
