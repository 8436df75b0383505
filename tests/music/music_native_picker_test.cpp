// The music library's open panel over a fake zenity: what it asks for, the
// environment the chooser runs in, and paths handed back byte for byte.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a fake zenity that records its arguments and locale settings and
// prints `answer`; the parent environment carries a portal and a locale.
struct Chooser {
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit Chooser(const std::string& answer) {
    fs::create_directory(dir / "bin");
    testing::write_file(dir / "answer", answer);
    testing::write_file(dir / "bin/zenity",
                        "#!/bin/sh\nd=$(dirname \"$0\")/..\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
                        "echo \"LC_ALL=${LC_ALL-unset} GTK_USE_PORTAL=${GTK_USE_PORTAL-unset}\" > \"$d/env\"\n"
                        "cat \"$d/answer\"\n");
    ::chmod((dir / "bin/zenity").c_str(), 0755);
    set("PATH", dir / "bin" + ":/usr/bin:/bin");
    set("DISPLAY", ":3");
    set("GTK_USE_PORTAL", "1");
    set("LC_ALL", "fr_FR.ISO-8859-1");
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Chooser() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  std::string args() { return slurp(dir / "args"); }
  std::string env() { return slurp(dir / "env"); }
};

const std::string kTitle = "--title=Vexa: index selected local music \u2014 nothing is uploaded";

TEST(MusicPicker, FilesAreSplitAtTwoSlashesOnly) {
  // As zenity writes them with --separator=//: a canonical path never holds
  // two slashes in a row, while names may hold "|", a newline or non-UTF-8.
  Chooser chooser("/a/one.wav///b/two|words \xff.wav///c/x\ny.mp3///d/last\n\n");
  auto paths = music::selected("files");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/a/one.wav", "/b/two|words \xff.wav", "/c/x\ny.mp3", "/d/last\n"}));
  EXPECT_EQ(chooser.args(), "--file-selection\n" + kTitle + "\n--multiple\n--separator=//\n");
  EXPECT_EQ(chooser.env(), "LC_ALL=C.UTF-8 GTK_USE_PORTAL=unset\n");
  // The server's own environment is left as it was.
  EXPECT_STREQ(std::getenv("GTK_USE_PORTAL"), "1");
}

TEST(MusicPicker, RoomForAThousandLongestPathsAndCountFirst) {
  // Paths of the longest length the system allows; past 1,000 of them one
  // more comes back, so the import can say the user chose too many.
  std::string longest = "/" + std::string(PATH_MAX - 2, 'p');
  struct Case {
    std::size_t count;
    std::size_t answered;
  } cases[] = {{1000, 1000}, {1001, 1001}, {1500, 1001}};
  for (const auto& c : cases) {
    std::string answer;
    for (std::size_t i = 0; i < c.count; ++i) answer += (i ? "//" : "") + longest;
    Chooser chooser(answer + "\n");
    auto paths = music::selected("files");
    ASSERT_TRUE(paths) << c.count << ": " << paths.error();
    EXPECT_EQ(paths->size(), c.answered) << c.count;
    EXPECT_EQ(paths->back(), longest) << c.count;
  }
}

TEST(MusicPicker, OneFolderComesBackWhole) {
  Chooser chooser("/m/set\nlist \n");
  auto paths = music::selected("folder");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, std::vector<std::string>{"/m/set\nlist "});
  EXPECT_EQ(chooser.args(), "--file-selection\n" + kTitle + "\n--directory\n");
  EXPECT_EQ(chooser.env(), "LC_ALL=C.UTF-8 GTK_USE_PORTAL=unset\n");
}

TEST(MusicPicker, ReconnectAndUnknownMode) {
  Chooser chooser("/m/take.wav\n");
  auto picker = music::native_picker();
  EXPECT_TRUE(picker.available());
  auto file = picker.reconnect(false, "Reconnect it");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, std::vector<std::string>{"/m/take.wav"});
  EXPECT_EQ(chooser.args(), "--file-selection\n--title=Reconnect it\n");
  ASSERT_TRUE(picker.reconnect(true, "Find it"));
  EXPECT_EQ(chooser.args(), "--file-selection\n--title=Find it\n--directory\n");
  fs::remove(chooser.dir / "args");
  EXPECT_EQ(testing::message(music::selected("file")), "Choose files or a folder.");
  EXPECT_FALSE(fs::exists(chooser.dir / "args"));
}

}  // namespace
}  // namespace vexa
