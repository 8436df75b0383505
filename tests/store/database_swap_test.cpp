// A process on the same machine swaps the database's name with a link, back
// and forth, while the real vexa-mcp answers calls: whatever the timing, no
// connection follows the link, so a missing target is never created and a
// database outside is never changed, and every acknowledged record stays.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "core/sqlite.hpp"
#include "core/uuid.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;

// The file's digest, so a difference does not print a whole database.
std::string digest_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Every entry below `root` with its kind, mode, size and modification time.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// A call's answer text, success or failure.
std::string text_of(const json& answer) {
  return answer.at("result").at("content")[0].at("text").get<std::string>();
}

// The seccomp mode of a process ("2": a filter is in force).
std::string seccomp_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Seccomp:")) return line.substr(line.find_first_not_of(" \t", 8));
  return "";
}

TEST(DatabaseSwap, ALinkSwappedInIsNeverFollowed) {
  enum class Target { Missing, OutsideDatabase };
  for (Target target : {Target::Missing, Target::OutsideDatabase}) {
    SCOPED_TRACE(target == Target::Missing ? "link to a missing file" : "link to a database outside");
    TempDir data, outside;
    std::string outside_db = outside / "other.sqlite";
    if (target == Target::OutsideDatabase) {
      auto db = Db::open(outside_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE notes(x); INSERT INTO notes VALUES('mine');"));
    }
    std::string outside_digest = digest_of(outside_db);
    auto outside_before = snapshot(outside.path());

    Server srv(data.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
    srv.ok("vexa_music_list", {{"workspaceId", ws}});
    std::string live = data / "vexa.sqlite";
    std::string swap = data / "swap";
    fs::create_symlink(outside_db, swap);

    testing::NameSwapper swapper(swap, live);
    std::vector<std::string> saved;
    int calls = 0, refused = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      std::string tool;
      json args{{"workspaceId", ws}};
      switch (calls % 5) {
        case 0:
          tool = "vexa_records_save";
          args.update({{"entity", "tasks"}, {"title", "Task " + std::to_string(calls)}});
          break;
        case 1: tool = "vexa_workspace_get"; break;
        case 2: tool = "vexa_music_list"; break;
        case 3:
          tool = "vexa_music_import_status";
          args["requestId"] = uuid_v4();
          break;
        case 4: tool = "vexa_backup_create"; break;
      }
      json answer = srv.call(tool, args);
      ASSERT_TRUE(answer.contains("result")) << tool;
      bool failed = answer.at("result").at("isError").get<bool>();
      if (failed) ++refused;
      if (!failed && tool == "vexa_records_save") saved.push_back(answer.at("result").at("structuredContent").at("id"));
      ++calls;
    }
    swapper.stop();
    ASSERT_GT(swapper.swaps(), 100);
    ASSERT_TRUE(fs::is_symlink(swap)) << "the swapper must end with the database at its own name";

    // Nothing happened outside: no file made, the database there untouched.
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    EXPECT_EQ(digest_of(outside_db), outside_digest);
    EXPECT_FALSE(fs::exists(outside / "other.sqlite-wal"));

    // The same process goes on answering and saving, and every acknowledged
    // save is kept.
    fs::remove(swap);
    EXPECT_EQ(srv.request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}}).at("result"), json::object());
    saved.push_back(srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "After"}}).at("id"));
    for (const auto& id : saved)
      EXPECT_EQ(srv.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", id}}).at("id"), id);
    EXPECT_EQ(testing::integrity(live), "ok");
    RecordProperty("calls", calls);
    RecordProperty("refused", refused);
  }
}

// The same with the backups folder: a backup is made only inside it.
TEST(DatabaseSwap, ABackupsFolderSwappedForALinkGetsNothingOutside) {
  TempDir data, outside;
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
  auto outside_before = snapshot(outside.path());
  Server srv(data.path());
  std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  srv.ok("vexa_backup_create", {{"workspaceId", ws}});
  std::string backups = data / "backups";
  std::string swap = data / "swap";
  fs::create_directory_symlink(outside.path(), swap);

  testing::NameSwapper swapper(swap, backups);
  int made = 0, damaged = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    json answer = srv.call("vexa_backup_create", {{"workspaceId", ws}});
    ASSERT_TRUE(answer.contains("result"));
    if (!answer.at("result").at("isError").get<bool>()) ++made;
    // The database is sound all along: a copy that could not be reached
    // is no sign of damage.
    else if (answer.at("result").at("content")[0].at("text").get<std::string>().find("damaged") != std::string::npos)
      ++damaged;
  }
  EXPECT_EQ(damaged, 0);
  swapper.stop();
  ASSERT_GT(swapper.swaps(), 100);
  RecordProperty("made", made);
  ASSERT_TRUE(fs::is_symlink(swap)) << "the swapper must end with the folder at its own name";
  struct stat st {};
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(snapshot(outside.path()), outside_before);
  srv.ok("vexa_backup_create", {{"workspaceId", ws}});
  EXPECT_EQ(testing::integrity(data / "vexa.sqlite"), "ok");
}

