#include "erc8004/register.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "erc8004/fake_node.hpp"
#include "eth/abi.hpp"
#include "eth/tx.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"

namespace zarn::erc8004 {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeNode;

constexpr char kLedger[] = "https://ledger.example.org/agent-ledger/api";

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // A fresh chain and agent directory (table-driven cases start over with it).
  void Reset() {
    std::filesystem::remove_all(At(""));
    key_ = *eth::KeyFromHex(std::string(63, '0') + "7");
    address_ = key_.Address();
    node_ = std::make_shared<FakeNode>();
    node_->sender = address_;
    node_->balances[base::ToLowerASCII(address_)] = eth::U256("1000000000000000000");
    ASSERT_EQ(::mkdir(At("").c_str(), 0755), 0);
    dir_ = *base::Dir::Open(At(""));
    opts_.Key = &key_;
    opts_.Dir = &dir_;
    opts_.RPCs = {"http://127.0.0.1:1/"};
    opts_.HTTP = node_;
    opts_.Chain.Registry = node_->registry;
    opts_.Chain.LedgerBase = kLedger;
    opts_.Chain.RPCs = {};
    opts_.Chain.MaxFeeWei = eth::U256("100000000000000000");
    opts_.PollEvery = milliseconds(1);
    opts_.WaitLimit = milliseconds(50);
    opts_.LockPoll = milliseconds(5);
  }

  Status Run(Registration& reg) { return Register(ctx_, opts_, reg); }
  // A path in the agent directory.
  std::string At(std::string_view name) const { return tmp_ / "agent/" + std::string(name); }
  std::string RecordText() const { return testing::Slurp(At("erc8004.json")); }
  // The record on disk; when there is none or it does not read, an empty one and a failure.
  Record Saved() const {
    auto r = ParseRecord(RecordText());
    if (!r) ADD_FAILURE() << "erc8004.json: " << r.error().text;
    return r.value_or(Record{});
  }
  eth::DecodedTx SentTx(std::size_t i) const { return *eth::DecodeLegacy(node_->sent.at(i)); }
  std::string Uri() const { return AgentURI(kLedger, address_); }
  std::string Hash(std::size_t i) const {
    return "0x" + base::HexEncode(eth::Keccak(node_->sent.at(i)));
  }
  // A ceiling with room for the first fee (2 gwei x 240000 gas) but not for a replacement at a
  // tenth more: a run that is not mined leaves its one transaction for the next run.
  void NoRoomToReplace() { opts_.Chain.MaxFeeWei = eth::U256(kTightCeiling); }
  // The node mines what is pending at the first receipt poll after the n-th transaction came.
  void MineWhenSent(std::size_t n) {
    node_->overrides["eth_getTransactionReceipt"] = [this, n](const json&) {
      if (node_->sent.size() == n) node_->mineNow();
      return std::optional<std::pair<int, std::string>>();
    };
  }
  static constexpr char kTightCeiling[] = "520000000000000";
  static constexpr char kAtTheCeiling[] =
      "registration transaction was not mined, and a higher fee would pass the ceiling of "
      "520000000000000 wei";

  testing::TempDir tmp_;
  base::Dir dir_;
  eth::Key key_;
  std::string address_;
  std::shared_ptr<FakeNode> node_;
  Options opts_;
  Context ctx_;
};

TEST_F(RegisterTest, AFreshAgentSendsOneTransactionAndRecordsIt) {
  Registration reg;
  auto st = Run(reg);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(reg.Already);
  EXPECT_EQ(reg.AgentID, "1");
  EXPECT_EQ(reg.Address, address_);
  EXPECT_EQ(reg.Registry, node_->registry);
  EXPECT_EQ(reg.URI, std::string(kLedger) + "/agents/" + address_ + "/registration.json");
  ASSERT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(reg.Tx, "0x" + base::HexEncode(eth::Keccak(node_->sent[0])));

  const eth::DecodedTx tx = SentTx(0);
  EXPECT_EQ(tx.ChainID, kChainID);
  EXPECT_EQ(tx.Tx.To, *eth::ParseAddress(node_->registry));
  EXPECT_EQ(tx.Tx.Nonce, 0u);
  EXPECT_EQ(tx.Tx.Gas, 240000u);
  EXPECT_EQ(tx.Tx.GasPrice, 2000000000);
  EXPECT_EQ(tx.Tx.Value, 0);
  EXPECT_EQ(tx.Tx.Data, packRegister(reg.URI, address_));

  EXPECT_EQ(
      node_->methods(),
      (std::vector<std::string>{
          "eth_chainId", "eth_getLogs", "eth_getBalance", "eth_getTransactionCount", "eth_gasPrice",
          "eth_estimateGas", "eth_sendRawTransaction", "eth_getTransactionReceipt", "eth_call"}));
  EXPECT_EQ(RecordText(), "{\n  \"v\": 1,\n  \"agentId\": \"1\",\n  \"tx\": \"" + reg.Tx +
                              "\",\n  \"uri\": \"" + reg.URI + "\",\n  \"registry\": \"" +
                              node_->registry + "\"\n}\n");
  EXPECT_EQ(testing::ModeOf(At("erc8004.json")), 0600u);
}

