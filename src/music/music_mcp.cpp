/*
 * Exposes the music operations as six tools. A fixed table pairs each tool name with its music
 * operation, a read-only flag and a description. schema builds the JSON input schema per
 * operation; catalog publishes it with each descriptor, and validate checks incoming arguments
 * against that same schema, returning the first fault it finds. dispatch then forwards the
 * validated arguments to music::dispatch, after filling in the list limit.
 */
#include "music/music_mcp.hpp"

#include <algorithm>

#include "core/uuid.hpp"
#include "music/music.hpp"

namespace vexa::music_mcp {

namespace {

// One row of the tool table: the published name, the music operation it calls, the flag that
// becomes readOnlyHint, and the text shown to the caller.
struct Tool {
  const char* name;
  const char* operation;
  bool read_only;
  const char* description;
};

// Table order is catalog order; find scans it from the top, so a repeated name would resolve to
// its first row.
const Tool kTools[] = {
    {"vexa_music_list", "music.list", true,
     "Find music in Your music by title, artist, project, collection, version or tags. Optional kind "
     "audio/video/project/other. Returns bounded local metadata and availability, never media bytes or filesystem "
     "paths. Start here before adding duplicates."},
    {"vexa_music_get", "music.get", true,
     "Read one Your music entry by its id, including organization and original-file availability. Project files are "
     "references; supported media playback remains in the desktop app."},
    {"vexa_music_import", "music.import", false,
     "Ask the user to select local files or one folder in Vexa\u2019s native picker on this Mac. The user must "
     "complete the picker; do not pass paths. Indexes at most 1,000 selected entries, leaving originals in place and "
     "uploading nothing. Use a UUID requestId; retry the same UUID to read its receipt without opening another "
     "picker. Cancellation is not success. Receipt includes addedIds, duplicateIds, skipped counts and nextStep. No "
     "persistent folder access is granted."},
    {"vexa_music_import_status", "music.importStatus", true,
     "Read a previous native import request without opening the picker or changing local data. Completed returns its "
     "receipt (check cancelled and added); unknown means selection may be in progress or interrupted, never "
     "automatically restart it; not_started means no claim or receipt was found. Use the original UUID requestId."},
    {"vexa_music_organize_status", "music.organizeStatus", true,
     "Read the exact durable organization completion receipt by original requestId. Never edits or retries. Unknown "
     "is not proof of failure."},
    {"vexa_music_organize", "music.organize", false,
     "Update the requested title/artist/project/collection/version/tags for one Your music entry. Only supplied "
     "fields change. Use music_get first and pass its organizationRevision as expectedRevision; stale writes are "
     "rejected; reuse a project name for related bounces/session files and a collection for listening references. "
     "Version is a label on separately imported files, never a DAW edit. Originals stay untouched; no upload."},
};

// Exact, case-sensitive match on the published name; any other name yields nullptr, which handles
// reports as false and validate refuses as "Unknown music tool."
const Tool* find(const std::string& name) {
  for (const auto& tool : kTools)
    if (name == tool.name) return &tool;
  return nullptr;
}

// A text property with a minimum length in bytes; text(1) refuses the empty string.
json text(int64_t min_length) { return json{{"type", "string"}, {"minLength", min_length}}; }

// The uuid format is only advertised in the schema; validate enforces it separately with
// parse_uuid.
json request_id(const char* description) {
  return json{{"type", "string"}, {"format", "uuid"}, {"description", description}};
}

constexpr const char* kStableRequest =
    "Stable UUID for this operation; use the original UUID when recovering its receipt.";

// The fault of one argument against its property, or nothing.
Status check(const std::string& name, const json& value, const json& property) {
  // Every property that schema builds carries a type; anything other than string or integer falls
  // through to the object branch, which only the organize "fields" property reaches.
  const std::string type = property.at("type");
  if (type == "string") {
    if (!value.is_string()) return fail(name + " must be text.");
    // The length is counted in bytes, not characters: 400 characters of three bytes each are 1,200
    // bytes and fail a maxLength of 1000.
    auto length = value.get_ref<const std::string&>().size();  // bytes of UTF-8
    if (property.contains("minLength") && length < property["minLength"].get<std::size_t>())
      return fail(name + " has an invalid length.");
    if (property.contains("maxLength") && length > property["maxLength"].get<std::size_t>())
      return fail(name + " has an invalid length.");
    if (property.contains("enum")) {
      const auto& choices = property["enum"];
      // Choices are compared as JSON values, so the match is exact: "Audio" is refused where
      // "audio" is listed.
      if (std::find(choices.begin(), choices.end(), value) == choices.end()) return fail("Unsupported " + name + ".");
    }
    return {};
  }
  if (type == "integer") {
    auto n = as_unsigned(value);
    // Integer text past 64 bits reaches us as a floating-point number, the
    // reader having no wider integer; any such number is whole and beyond
    // every bound.
    if (!n && value.is_number_float() && value.get<double>() >= 0x1p64)
      return fail(name + " is outside the supported range.");
    // Any other value that as_unsigned does not accept gets this message rather than the range
    // one.
    if (!n) return fail(name + " must be a nonnegative integer.");
    // A missing minimum means 0. For example, a limit of 0 fails its minimum of 1, and an offset
    // of 10001 fails its maximum of 10000.
    uint64_t min = property.contains("minimum") ? property["minimum"].get<uint64_t>() : 0;
    if (*n < min || (property.contains("maximum") && *n > property["maximum"].get<uint64_t>()))
      return fail(name + " is outside the supported range.");
    return {};
  }
  // "object": only the organisation fields.
  if (!value.is_object() || value.empty()) return fail("Supply at least one organization field.");
  const json& fields = property.at("properties");
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!fields.contains(it.key()) || !it->is_string()) return fail("Only typed music organization fields are allowed.");
  return {};
}

}  // namespace

