// Web3 Secret Storage v3 keystores, decrypted here with OpenSSL directly.
#include "eth/keystore.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace zarn::eth {
namespace {

using nlohmann::json;

// scrypt costs in the order n, r, p, as the defaults test shows; n=1024 keeps each derivation fast
// and is still a power of two, which the refusal test shows scrypt requires.
constexpr KeystoreCosts kCheap{1024, 8, 1};

// Hex fields of the keystore JSON as bytes; the tests rely on the encoder having written valid
// hex.
std::vector<std::uint8_t> Hex(const json& v) { return *base::HexDecode(v.get<std::string>()); }

// Decrypts a keystore the way any standard reader does; nullopt on a MAC mismatch.
std::optional<std::vector<std::uint8_t>> Decrypt(const json& ks, std::string_view pass) {
  const json& c = ks["crypto"];
  const json& kp = c["kdfparams"];
  const auto salt = Hex(kp["salt"]);
  // The derived key length comes from dklen, 32 in these keystores: bytes 0..15 are the AES key
  // and bytes 16..31 feed the MAC.
  std::vector<std::uint8_t> dk(kp["dklen"].get<std::size_t>());
  if (!base::Scrypt(base::AsBytes(pass), salt, kp["n"], kp["r"], kp["p"], dk)) return std::nullopt;
  const auto ct = Hex(c["ciphertext"]);
  Keccak256 mac;
  // The MAC is Keccak-256 of the second half of the derived key followed by the ciphertext, so a
  // wrong password fails here before anything is decrypted.
  mac.update(std::span<const std::uint8_t>(dk.data() + 16, 16));
  mac.update(ct);
  if (base::HexEncode(mac.finish()) != c["mac"].get<std::string>()) return std::nullopt;
  const auto iv = Hex(c["cipherparams"]["iv"]);
  std::vector<std::uint8_t> out(ct.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // AES-128-CTR reads only the first 16 bytes of dk as its key and takes the stored 16-byte IV as
  // the initial counter.
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, dk.data(), iv.data());
  // CTR is a stream mode without padding, so one update yields exactly ct.size() bytes and no
  // final call is needed.
  EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(ct.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Keystore, DecryptsToTheKeyWithTheStandardLayout) {
  auto key = KeyFromHex("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  ASSERT_TRUE(key);
  const SecureBytes pass(std::string_view("correct horse"));
  auto text = EncryptKeystore(*key, pass, kCheap);
  ASSERT_TRUE(text) << text.error().text;
  const json ks = json::parse(*text);
  EXPECT_EQ(ks["version"], 3);
  EXPECT_EQ(ks["address"], "2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  EXPECT_EQ(ks["crypto"]["cipher"], "aes-128-ctr");
  EXPECT_EQ(ks["crypto"]["kdf"], "scrypt");
  EXPECT_EQ(ks["crypto"]["kdfparams"]["dklen"], 32);
  EXPECT_EQ(ks["crypto"]["kdfparams"]["n"], 1024);
  EXPECT_EQ(Hex(ks["crypto"]["kdfparams"]["salt"]).size(), 32u);
  EXPECT_EQ(Hex(ks["crypto"]["cipherparams"]["iv"]).size(), 16u);
  const std::string id = ks["id"];
  // 36 characters are 32 hex digits and four hyphens in 8-4-4-4-12 groups; index 14 starts the
  // third group and index 19 the fourth.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // RFC 4122 variant

  const auto plain = Decrypt(ks, "correct horse");
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::HexEncode(*plain),
            "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  // The same ciphertext with another password gives a different scrypt output, so the MAC check
  // returns nullopt.
  EXPECT_FALSE(Decrypt(ks, "wrong horse"));
}

TEST(Keystore, EveryExportIsFresh) {
  auto key = Generate();
  ASSERT_TRUE(key);
  const SecureBytes pass(std::string_view("p"));
  std::set<std::string> salts, ivs, cts, ids;
  for (int i = 0; i < 3; ++i) {
    // Three exports of one key under one password; each set must end with three entries, so salt,
    // IV, ciphertext and id are drawn anew on every call.
    const json ks = json::parse(*EncryptKeystore(*key, pass, kCheap));
    salts.insert(ks["crypto"]["kdfparams"]["salt"].get<std::string>());
    ivs.insert(ks["crypto"]["cipherparams"]["iv"].get<std::string>());
    cts.insert(ks["crypto"]["ciphertext"].get<std::string>());
    ids.insert(ks["id"].get<std::string>());
  }
  EXPECT_EQ(salts.size(), 3u);
  EXPECT_EQ(ivs.size(), 3u);
  EXPECT_EQ(cts.size(), 3u);
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Keystore, RefusesWhatCannotBeEncrypted) {
  const SecureBytes pass(std::string_view("p"));
  // A default Key holds no key material and is refused before any derivation.
  EXPECT_EQ(EncryptKeystore(Key{}, pass, kCheap).error().text, "no agent key");
  auto key = Generate();
  // 1000 is not a power of two, so the scrypt step fails and its error is what comes back.
  EXPECT_EQ(EncryptKeystore(*key, pass, KeystoreCosts{1000, 8, 1}).error().text,
            "scrypt key derivation failed");  // n must be a power of two
}

TEST(Keystore, DefaultsAreTheStandardStrongCosts) {
  constexpr KeystoreCosts d;
  EXPECT_EQ(d.n, 262144u);
  EXPECT_EQ(d.r, 8u);
  EXPECT_EQ(d.p, 1u);
}

}  // namespace
}  // namespace zarn::eth
