// A bot wallet checked by independent software: the exported keystore decrypts with ethers to
// the wallet address, and the "bind" message and its wallet proof verify, signed by the agent
// and by the wallet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using nlohmann::json;
using zarn::testing::ProcessResult;
using zarn::testing::Put;
using zarn::testing::Slurp;

TEST(WalletInterop, KeystoreAndBindingVerifyWithEthers) {
  const std::string dir = ZARN_INTEROP_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/ethers/package.json")) {
    if (std::getenv("CI") != nullptr) FAIL() << "ethers is missing in CI";
    GTEST_SKIP() << "ethers is missing: run `npm ci` in tests/interop (scripts/install-deps)";
  }
  zarn::testing::TempDir tmp;
  Put(tmp / "unlock", "unlock pass\n");
  Put(tmp / "export", "p\xc3\xa4ss w\xc3\xb6rd\n");
  // Each run gets `--data-dir` first. `LANG` and `ZARN_AGENT_PASSPHRASE_FILE` are emplaced after
  // the caller's entries, and emplace does not overwrite, so a passphrase file the caller passes
  // (as the second export does) wins over the empty default.
  auto agent = [&](std::vector<std::string> a, std::map<std::string, std::string> env = {}) {
    a.insert(a.begin(), {"--data-dir", tmp / "data"});
    env.emplace("LANG", "");
    env.emplace("ZARN_AGENT_PASSPHRASE_FILE", "");
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, a, env);
  };
  ProcessResult init =
      agent({"init", "--name", "n1", "--payout", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
             "--passphrase-file", tmp / "unlock"});
  ASSERT_EQ(init.code, 0) << init.err;
  zarn::testing::ScriptServer ledger;
  ProcessResult create = agent({"wallet", "create", "--bot", "bot-7", "--name", "n1",
                                "--passphrase-file", tmp / "unlock", "--ledger", ledger.base()});
  ASSERT_EQ(create.code, 0) << create.err;
  // Creating the wallet must send exactly one request to the ledger server; that request's body is
  // the bind message the script verifies.
  ASSERT_EQ(ledger.hits().size(), 1u);
  const json bind = json::parse(ledger.hits()[0].body);
  const json doc = json::parse(Slurp(tmp / "data/wallets/n1/wallet.json"));

  // One keystore under its own passphrase, one under the unlocking passphrase.
  ProcessResult own = agent({"wallet", "export", "--name", "n1", "--passphrase-file",
                             tmp / "unlock", "--export-passphrase-file", tmp / "export"});
  ASSERT_EQ(own.code, 0) << own.err;
  // This export gets no passphrase flags, so the only passphrase it can use is the unlocking one
  // from the environment file; its keystore is expected to open with "unlock pass".
  ProcessResult reused =
      agent({"wallet", "export", "--name", "n1"}, {{"ZARN_AGENT_PASSPHRASE_FILE", tmp / "unlock"}});
  ASSERT_EQ(reused.code, 0) << reused.err;

  json input;
  // Only the first keystore sets tryWrong. Any "wrong" result the script reports must be an error
  // text.
  input["keystores"] =
      json::array({{{"json", own.out}, {"password", "p\xc3\xa4ss w\xc3\xb6rd"}, {"tryWrong", true}},
                   {{"json", reused.out}, {"password", "unlock pass"}, {"tryWrong", false}}});
  input["bind"] = bind;
  std::ofstream(tmp / "input.json") << input.dump();
  ProcessResult node = zarn::testing::RunProcess(
      "/usr/bin/env", {"node", dir + "/wallet-check.mjs", tmp / "input.json"});
  ASSERT_EQ(node.code, 0) << node.err;
  const json got = json::parse(node.out);
  for (const auto& ks : got["keystores"]) {
    EXPECT_EQ(ks["address"], doc["address"]);
    if (!ks["wrong"].is_null()) {
      // An rfind from position 0 that returns 0 means the text starts with "error: ".
      EXPECT_EQ(ks["wrong"].get<std::string>().rfind("error: ", 0), 0u) << ks["wrong"];
    }
    // Both exports must carry the same scrypt cost (N 262144, r 8, p 1, 32-byte key) and cipher,
    // whichever passphrase sealed them.
    EXPECT_EQ(ks["kdfparams"]["n"], 262144);
    EXPECT_EQ(ks["kdfparams"]["r"], 8);
    EXPECT_EQ(ks["kdfparams"]["p"], 1);
    EXPECT_EQ(ks["kdfparams"]["dklen"], 32);
    EXPECT_EQ(ks["cipher"], "aes-128-ctr");
  }
  EXPECT_EQ(got["envelopeSigner"], bind["payload"]["agent"]);
  EXPECT_EQ(got["proofSigner"], doc["address"]);
  // The agent key signing the envelope and the wallet key signing the proof must differ, so the
  // two signer checks cannot both pass on one key.
  EXPECT_NE(doc["address"], bind["payload"]["agent"]);
}

}  // namespace
