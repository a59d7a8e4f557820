// Wallet homes in root's custody: who may hold them, how the wallet key is sealed, and how a
// wallet of the old layout (files in the agent directory) moves in, or is refused whole.
#include "agent/wallet_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/notice.hpp"
#include "keys/store.hpp"
#include "support/temp_dir.hpp"

namespace zarn::agent {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ModeOf;
using zarn::testing::Put;
using zarn::testing::Slurp;
using zarn::testing::TempDir;

// Payout address given to every agent that make creates.
constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

class WalletHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Notices are collected per test, so each test can check which were raised and in what order.
    base::SetNoticeSink([this](std::string_view line) { notices_.emplace_back(line); });
  }
  // Clears the sink so nothing writes into notices_ after the fixture is gone.
  void TearDown() override { base::SetNoticeSink({}); }

  // Creates an agent under root_, where a non-null pass seals its ledger key; a failed Create
  // records a test failure and returns an empty Layout.
  Layout make(const std::string& name, const SecureBytes* pass = nullptr) {
    CreateOptions o;
    o.root = root_;
    o.name = name;
    o.payout = kPayout;
    o.passphrase = pass;
    auto l = Create(o);
    EXPECT_TRUE(l) << (l ? "" : l.error().text);
    return l ? *l : Layout{};
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  keys::Store store(const std::string& rel) const { return keys::Store(at(rel)); }
  // True only when the store reports the wallet key as encrypted; a store that cannot answer
  // counts as not sealed.
  bool sealed(const std::string& rel) const {
    auto enc = store(rel).Encrypted("wallet");
    return enc && *enc;
  }

  TempDir tmp_;
  // Declared after tmp_, so the temporary directory exists before its data path is formed.
  const std::string root_ = tmp_ / "data";
  std::vector<std::string> notices_;
};

TEST_F(WalletHome, TheWalletKeyIsSealedExactlyWhenTheLedgerKeyIs) {
  const SecureBytes right(std::string_view("right")), wrong(std::string_view("wrong"));
  struct Case {
    const char* name;
    bool sealedLedger;
    const SecureBytes* pass;
    ErrorCode refused;  // kFailed: no refusal
    bool sealedWallet;
  };
  // Five cases cross a plain or sealed ledger key with a missing, matching or wrong passphrase;
  // only a sealed ledger with no passphrase or a wrong one is refused.
  const Case cases[] = {
      {"plain", false, nullptr, ErrorCode::kFailed, false},
      {"plain, passphrase given", false, &right, ErrorCode::kFailed, false},
      {"sealed", true, &right, ErrorCode::kFailed, true},
      {"sealed, no passphrase", true, nullptr, ErrorCode::kNeedsPassphrase, false},
      {"sealed, wrong passphrase", true, &wrong, ErrorCode::kPassphraseRefused, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own agent, a0 to a4, so no wallet carries over between cases.
    const std::string name = "a" + std::to_string(n++);
    const Layout l = make(name, c.sealedLedger ? &right : nullptr);
    const std::string key = at("wallets/" + name + "/keys/wallet.key");
    auto st = EnsureWallet(l, c.pass);
    if (c.refused != ErrorCode::kFailed) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(c.refused)) << c.name << ": " << st.error().text;
      // A refused call leaves no wallet key behind.
      EXPECT_FALSE(fs::exists(key)) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    // The wallet key follows the ledger key: sealed when it is, plain otherwise, even when a
    // passphrase was given for a plain agent.
    EXPECT_EQ(sealed("wallets/" + name + "/keys"), c.sealedWallet) << c.name;
    EXPECT_TRUE(store("wallets/" + name + "/keys").Open("wallet", c.pass)) << c.name;
    // The key is 0600 and both its home and the wallets directory are 0700; no copy is placed in
    // the agent's own directory.
    EXPECT_EQ(ModeOf(key), 0600u) << c.name;
    EXPECT_EQ(ModeOf(at("wallets/" + name)), 0700u) << c.name;
    EXPECT_EQ(ModeOf(at("wallets")), 0700u) << c.name;
    EXPECT_FALSE(fs::exists(at(name + "/keys/wallet.key"))) << c.name;
    // Never replaced.
    const std::string before = Slurp(key);
    ASSERT_TRUE(EnsureWallet(l, c.pass)) << c.name;
    EXPECT_EQ(Slurp(key), before) << c.name;
  }
  EXPECT_TRUE(notices_.empty());
}

