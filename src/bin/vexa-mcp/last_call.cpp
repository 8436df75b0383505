#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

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
    std::FILE* f = std::fopen(tmp.c_str(), "we");  // close-on-exec
    if (!f) return fail(std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return fail(std::strerror(err));
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace vexa::server
