#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "server.hpp"

namespace vexa::server {

namespace fs = std::filesystem;

namespace {

// Whether the file at path is a plain file (never through a link) holding
// exactly text.
bool holds(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string stored(text.size() + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, stored.data() + have, stored.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == stored.size()) break;  // longer than text: not the same
  }
  ::close(fd);
  return have == text.size() && std::string_view(stored.data(), have) == text;
}

}  // namespace

Status record_tool_use(const std::string& dir, const std::string& tool) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (seconds < 0) return fail("system clock is before 1970");
  auto exe = executable_path();
  json receipt{{"executable", exe ? json(*exe) : json(nullptr)},
               {"lastToolAt", static_cast<uint64_t>(seconds)},
               {"serverVersion", kServerVersion},
               {"tool", tool}};
  std::string text = json_text(receipt) + "\n";
  fs::path tmp = fs::path(dir) / (".agent-last-call-" + std::to_string(::getpid()) + ".tmp");
  fs::path target = fs::path(dir) / "agent-last-call.json";
  // Calls within one second to one tool write the same receipt: a file that
  // already says exactly this is left alone, which spares a rename per call.
  if (holds(target, text)) return {};
  {
    // Never through a link planted at the temporary name: that would write
    // the receipt into whatever file the link names, and the rename would
    // then put the link itself in place of the receipt.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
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
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace vexa::server