TEST_F(WalletHome, OnlyDirectoriesNoOneElseCanWriteHoldAWallet) {
  const Layout l = make("b1");
  ASSERT_TRUE(EnsureWallet(l, nullptr));
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* want;  // in the error; empty: accepted
  };
  // Giving a directory to another owner needs root, so the last case only spoils anything, and is
  // only refused, when the test runs as root.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"data root group-writable", [&] { ::chmod(root_.c_str(), 0775); }, "alone can write"},
      {"wallets group-writable", [&] { ::chmod(at("wallets").c_str(), 0770); }, "alone can write"},
      {"home writable by others", [&] { ::chmod(at("wallets/b1").c_str(), 0702); },
       "alone can write"},
      {"wallets readable by others", [&] { ::chmod(at("wallets").c_str(), 0755); }, ""},
      {"wallets another account's",
       [&] {
         if (root) ::chown(at("wallets").c_str(), 4242, 4242);
       },
       root ? "belongs to uid 4242" : ""},
  };
  // Each pass restores owner-only modes, 0755 for the data root, and root ownership before
  // applying one spoil, so cases do not add up.
  for (const Case& c : cases) {
    ::chmod(root_.c_str(), 0755);
    ::chmod(at("wallets").c_str(), 0700);
    ::chmod(at("wallets/b1").c_str(), 0700);
    if (root) ::chown(at("wallets").c_str(), 0, 0);
    c.spoil();
    auto home = OpenWalletHome(l, nullptr, false);
    if (*c.want == '\0') {
      EXPECT_TRUE(home) << c.name << ": " << home.error().text;
      // A directory that others may only read is accepted, and its mode is narrowed back to 0700.
      EXPECT_EQ(ModeOf(at("wallets")), 0700u) << c.name;  // taken back
    } else {
      ASSERT_FALSE(home) << c.name;
      EXPECT_NE(home.error().text.find(c.want), std::string::npos)
          << c.name << ": " << home.error().text;
      // A refused home also blocks creating a wallet.
      EXPECT_FALSE(EnsureWallet(l, nullptr)) << c.name;
    }
  }

  // A home that is a link is never followed.
  ::chmod(root_.c_str(), 0755);
  if (root) ::chown(at("wallets").c_str(), 0, 0);
  // The real home is moved aside and a directory link is put in its place.
  fs::rename(at("wallets/b1"), at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at("wallets/b1"));
  auto linked = OpenWalletHome(l, nullptr, true);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text.find("is a symbolic link"), std::string::npos)
      << linked.error().text;
}

// Agents made before wallets had homes: their wallets are in their agent directories.
class OldLayout : public WalletHome {
 protected:
  // An agent whose wallet was created under the old layout: a wallet key in its keys
  // directory and a document naming its address, with limits of its own.
  Layout oldWallet(const std::string& name, const SecureBytes* pass = nullptr) {
    const Layout l = make(name, pass);
    auto key = store(name + "/keys").Create("wallet", pass);
    EXPECT_TRUE(key);
    // Records the key's address so the document and later notices can be checked against it.
    address_[name] = key ? key->Address() : "";
    // The document holds its own limit and kill flag; after the move it is compared byte for byte,
    // so these must arrive unchanged.
    Put(at(name + "/wallet.json"), "{\n  \"v\": 1,\n  \"botId\": \"" + name +
                                       "\",\n  \"address\": \"" + address_[name] +
                                       "\",\n  \"maxAtomic\": \"7\",\n  \"killed\": true\n}\n");
    Put(at(name + "/spend-log.json"), "{\n  \"v\": 1,\n  \"entries\": null\n}\n");
    Put(at(name + "/export-audit.log"), "2025-01-02T03:04:05Z\traw\t" + address_[name] + "\n");
    Put(at(name + "/email.salt"), std::string(32, 's'));
    return l;
  }
  // As before this version: no wallets directory at all.
  void forgetHomes() { fs::remove_all(at("wallets")); }
  // Lists which old-layout files are still present; symlink_status makes a link count as present
  // even when its target is gone.
  std::vector<std::string> oldFiles(const std::string& name) const {
    std::vector<std::string> out;
    for (const char* f :
         {"wallet.json", "spend-log.json", "export-audit.log", "email.salt", "keys/wallet.key"}) {
      if (fs::exists(fs::symlink_status(at(name + "/" + f)))) out.emplace_back(f);
    }
    return out;
  }

