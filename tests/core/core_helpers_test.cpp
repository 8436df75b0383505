// The small shared helpers every module leans on: white-space trimming,
// scalar-value cutting, UUID forms, the strict reader, the compact writer and
// deep equality, and the transaction guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/no_links.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace vexa {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(Text, TrimRemovesExactlyUnicodeWhiteSpace) {
  const std::set<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                    0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                    0x3000};
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s = utf8(c);
    bool is_white = white.count(c) > 0;
    ASSERT_EQ(is_white_space(c), is_white) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(trim(s + "a" + s), is_white ? "a" : s + "a" + s) << std::hex << static_cast<uint32_t>(c);
  }
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\u3000\u00a0\n", ""},
      {"inner white space kept", "\u2003a \u3000b\u2028", "a \u3000b"},
      {"zero-width space and BOM are not white space", "\u200b a \ufeff", "\u200b a \ufeff"},
      {"astral letters", " \U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.name;
  EXPECT_TRUE(is_blank("\u205f\u1680"));
  EXPECT_FALSE(is_blank("\u180e"));  // Mongolian vowel separator left White_Space long ago
}

TEST(Text, ScalarCountAndPrefix) {
  const std::string s = "a\u00e9\u20ac\U0001F600b";  // 1-, 2-, 3- and 4-byte scalars
  EXPECT_EQ(scalar_count(s), 5u);
  struct Case {
    std::size_t limit;
    std::string prefix;
  } cases[] = {{0, ""}, {1, "a"}, {3, "a\u00e9\u20ac"}, {4, "a\u00e9\u20ac\U0001F600"}, {5, s}, {99, s}};
  for (const auto& c : cases) EXPECT_EQ(scalar_prefix(s, c.limit), c.prefix) << c.limit;
}

TEST(Text, LowerCaseIsFullUnicodeAndLocaleFree) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"COFFEE", "coffee"},
      {"ÉTÉ", "été"},                // accents kept, only the case changes
      {"İ", "i̇"},                             // full mapping, not the Turkish one
      {"ΣΟΦΙΑ", "σοφια"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6BA7B8109DAD11D180B400C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"{6BA7B810-9dad-11D1-80b4-00C04FD430C8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},     // 35 characters
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},   // 37 characters
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},    // not hex
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},    // misplaced hyphen
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", false},   // trailing blank
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},   // leading blank
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},      // braces hold the hyphenated form only
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", false},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"+6ba7b81-9dad-11d1-80b4-00c04fd430c8", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uuid(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) EXPECT_EQ(*parsed, canonical) << c.text;
  }
  std::string fresh = uuid_v4();
  EXPECT_EQ(parse_uuid(fresh), fresh);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(std::string("89ab").find(fresh[19]), std::string::npos) << fresh;
}

