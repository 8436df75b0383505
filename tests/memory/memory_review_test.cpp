// Staging memory change requests and carrying out the user's review: retry
// answers, the pending cap, the four approved changes, rejection, and
// all-or-nothing reviews.
#include <string>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "memory_fixture.hpp"

namespace vexa {
namespace {

using testing::memory_entry;
using testing::MemoryTest;

// The state a staged request holds until it is reviewed.
const char* const kPending = "pending_user_approval";

// Staging a save stores a pending request and writes no entry. The first answer names where to
// review it. The row keeps the fingerprint of the input, including workspaceId, the input text,
// and a SQL NULL result.
TEST_F(MemoryTest, StagingStoresAPendingRequestAndAnswersRetries) {
  json input{{"workspaceId", ws}, {"requestId", "r1"}, {"action", "save"}, {"entry", memory_entry("Likes oat milk")}};
  json staged = ok("memory.request", input);
  EXPECT_EQ(staged, (json{{"policy", memory::kPolicy},
                          {"requestId", "r1"},
                          {"reviewIn", "Platform / Memory"},
                          {"state", kPending}}));
  EXPECT_EQ(request_column("r1", "state"), kPending);
  EXPECT_EQ(request_column("r1", "request_hash"), memory::fingerprint(input));
  EXPECT_EQ(request_column("r1", "request_json"), json_text(input));
  EXPECT_EQ(request_column("r1", "result_json"), "NULL");
  EXPECT_EQ(count("workspace_memory"), 0) << "pending is not saved";

  // The same input with its keys in another order is the same request.
  std::string reordered = R"({"entry":)" + json_text(memory_entry("Likes oat milk")) +
                          R"(,"action":"save","requestId":"r1","workspaceId":")" + ws + R"("})";
  // The same members written in another key order give the same fingerprint. So the call is
  // answered as a retry, without reviewIn, and no second row is added.
  auto retry = parse_json(reordered);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(ok("memory.request", *retry), (json{{"policy", memory::kPolicy}, {"requestId", "r1"}, {"state", kPending}}));
  EXPECT_EQ(count("memory_requests"), 1);

  // Reusing "r1" with different entry text is refused, both while the request is pending and after
  // approval.
  json other = input;
  other["entry"]["text"] = "Likes soy milk";
  EXPECT_EQ(error("memory.request", other), "Request id already used with a different payload");

  // Once approved, resending the same input answers "verified" with the review result as its
  // receipt, and it applies nothing again: only one entry exists.
  json result = decide("r1", "approve");
  EXPECT_EQ(ok("memory.request", input),
            (json{{"policy", memory::kPolicy}, {"receipt", result}, {"requestId", "r1"}, {"state", "verified"}}));
  EXPECT_EQ(error("memory.request", other), "Request id already used with a different payload");
  EXPECT_EQ(count("workspace_memory"), 1);
}

// A caller-sent "before" is never stored as given. Without an id it is dropped. With an id, the
// stored request holds the current entry exactly as memory.get shows it.
TEST_F(MemoryTest, ACallerSentBeforeIsNeverStored) {
  std::string id = approved_entry("Drinks tea");
  json forged{{"text", "Drinks whisky"}, {"revision", 1}};
  // Without an id there is no entry "as it was": the forged one is dropped.
  json input{{"requestId", "no-id"}, {"action", "save"}, {"entry", memory_entry("x")}, {"before", forged}};
  ok("memory.request", input);
  EXPECT_FALSE(parse_json(request_column("no-id", "request_json"))->contains("before"));
  // With an id the stored entry replaces it.
  json change{{"requestId", "with-id"}, {"action", "forget"}, {"id", id}, {"expectedRevision", 1}, {"before", forged}};
  ok("memory.request", change);
  json stored = *parse_json(request_column("with-id", "request_json"));
  EXPECT_EQ(stored.at("before"), ok("memory.get", {{"id", id}}));
  // The fingerprint is still over the input as received.
  change["workspaceId"] = ws;
  EXPECT_EQ(request_column("with-id", "request_hash"), memory::fingerprint(change));
  EXPECT_EQ(ok("memory.request", change).at("state"), kPending);
  change.erase("before");
  EXPECT_EQ(error("memory.request", change), "Request id already used with a different payload");
}

// At most 50 requests may be pending. The 51st is refused, but a malformed request still gets its
// own validation error first, and a retry of a pending id still answers. Rejecting one of the 50
// leaves 49 pending, which frees room for the next one.
TEST_F(MemoryTest, FiftyPendingRequestsAtMost) {
  for (int i = 0; i < 50; ++i)
    stage("p" + std::to_string(i), {{"action", "save"}, {"entry", memory_entry("fact " + std::to_string(i))}});
  json next{{"requestId", "p50"}, {"action", "save"}, {"entry", memory_entry("one more")}};
  EXPECT_EQ(error("memory.request", next), "Review pending memory requests first");
  EXPECT_EQ(error("memory.request", {{"requestId", "bad"}, {"action", "keep"}}), "Unknown memory action")
      << "validation comes before the count";
  EXPECT_EQ(ok("memory.request", {{"requestId", "p7"}, {"action", "save"}, {"entry", memory_entry("fact 7")}})
                .at("state"),
            kPending)
      << "a retry still answers";
  EXPECT_EQ(ok("memory.requests", json::object()).at("items").size(), 50u);
  decide("p3", "reject");
  EXPECT_EQ(ok("memory.request", next).at("state"), kPending) << "with 49 pending the next one is staged";
}

// Approving a save creates an entry whose id is a lower-case hyphenated UUID, since the UUID
// parser gives the same string back. Unknown members of the entry and of its source are dropped. A
// request-level note never reaches the entry.
TEST_F(MemoryTest, ApproveSaveCreatesAnEntryWithItsCitation) {
  json entry = memory_entry("Prefers in-ear monitors");
  entry["extra"] = "dropped";
  entry["source"]["note"] = "dropped";
  stage("r1", {{"action", "save"}, {"entry", entry}, {"note", "kept only in the request"}});
  json result = decide("r1", "approve");
  const std::string id = result.at("memoryId");
  EXPECT_EQ(parse_uuid(id).value_or(""), id) << "a lower-case hyphenated UUID";
  EXPECT_EQ(result, (json{{"action", "save"}, {"memoryId", id}, {"requestId", "r1"}, {"revision", 1},
                          {"state", "verified"}}));
  json view = ok("memory.get", {{"id", id}});
  EXPECT_EQ(view.at("citation"), "vexa-memory://" + ws + "/" + id + "?revision=1");
  json expected = memory_entry("Prefers in-ear monitors");
  // The stored view is the accepted entry plus supersedes, which is null for a plain save, the id,
  // the workspace, revision 1, active status, equal creation and update times, and the citation.
  expected["supersedes"] = nullptr;
  expected.update(json{{"id", id},
                       {"workspaceId", ws},
                       {"revision", 1},
                       {"status", "active"},
                       {"createdAt", view.at("createdAt")},
                       {"updatedAt", view.at("createdAt")},
                       {"citation", view.at("citation")}});
  EXPECT_EQ(view, expected);
  // Times have 24 characters ending in Z, the same shape as "2026-01-01T00:00:00.000Z".
  EXPECT_EQ(view.at("createdAt").get<std::string>().size(), 24u);
  EXPECT_EQ(view.at("createdAt").get<std::string>().back(), 'Z');
  // After approval, the request text is reduced to "{}". The state and the result stay, so the
  // receipt can still be answered.
  EXPECT_EQ(request_column("r1", "request_json"), "{}");
  EXPECT_EQ(request_column("r1", "state"), "verified");
  EXPECT_EQ(request_column("r1", "result_json"), json_text(result));
}

// A save with an id edits the entry in place. Revision 2 becomes 3, createdAt keeps the value
// put_entry gave it, updatedAt moves on, and the citation names revision 3.
TEST_F(MemoryTest, ApproveChangeKeepsCreationTime) {
  put_entry("e1", 2, memory_entry("Tunes to 440 Hz"));
  stage("r1", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 2}, {"entry", memory_entry("Tunes to 442 Hz")}});
  EXPECT_EQ(decide("r1", "approve").at("revision"), 3);
  json view = ok("memory.get", {{"id", "e1"}});
  EXPECT_EQ(view.at("text"), "Tunes to 442 Hz");
  EXPECT_EQ(view.at("revision"), 3);
  EXPECT_EQ(view.at("createdAt"), "2025-12-01T00:00:00.000Z");
  EXPECT_NE(view.at("updatedAt"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(view.at("citation"), "vexa-memory://" + ws + "/e1?revision=3");
}

// Supersede makes a new entry with a fresh id at revision 1, which records the old id in
// "supersedes" and may change the kind. The old row becomes "superseded", goes from revision 4 to
// 5, has its document emptied, and is refused by memory.get.
TEST_F(MemoryTest, ApproveSupersedeReplacesTheEntry) {
  put_entry("e1", 4, memory_entry("Manager is Sam"));
  stage("r1", {{"action", "supersede"}, {"id", "e1"}, {"expectedRevision", 4},
               {"entry", memory_entry("Manager is Alex", "relationship")}});
  json result = decide("r1", "approve");
  EXPECT_EQ(result.at("action"), "supersede");
  EXPECT_EQ(result.at("revision"), 1);
  const std::string fresh = result.at("memoryId");
  EXPECT_NE(fresh, "e1");
  json view = ok("memory.get", {{"id", fresh}});
  EXPECT_EQ(view.at("supersedes"), "e1");
  EXPECT_EQ(view.at("kind"), "relationship");
  EXPECT_EQ(entry_column("e1", "status"), "superseded");
  EXPECT_EQ(entry_column("e1", "revision"), "5");
  EXPECT_EQ(entry_column("e1", "entry_json"), "{}");
  EXPECT_EQ(error("memory.get", {{"id", "e1"}}), "Memory is forgotten or superseded; excluded from retrieval");
}

// Forgetting e1 marks it forgotten, takes it from revision 2 to 3, and empties its document.
// Another pending request on e1 becomes "invalidated", with an empty receipt and emptied request
// text. Requests on other entries, and new saves, stay pending.
TEST_F(MemoryTest, ApproveForgetInvalidatesOtherRequestsOnTheEntry) {
  put_entry("e1", 2, memory_entry("Home address is ..."));
  put_entry("e2", 1, memory_entry("Likes jazz"));
  stage("forget", {{"action", "forget"}, {"id", "e1"}, {"expectedRevision", 2}});
  stage("edit", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 2}, {"entry", memory_entry("New address")}});
  stage("other", {{"action", "save"}, {"id", "e2"}, {"expectedRevision", 1}, {"entry", memory_entry("Likes bebop")}});
  stage("new", {{"action", "save"}, {"entry", memory_entry("Unrelated")}});
  EXPECT_EQ(decide("forget", "approve"),
            (json{{"action", "forget"}, {"memoryId", "e1"}, {"requestId", "forget"}, {"revision", 3},
                  {"state", "verified"}}));
  EXPECT_EQ(entry_column("e1", "status"), "forgotten");
  EXPECT_EQ(entry_column("e1", "entry_json"), "{}");
  EXPECT_EQ(ok("memory.receipt", {{"requestId", "edit"}}),
            (json{{"receipt", json::object()}, {"requestId", "edit"}, {"state", "invalidated"}}));
  EXPECT_EQ(request_column("edit", "request_json"), "{}");
  EXPECT_EQ(request_column("other", "state"), kPending);
  EXPECT_EQ(request_column("new", "state"), kPending);
  // An invalidated request answers its stored (empty) result to a review.
  EXPECT_EQ(decide("edit", "approve"), json::object());
}

