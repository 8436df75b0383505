/*
 * Lists the memory tools and routes memory operations to their handlers. `catalog` turns each
 * `kTools` row into a tool entry, with a description and an input schema built by `input_schema`.
 * `tool_operation` maps a tool name back to its operation. `dispatch` checks the input and the
 * workspace, then hands off to `run`. `run` picks a handler by exact operation name, including
 * operations that have no tool here.
 */
#include "memory/memory.hpp"

#include <string_view>

#include "memory/reads.hpp"
#include "memory/review.hpp"
#include "memory/store.hpp"
#include "store/domain.hpp"

namespace vexa::memory {

namespace {

// Only these three operations have tools: reading the list of entries or
// requests, receipts and the review itself stay with the user's app.
struct Tool {
  const char* name;
  const char* operation;
  // Becomes the tool's readOnlyHint; destructiveHint is false for every tool.
  bool read_only;
};
constexpr Tool kTools[] = {
    {"vexa_memory_search", "memory.search", true},
    {"vexa_memory_get", "memory.get", true},
    {"vexa_memory_request", "memory.request", false},
};

// Starts with a space so it reads as a continuation of kPolicy in every tool description.
constexpr const char* kStagingText =
    " Requests stage an exact proposal for human review in Platform / Memory; pending is not saved. Never "
    "manufacture confirmation. Use a stable unique requestId; read vexa_memory_get after approval. Corrections and "
    "forget require the current id and expectedRevision.";

json type(const char* t) { return json{{"type", t}}; }

// A string schema that accepts only the listed values, so text_enum({"workspace"}) admits
// "workspace" alone.
json text_enum(std::initializer_list<const char*> values) {
  return json{{"type", "string"}, {"enum", json(values)}};
}

json entry_schema() {
  json source{{"type", "object"},
              {"properties",
               {{"kind", text_enum({"user", "record", "conversation", "observation"})},
                {"reference", {{"type", "string"}, {"maxLength", 500}}}}},
              {"required", {"kind", "reference"}}};
  return json{{"type", "object"},
              {"properties",
               {{"kind", text_enum({"preference", "decision", "relationship", "lesson"})},
                {"text", {{"type", "string"}, {"maxLength", 2000}}},
                {"state", text_enum({"confirmed", "inferred"})},
                {"scope", text_enum({"workspace"})},
                {"source", std::move(source)}}},
              {"required", {"kind", "text", "state", "scope", "source"}}};
}

// Any operation other than search or get gets the request schema. For a request only requestId and
// action are required, so id, expectedRevision and entry go unchecked for presence here. Every
// schema requires workspaceId, and additionalProperties false rejects any other key.
json input_schema(std::string_view operation) {
  json props = json::object();
  json required;
  if (operation == "memory.search") {
    props["query"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
    props["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}};
    required = {"workspaceId", "query"};
  } else if (operation == "memory.get") {
    props["id"] = type("string");
    required = {"workspaceId", "id"};
  } else {
    props["requestId"] = type("string");
    props["action"] = text_enum({"save", "forget", "supersede"});
    props["id"] = type("string");
    props["expectedRevision"] = type("integer");
    props["entry"] = entry_schema();
    required = {"workspaceId", "requestId", "action"};
  }
  props["workspaceId"] = type("string");
  return json{{"type", "object"},
              {"properties", std::move(props)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Takes any operation string, including list, requests and review, which have no tool. An
// unmatched name fails only after speed_indexes has run.
Result run(Db& db, const std::string& workspace_id, const std::string& operation, const json& input) {
  if (operation == "memory.receipt") return receipt(db, workspace_id, input);
  if (operation == "memory.get") return read_entry(db, workspace_id, input);
  // The reads of one entry or receipt go by primary key; the rest walk the
  // entries or the queue.
  speed_indexes(db);
  if (operation == "memory.list" || operation == "memory.search")
    return list(db, workspace_id, input, operation == "memory.search");
  if (operation == "memory.requests") return pending(db, workspace_id);
  if (operation == "memory.request") return stage(db, workspace_id, input);
  if (operation == "memory.review") return review(db, workspace_id, input);
  return fail("Unknown memory operation");
}

}  // namespace

// For memory.search the description is "Vexa memory.search. " followed by kPolicy and then
// kStagingText.
json catalog() {
  json tools = json::array();
  for (const Tool& tool : kTools) {
    tools.push_back({{"name", tool.name},
                     {"description", std::string("Vexa ") + tool.operation + ". " + kPolicy + kStagingText},
                     {"inputSchema", input_schema(tool.operation)},
                     {"annotations", {{"readOnlyHint", tool.read_only}, {"destructiveHint", false}}}});
  }
  return tools;
}

// Matches a name exactly against kTools. Any other name, such as a tool for memory.list, yields
// nullopt.
std::optional<std::string> tool_operation(const std::string& tool) {
  for (const Tool& row : kTools)
    if (tool == row.name) return std::string(row.operation);
  return std::nullopt;
}

Result dispatch(const std::string& data_dir, const std::string& operation, json input) {
  if (!input.is_object()) return fail("input must be an object");
  // The workspace id is read before the database is opened, so input without it opens nothing.
  auto workspace_id = need(input, "workspaceId", 100);
  if (!workspace_id) return fail(workspace_id.error());
  auto db = domain::open(data_dir);
  if (!db) return fail(db.error());
  if (auto made = ensure(*db); !made) return fail(made.error());
  auto stmt = db->prepare("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id=?1)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, *workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A missing row and an EXISTS result of 0 both mean that no such workspace exists.
  if (!*row || stmt->int64(0) == 0) return fail("Unknown local workspace");
  stmt = Stmt();  // a finished read must not linger into the writes
  return run(*db, *workspace_id, operation, input);
}

}  // namespace vexa::memory