TEST(Json, StrictReaderAndCompactWriter) {
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const std::string quoted = "[\"" + std::string(200, '[') + "\\\"\\\\\",\"" + std::string(200, '{') + "\"]";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> written;  // absent: refused
  } cases[] = {
      {"integer stays integer", "1", "1"},
      {"1.0 stays non-integer", "1.0", "1.0"},
      {"exponent is non-integer", "1e2", "100.0"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"smallest signed", "-9223372036854775808", "-9223372036854775808"},
      {"keys sorted by bytes at every depth", R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":null,"\u00e9":1,"Z":0})",
       R"({"Z":0,"a":null,"b":{"a":[{"x":3,"y":2}],"z":1},"é":1})"},
      {"escapes written one way", R"(["\/","\u0041","\u00e9","\ud83d\ude00","\u0001"])",
       "[\"/\",\"A\",\"\u00e9\",\"\U0001F600\",\"\\u0001\"]"},
      {"white space around", " \t\r\n{}\r\n", "{}"},
      {"128 levels", deep128, deep128},
      {"brackets inside strings do not count", quoted, quoted},
      {"empty", "", std::nullopt},
      {"blank", " \r\n", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"NUL inside a string", std::string("\"a\0b\"", 5), std::nullopt},
      {"invalid UTF-8 in a string", "\"\xff\"", std::nullopt},
      {"encoded surrogate in a string", "\"\xed\xa0\x80\"", std::nullopt},
      {"overlong encoding", "\"\xc0\xaf\"", std::nullopt},
      {"lone high surrogate escape", R"("\ud800")", std::nullopt},
      {"lone low surrogate escape", R"("\udc00")", std::nullopt},
      {"leading zero", "01", std::nullopt},
      {"number out of range", "1e400", std::nullopt},
      {"trailing comma", "[1,]", std::nullopt},
      {"raw control character", "\"a\tb\"", std::nullopt},
      {"129 levels", std::string(129, '[') + std::string(129, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    if (!c.written) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(json_text(*parsed), *c.written) << c.name;
  }
}

TEST(Json, StringWriterMatchesTheCompactWriter) {
  // Revisions hash row texts written piece by piece: every byte string must
  // come out as json_text writes it, bad UTF-8 included.
  auto same = [](const std::string& s) {
    std::string out = "[1,";
    append_json_string(out, s);
    return out == "[1," + json_text(json(s));
  };
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(same(std::string(1, static_cast<char>(a)))) << a;
    for (int b = 0; b < 256; ++b)
      ASSERT_TRUE(same({static_cast<char>(a), static_cast<char>(b)})) << a << " " << b;
  }
  // Longer sequences at the edges of the well-formed ranges, whole, cut
  // short, and between other text.
  const unsigned leads[] = {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5};
  const unsigned tails[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (unsigned lead : leads)
    for (unsigned t1 : tails)
      for (unsigned t2 : tails)
        for (unsigned t3 : tails) {
          std::string seq{static_cast<char>(lead), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3)};
          for (std::size_t n = 2; n <= 4; ++n)
            ASSERT_TRUE(same("a\"" + seq.substr(0, n) + "\\\n\x7f")) << lead << " " << t1 << " " << t2 << " " << t3;
        }
  std::mt19937 random(15);
  for (int i = 0; i < 20000; ++i) {
    std::string s(random() % 16, ' ');
    for (char& c : s) c = static_cast<char>(random() % 4 ? random() % 0x80 : random() % 0x100);
    ASSERT_TRUE(same(s)) << i;
  }
}

TEST(Json, DeepEqualTellsIntegersFromNonIntegers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"-1", "-1.0", false},
      {"0", "-0.0", false},
      {"1e2", "100.0", true},
      {"1e2", "100", false},
      {R"({"a":1,"b":[1,{"c":2}]})", R"({"b":[1,{"c":2}],"a":1})", true},
      {R"({"b":[1,{"c":2}]})", R"({"b":[1,{"c":2.0}]})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":null})", R"({"b":null})", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"true", "true", true},
  };
  for (const auto& c : cases) {
    json a = json::parse(c.a), b = json::parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // Values built in code hold signed integers, parsed texts unsigned ones.
  EXPECT_TRUE(json_equal(json{{"n", 5}}, json::parse(R"({"n":5})")));
  EXPECT_FALSE(json_equal(json{{"n", 5.0}}, json::parse(R"({"n":5})")));
}

TEST(Sqlite, TransactionGuardRollsBackUnlessCommitted) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  auto count = [&] {
    auto stmt = db->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->int64(0);
  };
  auto write = [&](bool commit) -> std::expected<void, std::string> {
    auto tx = Tx::begin(*db);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = db->prepare("INSERT INTO t VALUES(?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_all(std::string("v")).run(); !ok) return ok;
    if (!commit) return std::unexpected(std::string("early return"));
    return tx->commit();
  };
  EXPECT_FALSE(write(false));
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(write(true));
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count(), 1);

  // Bound text is stored as text, an absent optional as SQL NULL.
  ASSERT_TRUE(db->prepare("INSERT INTO t VALUES(?1),(?2),(?3)")
                  ->bind_all(std::string(""), std::optional<std::string>(), std::string_view("a\0b", 3))
                  .run());
  auto stmt = db->prepare("SELECT typeof(x),length(CAST(x AS BLOB)) FROM t WHERE rowid>1 ORDER BY rowid");
  std::vector<std::string> seen;
  ASSERT_TRUE(stmt->each([&] { seen.push_back(stmt->text(0) + ":" + stmt->text(1)); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"text:0", "null:", "text:3"}));
}

