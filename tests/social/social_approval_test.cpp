// Publication approval requests, the publication the desktop app confirms,
// and the receipts it leaves, on a real database with a scripted companion.
#include <string>

#include "core/uuid.hpp"
#include "social/approval.hpp"
#include "social_fixture.hpp"

namespace vexa::testing {
namespace {

// 64 characters, the length the publish check measures for a digest.
const std::string kDigest(64, 'e');
const std::string kUrl = "https://cdn.example/poster.jpg";
// The account the companion reports by default; it matches the draft's conn-1 and the requests'
// ig-1.
const json kAccount{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "BUSINESS"}};
// Returned with every approval status, telling the agent that publishing is the user's step in the
// app.
const std::string kInstruction =
    "Open Instagram drafts in Vexa, load the verified preview, and use Review & publish. An agent request is not "
    "permission to publish.";

// Each test starts with one saved draft; ok, error, exec, count, companion and ws come from
// SocialTest.
class Approval : public SocialTest {
 protected:
  json draft;
  std::string id;

  void SetUp() override {
    // Saved with every publishable field, so the draft starts at revision 1 and passes the body
    // checks.
    draft = ok("social.save", {{"requestId", uuid_v4()}, {"title", "Tour"}, {"caption", "Tonight"}, {"imageUrl", kUrl},
                               {"connectedAccountId", "conn-1"}, {"expectedImageSha256", kDigest}});
    id = draft["id"];
  }
  // expectedRevision is taken from the draft as saved in SetUp and is not refreshed after later
  // saves.
  json request_input(const std::string& request_id, const std::string& account = "ig-1") {
    return {{"id", id}, {"requestId", request_id}, {"expectedRevision", draft["revision"]},
            {"expectedInstagramAccountId", account}};
  }
  // No approvalRequestId: the other tests show a publish without a prior approval is still
  // accepted.
  json publish_input() {
    return {{"confirmed", true}, {"id", id}, {"expectedRevision", draft["revision"]},
            {"expectedInstagramAccountId", "ig-1"}};
  }
  // Stages an attempt directly in the database, to reach states only a publish call would
  // otherwise leave.
  void set_attempt(const std::string& state, const std::string& publish_id, const json& receipt) {
    exec("UPDATE instagram_drafts SET state=?1,request_id=?2,receipt_json=?3 WHERE id=?4",
         {state, publish_id, json_text(receipt), id});
  }
  int64_t approvals() { return count("SELECT count(*) FROM instagram_approval_requests"); }
};

TEST_F(Approval, RequestRetryAndStaleness) {
  std::string request = uuid_v4();
  // One queued answer: the first request uses it, and after that the companion has none, which is
  // what "offline" means below.
  companion.on("instagram.account", kAccount);
  json status = ok("social.requestApproval", request_input(request));
  json expected{{"requestId", request}, {"draftId", id}, {"revision", 1}, {"instagramAccountId", "ig-1"},
                {"state", "pending_user_approval"}, {"publishRequestId", nullptr}, {"receipt", nullptr},
                {"requiresUserAction", true}, {"instruction", kInstruction}};
  EXPECT_EQ(status, expected);
  ASSERT_EQ(companion.calls.size(), 1u);
  // Only connectedAccountId is sent to the companion.
  EXPECT_EQ(companion.calls[0], (std::pair<std::string, json>{"instagram.account", {{"connectedAccountId", "conn-1"}}}));
  EXPECT_EQ(ok("social.approvalStatus", {{"requestId", request}}), expected);
  EXPECT_EQ(ok("social.get", {{"id", id}})["approvalRequest"]["state"], "pending_user_approval");

  // Retries are answered from the stored request: the companion is offline now.
  EXPECT_EQ(ok("social.requestApproval", request_input(request)), expected);
  // The same requestId with a different expected account is a key clash, not a new request.
  EXPECT_EQ(error("social.requestApproval", request_input(request, "ig-2")),
            "Approval request ID is bound to different content");
  // Neither retry reached the companion.
  EXPECT_EQ(companion.calls.size(), 1u);

  // Saving a new caption at revision 1 moves the draft to revision 2, so the stored request no
  // longer fits it.
  ok("social.save", {{"requestId", uuid_v4()}, {"id", id}, {"expectedRevision", 1}, {"title", "Tour"},
                     {"caption", "Tomorrow"}, {"imageUrl", kUrl}, {"connectedAccountId", "conn-1"},
                     {"expectedImageSha256", kDigest}});
  json stale = ok("social.approvalStatus", {{"requestId", request}});
  EXPECT_EQ(stale["state"], "stale");
  // The stale status keeps the revision it was made for and no longer asks for user action.
  EXPECT_EQ(stale["revision"], 1);
  EXPECT_FALSE(stale["requiresUserAction"]);
  // request_input still sends revision 1, so a fresh attempt under the same id meets the changed
  // draft.
  EXPECT_EQ(error("social.requestApproval", request_input(request)), "Draft changed. Read it again.");
  // Only the first request was ever stored; the stale and refused ones added nothing.
  EXPECT_EQ(approvals(), 1);
}

TEST_F(Approval, RequestChecksInOrderWriteNothing) {
  struct Case {
    const char* name;
    json input;
    std::optional<Result> account;  // the companion's answer, when asked
    std::string message;
  };
  std::string request = uuid_v4();
  // Returns the default request with one key replaced, or removed when the value is the discarded
  // marker.
  auto with = [&](const std::string& key, json value) {
    json input = request_input(request);
    if (value.is_discarded()) input.erase(key);
    else input[key] = std::move(value);
    return input;
  };
  // A discarded json never arrives as an argument, so it can mark a key to delete.
  json gone = json(json::value_t::discarded);
  // Cases without an account answer fail before the companion is asked; those with one fail after
  // exactly one account call. A blank requestId counts as missing, and a revision of 1.0 fails
  // even though it equals 1.
  std::vector<Case> cases = {
      {"no id", with("id", gone), {}, "id is required"},
      {"no request id", with("requestId", " "), {}, "requestId is required"},
      {"request id not a uuid", with("requestId", "req-1"), {}, "Invalid approval request ID"},
      {"no account", with("expectedInstagramAccountId", gone), {}, "expectedInstagramAccountId is required"},
      {"unknown draft", with("id", "nope"), {}, "Draft not found in this workspace"},
      {"no revision", with("expectedRevision", gone), {}, "Draft changed. Read it again."},
      {"revision as float", with("expectedRevision", 1.0), {}, "Draft changed. Read it again."},
      {"companion offline", request_input(request), fail("Integration timed out. Reconcile connection status before retrying."),
       "Integration timed out. Reconcile connection status before retrying."},
      {"other connection", request_input(request), json{{"connectedAccountId", "conn-2"}, {"instagramAccountId", "ig-1"}, {"accountType", "BUSINESS"}},
       "Verify the intended Business or Creator account before requesting approval"},
      {"other instagram account", request_input(request), json{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-2"}, {"accountType", "CREATOR"}},
       "Verify the intended Business or Creator account before requesting approval"},
      {"personal account", request_input(request), json{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "PERSONAL"}},
       "Verify the intended Business or Creator account before requesting approval"},
      {"no account type", request_input(request), json{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}},
       "Verify the intended Business or Creator account before requesting approval"},
  };
  for (auto& c : cases) {
    companion.calls.clear();
    if (c.account) companion.on("instagram.account", *c.account);
    EXPECT_EQ(error("social.requestApproval", c.input), c.message) << c.name;
    // The call count shows which checks run before the companion is asked.
    EXPECT_EQ(companion.calls.size(), c.account ? 1u : 0u) << c.name;
  }
  // An existing attempt, in any state, blocks a new approval request.
  set_attempt("unknown", uuid_v4(), json::object());
  EXPECT_EQ(error("social.requestApproval", request_input(request)),
            "This draft already has a publish attempt. Check its receipt.");
  // No case recorded anything, so the request id is still unknown.
  EXPECT_EQ(error("social.approvalStatus", {{"requestId", request}}), "Approval request not found in this workspace");
  EXPECT_EQ(approvals(), 0);
}

