#include "sources/integrations.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace vexa::integrations {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 13> kOperations = {
    "auth.login",         "auth.logout",       "context.search",        "context.sync",       "context.import",
    "connections.status", "connections.begin", "connections.reconcile", "connections.import", "instagram.preview",
    "instagram.account",  "instagram.publish", "instagram.receipt"};

constexpr std::array<std::string_view, 6> kSecretSuffixes = {"_API_KEY", "_ACCESS_TOKEN", "_AUTH_TOKEN",
                                                             "_SECRET",  "_PASSWORD",     "_CREDENTIALS"};
constexpr std::array<std::string_view, 8> kSecretPrefixes = {"OPENAI_",   "ANTHROPIC_",  "GOOGLE_", "GEMINI_",
                                                             "COMPOSIO_", "CLOUDFLARE_", "LINEAR_", "INFISICAL_"};

constexpr std::pair<std::string_view, std::string_view> kConfigurationFaults[] = {
    {"query_bounds", "Use a nonblank search of at most 200 characters."},
    {"limit_bounds", "Request between 1 and 5 history results."},
    {"scoped_config_missing",
     "The dedicated history store contains data but lacks its safety configuration. Ask the operator to inspect "
     "it; do not reset or overwrite it."},
    {"scoped_config_mismatch",
     "The dedicated history configuration does not match Vexa's manual-only policy. Ask the operator to inspect "
     "it; do not replace it or change permissions."},
    {"invalid_scoped_root",
     "The dedicated history store is not configured correctly. Ask the operator to check "
     "this installation."},
};

constexpr const char* kUnavailable = "Integration companion unavailable. Reinstall the complete Vexa app.";
constexpr const char* kTimedOut = "Integration timed out. Reconcile connection status before retrying.";
constexpr const char* kFailed = "Integration operation failed; check connection status before retrying a change.";
constexpr const char* kNotClosed = "Integration output did not close; companion descendants were stopped.";
constexpr std::size_t kErrorTextLimit = 500;

// A channel with one slot: the worker thread puts one report, the calling
// thread waits for it until a deadline. Shared, so a worker that outlives
// the call still has somewhere to report.
template <class T>
class Slot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ready_.notify_all();
  }
  std::optional<T> wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};


std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_secret_name(std::string_view name) {
  // Only ASCII is compared, so bytes that are not valid UTF-8 can never
  // match a pattern whether or not they are replaced first.
  std::string upper = ascii_upper(name);
  for (auto suffix : kSecretSuffixes)
    if (upper.ends_with(suffix)) return true;
  for (auto prefix : kSecretPrefixes)
    if (upper.starts_with(prefix)) return true;
  return false;
}

// The server's environment without secrets, and exactly one VEXA_DATA_DIR.
std::vector<std::string> companion_environment(const std::string& data_dir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name == "VEXA_DATA_DIR" || is_secret_name(name)) continue;
    env.emplace_back(entry);
  }
  env.push_back("VEXA_DATA_DIR=" + data_dir);
  return env;
}

// Removes the id from the registry when the call returns, on every path.
class RegisteredGroup {
 public:
  explicit RegisteredGroup(int32_t id) : id_(id) {}
  ~RegisteredGroup() {
    auto& groups = active_groups();
    std::lock_guard lock(groups.mutex);
    groups.ids.erase(id_);
  }
  RegisteredGroup(const RegisteredGroup&) = delete;
  RegisteredGroup& operator=(const RegisteredGroup&) = delete;

 private:
  int32_t id_;
};

// Reaps whatever a call leaves behind: an exited companion's zombie, or a
// companion still running on a path that did not stop it.
struct ChildGuard {
  Child& child;
  ~ChildGuard() {
    if (child.reaped) return;
    if (!child.exited) child.poll();
    if (child.exited)
      child.reap();
    else
      terminate_group(child);
  }
};

struct Started {
  Child child;
  Fd input, output;
};