// Connections open the write-ahead log without the create flag once this
// process has made its directory entry durable; a log that is gone, cut to
// nothing or made again in between must still be opened and used as usual.
TEST(Sqlite, LogSurvivesBeingKeptCutAndMadeAgain) {
  char dir_template[] = "/tmp/vexa-core-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template, path = dir + "/t.sqlite", log = path + "-wal";
  auto connect = [&](bool keep_log) {
    auto db = Db::open(path);
    EXPECT_TRUE(db) << db.error();
    if (keep_log) sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x);"));
    return std::move(*db);
  };
  auto rows = [&](Db& db) {
    auto stmt = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->int64(0);
  };
  auto log_size = [&] {
    struct stat st;
    return ::stat(log.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{-1};
  };
  int64_t written = 0;
  for (int round = 0; round < 3; ++round) {
    {
      Db db = connect(true);
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
      ++written;
      char name[64] = {};
      char* vfs = nullptr;
      ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_VFSNAME, &vfs), SQLITE_OK);
      std::snprintf(name, sizeof name, "%s", vfs ? vfs : "");
      sqlite3_free(vfs);
      EXPECT_STREQ(name, "vexa-unix");
    }
    EXPECT_GT(log_size(), 0) << round;  // kept, with frames in it
    {
      Db db = connect(true);  // opens the kept log
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
      ++written;
      EXPECT_EQ(rows(db), written);
      if (round == 1) ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    if (round == 1) EXPECT_EQ(log_size(), 0);
    if (round == 2) {
      { Db db = connect(false); }  // the last connection to close removes the log
      EXPECT_EQ(log_size(), -1);
    }
    Db db = connect(true);
    EXPECT_EQ(rows(db), written) << round;
  }
  std::filesystem::remove_all(dir);
}

// An index that only speeds reads up is made when the write lock is free at
// once, and otherwise left for later without failing or waiting the full
// busy time.
TEST(Sqlite, SpeedIndexWaitsForNoWriter) {
  char dir_template[] = "/tmp/vexa-core-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template, path = dir + "/t.sqlite";
  auto connect = [&] {
    auto db = Db::open(path);
    EXPECT_TRUE(db) << db.error();
    sqlite3_busy_timeout(db->get(), 5000);
    return std::move(*db);
  };
  Db writer = connect(), reader = connect();
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);"));
  const char* create = "CREATE INDEX IF NOT EXISTS t_x ON t(x)";
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  auto started = std::chrono::steady_clock::now();
  auto busy = speed_index(reader, "t_x", create, 5000);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(*busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_FALSE(has_index(reader, "t_x"));
  ASSERT_TRUE(writer.exec("COMMIT"));
  auto made = speed_index(reader, "t_x", create, 5000);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  Db later = connect();  // a call's own connection reads the schema afresh
  EXPECT_TRUE(has_index(later, "t_x"));
  // A statement that cannot run still fails with its own text.
  EXPECT_FALSE(speed_index(reader, "u_x", "CREATE INDEX u_x ON missing(x)", 5000));
  std::filesystem::remove_all(dir);
}


namespace guard {

// A private folder under its link-free path, and a file outside it that
// nothing may touch.
struct Place {
  std::string dir, outside, victim;
  Place() {
    char a[] = "/tmp/vexa-guard-XXXXXX", b[] = "/tmp/vexa-outside-XXXXXX";
    if (!::mkdtemp(a) || !::mkdtemp(b)) throw std::runtime_error("mkdtemp");
    dir = std::filesystem::canonical(a).string();
    outside = std::filesystem::canonical(b).string();
    victim = outside + "/victim";
    std::ofstream(victim) << "keep me";
  }
  ~Place() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + ".real");
    std::filesystem::remove_all(outside);
  }
  // Whether the file still holds exactly what it was given (compared here
  // so that a failure does not print a database page).
  static bool kept(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "keep me";
  }
};

constexpr int kNoFollow = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;

}  // namespace guard

