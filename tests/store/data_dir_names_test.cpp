// The fixed names the server opens or creates in the data directory, with a
// link or a FIFO planted at them, through the real vexa-mcp: each call is
// refused at once with its own message, nothing is made through a link or
// changed anywhere, and the process goes on answering.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// Every entry below `root`, never following a link: name, kind and mode.
std::map<std::string, unsigned> entries(const std::string& root) {
  std::map<std::string, unsigned> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) out[fs::relative(it->path(), root).string()] = st.st_mode;
  }
  return out;
}

enum class Plant { DanglingLink, LiveLink, Fifo };
enum class Tool { Database, Slot, Backup };

TEST(DataDirectoryNames, LinksAndFifosAtFixedNamesAreRefusedWithoutSideEffects) {
  struct Case {
    const char* name;
    std::string at;  // below the data directory; {ws} stands for the workspace id
    Plant plant;
    Tool tool;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"database dangling link", "vexa.sqlite", Plant::DanglingLink, Tool::Database,
       "Vexa database path cannot be a symlink"},
      {"database live link", "vexa.sqlite", Plant::LiveLink, Tool::Database, "Vexa database path cannot be a symlink"},
      {"database fifo", "vexa.sqlite", Plant::Fifo, Tool::Database, "vexa.sqlite is not a regular file"},
      {"inbox live link", "image-inbox", Plant::LiveLink, Tool::Slot, "Symbolic links are not accepted for images"},
      {"inbox dangling link", "image-inbox", Plant::DanglingLink, Tool::Slot,
       "Symbolic links are not accepted for images"},
      {"inbox fifo", "image-inbox", Plant::Fifo, Tool::Slot, "image-inbox is not a directory"},
      {"workspace folder live link", "image-inbox/{ws}", Plant::LiveLink, Tool::Slot,
       "Symbolic links are not accepted for images"},
      {"backups live link", "backups", Plant::LiveLink, Tool::Backup, "Vexa data directory cannot be a symlink"},
      {"backups dangling link", "backups", Plant::DanglingLink, Tool::Backup,
       "Vexa data directory cannot be a symlink"},
      {"backups fifo", "backups", Plant::Fifo, Tool::Backup, "backups is not a directory"},
  };
  for (const auto& launch : testing::launches()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + launch.name);
      TempDir data, outside;
      Server srv(data.path(), {}, {}, launch.program);
      std::string ws;
      if (c.tool != Tool::Database) ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
      std::string at = c.at;
      if (auto brace = at.find("{ws}"); brace != std::string::npos) at.replace(brace, 4, ws);
      fs::create_directories(fs::path(data / at).parent_path());
      // Private, as the server makes them: a walk gives its folders that mode.
      for (fs::path up = fs::path(data / at).parent_path(); up != data.path(); up = up.parent_path())
        fs::permissions(up, fs::perms::owner_all, fs::perm_options::replace);

      // The link's target: a folder for the folders, an empty file for the database.
      std::string target = outside / "target";
      if (c.plant == Plant::LiveLink) {
        if (c.tool == Tool::Database)
          std::ofstream{target};
        else
          fs::create_directory(target);
      }
      if (c.plant == Plant::Fifo)
        ASSERT_EQ(::mkfifo((data / at).c_str(), 0644), 0);
      else
        fs::create_symlink(target, data / at);

      json args = json::object();
      const char* tool = "vexa_workspace_get";
      if (c.tool == Tool::Slot) {
        tool = "vexa_media_import_prepare";
        args = {{"workspaceId", ws}, {"requestId", uuid_v4()}, {"format", "png"}};
      } else if (c.tool == Tool::Backup) {
        tool = "vexa_backup_create";
        args = {{"workspaceId", ws}};
      }
      auto before = entries(data.path());
      auto outside_before = entries(outside.path());
      EXPECT_EQ(srv.error(tool, args), c.message);
      EXPECT_EQ(entries(data.path()), before);
      EXPECT_EQ(entries(outside.path()), outside_before);
      if (c.plant == Plant::LiveLink && c.tool == Tool::Database) EXPECT_EQ(fs::file_size(target), 0u);

      // The same process still answers, the same way.
      EXPECT_EQ(srv.error(tool, args), c.message);
      if (c.tool != Tool::Database) EXPECT_EQ(srv.ok("vexa_workspace_get", json::object()).at("id"), ws);
    }
  }
}

