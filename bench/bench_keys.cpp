// Opening an encrypted key file should cost little more than its scrypt derivation: the
// service derives once at start, and nothing else in the open path should add up.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "keys/keyfile.hpp"
#include "keys/store.hpp"

namespace {

using zarn::SecureBytes;
namespace detail = zarn::keys::detail;

constexpr std::string_view kPassphrase = "bench passphrase";

using zarn::bench::TempDir;

void BM_OpenEncryptedKey(benchmark::State& state) {
  TempDir dir;
  const zarn::keys::Store store(dir.path() + "/keys");
  const SecureBytes pass{kPassphrase};
  if (auto created = store.Create("ledger", &pass); !created) {
    state.SkipWithError(created.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto key = store.Open("ledger", &pass);
    if (!key) {
      state.SkipWithError(key.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpenEncryptedKey)->Unit(benchmark::kMillisecond);

// The same derivation alone: N = 32768, r = 8, p = 1, 16-byte salt, 32-byte key.
void BM_OpenSSLScrypt(benchmark::State& state) {
  const detail::ScryptParams params;
  const std::array<std::uint8_t, detail::kSaltSize> salt{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (EVP_PBE_scrypt(kPassphrase.data(), kPassphrase.size(), salt.data(), salt.size(),
                       static_cast<std::uint64_t>(params.n), static_cast<std::uint64_t>(params.r),
                       static_cast<std::uint64_t>(params.p), detail::kMaxScryptMemory, out.data(),
                       out.size()) != 1) {
      state.SkipWithError("scrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSSLScrypt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
