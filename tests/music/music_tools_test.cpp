// The music tools: the table, descriptors and schemas, the strict argument
// checks in their order, and the tools end to end through vexa-mcp.
#include <filesystem>

#include <gtest/gtest.h>

#include "music/music_mcp.hpp"
#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Library;
using testing::message;
using testing::Server;
using testing::TempDir;
using testing::write_file;

// Has the 64-character length expectedRevision must have. Validation checks only the length, as
// the "any 64 bytes" case shows.
const std::string kRevision(64, 'a');
const std::string kUuid = "6f1c2b1e-8d0a-4c55-9a53-0e7b1f2d3c4a";

TEST(MusicTools, CatalogRowsAndAnnotations) {
  json tools = music_mcp::catalog();
  struct Row {
    const char* name;
    bool read_only;
  } rows[] = {{"vexa_music_list", true},          {"vexa_music_get", true},
              {"vexa_music_import", false},       {"vexa_music_import_status", true},
              {"vexa_music_organize_status", true}, {"vexa_music_organize", false}};
  // Exactly six music tools, in the order given in rows.
  ASSERT_EQ(tools.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(tools[i]["name"], rows[i].name);
    // Compares the annotations as serialized text, so each hint's value and the set of keys must
    // match exactly.
    EXPECT_EQ(json_text(tools[i]["annotations"]),
              json_text(json{{"readOnlyHint", rows[i].read_only}, {"destructiveHint", false}, {"openWorldHint", false}}))
        << rows[i].name;
    EXPECT_TRUE(music_mcp::handles(rows[i].name));
  }
  EXPECT_EQ(tools[2]["description"],
            "Ask the user to select local files or one folder in Vexa\u2019s native picker on this Mac. The user must "
            "complete the picker; do not pass paths. Indexes at most 1,000 selected entries, leaving originals in "
            "place and uploading nothing. Use a UUID requestId; retry the same UUID to read its receipt without "
            "opening another picker. Cancellation is not success. Receipt includes addedIds, duplicateIds, skipped "
            "counts and nextStep. No persistent folder access is granted.");
  // No tool reaches the operations the desktop app alone may call.
  for (const char* name : {"vexa_music_cancel", "vexa_music_edit", "vexa_music_remove", "vexa_music_reconnect",
                           "vexa_music_preview", "music.cancel", "music.list", "VEXA_MUSIC_LIST"})
    EXPECT_FALSE(music_mcp::handles(name)) << name;
  // An unknown tool is refused even with a data directory that does not exist.
  EXPECT_EQ(message(music_mcp::dispatch("/nonexistent", "vexa_music_remove", json::object())), "Unknown music tool.");
}

TEST(MusicTools, ExactSchemas) {
  json tools = music_mcp::catalog();
  auto schema_of = [&](const char* name) {
    for (const auto& t : tools)
      if (t["name"] == name) return json_text(t["inputSchema"]);
    return std::string();
  };
  // The expected texts list object members in byte order, and this fragment is shared by every
  // schema.
  const std::string workspace = R"("workspaceId":{"minLength":1,"type":"string"})";
  const std::string stable =
      R"("requestId":{"description":"Stable UUID for this operation; use the original UUID when recovering its receipt.","format":"uuid","type":"string"})";
  // The limit defaults to 50 with a maximum of 100. The offset tops out at 10000, matching the
  // range checks tested later.
  EXPECT_EQ(schema_of("vexa_music_list"),
            R"({"additionalProperties":false,"properties":{"kind":{"enum":["audio","video","project","other"],"type":"string"},)"
            R"("limit":{"default":50,"maximum":100,"minimum":1,"type":"integer"},"offset":{"maximum":10000,"minimum":0,"type":"integer"},)"
            R"("query":{"maxLength":500,"type":"string"},)" +
                workspace + R"(},"required":["workspaceId"],"type":"object"})");
  EXPECT_EQ(schema_of("vexa_music_get"), R"({"additionalProperties":false,"properties":{"id":{"minLength":1,"type":"string"},)" +
                                             workspace + R"(},"required":["workspaceId","id"],"type":"object"})");
  EXPECT_EQ(schema_of("vexa_music_import"),
            R"({"additionalProperties":false,"properties":{"mode":{"default":"files","enum":["files","folder"],"type":"string"},)" +
                stable + "," + workspace + R"(},"required":["workspaceId","requestId"],"type":"object"})");
  // Both status tools share one schema with import, minus its mode.
  for (const char* name : {"vexa_music_import_status", "vexa_music_organize_status"})
    EXPECT_EQ(schema_of(name), R"({"additionalProperties":false,"properties":{)" + stable + "," + workspace +
                                   R"(},"required":["workspaceId","requestId"],"type":"object"})")
        << name;
  // The 1,000-byte maximum is only declared here. validate lets a 1,200-byte tags value through in
  // ArgumentChecksInOrder.
  std::string field = R"({"maxLength":1000,"type":"string"})";
  EXPECT_EQ(schema_of("vexa_music_organize"),
            R"({"additionalProperties":false,"properties":{"expectedRevision":{"description":"organizationRevision from the latest music_get or music_list result.","maxLength":64,"minLength":64,"type":"string"},)"
            R"("fields":{"additionalProperties":false,"description":"Only these supplied organization fields change; omitted fields are preserved. Empty text clears an optional field; title cannot be empty.","minProperties":1,"properties":{)"
            R"("artist":)" + field + R"(,"collection":)" + field + R"(,"project":)" + field + R"(,"tags":)" + field +
                R"(,"title":)" + field + R"(,"version":)" + field + R"(},"type":"object"},"id":{"minLength":1,"type":"string"},)"
                R"("requestId":{"description":"New UUID for this exact organization operation. Reuse only for an identical retry; changed input needs a new request.","format":"uuid","type":"string"},)" +
                workspace + R"(},"required":["workspaceId","id","requestId","expectedRevision","fields"],"type":"object"})");
}

