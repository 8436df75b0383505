/*
 * Stores image assets and the covers attached to gigs, schedule entries and music entries of a
 * workspace, in four tables created on demand. The argument checks (need, uuid, alt, target)
 * validate a request before attach writes a cover row under an optimistic revision: the caller
 * must send the revision it read, and each write raises it by one. Reads go through cover for one
 * record, CoverRows for many records in one statement, and resolved_cover, which lets a gig with
 * no cover row of its own borrow the cover of its verified schedule entry. A cover object is the
 * asset's metadata from asset, with the alt text added by shown.
 */
#include "store/covers.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/agenda_sources.hpp"

namespace vexa::artwork {

namespace {
// An image_covers row may keep a null asset_id, so a record whose cover was removed still holds
// its revision. sha256 is unique per workspace, so one image is stored once per workspace.
constexpr const char* kImageTables =
    "CREATE TABLE IF NOT EXISTS image_assets(workspace_id TEXT NOT NULL REFERENCES workspaces(id),id TEXT NOT "
    "NULL,sha256 TEXT NOT NULL,mime TEXT NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,original BLOB NOT "
    "NULL,thumbnail BLOB NOT NULL,metadata_json TEXT NOT NULL,PRIMARY KEY(workspace_id,id),UNIQUE(workspace_id,"
    "sha256));"
    "CREATE TABLE IF NOT EXISTS image_covers(workspace_id TEXT NOT NULL REFERENCES workspaces(id),entity TEXT NOT "
    "NULL,record_id TEXT NOT NULL,asset_id TEXT,alt TEXT NOT NULL,revision INTEGER NOT NULL,PRIMARY "
    "KEY(workspace_id,entity,record_id),FOREIGN KEY(workspace_id,asset_id) REFERENCES "
    "image_assets(workspace_id,id));"
    "CREATE TABLE IF NOT EXISTS image_import_slots(workspace_id TEXT NOT NULL REFERENCES workspaces(id),request_id "
    "TEXT NOT NULL,format TEXT NOT NULL,expires_at INTEGER NOT NULL,result_json TEXT NOT NULL,PRIMARY "
    "KEY(workspace_id,request_id));"
    "CREATE TABLE IF NOT EXISTS image_import_claims(workspace_id TEXT NOT NULL REFERENCES workspaces(id),request_id "
    "TEXT NOT NULL,input_json TEXT NOT NULL,PRIMARY KEY(workspace_id,request_id));";

// length(original) gives the stored original's size in bytes, which asset reports as bytes;
// metadata_json is column 5 and becomes provenance.
constexpr const char* kAssetRead =
    "SELECT sha256,mime,width,height,length(original),metadata_json FROM image_assets WHERE workspace_id=?1 AND "
    "id=?2";
constexpr const char* kCoverRead =
    "SELECT asset_id,alt FROM image_covers WHERE workspace_id=?1 AND entity=?2 AND record_id=?3";
constexpr const char* kCoverRows =
    "SELECT record_id,asset_id,alt,revision FROM image_covers WHERE workspace_id=?1 AND entity=?2 ORDER BY "
    "record_id";
constexpr const char* kRevisionRead =
    "SELECT revision FROM image_covers WHERE workspace_id=?1 AND entity=?2 AND record_id=?3";
// One upsert both creates a record's first cover row and replaces an existing one, so the revision
// stays on the same row across attach and remove.
constexpr const char* kCoverWrite =
    "INSERT INTO image_covers(workspace_id,entity,record_id,asset_id,alt,revision) VALUES(?1,?2,?3,?4,?5,?6) ON "
    "CONFLICT(workspace_id,entity,record_id) DO UPDATE SET "
    "asset_id=excluded.asset_id,alt=excluded.alt,revision=excluded.revision";

constexpr const char* kAltMessage = "Describe the image in 1\u2013500 characters";
constexpr const char* kStaleRevision = "Image changed elsewhere. Reload the record before attaching";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What is wrong with a text that the UUID parser refused, in the parser's
// own terms: which form it looked like and where it broke.
std::string uuid_fault(std::string_view text) {
  std::string_view body = text;
  std::size_t base = 0;
  // Unwrapping a braced or urn:uuid: form sets base, so reported positions count from the start of
  // the whole text: with "{" and a bad first dash, body index 8 is reported as position 10.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    base = 1;
  } else if (body.size() == 45 && ascii_lower(body.substr(0, 9)) == "urn:uuid:") {
    body = body.substr(9);
    base = 9;
  }
  // The hyphenated form is 32 hex digits plus dashes at body indexes 8, 13, 18 and 23.
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash && body[i] != '-')
        return "invalid group separator: expected `-` at position " + std::to_string(base + i + 1);
      if (!dash && !is_hex(body[i]))
        return "invalid character: expected a hexadecimal digit at position " + std::to_string(base + i + 1);
    }
  } else if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i)
      if (!is_hex(body[i]))
        return "invalid character: expected a hexadecimal digit at position " + std::to_string(base + i + 1);
  }
  // Any other body length ends here, and the count given is that of the whole original text,
  // wrapper included.
  return "invalid length: expected 32 hexadecimal digits (optionally hyphenated, braced or with a urn:uuid: "
         "prefix), found " +
         std::to_string(text.size()) + " characters";
}