TEST_F(Approval, PublishableBodies) {
  // Accepted as is; each case changes one member of it.
  json good{{"imageUrl", kUrl}, {"connectedAccountId", "conn-1"}, {"expectedImageSha256", kDigest}};
  const std::string https = "Publishing needs a public HTTPS JPEG image URL";
  struct Case {
    const char* name;
    std::string key;
    json value;
    std::string message;
  };
  // An empty message means accepted. An empty imageAssetId counts as absent, and a URL containing
  // "@" is refused. An upper-case 64-character digest passes, so the digest check here is on
  // length, not on case.
  std::vector<Case> cases = {
      {"complete", "caption", "", ""},
      {"local artwork", "imageAssetId", "a1", "This local artwork is saved for draft preview only and is not available for publishing"},
      {"empty asset id", "imageAssetId", "", ""},
      {"no url", "imageUrl", "", "imageUrl is required"},
      {"plain http", "imageUrl", "http://cdn.example/p.jpg", https},
      {"user info", "imageUrl", "https://cdn.example/p@2x.jpg", https},
      {"space", "imageUrl", "https://cdn.example/a b.jpg", https},
      {"line break", "imageUrl", "https://cdn.example/a\nb.jpg", https},
      {"no-break space", "imageUrl", "https://cdn.example/a\u00a0b.jpg", https},
      {"no account", "connectedAccountId", " ", "connectedAccountId is required"},
      {"no digest", "expectedImageSha256", nullptr, "expectedImageSha256 is required"},
      {"short digest", "expectedImageSha256", std::string(63, 'e'), "Load and save the verified JPEG preview before publishing"},
      {"upper-case digest is only measured", "expectedImageSha256", std::string(64, 'E'), ""},
  };
  for (auto& c : cases) {
    json body = good;
    body[c.key] = c.value;
    auto out = social::publishable(body);
    EXPECT_EQ(out ? "" : out.error(), c.message) << c.name;
  }
  // A body that is not an object fails the first check.
  EXPECT_EQ(social::publishable(nullptr).error(), "imageUrl is required");  // a damaged body
}

