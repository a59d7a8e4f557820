// Our addresses, checksums, personal-message signatures and Keccak digests against ethers.
// All cases go to one node process per run of this binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "eth/eip712.hpp"
#include "eth/key.hpp"
#include "ledger/envelope.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace zarn {
namespace {

using nlohmann::json;

using zarn::testing::FindInPath;

// Prefixes "0x" to the hex of the raw bytes, so messages with a NUL or non-UTF-8 bytes still reach
// the script intact inside JSON.
std::string HexOf(std::string_view bytes) { return "0x" + base::HexEncode(base::AsBytes(bytes)); }

// Pairs a parsed key with the exact private-key text sent to the script, so traces and typed cases
// can reuse it.
struct KeyCase {
  eth::Key key;
  std::string priv;  // "0x" + 64 hex digits
};

// Holds the expected signer, the exact bytes signed and the signature, at the same index as its
// entry in cases_["messages"].
struct MessageCase {
  std::string address;
  std::string message;
  std::string sig;
  bool utf8 = true;  // also checked as a JS string
};

class EthersInterop : public ::testing::Test {
 protected:
  // Runs once for the whole suite. When the peer is missing it only records the reason, and every
  // test skips in SetUp. Otherwise it writes all cases to one JSON file, runs the script once and
  // keeps its parsed stdout. Failures are stored in error_ rather than asserted, so each test
  // reports them.
  static void SetUpTestSuite() {
    const std::string dir = ZARN_INTEROP_DIR;
    skip_ = testing::MissingPeer(dir, {"ethers"});
    if (!skip_.empty()) return;
    node_ = FindInPath("node");
    BuildCases();
    testing::TempDir tmp;
    const std::string input = tmp / "cases.json";
    // The temporary stream is flushed and closed at the end of this statement, before node reads
    // the file.
    std::ofstream(input) << cases_.dump();
    const auto r = testing::RunProcess(*node_, {dir + "/ethers-check.mjs", input});
    if (r.code != 0) {
      error_ = "ethers-check.mjs exited with " + std::to_string(r.code) + ": " + r.err;
      return;
    }
    // With exceptions off, bad output yields a discarded value instead of a throw, which is
    // checked next.
    answers_ = json::parse(r.out, nullptr, false);
    if (answers_.is_discarded()) error_ = "ethers-check.mjs printed no JSON: " + r.out;
  }

