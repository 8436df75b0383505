#pragma once
// Small helpers of the music tests: outcome messages, files, a picker that
// answers what the test chose, and a library on a temporary data directory.
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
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
