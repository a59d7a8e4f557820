// Cost of signing ledger messages: canonical JSON, Keccak and a recoverable secp256k1 signature.
#include <benchmark/benchmark.h>

#include <string>

#include "eth/keccak.hpp"
#include "eth/key.hpp"
#include "ledger/canonical.hpp"
#include "ledger/envelope.hpp"

namespace {

using nlohmann::ordered_json;

// A heartbeat body of the usual size: version, uptime, a few adapters.
ordered_json HeartbeatBody() {
  ordered_json gpus = ordered_json::array();
  for (int i = 0; i < 4; ++i) {
    gpus.push_back({{"index", i},
                    {"name", "NVIDIA GeForce RTX 4090"},
                    {"vramMiB", 24564},
                    {"utilization", 0.875}});
  }
  return {{"version", "0.5.0"},
          {"uptimeSec", 86400},
          {"host", "rig-07"},
          {"payout", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
          {"gpus", gpus}};
}

// Builds the private key from 64 hex digits, 32 bytes, so every run signs with the same key.
zarn::eth::Key BenchKey() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "46";
  return *zarn::eth::KeyFromHex(hex);
}

void BM_SignHeartbeat(benchmark::State& state) {
  const auto key = BenchKey();
  const auto body = HeartbeatBody();
  // Each iteration uses the next sequence number, and a timestamp 1700000000000 + seq, so every
  // envelope differs as successive heartbeats do. Iteration 1 signs seq 1 at 1700000000001.
  std::int64_t seq = 1;
  for (auto _ : state) {
    auto env = zarn::ledger::Sign(key, "heartbeat", seq, body, 1700000000000 + seq);
    ++seq;
    if (!env) state.SkipWithError(env.error().text.c_str());
    benchmark::DoNotOptimize(env);
  }
  // One item per iteration makes the report show signatures per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignHeartbeat);

void BM_VerifyHeartbeat(benchmark::State& state) {
  // Signed and serialized once outside the loop, so each iteration times only the parse of the
  // same wire text plus signature verification.
  const auto env = zarn::ledger::Sign(BenchKey(), "heartbeat", 1, HeartbeatBody(), 1700000000000);
  const std::string wire = *zarn::ledger::EnvelopeJSON(*env);
  for (auto _ : state) {
    auto parsed = zarn::ledger::ParseEnvelope(wire);
    auto ok = zarn::ledger::VerifyEnvelope(*parsed);
    if (!ok) state.SkipWithError(ok.error().text.c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyHeartbeat);

void BM_CanonicalHeartbeat(benchmark::State& state) {
  const auto body = HeartbeatBody();
  // Canonical form alone, without Keccak or signing, so its share of BM_SignHeartbeat can be read
  // apart.
  for (auto _ : state) benchmark::DoNotOptimize(zarn::ledger::Canonical(body));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalHeartbeat);

void BM_Keccak1KiB(benchmark::State& state) {
  const std::string data(1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(zarn::eth::Keccak(data));
  // Each iteration hashes 1024 bytes; reporting bytes processed turns the timing into throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Keccak1KiB);

}  // namespace

BENCHMARK_MAIN();