TEST(MusicTools, ArgumentChecksInOrder) {
  const json ws = {{"workspaceId", "w"}};
  // Merges the extra members into a copy of ws. validate never checks that "w" names a real
  // workspace.
  auto with = [&](json extra) {
    json args = ws;
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = *it;
    return args;
  };
  const json organize = with({{"id", "e"}, {"requestId", kUuid}, {"expectedRevision", kRevision}, {"fields", {{"title", "T"}}}});
  // Applies changes to the valid organize arguments and then erases the keys in drop.
  auto organize_with = [&](json change, std::vector<std::string> drop = {}) {
    json args = organize;
    for (auto it = change.begin(); it != change.end(); ++it) args[it.key()] = *it;
    for (const auto& key : drop) args.erase(key);
    return args;
  };
  const std::string unsupported = ". Music imports require native user selection, not supplied paths.";
  // Length limits count bytes: 499 'q' plus "é" is 500 characters but 501 bytes, so it is refused.
  // Kind is matched case-sensitively.
  struct Case {
    const char* name;
    const char* tool;
    json arguments;
    std::string result;  // the operation, or the message
  } cases[] = {
      {"unknown tool", "vexa_music_nothing", ws, "Unknown music tool."},
      {"not an object", "vexa_music_list", json::array(), "Tool arguments must be an object."},
      {"path on import", "vexa_music_import", with({{"requestId", kUuid}, {"path", "/x"}}), "Unsupported argument path" + unsupported},
      {"first undeclared by byte order", "vexa_music_get", with({{"id", "e"}, {"zeta", 1}, {"Path", 1}}),
       "Unsupported argument Path" + unsupported},
      {"id and requestId missing", "vexa_music_organize", organize_with({}, {"id", "requestId"}), "id is required."},
      {"null counts as present", "vexa_music_get", with({{"id", nullptr}}), "id must be text."},
      {"bad revision before empty fields", "vexa_music_organize",
       organize_with({{"expectedRevision", "x"}, {"fields", json::object()}}), "expectedRevision has an invalid length."},
      {"empty workspaceId", "vexa_music_list", {{"workspaceId", ""}}, "workspaceId has an invalid length."},
      {"null workspaceId", "vexa_music_list", {{"workspaceId", nullptr}}, "workspaceId must be text."},
      {"query of 500 bytes", "vexa_music_list", with({{"query", std::string(500, 'q')}}), "music.list"},
      {"query of 501 bytes in fewer characters", "vexa_music_list",
       with({{"query", std::string(499, 'q') + "\u00e9"}}), "query has an invalid length."},
      {"kind case counts", "vexa_music_list", with({{"kind", "Audio"}}), "Unsupported kind."},
      {"mode file", "vexa_music_import", with({{"requestId", kUuid}, {"mode", "file"}}), "Unsupported mode."},
      {"limit 0", "vexa_music_list", with({{"limit", 0}}), "limit is outside the supported range."},
      {"limit 101", "vexa_music_list", with({{"limit", 101}}), "limit is outside the supported range."},
      {"limit 2.5", "vexa_music_list", with({{"limit", 2.5}}), "limit must be a nonnegative integer."},
      {"limit -1", "vexa_music_list", with({{"limit", -1}}), "limit must be a nonnegative integer."},
      {"limit 1.0", "vexa_music_list", with({{"limit", 1.0}}), "limit must be a nonnegative integer."},
      {"offset 10000", "vexa_music_list", with({{"offset", 10000}}), "music.list"},
      {"offset 10001", "vexa_music_list", with({{"offset", 10001}}), "offset is outside the supported range."},
      {"revision of 63", "vexa_music_organize", organize_with({{"expectedRevision", std::string(63, 'a')}}),
       "expectedRevision has an invalid length."},
      {"revision of 65", "vexa_music_organize", organize_with({{"expectedRevision", std::string(65, 'a')}}),
       "expectedRevision has an invalid length."},
      {"any 64 bytes", "vexa_music_organize", organize_with({{"expectedRevision", std::string(64, 'Z')}}), "music.organize"},
      {"empty fields", "vexa_music_organize", organize_with({{"fields", json::object()}}),
       "Supply at least one organization field."},
      {"fields not an object", "vexa_music_organize", organize_with({{"fields", "title"}}),
       "Supply at least one organization field."},
      {"genre", "vexa_music_organize", organize_with({{"fields", {{"genre", "x"}}}}),
       "Only typed music organization fields are allowed."},
      {"tags as array", "vexa_music_organize", organize_with({{"fields", {{"tags", json::array()}}}}),
       "Only typed music organization fields are allowed."},
      {"long field passes here", "vexa_music_organize", organize_with({{"fields", {{"tags", std::string(1200, 't')}}}}),
       "music.organize"},
      {"request not a UUID", "vexa_music_import", with({{"requestId", "1234"}}), "requestId must be a UUID."},
      {"request braced upper case", "vexa_music_import_status", with({{"requestId", "{6F1C2B1E-8D0A-4C55-9A53-0E7B1F2D3C4A}"}}),
       "music.importStatus"},
      {"request 32 digits", "vexa_music_organize_status", with({{"requestId", "6f1c2b1e8d0a4c559a530e7b1f2d3c4a"}}),
       "music.organizeStatus"},
      {"request as number", "vexa_music_import", with({{"requestId", 5}}), "requestId must be text."},
  };
  // validate answers the operation name when the arguments pass, or the message when they do not.
  // The cases show the order: undeclared names first, the lowest in byte order winning ('P' sorts
  // before 'z'). Missing required ones come next, id before requestId, and null counts as present.
  // Then come types and lengths, with expectedRevision before fields.
  for (const auto& c : cases) {
    auto r = music_mcp::validate(c.tool, c.arguments);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.name;
  }
}

