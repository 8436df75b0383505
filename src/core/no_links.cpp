#include "core/no_links.hpp"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace vexa {

namespace {

// Whether the kernel has openat2: an old one lacks it, and some sandboxes
// refuse the call as a whole.
bool have_openat2() {
  static const bool have = [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return have;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int failed(int err) {
  errno = err;
  return -1;
}

}  // namespace

int open_walking(int dir, const char* path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  std::string_view rest(path);
  if (rest.empty()) return failed(ENOENT);
  // Every folder on the way is opened by itself, relative to the one before
  // and without following a link at its name, so no link anywhere on the
  // path is followed, whatever the kernel offers.
  Fd root;
  int at = dir;
  if (rest.front() == '/') {
    root = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return -1;
    at = root.fd;
  }
  const bool folder_only = rest.back() == '/';
  auto next_name = [&rest] {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    auto end = rest.find('/');
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return name;
  };
  std::string name = next_name();
  if (name.empty()) name = ".";  // the path is "/" itself
  Fd folder;
  for (std::string after = next_name(); !after.empty(); name = std::move(after), after = next_name()) {
    if (name == ".") continue;
    Fd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return -1;
    struct stat st;
    if (::fstat(next.fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return failed(ELOOP);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    folder = std::move(next);
    at = folder.fd;
  }
  int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    int err = errno;
    // A link opened as a folder fails as "not a directory": say what it is.
    struct stat st;
    if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    return failed(err);
  }
  if (!(flags & O_PATH) && !folder_only) return fd;
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISLNK(st.st_mode)) err = ELOOP;
  else if (folder_only && !S_ISDIR(st.st_mode)) err = ENOTDIR;
  if (err == 0) return fd;
  ::close(fd);
  return failed(err);
}

int open_no_links(int dir, const char* path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (have_openat2()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a mode that nothing would be created with.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
  }
  return open_walking(dir, path, flags, mode);
}

int set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  // An O_PATH descriptor: its entry under /proc leads to exactly the file
  // that was opened, whatever stands at its name by now.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::chmod(proc, mode);
}

std::optional<std::string> path_of(int fd, const char* name, const struct stat* opened) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  ssize_t n = ::readlink(proc, path.data(), path.size());
  if (n > 0 && static_cast<std::size_t>(n) < path.size()) {
    path.resize(static_cast<std::size_t>(n));
  } else if (char* resolved = ::realpath(name, nullptr)) {
    path = resolved;
    std::free(resolved);
  } else {
    return std::nullopt;
  }
  // The kernel's text for a removed or unreachable file is no path to it;
  // what is at the path now must be the very file, reached without a link.
  struct stat own, there;
  if (!opened && ::fstat(fd, &own) != 0) return std::nullopt;
  int at = path.starts_with('/') ? open_no_links(path.c_str(), O_PATH) : (errno = ENOENT, -1);
  if (at < 0) return std::nullopt;
  bool same = ::fstat(at, &there) == 0 && same_file(opened ? *opened : own, there);
  ::close(at);
  if (!same) {
    errno = ENOENT;
    return std::nullopt;
  }
  return path;
}

}  // namespace vexa