TEST_F(RegisterTest, ALowerCaseRegistrySettingIsUsedInItsChecksummedForm) {
  opts_.Chain.Registry = base::ToLowerASCII(node_->registry);
  Registration reg;
  auto st = Run(reg);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(reg.Registry, node_->registry);
  EXPECT_EQ(Saved().Registry, node_->registry);
}

TEST_F(RegisterTest, TheRecordIsTrustedOnlyWhileTheAgentOwnsTheId) {
  Registration first;
  ASSERT_TRUE(Run(first));
  struct stat before {};
  ASSERT_EQ(::stat((At("erc8004.json")).c_str(), &before), 0);

  // A second run: the record's id is still the agent's; nothing is sent or rewritten.
  Registration again;
  ASSERT_TRUE(Run(again));
  EXPECT_TRUE(again.Already);
  EXPECT_EQ(again.AgentID, "1");
  EXPECT_EQ(again.Tx, first.Tx);
  EXPECT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(node_->count("eth_getLogs"), 1);
  struct stat after {};
  ASSERT_EQ(::stat((At("erc8004.json")).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Without the record the registry's log finds it, and the record is written again.
  const std::string record = RecordText();
  ASSERT_EQ(::unlink((At("erc8004.json")).c_str()), 0);
  Registration found;
  ASSERT_TRUE(Run(found));
  EXPECT_TRUE(found.Already);
  EXPECT_EQ(found.AgentID, "1");
  EXPECT_EQ(found.Tx, first.Tx);
  EXPECT_EQ(RecordText(), record);
  EXPECT_EQ(node_->sent.size(), 1u);

  // The token was given away: neither the record nor the log counts; a new identity is made.
  node_->setOwner(1, "0x0000000000000000000000000000000000000001");
  Registration fresh;
  ASSERT_TRUE(Run(fresh));
  EXPECT_FALSE(fresh.Already);
  EXPECT_EQ(fresh.AgentID, "2");
  EXPECT_EQ(node_->sent.size(), 2u);
}

TEST_F(RegisterTest, ChoosesAmongRegistrationsInTheLog) {
  const std::string stranger = "0x0000000000000000000000000000000000000001";
  node_->addRegistration(address_, "something else", "", eth::U256(7));
  node_->addRegistration(address_, "", "", eth::U256(3));
  node_->addRegistration(address_, address_, "", eth::U256(2));
  node_->setOwner(2, stranger);  // matching metadata, but no longer the agent's
  node_->addRegistration(address_, address_, "0x" + std::string(40, 'b'),
                         eth::U256(1));  // elsewhere

  Registration reg;
  ASSERT_TRUE(Run(reg));
  EXPECT_TRUE(reg.Already);
  EXPECT_EQ(reg.AgentID, "3");  // none matches: the smallest id the agent owns
  EXPECT_EQ(Saved().AgentID, "3");

  // An id whose ownerOf reverts (gone, or never this registry's) is passed over; any other
  // failure of ownerOf ends the run, lest an identity the agent holds be missed.
  ASSERT_EQ(::unlink((At("erc8004.json")).c_str()), 0);
  node_->addRegistration(address_, address_, "", eth::U256(1));
  node_->dropOwner(1);
  ASSERT_TRUE(Run(reg));
  EXPECT_EQ(reg.AgentID, "3");
  node_->overrides["eth_call"] = [](const json&) {
    return std::optional(std::pair(429, R"({"error":{"message":"too many requests"}})"));
  };
  ASSERT_EQ(::unlink((At("erc8004.json")).c_str()), 0);
  EXPECT_EQ(Run(reg).error().text, "too many requests");
  node_->overrides.clear();

  // Metadata naming the address, as 32 bytes ending in it, picks id 7 at once.
  Bytes word(12, 0);
  const auto raw = *eth::ParseAddress(address_);
  word.insert(word.end(), raw.begin(), raw.end());
  node_->setMeta(7, word);
  ASSERT_TRUE(Run(reg));
  EXPECT_EQ(reg.AgentID, "7");
  EXPECT_TRUE(node_->sent.empty());
}

TEST_F(RegisterTest, ALoggedIdWithoutOwnerDoesNotBlockRegistration) {
  node_->addRegistration(address_, address_, "", eth::U256(9));
  node_->dropOwner(9);
  Registration reg;
  auto st = Run(reg);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(reg.Already);
  EXPECT_EQ(reg.AgentID, "1");
  EXPECT_EQ(node_->sent.size(), 1u);
}

TEST_F(RegisterTest, NoGasNoTransaction) {
  node_->balances.clear();
  Registration reg;
  auto st = Run(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Dezav0 account " + address_ + " has no ZARN for gas");
  EXPECT_EQ(reg.URI, Uri());
  EXPECT_TRUE(reg.Tx.empty());
  EXPECT_EQ(node_->count("eth_sendRawTransaction"), 0);
  EXPECT_FALSE(base::Exists(At("erc8004.json")));
}

TEST_F(RegisterTest, AFeeAboveTheCeilingIsRefusedBeforeSigning) {
  node_->gasPrice = eth::U256("1000000000000");  // 1000 gwei x 240000 gas
  Registration reg;
  auto st = Run(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "registration fee of 240000000000000000 wei is above the ceiling of "
            "100000000000000000 wei");
  EXPECT_EQ(node_->count("eth_sendRawTransaction"), 0);
  EXPECT_FALSE(base::Exists(At("erc8004.json")));
}

TEST_F(RegisterTest, NodeAnswersAreChecked) {
  const struct {
    const char* name;
    std::string method;
    std::string answer;
    std::string error;
  } cases[] = {
      {"logs that are not a list", "eth_getLogs", R"({"result":null})", "bad eth_getLogs result"},
      {"zero estimate", "eth_estimateGas", R"({"result":"0x0"})", "bad gas estimate"},
      {"unreadable balance", "eth_getBalance", R"({"result":"0xzz"})", "bad hex"},
      {"short hash", "eth_sendRawTransaction", R"({"result":"0x1234"})", "bad transaction hash"},
      {"another hash", "eth_sendRawTransaction", R"({"result":"0x)" + std::string(64, 'a') + "\"}",
       "dezav0 rpc answered another transaction hash"},
      {"receipt without the log", "eth_getTransactionReceipt",
       R"({"result":{"status":"0x1","logs":[]}})", "registration receipt has no agent id"},
      {"error page", "eth_gasPrice", "<html>502</html>", "eth_gasPrice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    node_->overrides[c.method] = [&](const json&) {
      return std::optional(std::pair(200, c.answer));
    };
    Registration reg;
    auto st = Run(reg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    // Only the receipt case got as far as the node accepting a transaction; no record names
    // an agent id.
    EXPECT_EQ(node_->sent.size(), c.method == "eth_getTransactionReceipt" ? 1u : 0u);
    if (base::Exists(At("erc8004.json"))) {
      EXPECT_EQ(Saved().AgentID, "");
    }
  }
}

TEST_F(RegisterTest, ARegistrationLogMustComeFromTheRegistryForTheAgent) {
  // The receipt's only Registered log names another owner, then comes from another contract.
  for (int variant = 0; variant < 2; ++variant) {
    Reset();
    node_->overrides["eth_getTransactionReceipt"] = [&](const json& params) {
      json log = {{"address", variant == 0 ? node_->registry : "0x" + std::string(40, 'c')},
                  {"topics",
                   {RegisteredTopic(), "0x" + base::HexEncode(eth::ToWord(5)),
                    topicAddress(variant == 0 ? "0x" + std::string(40, 'd') : address_)}},
                  {"transactionHash", params[0]}};
      return std::optional(
          std::pair(200, json{{"result", {{"status", "0x1"}, {"logs", {log}}}}}.dump()));
    };
    Registration reg;
    auto st = Run(reg);
    ASSERT_FALSE(st) << variant;
    EXPECT_EQ(st.error().text, "registration receipt has no agent id");
  }

  // The log is right but ownerOf names someone else.
  Reset();
  node_->overrides["eth_call"] = [&](const json&) {
    return std::optional(std::pair(200, R"({"result":"0x)" + std::string(63, '0') + "1\"}"));
  };
  Registration reg;
  auto st = Run(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "agent id 1 is not owned by " + address_);
}

TEST_F(RegisterTest, ARevertedTransactionIsReportedAndItsNonceNotReused) {
  node_->revert = true;
  Registration reg;
  auto st = Run(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "registration transaction reverted");
  EXPECT_EQ(reg.URI, Uri());
  EXPECT_EQ(reg.Tx, "0x" + base::HexEncode(eth::Keccak(node_->sent.at(0))));
  auto pending = ParseRecord(RecordText());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->AgentID, "");
  EXPECT_EQ(pending->Tx, reg.Tx);
  EXPECT_EQ(pending->Nonce, 0u);

  node_->revert = false;
  Registration retry;
  ASSERT_TRUE(Run(retry));
  EXPECT_FALSE(retry.Already);
  EXPECT_EQ(retry.AgentID, "1");
  ASSERT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(SentTx(1).Tx.Nonce, 1u);
}

// A transaction sent but not seen mined is waited for by the next run, never doubled; when it
// cannot be replaced within the fee ceiling, every run says so and keeps waiting for it.
TEST_F(RegisterTest, TheNextRunWaitsForARecordedTransaction) {
  node_->mine = false;
  NoRoomToReplace();
  Registration first;
  auto st = Run(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, kAtTheCeiling);
  ASSERT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(first.Tx, Hash(0));
  const std::string pendingRecord = RecordText();
  EXPECT_EQ(Saved().Tx, first.Tx);
  EXPECT_TRUE(Saved().Replaced.empty());

  Registration again;
  st = Run(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, kAtTheCeiling);
  EXPECT_EQ(again.Tx, first.Tx);
  EXPECT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(RecordText(), pendingRecord);

  // Still pending: the next run waits on it and it is mined meanwhile.
  int polls = 0;
  node_->overrides["eth_getTransactionReceipt"] = [&](const json&) {
    if (++polls == 3) node_->mineNow();
    return std::optional<std::pair<int, std::string>>();
  };
  opts_.WaitLimit = std::chrono::seconds(10);
  Registration second;
  st = Run(second);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(second.Already);
  EXPECT_EQ(second.AgentID, "1");
  EXPECT_EQ(second.Tx, first.Tx);
  EXPECT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(node_->count("eth_getLogs"), 1);
  EXPECT_EQ(Saved().AgentID, "1");
}

// A transaction the node holds but does not mine is replaced after the wait, with its nonce at a
// higher fee, recorded before it is sent beside the one it replaces.
TEST_F(RegisterTest, AStuckTransactionIsReplacedAtAHigherFee) {
  node_->mine = false;
  std::vector<Record> atSend;  // the record as each transaction went out
  node_->overrides["eth_sendRawTransaction"] = [&](const json&) {
    atSend.push_back(Saved());
    return std::optional<std::pair<int, std::string>>();
  };
  Registration first;
  auto st = Run(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "registration transaction was not mined");
  ASSERT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(SentTx(1).Tx.Nonce, 0u);
  EXPECT_EQ(SentTx(1).Tx.GasPrice, 2250000001);  // an eighth more
  EXPECT_EQ(SentTx(1).Tx.Gas, SentTx(0).Tx.Gas);
  EXPECT_EQ(SentTx(1).Tx.Data, SentTx(0).Tx.Data);
  EXPECT_EQ(first.Tx, Hash(1));
  EXPECT_EQ(node_->pendingHashes(), std::vector<std::string>{Hash(1)});
  ASSERT_EQ(atSend.size(), 2u);
  EXPECT_EQ(atSend[0].Tx, Hash(0));
  EXPECT_TRUE(atSend[0].Replaced.empty());
  EXPECT_EQ(atSend[1].Tx, Hash(1));
  EXPECT_EQ(atSend[1].Replaced, std::vector<std::string>{Hash(0)});
  EXPECT_EQ(atSend[1].Nonce, 0u);
  EXPECT_EQ(RecordText(), RecordJSON(atSend[1]));

  // The next run waits for both, replaces the one the node holds again, and that is mined.
  MineWhenSent(3);
  Registration second;
  st = Run(second);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(node_->sent.size(), 3u);
  EXPECT_EQ(SentTx(2).Tx.Nonce, 0u);
  EXPECT_EQ(SentTx(2).Tx.GasPrice, 2531250002);
  ASSERT_EQ(atSend.size(), 3u);
  EXPECT_EQ(atSend[2].Replaced, (std::vector<std::string>{Hash(0), Hash(1)}));
  EXPECT_FALSE(second.Already);  // this run sent the transaction that was mined
  EXPECT_EQ(second.AgentID, "1");
  EXPECT_EQ(second.Tx, Hash(2));
  EXPECT_EQ(node_->registrationCount(), 1u);
  EXPECT_EQ(RecordText(), RecordJSON({"1", Hash(2), Uri(), node_->registry, std::nullopt, {}}));

  Registration third;
  ASSERT_TRUE(Run(third));
  EXPECT_TRUE(third.Already);
  EXPECT_EQ(third.Tx, Hash(2));
  EXPECT_EQ(node_->sent.size(), 3u);
}

// Of the recorded transactions the one that is mined counts, whichever it is: here the first,
// which a miner took before the replacement reached it.
TEST_F(RegisterTest, WhicheverRecordedTransactionIsMinedCounts) {
  node_->mine = false;
  Registration first;
  ASSERT_FALSE(Run(first));
  ASSERT_EQ(node_->sent.size(), 2u);
  ASSERT_EQ(first.Tx, Hash(1));

  int polls = 0;
  node_->overrides["eth_getTransactionReceipt"] = [&](const json&) {
    if (++polls == 5) node_->mineInstead(node_->sent[0]);
    return std::optional<std::pair<int, std::string>>();
  };
  opts_.WaitLimit = std::chrono::seconds(10);
  Registration second;
  auto st = Run(second);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(second.Already);
  EXPECT_EQ(second.AgentID, "1");
  EXPECT_EQ(second.Tx, Hash(0));
  EXPECT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(node_->registrationCount(), 1u);
  EXPECT_EQ(RecordText(), RecordJSON({"1", Hash(0), Uri(), node_->registry, std::nullopt, {}}));
}

// A node that wants more than our bump refuses the replacement: the run says so, the record
// keeps both, and a later run that gets it accepted lists it once.
TEST_F(RegisterTest, ARefusedReplacementIsTriedAgain) {
  node_->mine = false;
  node_->priceBump = 25;
  Registration first;
  auto st = Run(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "replacement transaction underpriced");
  ASSERT_EQ(node_->sent.size(), 1u);
  const Record rec = Saved();
  EXPECT_EQ(rec.Replaced, std::vector<std::string>{Hash(0)});
  const std::string refused = rec.Tx;
  EXPECT_EQ(first.Tx, refused);

  node_->priceBump = 10;
  MineWhenSent(2);
  Registration second;
  st = Run(second);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(Hash(1), refused);  // the same fields, the same transaction
  EXPECT_EQ(second.Tx, refused);
  EXPECT_EQ(second.AgentID, "1");
}

// A recorded transaction that was mined but left the agent no identity it holds does not stop
// later runs: the registry's log decides, and a new identity is made when it has none.
TEST_F(RegisterTest, AMinedRecordedTransactionWithoutAnOwnedIdIsPassedOver) {
  const std::string stranger = "0x0000000000000000000000000000000000000001";
  for (const bool givenAway : {false, true}) {
    SCOPED_TRACE(givenAway ? "id given away" : "receipt without the log");
    Reset();
    node_->mine = false;
    NoRoomToReplace();
    Registration first;
    ASSERT_FALSE(Run(first));
    node_->mineNow();
    node_->mine = true;
    if (givenAway) {
      node_->setOwner(1, stranger);  // passed on before the record was completed
    } else {
      node_->overrides["eth_getTransactionReceipt"] = [&](const json& params) {
        return params[0] == first.Tx
                   ? std::optional(std::pair(200, R"({"result":{"status":"0x1","logs":[]}})"))
                   : std::nullopt;
      };
    }
    Registration second;
    auto st = Run(second);
    ASSERT_TRUE(st) << st.error().text;
    if (givenAway) {
      EXPECT_FALSE(second.Already);
      EXPECT_EQ(second.AgentID, "2");
      ASSERT_EQ(node_->sent.size(), 2u);
      EXPECT_EQ(SentTx(1).Tx.Nonce, 1u);
      EXPECT_EQ(second.Tx, "0x" + base::HexEncode(eth::Keccak(node_->sent[1])));
    } else {
      // The identity it made is still found in the log.
      EXPECT_TRUE(second.Already);
      EXPECT_EQ(second.AgentID, "1");
      EXPECT_EQ(node_->sent.size(), 1u);
    }
    EXPECT_EQ(Saved().AgentID, second.AgentID);
  }
}

TEST_F(RegisterTest, ATransactionTheNodeForgotIsReplacedWithTheSameNonce) {
  node_->mine = false;
  NoRoomToReplace();
  Registration first;
  ASSERT_FALSE(Run(first));
  node_->dropPending();
  node_->gasPrice = 3000000000;  // a different replacement
  opts_.Chain.MaxFeeWei = eth::U256("100000000000000000");
  node_->mine = true;
  // This node counts other pending transactions of the account; the recorded nonce still wins.
  node_->overrides["eth_getTransactionCount"] = [](const json& params) {
    return std::optional(
        std::pair(200, params[1] == "pending" ? R"({"result":"0x5"})" : R"({"result":"0x0"})"));
  };
  std::vector<Record> atSend;
  node_->overrides["eth_sendRawTransaction"] = [&](const json&) {
    atSend.push_back(Saved());
    return std::optional<std::pair<int, std::string>>();
  };

  Registration second;
  auto st = Run(second);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(second.Already);
  ASSERT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(SentTx(0).Tx.Nonce, 0u);
  EXPECT_EQ(SentTx(1).Tx.Nonce, 0u);
  EXPECT_EQ(SentTx(1).Tx.GasPrice, 3000000000);  // nothing held: the going price
  EXPECT_NE(second.Tx, first.Tx);
  EXPECT_EQ(node_->registrationCount(), 1u);
  // The forgotten one stays recorded until one of them is mined: another node may hold it.
  ASSERT_EQ(atSend.size(), 1u);
  EXPECT_EQ(atSend[0].Replaced, std::vector<std::string>{first.Tx});
}

TEST_F(RegisterTest, ARecordedNonceTakenByAnotherTransactionIsNotReused) {
  node_->mine = false;
  NoRoomToReplace();
  Registration first;
  ASSERT_FALSE(Run(first));
  node_->dropPending();
  // Something else of this account was mined with nonce 0 meanwhile.
  node_->overrides["eth_getTransactionCount"] = [](const json&) {
    return std::optional(std::pair(200, R"({"result":"0x1"})"));
  };
  node_->mine = true;
  Registration second;
  auto st = Run(second);
  ASSERT_FALSE(st);  // the fake chain mines only from its own count, 0
  EXPECT_EQ(st.error().text, kAtTheCeiling);
  ASSERT_EQ(node_->sent.size(), 2u);
  EXPECT_EQ(SentTx(1).Tx.Nonce, 1u);
  // A new nonce: the old transaction is not among those waited for.
  EXPECT_TRUE(Saved().Replaced.empty());
}

TEST_F(RegisterTest, ConcurrentRunsMakeOneIdentity) {
  Registration a, b;
  Status sa, sb;
  std::thread t1([&] { sa = Register(ctx_, opts_, a); });
  std::thread t2([&] { sb = Register(ctx_, opts_, b); });
  t1.join();
  t2.join();
  ASSERT_TRUE(sa) << sa.error().text;
  ASSERT_TRUE(sb) << sb.error().text;
  EXPECT_EQ(node_->sent.size(), 1u);
  EXPECT_EQ(node_->registrationCount(), 1u);
  EXPECT_NE(a.Already, b.Already);
  EXPECT_EQ(a.AgentID, b.AgentID);
}

TEST_F(RegisterTest, AHeldLockIsWaitedForAWhileOnly) {
  auto held = dir_.lock("erc8004.lock", 0600, false);
  ASSERT_TRUE(held);
  opts_.LockWait = milliseconds(100);
  Registration reg;
  auto st = Run(reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "another registration of this agent is under way");
  EXPECT_EQ(node_->count("eth_getLogs"), 0);

  // Released meanwhile: the run goes on.
  opts_.LockWait = std::chrono::seconds(30);
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    held->reset();
  });
  st = Run(reg);
  release.join();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(reg.AgentID, "1");
}

