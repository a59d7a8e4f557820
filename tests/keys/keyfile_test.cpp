/*
 * Tests reading, writing and checking key files. One file sealed by outside tools must open under
 * its passphrase and refuse a changed purpose. Encoding must omit empty optional fields, and
 * parsing must enforce field types. The hand-written key-text splitter and JSON string writer are
 * compared case by case with the JSON library's results. Scrypt costs are bounded, and key
 * derivation must match a published test vector.
 */
#include "keys/keyfile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "support/keyfile_reference.hpp"

namespace zarn::keys::detail {
namespace {

using namespace std::string_literals;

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
  // The passphrase is passed by pointer as SecureBytes; the purpose argument has to match the
  // file's.
  auto key = OpenKeyFile(kOutsideWalletFile, "wallet", &pass);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(base::HexEncode(key->Scalar().span()),
            "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  // The additional data binds the purpose.
  std::string relabelled = kOutsideWalletFile;
  // The 8 characters replaced are "wallet" with its quotes, which first occur as the purpose
  // value. Opening with the matching purpose "ledger" must still be refused, reported as a refused
  // passphrase.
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
  // The members come in reverse order, with v negative, n at INT64_MAX and an unknown nested
  // member. All must be read or ignored without error.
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

  // Encoding the parsed file and parsing it again must give the same JSON.
  auto again = ParseKeyFile(EncodeKeyFile(*file).view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(KeyFileJSON(*again), KeyFileJSON(*file));

  // Each text holds one field out of range or of the wrong type: n one past INT64_MAX, a
  // fractional r, a string p, a numeric salt, an object key and an array v. Each is refused with
  // the same message.
  for (const char* bad : {R"({"n":9223372036854775808})", R"({"r":1.5})", R"({"p":"1"})",
                          R"({"salt":1})", R"({"key":{}})", R"({"v":[1]})"}) {
    SCOPED_TRACE(bad);
    auto got = ParseKeyFile(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "key file is not a zarn-agent key");
  }
}

// The key text is found and decoded without the JSON library; the library judges the rest.
// Texts that probe where the two could part: each must be accepted or refused as the library
// alone would, with the same key.
TEST(ParseKeyFile, AgreesWithTheLibraryOnEveryKeyText) {
  const std::string cases[] = {
      R"({"key":"0xab"})",
      "\xEF\xBB\xBF{\"key\":\"0xab\"}",  // byte order mark
      "\xEF\xBB{\"key\":\"0xab\"}",      // a broken one
      " \t\r\n{ \"key\" :\n\"0xab\" } ",
      R"({"key":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"key":"\u0030x\u00e9\u20AC\uD83D\uDE00\u0000"})",
      R"({"key":"\uD83D"})",  // a high surrogate alone
      R"({"key":"\uD83Dx"})",
      R"({"key":"\uD83D\u0041"})",
      R"({"key":"\uD83D\"})",
      R"({"key":"\uDE00"})",  // a low one alone
      R"({"key":"\u12"})",
      R"({"key":"\u12G4"})",
      R"({"key":"\x"})",
      R"({"key":"\)",
      "{\"key\":\"a\x01\"}",  // raw control characters
      "{\"key\":\"a\0b\"}"s,
      "{\"key\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",  // UTF-8 and DEL
      "{\"key\":\"\xC0\xAF\"}",                                  // overlong
      "{\"key\":\"\xE0\x80\xAF\"}",
      "{\"key\":\"\xED\xA0\x80\"}",      // a surrogate
      "{\"key\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"key\":\"\xE2\x82\"}",          // cut short
      "{\"key\":\"\xF0\x9F\x98\"}",
      "{\"key\":\"\x80\"}",
      "{\"key\":\"\xFF\"}",
      R"({"key":"0xab")",
      R"({"key":"0xab)",
      R"({"key":"0xab",})",
      R"({"key":"first","key":"second"})",  // the last member wins
      R"({"key":"first","key":null})",
      R"({"key":"first","key":1})",
      R"({"key":1,"key":"second"})",
      R"({"key":null})",
      R"({"key":""})",
      R"({"k\u0065y":"0xab"})",  // the name escaped
      R"({"keys":"0xab","ke":"x","KEY":"y"})",
      R"({"other":{"key":"nested"},"list":["key",{"key":1}],"key":"top"})",
      R"({"a":"key","key":"0xab"})",
      R"({"a":"}","b":"{[","key":"0xab"})",
      R"(["key","0xab"])",
      R"("key")",
      "{\"key\":\"0xab\"}\0after a NUL \x01 \"\xFF"s,
      R"({"key":"0xab"} x)",
      R"({"key":"0xab"}})",
      R"({"key" "0xab"})",
      R"({"key":"0xab" "x"})",
      R"({"key"::"0xab"})",
      R"({"v":1,"kind":"secp256k1","purpose":"ledger","kdf":"none","key":"0x46"})",
      R"({"v":1.0,"key":"0xab"})",
      R"({"v":1,"key":"0xab","n":"1"})",
      "",
      "{",
      "{}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto want = zarn::testing::ReferenceParseKeyFile(text);
    const auto got = ParseKeyFile(text);
    // Acceptance must agree with the reference parser, and on acceptance the key bytes must match
    // too.
    ASSERT_EQ(got.has_value(), want.ok);
    if (got) {
      EXPECT_EQ(got->key.view(), want.key);
    }
  }
}

TEST(SplitKeyText, BlanksEveryTopLevelKeyValueAndNothingElse) {
  SecureBytes key;
  std::string rest;
  ASSERT_TRUE(
      SplitKeyText(R"({"key":"one", "a":{"key":"nested"}, "key" : "t\u0077o"})", key, rest));
  EXPECT_EQ(rest, R"({"key":"", "a":{"key":"nested"}, "key" : ""})");
  EXPECT_EQ(key.view(), "two");
  // A later null "key" stays in rest as it is.
  ASSERT_TRUE(SplitKeyText(R"({"key":"one","key":null})", key, rest));
  EXPECT_EQ(rest, R"({"key":"","key":null})");
  // An invalid escape makes the split fail.
  EXPECT_FALSE(SplitKeyText(R"({"key":"bad\q"})", key, rest));
}

TEST(AppendJSONString, WritesWhatTheLibraryWrites) {
  const std::string cases[] = {
      "",
      "0x4646",
      "a\"b\\c/d",
      "\b\f\n\r\t\x01\x1f\x7f",
      "a\0b"s,
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xC0\xAF",
      "\xE2\x82",
      "\xE2\x82"
      "x",
      "\xE2\x82\xE2\x82\xAC",
      "\xFF\xFE",
      "a\xF0\x9F\x98",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\x80\x80\xC3",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(::testing::PrintToString(s));
    SecureBytes out;
    AppendJSONString(out, s);
    // dump with indent -1, ensure_ascii false and the replace handler writes compact output, keeps
    // valid non-ASCII as is and replaces invalid UTF-8 with U+FFFD. AppendJSONString must produce
    // those same bytes.
    EXPECT_EQ(out.view(),
              nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(EncodeKeyFile, WritesWhatTheLibraryWouldWrite) {
  for (const std::string& key : {"0x4646"s, "\"\\\n\x01\xC3\xA9"s, "\xC0\xAF"s, ""s}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    KeyFile file;
    file.v = 1;
    file.kind = "secp256k1";
    file.purpose = "ledger";
    file.kdf = "none";
    file.key = SecureBytes(std::string_view(key));
    // Checked both for an unsealed file and with the optional sealed fields set, covering quotes,
    // escapes, invalid UTF-8 and an empty key.
    EXPECT_EQ(EncodeKeyFile(file).view(), base::DumpFileJSON(KeyFileJSON(file)));
    file.cipher = "c";
    file.n = 2;
    file.ct = "t";
    EXPECT_EQ(EncodeKeyFile(file).view(), base::DumpFileJSON(KeyFileJSON(file)));
  }
}

TEST(ScryptParamsAllowed, AcceptsRealCostsAndRefusesHostileOnes) {
  struct Case {
    ScryptParams params;
    bool allowed;
  };
  // Memory is 128·r·N bytes: N 2^20 with r 8 needs 1 GiB, the most allowed, and 2^21 needs 2 GiB.
  // N must be a power of two above 1, and r and p must be positive. With r 2 and p 2^23, the p
  // blocks alone need 128·2·2^23 bytes, or 2 GiB. The extreme values probe arithmetic overflow.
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
    SCOPED_TRACE(::testing::Message() << c.params.n << " " << c.params.r << " " << c.params.p);
    EXPECT_EQ(ScryptParamsAllowed(c.params), c.allowed);
  }
}

TEST(DeriveKey, MatchesRFC7914Vector) {
  // RFC 7914 section 12, second vector, first 32 bytes.
  const SecureBytes pass{std::string_view("password")};
  const std::string salt = "NaCl";
  SecureBytes out;
  // N 1024, r 8 and p 16 with the key truncated to 32 bytes.
  ASSERT_TRUE(DeriveKey(pass, base::AsBytes(salt), {1024, 8, 16}, out));
  EXPECT_EQ(base::HexEncode(out.span()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162");
  // N 1000 is not a power of two, so derivation is refused.
  EXPECT_FALSE(DeriveKey(pass, base::AsBytes(salt), {1000, 8, 16}, out));
}

}  // namespace
}  // namespace zarn::keys::detail
