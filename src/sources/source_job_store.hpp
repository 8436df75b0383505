#pragma once
// Where source imports keep their state: the preview jobs and continuation
// cursors in the workspace database, the cross-process lock file and the
// cancel markers in the data directory.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::source_jobs {

inline constexpr const char* kBusy = "Source operation is running. Read its status before retrying.";
inline constexpr const char* kUnknownJob = "Unknown source preview/job in this workspace";
// How long a preview and a continuation cursor stay usable, in seconds.
inline constexpr uint64_t kLifetime = 900;

// The workspace database with the two source tables.
std::expected<Db, std::string> db(const std::string& data_dir);

// Whole seconds since 1970 by the wall clock (0 before 1970).
uint64_t now();

// A stored job or cursor body. Stored bodies hold record views and may nest
// deeper than a request line may, so they are read without that limit.
std::optional<json> parse_stored(std::string_view text);

// A stored job or cursor body, which is always an object: any other JSON
// value is as unreadable as text that is not JSON at all.
std::optional<json> parse_body(std::string_view text);

// One job of the workspace by id.
Result load(const std::string& data_dir, const std::string& workspace_id, const std::string& job_id);

// Writes the job under its previewId; a finished job is stored without its
// records and snapshots. The caller's value is left as it is.
Status save(const std::string& data_dir, const json& job);

// Stores what a preview left over and answers the new cursor id, or null
// (writing nothing) when nothing is left.
Result cursor(const std::string& data_dir, const std::string& workspace_id, const std::string& scope_key,
              const json& next, const json& carry);

// SHA-256 of the compact JSON text: equal values, equal digests.
std::string digest(const json& value);

// The job as callers see it: without snapshots and the commit input.
json public_view(const json& job);

// Deletes expired cursors and expired, never committed previews. Yields to a
// lock holder, and creates neither the database nor the lock file.
Status cleanup(const std::string& data_dir);

// The exclusive advisory lock on source-jobs.lock; released when dropped.
class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  ~Lock();

 private:
  int fd_ = -1;
};

// Takes the lock without waiting; kBusy while anyone else holds it.
std::expected<Lock, std::string> lock(const std::string& data_dir);

// The cancel marker of a job id that reads as a UUID.
std::expected<std::string, std::string> cancel_path(const std::string& data_dir, const std::string& job_id);

// Leaves the cancel marker: creates it, or accepts a marker that is already
// there. Only a regular file of that name counts; the error is the system's
// text, or names the file when something else stands there.
Status mark_cancelled(const std::string& marker_path);

// Whether a cancellation was asked for the job.
bool cancel_requested(const std::string& marker_path);

}  // namespace vexa::source_jobs
