// The reconciliation tests' fixture: a temporary data root, configuration directory and
// stand-in graphics tools, a recording System, and the log lines of each run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/layout.hpp"
#include "reconcile/reconcile.hpp"
#include "support/loopback.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace zarn::reconcile {

namespace fs = std::filesystem;
using zarn::testing::Put;
using zarn::testing::Slurp;
using Lines = std::vector<std::string>;

inline constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
inline constexpr char kPayoutChecksummed[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
inline constexpr char kOtherPayout[] = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
inline constexpr char kCSV[] = "--query-gpu=index,name,memory.total";

// Records what the run asks of systemd; names in `failing` fail.
class RecordingSystem : public System {
 public:
  Lines calls;
  std::set<std::string> failing;
  // Called at each enable, as the service would start then.
  std::function<void(const std::string&)> onEnable;

  Status EnableNow(const std::string& name) override {
    if (onEnable) onEnable(name);
    return record("enable " + name, name);
  }
  Status Stop(const std::string& name) override { return record("stop " + name, name); }

 private:
  Status record(std::string call, const std::string& name) {
    calls.push_back(std::move(call));
    if (failing.count(name) != 0) return Fail("exit status 1");
    return {};
  }
};

class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() : tools_(tmp_ / "bin") {
    fs::create_directories(bin());
    fs::create_directories(etc());
    // Ledger requests go to a closed port unless a test starts the development ledger.
    zarn::testing::LoopbackListener closed;
    ledger_ = closed.url("");
    ledger_.pop_back();
  }

  std::string root() const { return tmp_ / "data"; }
  std::string etc() const { return tmp_ / "etc"; }
  std::string bin() const { return tmp_ / "bin"; }

  // nvidia-smi listing the given "index, model, MiB" lines.
  void nvidia(const std::string& csv) {
    tools_.install("nvidia-smi");
    tools_.answer("nvidia-smi", csv, 0, kCSV);
  }
  void config(const std::string& text) { Put(etc() + "/config.toml", text); }
  void accountsFile(const std::string& text) { Put(etc() + "/x-accounts.toml", text); }

  // A run over the fixture's machine with the given service control; its lines go to log_.
  Status run(System* system) {
    log_.clear();
    Options o;
    o.Root = root();
    o.ConfigDir = etc();
    o.GPU = &runner_;
    o.System = system;
    o.LedgerURLs = {ledger_};
    o.Log = [this](std::string_view line) { log_.emplace_back(line); };
    return reconcile::Run(Context(), o);
  }
  Status run() {
    sys_.calls.clear();
    return run(&sys_);
  }

  agent::Meta meta(const std::string& name) const {
    auto layout = agent::Open(root(), name);
    EXPECT_TRUE(layout) << name;
    return layout ? layout->Meta : agent::Meta{};
  }
  bool exists(const std::string& rel) const { return fs::exists(root() + "/" + rel); }
  // An agent made by the operator (init), with its wallet key.
  void makeAgent(const std::string& name, const std::string& payout = kPayout) {
    const std::string dataRoot = root();
    agent::CreateOptions c;
    c.root = dataRoot;
    c.name = name;
    c.payout = payout;
    ASSERT_TRUE(agent::Create(c));
  }
  std::int64_t seq(const std::string& name) const {
    auto j = nlohmann::json::parse(Slurp(root() + "/" + name + "/state.json"), nullptr, false);
    return j.is_object() ? j.value("seq", -1) : -1;
  }

  zarn::testing::TempDir tmp_;
  zarn::testing::StandIns tools_;
  gpu::OS runner_{{tmp_ / "bin"}};
  RecordingSystem sys_;
  Lines log_;
  std::string ledger_;
};

}  // namespace zarn::reconcile
