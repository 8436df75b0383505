// The line transport of the real vexa-mcp: framing limits, parse failures,
// what gets an answer, the data directory, and how the process ends.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "e2e.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// Expected answer for a line over the size limit. The comparison is an exact string match, so the
// member order and spacing of the server's output must match byte for byte. The id is null even
// though the oversized ping carried id 1.
const std::string kTooLarge = R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})";
// Expected answer for any line that is not exactly one JSON value. Its id is also null, so even a
// line that looks like a notification gets this reply.
const std::string kInvalid = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";

// The id is pasted in as raw JSON text, so callers pass "1", "null", "\"a\"" or "[1,2]", and the
// reply must echo that value unchanged.
std::string pong(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }
// Carries no jsonrpc member, yet every case below still expects it to be answered.
std::string ping(const std::string& id) { return R"({"id":)" + id + R"(,"method":"ping"})"; }

// A ping of exactly `size` bytes (newline not included), padded in a member.
std::string ping_of_size(std::size_t size, const std::string& id) {
  // head ends inside the pad string and tail closes that string and the object. For id "1", head
  // is 31 bytes and tail is 2, so ping_of_size(999'999, "1") pads 999,966 x characters. size must
  // be at least head plus tail, which is 33 here.
  std::string head = R"({"id":)" + id + R"(,"method":"ping","pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Sends all input, closes it, and collects every answer line and the status.
struct Outcome {
  std::vector<std::string> lines;
  int status;
};
// Each call starts its own server in a fresh temporary directory, so no case sees the state left
// by another.
Outcome run(const std::string& input) {
  TempDir tmp;
  Server server(tmp.path());
  server.send_raw(input);
  // Closing input gives the server end of file, which lets it finish; the loop below ends when
  // read_line reports no further line.
  server.close_input();
  Outcome out;
  while (auto line = server.read_line()) out.lines.push_back(*line);
  // Waited on only after all output has been drained.
  out.status = server.wait();
  return out;
}

// The message object is itself one level, so nested(127) makes 128 levels and nested(128) makes
// 129, the first depth that is refused.
std::string nested(int levels) {  // `levels` arrays inside the message object
  return R"({"id":1,"method":"ping","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(Transport, FramingAndParsing) {
  // The limit counts the newline: 999,999 bytes plus newline fit, but 1,000,000 plus newline do
  // not. A last line without a newline may be 1,000,000 bytes, while 1,000,001 is refused. After a
  // refused line, reading resumes past its newline.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;
  } cases[] = {
      {"999,999 bytes and newline are one frame", ping_of_size(999'999, "1") + "\n" + ping("2") + "\n",
       {pong("1"), pong("2")}},
      {"1,000,000 bytes and newline are too large; the next line is served",
       ping_of_size(1'000'000, "1") + "\n" + ping("2") + "\n", {kTooLarge, pong("2")}},
      {"a very long line is discarded up to its newline",
       ping_of_size(3'000'000, "1") + "\n" + ping("2") + "\n", {kTooLarge, pong("2")}},
      {"last line of 1,000,000 bytes without newline", ping_of_size(1'000'000, "1"), {pong("1")}},
      {"over-long last line without newline", ping_of_size(1'000'001, "1"), {kTooLarge}},
      {"no input at all", "", {}},
      {"CRLF line", ping("1") + "\r\n", {pong("1")}},
      {"white space around the value", " \t" + ping("1") + " \r\n", {pong("1")}},
      {"empty line", "\n" + ping("2") + "\n", {kInvalid, pong("2")}},
      {"blank line", "  \r\n", {kInvalid}},
      {"two values on a line", ping("1") + " " + ping("2") + "\n", {kInvalid}},
      {"truncated", R"({"id":1,"method":"ping")" "\n", {kInvalid}},
      {"byte-order mark", "\xEF\xBB\xBF" + ping("1") + "\n", {kInvalid}},
      {"bytes that are not UTF-8", R"({"id":1,"method":"ping","x":")" "\xff\"}\n", {kInvalid}},
      {"NUL byte after the value", ping("1") + std::string(1, '\0') + "\n", {kInvalid}},
      {"128 levels of nesting", nested(127) + "\n", {pong("1")}},
      {"129 levels of nesting", nested(128) + "\n", {kInvalid}},
      {"invalid notification still answered", R"({"method":"ping")" "\n", {kInvalid}},
      {"messages without id get no answer",
       "[1]\n\"text\"\n5\nnull\n{\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
           ping("3") + "\n",
       {pong("3")}},
      {"id null is answered", ping("null") + "\n", {pong("null")}},
      {"answers keep request order", ping("\"a\"") + "\n" + ping("0") + "\n" + ping("[1,2]") + "\n",
       {pong("\"a\""), pong("0"), pong("[1,2]")}},
  };
  for (const auto& c : cases) {
    Outcome out = run(c.input);
    // Status 0 in every case: malformed or oversized lines are answered and reading goes on; they
    // never end the process.
    EXPECT_EQ(out.status, 0) << c.name;
    // The whole list is compared, so an extra reply to an id-less message, or a missing reply
    // after a refused line, fails the case.
    EXPECT_EQ(out.lines, c.answers) << c.name;
  }
}

// A tools/call without an id is a notification and must not be executed at all, not merely left
// unanswered.
TEST(Transport, ToolCallWithoutIdIsNotRun) {
  TempDir tmp;
  // The directory is not made here and the ping creates nothing, so its existence afterwards could
  // only come from the workspace tool having run.
  std::string dir = tmp / "data";
  Server server(dir);
  server.send_line(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vexa_workspace_create","arguments":{"name":"X"}}})");
  server.send_line(ping("1"));
  // The first reply is the ping's, which shows the notification line produced no answer ahead of
  // it.
  EXPECT_EQ(server.read_line(), pong("1"));
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(fs::exists(dir)) << "the tool ran";
}

TEST(Transport, DataDirectoryFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    // A string value sets the variable; nullopt removes it from the server's environment.
    std::map<std::string, std::optional<std::string>> env;
    const char* stderr_text;
  } cases[] = {
      {"empty VEXA_DATA_DIR", {{"VEXA_DATA_DIR", ""}, {"HOME", "/tmp"}}, "Error: \"VEXA_DATA_DIR is empty\"\n"},
      {"no VEXA_DATA_DIR and no HOME",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
       "Error: \"HOME is unavailable\"\n"},
      {"no HOME and a relative XDG_DATA_HOME",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", "data"}},
       "Error: \"HOME is unavailable\"\n"},
  };
  for (const auto& c : cases) {
    // The env map decides the data directory in these cases; the first argument plays no part in
    // the outcome.
    Server server("unused", c.env);
    // The process ends before serving anything, so no line is ever answered.
    EXPECT_EQ(server.read_line(), std::nullopt) << c.name;
    EXPECT_EQ(server.wait(), 1) << c.name;
    // Exact text, including the quotes around the message and the closing newline. The third case
    // shows that a relative XDG_DATA_HOME is skipped, so the missing HOME is what gets reported.
    EXPECT_EQ(server.stderr_text(), c.stderr_text) << c.name;
  }
}

