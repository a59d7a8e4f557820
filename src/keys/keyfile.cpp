#include "keys/keyfile.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"

namespace zarn::keys::detail {
namespace {

using json = nlohmann::json;

Error NotAKeyFile() { return {ErrorCode::kFailed, "key file is not a zarn-agent key"}; }

// A missing or null field keeps its zero value; a field of another type fails the parse.
bool ReadInt(const json& obj, const char* name, std::int64_t& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

bool ReadText(const json& obj, const char* name, std::string& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The key text goes straight into wiped storage, and the parsed copy is wiped too.
bool ReadSecret(json& obj, const char* name, SecureBytes& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto& s = it->get_ref<std::string&>();
  out = SecureBytes(std::string_view(s));
  Cleanse(s);
  return true;
}

// Wipes the key text held by a JSON value built by KeyFileJSON.
void WipeKeyField(nlohmann::ordered_json& value) {
  const auto it = value.find("key");
  if (it != value.end() && it->is_string()) Cleanse(it->get_ref<std::string&>());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string AAD(std::string_view purpose) {
  std::string aad(kAADPrefix);
  aad.append(purpose);
  return aad;
}

// AES-256-GCM: ciphertext followed by the tag.
std::optional<std::vector<std::uint8_t>> GCMSeal(const SecureBytes& key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::string_view aad, const SecureBytes& plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  std::vector<std::uint8_t> out(plain.size() + kTagSize);
  const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                          static_cast<int>(plain.size())) != 1) {
      return std::nullopt;
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + total) != 1) {
    return std::nullopt;
  }
  return out;
}

// Opens ciphertext-and-tag; any failure, authentication included, gives false.
bool GCMOpen(const SecureBytes& key, std::span<const std::uint8_t> nonce, std::string_view aad,
             std::span<const std::uint8_t> sealed, SecureBytes& plain) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return false;
  const std::size_t bodySize = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size())) != 1) {
    return false;
  }
  SecureBytes out(bodySize);
  int total = 0;
  if (bodySize > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(bodySize)) !=
        1) {
      return false;
    }
    total = len;
  }
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + bodySize, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return false;
  }
  unsigned char last[kTagSize];
  if (EVP_DecryptFinal_ex(ctx.get(), last, &len) <= 0) return false;
  if (static_cast<std::size_t>(total) + static_cast<std::size_t>(len) != bodySize) return false;
  plain = std::move(out);
  return true;
}

// {"v":1,"kind":"secp256k1","purpose":...,"key":"0x..."} without white space.
SecureBytes InnerDocument(std::string_view purpose, const SecureBytes& hexKey) {
  const std::string quotedPurpose =
      json(std::string(purpose)).dump(-1, ' ', false, json::error_handler_t::replace);
  SecureBytes doc;
  doc.append(R"({"v":1,"kind":")");
  doc.append(kKind);
  doc.append(R"(","purpose":)");
  doc.append(quotedPurpose);
  doc.append(R"(,"key":")");
  doc.append(hexKey.view());
  doc.append(R"("})");
  return doc;
}

// Unsealing: every failure is the same refusal, so a caller learns nothing about the cause.
bool Unseal(const KeyFile& file, std::string_view purpose, const SecureBytes& passphrase,
            SecureBytes& inner) {
  if (file.cipher != kCipher || file.n == 0) return false;
  const auto salt = base::Base64Decode(file.salt);
  const auto nonce = base::Base64Decode(file.nonce);
  const auto sealed = base::Base64Decode(file.ct);
  if (!salt || !nonce || !sealed) return false;
  SecureBytes key;
  if (!DeriveKey(passphrase, *salt, ScryptParams{file.n, file.r, file.p}, key)) return false;
  return GCMOpen(key, *nonce, AAD(purpose), *sealed, inner);
}

}  // namespace

Result<KeyFile> ParseKeyFile(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(NotAKeyFile());
  KeyFile file;
  // The key first, so that its parsed copy is wiped whatever else fails.
  const bool ok = ReadSecret(doc, "key", file.key) && ReadInt(doc, "v", file.v) &&
                  ReadText(doc, "kind", file.kind) && ReadText(doc, "purpose", file.purpose) &&
                  ReadText(doc, "kdf", file.kdf) && ReadText(doc, "cipher", file.cipher) &&
                  ReadInt(doc, "n", file.n) && ReadInt(doc, "r", file.r) &&
                  ReadInt(doc, "p", file.p) && ReadText(doc, "salt", file.salt) &&
                  ReadText(doc, "nonce", file.nonce) && ReadText(doc, "ct", file.ct);
  if (!ok) {
    file.key.wipe();
    return Fail(NotAKeyFile());
  }
  return file;
}

nlohmann::ordered_json KeyFileJSON(const KeyFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["v"] = file.v;
  out["kind"] = file.kind;
  out["purpose"] = file.purpose;
  out["kdf"] = file.kdf;
  if (!file.cipher.empty()) out["cipher"] = file.cipher;
  if (file.n != 0) out["n"] = file.n;
  if (file.r != 0) out["r"] = file.r;
  if (file.p != 0) out["p"] = file.p;
  if (!file.salt.empty()) out["salt"] = file.salt;
  if (!file.nonce.empty()) out["nonce"] = file.nonce;
  if (!file.ct.empty()) out["ct"] = file.ct;
  if (!file.key.empty()) out["key"] = std::string(file.key.view());
  return out;
}

