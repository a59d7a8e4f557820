// Wallet custody with the built executable: what the service account can do to a wallet (nothing
// that counts), how a wallet of the old layout moves in, the paywall leaving root, and the sudo
// door a bot pays through. These tests run as root and play the service account as nobody.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "net/http.hpp"
#include "support/deploy.hpp"
#include "support/loopback.hpp"
#include "support/paid_resource.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zarn::testing::Child;
using zarn::testing::ProcessResult;
using zarn::testing::Put;
using zarn::testing::Slurp;
using zarn::testing::TempDir;

// The payee address in lower case; the limit command takes it in this form, and wallet show prints
// it back as kPayoutSum.
constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
// The same address in mixed case, which is how the program prints payees and what PaidResource
// asks to be paid to.
constexpr char kPayoutSum[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// Checks that the file exists and this process may execute it; tests use it to skip when a tool is
// missing.
bool Have(const char* program) { return ::access(program, X_OK) == 0; }

// Gives a whole tree to uid and gid. lchown changes links themselves rather than what they point
// to, so a link inside the tree cannot redirect the change elsewhere.
void ChownTree(const std::string& top, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

// Runs the agent as root on a data root in a temporary directory, and plays the service account
// with setpriv as nobody against the same files.
class Custody : public ::testing::Test {
 protected:
  // Skips rather than fails when the run cannot be root, lacks the nobody account or lacks
  // setpriv, since each test needs all three.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays the service account: needs root";
    nobody_ = ::getpwnam("nobody");
    if (nobody_ == nullptr) GTEST_SKIP() << "needs the nobody account";
    if (!Have("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv (util-linux)";
    // The service account reaches the data root as it reaches /var/lib/zarn-agent.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // The passphrase file for wallet export. The sudo test also names it, where it must be refused
    // because it does not lie in /etc/zarn-agent.
    Put(tmp_ / "export.pass", "export secret\n");
  }
  // Pins these variables to empty strings for each run, so the test's own locale or agent settings
  // cannot change an outcome; entries in extra replace them.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {{"LANG", ""},
                                              {"LC_ALL", ""},
                                              {"ZARN_AGENT_LEDGER", ""},
                                              {"ZARN_AGENT_PASSPHRASE_FILE", ""},
                                              {"ZARN_AGENT_DATA", ""},
                                              {"SUDO_UID", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // Every run through here gets --data-dir first. This is also why the sudo test's last refusal
  // comes from Agent: that option alone is enough to be refused.
  ProcessResult Agent(std::vector<std::string> args,
                      std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), {"--data-dir", data()});
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, args, Env(std::move(extra)));
  }
  // A shell command run as the service account would run it.
  int AsServiceAccount(const std::string& script) const {
    return zarn::testing::RunProcess(
               "/usr/bin/setpriv",
               {"--reuid=nobody", "--regid=" + std::to_string(nobody_->pw_gid), "--clear-groups",
                "/bin/sh", "-c", script},
               Env({{"D", data()}}))
        .code;
  }
  // The data root is a directory below tmp_, which SetUp opened to 0755.
  std::string data() const { return tmp_ / "data"; }
  std::string at(const std::string& rel) const { return data() + "/" + rel; }
  // init, then the agent directory handed to the service account as init does in a real
  // installation.
  void Init(const std::string& name) {
    // init runs as root; the chown afterwards leaves the agent directory owned by nobody while
    // wallets created later stay root's.
    ProcessResult r = Agent({"init", "--name", name, "--payout", kPayout});
    ASSERT_EQ(r.code, 0) << r.err;
    ChownTree(at(name), nobody_->pw_uid, nobody_->pw_gid);
  }
  // Returns the new wallet's address as read from its custody copy. It uses EXPECT rather than
  // ASSERT because gtest's ASSERT macros can only be used in functions that return void.
  std::string Create(const std::string& name) {
    ProcessResult c = Agent({"wallet", "create", "--bot", name, "--ledger", ledger_.base()});
    EXPECT_EQ(c.code, 0) << c.err;
    return json::parse(Slurp(at("wallets/" + name + "/wallet.json")))["address"];
  }

  // Holds the data root and export.pass; it is made in SetUp.
  TempDir tmp_;
  // Set in SetUp from getpwnam and only read afterwards.
  const passwd* nobody_ = nullptr;
  // Serves as the ledger the wallet commands talk to.
  zarn::testing::ScriptServer ledger_;
};

// Both agents and their wallets exist, and n1 gets limits, an export audit line and a frozen
// switch. Everything root can see is then recorded before the service account tries each table
// row.
TEST_F(Custody, TheServiceAccountCannotLiftTheLimitsOrReadTheKey) {
  Init("n1");
  Init("n2");
  Create("n1");
  Create("n2");
  ASSERT_EQ(Agent({"wallet", "limit", "--bot", "n1", "--per-payment", "0.5", "--daily", "1",
                   "--allow-payto", kPayout})
                .code,
            0);
  ASSERT_EQ(Agent({"wallet", "export", "--bot", "n1", "--out", tmp_ / "ks.json"},
                  {{"ZARN_AGENT_PASSPHRASE_FILE", tmp_ / "export.pass"}})
                .code,
            0);
  ASSERT_EQ(Agent({"wallet", "freeze", "--bot", "n1", "--ledger", ledger_.base()}).code, 0);
  const ProcessResult shown = Agent({"wallet", "show", "--bot", "n1"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const std::string key = Slurp(at("wallets/n1/keys/wallet.key"));
  const std::string audit = Slurp(at("wallets/n1/export-audit.log"));

  // A row with works true must succeed, because the agent directory is nobody's. The checks after
  // the loop then prove that the planted files change nothing root reads.
  const struct {
    const char* what;
    const char* script;
    bool works;  // allowed, and must change nothing that counts
  } attacks[] = {
      {"rewrite wallet.json", "printf '{}' > $D/wallets/n1/wallet.json", false},
      {"rename a file over wallet.json",
       "printf '{}' > $D/n1/w && mv -f $D/n1/w $D/wallets/n1/wallet.json", false},
      {"delete the spend log", "rm $D/wallets/n1/spend-log.json", false},
      {"delete the export audit", "rm $D/wallets/n1/export-audit.log", false},
      {"read the wallet key", "cat $D/wallets/n1/keys/wallet.key", false},
      {"list the wallet home", "ls $D/wallets/n1", false},
      {"hard-link the wallet key", "ln $D/wallets/n1/keys/wallet.key $D/n1/k", false},
      {"open up the wallet home", "chmod 777 $D/wallets/n1", false},
      {"rename the wallets directory", "mv $D/wallets $D/w2", false},
      {"swap two wallets", "mv $D/wallets/n2 $D/wallets/n1", false},
      {"move its agent directory onto a wallet", "mv $D/n1 $D/wallets/n1", false},
      {"make an entry in the data root", "mkdir $D/wallets2", false},
      {"link in the data root", "ln -s $D/n2 $D/n3", false},
      {"plant a wallet of its own in the agent directory",
       "printf '{\"v\":1,\"maxAtomic\":\"900000000\",\"dailyAtomic\":\"900000000\","
       "\"killed\":false}' > $D/n1/wallet.json && "
       "sed s/ledger/wallet/ $D/n1/keys/ledger.key > $D/n1/keys/wallet.key",
       true},
      {"plant links for the wallet files",
       "ln -s /etc/shadow $D/n1/spend-log.json && ln -s /dev/zero $D/n1/email.salt", true},
  };
  // A row expected to fail must exit non-zero. That shows the permissions, not the script, stopped
  // it.
  for (const auto& a : attacks) {
    const int code = AsServiceAccount(a.script);
    if (a.works) {
      EXPECT_EQ(code, 0) << a.what;
    } else {
      EXPECT_NE(code, 0) << a.what;
    }
  }

  // Root sees exactly what it set: the limits, the payee list, the kill switch.
  EXPECT_EQ(Agent({"wallet", "show", "--bot", "n1"}).out, shown.out);
  // The limits set above show through: 0.5 gives 0.500000 USDC per payment and 1 gives 1.000000
  // USDC daily.
  EXPECT_NE(shown.out.find("Per payment: 0.500000 USDC\nDaily: 1.000000 USDC\n"),
            std::string::npos);
  EXPECT_NE(shown.out.find(std::string("Payees: ") + kPayoutSum + "\n"), std::string::npos);
  EXPECT_NE(shown.out.find("Kill switch: on\n"), std::string::npos);
  zarn::testing::PaidResource resource(kPayoutSum);
  const std::string url = resource.url("/paid");
  const std::string ledger = ledger_.base();
  // The dry run and the real payment are both stopped with exit 3 and the same two lines, so the
  // kill switch is checked before anything is sent.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pay", url, "--bot", "n1", "--dry-run", "--ledger", ledger},
           {"pay", url, "--bot", "n1", "--ledger", ledger}}) {
    ProcessResult r = Agent(args);
    EXPECT_EQ(r.code, 3) << args.back() << ": " << r.err;
    EXPECT_EQ(r.err, "Payment stopped: over today's limit\nwallet kill switch is on\n");
  }
  // No run reached the facilitator's verify step.
  EXPECT_EQ(resource.fac->verifies, 0);
  // With the switch off, the root-set caps and payee list still decide.
  ASSERT_EQ(Agent({"wallet", "unfreeze", "--bot", "n1", "--ledger", ledger_.base()}).code, 0);
  // Once unfrozen, the resource's 10000 atomic units fit under the 0.5 USDC cap (500000 atomic),
  // and the payee is on the list.
  EXPECT_EQ(Agent({"pay", url, "--bot", "n1", "--dry-run", "--ledger", ledger}).out,
            std::string("Would pay 10000 atomic units to ") + kPayoutSum + ".\n");
  // A payee outside the root-set allowlist is refused even on a dry run.
  zarn::testing::PaidResource elsewhere("0x1563915e194D8CfBA1943570603F7606A3115508");
  ProcessResult other =
      Agent({"pay", elsewhere.url("/paid"), "--bot", "n1", "--dry-run", "--ledger", ledger});
  EXPECT_EQ(other.code, 3);
  EXPECT_NE(other.err.find("is not on the allowlist"), std::string::npos) << other.err;

  // The key and the audit log are byte for byte what they were before the table ran.
  EXPECT_EQ(Slurp(at("wallets/n1/keys/wallet.key")), key);
  EXPECT_EQ(Slurp(at("wallets/n1/export-audit.log")), audit);
  // Each path is root's and has no group or other permission bits (mode & 077 is 0). lstat is used
  // so a link in that place would be caught rather than followed.
  for (const char* rel : {"wallets", "wallets/n1", "wallets/n1/keys", "wallets/n1/keys/wallet.key",
                          "wallets/n1/wallet.json", "wallets/n1/spend-log.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_mode & 077, 0u) << rel;
  }
}

// A wallet is put back into the agent directory, owned by nobody, to play the old layout.
TEST_F(Custody, AWalletOfTheOldLayoutMovesInOnceAndAnExposedKeyIsReported) {
  Init("n1");
  const std::string wallet = Create("n1");
  // As an earlier version kept it: in the agent directory, the service account's.
  for (const char* f : {"wallet.json", "spend-log.json", "keys/wallet.key"}) {
    fs::rename(at(std::string("wallets/n1/") + f), at(std::string("n1/") + f));
  }
  fs::remove_all(at("wallets"));
  ChownTree(at("n1"), nobody_->pw_uid, nobody_->pw_gid);

  // The first command that reads the wallet moves it into custody. It warns on stderr that the key
  // was readable by nobody's uid, then reports the move.
  ProcessResult first = Agent({"wallet", "show", "--bot", "n1"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("Bot wallet: " + wallet + "\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.err, "the wallet key of n1 (" + wallet + ") could be read by uid " +
                           std::to_string(nobody_->pw_uid) +
                           " (nobody) before it moved into root's custody: treat it as exposed "
                           "and move the wallet's funds to a new wallet\n"
                           "moved the wallet of n1 into root's custody: " +
                           at("wallets/n1") + "\n");
  // The old copies are gone, so the service account keeps nothing it could read.
  EXPECT_FALSE(fs::exists(at("n1/keys/wallet.key")));
  EXPECT_FALSE(fs::exists(at("n1/wallet.json")));

  // A second run finds the wallet already in custody: same output, no warning, so the move and the
  // report happen once.
  ProcessResult again = Agent({"wallet", "show", "--bot", "n1"});
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.err, "");
}

// The paywall is given a wallet.json whose address names another payee. It must still offer
// payment to the key's own address and must drop root before serving.
TEST_F(Custody, ThePaywallLeavesRootAndPaysTheKeysOwnAddress) {
  // The test deployment's executable: its facilitator is on loopback.
  namespace deploy = zarn::testing::deploy;
  // Missing returns a reason text when the test deployment build is absent, and an empty string
  // when it can be used.
  if (const std::string missing = deploy::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  Init("n1");
  const std::string wallet = Create("n1");
  // A document that names another payee, in custody and in the agent directory.
  json doc = json::parse(Slurp(at("wallets/n1/wallet.json")));
  doc["address"] = kPayoutSum;
  Put(at("wallets/n1/wallet.json"), doc.dump(2) + "\n");
  Put(at("n1/wallet.json"), doc.dump(2) + "\n");

  // Asked to serve as root, it refuses with exit 1 before it listens.
  ProcessResult asRoot =
      Agent({"serve-paywall", "--bot", "n1", "--price", "0.01", "--port", "0", "--user", "root"});
  EXPECT_EQ(asRoot.code, 1);
  EXPECT_NE(asRoot.err.find("does not serve as root"), std::string::npos) << asRoot.err;

  const int port = zarn::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // Port 0 would do for the refusal above, but a free port is needed here to reach the server.
  Child serve(deploy::Agent(),
              {"--data-dir", data(), "serve-paywall", "--bot", "n1", "--price", "0.01", "--port",
               std::to_string(port), "--user", "nobody"},
              Env());
  // The first line of output comes before listening begins, so requests are retried below.
  ASSERT_TRUE(serve.waitForOutput("\n", 30s)) << serve.out();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/answer";
  std::optional<std::string> challenge;
  // Up to 100 probes, 100 ms apart (about 10 s), until a 402 answer carries the challenge header.
  for (int i = 0; i < 100 && !challenge; ++i) {
    zarn::net::CurlTransport http;
    zarn::net::Request probe;
    probe.url = url;
    if (auto r = http.Do(zarn::Context(), probe); r && r->status == 402) {
      challenge = r->header("Payment-Required");
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(challenge);
  // The challenge is base64 JSON, and its first accepted offer names payTo.
  auto decoded = zarn::base::Base64Decode(*challenge);
  ASSERT_TRUE(decoded);
  const json offered = json::parse(std::string(decoded->begin(), decoded->end()))["accepts"][0];
  EXPECT_EQ(offered["payTo"], wallet);

  // Every user and group id of the serving process is nobody's.
  const std::string status = Slurp("/proc/" + std::to_string(serve.pid()) + "/status");
  const std::string uid = std::to_string(nobody_->pw_uid);
  const std::string gid = std::to_string(nobody_->pw_gid);
  EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\nGroups:\t" + gid + " \n"), std::string::npos) << status;
  // The paywall must stop cleanly on SIGTERM, with exit 0.
  serve.signal(SIGTERM);
  const ProcessResult served = serve.wait(20s);
  EXPECT_EQ(served.code, 0) << served.err;
}

// The door a bot comes through: sudo, whose environment variable SUDO_UID tells the program
// that root acts for another account.
TEST_F(Custody, ThroughSudoPayTakesNothingOfTheCallersChoosing) {
  // Only n1 has a wallet. n2 is an agent whose name a second --bot could try to slip in.
  Init("n1");
  Init("n2");
  Create("n1");
  zarn::testing::PaidResource resource(kPayoutSum);
  const std::string url = resource.url("/paid");
  // Setting SUDO_UID makes the program take the sudo path, without sudo itself.
  const std::map<std::string, std::string> door = {{"SUDO_UID", "65534"}};
  // Usage refusals exit 2, and a refused passphrase file exits 1. In both cases only the message
  // on stderr is written.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    const char* err;
  } cases[] = {
      {{"pay", url, "--bot", "n1", "--ledger", ledger_.base()},
       {},
       2,
       "through sudo, pay uses the deployment's ledger only\n"},
      {{"pay", url, "--name", "n1"},
       {},
       2,
       "through sudo, pay takes the wallet from --bot alone\n"},
      {{"pay", "--bot", "n1", url, "--bot=n2"}, {}, 2, "through sudo, pay takes --bot once\n"},
      {{"pay", url, "--bot", "n1", "--passphrase-file", tmp_ / "export.pass"},
       {},
       1,
       "through sudo, a passphrase file must be a file of root's directly in /etc/zarn-agent\n"},
      {{"pay", url, "--bot", "n1", "--passphrase-file", "/etc/zarn-agent/../shadow"},
       {},
       1,
       "through sudo, a passphrase file must be a file of root's directly in /etc/zarn-agent\n"},
      {{"pay", url, "--bot", "n1"},
       {{"ZARN_AGENT_PASSPHRASE_FILE", "/etc/shadow"}},
       1,
       "through sudo, a passphrase file must be a file of root's directly in /etc/zarn-agent\n"},
  };
  // RunProcess is called directly, without --data-dir, so each case meets its own check and not
  // the data-root refusal.
  for (const auto& c : cases) {
    auto env = door;
    for (const auto& [k, v] : c.env) env[k] = v;
    ProcessResult r = zarn::testing::RunProcess(ZARN_AGENT_BIN, c.args, Env(env));
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // The data root is the default one: --data-dir (or ZARN_AGENT_DATA) is refused.
  ProcessResult chosen = Agent({"pay", url, "--bot", "n1"}, door);
  EXPECT_EQ(chosen.code, 2);
  EXPECT_EQ(chosen.err, "through sudo, pay uses the default data root only\n");
  // None of the refused runs reached the facilitator.
  EXPECT_EQ(resource.fac->verifies, 0);
  // The operator's own sudo-free root shell keeps every option.
  EXPECT_EQ(Agent({"pay", url, "--bot", "n1", "--dry-run", "--ledger", ledger_.base()}).code, 0);
}

// The real door: sudo with the shipped rule, in a private mount namespace where the rule is the
// only drop-in, nobody is in the group zarn-pay, and the data root is the default one. The bot
// pays within the policy, and sudo lets it do nothing else.
TEST_F(Custody, ABotPaysThroughTheSudoDoorAndNothingElse) {
  namespace deploy = zarn::testing::deploy;
  // Needs the test deployment build as well as sudo and unshare.
  if (const std::string missing = deploy::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  for (const char* tool : {"/usr/bin/sudo", "/usr/bin/unshare"}) {
    if (!Have(tool)) GTEST_SKIP() << "needs " << tool;
  }
  const std::string bin = deploy::Agent();
  ASSERT_EQ(::mkdir((tmp_ / "sudoers.d").c_str(), 0755), 0);
  // The shipped sudoers rule, with its program path pointed at the built executable.
  std::string rule = Slurp(std::string(ZARN_SOURCE_DIR) + "/packaging/sudoers.d/zarn-agent-pay");
  // Each match of the 19-character path "/usr/bin/zarn-agent" is replaced with bin; the search
  // starts over each time.
  for (std::size_t at; (at = rule.find("/usr/bin/zarn-agent")) != std::string::npos;) {
    rule.replace(at, 19, bin);
  }
  Put(tmp_ / "sudoers.d/zarn-agent-pay", rule);
  // Read-only for owner and group, the mode sudoers drop-ins are kept with.
  ASSERT_EQ(::chmod((tmp_ / "sudoers.d/zarn-agent-pay").c_str(), 0440), 0);
  // A copy of the host's group file with nobody added to zarn-pay; it is mounted over /etc/group
  // in the namespace only.
  Put(tmp_ / "group", Slurp("/etc/group") + "zarn-pay:x:64999:nobody\n");
  ASSERT_EQ(::chmod((tmp_ / "group").c_str(), 0644), 0);
  // In a private mount namespace, the rule and group file are bind-mounted over the host's. A
  // tmpfs over /var/lib makes /var/lib/zarn-agent the test data root. setpriv then becomes nobody
  // with --init-groups, so zarn-pay membership comes from the mounted group file.
  const std::string setup =
      "set -e; mount --bind \"$T/sudoers.d\" /etc/sudoers.d; mount --bind \"$T/group\" /etc/group; "
      "mount -t tmpfs tmpfs /var/lib; mkdir /var/lib/zarn-agent; "
      "mount --bind \"$T/data\" /var/lib/zarn-agent; "
      "exec setpriv --reuid=nobody --regid=" +
      std::to_string(nobody_->pw_gid) + " --init-groups -- \"$@\"";
  auto asBot = [&](std::vector<std::string> command) {
    // "sh" becomes $0 of the setup script, so the command arrives as "$@".
    std::vector<std::string> args = {"--mount", "/bin/sh", "-c", setup, "sh"};
    args.insert(args.end(), command.begin(), command.end());
    return zarn::testing::RunProcess("/usr/bin/unshare", args, Env({{"T", tmp_.path()}}));
  };
  // sudo -n never prompts: without a matching rule it fails at once.
  auto sudo = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/sudo", "-n", bin});
    return asBot(std::move(command));
  };

  Init("b1");
  const std::string wallet = Create("b1");
  // Only the payee allowlist is set, so the payment below stays within policy.
  ASSERT_EQ(Agent({"wallet", "limit", "--bot", "b1", "--allow-payto", kPayout}).code, 0);
  zarn::testing::PaidResource resource(kPayoutSum);
  const std::string url = resource.url("/paid");

  // It pays: settled through the resource's facilitator (the test deployment's ledger is not
  // running here, so the spend cannot be posted and the command says so).
  ProcessResult paid = sudo({"pay", url, "--bot", "b1"});
  EXPECT_EQ(resource.fac->settles, 1) << paid.err;
  // rfind with position 0 tests that the output starts with the wallet line.
  EXPECT_EQ(paid.out.rfind("Bot wallet: " + wallet + "\nTransaction: ", 0), 0u) << paid.out;
  EXPECT_EQ(json::parse(Slurp(at("wallets/b1/spend-log.json")))["entries"][0]["state"], "settled");

  // Within the policy only: the operator's kill switch holds for the bot.
  ASSERT_EQ(Agent({"wallet", "freeze", "--bot", "b1", "--ledger", ledger_.base()}).code, 0);
  ProcessResult killed = sudo({"pay", url, "--bot", "b1"});
  EXPECT_EQ(killed.code, 3) << killed.err;
  EXPECT_NE(killed.err.find("wallet kill switch is on"), std::string::npos) << killed.err;

  // Nothing else: sudo refuses other commands and global options, root's files stay closed,
  // and a file named as a passphrase is neither read nor shown.
  const ProcessResult before = Agent({"wallet", "show", "--bot", "b1"});
  // Each command or global option outside the rule is refused, with "sudo" in the message. It may
  // come from sudo or from the program's own check.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"wallet", "limit", "--bot", "b1", "--daily", "1000"},
           {"wallet", "unfreeze", "--bot", "b1"},
           {"wallet", "export", "--bot", "b1", "--raw", "--i-understand-raw-key"},
           {"--data-dir", "/tmp", "pay", url, "--bot", "b1"},
           {"wallet", "show", "--bot", "b1"}}) {
    ProcessResult r = sudo(refused);
    EXPECT_NE(r.code, 0) << refused[1];
    EXPECT_NE(r.err.find("sudo"), std::string::npos) << refused[1] << ": " << r.err;
  }
  // None of the refused commands changed what wallet show reports.
  EXPECT_EQ(Agent({"wallet", "show", "--bot", "b1"}).out, before.out);
  const std::string keyPath = "/var/lib/zarn-agent/wallets/b1/keys/wallet.key";
  // Without sudo, the bot cannot read the custody key directly.
  EXPECT_NE(asBot({"/bin/cat", keyPath}).code, 0);
  // Naming the key as a passphrase file through sudo is refused before anything is read, and
  // stdout stays empty.
  ProcessResult named = sudo({"pay", url, "--bot", "b1", "--passphrase-file", keyPath});
  EXPECT_EQ(named.code, 1);
  EXPECT_NE(named.err.find("through sudo, a passphrase file must be a file of root's directly in "
                           "/etc/zarn-agent\n"),
            std::string::npos)
      << named.err;
  EXPECT_EQ(named.out, "");
  // Run directly as the bot, wallet show is refused because the wallet is root's.
  ProcessResult shown = asBot({bin, "wallet", "show", "--bot", "b1"});
  EXPECT_EQ(shown.code, 1);
  EXPECT_EQ(shown.err, "the wallet of b1 is in root's custody: run this command as root\n");
  // Still one settlement: the frozen and refused runs paid nothing.
  EXPECT_EQ(resource.fac->settles, 1);
}

}  // namespace
