#include "eth/key.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace zarn::eth {
namespace {

constexpr char kBadScalar[] = "agent key is not a 32-byte scalar";
constexpr char kNoKey[] = "no agent key";

// The secp256k1 group order n, big-endian.
constexpr std::uint8_t kOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41,
};

// One context for the whole process. Since 0.2.0 a NONE context serves signing and
// verification alike; randomising it blinds the signing computations against side channels.
// Functions taking a const context are safe to call from any thread.
const secp256k1_context* Ctx() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Without a seed the context stays unblinded; results are the same either way.
    if (base::RandomBytes(seed)) {
      const int blinded = secp256k1_context_randomize(c, seed);
      static_cast<void>(blinded);
    }
    Cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// value := value mod n for a 32-byte big-endian value (< 2^256 < 2n, so one subtraction at
// most). Branch-free over the secret bytes.
void ReduceModOrder(std::uint8_t* v) {
  std::uint8_t diff[32];
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned d = static_cast<unsigned>(v[i]) - kOrder[i] - borrow;
    diff[i] = static_cast<std::uint8_t>(d);
    borrow = (d >> 8) & 1U;
  }
  // borrow == 0 means v >= n: take the difference.
  const auto keep = static_cast<std::uint8_t>(0 - borrow);  // 0xFF keeps v
  for (int i = 0; i < 32; ++i) {
    v[i] = static_cast<std::uint8_t>((v[i] & keep) | (diff[i] & static_cast<std::uint8_t>(~keep)));
  }
  Cleanse(diff, sizeof diff);
}

// Address bytes of an uncompressed public key: keccak of X || Y, last 20 bytes.
Address20 AddressBytes(const secp256k1_pubkey& pub) {
  unsigned char raw[65];
  std::size_t len = sizeof raw;
  secp256k1_ec_pubkey_serialize(Ctx(), raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  const Hash256 h = Keccak(std::span<const std::uint8_t>(raw + 1, 64));
  Address20 out{};
  std::memcpy(out.data(), h.data() + 12, out.size());
  return out;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<Key> Key::FromScalar(const SecureBytes& scalar32) {
  if (scalar32.size() != 32) return Fail(kBadScalar);
  Key key;
  key.scalar_ = scalar32;
  ReduceModOrder(key.scalar_.data());
  // After the reduction only zero can fail the check. Every call that takes the scalar is
  // followed by a stack scrub: libsecp256k1 can leave it in the frames it returns from.
  const int valid = secp256k1_ec_seckey_verify(Ctx(), key.scalar_.data());
  ScrubStack();
  if (valid != 1) return Fail(kBadScalar);
  secp256k1_pubkey pub;
  const int created = secp256k1_ec_pubkey_create(Ctx(), &pub, key.scalar_.data());
  ScrubStack();
  if (created != 1) return Fail(kBadScalar);
  key.address_ = ChecksumHex(AddressBytes(pub));
  return key;
}

std::string Key::Address() const { return address_; }

SecureBytes Key::Scalar() const { return scalar_; }

Result<std::array<std::uint8_t, 65>> Key::SignDigest(const Hash256& digest) const {
  if (!valid()) return Fail(kNoKey);
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979; libsecp256k1 always produces low-S.
  const int ok = secp256k1_ecdsa_sign_recoverable(Ctx(), &sig, digest.data(), scalar_.data(),
                                                  nullptr, nullptr);
  ScrubStack();
  if (ok != 1) return Fail("signing failed");
  std::array<std::uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Ctx(), out.data(), &recid, &sig);
  out[64] = static_cast<std::uint8_t>(recid);
  return out;
}

Result<std::string> Key::SignPersonal(std::string_view text) const {
  if (!valid()) return Fail(kNoKey);
  auto raw = SignDigest(PersonalMessageHash(text));
  if (!raw) return Fail(raw.error());
  (*raw)[64] = static_cast<std::uint8_t>((*raw)[64] + 27);
  std::string sig = "0x" + base::HexEncode(*raw);
  if (sig.size() != 132) return Fail("bad signature length");
  return sig;
}

Result<Key> Generate() {
  SecureBytes candidate(32);
  for (;;) {
    if (auto st = base::RandomBytes({candidate.data(), candidate.size()}); !st) {
      return Fail(st.error());
    }
    // Rejection sampling keeps the distribution uniform over [1, n-1].
    const int valid = secp256k1_ec_seckey_verify(Ctx(), candidate.data());
    ScrubStack();
    if (valid == 1) break;
  }
  return Key::FromScalar(candidate);
}

Result<Key> KeyFromHex(std::string_view text) {
  std::string_view hex = base::TrimView(text);
  if (base::StartsWith(hex, "0x")) hex.remove_prefix(2);
  if (hex.size() != 64) return Fail(kBadScalar);
  auto bytes = base::HexDecodeSecure(hex);
  if (!bytes) return Fail(kBadScalar);
  return Key::FromScalar(*bytes);  // *bytes is wiped when it goes out of scope
}

std::string AddressOf(const Key& key) { return key.Address(); }

SecureBytes ScalarHex(const SecureBytes& scalar) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecureBytes out(2 + 2 * scalar.size());
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = 0; i < scalar.size(); ++i) {
    out[2 + 2 * i] = static_cast<std::uint8_t>(kDigits[scalar[i] >> 4]);
    out[3 + 2 * i] = static_cast<std::uint8_t>(kDigits[scalar[i] & 0x0f]);
  }
  return out;
}

