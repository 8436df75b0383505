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