// The cases trace this precedence: VEXA_DATA_DIR first, then a non-empty absolute XDG_DATA_HOME
// plus app.vexa.workspace, then HOME plus .local/share/app.vexa.workspace.
TEST(Transport, DataDirectoryComesFromTheEnvironment) {
  TempDir tmp;
  // Creating a workspace is what makes the database file appear, so the file's location shows
  // which directory was chosen.
  const json create = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "vexa_workspace_create"}, {"arguments", {{"name", "W"}}}}}};
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected_database;
  } cases[] = {
      {"relative VEXA_DATA_DIR, against the working directory", {{"VEXA_DATA_DIR", "rel/data"}},
       tmp / "rel/data/vexa.sqlite"},
      {"HOME when VEXA_DATA_DIR is unset",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", tmp / "home"}, {"XDG_DATA_HOME", std::nullopt}},
       tmp / "home/.local/share/app.vexa.workspace/vexa.sqlite"},
      {"an absolute XDG_DATA_HOME before HOME",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", tmp / "home"}, {"XDG_DATA_HOME", tmp / "xdg"}},
       tmp / "xdg/app.vexa.workspace/vexa.sqlite"},
      {"an absolute XDG_DATA_HOME without HOME",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", tmp / "xdg2"}},
       tmp / "xdg2/app.vexa.workspace/vexa.sqlite"},
      {"a relative XDG_DATA_HOME is ignored",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", tmp / "home2"}, {"XDG_DATA_HOME", "rel"}},
       tmp / "home2/.local/share/app.vexa.workspace/vexa.sqlite"},
      {"an empty XDG_DATA_HOME is ignored",
       {{"VEXA_DATA_DIR", std::nullopt}, {"HOME", tmp / "home3"}, {"XDG_DATA_HOME", ""}},
       tmp / "home3/.local/share/app.vexa.workspace/vexa.sqlite"},
      {"VEXA_DATA_DIR before XDG_DATA_HOME", {{"VEXA_DATA_DIR", "first"}, {"XDG_DATA_HOME", tmp / "xdg3"}},
       tmp / "first/vexa.sqlite"},
  };
  for (const auto& c : cases) {
    // The third argument is the working directory; with tmp there, a relative "rel/data" lands at
    // tmp/rel/data.
    Server server("unused", c.env, tmp.path());
    json answer = server.request(create);
    // Tool failures are reported in result.isError, so this check, not the mere presence of
    // result, shows the tool succeeded.
    EXPECT_EQ(answer.at("result").at("isError"), false) << c.name << ": " << answer;
    EXPECT_EQ(server.wait(), 0) << c.name;
    EXPECT_TRUE(fs::is_regular_file(c.expected_database)) << c.name;
  }
}