// The expected revision when it is a JSON integer that fits a signed 64-bit value.
std::optional<int64_t> signed_integer(const json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // A non-negative JSON integer may be held as unsigned; values above INT64_MAX give nullopt
  // instead of wrapping, so attach answers them as a stale revision.
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return value->get<int64_t>();
}
}  // namespace

// Parsing the four statements above costs more than the rest of a small
// read, and every operation opens anew: they run only when one of the tables
// is not there as a table.
bool present(Db& db) {
  for (const char* table : {"image_assets", "image_covers", "image_import_slots", "image_import_claims"})
    if (!has_table(db, table)) return false;
  return true;
}

// The statements use CREATE TABLE IF NOT EXISTS, so a second process running them after present
// said no does no harm.
Status ensure(Db& db) { return present(db) ? Status{} : db.exec(kImageTables); }

// ---------------------------------------------------------------- arguments

Text need(const json& arguments, std::string_view key) {
  const json* v = member(arguments, key);
  // A missing key, a non-string and an empty string all give the same required message; whitespace
  // alone passes this check.
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return fail(std::string(key) + " is required");
}

Text uuid(const json& arguments, std::string_view key) {
  auto text = need(arguments, key);
  if (!text) return text;
  // Ids stay exactly as written: two spellings of one UUID are two keys.
  if (!parse_uuid(*text)) return fail(uuid_fault(*text));
  return text;
}

std::string err(const std::exception& error) { return error.what(); }

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Text alt(const json& arguments) {
  auto text = need(arguments, "alt");
  if (!text) return text;
  // The 1 to 500 limit applies to the trimmed text, and the trimmed text is what is returned and
  // stored; an alt of only spaces trims to length 0 and fails.
  std::string trimmed = trim(*text);
  auto length = scalar_count(trimmed);
  if (length < 1 || length > 500) return fail(kAltMessage);
  return trimmed;
}

// ------------------------------------------------------------ store and covers

bool table_exists(Db& db, std::string_view table) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return false;
  stmt->bind(1, table);
  auto row = stmt->step();
  return row && *row;
}

