// The gigs list and the money list over a workspace of 10,000 records each.
// Both read, parse and classify every record of the workspace on each call,
// so their cost grows with the workspace, not with the page.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "views/finance_list.hpp"
#include "fixtures.hpp"
#include "views/gig_list.hpp"

namespace {

using vexa::json;

// Count of gigs and, separately, of finance records; run_list also reports it as items processed,
// so the rate reflects records scanned rather than the 50-row page.
constexpr int kRecords = 10'000;
// Gig i is linked to location i % 500 only for even i, so only the 250 even-numbered locations get
// links, 20 gigs each.
constexpr int kLocations = 500;

// Any failed step throws, so a half-built workspace is never benchmarked.
void check(const vexa::Status& ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + ok.error());
}

// Runs a reused insert statement with fresh bindings.
template <typename... Args>
void insert(vexa::Stmt& stmt, const char* what, Args&&... args) {
  // Returns the prepared statement to its start so it can run again with the next row's values.
  stmt.reset();
  check(stmt.bind_all(std::forward<Args>(args)...).run(), what);
}

// One workspace with 10,000 gigs (half of them linked to a location) and
// 10,000 finance records, written with SQL once for every benchmark.
struct Fixture {
  vexa::testing::TempDir dir;
  std::string ws;

  // All rows go in between BEGIN and COMMIT, so the load commits once instead of once per insert.
  Fixture() {
    ws = vexa::testing::make_workspace(dir.path());
    auto db = vexa::domain::open(dir.path());
    if (!db) throw std::runtime_error(db.error());
    check(db->exec("BEGIN"), "begin");
    auto index = db->prepare("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)");
    auto gig = db->prepare(
        "INSERT INTO gigs(id,workspace_id,title,fields_json,source_json,status,occurred_at,money_cents,updated_at) "
        "VALUES(?1,?2,?3,?4,'{}',?5,?6,?7,?8)");
    auto finance = db->prepare(
        "INSERT INTO finances(id,workspace_id,title,fields_json,source_json,status,occurred_at,money_cents,"
        "updated_at) VALUES(?1,?2,?3,?4,'{}',?5,?6,?7,?8)");
    auto location = db->prepare("INSERT INTO locations(id,workspace_id,title,fields_json,source_json,updated_at) "
                                "VALUES(?1,?2,?3,'{}','{}','2024-01-01 00:00:00')");
    auto relation = db->prepare(
        "INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) "
        "VALUES(?1,'gigs',?2,'Location','locations',?3)");
    // Each prepare result is tested before any is dereferenced by insert.
    if (!index || !gig || !finance || !location || !relation) throw std::runtime_error("prepare failed");
    const char* statuses[] = {"Confirmed", "Hold", "Played", "Cancelled"};
    const char* money_statuses[] = {"Expected", "Invoiced", "Paid", "Overdue"};
    const char* directions[] = {"Income", "Expense"};
    char buf[64];
    // Ids run loc0000 to loc0499, and each is written to record_index just before its locations
    // row.
    for (int i = 0; i < kLocations; ++i) {
      std::snprintf(buf, sizeof buf, "loc%04d", i);
      std::string id = buf;
      insert(*index, "index", ws, "locations", id);
      insert(*location, "location", id, ws, "Venue " + std::to_string(i));
    }
    for (int i = 0; i < kRecords; ++i) {
      // Dates spread over 2023-2025, some timed, some undated.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 2023 + i % 3, 1 + i % 12, 1 + i % 28);
      std::string day = buf;
      std::optional<std::string> date;
      // Every tenth record stays undated, and that test wins: i = 30 is undated although divisible
      // by 3, while i = 3 gets the timed form "...T20:00:00Z".
      if (i % 10 != 0) date = i % 3 == 0 ? day + "T20:00:00Z" : day;
      std::snprintf(buf, sizeof buf, "gig%05d", i);
      std::string id = buf;
      // Odd i gives Club, even i Festival; Date is added to the fields only when the record is
      // dated.
      json fields = {{"Type", i % 2 ? "Club" : "Festival"}, {"Call Time", "18:00"}};
      if (date) fields["Date"] = *date;
      insert(*index, "index", ws, "gigs", id);
      // Status cycles through the four values by i % 4, and money_cents is 50,000 + i.
      insert(*gig, "gig", id, ws, "Gig number " + std::to_string(i), vexa::json_text(fields),
             std::string(statuses[i % 4]), date, int64_t{50'000 + i}, "2024-01-01 00:00:00");
      if (i % 2 == 0) {
        std::snprintf(buf, sizeof buf, "loc%04d", i % kLocations);
        insert(*relation, "relation", ws, id, std::string(buf));
      }

      // buf and id are reused for the finance record, which shares the gig's date.
      std::snprintf(buf, sizeof buf, "fin%05d", i);
      id = buf;
      // Due Date is always the plain day, even for records whose date is unset.
      json money = {{"Direction", directions[i % 2]}, {"Due Date", day}};
      insert(*index, "index", ws, "finances", id);
      insert(*finance, "finance", id, ws, "Invoice " + std::to_string(i), vexa::json_text(money),
             std::string(money_statuses[i % 4]), date, int64_t{10'000 + i}, "2024-01-01 00:00:00");
    }
    check(db->exec("COMMIT"), "commit");
  }
};

Fixture& fixture() {
  // fixture() is called before each timing loop, so the one-time build is never counted in a
  // measurement.
  static auto* f = new Fixture();  // built once, kept for the process
  return *f;
}

// One connection reused across iterations: the list itself, without the
// cost of opening the database.
void run_list(benchmark::State& state, vexa::Result (*list)(vexa::Db&, const std::string&, const json&),
              const json& input) {
  Fixture& f = fixture();
  // One open per benchmark, before timing starts.
  auto db = vexa::domain::open(f.dir.path());
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto page = list(*db, f.ws, input);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  // Example: 20 iterations report 200,000 items.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_GigsListUpcoming(benchmark::State& state) {
  run_list(state, vexa::gig_list::list,
           {{"entity", "gigs"}, {"limit", 50}, {"gigs", {{"today", "2024-06-01"}, {"timeZone", "Europe/Berlin"}}}});
}

// Lists with view all and a query string instead of the default view.
void BM_GigsListQuery(benchmark::State& state) {
  run_list(state, vexa::gig_list::list,
           {{"entity", "gigs"},
            {"limit", 50},
            {"gigs", {{"today", "2024-06-01"}, {"view", "all"}, {"query", "venue 12"}}}});
}

void BM_MoneyListOverall(benchmark::State& state) {
  run_list(state, vexa::finance_list::list,
           {{"entity", "finances"}, {"limit", 50}, {"finance", {{"today", "2024-06-01"}}}});
}

// Also sets view overdue and a time zone.
void BM_MoneyListOverdue(benchmark::State& state) {
  run_list(state, vexa::finance_list::list,
           {{"entity", "finances"},
            {"limit", 50},
            {"finance", {{"today", "2024-06-01"}, {"view", "overdue"}, {"timeZone", "Europe/Berlin"}}}});
}

// The whole road of a records.list call: open, workspace check, hand-off.
void BM_RecordsListGigsDispatch(benchmark::State& state) {
  // Unlike run_list, every iteration goes through dispatch with the directory path, so each call
  // includes opening the database.
  Fixture& f = fixture();
  json input = {{"workspaceId", f.ws}, {"entity", "gigs"}, {"gigs", {{"today", "2024-06-01"}}}};
  for (auto _ : state) {
    auto page = vexa::domain::dispatch(f.dir.path(), "records.list", input);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

void BM_RecordsListFinancesDispatch(benchmark::State& state) {
  Fixture& f = fixture();
  json input = {{"workspaceId", f.ws}, {"entity", "finances"}, {"finance", {{"today", "2024-06-01"}}}};
  for (auto _ : state) {
    auto page = vexa::domain::dispatch(f.dir.path(), "records.list", input);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

// Each list call touches the whole workspace, so times are reported in milliseconds.
BENCHMARK(BM_GigsListUpcoming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GigsListQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoneyListOverall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoneyListOverdue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsListGigsDispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsListFinancesDispatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
