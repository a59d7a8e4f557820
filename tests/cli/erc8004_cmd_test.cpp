// erc8004 register up to the point where the chain is needed; the registration itself is
// tested against a real node in tests/interop.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/layout.hpp"
#include "cli/main.hpp"
#include "i18n/catalog.hpp"
#include "support/temp_dir.hpp"

namespace zarn::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

class ERC8004Command : public ::testing::Test {
 protected:
  // With LANG=C and LC_ALL unset, Main speaks English. The agent a1 made under the temporary root
  // is the only initialised agent, so "ghost" is not.
  void SetUp() override {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("ZARN_AGENT_PASSPHRASE_FILE");
    agent::CreateOptions o;
    o.root = tmp_.path();
    o.name = "a1";
    o.payout = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    ASSERT_TRUE(agent::Create(o));
  }
  void TearDown() override { ::unsetenv("LANG"); }

  Outcome Run(std::vector<std::string> args) {
    // The global --data-dir and the command word go first, so each case lists only the subcommand
    // and its own arguments.
    args.insert(args.begin(), {"--data-dir", tmp_.path(), "erc8004"});
    std::ostringstream out, err;
    const int code = Main(args, out, err);
    return {code, out.str(), err.str()};
  }
  // The expected standard-error line: the English catalog text for the key plus a newline.
  static std::string Line(const char* key) {
    return std::string(i18n::catalogText(i18n::English(), key)) + "\n";
  }

  zarn::testing::TempDir tmp_;
};

TEST_F(ERC8004Command, UsageAndNames) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, Line("usage")},
      {{"list"}, 2, Line("usage")},
      {{"Register", "--name", "a1"}, 2, Line("usage")},
      {{"register"}, 2, Line("needName")},
      {{"register", "--name", "  "}, 2, Line("needName")},
      {{"register", "-h"}, 2, Line("needName")},
      {{"register", "--name", "a1", "--bogus"}, 2, Line("needName")},
      {{"register", "--name", "ghost"}, 1, "Agent ghost is not initialised. Run init first.\n"},
      {{"register", "--name", "a1", "--rpc", "ftp://rpc.example.org"}, 1, "bad dezav0 rpc\n"},
      {{"register", "--name", "a1", "--rpc", "https://u:p@rpc.example.org"}, 1, "bad dezav0 rpc\n"},
      {{"register", "--name", "a1", "--rpc", "http://rpc.example.org"}, 1, "bad dezav0 rpc\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
    // Standard output stays empty in every case.
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ERC8004Command, AnUnreadableKeyStopsBeforeTheNetwork) {
  // A truncated JSON key file: the run stops with exit 1 at the key.
  zarn::testing::Put(tmp_ / "a1/keys/ledger.key", "{\"v\":1,");
  Outcome o = Run({"register", "--name", "a1", "--rpc", "http://127.0.0.1:1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "key file could not be read\n");
}

// This build carries placeholder deployment settings: registration is refused before any
// endpoint is asked, with a message that says why.
TEST_F(ERC8004Command, ABuildWithoutSettingsRefuses) {
  // With the key intact, the run stops at the missing ledger-host setting.
  Outcome o = Run({"register", "--name", "a1", "--rpc", "http://127.0.0.1:1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "the ledger host of agent URIs is not configured in this build\n");
}

}  // namespace
}  // namespace zarn::cli
