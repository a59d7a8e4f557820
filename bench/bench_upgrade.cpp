// A whole `upgrade-now` with two adapter agents on a local HTTPS feed, and each of its steps on
// its own, so the whole run's wall time can be told apart. The health waits are left out: the
// stand-in systemctl writes an agent's heartbeat as it restarts it (and shows the instances as
// started long before), so each wait ends at its first probe. Every iteration installs the release
// again (this build calls itself 0.5.0, the feed says 0.6.0), with the previous iteration's backups
// and result removed untimed.
//
// Needs a build configured with the test deployment's settings, whose release host is
// 127.0.0.1 on a fixed port and whose feed key and CA are the test ones (run as root):
//   cmake -S . -B build/bench-deploy -G Ninja -C tests/deploy/settings.cmake
//         -DCMAKE_BUILD_TYPE=Release -DZARN_BENCH=ON
//   cmake --build build/bench-deploy --target bench_upgrade
//   build/bench-deploy/bench/bench_upgrade
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/settings.hpp"
#include "bench_support.hpp"
#include "cli/upgrade.hpp"
#include "gpu/gpu.hpp"
#include "i18n/catalog.hpp"
#include "reconcile/reconcile.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "update/result.hpp"
#include "update/systemctl.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = zarn::update;
using zarn::bench::TempDir;

constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kFeedPath[] = "/downloads/wallet/linux/latest.json";
constexpr char kPackagePath[] = "/pkg/zarn-agent-0.6.0.tar.gz";

// systemd stand-in: two instances, always active, shown as started at boot; a restart stamps the
// heartbeat at once.
constexpr std::string_view kSystemctl = R"sh(#!/bin/sh
root=$(cat "$(dirname "$0")/root")
case "$1" in
  list-units) printf '%s\n' "zarn-agent@gpu0.service loaded active running a" \
                            "zarn-agent@gpu1.service loaded active running b" ;;
  restart) n=${2#zarn-agent@}; n=${n%.service}; date +%s%3N > "$root/$n/last-heartbeat" ;;
  show) echo 1 ;;
esac
exit 0
)sh";
constexpr std::string_view kNvidiaSmi = R"sh(#!/bin/sh
printf '0, Tesla T4, 15360\n1, Tesla T4, 15360\n'
)sh";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}
std::string Source(const std::string& rel) { return std::string(ZARN_SOURCE_DIR) + "/" + rel; }

// The machine, the feed and the release, made once for every benchmark.
class Machine {
 public:
  static Machine& Get() {
    static Machine m;
    return m;
  }

  std::string error;  // why nothing can be measured
  std::string root() const { return work_.path() + "/data"; }
  std::string etc() const { return work_.path() + "/etc"; }
  std::string binary() const { return work_.path() + "/usr/bin/zarn-agent"; }
  std::string tools() const { return work_.path() + "/tools"; }
  const std::string& package() const { return package_; }
  const std::string& manifest() const { return manifest_; }
  const zarn::gpu::Runner* gpu() const { return &gpu_; }

  zarn::cli::UpgradeEnv env() const {
    zarn::cli::UpgradeEnv e;
    e.isRoot = [] { return true; };
    e.systemctl = tools() + "/systemctl";
    e.gpu = &gpu_;
    return e;
  }
  update::Systemctl systemctl() const { return {root(), tools() + "/systemctl"}; }

  // One whole run, as the operator starts it.
  int upgrade() const {
    std::ostringstream out, err;
    zarn::cli::Invocation inv;
    inv.lang = "en";
    inv.catalog = &zarn::i18n::English();
    inv.dataRoot = root();
    inv.args = {"--binary", binary(), "--config-dir", etc()};
    inv.out = &out;
    inv.err = &err;
    const int code = zarn::cli::upgradeWith(inv, env());
    lastOut = out.str() + err.str();
    return code;
  }
  // What an earlier run left that would change the next one.
  void reset() const {
    std::error_code ec;
    fs::remove_all(root() + "/backups", ec);
    fs::remove(root() + "/update-result.json", ec);
  }
  mutable std::string lastOut;

