#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "server.hpp"
#include "store/domain.hpp"

namespace vexa::server {

namespace {

enum class Stored { Same, Other, NoFile };

// What the file `name` of the folder holds: exactly text, something else, or
// no plain file at all (missing, a link, which is never followed, or anything
// else).
Stored stored(int folder, const char* name, std::string_view text) {
  int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Stored::NoFile;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Stored::NoFile;
  }
  std::string held(text.size() + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, held.data() + have, held.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == held.size()) break;  // longer than text: not the same
  }
  ::close(fd);
  return have == text.size() && std::string_view(held.data(), have) == text ? Stored::Same : Stored::Other;
}

// Puts the written temporary file in place of an existing plain receipt.
// Renaming over a file makes ext4 write the new file out there and then (its
// guard for programs that never sync), a few tenths of a millisecond on
// every call to another tool. Swapping the two names is the same single
// step for a reader, without that flush; the old receipt, now under the
// temporary name, is then removed. False where no swap can be made.
bool swapped_in(int folder, const char* tmp, const char* target) {
  if (::renameat2(folder, tmp, folder, target, RENAME_EXCHANGE) != 0) return false;
  ::unlinkat(folder, tmp, 0);
  return true;
}

// Takes away whatever stands at the name, as remove(3) does: a file, a link
// (never what it names) or an empty folder.
int remove_at(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  return ::unlinkat(folder, name, AT_REMOVEDIR);
}

}  // namespace

Status record_tool_use(const std::string& dir, const std::string& tool) {
  // Every name below is reached in the data directory as it was opened, so
  // a link swapped in at its name meanwhile takes nothing outside.
  struct stat st;
  auto folder = domain::open_data_dir(dir, true, st);
  if (!folder) return fail(folder.error());
  const int at = folder->fd;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (seconds < 0) return fail("system clock is before 1970");
  auto exe = executable_path();
  json receipt{{"executable", exe ? json(*exe) : json(nullptr)},
               {"lastToolAt", static_cast<uint64_t>(seconds)},
               {"serverVersion", kServerVersion},
               {"tool", tool}};
  std::string text = json_text(receipt) + "\n";
  const std::string tmp = ".agent-last-call-" + std::to_string(::getpid()) + ".tmp";
  const char* target = "agent-last-call.json";
  // Calls within one second to one tool write the same receipt: a file that
  // already says exactly this is left alone, which spares a rename per call.
  Stored now_stored = stored(at, target, text);
  if (now_stored == Stored::Same) return {};
  {
    // The temporary name is predictable, so whatever stands there is taken
    // away and the file made anew: opening a FIFO there would wait for ever,
    // and truncating a hard link there would empty the file it shares, the
    // database included.
    if (remove_at(at, tmp.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    int fd = ::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    std::string_view rest = text;
    int err = 0;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(std::strerror(err));
  }
  if (now_stored == Stored::Other && swapped_in(at, tmp.c_str(), target)) return {};
  if (::renameat(at, tmp.c_str(), at, target) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace vexa::server
