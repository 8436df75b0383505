// backup.create and backup.restore: whole-database copies in the private
// `backups` folder, made with SQLite's online backup so a copy of the live
// WAL database is consistent (a file copy could miss pages still in the WAL).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// Pause between attempts while the source or the destination is locked.
constexpr auto kBusyPause = std::chrono::milliseconds(5);
// Busy or locked attempts in a row before a copy gives up (about five
// seconds of pauses, on top of each connection's own busy timeout).
constexpr int kMaxBusySteps = 1000;

// The backups folder of the data directory as opened, with its link-free
// path, so that every backup file is made, checked and removed through the
// folder's descriptor and opened by SQLite under a path it can hold to no
// link. With `make`, the folder is made when nothing is at its name;
// whatever is there is then checked without following it, so nothing is
// ever made through a link.
std::expected<Folder, std::string> backups_folder(const std::string& data_dir, bool make) {
  auto data = data_folder(data_dir, false);
  if (!data) return fail(data.error());
  constexpr const char* kName = "backups";
  if (make) {
    if (::mkdirat(data->fd.fd, kName, 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  } else if (struct stat st; ::fstatat(data->fd.fd, kName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("backup not found");
    return fail(std::strerror(errno));
  }
  Folder backups;
  auto folder = private_dir(data->fd.fd, kName, backups.st);
  if (!folder) return fail(folder.error());
  backups.fd = std::move(*folder);
  backups.path = data->path + "/" + kName;
  return backups;
}

// A backup file's own connection, opened only once what stands at its name
// and beside it is known to be plain files, and never through a link.
std::expected<Db, std::string> open_backup(const std::string& path, int flags) {
  if (auto ok = database_names(path); !ok) return fail(ok.error());
  return Db::open(path, flags | kNoFollow);
}

std::string backup_path(const std::string& dir, const std::string& id) { return dir + "/" + id + ".sqlite"; }

// Copies the whole of `from` into `to` in one step. An online backup taken
// in slices starts again from the first page whenever another process
// writes to the source, so under steady writes it never ends; one step
// reads a single WAL snapshot, which is consistent, ends in bounded time
// and does not hold up writers. When a step fails, finishing the handle
// rolls a journaled destination back (the live database of a restore), so
// it is never left half-copied.
Status copy_database(Db& from, Db& to) {
  sqlite3_backup* copy = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!copy) return fail(to.error());
  int rc = SQLITE_OK;
  int busy_steps = 0;
  for (;;) {
    rc = sqlite3_backup_step(copy, -1);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (++busy_steps > kMaxBusySteps) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  int finished = sqlite3_backup_finish(copy);
  if (rc == SQLITE_DONE && finished == SQLITE_OK) return {};
  if (finished != SQLITE_OK) return fail(to.error());
  return fail(sqlite3_errstr(rc));
}

// Whether a database passes SQLite's quick check. A copy that SQLite itself
// finds malformed is damaged; one that could not be read at all is not
// judged, and the failure is the answer.
std::expected<bool, std::string> sound(Db& db) {
  auto malformed = [&] {
    int code = sqlite3_errcode(db.get());
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  };
  auto stmt = db.prepare("PRAGMA quick_check");
  if (!stmt) return malformed() ? std::expected<bool, std::string>(false) : fail(stmt.error());
  auto row = stmt->step();
  if (!row) return malformed() ? std::expected<bool, std::string>(false) : fail(row.error());
  return *row && stmt->type(0) == SQLITE_TEXT && stmt->text(0) == "ok";
}

// A new backup file in the backups folder holding the live database. The
// online backup copies pages as they are, so a damaged live database makes
// a damaged copy; when checked for soundness, such a copy is removed rather
// than reported as a backup made. A restore's safety copy is kept whatever
// its state: it is all that is left of what the restore replaces, and a
// restore is just what a damaged database needs.
enum class Check { sound, any };


// Where a database header marks the file as written through a write-ahead
// log (2) or a rollback journal (1): the write and read format versions.
constexpr off_t kFormatVersions = 18;

// The new file is made in the folder that was opened, and SQLite, which
// opens files by name, never makes one beside it: a link swapped in at the
// folder's name meanwhile cannot take anything outside the data directory.
// The file is new and a copy that fails is no backup, so it is written
// without a journal.
Status write_backup(Db& live, const Folder& backups, const std::string& id, Check check) {
  const std::string name = id + ".sqlite";
  const std::string path = backup_path(backups.path, id);
  Fd file{::openat(backups.fd.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail(std::strerror(errno));
  // The mode must not depend on the process umask.
  if (::fchmod(file.fd, 0600) != 0) return fail(std::strerror(errno));
  // A copy that was not shown to be sound is not left as a backup.
  auto discard = [&](std::string message) {
    ::unlinkat(backups.fd.fd, name.c_str(), 0);
    return fail(std::move(message));
  };
  constexpr const char* kDamaged = "backup integrity failed: the workspace database is damaged";

  Status copied;
  int code = SQLITE_OK;
  {
    auto out = open_backup(path, SQLITE_OPEN_READWRITE);
    if (!out) return fail(out.error());
    if (auto ok = out->exec("PRAGMA busy_timeout=5000; PRAGMA journal_mode=OFF;"); !ok) return ok;
    copied = copy_database(live, *out);
    code = sqlite3_errcode(out->get());
  }
  if (!copied) {
    // A database cut short fails the copy itself as malformed.
    bool malformed = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
    return check == Check::sound && malformed ? discard(kDamaged) : copied;
  }
  // The copy carries the live file's log mark. Nothing of it was ever
  // logged, so marking it for a rollback journal makes it one
  // self-contained file that a read-only open leaves nothing beside.
  const char rollback[2] = {1, 1};
  if (::pwrite(file.fd, rollback, sizeof rollback, kFormatVersions) != static_cast<ssize_t>(sizeof rollback) ||
      ::fdatasync(file.fd) != 0)
    return fail(std::strerror(errno));
  if (check == Check::sound) {
    auto copy = open_backup(path, SQLITE_OPEN_READONLY);
    if (!copy) return discard(copy.error());
    auto verdict = sound(*copy);
    if (!verdict) return discard(verdict.error());
    if (!*verdict) return discard(kDamaged);
  }
  return {};
}

// The first workspace id in storage order, or nothing on any failure.
std::optional<std::string> first_workspace(Db& db) {
  auto stmt = db.prepare("SELECT id FROM workspaces LIMIT 1");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->text(0);
}

// The backup file named by the id, checked before anything opens it: the
// folder must be private, the file a regular file and never a link, so a
// planted link can neither feed in a foreign file nor receive the safety copy.
std::expected<std::string, std::string> existing_backup(const Folder& backups, const std::string& id) {
  struct stat st;
  if (::fstatat(backups.fd.fd, (id + ".sqlite").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("backup not found");
    return fail(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("Vexa database path cannot be a symlink");
  if (!S_ISREG(st.st_mode)) return fail("backup not found");
  return backup_path(backups.path, id);
}

// The checks a backup passes before it may replace the live database: sound,
// of this schema version, of this workspace, and holding every entity table.
Status check_backup(Db& backup, Db& live) {
  {
    auto stmt = backup.prepare("PRAGMA integrity_check");
    if (!stmt) return fail("backup integrity failed");
    auto row = stmt->step();
    if (!row || !*row || stmt->type(0) != SQLITE_TEXT || stmt->text(0) != "ok") return fail("backup integrity failed");
  }
  {
    auto stmt = backup.prepare("PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row || stmt->int64(0) != 1) return fail("backup schema version is incompatible");
  }
  auto backup_workspace = first_workspace(backup);
  if (!backup_workspace) return fail("backup has no Vexa workspace");
  auto live_workspace = first_workspace(live);
  if (!live_workspace) return fail("current Vexa workspace missing");
  if (*backup_workspace != *live_workspace) return fail("backup belongs to a different workspace");
  auto stmt = backup.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return fail(stmt.error());
  for (auto entity : kEntities) {
    stmt->reset();
    stmt->bind(1, entity);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row || stmt->int64(0) != 1) return fail("backup missing " + std::string(entity) + " table");
  }
  return {};
}

}  // namespace

Result backup_create(Db& db, const std::string& data_dir, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  std::string id = uuid_v4();
  auto backups = backups_folder(data_dir, true);
  if (!backups) return fail(backups.error());
  if (auto ok = write_backup(db, *backups, id, Check::sound); !ok) return fail(ok.error());
  return json{{"backupId", id}, {"workspaceId", *ws}, {"created", true}};
}

Result backup_restore(Db& db, const std::string& data_dir, const json& input) {
  auto given = need(input, "backupId");
  if (!given) return fail(given.error());
  // Only a UUID may reach a path: "../x", "/" or a NUL never get that far.
  if (!parse_uuid(*given)) return fail("invalid backupId");
  auto backups = backups_folder(data_dir, false);
  if (!backups) return fail(backups.error());
  auto path = existing_backup(*backups, *given);
  if (!path) return fail(path.error());
  auto backup = open_backup(*path, SQLITE_OPEN_READONLY);
  if (!backup) return fail(backup.error());
  if (auto ok = backup->exec("PRAGMA busy_timeout=5000;"); !ok) return fail(ok.error());
  if (auto ok = check_backup(*backup, db); !ok) return fail(ok.error());

  std::string safety_id = uuid_v4();
  if (auto ok = write_backup(db, *backups, safety_id, Check::any); !ok) return fail(ok.error());
  if (auto ok = copy_database(*backup, db); !ok) return fail(ok.error());
  return json{{"restored", true}, {"backupId", *given}, {"safetyBackupId", safety_id}};
}

}  // namespace vexa::domain