// SQLite opens a database's log, shared memory and journal by name whenever
// it needs them. A connection opened without following links judges each as
// it is opened: a hard link would have it write into, or truncate, another
// file, and a FIFO would hold it for ever.
TEST(Sqlite, SideFilesAreJudgedAsTheyAreOpened) {
  struct Case {
    const char* name;
    const char* journal_mode;
    const char* suffix;
    enum { HardLink, Fifo, Link } plant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"log hard link", "WAL", "-wal", Case::HardLink, "t.sqlite-wal has more than one link"},
      {"shared memory hard link", "WAL", "-shm", Case::HardLink, "t.sqlite-shm has more than one link"},
      {"journal hard link", "DELETE", "-journal", Case::HardLink, "t.sqlite-journal has more than one link"},
      {"log fifo", "WAL", "-wal", Case::Fifo, "t.sqlite-wal is not a regular file"},
      {"log link", "WAL", "-wal", Case::Link, "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guard::Place place;
    std::string path = place.dir + "/t.sqlite", side = path + c.suffix;
    {
      auto db = Db::open(path, guard::kNoFollow);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->exec(std::string("PRAGMA journal_mode=") + c.journal_mode +
                           "; CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
    }
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(side)));
    switch (c.plant) {
      case Case::HardLink: std::filesystem::create_hard_link(place.victim, side); break;
      case Case::Fifo: ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0); break;
      case Case::Link: std::filesystem::create_symlink(place.victim, side); break;
    }
    auto db = Db::open(path, guard::kNoFollow);
    ASSERT_TRUE(db) << db.error();
    auto wrote = db->exec("INSERT INTO t VALUES(2)");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), c.message);
    db = Db();
    EXPECT_TRUE(place.kept(place.victim));

    // Once the name is clear, the same database is whole.
    std::filesystem::remove(side);
    db = Db::open(path, guard::kNoFollow);
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->text(0), "1");
  }
}

// The folder a connection works in, swapped for a link to another folder
// while the connection lives: SQLite makes, opens and removes its files by
// the old path, and none of that may reach the folder the link names.
TEST(Sqlite, AFolderSwappedForALinkLeadsNowhere) {
  for (bool first_write : {true, false}) {
    SCOPED_TRACE(first_write ? "the log made after the swap" : "the log removed after the swap");
    guard::Place place;
    std::string path = place.dir + "/t.sqlite";
    // The other folder holds a database of the same name, with its log.
    std::ofstream(place.outside + "/t.sqlite") << "keep me";
    std::ofstream(place.outside + "/t.sqlite-wal") << "keep me";
    {
      auto db = Db::open(path, guard::kNoFollow);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);"));
    }
    auto db = Db::open(path, guard::kNoFollow);
    ASSERT_TRUE(db) << db.error();
    if (!first_write) ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
    std::filesystem::rename(place.dir, place.dir + ".real");
    std::filesystem::create_directory_symlink(place.outside, place.dir);
    if (first_write) EXPECT_FALSE(db->exec("INSERT INTO t VALUES(1)"));
    db = Db();  // the last close copies the log back and removes it by name
    EXPECT_TRUE(place.kept(place.outside + "/t.sqlite"));
    EXPECT_TRUE(place.kept(place.outside + "/t.sqlite-wal"));
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(place.outside))
      names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"t.sqlite", "t.sqlite-wal", "victim"}));
    std::filesystem::remove(place.dir);
    std::filesystem::rename(place.dir + ".real", place.dir);
  }
}

// A log exchanged with a hard link to another file, back and forth, while
// connections open and write: a read-write open that the guard refused is
// not let through read-only on SQLite's second try, so a write fails with
// the guard's reason or succeeds, and never as a read-only database.
TEST(Sqlite, AReadWriteOpenIsNeverTurnedReadOnly) {
  guard::Place place;
  std::string path = place.dir + "/t.sqlite", log = path + "-wal", swap = place.dir + "/swap";
  {
    auto db = Db::open(path, guard::kNoFollow);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);"));
    sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(log));
  std::filesystem::create_hard_link(place.victim, swap);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, log.c_str(), RENAME_EXCHANGE);
  });
  int written = 0, refused = 0;
  std::set<std::string> messages;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < until;) {
    auto db = Db::open(path, guard::kNoFollow);
    if (!db) {
      messages.insert(db.error());
      continue;
    }
    sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (auto ok = db->exec("INSERT INTO t VALUES(1)"); ok) ++written;
    else ++refused, messages.insert(ok.error());
  }
  stop = true;
  swapper.join();
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  for (const auto& message : messages)
    EXPECT_TRUE(message == "t.sqlite-wal has more than one link" || message == "unable to open database file" ||
                message == "database is locked")
        << message;
  EXPECT_TRUE(place.kept(place.victim));
}

