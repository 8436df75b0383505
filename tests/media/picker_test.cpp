// The native file picker over a fake zenity: what it is asked, what it
// inherits, how its answers read, and the picker import end to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "media/picker.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Reads the file as raw bytes, so the NUL-separated argument log comes back unchanged.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of this statement, so chmod applies to the
// finished file.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A folder holding a fake `zenity` whose body the test chooses.
struct FakeZenity {
  // Declared before bin, so the folder exists when bin is derived from it.
  TempDir dir;
  std::string bin = dir / "bin";
  FakeZenity(const std::string& body) {
    std::filesystem::create_directory(bin);
    // A shell shebang is prepended, and mode 0755 lets the picker run the script.
    write_file(bin + "/zenity", "#!/bin/sh\n" + body + "\n", 0755);
  }
  // Logs sit beside bin, in the folder the scripts reach as $(dirname "$0")/..
  std::string log(const std::string& name) const { return dir / name; }
};

// Sets environment variables for the scope of a test, restoring them after.
struct Env {
  // Each name with its value before set, where nullopt means it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The old value is recorded before the change; a nullopt value unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Restores newest first, so a name set twice ends at its value from before the first set.
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

const picker::Request kImages{picker::Selection::OneFile, "Vexa: add one local image \u2014 nothing is uploaded",
                              {{"Static images", {"png", "jpg", "jpeg"}}}};

// Each extension is offered in lower and upper case, so "png" becomes "*.png *.PNG". Several files
// adds --multiple with a newline separator, and a folder adds --directory and no filter.
TEST(Picker, ArgumentVectorPerSelection) {
  struct Case {
    const char* name;
    picker::Request request;
    std::vector<std::string> expected;
  } cases[] = {
      {"one image",
       kImages,
       {"zenity", "--file-selection", "--title=Vexa: add one local image \u2014 nothing is uploaded",
        "--file-filter=Static images | *.png *.PNG *.jpg *.JPG *.jpeg *.JPEG"}},
      {"several files",
       {picker::Selection::SeveralFiles, "Add music", {{"Audio", {"wav"}}, {"Projects", {"als"}}}},
       {"zenity", "--file-selection", "--title=Add music", "--multiple", "--separator=\n",
        "--file-filter=Audio | *.wav *.WAV", "--file-filter=Projects | *.als *.ALS"}},
      {"one folder",
       {picker::Selection::OneFolder, "Choose a folder", {}},
       {"zenity", "--file-selection", "--title=Choose a folder", "--directory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(picker::command(c.request), c.expected) << c.name;
}

// The script logs its arguments NUL-separated, where its stdin and stderr point, whether
// descriptor LEAK_FD is open in it, and its ignored-signal mask, then writes to stderr and answers
// a path holding a pipe character.
TEST(Picker, ChildGetsArgumentsAndNothingOfOurs) {
  FakeZenity fake(
      "dir=$(dirname \"$0\")/..\n"
      "printf '%s\\0' \"$@\" > \"$dir/args\"\n"
      "readlink /proc/$$/fd/0 > \"$dir/stdin\"\n"
      "readlink /proc/$$/fd/2 > \"$dir/stderr\"\n"
      "[ -e /proc/$$/fd/$LEAK_FD ] && echo leaked > \"$dir/leak\"\n"
      "grep SigIgn /proc/$$/status > \"$dir/sigign\"\n"
      "echo 'noise on stderr' >&2\n"
      "printf '/home/ana/Pictures/a|b.jpg\\n'");
  // A descriptor without close-on-exec and an ignored SIGPIPE, as a server has.
  int leak = ::open("/dev/null", O_RDONLY);
  // Above the three standard descriptors, so finding it open in the child means it was inherited.
  ASSERT_GE(leak, 3);
  // An ignored disposition survives exec, so the child's mask shows whether show resets it.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  Env env;
  // The fake comes first on PATH, ahead of any real zenity.
  env.set("PATH", fake.bin + ":/usr/bin:/bin");
  env.set("DISPLAY", ":7");
  env.set("LEAK_FD", std::to_string(leak));

  auto chosen = picker::show(kImages);
  // Restored straight after show, so neither the ignored signal nor the descriptor outlives this
  // test.
  std::signal(SIGPIPE, old_pipe);
  ::close(leak);
  ASSERT_TRUE(chosen) << chosen.error();
  // The pipe character does not split the answer; the line comes back as one path.
  EXPECT_EQ(*chosen, std::vector<std::string>{"/home/ana/Pictures/a|b.jpg"});

  std::string raw = slurp(fake.log("args"));
  std::vector<std::string> args;
  // printf ends every argument with a NUL, so the last find lands on the final byte and start
  // reaches the end.
  for (std::size_t start = 0; start < raw.size();) {
    auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  auto expected = picker::command(kImages);
  expected.erase(expected.begin());  // $@ has no program name
  EXPECT_EQ(args, expected);
  EXPECT_EQ(slurp(fake.log("stdin")), "/dev/null\n");
  EXPECT_EQ(slurp(fake.log("stderr")), "/dev/null\n");
  EXPECT_FALSE(std::filesystem::exists(fake.log("leak"))) << "a descriptor of ours reached the chooser";
  std::string sigign = slurp(fake.log("sigign"));
  // SigIgn is a hex mask with signal n at bit n-1; SIGPIPE, 13 on Linux, is bit 12, value 0x1000.
  auto mask = std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored: " << sigign;
}

// Exit 1 and a silent exit 0 both read as an empty choice, each output line is one path with
// spaces kept, and exit 5 or death by signal is an error.
TEST(Picker, AnswersCancelSeveralAndFailure) {
  struct Case {
    const char* name;
    const char* body;
    picker::Selection selection;
    std::optional<std::vector<std::string>> paths;  // nullopt: an error
  } cases[] = {
      {"cancel", "exit 1", picker::Selection::OneFile, std::vector<std::string>{}},
      {"empty answer", "exit 0", picker::Selection::OneFile, std::vector<std::string>{}},
      {"several", "printf '/a/one.wav\\n/b/two words.wav\\n'", picker::Selection::SeveralFiles,
       std::vector<std::string>{"/a/one.wav", "/b/two words.wav"}},
      {"folder", "printf '/music/set list\\n'", picker::Selection::OneFolder,
       std::vector<std::string>{"/music/set list"}},
      {"chooser error", "exit 5", picker::Selection::OneFile, std::nullopt},
      {"killed", "kill -9 $$", picker::Selection::OneFile, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeZenity fake(c.body);
    Env env;
    env.set("PATH", fake.bin);
    // With only WAYLAND_DISPLAY set, show still runs the chooser, as the cancel case's success
    // shows.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", "wayland-0");
    auto chosen = picker::show({c.selection, "t", {}});
    if (c.paths) {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
      EXPECT_EQ(*chosen, *c.paths) << c.name;
    } else {
      EXPECT_FALSE(chosen) << c.name;
    }
  }
}

// No display variable, an empty DISPLAY, or no zenity on PATH makes the picker unavailable, and
// show then fails with a fixed message.
TEST(Picker, UnavailableWithoutDisplayOrChooser) {
  // The fake leaves a "ran" marker if it is ever started.
  FakeZenity fake("echo /x.png > \"$(dirname \"$0\")/../ran\"");
  struct Case {
    const char* name;
    std::optional<std::string> display, wayland, path;
    bool available;
  } cases[] = {
      {"no session", std::nullopt, std::nullopt, fake.bin, false},
      {"empty DISPLAY", "", std::nullopt, fake.bin, false},
      {"no zenity on PATH", ":0", std::nullopt, fake.dir / "nowhere", false},
      {"X session", ":0", std::nullopt, fake.bin, true},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("PATH", *c.path);
    EXPECT_EQ(picker::available(), c.available) << c.name;
    if (!c.available) {
      auto chosen = picker::show(kImages);
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), "Native file picker is unavailable on this system") << c.name;
    }
  }
  // No case started the chooser: the unavailable ones were refused, and the X session case never
  // calls show.
  EXPECT_FALSE(std::filesystem::exists(fake.log("ran")));
}

}  // namespace
}  // namespace vexa
