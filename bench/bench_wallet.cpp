// The spend log is read, judged and rewritten at every approval and only grows, so its cost per
// payment is what limits a busy bot: one approval (lock, read, judge, reserve, write) with 100
// and with 100,000 entries already in the log (goals 2 ms and 150 ms), and the pieces of it.
// A payment holds the lock three times (approval, nonce, settlement with the document's
// booking): BM_PaymentLockHolds is all three.
// Key export costs one scrypt at the standard's strong parameters: within 1.2 times OpenSSL's
// scrypt alone, at most 300 MiB.
//
// The log lives under TMPDIR (or /tmp): point TMPDIR at a tmpfs to leave the disk's flush out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/crypto.hpp"
#include "base/dir.hpp"
#include "base/hex.hpp"
#include "bench_support.hpp"
#include "eth/key.hpp"
#include "eth/keystore.hpp"
#include "wallet/export.hpp"
#include "wallet/pay.hpp"
#include "wallet/spendlog.hpp"
#include "wallet/store.hpp"

namespace {

using namespace zarn;
using namespace zarn::wallet;

const Time kNow = std::chrono::system_clock::now();

// A log of n payments made over the last 30 days: mostly settled, a few still pending.
spendLog History(std::int64_t n) {
  spendLog log;
  log.V = 1;
  log.Entries.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(i * 7919 + 1));
    const Time at = kNow - std::chrono::seconds((n - i) * 30 * 86400 / n);
    reservePending(log, id, std::to_string(10000 + i % 990000), at);
    spendEntry& e = log.Entries.back();  // noted and settled in place: no search by id
    e.Nonce = "0x" + std::string(64, '5');
    if (i % 50 != 0) {
      e.State = "settled";
      e.Tx = "0x" + std::string(64, 'a');
      e.Until.clear();
    }
  }
  return log;
}

Decision Payment() {
  Decision d;
  d.Network = std::string(kNetwork);
  d.Asset = std::string(kUSDC);
  d.PayTo = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  d.Amount = "1";
  d.Resource = "https://api.example.com/x";
  d.Now = kNow;
  return d;
}

// A wallet directory whose caps approve anything. Every payment adds to the log: reset puts it
// back to its n entries before each one, so a figure is that of a log of exactly that size.
struct SeededWallet {
  base::Dir dir;
  spendLog history;
  Status reset() const {
    return withSpendLock(dir, [&](spendLog& log) -> Status {
      log = history;
      return {};
    });
  }
};
std::optional<SeededWallet> Wallet(const bench::TempDir& tmp, std::int64_t n) {
  auto dir = base::Dir::Open(tmp.path());
  Doc doc;
  doc.MaxAtomic = doc.DailyAtomic = "1" + std::string(30, '0');
  if (!dir || !saveDoc(*dir, doc)) return std::nullopt;
  SeededWallet w{std::move(*dir), History(n)};
  if (!w.reset()) return std::nullopt;
  return w;
}

// Runs one payment's lock work per iteration on a freshly reset log.
template <class F>
void PerPayment(benchmark::State& state, const SeededWallet& w, F&& pay) {
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = static_cast<bool>(w.reset());
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("reset failed");
      break;
    }
    if (auto st = pay(); !st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
  }
}

void BM_Approve(benchmark::State& state) {
  bench::TempDir tmp;
  const auto w = Wallet(tmp, state.range(0));
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  const Decision d = Payment();
  PerPayment(state, *w, [&]() -> Status {
    auto id = approvePayment(w->dir, d);
    if (!id) return Fail(id.error());
    return {};
  });
  state.counters["log_MiB"] =
      static_cast<double>(std::filesystem::file_size(tmp.path() + "/spend-log.json")) / 1048576.0;
}
BENCHMARK(BM_Approve)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PaymentLockHolds(benchmark::State& state) {
  bench::TempDir tmp;
  const auto w = Wallet(tmp, state.range(0));
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  const Decision d = Payment();
  const std::string nonce = "0x" + std::string(64, '6');
  const std::string tx = "0x" + std::string(64, 'b');
  PerPayment(state, *w, [&]() -> Status {
    auto id = approvePayment(w->dir, d);
    if (!id) return Fail(id.error());
    notePaymentNonce(w->dir, *id, nonce);
    return bookSettlement(w->dir, *id, tx, kNow,
                          [&](Doc& booked) {
                            addSpent(booked, d.Amount, kNow);
                            booked.LastTx = tx;
                          })
        .err;
  });
}
BENCHMARK(BM_PaymentLockHolds)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeLog(benchmark::State& state) {
  const std::string text = EncodeSpendLog(History(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeSpendLog(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DecodeLog)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeLog(benchmark::State& state) {
  const spendLog log = History(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeSpendLog(log));
}
BENCHMARK(BM_EncodeLog)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Window(benchmark::State& state) {
  const spendLog log = History(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(window(log, kNow));
}
BENCHMARK(BM_Window)->Arg(100000)->Unit(benchmark::kMillisecond);

double PeakMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// scrypt at N = 262144, r = 8, p = 1, 32-byte salt and key: the floor of a keystore export.
void BM_OpenSSLScrypt262144(benchmark::State& state) {
  const std::string_view pass = "bench passphrase";
  const std::array<std::uint8_t, 32> salt{1, 2, 3};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (!base::Scrypt(base::AsBytes(pass), salt, 262144, 8, 1, out)) {
      state.SkipWithError("scrypt failed");
      break;
    }
  }
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_OpenSSLScrypt262144)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExportKeystore(benchmark::State& state) {
  auto key = eth::Generate();
  const SecureBytes pass{std::string_view("bench passphrase")};
  for (auto _ : state) {
    auto ks = encryptKeystore(*key, pass);
    if (!ks) {
      state.SkipWithError(ks.error().text.c_str());
      break;
    }
  }
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_ExportKeystore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