TEST_F(Approval, DraftChangedWhileTheCompanionRan) {
  std::string request = uuid_v4();
  // Each change runs while the companion checks the account: either a new revision or a draft that
  // has left the draft state.
  for (const char* change : {"UPDATE instagram_drafts SET revision=revision+1", "UPDATE instagram_drafts SET state='unknown'"}) {
    // Resets the draft, because the previous change stays in the database.
    exec("UPDATE instagram_drafts SET revision=1,state='draft'");
    companion.on("instagram.account", kAccount);
    // change is captured by value; the hook runs during the companion call.
    companion.during = [&, change](const std::string&) { exec(change); };
    EXPECT_EQ(error("social.requestApproval", request_input(request)), "Draft changed while checking account") << change;
  }
  EXPECT_EQ(approvals(), 0);
  exec("UPDATE instagram_drafts SET revision=1,state='draft'");

  // An identical request recorded meanwhile is answered as a retry, not as a key clash.
  auto record = [&](const std::string& account) {
    return [this, request, account](const std::string&) {
      exec("INSERT INTO instagram_approval_requests(id,workspace_id,draft_id,revision,body_json,instagram_account_id) "
           "VALUES(?1,?2,?3,1,?4,?5)",
           {request, ws, id, json_text(draft["body"]), account});
    };
  };
  companion.on("instagram.account", kAccount);
  companion.during = record("ig-1");
  // The row inserted meanwhile matches this request, so the request is treated as already made.
  EXPECT_EQ(ok("social.requestApproval", request_input(request))["state"], "pending_user_approval");
  std::string other = uuid_v4();
  request = other;
  // Clears the earlier row so the new id starts out unrecorded.
  exec("DELETE FROM instagram_approval_requests");
  companion.on("instagram.account", kAccount);
  // ig-9 differs from the request's ig-1, so the row made meanwhile clashes with it.
  companion.during = record("ig-9");
  EXPECT_EQ(error("social.requestApproval", request_input(request)), "Approval request ID is bound to different content");
}

