#include "store/domain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/no_links.hpp"
#include "core/text.hpp"
#include "store/covers.hpp"

namespace vexa::domain {

namespace fs = std::filesystem;

bool is_entity(std::string_view name) {
  for (auto e : kEntities)
    if (e == name) return true;
  return false;
}

// ---------------------------------------------------------------- database

namespace {

// The connection settings. Switching to WAL rewrites the file header, so
// that last pragma runs only once the version is known not to be newer:
// a database of a newer program is refused without being touched.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL;";

constexpr const char* kCoreTables =
    "CREATE TABLE workspaces(id TEXT PRIMARY KEY,name TEXT NOT NULL,created_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP);"
    "CREATE TABLE record_index(workspace_id TEXT NOT NULL REFERENCES workspaces(id),entity TEXT NOT NULL,id TEXT "
    "NOT NULL,PRIMARY KEY(workspace_id,entity,id));"
    "CREATE TABLE relations(workspace_id TEXT NOT NULL,from_entity TEXT NOT NULL,from_id TEXT NOT NULL,role TEXT "
    "NOT NULL,to_entity TEXT NOT NULL,to_id TEXT NOT NULL,PRIMARY KEY(workspace_id,from_entity,from_id,role,to_"
    "entity,to_id),\n"
    "      FOREIGN KEY(workspace_id,from_entity,from_id) REFERENCES record_index(workspace_id,entity,id),\n"
    "      FOREIGN KEY(workspace_id,to_entity,to_id) REFERENCES record_index(workspace_id,entity,id));"
    "CREATE TABLE history(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES workspaces(id),operation TEXT "
    "NOT NULL,entity TEXT,record_id TEXT,summary TEXT NOT NULL,created_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP);"
    "CREATE TABLE mutation_receipts(workspace_id TEXT NOT NULL REFERENCES workspaces(id),operation TEXT NOT "
    "NULL,idempotency_key TEXT NOT NULL,request_json TEXT NOT NULL,result_json TEXT NOT NULL,PRIMARY "
    "KEY(workspace_id,operation,idempotency_key));";

std::string entity_batch(std::string_view e) {
  std::string E(e);
  return "CREATE TABLE " + E +
         "(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES workspaces(id),entity_name TEXT NOT NULL "
         "DEFAULT '" +
         E + "' CHECK(entity_name='" + E +
         "'),title TEXT NOT NULL,fields_json TEXT NOT NULL,source_json TEXT NOT NULL,source_key TEXT,money_cents "
         "INTEGER,status TEXT,occurred_at TEXT,rate_type TEXT,hours REAL,created_at TEXT NOT NULL DEFAULT "
         "CURRENT_TIMESTAMP,updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "      FOREIGN KEY(workspace_id,entity_name,id) REFERENCES record_index(workspace_id,entity,id));\n"
         "      CREATE INDEX idx_" +
         E + "_workspace ON " + E + "(workspace_id,updated_at,id);\n      CREATE UNIQUE INDEX idx_" + E +
         "_source ON " + E + "(workspace_id,source_key) WHERE source_key IS NOT NULL;";
}

std::string os_error(int err) { return std::strerror(err); }

// The incoming links of a record are read on every record view; without this
// index each read scans every relation of the workspace. An older database
// gains it on its next open. A file without a relations table is left as it
// is: opening never repairs a schema.
constexpr const char* kIncomingIndex =
    "CREATE INDEX IF NOT EXISTS idx_relations_to ON relations(workspace_id,to_entity,to_id);";

// Made only when the write lock can be had at once: while another process
// writes, the call goes on without it (the relation reads then name no
// index) and a later open makes it.
Status incoming_index(Db& db) {
  if (!has_table(db, "relations")) return {};
  auto made = speed_index(db, "idx_relations_to", kIncomingIndex, kBusyTimeoutMs);
  if (!made) return fail(made.error());
  return {};
}

// SQLite answers some lock conflicts at once, without its busy handler: a
// new file switched to WAL by several processes together, or read while
// another process is doing so. Servers started together on a new data
// directory meet exactly these, so such steps wait like the busy timeout.
constexpr auto kBusyWait = std::chrono::milliseconds(5000);
constexpr auto kBusyPause = std::chrono::milliseconds(10);

template <typename Step>
auto waiting(Db& db, Step step) -> decltype(step()) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    auto done = step();
    int code = sqlite3_errcode(db.get());
    // A step that failed inside its transaction starts again from the top.
    if (!done && db.in_transaction()) (void)db.exec("ROLLBACK");
    if (done || (code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return done;
    std::this_thread::sleep_for(kBusyPause);
  }
}

// The log is copied back into the database once it holds this many pages.
// Every operation's first connection re-reads the whole log to rebuild its
// index, so a long log slows every read; each copy-back costs about three
// syncs. At this length a save still averages under one and a half syncs,
// while a read usually re-reads no more than 64 pages.
constexpr int kCheckpointPages = 64;

// Runs after every commit in place of the automatic checkpoint. Once the log
// is long it is copied back; when all of it got in, the log is also cut to
// nothing. Every connection that opens re-reads the whole log to rebuild its
// index, so a copied-back log left at full length would be re-read, page by
// page, by every call until the next write.
int checkpoint_at_commit(void*, sqlite3* db, const char* name, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) != SQLITE_OK ||
      logged != copied)
    return SQLITE_OK;
  // Cutting the log waits for readers of older snapshots: try it once, and
  // leave it to a later commit when another connection is still reading.
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

