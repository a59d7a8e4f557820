#include "reconcile/reconcile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/layout.hpp"
#include "base/strings.hpp"
#include "reconcile_support.hpp"
#include "support/dev_ledger.hpp"
#include "update/systemctl.hpp"
#include "zarn_test_paths.hpp"

namespace zarn::reconcile {
namespace {

namespace fs = std::filesystem;
using zarn::testing::Put;
using zarn::testing::Slurp;

TEST_F(ReconcileTest, TwoAdaptersGiveTwoAgentsWithWalletsFactsAndServices) {
  nvidia("0, NVIDIA GeForce RTX 3090, 24576\n1, NVIDIA GeForce RTX 3090, 24576\n");
  config("# machine\n[agent]\npayout = \"" + std::string(kPayout) + "\"\n");
  // A service reads its metadata when it starts: the facts and the wallet key are in place
  // before it is enabled.
  Lines atStart;
  sys_.onEnable = [&](const std::string& name) {
    atStart.push_back(name + " " + meta(name).GPUModel + " " +
                      (exists("wallets/" + name + "/keys/wallet.key") ? "wallet" : "no wallet"));
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(atStart,
            (Lines{"gpu0 NVIDIA GeForce RTX 3090 wallet", "gpu1 NVIDIA GeForce RTX 3090 wallet"}));
  EXPECT_EQ(log_, (Lines{"created gpu0", "created gpu1"}));
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu0", "enable gpu1"}));
  for (int i : {0, 1}) {
    const std::string name = "gpu" + std::to_string(i);
    const agent::Meta m = meta(name);
    EXPECT_EQ(m.Role, "light-node");
    EXPECT_EQ(m.Label, "NVIDIA GeForce RTX 3090");
    EXPECT_EQ(m.Src, "adapter");
    EXPECT_EQ(m.Payout, kPayoutChecksummed);
    EXPECT_EQ(m.GPUIndex, i);
    EXPECT_EQ(m.GPUModel, "NVIDIA GeForce RTX 3090");
    EXPECT_EQ(m.GPUVramMiB, 24576);
    EXPECT_TRUE(exists(name + "/keys/ledger.key"));
    EXPECT_TRUE(exists("wallets/" + name + "/keys/wallet.key"));
  }

  // Again: nothing new, the services enabled again, keys and metadata kept.
  const std::string wallet = Slurp(root() + "/wallets/gpu0/keys/wallet.key");
  const std::string metaText = Slurp(root() + "/gpu1/meta.json");
  ASSERT_TRUE(run());
  EXPECT_TRUE(log_.empty()) << log_[0];
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu0", "enable gpu1"}));
  EXPECT_EQ(Slurp(root() + "/wallets/gpu0/keys/wallet.key"), wallet);
  EXPECT_EQ(Slurp(root() + "/gpu1/meta.json"), metaText);
}

TEST_F(ReconcileTest, PresentAgentsAreServedAgainAndTheirFactsFollowTheCard) {
  nvidia("0, Tesla T4, 15360\n");
  config("payout = " + std::string(kPayout) + "\n");
  ASSERT_TRUE(run());
  // The wallet key went missing and the first enable failed: the next run mends both.
  fs::remove(root() + "/wallets/gpu0/keys/wallet.key");
  nvidia("0, NVIDIA L4, [N/A]\n");
  sys_.failing = {"gpu0"};
  ASSERT_TRUE(run());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(sys_.calls, Lines{"enable gpu0"});
  EXPECT_TRUE(exists("wallets/gpu0/keys/wallet.key"));
  const agent::Meta m = meta("gpu0");
  EXPECT_EQ(m.GPUModel, "NVIDIA L4");
  EXPECT_EQ(m.GPUVramMiB, 0);
  EXPECT_EQ(m.Label, "Tesla T4");  // the label is the operator's once set
}

TEST_F(ReconcileTest, NoPayoutAnywhereSkipsNewAdapterAgents) {
  nvidia("0, Tesla T4, 15360\n1, Tesla T4, 15360\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, (Lines{"skip gpu0: no payout configured", "skip gpu1: no payout configured"}));
  EXPECT_TRUE(sys_.calls.empty());
  EXPECT_FALSE(exists("gpu0"));
}

TEST_F(ReconcileTest, PayoutSources) {
  // No config.toml: the first listed agent with a payout lends it.
  makeAgent("b-agent", kOtherPayout);
  makeAgent("a-agent", kPayout);
  auto payout = findPayout(root(), etc());
  ASSERT_TRUE(payout) << payout.error().text;
  EXPECT_EQ(*payout, kPayoutChecksummed);
  // config.toml without a payout line changes nothing; one with a line decides.
  config("erc8004 = true\n# payout = " + std::string(kOtherPayout) + "\npayout =\n");
  EXPECT_EQ(findPayout(root(), etc()).value_or("?"), kPayoutChecksummed);
  config("  payout = \"\"" + std::string(kOtherPayout) + "\"\"  \n");
  EXPECT_EQ(findPayout(root(), etc()).value_or("?"), kOtherPayout);
  // An invalid first payout line is an error (taken as no payout), whatever agents exist.
  config("payout = 0x1234\npayout = " + std::string(kPayout) + "\n");
  EXPECT_FALSE(findPayout(root(), etc()));
  // Mixed case that is not the EIP-55 form: one letter's case flipped.
  std::string flipped = kPayoutChecksummed;
  flipped[3] = 'A';  // "0x5aA..." -> "0x5AA..."
  config("payout = " + flipped + "\n");
  auto bad = findPayout(root(), etc());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "payout checksum does not match");
  nvidia("0, Tesla T4, 15360\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, Lines{"skip gpu0: no payout configured"});
  // No config.toml, no agents: empty.
  EXPECT_EQ(findPayout(tmp_ / "nothing", tmp_ / "nothing").value_or("?"), "");
}

TEST_F(ReconcileTest, PayoutLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"payout = 0xabc\n", "0xabc"},
      {"\n# payout = 0x1\n  payout=\"0x2\"\r\n", "0x2"},
      {"[section]\npayout = \"\"\npayout = 0x3\n", "0x3"},
      {"payout\npayout 0x4\npayout = \" \"\n", std::nullopt},
      {"payout_address = 0x5\n", "0x5"},  // the line begins with the six characters
      {"Payout = 0x6\n", std::nullopt},
      {"payout = 0x7 # main\n", "0x7 # main"},
  };
  for (const auto& c : cases) EXPECT_EQ(payoutLine(c.text), c.want) << c.text;
}

TEST_F(ReconcileTest, AGoneAdapterIsReportedOfflineStoppedAndKept) {
  zarn::testing::DevLedger ledger(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
  ASSERT_FALSE(ledger.url().empty());
  ledger_ = ledger.url();
  nvidia("0, Tesla T4, 15360\n1, NVIDIA A100, 40960\n");
  config("payout = " + std::string(kPayout) + "\n");
  ASSERT_TRUE(run());
  const std::string address = base::ToLowerASCII(meta("gpu1").Address);

  nvidia("0, Tesla T4, 15360\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, Lines{"gpu1 adapter not present; directory kept"});
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu0", "stop gpu1"}));
  EXPECT_TRUE(exists("gpu1/meta.json"));
  auto messages = ledger.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].address, address);
  EXPECT_EQ(messages[0].type, "report");
  EXPECT_EQ(messages[0].seq, 1);
  EXPECT_EQ(messages[0].body,
            R"({"gpuModel":"NVIDIA A100","kind":"offline","message":"gpu1 adapter not present",)"
            R"("platform":"linux","stack":"","version":"0.5.0"})");

  // Not remembered: the next run reports and stops again, with the next number; a failing
  // stop is logged.
  sys_.failing = {"gpu1"};
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, (Lines{"stop gpu1: exit status 1", "gpu1 adapter not present; directory kept"}));
  messages = ledger.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].seq, 2);
  EXPECT_EQ(seq("gpu1"), 2);

  // The card is back: the agent is served again, and nothing is reported.
  sys_.failing.clear();
  nvidia("0, Tesla T4, 15360\n1, NVIDIA A100, 40960\n");
  ASSERT_TRUE(run());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu0", "enable gpu1"}));
  EXPECT_EQ(ledger.messages().size(), 2u);
}