// Every operation takes workspaceId; an operation matched by no branch gets a schema holding only
// that. Each call builds a fresh object.
json schema(const std::string& operation) {
  json properties = {{"workspaceId", text(1)}};
  json required = json::array({"workspaceId"});
  if (operation == "music.list") {
    properties["query"] = {{"type", "string"}, {"maxLength", 500}};
    properties["kind"] = {{"type", "string"}, {"enum", {"audio", "video", "project", "other"}}};
    // offset has no default. The default of 50 on limit is only advertised; validate applies no
    // defaults, so dispatch inserts it.
    properties["offset"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 10000}};
    properties["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 50}};
  } else if (operation == "music.get") {
    properties["id"] = text(1);
    required.push_back("id");
  } else if (operation == "music.organize") {
    json field = {{"type", "string"}, {"maxLength", 1000}};
    json fields = json::object();
    for (auto name : music::kFields) fields[std::string(name)] = field;
    properties["id"] = text(1);
    properties["requestId"] = request_id(
        "New UUID for this exact organization operation. Reuse only for an identical retry; changed input needs a new "
        "request.");
    // 64 is the length of the hex SHA-256 that organization_revision produces.
    properties["expectedRevision"] = {{"type", "string"},
                                      {"minLength", 64},
                                      {"maxLength", 64},
                                      {"description", "organizationRevision from the latest music_get or music_list result."}};
    properties["fields"] = {{"type", "object"},
                            {"properties", std::move(fields)},
                            {"additionalProperties", false},
                            {"minProperties", 1},
                            {"description",
                             "Only these supplied organization fields change; omitted fields are preserved. Empty text "
                             "clears an optional field; title cannot be empty."}};
    for (auto name : {"id", "requestId", "expectedRevision", "fields"}) required.push_back(name);
  } else if (operation == "music.import" || operation == "music.importStatus" || operation == "music.organizeStatus") {
    properties["requestId"] = request_id(kStableRequest);
    required.push_back("requestId");
    // The default of "files" is only advertised; nothing in this file inserts a mode.
    if (operation == "music.import")
      properties["mode"] = {{"type", "string"}, {"enum", {"files", "folder"}}, {"default", "files"}};
  }
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// destructiveHint and openWorldHint are false for every tool; only readOnlyHint varies with the
// table.
json catalog() {
  json tools = json::array();
  for (const auto& tool : kTools)
    tools.push_back({{"name", tool.name},
                     {"description", tool.description},
                     {"inputSchema", schema(tool.operation)},
                     {"annotations", {{"readOnlyHint", tool.read_only}, {"destructiveHint", false}, {"openWorldHint", false}}}});
  return tools;
}

bool handles(const std::string& tool) { return find(tool) != nullptr; }

// Checks run in a fixed order: object shape, then unknown names, then required names, then each
// value, then the UUID. For example, {"workspaceId":"w","path":"/x"} sent to vexa_music_get fails
// on path before the missing id is reported.
std::expected<std::string, std::string> validate(const std::string& name, const json& arguments) {
  const Tool* tool = find(name);
  if (!tool) return fail("Unknown music tool.");
  json input_schema = schema(tool->operation);
  if (!arguments.is_object()) return fail("Tool arguments must be an object.");
  const json& properties = input_schema["properties"];
  // Names are visited in ascending byte order: the object keeps its keys so.
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (!properties.contains(it.key()))
      return fail("Unsupported argument " + it.key() + ". Music imports require native user selection, not supplied paths.");
  for (const auto& name : input_schema["required"])
    if (!arguments.contains(name.get<std::string>())) return fail(name.get<std::string>() + " is required.");
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (auto ok = check(it.key(), *it, properties[it.key()]); !ok) return fail(ok.error());
  // Only tools whose schema lists requestId can reach this line with one, because any other tool
  // would already have refused it as an unsupported argument.
  if (auto id = text_member(arguments, "requestId"); id && !parse_uuid(*id)) return fail("requestId must be a UUID.");
  return std::string(tool->operation);
}

// input is taken by value so that the default limit can be added without touching the caller's
// object; a list call with no limit reaches music::dispatch with limit 50.
Result dispatch(const std::string& data_dir, const std::string& tool, json input) {
  auto operation = validate(tool, input);
  if (!operation) return fail(operation.error());
  if (*operation == "music.list" && !input.contains("limit")) input["limit"] = 50;
  return music::dispatch(data_dir, *operation, input);
}

}  // namespace vexa::music_mcp
