// Import through an injected picker: the claim and receipt protocol, the
// walk of files and folders with its limits, cancellation, and the status
// read of a request.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "music/music.hpp"
#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::FakePicker;
using testing::Library;
using testing::TempDir;
using testing::write_file;

// The nextStep texts for completed, skipped and limited outcomes, which tests compare verbatim.
const char* kCompletedNext = "Open Your music or use music.list to inspect and organize these entries.";
const char* kSkippedNext =
    "Some files were unreadable, hidden, linked or unsupported as filesystem entries. Check access and select "
    "readable originals.";
const char* kLimitedNext = "Select a smaller folder for the remaining files.";

// A requestId is claimed once. The first import shows the picker and stores a receipt. A repeat in
// the same mode returns that receipt byte for byte without the picker, and a repeat in another
// mode is refused, also without the picker.
TEST(MusicImport, ReceiptIsReplayedWithoutAnotherPicker) {
  Library lib;
  write_file(lib.media / "a.wav");
  write_file(lib.media / "b.mp3");
  FakePicker fake({lib.media / "a.wav", lib.media / "b.mp3"});
  std::string id = uuid_v4();
  // No mode is passed here, and fake.modes shows the picker was opened in "files" mode.
  auto first = lib.import(fake.picker(), id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["added"], 2);
  EXPECT_EQ((*first)["duplicates"], 0);
  EXPECT_EQ((*first)["skipped"], 0);
  EXPECT_EQ((*first)["limited"], false);
  EXPECT_EQ((*first)["cancelled"], false);
  EXPECT_EQ((*first)["originalsUnchanged"], true);
  EXPECT_EQ((*first)["uploaded"], false);
  EXPECT_EQ((*first)["nextStep"], kCompletedNext);
  EXPECT_EQ(fake.modes, std::vector<std::string>{"files"});
  // The last chosen path is taken first.
  EXPECT_EQ(lib.path_of((*first)["addedIds"][0]), lib.media / "b.mp3");
  EXPECT_EQ(lib.path_of((*first)["addedIds"][1]), lib.media / "a.wav");

  auto again = lib.import(fake.picker(), id, "files");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json_text(*again), json_text(*first));
  EXPECT_EQ(fake.shown, 1);
  EXPECT_EQ(testing::message(lib.import(fake.picker(), id, "folder")),
            "This import request was already used with a different selection mode. Use a new requestId.");
  EXPECT_EQ(fake.shown, 1);

  // Status of a finished request echoes the workspace, requestId and mode along with the stored
  // receipt.
  auto status = lib.status(id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json_text(*status), json_text(json{{"state", "completed"},
                                               {"workspaceId", lib.workspace},
                                               {"requestId", id},
                                               {"mode", "files"},
                                               {"receipt", *first}}));
  EXPECT_EQ(lib.entries(), 2);
}

// A dismissed picker, one that returns no paths, completes the request with cancelled true. Unlike
// a normal receipt, this one has no limited field. Replaying the id returns the same text without
// showing the picker again.
TEST(MusicImport, DismissedPickerIsStoredAndReplayed) {
  Library lib;
  FakePicker fake;
  std::string id = uuid_v4();
  auto first = lib.import(fake.picker(), id, "folder");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json_text(*first),
            R"({"added":0,"addedIds":[],"cancelled":true,"duplicateIds":[],"duplicates":0,"nextStep":"Selection )"
            R"(cancelled. Use a new requestId to open the picker again.","originalsUnchanged":true,"skipped":0,)"
            R"("uploaded":false})");
  EXPECT_EQ(json_text(*lib.import(fake.picker(), id, "folder")), json_text(*first));
  EXPECT_EQ(fake.shown, 1);
  EXPECT_EQ((*lib.status(id))["state"], "completed");
}

