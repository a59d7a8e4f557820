/*
 * Encodes, signs and decodes EIP-155 legacy transactions as RLP. Fields writes the six leading
 * fields that both signing passes share. SignLegacy first hashes those fields with chainId, 0, 0
 * appended, then signs that digest. It then rebuilds the list with v, r, s in the last three
 * slots. DecodeLegacy reverses this, checking each field's type and width.
 */
#include "eth/tx.hpp"

#include <algorithm>
#include <limits>

#include "eth/rlp.hpp"

namespace zarn::eth {
namespace {

constexpr char kBadTx[] = "bad transaction";

// The six fields every form of the transaction starts with.
rlp::Bytes Fields(const LegacyTx& tx) {
  rlp::Bytes out;
  rlp::PutUint(out, U256(tx.Nonce));
  rlp::PutUint(out, tx.GasPrice);
  rlp::PutUint(out, U256(tx.Gas));
  rlp::PutString(out, tx.To);
  rlp::PutUint(out, tx.Value);
  rlp::PutString(out, tx.Data);
  return out;
}

std::optional<std::uint64_t> ToU64(const rlp::Item& item) {
  auto v = rlp::ToUint(item);
  // ToUint already refuses leading zeros and more than 32 bytes; this adds the 64-bit bound for
  // nonce and gas.
  if (!v || *v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

Result<SignedTx> SignLegacy(const LegacyTx& tx, const Key& key, std::uint64_t chainId) {
  // 1. The signing payload carries the chain id and two empty values (EIP-155).
  rlp::Bytes unsigned_ = Fields(tx);
  rlp::PutUint(unsigned_, U256(chainId));
  rlp::PutUint(unsigned_, U256(0));
  rlp::PutUint(unsigned_, U256(0));
  const Hash256 digest = Keccak(rlp::List(unsigned_));

  // 2. A recoverable signature r || s || recid over that digest.
  auto sig = key.SignDigest(digest);
  if (!sig) return Fail(sig.error());
  const std::span<const std::uint8_t> r(sig->data(), 32);
  const std::span<const std::uint8_t> s(sig->data() + 32, 32);

  // 3. The transaction with v, r, s in place of the chain id and the empty values.
  rlp::Bytes signed_ = Fields(tx);
  // For example, chain id 1 with recovery id 1 gives v = 1*2 + 35 + 1 = 38.
  rlp::PutUint(signed_, U256(chainId) * 2 + 35 + (*sig)[64]);
  // r and s are 32 bytes each, so FromBigEndian always succeeds. PutUint then strips their leading
  // zeros.
  rlp::PutUint(signed_, *FromBigEndian(r));
  rlp::PutUint(signed_, *FromBigEndian(s));
  SignedTx out;
  out.Raw = rlp::List(signed_);
  out.Hash = Keccak(out.Raw);
  return out;
}

Result<DecodedTx> DecodeLegacy(std::span<const std::uint8_t> raw) {
  auto item = rlp::Decode(raw);
  // A signed legacy transaction is exactly nine items: the six fields plus v, r, s.
  if (!item || !item->list || item->items.size() != 9) return Fail(kBadTx);
  const auto& f = item->items;
  DecodedTx out;
  const auto nonce = ToU64(f[0]);
  const auto gasPrice = rlp::ToUint(f[1]);
  const auto gas = ToU64(f[2]);
  const auto value = rlp::ToUint(f[4]);
  const auto v = rlp::ToUint(f[6]);
  const auto r = rlp::ToUint(f[7]);
  const auto s = rlp::ToUint(f[8]);
  if (!nonce || !gasPrice || !gas || !value || !v || !r || !s) return Fail(kBadTx);
  // To must be exactly 20 bytes, so an empty To (contract creation) is refused.
  if (f[3].list || f[3].bytes.size() != 20 || f[5].list) return Fail(kBadTx);
  out.Tx.Nonce = *nonce;
  out.Tx.GasPrice = *gasPrice;
  out.Tx.Gas = *gas;
  std::copy(f[3].bytes.begin(), f[3].bytes.end(), out.Tx.To.begin());
  out.Tx.Value = *value;
  out.Tx.Data = f[5].bytes;
  out.V = *v;
  out.R = *r;
  out.S = *s;
  // Integer division drops the recovery bit: v = 38 gives (38-35)/2 = 1. The second test guards
  // the narrowing cast. A v of 27 or 28 leaves ChainID unset, and any other v below 35 is refused.
  if (*v >= 35 && (*v - 35) / 2 <= std::numeric_limits<std::uint64_t>::max()) {
    out.ChainID = static_cast<std::uint64_t>((*v - 35) / 2);
  } else if (*v != 27 && *v != 28) {
    return Fail(kBadTx);
  }
  return out;
}

}  // namespace zarn::eth
