// The media tools: six MCP tools over the media operations. Removing an
// unused image has no tool on purpose.
#include "media/artwork_mcp.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "media/artwork.hpp"

namespace vexa::artwork_mcp {

namespace {

// One MCP tool: its public name, the media operation it runs, its read-only hint, the description
// shown to clients, and the argument keys that descriptor turns into the input schema, required
// keys first.
struct Tool {
  std::string_view name;
  std::string_view operation;
  bool read_only;
  std::string_view description;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

const std::array<Tool, 6>& tools() {
  // Built once on first use and shared by catalog, handles and dispatch; the entry order is the
  // catalog order.
  static const std::array<Tool, 6> table = {{
      {"vexa_media_import_prepare", "media.importPrepare", false,
       "Prepare one exact local JPEG/PNG import slot for fifteen minutes. Copy only the user-authorized image to its "
       "returned path. Does not generate an image, attach artwork or upload anything. Reuse requestId for identical "
       "preparation.",
       {"workspaceId", "requestId", "format"},
       {}},
      {"vexa_media_import", "media.import", false,
       "Validate and atomically copy one static JPEG/PNG into the private SQLite workspace and attach it to an exact "
       "gig, schedule or music entry. Use a prepared slotRequestId and reviewed SHA-256, or mode picker for human "
       "native selection. Paths, URLs and binary/base64 arguments are forbidden. Use the latest coverRevision as "
       "expectedRevision. Stable requestId recovers exact retries; unknown picker outcomes must not open a new "
       "picker automatically. Nothing is uploaded.",
       {"workspaceId", "requestId", "entity", "id", "expectedRevision", "alt", "provenance"},
       {"mode", "slotRequestId", "expectedSha256"}},
      {"vexa_media_get", "media.get", true,
       "Read one workspace-owned image's immutable digest, dimensions and provenance. Returns metadata only, never "
       "image bytes or original filesystem paths.",
       {"workspaceId", "assetId"},
       {}},
      {"vexa_media_list", "media.list", true,
       "List twenty existing local image assets for reuse. Continue only with the returned nextOffset. Returns "
       "metadata, never image bytes.",
       {"workspaceId"},
       {"offset"}},
      {"vexa_media_attach", "media.attach", false,
       "Reuse an existing workspace image as the cover of a gig, schedule or music entry. Supply accessible alt text "
       "and the latest coverRevision. assetId null removes the cover. requestId is stable for an identical retry. "
       "Does not change the source file, generate artwork, upload or publish.",
       {"workspaceId", "requestId", "entity", "id", "expectedRevision", "assetId"},
       {"alt"}},
      {"vexa_media_operation_status", "media.operationStatus", true,
       "Read an import or attachment completion receipt by original requestId and operation. Unknown is not proof "
       "of failure; inspect the target before another mutation. Never replays writes or opens a picker.",
       {"workspaceId", "requestId", "operation"},
       {}},
  }};
  return table;
}

// A string schema with one numeric bound under the given key; text_schema("maxLength", 1000) gives
// {"type":"string","maxLength":1000}.
json text_schema(std::string_view limit_key, int limit) {
  return json{{"type", "string"}, {std::string(limit_key), limit}};
}

// Three enum members are required and four free-text ones are optional with length limits;
// additionalProperties false rejects any other member.
json provenance_schema() {
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"origin", "purpose", "rights"}},
              {"properties",
               {{"origin", {{"type", "string"}, {"enum", {"supplied", "generated"}}}},
                {"purpose", {{"type", "string"}, {"enum", {"artwork", "illustration", "official_flyer"}}}},
                {"rights", {{"type", "string"}, {"enum", {"unknown", "owned", "licensed", "permission"}}}},
                {"sourceUrl", text_schema("maxLength", 1000)},
                {"creator", text_schema("maxLength", 1000)},
                {"generator", text_schema("maxLength", 1000)},
                {"prompt", text_schema("maxLength", 2000)}}}};
}

json property_schema(const Tool& tool, std::string_view key) {
  json uuid{{"type", "string"}, {"format", "uuid"}};
  // This is checked before the general UUID branch: only media.attach lets assetId be null (to
  // remove the cover), while media.get keeps a plain UUID string.
  if (key == "assetId" && tool.name == "vexa_media_attach")
    return json{{"type", {"string", "null"}}, {"format", "uuid"}};
  if (key == "workspaceId" || key == "requestId" || key == "id" || key == "slotRequestId" || key == "assetId")
    return uuid;
  if (key == "entity") return json{{"type", "string"}, {"enum", {"gigs", "schedule", "music"}}};
  if (key == "format") return json{{"type", "string"}, {"enum", {"png", "jpeg"}}};
  if (key == "mode") return json{{"type", "string"}, {"enum", {"picker"}}};
  if (key == "operation") return json{{"type", "string"}, {"enum", {"import", "attach"}}};
  // Revision and offset share one integer range, 0 to 100000.
  if (key == "expectedRevision" || key == "offset")
    return json{{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}};
  if (key == "alt") return json{{"type", "string"}, {"minLength", 1}, {"maxLength", 500}};
  if (key == "expectedSha256") return json{{"type", "string"}, {"pattern", "^[a-f0-9]{64}$"}};
  // Only "provenance" reaches this line from the table, so a new key added to a tool without its
  // own branch above would silently get the provenance schema.
  return provenance_schema();  // the one key left
}

json descriptor(const Tool& tool) {
  json properties = json::object();
  json required = json::array();
  // Each required key gets a property and an entry in required; optional keys get only a property.
  // With additionalProperties false, clients reject any key not listed.
  for (auto key : tool.required) {
    properties[std::string(key)] = property_schema(tool, key);
    required.push_back(key);
  }
  for (auto key : tool.optional) properties[std::string(key)] = property_schema(tool, key);
  // Every tool is advertised as non-destructive and closed-world; only readOnlyHint varies per
  // row.
  return json{{"name", tool.name},
              {"description", tool.description},
              {"inputSchema",
               {{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(properties)},
                {"required", std::move(required)}}},
              {"annotations", {{"readOnlyHint", tool.read_only}, {"destructiveHint", false}, {"openWorldHint", false}}}};
}

}  // namespace

json catalog() {
  json out = json::array();
  // Descriptors are built afresh on each call, in table order.
  for (const auto& tool : tools()) out.push_back(descriptor(tool));
  return out;
}

bool handles(const std::string& tool) {
  // Exact, case-sensitive match on the public name.
  for (const auto& t : tools())
    if (t.name == tool) return true;
  return false;
}

Result dispatch(const std::string& data_dir, const std::string& tool, json input) {
  for (const auto& t : tools())
    if (t.name == tool) return artwork::dispatch(data_dir, std::string(t.operation), input);
  // A name not in the table fails with a fixed message rather than reaching the media operations.
  return fail("Unknown image tool");
}

}  // namespace vexa::artwork_mcp