// A selection of 1,001 paths is refused after the picker has run, and the claim is never released.
// A retry gets the in-progress message without reopening the picker, and status reports unknown.
TEST(MusicImport, RefusedSelectionLeavesTheRequestClaimedForGood) {
  Library lib;
  write_file(lib.media / "a.wav");
  FakePicker many(std::vector<std::string>(1001, lib.media / "a.wav"));
  std::string id = uuid_v4();
  EXPECT_EQ(testing::message(lib.import(many.picker(), id)), "Select at most 1,000 files per import.");
  EXPECT_EQ(testing::message(lib.import(many.picker(), id)),
            "This import request is in progress or its outcome is unverified. Inspect Your music before starting a "
            "new selection; retrying this request will not reopen the picker.");
  EXPECT_EQ(many.shown, 1);
  auto status = lib.status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(json_text(*status),
            json_text(json{{"state", "unknown"},
                           {"requestId", id},
                           {"reason", "in_progress_or_interrupted"},
                           {"nextStep",
                            "The picker may still be open or the process may have stopped. Inspect Your music; do "
                            "not start another selection automatically."}}));

  // Folder mode accepts exactly one path. Two are refused, and across this test nothing gets
  // indexed.
  FakePicker two_folders({lib.media.path(), lib.media.path()});
  EXPECT_EQ(testing::message(lib.import(two_folders.picker(), uuid_v4(), "folder")), "Select one folder per import.");
  EXPECT_EQ(lib.entries(), 0);
}

// Argument and environment errors return before the request is claimed. Status stays not_started
// and the picker is never shown, so the same id still works for the final call.
TEST(MusicImport, ArgumentChecksComeBeforeAnyClaim) {
  Library lib;
  FakePicker fake;
  music::Picker headless = fake.picker();
  headless.available = [] { return false; };
  std::string id = uuid_v4();
  struct Case {
    const char* name;
    json arguments;
    std::string message;
  } cases[] = {
      {"no request id", {{"workspaceId", lib.workspace}}, "requestId is required"},
      {"not a UUID", {{"workspaceId", lib.workspace}, {"requestId", "abc"}},
       "Invalid import request. Use a new UUID for a new user selection."},
      {"bad mode", {{"workspaceId", lib.workspace}, {"requestId", id}, {"mode", "file"}}, "Choose files or folder."},
      {"unknown workspace", {{"workspaceId", "nope"}, {"requestId", id}}, "Select an existing private workspace."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::message(music::dispatch(lib.data.path(), "music.import", c.arguments, fake.picker())), c.message)
        << c.name;
  // With available returning false, the import is refused before any claim or picker.
  EXPECT_EQ(testing::message(lib.import(headless, id)), "Native file picker is unavailable on this system");
  EXPECT_EQ((*lib.status(id))["state"], "not_started");
  EXPECT_EQ(fake.shown, 0);
  // A mode that is not text is "files".
  auto r = music::dispatch(lib.data.path(), "music.import",
                           {{"workspaceId", lib.workspace}, {"requestId", id}, {"mode", 3}}, fake.picker());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake.modes, std::vector<std::string>{"files"});
}

// Duplicates are matched to the entry for the same original. The second pick in one import reuses
// the id just added. A later import reports both picks as duplicates of that entry.
TEST(MusicImport, SameFileTwiceIsADuplicate) {
  Library lib;
  write_file(lib.media / "a.wav");
  FakePicker fake({lib.media / "a.wav", lib.media / "a.wav"});
  auto r = lib.import(fake.picker(), uuid_v4());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["added"], 1);
  EXPECT_EQ((*r)["duplicates"], 1);
  EXPECT_EQ((*r)["duplicateIds"], (*r)["addedIds"]);
  // A later import of the same original finds the same entry.
  auto later = lib.import(fake.picker(), uuid_v4());
  EXPECT_EQ((*later)["added"], 0);
  EXPECT_EQ((*later)["duplicateIds"], json::array({(*r)["addedIds"][0], (*r)["addedIds"][0]}));
}