// Links above the data directory, relative names and ".." are the user's
// own set-up, not a link at the data directory's name: every file of the
// data directory is still reached, in the real folder they lead to.
TEST(Transport, LinksAboveTheDataDirectoryAndRelativeNamesStillWork) {
  TempDir tmp;
  // "x" exists only so that "x/.." can be walked; "dots" is never made here and must be created by
  // the server.
  for (const char* folder : {"real-parent", "home-real", "xdg-real", "x", "rel"}) fs::create_directory(tmp / folder);
  fs::create_directory_symlink(tmp / "real-parent", tmp / "above");
  fs::create_directory_symlink(tmp / "home-real", tmp / "home-link");
  fs::create_directory_symlink(tmp / "xdg-real", tmp / "xdg-link");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string real;  // the folder the data ends up in
  } cases[] = {
      {"a link in a folder above", {{"VEXA_DATA_DIR", tmp / "above/data"}}, tmp / "real-parent/data"},
      {"a relative VEXA_DATA_DIR", {{"VEXA_DATA_DIR", "rel/data"}}, tmp / "rel/data"},
      {"\"..\" in VEXA_DATA_DIR", {{"VEXA_DATA_DIR", tmp / "x/../dots/data"}}, tmp / "dots/data"},
      {"a relative VEXA_DATA_DIR through a link and \"..\"", {{"VEXA_DATA_DIR", "above/../rel/../above/rel-data"}},
       tmp / "real-parent/rel-data"},
      {"a linked HOME",
       {{"VEXA_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", tmp / "home-link"}},
       tmp / "home-real/.local/share/app.vexa.workspace"},
      {"a linked XDG_DATA_HOME", {{"VEXA_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", tmp / "xdg-link"}},
       tmp / "xdg-real/app.vexa.workspace"},
  };
  // Every case runs once for each launch program from testing::launches().
  for (const auto& launch : testing::launches()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + launch.name);
      // Removes files left by the previous launch of the same case, so each launch has to create
      // them again.
      fs::remove_all(c.real);
      Server srv("unused", c.env, tmp.path(), launch.program);
      // The calls below touch each file the data directory holds: the database, a backup, an image
      // slot, music state and agent-last-call.json.
      std::string ws = srv.ok("vexa_workspace_create", {{"name", "W"}}).at("id");
      std::string task = srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "T"}}).at("id");
      EXPECT_EQ(srv.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", task}}).at("title"), "T");
      std::string backup = srv.ok("vexa_backup_create", {{"workspaceId", ws}}).at("backupId");
      std::string slot = srv.ok("vexa_media_import_prepare", {{"workspaceId", ws}, {"requestId", task}, {"format", "png"}})
                             .at("path");
      EXPECT_EQ(srv.ok("vexa_music_list", {{"workspaceId", ws}}).at("items"), json::array());
      EXPECT_EQ(srv.ok("vexa_music_import_status", {{"workspaceId", ws}, {"requestId", task}}).at("state"), "not_started");
      srv.close_input();
      EXPECT_EQ(srv.wait(), 0);

      // canonical resolves links and "..", so the checks compare against the real folder. For
      // "above/../rel/../above/rel-data" run from tmp, this is tmp/real-parent/rel-data.
      std::string real = fs::canonical(c.real).string();
      for (const auto& file : {"/vexa.sqlite", "/agent-last-call.json"}) EXPECT_TRUE(fs::is_regular_file(real + file));
      EXPECT_TRUE(fs::is_regular_file(real + "/backups/" + backup + ".sqlite"));
      // The server reports the slot under the link-free path, in the form
      // real/image-inbox/<workspace>/<task>/asset.png.
      EXPECT_EQ(slot, real + "/image-inbox/" + ws + "/" + task + "/asset.png");
      EXPECT_TRUE(fs::is_regular_file(slot));
    }
  }
}

