// File identity of originals: kinds, metadata, fingerprints of files and
// bundles with their limits, refusals, availability and reconnection.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "music/music.hpp"
#include "music_testing.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::touch;
using testing::write_file;

// Kind comes from the last extension, compared without regard to case, so "a.b.wav" is audio and
// "a.wav.txt" is other. A bare ".mp3" or a name ending in a dot has no kind, yet ".hidden.mp4" is
// still video. A trailing slash after a bundle name is ignored, and a non-UTF-8 extension yields
// other. Among these cases only mkv, projects and other are not previewable.
TEST(MusicKind, ByExtension) {
  struct Case {
    const char* path;
    const char* kind;
    bool previewable;
  } cases[] = {
      {"/m/Take.Wav", "audio", true},       {"/m/song.mp3", "audio", true},
      {"/m/a.AIFF", "audio", true},         {"/m/x.ogg", "audio", true},
      {"/m/clip.mov", "video", true},       {"/m/Song.MKV", "video", false},
      {"/m/s.webm", "video", true},         {"/m/Set.als", "project", false},
      {"/m/Song.logicx", "project", false}, {"/m/Demo.band", "project", false},
      {"/m/x.song", "project", false},      {"/m/notes.txt", "other", false},
      {"/m/.mp3", "other", false},          {"/m/name.", "other", false},
      {"/m/noext", "other", false},         {"/m/a.b.wav", "audio", true},
      {"/m/a.wav.txt", "other", false},     {"/m/bad.\xff", "other", false},
      {"/m/Song.logicx/", "project", false}, {"/m/.hidden.mp4", "video", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(music::kind(c.path), c.kind) << c.path;
    EXPECT_EQ(music::previewable(c.path), c.previewable) << c.path;
  }
}

// metadata returns a fixed twelve-key object. The title is the filename minus its last extension,
// so "name." gives "name" while ".mp3" stays whole. Size and whole-second mtime come from stat,
// and the descriptive fields start empty. Comparing json_text also pins key order and value types.
TEST(MusicMetadata, AcceptedOriginals) {
  TempDir dir;
  fs::create_directory(dir / "Song.logicx");
  fs::create_directory(dir / "Stems");
  struct Case {
    const char* name;
    bool folder;
    const char* title;
    const char* kind;
    bool previewable;
  } cases[] = {
      {"Take.Wav", false, "Take", "audio", true},   {"Song.MKV", false, "Song", "video", false},
      {"notes.txt", false, "notes", "other", false}, {".mp3", false, ".mp3", "other", false},
      {"name.", false, "name", "other", false},      {"Set.als", false, "Set", "project", false},
      {"Song.logicx", true, "Song", "project", false},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    // The bundle folder is created up front, and only file cases get five bytes written.
    if (!c.folder) write_file(path, "12345");
    auto m = music::metadata(path);
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    json expected = {{"title", c.title},         {"filename", c.name},   {"kind", c.kind},
                     {"isBundle", c.folder},      {"previewable", c.previewable},
                     {"bytes", st.st_size},       {"modified", st.st_mtim.tv_sec},
                     {"artist", ""},              {"project", ""},        {"collection", ""},
                     {"version", ""},             {"tags", ""}};
    EXPECT_EQ(json_text(*m), json_text(expected)) << c.name;
  }
}

// A plain folder and a FIFO are refused even when the name has a media extension. A name
// containing byte 0xff and the root path both get the Unicode message. A missing path surfaces the
// system's ENOENT text.
TEST(MusicMetadata, RefusedOriginals) {
  TempDir dir;
  fs::create_directory(dir / "Stems");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  write_file(dir / "bad-\xff.wav");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "Stems", "Select a media file or recognized project bundle."},
      {dir / "pipe.wav", "Select a media file or recognized project bundle."},
      {dir / "bad-\xff.wav", "Filename is not valid Unicode."},
      {"/", "Filename is not valid Unicode."},
      {dir / "absent.wav", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    auto m = music::metadata(c.path);
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error(), c.message) << c.path;
  }
}

