// Imports through the real vexa-mcp and a stand-in zenity: two servers
// importing at once, long and odd file names from the picker, far-future
// file times, and the integer arguments of the music tools as sent on the
// wire.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using testing::TempDir;
using testing::write_file;
using testing::Zenity;

// Sends a fresh UUID as requestId on every call, so each call is a new import and never a retry
// that would return an earlier receipt. The mode is "files" unless the caller passes "folder".
json import(Server& srv, const std::string& workspace, const std::string& mode = "files") {
  return srv.call("vexa_music_import", {{"workspaceId", workspace}, {"requestId", uuid_v4()}, {"mode", mode}});
}

// Reads result.isError, treating a missing flag as false. A failure yields the first content text
// and a success yields "(succeeded)", so one EXPECT_EQ can check either outcome.
std::string error_of(const json& response) {
  const json& result = response["result"];
  return result.value("isError", false) ? result["content"][0]["text"].get<std::string>() : "(succeeded)";
}

// Every path of the workspace's entries, by filename.
std::map<std::string, std::string> stored_paths(const std::string& data_dir) {
  // Reads the database file directly rather than through a tool. The map is keyed by the metadata
  // filename, so a second entry with the same filename would replace the first; the tests that use
  // it choose distinct names.
  auto db = Db::open(data_dir + "/vexa.sqlite");
  auto stmt = db->prepare("SELECT json_extract(metadata,'$.filename'),path FROM music_items");
  std::map<std::string, std::string> paths;
  (void)stmt->each([&] { paths[stmt->text(0)] = stmt->text(1); });
  return paths;
}

