#pragma once
// Opening by a path that must hold no symbolic link anywhere: what stands at
// a name can change between a check and the open that it guards, so the
// open itself refuses a link, and whatever was opened is checked through its
// descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace vexa {

// open(2) of `path` (relative to `dir`, or absolute) that fails with ELOOP
// when a symbolic link stands anywhere on it. Always close-on-exec. Answers
// the descriptor, or -1 with errno set. Where the kernel lacks openat2 (or a
// sandbox refuses it), the path is walked with open_walking.
int open_no_links(int dir, const char* path, int flags, mode_t mode = 0);
inline int open_no_links(const char* path, int flags, mode_t mode = 0) {
  return open_no_links(AT_FDCWD, path, flags, mode);
}
// The same open on any kernel: each folder of the path is opened in turn,
// relative to the one before, without following a link at its name, and
// the last name likewise.
int open_walking(int dir, const char* path, int flags, mode_t mode = 0);

// Sets the permission bits of what a descriptor names, one opened with
// O_PATH (no read access needed) included, never through a name.
// 0, or -1 with errno set.
int set_mode(int fd, mode_t mode);

// The absolute path at which what the descriptor names is reachable now,
// read back from the kernel (or, without /proc, resolved from `name`, the
// name it was opened by), checked to hold no symbolic link and to lead to
// that very file. nullopt with errno set when there is none: it was removed
// or moved meanwhile, or lies out of this process's reach.
// `opened`, when given, is what fstat(2) already answered for the descriptor.
std::optional<std::string> path_of(int fd, const char* name, const struct stat* opened = nullptr);

}  // namespace vexa
