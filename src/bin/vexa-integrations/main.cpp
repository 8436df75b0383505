// vexa-integrations: reads one request line from standard input, writes
// exactly one reply line and exits 0; failures travel in the reply.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "companion.hpp"

namespace {

bool write_all(const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  using namespace vexa;
  // Never buffer more than one request and its newline plus one byte.
  constexpr std::size_t kBound = companion::kRequestLimit + 2;
  std::string request;
  char buf[16384];
  bool too_large = false;
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.size() >= kBound) {
      too_large = true;
      break;
    }
  }
  if (!request.empty() && request.back() == '\n') request.pop_back();
  json reply = too_large ? json{{"ok", false}, {"error", "Integration request exceeds limit"}}
                         : companion::answer(companion::OfflineProvider(), request);
  return write_all(json_text(reply) + "\n") ? 0 : 1;
}
