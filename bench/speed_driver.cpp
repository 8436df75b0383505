// A by-hand driver for the speed of single tool calls through the real
// server over a pipe. Not part of the test command.
//
//   speed_driver populate DIR N        one workspace with N records of each
//                                      of contacts, gigs, tasks, finances and
//                                      schedule entries, and 0.6 N links
//   speed_driver seed DIR N -- SERVER ARGV...
//                                      adds N approved memory entries, N
//                                      Instagram drafts and N music entries
//                                      through the operations themselves
//   speed_driver time DIR ITER -- SERVER ARGV...
//                                      p50/p99 per call of every row
//   speed_driver once DIR ROW COUNT -- SERVER ARGV...
//                                      COUNT calls of one row on a fresh
//                                      server; prints its peak RSS (so a
//                                      wrapper such as strace can count)
//   speed_driver replay DIR FILE -- SERVER ARGV...
//                                      sends each request line of FILE and
//                                      prints each answer line (ids and
//                                      times masked) for a differential check
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "dispatch/dispatch.hpp"
#include "fixtures.hpp"
#include "store/domain.hpp"

extern char** environ;

namespace {

using vexa::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "speed_driver: %s\n", what.c_str());
  std::exit(2);
}

// The workspace id the populate step wrote beside the database.
std::string workspace_of(const std::string& dir) {
  std::ifstream in(dir + "/bench-workspace");
  std::string ws;
  if (!(in >> ws)) die("no workspace in " + dir + " (run populate first)");
  return ws;
}

// ------------------------------------------------------------------ populate

void check(const vexa::Status& ok, const std::string& what) {
  if (!ok) die(what + ": " + ok.error());
}

template <typename... Args>
void insert(vexa::Stmt& stmt, const char* what, Args&&... args) {
  stmt.reset();
  check(stmt.bind_all(std::forward<Args>(args)...).run(), what);
}

std::string id_of(const char* prefix, int i) {
  char buf[48];
  // UUID-shaped ids, the way saves make them, distinct per entity.
  std::snprintf(buf, sizeof buf, "%s-0000-4000-8000-%012d", prefix, i);
  return buf;
}