std::string ChecksumHex(const Address20& addr) {
  std::string hex = base::HexEncode(addr);
  const Hash256 h = Keccak(hex);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const unsigned nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0F);
    if (hex[i] >= 'a' && hex[i] <= 'f' && nibble >= 8) hex[i] = static_cast<char>(hex[i] - 32);
  }
  return "0x" + hex;
}

Result<std::string> ChecksumAddress(std::string_view text) {
  const std::string_view s = base::TrimView(text);
  if (s.size() != 42 || s[0] != '0' || s[1] != 'x') return Fail("payout must be a 0x address");
  const std::string_view digits = s.substr(2);
  bool lower = false;
  bool upper = false;
  for (const char c : digits) {
    if (!IsHexDigit(c)) return Fail("payout must be a 0x address");
    lower |= (c >= 'a' && c <= 'f');
    upper |= (c >= 'A' && c <= 'F');
  }
  const auto bytes = base::HexDecode(digits);
  Address20 addr{};
  std::memcpy(addr.data(), bytes->data(), addr.size());
  std::string sum = ChecksumHex(addr);
  if (lower && upper && s != sum) return Fail("payout checksum does not match");
  return sum;
}

std::optional<Address20> ParseAddress(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  const auto bytes = base::HexDecode(text.substr(2));
  if (!bytes) return std::nullopt;
  Address20 a{};
  std::memcpy(a.data(), bytes->data(), a.size());
  return a;
}

Hash256 PersonalMessageHash(std::string_view message) {
  Keccak256 h;
  h.update(
      "\x19"
      "Ethereum Signed Message:\n");
  h.update(std::to_string(message.size()));
  h.update(message);
  return h.finish();
}

Result<Address20> RecoverDigest(const Hash256& digest,
                                std::span<const std::uint8_t, 65> signature) {
  int recid = signature[64];
  if (recid >= 27) recid -= 27;
  if (recid != 0 && recid != 1) return Fail("bad signature");
  secp256k1_ecdsa_recoverable_signature sig;
  // parse_compact refuses r or s not below the group order.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &sig, signature.data(), recid) !=
      1) {
    return Fail("bad signature");
  }
  // Only the low-S form is accepted, so a signature has exactly one valid encoding.
  secp256k1_ecdsa_signature plain;
  secp256k1_ecdsa_recoverable_signature_convert(Ctx(), &plain, &sig);
  if (secp256k1_ecdsa_signature_normalize(Ctx(), nullptr, &plain) != 0)
    return Fail("bad signature");
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(Ctx(), &pub, &sig, digest.data()) != 1) return Fail("bad signature");
  return AddressBytes(pub);
}

Result<std::string> RecoverPersonal(std::string_view message, std::string_view signature) {
  if (signature.size() != 132 || !base::StartsWith(signature, "0x")) return Fail("bad signature");
  const auto raw = base::HexDecode(signature.substr(2));
  if (!raw) return Fail("bad signature");
  auto signer = RecoverDigest(PersonalMessageHash(message),
                              std::span<const std::uint8_t, 65>(raw->data(), 65));
  if (!signer) return Fail(signer.error());
  return ChecksumHex(*signer);
}

}  // namespace zarn::eth