TEST_F(ReconcileTest, AnUnreachableLedgerDoesNotStopTheRetirement) {
  makeAgent("gpu3");  // made by the operator; its payout serves the new agents too
  nvidia("0, Tesla T4, 15360\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, (Lines{"created gpu0", "gpu3 adapter not present; directory kept"}));
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu0", "stop gpu3"}));
  EXPECT_EQ(meta("gpu0").Payout, kPayoutChecksummed);
  // The number was taken for the report that failed.
  EXPECT_EQ(seq("gpu3"), 1);
}

TEST_F(ReconcileTest, WithoutAnAnswerFromTheToolsAdapterAgentsStayAsTheyAre) {
  makeAgent("gpu0");
  config("payout = " + std::string(kPayout) + "\n");
  accountsFile("[[account]]\nhandle = zarn\nuser_id = 1\nagent = x-zarn\n");
  const std::string metaText = Slurp(root() + "/gpu0/meta.json");
  // No tool at all; then an installed vendor tool that fails while the PCI lister would
  // answer with nothing; then one that sees only a virtual display.
  const std::vector<std::function<void()>> machines = {
      [] {},
      [&] {
        tools_.install("nvidia-smi");
        tools_.answer("nvidia-smi", "NVIDIA-SMI has failed\n", 9);
        tools_.install("lspci");
        tools_.answer("lspci", "00:08.0 VGA compatible controller: Basic Display Adapter\n");
      },
      [&] { tools_.answer("nvidia-smi", "0, Parsec Virtual Display Adapter, 0\n", 0); },
  };
  for (const auto& machine : machines) {
    machine();
    ASSERT_TRUE(run());
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_[0], "graphics probe failed; leaving adapter agents in place");
    EXPECT_EQ(sys_.calls, Lines{"enable x-zarn"});  // the account step still ran
    EXPECT_EQ(Slurp(root() + "/gpu0/meta.json"), metaText);
    EXPECT_EQ(seq("gpu0"), 0);
  }
  EXPECT_TRUE(tools_.calls("lspci").empty());
}

