// The installing half of an update on a 64 MiB package: verify the manifest and the package
// digest, take the executable out, and install it (written, flushed to disk, renamed).
// Goals: at least 150 MB/s end to end, and a peak RSS of at most 2.3 times the package size,
// which holds only when the package and the executable are each kept once.
//
// Run each case in its own process for a clean peak:
//   bench_update --benchmark_filter=TarGz   and   bench_update --benchmark_filter=BareELF
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/settings.hpp"
#include "bench_support.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

namespace {

namespace update = zarn::update;
constexpr std::size_t kMiB = 1u << 20;

using zarn::bench::TempDir;

// Incompressible bytes, written a chunk at a time so the bench never holds them twice.
bool WriteExecutable(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  std::string chunk(kMiB, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  bool ok = true;
  for (std::size_t done = 0; ok && done < size;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    if (done == 0)
      std::memcpy(chunk.data(),
                  "\x7f"
                  "ELF",
                  4);
    const std::size_t n = std::min(chunk.size(), size - done);
    ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  return ::close(fd) == 0 && ok;
}

// The whole file in one buffer of its exact size.
std::string ReadExact(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

struct Signed {
  std::string manifest;
  std::string publicKey;
};

// A manifest for the package, signed with a fresh Ed25519 key.
Signed SignManifest(const std::string& package) {
  Signed out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  std::uint8_t raw[32];
  std::size_t rawLen = sizeof raw;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLen) != 1) return out;
  out.publicKey = zarn::base::Base64Encode({raw, rawLen});

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = "0.6.0";
  doc["url"] = "https://" + std::string(zarn::settings::kLedgerPrimaryHost) + "/p.tar.gz";
  doc["sha256"] = update::SumHex(package);
  doc["size"] = package.size();
  doc["arch"] = "amd64";
  auto canonical = update::CanonicalManifest(*update::ParseManifest(doc.dump()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t sigLen = sizeof sig;
  if (!canonical || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen,
                     reinterpret_cast<const unsigned char*>(canonical->data()),
                     canonical->size()) != 1) {
    return out;
  }
  doc["signature"] = zarn::base::Base64Encode({sig, sigLen});
  out.manifest = doc.dump();
  return out;
}

double PeakRSSMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// verify + extract + install of one package, as Apply does it.
void InstallOnce(benchmark::State& state, const std::string& package, const Signed& sig,
                 const std::string& target) {
  auto m = update::Verify(sig.manifest, sig.publicKey);
  if (!m) {
    state.SkipWithError(m.error().text.c_str());
    return;
  }
  if (static_cast<std::int64_t>(package.size()) != m->Size ||
      update::SumHex(package) != m->SHA256) {
    state.SkipWithError("sha256 mismatch");
    return;
  }
  auto exe = update::ExtractBinary(package);
  if (!exe) {
    state.SkipWithError(exe.error().text.c_str());
    return;
  }
  if (auto st = update::InstallBinary(target, *exe); !st) {
    state.SkipWithError(st.error().text.c_str());
  }
}

void Run(benchmark::State& state, bool tarGz) {
  TempDir dir;
  const std::string exePath = dir.path() + "/src/zarn-agent";
  std::filesystem::create_directories(dir.path() + "/src");
  // Leave room for the tar and gzip framing so that the package stays within 64 MiB.
  const std::size_t exeSize = tarGz ? 64 * kMiB - 64 * 1024 : 64 * kMiB;
  if (!WriteExecutable(exePath, exeSize)) {
    state.SkipWithError("cannot write the executable");
    return;
  }
  std::string packagePath = exePath;
  if (tarGz) {
    packagePath = dir.path() + "/package.tar.gz";
    auto tar = zarn::base::RunProgram(
        "/usr/bin/tar", {"-czf", packagePath, "-C", dir.path() + "/src", "zarn-agent"});
    if (!tar || !tar->ok()) {
      state.SkipWithError("tar failed");
      return;
    }
  }
  const std::string package = ReadExact(packagePath);
  std::filesystem::remove(exePath);
  if (package.size() > static_cast<std::size_t>(update::kMaxPackageSize)) {
    state.SkipWithError("package larger than 64 MiB");
    return;
  }
  const Signed sig = SignManifest(package);
  const std::string target = dir.path() + "/usr/bin/zarn-agent";

  for (auto _ : state) InstallOnce(state, package, sig, target);

  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
  const double packageMiB = static_cast<double>(package.size()) / kMiB;
  state.counters["package_MiB"] = packageMiB;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["peak_rss_x_package"] = PeakRSSMiB() / packageMiB;
}

void BM_InstallTarGz(benchmark::State& state) { Run(state, true); }
void BM_InstallBareELF(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_InstallTarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InstallBareELF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