TEST_F(Approval, PublishAfterApprovalStoresTheReceipt) {
  std::string request = uuid_v4();
  companion.on("instagram.account", kAccount);
  ok("social.requestApproval", request_input(request));
  companion.calls.clear();

  companion.on("instagram.account", kAccount);
  std::string publish_id;
  // The publish reply needs the requestId the server chooses, so a placeholder is queued now and
  // filled in by the hook.
  companion.replies["instagram.publish"].push_back(json());  // replaced below once the id is known
  companion.during = [&](const std::string& operation) {
    if (operation != "instagram.publish") return;
    // The publish call is already recorded when the hook runs, so its requestId can be read from
    // the last entry.
    publish_id = companion.calls.back().second["requestId"];
    companion.replies["instagram.publish"].front() =
        json{{"requestId", publish_id}, {"state", "published"}, {"mediaId", "m-1"}, {"permalink", "https://i/p"}};
  };
  json input = publish_input();
  input["approvalRequestId"] = request;
  json view = ok("social.publish", input);
  // One account check, then the publish call.
  ASSERT_EQ(companion.calls.size(), 2u);
  EXPECT_EQ(companion.calls[1].second,
            (json{{"requestId", publish_id}, {"connectedAccountId", "conn-1"}, {"caption", "Tonight"},
                  {"imageUrl", kUrl}, {"expectedImageSha256", kDigest}, {"instagramAccountId", "ig-1"},
                  {"confirmed", true}}));
  // Survives parse_uuid unchanged, so the server made a canonical UUID.
  EXPECT_EQ(parse_uuid(publish_id), publish_id);
  EXPECT_EQ(view["state"], "published");
  EXPECT_EQ(view["requestId"], publish_id);
  EXPECT_EQ(view["receipt"]["permalink"], "https://i/p");  // kept as received
  // The draft view shows the approval as publication_attempted, while the status below reports the
  // publication's own state.
  EXPECT_EQ(view["approvalRequest"]["state"], "publication_attempted");

  json status = ok("social.approvalStatus", {{"requestId", request}});
  EXPECT_EQ(status["state"], "published");
  EXPECT_EQ(status["publishRequestId"], publish_id);
  EXPECT_EQ(status["receipt"], view["receipt"]);
  EXPECT_FALSE(status["requiresUserAction"]);
  // Once an attempt exists, any later publish is refused, with or without an approval.
  EXPECT_EQ(error("social.publish", publish_input()),
            "A publish attempt already exists. Check its receipt; do not publish again.");
}