// A link at the data directory's own name is refused however the name is
// written: "link/" and "link/." name the same folder as "link", though the
// system would follow the link to reach them. Nothing is made in the
// link's target, or at a dangling link's target.
TEST(Transport, ALinkAtTheDataDirectoryIsRefusedHoweverItIsWritten) {
  TempDir tmp;
  fs::create_directory(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  // "missing" never exists, so this link dangles.
  fs::create_directory_symlink(tmp / "missing", tmp / "dangling");
  for (const auto& launch : testing::launches()) {
    for (const std::string link : {"link", "dangling"}) {
      // Every spelling names the link itself, not a folder inside its target.
      for (const std::string suffix : {"", "/", "/.", "/./", "//", "/.//."}) {
        SCOPED_TRACE(link + suffix + ", " + launch.name);
        // Empty env and working directory, so the data directory comes only from the first
        // argument.
        Server srv(tmp / (link + suffix), {}, {}, launch.program);
        EXPECT_EQ(srv.error("vexa_workspace_create", {{"name", "W"}}), "Vexa data directory cannot be a symlink");
        EXPECT_EQ(srv.error("vexa_connection_check", json::object()), "Vexa data directory cannot be a symlink");
        // A call that looks up a workspace gets a generic unavailable message rather than the
        // symlink one.
        EXPECT_EQ(srv.error("vexa_music_import_status", {{"workspaceId", "w"}, {"requestId", uuid_v4()}}),
                  "Local workspace is unavailable.");
        srv.close_input();
        // The refusal is per call; the process still ends with status 0.
        EXPECT_EQ(srv.wait(), 0);
        // Nothing was written through the link, and nothing was created at the dangling link's
        // target.
        EXPECT_TRUE(fs::is_empty(tmp / "target"));
        EXPECT_FALSE(fs::exists(tmp / "missing"));
      }
    }
  }
}

TEST(Transport, ClosedOutputEndsWithStatusOneNotSigpipe) {
  TempDir tmp;
  Server server(tmp.path());
  // The reading end of the server's output is closed before any request, so writing the pong fails
  // with EPIPE.
  server.close_output();
  server.send_line(ping("1"));
  // A status of 1 from wait shows a normal exit with an error, not death by SIGPIPE.
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.stderr_text(), std::string("Error: ") + std::strerror(EPIPE) + "\n");
}

TEST(Transport, UnreadableInputEndsWithStatusOne) {
  TempDir tmp;
  // A directory as standard input: every read fails.
  std::string command = "VEXA_DATA_DIR='" + tmp.path() + "' '" VEXA_MCP_PATH "' < / 2>'" + (tmp / "err") + "'";
  int status = std::system(command.c_str());
  // This is false if the process died from a signal, in which case the status checks below would
  // mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream err(tmp / "err");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // Reading from a directory fails with EISDIR, which the server prints in the same "Error: "
  // form.
  EXPECT_EQ(text, std::string("Error: ") + std::strerror(EISDIR) + "\n");
}

}  // namespace
}  // namespace vexa