// A process exchanges the database's log with a hard link to a file outside,
// back and forth, while saves run: SQLite opens the log by name whenever a
// connection first needs it, and each open judges what it got, so no frame
// is written into the other file and none is lost from the real log.
TEST(DatabaseSwap, AHardLinkExchangedWithTheLogTakesNothing) {
  TempDir data, outside;
  std::string victim = outside / "victim";
  std::ofstream(victim) << std::string(4096, 'v');
  std::string victim_digest = digest_of(victim);
  Server srv(data.path());
  std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
  std::vector<std::string> saved;
  saved.push_back(srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "Before"}}).at("id"));
  std::string log = data / "vexa.sqlite-wal", swap = data / "swap";
  ASSERT_TRUE(fs::is_regular_file(log));
  fs::create_hard_link(victim, swap);

  testing::NameSwapper swapper(swap, log);
  int calls = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3); std::chrono::steady_clock::now() < until;
       ++calls) {
    json answer = srv.call("vexa_records_save",
                           {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "Task " + std::to_string(calls)}});
    ASSERT_TRUE(answer.contains("result"));
    if (!answer.at("result").at("isError").get<bool>())
      saved.push_back(answer.at("result").at("structuredContent").at("id"));
  }
  swapper.stop();
  ASSERT_EQ(swapper.error(), 0);
  ASSERT_GT(swapper.swaps(), 100);
  RecordProperty("saved", static_cast<int>(saved.size()));

  EXPECT_EQ(digest_of(victim), victim_digest);
  fs::remove(swap);
  EXPECT_EQ(testing::integrity(data / "vexa.sqlite"), "ok");
  // The same process and a new one both read every acknowledged save.
  saved.push_back(srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "After"}}).at("id"));
  srv.close_input();
  ASSERT_EQ(srv.wait(), 0);
  Server next(data.path());
  for (const auto& id : saved)
    EXPECT_EQ(next.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", id}}).at("id"), id);
}

// A process exchanges the data directory itself with a link to another
// folder that holds a database of its own, back and forth, while saves,
// backups, slot preparations and receipts run. Each call reaches the data
// directory it opened or is refused; the other folder gets nothing.
TEST(DatabaseSwap, TheDataDirectoryExchangedWithALinkReachesNothingOutside) {
  for (const auto& launch : testing::launches()) {
    SCOPED_TRACE(launch.name);
    TempDir parent, outside;
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    std::string outside_db = outside / "vexa.sqlite";
    {
      auto db = Db::open(outside_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE notes(x); INSERT INTO notes VALUES('mine');"));
    }
    ASSERT_EQ(::chmod(outside_db.c_str(), 0644), 0);
    std::string outside_digest = digest_of(outside_db);
    auto outside_before = snapshot(outside.path());

    std::string data = parent / "data", swap = parent / "swap";
    Server srv(data, {}, {}, launch.program);
    std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
    srv.ok("vexa_backup_create", {{"workspaceId", ws}});
    srv.ok("vexa_music_list", {{"workspaceId", ws}});
    fs::create_directory_symlink(outside.path(), swap);

    testing::NameSwapper swapper(swap, data);
    std::vector<std::string> saved;
    int calls = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3); std::chrono::steady_clock::now() < until;
         ++calls) {
      std::string tool;
      json args{{"workspaceId", ws}};
      switch (calls % 5) {
        case 0:
          tool = "vexa_records_save";
          args.update({{"entity", "tasks"}, {"title", "Task " + std::to_string(calls)}});
          break;
        case 1: tool = "vexa_backup_create"; break;
        case 2:
          tool = "vexa_media_import_prepare";
          args.update({{"requestId", uuid_v4()}, {"format", "png"}});
          break;
        case 3: tool = "vexa_workspace_get"; break;
        case 4: tool = "vexa_music_list"; break;
      }
      json answer = srv.call(tool, args);
      ASSERT_TRUE(answer.contains("result")) << tool;
      EXPECT_EQ(text_of(answer).find("readonly"), std::string::npos) << tool << ": " << text_of(answer);
      if (!answer.at("result").at("isError").get<bool>() && tool == "vexa_records_save")
        saved.push_back(answer.at("result").at("structuredContent").at("id"));
    }
    swapper.stop();
    ASSERT_EQ(swapper.error(), 0);
    ASSERT_GT(swapper.swaps(), 100);
    ASSERT_TRUE(fs::is_symlink(swap)) << "the swapper must end with the data directory at its own name";
    RecordProperty("saved", static_cast<int>(saved.size()));

    EXPECT_EQ(snapshot(outside.path()), outside_before);
    EXPECT_EQ(digest_of(outside_db), outside_digest);
    struct stat st {};
    ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    EXPECT_EQ(testing::integrity(data + "/vexa.sqlite"), "ok");
    EXPECT_TRUE(fs::is_regular_file(data + "/agent-last-call.json"));
    srv.close_input();
    ASSERT_EQ(srv.wait(), 0);
    Server next(data);
    for (const auto& id : saved)
      EXPECT_EQ(next.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", id}}).at("id"), id);
  }
}

