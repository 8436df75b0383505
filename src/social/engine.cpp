#include "social/engine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_scan.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "social/approval.hpp"
#include "social/drafts.hpp"
#include "store/domain.hpp"

namespace vexa::social {

namespace {

// The drafts of a workspace, newest first. An empty search matches every
// draft, so its page comes from the count and one page read on the index.
constexpr const char* kDraftCount = "SELECT count(*) FROM instagram_drafts WHERE workspace_id=?1";
constexpr const char* kDraftPage =
    "SELECT id FROM instagram_drafts WHERE workspace_id=?1 ORDER BY updated_at DESC,id LIMIT ?2 OFFSET ?3";
// A search reads each body once and takes its title and caption with the
// quick scan; a body the scan cannot vouch for gets its search text from
// SQLite's JSON functions as before. A damaged body must not fail every
// list, so the extracts only run on valid JSON; such a draft is still listed
// (its view shows body null).
constexpr const char* kSearchRows =
    "SELECT rowid,id,body_json FROM instagram_drafts WHERE workspace_id=?1 ORDER BY updated_at DESC,id";
// The same rows in table order, for the scan that sorts only the matches.
constexpr const char* kSearchScan =
    "SELECT rowid,id,body_json,updated_at FROM instagram_drafts NOT INDEXED WHERE workspace_id=?1";
constexpr const char* kSearchText =
    "SELECT COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.title') END,'') || ' ' || "
    "COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.caption') END,'') FROM "
    "instagram_drafts WHERE rowid=?1";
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

// One page of ids of the whole workspace, with the number of its drafts.
std::expected<int64_t, std::string> every_draft(Db& db, const std::string& workspace_id, int64_t offset,
                                                std::vector<std::string>& ids) {
  // One read transaction, so the count and the page see the same drafts.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  auto count = db.prepare(kDraftCount);
  if (!count) return fail(count.error());
  count->bind_all(workspace_id);
  auto row = count->step();
  if (!row) return fail(row.error());
  int64_t total = *row ? count->int64(0) : 0;
  if (offset < total) {
    auto page = db.prepare(kDraftPage);
    if (!page) return fail(page.error());
    page->bind_all(workspace_id, kPageSize, offset);
    if (auto read = page->each([&] { ids.push_back(page->text(0)); }); !read) return fail(read.error());
  }
  return total;
}

// The title and caption of a body joined by one space, as the search text of
// a draft. The quick scan answers for strings, nulls and absent members;
// anything else is read by SQLite from the stored row.
class SearchText {
 public:
  explicit SearchText(Db& db) : db_(db) {}

  std::expected<std::string_view, std::string> of(const Stmt& row) {
    static constexpr std::array<std::string_view, 2> kKeys = {"title", "caption"};
    if (row.type(2) == SQLITE_TEXT) {
      auto body = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), 2));
      std::string_view text(body, static_cast<std::size_t>(sqlite3_column_bytes(row.get(), 2)));
      if (scan_json(text, kKeys, members_) && plain(members_[0]) && plain(members_[1])) {
        out_.assign(members_[0].text).append(" ").append(members_[1].text);
        return out_;
      }
    }
    auto stmt = db_.cached(kSearchText);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(row.int64(0));
    auto found = stmt->step();
    if (!found) return fail(found.error());
    out_ = *found ? stmt->text(0) : std::string();
    return out_;
  }

 private:
  // A member json_extract gives as text, or as SQL NULL (the empty text).
  static bool plain(const ScannedValue& value) {
    using Kind = ScannedValue::Kind;
    return value.kind == Kind::String || value.kind == Kind::Null || value.kind == Kind::Absent;
  }

  Db& db_;
  std::array<ScannedValue, 2> members_;
  std::string out_;
};

