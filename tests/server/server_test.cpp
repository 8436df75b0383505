// What an MCP host sees of the real vexa-mcp: methods, protocol errors, the
// tool list, the result envelope, tool routing and the last-call receipt.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// Returns the file's bytes unchanged; a missing or empty file gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Methods, AnswersAndProtocolErrors) {
  TempDir tmp;
  Server server(tmp.path());
  // Builds an expected error line with its keys in sorted order (error, id, jsonrpc), as the
  // server writes them. The message is pasted in raw, so it must contain nothing that needs
  // escaping.
  auto error = [](const std::string& id, int code, const std::string& message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    const char* request;
    // Each answer is the exact line expected. An id comes back as it was sent (null, 1.5, or an
    // object with its keys sorted). A missing, non-string or differently cased method gets -32601.
    // The tool name is checked before the arguments are.
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vexa-local","version":"0.3.8"}}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping","params":[]})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":2},"method":"ping"})", R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2})", error("2", -32601, "method not found")},
      {R"({"id":3,"method":"PING"})", error("3", -32601, "method not found")},
      {R"({"id":4,"method":7})", error("4", -32601, "method not found")},
      {R"({"id":5,"method":"resources/list"})", error("5", -32601, "method not found")},
      {R"({"id":6,"method":"tools/call"})", error("6", -32602, "unknown Vexa tool")},
      {R"({"id":7,"method":"tools/call","params":{"arguments":{}}})", error("7", -32602, "unknown Vexa tool")},
      {R"({"id":8,"method":"tools/call","params":{"name":"vexa_nope","arguments":null}})",
       error("8", -32602, "unknown Vexa tool")},
      {R"({"id":9,"method":"tools/call","params":{"name":"VEXA_WORKSPACE_GET"}})",
       error("9", -32602, "unknown Vexa tool")},
      {R"({"id":10,"method":"tools/call","params":{"name":"vexa_workspace_get","arguments":null}})",
       error("10", -32602, "arguments must be an object")},
      {R"({"id":11,"method":"tools/call","params":{"name":"vexa_workspace_get","arguments":[]}})",
       error("11", -32602, "arguments must be an object")},
      {R"({"id":12,"method":"tools/call","params":{"name":"vexa_workspace_get"}})",
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}],"isError":false}})"},
  };
  // One server takes every case in order, so each answer also shows that the protocol error before
  // it left the server running.
  for (const auto& c : cases) {
    server.send_line(c.request);
    auto line = server.read_line();
    ASSERT_TRUE(line) << c.request;
    EXPECT_EQ(*line, c.answer) << c.request;
  }
}