std::expected<int64_t, std::string> user_version(Db& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->int64(0) : 0;
}

std::string newer_version(int64_t version) {
  return "database version " + std::to_string(version) + " is newer than this app";
}

// Creates the schema in one immediate transaction unless another process
// did so since the version was read: the version is read again under the
// write lock. On failure the transaction is left for the caller to roll
// back, so the file stays at version 0 with none of the tables.
Status create_schema(Db& db) {
  if (auto ok = db.exec("BEGIN IMMEDIATE;"); !ok) return ok;
  auto version = user_version(db);
  if (!version) return fail(version.error());
  if (*version > 1) return fail(newer_version(*version));
  if (*version != 0) return db.exec("COMMIT;");
  if (auto ok = db.exec(kCoreTables); !ok) return ok;
  for (auto e : kEntities)
    if (auto ok = db.exec(entity_batch(e)); !ok) return ok;
  return db.exec("PRAGMA user_version=1; COMMIT;");
}

// Whether the file is already what the steps of open make of it: this
// program's version in WAL mode, with the incoming-link index and the image
// tables. Asked in one read, as most opens find exactly that; anything else,
// a failure or a busy file included, leaves it to those steps.
bool ready(Db& db) {
  if (!db.exec("BEGIN")) return false;
  bool current = [&] {
    auto version = user_version(db);
    if (!version || *version != 1) return false;
    auto mode = db.prepare("PRAGMA journal_mode");
    if (!mode) return false;
    auto row = mode->step();
    if (!row || !*row || mode->text(0) != "wal") return false;
    if (!has_table(db, "relations")) return false;
    return has_index(db, "idx_relations_to") && artwork::present(db);
  }();
  return db.exec(current ? "COMMIT" : "ROLLBACK") && current;
}

// Every operation checks these modes; setting a mode that is already there
// would still rewrite the inode each time, a journal write on a mere read.
// The change goes through the descriptor of what was checked, never a name.
Status private_mode(int fd, const struct stat& st, mode_t mode) {
  if ((st.st_mode & 07777) == mode) return {};
  if (set_mode(fd, mode) != 0) return fail(os_error(errno));
  return {};
}

std::string last_name(const std::string& path) { return fs::path(path).filename().string(); }

// The folder `name` of `parent` as opened, without following a link at the
// name and without needing read access, with what it is.
std::expected<Fd, std::string> open_dir(int parent, const std::string& name, struct stat& st) {
  Fd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("Vexa data directory cannot be a symlink");
  // Never change the mode of whatever else sits at the name.
  if (!S_ISDIR(st.st_mode)) return fail(last_name(name) + " is not a directory");
  return fd;
}

// The names SQLite opens beside a database file by itself.
constexpr std::array<std::string_view, 3> kSideSuffixes = {"-journal", "-wal", "-shm"};

// "dir/" and "dir/." name what "dir" names, but the kernel follows a link
// at "dir" to reach them: the name is taken without them, so a link there
// is refused whichever way it is written.
bool trailing(std::string_view name) {
  return (name.size() > 1 && name.ends_with('/')) || (name.size() > 2 && name.ends_with("/."));
}

std::string without_trailing(std::string name) {
  while (trailing(name)) name.resize(name.size() - (name.ends_with('/') ? 1 : 2));
  return name;
}

}  // namespace

