// The spend log is read, judged and rewritten at every hold of the wallet's lock, so its cost
// per payment is what limits a busy bot. The log holds what can still count (about the last day);
// older entries move to the archive spend-log.archive.jsonl, which no payment reads.
//  - BM_Approve/LIVE/ARCHIVED: one approval (lock, read, judge, reserve, write) with LIVE entries
//    of the last day in the log and ARCHIVED lines in the archive. Goal: 100 live with 1,000,000
//    archived within 1.5 times 100 live with none.
//  - BM_PaymentLockHolds/LIVE/ARCHIVED: the three holds of one payment (approval, nonce,
//    settlement with the document's booking). Goal: at most 3 ms on tmpfs at 100/1000000.
//  - BM_SteadyPayments/DAYS/GAP: a wallet paying every GAP seconds for DAYS days of clock time,
//    all three holds each: the archive gains one line per payment that left the log, as that
//    entry, and no byte of it is ever written twice (archive_rewritten_bytes, entries_lost and
//    entries_twice must be 0); the log stays within twice what the last 25 hours hold
//    (live_max_entries against last_25h_entries); written_KiB_per_payment counts every byte
//    written to the wallet's files (wallet.json's booking too).
// Key export costs one scrypt at the standard's strong parameters: within 1.2 times OpenSSL's
// scrypt alone, at most 300 MiB.
//
// The files live under TMPDIR (or /tmp): point TMPDIR at a tmpfs to leave the disk's flush out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/dir.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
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

std::string IDOf(std::uint64_t i) {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(i * 7919 + 1));
  return id;
}

// A payment made at `at`, signed and (but for one in fifty) settled, as the pay flow leaves it.
spendEntry Paid(std::uint64_t i, Time at) {
  spendLog one;
  reservePending(one, IDOf(i), std::to_string(10000 + i % 990000), at);
  spendEntry& e = one.Entries.back();  // noted and settled in place: no search by id
  e.Nonce = "0x" + std::string(64, '5');
  if (i % 50 != 0) {
    e.State = "settled";
    e.Tx = "0x" + std::string(64, 'a');
    e.Until.clear();
  }
  return e;
}

// A log of n payments made over the last 23 hours, all of which still count, after `archived`
// older ones left it.
spendLog History(std::int64_t n, std::int64_t archived) {
  spendLog log;
  log.V = 1;
  log.Archived = static_cast<std::uint64_t>(archived);
  log.Entries.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    log.Entries.push_back(Paid(static_cast<std::uint64_t>(archived + i),
                               kNow - std::chrono::seconds((n - i) * 23 * 3600 / n)));
  }
  return log;
}

