// File identity: what an original is (its kind), whether it is still the
// same one (its fingerprint, from metadata only, never contents), and
// re-pointing an entry to an original that moved.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "music/music.hpp"

namespace vexa::music {

namespace {

// Counts every file and folder below a bundle, at any depth. The check runs before each entry is
// added, so the 10,001st entry fails the whole fingerprint.
constexpr std::size_t kBundleEntries = 10000;
// The picked folder is depth 0. A subfolder found inside a folder at depth 32 fails, so folders
// down to depth 32 are read and the deepest may hold only files.
constexpr int kBundleDepth = 32;

constexpr const char* kTraversal = "Select an absolute local file without parent traversal.";
constexpr const char* kUnavailable = "Original unavailable. Reconnect its current location.";
constexpr const char* kLink = "Symbolic links are not indexed. Select the original file or folder.";
constexpr const char* kDiffers =
    "The selected file or project bundle differs from this original. Add it separately and give it a version "
    "label.";

// kind() compares these lists with an extension already lowered to ASCII lower case, so every
// listed extension must itself be lower case.
struct Extensions {
  const char* kind;
  std::initializer_list<std::string_view> list;
};
const Extensions kKinds[] = {
    {"audio", {"mp3", "wav", "aif", "aiff", "m4a", "aac", "flac", "ogg"}},
    {"video", {"mp4", "m4v", "mov", "webm", "mkv"}},
    {"project", {"als", "alp", "logicx", "band", "flp", "ptx", "rpp", "cpr", "song"}},
};

// The final component of a path, trailing slashes ignored.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first, so "/a/b/" gives "b". The root "/" keeps its one slash and
  // yields the empty view, which metadata rejects.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name's last dot, unless it is the first character only (".mp3" has no
// extension) or the name has none.
std::optional<std::size_t> last_dot(std::string_view name) {
  if (name == "." || name == "..") return std::nullopt;
  // "a.b.mp3" gives the dot before "mp3". ".mp3" has its only dot at position 0 and counts as
  // having no extension.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// The extension in ASCII lower case; not valid Unicode counts as empty.
std::string extension(std::string_view path) {
  std::string_view name = final_component(path);
  auto dot = last_dot(name);
  if (!dot) return {};
  std::string_view ext = name.substr(*dot + 1);
  // An extension that is not valid UTF-8 becomes empty, so kind() answers "other".
  if (!valid_utf8(ext)) return {};
  return ascii_lower(ext);
}

std::string errno_text(int err) { return std::strerror(err); }

// Whole nanoseconds since 1970 in decimal. 64 bits run out in 2554, so the
// sum is made in 128: a later file keeps an identity of its own.
std::string nanoseconds_text(time_t seconds, long nanoseconds) {
  // The seconds are never negative here because metadata_identity rejects them first. For example,
  // 1 s and 5 ns give 1000000005.
  unsigned __int128 ns = static_cast<unsigned __int128>(static_cast<uint64_t>(seconds)) * 1000000000u +
                         static_cast<uint64_t>(nanoseconds);
  std::string digits;
  // Digits are collected least significant first and then reversed. The do-while makes zero come
  // out as "0" rather than the empty text.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns != 0);
  return {digits.rbegin(), digits.rend()};
}

}  // namespace

std::string kind(std::string_view path) {
  std::string ext = extension(path);
  if (ext.empty()) return "other";
  // The first group whose list holds the extension decides the kind. An extension in no group is
  // "other".
  for (const auto& k : kKinds)
    if (std::find(k.list.begin(), k.list.end(), ext) != k.list.end()) return k.kind;
  return "other";
}

bool previewable(std::string_view path) {
  std::string k = kind(path);
  // "mkv" is counted as video for kind() but is never previewable.
  return (k == "audio" || k == "video") && extension(path) != "mkv";
}

Status no_symlinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  // Relative paths and any ".." component are refused before the filesystem is touched.
  if (!p.is_absolute()) return fail(kTraversal);
  for (const auto& part : p)
    if (part == "..") return fail(kTraversal);
  // The path itself, then every ancestor up to the root: a linked folder
  // anywhere above an original would let its place change under us.
  for (;;) {
    struct stat st;
    // lstat looks at a link itself rather than its target, so a link anywhere on the path is
    // caught.
    if (::lstat(p.c_str(), &st) != 0) return fail(kUnavailable);
    if (S_ISLNK(st.st_mode)) return fail(kLink);
    fs::path parent = p.parent_path();
    // For an absolute path, the parent of "/" is "/", so the walk ends at the root.
    if (parent == p || parent.empty()) return {};
    p = std::move(parent);
  }
}

Text metadata_identity(const struct stat& st) {
  // Negative seconds are refused so that the unsigned cast in nanoseconds_text cannot wrap.
  if (st.st_mtim.tv_sec < 0) return fail("modification time is before 1970");
  // The identity is device, inode, size and modification time in nanoseconds, joined by colons. A
  // change to any of them changes the text, and file contents are never read.
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_size)) + ":" +
         nanoseconds_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Text fingerprint(const std::string& path) {
  if (auto ok = no_symlinks(path); !ok) return fail(ok.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(kUnavailable);
  auto root = metadata_identity(st);
  // For a plain file, or when the root identity fails, that result is the whole fingerprint.
  if (!root || !S_ISDIR(st.st_mode)) return root;

  // A bundle: every entry below the folder, by relative path, kind and
  // identity, so any added, removed or touched file changes the digest.
  using Item = std::tuple<std::string, bool, std::string>;
  std::vector<Item> items;
  struct Folder {
    std::string path, relative;
    int depth;
  };
  // An explicit stack walks the folders depth first. The order of the walk does not matter because
  // the items are sorted before hashing.
  std::vector<Folder> work{{path, "", 0}};
  while (!work.empty()) {
    Folder folder = std::move(work.back());
    work.pop_back();
    // Each folder is checked again when it is opened, since it may have been swapped for a link
    // after it was listed.
    if (auto ok = no_symlinks(folder.path); !ok) return fail(ok.error());
    DIR* dir = ::opendir(folder.path.c_str());
    if (!dir) return fail("Project bundle cannot be read.");
    // closedir runs on every return from this iteration, including the early failures.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
      // readdir answers null both at the end of a folder and on an error. errno is cleared
      // beforehand so that the two cases can be told apart.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) return fail("Project bundle cannot be read.");
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (items.size() >= kBundleEntries) return fail("Project bundle exceeds the 10,000-entry verification limit.");
      std::string full = folder.path + "/" + std::string(name);
      struct stat est;
      // The entry is lstat'ed so that a link is rejected on the next line instead of being
      // followed.
      if (::lstat(full.c_str(), &est) != 0) return fail("Project bundle changed while being checked.");
      if (!S_ISREG(est.st_mode) && !S_ISDIR(est.st_mode))
        return fail("Project bundles containing symbolic links or special files cannot be indexed.");
      std::string relative = folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
      if (!valid_utf8(relative)) return fail("Project filename is not valid Unicode.");
      auto identity = metadata_identity(est);
      if (!identity) return fail(identity.error());
      bool is_dir = S_ISDIR(est.st_mode);
      items.emplace_back(relative, is_dir, std::move(*identity));
      if (is_dir) {
        if (folder.depth >= kBundleDepth) return fail("Project bundle exceeds the folder-depth verification limit.");
        work.push_back({std::move(full), std::move(relative), folder.depth + 1});
      }
    }
  }
  // The relative paths are unique within a bundle, so sorting by path alone gives one order. That
  // keeps the digest independent of readdir order.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return std::get<0>(a) < std::get<0>(b); });
  json manifest = json::array();
  for (auto& [relative, is_dir, identity] : items) manifest.push_back(json::array({relative, is_dir, identity}));
  // The "bundle-v1:" prefix is the marker that bundle_entry accepts as proof of a bundle.
  return "bundle-v1:" + *root + ":" + sha256_hex(json_text(manifest));
}