TEST_F(Approval, PublishChecksInOrder) {
  struct Case {
    const char* name;
    json input;
    std::optional<Result> account;
    std::string message;
  };
  auto with = [&](const std::string& key, json value) {
    json input = publish_input();
    if (value.is_discarded()) input.erase(key);
    else input[key] = std::move(value);
    return input;
  };
  json gone = json(json::value_t::discarded);
  // After the companion answers, a wrong connection or a personal account fails the identity
  // check, while a mismatched expected account is reported as a change.
  const std::string identity = "Instagram account identity could not be verified";
  const std::string changed = "Instagram account changed. Check the account and review the post again.";
  // The first five cases fail before the companion is asked; the rest fail after one account call.
  // confirmed must be boolean true, not the text "true".
  std::vector<Case> cases = {
      {"not confirmed", with("confirmed", gone), {}, "Confirm this exact saved post before publishing"},
      {"confirmed as text", with("confirmed", "true"), {}, "Confirm this exact saved post before publishing"},
      {"no id", with("id", gone), {}, "id is required"},
      {"stale revision", with("expectedRevision", 2), {}, "Draft changed. Review its current version."},
      {"unknown approval", with("approvalRequestId", "nope"), {}, "Approval request not found in this workspace"},
      {"other connection", publish_input(), json{{"connectedAccountId", "x"}, {"instagramAccountId", "ig-1"}, {"accountType", "BUSINESS"}}, identity},
      {"personal", publish_input(), json{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "PERSONAL"}}, identity},
      {"no instagram id", publish_input(), json{{"connectedAccountId", "conn-1"}, {"accountType", "CREATOR"}}, "instagramAccountId is required"},
      {"no expected account", with("expectedInstagramAccountId", gone), kAccount, changed},
      {"other expected account", with("expectedInstagramAccountId", "ig-2"), kAccount, changed},
  };
  for (auto& c : cases) {
    companion.calls.clear();
    if (c.account) companion.on("instagram.account", *c.account);
    EXPECT_EQ(error("social.publish", c.input), c.message) << c.name;
    EXPECT_EQ(companion.calls.size(), c.account ? 1u : 0u) << c.name;
  }
  // An approval for another account, or one gone stale, does not fit.
  std::string request = uuid_v4();
  companion.on("instagram.account", kAccount);
  ok("social.requestApproval", request_input(request));
  json input = with("approvalRequestId", request);
  // The approval was made for ig-1, so a publish expecting ig-2 does not fit it.
  input["expectedInstagramAccountId"] = "ig-2";
  EXPECT_EQ(error("social.publish", input),
            "This approval request is stale or belongs to another post. Review the current draft.");

  companion.on("instagram.account", kAccount);
  // Bumps the revision during the account check, so the draft read afterwards differs.
  companion.during = [&](const std::string&) { exec("UPDATE instagram_drafts SET revision=revision+1"); };
  EXPECT_EQ(error("social.publish", publish_input()), "Draft changed while checking Instagram. Review it again.");
  // No draft left the draft state or gained a request id.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_drafts WHERE state<>'draft' OR request_id IS NOT NULL"), 0);
}

TEST_F(Approval, FailedPublishCallsBecomeReceipts) {
  struct Case {
    std::string error;
    json receipt;  // without requestId
  };
  // Known reasons become not_published. Anything else, including the upper-case JPEG_REQUIRED,
  // becomes unknown with connection_lost, so the matching is case-sensitive.
  std::vector<Case> cases = {
      {"jpeg_required", {{"reason", "jpeg_required"}, {"state", "not_published"}}},
      {"account_unsupported", {{"reason", "account_unsupported"}, {"state", "not_published"}}},
      {"Integration timed out. Reconcile connection status before retrying.", {{"reason", "connection_lost"}, {"state", "unknown"}}},
      {"JPEG_REQUIRED", {{"reason", "connection_lost"}, {"state", "unknown"}}},
  };
  for (auto& c : cases) {
    // Clears the previous case's attempt so that publishing is allowed again.
    exec("UPDATE instagram_drafts SET state='draft',request_id=NULL,receipt_json=NULL");
    companion.on("instagram.account", kAccount);
    companion.on("instagram.publish", fail(c.error));
    json view = ok("social.publish", publish_input());
    json expected = c.receipt;
    // The server adds the attempt's requestId, which the test reads back from the view.
    expected["requestId"] = view["requestId"];
    EXPECT_EQ(view["receipt"], expected) << c.error;
    EXPECT_EQ(view["state"], c.receipt["state"]) << c.error;
  }
}

