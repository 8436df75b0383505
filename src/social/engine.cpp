#include "social/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "social/approval.hpp"
#include "social/drafts.hpp"
#include "store/domain.hpp"

namespace vexa::social {

namespace {

// A damaged body must not fail every list, so the extracts only run on
// valid JSON; such a draft is still listed (its view shows body null).
constexpr const char* kSearchRows =
    "SELECT id,COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.title') END,'') || ' ' || "
    "COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.caption') END,'') FROM "
    "instagram_drafts WHERE workspace_id=?1 ORDER BY updated_at DESC,id";
constexpr const char* kSaveReceipt =
    "SELECT result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation='social.save' AND "
    "idempotency_key=?2";

constexpr int64_t kPageSize = 50;
constexpr uint64_t kMaxOffset = 100000;
constexpr std::size_t kQueryMax = 160;

constexpr const char* kUnknownSave =
    "No completed save receipt was found. This does not prove the save did not run; do not create a replacement "
    "or retry with a new request ID.";
constexpr const char* kDigestInstruction =
    "Save this digest with the draft. The user must load the exact preview and approve in Vexa before "
    "publication.";

Result list(Db& db, const std::string& workspace_id, const json& input) {
  int64_t offset = 0;
  if (const json* given = member(input, "offset"))
    if (auto value = as_unsigned(*given)) offset = static_cast<int64_t>(std::min(*value, kMaxOffset));
  std::string query = trim(text_member(input, "query").value_or(""));
  if (scalar_count(query) > kQueryMax) return fail("Search must be 160 characters or fewer");
  std::string folded = domain::search_fold(query);

  auto stmt = db.prepare(kSearchRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id);
  std::vector<std::string> ids;
  int64_t total = 0;
  auto scanned = stmt->each([&] {
    if (domain::search_fold(stmt->text(1)).find(folded) == std::string::npos) return;
    if (total >= offset && static_cast<int64_t>(ids.size()) < kPageSize) ids.push_back(stmt->text(0));
    ++total;
  });
  if (!scanned) return fail(scanned.error());

  json items = json::array();
  for (const auto& id : ids) {
    auto view = get(db, workspace_id, id);
    if (!view) return view;
    items.push_back(std::move(*view));
  }
  json next = offset + kPageSize < total ? json(offset + kPageSize) : json(nullptr);
  return json{{"items", std::move(items)}, {"total", total}, {"nextOffset", std::move(next)}};
}

Result save_status(Db& db, const std::string& workspace_id, const json& input) {
  auto request_id = text(input, "requestId");
  if (!request_id) return fail(request_id.error());
  if (!parse_uuid(*request_id)) return fail("Invalid save request ID");
  auto stmt = db.prepare(kSaveReceipt);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, *request_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row)
    return json{{"requestId", *request_id}, {"state", "unknown"}, {"draft", nullptr}, {"instruction", kUnknownSave}};
  auto stored = parse_json(stmt->text(0));
  if (!stored) return fail("Invalid saved receipt");
  return json{{"requestId", *request_id}, {"state", "saved"}, {"draft", std::move(*stored)}};
}

Result validate_media(const json& input, const Invoker& invoke) {
  auto url = text(input, "imageUrl");
  if (!url) return fail(url.error());
  auto reply = invoke("instagram.preview", json{{"imageUrl", *url}});
  if (!reply) return reply;
  auto digest = text(*reply, "expectedImageSha256");
  if (!digest) return fail(digest.error());
  if (text_member(*reply, "imageUrl") != *url || !is_digest(*digest))
    return fail("Image verification did not match this URL");
  return json{{"imageUrl", *url},
              {"expectedImageSha256", *digest},
              {"width", copied(*reply, "width")},
              {"height", copied(*reply, "height")},
              {"state", "validated"},
              {"format", "image/jpeg"},
              {"externalActionPerformed", false},
              {"instruction", kDigestInstruction}};
}

Result connection_status(const Invoker& invoke) {
  auto status = invoke("connections.status", json{{"provider", "instagram"}});
  if (!status) return status;
  if (text_member(*status, "state") != "connected")
    return json{{"connection", std::move(*status)}, {"account", nullptr}, {"externalActionPerformed", false}};
  auto account_id = text(*status, "connectedAccountId");
  if (!account_id) return fail(account_id.error());
  auto account = invoke("instagram.account", json{{"connectedAccountId", *account_id}});
  if (!account) return account;
  return json{{"connection", std::move(*status)}, {"account", std::move(*account)}, {"externalActionPerformed", false}};
}

}  // namespace

Result dispatch_with(const std::string& data_dir, const std::string& operation, const json& input,
                     const Invoker& invoke) {
  auto db = open(data_dir);
  if (!db) return fail(db.error());
  auto workspace_id = workspace(*db, input);
  if (!workspace_id) return fail(workspace_id.error());
  const std::string& ws = *workspace_id;

  if (operation == "social.list") return list(*db, ws, input);
  if (operation == "social.get") {
    auto id = text(input, "id");
    if (!id) return fail(id.error());
    return get(*db, ws, *id);
  }
  if (operation == "social.saveStatus") return save_status(*db, ws, input);
  if (operation == "social.save") return save(*db, ws, input);
  if (operation == "social.validateMedia") return validate_media(input, invoke);
  if (operation == "social.connectionStatus") return connection_status(invoke);
  if (operation == "social.requestApproval") return request_approval(*db, ws, input, invoke);
  if (operation == "social.approvalStatus") {
    auto request_id = text(input, "requestId");
    if (!request_id) return fail(request_id.error());
    return approval_status(*db, ws, *request_id);
  }
  if (operation == "social.publish") return publish(*db, ws, input, invoke);
  if (operation == "social.receipt") return receipt(*db, ws, input, invoke);
  return fail("Unsupported social operation");
}

}  // namespace vexa::social
