// OpenSSL through the executable's forwarding functions: libcrypto is not loaded before the
// first call that needs it (wiping never needs it), and then every forwarded function gives
// libcrypto's answers, checked on published vectors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// RTLD_NOLOAD makes dlopen return a handle only if libcrypto.so.3 is already mapped, and never
// loads it. The reference that call takes is dropped at once, so the check leaves the process as
// it was.
bool Loaded() {
  void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// Taken before any test runs, so that the order of the tests does not matter.
const bool kLoadedAtStart = Loaded();
// Initialised after kLoadedAtStart, because both are defined in this file in that order. A wipe
// that left any byte nonzero, or a wipe that loaded libcrypto, leaves this true, and either one
// fails the test.
const bool kLoadedAfterWiping = [] {
  std::array<unsigned char, 32> secret;
  secret.fill(0xAB);
  OPENSSL_cleanse(secret.data(), secret.size());
  for (unsigned char c : secret) {
    if (c != 0) return true;  // counts as a failure below
  }
  return Loaded();
}();

// Helpers for the published vectors: the first expects well-formed hex literals, and the second
// renders results for comparison with expected hex text.
Bytes Hex(std::string_view s) { return *zarn::base::HexDecode(s); }
std::string Hex(const Bytes& b) { return zarn::base::HexEncode(b); }

// RAND_bytes needs libcrypto, so Loaded() must be true after it, while both constants were
// captured earlier with no such call.
TEST(LazyCrypto, LoadedOnFirstUseOnlyAndNotForWiping) {
  EXPECT_FALSE(kLoadedAtStart);
  EXPECT_FALSE(kLoadedAfterWiping);
  unsigned char buf[16] = {};
  ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
  EXPECT_TRUE(Loaded());
}

TEST(LazyCrypto, DigestsAreLibcryptos) {
  const std::string abc = "abc";
  Bytes md(32);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(abc.data(), abc.size(), md.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Hex(md), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The streamed digest feeds "abc" as "a" then "bc" and must match the one-shot result.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "bc", 2), 1);
  Bytes again(32);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, again.data(), &len), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(again, md);
}

// NIST GCM test case 16 (AES-256, 96-bit IV, 20 bytes of additional data).
TEST(LazyCrypto, AesGcmSealsAndRefusesATamperedTag) {
  const Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes iv = Hex("cafebabefacedbaddecaf888");
  const Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b39");
  const std::string sealed =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662";
  const std::string tag = "76fc6ece0f4e1768cddf8853bb2d551b";

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  int n = 0;
  // GCM adds no padding, so the ciphertext is as long as the plaintext; the tag is 16 bytes.
  Bytes out(plain.size()), t(16);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
  // With a null output buffer the update takes additional authenticated data only, and that must
  // come before the plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
  // Final produces no further bytes for GCM, but the tag can only be read after it.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, t.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Hex(out), sealed);
  EXPECT_EQ(Hex(t), tag);

  // Each pass uses a fresh context, and flipping one bit of the tag must make DecryptFinal return
  // 0.
  for (const bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered tag" : "tag as sealed");
    Bytes check = t;
    if (tamper) check[0] ^= 1;
    ctx = EVP_CIPHER_CTX_new();
    Bytes back(out.size());
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, back.data(), &n, out.data(), static_cast<int>(out.size())), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, check.data()), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, back.data() + n, &n), tamper ? 0 : 1);
    EVP_CIPHER_CTX_free(ctx);
    // After a refused tag the contents of back are not checked.
    if (!tamper) {
      EXPECT_EQ(back, plain);
    }
  }
}

// SP 800-38A F.5.1, the first two blocks.
TEST(LazyCrypto, AesCtr) {
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes out(plain.size());
  // For CTR the IV argument is the initial counter block, and the update writes all the output
  // itself, so no final call is made.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), counter.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Hex(out), "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
}

// RFC 7914, section 12, the first vector, through base; an impossible cost is refused.
TEST(LazyCrypto, Scrypt) {
  Bytes out(64);
  ASSERT_TRUE(zarn::base::Scrypt({}, {}, 16, 1, 1, out));
  EXPECT_EQ(Hex(out),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a7"
            "53a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");

  unsigned char key[16];
  // A maxmem of 0 means libcrypto's default memory limit, so the refusal comes from N alone.
  EXPECT_EQ(EVP_PBE_scrypt("p", 1, nullptr, 0, 3, 1, 1, 0, key, sizeof key), 0);  // N not 2^k
}

// RFC 8032, section 7.1, test 1 (the empty message).
TEST(LazyCrypto, Ed25519Verify) {
  const Bytes pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  for (const bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "altered signature" : "signature as published");
    Bytes s = sig;
    if (tamper) s[10] ^= 1;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    ASSERT_NE(pkey, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message,
    // empty here, goes to a single DigestVerify call.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, s.data(), s.size(), nullptr, 0), tamper ? 0 : 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
  }

  // A key one byte short: refused, with the reason on libcrypto's error queue.
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 31), nullptr);
  // The queue was cleared just before, so a nonzero code can only come from this refusal.
  const unsigned long code = ERR_get_error();
  EXPECT_NE(code, 0u);
  EXPECT_NE(ERR_reason_error_string(code), nullptr);
  // Leaves the queue empty so that later calls start with no stale error.
  ERR_clear_error();
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
