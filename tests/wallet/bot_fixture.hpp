// Agent "b1" under a fresh data root, without and with its wallet key, for the wallet, pay and
// paywall tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/layout.hpp"
#include "agent/wallet_home.hpp"
#include "base/dir.hpp"
#include "support/temp_dir.hpp"
#include "wallet/wallet.hpp"

namespace zarn::wallet::testbot {

inline constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

// Agent "b1" alone, as made by init: no wallet key yet.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::CreateOptions o;
    o.root = root_;
    o.name = "b1";
    o.payout = kPayout;
    auto layout = agent::Create(o);
    ASSERT_TRUE(layout) << layout.error().text;
    layout_ = *layout;
    agent_ = layout->Meta.Address;
  }
  // The agent directory, and the wallet's home in root's custody.
  base::Dir dir() const { return *base::Dir::Open(root_ + "/b1"); }
  base::Dir home() const { return *base::Dir::Open(root_ + "/wallets/b1"); }
  std::string in(std::string_view rel) const { return root_ + "/b1/" + std::string(rel); }
  std::string inHome(std::string_view rel) const {
    return root_ + "/wallets/b1/" + std::string(rel);
  }
  // The wallet's home with an empty keys directory, for tests that put files there first.
  void makeHome() const {
    auto home = agent::OpenWalletHome(layout_, nullptr, /*create=*/true);
    ASSERT_TRUE(home) << home.error().text;
    ASSERT_TRUE(home->makeSub("keys", 0700));
  }

  zarn::testing::TempDir tmp_;
  const std::string root_ = tmp_ / "data";
  agent::Layout layout_;
  std::string agent_;  // the agent's ledger address
};

// The same agent with its wallet key.
class BotTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(agent::EnsureWallet(layout_, nullptr));
    auto pair = openPair(root_, "b1", nullptr);
    ASSERT_TRUE(pair) << pair.error().text;
    wallet_ = pair->WalletKey.Address();
  }

  std::string wallet_;  // the wallet key's address
};

}  // namespace zarn::wallet::testbot
