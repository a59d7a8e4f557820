// RLP decoding of arbitrary bytes, and legacy transactions built on it. Whatever decodes must
// encode back to the very same bytes (one encoding per value).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/rlp.hpp"
#include "eth/tx.hpp"

namespace {

using zarn::eth::rlp::Bytes;
using zarn::eth::rlp::Item;

Bytes Encode(const Item& item) {
  if (!item.list) {
    Bytes out;
    zarn::eth::rlp::PutString(out, item.bytes);
    return out;
  }
  Bytes payload;
  for (const Item& child : item.items) {
    const Bytes b = Encode(child);
    payload.insert(payload.end(), b.begin(), b.end());
  }
  return zarn::eth::rlp::List(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto item = zarn::eth::rlp::Decode(in)) {
    const Bytes again = Encode(*item);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    if (!item->list) {
      if (auto v = zarn::eth::rlp::ToUint(*item); v && !item->bytes.empty() && *v == 0) {
        std::abort();  // a canonical integer has no leading zero byte
      }
    }
  }
  if (auto tx = zarn::eth::DecodeLegacy(in)) {
    if (tx->ChainID && tx->V < 35) std::abort();
    if (!tx->ChainID && tx->V != 27 && tx->V != 28) std::abort();
  }
  return 0;
}