// A file's fingerprint is device:inode:size:mtime-in-nanoseconds. For the five-byte "audio" file,
// the size field is 5. This identity survives a rename within one volume but not a copy or a new
// timestamp.
TEST(MusicFingerprint, FileIdentityFollowsThePlaceNotTheName) {
  TempDir dir;
  std::string a = dir / "a.wav";
  write_file(a, "audio");
  auto first = music::fingerprint(a);
  ASSERT_TRUE(first) << first.error();
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(*first, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":5:" +
                        std::to_string(st.st_mtim.tv_sec * 1000000000ull + st.st_mtim.tv_nsec));
  EXPECT_EQ(music::availability(a, *first), "available");

  // A rename on the same volume keeps device, inode, size and time.
  fs::create_directory(dir / "moved");
  std::string b = dir / "moved/b.wav";
  fs::rename(a, b);
  EXPECT_EQ(music::fingerprint(b).value_or(""), *first);
  // After the rename the old path is gone, so availability with the old fingerprint reports
  // missing.
  EXPECT_EQ(music::availability(a, *first), "missing");

  // A copy has another inode.
  std::string c = dir / "c.wav";
  fs::copy_file(b, c);
  // value_or(*first) makes a failed fingerprint fall back to *first, so a failure also fails this
  // inequality.
  EXPECT_NE(music::fingerprint(c).value_or(*first), *first);

  // Touching without any change of content still makes it another original.
  touch(b, 7);
  // The path still exists but its mtime no longer matches the stored fingerprint, so availability
  // reports changed rather than available.
  EXPECT_EQ(music::availability(b, *first), "changed");
}

// fingerprint and no_symlinks give the same message for each case. A link anywhere on the path is
// refused, whether it is the file itself or an ancestor folder. Relative paths and ".." components
// get the traversal message, and a missing file gets the unavailability message from both.
TEST(MusicFingerprint, RefusesLinksTraversalAndRelativePaths) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real/take.wav");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "real/take.wav", dir / "take-link.wav");
  const std::string link = "Symbolic links are not indexed. Select the original file or folder.";
  const std::string traversal = "Select an absolute local file without parent traversal.";
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir / "take-link.wav", link},
      {dir / "linked/take.wav", link},  // the link is an ancestor
      {"real/take.wav", traversal},
      {dir / "real/../real/take.wav", traversal},
      {dir / "absent.wav", "Original unavailable. Reconnect its current location."},
  };
  for (const auto& c : cases) {
    auto print = music::fingerprint(c.path);
    ASSERT_FALSE(print) << c.path;
    EXPECT_EQ(print.error(), c.message) << c.path;
    EXPECT_EQ(testing::message(music::no_symlinks(c.path)), c.message) << c.path;
  }
  // An absolute path with no links and no traversal passes the check.
  EXPECT_TRUE(music::no_symlinks(dir / "real/take.wav"));
}

// metadata_identity writes seconds and nanoseconds as one decimal nanosecond count without
// wrapping at 64 bits. 18446744073 s plus 709551616 ns prints 18446744073709551616. INT64_MAX
// seconds prints its nineteen digits followed by 999999999. Negative seconds are refused with a
// message.
TEST(MusicFingerprint, IdentityOfAnyModificationTime) {
  struct Case {
    time_t seconds;
    long nanoseconds;
    const char* identity;
  } cases[] = {
      {0, 0, "7:8:9:0"},
      {1700000000, 5, "7:8:9:1700000000000000005"},
      {18446744073, 709551615, "7:8:9:18446744073709551615"},  // the last that 64 bits hold, in 2554
      {18446744073, 709551616, "7:8:9:18446744073709551616"},
      {20000000000, 123456789, "7:8:9:20000000000123456789"},  // 2603
      {INT64_MAX, 999999999, "7:8:9:9223372036854775807999999999"},
      {-1, 0, "modification time is before 1970"},
  };
  for (const auto& c : cases) {
    // The stat is zero-initialized and only the fields used by the identity are set. dev 7, ino 8
    // and size 9 form the shared "7:8:9:" prefix.
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = 8;
    st.st_size = 9;
    st.st_mtim = {c.seconds, c.nanoseconds};
    auto identity = music::metadata_identity(st);
    EXPECT_EQ(identity ? *identity : identity.error(), c.identity) << c.seconds;
  }
}