// Both requests were staged against revision 1. Approving "a" raises the entry to revision 2, so
// approving "b" is refused as stale. "b" stays pending rather than invalidated, and can still be
// rejected without touching a's text.
TEST_F(MemoryTest, StaleApprovalStaysPendingAndCanBeRejected) {
  put_entry("e1", 1, memory_entry("Rate is 300"));
  stage("a", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 1}, {"entry", memory_entry("Rate is 350")}});
  stage("b", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 1}, {"entry", memory_entry("Rate is 400")}});
  EXPECT_EQ(decide("a", "approve").at("revision"), 2);
  EXPECT_EQ(error("memory.review", {{"requestId", "b"}, {"decision", "approve"}}),
            "Memory changed; review a fresh revision");
  EXPECT_EQ(request_column("b", "state"), kPending);
  EXPECT_EQ(decide("b", "reject"), (json{{"requestId", "b"}, {"state", "rejected"}}));
  EXPECT_EQ(ok("memory.get", {{"id", "e1"}}).at("text"), "Rate is 350");
}

// A request that was already decided answers its first result to any later decision, reject
// included, and applies nothing again.
TEST_F(MemoryTest, AReviewedRequestAnswersItsStoredResult) {
  stage("r1", {{"action", "save"}, {"entry", memory_entry("Warm-up takes 20 minutes")}});
  json first = decide("r1", "approve");
  EXPECT_EQ(decide("r1", "approve"), first);
  EXPECT_EQ(decide("r1", "reject"), first);
  EXPECT_EQ(count("workspace_memory"), 1);
  EXPECT_EQ(request_column("r1", "state"), "verified");

  // The decision must match exactly and is limited to 10 characters; "approve!!!!" has 11. A
  // requestId that was never staged is reported as not found.
  struct Case {
    const char* name;
    json input;
    std::string message;
  } cases[] = {
      {"decision with a capital", {{"requestId", "r1"}, {"decision", "Approve"}}, "Explicit review decision required"},
      {"decision too long", {{"requestId", "r1"}, {"decision", "approve!!!!"}},
       "decision is required (maximum 10 characters)"},
      {"no decision", {{"requestId", "r1"}}, "decision is required (maximum 10 characters)"},
      {"no request id", {{"decision", "reject"}}, "requestId is required (maximum 100 characters)"},
      {"never staged", {{"requestId", "r9"}, {"decision", "reject"}}, "Memory request not found in this workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("memory.review", c.input), c.message) << c.name;

  // A decided request whose result went missing is reported, not re-applied.
  {
    Db c = db();
    ASSERT_TRUE(c.exec("UPDATE memory_requests SET result_json=NULL").has_value());
  }
  // When a decided request's stored result is null, the review fails instead of applying the
  // change a second time.
  EXPECT_EQ(error("memory.review", {{"requestId", "r1"}, {"decision", "approve"}}), "Missing memory receipt");
}

// The trigger aborts any update that sets a request to "verified" or "rejected". Every review,
// approve or reject, then fails with the trigger's message and leaves no trace: no entry is
// created, e1 keeps its status and revision, all four requests stay pending, the request text of
// "new" is not emptied, and the invalidation of "edit" is undone.
TEST_F(MemoryTest, AFailedReviewLeavesNothingBehind) {
  put_entry("e1", 1, memory_entry("Old fact"));
  stage("forget", {{"action", "forget"}, {"id", "e1"}, {"expectedRevision", 1}});
  stage("edit", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 1}, {"entry", memory_entry("Newer")}});
  stage("new", {{"action", "save"}, {"entry", memory_entry("Fresh fact")}});
  stage("swap", {{"action", "supersede"}, {"id", "e1"}, {"expectedRevision", 1}, {"entry", memory_entry("Swap")}});
  const std::string before_new = request_column("new", "request_json");
  {
    // The last write of every review, the request update, fails.
    Db c = db();
    ASSERT_TRUE(c.exec("CREATE TRIGGER fail_review BEFORE UPDATE OF state ON memory_requests "
                       "WHEN NEW.state IN ('verified','rejected') BEGIN SELECT RAISE(ABORT,'disk says no'); END")
                    .has_value());
  }
  for (const char* id : {"new", "forget", "swap"})
    EXPECT_EQ(error("memory.review", {{"requestId", id}, {"decision", "approve"}}), "disk says no") << id;
  EXPECT_EQ(error("memory.review", {{"requestId", "edit"}, {"decision", "reject"}}), "disk says no");

  EXPECT_EQ(count("workspace_memory"), 1) << "no entry was created";
  EXPECT_EQ(entry_column("e1", "status"), "active");
  EXPECT_EQ(entry_column("e1", "revision"), "1");
  for (const char* id : {"forget", "edit", "new", "swap"}) EXPECT_EQ(request_column(id, "state"), kPending) << id;
  EXPECT_EQ(request_column("new", "request_json"), before_new);
  EXPECT_EQ(request_column("edit", "result_json"), "NULL") << "the invalidation was rolled back too";

  {
    Db c = db();
    ASSERT_TRUE(c.exec("DROP TRIGGER fail_review").has_value());
  }
  // Once the trigger is dropped, the same forget goes through, and it invalidates "edit" as usual.
  EXPECT_EQ(decide("forget", "approve").at("revision"), 2);
  EXPECT_EQ(request_column("edit", "state"), "invalidated");
}