// Every card taken out, the driver still installed: nvidia-smi says "No devices were found"
// (exit status 6). That is the machine's answer, and its adapter agents are retired; a tool
// that fails in any other way, or hangs, leaves them in place.
TEST_F(ReconcileTest, CardsRemovedWhileTheVendorToolStaysInstalled) {
  zarn::testing::DevLedger ledger(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
  ASSERT_FALSE(ledger.url().empty());
  ledger_ = ledger.url();
  config("payout = " + std::string(kPayout) + "\n");
  nvidia("0, Tesla T4, 15360\n1, NVIDIA A100, 40960\n");
  tools_.install("lspci");
  tools_.answer("lspci", "01:00.0 VGA compatible controller [0300]: ASPEED Graphics [1a03:2000]\n");
  ASSERT_TRUE(run());
  ASSERT_EQ(sys_.calls, (Lines{"enable gpu0", "enable gpu1"}));

  // A failure that is not the notice: no answer (a hung tool neither; see the detection tests).
  const std::string metaText = Slurp(root() + "/gpu1/meta.json");
  tools_.answer("nvidia-smi", "NVIDIA-SMI has failed because it couldn't communicate\n", 9, kCSV);
  tools_.answer("nvidia-smi", "", 9, "-L");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, Lines{"graphics probe failed; leaving adapter agents in place"});
  EXPECT_TRUE(sys_.calls.empty());
  EXPECT_EQ(Slurp(root() + "/gpu1/meta.json"), metaText);
  EXPECT_TRUE(ledger.messages().empty());

  tools_.answer("nvidia-smi", "No devices were found\n", 6, kCSV);
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, (Lines{"gpu0 adapter not present; directory kept",
                         "gpu1 adapter not present; directory kept"}));
  EXPECT_EQ(sys_.calls, (Lines{"stop gpu0", "stop gpu1"}));
  EXPECT_TRUE(exists("gpu0/meta.json"));
  EXPECT_TRUE(exists("gpu1/meta.json"));
  const auto messages = ledger.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].body,
            R"({"gpuModel":"NVIDIA A100","kind":"offline","message":"gpu1 adapter not present",)"
            R"("platform":"linux","stack":"","version":"0.5.0"})");
  // The PCI lister, which numbers adapters its own way, was never asked.
  EXPECT_TRUE(tools_.calls("lspci").empty());
}