void populate(const std::string& dir, int n) {
  std::string ws = vexa::testing::make_workspace(dir);
  auto db = vexa::domain::open(dir);
  if (!db) die(db.error());
  check(db->exec("BEGIN"), "begin");
  auto index = db->prepare("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)");
  auto relation = db->prepare(
      "INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,?2,?3,?4,?5,?6)");
  if (!index || !relation) die("prepare failed");
  const char* first[] = {"Anna", "Ben", "Chloé", "David", "Émile", "Farah", "Greta", "Hugo", "Ines", "Jonas"};
  const char* last[] = {"Smith", "Müller", "Garcia", "Okafor", "Lindqvist", "Rossi", "Novák", "Dubois"};
  const char* gig_status[] = {"Confirmed", "Hold", "Played", "Cancelled", "Inquiry"};
  const char* task_status[] = {"Not started", "In progress", "Done"};
  const char* money_status[] = {"Expected", "Invoiced", "Paid", "Overdue"};
  char day[32];
  auto date_of = [&](int i) {
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", 2024 + i % 3, 1 + i % 12, 1 + i % 28);
    return std::string(day);
  };
  struct Table {
    const char* entity;
    const char* prefix;
  };
  auto row_sql = [](const char* entity) {
    return std::string("INSERT INTO ") + entity +
           "(id,workspace_id,title,fields_json,source_json,source_key,money_cents,status,occurred_at) "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
  };
  for (const char* entity : {"contacts", "gigs", "tasks", "finances", "schedule"}) {
    auto stmt = db->prepare(row_sql(entity));
    if (!stmt) die(stmt.error());
    std::string e = entity;
    for (int i = 0; i < n; ++i) {
      std::string id = id_of(e == "contacts" ? "c0000000" : e == "gigs" ? "90000000" : e == "tasks" ? "70000000"
                                                    : e == "finances"                   ? "f0000000"
                                                                                        : "50000000",
                             i);
      json fields = json::object();
      json source = {{"kind", "manual"}};
      std::optional<std::string> source_key, status, occurred;
      std::optional<int64_t> money;
      std::string title;
      std::string date = date_of(i);
      if (e == "contacts") {
        std::string name = std::string(first[i % 10]) + " " + last[(i / 10) % 8] + " " + std::to_string(i);
        title = name;
        fields = {{"Email", "person" + std::to_string(i) + "@example.org"},
                  {"Phone", "+49 30 " + std::to_string(1000000 + i)},
                  {"Contact", name},
                  {"Notes", "Met at the festival in " + date}};
      } else if (e == "gigs") {
        title = "Gig " + std::to_string(i) + " at Venue " + std::to_string(i % 300);
        status = gig_status[i % 5];
        if (i % 10 != 0) occurred = i % 3 == 0 ? date + "T20:00:00Z" : date;
        fields = {{"Type", i % 2 ? "Club" : "Festival"}, {"Call Time", "18:00"}, {"Work Kind", "Performance"}};
        if (occurred) fields["Date"] = *occurred;
        money = 50000 + i;
        if (i % 10 == 1) {
          source = {{"kind", "derived"},          {"provider", "googlecalendar"}, {"connectedAccountId", "acct"},
                    {"collectionId", "primary"}, {"externalId", "ev" + std::to_string(i)}};
        }
      } else if (e == "tasks") {
        title = "Task " + std::to_string(i);
        status = task_status[i % 3];
        fields = {{"Priority", i % 2 ? "High" : "Low"}};
        if (i % 4 != 0) fields["Due Date"] = date;
      } else if (e == "finances") {
        title = "Fee " + std::to_string(i);
        status = money_status[i % 4];
        occurred = date;
        money = 1000 + i;
        fields = {{"Direction", i % 3 ? "Income" : "Expense"}, {"Due Date", date}, {"Date", date}};
      } else {
        title = "Calendar entry " + std::to_string(i);
        occurred = i % 5 == 0 ? date : date + "T09:30:00Z";
        fields = {{"Date", *occurred}};
        if (i % 10 == 1) {
          source = {{"kind", "import"},           {"provider", "googlecalendar"}, {"connectedAccountId", "acct"},
                    {"collectionId", "primary"}, {"externalId", "ev" + std::to_string(i)}};
          source_key = vexa::domain::source_key(source);
        }
      }
      insert(*index, "index", ws, e, id);
      insert(*stmt, entity, id, ws, title, vexa::json_text(fields), vexa::json_text(source), source_key, money,
             status, occurred);
    }
  }
  // 0.6 N links: gig -> contact (half of them), gig -> its schedule entry,
  // task -> gig and finance -> gig.
  int links = n * 6 / 10;
  for (int i = 0; i < links; ++i) {
    int k = i % 4;
    int a = (i * 7) % n, b = (i * 13) % n;
    if (k == 0 || k == 2)
      insert(*relation, "link", ws, "gigs", id_of("90000000", a), "Contacts", "contacts", id_of("c0000000", b));
    else if (k == 1 && (i / 4) < n / 10)
      insert(*relation, "link", ws, "gigs", id_of("90000000", (i / 4) * 10 + 1), "Schedule", "schedule",
             id_of("50000000", (i / 4) * 10 + 1));
    else if (k == 1)
      insert(*relation, "link", ws, "gigs", id_of("90000000", a), "Booked Through", "contacts",
             id_of("c0000000", b));
    else
      insert(*relation, "link", ws, i % 8 == 3 ? "tasks" : "finances",
             id_of(i % 8 == 3 ? "70000000" : "f0000000", b), "Gigs", "gigs", id_of("90000000", a));
  }
  // Stamped in the past, so a record saved by a later request is always the
  // newest; with the time of the run, a save in the same second would tie
  // and the order of two otherwise identical replays could differ.
  for (const char* entity : {"contacts", "gigs", "tasks", "finances", "schedule"})
    check(db->exec(std::string("UPDATE ") + entity +
                   " SET created_at='2026-01-01 09:00:00',updated_at='2026-01-01 09:00:00'"),
          "stamp");
  check(db->exec("COMMIT"), "commit");
  std::ofstream(dir + "/bench-workspace") << ws << "\n";
}

// ------------------------------------------------------------------- server

class Server {
 public:
  Server(const std::string& data_dir, char** argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VEXA_DATA_DIR=", 14) != 0) env_text.push_back(*e);
    env_text.push_back("VEXA_DATA_DIR=" + data_dir);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                           {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) die("write to server");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) die("server closed its output");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string request(const std::string& method, const json& params) {
    send(vexa::json_text({{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}}));
    return read_line();
  }