  std::map<std::string, std::string> address_;
};

TEST_F(OldLayout, AWalletMovesWholeAndTheAgentDirectoryKeepsNoCopy) {
  const Layout l = oldWallet("b1");
  const std::string doc = Slurp(at("b1/wallet.json"));
  const std::string key = Slurp(at("b1/keys/wallet.key"));
  // Readable by others before the move: the key counts as exposed.
  ::chmod(at("b1/keys/wallet.key").c_str(), 0644);
  // Removing the wallets directory is what makes the next open take in old-layout wallets.
  forgetHomes();

  auto home = OpenWalletHome(l, nullptr, false);
  ASSERT_TRUE(home) << home.error().text;
  EXPECT_EQ(Slurp(at("wallets/b1/wallet.json")), doc);
  EXPECT_EQ(Slurp(at("wallets/b1/keys/wallet.key")), key);
  EXPECT_EQ(Slurp(at("wallets/b1/email.salt")), std::string(32, 's'));
  // Each moved file ends up 0600, whatever its mode was before; email.salt is only compared by
  // content.
  for (const char* f : {"wallet.json", "spend-log.json", "export-audit.log", "keys/wallet.key"}) {
    EXPECT_EQ(ModeOf(at(std::string("wallets/b1/") + f)), 0600u) << f;
  }
  EXPECT_TRUE(oldFiles("b1").empty());
  // Exactly two notices, in this order: the exposure warning for the 0644 key, then the move
  // itself.
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0], "the wallet key of b1 (" + address_["b1"] +
                             ") could be read by other accounts before it moved into root's "
                             "custody: treat it as exposed and move the wallet's funds to a new "
                             "wallet");
  EXPECT_EQ(notices_[1], "moved the wallet of b1 into root's custody: " + at("wallets/b1"));

  // Once: the wallet is not moved or reported again.
  notices_.clear();
  ASSERT_TRUE(OpenWalletHome(l, nullptr, false));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(OldLayout, AnythingButARegularFileOfOneLinkMatchingTheKeyIsRefusedWhole) {
  const SecureBytes pass(std::string_view("pass"));
  struct Case {
    const char* name;
    std::function<void(const std::string& agent)> spoil;
    const char* want;
  };
  // Each case spoils one old-layout file; the refusal text names the offending file or the
  // mismatch.
  const Case cases[] = {
      {"linked document",
       [&](const std::string& a) {
         fs::remove(at(a + "/wallet.json"));
         fs::create_symlink(at("victim"), at(a + "/wallet.json"));
       },
       "wallet.json: is a symbolic link"},
      {"linked keys directory",
       [&](const std::string& a) {
         fs::rename(at(a + "/keys"), at(a + "-keys"));
         fs::create_directory_symlink(at(a + "-keys"), at(a + "/keys"));
       },
       "keys: is a symbolic link"},
      {"hard-linked key",
       [&](const std::string& a) {
         ::link(at(a + "/keys/wallet.key").c_str(), at(a + "-second-name").c_str());
       },
       "wallet.key: has 2 hard links"},
      {"FIFO for a spend log",
       [&](const std::string& a) {
         fs::remove(at(a + "/spend-log.json"));
         ::mkfifo(at(a + "/spend-log.json").c_str(), 0600);
       },
       "spend-log.json: not a regular file"},
      {"another agent's key",
       [&](const std::string& a) {
         fs::remove(at(a + "/keys/wallet.key"));
         fs::copy_file(at("other/keys/wallet.key"), at(a + "/keys/wallet.key"));
       },
       "is not the wallet's address"},
      {"document without its key",
       [&](const std::string& a) { fs::remove(at(a + "/keys/wallet.key")); }, "is missing"},
      {"damaged document", [&](const std::string& a) { Put(at(a + "/wallet.json"), "{"); },
       "wallet.json: not a wallet document"},
  };
  // A clean old wallet whose key the mismatched-key case copies, and a victim file that the linked
  // document points at.
  oldWallet("other");
  Put(at("victim"), "precious\n");
  std::vector<Layout> agents;
  // All agents, sealed s1 included, are created and spoiled before the wallets directory is
  // removed, so the first open below is the one that makes it.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    agents.push_back(oldWallet("c" + std::to_string(i)));
    cases[i].spoil(agents.back().Name);
  }
  const Layout sealedAgent = oldWallet("s1", &pass);
  forgetHomes();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& name = agents[i].Name;
    const std::vector<std::string> before = oldFiles(name);
    // A refusal leaves no home and every old file where it was.
    auto home = OpenWalletHome(agents[i], nullptr, true);
    ASSERT_FALSE(home) << cases[i].name;
    EXPECT_NE(home.error().text.find(cases[i].want), std::string::npos)
        << cases[i].name << ": " << home.error().text;
    EXPECT_FALSE(fs::exists(at("wallets/" + name))) << cases[i].name;
    EXPECT_EQ(oldFiles(name), before) << cases[i].name << ": nothing is half-moved";
  }
  // The linked document's target was never written through.
  EXPECT_EQ(Slurp(at("victim")), "precious\n");
  // The others moved when the first command made the wallets directory.
  EXPECT_TRUE(fs::exists(at("wallets/other/keys/wallet.key")));

  // An encrypted key waits for its passphrase, then moves.
  auto waiting = OpenWalletHome(sealedAgent, nullptr, false);
  // s1 existed before the wallets directory was made, so its move is only deferred: it is refused
  // with kNeedsPassphrase without a passphrase, and with the right one it moves and stays sealed.
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(ErrorCode::kNeedsPassphrase)) << waiting.error().text;
  auto moved = OpenWalletHome(sealedAgent, &pass, false);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_TRUE(sealed("wallets/s1/keys"));
  EXPECT_TRUE(oldFiles("s1").empty());
}

