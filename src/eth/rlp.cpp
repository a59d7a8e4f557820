#include "eth/rlp.hpp"

namespace zarn::eth::rlp {
namespace {

constexpr char kBad[] = "bad rlp";

// Appends a header for a payload of `len` bytes: `shortBase` + len up to 55 bytes, otherwise
// `shortBase` + 55 + the length of the big-endian length, then that length.
void PutHeader(Bytes& out, std::size_t len, std::uint8_t shortBase) {
  if (len <= 55) {
    out.push_back(static_cast<std::uint8_t>(shortBase + len));
    return;
  }
  const std::vector<std::uint8_t> lenBytes = MinimalBytes(U256(len));
  out.push_back(static_cast<std::uint8_t>(shortBase + 55 + lenBytes.size()));
  out.insert(out.end(), lenBytes.begin(), lenBytes.end());
}

struct Reader {
  std::span<const std::uint8_t> data;

  // Decodes the item at data[pos] and advances pos past it.
  Result<Item> item(std::size_t& pos, int depth) const {
    if (pos >= data.size()) return Fail(kBad);
    const std::uint8_t b = data[pos++];
    Item out;
    if (b < 0x80) {
      out.bytes.push_back(b);
      return out;
    }
    const bool list = b >= 0xc0;
    const std::uint8_t base = list ? 0xc0 : 0x80;
    std::size_t len = 0;
    if (b - base <= 55) {
      len = b - base;
    } else {
      const std::size_t lenOfLen = b - base - 55;
      if (lenOfLen > sizeof(std::size_t) || data.size() - pos < lenOfLen) return Fail(kBad);
      if (data[pos] == 0) return Fail(kBad);  // leading zero in the length
      for (std::size_t i = 0; i < lenOfLen; ++i) len = (len << 8) | data[pos++];
      if (len <= 55) return Fail(kBad);  // the short form was required
    }
    if (data.size() - pos < len) return Fail(kBad);
    const std::span<const std::uint8_t> payload = data.subspan(pos, len);
    pos += len;
    if (!list) {
      // A single byte below 0x80 is its own encoding.
      if (len == 1 && payload[0] < 0x80) return Fail(kBad);
      out.bytes.assign(payload.begin(), payload.end());
      return out;
    }
    if (depth >= kMaxDepth) return Fail(kBad);
    out.list = true;
    const Reader inner{payload};
    std::size_t at = 0;
    while (at < payload.size()) {
      auto child = inner.item(at, depth + 1);
      if (!child) return child;
      out.items.push_back(std::move(*child));
    }
    return out;
  }
};

}  // namespace

void PutString(Bytes& out, std::span<const std::uint8_t> s) {
  if (s.size() == 1 && s[0] < 0x80) {
    out.push_back(s[0]);
    return;
  }
  PutHeader(out, s.size(), 0x80);
  out.insert(out.end(), s.begin(), s.end());
}

void PutUint(Bytes& out, const U256& v) { PutString(out, MinimalBytes(v)); }

Bytes List(std::span<const std::uint8_t> payload) {
  Bytes out;
  PutHeader(out, payload.size(), 0xc0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Item> Decode(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  auto item = Reader{data}.item(pos, 0);
  if (!item) return item;
  if (pos != data.size()) return Fail(kBad);
  return item;
}

Result<U256> ToUint(const Item& item) {
  if (item.list || item.bytes.size() > 32 || (!item.bytes.empty() && item.bytes[0] == 0)) {
    return Fail(kBad);
  }
  return *FromBigEndian(item.bytes);
}

}  // namespace zarn::eth::rlp