// The folder walk adds regular files of any kind, including notes.txt, and adds a recognized
// bundle as one entry without indexing its contents. The link and the FIFO are skipped and
// counted. Hidden files and hidden folders are passed over without counting.
TEST(MusicImport, FolderWalk) {
  Library lib;
  std::string top = lib.media / "Set";
  fs::create_directories(top + "/sub");
  write_file(top + "/a.wav");
  write_file(top + "/notes.txt");
  write_file(top + "/.hidden.wav");
  fs::create_directories(top + "/.hidden-folder");
  write_file(top + "/.hidden-folder/c.wav");
  write_file(top + "/sub/b.mp3");
  fs::create_directories(top + "/Song.logicx/Media");
  write_file(top + "/Song.logicx/Media/take.wav");
  fs::create_symlink(top + "/a.wav", top + "/link.wav");
  ASSERT_EQ(::mkfifo((top + "/pipe.wav").c_str(), 0600), 0);

  FakePicker folder({top});
  auto r = lib.import(folder.picker(), uuid_v4(), "folder");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["added"], 4);
  EXPECT_EQ((*r)["skipped"], 2);  // the link and the pipe; hidden entries are not counted
  EXPECT_EQ((*r)["limited"], false);
  EXPECT_EQ((*r)["nextStep"], kSkippedNext);
  std::set<std::string> paths;
  for (const auto& id : (*r)["addedIds"]) paths.insert(lib.path_of(id));
  EXPECT_EQ(paths, (std::set<std::string>{top + "/a.wav", top + "/notes.txt", top + "/sub/b.mp3", top + "/Song.logicx"}));

  // In files mode a plain folder is skipped and a hidden file is indexed.
  FakePicker files({top + "/sub", top + "/.hidden.wav"});
  // In files mode a plain folder is counted as skipped, and a hidden file that was picked directly
  // is added.
  auto f = lib.import(files.picker(), uuid_v4(), "files");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ((*f)["added"], 1);
  EXPECT_EQ((*f)["skipped"], 1);
  EXPECT_EQ(lib.path_of((*f)["addedIds"][0]), top + "/.hidden.wav");
}

TEST(MusicImport, WalkLimits) {
  Library lib;
  // 20,000 entries in one folder: the listing queues 5,000 of them.
  std::string wide = lib.media / "wide";
  fs::create_directory(wide);
  // FIFOs are used so every queued entry is skipped. The skipped count of 5,000 is therefore
  // exactly the number queued out of 20,000.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(::mkfifo((wide + "/p" + std::to_string(i)).c_str(), 0600), 0);
  FakePicker folder({wide});
  auto r = lib.import(folder.picker(), uuid_v4(), "folder");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["skipped"], 5000);
  EXPECT_EQ((*r)["limited"], true);
  EXPECT_EQ((*r)["nextStep"], kLimitedNext);

  // At most 1,000 candidates.
  std::string many = lib.media / "many";
  fs::create_directory(many);
  for (int i = 0; i < 1005; ++i) write_file(many + "/t" + std::to_string(i) + ".wav");
  FakePicker big({many});
  auto m = lib.import(big.picker(), uuid_v4(), "folder");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)["added"], 1000);
  EXPECT_EQ((*m)["limited"], true);

  // Folders 16 levels below the chosen one are not listed.
  std::string deep = lib.media / "deep";
  std::string at = deep;
  // Levels 0 through 16 create seventeen nested folders, each with one file. The files at levels 0
  // to 15 are added, giving 16, and the level-16 folder counts as one skipped entry.
  for (int level = 0; level <= 16; ++level) {
    fs::create_directory(at);
    write_file(at + "/f" + std::to_string(level) + ".wav");
    at += "/d";
  }
  FakePicker down({deep});
  auto d = lib.import(down.picker(), uuid_v4(), "folder");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["added"], 16);
  EXPECT_EQ((*d)["skipped"], 1);
  EXPECT_EQ((*d)["limited"], true);
}

// A workspace is capped at 10,000 entries. With 9,990 rows already present, only 10 of the 50 new
// files are added and limited is set.
TEST(MusicImport, WorkspaceHoldsAtMostTenThousandEntries) {
  Library lib;
  {
    auto db = music::open(lib.data.path(), lib.workspace);
    ASSERT_TRUE(db);
    auto tx = Tx::begin(*db);
    // id and path share ?2, so each "/old/<i>" row is unique. All 9,990 inserts run in one
    // transaction.
    auto stmt = db->prepare("INSERT INTO music_items(workspace_id,id,path,fingerprint,metadata) VALUES(?1,?2,?2,'f','{}')");
    for (int i = 0; i < 9990; ++i) {
      // reset clears the previous run so the prepared statement can be bound and run again.
      stmt->reset();
      ASSERT_TRUE(stmt->bind_all(lib.workspace, "/old/" + std::to_string(i)).run());
    }
    ASSERT_TRUE(tx->commit());
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    paths.push_back(lib.media / ("n" + std::to_string(i) + ".wav"));
    write_file(paths.back());
  }
  FakePicker fake(paths);
  auto r = lib.import(fake.picker(), uuid_v4());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["added"], 10);
  EXPECT_EQ((*r)["limited"], true);
  EXPECT_EQ((*r)["nextStep"], kLimitedNext);
  EXPECT_EQ(lib.entries(), 10000);
}

