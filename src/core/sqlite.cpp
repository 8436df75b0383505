#include "core/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>

#include "core/no_links.hpp"

namespace vexa {

void Db::close() {
  if (cache_) {
    for (auto& [sql, prepared] : *cache_) sqlite3_finalize(prepared.stmt);
    cache_.reset();
  }
  if (handle_) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Db::~Db() { close(); }

namespace {

// SQLite syncs the directory the first time every connection syncs its
// write-ahead log, because the log might just have been made. The log here
// outlives connections, so that second sync per save is spent again and
// again on a directory entry that is already on disk. These are the logs
// whose entries this process has made durable, by device, inode and birth
// time (an inode number alone can come back for a new file).
using LogKey = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>;
std::mutex durable_logs_lock;
std::set<LogKey> durable_logs;

struct Log {
  LogKey key;
  bool empty;
};

std::optional<Log> existing_log(const char* path) {
  struct statx st;
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME, &st) != 0)
    return std::nullopt;
  // Without a birth time a reused inode could not be told apart.
  if (!S_ISREG(st.stx_mode) || !(st.stx_mask & STATX_BTIME)) return std::nullopt;
  return Log{{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec},
             st.stx_size == 0};
}

int guarded_open(const char* path, int flags, int mode);

bool sync_directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = guarded_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// ---- files under the folders that hold our databases
//
// SQLite opens a database's journal, log and shared memory, and syncs its
// folder, by name, whenever it needs them: a check of those names before a
// connection opens proves nothing about what it opens later. So every file
// it opens below a folder that a no-follow connection was opened in is
// opened here instead, refusing a link anywhere on the path, and judged by
// what was opened.

std::mutex guarded_lock;
std::set<std::string, std::less<>> guarded_folders;

// Why the last guarded open on this thread was refused, for the message of
// the failure SQLite then reports ("unable to open database file").
thread_local std::string refused;

void guard_folder_of(const std::string& database_path) {
  auto slash = database_path.rfind('/');
  // Only an absolute path can be compared with the names SQLite opens.
  if (slash == std::string::npos || slash == 0 || database_path[0] != '/') return;
  std::lock_guard guard(guarded_lock);
  guarded_folders.emplace(database_path.substr(0, slash));
}

// Whether the path is a guarded folder or lies below one.
bool guarded(std::string_view path) {
  std::lock_guard guard(guarded_lock);
  if (guarded_folders.empty() || !path.starts_with('/')) return false;
  for (std::size_t end = path.size(); end > 1;) {
    if (guarded_folders.contains(path.substr(0, end))) return true;
    end = path.rfind('/', end - 1);
    if (end == std::string_view::npos) return false;
  }
  return false;
}

// The names SQLite makes beside a database on its own. Each must be a file of
// its own: through a hard link its writes, and the truncation of the shared
// memory, would land in another file.
bool side_file(std::string_view name) {
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
}

// SQLite meets a failed read-write open by opening the same name again
// read-only, and a connection that got its database, log or shared memory
// that way fails its next write with "attempt to write a readonly
// database". So when the guard refused a read-write open, the read-only
// retry that follows on this thread is refused too, for the same reason;
// the name may well be fine again by then, but not what it was asked for.
thread_local std::string refused_for_writing;

int guarded_open(const char* path, int flags, int mode) {
  if (!guarded(path)) return ::open(path, flags, mode);
  const bool writing = (flags & O_ACCMODE) == O_RDWR;
  if (!refused_for_writing.empty()) {
    bool retry = (flags & O_ACCMODE) == O_RDONLY && refused_for_writing == path;
    refused_for_writing.clear();
    if (retry) {
      errno = EPERM;
      return -1;
    }
  }
  // O_NONBLOCK: a FIFO must not hold the open; it is refused below.
  int fd = open_no_links(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (writing && errno == ELOOP) refused_for_writing = path;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  std::string_view name(path);
  name.remove_prefix(name.rfind('/') + 1);
  const char* refusal = nullptr;
  if (S_ISDIR(st.st_mode)) {
    // the folder itself, opened to sync it
  } else if (!S_ISREG(st.st_mode)) {
    refusal = " is not a regular file";
  } else if (side_file(name) && st.st_nlink != 1) {
    refusal = " has more than one link";
  }
  if (refusal) {
    refused = std::string(name) + refusal;
    if (writing) refused_for_writing = path;
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // O_NONBLOCK stays: Linux ignores it for regular files and folders.
  return fd;
}

// SQLite removes a journal, and a log on the last close, by name as well.
int guarded_unlink(const char* path) {
  if (!guarded(path)) return ::unlink(path);
  std::string_view whole(path);
  auto slash = whole.rfind('/');
  std::string folder(whole.substr(0, slash == 0 ? 1 : slash));
  int dir = open_no_links(folder.c_str(), O_PATH | O_DIRECTORY);
  if (dir < 0) return -1;
  int done = ::unlinkat(dir, path + slash + 1, 0);
  int err = errno;
  ::close(dir);
  errno = err;
  return done;
}

sqlite3_vfs* base_vfs = nullptr;

// Opens an existing log without SQLite's create flag, which is what makes
// it sync the directory, once this process has synced the directory for
// that very file. Everything else goes through unchanged.
int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name) {
    if (auto log = existing_log(name)) {
      std::lock_guard guard(durable_logs_lock);
      bool durable = durable_logs.contains(log->key);
      // An empty log may be one a reader just made; leave it to SQLite.
      if (!durable && !log->empty && sync_directory_of(name)) durable = durable_logs.insert(log->key).second;
      if (durable) {
        int rc = base_vfs->xOpen(vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
        // Gone in the meantime: open it as SQLite would.
        if (rc == SQLITE_OK) return rc;
      }
    }
  }
  return base_vfs->xOpen(vfs, name, file, flags, out_flags);
}

const char* vfs_name() {
  static const char* name = [] {
    // Every operation opens a connection and reads the whole schema into
    // thousands of small allocations; SQLite's allocation statistics put a
    // global lock and bookkeeping around each one, and nothing here reads them.
    // This must come before SQLite initialises, which the lookup below does.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs || std::string_view(base_vfs->zName) != "unix") return static_cast<const char*>(nullptr);
    // The unix file layer makes every open and removal through these two
    // calls, its folder syncs included.
    if (base_vfs->xSetSystemCall(base_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open)) !=
            SQLITE_OK ||
        base_vfs->xSetSystemCall(base_vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(guarded_unlink)) !=
            SQLITE_OK)
      return static_cast<const char*>(nullptr);
    static sqlite3_vfs keeping = *base_vfs;
    keeping.zName = "vexa-unix";
    keeping.pNext = nullptr;
    keeping.xOpen = open_file;
    if (sqlite3_vfs_register(&keeping, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return keeping.zName;
  }();
  return name;
}

}  // namespace

namespace {

// A failure's message: a file the guard refused is named with the reason,
// where SQLite itself only says it could not open a file.
std::string failure(sqlite3* db, const char* text) {
  if (!refused.empty() && db && sqlite3_errcode(db) == SQLITE_CANTOPEN) return std::exchange(refused, {});
  return text;
}

}  // namespace

std::expected<Db, std::string> Db::open(const std::string& path, int flags) {
  const char* vfs = vfs_name();
  refused.clear();
  if (flags & SQLITE_OPEN_NOFOLLOW) guard_folder_of(path);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, vfs);
  Db db(handle);
  if (rc != SQLITE_OK) {
    std::string message = handle ? failure(handle, sqlite3_errmsg(handle)) : sqlite3_errstr(rc);
    return std::unexpected(message);
  }
  sqlite3_extended_result_codes(handle, 0);
  return db;
}

std::expected<void, std::string> Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? failure(handle_, err) : error();
    sqlite3_free(err);
    return std::unexpected(message);
  }
  return {};
}