TEST_F(OldLayout, AKeyNoDocumentNamesStaysBehind) {
  const Layout l = make("g0");
  ASSERT_TRUE(store("g0/keys").Create("wallet", nullptr));  // made for it, never bound
  forgetHomes();
  // EnsureWallet makes a fresh key in the home instead of taking in the unnamed one, which stays
  // where it was.
  ASSERT_TRUE(EnsureWallet(l, nullptr));
  EXPECT_TRUE(fs::exists(at("g0/keys/wallet.key")));
  EXPECT_NE(Slurp(at("wallets/g0/keys/wallet.key")), Slurp(at("g0/keys/wallet.key")));
  ASSERT_FALSE(notices_.empty());
  // rfind at position 0 checks that the notice starts with this text.
  EXPECT_EQ(notices_[0].rfind("left the wallet key " + at("g0/keys/wallet.key") + " behind", 0), 0u)
      << notices_[0];
}

// After the move, wallet files that turn up in an agent directory (the service account can put
// anything there) are never taken in: not for an agent made before, nor for one made after.
TEST_F(OldLayout, FilesPlantedAfterTheMoveAreNeverTakenIn) {
  const Layout before = make("p0");
  // Opening any agent's home here makes the wallets directory, so old-layout files that appear
  // later count as planted.
  ASSERT_TRUE(OpenWalletHome(make("other"), nullptr, true));  // the move happened here
  oldWallet("p1");
  // Copies p1's document and key into another agent's directory, as the service account could.
  auto planted = [&](const std::string& name) {
    fs::copy_file(at("p1/wallet.json"), at(name + "/wallet.json"));
    fs::copy_file(at("p1/keys/wallet.key"), at(name + "/keys/wallet.key"));
  };
  planted("p0");
  // p1b is made while the list is built, so its directory exists before the loop body plants into
  // it.
  for (const Layout& l : {before, make("p1b")}) {
    if (l.Name == "p1b") planted("p1b");
    auto home = OpenWalletHome(l, nullptr, true);
    ASSERT_TRUE(home) << home.error().text;
    // The planted document is not in the home and stays in the agent directory.
    EXPECT_FALSE(home->exists("wallet.json")) << l.Name;
    EXPECT_TRUE(fs::exists(at(l.Name + "/wallet.json"))) << l.Name;
    ASSERT_TRUE(EnsureWallet(l, nullptr));
    // The wallet that EnsureWallet makes has a new key, not the planted one.
    EXPECT_NE(Slurp(at("wallets/" + l.Name + "/keys/wallet.key")), Slurp(at("p1/keys/wallet.key")));
  }
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace zarn::agent
