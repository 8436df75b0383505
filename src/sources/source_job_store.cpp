#include "sources/source_job_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/no_links.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::source_jobs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS source_jobs(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_cursors(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, body TEXT NOT "
    "NULL);";
constexpr const char* kLockFile = "source-jobs.lock";
// Clean-up reads every row: one body that is not JSON must not make
// json_extract fail the whole statement (and with it every source
// operation). Such a row is skipped here and reported by whoever loads it.
constexpr const char* kDropCursors =
    "DELETE FROM source_cursors WHERE CASE WHEN json_valid(body) THEN json_extract(body,'$.expiresAt')<?1 END";
constexpr const char* kDropPreviews =
    "DELETE FROM source_jobs WHERE CASE WHEN json_valid(body) THEN json_extract(body,'$.state')='preview' AND "
    "json_extract(body,'$.expiresAt')<?1 END";

// A name in the data directory, under the path of the folder as opened,
// which holds no link.
std::expected<std::string, std::string> in_dir(const std::string& data_dir, const std::string& name) {
  auto dir = domain::data_folder(data_dir, false);
  if (!dir) return fail(dir.error());
  return dir->path + "/" + name;
}

// Opens a file of ours in the data directory for writing. A link anywhere
// on the path is refused, never followed: one at the name could point at the
// workspace database, one in place of the data directory outside it. A FIFO
// would hold the open (and the whole server) for ever. Nothing is ever
// truncated.
std::expected<int, std::string> open_own(const std::string& path, int flags) {
  int fd = open_no_links(path.c_str(), flags | O_WRONLY | O_NONBLOCK, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fs::path(path).filename().string() + " is not a regular file");
  }
  return fd;
}

// Opens the lock file with the given flags and takes the lock without
// waiting. The descriptor is close-on-exec: a companion started while a
// commit runs must not keep the lock alive after we let go of it.
std::expected<Lock, std::string> take(const std::string& path, int flags) {
  auto fd = open_own(path, flags);
  if (!fd) return fail(fd.error());
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    return fail(kBusy);
  }
  return Lock(*fd);
}

}  // namespace

std::expected<Db, std::string> db(const std::string& data_dir) {
  auto opened = domain::open(data_dir);
  if (!opened) return opened;
  if (auto ok = opened->exec(kTables); !ok) return fail(ok.error());
  return opened;
}

uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::optional<json> parse_stored(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> parse_body(std::string_view text) {
  auto body = parse_stored(text);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

Result load(const std::string& data_dir, const std::string& workspace_id, const std::string& job_id) {
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT body FROM source_jobs WHERE id=?1 AND workspace_id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(job_id, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(kUnknownJob);
  auto body = parse_body(stmt->text(0));
  if (!body) return fail("Invalid source job receipt");
  return std::move(*body);
}

Status save(const std::string& data_dir, const json& job) {
  json stored = job;
  auto state = text_member(job, "state");
  if (stored.is_object() && state && (*state == "complete" || *state == "partial" || *state == "cancelled")) {
    stored.erase("records");
    stored.erase("snapshots");
  }
  const json* scope = member(job, "scope");
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(
      "INSERT INTO source_jobs(id,workspace_id,body) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
      "body=excluded.body WHERE workspace_id=excluded.workspace_id");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, text_member(job, "previewId"));
  stmt->bind(2, scope ? text_member(*scope, "workspaceId") : std::nullopt);
  stmt->bind(3, json_text(stored));
  return stmt->run();
}

Result cursor(const std::string& data_dir, const std::string& workspace_id, const std::string& scope_key,
              const json& next, const json& carry) {
  if (next.is_null() && (!carry.is_array() || carry.empty())) return json(nullptr);
  std::string id = uuid_v4();
  json body{{"scopeKey", scope_key}, {"next", next}, {"carry", carry}, {"expiresAt", now() + kLifetime}};
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("INSERT INTO source_cursors VALUES(?1,?2,?3)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(id, workspace_id, json_text(body));
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return json(id);
}

std::string digest(const json& value) { return sha256_hex(json_text(value)); }

json public_view(const json& job) {
  json shown = job;
  if (shown.is_object()) {
    shown.erase("snapshots");
    shown.erase("commitInput");
  }
  return shown;
}

Status cleanup(const std::string& data_dir) {
  auto dir = domain::data_folder(data_dir, false);
  struct stat st;
  if (!dir || ::fstatat(dir->fd.fd, "vexa.sqlite", &st, 0) != 0) return {};
  // Without a lock file nobody has ever stored a preview or a cursor here;
  // there is nothing to clean and we must not create the file.
  auto held = take(dir->path + "/" + kLockFile, 0);
  if (!held) return {};
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  auto cursors = conn->prepare(kDropCursors);
  if (!cursors) return fail(cursors.error());
  cursors->bind(1, static_cast<int64_t>(now()));
  if (auto ok = cursors->run(); !ok) return ok;
  auto jobs = conn->prepare(kDropPreviews);
  if (!jobs) return fail(jobs.error());
  jobs->bind(1, static_cast<int64_t>(now()));
  return jobs->run();
}

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock::~Lock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::expected<Lock, std::string> lock(const std::string& data_dir) {
  auto path = in_dir(data_dir, kLockFile);
  if (!path) return fail(path.error());
  return take(*path, O_CREAT);
}

std::expected<std::string, std::string> cancel_path(const std::string& data_dir, const std::string& job_id) {
  if (!parse_uuid(job_id)) return fail("Invalid source job identifier");
  return in_dir(data_dir, "source-cancel-" + job_id);
}

Status mark_cancelled(const std::string& marker_path) {
  auto fd = open_own(marker_path, O_CREAT);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

bool cancel_requested(const std::string& marker_path) {
  std::error_code ec;
  return fs::exists(marker_path, ec);
}

}  // namespace vexa::source_jobs