// The log exchanged, back and forth, with a FIFO and then with a hard link
// to a file outside, while saves and music lists alternate: every
// connection to the database, the music library's included, judges the log
// as it opens it, never comes back read-only, and never removes the log by
// name on closing, so what stands at the name then is not taken for it.
TEST(DatabaseSwap, TheLogExchangedDuringSavesAndMusicCallsLosesNothing) {
  enum class Plant { Fifo, HardLink };
  for (const auto& launch : testing::launches()) {
    for (Plant plant : {Plant::Fifo, Plant::HardLink}) {
      SCOPED_TRACE(std::string(launch.name) + (plant == Plant::Fifo ? ", a FIFO" : ", a hard link outside"));
      TempDir data, outside;
      std::string victim = outside / "victim";
      std::ofstream(victim) << std::string(4096, 'v');
      std::string victim_digest = digest_of(victim);
      Server srv(data.path(), {}, {}, launch.program);
      std::string ws = srv.ok("vexa_workspace_create", {{"name", "Band"}}).at("id");
      if (!launch.program.empty()) EXPECT_EQ(seccomp_of(srv.pid()), "2") << "openat2 must be refused";
      srv.ok("vexa_music_list", {{"workspaceId", ws}});
      std::vector<std::string> saved;
      saved.push_back(
          srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "Before"}}).at("id"));
      std::string log = data / "vexa.sqlite-wal", swap = data / "swap";
      ASSERT_TRUE(fs::is_regular_file(log));
      if (plant == Plant::Fifo) ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
      else fs::create_hard_link(victim, swap);

      testing::NameSwapper swapper(swap, log);
      int calls = 0;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
           std::chrono::steady_clock::now() < until; ++calls) {
        json answer = calls % 2 == 0 ? srv.call("vexa_records_save", {{"workspaceId", ws},
                                                                      {"entity", "tasks"},
                                                                      {"title", "Task " + std::to_string(calls)}})
                                     : srv.call("vexa_music_list", {{"workspaceId", ws}});
        ASSERT_TRUE(answer.contains("result"));
        EXPECT_EQ(text_of(answer).find("readonly"), std::string::npos) << text_of(answer);
        if (calls % 2 == 0 && !answer.at("result").at("isError").get<bool>())
          saved.push_back(answer.at("result").at("structuredContent").at("id"));
      }
      swapper.stop();
      ASSERT_EQ(swapper.error(), 0) << "a name was removed that only the swapper may change";
      ASSERT_GT(swapper.swaps(), 100);
      RecordProperty("saved", static_cast<int>(saved.size()));

      EXPECT_EQ(digest_of(victim), victim_digest);
      fs::remove(swap);
      EXPECT_EQ(testing::integrity(data / "vexa.sqlite"), "ok");
      saved.push_back(
          srv.ok("vexa_records_save", {{"workspaceId", ws}, {"entity", "tasks"}, {"title", "After"}}).at("id"));
      srv.close_input();
      ASSERT_EQ(srv.wait(), 0);
      Server next(data.path());
      for (const auto& id : saved)
        EXPECT_EQ(next.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", "tasks"}, {"id", id}}).at("id"), id);
      EXPECT_EQ(testing::integrity(data / "vexa.sqlite"), "ok");
    }
  }
}

}  // namespace
}  // namespace vexa
