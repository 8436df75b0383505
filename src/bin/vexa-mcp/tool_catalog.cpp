/*
 * Builds the tools/list catalog. core_tools is the fixed table of core tool names, operations and
 * read-only flags. tool_catalog turns each entry into a descriptor with a description, an input
 * schema and annotations, then appends the other tool families' catalogs. schema derives each
 * input schema from required_keys, adding optional properties per operation, and the same list
 * becomes its required array. operation_for in the reply code also searches core_tools to map a
 * called tool name to its operation.
 */
#include "media/artwork_mcp.hpp"
#include "memory/memory.hpp"
#include "music/music_mcp.hpp"
#include "server.hpp"
#include "social/social_mcp.hpp"
#include "sources/source_jobs.hpp"

namespace vexa::server {

// Built once on first use. Its order fixes the order of core tools in tools/list. Four entries are
// marked not read-only: workspace.create, records.save, relations.link and backup.create.
const std::vector<CoreTool>& core_tools() {
  static const std::vector<CoreTool> tools = {
      {"vexa_connection_check", "connection.check", true}, {"vexa_agenda_list", "agenda.list", true},
      {"vexa_workspace_get", "workspace.get", true},       {"vexa_schema_describe", "schema.describe", true},
      {"vexa_workspace_create", "workspace.create", false}, {"vexa_records_list", "records.list", true},
      {"vexa_records_get", "records.get", true},           {"vexa_records_relations", "records.relations", true},
      {"vexa_records_save", "records.save", false},        {"vexa_relations_link", "relations.link", false},
      {"vexa_gigs_summary", "gigs.summary", true},         {"vexa_history_list", "history.list", true},
      {"vexa_backup_create", "backup.create", false},      {"vexa_context_search", "context.search", true},
  };
  return tools;
}

namespace {

// These five texts replace the generic description for their operations; every other core tool
// gets the generic form built in description.
constexpr const char* kConnectionCheckText =
    "Check this actual MCP connection: executable, server version, workspace identity and media tool names. Run in "
    "the external host session you intend to use; a fresh standalone process cannot prove another session\u2019s "
    "cached connection.";
constexpr const char* kAgendaText =
    "Read the same combined ongoing/upcoming agenda as Today. All gigs and schedule entries are ordered before "
    "classification filtering/pagination. Performance and crew require explicit Work kind; unclassified is never "
    "assumed to be performance. Use recordKind=performance for the next classified performance. Read the exact "
    "record before attaching artwork. Offset pages are separate snapshots; refresh if records change.";
constexpr const char* kRelationsText =
    "Read a bounded, stable ordered page of record links. count is the total relation count. For all links, "
    "continue with nextCursor unchanged until null. Cursors are bound to the same workspace, entity and record. "
    "Report partial results if traversal stops. Refresh for concurrent additions before the cursor. Read-only; does "
    "not authorize edits.";
constexpr const char* kRecordsGetText =
    "Read a record. Relations may be truncated even with detail=full. When relationsTruncated is true, use "
    "vexa_records_relations to continue reading links; never claim a bounded preview is complete.";
constexpr const char* kRecordsSaveText =
    "Vexa records.save. For an existing id, omitted fields are preserved by default; supplied field keys merge into "
    "the record. Set fieldsMode to replace with a fields object to remove omitted field keys. Pass expectedRecord "
    "from a full records.get to reject a stale save. Omitted source and links are preserved. Local private workspace "
    "only; results are bounded.";

// For example, "gigs.summary" has no entry here and gets "Vexa gigs.summary. Local private
// workspace only; results are bounded."
std::string description(const std::string& operation) {
  if (operation == "connection.check") return kConnectionCheckText;
  if (operation == "agenda.list") return kAgendaText;
  if (operation == "records.relations") return kRelationsText;
  if (operation == "records.get") return kRecordsGetText;
  if (operation == "records.save") return kRecordsSaveText;
  return "Vexa " + operation + ". Local private workspace only; results are bounded.";
}

// A schema fragment holding only a JSON type name, used for plain properties.
json type(const char* t) { return json{{"type", t}}; }

// The snapshot shape records.get detail=full returns. It is used for records.save's expectedRecord
// and again inside sourceRecord.
json snapshot_schema() {
  return json{{"type", "object"},
              {"properties", {{"title", type("string")}, {"fields", type("object")}, {"source", type("object")}}},
              {"required", {"title", "fields", "source"}}};
}

}  // namespace

// These keys are both typed as string properties and listed as required. connection.check,
// workspace.get and unknown operations get none.
std::vector<std::string> required_keys(const std::string& op) {
  if (op == "agenda.list") return {"workspaceId", "today", "timeZone"};
  if (op == "schema.describe") return {"entity"};
  if (op == "context.search") return {"workspaceId", "query"};
  if (op == "workspace.create") return {"name"};
  if (op == "records.list") return {"workspaceId", "entity"};
  if (op == "records.get" || op == "records.relations") return {"workspaceId", "entity", "id"};
  if (op == "records.save") return {"workspaceId", "entity", "title"};
  if (op == "relations.link") return {"workspaceId", "fromEntity", "fromId", "toEntity", "toId"};
  if (op == "gigs.summary") return {"workspaceId", "gigId"};
  if (op == "history.list" || op == "backup.create") return {"workspaceId"};
  return {};
}

// Every required key first becomes a string property. Later branches may replace a property with a
// richer schema, as context.search does for query.
json schema(const std::string& op) {
  json props = json::object();
  for (const auto& key : required_keys(op)) props[key] = type("string");
  // For these two operations workspaceId is optional, since required_keys gives them no keys.
  if (op == "connection.check" || op == "workspace.get") props["workspaceId"] = type("string");
  if (op == "agenda.list") {
    props["recordKind"] = {{"type", "string"},
                           {"enum", {"calendar_event", "performance", "crew_work", "other", "unclassified"}}};
    // Paging bounds: for example, offset 10000 with limit 50 is the deepest page the schema
    // admits.
    props["offset"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 10000}, {"default", 0}};
    props["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 5}};
  }
  if (op == "records.list") {
    // Typed but without bounds in the schema.
    props["limit"] = type("integer");
    props["cursor"] = type("string");
  }
  if (op == "records.relations") {
    // When omitted, a page defaults to 100 links, which is also the maximum.
    props["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 100}};
    props["cursor"] = {{"type", "string"},
                       {"maxLength", 8192},
                       {"description",
                        "Omit on the first page. Pass the previous nextCursor unchanged for the same workspace, "
                        "entity and record."}};
  }
  if (op == "records.get") {
    props["detail"] = {{"type", "string"}, {"enum", {"summary", "full"}}};
    // A read-only lookup. Both inner keys are required, and no extra keys are allowed.
    props["saveReceipt"] = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties", {{"idempotencyKey", type("string")}, {"expectedInput", type("object")}}},
        {"required", {"idempotencyKey", "expectedInput"}},
        {"description",
         "Read-only recovery of a records.save result after a lost response. Supply the exact original save input; "
         "its workspaceId, entity, intended id and idempotencyKey must match this lookup. Returns receiptFound and "
         "record, or receiptFound:false. Never retries a write."}};
  }
  if (op == "records.save") {
    props["id"] = type("string");
    props["fields"] = type("object");
    props["source"] = type("object");
    props["idempotencyKey"] = type("string");
    // Without a fieldsMode, the save behaves as merge.
    props["fieldsMode"] = {{"type", "string"},
                           {"enum", {"merge", "replace"}},
                           {"description",
                            "Defaults to merge. Replace requires fields and removes omitted field keys."}};
    // A copy of the snapshot schema, so adding a description here leaves the other use unchanged.
    json expected = snapshot_schema();
    expected["description"] =
        "Optional full snapshot from records.get detail=full. If title, fields, or source changed before this save, "
        "the save fails without overwriting the newer record.";
    props["expectedRecord"] = expected;
    // Only interactions or schedule records can be sources, and all four keys are required.
    props["sourceRecord"] = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"entity", {{"type", "string"}, {"enum", {"interactions", "schedule"}}}},
          {"id", type("string")},
          {"connectedAccountId", type("string")},
          {"expectedRecord", snapshot_schema()}}},
        {"required", {"entity", "id", "connectedAccountId", "expectedRecord"}},
        {"description",
         "Create a local task or gig from an imported Gmail interaction or Calendar schedule record. Requires "
         "idempotencyKey and full source snapshot. Attribution and source relation are server-derived. No source, "
         "expectedRecord or fieldsMode overrides. Duplicates return the existing target unchanged. Does not write to "
         "Google."}};
  }
  if (op == "relations.link") {
    props["role"] = type("string");
    props["idempotencyKey"] = type("string");
  }
  if (op == "history.list") props["limit"] = type("integer");
  // Replaces the plain string schema from required_keys with bounds of 1 to 200 characters. The
  // limit range of 1 to 5 matches the range the companion's context_search enforces.
  if (op == "context.search") {
    props["query"] = {{"type", "string"},
                      {"minLength", 1},
                      {"maxLength", 200},
                      {"description",
                       "Nonblank local history search, at most 200 characters. Does not import sources or create "
                       "tasks."}};
    props["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}, {"default", 5}};
  }
  // Extra keys are rejected in every core schema.
  return json{{"type", "object"},
              {"properties", std::move(props)},
              {"required", required_keys(op)},
              {"additionalProperties", false}};
}

// Core tools come first, followed by the families in this fixed order. destructiveHint is false
// for every core tool, and readOnlyHint comes from the table.
json tool_catalog() {
  json tools = json::array();
  for (const auto& tool : core_tools()) {
    tools.push_back({{"name", tool.name},
                     {"description", description(tool.operation)},
                     {"inputSchema", schema(tool.operation)},
                     {"annotations", {{"readOnlyHint", tool.read_only}, {"destructiveHint", false}}}});
  }
  // Each family catalog is taken as a local copy, so moving its descriptors out leaves the source
  // catalogs intact.
  for (json family : {memory::catalog(), music_mcp::catalog(), artwork_mcp::catalog(), social_mcp::catalog(),
                      source_jobs::catalog()})
    for (auto& descriptor : family) tools.push_back(std::move(descriptor));
  return json{{"tools", std::move(tools)}};
}

}  // namespace vexa::server
