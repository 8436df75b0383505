#include "media/picker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vexa::picker {

namespace {

constexpr const char* kProgram = "zenity";
constexpr const char* kUnavailable = "Native file picker is unavailable on this system";
// A path list longer than this is not something a person picked.
constexpr std::size_t kMaxOutput = 1 << 20;

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The same PATH search that posix_spawnp makes, so that "available" and
// "show" agree on whether the chooser exists.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string separator_of(const Request& request) { return request.separator.empty() ? "\n" : request.separator; }

}  // namespace

bool available() { return (set("DISPLAY") || set("WAYLAND_DISPLAY")) && on_path(kProgram); }

std::vector<std::string> command(const Request& request) {
  std::vector<std::string> argv = {kProgram, "--file-selection", "--title=" + request.title};
  switch (request.selection) {
    case Selection::OneFile:
      break;
    case Selection::SeveralFiles:
      // The caller's separator: a path may hold zenity's default "|".
      argv.push_back("--multiple");
      argv.push_back("--separator=" + separator_of(request));
      break;
    case Selection::OneFolder:
      argv.push_back("--directory");
      break;
  }
  for (const auto& filter : request.filters) {
    // zenity's patterns are case-sensitive globs; files named IMG.JPG count too.
    std::vector<std::string> patterns;
    for (const auto& ext : filter.extensions)
      for (const auto& form : {ext, upper(ext)})
        if (std::find(patterns.begin(), patterns.end(), "*." + form) == patterns.end())
          patterns.push_back("*." + form);
    std::string joined;
    for (const auto& pattern : patterns) joined += (joined.empty() ? "" : " ") + pattern;
    argv.push_back("--file-filter=" + filter.name + " | " + joined);
  }
  return argv;
}

Choice show(const Request& request) {
  if (!available()) return fail(kUnavailable);
  std::vector<std::string> args = command(request);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));

  // The server's own stdin and stdout carry JSON-RPC: the chooser gets
  // /dev/null for input and errors, a private pipe for its answer, and no
  // other descriptor of ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The server ignores SIGPIPE, and an ignored signal survives exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (request.original_paths) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("LC_ALL=") && !entry.starts_with("GTK_USE_PORTAL=")) env_text.emplace_back(entry);
    }
    env_text.emplace_back("LC_ALL=C.UTF-8");
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, kProgram, &actions, &attr, argv.data(),
                               request.original_paths ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return fail(errno_text(spawned));
  }

  const bool several = request.selection == Selection::SeveralFiles;
  const std::string separator = separator_of(request);
  const std::size_t max_text =
      several && request.max_paths > 0 ? (request.max_paths + 1) * (PATH_MAX + separator.size()) : kMaxOutput;
  std::string text;
  bool too_long = false;
  int read_error = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    // Past the bound the rest is drained unread, so the chooser never blocks.
    std::size_t room = max_text - text.size();
    if (static_cast<std::size_t>(n) > room) too_long = true;
    text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  if (read_error) return fail(errno_text(read_error));
  if (!WIFEXITED(status)) return fail("Native file picker ended by signal " + std::to_string(WTERMSIG(status)));
  // zenity answers 1 for Cancel and for a closed window.
  if (WEXITSTATUS(status) == 1) return std::vector<std::string>{};
  if (WEXITSTATUS(status) != 0)
    return fail("Native file picker failed with status " + std::to_string(WEXITSTATUS(status)));
  if (!several) {
    if (too_long) return fail("Native file picker answered too much text");
    if (text.ends_with('\n')) text.pop_back();
    if (text.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{text};
  }

  // zenity ends the list with one newline; a cut-off answer has no end, and
  // its last piece is no whole path.
  if (!too_long && text.ends_with('\n')) text.pop_back();
  std::vector<std::string> paths;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string::npos && too_long) break;
    std::string path = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!path.empty()) paths.push_back(std::move(path));
    // The count comes first: one path more than the caller takes says it all.
    if (request.max_paths > 0 && paths.size() > request.max_paths) return paths;
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  if (too_long) return fail("Native file picker answered too much text");
  return paths;
}

}  // namespace vexa::picker
