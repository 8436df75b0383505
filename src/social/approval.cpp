/*
 * Carries an Instagram draft from an approval request to a confirmed publication and the receipt
 * it leaves. request_approval checks the draft's revision and body, asks the companion through the
 * invoker to confirm the connected account, then records an approval row pinned to that revision,
 * body text and account. approval_status compares that row with the live draft to report it as
 * pending, stale or in the draft's own state. publish needs an explicit confirmation, checks the
 * account again, marks the draft publishing under a fresh attempt id in a committed transaction,
 * then calls the provider and stores the reply or the failure as the receipt. receipt reads that
 * outcome back, normalises it, and will not let a malformed reply overwrite a receipt that shows a
 * publication.
 */
#include "social/approval.hpp"

#include <array>
#include <string_view>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "social/drafts.hpp"

namespace vexa::social {

namespace {

// Scoped by workspace as well as id, so a request id recorded in another workspace reads as not
// found.
constexpr const char* kApprovalRead =
    "SELECT draft_id,revision,body_json,instagram_account_id FROM instagram_approval_requests WHERE "
    "workspace_id=?1 AND id=?2";
constexpr const char* kApprovalInsert =
    "INSERT INTO instagram_approval_requests(id,workspace_id,draft_id,revision,body_json,instagram_account_id) "
    "VALUES(?1,?2,?3,?4,?5,?6)";
// Only workspace and id filter this update; unchanged() has already checked revision and state
// inside the same transaction.
constexpr const char* kMarkPublishing =
    "UPDATE instagram_drafts SET state='publishing',request_id=?1,updated_at=CURRENT_TIMESTAMP WHERE "
    "workspace_id=?2 AND id=?3";
// The request_id filter means a receipt can only land on the attempt it belongs to; a reply for an
// older attempt matches no row.
constexpr const char* kReceiptStore =
    "UPDATE instagram_drafts SET state=?1,receipt_json=?2,updated_at=CURRENT_TIMESTAMP WHERE workspace_id=?3 AND "
    "id=?4 AND request_id=?5";

// Returned with every approval status, so whoever reads the status is told that publishing happens
// only through the app's review step.
constexpr const char* kInstruction =
    "Open Instagram drafts in Vexa, load the verified preview, and use Review & publish. An agent request is not "
    "permission to publish.";

// Account types accepted_type lets through; any other accountType, or none, fails verification.
constexpr std::array<std::string_view, 3> kAccountTypes = {"BUSINESS", "MEDIA_CREATOR", "CREATOR"};
// The only receipt states kept as sent; normalised() turns any other state into "unknown".
constexpr std::array<std::string_view, 4> kReceiptStates = {"not_published", "unknown", "published_unverified",
                                                            "published"};
// Publish errors that mean nothing was posted; failed_publish_receipt maps any other error to an
// "unknown" state, since the outcome cannot be told.
constexpr std::array<std::string_view, 11> kRefusals = {
    "image_changed",  "jpeg_required",       "image_dimensions",          "media_too_large",
    "media_host_not_allowed", "media_staging_unconfigured", "account_changed", "account_unsupported",
    "connection_unavailable", "caption_limits",  "invalid_media_url"};

// Exact, case-sensitive match against the set; an absent text never matches, so "business" or a
// missing field both give false.
template <std::size_t N>
bool one_of(const std::optional<std::string>& text, const std::array<std::string_view, N>& set) {
  if (!text) return false;
  for (auto item : set)
    if (*text == item) return true;
  return false;
}

bool accepted_type(const json& account) { return one_of(text_member(account, "accountType"), kAccountTypes); }

// The stored approval request row.
struct Approval {
  std::string draft_id;
  int64_t revision = 0;
  std::string body_json;
  std::string account_id;
};

// Three outcomes: an error only when the database fails, an empty optional when no row exists,
// otherwise the row.
std::expected<std::optional<Approval>, std::string> find_approval(Db& db, const std::string& workspace_id,
                                                                  const std::string& request_id) {
  auto stmt = db.prepare(kApprovalRead);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, request_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Approval>{};
  // Column positions follow the SELECT order in kApprovalRead.
  return Approval{stmt->text(0), stmt->int64(1), stmt->text(2), stmt->text(3)};
}

// An existing request under this id: the same content is a retry, other content is refused.
Result retry(Db& db, const std::string& workspace_id, const std::string& request_id, const Approval& stored,
             const std::string& id, const json& view, const std::string& account) {
  // The body is compared as serialised text against the stored body_json, so content only counts
  // as equal when it serialises the same way.
  if (stored.draft_id != id || !json_equal(json(stored.revision), view["revision"]) ||
      stored.body_json != json_text(view["body"]) || stored.account_id != account)
    return fail("Approval request ID is bound to different content");
  // A matching repeat is answered with the current status instead of a second insert, which makes
  // resending the same request id harmless.
  return approval_status(db, workspace_id, request_id);
}

// The write lock, once the draft is seen still at the revision and in the
// state checked before the companion call; else `changed`.
std::expected<Tx, std::string> unchanged(Db& db, const std::string& workspace_id, const json& view,
                                         const char* changed) {
  // An immediate transaction takes the write lock before the re-read, so no other writer can move
  // the draft between this check and the caller's write.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return tx;
  auto current = get(db, workspace_id, view.at("id").get<std::string>());
  if (!current) return fail(current.error());
  // Both must still hold: if the draft was at revision 3 when checked and another save made it 4,
  // or it left the "draft" state, this fails with the caller's message.
  if (!json_equal((*current)["revision"], view.at("revision")) || (*current)["state"] != "draft") return fail(changed);
  return tx;
}

// The provider's media id, as an accepted published receipt must carry it.
bool holds_media_id(const json& receipt) {
  // An empty mediaId counts the same as a missing one.
  auto media_id = text_member(receipt, "mediaId");
  return media_id && !media_id->empty();
}

// A receipt the provider side got wrong becomes "unknown" with the reason.
json normalised(const std::string& publish_request_id, const json& receipt) {
  auto invalid = [&](const char* reason) {
    return json{{"reason", reason}, {"requestId", publish_request_id}, {"state", "unknown"}};
  };
  auto state = text_member(receipt, "state");
  // A missing requestId compares as an empty optional, which never equals the attempt id, so it is
  // rejected; a state such as "pending" is rejected too.
  if (text_member(receipt, "requestId") != publish_request_id || !one_of(state, kReceiptStates))
    return invalid("invalid_receipt");
  // Only "published" needs a media id; the other three states pass without one.
  if (*state == "published" && !holds_media_id(receipt)) return invalid("missing_provider_id");
  // A valid receipt is returned whole, so any extra fields the provider sent are stored as well.
  return receipt;
}

// Reads state with at(), so the receipt must carry a string state; both normalised() and
// failed_publish_receipt always produce one.
Status write_receipt(Db& db, const std::string& workspace_id, const std::string& draft_id,
                     const std::string& publish_request_id, const json& receipt) {
  auto stmt = db.prepare(kReceiptStore);
  if (!stmt) return fail(stmt.error());
  return stmt->bind_all(receipt.at("state").get<std::string>(), json_text(receipt), workspace_id, draft_id,
                        publish_request_id)
      .run();
}

}  // namespace

// Checks run in order: a local artwork asset is refused first, then the URL, then the two required
// texts, then the digest length.
Status publishable(const json& body) {
  if (auto asset = text_member(body, "imageAssetId"); asset && !asset->empty())
    return fail("This local artwork is saved for draft preview only and is not available for publishing");
  auto url = text(body, "imageUrl");
  if (!url) return fail(url.error());
  bool sound = url->starts_with("https://") && url->find('@') == std::string::npos;
  // Walks the URL by Unicode scalar, so any whitespace scalar, not only an ASCII space, makes it
  // unsound.
  for (std::size_t pos = 0; sound && pos < url->size();) sound = !is_white_space(next_scalar(*url, pos));
  if (!sound) return fail("Publishing needs a public HTTPS JPEG image URL");
  for (const char* key : {"connectedAccountId", "expectedImageSha256"})
    if (auto value = text(body, key); !value) return fail(value.error());
  // text() above has already proven the member present and not blank, so the dereference holds;
  // body() checks that the digest is hex when it is saved.
  if (text_member(body, "expectedImageSha256")->size() != 64)
    return fail("Load and save the verified JPEG preview before publishing");
  return {};
}

Result approval_status(Db& db, const std::string& workspace_id, const std::string& request_id) {
  auto found = find_approval(db, workspace_id, request_id);
  if (!found) return fail(found.error());
  if (!*found) return fail("Approval request not found in this workspace");
  const Approval& row = **found;
  auto view = get(db, workspace_id, row.draft_id);
  if (!view) return view;
  // Stale when either the revision or the serialised body differs from what the approval pinned.
  bool stale = !json_equal((*view)["revision"], json(row.revision)) || json_text((*view)["body"]) != row.body_json;
  auto draft_state = text_member(*view, "state");
  // Stale outranks everything; a missing state reads as "unknown"; "draft" means the user has yet
  // to act; any other state, such as "publishing", is reported as the draft has it.
  std::string state = stale                      ? "stale"
                      : !draft_state             ? "unknown"
                      : *draft_state == "draft" ? "pending_user_approval"
                                                 : *draft_state;
  return json{{"requestId", request_id},
              {"draftId", row.draft_id},
              {"revision", row.revision},
              {"instagramAccountId", row.account_id},
              {"state", state},
              {"publishRequestId", stale ? json(nullptr) : (*view)["requestId"]},
              {"receipt", stale ? json(nullptr) : (*view)["receipt"]},
              {"requiresUserAction", !stale && draft_state == "draft"},
              {"instruction", kInstruction}};
}

json failed_publish_receipt(const std::string& publish_request_id, const std::string& error) {
  // Only an exact match with a known refusal means not published; "media_too_large: 9MB", for
  // example, falls through to "connection_lost".
  for (auto reason : kRefusals)
    if (error == reason) return json{{"reason", error}, {"requestId", publish_request_id}, {"state", "not_published"}};
  return json{{"reason", "connection_lost"}, {"requestId", publish_request_id}, {"state", "unknown"}};
}

Status store_receipt(Db& db, const std::string& workspace_id, const std::string& draft_id,
                     const std::string& publish_request_id, const json& receipt) {
  // Every stored receipt passes through normalised() first.
  return write_receipt(db, workspace_id, draft_id, publish_request_id, normalised(publish_request_id, receipt));
}

Result request_approval(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke) {
  auto id = text(input, "id");
  if (!id) return fail(id.error());
  auto request_id = text(input, "requestId");
  if (!request_id) return fail(request_id.error());
  // The approval id must parse as a UUID, since it becomes the row's primary key.
  if (!parse_uuid(*request_id)) return fail("Invalid approval request ID");
  auto account = text(input, "expectedInstagramAccountId");
  if (!account) return fail(account.error());

  auto view = get(db, workspace_id, *id);
  if (!view) return view;
  // A missing expectedRevision copies as null, which never equals the stored integer, so the
  // request is refused.
  if (!json_equal((*view)["revision"], copied(input, "expectedRevision"))) return fail("Draft changed. Read it again.");
  const json& body = (*view)["body"];
  if (auto ok = publishable(body); !ok) return fail(ok.error());
  auto existing = find_approval(db, workspace_id, *request_id);
  if (!existing) return fail(existing.error());
  // An existing request is answered before the state check, so a retry still gets its status after
  // a publish attempt has begun.
  if (*existing) return retry(db, workspace_id, *request_id, **existing, *id, *view, *account);
  if ((*view)["state"] != "draft") return fail("This draft already has a publish attempt. Check its receipt.");

  // The companion is asked about the account id saved in the draft body, not one taken from the
  // input.
  auto reply = invoke("instagram.account", json{{"connectedAccountId", copied(body, "connectedAccountId")}});
  if (!reply) return reply;
  // All three must agree: the same connected account, the Instagram id the caller expected, and an
  // accepted account type.
  if (!json_equal(copied(*reply, "connectedAccountId"), copied(body, "connectedAccountId")) ||
      text_member(*reply, "instagramAccountId") != *account || !accepted_type(*reply))
    return fail("Verify the intended Business or Creator account before requesting approval");

  {
    // The companion call ran without a lock, so revision and state are checked again under the
    // write lock before inserting.
    auto tx = unchanged(db, workspace_id, *view, "Draft changed while checking account");
    if (!tx) return fail(tx.error());
    // An identical request may have been recorded while the companion ran:
    // answer it as the retry it is instead of a key clash.
    auto raced = find_approval(db, workspace_id, *request_id);
    if (!raced) return fail(raced.error());
    if (*raced) {
      // The write lock is released before answering the repeat, since nothing needs writing.
      tx->rollback();
      return retry(db, workspace_id, *request_id, **raced, *id, *view, *account);
    }
    auto stmt = db.prepare(kApprovalInsert);
    if (!stmt) return fail(stmt.error());
    // The revision is stored as the integer from the view, and the body as its serialised text,
    // which is what retry and approval_status later compare against.
    auto done = stmt->bind_all(*request_id, workspace_id, *id, (*view)["revision"].get<int64_t>(), json_text(body),
                               *account)
                    .run();
    if (!done) return fail(done.error());
    // Commits before reading the status, so the reply reflects the inserted row.
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  return approval_status(db, workspace_id, *request_id);
}

Result publish(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke) {
  const json* confirmed = member(input, "confirmed");
  // Only a JSON true passes; a missing member or any other value is refused.
  if (!confirmed || *confirmed != true) return fail("Confirm this exact saved post before publishing");
  auto id = text(input, "id");
  if (!id) return fail(id.error());
  auto view = get(db, workspace_id, *id);
  if (!view) return view;
  if (!json_equal((*view)["revision"], copied(input, "expectedRevision")))
    return fail("Draft changed. Review its current version.");
  if ((*view)["state"] != "draft")
    return fail("A publish attempt already exists. Check its receipt; do not publish again.");
  const json& body = (*view)["body"];
  if (auto ok = publishable(body); !ok) return fail(ok.error());

  // An approval id is optional, but when given it must name this draft at this revision, still
  // pending, for the account the caller expects.
  if (auto approval_id = text_member(input, "approvalRequestId")) {
    auto status = approval_status(db, workspace_id, *approval_id);
    if (!status) return status;
    if ((*status)["draftId"] != *id || !json_equal((*status)["revision"], (*view)["revision"]) ||
        (*status)["state"] != "pending_user_approval" ||
        !json_equal((*status)["instagramAccountId"], copied(input, "expectedInstagramAccountId")))
      return fail("This approval request is stale or belongs to another post. Review the current draft.");
  }

  auto account = invoke("instagram.account", json{{"connectedAccountId", copied(body, "connectedAccountId")}});
  if (!account) return account;
  // The account reply must be for the draft's connected account and of an accepted type before its
  // Instagram id is trusted for the comparison below.
  if (!json_equal(copied(*account, "connectedAccountId"), copied(body, "connectedAccountId")) || !accepted_type(*account))
    return fail("Instagram account identity could not be verified");
  auto instagram_id = text(*account, "instagramAccountId");
  if (!instagram_id) return fail(instagram_id.error());
  // A missing expectedInstagramAccountId reads as an empty optional and never matches, so it is
  // refused.
  if (text_member(input, "expectedInstagramAccountId") != *instagram_id)
    return fail("Instagram account changed. Check the account and review the post again.");

  // A fresh id for each attempt; it becomes the draft's request_id and the filter every later
  // receipt write must match.
  std::string publish_id = uuid_v4();
  {
    // The draft is committed as "publishing" before the provider is called, so a second publish
    // meets the non-draft state and is refused.
    auto tx = unchanged(db, workspace_id, *view, "Draft changed while checking Instagram. Review it again.");
    if (!tx) return fail(tx.error());
    auto stmt = db.prepare(kMarkPublishing);
    if (!stmt) return fail(stmt.error());
    if (auto done = stmt->bind_all(publish_id, workspace_id, *id).run(); !done) return fail(done.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }

  // From here on the outcome is never lost as an error: a failed call becomes the receipt.
  auto reply = invoke("instagram.publish", json{{"requestId", publish_id},
                                                {"connectedAccountId", copied(body, "connectedAccountId")},
                                                {"caption", copied(body, "caption")},
                                                {"imageUrl", copied(body, "imageUrl")},
                                                {"expectedImageSha256", copied(body, "expectedImageSha256")},
                                                {"instagramAccountId", *instagram_id},
                                                {"confirmed", true}});
  // A failed call becomes a receipt, "not_published" for a known refusal and "unknown" otherwise.
  json outcome = reply ? std::move(*reply) : failed_publish_receipt(publish_id, reply.error());
  // If the receipt cannot be written, the caller gets that database error even though the provider
  // call already ran.
  if (auto stored = store_receipt(db, workspace_id, *id, publish_id, outcome); !stored) return fail(stored.error());
  return get(db, workspace_id, *id);
}

Result receipt(Db& db, const std::string& workspace_id, const json& input, const Invoker& invoke) {
  auto id = text(input, "id");
  if (!id) return fail(id.error());
  auto view = get(db, workspace_id, *id);
  if (!view) return view;
  // A draft that never had a publish attempt has no requestId, so this fails with "requestId is
  // required".
  auto publish_id = text(*view, "requestId");
  if (!publish_id) return fail(publish_id.error());
  const json* asked = member(input, "continueConfirmed");
  // Continuing is asked for only when the caller confirmed it and the stored receipt is "unknown"
  // with reason "container_processing"; otherwise false is sent.
  bool resume = asked && *asked == true && (*view)["state"] == "unknown" &&
                text_member((*view)["receipt"], "reason") == "container_processing";

  auto reply = invoke("instagram.receipt", json{{"requestId", *publish_id}, {"continueConfirmed", resume}});
  // A failed read-back returns its error and leaves the stored receipt as it was.
  if (!reply) return reply;
  json checked = normalised(*publish_id, *reply);
  {
    auto tx = Tx::begin(db, Tx::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // A malformed read-back must not erase a verified publication, nor any
    // receipt that holds the provider's media id: that id is the only handle
    // on a post that may be live.
    auto current = get(db, workspace_id, *id);
    if (!current) return current;
    auto reason = text_member(checked, "reason");
    // Malformed only when normalised() replaced the reply; for example a reply saying "published"
    // with no mediaId, while the stored draft is already "published", is refused instead of stored
    // as "unknown".
    bool malformed = checked != *reply && (reason == "invalid_receipt" || reason == "missing_provider_id");
    if (malformed && (*current)["requestId"] == *publish_id &&
        ((*current)["state"] == "published" || holds_media_id((*current)["receipt"])))
      return fail(*reason);
    // Any other outcome, including a downgrade produced by a malformed reply on an attempt that
    // shows no publication, is written and committed.
    if (auto stored = write_receipt(db, workspace_id, *id, *publish_id, checked); !stored) return fail(stored.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  return get(db, workspace_id, *id);
}

}  // namespace vexa::social
