/*
 * Holds a fixed table of Instagram tools, each naming the social.* operation it runs, a read-only
 * flag, a description and its required and optional argument names. catalog and schema turn each
 * row into the published tool description, with annotations derived from the flag and the tool's
 * name. A call goes through dispatch, which binds the companion invoker, then dispatch_with, which
 * finds the row by exact name, checks the arguments against it and passes the input unchanged to
 * the social engine. Every lookup goes through the same table, so adding a row is enough to list,
 * describe and route a new tool.
 */
#include "social/social_mcp.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "sources/integrations.hpp"

namespace vexa::social_mcp {

namespace {

// One tool row; name is the lookup key and must be unique, and two rows (create and update) share
// social.save, differing only in which arguments they require.
struct Tool {
  std::string_view name;
  std::string_view operation;
  bool read_only;
  std::string_view description;
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

// Built once on first use and never changed afterwards, so pointers returned by find stay valid
// for the whole run.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = {
      {"vexa_instagram_drafts_list", "social.list", true,
       "List up to 50 local Instagram drafts, including revision, pending approval and publish state. Use "
       "nextOffset for more.",
       {"workspaceId"},
       {"offset", "query"}},
      {"vexa_instagram_draft_get", "social.get", true,
       "Read one local Instagram draft and its exact revision, content, approval request and publish receipt.",
       {"workspaceId", "id"},
       {}},
      {"vexa_instagram_draft_create", "social.save", false,
       "Create an incomplete or complete local draft. Saving never publishes. Keep requestId unchanged when "
       "retrying identical content after a lost response.",
       {"workspaceId", "requestId", "title"},
       {"caption", "imageUrl", "connectedAccountId", "expectedImageSha256", "imageAssetId", "imageAlt"}},
      {"vexa_instagram_draft_save_status", "social.saveStatus", true,
       "Read the durable receipt for an exact local draft save request UUID. Returns saved plus the original "
       "draft result, or unknown if no completed receipt exists. Never retries or writes. Absence is not proof "
       "the save did not run.",
       {"workspaceId", "requestId"},
       {}},
      {"vexa_instagram_draft_update", "social.save", false,
       "Replace the editable fields of a saved local draft using its exact expectedRevision. Send the complete "
       "body from draft_get with your changes. Publishing attempts cannot be edited. Retry only the identical "
       "requestId and payload.",
       {"workspaceId", "requestId", "id", "expectedRevision", "title", "caption", "imageUrl", "connectedAccountId",
        "expectedImageSha256"},
       {"imageAssetId", "imageAlt"}},
      {"vexa_instagram_media_validate", "social.validateMedia", true,
       "Read and validate one public HTTPS JPEG from the configured approved host. Returns its SHA-256 and "
       "dimensions, not image bytes. No local upload or publication. Save the digest with the draft; the user "
       "must review the exact image in Vexa.",
       {"workspaceId", "imageUrl"},
       {}},
      {"vexa_instagram_connection_status", "social.connectionStatus", true,
       "Read existing Instagram connection and Business/Creator identity. Does not sign in, start OAuth, grant "
       "permissions or prove publishing permission. May refresh the existing Vexa source session. A blocked or "
       "unavailable result is not a disconnected account.",
       {"workspaceId"},
       {}},
      {"vexa_instagram_request_publication_approval", "social.requestApproval", false,
       "Record a request for the user to review an exact saved draft revision and verified Instagram account in "
       "Vexa. This NEVER publishes or approves. The user must open Instagram drafts, load its verified image, "
       "then confirm Review & publish. Reuse requestId for exact retries.",
       {"workspaceId", "requestId", "id", "expectedRevision", "expectedInstagramAccountId"},
       {}},
      {"vexa_instagram_approval_status", "social.approvalStatus", true,
       "Read the requested approval: pending_user_approval, stale, publishing, unknown, not_published, "
       "published_unverified or published. Only published is provider-verified success. Polling never executes "
       "or continues a publication.",
       {"workspaceId", "requestId"},
       {}},
      {"vexa_instagram_publish_receipt", "social.receipt", true,
       "Read/reconcile an existing publication attempt by draft ID. Does not retry or continue publishing. "
       "Unknown is not success or permission to create another attempt. Only published confirms provider "
       "readback.",
       {"workspaceId", "id"},
       {}},
  };
  return table;
}

// Linear search by exact name; nullptr for an unknown name is what handles, fields and
// dispatch_with test for.
const Tool* find(const std::string& name) {
  for (const auto& tool : tools())
    if (tool.name == name) return &tool;
  return nullptr;
}

bool has(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

// Tools that reach the provider through the companion are not read-only
// even when they write nothing locally.
json annotations(const Tool& tool) {
  // Decided by substrings of the name, so media_validate has read_only true yet gets readOnlyHint
  // false and openWorldHint true; request_publication_approval is open-world only through
  // "publication".
  bool outside = has(tool.name, "connection") || has(tool.name, "media_validate") || has(tool.name, "receipt");
  return {{"readOnlyHint", tool.read_only && !outside},
          {"destructiveHint", false},
          {"openWorldHint", outside || has(tool.name, "publication")}};
}

// Any name not listed here, such as workspaceId, id, imageAssetId or imageAlt, gets the fallback
// rule of a string of 1 to 512 characters.
json property(const std::string& name) {
  if (name == "query") return {{"type", "string"}, {"maxLength", 160}};
  // Same bounds that check enforces, so the schema and the runtime check agree.
  if (name == "offset") return {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}};
  if (name == "expectedRevision") return {{"type", "integer"}, {"minimum", 1}};
  if (name == "requestId")
    return {{"type", "string"},
            {"format", "uuid"},
            {"description", "Stable UUID for this exact request. Reuse only for an identical retry."}};
  if (name == "expectedImageSha256")
    return {{"type", "string"},
            {"description",
             "SHA-256 returned by media_validate for this exact URL; empty for an incomplete draft. Any URL change "
             "requires fresh validation."}};
  if (name == "title") return {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
  if (name == "caption") return {{"type", "string"}, {"maxLength", 2200}};
  if (name == "connectedAccountId")
    return {{"type", "string"},
            {"maxLength", 200},
            {"description", "Existing verified connection ID, or empty for an incomplete local draft."}};
  if (name == "imageUrl") return {{"type", "string"}, {"maxLength", 2048}};
  return {{"type", "string"}, {"minLength", 1}, {"maxLength", 512}};
}

// Same ceiling as the engine's; here an offset above it is rejected, while list itself would clamp
// it.
constexpr uint64_t kMaxOffset = 100000;

// Checks run in a fixed order: object shape, unknown names, required presence, then value types,
// so the first failing rule decides the message.
Status check(const Tool& tool, const json& input) {
  if (!input.is_object()) return fail("Arguments must be an object");
  auto accepts = [&](const std::string& name) {
    return std::ranges::find(tool.required, name) != tool.required.end() ||
           std::ranges::find(tool.optional, name) != tool.optional.end();
  };
  // nlohmann keeps object members in ascending byte order.
  for (const auto& [name, value] : input.items())
    if (!accepts(name)) return fail("Unsupported argument: " + name);
  // Required names are tested in table order, so with both missing, workspaceId is reported before
  // requestId for the create tool.
  for (const auto& name : tool.required)
    if (!input.contains(name)) return fail(name + " is required");
  for (const auto& [name, value] : input.items()) {
    // Only these two are numbers; as_unsigned must accept the value, then expectedRevision 0 or
    // offset 100001 gives "out of range" while offset 100000 passes.
    if (name == "offset" || name == "expectedRevision") {
      auto number = as_unsigned(value);
      if (!number) return fail(name + " must be a nonnegative integer");
      if ((name == "expectedRevision" && *number == 0) || (name == "offset" && *number > kMaxOffset))
        return fail(name + " is out of range");
    } else if (!value.is_string()) {
      return fail(name + " must be a string");
    }
  }
  return {};
}

}  // namespace

// Schemas are built by tool name, so each entry looks its row up again through find.
json catalog() {
  json out = json::array();
  for (const auto& tool : tools())
    out.push_back({{"name", tool.name},
                   {"description", tool.description},
                   {"inputSchema", schema(std::string(tool.name))},
                   {"annotations", annotations(tool)}});
  return out;
}

bool handles(const std::string& tool) { return find(tool) != nullptr; }

// Returns copies of both lists, or two empty lists for a name outside the table.
std::pair<std::vector<std::string>, std::vector<std::string>> fields(const std::string& tool) {
  const Tool* row = find(tool);
  if (!row) return {};
  return {row->required, row->optional};
}

// Properties cover both lists, but only the required names go into "required", and
// additionalProperties false matches check's rejection of unlisted names.
json schema(const std::string& tool) {
  auto [required, optional] = fields(tool);
  json properties = json::object();
  for (const auto& list : {required, optional})
    for (const auto& name : list) properties[name] = property(name);
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", required},
          {"additionalProperties", false}};
}

// An unknown tool or bad arguments fail before the engine opens the data directory.
Result dispatch_with(const std::string& data_dir, const std::string& tool, const json& input,
                     const social::Invoker& invoke) {
  const Tool* row = find(tool);
  if (!row) return fail("Unknown Instagram tool");
  if (auto ok = check(*row, input); !ok) return fail(ok.error());
  return social::dispatch_with(data_dir, std::string(row->operation), input, invoke);
}

// The invoker captures both directories by reference, which holds because the engine only calls it
// during this dispatch_with call.
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& tool, json input) {
  social::Invoker invoke = [&](const std::string& operation, json companion_input) {
    return integrations::dispatch(resource_dir, data_dir, operation, std::move(companion_input));
  };
  return dispatch_with(data_dir, tool, input, invoke);
}

}  // namespace vexa::social_mcp
