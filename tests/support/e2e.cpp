/*
 * Drives the built server as a child process over pipes, exchanging newline-delimited JSON-RPC
 * messages. The constructor spawns the program with stdin and stdout on pipes and stderr in a
 * temporary file. request writes one line and takes the next complete line as the answer. call
 * wraps tools/call with ids counting up from 1, and ok and error unwrap the first content text.
 * Closing input gives the child end of file; the destructor then reaps it, killing it if it is
 * still running. TempDir provides each test a directory that is removed recursively.
 */
#include "e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"

// Read to copy the test's own environment into the child.
extern char** environ;

namespace vexa::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vexa-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so path checks that refuse links see no /tmp symlink.
  path_ = fs::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  // Uses the error_code overload so the destructor never throws.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The second launch runs a separate binary whose path is fixed at build time.
std::vector<Launch> launches() { return {{"as built", ""}, {"without openat2", VEXA_WITHOUT_OPENAT2_PATH}}; }

Server::Server(const std::string& data_dir, const std::map<std::string, std::optional<std::string>>& extra,
               const std::string& cwd, const std::string& program) {
  // A server that exits early must make our writes fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps the test's ends out of the child. dup2 clears the flag on the copies placed at
  // 0, 1 and 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  char tmpl[] = "/tmp/vexa-stderr-XXXXXX";
  int err = ::mkostemp(tmpl, O_CLOEXEC);
  err_path_ = tmpl;
  // Built in a std::map, so each name appears once. VEXA_DATA_DIR is set over the inherited value,
  // and then `extra` may override or erase anything.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VEXA_DATA_DIR"] = data_dir;
  for (const auto& [k, v] : extra) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  // The pointers refer into `strings`, which must outlive posix_spawn.
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // posix_spawn_file_actions_addchdir_np is a glibc extension.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string path = program.empty() ? std::string(VEXA_MCP_PATH) : program;
  char* argv[] = {path.data(), nullptr};
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  in_ = in[1];
  out_ = out[0];
}

Server::~Server() {
  // Closing input first lets a well-behaved server exit on end of file; SIGKILL is used only if it
  // is still running.
  close_input();
  if (pid_ > 0) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  ::unlink(err_path_.c_str());
}

void Server::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  // Loops because write may accept only part of the bytes. With SIGPIPE ignored, a dead server
  // makes write fail, and this throws.
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to server failed");
    done += static_cast<std::size_t>(n);
  }
}

void Server::send_line(const std::string& line) { send_raw(line + "\n"); }

// `pending_` keeps bytes after the last newline between calls. A complete buffered line is
// returned before polling again. A poll timeout throws, while end of output with no complete line
// gives nullopt.
std::optional<std::string> Server::read_line(int timeout_ms) {
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) throw std::runtime_error("timed out waiting for the server");
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

json Server::request(const json& message) {
  send_line(json_text(message));
  auto line = read_line();
  if (!line) throw std::runtime_error("server closed its output");
  return json::parse(*line);
}

json Server::call(const std::string& tool, const json& arguments) {
  // Ids start at 1 and rise by one per call; the answer is simply the next line read.
  return request({{"jsonrpc", "2.0"},
                  {"id", next_id_++},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}});
}

json Server::ok(const std::string& tool, const json& arguments) {
  json answer = call(tool, arguments);
  const json& result = answer.at("result");
  // EXPECT rather than ASSERT, so the content text is still parsed and returned after a failure.
  EXPECT_FALSE(result.at("isError").get<bool>()) << tool << ": " << result.at("content")[0].at("text");
  return json::parse(result.at("content")[0].at("text").get<std::string>());
}

std::string Server::error(const std::string& tool, const json& arguments) {
  json answer = call(tool, arguments);
  const json& result = answer.at("result");
  EXPECT_TRUE(result.at("isError").get<bool>()) << tool << " unexpectedly succeeded";
  return result.at("content")[0].at("text").get<std::string>();
}

void Server::close_output() {
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

void Server::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

int Server::wait() {
  // Closes input first so the server sees end of file. It returns the exit code, or the negated
  // signal number when the child was killed.
  close_input();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

std::string Server::stderr_text() {
  std::ifstream f(err_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs in-process with no child server.
Result dispatch(const std::string& data_dir, const std::string& operation, const json& input) {
  return domain::dispatch(data_dir, operation, input);
}

}  // namespace vexa::testing