  std::string call(const std::string& tool, const json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}});
  }

  // Nanoseconds the server's threads have spent on a CPU: unlike the
  // wall time of a call, it barely moves when the machine is busy.
  double cpu_ns() const {
    double total = 0;
    std::string base = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(base)) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      if (in >> ns) total += ns;
    }
    return total;
  }

  // Closes the input, waits, and answers the peak resident set in KiB.
  long finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid_, &status, 0, &usage) < 0) die("wait");
    ::close(out_);
    return usage.ru_maxrss;
  }

  ~Server() {
    if (in_ >= 0) finish();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  int next_id_ = 1;
};

// ---------------------------------------------------------------------- seed

// Words that make the seeded searches what their rows say: "soundcheck" is
// in nine memory entries and drafts of ten; "theremin" (memory), "aurora"
// (drafts) and "zephyr" (music) are in one of a thousand.
bool rare(int i) { return i % 1000 == 7; }

std::string memory_text(int i) {
  std::string text = "Note " + std::to_string(i) + ": ";
  text += i % 10 ? "wants a long soundcheck before the set at venue " + std::to_string(i % 300)
                 : "prefers herbal tea in the green room";
  if (rare(i)) text += ", and brings the theremin";
  return text;
}

std::string draft_caption(int i) {
  std::string text = i % 10 ? "Backstage after the soundcheck in hall " + std::to_string(i % 300)
                            : "Thank you for a wonderful night";
  if (rare(i)) text += " under the aurora";
  return text + " #live";
}

std::string music_name(int i) {
  static const char* ext[] = {".wav", ".mp3", ".mp4", ".als", ".txt"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "Take %05d%s %s%s", i, rare(i) ? " zephyr" : "", i % 10 ? "groove" : "ballad",
                ext[i % 5]);
  return buf;
}

// The value of a successful call: its structured content.
json payload(const std::string& answer) {
  json line = json::parse(answer, nullptr, false);
  if (line.is_discarded() || !line.contains("result") || line["result"].value("isError", false))
    die("call failed: " + answer.substr(0, 400));
  return line["result"].value("structuredContent", json::object());
}