// A bundle fingerprint is "bundle-v1:", then the root folder's own identity, then ":", then the
// SHA-256 hex of a JSON manifest. Each manifest item is [relative path, isDirectory, identity],
// with quotes in names escaped as JSON.
TEST(MusicFingerprint, BundleDigestsItsWholeTree) {
  TempDir dir;
  std::string bundle = dir / "Song.logicx";
  fs::create_directory(bundle);
  struct stat st;
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  auto root = music::metadata_identity(st);
  ASSERT_TRUE(root);
  // The empty bundle digests the empty array "[]".
  EXPECT_EQ(music::fingerprint(bundle).value_or(""),
            "bundle-v1:" + *root + ":4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  fs::create_directory(bundle + "/Media");
  write_file(bundle + "/Media/take \"1\".wav", "a");
  write_file(bundle + "/Project", "p");
  // Adding children changes the root folder's metadata, so its identity is read again before
  // building the expected value.
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  root = music::metadata_identity(st);
  auto identity = [](const std::string& path) {
    struct stat s;
    ::lstat(path.c_str(), &s);
    return *music::metadata_identity(s);
  };
  // Each manifest item reuses the plain dev:ino:size:mtime identity. Folders carry true and files
  // false, in the order Media, Media/take "1".wav, Project.
  std::string manifest = "[[\"Media\",true,\"" + identity(bundle + "/Media") + "\"],[\"Media/take \\\"1\\\".wav\",false,\"" +
                         identity(bundle + "/Media/take \"1\".wav") + "\"],[\"Project\",false,\"" +
                         identity(bundle + "/Project") + "\"]]";
  auto print = music::fingerprint(bundle);
  ASSERT_TRUE(print) << print.error();
  EXPECT_EQ(*print, "bundle-v1:" + *root + ":" + sha256_hex(manifest));

  // A hidden file deep inside changes it; touching a file changes it.
  write_file(bundle + "/Media/.DS_Store", "");
  auto with_hidden = music::fingerprint(bundle);
  ASSERT_TRUE(with_hidden);
  EXPECT_NE(*with_hidden, *print);
  EXPECT_EQ(music::availability(bundle, *print), "changed");
  touch(bundle + "/Project", 3);
  EXPECT_NE(music::fingerprint(bundle).value_or(""), *with_hidden);
}

// A symlink or FIFO anywhere in the tree refuses the whole bundle, even when nested in a
// subfolder. So does a child name that is not valid UTF-8.
TEST(MusicFingerprint, BundleRefusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;
  } cases[] = {
      {"link inside", [](const std::string& b) { fs::create_symlink("/etc/hostname", b + "/link"); },
       "Project bundles containing symbolic links or special files cannot be indexed."},
      {"fifo inside",
       [](const std::string& b) {
         fs::create_directory(b + "/sub");
         ::mkfifo((b + "/sub/pipe").c_str(), 0600);
       },
       "Project bundles containing symbolic links or special files cannot be indexed."},
      {"name not UTF-8", [](const std::string& b) { write_file(b + "/take-\xc3(.wav"); },
       "Project filename is not valid Unicode."},
  };
  // n gives every case its own bundle (B0, B1, B2), so one case's contents never affect another.
  int n = 0;
  for (const auto& c : cases) {
    std::string bundle = dir / ("B" + std::to_string(n++) + ".logicx");
    fs::create_directory(bundle);
    c.make(bundle);
    auto print = music::fingerprint(bundle);
    ASSERT_FALSE(print) << c.name;
    EXPECT_EQ(print.error(), c.message) << c.name;
  }
}