std::expected<Started, std::string> start(const std::string& program, const std::string& data_dir) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(kUnavailable);
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(kUnavailable);
  Fd out_read(out[0]), out_write(out[1]);

  std::vector<std::string> env = companion_environment(data_dir);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (a lock file, a library's
  // socket) must not reach the companion either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The server ignores SIGPIPE and an ignored signal survives exec.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Started started;
  int rc;
  {
    // Holding the registry lock across the start means no running companion
    // is ever missing from the registry.
    auto& groups = active_groups();
    std::lock_guard lock(groups.mutex);
    rc = posix_spawn(&started.child.pid, path.c_str(), &actions, &attr, argv, envp.data());
    if (rc == 0) groups.ids.insert(started.child.pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(kUnavailable);
  started.input = std::move(in_write);
  started.output = std::move(out_read);
  return started;
}

// Writes the request line and closes the pipe so the companion sees end of
// input; reports 0 or the write error.
void write_request(int fd, std::string text, std::shared_ptr<Slot<int>> report) {
  // A companion that closed its input must give this thread an error, not
  // end the whole server with SIGPIPE.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  int error = 0;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error == EPIPE) {
    // Discard the SIGPIPE now pending on this thread.
    timespec zero{0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  report->put(error);
}

using ReadReport = std::expected<std::string, int>;

// Reads the reply to its end, never keeping more than limit + 1 bytes.
void read_reply(int fd, std::size_t limit, std::shared_ptr<Slot<ReadReport>> report) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    std::size_t want = std::min(sizeof buf, limit + 1 - bytes.size());
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      report->put(std::unexpected(error));
      return;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  report->put(std::move(bytes));
}

Result stop(Child& child, const char* message) {
  terminate_group(child);
  return fail(message);
}

Result interpret(const std::string& operation, const json& reply) {
  const json* ok = member(reply, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const json* value = member(reply, "value");
    return value ? *value : json(nullptr);
  }
  const json* error = member(reply, "error");
  if (operation == "context.search")
    if (auto message = context_configuration_message(error ? *error : json(nullptr))) return fail(*message);
  std::string message = "Integration unavailable";
  if (error && error->is_string())
    message = error->get<std::string>();
  else if (auto reason = error ? text_member(*error, "reason") : std::nullopt)
    message = *reason;
  return fail(scalar_prefix(message, kErrorTextLimit));
}

}  // namespace

std::size_t reply_limit(const std::string& operation) {
  return operation == "instagram.preview" ? kPreviewReplyLimit : kReplyLimit;
}

bool Child::poll() {
  if (exited || reaped) return true;
  siginfo_t info{};
  // WNOWAIT keeps the zombie, and with it the group id, until reap().
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid == 0) return true;
  exited = true;
  status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return true;
}

void Child::reap() {
  if (reaped) return;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  exited = true;
}

void terminate_group(Child& child) {
  if (child.pid <= 0 || child.reaped) return;
  // The companion is not reaped yet, so its group id still names only its
  // own group, even after it exited.
  ::kill(-child.pid, SIGTERM);
  auto until = Clock::now() + 500ms;
  while (Clock::now() < until) {
    child.poll();
    if (child.exited) break;
    std::this_thread::sleep_for(20ms);
  }
  // Also when the companion is gone: descendants may outlive it.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  child.reap();
}

Groups& active_groups() {
  static Groups* groups = new Groups();  // never destroyed: detached workers may outlive main
  return *groups;
}

std::optional<std::string> context_configuration_message(const json& error) {
  if (text_member(error, "reason") != "invalid_configuration") return std::nullopt;
  auto detail = text_member(error, "detail");
  if (!detail) return std::nullopt;
  for (const auto& [code, sentence] : kConfigurationFaults)
    if (*detail == code) return "invalid_configuration: " + std::string(sentence);
  return std::nullopt;
}

Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                json input) {
  auto timeout = operation == "auth.login" ? std::chrono::milliseconds(330s) : std::chrono::milliseconds(45s);
  return dispatch_with_timeout(resource_dir, data_dir, operation, std::move(input), timeout);
}

Result dispatch_with_timeout(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                             json input, std::chrono::milliseconds timeout) {
  bool allowed = false;
  for (auto op : kOperations) allowed = allowed || operation == op;
  if (!allowed) return fail("Unsupported integration operation");

  std::string request;
  try {
    request = json_text(json{{"input", std::move(input)}, {"operation", operation}});
  } catch (const std::exception&) {
    return fail("Invalid integration request");
  }
  if (request.size() > kRequestLimit) return fail("Integration request exceeds limit");
  request.push_back('\n');

  std::string program = resource_dir + "/vexa-integrations";
  auto started = start(program, data_dir);
  if (!started) return fail(started.error());
  Child& child = started->child;
  RegisteredGroup registered(child.pid);
  ChildGuard guard{child};
  const auto deadline = Clock::now() + timeout;
  const std::size_t limit = reply_limit(operation);

  if (started->input.fd < 0) return stop(child, "Companion input unavailable");
  if (started->output.fd < 0) return stop(child, "Companion output unavailable");
  // The reader starts before the request is written: a companion that
  // answers before reading all of a large request must not deadlock us.
  auto replied = std::make_shared<Slot<ReadReport>>();
  auto delivered = std::make_shared<Slot<int>>();
  std::thread(read_reply, std::exchange(started->output.fd, -1), limit, replied).detach();
  std::thread(write_request, std::exchange(started->input.fd, -1), std::move(request), delivered).detach();

  auto written = delivered->wait_until(deadline);
  if (!written) return stop(child, kTimedOut);
  if (*written != 0) return stop(child, "Integration request could not be delivered");

  for (;;) {
    if (!child.poll()) return stop(child, kTimedOut);
    if (child.exited) break;
    if (Clock::now() >= deadline) return stop(child, kTimedOut);
    std::this_thread::sleep_for(25ms);
  }
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) return stop(child, kFailed);

  auto output = replied->wait_until(Clock::now() + 2s);
  if (!output) return stop(child, kNotClosed);
  child.reap();
  if (!*output) return fail("Integration output unreadable");
  if ((*output)->size() > limit) return fail("Integration response exceeds limit");
  auto reply = parse_json(**output);
  if (!reply) return fail("Integration returned invalid JSON");
  return interpret(operation, *reply);
}

}  // namespace vexa::integrations