std::string abs_path(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

int seeded_in(const std::string& dir) {
  std::ifstream in(dir + "/bench-seeded");
  int n = 0;
  return in >> n ? n : 0;
}

// Memory entries are staged through the request tool and approved the way
// the desktop app does, by the review operation that no tool reaches (in
// this process, on the same data directory); drafts through the create
// tool; music through the import tool with a stand-in picker on PATH.
void seed(const std::string& dir, int n, char** argv) {
  std::string ws = workspace_of(dir);
  std::string picker = abs_path(dir + "/bench-picker"), music = abs_path(dir + "/bench-music");
  std::filesystem::create_directories(picker);
  std::filesystem::create_directories(music);
  std::string picks = picker + "/picks.txt";
  std::ofstream(picker + "/zenity") << "#!/bin/sh\nexec cat \"$VEXA_BENCH_PICKS\"\n";
  ::chmod((picker + "/zenity").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (picker + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  // The server offers the picker only with a display to show it on.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) ::setenv("DISPLAY", ":0", 1);
  ::setenv("VEXA_BENCH_PICKS", picks.c_str(), 1);
  Server server(dir, argv);

  const char* kinds[] = {"preference", "decision", "relationship", "lesson"};
  const int pending_cap = 50;
  for (int from = 0; from < n; from += pending_cap) {
    int to = std::min(n, from + pending_cap);
    for (int i = from; i < to; ++i) {
      json entry = {{"kind", kinds[i % 4]},
                    {"text", memory_text(i)},
                    {"state", i % 3 ? "confirmed" : "inferred"},
                    {"scope", "workspace"},
                    {"source", {{"kind", "user"}, {"reference", "seed " + std::to_string(i)}}}};
      json staged = payload(server.call("vexa_memory_request", {{"workspaceId", ws},
                                                                {"requestId", "seed-memory-" + std::to_string(i)},
                                                                {"action", "save"},
                                                                {"entry", entry}}));
      if (staged.value("state", "") != "pending_user_approval") die("not staged: " + vexa::json_text(staged));
    }
    for (int i = from; i < to; ++i) {
      auto reviewed = vexa::domain::dispatch(
          dir, "memory.review",
          {{"workspaceId", ws}, {"requestId", "seed-memory-" + std::to_string(i)}, {"decision", "approve"}});
      if (!reviewed) die("review: " + reviewed.error());
    }
  }
  std::fprintf(stderr, "seeded %d memory entries\n", n);

  for (int i = 0; i < n; ++i)
    payload(server.call("vexa_instagram_draft_create", {{"workspaceId", ws},
                                                        {"requestId", id_of("d0000000", i)},
                                                        {"title", "Post " + std::to_string(i)},
                                                        {"caption", draft_caption(i)}}));
  std::fprintf(stderr, "seeded %d drafts\n", n);

  const int per_import = 1000;  // the most one import indexes
  for (int from = 0, batch = 0; from < n; from += per_import, ++batch) {
    int to = std::min(n, from + per_import);
    std::ofstream list(picks, std::ios::trunc);
    // As zenity answers: the paths joined by the separator the server asks
    // for ("//", which no canonical path holds), then one newline.
    for (int i = from; i < to; ++i) {
      std::string file = music + "/" + music_name(i);
      std::ofstream(file, std::ios::binary) << "take " << i << "\n";
      list << (i > from ? "//" : "") << file;
    }
    list << "\n";
    list.close();
    json receipt = payload(server.call(
        "vexa_music_import", {{"workspaceId", ws}, {"requestId", id_of("a0000000", batch)}, {"mode", "files"}}));
    if (receipt.value("added", -1) != to - from) die("import: " + vexa::json_text(receipt).substr(0, 400));
  }
  std::fprintf(stderr, "seeded %d music entries\n", n);
  server.finish();
  std::ofstream(dir + "/bench-seeded") << n << "\n";
}

// ---------------------------------------------------------------------- rows

struct Row {
  const char* name;
  std::function<std::string(Server&, int)> call;
  // Untimed work after each call, such as clearing what it left pending.
  std::function<void(int)> after = nullptr;
  // Runs the operation in this process on the same data directory (for an
  // operation that no tool reaches): it times the driver's own build of the
  // library, so before/after figures mean building the driver at each commit.
  bool in_process = false;
  // Needs the memory entries, drafts and music entries of the seed mode.
  bool seeded = false;
};

std::vector<Row> rows(const std::string& dir, const std::string& ws, int n) {
  const json today = "2025-06-01";
  auto ok = [](std::string answer) {
    if (answer.find("\"isError\":true") != std::string::npos) die("call failed: " + answer.substr(0, 400));
    return answer;
  };
  auto done = [](vexa::Result outcome) {
    if (!outcome) die("call failed: " + outcome.error());
    return vexa::json_text(*outcome);
  };
  int m = seeded_in(dir);
  // Request ids of the staging row: unique per run, the last one kept for its review.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  auto serial = std::make_shared<int>(0);
  auto staged = std::make_shared<std::string>();
  return {
      {"workspace get", [=](Server& s, int) { return ok(s.call("vexa_workspace_get", {{"workspaceId", ws}})); }},
      {"records get",
       [=](Server& s, int i) {
         return ok(s.call("vexa_records_get",
                          {{"workspaceId", ws}, {"entity", "gigs"}, {"id", id_of("90000000", (i * 7) % n)}}));
       }},
      {"records save (new)",
       [=](Server& s, int i) {
         static int serial = 0;
         ++serial;
         return ok(s.call("vexa_records_save",
                          {{"workspaceId", ws},
                           {"entity", "contacts"},
                           {"title", "Bench Person " + std::to_string(serial)},
                           {"fields", {{"Email", "bench" + std::to_string(serial) + "@example.org"}}}}));
       }},
      {"records list query (contacts)",
       [=](Server& s, int i) {
         return ok(s.call("vexa_records_list",
                          {{"workspaceId", ws}, {"entity", "contacts"}, {"query", i % 2 ? "müller" : "anna 12"}}));
       }},
      {"agenda",
       [=](Server& s, int) {
         return ok(s.call("vexa_agenda_list", {{"workspaceId", ws}, {"today", today}, {"timeZone", "Europe/Berlin"}}));
       }},
      {"gigs view",
       [=](Server& s, int) {
         return ok(s.call("vexa_records_list",
                          {{"workspaceId", ws}, {"entity", "gigs"}, {"gigs", {{"today", today}}}}));
       }},
      {"tasks view",
       [=](Server& s, int) {
         return ok(s.call("vexa_records_list",
                          {{"workspaceId", ws}, {"entity", "tasks"}, {"tasks", {{"today", today}}}}));
       }},
      {"money view",
       [=](Server& s, int) {
         return ok(s.call("vexa_records_list",
                          {{"workspaceId", ws}, {"entity", "finances"}, {"finance", {{"today", today}}}}));
       }},
      // A new save proposal each time; rejected after the timing so that
      // the pending queue (at most 50) never fills.
      {"memory request (staging)",
       [=](Server& s, int) {
         *staged = "bench-" + tag + "-" + std::to_string(++*serial);
         json entry = {{"kind", "lesson"},
                       {"text", "Bench proposal " + *staged + " about the soundcheck"},
                       {"state", "inferred"},
                       {"scope", "workspace"},
                       {"source", {{"kind", "conversation"}, {"reference", "bench"}}}};
         return ok(s.call("vexa_memory_request", {{"workspaceId", ws},
                                                  {"requestId", *staged},
                                                  {"action", "save"},
                                                  {"entry", entry}}));
       },
       [=](int) {
         done(vexa::domain::dispatch(dir, "memory.review",
                                     {{"workspaceId", ws}, {"requestId", *staged}, {"decision", "reject"}}));
       },
       false, true},
      {"memory list page (in-process)",
       [=](Server&, int) {
         return done(vexa::domain::dispatch(dir, "memory.list", {{"workspaceId", ws}, {"limit", 50}}));
       },
       nullptr, true, true},
      {"memory list deep (in-process)",
       [=](Server&, int) {
         return done(vexa::domain::dispatch(dir, "memory.list",
                                            {{"workspaceId", ws}, {"limit", 50}, {"offset", std::min(m / 2, 10000)}}));
       },
       nullptr, true, true},
      {"memory search many matches",
       [=](Server& s, int) { return ok(s.call("vexa_memory_search", {{"workspaceId", ws}, {"query", "soundcheck"}})); },
       nullptr, false, true},
      {"memory search few matches",
       [=](Server& s, int) { return ok(s.call("vexa_memory_search", {{"workspaceId", ws}, {"query", "theremin"}})); },
       nullptr, false, true},
      {"drafts list",
       [=](Server& s, int) { return ok(s.call("vexa_instagram_drafts_list", {{"workspaceId", ws}})); }, nullptr,
       false, true},
      {"drafts search few matches",
       [=](Server& s, int) {
         return ok(s.call("vexa_instagram_drafts_list", {{"workspaceId", ws}, {"query", "aurora"}}));
       },
       nullptr, false, true},
      {"music list rare query",
       [=](Server& s, int) { return ok(s.call("vexa_music_list", {{"workspaceId", ws}, {"query", "zephyr"}})); },
       nullptr, false, true},
  };
}

// One call of a row with its untimed follow-up.
void run(const Row& row, Server& server, int i) {
  row.call(server, i);
  if (row.after) row.after(i);
}

double own_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

int records_in(const std::string& dir, const std::string& ws) {
  auto db = vexa::domain::open(dir);
  if (!db) die(db.error());
  auto stmt = db->prepare("SELECT count(*) FROM gigs WHERE workspace_id=?1");
  if (!stmt) die(stmt.error());
  stmt->bind(1, ws);
  if (auto row = stmt->step(); !row || !*row) die("count");
  return static_cast<int>(stmt->int64(0));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

char** server_argv(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) return argv + i + 1;
  die("missing -- SERVER ARGV");
}

// ----------------------------------------------------------- differential

// Ids, times and digests differ between two runs of the same requests.
std::string masked(std::string line) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z?");
  line = std::regex_replace(line, uuid, "<id>");
  static const std::regex digest("[0-9a-f]{64}");
  line = std::regex_replace(line, stamp, "<time>");
  line = std::regex_replace(line, digest, "<digest>");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) die("usage: populate DIR N | seed DIR N -- SERVER... | time DIR ITER -- SERVER... | mixed DIR ROUNDS -- SERVER... | once DIR ROW COUNT -- SERVER...");
  std::string mode = argv[1], dir = argv[2];
  if (mode == "populate") {
    if (argc < 4) die("populate DIR N");
    populate(dir, std::stoi(argv[3]));
    return 0;
  }
  if (mode == "seed") {
    if (argc < 4) die("seed DIR N -- SERVER...");
    seed(dir, std::stoi(argv[3]), server_argv(argc, argv, 4));
    return 0;
  }
  std::string ws = workspace_of(dir);
  if (mode == "time") {
    int iterations = std::stoi(argv[3]);
    Server server(dir, server_argv(argc, argv, 4));
    int n = records_in(dir, ws);
    std::printf("%-32s %9s %9s %12s\n", "call", "p50 ms", "p99 ms", "cpu ms/call");
    // SPEED_ROWS="agenda,view" times only the rows whose names contain one of those.
    const char* only = std::getenv("SPEED_ROWS");
    auto wanted = [&](const std::string& name) {
      if (!only) return true;
      std::string list = std::string(only) + ",";
      for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1)
        if (comma > at && name.find(list.substr(at, comma - at)) != std::string::npos) return true;
      return false;
    };
    bool seeded = seeded_in(dir) > 0;
    for (const auto& row : rows(dir, ws, n)) {
      if (!wanted(row.name)) continue;
      if (row.seeded && !seeded) {
        std::printf("%-32s (no seeded entries: run the seed mode)\n", row.name);
        continue;
      }
      auto cpu_now = [&] { return row.in_process ? own_cpu_ns() : server.cpu_ns(); };
      for (int i = 0; i < 3; ++i) run(row, server, i);  // warm the page cache
      std::vector<double> ms;
      double cpu = 0;
      for (int i = 0; i < iterations; ++i) {
        double cpu_before = cpu_now();
        auto start = std::chrono::steady_clock::now();
        row.call(server, i);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu += cpu_now() - cpu_before;
        if (row.after) row.after(i);
      }
      double cpu_ms = cpu / 1e6 / iterations;
      std::printf("%-32s %9.2f %9.2f %12.2f\n", row.name, percentile(ms, 0.5), percentile(ms, 0.99), cpu_ms);
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "mixed") {
    // Steady use: each round saves one record, then reads, so every read
    // opens on whatever log the saves before it left behind.
    if (argc < 4) die("mixed DIR ROUNDS -- SERVER...");
    int rounds = std::stoi(argv[3]);
    Server server(dir, server_argv(argc, argv, 4));
    int n = records_in(dir, ws);
    auto all = rows(dir, ws, n);
    std::vector<const Row*> used;
    // SPEED_ROWS keeps only the rows it names in full, as in the time mode.
    const char* only = std::getenv("SPEED_ROWS");
    for (const auto& row : all)
      for (const char* name : {"records save (new)", "workspace get", "records get", "records list query (contacts)"})
        if (std::string_view(row.name) == name && (!only || std::string(only).find(name) != std::string::npos))
          used.push_back(&row);
    std::vector<std::vector<double>> ms(used.size());
    for (int i = 0; i < rounds; ++i)
      for (std::size_t r = 0; r < used.size(); ++r) {
        auto start = std::chrono::steady_clock::now();
        used[r]->call(server, i);
        ms[r].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    std::printf("%-32s %9s %9s\n", "call (mixed)", "p50 ms", "p99 ms");
    for (std::size_t r = 0; r < used.size(); ++r)
      std::printf("%-32s %9.2f %9.2f\n", used[r]->name, percentile(ms[r], 0.5), percentile(ms[r], 0.99));
    std::error_code ec;
    auto log = std::filesystem::file_size(std::filesystem::path(dir) / "vexa.sqlite-wal", ec);
    std::printf("log at the end: %.1f KiB\n", ec ? 0.0 : static_cast<double>(log) / 1024);
    return 0;
  }
  if (mode == "once") {
    if (argc < 5) die("once DIR ROW COUNT -- SERVER...");
    std::string wanted = argv[3];
    int count = std::stoi(argv[4]);
    Server server(dir, server_argv(argc, argv, 5));
    int n = records_in(dir, ws);
    for (const auto& row : rows(dir, ws, n)) {
      if (wanted != row.name) continue;
      for (int i = 0; i < count; ++i) run(row, server, i);
      long server_peak = server.finish();
      if (row.in_process) {
        struct rusage self {};
        ::getrusage(RUSAGE_SELF, &self);
        std::printf("%s: peak RSS %ld KiB (this driver)\n", row.name, self.ru_maxrss);
      } else {
        std::printf("%s: peak RSS %ld KiB\n", row.name, server_peak);
      }
      return 0;
    }
    die("unknown row " + wanted);
  }
  if (mode == "replay") {
    if (argc < 4) die("replay DIR FILE -- SERVER...");
    std::ifstream in(argv[3]);
    Server server(dir, server_argv(argc, argv, 4));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::string text = line;
      // "$WS" in a request stands for the workspace of the directory.
      for (std::size_t at; (at = text.find("$WS")) != std::string::npos;) text.replace(at, 3, ws);
      server.send(text);
      // Notifications get no answer.
      if (text.find("\"id\"") == std::string::npos) continue;
      std::cout << masked(server.read_line()) << "\n";
    }
    return 0;
  }
  die("unknown mode " + mode);
}
