// A process whose libcrypto cannot be opened: the first call that needs it ends the process with
// one line naming the library and the loader's reason, and exit code 1, whichever function it
// is; wiping still works without it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <functional>
#include <string>

namespace {

constexpr char kLine[] =
    "^zarn-agent: cannot use libzarn-absent\\.so\\.3 \\(OpenSSL 3 is required\\): "
    "libzarn-absent\\.so\\.3: cannot open shared object file: No such file or directory\n$";

TEST(LazyCryptoAbsent, WipingNeedsNoLibrary) {
  std::array<unsigned char, 32> secret;
  secret.fill(0x5A);
  OPENSSL_cleanse(secret.data(), secret.size());
  for (unsigned char c : secret) EXPECT_EQ(c, 0);
  OPENSSL_cleanse(nullptr, 0);
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(crypto, nullptr);
}

TEST(LazyCryptoAbsent, FirstCallEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"RAND_bytes",
       [] {
         unsigned char b[8];
         (void)RAND_bytes(b, sizeof b);
       }},
      {"EVP_sha256", [] { (void)EVP_sha256(); }},
      {"EVP_MD_CTX_new", [] { (void)EVP_MD_CTX_new(); }},
      {"EVP_CIPHER_CTX_new", [] { (void)EVP_CIPHER_CTX_new(); }},
      {"EVP_PBE_scrypt",
       [] {
         unsigned char k[16];
         (void)EVP_PBE_scrypt("p", 1, nullptr, 0, 16, 1, 1, 0, k, sizeof k);
       }},
      {"ERR_get_error", [] { (void)ERR_get_error(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(1), kLine);
  }
}

}  // namespace