// Entries below the root are counted. The sub folder plus 9,999 files makes 10,000 and passes, and
// one more file fails. Thirty-two nested folders are allowed and may hold files, but a
// thirty-third folder fails.
TEST(MusicFingerprint, EntryAndDepthLimits) {
  TempDir dir;
  std::string bundle = dir / "Big.logicx";
  fs::create_directory(bundle);
  // 9,999 files and one folder: exactly 10,000 entries pass.
  fs::create_directory(bundle + "/sub");
  for (int i = 0; i < 9999; ++i) write_file(bundle + "/sub/" + std::to_string(i), "");
  EXPECT_TRUE(music::fingerprint(bundle));
  write_file(bundle + "/one-more", "");
  EXPECT_EQ(testing::message(music::fingerprint(bundle)), "Project bundle exceeds the 10,000-entry verification limit.");

  // 32 folders deep may hold files but no further folder.
  std::string deep = dir / "Deep.logicx";
  std::string at = deep;
  fs::create_directory(at);
  for (int level = 1; level <= 32; ++level) {
    at += "/d";
    fs::create_directory(at);
  }
  write_file(at + "/file.wav");
  EXPECT_TRUE(music::fingerprint(deep)) << music::fingerprint(deep).error();
  fs::create_directory(at + "/too-deep");
  EXPECT_EQ(testing::message(music::fingerprint(deep)), "Project bundle exceeds the folder-depth verification limit.");
}

// bundle_entry decides whether a stored item is a bundle. A boolean isBundle wins either way.
// Otherwise it counts as a bundle if it has a "bundle-v1:" fingerprint, is a project whose path is
// now a folder, or is a project with a bundle extension in any case. A missing .als project file
// is not a bundle, and a non-boolean flag is ignored.
TEST(MusicBundle, EntryAndReconnectCandidate) {
  TempDir dir;
  fs::create_directory(dir / "Now.als");
  struct Entry {
    const char* name;
    json metadata;
    std::string path, fingerprint;
    bool bundle;
  } entries[] = {
      {"flag true", {{"isBundle", true}}, "/x/a.wav", "1:2:3:4", true},
      {"flag false wins", {{"isBundle", false}, {"kind", "project"}}, "/x/a.logicx", "bundle-v1:x", false},
      {"bundle fingerprint", {{"kind", "audio"}}, "/x/a.wav", "bundle-v1:1:2:3:4:ab", true},
      {"project folder now", {{"kind", "project"}}, dir / "Now.als", "1:2:3:4", true},
      {"project by extension", {{"kind", "project"}}, "/gone/Song.LOGICX", "1:2:3:4", true},
      {"project file", {{"kind", "project"}}, "/gone/Set.als", "1:2:3:4", false},
      {"flag not boolean", {{"isBundle", "yes"}, {"kind", "audio"}}, "/x/a.band", "1:2:3:4", false},
  };
  for (const auto& e : entries) EXPECT_EQ(music::bundle_entry(e.metadata, e.path, e.fingerprint), e.bundle) << e.name;

  // If the picked path already ends in the stored filename, it is returned unchanged. Otherwise
  // the filename is appended to the picked folder, and a trailing slash or "/" does not double the
  // separator. A filename containing a slash, "..", or nothing at all is invalid, and a missing or
  // non-string filename is unavailable.
  struct Candidate {
    std::string picked;
    json metadata;
    std::string answer;  // or the message
    bool ok;
  } candidates[] = {
      {"/Volumes/Backup/Song.logicx", {{"filename", "Song.logicx"}}, "/Volumes/Backup/Song.logicx", true},
      {"/Volumes/Backup", {{"filename", "Song.logicx"}}, "/Volumes/Backup/Song.logicx", true},
      {"/Volumes/Backup/", {{"filename", "Song.logicx"}}, "/Volumes/Backup/Song.logicx", true},
      {"/", {{"filename", "Song.logicx"}}, "/Song.logicx", true},
      {"/b", {{"filename", "a/b.logicx"}}, "Project bundle filename is invalid.", false},
      {"/b", {{"filename", ".."}}, "Project bundle filename is invalid.", false},
      {"/b", {{"filename", ""}}, "Project bundle filename is invalid.", false},
      {"/b", {{"filename", 7}}, "Project bundle filename is unavailable.", false},
      {"/b", json::object(), "Project bundle filename is unavailable.", false},
  };
  for (const auto& c : candidates) {
    auto got = music::bundle_reconnect_candidate(c.picked, c.metadata);
    EXPECT_EQ(got.has_value(), c.ok) << c.picked << " " << c.metadata;
    EXPECT_EQ(got ? *got : got.error(), c.answer) << c.picked << " " << c.metadata;
  }
}

