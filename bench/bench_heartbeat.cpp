// CPU cost of one heartbeat cycle of the service: next sequence number (atomic rewrite of
// state.json), canonical form, signature, and the POST to a loopback ledger through the real
// libcurl transport. CPU time is the benchmark thread's own; the in-process ledger answers
// on other threads. The goal is at most 2 ms per cycle.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "agent/layout.hpp"
#include "agent/service.hpp"
#include "bench_support.hpp"

namespace {

void BM_HeartbeatCycle(benchmark::State& state) {
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  zarn::bench::TempDir tmp;
  const std::string& root = tmp.path();
  zarn::agent::CreateOptions opts;
  opts.root = root;
  opts.name = "bench";
  opts.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  auto layout = zarn::agent::Create(opts);
  zarn::agent::Service svc;
  svc.Layout = *layout;
  svc.Key = *zarn::agent::OpenKey(*layout, nullptr);
  svc.Client.URLs = {"http://127.0.0.1:" + std::to_string(port)};
  svc.Client.Agent = "zarn-agent/0.5.0";
  zarn::Context ctx;
  if (!svc.Tick(ctx)) state.SkipWithError("the first cycle failed");

  for (auto _ : state) {
    if (!svc.Tick(ctx)) state.SkipWithError("a cycle failed");
  }
  server.stop();
  listener.join();
}
BENCHMARK(BM_HeartbeatCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
