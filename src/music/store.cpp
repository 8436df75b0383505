// The music store: the library tables on a connection of our own, the
// workspace check, one entry read, the organisation revision and the
// dispatcher that every music operation goes through.
#include "music/music.hpp"

#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::music {

namespace {

// Runs on every opening of the music connection; creates only what is missing.
constexpr const char* kSchema =
    "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS music_items(workspace_id TEXT NOT NULL REFERENCES workspaces(id),id TEXT NOT NULL,"
    "path TEXT NOT NULL,fingerprint TEXT NOT NULL,metadata TEXT NOT NULL,updated_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP,PRIMARY KEY(workspace_id,id),UNIQUE(workspace_id,path,fingerprint));"
    "CREATE INDEX IF NOT EXISTS music_workspace ON music_items(workspace_id,updated_at,id);"
    "CREATE TABLE IF NOT EXISTS music_import_receipts(workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
    "request_id TEXT NOT NULL,mode TEXT NOT NULL,receipt TEXT NOT NULL,PRIMARY KEY(workspace_id,request_id));"
    "CREATE TABLE IF NOT EXISTS music_import_claims(workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
    "request_id TEXT NOT NULL,mode TEXT NOT NULL,PRIMARY KEY(workspace_id,request_id));";

constexpr const char* kEntryRead = "SELECT path,fingerprint,metadata FROM music_items WHERE workspace_id=?1 AND id=?2";

constexpr const char* kNoWorkspace = "Select an existing private workspace.";
constexpr const char* kUnavailable = "This music entry is unavailable in this workspace.";

}  // namespace

Text need(const json& arguments, std::string_view key) {
  const json* v = member(arguments, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return fail(std::string(key) + " is required");
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0, n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<Db, std::string> open(const std::string& data_dir, const std::string& workspace_id) {
  // The workspace check that workspace.get makes, on the connection the
  // library then works on: opened by the store as every read-write
  // connection to the file is, so it too leaves the log in place when it
  // closes (a last connection that removed it by name would remove whatever
  // stood at that name by then), and a call reads the log once, not twice.
  auto db = domain::open(data_dir);
  if (!db) return fail(db.error());
  auto found = domain::workspace_get(*db, json{{"workspaceId", workspace_id}});
  if (!found) return fail(found.error());
  auto id = text_member(*found, "id");
  if (!id || *id != workspace_id) return fail(kNoWorkspace);
  if (auto ok = db->exec(kSchema); !ok) return fail(ok.error());
  return db;
}

std::expected<StatusRead, std::string> open_status(const std::string& data_dir, const json& arguments) {
  auto workspace_id = need(arguments, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto request_id = need(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  if (!parse_uuid(*request_id)) return fail("requestId must be a UUID.");
  // Read-only and never created: a status read leaves no file behind.
  auto dir = domain::data_folder(data_dir, false);
  if (!dir) return fail("Local workspace is unavailable.");
  std::string path = dir->path + "/vexa.sqlite";
  if (auto ok = domain::database_names(path); !ok) return fail(ok.error());
  auto db = domain::open_read_only(path);
  if (!db) return fail("Local workspace is unavailable.");
  auto stmt = db->prepare("SELECT 1 FROM workspaces WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(*workspace_id).step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kNoWorkspace);
  stmt = Stmt();
  return StatusRead{std::move(*db), std::move(*workspace_id), std::move(*request_id)};
}

std::string organization_revision(const json& metadata) {
  json fields = json::array();
  for (auto field : kFields) fields.push_back(text_member(metadata, field).value_or(""));
  return sha256_hex(json_text(fields));
}

std::expected<Entry, std::string> get(Db& db, const std::string& workspace_id, const std::string& id) {
  auto stmt = db.prepare(kEntryRead);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(workspace_id, id).step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kUnavailable);
  auto metadata = parse_json(stmt->text(2));
  if (!metadata) return fail("Music metadata is invalid.");
  return Entry{stmt->text(0), stmt->text(1), std::move(*metadata)};
}

Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments) {
  return dispatch(data_dir, operation, arguments, native_picker());
}

Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments,
                const Picker& picker) {
  // The status reads open the database read-only themselves and never
  // create it or a table.
  if (operation == "music.importStatus") return import_status(data_dir, arguments);
  if (operation == "music.organizeStatus") return organize_status(data_dir, arguments);
  auto workspace_id = need(arguments, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto db = open(data_dir, *workspace_id);
  if (!db) return fail(db.error());
  // The import leaves this connection idle and works on its own.
  if (operation == "music.list") return list(*db, *workspace_id, arguments);
  if (operation == "music.import") return import_with_picker(data_dir, arguments, picker);
  if (operation == "music.cancel") return cancel(data_dir, *workspace_id, arguments);
  if (operation == "music.get") return view(*db, *workspace_id, arguments);
  if (operation == "music.organize") return organize(*db, *workspace_id, arguments, false);
  if (operation == "music.edit") return organize(*db, *workspace_id, arguments, true);
  if (operation == "music.remove") return remove(*db, *workspace_id, arguments);
  if (operation == "music.reconnect") return reconnect(*db, *workspace_id, arguments, picker);
  if (operation == "music.preview") return preview(*db, *workspace_id, arguments);
  return fail("Unknown music operation");
}

}  // namespace vexa::music
