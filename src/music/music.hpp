#pragma once
// Your music: an index of local originals (media files and project bundles)
// the user picked on this machine. The library keeps where each original
// lies, a fingerprint that tells whether it is still the same one, and its
// descriptive and organisation data. Originals are never copied, uploaded,
// moved or written.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::music {

using Text = std::expected<std::string, std::string>;
using Paths = std::expected<std::vector<std::string>, std::string>;

// ---- store (store.cpp) ----

// The six organisation fields, in the order their revision digests them.
inline constexpr std::string_view kFields[] = {"title", "artist", "project", "collection", "version", "tags"};

// The non-empty text member `key`, untrimmed, or "<key> is required".
Text need(const json& arguments, std::string_view key);
// Checks the workspace through the workspace store, then opens the music
// connection of our own on the workspace database with the music tables.
std::expected<Db, std::string> open(const std::string& data_dir, const std::string& workspace_id);
// The start of both status reads: workspaceId, a UUID requestId, and a
// read-only connection (never creating the file, no pragmas) on which the
// workspace row was found.
struct StatusRead {
  Db db;
  std::string workspace_id, request_id;
};
std::expected<StatusRead, std::string> open_status(const std::string& data_dir, const json& arguments);
// SHA-256 of the compact array of the six fields (missing or non-text: "").
std::string organization_revision(const json& metadata);

struct Entry {
  std::string path;
  std::string fingerprint;
  json metadata;
};
std::expected<Entry, std::string> get(Db& db, const std::string& workspace_id, const std::string& id);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);

// ---- file identity and availability (identity.cpp) ----

// "audio", "video", "project" or "other", from the extension alone.
std::string kind(std::string_view path);
bool previewable(std::string_view path);
// Refuses relative paths, ".." and a symbolic link at the path or above it.
Status no_symlinks(const std::string& path);
// "dev:ino:size:mtime_ns" of one file-system entry.
Text metadata_identity(const struct stat& st);
// A file's identity string, or "bundle-v1:" + the folder's identity + ":" +
// the digest of its whole tree for a folder.
Text fingerprint(const std::string& path);
// Checks that the path is an acceptable original and builds its metadata.
Result metadata(const std::string& path);
bool bundle_entry(const json& metadata, const std::string& path, const std::string& fingerprint);
Text bundle_reconnect_candidate(const std::string& picked, const json& metadata);
// Re-points an entry to a new path that proves to be the same original.
Result reconnect_path(Db& db, const std::string& workspace_id, const std::string& id, const std::string& path);
// "available", "changed" or "missing": the stored fingerprint against a fresh one.
std::string availability(const std::string& path, const std::string& stored_fingerprint);

// ---- the native picker as the library sees it ----

struct Picker {
  // Whether a dialog can be shown here at all; asked before a claim is written.
  std::function<bool()> available;
  // The import's choice for mode "files" or "folder": paths, none when dismissed.
  std::function<Paths(const std::string& mode)> select;
  // Reconnection: one folder or one file under the given title.
  std::function<Paths(bool folder, const std::string& title)> reconnect;
};
// The system's open panel.
Picker native_picker();
// The open panel of an import: several files or one folder, no filters.
Paths selected(const std::string& mode);

// ---- import (import.cpp) ----

// The most paths one import takes from the picker.
inline constexpr std::size_t kMaxChosen = 1000;

// The running imports of this process, by cancel key, with their stop flags.
struct Imports {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};
Imports& IMPORTS();
// data directory ":" workspace id ":" request id
std::string cancel_key(const std::string& data_dir, const std::string& workspace_id, const std::string& request_id);

Result import_with_picker(const std::string& data_dir, const json& arguments, const Picker& picker);
Result import_paths(Db& db, const std::string& workspace_id, const std::vector<std::string>& paths, bool folder,
                    const std::atomic<bool>& stop);
Result import_status(const std::string& data_dir, const json& arguments);

// ---- library operations (library.cpp) ----

Result list(Db& db, const std::string& workspace_id, const json& arguments);
Result view(Db& db, const std::string& workspace_id, const json& arguments);
Result preview(Db& db, const std::string& workspace_id, const json& arguments);
Result reconnect(Db& db, const std::string& workspace_id, const json& arguments, const Picker& picker);
Result remove(Db& db, const std::string& workspace_id, const json& arguments);
Result cancel(const std::string& data_dir, const std::string& workspace_id, const json& arguments);

// ---- organisation (organize.cpp) ----

// music.organize (with a receipt) and music.edit (all six fields, none).
Result organize(Db& db, const std::string& workspace_id, const json& arguments, bool edit);
Result organize_status(const std::string& data_dir, const json& arguments);

// ---- the one entry of every music operation (store.cpp) ----

Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments);
Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments,
                const Picker& picker);

}  // namespace vexa::music
