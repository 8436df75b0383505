// Image import slots: a private empty file in the data directory that the
// host copies one image into, so that no caller ever hands us a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "media/artwork.hpp"

namespace vexa::artwork {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSlotLifetime = 900;
constexpr int64_t kPendingLimit = 20;
constexpr int64_t kMaximumBytes = 8388608;
constexpr const char* kExpired = "Image import slot expired. Prepare a new request";
constexpr const char* kInstruction =
    "Copy one authorized image into this exact slot, then import using its SHA-256. No arbitrary input paths are "
    "accepted.";

std::string os_error(int err) { return std::strerror(err); }

// The UUID check of the argument readers, for ids that arrive as plain text.
Status uuid_text(const std::string& text) {
  if (auto ok = uuid(json{{"id", text}}, "id"); !ok) return fail(ok.error());
  return {};
}

// Whether the ids and the format can name a slot path at all.
Status slot_names(const std::string& workspace_id, const std::string& request_id, const std::string& format) {
  if (auto ok = uuid_text(workspace_id); !ok) return ok;
  if (auto ok = uuid_text(request_id); !ok) return ok;
  if (format != "png" && format != "jpeg") return fail("Choose png or jpeg");
  return {};
}

Status mark_finished(Db& db, const std::string& workspace_id, const std::string& request_id) {
  auto stmt = db.prepare("UPDATE image_import_slots SET expires_at=0 WHERE workspace_id=?1 AND request_id=?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, request_id).run(); !ok) return fail(ok.error());
  return {};
}

// Clears what the system may have left at an expired slot's path: the slot
// file, a symbolic link (unlinked, never followed) or an empty folder. The
// folders above it must be free of links. A folder with something in it was
// put there by someone else and stays as it is; the slot still counts as
// finished, so one odd leftover cannot block every later preparation.
Status clear_slot_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (auto ok = no_links(fs::path(path).parent_path().string()); !ok) return ok;
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) return fail(os_error(errno));
    return {};
  }
  if (!S_ISLNK(st.st_mode)) {
    if (auto ok = no_links(path); !ok) return ok;
  }
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

// Makes the slot's folder and the two above it (`image-inbox` and the
// workspace folder), each only when nothing is at its name, and checks each
// before going below it: a link is refused before anything is made inside
// its target, and a file or FIFO at a folder's name is never used.
Status make_folders(const fs::path& folder) {
  for (const fs::path& dir : {folder.parent_path().parent_path(), folder.parent_path(), folder}) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error(errno));
    if (auto ok = no_links(dir.string()); !ok) return ok;
    if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(dir.filename().string() + " is not a directory");
  }
  return {};
}

}  // namespace

Text slot_path(const std::string& data_dir, const std::string& workspace_id, const std::string& request_id,
               const std::string& format) {
  if (auto ok = slot_names(workspace_id, request_id, format); !ok) return fail(ok.error());
  std::error_code ec;
  fs::path base = fs::canonical(data_dir, ec);
  if (ec) return fail(ec.message());
  return (base / "image-inbox" / workspace_id / request_id / ("asset." + format)).string();
}

Status prune_slots(const std::string& data_dir, Db& db, const std::string& workspace_id) {
  std::vector<std::pair<std::string, std::string>> expired;
  {
    auto stmt = db.prepare(
        "SELECT request_id,format FROM image_import_slots WHERE workspace_id=?1 AND expires_at>0 AND expires_at<?2 "
        "LIMIT 100");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(workspace_id, now());
    auto read = stmt->each([&] { expired.emplace_back(stmt->text(0), stmt->text(1)); });
    if (!read) return fail(read.error());
  }
  for (const auto& [request_id, format] : expired) {
    // A row whose ids or format name no path (not written by a preparation)
    // has nothing on disk and can never be imported; left expired, it would
    // fail every later preparation of the workspace.
    if (slot_names(workspace_id, request_id, format)) {
      auto path = slot_path(data_dir, workspace_id, request_id, format);
      if (!path) return fail(path.error());
      if (auto ok = clear_slot_path(*path); !ok) return ok;
      // Only an empty request folder goes, and never through a linked
      // workspace folder; a failure is harmless.
      fs::path folder = fs::path(*path).parent_path();
      if (no_links(folder.parent_path().string())) {
        std::error_code ec;
        fs::remove(folder, ec);
      }
    }
    if (auto ok = mark_finished(db, workspace_id, request_id); !ok) return ok;
  }
  return {};
}

Result prepare(const std::string& data_dir, Db& db, const std::string& workspace_id, const json& arguments) {
  if (auto ok = prune_slots(data_dir, db, workspace_id); !ok) return fail(ok.error());
  auto request_id = uuid(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  auto format = need(arguments, "format");
  if (!format) return fail(format.error());

  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  int64_t current = now();
  {
    auto stmt = db.prepare(
        "SELECT format,expires_at,result_json FROM image_import_slots WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, *request_id).step();
    if (!row) return fail(row.error());
    if (*row) {
      if (stmt->text(0) != *format) return fail("Import preparation is bound to another format");
      if (stmt->int64(1) < current) return fail(kExpired);
      auto stored = parse_json(stmt->text(2));
      if (!stored) return fail(stored.error());
      return std::move(*stored);
    }
  }
  {
    auto stmt = db.prepare("SELECT count(*) FROM image_import_slots WHERE workspace_id=?1 AND expires_at>=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, current).step();
    if (!row) return fail(row.error());
    if (*row && stmt->int64(0) >= kPendingLimit)
      return fail("Twenty image slots are pending. Finish an import or wait fifteen minutes");
  }
  auto path = slot_path(data_dir, workspace_id, *request_id, *format);
  if (!path) return fail(path.error());

  fs::path folder = fs::path(*path).parent_path();
  if (auto ok = make_folders(folder); !ok) return fail(ok.error());
  for (const fs::path& dir : {folder, folder.parent_path(), folder.parent_path().parent_path()})
    if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));

  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  // The mode must not depend on the process umask.
  int changed = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (changed != 0) return fail(os_error(err));

  int64_t expires_at = current + kSlotLifetime;
  json result{{"expiresAt", expires_at},   {"format", *format},     {"instruction", kInstruction},
              {"maximumBytes", kMaximumBytes}, {"path", *path}, {"requestId", *request_id},
              {"uploaded", false}};
  auto stmt = db.prepare("INSERT INTO image_import_slots VALUES(?1,?2,?3,?4,?5)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, *request_id, *format, expires_at, json_text(result)).run(); !ok)
    return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return result;
}

Text import_slot(const std::string& data_dir, Db& db, const std::string& workspace_id, const json& arguments) {
  auto slot_request_id = uuid(arguments, "slotRequestId");
  if (!slot_request_id) return fail(slot_request_id.error());
  auto stmt = db.prepare("SELECT format,expires_at FROM image_import_slots WHERE workspace_id=?1 AND request_id=?2");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind_all(workspace_id, *slot_request_id).step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Image slot not found in this workspace");
  if (stmt->int64(1) < now()) return fail(kExpired);
  return slot_path(data_dir, workspace_id, *slot_request_id, stmt->text(0));
}

Status finish_slot(Db& db, const std::string& workspace_id, const std::string& slot_request_id) {
  return mark_finished(db, workspace_id, slot_request_id);
}

void discard_slot(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path).parent_path(), ec);
}

}  // namespace vexa::artwork