Result metadata(const std::string& path) {
  std::string_view name = final_component(path);
  if (name.empty() || name == "/" || name == "." || name == ".." || !valid_utf8(name))
    return fail("Filename is not valid Unicode.");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  std::string k = kind(path);
  if (S_ISREG(st.st_mode)) {
    // The file is opened and closed at once only to prove it can be read. Nothing is read from it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail("The selected file cannot be read. Check access or select a readable original.");
    ::close(fd);
  } else if (!S_ISDIR(st.st_mode) || k != "project") {
    return fail("Select a media file or recognized project bundle.");
  }
  auto dot = last_dot(name);
  // "Take.2.wav" gives the title "Take.2", while ".hidden" keeps its whole name.
  std::string title(dot ? name.substr(0, *dot) : name);
  // A modification time before 1970 is reported as null.
  json modified = st.st_mtim.tv_sec >= 0 ? json(static_cast<int64_t>(st.st_mtim.tv_sec)) : json(nullptr);
  return json{{"title", title},
              {"filename", std::string(name)},
              {"kind", k},
              {"isBundle", S_ISDIR(st.st_mode)},
              {"previewable", previewable(path)},
              {"bytes", static_cast<int64_t>(st.st_size)},
              {"modified", modified},
              {"artist", ""},
              {"project", ""},
              {"collection", ""},
              {"version", ""},
              {"tags", ""}};
}

