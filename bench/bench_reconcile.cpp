// Reconciliation at the largest single-machine scale: N rows of x-accounts.toml (1,000 and
// 2,000) and 8 graphics adapters listed by a stand-in nvidia-smi. Service control is an
// in-process counter, so systemctl's own time is left out. Two figures:
//  - BM_FirstRun: the run that creates every agent (keys, metadata, wallet keys; one
//    iteration, fsync included);
//  - BM_SteadyRun: a run over agents that all exist, as each upgrade-now does twice. Goal: at
//    most 2 s for 1,000 rows.
// Memory: the peak of live heap bytes (operator new) during one steady run, beside the bytes
// of the parsed table itself; their difference must not grow with the row count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "bench_support.hpp"
#include "bindings/bindings.hpp"
#include "gpu/gpu.hpp"
#include "reconcile/reconcile.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void Track(void* p) {
  const std::size_t now = g_live += ::malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Track(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= ::malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kAdapters = 8;

class CountingSystem : public zarn::reconcile::System {
 public:
  zarn::Status EnableNow(const std::string&) override {
    ++enables;
    return {};
  }
  zarn::Status Stop(const std::string&) override {
    ++stops;
    return {};
  }
  long enables = 0, stops = 0;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A machine with rows X accounts and 8 adapters; the agents exist after the first run.
struct Machine {
  explicit Machine(int rows) {
    const std::string& base = tmp.path();
    for (const char* d : {"/etc", "/bin", "/data"}) ::mkdir((base + d).c_str(), 0755);
    Write(base + "/etc/config.toml", "payout = 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\n");
    std::string accounts;
    for (int i = 0; i < rows; ++i) {
      accounts += "[[account]]\nhandle = \"@acct_" + std::to_string(i) + "\"\nuser_id = \"" +
                  std::to_string(1000000 + i) + "\"\nagent = \"x-acct-" + std::to_string(i) +
                  "\"\n\n";
    }
    Write(base + "/etc/x-accounts.toml", accounts);
    tableText = accounts;
    std::string cards;
    for (int i = 0; i < kAdapters; ++i) {
      cards += std::to_string(i) + ", NVIDIA GeForce RTX 4090, 24564\n";
    }
    Write(base + "/bin/cards", cards);
    Write(base + "/bin/nvidia-smi", "#!/bin/sh\ncat \"$(dirname \"$0\")/cards\"\n");
    ::chmod((base + "/bin/nvidia-smi").c_str(), 0755);
    runner = std::make_unique<zarn::gpu::OS>(std::vector<std::string>{base + "/bin"});
  }

  zarn::Status run() {
    zarn::reconcile::Options o;
    o.Root = tmp.path() + "/data";
    o.ConfigDir = tmp.path() + "/etc";
    o.GPU = runner.get();
    o.System = &system;
    o.LedgerURLs = {"http://127.0.0.1:9"};
    o.Log = [this](std::string_view) { ++lines; };
    return zarn::reconcile::Run(zarn::Context(), o);
  }

  zarn::bench::TempDir tmp;
  std::string tableText;
  std::unique_ptr<zarn::gpu::OS> runner;
  CountingSystem system;
  long lines = 0;
};

void BM_FirstRun(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::unique_ptr<Machine> m;
  for (auto _ : state) {
    state.PauseTiming();
    m = std::make_unique<Machine>(rows);
    state.ResumeTiming();
    if (auto st = m->run(); !st) state.SkipWithError(st.error().text.c_str());
  }
  if (m->lines != rows + kAdapters) state.SkipWithError("not every agent was created");
  state.counters["enables"] = static_cast<double>(m->system.enables);
}
BENCHMARK(BM_FirstRun)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The live heap bytes the parsed table holds.
std::size_t TableBytes(const std::string& text) {
  const std::size_t before = g_live.load();
  auto rows = zarn::bindings::Parse(text);
  return rows ? g_live.load() - before : 0;
}

void BM_SteadyRun(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Machine m(rows);
  if (auto st = m.run(); !st) state.SkipWithError(st.error().text.c_str());
  std::size_t peak = 0;
  for (auto _ : state) {
    m.system.enables = 0;
    const std::size_t base = g_live.load();
    g_peak = base;
    auto st = m.run();
    if (!st) state.SkipWithError(st.error().text.c_str());
    peak = std::max(peak, g_peak.load() - base);
    if (m.system.enables != rows + kAdapters) state.SkipWithError("not every agent was served");
  }
  const std::size_t table = TableBytes(m.tableText);
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["table_KiB"] = static_cast<double>(table) / 1024;
  state.counters["file_KiB"] = static_cast<double>(m.tableText.size()) / 1024;
  state.counters["beyond_table_KiB"] =
      (static_cast<double>(peak) - static_cast<double>(table)) / 1024;
}
BENCHMARK(BM_SteadyRun)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