  // Skipping is checked before the suite error, so a missing peer never shows up as a failure.
  void SetUp() override {
    ZARN_REQUIRE_PEERS(skip_);
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // Entries are appended to each cases_ array in the same order as the matching vectors, and the
  // tests compare answers by that index.
  static void BuildCases() {
    std::string k46;
    for (int i = 0; i < 32; ++i) k46 += "46";
    // Three fixed keys plus 20 random ones give 23 keys. The typed loop below reaches keys_[10]
    // and keys_[20], which this count covers.
    std::vector<std::string> privs = {
        std::string(63, '0') + "1", k46,
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"};
    // Hex without a prefix, matching the fixed entries; "0x" is added below.
    for (int i = 0; i < 20; ++i) privs.push_back(base::HexEncode(eth::Generate()->Scalar().span()));
    for (const auto& p : privs) {
      keys_.push_back({*eth::KeyFromHex(p), "0x" + p});
      cases_["keys"].push_back({{"priv", "0x" + p}});
    }

    for (const auto& k : keys_) {
      std::string lower = k.key.Address();
      // Casting through unsigned char keeps tolower defined for bytes above 0x7F.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cases_["checksums"].push_back(lower);
    }

    // A real heartbeat envelope signed by keys_[3]; its payload text is reused as a message and a
    // Keccak input.
    const auto env = ledger::Sign(
        keys_[3].key, "heartbeat", 42,
        {{"version", "0.5.0"}, {"gpus", {{{"vram", 24576}}}}, {"load", 0.25}}, 1700000000000);
    const std::string envText = *ledger::MessageText(env->payload);
    // The third text mixes 2-, 3- and 4-byte UTF-8 sequences.
    const std::string texts[] = {
        "",
        "hello",
        "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80",
        std::string(1000, 'm'),
        envText,
        ledger::WalletProofMessage(keys_[4].key.Address(), "bot-1", "eip155:84532", "nonce-1")};
    // The 23 keys cycle over the 6 texts, so for example keys_[0], [6], [12] and [18] each sign
    // "".
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const auto& text = texts[i % std::size(texts)];
      AddMessage(keys_[i], text, *keys_[i].key.SignPersonal(text), true);
    }
    // The envelope exactly as Sign produced it, and raw bytes that are not UTF-8.
    AddMessage(keys_[3], envText, env->sig, true);
    // The length argument keeps the embedded NUL and the bytes after it.
    const std::string raw("\xFF\x00\x80zz", 5);
    AddMessage(keys_[5], raw, *keys_[5].key.SignPersonal(raw), false);

    // Transfer authorisations under several domains, with edge values.
    const std::string maxWord(64, 'f');
    const char* names[] = {"USDC", "USD Coin", "", "\xE7\xBE\x8E\xE5\x85\x83"};
    // The index picks name (i%4), version (i%2), chain (i%3) and value (i%4) independently. For
    // example, i=5 gives "USD Coin", version "2", chain 11155111, value 10000, validAfter 0 and
    // validBefore 1767225605.
    for (std::size_t i = 0; i < 8; ++i) {
      TypedCase t;
      t.key = &keys_[3 + i];
      t.domain.name = names[i % 4];
      t.domain.version = i % 2 ? "2" : "10";
      t.domain.chainId = eth::WordFromU64(i % 3 == 0 ? 84532 : (i % 3 == 1 ? 1 : 11155111));
      // Uses keys_[20..13] as arbitrary contract addresses.
      t.domain.verifyingContract = *eth::ParseAddress(keys_[20 - i].key.Address());
      t.message.from = *eth::ParseAddress(t.key->key.Address());
      t.message.to = *eth::ParseAddress(keys_[i].key.Address());
      const std::string values[] = {
          "0", "10000", "1",
          "115792089237316195423570985008687907853269984665640564039457584007913129639935"};
      t.value = values[i % 4];
      t.message.value = *eth::ParseUint256(t.value);
      t.validBefore = std::to_string(1767225600 + i);
      t.message.validAfter = *eth::ParseUint256(i % 2 ? "0" : "1700000000");
      t.message.validBefore = *eth::ParseUint256(t.validBefore);
      // Thirty-two random bytes from a fresh key serve as the nonce.
      const auto rnd = eth::Generate()->Scalar();
      std::copy(rnd.data(), rnd.data() + 32, t.message.nonce.begin());
      const auto sig = eth::SignTransferWithAuthorization(t.key->key, t.domain, t.message);
      t.sig = "0x" + base::HexEncode(*sig);
      typed_.push_back(t);
      cases_["typed"].push_back(
          {{"priv", t.key->priv},
           {"sig", t.sig},
           {"domain",
            {{"name", t.domain.name},
             {"version", t.domain.version},
             {"chainId", i % 3 == 0 ? "84532" : (i % 3 == 1 ? "1" : "11155111")},
             {"verifyingContract", eth::ChecksumHex(t.domain.verifyingContract)}}},
           {"message",
            {{"from", t.key->key.Address()},
             {"to", keys_[i].key.Address()},
             {"value", t.value},
             {"validAfter", i % 2 ? "0" : "1700000000"},
             {"validBefore", t.validBefore},
             {"nonce", "0x" + base::HexEncode(t.message.nonce)}}}});
    }

    // Keccak-256 absorbs 136-byte blocks, so 135, 136, 137 and 272 bytes sit on padding and block
    // boundaries.
    const std::string inputs[] = {"",
                                  "abc",
                                  std::string(135, 'a'),
                                  std::string(136, 'a'),
                                  std::string(137, 'a'),
                                  std::string(272, 'x'),
                                  raw,
                                  envText};
    for (const auto& in : inputs) {
      keccakInputs_.push_back(in);
      cases_["keccak"].push_back(HexOf(in));
    }
  }

  // Appends to messages_ and cases_["messages"] together so their indices stay aligned. The text
  // field is sent only for UTF-8 input.
  static void AddMessage(const KeyCase& k, const std::string& text, const std::string& sig,
                         bool utf8) {
    messages_.push_back({k.key.Address(), text, sig, utf8});
    json c = {{"hex", HexOf(text)}, {"sig", sig}, {"priv", k.priv}};
    if (utf8) c["text"] = text;
    cases_["messages"].push_back(c);
  }

  static inline std::optional<std::string> node_;
  static inline std::string skip_;
  static inline std::string error_;
  static inline json cases_;
  static inline json answers_;
  static inline std::vector<KeyCase> keys_;
  static inline std::vector<MessageCase> messages_;
  static inline std::vector<std::string> keccakInputs_;

  // Built only after keys_ is complete, since key points into that vector and would dangle if it
  // grew.
  struct TypedCase {
    const KeyCase* key = nullptr;
    eth::TypedDomain domain;
    eth::TransferWithAuthorization message;
    std::string value, validBefore, sig;
  };
  static inline std::vector<TypedCase> typed_;
};

TEST_F(EthersInterop, AddressesMatch) {
  ASSERT_EQ(answers_["keys"].size(), keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    SCOPED_TRACE(keys_[i].priv);
    // Both of the script's derived addresses must equal ours.
    EXPECT_EQ(answers_["keys"][i]["wallet"], keys_[i].key.Address());
    EXPECT_EQ(answers_["keys"][i]["computed"], keys_[i].key.Address());
  }
}

TEST_F(EthersInterop, ChecksumsMatch) {
  ASSERT_EQ(answers_["checksums"].size(), keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Both sides checksum the same lowercase input.
    const std::string lower = cases_["checksums"][i];
    EXPECT_EQ(answers_["checksums"][i], *eth::ChecksumAddress(lower)) << lower;
  }
}

TEST_F(EthersInterop, PersonalSignaturesMatch) {
  ASSERT_EQ(answers_["messages"].size(), messages_.size());
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const auto& m = messages_[i];
    const auto& a = answers_["messages"][i];
    // Truncated so the 1000-byte message does not flood the output.
    SCOPED_TRACE(HexOf(m.message).substr(0, 80));
    EXPECT_EQ(a["recoveredBytes"], m.address);
    // Non-UTF-8 messages have no text form, so only byte recovery is checked.
    if (m.utf8) {
      EXPECT_EQ(a["recoveredText"], m.address);
    }
    EXPECT_EQ(a["sig"], m.sig);  // both sign deterministically (RFC 6979, low S)
  }
}

TEST_F(EthersInterop, KeccakMatches) {
  ASSERT_EQ(answers_["keccak"].size(), keccakInputs_.size());
  for (std::size_t i = 0; i < keccakInputs_.size(); ++i) {
    EXPECT_EQ(answers_["keccak"][i], "0x" + base::HexEncode(eth::Keccak(keccakInputs_[i])))
        << keccakInputs_[i].size() << " bytes";
  }
}

TEST_F(EthersInterop, TransferAuthorizationsMatch) {
  ASSERT_EQ(answers_["typed"].size(), typed_.size());
  for (std::size_t i = 0; i < typed_.size(); ++i) {
    const auto& t = typed_[i];
    const auto& a = answers_["typed"][i];
    SCOPED_TRACE(i);
    // The digest is built from our separator, so a separator mismatch also breaks the digest
    // check.
    const auto domain = eth::DomainSeparator(t.domain);
    EXPECT_EQ(a["domainSeparator"], "0x" + base::HexEncode(domain));
    EXPECT_EQ(a["digest"],
              "0x" + base::HexEncode(eth::TypedDataDigest(domain, eth::StructHash(t.message))));
    EXPECT_EQ(a["recovered"], t.key->key.Address());
    EXPECT_EQ(a["sig"], t.sig);  // both RFC 6979 with low S and v 27/28
  }
}

}  // namespace
}  // namespace zarn
