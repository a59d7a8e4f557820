// What the reconciliation does, as root, inside directories the service account owns: it
// follows no planted link, and the files it rewrites there stay the account's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/strings.hpp"
#include "reconcile_support.hpp"

namespace zarn::reconcile {
namespace {

// An agent directory made elsewhere, as a service account could make one, to point links at.
class PlantedLinks : public ReconcileTest {
 protected:
  void SetUp() override {
    config("payout = " + std::string(kPayout) + "\n");
    nvidia("0, Tesla T4, 15360\n");
    ASSERT_TRUE(run());  // gpu0 exists
    agent::CreateOptions c;
    c.root = outside_.path();  // a reference to the fixture's own string
    c.name = "victim";
    c.payout = kPayout;
    ASSERT_TRUE(agent::Create(c));
    victim_ = outside_ / "victim";
    before_ = Snapshot();
  }
  // Every file under the outside directory with its content.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(outside_.path())) {
      if (e.is_regular_file()) files[e.path().string()] = Slurp(e.path().string());
    }
    return files;
  }
  void TearDown() override { EXPECT_EQ(Snapshot(), before_) << "a file outside was changed"; }

  zarn::testing::TempDir outside_;
  std::string victim_;
  std::map<std::string, std::string> before_;
};

TEST_F(PlantedLinks, ALinkedAgentDirectoryIsNeitherRetiredNorReported) {
  fs::create_directory_symlink(victim_, root() + "/gpu1");
  ASSERT_TRUE(run());
  EXPECT_EQ(sys_.calls, Lines{"enable gpu0"});
  EXPECT_TRUE(log_.empty()) << log_[0];
}

TEST_F(PlantedLinks, ALinkedKeysDirectoryGetsNoWalletKey) {
  // The wallet key is made again, sealed as the ledger key is: that key is not read through
  // the link, and nothing is written there.
  fs::remove(root() + "/wallets/gpu0/keys/wallet.key");
  fs::remove_all(root() + "/gpu0/keys");
  fs::create_directory_symlink(victim_ + "/keys", root() + "/gpu0/keys");
  ASSERT_TRUE(run());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(base::StartsWith(log_[0], "adapters: ")) << log_[0];
  EXPECT_FALSE(fs::exists(victim_ + "/keys/wallet.key"));
  EXPECT_FALSE(fs::exists(root() + "/wallets/gpu0/keys/wallet.key"));
}

TEST_F(PlantedLinks, ALinkedMetadataFileIsNotRewritten) {
  fs::remove(root() + "/gpu0/meta.json");
  fs::create_symlink(victim_ + "/meta.json", root() + "/gpu0/meta.json");
  ASSERT_TRUE(run());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "adapters: agent already exists");
  EXPECT_TRUE(sys_.calls.empty());
}

TEST_F(PlantedLinks, ALinkedSequenceFileIsNotRewrittenByTheReport) {
  nvidia("");
  tools_.answer("nvidia-smi", "GPU 1: Tesla T4 (UUID: GPU-1)\n", 0, "-L");
  fs::remove(root() + "/gpu0/state.json");
  fs::create_symlink(victim_ + "/state.json", root() + "/gpu0/state.json");
  ASSERT_TRUE(run());
  // The report could not take a number; the agent is still stopped.
  EXPECT_EQ(log_, (Lines{"created gpu1", "gpu0 adapter not present; directory kept"}));
  EXPECT_EQ(sys_.calls, (Lines{"enable gpu1", "stop gpu0"}));
  EXPECT_TRUE(fs::is_symlink(root() + "/gpu0/state.json"));
}

TEST_F(PlantedLinks, ALinkedAccountDirectoryIsRefused) {
  fs::create_directory_symlink(victim_, root() + "/x-zarn");
  accountsFile("[[account]]\nhandle = zarn\nuser_id = 1\nagent = x-zarn\n");
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_symlink(root() + "/x-zarn"));
}

// Gives a tree to uid/gid without following links.
void ChownTree(const std::string& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

TEST_F(ReconcileTest, FilesRewrittenAsRootStayTheServiceAccountsButWalletKeysRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kAccount = 4242;
  config("payout = " + std::string(kPayout) + "\n");
  nvidia("0, Tesla T4, 15360\n1, Tesla T4, 15360\n");
  accountsFile("[[account]]\nhandle = zarn\nuser_id = 1\nagent = x-zarn\n");
  ASSERT_TRUE(run());
  for (const char* name : {"gpu0", "gpu1", "x-zarn"})
    ChownTree(root() + "/" + name, kAccount, kAccount);
  fs::remove(root() + "/wallets/gpu0/keys/wallet.key");
  fs::remove(root() + "/wallets/x-zarn/keys/wallet.key");

  // gpu0 gets a new model and a wallet key, gpu1 is retired (its report takes a number),
  // x-zarn gets a new user id and a wallet key.
  nvidia("0, NVIDIA L4, 23034\n");
  accountsFile("[[account]]\nhandle = zarn\nuser_id = 2\nagent = x-zarn\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(meta("gpu0").GPUModel, "NVIDIA L4");
  EXPECT_EQ(meta("x-zarn").XUserID, "2");
  EXPECT_EQ(seq("gpu1"), 1);
  for (const char* rel : {"gpu0/meta.json", "gpu1/state.json", "x-zarn/meta.json"}) {
    EXPECT_EQ(OwnerOf(root() + "/" + rel), kAccount) << rel;
  }
  // The wallet keys stay in root's custody.
  for (const char* rel : {"wallets/gpu0/keys/wallet.key", "wallets/x-zarn/keys/wallet.key"}) {
    EXPECT_EQ(OwnerOf(root() + "/" + rel), 0u) << rel;
  }
}

}  // namespace
}  // namespace zarn::reconcile