TEST_F(RegisterTest, CancellingTheWaitKeepsTheRecordedTransaction) {
  node_->mine = false;
  opts_.WaitLimit = std::chrono::seconds(45);
  Context cancel;
  std::thread stopper([&] {
    while (node_->count("eth_getTransactionReceipt") == 0)
      std::this_thread::sleep_for(milliseconds(1));
    cancel.cancel();
  });
  Registration reg;
  auto st = Register(cancel, opts_, reg);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(Saved().Tx, reg.Tx);
}

TEST_F(RegisterTest, RefusedBeforeAnyRequest) {
  Registration reg;
  opts_.Key = nullptr;
  EXPECT_EQ(Run(reg).error().text, "agent key is missing");
  opts_.Key = &key_;
  opts_.Chain.Registry.clear();
  EXPECT_EQ(Run(reg).error().text, "the erc8004 registry is not configured in this build");
  EXPECT_EQ(reg.Address, address_);
  // A mixed-case setting must carry its checksum.
  opts_.Chain.Registry = node_->registry;
  opts_.Chain.Registry[3] = 'f';
  EXPECT_EQ(Run(reg).error().text, "the erc8004 registry setting is not a checksummed address");
  opts_.Chain.Registry = node_->registry;
  opts_.Chain.LedgerBase.clear();
  EXPECT_EQ(Run(reg).error().text, "the ledger host of agent URIs is not configured in this build");
  EXPECT_TRUE(node_->requests.empty());
  opts_.Chain.LedgerBase = kLedger;
  opts_.RPCs.clear();
  EXPECT_EQ(Run(reg).error().text, "no dezav0 rpc");
}