// Whether a row's search text holds the folded query.
class Matcher {
 public:
  Matcher(Db& db, std::string folded) : text_(db), folded_(std::move(folded)) {}
  // Columns of the row: 0 rowid, 1 id, 2 body_json.
  std::expected<bool, std::string> operator()(const Stmt& row) {
    auto text = text_.of(row);
    if (!text) return fail(text.error());
    folder_.fold(*text, haystack_);
    return haystack_.find(folded_) != std::string::npos;
  }

 private:
  SearchText text_;
  std::string folded_;
  domain::SearchFolder folder_;
  std::string haystack_;
};

// The search without SQLite's sort: one scan in table order, and only the
// matching drafts sorted here by updated_at DESC, id in SQLite's binary
// order (bytes, then length). Answers the total and fills one page of ids,
// or nullopt where it cannot be sure to give the ordered statement's answer:
// a failing read, or an id or update time of another storage type.
std::optional<int64_t> scan_matches(Db& db, const std::string& workspace_id, Matcher& matches, int64_t offset,
                                    std::vector<std::string>& ids) {
  // Columns declared with another collation would sort otherwise.
  for (const char* column : {"id", "updated_at"})
    if (!binary_text_column(db, "instagram_drafts", column)) return std::nullopt;
  auto stmt = db.prepare(kSearchScan);
  if (!stmt) return std::nullopt;
  stmt->bind_all(workspace_id);
  struct Match {
    std::string updated_at, id;
  };
  std::vector<Match> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    if (stmt->type(1) != SQLITE_TEXT || stmt->type(3) != SQLITE_TEXT) return std::nullopt;
    auto hit = matches(*stmt);
    if (!hit) return std::nullopt;
    if (*hit) found.push_back({stmt->text(3), stmt->text(1)});
  }
  auto by_order = [](const Match& a, const Match& b) {
    if (int order = a.updated_at.compare(b.updated_at)) return order > 0;
    return a.id < b.id;
  };
  auto total = static_cast<int64_t>(found.size());
  auto end = found.begin() + std::min(total, offset + kPageSize);
  std::partial_sort(found.begin(), end, found.end(), by_order);
  for (auto at = found.begin() + std::min(total, offset); at < end; ++at) ids.push_back(std::move(at->id));
  return total;
}

// The search through the ordered statement, matching row by row.
std::expected<int64_t, std::string> ordered_matches(Db& db, const std::string& workspace_id, Matcher& matches,
                                                    int64_t offset, std::vector<std::string>& ids) {
  auto stmt = db.prepare(kSearchRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id);
  int64_t total = 0;
  auto scanned = stmt->each([&]() -> Status {
    auto hit = matches(*stmt);
    if (!hit) return fail(hit.error());
    if (!*hit) return {};
    if (total >= offset && static_cast<int64_t>(ids.size()) < kPageSize) ids.push_back(stmt->text(1));
    ++total;
    return {};
  });
  if (!scanned) return fail(scanned.error());
  return total;
}

Result list(Db& db, const std::string& workspace_id, const json& input) {
  int64_t offset = 0;
  if (const json* given = member(input, "offset"))
    if (auto value = as_unsigned(*given)) offset = static_cast<int64_t>(std::min(*value, kMaxOffset));
  std::string query = trim(text_member(input, "query").value_or(""));
  if (scalar_count(query) > kQueryMax) return fail("Search must be 160 characters or fewer");
  std::string folded = domain::search_fold(query);

  std::vector<std::string> ids;
  int64_t total = 0;
  if (folded.empty()) {
    auto counted = every_draft(db, workspace_id, offset, ids);
    if (!counted) return fail(counted.error());
    total = *counted;
  } else {
    // One read transaction, so falling back to the ordered statement sees
    // the same drafts.
    auto tx = Tx::begin(db, Tx::Kind::Deferred);
    if (!tx) return fail(tx.error());
    Matcher matches(db, folded);
    if (auto scanned = scan_matches(db, workspace_id, matches, offset, ids)) {
      total = *scanned;
    } else {
      ids.clear();
      auto ordered = ordered_matches(db, workspace_id, matches, offset, ids);
      if (!ordered) return fail(ordered.error());
      total = *ordered;
    }
  }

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
