// Envelopes that `zarn-agent run` really sends verify with an independent implementation, and
// their signer is the agent they name.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;

// Initialises an agent whose label has non-ASCII text, quotes, a tab and angle brackets, runs it
// against a scripted ledger, then has node verify every envelope it posted.
TEST(RunEnvelopes, VerifyWithEthers) {
  const std::string dir = ZARN_INTEROP_DIR;
  ZARN_REQUIRE_PEERS(zarn::testing::MissingPeer(dir, {"ethers"}));
  zarn::testing::TempDir tmp;
  const std::vector<std::string> root = {"--data-dir", tmp / "data"};
  // Prefixes every subcommand with the same data dir so run sees what init created.
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.begin(), root.begin(), root.end());
    return a;
  };
  auto init = zarn::testing::RunProcess(
      ZARN_AGENT_BIN,
      args({"init", "--name", "n", "--payout", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
            "--label", "Büro \"7\"\t<rack>", "--ref", "r.1"}),
      {{"LANG", ""}});
  ASSERT_EQ(init.code, 0) << init.err;

  zarn::testing::ScriptServer ledger;
  zarn::testing::Child run(ZARN_AGENT_BIN, args({"run", "--name", "n", "--ledger", ledger.base()}));
  // Two posts are awaited before SIGTERM, and the agent must then exit with code 0.
  ASSERT_TRUE(ledger.waitForHits(2, 20s));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(10s).code, 0);

  nlohmann::json envelopes = nlohmann::json::array();
  // Each request body received by the ledger is parsed as one envelope.
  for (const auto& hit : ledger.hits()) envelopes.push_back(nlohmann::json::parse(hit.body));
  ASSERT_GE(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0]["payload"]["body"]["label"], "Büro \"7\"\t<rack>");
  std::ofstream(tmp / "envelopes.json") << envelopes.dump();

  auto node = zarn::testing::RunProcess(
      "/usr/bin/env", {"node", dir + "/envelope-check.mjs", tmp / "envelopes.json"});
  ASSERT_EQ(node.code, 0) << node.err;
  auto answers = nlohmann::json::parse(node.out);
  ASSERT_EQ(answers.size(), envelopes.size());
  // Each signer must be the agent the envelope names, given as "0x" plus 40 hex digits.
  for (const auto& a : answers) {
    EXPECT_EQ(a["recovered"], a["agent"]);
    EXPECT_EQ(a["agent"].get<std::string>().size(), 42u);
  }
}

}  // namespace