// Opening with no link anywhere on the path, through openat2 where the
// kernel has it and by walking the path folder by folder where it does not:
// both refuse a link at every place on the path, make nothing through one,
// and open what a plain path names.
TEST(NoLinks, ALinkAnywhereOnThePathIsRefusedEitherWay) {
  struct Way {
    const char* name;
    int (*open)(int, const char*, int, mode_t);
  };
  const Way ways[] = {
      {"openat2", [](int dir, const char* path, int flags, mode_t mode) { return open_no_links(dir, path, flags, mode); }},
      {"walk", [](int dir, const char* path, int flags, mode_t mode) { return open_walking(dir, path, flags, mode); }},
  };
  guard::Place place;
  namespace fs = std::filesystem;
  // The same tree inside and outside; a link takes the place of one name.
  for (const auto& root : {place.dir, place.outside}) {
    fs::create_directories(root + "/a/b");
    std::ofstream(root + "/a/b/file") << "keep me";
  }
  auto opened = [](int fd) {
    bool ok = fd >= 0;
    if (ok) ::close(fd);
    return ok;
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string file = place.dir + "/a/b/file";
    // What plain paths name opens, relative ones included.
    EXPECT_TRUE(opened(way.open(AT_FDCWD, file.c_str(), O_RDONLY, 0)));
    EXPECT_TRUE(opened(way.open(AT_FDCWD, (place.dir + "/a/./b/../b//file").c_str(), O_PATH, 0)));
    EXPECT_TRUE(opened(way.open(AT_FDCWD, (place.dir + "/a/b/").c_str(), O_PATH | O_DIRECTORY, 0)));
    EXPECT_TRUE(opened(way.open(AT_FDCWD, "/", O_PATH, 0)));
    {
      int dir = ::open(place.dir.c_str(), O_PATH | O_DIRECTORY);
      EXPECT_TRUE(opened(way.open(dir, "a/b/file", O_RDONLY, 0)));
      ::close(dir);
    }
    EXPECT_EQ(way.open(AT_FDCWD, (file + "/").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(way.open(AT_FDCWD, (place.dir + "/a/missing/file").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    for (const std::string at : {"", "/a", "/a/b", "/a/b/file"}) {
      SCOPED_TRACE("a link at " + (at.empty() ? std::string("the top folder") : at));
      std::string name = place.dir + at;
      fs::rename(name, name + ".real");
      fs::create_symlink(place.outside + at, name);
      for (int flags : {O_RDONLY, O_RDWR, O_PATH, O_WRONLY | O_CREAT}) {
        errno = 0;
        EXPECT_EQ(way.open(AT_FDCWD, file.c_str(), flags, 0600), -1) << flags;
        EXPECT_EQ(errno, ELOOP) << flags;
      }
      if (at != "/a/b/file") {
        EXPECT_EQ(way.open(AT_FDCWD, (place.dir + "/a/b/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(way.open(AT_FDCWD, (place.dir + "/a/b/").c_str(), O_PATH | O_DIRECTORY, 0), -1);
        EXPECT_EQ(errno, ELOOP);
      }
      fs::remove(name);
      fs::rename(name + ".real", name);
    }
    // A dangling link at the last name is neither followed nor made through.
    fs::create_symlink(place.outside + "/made", place.dir + "/a/b/dangling");
    EXPECT_EQ(way.open(AT_FDCWD, (place.dir + "/a/b/dangling").c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ELOOP);
    fs::remove(place.dir + "/a/b/dangling");
    EXPECT_FALSE(fs::exists(place.outside + "/made"));
    EXPECT_TRUE(place.kept(place.outside + "/a/b/file"));
  }
}

}  // namespace
}  // namespace vexa