TEST_F(Approval, ReceiptNormalisation) {
  std::string attempt = uuid_v4();
  struct Case {
    const char* name;
    json receipt;
    json stored;  // null: stored as given
  };
  // A replacement receipt: same attempt id, state unknown, with the given reason.
  auto unknown = [&](const char* reason) { return json{{"reason", reason}, {"requestId", attempt}, {"state", "unknown"}}; };
  // Valid receipts are stored as given, extra members included. A wrong attempt id, an unknown or
  // missing state, or a non-object becomes invalid_receipt. A published state with an empty or
  // non-text mediaId becomes missing_provider_id.
  std::vector<Case> cases = {
      {"published", {{"requestId", attempt}, {"state", "published"}, {"mediaId", "m-1"}, {"extra", 1}}, nullptr},
      {"unverified", {{"requestId", attempt}, {"state", "published_unverified"}}, nullptr},
      {"processing", {{"requestId", attempt}, {"state", "unknown"}, {"reason", "container_processing"}}, nullptr},
      {"other attempt", {{"requestId", uuid_v4()}, {"state", "published"}, {"mediaId", "m-1"}}, unknown("invalid_receipt")},
      {"odd state", {{"requestId", attempt}, {"state", "done"}}, unknown("invalid_receipt")},
      {"no state", {{"requestId", attempt}}, unknown("invalid_receipt")},
      {"not an object", "published", unknown("invalid_receipt")},
      {"empty media id", {{"requestId", attempt}, {"state", "published"}, {"mediaId", ""}}, unknown("missing_provider_id")},
      {"numeric media id", {{"requestId", attempt}, {"state", "published"}, {"mediaId", 7}}, unknown("missing_provider_id")},
  };
  Db conn = db();
  for (auto& c : cases) {
    // Each case starts from a publishing attempt with no receipt.
    set_attempt("publishing", attempt, nullptr);
    // store_receipt reports success even when it replaces the receipt it was given.
    ASSERT_TRUE(social::store_receipt(conn, ws, id, attempt, c.receipt)) << c.name;
    json view = ok("social.get", {{"id", id}});
    json expected = c.stored.is_null() ? c.receipt : c.stored;
    EXPECT_EQ(view["receipt"], expected) << c.name;
    EXPECT_EQ(view["state"], expected["state"]) << c.name;
  }
  // A late receipt of another attempt changes nothing.
  ASSERT_TRUE(social::store_receipt(conn, ws, id, uuid_v4(), {{"state", "not_published"}}));
  EXPECT_EQ(ok("social.get", {{"id", id}})["requestId"], attempt);
}

