// Key export: the three safeguards of a raw export, the keystore file, and the audit line that
// comes before anything is handed out.
#include "wallet/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/layout.hpp"
#include "agent/wallet_home.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "keys/store.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"

namespace zarn::wallet {
namespace {

using testing::ModeOf;
using testing::Put;
using testing::Slurp;

// Creates agent b1 without a passphrase, adds its wallet key, then opens that key straight from
// the wallet home's keys directory to record its address and scalar for checking exports and
// searching for leaks.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::CreateOptions o;
    o.root = root_;
    o.name = "b1";
    o.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    auto layout = agent::Create(o);
    ASSERT_TRUE(layout) << layout.error().text;
    ASSERT_TRUE(agent::EnsureWallet(*layout, nullptr));
    auto keysDir = base::Dir::Open(inHome("keys"));
    ASSERT_TRUE(keysDir) << keysDir.error().text;
    auto key = keys::Store(std::move(*keysDir)).Open("wallet", nullptr);
    ASSERT_TRUE(key);
    wallet_ = key->Address();
    scalar_ = std::string(key->Scalar().view());
  }
  // The export time is fixed so the audit line can be compared exactly; ExportPassphrase points at
  // pass_, which lives as long as the fixture.
  ExportOptions opts() const {
    ExportOptions o;
    o.Root = root_;
    o.Name = "b1";
    o.ExportPassphrase = &pass_;
    o.At = *base::ParseRFC3339("2025-01-02T03:04:05Z");
    o.Costs = {1024, 8, 1};
    return o;
  }
  std::string inHome(std::string_view rel) const {
    return root_ + "/wallets/b1/" + std::string(rel);
  }
  // A missing log reads as "", the same as an empty one, so either means nothing was audited.
  std::string audit() const {
    return std::filesystem::exists(inHome("export-audit.log")) ? Slurp(inHome("export-audit.log"))
                                                               : "";
  }

  testing::TempDir tmp_;
  const std::string root_ = tmp_ / "data";
  const SecureBytes pass_{std::string_view("export pass")};
  std::string wallet_;
  std::string scalar_;
};

// Safeguards are checked in order: acknowledgement first (refused even on a terminal), then the
// terminal. Neither refusal writes an audit line.
TEST_F(ExportTest, RawNeedsRequestAcknowledgementAndTerminal) {
  ExportOptions o = opts();
  o.Raw = true;
  o.Terminal = true;
  EXPECT_EQ(ExportKey(o).error().text, "raw export needs --i-understand-raw-key");
  o.Acknowledged = true;
  o.Terminal = false;
  EXPECT_EQ(ExportKey(o).error().text, "a raw key is only printed on a terminal");
  EXPECT_EQ(audit(), "");

  o.Terminal = true;
  auto res = ExportKey(o);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->Kind, "raw");
  EXPECT_EQ(res->Address, wallet_);
  // "0x" and the 32-byte scalar as 64 hex digits, which must load back as the same key.
  ASSERT_EQ(res->Data.size(), 66u);
  auto again = eth::KeyFromHex(res->Data.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Address(), wallet_);
  // The audit line is RFC 3339 time, kind and address, tab-separated; the log must be 0600 and
  // hold no key digits, searched for without the 0x prefix.
  EXPECT_EQ(audit(), "2025-01-02T03:04:05Z\traw\t" + wallet_ + "\n");
  EXPECT_EQ(ModeOf(inHome("export-audit.log")), 0600u);
  EXPECT_EQ(audit().find(std::string(res->Data.view()).substr(2)), std::string::npos);
}

// A directory where the audit log belongs makes appending fail, so both raw and keystore exports
// must refuse.
TEST_F(ExportTest, NoKeyWithoutItsAuditLine) {
  ASSERT_EQ(::mkdir(inHome("export-audit.log").c_str(), 0755), 0);
  ExportOptions o = opts();
  o.Raw = o.Acknowledged = o.Terminal = true;
  EXPECT_FALSE(ExportKey(o));
  o.Raw = false;
  o.OutPath = tmp_ / "ks.json";
  EXPECT_FALSE(ExportKey(o));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ks.json"));  // nothing leaves before its audit

  testing::Victim victim(tmp_);
  // For each object kind PlantAt can put at the log's path, a raw export must fail and leave the
  // victim untouched.
  for (const auto& plant : testing::AllPlants()) {
    if (!testing::PlantAt(plant.kind, inHome("export-audit.log"), victim)) continue;
    o.Raw = true;
    EXPECT_FALSE(ExportKey(o)) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

// The passphrase is checked before the raw safeguards: a wrong one reports kPassphraseRefused
// although the export is also unacknowledged, and the right one reaches the acknowledgement error.
TEST_F(ExportTest, WrongPassphraseIsReportedBeforeTheSafeguards) {
  // Plain key files open with any passphrase: this agent's keys are sealed.
  const SecureBytes right(std::string_view("right"));
  agent::CreateOptions c;
  c.root = root_;
  c.name = "e1";
  c.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  c.passphrase = &right;
  auto layout = agent::Create(c);
  ASSERT_TRUE(layout) << layout.error().text;
  ASSERT_TRUE(agent::EnsureWallet(*layout, &right));
  const SecureBytes wrong(std::string_view("wrong"));
  ExportOptions o = opts();
  o.Name = "e1";
  o.Raw = true;  // neither acknowledged nor on a terminal
  o.Passphrase = &wrong;
  auto res = ExportKey(o);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorCode::kPassphraseRefused)) << res.error().text;
  o.Passphrase = &right;
  EXPECT_EQ(ExportKey(o).error().text, "raw export needs --i-understand-raw-key");
}