TEST_F(ReconcileTest, APciListerWithoutRealAdaptersRetiresEveryAdapterAgent) {
  for (const char* name : {"gpu0", "gpu07", "gpu7", "gpu", "gpux", "gpu1a", "x-gpu1"}) {
    makeAgent(name);
  }
  tools_.install("lspci");
  tools_.answer("lspci",
                "00:08.0 VGA compatible controller [0300]: Microsoft Corporation Basic Display "
                "Adapter [1414:008e]\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(sys_.calls, (Lines{"stop gpu0", "stop gpu07", "stop gpu7"}));
  EXPECT_EQ(tools_.calls("lspci"), std::vector<Lines>{{"-nn"}});
}

TEST_F(ReconcileTest, AccountRows) {
  // A missing file is no error.
  ASSERT_TRUE(run());
  accountsFile(
      "[[account]]\nhandle = \"@zarn_bot\"\nuser_id = \"42\"\nagent = \"x-zarn\"\n"
      "[[account]]\nhandle = other\nuser_id = 7\nagent = x-other\n");
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "payout is required in " + etc() + "/config.toml before creating x-zarn");
  EXPECT_FALSE(exists("x-zarn"));

  config("payout = " + std::string(kPayout) + "\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, (Lines{"graphics probe failed; leaving adapter agents in place",
                         "created agent x-zarn", "created agent x-other"}));
  EXPECT_EQ(sys_.calls, (Lines{"enable x-zarn", "enable x-other"}));
  agent::Meta m = meta("x-zarn");
  EXPECT_EQ(m.Label, "zarn_bot");
  EXPECT_EQ(m.Role, "light-node");
  EXPECT_EQ(m.Src, "x-account");
  EXPECT_EQ(m.XHandle, "zarn_bot");
  EXPECT_EQ(m.XUserID, "42");
  EXPECT_TRUE(exists("wallets/x-zarn/keys/wallet.key"));

  // A lost wallet key is made again on the next run.
  fs::remove(root() + "/wallets/x-other/keys/wallet.key");
  ASSERT_TRUE(run());
  EXPECT_EQ(log_, Lines{"graphics probe failed; leaving adapter agents in place"});
  EXPECT_TRUE(exists("wallets/x-other/keys/wallet.key"));

  // A changed user id rewrites only the X facts; a matching row writes nothing.
  struct stat before {};
  ::stat((root() + "/x-other/meta.json").c_str(), &before);
  accountsFile(
      "[[account]]\nhandle = zarn_bot\nuser_id = 43\nagent = x-zarn\n"
      "[[account]]\nhandle = other\nuser_id = 7\nagent = x-other\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(sys_.calls, (Lines{"enable x-zarn", "enable x-other"}));
  agent::Meta changed = meta("x-zarn");
  EXPECT_EQ(changed.XUserID, "43");
  changed.XUserID = m.XUserID;
  EXPECT_EQ(agent::MetaToJSON(changed), agent::MetaToJSON(m));
  struct stat after {};
  ::stat((root() + "/x-other/meta.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Rows that leave the file leave their agents alone; a parse error is the run's error.
  accountsFile("[[account]]\nhandle = zarn_bot\n");
  st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "account row needs handle, user_id, and agent");
  accountsFile("");
  ASSERT_TRUE(run());
  EXPECT_TRUE(sys_.calls.empty());
  EXPECT_TRUE(exists("x-other/meta.json"));
}

TEST_F(ReconcileTest, AccountAgentsNeedValidNames) {
  config("payout = " + std::string(kPayout) + "\n");
  for (const char* name : {"backups", "-x"}) {
    accountsFile("[[account]]\nhandle = a\nuser_id = 1\nagent = " + std::string(name) + "\n");
    auto st = run();
    ASSERT_FALSE(st) << name;
    EXPECT_FALSE(exists(std::string(name) + "/meta.json")) << name;
  }
}

// systemd as upgrade-now reaches it: the updater's Systemctl, running a stand-in systemctl
// named by its path (never looked up on PATH, so the machine's own cannot be reached).
class SystemctlSystem : public System {
 public:
  Status EnableNow(const std::string& name) override { return sys.EnableNow(name); }
  Status Stop(const std::string& name) override { return sys.Stop(name); }
  update::Systemctl sys;
};

TEST_F(ReconcileTest, ServicesAreEnabledAndStoppedThroughSystemctl) {
  tools_.install("systemctl");
  SystemctlSystem systemctl;
  systemctl.sys.DataRoot = root();
  systemctl.sys.Program = tools_.path("systemctl");
  config("payout = " + std::string(kPayout) + "\n");
  nvidia("0, Tesla T4, 15360\n1, Tesla T4, 15360\n");
  ASSERT_TRUE(run(&systemctl));
  nvidia("1, Tesla T4, 15360\n");
  ASSERT_TRUE(run(&systemctl));
  EXPECT_EQ(tools_.calls("systemctl"),
            (std::vector<Lines>{{"enable", "--now", "zarn-agent@gpu0.service"},
                                {"enable", "--now", "zarn-agent@gpu1.service"},
                                {"enable", "--now", "zarn-agent@gpu1.service"},
                                {"disable", "zarn-agent@gpu0.service"},
                                {"stop", "zarn-agent@gpu0.service"}}));
}

}  // namespace
}  // namespace zarn::reconcile