TEST_F(Approval, ReceiptReadBack) {
  // With no stored attempt there is no requestId to ask about, so the companion is never called.
  EXPECT_EQ(error("social.receipt", {{"id", id}}), "requestId is required");
  EXPECT_TRUE(companion.calls.empty());

  std::string attempt = uuid_v4();
  json processing{{"reason", "container_processing"}, {"requestId", attempt}, {"state", "unknown"}};
  struct Case {
    const char* name;
    json stored;
    json asked;
    bool passed;
  };
  // continueConfirmed reaches the companion as true only when the stored receipt is
  // container_processing and the caller passed boolean true; otherwise it is false.
  std::vector<Case> cases = {
      {"processing, confirmed", processing, true, true},
      {"processing, not asked", processing, nullptr, false},
      {"processing, confirmed as text", processing, "true", false},
      {"lost, confirmed", {{"reason", "connection_lost"}, {"requestId", attempt}, {"state", "unknown"}}, true, false},
  };
  for (auto& c : cases) {
    set_attempt("unknown", attempt, c.stored);
    companion.calls.clear();
    companion.on("instagram.receipt", json{{"requestId", attempt}, {"state", "published"}, {"mediaId", "m-9"}});
    json input{{"id", id}};
    // A null asked value means the argument is left out.
    if (!c.asked.is_null()) input["continueConfirmed"] = c.asked;
    json view = ok("social.receipt", input);
    EXPECT_EQ(companion.calls.at(0).second, (json{{"requestId", attempt}, {"continueConfirmed", c.passed}})) << c.name;
    EXPECT_EQ(view["state"], "published") << c.name;
  }

  // A failed read-back keeps the stored receipt.
  set_attempt("unknown", attempt, processing);
  EXPECT_EQ(error("social.receipt", {{"id", id}}), "Integration companion unavailable. Reinstall the complete Vexa app.");
  // The failed call left the stored receipt untouched.
  EXPECT_EQ(ok("social.get", {{"id", id}})["receipt"], processing);

  // A malformed read-back replaces an uncertain receipt, never a verified
  // publication nor any receipt that holds the provider's media id.
  companion.on("instagram.receipt", json{{"requestId", uuid_v4()}, {"state", "published"}, {"mediaId", "m"}});
  EXPECT_EQ(ok("social.receipt", {{"id", id}})["receipt"]["reason"], "invalid_receipt");
  struct Kept {
    const char* state;
    json stored;
  };
  // Each stored receipt holds a media id, so no malformed read-back may replace it.
  std::vector<Kept> kept = {
      {"published", {{"mediaId", "m-1"}, {"requestId", attempt}, {"state", "published"}}},
      {"published_unverified", {{"mediaId", "m-2"}, {"requestId", attempt}, {"state", "published_unverified"}}},
      {"unknown", {{"mediaId", "m-3"}, {"reason", "container_processing"}, {"requestId", attempt}, {"state", "unknown"}}},
  };
  std::vector<std::pair<json, std::string>> malformed = {
      {{{"requestId", uuid_v4()}, {"state", "published"}, {"mediaId", "m"}}, "invalid_receipt"},
      {{{"requestId", attempt}, {"state", "bogus"}}, "invalid_receipt"},
      {{{"requestId", attempt}, {"state", "published"}}, "missing_provider_id"}};
  for (auto& k : kept) {
    for (auto& [bad, message] : malformed) {
      // Restored before each pair, since every refused read-back must leave it exactly as it was.
      set_attempt(k.state, attempt, k.stored);
      companion.on("instagram.receipt", bad);
      // The error still names why the read-back was refused.
      EXPECT_EQ(error("social.receipt", {{"id", id}}), message) << k.state << " " << bad;
      json view = ok("social.get", {{"id", id}});
      EXPECT_EQ(view["state"], k.state);
      EXPECT_EQ(view["receipt"], k.stored);
    }
  }
  // Without a media id to lose, an unverified receipt is still replaced; an
  // empty or non-text media id is no provider id.
  for (const json& media_id : {json(nullptr), json(""), json(7)}) {
    json stored{{"requestId", attempt}, {"state", "published_unverified"}};
    if (!media_id.is_null()) stored["mediaId"] = media_id;
    set_attempt("published_unverified", attempt, stored);
    companion.on("instagram.receipt", json{{"requestId", attempt}, {"state", "published"}});
    json view = ok("social.receipt", {{"id", id}});
    EXPECT_EQ(view["receipt"], (json{{"reason", "missing_provider_id"}, {"requestId", attempt}, {"state", "unknown"}}))
        << media_id;
  }
  // A well-formed read-back still replaces a receipt with a media id.
  set_attempt("published_unverified", attempt, kept[1].stored);
  json verified{{"mediaId", "m-2"}, {"requestId", attempt}, {"state", "published"}};
  companion.on("instagram.receipt", verified);
  EXPECT_EQ(ok("social.receipt", {{"id", id}})["receipt"], verified);
  // The single queued reply has been used up, so the next read fails as unavailable.
  EXPECT_EQ(error("social.receipt", {{"id", id}}), "Integration companion unavailable. Reinstall the complete Vexa app.");
}

}  // namespace
}  // namespace vexa::testing