 private:
  Machine() : gpu_({work_.path() + "/tools"}) {
    if (zarn::settings::IsPlaceholderHost(zarn::settings::kLedgerPrimaryHost)) {
      error = "configure this build with -C tests/deploy/settings.cmake";
      return;
    }
    for (const char* d : {"/data", "/etc", "/usr/bin", "/tools", "/pub"}) {
      fs::create_directories(work_.path() + d);
    }
    WriteFile(tools() + "/systemctl", kSystemctl, 0755);
    WriteFile(tools() + "/nvidia-smi", kNvidiaSmi, 0755);
    WriteFile(tools() + "/root", root());
    WriteFile(etc() + "/config.toml", std::string("payout = \"") + kPayout + "\"\n");
    fs::copy_file(ZARN_AGENT_BIN, binary());

    // The release: this build's executable, packed and signed as the publisher does.
    const std::string pkg = work_.path() + "/pub/zarn-agent-0.6.0.tar.gz";
    auto tar = zarn::base::RunProgram(
        "/usr/bin/tar",
        {"-czf", pkg, "-C", fs::path(ZARN_AGENT_BIN).parent_path().string(), "zarn-agent"});
    if (!tar || !tar->ok()) {
      error = "tar failed";
      return;
    }
    package_ = ReadFile(pkg);
    const std::string hostPort(zarn::settings::kLedgerPrimaryHost);
    zarn::base::RunOptions capture;
    capture.capture = true;
    auto sign = zarn::base::RunProgram(
        ZARN_RELEASE_BIN,
        {"sign", "--key", Source("tests/deploy/feed-test-key.pem"), "--version", "0.6.0", "--url",
         "https://" + hostPort + kPackagePath, "--package", pkg, "--arch", "amd64"},
        capture);
    if (!sign || !sign->ok()) {
      error = "zarn-release sign failed: " + (sign ? sign->output : sign.error().text);
      return;
    }
    manifest_ = sign->output;

    server_ = std::make_unique<httplib::SSLServer>(Source("tests/deploy/server.pem").c_str(),
                                                   Source("tests/deploy/server-key.pem").c_str());
    server_->Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_->Get(kPackagePath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    const int port = std::stoi(std::string(zarn::settings::SplitHostPort(hostPort).port));
    if (!server_->bind_to_port("127.0.0.1", port)) {
      error = "port " + std::to_string(port) + " is busy";
      return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The first run makes the two adapter agents; the benchmarks measure the runs after it.
    if (upgrade() != 0) error = "the first run failed:\n" + lastOut;
    reset();
  }
  ~Machine() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  TempDir work_;
  zarn::gpu::OS gpu_;
  std::string package_, manifest_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

bool Ready(benchmark::State& state) {
  const Machine& m = Machine::Get();
  if (!m.error.empty()) state.SkipWithError(m.error.c_str());
  return m.error.empty();
}

void BM_UpgradeNow(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  for (auto _ : state) {
    if (m.upgrade() != 0) {
      state.SkipWithError(m.lastOut.c_str());
      return;
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}

zarn::reconcile::Options ReconcileOptions(const Machine& m, zarn::reconcile::System* system) {
  zarn::reconcile::Options r;
  r.Root = m.root();
  r.ConfigDir = m.etc();
  r.GPU = m.gpu();
  r.System = system;
  return r;
}

void BM_Step1_Reconcile(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  zarn::cli::SystemdServices services(m.systemctl());
  for (auto _ : state) {
    if (!zarn::reconcile::Run(zarn::Context(), ReconcileOptions(m, &services))) {
      state.SkipWithError("reconcile failed");
    }
  }
}

update::Options UpdateOptions(const Machine& m, const update::Systemctl& s) {
  update::Options u;
  u.Current = "0.5.0";
  u.Arch = "amd64";
  u.BinaryPath = m.binary();
  u.DataRoot = m.root();
  u.ConfigDir = m.etc();
  u.ListUnits = [&s] { return s.ListUnits(); };
  u.Restart = [&s](const std::string& n) { return s.Restart(n); };
  u.Active = [&s](const std::string& n) { return s.Active(n); };
  u.Heartbeat = [&s](const std::string& n) { return s.Heartbeat(n); };
  return u;
}

void BM_Step2_LockAndRecoveryCheck(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  const update::Systemctl s = m.systemctl();
  const update::Options u = UpdateOptions(m, s);
  for (auto _ : state) {
    auto lock = zarn::cli::lockUpgrade(m.root());
    benchmark::DoNotOptimize(update::Recover(zarn::Context(), u));
  }
}

void BM_Step3_FetchAndVerify(benchmark::State& state) {
  if (!Ready(state)) return;
  zarn::net::CurlTransport client;
  for (auto _ : state) {
    auto bytes = update::FetchVerified(zarn::Context(), update::DefaultFeed(), "", &client);
    if (!bytes || !update::Verify(*bytes, "")) state.SkipWithError("feed failed");
  }
}

void BM_Step4_Download(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  auto manifest = update::Verify(m.manifest(), "");
  zarn::net::CurlTransport client;
  for (auto _ : state) {
    auto bytes = update::DownloadGET(zarn::Context(), &client, *manifest);
    if (!bytes) state.SkipWithError(bytes.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.package().size()));
}

void BM_Step5_DigestAndExtract(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(update::SumHex(m.package()));
    auto exe = update::ExtractBinary(m.package());
    if (!exe) state.SkipWithError(exe.error().text.c_str());
  }
}

void BM_Step6_Backup(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  for (auto _ : state) {
    auto b = update::Backup(m.root(), m.binary(), m.etc(), update::Time(std::chrono::seconds(1)));
    if (!b) state.SkipWithError(b.error().text.c_str());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}

void BM_Step7_Install(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  const std::string exe = *update::ExtractBinary(m.package());
  for (auto _ : state) {
    if (!update::InstallBinary(m.binary(), exe)) state.SkipWithError("install failed");
  }
}

// Listing, the active check and one restart and health probe per instance.
void BM_Step8_RestartTwo(benchmark::State& state) {
  if (!Ready(state)) return;
  const Machine& m = Machine::Get();
  const update::Systemctl s = m.systemctl();
  update::Options u = UpdateOptions(m, s);
  for (auto _ : state) {
    auto names = s.ListUnits();
    if (!names || !update::restartHealthy(zarn::Context(), u, update::activeUnits(u, *names))) {
      state.SkipWithError("restart failed");
    }
  }
}

BENCHMARK(BM_UpgradeNow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
#define ZARN_STEP(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)
ZARN_STEP(BM_Step1_Reconcile);
ZARN_STEP(BM_Step2_LockAndRecoveryCheck);
ZARN_STEP(BM_Step3_FetchAndVerify);
ZARN_STEP(BM_Step4_Download);
ZARN_STEP(BM_Step5_DigestAndExtract);
ZARN_STEP(BM_Step6_Backup);
ZARN_STEP(BM_Step7_Install);
ZARN_STEP(BM_Step8_RestartTwo);

}  // namespace

BENCHMARK_MAIN();