// The archive of `lines` payments made before the log's.
bool WriteArchive(const std::string& path, std::int64_t lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  for (std::int64_t i = 0; i < lines && out; ++i) {
    chunk +=
        EncodeArchiveLine(Paid(static_cast<std::uint64_t>(i),
                               kNow - std::chrono::hours(48) - std::chrono::seconds(lines - i)));
    chunk.push_back('\n');
    if (chunk.size() > (1u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return static_cast<bool>(out);
}

Decision Payment(Time at = kNow) {
  Decision d;
  d.Network = std::string(kNetwork);
  d.Asset = std::string(kUSDC);
  d.PayTo = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  d.Amount = "1";
  d.Resource = "https://api.example.com/x";
  d.Now = at;
  return d;
}

// A wallet directory whose caps approve anything. Every payment adds to the log: reset puts it
// back to its entries before each one, so a figure is that of a log of exactly that size.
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
Doc Unlimited() {
  Doc doc;
  doc.MaxAtomic = doc.DailyAtomic = "1" + std::string(30, '0');
  return doc;
}
std::optional<SeededWallet> Wallet(const bench::TempDir& tmp, std::int64_t live,
                                   std::int64_t archived) {
  auto dir = base::Dir::Open(tmp.path());
  if (!dir || !saveDoc(*dir, Unlimited())) return std::nullopt;
  if (archived > 0 && !WriteArchive(tmp.path() + "/" + std::string(kArchiveFile), archived)) {
    return std::nullopt;
  }
  SeededWallet w{std::move(*dir), History(live, archived)};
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

double MiB(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1048576.0;
}

void BM_Approve(benchmark::State& state) {
  bench::TempDir tmp;
  const auto w = Wallet(tmp, state.range(0), state.range(1));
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
  state.counters["log_MiB"] = MiB(tmp.path() + "/spend-log.json");
  state.counters["archive_MiB"] = MiB(tmp.path() + "/" + std::string(kArchiveFile));
}
BENCHMARK(BM_Approve)
    ->Args({100, 0})
    ->Args({100, 1000000})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

// The three holds of one payment at time at; the error of the first that fails.
Status PayOnce(const base::Dir& dir, Time at, std::uint64_t n) {
  Decision d = Payment(at);
  auto id = approvePayment(dir, d);
  if (!id) return Fail(id.error());
  if (auto st = notePayment(dir, *id, "0x" + std::string(64, '6'), at + kReservation); !st)
    return st;
  const std::string tx = "0x" + std::string(56, 'b') + IDOf(n).substr(8);
  const Time settled = at + std::chrono::seconds(2);
  return bookSettlement(dir, *id, tx, settled,
                        [&](Doc& booked) {
                          addSpent(booked, d.Amount, settled);
                          booked.LastTx = tx;
                        })
      .err;
}

void BM_PaymentLockHolds(benchmark::State& state) {
  bench::TempDir tmp;
  const auto w = Wallet(tmp, state.range(0), state.range(1));
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  std::uint64_t n = 0;
  PerPayment(state, *w, [&]() { return PayOnce(w->dir, kNow, n++); });
}
BENCHMARK(BM_PaymentLockHolds)
    ->Args({100, 0})
    ->Args({100, 1000000})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

// Bytes this process has handed to write calls so far (wchar of /proc/self/io).
std::uint64_t BytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_SteadyPayments(benchmark::State& state) {
  const auto days = state.range(0);
  const auto gap = std::chrono::seconds(state.range(1));
  const std::string archivePath = "/" + std::string(kArchiveFile);
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir tmp;
    auto dir = base::Dir::Open(tmp.path());
    if (!dir || !saveDoc(*dir, Unlimited())) {
      state.SkipWithError("setup failed");
      return;
    }
    const Time start = kNow - std::chrono::hours(24 * days);
    const std::int64_t payments = days * 86400 / state.range(1);
    std::string archive;  // as it was at the last look
    std::uint64_t rewritten = 0, liveMax = 0, archiveLines = 0;
    double liveMaxKiB = 0;
    const std::uint64_t written = BytesWritten();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < payments; ++i) {
      if (auto st = PayOnce(*dir, start + i * gap, static_cast<std::uint64_t>(i)); !st) {
        state.SkipWithError(st.error().text.c_str());
        return;
      }
      state.PauseTiming();
      // Only a move changes the archive: look at it then.
      std::error_code none;  // no archive before the first move
      const auto size = std::filesystem::file_size(tmp.path() + archivePath, none);
      if (!none && size != archive.size()) {
        const std::string now = Slurp(tmp.path() + archivePath);
        for (std::size_t k = 0; k < archive.size() && k < now.size(); ++k) {
          rewritten += archive[k] != now[k];
        }
        if (now.size() < archive.size()) rewritten += archive.size() - now.size();
        archive = now;
        archiveLines = static_cast<std::uint64_t>(std::count(archive.begin(), archive.end(), '\n'));
      }
      // Every payment adds one entry; what is not in the archive is in the log.
      liveMax = std::max<std::uint64_t>(liveMax, static_cast<std::uint64_t>(i + 1) - archiveLines);
      liveMaxKiB = std::max(liveMaxKiB, MiB(tmp.path() + "/spend-log.json") * 1024);
      state.ResumeTiming();
    }
    state.PauseTiming();
    const double writtenKiB = static_cast<double>(BytesWritten() - written) / 1024.0;
    // Every payment once and in order: the archive's lines, then the log's entries.
    const spendLog live = readSpend(*dir);
    std::vector<spendEntry> all;
    std::uint64_t lines = 0, notEntries = 0;
    for (std::size_t at = 0; at < archive.size(); ++lines) {
      const std::size_t eol = archive.find('\n', at);
      const std::string line = archive.substr(at, eol - at);
      at = eol == std::string::npos ? archive.size() : eol + 1;
      auto decoded = DecodeSpendLog("{\"entries\":[" + line + "]}");
      if (!decoded || decoded->Entries.size() != 1 ||
          EncodeArchiveLine(decoded->Entries[0]) != line) {
        ++notEntries;
        continue;
      }
      all.push_back(std::move(decoded->Entries[0]));
    }
    all.insert(all.end(), live.Entries.begin(), live.Entries.end());
    std::set<std::string> ids;
    std::uint64_t outOfOrder = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      ids.insert(all[k].ID);
      outOfOrder += k > 0 && all[k].At < all[k - 1].At;  // RFC 3339 UTC sorts as text
    }
    const Time end = start + payments * gap;
    std::uint64_t recent = 0;
    for (const auto& e : live.Entries) {
      const auto at = base::ParseRFC3339(e.At);
      recent += at && *at >= end - kWindow - kArchiveMargin;
    }
    const auto count = [](auto v) { return static_cast<double>(v); };
    state.counters["payments"] = count(payments);
    state.counters["archive_lines"] = count(lines);
    state.counters["archived_in_log"] = count(live.Archived);
    state.counters["archive_lines_not_an_entry"] = count(notEntries);
    state.counters["archive_rewritten_bytes"] = count(rewritten);
    state.counters["entries_lost"] =
        count(static_cast<std::uint64_t>(payments) - std::min<std::uint64_t>(ids.size(), payments));
    state.counters["entries_twice"] = count(all.size() - ids.size());
    state.counters["entries_out_of_order"] = count(outOfOrder);
    state.counters["live_entries"] = count(live.Entries.size());
    state.counters["live_max_entries"] = count(liveMax);
    state.counters["live_max_KiB"] = liveMaxKiB;
    state.counters["last_25h_entries"] = count(recent);
    state.counters["written_KiB_per_payment"] = writtenKiB / count(payments);
    state.SetItemsProcessed(payments);
    state.ResumeTiming();
  }
}
// Ten days of a payment a minute.
BENCHMARK(BM_SteadyPayments)->Args({10, 60})->Iterations(1)->Unit(benchmark::kSecond);

void BM_DecodeLog(benchmark::State& state) {
  const std::string text = EncodeSpendLog(History(state.range(0), 0));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeSpendLog(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DecodeLog)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeLog(benchmark::State& state) {
  const spendLog log = History(state.range(0), 0);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeSpendLog(log));
}
BENCHMARK(BM_EncodeLog)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Window(benchmark::State& state) {
  const spendLog log = History(state.range(0), 0);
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
