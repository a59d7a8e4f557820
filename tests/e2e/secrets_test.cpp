// A running agent keeps its passphrase and key out of everything a core dump of it would
// hold: the test reads the process's memory as the kernel's dump would (all readable
// mappings but those marked "dd") and looks for every form of the secrets in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "eth/key.hpp"
#include "keys/store.hpp"
#include "support/devledger.hpp"
#include "support/memory_image.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

struct Needle {
  std::string what;
  std::string bytes;
  std::vector<std::string> seenAt;  // "<mapping> +<offset>"
};

TEST(SecretsInMemory, RunningAgentKeepsThemOutOfItsCoreImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  zarn::testing::TempDir tmp;
  const std::map<std::string, std::string> env = {{"LANG", ""},
                                                  {"LC_ALL", ""},
                                                  {"ZARN_AGENT_LEDGER", ""},
                                                  {"ZARN_AGENT_PASSPHRASE_FILE", ""},
                                                  {"ZARN_AGENT_DATA", ""},
                                                  {"TZ", "UTC"}};
  // A passphrase no other text in the process could hold by chance.
  std::uint8_t noise[12];
  ASSERT_TRUE(zarn::base::RandomBytes(noise));
  const std::string passphrase = "core image passphrase " + zarn::base::HexEncode(noise);
  zarn::testing::Put(tmp / "pass", passphrase + "\n");
  const std::string data = tmp / "data";

  auto init = zarn::testing::RunProcess(ZARN_AGENT_BIN,
                                        {"--data-dir", data, "init", "--name", "n1", "--payout",
                                         kPayout, "--passphrase-file", tmp / "pass"},
                                        env);
  ASSERT_EQ(init.code, 0) << init.err;

  // The key, read here through the key library (the file holds it sealed).
  const zarn::SecureBytes pass{std::string_view(passphrase)};
  auto key = zarn::keys::Store(data + "/n1/keys").Open("ledger", &pass);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  const zarn::SecureBytes scalar = key->Scalar();
  const zarn::SecureBytes hex = zarn::eth::ScalarHex(scalar);
  std::string raw(scalar.view());
  std::string limbs(raw.rbegin(), raw.rend());
  std::vector<Needle> needles = {
      {"the passphrase", passphrase, {}},
      {"the key in hex with 0x", std::string(hex.view()), {}},
      {"the key in hex", std::string(hex.view().substr(2)), {}},
      {"the key's 32 bytes", raw, {}},
      // libsecp256k1's form of a scalar: four 64-bit limbs, least significant first.
      {"the key as scalar limbs", limbs, {}},
  };
  // What the process must hold in ordinary memory: shows that the reader sees it.
  Needle address{"the agent's address", key->Address(), {}};

  zarn::testing::DevLedgerProcess ledger(ZARN_DEVLEDGER_BIN, tmp / "ledger.db");
  zarn::testing::Child run(ZARN_AGENT_BIN,
                           {"--data-dir", data, "run", "--name", "n1", "--ledger", ledger.base(),
                            "--passphrase-file", tmp / "pass"},
                           env);
  ASSERT_TRUE(run.waitForOutput("heartbeat ok", 30s)) << run.out();

  std::size_t longest = address.bytes.size();
  for (const auto& n : needles) longest = std::max(longest, n.bytes.size());
  const long long read = zarn::testing::VisitDumpableMemory(
      std::to_string(run.pid()), longest - 1,
      [&](const zarn::testing::Mapping& m, std::size_t offset, std::string_view bytes) {
        for (Needle* n :
             {&needles[0], &needles[1], &needles[2], &needles[3], &needles[4], &address}) {
          for (auto at = bytes.find(n->bytes); at != std::string_view::npos;
               at = bytes.find(n->bytes, at + 1)) {
            n->seenAt.push_back((m.name.empty() ? m.perms : m.name) + " +" +
                                std::to_string(offset + at));
          }
        }
      });
  ASSERT_GT(read, 1 << 20) << "the process's memory could not be read";
  EXPECT_FALSE(address.seenAt.empty()) << "the reader did not find the agent's address";
  for (const auto& n : needles) {
    std::string where;
    for (const auto& s : n.seenAt) where += "\n  " + s;
    EXPECT_TRUE(n.seenAt.empty()) << n.what << " is in dumpable memory at:" << where;
  }

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(10s).code, 0);
}

}  // namespace