TEST(ToolList, CoreToolsInTableOrderWithTheirSchemas) {
  TempDir tmp;
  Server server(tmp.path());
  // A cursor is passed, and the core tools are still expected from index 0.
  json tools = server.request({{"id", 1}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}})
                   .at("result")
                   .at("tools");
  // Each pair holds a core tool's name and its expected readOnlyHint, in the order the list must
  // begin with; tools listed after these are not checked here.
  const std::vector<std::pair<std::string, bool>> core = {
      {"vexa_connection_check", true}, {"vexa_agenda_list", true},      {"vexa_workspace_get", true},
      {"vexa_schema_describe", true},  {"vexa_workspace_create", false}, {"vexa_records_list", true},
      {"vexa_records_get", true},      {"vexa_records_relations", true}, {"vexa_records_save", false},
      {"vexa_relations_link", false},  {"vexa_gigs_summary", true},     {"vexa_history_list", true},
      {"vexa_backup_create", false},   {"vexa_context_search", true}};
  ASSERT_GE(tools.size(), core.size());
  for (size_t i = 0; i < core.size(); ++i) {
    const json& tool = tools[i];
    EXPECT_EQ(tool.at("name"), core[i].first) << i;
    EXPECT_EQ(tool.at("annotations"), (json{{"destructiveHint", false}, {"readOnlyHint", core[i].second}}))
        << core[i].first;
    // Exactly four top-level members are allowed per core tool, so any member added to the tool
    // entries fails here.
    EXPECT_EQ(tool.size(), 4u) << core[i].first;
    EXPECT_EQ(tool.at("inputSchema").at("type"), "object") << core[i].first;
    EXPECT_EQ(tool.at("inputSchema").at("additionalProperties"), false) << core[i].first;
  }
  // Returns a copy of the named tool from anywhere in the list; a missing name throws, which fails
  // the test and names the tool.
  auto find = [&](const std::string& name) {
    for (const json& t : tools)
      if (t.at("name") == name) return t;
    throw std::runtime_error("no tool " + name);
  };
  struct Exact {
    const char* tool;
    const char* member;
    const char* text;
  } exact[] = {
      {"vexa_workspace_get", "description", "\"Vexa workspace.get. Local private workspace only; results are bounded.\""},
      {"vexa_connection_check", "description",
       "\"Check this actual MCP connection: executable, server version, workspace identity and media tool names. Run "
       "in the external host session you intend to use; a fresh standalone process cannot prove another "
       "session\xe2\x80\x99s cached connection.\""},
      {"vexa_workspace_get", "inputSchema",
       R"({"additionalProperties":false,"properties":{"workspaceId":{"type":"string"}},"required":[],"type":"object"})"},
      {"vexa_workspace_create", "inputSchema",
       R"({"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})"},
      {"vexa_records_list", "inputSchema",
       R"({"additionalProperties":false,"properties":{"cursor":{"type":"string"},"entity":{"type":"string"},"limit":{"type":"integer"},"workspaceId":{"type":"string"}},"required":["workspaceId","entity"],"type":"object"})"},
      {"vexa_agenda_list", "inputSchema",
       R"({"additionalProperties":false,"properties":{"limit":{"default":5,"maximum":50,"minimum":1,"type":"integer"},"offset":{"default":0,"maximum":10000,"minimum":0,"type":"integer"},"recordKind":{"enum":["calendar_event","performance","crew_work","other","unclassified"],"type":"string"},"timeZone":{"type":"string"},"today":{"type":"string"},"workspaceId":{"type":"string"}},"required":["workspaceId","today","timeZone"],"type":"object"})"},
      {"vexa_relations_link", "inputSchema",
       R"({"additionalProperties":false,"properties":{"fromEntity":{"type":"string"},"fromId":{"type":"string"},"idempotencyKey":{"type":"string"},"role":{"type":"string"},"toEntity":{"type":"string"},"toId":{"type":"string"},"workspaceId":{"type":"string"}},"required":["workspaceId","fromEntity","fromId","toEntity","toId"],"type":"object"})"},
      {"vexa_context_search", "inputSchema",
       R"({"additionalProperties":false,"properties":{"limit":{"default":5,"maximum":5,"minimum":1,"type":"integer"},"query":{"description":"Nonblank local history search, at most 200 characters. Does not import sources or create tasks.","maxLength":200,"minLength":1,"type":"string"},"workspaceId":{"type":"string"}},"required":["workspaceId","query"],"type":"object"})"},
  };
  // Compares compact text, so key order, defaults, bounds and every byte of each description must
  // match exactly.
  for (const auto& e : exact) EXPECT_EQ(json_text(find(e.tool).at(e.member)), e.text) << e.tool << " " << e.member;

  // For the larger schemas, only their nested objects are spot-checked, not their full text.
  const json save = find("vexa_records_save").at("inputSchema");
  EXPECT_EQ(save.at("required"), json({"workspaceId", "entity", "title"}));
  EXPECT_EQ(save.at("properties").at("sourceRecord").at("required"),
            json({"entity", "id", "connectedAccountId", "expectedRecord"}));
  EXPECT_EQ(save.at("properties").at("sourceRecord").at("properties").at("entity").at("enum"),
            json({"interactions", "schedule"}));
  EXPECT_EQ(save.at("properties").at("expectedRecord").at("required"), json({"title", "fields", "source"}));
  // With additionalProperties absent, the schema does not reject extra keys inside expectedRecord.
  EXPECT_FALSE(save.at("properties").at("expectedRecord").contains("additionalProperties"));
  const json get = find("vexa_records_get").at("inputSchema").at("properties");
  EXPECT_EQ(get.at("detail").at("enum"), json({"summary", "full"}));
  EXPECT_EQ(get.at("saveReceipt").at("required"), json({"idempotencyKey", "expectedInput"}));
  // The relations cursor is capped at 8192 characters, unlike the unbounded cursor of
  // vexa_records_list.
  EXPECT_EQ(find("vexa_records_relations").at("inputSchema").at("properties").at("cursor").at("maxLength"), 8192);
}

