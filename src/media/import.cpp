// media.import: one local image, from a prepared slot or the native picker,
// read safely, decoded, stored once per workspace with its provenance and
// attached as a cover, with a receipt that makes retries safe.
#include <filesystem>

#include "media/artwork.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::artwork {

namespace {

// Serves as the name passed to validate and as the key for every receipt lookup and remember call
// here, so all of them must use this same value.
constexpr const char* kOperation = "media.import";
constexpr int64_t kMaxImages = 100;
// The per-workspace byte budget, 128 MiB, which counts each asset's original bytes plus its
// thumbnail.
constexpr int64_t kMaxStoredBytes = 134217728;
constexpr const char* kPickerUnavailable = "Native image picker is unavailable on this system";

// The asset id to attach: an earlier copy of the same bytes with the same
// provenance, or a new row within the workspace's storage limits.
Text store_asset(Db& db, const std::string& workspace_id, const std::string& original, const std::string& digest,
                 const Decoded& image, const json& provenance) {
  {
    // Identical bytes within one workspace are stored only once: a digest match reuses the
    // existing row instead of inserting a new one.
    auto stmt = db.prepare("SELECT id FROM image_assets WHERE workspace_id=?1 AND sha256=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, digest).step();
    if (!row) return fail(row.error());
    if (*row) {
      std::string existing = stmt->text(0);
      auto stored = asset(db, workspace_id, existing);
      if (!stored) return fail(stored.error());
      // Reuse requires the stored provenance to equal the declared one exactly. A mismatch refuses
      // the import, so the existing row is neither changed nor silently reused.
      if (!json_equal(stored->at("provenance"), provenance))
        return fail(
            "These image bytes already have different immutable provenance. Review and reuse the saved artwork "
            "explicitly; the new metadata was not saved");
      return existing;
    }
  }
  {
    // coalesce turns the NULL sum of an empty workspace into 0, so a first import counts zero
    // bytes.
    auto stmt = db.prepare(
        "SELECT count(*),coalesce(sum(length(original)+length(thumbnail)),0) FROM image_assets WHERE "
        "workspace_id=?1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id).step();
    if (!row) return fail(row.error());
    int64_t count = *row ? stmt->int64(0) : 0;
    int64_t bytes = *row ? stmt->int64(1) : 0;
    int64_t added = static_cast<int64_t>(original.size() + image.thumbnail.size());
    // The count check allows the 100th image, since it fails only at 100 existing rows. Example:
    // with 99 assets holding 120 MiB, a 10 MiB original plus thumbnail makes 130 MiB, which
    // exceeds 128 MiB and is refused.
    if (count >= kMaxImages || bytes + added > kMaxStoredBytes)
      return fail(
          "Image storage limit reached (100 images or 128 MiB). Remove unused artwork before importing");
  }
  std::string id = uuid_v4();
  // Values are bound by position: workspace, id, digest, mime, width, height, original, thumbnail,
  // provenance. This order must match the table's column order.
  auto stmt = db.prepare("INSERT INTO image_assets VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, id, digest, image.mime, static_cast<int64_t>(image.width),
                 static_cast<int64_t>(image.height));
  stmt->bind_blob(7, original).bind_blob(8, image.thumbnail).bind(9, json_text(provenance));
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return id;
}

// Claims the request for one picker dialog. A stored receipt answers
// instead; a claim without one means a dialog is open or was interrupted.
// A dialog that cannot be shown here is refused before the claim is written,
// which would otherwise lock this request id for good.
std::expected<std::optional<json>, std::string> claim(Db& db, const std::string& workspace_id,
                                                      const std::string& request_id, const json& arguments,
                                                      const ImagePicker& picker) {
  // An Immediate transaction makes the receipt check, the claim check and the claim insert one
  // step, so two calls with the same request id cannot both claim it.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto stored = receipt(db, workspace_id, kOperation, request_id, arguments);
  // Returns either an error or a stored receipt. The caller treats a filled optional as the final
  // answer.
  if (!stored || *stored) return stored;
  {
    auto stmt = db.prepare("SELECT 1 FROM image_import_claims WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    if (*row)
      return fail("Image selection may be in progress or interrupted. Check the original operation receipt");
  }
  // The availability check comes before the insert, so an unusable picker never leaves a claim
  // behind.
  if (!picker.available || !picker.available()) return fail(kPickerUnavailable);
  auto stmt = db.prepare("INSERT INTO image_import_claims VALUES(?1,?2,?3)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, request_id, json_text(arguments)).run(); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  // An empty optional means the claim is committed and the caller may open the dialog.
  return std::optional<json>{};
}

}  // namespace

// Validates and checks the receipt first, then obtains a path from the picker or a slot. It reads,
// hashes and decodes outside any transaction, and stores, attaches and records the receipt inside
// one.
Result import_with_picker(const std::string& data_dir, const json& arguments, const ImagePicker& picker) {
  if (auto ok = validate(kOperation, arguments); !ok) return fail(ok.error());
  auto workspace_id = uuid(arguments, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto request_id = uuid(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  auto db = domain::open(data_dir);
  if (!db) return fail(db.error());
  if (auto ok = workspace(*db, *workspace_id); !ok) return fail(ok.error());

  // A repeated request returns its stored result before any dialog, file read or decode happens.
  if (auto stored = receipt(*db, *workspace_id, kOperation, *request_id, arguments); !stored)
    return fail(stored.error());
  else if (*stored)
    return std::move(**stored);

  // The target, alt text and provenance are all checked before a dialog opens. A bad argument
  // therefore never costs the user a pick or leaves a claim.
  if (auto checked = target(*db, *workspace_id, arguments); !checked) return fail(checked.error());
  if (auto text = alt(arguments); !text) return fail(text.error());
  auto declared = provenance(arguments);
  if (!declared) return declared;

  const json* mode = member(arguments, "mode");
  std::string path;
  std::optional<std::string> slot_request_id;
  if (mode) {
    // A missing mode means a prepared slot. The only explicit mode accepted is the picker.
    if (*mode != "picker") return fail("Use the native picker or a prepared image slot");
    auto claimed = claim(*db, *workspace_id, *request_id, arguments, picker);
    if (!claimed) return fail(claimed.error());
    if (*claimed) return std::move(**claimed);
    auto picked = picker.pick();
    if (!picked) return fail(picked.error());  // the claim stays: the outcome is unknown to the caller
    // A cancelled pick is stored as a receipt, so a retry with the same request id answers
    // cancelled instead of reopening the dialog.
    if (!*picked) {
      json cancelled{{"cancelled", true}, {"saved", false}, {"uploaded", false}};
      if (auto ok = remember(*db, *workspace_id, kOperation, *request_id, arguments, cancelled); !ok)
        return fail(ok.error());
      return cancelled;
    }
    path = std::move(**picked);
  } else {
    auto slot = import_slot(data_dir, *db, *workspace_id, arguments);
    if (!slot) return fail(slot.error());
    path = std::move(*slot);
    slot_request_id = arguments.at("slotRequestId").get<std::string>();
  }

  auto original = slot_request_id ? read_slot(path) : read_file(path);
  if (!original) return fail(original.error());
  std::string digest = hash(*original);
  // Only slot imports carry a reviewed digest to compare. Picker imports have nothing to check
  // against.
  if (slot_request_id && digest != arguments.at("expectedSha256").get<std::string>())
    return fail("Image bytes differ from the reviewed SHA-256");
  auto image = decode(*original);
  if (!image) return fail(image.error());

  auto tx = Tx::begin(*db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // The receipt is checked again under the write lock. A concurrent call with the same request id
  // may have finished while this one read and decoded, and without this check the asset would be
  // attached twice.
  if (auto stored = receipt(*db, *workspace_id, kOperation, *request_id, arguments); !stored)
    return fail(stored.error());
  else if (*stored)
    return std::move(**stored);
  auto asset_id = store_asset(*db, *workspace_id, *original, digest, *image, *declared);
  if (!asset_id) return fail(asset_id.error());
  auto result = attach(*db, *workspace_id, arguments, *asset_id);
  if (!result) return result;
  if (auto ok = remember(*db, *workspace_id, kOperation, *request_id, arguments, *result); !ok)
    return fail(ok.error());
  // The slot is finished in the same transaction as the receipt, so both commit or neither does.
  if (slot_request_id)
    if (auto ok = finish_slot(*db, *workspace_id, *slot_request_id); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  // The slot is discarded only after a successful commit, so a failed commit leaves the slot
  // untouched for a retry.
  if (slot_request_id) discard_slot(path);
  return result;
}

}  // namespace vexa::artwork
