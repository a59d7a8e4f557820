/*
 * Encrypts a key's scalar into a JSON keystore. A passphrase goes through scrypt to give 32
 * derived bytes. Bytes 0 to 15 key the AES-128-CTR cipher, and bytes 16 to 31 together with the
 * ciphertext feed the keccak MAC. The salt, the IV and the UUID from NewUUID are all drawn fresh
 * for each call, so two files for the same key and passphrase differ.
 */
#include "eth/keystore.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/strings.hpp"

namespace zarn::eth {
namespace {

constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kIVSize = 16;
constexpr std::size_t kDerivedSize = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CTR with the IV as the initial counter block.
bool AES128CTR(const std::uint8_t* key, std::span<const std::uint8_t> iv, const SecureBytes& plain,
               std::vector<std::uint8_t>& out) {
  // The context is freed through CipherCtxFree on every return path, including a failed init or
  // update.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  out.assign(plain.size(), 0);
  int len = 0;
  int tail = 0;
  // EVP_aes_128_ctr reads only 16 key bytes, so handing it the 32-byte derived buffer uses its
  // first half. CTR is a stream mode, so the output length must equal the input length; the final
  // check refuses anything else.
  return EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key, iv.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
         static_cast<std::size_t>(len + tail) == plain.size();
}

}  // namespace

Result<std::string> NewUUID() {
  std::array<std::uint8_t, 16> b{};
  if (auto st = base::RandomBytes(b); !st) return Fail(st.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 16 bytes give 32 hex digits, which are split 8-4-4-4-12 with hyphens into the 36-character
  // form.
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> EncryptKeystore(const Key& key, const SecureBytes& passphrase,
                                    const KeystoreCosts& costs) {
  if (!key.valid()) return Fail("no agent key");
  // The copy lives in SecureBytes, so it is wiped when the function returns on any path.
  const SecureBytes scalar = key.Scalar();
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kIVSize> iv{};
  if (auto st = base::RandomBytes(salt); !st) return Fail(st.error());
  if (auto st = base::RandomBytes(iv); !st) return Fail(st.error());

  SecureBytes derived(kDerivedSize);
  if (!base::Scrypt(passphrase.span(), salt, costs.n, costs.r, costs.p,
                    {derived.data(), derived.size()})) {
    return Fail("scrypt key derivation failed");
  }
  std::vector<std::uint8_t> ciphertext;
  if (!AES128CTR(derived.data(), iv, scalar, ciphertext)) {
    return Fail("aes-128-ctr encryption failed");
  }
  Keccak256 mac;
  // Only the second half of the derived key goes into the MAC, which keeps it apart from the
  // cipher key in bytes 0 to 15.
  mac.update(std::span<const std::uint8_t>(derived.data() + 16, 16));
  mac.update(ciphertext);
  const Hash256 macBytes = mac.finish();

  // The checksummed address is lower-cased and its "0x" dropped, so the file stores 40 bare
  // digits.
  std::string address = base::ToLowerASCII(key.Address());
  address.erase(0, 2);
  // ordered_json keeps insertion order, so the keys come out exactly in the order written here.
  nlohmann::ordered_json kdfparams = {{"dklen", kDerivedSize},
                                      {"n", costs.n},
                                      {"p", costs.p},
                                      {"r", costs.r},
                                      {"salt", base::HexEncode(salt)}};
  nlohmann::ordered_json crypto = {{"cipher", "aes-128-ctr"},
                                   {"cipherparams", {{"iv", base::HexEncode(iv)}}},
                                   {"ciphertext", base::HexEncode(ciphertext)},
                                   {"kdf", "scrypt"},
                                   {"kdfparams", std::move(kdfparams)},
                                   {"mac", base::HexEncode(macBytes)}};
  nlohmann::ordered_json doc = {{"address", std::move(address)},
                                {"crypto", std::move(crypto)},
                                {"id", std::move(*id)},
                                {"version", 3}};
  return doc.dump();
}

}  // namespace zarn::eth
