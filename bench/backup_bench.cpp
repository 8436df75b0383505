// backup.create on a 25 MB workspace: alone, while another process saves ten
// times a second (a second server in use), and while it saves back to back.
// A copy in slices restarted on every foreign write and never ended under
// load; the time here must stay close to the idle one.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "dispatch/dispatch.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"
#include "store/domain.hpp"

namespace {

using vexa::json;

constexpr int kRecords = 20'000;

// One workspace of about 25 MB: 20,000 gigs with a kilobyte of notes each.
struct Fixture {
  vexa::testing::TempDir dir;
  std::string ws;

  Fixture() {
    ws = vexa::testing::make_workspace(dir.path());
    vexa::testing::insert_gigs(dir.path(), ws, kRecords, 1100);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// pause < 0: no other process; 0: saves back to back; else one save per pause.
void BM_BackupCreate(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<vexa::testing::BusyWriter> writer;
  if (state.range(0) >= 0) {
    writer = std::make_unique<vexa::testing::BusyWriter>(f.dir.path(), f.ws,
                                                         std::chrono::milliseconds(state.range(0)));
    writer->wait_started();
  }
  for (auto _ : state) {
    auto made = vexa::domain::dispatch(f.dir.path(), "backup.create", json{{"workspaceId", f.ws}});
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    state.PauseTiming();
    std::filesystem::remove(f.dir / ("backups/" + made->at("backupId").get<std::string>() + ".sqlite"));
    state.ResumeTiming();
  }
  std::error_code ec;
  state.counters["database_MiB"] =
      static_cast<double>(std::filesystem::file_size(f.dir / "vexa.sqlite", ec)) / (1024.0 * 1024.0);
}

BENCHMARK(BM_BackupCreate)
    ->ArgName("writer_pause_ms")
    ->Arg(-1)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