// The names SQLite opens beside the database by itself: a FIFO there would
// block its first open for ever, and a hard link would have it write its log
// into another file. Each is refused at once, naming only the file.
TEST(DataDirectoryNames, PlantsBesideTheDatabaseAreRefusedAtOnce) {
  enum class Side { Fifo, HardLinkToDatabase, HardLinkOutside, Link };
  struct Case {
    const char* suffix;
    Side plant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"-journal", Side::Fifo, "vexa.sqlite-journal is not a regular file"},
      {"-wal", Side::Fifo, "vexa.sqlite-wal is not a regular file"},
      {"-shm", Side::Fifo, "vexa.sqlite-shm is not a regular file"},
      {"-wal", Side::HardLinkToDatabase, "vexa.sqlite-wal has more than one link"},
      {"-wal", Side::HardLinkOutside, "vexa.sqlite-wal has more than one link"},
      {"-shm", Side::HardLinkOutside, "vexa.sqlite-shm has more than one link"},
      {"-journal", Side::HardLinkOutside, "vexa.sqlite-journal has more than one link"},
      {"-wal", Side::Link, "vexa.sqlite-wal is not a regular file"},
  };
  // One tool of each kind of connection: the store's own, the music
  // library's, and the music library's read-only status read.
  const std::vector<std::string> tools = {"vexa_records_list", "vexa_music_list", "vexa_music_import_status"};
  for (const auto& launch : testing::launches()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.suffix) + " " + c.message + ", " + launch.name);
      TempDir data, outside;
      std::string victim = outside / "victim";
      { std::ofstream(victim) << "keep me"; }
      Server srv(data.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, {}, launch.program);
      std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
      std::string task =
          srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "Kept"}}).at("id");
      srv.ok("vexa_music_list", {{"workspaceId", ws}});

      // SQLite keeps its log and shared memory beside the database between
      // calls; the plant takes the name's place.
      std::string at = data / ("vexa.sqlite" + std::string(c.suffix));
      std::string saved = data / "saved-side-file";
      bool had = fs::exists(fs::symlink_status(at));
      if (had) fs::rename(at, saved);
      switch (c.plant) {
        case Side::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Side::HardLinkToDatabase: fs::create_hard_link(data / "vexa.sqlite", at); break;
        case Side::HardLinkOutside: fs::create_hard_link(victim, at); break;
        case Side::Link: fs::create_symlink(victim, at); break;
      }
      for (const auto& tool : tools) {
        json args{{"workspaceId", ws}};
        if (tool == "vexa_records_list") args["entity"] = "tasks";
        if (tool == "vexa_music_import_status") args["requestId"] = uuid_v4();
        EXPECT_EQ(srv.error(tool, args), c.message) << tool;
      }
      EXPECT_EQ(srv.request({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"}}).at("result"), json::object());
      std::ifstream in(victim);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

      // Once the name is clear again, the same process reads every record.
      fs::remove(at);
      if (had) fs::rename(saved, at);
      json listed = srv.ok("vexa_records_list", {{"workspaceId", ws}, {"entity", "tasks"}});
      ASSERT_EQ(listed.at("items").size(), 1u);
      EXPECT_EQ(listed.at("items")[0].at("id"), task);
      EXPECT_EQ(testing::integrity(data / "vexa.sqlite"), "ok");
    }
  }
}

}  // namespace
}  // namespace vexa