std::expected<Fd, std::string> open_data_dir(const std::string& name, bool make, struct stat& st) {
  std::string stripped;
  const std::string& data_dir = trailing(name) ? (stripped = without_trailing(name)) : name;
  if (make) {
    // A link at the name, dangling or not, is answered as a link rather than
    // as a failure to make the directory.
    if (::lstat(data_dir.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
      std::error_code ec;
      fs::create_directories(data_dir, ec);
      // Another process may create it at the same moment: a directory is fine.
      if (ec && !fs::is_directory(data_dir)) return fail(ec.message());
    }
  }
  return open_dir(AT_FDCWD, data_dir, st);
}

std::expected<Folder, std::string> data_folder(const std::string& data_dir, bool make) {
  Folder folder;
  auto fd = open_data_dir(data_dir, make, folder.st);
  if (!fd) return fail(fd.error());
  folder.fd = std::move(*fd);
  auto path = path_of(folder.fd.fd, data_dir.c_str(), &folder.st);
  if (!path) return fail(errno == ELOOP ? "Vexa data directory cannot be a symlink" : os_error(errno));
  folder.path = std::move(*path);
  return folder;
}

std::expected<Fd, std::string> private_dir(int parent, const std::string& name, struct stat& st) {
  auto fd = open_dir(parent, name, st);
  if (!fd) return fd;
  if (auto ok = private_mode(fd->fd, st, 0700); !ok) return fail(ok.error());
  return fd;
}

std::expected<Fd, std::string> private_file(int parent, const std::string& name) {
  // What is at the name is looked at without following it, before anything
  // is created: a link, dangling or not, is refused the same way, and a
  // folder or FIFO is neither touched nor waited on.
  auto look = [&] { return Fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); };
  Fd fd = look();
  if (fd.fd < 0) {
    if (errno != ENOENT) return fail(os_error(errno));
    // O_EXCL refuses anything at the name and never follows a link.
    fd = Fd(::openat(parent, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Another process may have made it in the meantime: look again.
    if (fd.fd < 0 && errno == EEXIST) fd = look();
    if (fd.fd < 0) return fail(os_error(errno));
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("Vexa database path cannot be a symlink");
  if (!S_ISREG(st.st_mode)) return fail(last_name(name) + " is not a regular file");
  if (auto ok = private_mode(fd.fd, st, 0600); !ok) return fail(ok.error());
  return fd;
}

Status database_names(const std::string& database_path) {
  struct stat st;
  if (::lstat(database_path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("Vexa database path cannot be a symlink");
    if (!S_ISREG(st.st_mode)) return fail(last_name(database_path) + " is not a regular file");
  } else if (errno != ENOENT) {
    return fail(os_error(errno));
  }
  std::string name = database_path;
  for (auto suffix : kSideSuffixes) {
    name.resize(database_path.size());
    name += suffix;
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(os_error(errno));
    }
    std::string shown = last_name(name);
    if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file");
    if (st.st_nlink != 1) return fail(shown + " has more than one link");
  }
  return {};
}

namespace {

// What every connection to vexa.sqlite is given, a read-only one included.
void every_connection(Db& db) {
  // Every call opens and closes its own connection. Closing the last one
  // would checkpoint the log and delete it, and the next open would make it
  // again: five syncs for one save. The checkpoint that runs at commit once
  // the log is long keeps it short instead.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // What PRAGMA busy_timeout sets, without parsing it.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
}

}  // namespace

std::expected<Db, std::string> open_read_only(const std::string& database_path) {
  auto db = Db::open(database_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | kNoFollow);
  if (db) every_connection(*db);
  return db;
}

std::expected<Db, std::string> open(const std::string& data_dir) {
  auto folder = data_folder(data_dir, true);
  if (!folder) return fail(folder.error());
  if (auto ok = private_mode(folder->fd.fd, folder->st, 0700); !ok) return fail(ok.error());
  if (auto ok = private_file(folder->fd.fd, "vexa.sqlite"); !ok) return fail(ok.error());
  std::string path = folder->path + "/vexa.sqlite";
  if (auto ok = database_names(path); !ok) return fail(ok.error());
  // A connection lives and ends within one operation on one thread, so it
  // needs no lock of its own around every call into SQLite.
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | kNoFollow);
  if (!db) return fail(db.error());
  every_connection(*db);
  // What PRAGMA foreign_keys sets, without parsing it.
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  sqlite3_wal_hook(db->get(), checkpoint_at_commit, nullptr);
  if (ready(*db)) return db;
  auto version = waiting(*db, [&] { return user_version(*db); });
  if (!version) return fail(version.error());
  if (*version > 1) return fail(newer_version(*version));
  if (auto ok = waiting(*db, [&] { return db->exec(kJournalMode); }); !ok) return fail(ok.error());
  if (*version == 0) {
    if (auto ok = waiting(*db, [&] { return create_schema(*db); }); !ok) return fail(ok.error());
  }
  if (auto ok = incoming_index(*db); !ok) return fail(ok.error());
  if (auto ok = waiting(*db, [&] { return artwork::ensure(*db); }); !ok) return fail(ok.error());
  return db;
}

// ------------------------------------------------------ catalog and checks

const json& catalog_ref() {
  static const json parsed = json::parse(
#include "store/catalog_text.inc"
  );
  return parsed;
}

json catalog() { return catalog_ref(); }

namespace {

enum class TypeClass { Derived, Currency, Number, Checkbox, Text };

TypeClass type_class(const std::string& type) {
  static const std::array<std::string_view, 6> derived = {"Relation",     "Rollup",           "Formula",
                                                          "Created time", "Last edited time", "ID"};
  for (auto d : derived)
    if (type == d) return TypeClass::Derived;
  if (type.find("currency") != std::string::npos) return TypeClass::Currency;
  if (type.starts_with("Number")) return TypeClass::Number;
  if (type == "Checkbox") return TypeClass::Checkbox;
  return TypeClass::Text;
}

bool accepted(TypeClass cls, const json& v) {
  switch (cls) {
    case TypeClass::Derived: return false;
    case TypeClass::Currency: return v.is_number_integer();  // nlohmann keeps > int64 as unsigned
    case TypeClass::Number: return v.is_number();
    case TypeClass::Checkbox: return v.is_boolean();
    case TypeClass::Text: return v.is_string() || v.is_null();
  }
  return false;
}

struct ValueSet {
  std::string_view entity, property;
  std::vector<std::string_view> allowed;
  bool null_allowed;
  std::string_view message;
};

const std::vector<ValueSet>& value_sets() {
  static const std::vector<ValueSet> sets = {
      {"gigs", "Work kind", {"Performance", "Crew / work", "Other"}, true,
       "Work kind must be Performance, Crew / work or Other; omit it to leave unclassified"},
      {"profile", "Currency", {"USD", "CAD", "EUR", "GBP"}, false, "unsupported currency for integer-cent beta"},
      {"finances", "Direction", {"Income", "Expense"}, false, "invalid finance direction"},
      {"finances", "Status", {"Expected", "Invoiced", "Paid", "Overdue"}, false, "invalid finance status"},
  };
  return sets;
}

}  // namespace

Result fields_for(const std::string& entity, const json& input) {
  const json* fields = member(input, "fields");
  json empty = json::object();
  if (!fields) fields = &empty;
  if (!fields->is_object()) return fail("fields must be an object");
  const json& props = catalog_ref().at(entity).at("fields");
  for (auto it = fields->begin(); it != fields->end(); ++it) {  // std::map: ascending byte order
    const std::string& name = it.key();
    auto prop = props.find(name);
    if (prop == props.end()) return fail("unknown " + entity + " field: " + name);
    std::string type = prop->get<std::string>();
    TypeClass cls = type_class(type);
    if (cls == TypeClass::Derived) return fail(name + " is relational or derived");
    if (cls == TypeClass::Currency && it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)
      return fail("invalid value for " + name + ": " + type);
    if (!accepted(cls, *it)) return fail("invalid value for " + name + ": " + type);
    for (const auto& set : value_sets()) {
      if (set.entity != entity || set.property != name) continue;
      if (it->is_null() && set.null_allowed) break;
      std::string value = it->is_string() ? it->get<std::string>() : std::string();
      bool ok = false;
      for (auto a : set.allowed) ok = ok || value == a;
      if (!ok) return fail(std::string(set.message));
    }
  }
  return *fields;
}

Text need(const json& input, std::string_view key) {
  const json* v = member(input, key);
  if (v && v->is_string()) {
    std::string text = v->get<std::string>();
    if (!is_blank(text)) return text;
  }
  return fail(std::string(key) + " is required");
}

Text table(const json& input, std::string_view key) {
  auto text = need(input, key);
  if (!text) return text;
  if (!is_entity(*text)) return fail("unknown entity: " + *text);
  return text;
}

bool valid_iso_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  int month = (t[5] - '0') * 10 + (t[6] - '0');
  int day = (t[8] - '0') * 10 + (t[9] - '0');
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int length = lengths[month - 1];
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) length = 29;
  return day <= length;
}

Status workspace(Db& db, const std::string& workspace_id) {
  auto stmt = db.prepare("SELECT 1 FROM workspaces WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("workspace not found");
  return {};
}

}  // namespace vexa::domain