// Two servers share one data directory and one zenity script, but each has its own list of 1,000
// files. Server one reads the list tagged "1" and server two the list tagged "2", so both imports
// can add every file they chose.
TEST(MusicServer, TwoServersImportingAtOnceBothComplete) {
  TempDir data, media;
  Zenity zenity;
  const int kFiles = 1000;
  for (std::string tag : {"1", "2"}) {
    std::vector<std::string> chosen;
    fs::create_directory(media / tag);
    for (int i = 0; i < kFiles; ++i) {
      // Paths contain spaces, for example "media/1/take 0.wav", so the server must not split the
      // picker's answer at spaces.
      chosen.push_back(media / (tag + "/take " + std::to_string(i) + ".wav"));
      write_file(chosen.back());
    }
    // Writes the list to "chosen1" or "chosen2", which the script picks through VEXA_TEST_CHOOSER.
    zenity.choose(chosen, tag);
  }
  // Makes the gate before either server starts, so every picker run from here on waits for
  // release().
  zenity.gate();
  // Both servers use the same data directory. Only the chooser tag in their environments differs.
  Server one(data.path(), zenity.env("1")), two(data.path(), zenity.env("2"));
  std::string workspace = one.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  // Six rounds repeat the race, so a lock conflict has more than one chance to show.
  for (int round = 1; round <= 6; ++round) {
    for (Server* srv : {&one, &two}) {
      // Builds the tools/call request by hand and only sends it. Neither send waits for an answer,
      // so both imports are in flight together.
      json call = {{"jsonrpc", "2.0"},
                   {"id", round},
                   {"method", "tools/call"},
                   {"params",
                    {{"name", "vexa_music_import"},
                     {"arguments", {{"workspaceId", workspace}, {"requestId", uuid_v4()}}}}}};
      srv->send_line(json_text(call));
    }
    // Both pickers are open before either is answered.
    for (int waited = 0; !(zenity.ready("1") && zenity.ready("2")); ++waited) {
      // At 1 ms per wait, 20,000 waits give the pickers about 20 seconds to open.
      ASSERT_LT(waited, 20000) << "round " << round << ": a picker never opened";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Removes this round's ready marks, so the next round's wait sees only new ones.
    fs::remove(zenity.dir / "ready1");
    fs::remove(zenity.dir / "ready2");
    // Writes two "go" lines, one for each picker blocked on the gate.
    zenity.release(2);
    for (Server* srv : {&one, &two}) {
      auto line = srv->read_line();
      ASSERT_TRUE(line) << "round " << round;
      json response = json::parse(*line);
      ASSERT_EQ(error_of(response), "(succeeded)") << "round " << round;
      // The two lists do not overlap, so each server adds all 1,000 of its own files.
      EXPECT_EQ(response["result"]["structuredContent"]["added"], kFiles) << "round " << round;
    }
    // The next round adds them all again.
    auto db = Db::open(data / "vexa.sqlite");
    // Counts distinct paths over both servers: 1,000 from each gives 2,000.
    auto count = db->prepare("SELECT count(DISTINCT path) FROM music_items");
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(count->int64(0), 2 * kFiles) << "round " << round;
    // Drops the counting statement before the same connection runs the DELETE.
    count = {};
    // The busy timeout lets the DELETE wait up to 5,000 ms if a server still holds the database.
    ASSERT_TRUE(db->exec("PRAGMA busy_timeout=5000; DELETE FROM music_items;"));
  }
}

// The script joins names with '|' by default and ends its answer with one newline. The names
// chosen here contain both characters, so the server must not split at either.
TEST(MusicServer, ChosenNamesComeBackWhole) {
  TempDir data, media;
  Zenity zenity;
  Server srv(data.path(), zenity.env());
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  // Split at newlines, the first name would index "x", which nobody chose.
  for (const char* name : {"x", "y.mp3", "x\ny.mp3", "a|b.wav", "last\n"}) write_file(media / name);
  // "x" and "y.mp3" exist on disk but are not chosen. If the server split "x\ny.mp3" at its
  // newline, it would index them.
  zenity.choose({media / "x\ny.mp3", media / "a|b.wav", media / "last\n"});
  json receipt = srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", uuid_v4()}});
  // Three chosen names give three entries, and nothing is skipped.
  EXPECT_EQ(receipt["added"], 3);
  EXPECT_EQ(receipt["skipped"], 0);
  // "last\n" keeps its own trailing newline, even though the picker's answer also ends in a
  // newline.
  EXPECT_EQ(stored_paths(data.path()), (std::map<std::string, std::string>{{"x\ny.mp3", media / "x\ny.mp3"},
                                                                           {"a|b.wav", media / "a|b.wav"},
                                                                           {"last\n", media / "last\n"}}));

  // One folder comes back whole, whatever its name holds.
  fs::create_directory(media / "set\nlist");
  write_file(media / "set\nlist/opener.wav");
  // The chosen folder's name contains a newline.
  zenity.choose({media / "set\nlist"});
  receipt = srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", uuid_v4()}, {"mode", "folder"}});
  EXPECT_EQ(receipt["added"], 1);
  // The file is found through the folder, and its stored path keeps the newline in the folder
  // name.
  EXPECT_EQ(stored_paths(data.path())["opener.wav"], media / "set\nlist/opener.wav");
}

TEST(MusicServer, LongPathsUpToTheFileLimit) {
  TempDir data, media;
  Zenity zenity;
  Server srv(data.path(), zenity.env());
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  // Paths of about 3.5 KB each.
  std::string deep = media.path();
  while (deep.size() < 3300) deep += "/" + std::string(200, 'd');
  // Each loop step adds "/" plus 200 'd' characters until the directory path reaches 3,300
  // characters.
  fs::create_directories(deep);
  auto chosen = [&](int count) {
    std::vector<std::string> paths;
    // Each file name adds 80 't' characters, the index and ".wav", so a path is roughly 3.4 to 3.5
    // KB.
    for (int i = 0; i < count; ++i) paths.push_back(deep + "/" + std::string(80, 't') + std::to_string(i) + ".wav");
    return paths;
  };
  // Only the first 330 files are written. The 1,001 and 1,200 cases name files that do not exist,
  // so the expected outcome for them is the count message and not a missing-file result.
  for (const auto& path : chosen(330)) write_file(path);
  struct Case {
    int count;
    std::string outcome;  // the failure, or the number added
  } cases[] = {
      {330, "330"},  // over 1 MiB of answer
      {1001, "Select at most 1,000 files per import."},
      {1200, "Select at most 1,000 files per import."},
  };
  // For 330 paths the picker answers about 330 × 3,500 = 1,155,000 bytes, which is more than
  // 1,048,576.
  for (const auto& c : cases) {
    zenity.choose(chosen(c.count));
    json response = import(srv, workspace);
    std::string failure = error_of(response);
    std::string outcome =
        failure == "(succeeded)" ? json_text(response["result"]["structuredContent"]["added"]) : failure;
    EXPECT_EQ(outcome, c.outcome) << c.count << " paths";
  }
  // The two refused cases added nothing, so the store holds only the 330 entries from the first
  // case.
  EXPECT_EQ(stored_paths(data.path()).size(), 330u);
}

TEST(MusicServer, FarFutureFileTimeKeepsItsExactIdentity) {
  // tmpfs keeps times far past what 64-bit nanoseconds hold; most disks stop earlier.
  TempDir data;
  // mkdtemp replaces the X's in place, which is why the std::string's own buffer is passed.
  std::string media = "/dev/shm/vexa-music-XXXXXX";
  if (!::mkdtemp(media.data())) GTEST_SKIP() << "no /dev/shm here";
  // Removes the tmpfs directory when the test ends, including when it skips or fails early.
  struct Cleanup {
    std::string path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{media};
  std::string file = media + "/far.wav";
  // "wave" is 4 bytes, which is the 4 in the expected fingerprint.
  write_file(file, "wave");
  // UTIME_OMIT keeps the access time. The modification time becomes 20000000000 s plus 123456789
  // ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {20000000000, 123456789}};  // 2603-10-11
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Skips the test if the file system clamped the time instead of storing it.
  if (st.st_mtim.tv_sec != 20000000000) GTEST_SKIP() << "this file system cannot date a file in 2603";

  Zenity zenity;
  zenity.choose({file});
  Server srv(data.path(), zenity.env());
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  EXPECT_EQ(srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", uuid_v4()}})["added"], 1);
  auto db = Db::open(data / "vexa.sqlite");
  auto stmt = db->prepare("SELECT fingerprint FROM music_items");
  ASSERT_TRUE(stmt->step().value_or(false));
  // The fingerprint is device:inode:size:time. Counting 20000000000 s in nanoseconds would give
  // 20000000000123456789, which is larger than the unsigned 64-bit maximum of
  // 18446744073709551615. The expected text is therefore the seconds followed by the nine
  // nanosecond digits, written out in full.
  EXPECT_EQ(stmt->text(0), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":4:20000000000123456789");
  json item = srv.ok("vexa_music_list", {{"workspaceId", workspace}})["items"][0];
  // Even with a time past 64-bit nanoseconds, the listed entry is still reported as available.
  EXPECT_EQ(item["availability"], "available");
  // The list reports the modification time in whole seconds.
  EXPECT_EQ(item["modified"], 20000000000);
}

TEST(MusicServer, IntegerArgumentsAsWritten) {
  TempDir data;
  // No zenity environment is needed, because listing never opens a picker.
  Server srv(data.path());
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  struct Case {
    const char* argument;  // JSON text of one list argument
    const char* message;   // nullptr: answered
  } cases[] = {
      {R"("offset":18446744073709551616)", "offset is outside the supported range."},
      {R"("offset":100000000000000000000000)", "offset is outside the supported range."},
      {R"("limit":18446744073709551616)", "limit is outside the supported range."},
      {R"("offset":18446744073709551615)", "offset is outside the supported range."},
      {R"("offset":10001)", "offset is outside the supported range."},
      {R"("offset":10000)", nullptr},
      {R"("offset":1e2)", "offset must be a nonnegative integer."},
      {R"("offset":1.5)", "offset must be a nonnegative integer."},
      {R"("offset":-1)", "offset must be a nonnegative integer."},
      {R"("offset":-18446744073709551617)", "offset must be a nonnegative integer."},
      {R"("limit":"5")", "limit must be a nonnegative integer."},
  };
  for (const auto& c : cases) {
    // Writes the request text by hand so each number reaches the server exactly as written. A json
    // value built in C++ could not hold 18446744073709551616, and 1e2 would become 100.
    srv.send_line(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vexa_music_list","arguments":{)" +
                  std::string(c.argument) + R"(,"workspaceId":")" + workspace + R"("}}})");
    auto line = srv.read_line();
    ASSERT_TRUE(line) << c.argument;
    // Integers of any size that are too large get the range message. Fractions, exponent forms,
    // negatives and strings get the nonnegative-integer message. 10000 is the largest offset
    // accepted.
    EXPECT_EQ(error_of(json::parse(*line)), c.message ? c.message : "(succeeded)") << c.argument;
  }
}

// The music library's own connection is opened as the workspace store's
// are: closing it leaves the log where it is, so none of its calls removes
// and remakes the log (and, with it, whatever stands at that name by then).
TEST(MusicServer, MusicCallsLeaveTheLogInPlace) {
  TempDir data, media;
  std::string file = media / "take.wav";
  write_file(file, "wave");
  Zenity zenity;
  zenity.choose({file});
  Server srv(data.path(), zenity.env());
  std::string workspace = srv.ok("vexa_workspace_create", {{"name", "Band"}})["id"];
  // Makes one write to the workspace store before the first check, so the log file exists to be
  // compared.
  srv.ok("vexa_records_save", {{"workspaceId", workspace}, {"entity", "tasks"}, {"title", "Kept"}});
  // Uses lstat so that a symlink at the log's name is measured itself, not followed. The result is
  // the file's identity as a device and inode pair.
  auto log = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat((data / "vexa.sqlite-wal").c_str(), &st), 0);
    return std::pair(st.st_dev, st.st_ino);
  };
  const auto before = log();
  std::string request = uuid_v4();
  // The test then calls all six music tools in turn: import, list, get, organize, import_status
  // and organize_status.
  EXPECT_EQ(srv.ok("vexa_music_import", {{"workspaceId", workspace}, {"requestId", request}})["added"], 1);
  json item = srv.ok("vexa_music_list", {{"workspaceId", workspace}})["items"][0];
  srv.ok("vexa_music_get", {{"workspaceId", workspace}, {"id", item["id"]}});
  std::string organize = uuid_v4();
  // The expected revision comes from the list result just read.
  srv.ok("vexa_music_organize", {{"workspaceId", workspace},
                                 {"id", item["id"]},
                                 {"requestId", organize},
                                 {"expectedRevision", item["organizationRevision"]},
                                 {"fields", {{"title", "Renamed"}}}});
  srv.ok("vexa_music_import_status", {{"workspaceId", workspace}, {"requestId", request}});
  srv.ok("vexa_music_organize_status", {{"workspaceId", workspace}, {"requestId", organize}});
  // Confirms the organize call took effect before the log's identity is compared.
  EXPECT_EQ(srv.ok("vexa_music_list", {{"workspaceId", workspace}})["items"][0]["title"], "Renamed");
  // The same device and inode after every call mean the log was never removed and made again.
  EXPECT_EQ(log(), before);
}

}  // namespace
}  // namespace vexa