// memory.requests lists pending requests oldest first, and equal times fall back to request id
// order. Here "c" is made oldest, and "a" and "b" share a time, so the order is c, a, b. A request
// staged with an id shows the entry as it was, with its citation. A new save has no "before".
TEST_F(MemoryTest, RequestsAndReceiptsFollowTheRequest) {
  put_entry("e1", 1, memory_entry("Fact"));
  stage("a", {{"action", "save"}, {"id", "e1"}, {"expectedRevision", 1}, {"entry", memory_entry("Fact 2")}});
  stage("b", {{"action", "save"}, {"entry", memory_entry("Other")}});
  stage("c", {{"action", "save"}, {"entry", memory_entry("Third")}});
  {
    // Staged in one second: the request id breaks the tie. Make "c" older.
    Db c = db();
    ASSERT_TRUE(c.exec("UPDATE memory_requests SET created_at='2026-01-01 10:00:00'").has_value());
    ASSERT_TRUE(c.exec("UPDATE memory_requests SET created_at='2026-01-01 09:00:00' WHERE request_id='c'").has_value());
  }
  json items = ok("memory.requests", json::object()).at("items");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("requestId"), "c");
  EXPECT_EQ(items[1].at("requestId"), "a");
  EXPECT_EQ(items[2].at("requestId"), "b");
  EXPECT_EQ(items[0].at("createdAt"), "2026-01-01 09:00:00");
  EXPECT_EQ(items[1].at("request").at("before").at("citation"), "vexa-memory://" + ws + "/e1?revision=1");
  EXPECT_FALSE(items[2].at("request").contains("before"));

  // A receipt for a pending request has a null receipt. An unknown id gets the state "not_found",
  // not an error. After review, the approved result and the rejection record are returned, and
  // only "c" is left in the pending list.
  EXPECT_EQ(ok("memory.receipt", {{"requestId", "a"}}),
            (json{{"receipt", nullptr}, {"requestId", "a"}, {"state", kPending}}));
  EXPECT_EQ(ok("memory.receipt", {{"requestId", "zz"}}),
            (json{{"receipt", nullptr}, {"requestId", "zz"}, {"state", "not_found"}}));
  json approved = decide("a", "approve");
  decide("b", "reject");
  EXPECT_EQ(ok("memory.receipt", {{"requestId", "a"}}),
            (json{{"receipt", approved}, {"requestId", "a"}, {"state", "verified"}}));
  EXPECT_EQ(ok("memory.receipt", {{"requestId", "b"}}).at("receipt"),
            (json{{"requestId", "b"}, {"state", "rejected"}}));
  items = ok("memory.requests", json::object()).at("items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("requestId"), "c");
  EXPECT_EQ(error("memory.receipt", {{"requestId", " "}}), "requestId is required (maximum 100 characters)");
}

}  // namespace
}  // namespace vexa