TEST_F(RegisterTest, WithoutADirectoryNothingIsRead) {
  opts_.Dir = nullptr;
  Registration reg;
  ASSERT_TRUE(Run(reg));
  EXPECT_FALSE(base::Exists(At("erc8004.json")));
  ASSERT_TRUE(Run(reg));  // found in the log
  EXPECT_TRUE(reg.Already);
  EXPECT_EQ(node_->sent.size(), 1u);
}

// The command runs as root in the service account's directory: what it writes there stays the
// account's, and nothing it opens there follows a link or blocks on a FIFO.
TEST_F(RegisterTest, RecordAndLockBelongToTheDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  ASSERT_EQ(::chown(At("").c_str(), 4242, 4243), 0);
  Registration reg;
  ASSERT_TRUE(Run(reg));
  for (const char* name : {"erc8004.json", "erc8004.lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(At(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 4242u) << name;
    EXPECT_EQ(st.st_gid, 4243u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST_F(RegisterTest, PlantedFilesNeverRedirectTheRegistration) {
  testing::Victim victim(tmp_);
  for (const auto& plant : testing::AllPlants()) {
    SCOPED_TRACE(plant.name);
    // At the record: it is not read through; the registration found in the log replaces the
    // plant with a file of its own (a directory stays, and the record is not written).
    Reset();
    node_->addRegistration(address_, address_);
    ASSERT_TRUE(testing::PlantAt(plant.kind, At("erc8004.json"), victim));
    Registration reg;
    const Status st = Run(reg);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(reg.Already);
    struct stat after {};
    ASSERT_EQ(::lstat(At("erc8004.json").c_str(), &after), 0);
    if (plant.kind == testing::Plant::kDirectory) {
      EXPECT_TRUE(S_ISDIR(after.st_mode));
    } else {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(Saved().AgentID, "1");
    }
    victim.ExpectIntact(plant.name);

    // At the record with nothing in the log: the registration is recorded before it is sent,
    // so a plant the record cannot replace (a directory) stops the run before the send.
    Reset();
    ASSERT_TRUE(testing::PlantAt(plant.kind, At("erc8004.json"), victim));
    const Status fresh = Run(reg);
    if (plant.kind == testing::Plant::kDirectory) {
      ASSERT_FALSE(fresh);
      EXPECT_NE(fresh.error().text.find("erc8004.json"), std::string::npos) << fresh.error().text;
      EXPECT_EQ(node_->count("eth_sendRawTransaction"), 0);
      EXPECT_TRUE(node_->sent.empty());
    } else {
      ASSERT_TRUE(fresh) << fresh.error().text;
      EXPECT_FALSE(reg.Already);
      EXPECT_EQ(Saved().AgentID, "1");
    }
    victim.ExpectIntact(plant.name);

    // At the lock: the run stops before sending anything.
    Reset();
    ASSERT_TRUE(testing::PlantAt(plant.kind, At("erc8004.lock"), victim));
    const Status locked = Run(reg);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(node_->sent.empty());
    victim.ExpectIntact(plant.name);
  }
}

// ---- pieces ----

TEST(Deployment, FromTheSettingTexts) {
  const std::string registry = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
  const struct {
    const char* name;
    const char* primary;
    const char* rpcs;
    const char* fee;
    std::string ledgerBase;
    std::vector<std::string> wantRPCs;
    eth::U256 wantFee;
  } cases[] = {
      {"hosts",
       "ledger.example.org",
       "",
       "100000000000000000",
       "https://ledger.example.org/agent-ledger/api",
       {"https://ledger.example.org/rpc/0", "https://backup.example.net/rpc/0"},
       eth::U256("100000000000000000")},
      {"host and port",
       "127.0.0.1:47443",
       "",
       "7",
       "https://127.0.0.1:47443/agent-ledger/api",
       {"https://127.0.0.1:47443/rpc/0", "https://backup.example.net/rpc/0"},
       7},
      {"placeholder primary",
       "ledger-primary.zarn.invalid",
       "",
       "7",
       "",
       {"https://backup.example.net/rpc/0"},
       7},
      {"endpoint list",
       "ledger.example.org",
       " http://127.0.0.1:8545 ,, https://rpc.example.org/x",
       "7",
       "https://ledger.example.org/agent-ledger/api",
       {"http://127.0.0.1:8545", "https://rpc.example.org/x"},
       7},
      {"unreadable fee",
       "ledger.example.org",
       "",
       "1e17",
       "https://ledger.example.org/agent-ledger/api",
       {"https://ledger.example.org/rpc/0", "https://backup.example.net/rpc/0"},
       0},
      {"fee of 2^256",
       "ledger.example.org",
       "",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "https://ledger.example.org/agent-ledger/api",
       {"https://ledger.example.org/rpc/0", "https://backup.example.net/rpc/0"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Deployment d = Deployment::From(registry, c.primary, "backup.example.net", c.rpcs, c.fee);
    EXPECT_EQ(d.Registry, registry);
    EXPECT_EQ(d.LedgerBase, c.ledgerBase);
    EXPECT_EQ(d.RPCs, c.wantRPCs);
    EXPECT_EQ(d.MaxFeeWei, c.wantFee);
  }
  // Nothing configured: nothing to talk to.
  const Deployment none = Deployment::From("", "ledger-primary.zarn.invalid",
                                           "ledger-fallback.zarn.invalid", " , ", "0");
  EXPECT_EQ(none.Registry, "");
  EXPECT_EQ(none.LedgerBase, "");
  EXPECT_TRUE(none.RPCs.empty());
}

TEST(EnabledIn, TheFirstKeyLineDecides) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"erc8004 = true\n", true},
      {"erc8004=1", true},
      {"  erc8004 =  \"Yes\"  \r\n", true},
      {"erc8004 = 'on'", true},
      {"payout = \"0xabc\"\n[identity]\nerc8004 = true\n", true},
      {"erc8004 = true # register on start", false},
      {"ERC8004 = true", false},
      {"\"erc8004\" = true", false},
      {"# erc8004 = true", false},
      {"erc8004 = false\nerc8004 = true", false},
      {"erc8004 = true\nerc8004 = false", true},
      {"erc8004\nerc8004 = yes", true},
      {"erc8004 = no", false},
      {"erc8004 =", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnabledIn(c.text), c.want) << c.text;
}

TEST(Enabled, ReadsConfigTomlOfTheDirectory) {
  testing::TempDir tmp;
  EXPECT_FALSE(Enabled(tmp.path()));
  testing::Put(tmp / "config.toml", "payout = \"x\"\nerc8004 = true\n");
  EXPECT_TRUE(Enabled(tmp.path()));
  EXPECT_FALSE(Enabled(tmp / "missing"));
  // A link the operator made is followed; a FIFO or directory is not read (and never blocks).
  ASSERT_EQ(::mkdir((tmp / "etc").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((tmp / "config.toml").c_str(), (tmp / "etc/config.toml").c_str()), 0);
  EXPECT_TRUE(Enabled(tmp / "etc"));
  ASSERT_EQ(::unlink((tmp / "etc/config.toml").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "etc/config.toml").c_str(), 0644), 0);
  EXPECT_FALSE(Enabled(tmp / "etc"));
  ASSERT_EQ(::unlink((tmp / "etc/config.toml").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "etc/config.toml").c_str(), 0755), 0);
  EXPECT_FALSE(Enabled(tmp / "etc"));
}

TEST(Record, ParsesOnlyTheWrittenShape) {
  const std::string tx = "0x" + std::string(64, 'a');
  auto r = ParseRecord(RecordJSON({"12", tx, "https://l/agents/x", "0xR", std::nullopt, {}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AgentID, "12");
  EXPECT_EQ(r->Tx, tx);
  EXPECT_EQ(r->URI, "https://l/agents/x");
  EXPECT_FALSE(r->Nonce);
  EXPECT_EQ(ParseRecord(RecordJSON({"", tx, "u", "r", 4, {}}))->Nonce, 4u);
  const std::string older = "0x" + std::string(64, 'b');
  const Record replacing{"", tx, "u", "r", 4, {older}};
  EXPECT_EQ(RecordJSON(replacing), "{\n  \"v\": 1,\n  \"agentId\": \"\",\n  \"tx\": \"" + tx +
                                       "\",\n  \"uri\": \"u\",\n  \"registry\": \"r\",\n  " +
                                       "\"nonce\": 4,\n  \"replaced\": [\n    \"" + older +
                                       "\"\n  ]\n}\n");
  EXPECT_EQ(ParseRecord(RecordJSON(replacing))->Replaced, std::vector<std::string>{older});
  EXPECT_EQ(RecordJSON({"", "", "u", "r", std::nullopt, {}}),
            "{\n  \"v\": 1,\n  \"agentId\": \"\",\n  \"uri\": \"u\",\n  \"registry\": \"r\"\n}\n");
  for (const std::string& bad : std::vector<std::string>{
           "", "[]", R"({"agentId":12})", R"({"agentId":"-1"})", R"({"agentId":"1e3"})",
           R"({"tx":"0x12"})", R"({"tx":"0x)" + std::string(64, 'g') + "\"}", R"({"nonce":-1})",
           R"({"nonce":"1"})", R"({"uri":{"a":[[[[1]]]]}})",
           R"({"tx":")" + tx + R"(","nonce":1,"replaced":")" + tx + "\"}",
           R"({"tx":")" + tx + R"(","nonce":1,"replaced":["0x12"]})",
           R"({"tx":")" + tx + R"(","replaced":[")" + tx + "\"]}",
           R"({"nonce":1,"replaced":[")" + tx + "\"]}"}) {
    EXPECT_FALSE(ParseRecord(bad)) << bad;
  }
}

TEST(ReplacementPrice, AnEighthMoreWithinTheCeiling) {
  const struct {
    const char* held;
    const char* going;
    std::uint64_t gas;
    const char* ceiling;
    const char* want;  // "" for none
  } cases[] = {
      {"2000000000", "2000000000", 240000, "100000000000000000", "2250000001"},
      {"2000000000", "5000000000", 240000, "100000000000000000", "5000000000"},  // the going
      {"0", "0", 240000, "100000000000000000", "1"},
      {"8", "0", 1, "100", "10"},                                    // 8 + 1 + 1
      {"2000000000", "0", 240000, "528000240000000", "2200001000"},  // capped, still > +10%
      {"2000000000", "0", 240000, "528000000000000", ""},            // exactly +10%: refused
      {"2000000000", "0", 240000, "528000240000", ""},
      {"2000000000", "0", 0, "100000000000000000", ""},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", "0", 1,
       "115792089237316195423570985008687907853269984665640564039457584007913129639935", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + std::string(" ") + c.ceiling);
    const auto got =
        ReplacementPrice(eth::U256(c.held), eth::U256(c.going), c.gas, eth::U256(c.ceiling));
    if (*c.want == 0) {
      EXPECT_FALSE(got) << eth::ToDecimal(*got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(eth::ToDecimal(*got), c.want);
    }
  }
}

TEST(MetaMatches, TextOrTrailingAddressBytes) {
  const std::string addr = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const auto raw = *eth::ParseAddress(addr);
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  Bytes word(12, 0);
  word.insert(word.end(), raw.begin(), raw.end());
  Bytes dirty = word;
  dirty[0] = 1;  // only the last 20 bytes are read
  const struct {
    Bytes value;
    bool want;
  } cases[] = {
      {bytes(addr), true},
      {bytes("  " + base::ToLowerASCII(addr) + "\n"), true},
      {Bytes(raw.begin(), raw.end()), true},
      {word, true},
      {dirty, true},
      {Bytes(word.begin() + 1, word.end()), false},  // 31 bytes
      {bytes("0x0000000000000000000000000000000000000001"), false},
      {Bytes(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metaMatches(c.value, addr), c.want) << base::HexEncode(c.value);
}

TEST(PackRegister, TheRegisterCallWithTheAgentMetadata) {
  const std::string addr = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string uri = AgentURI(kLedger, addr);
  const Bytes data = packRegister(uri, addr);
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(base::HexEncode(std::span(data).first(4)), "8ea42286");
  using eth::abi::Type;
  auto args =
      eth::abi::Decode({Type::Text(), Type::Array(Type::Tuple({Type::Text(), Type::Blob()}))},
                       std::span(data).subspan(4));
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[0].text(), uri);
  ASSERT_EQ((*args)[1].items.size(), 1u);
  EXPECT_EQ((*args)[1].items[0].items[0].text(), "zarnLedgerAgent");
  EXPECT_EQ(Text((*args)[1].items[0].items[1].data), addr);
}

}  // namespace
}  // namespace zarn::erc8004