std::expected<std::pair<std::string, std::string>, std::string> target(Db& db, const std::string& workspace_id,
                                                                       const json& arguments) {
  auto entity = need(arguments, "entity");
  if (!entity) return fail(entity.error());
  // The table name below comes only from this fixed list.
  const char* table = nullptr;
  // entity picks a table by exact match; music maps to music_items, and any other value is refused
  // before the id is even read.
  if (*entity == "gigs") table = "gigs";
  else if (*entity == "schedule") table = "schedule";
  else if (*entity == "music") table = "music_items";
  else return fail("Images attach to gigs, schedule entries or music entries");
  auto id = uuid(arguments, "id");
  if (!id) return fail(id.error());
  auto stmt = db.prepare(std::string("SELECT 1 FROM ") + table + " WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail("Image target is unavailable");
  stmt->bind_all(workspace_id, *id);
  auto row = stmt->step();
  // A failed step and a missing row give different messages: only the second says the record is
  // not in this workspace.
  if (!row) return fail("Image target is unavailable");
  if (!*row) return fail("Image target is unavailable in this workspace");
  return std::pair{*entity, *id};
}

Result asset(Db& db, const std::string& workspace_id, const std::string& asset_id) {
  auto stmt = db.cached(kAssetRead);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, asset_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Image is unavailable in this workspace");
  auto provenance = parse_json(stmt->text(5));
  if (!provenance) return fail(provenance.error());
  // uploaded is false because this read stores no image bytes; provenance is the parsed
  // metadata_json.
  return json{{"assetId", asset_id},          {"workspaceId", workspace_id},
              {"sha256", stmt->text(0)},      {"mime", stmt->text(1)},
              {"width", stmt->int64(2)},      {"height", stmt->int64(3)},
              {"bytes", stmt->int64(4)},      {"provenance", std::move(*provenance)},
              {"uploaded", false}};
}

namespace {
// The cover object of a cover row that names an image.
Result shown(Db& db, const std::string& workspace_id, const std::string& asset_id, const std::string& alt_text) {
  auto image = asset(db, workspace_id, asset_id);
  if (!image) return image;
  (*image)["alt"] = alt_text;
  return image;
}
}  // namespace

Result cover(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& record_id) {
  auto stmt = db.cached(kCoverRead);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, entity, record_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row and a row whose asset_id is null both answer JSON null; revision is what tells a
  // removed cover from one never set.
  if (!*row || stmt->is_null(0)) return json(nullptr);
  std::string asset_id = stmt->text(0), alt_text = stmt->text(1);
  return shown(db, workspace_id, asset_id, alt_text);
}

std::optional<CoverRows> CoverRows::read(Db& db, const std::string& workspace_id, const std::string& entity) {
  // Rows are matched to a record by their bytes below.
  if (!binary_text_column(db, "image_covers", "record_id")) return std::nullopt;
  auto stmt = db.prepare(kCoverRows);
  if (!stmt) return std::nullopt;
  stmt->bind_all(workspace_id, entity);
  CoverRows all;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    // A record's read binds its id as text, which matches only a text record_id.
    if (stmt->type(0) != SQLITE_TEXT) continue;
    all.rows_.push_back(Row{stmt->text(0), stmt->text_or_null(1), stmt->text(2), stmt->int64(3)});
  }
  // Lookups search by record id in byte order, the order SQLite sorted by,
  // and each record has at most one row.
  auto by_id = [](const Row& a, const Row& b) { return a.record_id < b.record_id; };
  // Checks strict ascending order pair by pair; a duplicate id or an order that differs from byte
  // order makes read give up, so find never searches unsorted rows.
  for (std::size_t i = 1; i < all.rows_.size(); ++i)
    if (!by_id(all.rows_[i - 1], all.rows_[i])) return std::nullopt;
  return all;
}

const CoverRows::Row* CoverRows::find(const std::string& record_id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), record_id,
                             [](const Row& row, const std::string& id) { return row.record_id < id; });
  // lower_bound gives the first row not below the id; only an exact match counts as found.
  return it != rows_.end() && it->record_id == record_id ? &*it : nullptr;
}

int64_t CoverRows::revision(const std::string& record_id) const {
  const Row* row = find(record_id);
  // 0 for a record without a row matches the free revision function, so both paths expect 0 before
  // a record's first cover write.
  return row ? row->revision : 0;
}

