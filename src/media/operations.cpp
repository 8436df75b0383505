// Media operations: argument checks, receipts, and the operations that
// read, list, attach and remove images on a connection of their own.
#include <array>
#include <string_view>

#include "media/artwork.hpp"
#include "store/domain.hpp"
#include "media/picker.hpp"

namespace vexa::artwork {

namespace {

constexpr const char* kUnknownOperation = "Unknown image operation";
constexpr const char* kUnsupported =
    "Unsupported or missing image argument; paths and remote URL imports are not accepted";
constexpr const char* kUnknownInstruction =
    "No completion receipt was found. Inspect the target before any new mutation; do not treat this as proof of "
    "failure.";
// Page size for media.list, matching the LIMIT 20 in its query.
constexpr int64_t kPage = 20;
// Upper bound that small_count allows for expectedRevision and offset.
constexpr uint64_t kMaxRevisionOrOffset = 100000;
// Byte cap for each plain string argument in validate.
constexpr std::size_t kMaxArgumentBytes = 5000;

// Keys allowed for one operation: validate requires every required key and refuses any key that is
// in neither list.
struct Shape {
  std::string_view operation;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

// Built once on first use; validate scans it linearly.
const std::array<Shape, 7>& shapes() {
  static const std::array<Shape, 7> table = {{
      {"media.importPrepare", {"workspaceId", "requestId", "format"}, {}},
      {"media.import",
       {"workspaceId", "requestId", "entity", "id", "expectedRevision", "alt", "provenance"},
       {"mode", "slotRequestId", "expectedSha256"}},
      {"media.get", {"workspaceId", "assetId"}, {}},
      {"media.list", {"workspaceId"}, {"offset"}},
      {"media.attach", {"workspaceId", "requestId", "entity", "id", "expectedRevision", "assetId"}, {"alt"}},
      {"media.removeUnused", {"workspaceId", "assetId"}, {}},
      {"media.operationStatus", {"workspaceId", "requestId", "operation"}, {}},
  }};
  return table;
}

bool contains(const std::vector<std::string_view>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// A JSON integer from 0 to 100000; nlohmann keeps non-negative literals unsigned.
bool small_count(const json& v) {
  // e.g. 5 arrives unsigned and passes, -1 arrives signed and fails, and 2.0 is neither, so it
  // fails.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= kMaxRevisionOrOffset;
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n >= 0 && static_cast<uint64_t>(n) <= kMaxRevisionOrOffset;
  }
  return false;
}

// Exactly 64 characters from 0-9 and a-f; uppercase hex is refused.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Returns up to 20 assets ordered by id, the workspace total, and nextOffset, which is null on the
// last page.
Result list(Db& db, const std::string& workspace_id, const json& arguments) {
  int64_t offset = 0;
  // validate has already limited offset to an integer from 0 to 100000, so reading it unsigned
  // stays in range.
  if (const json* v = member(arguments, "offset")) offset = static_cast<int64_t>(v->get<uint64_t>());
  std::vector<std::string> ids;
  {
    auto stmt = db.prepare("SELECT id FROM image_assets WHERE workspace_id=?1 ORDER BY id LIMIT 20 OFFSET ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(workspace_id, offset);
    auto read = stmt->each([&] { ids.push_back(stmt->text(0)); });
    if (!read) return fail(read.error());
  }
  json items = json::array();
  for (const auto& id : ids) {
    auto item = asset(db, workspace_id, id);
    // The first failing asset lookup ends the whole listing with its error.
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  auto stmt = db.prepare("SELECT count(*) FROM image_assets WHERE workspace_id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  int64_t count = *row ? stmt->int64(0) : 0;
  // e.g. offset 20 with a count of 45 gives nextOffset 40; with a count of 40 it is null.
  json next = offset + kPage < count ? json(offset + kPage) : json(nullptr);
  return json{{"count", count}, {"items", std::move(items)}, {"nextOffset", std::move(next)}};
}

// When a receipt for this requestId exists, its saved result is returned; otherwise attach runs
// and its result is stored as the receipt before the commit.
Result attach_cover(Db& db, const std::string& workspace_id, const json& arguments) {
  auto request_id = uuid(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  // Begun before the receipt lookup, so the lookup, the attach and the receipt insert share one
  // immediate transaction.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto stored = receipt(db, workspace_id, "media.attach", *request_id, arguments);
  if (!stored) return fail(stored.error());
  // A repeated request returns the first result; receipt() fails when the same requestId arrives
  // with different arguments.
  if (*stored) return std::move(**stored);
  std::optional<std::string> asset_id;
  // A null assetId reaches attach as an empty optional.
  if (!arguments.at("assetId").is_null()) {
    auto id = uuid(arguments, "assetId");
    if (!id) return fail(id.error());
    asset_id = std::move(*id);
  }
  auto result = attach(db, workspace_id, arguments, asset_id);
  if (!result) return result;
  if (auto ok = remember(db, workspace_id, "media.attach", *request_id, arguments, *result); !ok)
    return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return result;
}

// Runs a count query bound to the workspace and asset ids; a missing row counts as 0.
std::expected<int64_t, std::string> count_of(Db& db, std::string_view sql, const std::string& workspace_id,
                                             const std::string& asset_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, asset_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->int64(0) : 0;
}

// Deletes the asset row only when no cover and no saved draft refers to it; the existence check
// runs before the transaction, while the usage counts and the delete run inside it.
Result remove_unused(Db& db, const std::string& workspace_id, const json& arguments) {
  auto asset_id = uuid(arguments, "assetId");
  if (!asset_id) return fail(asset_id.error());
  if (auto found = asset(db, workspace_id, *asset_id); !found) return found;
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto covers =
      count_of(db, "SELECT count(*) FROM image_covers WHERE workspace_id=?1 AND asset_id=?2", workspace_id, *asset_id);
  if (!covers) return fail(covers.error());
  int64_t drafts = 0;
  // Drafts are counted only when the drafts table exists; otherwise drafts stays 0.
  if (table_exists(db, "instagram_drafts")) {
    auto used = count_of(db,
                         "SELECT count(*) FROM instagram_drafts WHERE workspace_id=?1 AND "
                         "json_extract(body_json,'$.imageAssetId')=?2",
                         workspace_id, *asset_id);
    if (!used) return fail(used.error());
    drafts = *used;
  }
  if (*covers + drafts > 0) return fail("This image is used by a record or saved draft. Remove those associations first");
  auto stmt = db.prepare("DELETE FROM image_assets WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, *asset_id).run(); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return json{{"originalFileUnchanged", true}, {"removed", true}};
}

// Looks up a receipt by the short name, "import" or "attach" as validate allows, prefixed with
// "media.".
Result operation_status(Db& db, const std::string& workspace_id, const json& arguments) {
  auto request_id = uuid(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  auto operation = need(arguments, "operation");
  if (!operation) return fail(operation.error());
  auto stmt = db.prepare(
      "SELECT result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation=?2 AND idempotency_key=?3");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, "media." + *operation, *request_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A missing receipt is reported as an unknown state, not as a failure.
  if (!*row) return json{{"instruction", kUnknownInstruction}, {"state", "unknown"}};
  auto stored = parse_json(stmt->text(0));
  if (!stored) return fail(stored.error());
  return json{{"receipt", std::move(*stored)}, {"state", "completed"}};
}

}  // namespace

// The pick returns an empty optional when the user chose nothing, and otherwise the first chosen
// path.
ImagePicker native_picker() {
  return ImagePicker{
      .available = [] { return picker::available(); },
      .pick = []() -> Picked {
        auto chosen = picker::show(picker::Request{
            .selection = picker::Selection::OneFile,
            .title = "Vexa: add one local image \u2014 nothing is uploaded",
            .filters = {{"Static images", {"png", "jpg", "jpeg"}}},
        });
        if (!chosen) return fail(chosen.error());
        if (chosen->empty()) return std::optional<std::string>{};
        return std::optional<std::string>{chosen->front()};
      },
  };
}

Status validate(const std::string& operation, const json& arguments) {
  const Shape* shape = nullptr;
  for (const auto& s : shapes())
    if (s.operation == operation) shape = &s;
  if (!shape) return fail(kUnknownOperation);
  if (!arguments.is_object()) return fail("Image arguments must be an object");
  for (auto key : shape->required)
    if (!arguments.contains(key)) return fail(kUnsupported);
  // Any key outside both lists, such as a path or URL argument, fails with the unsupported
  // message.
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (!contains(shape->required, it.key()) && !contains(shape->optional, it.key())) return fail(kUnsupported);
  // Members in ascending key order (the object keeps its keys sorted).
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    // Each key is type-checked: counts with small_count, provenance as an object, a null assetId
    // allowed, and everything else a string of at most 5000 bytes.
    if (key == "expectedRevision" || key == "offset") {
      if (!small_count(value)) return fail("Invalid image revision or offset");
    } else if (key == "provenance") {
      if (!value.is_object()) return fail("Invalid image provenance");
    } else if (key == "assetId" && value.is_null()) {
      continue;
    } else if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxArgumentBytes) {
      return fail("Invalid image argument");
    }
  }
  if (operation == "media.import") {
    const json* mode = member(arguments, "mode");
    // Picker mode forbids a slot and a digest; any other or missing mode needs a UUID
    // slotRequestId and an exact lowercase digest.
    if (mode && mode->is_string() && *mode == "picker") {
      if (arguments.contains("slotRequestId") || arguments.contains("expectedSha256"))
        return fail("Choose one image input method");
    } else {
      if (auto slot = uuid(arguments, "slotRequestId"); !slot) return fail(slot.error());
      auto digest = need(arguments, "expectedSha256");
      if (!digest) return fail(digest.error());
      if (!lower_hex_digest(*digest)) return fail("Supply the exact lowercase SHA-256");
    }
  }
  if (operation == "media.operationStatus") {
    auto which = need(arguments, "operation");
    if (!which) return fail(which.error());
    if (*which != "import" && *which != "attach") return fail("Unknown image receipt operation");
  }
  return {};
}

// Fails unless a workspaces row has this id.
Status workspace(Db& db, const std::string& workspace_id) {
  auto stmt = db.prepare("SELECT 1 FROM workspaces WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(workspace_id).step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Unknown private workspace");
  return {};
}

// Returns the stored result for this workspace, operation and requestId, an empty optional when
// none is stored, or an error when the stored request text differs from the serialised arguments.
std::expected<std::optional<json>, std::string> receipt(Db& db, const std::string& workspace_id,
                                                        const std::string& operation,
                                                        const std::string& request_id, const json& arguments) {
  auto stmt = db.prepare(
      "SELECT request_json,result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation=?2 AND "
      "idempotency_key=?3");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(workspace_id, operation, request_id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<json>{};
  // The comparison is on json_text output, so both sides depend on the same serialisation.
  if (stmt->text(0) != json_text(arguments)) return fail("Image request ID is bound to different input");
  auto stored = parse_json(stmt->text(1));
  if (!stored) return fail(stored.error());
  return std::optional<json>{std::move(*stored)};
}

// Inserts the receipt row; attach_cover calls it inside its open transaction, before the commit.
Status remember(Db& db, const std::string& workspace_id, const std::string& operation,
                const std::string& request_id, const json& arguments, const json& result) {
  auto stmt = db.prepare(
      "INSERT INTO mutation_receipts(workspace_id,operation,idempotency_key,request_json,result_json) "
      "VALUES(?1,?2,?3,?4,?5)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, operation, request_id, json_text(arguments), json_text(result)).run();
      !ok)
    return fail(ok.error());
  return {};
}

Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments) {
  return dispatch(data_dir, operation, arguments, native_picker());
}

Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments,
                const ImagePicker& picker) {
  // Arguments are checked before anything is opened; media.import goes to import_with_picker
  // before the workspace check made here.
  if (auto ok = validate(operation, arguments); !ok) return fail(ok.error());
  if (operation == "media.import") return import_with_picker(data_dir, arguments, picker);
  auto workspace_id = uuid(arguments, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto db = domain::open(data_dir);
  if (!db) return fail(db.error());
  // Every other operation needs an existing workspace.
  if (auto ok = workspace(*db, *workspace_id); !ok) return fail(ok.error());
  if (operation == "media.importPrepare") return prepare(data_dir, *db, *workspace_id, arguments);
  if (operation == "media.get") {
    auto asset_id = uuid(arguments, "assetId");
    if (!asset_id) return fail(asset_id.error());
    return asset(*db, *workspace_id, *asset_id);
  }
  if (operation == "media.list") return list(*db, *workspace_id, arguments);
  if (operation == "media.attach") return attach_cover(*db, *workspace_id, arguments);
  if (operation == "media.removeUnused") return remove_unused(*db, *workspace_id, arguments);
  if (operation == "media.operationStatus") return operation_status(*db, *workspace_id, arguments);
  // validate admits only the seven operations in the table, and each is handled above.
  return fail(kUnknownOperation);
}

}  // namespace vexa::artwork
