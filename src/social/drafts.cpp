/*
 * Stores Instagram drafts and reads them back as views for the approval and publishing code.
 * open() adds the draft and approval tables to the domain database; save() validates input through
 * body(), then inserts a new draft at revision 1 or updates a named one by raising its revision,
 * inside one immediate transaction that also records an idempotency receipt keyed by the request
 * id. get() builds a draft view from its row, moves any stored image snapshot out of the body, and
 * attaches the newest approval request with a state derived from revisions. The approval code
 * relies on get(), text() and copied() from here.
 */
#include "social/drafts.hpp"

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/covers.hpp"
#include "store/domain.hpp"

namespace vexa::social {

namespace {

// IF NOT EXISTS lets open() run these statements on every start; a new draft begins in state
// 'draft' with no attempt id or receipt.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS instagram_drafts(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES "
    "workspaces(id),revision INTEGER NOT NULL,body_json TEXT NOT NULL,state TEXT NOT NULL DEFAULT 'draft',"
    "request_id TEXT,receipt_json TEXT,updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_instagram_drafts_workspace ON instagram_drafts(workspace_id,updated_at,id);"
    "CREATE TABLE IF NOT EXISTS instagram_approval_requests(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL "
    "REFERENCES workspaces(id),draft_id TEXT NOT NULL REFERENCES instagram_drafts(id),revision INTEGER NOT NULL,"
    "body_json TEXT NOT NULL,instagram_account_id TEXT NOT NULL,created_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_instagram_approval_draft ON "
    "instagram_approval_requests(workspace_id,draft_id,created_at);";

constexpr const char* kWorkspaceExists = "SELECT 1 FROM workspaces WHERE id=?1";
// A saved result is found by workspace, operation and request id, and the stored request text is
// checked against the new one.
constexpr const char* kReceiptRead =
    "SELECT request_json,result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation='social.save' AND "
    "idempotency_key=?2";
constexpr const char* kReceiptWrite =
    "INSERT INTO mutation_receipts(workspace_id,operation,idempotency_key,request_json,result_json) "
    "VALUES(?1,'social.save',?2,?3,?4)";
// The revision is raised in SQL; state, attempt id and receipt are left as they are.
constexpr const char* kDraftUpdate =
    "UPDATE instagram_drafts SET body_json=?1,revision=revision+1,updated_at=CURRENT_TIMESTAMP WHERE id=?2 AND "
    "workspace_id=?3";
constexpr const char* kDraftInsert =
    "INSERT INTO instagram_drafts(id,workspace_id,revision,body_json) VALUES(?1,?2,1,?3)";
constexpr const char* kDraftRead =
    "SELECT revision,body_json,state,request_id,receipt_json,updated_at FROM instagram_drafts WHERE "
    "workspace_id=?1 AND id=?2";
// rowid DESC picks the most recently inserted request for the draft.
constexpr const char* kLatestApproval =
    "SELECT id,revision,instagram_account_id FROM instagram_approval_requests WHERE workspace_id=?1 AND "
    "draft_id=?2 ORDER BY rowid DESC LIMIT 1";

constexpr std::size_t kTitleMax = 200;
// Counted in UTF-16 units, not bytes or scalars; title and alt limits count scalars, URL and
// account limits count bytes.
constexpr std::size_t kCaptionUnitsMax = 2200;
constexpr std::size_t kImageUrlBytesMax = 2048;
constexpr std::size_t kAccountBytesMax = 200;
constexpr std::size_t kAltMax = 500;

// Absent or non-string members count as the empty text.
std::string loose(const json& input, std::string_view key) { return text_member(input, key).value_or(""); }

// Instagram counts caption length in UTF-16 code units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  // A scalar above 0xFFFF, such as an emoji, counts as two units, so 1,100 emoji already reach the
  // 2,200 limit.
  for (std::size_t pos = 0; pos < text.size();) units += next_scalar(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// Stored text that no longer parses shows as null instead of failing the read.
json lenient(const std::optional<std::string>& text) {
  // A missing column value becomes null, and text that fails to parse becomes null as well, so one
  // corrupt row does not stop the view.
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  return parsed ? std::move(*parsed) : json(nullptr);
}

}  // namespace

json copied(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // A missing member becomes null, so comparisons with json_equal treat absent and null alike.
  return value ? *value : json(nullptr);
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  // Lowercase hex only; an uppercase digest of the right length is rejected.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<Db, std::string> open(const std::string& data_dir) {
  auto db = domain::open(data_dir);
  if (!db) return db;
  // The tables are created after the domain database opens; a failed exec returns its error
  // instead of the handle.
  if (auto made = db->exec(kTables); !made) return fail(made.error());
  return db;
}

Text text(const json& input, std::string_view key) {
  auto value = text_member(input, key);
  // A blank value counts as missing, and the error names the key, e.g. "title is required".
  if (!value || is_blank(*value)) return fail(std::string(key) + " is required");
  return *value;
}

Text workspace(Db& db, const json& input) {
  auto id = text(input, "workspaceId");
  if (!id) return id;
  auto stmt = db.prepare(kWorkspaceExists);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(*id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The workspace id must name an existing row, not merely be present.
  if (!*row) return fail("Select an existing workspace");
  return id;
}

Result body(Db& db, const std::string& workspace_id, const json& input) {
  std::string title = trim(loose(input, "title"));
  std::string caption = loose(input, "caption");
  std::string image_url = trim(loose(input, "imageUrl"));
  // Title and image URL are trimmed, the caption is kept as typed; a title of only spaces trims to
  // empty and is refused.
  if (title.empty() || scalar_count(title) > kTitleMax) return fail("Use a draft title of 1\u2013200 characters");
  if (utf16_units(caption) > kCaptionUnitsMax) return fail("Caption exceeds 2,200 characters");
  if (image_url.size() > kImageUrlBytesMax) return fail("Image URL is too long");
  std::string account = loose(input, "connectedAccountId");
  if (account.size() > kAccountBytesMax) return fail("Invalid account");
  std::string digest = loose(input, "expectedImageSha256");
  // An empty digest is allowed at save time; publishable() later demands one of 64 characters.
  if (!digest.empty() && !is_digest(digest)) return fail("Invalid image verification");

  json out{{"title", title},
           {"caption", caption},
           {"imageUrl", image_url},
           {"connectedAccountId", account},
           {"expectedImageSha256", digest}};
  auto asset_id = text_member(input, "imageAssetId");
  // Without an asset id the draft stands on the URL fields alone.
  if (!asset_id || asset_id->empty()) return out;
  // Local artwork and a public URL exclude each other; a digest counts as part of the URL choice.
  if (!image_url.empty() || !digest.empty()) return fail("Choose local artwork or a public JPEG URL for this draft");
  auto alt = text(input, "imageAlt");
  if (!alt) return fail(alt.error());
  if (scalar_count(*alt) > kAltMax) return fail("Describe local artwork in at most 500 characters");
  // The artwork store's reply becomes the snapshot, with the alt text copied into it; any error
  // from that lookup ends the save.
  auto snapshot = artwork::asset(db, workspace_id, *asset_id);
  if (!snapshot) return snapshot;
  (*snapshot)["alt"] = *alt;
  out["imageAssetId"] = *asset_id;
  out["imageAlt"] = *alt;
  out["imageSnapshot"] = std::move(*snapshot);
  return out;
}

Result get(Db& db, const std::string& workspace_id, const std::string& id) {
  auto stmt = db.prepare(kDraftRead);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Draft not found in this workspace");
  int64_t revision = stmt->int64(0);
  std::string state = stmt->text(2);
  json view{{"id", id},
            {"revision", revision},
            {"body", lenient(stmt->text_or_null(1))},
            {"state", state},
            {"requestId", stmt->is_null(3) ? json(nullptr) : json(stmt->text(3))},
            {"receipt", lenient(stmt->text_or_null(4))},
            {"updatedAt", stmt->text(5)}};
  json& stored = view["body"];
  // The snapshot is lifted out of the body into the view and marked local_preview_only, so readers
  // of "body" see only the saved fields.
  if (stored.is_object() && stored.contains("imageSnapshot")) {
    view["imageSnapshot"] = std::move(stored["imageSnapshot"]);
    stored.erase("imageSnapshot");
    view["mediaState"] = "local_preview_only";
  }

  auto latest = db.prepare(kLatestApproval);
  if (!latest) return fail(latest.error());
  latest->bind_all(workspace_id, id);
  auto found = latest->step();
  if (!found) return fail(found.error());
  json approval = nullptr;
  if (*found) {
    int64_t approved = latest->int64(1);
    // The approval's state uses revision alone: approved at 2 while the draft is at 3 reads
    // "stale"; a matching revision reads pending while the draft is still "draft", else
    // "publication_attempted".
    approval = {{"id", latest->text(0)},
                {"revision", approved},
                {"instagramAccountId", latest->text(2)},
                {"state", approved != revision ? "stale"
                          : state == "draft"   ? "pending_user_approval"
                                               : "publication_attempted"}};
  }
  view["approvalRequest"] = std::move(approval);
  return view;
}

Result save(Db& db, const std::string& workspace_id, const json& input) {
  auto request_id = text(input, "requestId");
  if (!request_id) return fail(request_id.error());
  // The save request id must parse as a UUID, since it keys the idempotency receipt.
  if (!parse_uuid(*request_id)) return fail("Invalid save request ID");
  std::string request_text = json_text(input);

  // The receipt lookup, draft write and receipt write share one immediate transaction, so a repeat
  // cannot interleave with the first save.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  {
    auto stmt = db.prepare(kReceiptRead);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(workspace_id, *request_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      // The whole input is compared as serialised text, so the same request id with any changed
      // field is refused instead of replayed.
      if (stmt->text(0) != request_text) return fail("Save request changed; check the saved draft before trying again");
      auto stored = parse_json(stmt->text(1));
      if (!stored) return fail("Invalid saved receipt");
      // A repeat gets the view saved the first time, not the draft as it is now.
      return std::move(*stored);
    }
  }

  auto draft_body = body(db, workspace_id, input);
  if (!draft_body) return draft_body;
  std::string body_text = json_text(*draft_body);
  auto named = text_member(input, "id");
  // Without an id a new UUID names a fresh draft; a given id must already exist in this workspace.
  std::string id = named ? *named : uuid_v4();
  if (named) {
    auto current = get(db, workspace_id, id);
    if (!current) return current;
    // Once a publish attempt exists the draft can no longer be edited.
    if ((*current)["state"] != "draft")
      return fail("This draft has a publishing attempt. Duplicate it deliberately to create a new post.");
    const json* expected = member(input, "expectedRevision");
    // Updates need expectedRevision equal to the stored one; leaving it out is refused like a
    // mismatch.
    if (!expected || !json_equal((*current)["revision"], *expected)) return fail("Draft changed. Reload before saving.");
    auto stmt = db.prepare(kDraftUpdate);
    if (!stmt) return fail(stmt.error());
    if (auto done = stmt->bind_all(body_text, id, workspace_id).run(); !done) return fail(done.error());
  } else {
    auto stmt = db.prepare(kDraftInsert);
    if (!stmt) return fail(stmt.error());
    if (auto done = stmt->bind_all(id, workspace_id, body_text).run(); !done) return fail(done.error());
  }

  // The view is read again after the write, so the receipt stores exactly what the caller
  // receives.
  auto view = get(db, workspace_id, id);
  if (!view) return view;
  auto stmt = db.prepare(kReceiptWrite);
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->bind_all(workspace_id, *request_id, request_text, json_text(*view)).run(); !done)
    return fail(done.error());
  // Committing last means a failure anywhere leaves neither the draft change nor its receipt
  // behind.
  if (auto done = tx->commit(); !done) return fail(done.error());
  return view;
}

}  // namespace vexa::social
