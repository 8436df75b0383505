/*
 * Seeds and probes a data directory without the server's save path. make_workspace goes through
 * in-process dispatch. insert_record writes raw rows into record_index and the entity's table, and
 * insert_gigs does so in bulk inside one transaction. BusyWriter forks a child that keeps
 * committing gigs until a time limit, to contend for the database, and signals its first commit
 * through a pipe. integrity runs SQLite's integrity check read-only. NameSwapper keeps exchanging
 * two paths on a thread until stopped or until a swap fails.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"

namespace vexa::testing {

namespace {

// Prepares, binds and runs one statement, turning any failure into an exception.
template <typename... Args>
void run(Db& db, const std::string& sql, Args&&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  stmt->bind_all(std::forward<Args>(args)...);
  if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
}

}  // namespace

std::string make_workspace(const std::string& data_dir, const std::string& name) {
  auto made = domain::dispatch(data_dir, "workspace.create", json{{"name", name}});
  if (!made) throw std::runtime_error(made.error());
  return made->at("id").get<std::string>();
}

void insert_record(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id,
                   const std::string& title, const json& fields, const json& source) {
  // The entity is pasted into the SQL text as a table name, so it is first checked with is_entity.
  if (!domain::is_entity(entity)) throw std::runtime_error("unknown entity: " + entity);
  // The index row and the entity row share the id; both must exist for the record to be complete.
  run(db, "INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", workspace_id, entity, id);
  run(db, "INSERT INTO " + entity + "(id,workspace_id,title,fields_json,source_json) VALUES(?1,?2,?3,?4,?5)", id,
      workspace_id, title, json_text(fields), json_text(source));
}

void insert_gigs(const std::string& data_dir, const std::string& workspace_id, int count, std::size_t note_bytes) {
  auto db = domain::open(data_dir);
  if (!db) throw std::runtime_error(db.error());
  // All `count` rows commit together. A throw before commit leaves the transaction uncommitted.
  auto tx = Tx::begin(*db);
  if (!tx) throw std::runtime_error(tx.error());
  const json fields{{"notes", std::string(note_bytes, 'n')}};
  // Ids run g0 to g{count-1}, each with a `notes` field of note_bytes 'n' characters.
  for (int i = 0; i < count; ++i) insert_record(*db, workspace_id, "gigs", "g" + std::to_string(i), "Gig", fields);
  if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error());
}

void insert_relation(Db& db, const std::string& workspace_id, const std::string& from_entity,
                     const std::string& from_id, const std::string& role, const std::string& to_entity,
                     const std::string& to_id) {
  run(db,
      "INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,?2,?3,?4,?5,?6)",
      workspace_id, from_entity, from_id, role, to_entity, to_id);
}

BusyWriter::BusyWriter(const std::string& data_dir, const std::string& workspace_id,
                       std::chrono::milliseconds pause, std::chrono::seconds limit) {
  int fds[2];
  // The child writes one byte here after its first successful commit.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child opens a fresh connection and transaction for each record. Ids combine its pid with
  // `n`, which rises only after a commit, so retried ids do not repeat.
  if (pid_ == 0) {
    ::close(fds[0]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int64_t n = 1; std::chrono::steady_clock::now() < deadline;) {
      try {
        auto db = domain::open(data_dir);
        if (!db) throw std::runtime_error(db.error());
        auto tx = Tx::begin(*db);
        if (!tx) throw std::runtime_error(tx.error());
        std::string id = "writer-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        insert_record(*db, workspace_id, "gigs", id, id);
        if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error());
        // `n++ == 1` is true only on the first successful commit, so the ready byte is written
        // once.
        if (n++ == 1 && ::write(fds[1], "1", 1) != 1) ::_exit(1);
      } catch (const std::exception&) {
        // A lock held too long by the other side: try again.
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ready_ = fds[0];
}

// Waits up to 30 seconds for the child's first commit; a timeout or a closed pipe throws.
void BusyWriter::wait_started() {
  char byte;
  pollfd p{ready_, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1 || ::read(ready_, &byte, 1) != 1) throw std::runtime_error("writer did not start");
}

BusyWriter::~BusyWriter() {
  // The child runs until its deadline otherwise, so it is killed and then reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (ready_ >= 0) ::close(ready_);
}

std::string integrity(const std::string& database_path) {
  auto db = Db::open(database_path, SQLITE_OPEN_READONLY);
  if (!db) return db.error();
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return check.error();
  auto row = check->step();
  if (!row) return row.error();
  // SQLite's integrity check answers "ok" on a sound file. Open, prepare or step errors are
  // returned as their text.
  return *row ? check->text(0) : "no answer";
}

NameSwapper::NameSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    auto exchange = [&] {
      // RENAME_EXCHANGE swaps the two names atomically. Each success counts once in `swaps_`, and
      // a failure stores errno in `error_`.
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) return ++swaps_, true;
      error_ = errno;
      return false;
    };
    // Two exchanges per loop restore the original naming before each pause. The loop ends at the
    // first failure or when stop is requested.
    while (!stop_ && exchange() && exchange())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
}

NameSwapper::~NameSwapper() { stop(); }

// Safe to call twice: the second call finds the thread no longer joinable.
void NameSwapper::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace vexa::testing