TEST(MusicTools, RefusedCallsReachNothing) {
  TempDir data;
  // A refused call does not even create the data directory's database.
  EXPECT_EQ(message(music_mcp::dispatch(data.path(), "vexa_music_import", {{"workspaceId", "w"}, {"requestId", "x"}})),
            "requestId must be a UUID.");
  // The refusal happens before anything is written, so the data directory stays empty.
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(MusicTools, ListDefaultsToFifty) {
  Library lib;
  // With no limit or offset given, the result reports 50 and 0.
  auto r = music_mcp::dispatch(lib.data.path(), "vexa_music_list", {{"workspaceId", lib.workspace}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["limit"], 50);
  EXPECT_EQ((*r)["offset"], 0);
  // 100, the schema's maximum, is accepted and reported back.
  r = music_mcp::dispatch(lib.data.path(), "vexa_music_list", {{"workspaceId", lib.workspace}, {"limit", 100}});
  EXPECT_EQ((*r)["limit"], 100);
}

TEST(MusicTools, EndToEndThroughTheServer) {
  TempDir data, media;
  write_file(media / "Opener.wav", "wave");
  write_file(media / "Closer.mp3", "mpeg");
  testing::Zenity zenity;
  zenity.choose({media / "Opener.wav", media / "Closer.mp3"});
  Server srv(data.path(), zenity.env());

  json tools = srv.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  auto first = std::find(names.begin(), names.end(), "vexa_music_list");
  ASSERT_NE(first, names.end());
  // The six music tools appear together, in catalog order.
  EXPECT_EQ(std::vector<std::string>(first, first + 6),
            (std::vector<std::string>{"vexa_music_list", "vexa_music_get", "vexa_music_import",
                                      "vexa_music_import_status", "vexa_music_organize_status", "vexa_music_organize"}));
  // Right after the memory tools, before the media tools.
  ASSERT_NE(first, names.begin());
  EXPECT_TRUE(std::prev(first)->starts_with("vexa_memory_")) << *std::prev(first);
  // The music tools sit right after the memory tools and before the media tools. No media, social
  // or music tool comes before them.
  EXPECT_TRUE((first + 6)->starts_with("vexa_media_")) << *(first + 6);
  for (auto it = names.begin(); it != first; ++it)
    EXPECT_FALSE(it->starts_with("vexa_media") || it->starts_with("vexa_social") || it->starts_with("vexa_music")) << *it;

  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  std::string request = uuid_v4();
  json receipt = srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", request}});
  EXPECT_EQ(receipt["added"], 2);
  // Repeating the same requestId returns the same receipt, byte for byte, and adds nothing.
  EXPECT_EQ(json_text(srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", request}})), json_text(receipt));
  // import_status wraps the same receipt under "receipt".
  EXPECT_EQ(json_text(srv.ok("vexa_music_import_status", {{"workspaceId", workspace}, {"requestId", request}})["receipt"]),
            json_text(receipt));

  json listed = srv.ok("vexa_music_list", {{"workspaceId", workspace}});
  EXPECT_EQ(listed["total"], 2);
  EXPECT_EQ(listed["limit"], 50);
  json opener;
  for (const auto& item : listed["items"]) {
    EXPECT_EQ(item["availability"], "available");
    // List items never expose the original's path.
    EXPECT_FALSE(item.contains("path"));
    // The title of Opener.wav is listed as "Opener", without its extension.
    if (item["title"] == "Opener") opener = item;
  }
  ASSERT_TRUE(opener.is_object());
  std::string organize_id = uuid_v4();
  // " Ana " is stored trimmed, as "Ana". Only artist and collection are supplied, so the title is
  // kept.
  json organized = srv.ok("vexa_music_organize", {{"workspaceId", workspace},
                                                  {"id", opener["id"]},
                                                  {"requestId", organize_id},
                                                  {"expectedRevision", opener["organizationRevision"]},
                                                  {"fields", {{"artist", " Ana "}, {"collection", "Set one"}}}});
  EXPECT_EQ(organized["item"]["artist"], "Ana");
  json read = srv.ok("vexa_music_get", {{"workspaceId", workspace}, {"id", opener["id"]}});
  EXPECT_EQ(read["artist"], "Ana");
  EXPECT_EQ(read["collection"], "Set one");
  // The organize result's new revision matches the one a later get reads.
  EXPECT_EQ(read["organizationRevision"], organized["item"]["organizationRevision"]);
  EXPECT_EQ(srv.ok("vexa_music_organize_status", {{"workspaceId", workspace}, {"requestId", organize_id}})["state"],
            "completed");
  // A path argument is refused on every tool, not only on import.
  EXPECT_EQ(srv.error("vexa_music_get", {{"workspaceId", workspace}, {"id", opener["id"]}, {"path", "/etc"}}),
            "Unsupported argument path. Music imports require native user selection, not supplied paths.");
  // An unknown tool is a JSON-RPC error, not a tool result with isError.
  EXPECT_EQ(srv.call("vexa_music_remove", {{"workspaceId", workspace}, {"id", opener["id"]}})["error"]["message"],
            "unknown Vexa tool");
}

TEST(MusicTools, HeadlessImportIsRefusedBeforeAnyClaim) {
  TempDir data;
  testing::Zenity zenity;
  zenity.choose({"/never"});
  auto env = zenity.env();
  // Clears both display variables from the server's environment, so no picker can be shown.
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Server srv(data.path(), env);
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  std::string request = uuid_v4();
  EXPECT_EQ(srv.error("vexa_music_import", {{"workspaceId", workspace}, {"requestId", request}}),
            "Native file picker is unavailable on this system");
  // Nothing was recorded for this request, so its status is still not_started.
  EXPECT_EQ(srv.ok("vexa_music_import_status", {{"workspaceId", workspace}, {"requestId", request}})["state"],
            "not_started");
  // The zenity script was never run.
  EXPECT_EQ(zenity.shown(), 0);
}

}  // namespace
}  // namespace vexa