TEST(ToolCalls, EnvelopeConnectionCheckAndContextSearchGate) {
  TempDir tmp;
  Server server(tmp.path());
  // A null value: content only, never structuredContent.
  json none = server.call("vexa_workspace_get", json::object()).at("result");
  EXPECT_EQ(json_text(none), R"({"content":[{"text":"null","type":"text"}],"isError":false})");

  // canonical resolves links, so the reported executable must be the fully resolved path of the
  // binary under test.
  std::string executable = fs::canonical(VEXA_MCP_PATH).string();
  json check = server.ok("vexa_connection_check", json::object());
  // mediaTools is copied from the answer itself, so this checks every other member exactly, and
  // only the type of mediaTools, below.
  EXPECT_EQ(check, (json{{"executable", executable},
                         {"mediaTools", check.at("mediaTools")},
                         {"nativeGeneration", "external_host_capability_required"},
                         {"scope", "this_mcp_connection"},
                         {"serverInfo", {{"name", "vexa-local"}, {"version", "0.3.8"}}},
                         {"workspace", nullptr}}));
  EXPECT_TRUE(check.at("mediaTools").is_array());

  // An object value: the same value as text and as structuredContent.
  json created = server.call("vexa_workspace_create", {{"name", "Band"}}).at("result");
  EXPECT_EQ(created.at("isError"), false);
  EXPECT_EQ(created.at("content"), json::array({{{"type", "text"}, {"text", json_text(created.at("structuredContent"))}}}));
  std::string id = created.at("structuredContent").at("id");
  json workspace = server.ok("vexa_workspace_get", json::object());
  // With no id, or with the matching id, the check returns the same workspace that
  // vexa_workspace_get does; any other id gives null rather than an error.
  EXPECT_EQ(server.ok("vexa_connection_check", json::object()).at("workspace"), workspace);
  EXPECT_EQ(server.ok("vexa_connection_check", {{"workspaceId", id}}).at("workspace"), workspace);
  EXPECT_EQ(server.ok("vexa_connection_check", {{"workspaceId", "other"}}).at("workspace"), nullptr);

  // A failure: the message as text, isError, and nothing else.
  json failed = server.call("vexa_schema_describe", {{"entity", "Gigs"}}).at("result");
  EXPECT_EQ(json_text(failed), R"({"content":[{"text":"unknown entity: Gigs","type":"text"}],"isError":true})");

  // Each case must fail with the same message, so a missing id, another id, a padded id and a
  // number are all refused alike: the id is matched exactly and is neither trimmed nor converted.
  struct Gate {
    const char* name;
    json args;
    const char* message;
  } gates[] = {
      {"no workspaceId", {{"query", "x"}}, "Unknown local workspace"},
      {"another workspace", {{"workspaceId", "other"}, {"query", "x"}}, "Unknown local workspace"},
      {"id with a blank", {{"workspaceId", id + " "}, {"query", "x"}}, "Unknown local workspace"},
      {"id not text", {{"workspaceId", 1}, {"query", "x"}}, "Unknown local workspace"},
  };
  for (const auto& g : gates) EXPECT_EQ(server.error("vexa_context_search", g.args), g.message) << g.name;
  // The local workspace reaches the offline companion beside the server.
  EXPECT_EQ(server.ok("vexa_context_search", {{"workspaceId", id}, {"query", "x"}}),
            (json{{"results", json::array()}, {"sources", json::array()}}));
}

// The answer line carries the value's text twice: it must be exactly the
// compact text of the whole answer, whatever the value's strings hold.
TEST(ToolCalls, AnswerLineIsTheCompactTextOfTheAnswer) {
  TempDir tmp;
  Server server(tmp.path());
  // The name mixes a quote, a backslash, a slash, control characters, DEL and multi-byte
  // characters, all of which must survive the round trip unchanged.
  const std::string name = "Q\"uote \\ back/slash\n\t\x01\x1f\x7f é 🎸";
  server.ok("vexa_workspace_create", {{"name", name}});
  // Ids of three types (a number, a string with quotes, and null) must each come back unchanged.
  for (const json& id : {json(7), json("id \"7\" é"), json(nullptr)}) {
    server.send_line(json_text({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                {"params", {{"name", "vexa_workspace_get"}, {"arguments", json::object()}}}}));
    auto line = server.read_line();
    ASSERT_TRUE(line);
    auto answer = parse_json(*line);
    ASSERT_TRUE(answer) << *line;
    // Serialising the parsed answer again must give the same line byte for byte, so the server's
    // escaping and key order match json_text's.
    EXPECT_EQ(*line, json_text(*answer));
    EXPECT_EQ(answer->at("id"), id);
    const json& result = answer->at("result");
    EXPECT_EQ(result.at("structuredContent").at("name"), name);
    EXPECT_EQ(result.at("content").at(0).at("text"), json_text(result.at("structuredContent")));
  }
}

