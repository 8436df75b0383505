#pragma once
// Small helpers of the music tests: outcome messages, files, a picker that
// answers what the test chose, and a library on a temporary data directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "music/music.hpp"

namespace vexa::testing {

// The failure message of an outcome, or "(succeeded)".
template <typename E>
std::string message(const E& outcome) {
  return outcome ? std::string("(succeeded)") : outcome.error();
}

inline void write_file(const std::string& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary) << text;
}

// Moves a file's modification time by whole seconds, content unchanged.
inline void touch(const std::string& path, int seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  struct timeval times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + seconds, 0}};
  if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("cannot touch " + path);
}

// A picker that answers the given paths and records how it was opened.
struct FakePicker {
  explicit FakePicker(std::vector<std::string> chosen = {}) : paths(std::move(chosen)) {}
  std::vector<std::string> paths;
  int shown = 0;
  std::vector<std::string> modes;  // import modes, or "folder: <title>" / "file: <title>"
  music::Picker picker() {
    return {.available = [] { return true; },
            .select =
                [this](const std::string& mode) -> music::Paths {
              ++shown;
              modes.push_back(mode);
              return paths;
            },
            .reconnect =
                [this](bool folder, const std::string& title) -> music::Paths {
              ++shown;
              modes.push_back((folder ? "folder: " : "file: ") + title);
              return paths;
            }};
  }
};

// A stand-in for zenity's file selection, first on PATH for a vexa-mcp
// started with env(): like zenity it prints the chosen paths joined by its
// --separator argument and one newline, and answers a dismissed dialog (exit
// 1) when nothing was chosen. `tag` picks the list (so two servers can share
// one stand-in, each with its own VEXA_TEST_CHOOSER). Once gate() was
// called, each run first leaves a "ready" mark and waits for a line on the
// gate, so that several runs can be released together.
struct Zenity {
  TempDir dir;
  std::string bin = dir / "bin";
  int gate_fd = -1;
  Zenity() {
    std::filesystem::create_directory(bin);
    write_file(bin + "/zenity",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")/..\n"
               "sep='|'\n"
               "for a do case $a in --separator=*) sep=${a#--separator=};; esac; done\n"
               "echo shown >> \"$d/shown\"\n"
               "if [ -p \"$d/gate\" ]; then : > \"$d/ready$VEXA_TEST_CHOOSER\"; read go < \"$d/gate\"; fi\n"
               "[ -s \"$d/chosen$VEXA_TEST_CHOOSER\" ] || exit 1\n"
               "exec perl -e 'local $/ = \"\\0\"; my @p = <STDIN>; chomp @p; print join(shift, @p), \"\\n\"' "
               "\"$sep\" < \"$d/chosen$VEXA_TEST_CHOOSER\"\n");
    ::chmod((bin + "/zenity").c_str(), 0755);
  }
  ~Zenity() {
    if (gate_fd >= 0) ::close(gate_fd);
  }
  void choose(const std::vector<std::string>& paths, const std::string& tag = "") {
    std::string text;
    for (const auto& p : paths) text += p + std::string(1, '\0');
    write_file(dir / ("chosen" + tag), text);
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& tag = "") const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"DISPLAY", ":42"}, {"VEXA_TEST_CHOOSER", tag}};
  }
  int shown() const {
    std::ifstream in(dir / "shown");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // From now on every run waits for release(). The gate stays open for
  // writing here, so a run never blocks opening it and a line written before
  // a run arrives waits for it.
  void gate() {
    if (::mkfifo((dir / "gate").c_str(), 0600) != 0) throw std::runtime_error("cannot make the gate");
    gate_fd = ::open((dir / "gate").c_str(), O_RDWR | O_CLOEXEC);
  }
  bool ready(const std::string& tag) const { return std::filesystem::exists(dir / ("ready" + tag)); }
  void release(int runs) {
    std::string lines;
    for (int i = 0; i < runs; ++i) lines += "go\n";
    if (::write(gate_fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
      throw std::runtime_error("cannot open the gate");
  }
};

// A workspace on a temporary data directory, and a folder for originals.
struct Library {
  TempDir data, media;
  std::string workspace = make_workspace(data.path());

  Result run(const std::string& operation, json arguments, const music::Picker& picker = {}) {
    if (arguments.is_object() && !arguments.contains("workspaceId")) arguments["workspaceId"] = workspace;
    return music::dispatch(data.path(), operation, arguments, picker);
  }
  Result import(music::Picker picker, const std::string& request_id, const std::string& mode = "") {
    json args = {{"requestId", request_id}};
    if (!mode.empty()) args["mode"] = mode;
    return run("music.import", args, picker);
  }
  Result status(const std::string& request_id) { return run("music.importStatus", {{"requestId", request_id}}); }
  // Indexes the given originals in one import; answers their ids in the order given.
  std::vector<std::string> add(const std::vector<std::string>& paths) {
    std::vector<std::string> ids;
    for (const auto& path : paths) {
      FakePicker fake({path});
      auto r = import(fake.picker(), uuid_v4());
      if (r && (*r)["addedIds"].size() == 1) ids.push_back((*r)["addedIds"][0]);
      else ids.push_back("(not added)");
    }
    return ids;
  }
  std::string path_of(const std::string& id) {
    auto db = music::open(data.path(), workspace);
    auto entry = music::get(*db, workspace, id);
    return entry ? entry->path : entry.error();
  }
  int64_t entries() {
    auto db = music::open(data.path(), workspace);
    auto stmt = db->prepare("SELECT count(*) FROM music_items");
    (void)stmt->step();
    return stmt->int64(0);
  }
  void sql(const std::string& statement) {
    auto db = music::open(data.path(), workspace);
    if (auto ok = db->exec(statement); !ok) throw std::runtime_error(ok.error());
  }
};

}  // namespace vexa::testing