bool bundle_entry(const json& metadata, const std::string& path, const std::string& fingerprint) {
  // An explicit boolean isBundle decides first. Next comes the fingerprint prefix, then a project
  // folder on disk, and last a logicx or band extension even when the path no longer exists.
  if (const json* b = member(metadata, "isBundle"); b && b->is_boolean()) return b->get<bool>();
  if (fingerprint.starts_with("bundle-v1:")) return true;
  if (text_member(metadata, "kind") != "project") return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::string ext = extension(path);
  return ext == "logicx" || ext == "band";
}

Text bundle_reconnect_candidate(const std::string& picked, const json& metadata) {
  auto filename = text_member(metadata, "filename");
  if (!filename) return fail("Project bundle filename is unavailable.");
  if (filename->empty() || *filename == "." || *filename == ".." || filename->find('/') != std::string::npos)
    return fail("Project bundle filename is invalid.");
  // The user may pick the bundle itself or the folder that holds it.
  if (final_component(picked) == *filename) return picked;
  std::string base = picked;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? "/" + *filename : base + "/" + *filename;
}

Result reconnect_path(Db& db, const std::string& workspace_id, const std::string& id, const std::string& path) {
  auto entry = get(db, workspace_id, id);
  if (!entry) return fail(entry.error());
  auto print = fingerprint(path);
  if (!print) return fail(print.error());
  // A different fingerprint and a different filename both answer the same message. The fingerprint
  // check comes first and also refuses links.
  if (*print != entry->fingerprint) return fail(kDiffers);
  auto fresh = metadata(path);
  if (!fresh) return fresh;
  const json* stored = member(entry->metadata, "filename");
  if (!stored || !json_equal(fresh->at("filename"), *stored)) return fail(kDiffers);
  if (!valid_utf8(path)) return fail("Invalid path");
  // Only the place changes: metadata, fingerprint and updated_at stay, so
  // the entry keeps its position in lists.
  auto stmt = db.prepare("UPDATE music_items SET path=?3 WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, id, path).run(); !ok) return fail(ok.error());
  return json{{"reconnected", true}};
}

std::string availability(const std::string& path, const std::string& stored_fingerprint) {
  // Any fingerprint failure counts as missing, including a link, an unreadable bundle or an
  // exceeded limit.
  auto now = fingerprint(path);
  if (!now) return "missing";
  return *now == stored_fingerprint ? "available" : "changed";
}

}  // namespace vexa::music
