/*
 * Turns one parsed JSON-RPC message into the MCP server's reply line, and locates the data and
 * resource directories. reply_with ignores messages without an id, answers initialize, ping,
 * tools/list and tools/call, and answers any other method with -32601. A tools/call is handled in
 * steps: the tool name is mapped to an operation, the arguments are checked, and the call runs
 * through the CallRunner inside guarded_call. After that, the last-call receipt is written only if
 * the call succeeded, and call_answer builds the line. run_call routes calls by tool family, and
 * some families need the folder holding the executable.
 */
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <new>

#include "media/artwork_mcp.hpp"
#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"
#include "sources/integrations.hpp"
#include "memory/memory.hpp"
#include "music/music_mcp.hpp"
#include "server.hpp"
#include "social/social_mcp.hpp"
#include "sources/source_jobs.hpp"

namespace vexa::server {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "app.vexa.workspace";

// VEXA_DATA_DIR wins when set, and when set but empty it is an error rather than a fallback.
// Otherwise an XDG_DATA_HOME of "/x" gives "/x/app.vexa.workspace". A relative one such as "data"
// is ignored, giving "$HOME/.local/share/app.vexa.workspace".
std::expected<std::string, std::string> data_dir() {
  if (const char* dir = std::getenv("VEXA_DATA_DIR")) {
    if (*dir == '\0') return fail("VEXA_DATA_DIR is empty");
    return std::string(dir);
  }
  // The per-user application data folder of this platform: the XDG data
  // home, whose variable counts only as an absolute path.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/') return (fs::path(data_home) / kAppFolder).string();
  const char* home = std::getenv("HOME");
  if (!home) return fail("HOME is unavailable");
  return (fs::path(home) / ".local/share" / kAppFolder).string();
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  // Reads the /proc/self/exe link, a Linux procfs path; any error or an empty result yields no
  // path.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

// The parent folder of the executable. Callers fail their tool call with "MCP resource directory
// unavailable" when it is absent.
std::optional<std::string> resource_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  auto parent = fs::path(*exe).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

namespace {

json error_answer(const json& id, int code, const char* message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_answer(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The answer line to a call. A value's text goes out twice, as the content
// text and as the structured content, so it is written once and spliced in:
// the same bytes json_text gives for the whole answer, keys in order.
std::string call_answer(const json& id, const Result& outcome) {
  // A failed call is still a JSON-RPC result, not an error: the message becomes the text content
  // with isError true and no structuredContent.
  if (!outcome) {
    return json_text(result_answer(
        id, json{{"content", json::array({{{"type", "text"}, {"text", outcome.error()}}})}, {"isError", true}}));
  }
  std::string text = json_text(*outcome);
  // Keys are written in alphabetical order at each level: id, jsonrpc, result; content, isError,
  // structuredContent; text, type.
  std::string line = "{\"id\":" + json_text(id) + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  // Only a capacity hint for the escaped copy plus the raw copy, so a low guess costs a
  // reallocation, not correctness.
  line.reserve(line.size() + 2 * text.size() + 64);
  append_json_string(line, text);
  line += ",\"type\":\"text\"}],\"isError\":false";
  // Only object values get structuredContent; an array or string result appears only as escaped
  // text.
  if (outcome->is_object()) {
    line += ",\"structuredContent\":";
    line += text;
  }
  line += "}}";
  return line;
}

// The lookups run in precedence order: memory, then source_jobs, then the three families that use
// the tool name itself as the operation, then the core table. No match means tools_call answers
// -32602.
std::optional<std::string> operation_for(const std::string& name) {
  if (auto op = memory::tool_operation(name)) return op;
  if (auto op = source_jobs::tool_operation(name)) return op;
  if (music_mcp::handles(name) || social_mcp::handles(name) || artwork_mcp::handles(name)) return name;
  for (const auto& tool : core_tools())
    if (name == tool.name) return std::string(tool.operation);
  return std::nullopt;
}

// A workspace.get failure is returned as is. On success, the media tool names come from the
// artwork catalog.
Result connection_check(const std::string& dir, json arguments) {
  auto ws = domain::dispatch(dir, "workspace.get", std::move(arguments));
  if (!ws) return ws;
  json media = json::array();
  for (const auto& tool : artwork_mcp::catalog()) media.push_back(tool.at("name"));
  auto exe = executable_path();
  return json{{"executable", exe ? json(*exe) : json(nullptr)},
              {"mediaTools", std::move(media)},
              {"nativeGeneration", "external_host_capability_required"},
              {"scope", "this_mcp_connection"},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"workspace", std::move(*ws)}};
}

// The workspace is checked before the resource folder. For example, asked "w1" against a local id
// "w2", or a missing workspaceId, fails as "Unknown local workspace". The local workspace is read
// with empty arguments.
Result context_search(const std::string& dir, json arguments) {
  auto resources = resource_dir();
  auto asked = text_member(arguments, "workspaceId");
  auto local = domain::dispatch(dir, "workspace.get", json::object());
  auto local_id = local ? text_member(*local, "id") : std::nullopt;
  if (!asked || !local_id || *asked != *local_id) return fail("Unknown local workspace");
  if (!resources) return fail("MCP resource directory unavailable");
  return integrations::dispatch(*resources, dir, "context.search", std::move(arguments));
}

// The order matters. connection.check is matched first, then the families by tool name, then
// source_jobs by operation, then context.search. Anything left goes to the domain store.
Result run_call(const std::string& dir, const std::string& name, const std::string& operation, json arguments) {
  if (operation == "connection.check") return connection_check(dir, std::move(arguments));
  if (artwork_mcp::handles(name)) return artwork_mcp::dispatch(dir, name, std::move(arguments));
  if (music_mcp::handles(name)) return music_mcp::dispatch(dir, name, std::move(arguments));
  if (social_mcp::handles(name)) {
    auto resources = resource_dir();
    if (!resources) return fail("MCP resource directory unavailable");
    return social_mcp::dispatch(*resources, dir, name, std::move(arguments));
  }
  if (source_jobs::handles(operation)) {
    auto resources = resource_dir();
    if (!resources) return fail("MCP resource directory unavailable");
    return source_jobs::dispatch(*resources, dir, operation, std::move(arguments));
  }
  if (operation == "context.search") return context_search(dir, std::move(arguments));
  return domain::dispatch(dir, operation, std::move(arguments));
}

// An operation that throws instead of answering (a fault of ours: a stored
// value of an unexpected type, a library error nobody turned into a
// message) fails its own call; the server must go on with the next line.
// Memory exhaustion is left to end the process: there is no safe answer.
Result guarded_call(const CallRunner& run, const std::string& dir, const std::string& name,
                    const std::string& operation, json arguments) {
  try {
    return run(dir, name, operation, std::move(arguments));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return fail(kInternalFailure);
  }
}

// Missing params become null, and a missing name becomes "". A receipt failure after a successful
// call is only logged to stderr, and the call's answer is still returned.
std::string tools_call(const std::string& dir, const json& id, const json& message, const CallRunner& run) {
  json params = message.contains("params") ? message.at("params") : json(nullptr);
  std::string name = text_member(params, "name").value_or("");
  auto operation = operation_for(name);
  if (!operation) return json_text(error_answer(id, -32602, "unknown Vexa tool"));
  json arguments = json::object();
  if (const json* given = member(params, "arguments")) {
    // Arguments that are present must be an object; when absent they default to {}.
    if (!given->is_object()) return json_text(error_answer(id, -32602, "arguments must be an object"));
    arguments = *given;
  }
  Result outcome = guarded_call(run, dir, name, *operation, std::move(arguments));
  if (outcome) {
    if (auto written = record_tool_use(dir, name); !written)
      std::cerr << "Vexa tool receipt unavailable: " << written.error() << std::endl;
  }
  return call_answer(id, outcome);
}

// The method is compared as text, and a missing method becomes "", which falls to -32601.
std::string answer(const std::string& dir, const json& id, const json& message, const CallRunner& run) {
  std::string method = text_member(message, "method").value_or("");
  if (method == "initialize") {
    return json_text(result_answer(id, {{"protocolVersion", kProtocolVersion},
                                        {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                        {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}}));
  }
  if (method == "ping") return json_text(result_answer(id, json::object()));
  if (method == "tools/list") return json_text(result_answer(id, tool_catalog()));
  if (method == "tools/call") return tools_call(dir, id, message, run);
  return json_text(error_answer(id, -32601, "method not found"));
}

}  // namespace

// A non-object, or a message without an id (a notification), gets no answer, so main writes
// nothing for it.
std::optional<std::string> reply_with(const std::string& dir, const json& message, const CallRunner& run) {
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const json& id = message.at("id");
  try {
    return answer(dir, id, message, run);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Answers with the request's own id, so the client can match the failure to its request.
    return json_text(error_answer(id, -32603, kInternalError));
  }
}

std::optional<std::string> reply(const std::string& dir, const json& message) {
  return reply_with(dir, message, run_call);
}

}  // namespace vexa::server
