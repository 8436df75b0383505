// music.import: the user picks files or one folder in the native picker and
// the library indexes them. A claim is committed before the picker opens and
// a receipt stored after, so a retry never opens a second picker for the
// same request. music.importStatus reads both without writing anything.
#include <dirent.h>

#include <cerrno>

#include "core/uuid.hpp"
#include "music/music.hpp"

namespace vexa::music {

namespace {

// Each path popped from the walk's queue counts here before it is checked; the listing budget
// below also subtracts the paths still queued from this cap.
constexpr std::size_t kMaxVisited = 10000;
// Once this many files have both metadata and a fingerprint, the next pop ends the walk and marks
// the result limited.
constexpr std::size_t kMaxCandidates = 1000;
// Chosen paths start at depth 0 and each listed entry is one deeper; a folder reached at depth 16
// is skipped, not listed, but a file at depth 16 is still indexed.
constexpr int kMaxFolderDepth = 16;
// Caps the workspace's rows, existing ones plus this import's; with 9,990 stored, at most 10 more
// are added.
constexpr int64_t kMaxEntries = 10000;

// Answer to a claim row that has no receipt: the picker may still be open, or the process stopped
// before the receipt was stored.
constexpr const char* kInProgress =
    "This import request is in progress or its outcome is unverified. Inspect Your music before starting a new "
    "selection; retrying this request will not reopen the picker.";
constexpr const char* kPickerUnavailable = "Native file picker is unavailable on this system";

// import_paths returns this when it sees the stop flag; run then stores it as the receipt, so a
// retry of the same request answers cancelled.
json cancelled_import() { return json{{"added", 0}, {"cancelled", true}}; }

// Stored as the receipt of an empty selection, so only a new requestId can open the picker again.
json cancelled_selection() {
  return json{{"added", 0},
              {"duplicates", 0},
              {"skipped", 0},
              {"cancelled", true},
              {"originalsUnchanged", true},
              {"uploaded", false},
              {"addedIds", json::array()},
              {"duplicateIds", json::array()},
              {"nextStep", "Selection cancelled. Use a new requestId to open the picker again."}};
}

// A file that passed the walk's metadata and fingerprint reads and waits for the insertion phase.
struct Candidate {
  std::string path;
  json metadata;
  std::string fingerprint;
};

// A failed stat counts as not a folder, so the path falls through to the file checks, where
// metadata decides.
bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The claim for one picker run, inside one immediate transaction: a stored
// receipt answers instead, a claim without one refuses, and a picker that
// cannot be shown here refuses before the claim would lock this request id
// for good.
std::expected<std::optional<json>, std::string> claim(Db& db, const std::string& workspace_id,
                                                      const std::string& request_id, const std::string& mode,
                                                      const Picker& picker) {
  // The write lock taken at the start means two callers with one request id cannot both find
  // neither row and both insert a claim.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  {
    // The receipt is read first because a finished request has both a claim and a receipt.
    auto stmt = db.prepare("SELECT mode,receipt FROM music_import_receipts WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    if (*row) {
      // The same request id with the other mode is refused rather than answered with the stored
      // receipt.
      if (stmt->text(0) != mode)
        return fail(
            "This import request was already used with a different selection mode. Use a new requestId.");
      auto receipt = parse_json(stmt->text(1));
      if (!receipt) return fail("The import receipt could not be read. Inspect Your music before retrying.");
      // A value here tells the caller to return this receipt and not open the picker.
      return std::optional<json>(std::move(*receipt));
    }
  }
  {
    auto stmt = db.prepare("SELECT mode FROM music_import_claims WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    // A claim without a receipt is refused with kInProgress.
    if (*row) return fail(kInProgress);
  }
  // An empty available callable counts as unavailable, just like one that answers false.
  if (!picker.available || !picker.available()) return fail(kPickerUnavailable);
  auto stmt = db.prepare("INSERT INTO music_import_claims(workspace_id,request_id,mode) VALUES(?1,?2,?3)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(workspace_id, request_id, mode).run(); !ok) return fail(ok.error());
  // After this commit the claim is durable before the picker opens; the empty optional tells the
  // caller to go on.
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return std::optional<json>{};
}

// One picker run and its indexing, after the claim.
Result run(Db& db, const std::string& workspace_id, const std::string& request_id, const std::string& mode,
           const Picker& picker, const std::atomic<bool>& stop) {
  // From here a failure leaves the committed claim without a receipt, so import_status reports
  // unknown and a retry gets kInProgress.
  if (!picker.select) return fail(kPickerUnavailable);
  auto chosen = picker.select(mode);
  if (!chosen) return fail(chosen.error());
  if (chosen->size() > kMaxChosen) return fail("Select at most 1,000 files per import.");
  // Folder mode takes exactly one root; more than one is refused before anything is indexed.
  if (mode == "folder" && chosen->size() > 1) return fail("Select one folder per import.");
  json receipt;
  if (chosen->empty()) {
    receipt = cancelled_selection();
  } else {
    // Directories are descended only in folder mode; in files mode a chosen directory goes through
    // the file checks instead.
    auto indexed = import_paths(db, workspace_id, *chosen, mode == "folder", stop);
    // A failed import returns here without storing any receipt.
    if (!indexed) return indexed;
    receipt = std::move(*indexed);
  }
  // Outside any transaction: the entries are committed already.
  auto stmt =
      db.prepare("INSERT INTO music_import_receipts(workspace_id,request_id,mode,receipt) VALUES(?1,?2,?3,?4)");
  // If this insert fails, the committed entries stay but the request reads as in progress from
  // then on.
  if (!stmt || !stmt->bind_all(workspace_id, request_id, mode, json_text(receipt)).run())
    return fail("Import may have completed but its receipt could not be saved. Inspect Your music before retrying.");
  return receipt;
}

}  // namespace

// Function-local static: one registry per process, built on the first call.
Imports& IMPORTS() {
  static Imports imports;
  return imports;
}

// cancel rebuilds this same key from the same three values, so both sides must join them
// identically.
std::string cancel_key(const std::string& data_dir, const std::string& workspace_id, const std::string& request_id) {
  return data_dir + ":" + workspace_id + ":" + request_id;
}

Result import_with_picker(const std::string& data_dir, const json& arguments, const Picker& picker) {
  auto workspace_id = need(arguments, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto db = open(data_dir, *workspace_id);
  if (!db) return fail(db.error());
  auto request_id = need(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  // Only a UUID is accepted as a request id, and only after the workspace database has opened.
  if (!parse_uuid(*request_id)) return fail("Invalid import request. Use a new UUID for a new user selection.");
  // A missing mode means files.
  std::string mode = text_member(arguments, "mode").value_or("files");
  if (mode != "files" && mode != "folder") return fail("Choose files or folder.");

  auto claimed = claim(*db, *workspace_id, *request_id, mode, picker);
  if (!claimed) return fail(claimed.error());
  // A stored receipt is returned unchanged, with no picker and no registry entry.
  if (*claimed) return std::move(**claimed);

  // From here on the request never runs again, whatever happens below.
  std::string key = cancel_key(data_dir, *workspace_id, *request_id);
  // Shared so the registry's copy lets cancel set the flag that run reads through this local
  // pointer.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Imports& imports = IMPORTS();
  try {
    std::lock_guard lock(imports.mutex);
    if (imports.flags.contains(key)) return fail("This import is already running.");
    imports.flags.emplace(key, stop);
  } catch (const std::system_error&) {
    return fail("Import state unavailable");
  }
  auto result = run(*db, *workspace_id, *request_id, mode, picker, *stop);
  try {
    std::lock_guard lock(imports.mutex);
    // Erased after run so a cancel that comes later finds no entry and sets nothing.
    imports.flags.erase(key);
  } catch (const std::system_error&) {
    // The entry stays; a later cancel of this key then changes nothing.
  }
  return result;
}

Result import_paths(Db& db, const std::string& workspace_id, const std::vector<std::string>& paths, bool folder,
                    const std::atomic<bool>& stop) {
  // Phase 1, the walk: last in, first out, so the last chosen path goes first.
  std::vector<std::pair<std::string, int>> work;
  // Every chosen path starts at depth 0.
  for (const auto& path : paths) work.emplace_back(path, 0);
  std::size_t visited = 0, skipped = 0;
  bool limited = false;
  std::vector<Candidate> candidates;
  while (!work.empty()) {
    auto [path, depth] = std::move(work.back());
    work.pop_back();
    // The stop flag is checked once per popped path, before it is counted.
    if (stop.load(std::memory_order_relaxed)) return cancelled_import();
    ++visited;
    // visited goes up first, so the 10,001st pop ends the walk and drops whatever is still queued.
    if (visited > kMaxVisited || candidates.size() >= kMaxCandidates) {
      limited = true;
      break;
    }
    // A path that fails no_symlinks is skipped without any further stat.
    if (!no_symlinks(path)) {
      ++skipped;
      continue;
    }
    // A directory whose kind is "project" is not listed; it falls through and is indexed as one
    // entry.
    if (folder && is_folder(path) && kind(path) != "project") {
      if (depth >= kMaxFolderDepth) {
        ++skipped;
        limited = true;
        continue;
      }
      DIR* dir = ::opendir(path.c_str());
      if (!dir) {
        ++skipped;
        continue;
      }
      // Closes the directory on every way out of this branch, including the break and the continue
      // below.
      std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
      for (std::size_t i = 0;;) {
        // errno is cleared so a null from readdir can tell the end of the listing from a read
        // error.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
          // A listing that breaks off counts as one unreadable entry.
          if (errno != 0) ++skipped;
          break;
        }
        std::string_view name = entry->d_name;
        // The entries "." and ".." use none of the budget.
        if (name == "." || name == "..") continue;
        // Whatever the walk has visited or queued leaves the rest of the
        // budget, so one listing queues at most about half of it.
        std::size_t used = visited + work.size();
        // With 9,000 visited and 500 queued the budget is 500; hidden names raise i too, so they
        // use it up as well.
        std::size_t budget = used > kMaxVisited ? 0 : kMaxVisited - used;
        if (i >= budget) {
          limited = true;
          break;
        }
        ++i;
        // Hidden names are dropped without being counted as skipped.
        if (name.starts_with(".")) continue;
        work.emplace_back(path + "/" + std::string(name), depth + 1);
      }
      continue;
    }
    // A file without readable metadata, or below without a fingerprint, counts as skipped.
    auto meta = metadata(path);
    if (!meta) {
      ++skipped;
      continue;
    }
    auto print = fingerprint(path);
    if (!print) {
      ++skipped;
      continue;
    }
    candidates.push_back({path, std::move(*meta), std::move(*print)});
  }

  // Phase 2, the insertion, all in one transaction. It takes the write lock
  // at its start, waiting under the busy time-out: a deferred one would read
  // the count first, and SQLite refuses at once to turn a read into a write
  // while another process inserts, failing an import whose request can
  // never be retried.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // The count is read inside the write transaction, so another process cannot add rows between it
  // and the inserts.
  int64_t count = 0;
  {
    auto stmt = db.prepare("SELECT count(*) FROM music_items WHERE workspace_id=?1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id).step();
    if (!row) return fail(row.error());
    // No row counts as zero entries.
    count = *row ? stmt->int64(0) : 0;
  }
  // OR IGNORE turns a conflicting row into zero changes, which db.changes() detects below.
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO music_items(workspace_id,id,path,fingerprint,metadata) VALUES(?1,?2,?3,?4,?5)");
  if (!insert) return fail(insert.error());
  // Finds the stored row only when the conflict matched both path and fingerprint; otherwise
  // nothing is found.
  auto existing = db.prepare("SELECT id FROM music_items WHERE workspace_id=?1 AND path=?2 AND fingerprint=?3");
  if (!existing) return fail(existing.error());
  int64_t added = 0;
  int32_t duplicates = 0;
  json added_ids = json::array(), duplicate_ids = json::array();
  for (const auto& candidate : candidates) {
    if (stop.load(std::memory_order_relaxed)) return cancelled_import();  // rolls back
    // Checked before each insert and only against new rows, so duplicates do not use up the cap.
    if (count + added >= kMaxEntries) {
      limited = true;
      break;
    }
    // A fresh id for each candidate; it is dropped when the row turns out to be a duplicate.
    std::string id = uuid_v4();
    // One invalid path fails the whole import before the commit.
    if (!valid_utf8(candidate.path)) return fail("Path is not valid Unicode.");
    // reset lets the prepared statement run again with the next candidate's values.
    insert->reset();
    auto ran = insert->bind_all(workspace_id, id, candidate.path, candidate.fingerprint,
                                json_text(candidate.metadata))
                   .run();
    if (!ran) return fail(ran.error());
    // changes() reports the rows written by the last insert; above zero means a new entry.
    if (db.changes() > 0) {
      ++added;
      added_ids.push_back(id);
      continue;
    }
    existing->reset();
    auto row = existing->bind_all(workspace_id, candidate.path, candidate.fingerprint).step();
    if (!row) return fail(row.error());
    ++duplicates;
    // null keeps duplicateIds as long as the duplicates count when no matching row is found.
    duplicate_ids.push_back(*row ? json(existing->text(0)) : json(nullptr));
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());

  // limited wins over skipped when choosing the next step.
  std::string next = limited     ? "Select a smaller folder for the remaining files."
                     : skipped > 0 ? "Some files were unreadable, hidden, linked or unsupported as filesystem entries. "
                                     "Check access and select readable originals."
                                   : "Open Your music or use music.list to inspect and organize these entries.";
  return json{{"added", added},
              {"duplicates", duplicates},
              {"skipped", skipped},
              {"limited", limited},
              {"cancelled", false},
              {"originalsUnchanged", true},
              {"uploaded", false},
              {"addedIds", std::move(added_ids)},
              {"duplicateIds", std::move(duplicate_ids)},
              {"nextStep", next}};
}

// A fresh workspace may lack either table, so each is looked up in sqlite_master before it is
// queried.
Result import_status(const std::string& data_dir, const json& arguments) {
  auto status = open_status(data_dir, arguments);
  if (!status) return fail(status.error());
  Db& db = status->db;
  const std::string& workspace_id = status->workspace_id;
  const std::string& request_id = status->request_id;
  // step answers true when the table's row exists.
  auto exists = [&](const char* table) -> std::expected<bool, std::string> {
    auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!stmt) return fail(stmt.error());
    return stmt->bind_all(table).step();
  };
  auto receipts = exists("music_import_receipts");
  if (!receipts) return fail(receipts.error());
  // The receipt is checked before the claim, in the same order as claim.
  if (*receipts) {
    auto stmt = db.prepare("SELECT receipt,mode FROM music_import_receipts WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    if (*row) {
      auto receipt = parse_json(stmt->text(0));
      if (!receipt) return fail("Import receipt is unreadable. Inspect Your music before another selection.");
      return json{{"state", "completed"},
                  {"workspaceId", workspace_id},
                  {"requestId", request_id},
                  {"mode", stmt->text(1)},
                  {"receipt", std::move(*receipt)}};
    }
  }
  auto claims = exists("music_import_claims");
  if (!claims) return fail(claims.error());
  if (*claims) {
    auto stmt = db.prepare("SELECT 1 FROM music_import_claims WHERE workspace_id=?1 AND request_id=?2");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->bind_all(workspace_id, request_id).step();
    if (!row) return fail(row.error());
    if (*row)
      return json{{"state", "unknown"},
                  {"requestId", request_id},
                  {"reason", "in_progress_or_interrupted"},
                  {"nextStep",
                   "The picker may still be open or the process may have stopped. Inspect Your music; do not start "
                   "another selection automatically."}};
  }
  // Neither a receipt nor a claim was found for this request.
  return json{{"state", "not_started"}, {"requestId", request_id}};
}

// Only reaches imports registered in this process, and only when workspace_id and data_dir match
// the running import's key.
Result cancel(const std::string& data_dir, const std::string& workspace_id, const json& arguments) {
  auto request_id = need(arguments, "requestId");
  if (!request_id) return fail(request_id.error());
  Imports& imports = IMPORTS();
  try {
    std::lock_guard lock(imports.mutex);
    auto it = imports.flags.find(cancel_key(data_dir, workspace_id, *request_id));
    // The running import sees the flag at its next check, on the next popped path or candidate; an
    // open picker is not interrupted.
    if (it != imports.flags.end()) it->second->store(true, std::memory_order_relaxed);
  } catch (const std::system_error&) {
    return fail("Import state unavailable");
  }
  // Answers cancelRequested whether or not a matching import was found.
  return json{{"cancelRequested", true}};
}

}  // namespace vexa::music
