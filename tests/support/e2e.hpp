#pragma once
// End-to-end harness: starts the real vexa-mcp on a temporary data
// directory and speaks JSON-RPC lines to it.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vexa::testing {

// A fresh private temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Server {
 public:
  // Starts build/bin/vexa-mcp with VEXA_DATA_DIR=data_dir (or the extra
  // environment given; a value of nullopt unsets the variable), in the
  // working directory `cwd` when one is given. `program` replaces the built
  // vexa-mcp, e.g. a copy placed beside a scripted companion.
  explicit Server(const std::string& data_dir,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::string& cwd = {}, const std::string& program = {});
  ~Server();
  Server(const Server&) = delete;

  void send_line(const std::string& line);  // newline added
  void send_raw(const std::string& bytes);
  // The next answer line without its newline; nullopt at end of output.
  std::optional<std::string> read_line(int timeout_ms = 20000);
  json request(const json& message);  // sends and parses one answer
  // tools/call with an id; answers the whole response object.
  json call(const std::string& tool, const json& arguments);
  // tools/call that must succeed; answers the operation's value.
  json ok(const std::string& tool, const json& arguments);
  // tools/call that must fail; answers the message.
  std::string error(const std::string& tool, const json& arguments);
  void close_input();
  // Closes our end of the server's standard output (a host that went away).
  void close_output();
  // Waits for exit; answers the exit status (or -signal).
  int wait();
  std::string stderr_text();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  int next_id_ = 1;
  std::string err_path_;
};

// The ways the server is run for the tests whose guards must hold on any
// kernel: as built, and with openat2 refused as on a kernel without it.
// `program` is what Server takes.
struct Launch {
  const char* name;
  std::string program;
};
std::vector<Launch> launches();

// Runs an operation straight through domain::dispatch.
Result dispatch(const std::string& data_dir, const std::string& operation, const json& input);

}  // namespace vexa::testing