TEST(ToolCalls, ContextSearchGateWithoutAnyWorkspace) {
  TempDir tmp;
  Server server(tmp.path());
  // With no workspace created yet, an empty id fails like any unknown one.
  EXPECT_EQ(server.error("vexa_context_search", {{"workspaceId", ""}, {"query", "x"}}), "Unknown local workspace");
  // A failing workspace.get is reported the same way, and fails the check.
  TempDir other;
  // The link points at a real empty directory, so the link itself is what makes workspace.get
  // fail.
  fs::create_directory_symlink(other.path(), tmp / "link");
  Server linked(tmp / "link");
  EXPECT_EQ(linked.error("vexa_context_search", {{"workspaceId", "x"}, {"query", "x"}}), "Unknown local workspace");
  EXPECT_EQ(linked.error("vexa_connection_check", json::object()), "Vexa data directory cannot be a symlink");
}

TEST(LastCallReceipt, WrittenAfterSuccessOnlyAndAdvisory) {
  TempDir tmp;
  std::string file = tmp / "agent-last-call.json";
  Server server(tmp.path());
  // initialize, tools/list and a failing tool call come first, and none of them may create the
  // receipt.
  server.request({{"id", 1}, {"method", "initialize"}});
  server.request({{"id", 2}, {"method", "tools/list"}});
  server.error("vexa_schema_describe", json::object());
  EXPECT_FALSE(fs::exists(file)) << "written without a successful call";

  // Whole seconds taken on each side of the call bound lastToolAt, which must therefore be seconds
  // since the epoch.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  server.ok("vexa_workspace_get", json::object());
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string text = file_text(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  json receipt = json::parse(text);
  EXPECT_EQ(text, json_text(receipt) + "\n");  // compact, keys in order
  EXPECT_EQ(receipt.at("tool"), "vexa_workspace_get");
  EXPECT_EQ(receipt.at("serverVersion"), "0.3.8");
  EXPECT_EQ(receipt.at("executable"), fs::canonical(VEXA_MCP_PATH).string());
  EXPECT_TRUE(receipt.at("lastToolAt").is_number_unsigned());
  EXPECT_GE(receipt.at("lastToolAt").get<int64_t>(), before);
  EXPECT_LE(receipt.at("lastToolAt").get<int64_t>(), after);
  // Four members: tool, serverVersion, executable and lastToolAt.
  EXPECT_EQ(receipt.size(), 4u);
  // No temporary .agent-last-call-* entry may be left behind after a write.
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-last-call-")) << entry.path();

  // A failed call leaves the file as it was.
  server.error("vexa_context_search", {{"workspaceId", "x"}, {"query", "q"}});
  EXPECT_EQ(file_text(file), text);

  // A receipt that cannot be written: one line on standard error, and the
  // call still answers normally.
  fs::remove(file);
  // A directory in the receipt's place makes the write fail with EISDIR.
  fs::create_directory(file);
  json answer = server.call("vexa_schema_describe", {{"entity", "tags"}});
  EXPECT_EQ(answer.at("result").at("isError"), false);
  EXPECT_EQ(answer.at("result").at("structuredContent").at("entity"), "tags");
  EXPECT_EQ(server.wait(), 0);
  // Standard error is compared after the server has exited, so it must hold that one line and
  // nothing from the earlier calls.
  EXPECT_EQ(server.stderr_text(), std::string("Vexa tool receipt unavailable: ") + std::strerror(EISDIR) + "\n");
}

// A receipt already saying exactly what a call would write is left as it is;
// one that says anything else is replaced.
TEST(LastCallReceipt, RewrittenOnlyWhenItWouldChange) {
  TempDir tmp;
  std::string file = tmp / "agent-last-call.json";
  Server server(tmp.path());
  server.ok("vexa_workspace_get", json::object());
  std::string first = file_text(file);
  // Gives 0 when stat fails. The inode is compared only when the text is unchanged, which means
  // both calls fell in the same second.
  auto inode = [&] {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ino_t before = inode();
  server.ok("vexa_workspace_get", json::object());
  // If the second changed between the calls, the text differs and the inode is not checked.
  if (file_text(file) == first) EXPECT_EQ(inode(), before);  // same second: not written again

  // A receipt naming another tool must be replaced, even within the same second.
  std::ofstream(file) << "{\"tool\":\"stale\"}\n";
  server.ok("vexa_workspace_get", json::object());
  EXPECT_EQ(json::parse(file_text(file)).at("tool"), "vexa_workspace_get");
  server.ok("vexa_schema_describe", {{"entity", "tags"}});
  EXPECT_EQ(json::parse(file_text(file)).at("tool"), "vexa_schema_describe");
  // Seven calls alternate for i = 0 to 6, and the last one, i = 6, is even, so the receipt must
  // end up naming vexa_workspace_get.
  for (int i = 0; i < 7; ++i) server.ok(i % 2 ? "vexa_schema_describe" : "vexa_workspace_get",
                                        i % 2 ? json{{"entity", "tags"}} : json::object());
  EXPECT_EQ(json::parse(file_text(file)).at("tool"), "vexa_workspace_get");
  // symlink_status looks at the path itself, so this fails if the receipt is left as a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-last-call-")) << entry.path();

  // A link in the receipt's place is replaced, never written through.
  std::string victim = tmp / "victim.txt";
  std::ofstream(victim) << "keep me\n";
  fs::remove(file);
  // The receipt's path becomes a link to victim; the next write must replace the link, and victim
  // must keep its text.
  fs::create_symlink(victim, file);
  server.ok("vexa_schema_describe", {{"entity", "tags"}});
  EXPECT_EQ(file_text(victim), "keep me\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(json::parse(file_text(file)).at("tool"), "vexa_schema_describe");
}

// Whatever is planted at the predictable temporary name is taken away, not
// written through: the call answers at once, the receipt is written, and
// neither the database nor a file outside is touched.
TEST(LastCallReceipt, SomethingPlantedAtTheTemporaryNameIsReplaced) {
  enum class Plant { Fifo, HardLinkToDatabase, HardLinkOutside, Link, DanglingLink };
  const std::vector<std::pair<const char*, Plant>> cases = {
      {"fifo", Plant::Fifo},
      {"hard link to the database", Plant::HardLinkToDatabase},
      {"hard link to a file outside", Plant::HardLinkOutside},
      {"link to a file outside", Plant::Link},
      {"dangling link", Plant::DanglingLink},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    std::string data = tmp / "data";
    std::string victim = tmp / "victim.txt";
    std::ofstream(victim) << "keep me\n";
    std::string record, ws;
    {
      // The first server is scoped so that it exits before the database's bytes are taken as the
      // baseline.
      Server first(data);
      ws = first.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
      record = first.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "Kept"}})
                   .at("id");
    }
    std::string database = data + "/vexa.sqlite";
    std::string database_before = file_text(database);

    Server server(data);
    // The temporary name depends only on the data directory and the server's pid, so the plant can
    // be in place before the server's first tool call.
    std::string temporary = data + "/.agent-last-call-" + std::to_string(server.pid()) + ".tmp";
    switch (plant) {
      // Opening a fifo for writing blocks until a reader appears, so a call that answers shows the
      // fifo was not written through.
      case Plant::Fifo: ASSERT_EQ(::mkfifo(temporary.c_str(), 0644), 0); break;
      // A hard link shares the database's inode, so writing through it would overwrite the
      // database itself.
      case Plant::HardLinkToDatabase: fs::create_hard_link(database, temporary); break;
      case Plant::HardLinkOutside: fs::create_hard_link(victim, temporary); break;
      case Plant::Link: fs::create_symlink(victim, temporary); break;
      case Plant::DanglingLink: fs::create_symlink(tmp / "missing", temporary); break;
    }

    json answer = server.call("vexa_workspace_get", json::object());
    EXPECT_EQ(answer.at("result").at("isError"), false);
    EXPECT_EQ(server.request({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}).at("result"), json::object());
    EXPECT_EQ(json::parse(file_text(data + "/agent-last-call.json")).at("tool"), "vexa_workspace_get");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data + "/agent-last-call.json")));
    // symlink_status is used so that a dangling link would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(file_text(victim), "keep me\n");
    // Following the dangling link would have created tmp/missing.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    // A receipt written through the hard link would change the database's size.
    EXPECT_EQ(file_text(database).size(), database_before.size());
    // Closing input ends the session before the exit status is read.
    server.close_input();
    EXPECT_EQ(server.wait(), 0);
    // Standard error stays empty, so no plant made the receipt write fail.
    EXPECT_EQ(server.stderr_text(), "");

    // The next start finds the database sound and the record there.
    EXPECT_EQ(testing::integrity(database), "ok");
    Server next(data);
    EXPECT_EQ(next.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", record}}).at("title"), "Kept");
  }
}

}  // namespace
}  // namespace vexa