// The blocking select signals opened and then waits for release. While it waits, status is unknown
// and a second import with that id is refused. After a cancel and the release, the run returns
// only added 0 and cancelled true, so a.wav is never indexed. Status stores that short receipt.
TEST(MusicImport, CancelWhileThePickerIsOpen) {
  Library lib;
  write_file(lib.media / "a.wav");
  std::promise<void> opened, release;
  auto released = release.get_future().share();
  music::Picker blocking{.available = [] { return true; },
                         .select =
                             [&](const std::string&) -> music::Paths {
                               opened.set_value();
                               released.wait();
                               return std::vector<std::string>{lib.media / "a.wav"};
                             },
                         .reconnect = {}};
  std::string id = uuid_v4();
  // The import runs on another thread so this thread can check status and cancel while select is
  // blocked.
  auto running = std::async(std::launch::async, [&] { return lib.import(blocking, id); });
  opened.get_future().wait();
  EXPECT_EQ((*lib.status(id))["state"], "unknown");
  EXPECT_EQ(testing::message(lib.import(blocking, id)),
            "This import request is in progress or its outcome is unverified. Inspect Your music before starting a "
            "new selection; retrying this request will not reopen the picker.");
  auto cancelled = music::dispatch(lib.data.path(), "music.cancel", {{"workspaceId", lib.workspace}, {"requestId", id}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(json_text(*cancelled), R"({"cancelRequested":true})");
  release.set_value();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"added":0,"cancelled":true})");
  EXPECT_EQ(lib.entries(), 0);
  EXPECT_EQ(json_text((*lib.status(id))["receipt"]), R"({"added":0,"cancelled":true})");
  // The run is over: its key is gone, and a cancel of it changes nothing.
  EXPECT_FALSE(music::IMPORTS().flags.contains(music::cancel_key(lib.data.path(), lib.workspace, id)));
  // Cancelling a requestId that has no run, such as "x", still succeeds, while leaving out
  // requestId is refused.
  EXPECT_TRUE(music::dispatch(lib.data.path(), "music.cancel", {{"workspaceId", lib.workspace}, {"requestId", "x"}}));
  EXPECT_EQ(testing::message(music::dispatch(lib.data.path(), "music.cancel", {{"workspaceId", lib.workspace}})),
            "requestId is required");
}

// Validation errors are returned on an empty data directory, and the directory stays empty
// afterwards. A status read therefore creates no database there.
TEST(MusicImportStatus, ReadsWithoutWriting) {
  TempDir fresh;
  std::string id = uuid_v4();
  EXPECT_EQ(testing::message(music::dispatch(fresh.path(), "music.importStatus", {{"workspaceId", "w"}, {"requestId", id}})),
            "Local workspace is unavailable.");
  EXPECT_EQ(testing::message(music::dispatch(fresh.path(), "music.importStatus", {{"workspaceId", "w"}, {"requestId", "x"}})),
            "requestId must be a UUID.");
  EXPECT_EQ(testing::message(music::dispatch(fresh.path(), "music.importStatus", {{"requestId", id}})),
            "workspaceId is required");
  EXPECT_TRUE(fs::is_empty(fresh.path()));

  // A database where no music operation ran: no music tables, not started.
  TempDir data;
  std::string workspace = testing::make_workspace(data.path());
  // The UUID wrapped in braces and upper-cased is accepted and echoed back unchanged as requestId.
  std::string upper = "{" + id + "}";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = music::dispatch(data.path(), "music.importStatus", {{"workspaceId", workspace}, {"requestId", upper}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), json_text(json{{"state", "not_started"}, {"requestId", upper}}));
  EXPECT_EQ(testing::message(music::dispatch(data.path(), "music.importStatus", {{"workspaceId", "other"}, {"requestId", id}})),
            "Select an existing private workspace.");
  // Counting sqlite_master names that begin with "music" confirms the status reads created no
  // music tables.
  auto db = Db::open(data / "vexa.sqlite");
  auto tables = db->prepare("SELECT count(*) FROM sqlite_master WHERE name LIKE 'music%'");
  ASSERT_TRUE(tables->step().value_or(false));
  EXPECT_EQ(tables->int64(0), 0);
}

}  // namespace
}  // namespace vexa