// Only the same original may be reconnected. A copy and an unrelated file differ by fingerprint.
// The hard link shares device, inode, size and mtime but is still refused, so a matching
// fingerprint alone is not enough.
TEST(MusicReconnect, SameOriginalOnly) {
  TempDir data, media;
  std::string workspace = testing::make_workspace(data.path());
  auto db = music::open(data.path(), workspace);
  ASSERT_TRUE(db) << db.error();
  std::string original = media / "take.wav";
  write_file(original, "take");
  auto meta = music::metadata(original);
  auto print = music::fingerprint(original);
  ASSERT_TRUE(meta && print);
  // The row is inserted directly with a fixed updated_at. That lets the test later show that
  // reconnecting leaves the timestamp unchanged.
  auto insert = db->prepare(
      "INSERT INTO music_items(workspace_id,id,path,fingerprint,metadata,updated_at) "
      "VALUES(?1,'e1',?2,?3,?4,'2020-01-01 00:00:00')");
  ASSERT_TRUE(insert->bind_all(workspace, original, *print, json_text(*meta)).run());

  fs::create_directory(media / "moved");
  fs::rename(original, media / "moved/take.wav");
  fs::copy_file(media / "moved/take.wav", media / "copy.wav");
  write_file(media / "other.wav", "other");
  fs::create_hard_link(media / "moved/take.wav", media / "hard-renamed.wav");
  const std::string differs =
      "The selected file or project bundle differs from this original. Add it separately and give it a version "
      "label.";
  struct Case {
    std::string id, path, message;
  } cases[] = {
      {"e1", media / "copy.wav", differs},
      {"e1", media / "other.wav", differs},
      {"e1", media / "hard-renamed.wav", differs},  // same inode, another filename
      {"e1", media / "absent.wav", "Original unavailable. Reconnect its current location."},
      {"nope", media / "moved/take.wav", "This music entry is unavailable in this workspace."},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::message(music::reconnect_path(*db, workspace, c.id, c.path)), c.message) << c.path;

  auto done = music::reconnect_path(*db, workspace, "e1", media / "moved/take.wav");
  ASSERT_TRUE(done) << done.error();
  // Success returns exactly {"reconnected":true}. The stored path moves to the new location while
  // the fingerprint and updated_at stay the same.
  EXPECT_EQ(json_text(*done), R"({"reconnected":true})");
  auto entry = music::get(*db, workspace, "e1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, media / "moved/take.wav");
  EXPECT_EQ(entry->fingerprint, *print);
  auto when = db->prepare("SELECT updated_at FROM music_items WHERE id='e1'");
  ASSERT_TRUE(when->step().value_or(false));
  EXPECT_EQ(when->text(0), "2020-01-01 00:00:00");
}

}  // namespace
}  // namespace vexa