std::expected<Stmt, std::string> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  return Stmt(handle_, stmt);
}

std::expected<Stmt, std::string> Db::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::map<std::string, Prepared, std::less<>>>();
  auto found = cache_->find(sql);
  if (found == cache_->end()) {
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    sqlite3_stmt* stmt = fresh->get();
    fresh->stmt_ = nullptr;  // kept by the cache from now on
    found = cache_->emplace(std::string(sql), Prepared{stmt, false}).first;
  }
  // Nested use of one text (a row callback reading the same table) gets
  // its own statement rather than disturbing the one being stepped.
  if (found->second.out) return prepare(sql);
  found->second.out = true;
  return Stmt(handle_, found->second.stmt, &found->second.out);
}

std::string Db::error() const { return handle_ ? failure(handle_, sqlite3_errmsg(handle_)) : "database is not open"; }

void Stmt::release() {
  if (!stmt_) return;
  if (lent_) {
    // Back to the connection's cache, ready for the next use; a reset also
    // ends the read it may still hold open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

Stmt& Stmt::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}
Stmt& Stmt::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}
Stmt& Stmt::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}
Stmt& Stmt::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}
Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

std::expected<bool, std::string> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(db_, sqlite3_errmsg(db_)));
}

std::expected<void, std::string> Stmt::run() {
  return each([] {});
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::text_or_null(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::expected<Tx, std::string> Tx::begin(Db& db, Kind kind) {
  auto begun = db.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(begun.error());
  return Tx(&db);
}

Tx::~Tx() { rollback(); }

void Tx::rollback() {
  if (db_) {
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
  }
}

std::expected<void, std::string> Tx::commit() {
  if (!db_) return std::unexpected(std::string("no transaction"));
  auto done = db_->exec("COMMIT");
  if (!done) return done;  // the guard still rolls back what is left
  db_ = nullptr;
  return {};
}

bool binary_text_column(Db& db, const char* table, const char* column) {
  const char* type = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(db.get(), "main", table, column, &type, &collation, nullptr, nullptr,
                                    nullptr) != SQLITE_OK)
    return false;
  return type && collation && sqlite3_stricmp(type, "TEXT") == 0 && sqlite3_stricmp(collation, "BINARY") == 0;
}

bool has_table(Db& db, const char* table) {
  return sqlite3_table_column_metadata(db.get(), "main", table, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

bool has_index(Db& db, const char* index) {
  // The plain pragma reads the schema the connection has loaded; the
  // table-valued form that could bind the name costs far more on a fresh
  // connection, and every call asks on one. Index names come only from this
  // program's constants: anything else is simply not an index of ours.
  std::string_view name(index);
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return false;
  auto stmt = db.prepare("PRAGMA main.index_info('" + std::string(name) + "')");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

std::expected<bool, std::string> speed_index(Db& db, const char* index, std::string_view create_sql, int busy_ms) {
  if (has_index(db, index)) return true;
  sqlite3_busy_timeout(db.get(), 0);
  auto made = db.exec(create_sql);
  int code = sqlite3_extended_errcode(db.get()) & 0xff;
  sqlite3_busy_timeout(db.get(), busy_ms);
  if (made) return true;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return false;
  return std::unexpected(made.error());
}

}  // namespace vexa
