#include "keys/keyfile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace zarn::keys::detail {
namespace {

// Made with Python's hashlib.scrypt and the cryptography package's AESGCM (salt 00..0f, nonce
// 64..6f, scrypt N=16 r=8 p=1), as an outside check of the derivation, the seal, the
// additional data and the inner document.
constexpr const char* kOutsideWalletFile = R"({
  "v": 1,
  "kind": "secp256k1",
  "purpose": "wallet",
  "kdf": "scrypt",
  "cipher": "aes-256-gcm",
  "n": 16,
  "r": 8,
  "p": 1,
  "salt": "AAECAwQFBgcICQoLDA0ODw==",
  "nonce": "ZGVmZ2hpamtsbW5v",
  "ct": "m1th8ZLDE+ibzDTm1/8/IGoKwvGSSK7OyaDZWXS1ymgq3IynT5Jmu2YCQTTFuWDmeD9OLc8EtGr2TPzS/IBbMztX18ixbW2h+ddfqvzTYlvIAOHE7Vm8Srb+k+uQPGzX3K+0AUz0Z91l6u4krcCplU8r4EFB2El5Y1Vtq85T9y6mbnxjfBddtA=="
}
)";

TEST(OpenKeyFile, OpensFileSealedByOutsideTools) {
  const SecureBytes pass{std::string_view("vector passphrase")};
  auto key = OpenKeyFile(kOutsideWalletFile, "wallet", &pass);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(base::HexEncode(key->Scalar().span()),
            "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  // The additional data binds the purpose.
  std::string relabelled = kOutsideWalletFile;
  relabelled.replace(relabelled.find("\"wallet\""), 8, "\"ledger\"");
  auto refused = OpenKeyFile(relabelled, "ledger", &pass);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kPassphraseRefused);
}

TEST(KeyFileJSON, OmitsEmptyOptionalFieldsOnly) {
  KeyFile plain;
  plain.v = 1;
  plain.kind = "secp256k1";
  plain.purpose = "wallet";
  plain.kdf = "none";
  plain.key = SecureBytes(std::string_view("0xab"));
  EXPECT_EQ(std::string(EncodeKeyFile(plain).view()),
            "{\n  \"v\": 1,\n  \"kind\": \"secp256k1\",\n  \"purpose\": \"wallet\",\n"
            "  \"kdf\": \"none\",\n  \"key\": \"0xab\"\n}\n");

  // The four leading fields are always written, even when empty.
  EXPECT_EQ(KeyFileJSON(KeyFile{}).dump(), R"({"v":0,"kind":"","purpose":"","kdf":""})");

  KeyFile sealed;
  sealed.v = 1;
  sealed.kind = "k";
  sealed.purpose = "ledger";
  sealed.kdf = "scrypt";
  sealed.cipher = "c";
  sealed.n = 2;
  sealed.r = 3;
  sealed.p = 4;
  sealed.salt = "s";
  sealed.nonce = "o";
  sealed.ct = "t";
  EXPECT_EQ(KeyFileJSON(sealed).dump(),
            R"({"v":1,"kind":"k","purpose":"ledger","kdf":"scrypt","cipher":"c","n":2,"r":3,)"
            R"("p":4,"salt":"s","nonce":"o","ct":"t"})");
}

TEST(ParseKeyFile, ReadsEveryFieldAndRoundTrips) {
  const char* text =
      R"({"ct":"t","nonce":"o","salt":"s","p":4,"r":3,"n":9223372036854775807,"cipher":"c",)"
      R"("kdf":"scrypt","purpose":"ledger","kind":"k","v":-1,"key":"0xab","other":{"v":2}})";
  auto file = ParseKeyFile(text);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->v, -1);
  EXPECT_EQ(file->kind, "k");
  EXPECT_EQ(file->purpose, "ledger");
  EXPECT_EQ(file->kdf, "scrypt");
  EXPECT_EQ(file->cipher, "c");
  EXPECT_EQ(file->n, INT64_MAX);
  EXPECT_EQ(file->r, 3);
  EXPECT_EQ(file->p, 4);
  EXPECT_EQ(file->salt, "s");
  EXPECT_EQ(file->nonce, "o");
  EXPECT_EQ(file->ct, "t");
  EXPECT_EQ(file->key.view(), "0xab");

  auto again = ParseKeyFile(EncodeKeyFile(*file).view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(KeyFileJSON(*again), KeyFileJSON(*file));

  for (const char* bad : {R"({"n":9223372036854775808})", R"({"r":1.5})", R"({"p":"1"})",
                          R"({"salt":1})", R"({"key":{}})", R"({"v":[1]})"}) {
    SCOPED_TRACE(bad);
    auto got = ParseKeyFile(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "key file is not a zarn-agent key");
  }
}

TEST(ScryptParamsAllowed, AcceptsRealCostsAndRefusesHostileOnes) {
  struct Case {
    ScryptParams params;
    bool allowed;
  };
  const Case cases[] = {
      {{32768, 8, 1}, true},
      {{2, 1, 1}, true},
      {{16, 8, 1}, true},
      {{262144, 8, 1}, true},
      {{1 << 20, 8, 1}, true},   // a 1 GiB table is the most a file may ask for
      {{1 << 20, 8, 8}, true},   // and the work cap still allows some parallelism
      {{1 << 20, 8, 9}, false},  // but not more
      {{1 << 21, 8, 1}, false},  // 2 GiB
      {{1 << 24, 1, 1}, false},
      {{1, 8, 1}, false},
      {{0, 8, 1}, false},
      {{-32768, 8, 1}, false},
      {{24, 8, 1}, false},
      {{32768, 0, 1}, false},
      {{32768, 8, 0}, false},
      {{32768, -8, 1}, false},
      {{2, 2, 1 << 23}, false},  // p blocks alone over the memory cap
      {{1 << 16, 8, 1 << 12}, false},
      {{INT64_MIN, INT64_MAX, INT64_MAX}, false},
      {{std::int64_t{1} << 62, 8, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.params.n << " " << c.params.r << " " << c.params.p);
    EXPECT_EQ(ScryptParamsAllowed(c.params), c.allowed);
  }
}

TEST(DeriveKey, MatchesRFC7914Vector) {
  // RFC 7914 section 12, second vector, first 32 bytes.
  const SecureBytes pass{std::string_view("password")};
  const std::string salt = "NaCl";
  SecureBytes out;
  ASSERT_TRUE(DeriveKey(pass, base::AsBytes(salt), {1024, 8, 16}, out));
  EXPECT_EQ(base::HexEncode(out.span()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162");
  EXPECT_FALSE(DeriveKey(pass, base::AsBytes(salt), {1000, 8, 16}, out));
}

}  // namespace
}  // namespace zarn::keys::detail
