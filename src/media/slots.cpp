// Image import slots: a private empty file in the data directory that the
// host copies one image into, so that no caller ever hands us a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/fd.hpp"
#include "core/no_links.hpp"
#include "media/artwork.hpp"
#include "store/domain.hpp"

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

constexpr const char* kLinks = "Symbolic links are not accepted for images";
// O_PATH: a folder is only walked through, made in, changed and removed
// from, which needs no read access (its owner may have taken that away; the
// preparation gives it back), and a FIFO at its name cannot hold the open.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// A slot path taken apart: the canonical data directory, the folders below
// it (image-inbox, the workspace's, the request's) and the file name.
struct Place {
  std::string base;
  std::array<std::string, 3> folders;
  std::string file;
};

Place place_of(const fs::path& path) {
  Place place;
  place.file = path.filename().string();
  fs::path at = path.parent_path();
  for (std::size_t level = 3; level > 0; --level) {
    place.folders[level - 1] = at.filename().string();
    at = at.parent_path();
  }
  place.base = at.string();
  return place;
}

// What a walk does with a folder's name.
enum class Walk {
  Make,  // makes a missing folder; a file or FIFO there is named in the message
  Look,  // makes nothing; a missing folder or a non-folder answers the system's text
};

// Opens the folder `name` of `parent`, never through a link at that name;
// the data directory (AT_FDCWD and its link-free path) through no link on
// its path at all.
std::expected<Fd, std::string> open_folder(int parent, const std::string& name, Walk walk) {
  auto open = [&] {
    return Fd(parent == AT_FDCWD ? open_no_links(name.c_str(), kFolderFlags)
                                 : ::openat(parent, name.c_str(), kFolderFlags));
  };
  Fd folder = open();
  if (folder.fd < 0 && errno == ENOENT && walk == Walk::Make) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    folder = open();
  }
  if (folder.fd >= 0) return folder;
  int err = errno;
  if (err != ENOTDIR && err != ELOOP) return fail(os_error(err));
  // A link there fails the open as "not a directory" too: look at what it is.
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
      !S_ISDIR(st.st_mode))
    return fail(walk == Walk::Make ? name + " is not a directory" : os_error(err));
  // A link, or a folder swapped back in since the open failed.
  return fail(kLinks);
}

// The data directory and `depth` folders below it, each opened relative to
// the one above. Whatever is made, changed or removed through these
// descriptors stays in the folders that were checked, even when a name on
// the way is swapped for a link meanwhile.
struct Chain {
  std::array<Fd, 4> folders;  // data directory, image-inbox, workspace folder, request folder
  int at(std::size_t level) const { return folders[level].fd; }
};

// Our folders are private (0700). One whose owner took its search or read
// bit away would stop the walk at the next folder, so its mode is given back
// as soon as it is opened, before anything below it is opened or listed.
// Only a preparation must manage that; other walks go on and let the next
// step answer.
Status private_folder(int folder) {
  struct stat st;
  if (::fstat(folder, &st) != 0) return fail(os_error(errno));
  if ((st.st_mode & 07777) == 0700 || set_mode(folder, 0700) == 0) return {};
  return fail(os_error(errno));
}

Status walk(const Place& place, std::size_t depth, Walk how, Chain& chain) {
  auto data = open_folder(AT_FDCWD, place.base, Walk::Look);
  if (!data) return fail(data.error());
  chain.folders[0] = std::move(*data);
  for (std::size_t level = 1; level <= depth; ++level) {
    auto next = open_folder(chain.at(level - 1), place.folders[level - 1], how);
    if (!next) return fail(next.error());
    chain.folders[level] = std::move(*next);
    if (auto ok = private_folder(chain.at(level)); !ok && how == Walk::Make) return ok;
  }
  return {};
}

// Clears what the system may have left at an expired slot's file name: the
// slot file, a symbolic link (unlinked, never followed) or an empty folder.
// A folder with something in it was put there by someone else and stays as
// it is; the slot still counts as finished, so one odd leftover cannot block
// every later preparation.
Status clear_file(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status{} : fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      return fail(os_error(errno));
    return {};
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

// Clears an expired slot's file and then its request folder when empty. A
// link on the way to a file that is there is refused; one that leads to
// nothing leaves nothing to clear.
Status clear_slot(const std::string& path) {
  Place place = place_of(path);
  Chain chain;
  // The walk comes first: it gives the folders their modes back, without
  // which nothing below them could even be looked at.
  if (auto walked = walk(place, 3, Walk::Look, chain); walked) {
    if (auto ok = clear_file(chain.at(3), place.file); !ok) return ok;
  } else if (struct stat st; ::lstat(path.c_str(), &st) == 0) {
    return walked;
  }
  // Only an empty request folder goes; a failure is harmless.
  if (chain.at(2) >= 0) ::unlinkat(chain.at(2), place.folders[2].c_str(), AT_REMOVEDIR);
  return {};
}

}  // namespace

Text slot_path(const std::string& data_dir, const std::string& workspace_id, const std::string& request_id,
               const std::string& format) {
  if (auto ok = slot_names(workspace_id, request_id, format); !ok) return fail(ok.error());
  auto base = domain::data_folder(data_dir, false);
  if (!base) return fail(base.error());
  return (fs::path(base->path) / "image-inbox" / workspace_id / request_id / ("asset." + format)).string();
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
      if (auto ok = clear_slot(*path); !ok) return ok;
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

  // Each folder is checked before anything is made below it, and made,
  // changed and entered only through the descriptor of the one above.
  Place place = place_of(*path);
  Chain chain;
  if (auto ok = walk(place, 3, Walk::Make, chain); !ok) return fail(ok.error());
  {
    Fd file(::openat(chain.at(3), place.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return fail(os_error(errno));
    // The mode must not depend on the process umask.
    if (::fchmod(file.fd, 0600) != 0) return fail(os_error(errno));
  }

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

Text read_slot(const std::string& path) {
  Place place = place_of(path);
  Chain chain;
  if (auto ok = walk(place, 3, Walk::Look, chain); !ok) return fail(ok.error());
  return read_file_at(chain.at(3), place.file);
}

void discard_slot(const std::string& path) {
  Place place = place_of(path);
  Chain chain;
  if (!walk(place, 3, Walk::Look, chain)) return;
  ::unlinkat(chain.at(3), place.file.c_str(), 0);
  ::unlinkat(chain.at(2), place.folders[2].c_str(), AT_REMOVEDIR);
}

}  // namespace vexa::artwork