Result CoverRows::cover(Db& db, const std::string& workspace_id, const std::string& record_id) const {
  const Row* row = find(record_id);
  // A missing row and a removed cover (null asset_id) both answer null, as the single-record cover
  // does.
  if (!row || !row->asset_id) return json(nullptr);
  return shown(db, workspace_id, *row->asset_id, row->alt);
}

std::expected<int64_t, std::string> revision(Db& db, const std::string& workspace_id, const std::string& entity,
                                             const std::string& record_id) {
  auto stmt = db.cached(kRevisionRead);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, entity, record_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A record with no cover row has revision 0, the value attach expects for a first write.
  if (!*row) return 0;
  return stmt->int64(0);
}

Result resolved_cover(Db& db, const std::string& workspace_id, const std::string& entity,
                      const std::string& record_id, const json& source) {
  auto own = cover(db, workspace_id, entity, record_id);
  // Returns at once on an error, for any entity other than gigs, or when the gig has a cover of
  // its own; only a gig with a null own cover goes on.
  if (!own || entity != "gigs" || !own->is_null()) return own;
  auto rev = revision(db, workspace_id, entity, record_id);
  if (!rev) return fail(rev.error());
  // A gig that once had a cover row of its own (even a removed one) no
  // longer borrows its calendar entry's cover.
  if (*rev != 0) return own;
  auto entry = agenda::verified_source(db, workspace_id, record_id, source);
  if (!entry) return fail(entry.error());
  // A gig without a verified schedule entry keeps its own null cover.
  if (!*entry) return own;
  auto inherited = cover(db, workspace_id, "schedule", **entry);
  if (!inherited) return inherited;
  // Only an inherited object is tagged with its source; a schedule entry without a cover leaves
  // null unchanged.
  if (inherited->is_object()) (*inherited)["inheritedFrom"] = json{{"entity", "schedule"}, {"id", **entry}};
  return inherited;
}

Result attach(Db& db, const std::string& workspace_id, const json& arguments,
              const std::optional<std::string>& asset_id) {
  auto checked = target(db, workspace_id, arguments);
  if (!checked) return fail(checked.error());
  const auto& [entity, id] = *checked;
  auto current = revision(db, workspace_id, entity, id);
  if (!current) return fail(current.error());
  // The revision check comes first so a stale caller learns to reload
  // before anything about its image or alt text.
  auto expected = signed_integer(member(arguments, "expectedRevision"));
  // A missing or non-integer expectedRevision also counts as stale. Example: the row is at
  // revision 3; a caller sending 2 is refused, one sending 3 writes revision 4.
  if (!expected || *expected != *current) return fail(kStaleRevision);
  std::string alt_text;
  // Without an asset id the write removes the cover: no image or alt check runs and alt_text stays
  // empty.
  if (asset_id) {
    auto image = asset(db, workspace_id, *asset_id);
    if (!image) return fail(image.error());
    auto checked_alt = alt(arguments);
    if (!checked_alt) return fail(checked_alt.error());
    alt_text = std::move(*checked_alt);
  }
  // At INT64_MAX there is no next revision, so the write is refused as stale instead of
  // overflowing.
  if (*current == std::numeric_limits<int64_t>::max()) return fail(kStaleRevision);
  int64_t next = *current + 1;
  auto stmt = db.prepare(kCoverWrite);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, entity, id, asset_id, alt_text, next);
  if (auto done = stmt->run(); !done) return fail(done.error());
  // The cover is read back after the write so the answer shows the stored row, with the asset's
  // current metadata.
  auto now_cover = cover(db, workspace_id, entity, id);
  if (!now_cover) return now_cover;
  return json{{"saved", true},       {"entity", entity},       {"id", id},
              {"cover", *now_cover}, {"coverRevision", next}, {"uploaded", false}};
}

}  // namespace vexa::artwork