SecureBytes EncodeKeyFile(const KeyFile& file) {
  auto value = KeyFileJSON(file);
  std::string text = base::DumpFileJSON(value);
  SecureBytes out{std::string_view(text)};
  Cleanse(text);
  WipeKeyField(value);
  return out;
}

bool ScryptParamsAllowed(const ScryptParams& params) {
  const auto [n, r, p] = params;
  if (n < 2 || (n & (n - 1)) != 0 || r < 1 || p < 1) return false;
  // Each factor stays below 2^24 here, so the products below cannot overflow.
  constexpr auto kMaxFactor = static_cast<std::int64_t>(kMaxScryptMemory / 128);
  if (n > kMaxFactor || r > kMaxFactor || p > kMaxFactor) return false;
  const auto un = static_cast<std::uint64_t>(n);
  const auto ur = static_cast<std::uint64_t>(r);
  const auto up = static_cast<std::uint64_t>(p);
  if (128 * ur * (un + up + 2) > kMaxScryptMemory) return false;
  return un * ur <= kMaxScryptWork / up;
}

bool DeriveKey(const SecureBytes& passphrase, std::span<const std::uint8_t> salt,
               const ScryptParams& params, SecureBytes& out) {
  if (!ScryptParamsAllowed(params)) return false;
  SecureBytes key(32);
  if (!base::Scrypt(passphrase.span(), salt, static_cast<std::uint64_t>(params.n),
                    static_cast<std::uint64_t>(params.r), static_cast<std::uint64_t>(params.p),
                    {key.data(), key.size()})) {
    return false;
  }
  out = std::move(key);
  return true;
}

Result<KeyFile> Seal(std::string_view purpose, const SecureBytes& inner,
                     const SecureBytes& passphrase, const ScryptParams& params) {
  std::uint8_t salt[kSaltSize];
  std::uint8_t nonce[kNonceSize];
  if (auto st = base::RandomBytes(salt); !st) return Fail(st.error());
  if (auto st = base::RandomBytes(nonce); !st) return Fail(st.error());
  SecureBytes key;
  if (!DeriveKey(passphrase, salt, params, key)) return Fail("scrypt key derivation failed");
  auto sealed = GCMSeal(key, nonce, AAD(purpose), inner);
  if (!sealed) return Fail("aes-256-gcm sealing failed");

  KeyFile file;
  file.v = 1;
  file.kind = kKind;
  file.purpose = purpose;
  file.kdf = "scrypt";
  file.cipher = kCipher;
  file.n = params.n;
  file.r = params.r;
  file.p = params.p;
  file.salt = base::Base64Encode(salt);
  file.nonce = base::Base64Encode(nonce);
  file.ct = base::Base64Encode(*sealed);
  return file;
}

Status WriteKeyFile(const base::Dir& dir, std::string_view name, std::string_view purpose,
                    const eth::Key& key, const SecureBytes* passphrase,
                    const ScryptParams& params) {
  const SecureBytes scalar = key.Scalar();
  SecureBytes hexKey = eth::ScalarHex(scalar);

  KeyFile file;
  if (passphrase == nullptr) {
    file.v = 1;
    file.kind = kKind;
    file.purpose = purpose;
    file.kdf = "none";
    file.key = std::move(hexKey);
  } else if (passphrase->empty()) {
    return Fail("passphrase file is empty");
  } else {
    const SecureBytes inner = InnerDocument(purpose, hexKey);
    auto sealed = Seal(purpose, inner, *passphrase, params);
    if (!sealed) return Fail(sealed.error());
    file = std::move(*sealed);
  }

  const SecureBytes bytes = EncodeKeyFile(file);
  auto st = dir.writeAtomic(name, bytes.view(), 0600, {.noReplace = true});
  if (!st && st.error().Is(ErrorCode::kExists)) return Fail(ErrKeyFileExists());
  return st;
}

Result<eth::Key> OpenKeyFile(std::string_view contents, std::string_view purpose,
                             const SecureBytes* passphrase) {
  auto file = ParseKeyFile(contents);
  if (!file) return Fail(file.error());
  if (file->v != 1 || file->purpose != purpose) return Fail(NotAKeyFile());

  if (file->kdf == "scrypt") {
    if (passphrase == nullptr || passphrase->empty()) return Fail(ErrPassphraseRefused());
    SecureBytes plain;
    if (!Unseal(*file, purpose, *passphrase, plain)) return Fail(ErrPassphraseRefused());
    auto inner = ParseKeyFile(plain.view());
    if (!inner || inner->purpose != purpose || inner->key.empty()) return Fail(NotAKeyFile());
    return eth::KeyFromHex(inner->key.view());
  }
  if (file->kdf == "none" || file->kdf.empty()) return eth::KeyFromHex(file->key.view());
  return Fail(NotAKeyFile());
}

}  // namespace zarn::keys::detail
