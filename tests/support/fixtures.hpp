#pragma once
// Small fixtures shared by tests: a workspace made through the dispatcher,
// and records and relations written straight with SQL.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::testing {

// Creates (or answers) the local workspace in data_dir; answers its id.
std::string make_workspace(const std::string& data_dir, const std::string& name = "Band");

// Writes one record as a save stores it: its record_index row and its
// entity row (created and updated times from the table defaults). Runs on
// the caller's connection, so it joins any transaction the test opened.
// Throws on failure or an unknown entity.
void insert_record(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id,
                   const std::string& title, const json& fields = json::object(),
                   const json& source = json{{"kind", "manual"}});

// Writes `count` gigs with ids "g0", "g1" ... in one transaction through
// domain::open, each with a notes field of `note_bytes` bytes: a workspace
// of a given size. Throws on failure.
void insert_gigs(const std::string& data_dir, const std::string& workspace_id, int count, std::size_t note_bytes);

// Writes one relations row, from one record to another.
void insert_relation(Db& db, const std::string& workspace_id, const std::string& from_entity,
                     const std::string& from_id, const std::string& role, const std::string& to_entity,
                     const std::string& to_id);

// A second process that keeps saving to the workspace database, as another
// server on the same data directory would: one gig per `pause` (back to
// back when zero), each on a connection of its own through domain::open,
// with ids "writer-" and its process id, "-1", "-2" ... It stops when the object goes, and by
// itself after `limit`, so a test that hangs still ends.
class BusyWriter {
 public:
  BusyWriter(const std::string& data_dir, const std::string& workspace_id, std::chrono::milliseconds pause,
             std::chrono::seconds limit = std::chrono::seconds(60));
  ~BusyWriter();
  BusyWriter(const BusyWriter&) = delete;
  BusyWriter& operator=(const BusyWriter&) = delete;
  // Answers once the writer has committed its first save.
  void wait_started();

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

// The first answer of SQLite's integrity check on the database file ("ok"
// for a sound one), read on a read-only connection of its own; the
// library's message when it cannot be read at all.
std::string integrity(const std::string& database_path);

// Swaps two names back and forth with rename-exchange, as a process on the
// same machine could while calls run: in pairs, with a short rest between
// pairs so whole calls get through too, until stopped or an exchange fails.
// Each name then holds what it held at the start, unless an exchange failed
// in the middle of a pair.
class NameSwapper {
 public:
  NameSwapper(std::string a, std::string b);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  // Stops swapping; the counts below are final afterwards.
  void stop();
  long swaps() const { return swaps_; }
  // The errno of the first failed exchange, 0 when there was none.
  int error() const { return error_; }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace vexa::testing