// A null and an empty export passphrase are refused alike, and no audit line is written.
TEST_F(ExportTest, KeystoreNeedsAPassphraseAndIsAudited) {
  ExportOptions o = opts();
  o.ExportPassphrase = nullptr;
  EXPECT_EQ(ExportKey(o).error().text, "an export passphrase file is required");
  const SecureBytes empty;
  o.ExportPassphrase = &empty;
  EXPECT_EQ(ExportKey(o).error().text, "an export passphrase file is required");
  EXPECT_EQ(audit(), "");

  auto res = ExportKey(opts());
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->Kind, "keystore");
  // Without OutPath the keystore comes back in Data and no file is named.
  EXPECT_TRUE(res->OutPath.empty());
  auto ks = nlohmann::json::parse(res->Data.view());
  // The keystore's address member has no 0x prefix and equals the wallet address lowercased.
  EXPECT_EQ("0x" + ks["address"].get<std::string>(), base::ToLowerASCII(wallet_));
  EXPECT_EQ(audit(), "2025-01-02T03:04:05Z\tkeystore\t" + wallet_ + "\n");
  // The scalar in hex must not appear anywhere in the keystore text.
  EXPECT_EQ(std::string(res->Data.view()).find(base::HexEncode(base::AsBytes(scalar_))),
            std::string::npos);
}

// A 5000-byte file with mode 0644 at the output path is replaced: afterwards it holds exactly the
// keystore and a newline, with mode 0600.
TEST_F(ExportTest, KeystoreFileEndsPrivateWhateverItWas) {
  const std::string out = tmp_ / "ks.json";
  Put(out, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  ExportOptions o = opts();
  o.OutPath = out;
  auto res = ExportKey(o);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(ModeOf(out), 0600u);
  EXPECT_EQ(Slurp(out), std::string(res->Data.view()) + "\n");
  EXPECT_EQ(res->OutPath, out);

  testing::Victim victim(tmp_);
  // Directory plants are skipped; for every other kind that can be planted, the export must fail
  // and the victim stay intact.
  for (const auto& plant : testing::AllPlants()) {
    if (plant.kind == testing::Plant::kDirectory) continue;
    if (!testing::PlantAt(plant.kind, out, victim)) continue;
    EXPECT_FALSE(ExportKey(o)) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

// Each export draws its own id, salt and IV, so two keystores of one key under one passphrase
// still differ in ciphertext.
TEST_F(ExportTest, EachKeystoreIsFresh) {
  auto a = ExportKey(opts());
  auto b = ExportKey(opts());
  ASSERT_TRUE(a && b);
  auto ja = nlohmann::json::parse(a->Data.view());
  auto jb = nlohmann::json::parse(b->Data.view());
  EXPECT_NE(ja["id"], jb["id"]);
  EXPECT_NE(ja["crypto"]["kdfparams"]["salt"], jb["crypto"]["kdfparams"]["salt"]);
  EXPECT_NE(ja["crypto"]["cipherparams"]["iv"], jb["crypto"]["cipherparams"]["iv"]);
  EXPECT_NE(ja["crypto"]["ciphertext"], jb["crypto"]["ciphertext"]);
}

// After zeroECDSA the key is invalid with an empty scalar, and a null pointer is accepted.
TEST(ZeroECDSA, WipesAndToleratesAbsentKeys) {
  auto key = eth::Generate();
  ASSERT_TRUE(key);
  zeroECDSA(&*key);
  EXPECT_FALSE(key->valid());
  EXPECT_TRUE(key->Scalar().empty());
  zeroECDSA(nullptr);
}

}  // namespace
}  // namespace zarn::wallet
