/*
 * Encodes values into the contract ABI's head/tail layout and decodes them back out, for the types
 * declared in eth/abi.hpp. Encoding recurses through EncodeValue and EncodeSequence. Each tuple or
 * array body is built as a head of static parts and offsets plus a tail of dynamic parts, then
 * appended to the caller's buffer. Decoding mirrors this with a Decoder whose byte budget starts
 * at the input size and shrinks with every word or body read, so repeated offsets to the same
 * bytes run it out. EncodeCall puts the four-byte selector of the signature built by TypeName in
 * front of the arguments.
 */
#include "eth/abi.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "eth/keccak.hpp"

namespace zarn::eth::abi {
namespace {

constexpr char kMismatch[] = "abi: value does not match its type";
constexpr char kBadData[] = "abi: bad data";
constexpr std::size_t kWord = 32;

// A type is dynamic when its encoding needs a length or an offset. Strings, bytes and arrays
// always do; tuples only when some component does. For example, (uint256,address) is static and
// (uint256,string) is dynamic.
bool IsDynamic(const Type& t) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kArray:
      return true;
    case Kind::kTuple:
      return std::any_of(t.elems.begin(), t.elems.end(), IsDynamic);
    default:
      return false;
  }
}

// Bytes a value of a static type takes in its tuple's head.
std::size_t StaticSize(const Type& t) {
  // Only a static tuple is wider than one word, and its width is the sum of its parts:
  // (uint256,(address,uint256)) takes 96 bytes.
  if (t.kind != Kind::kTuple) return kWord;
  std::size_t n = 0;
  for (const Type& c : t.elems) n += StaticSize(c);
  return n;
}

void PutWord(Bytes& out, const U256& v) {
  const auto w = ToWord(v);
  out.insert(out.end(), w.begin(), w.end());
}

// Writes a length word, then the bytes, then zeros up to the next word boundary. A 5-byte value
// takes 32 + 5 + 27 = 64 bytes, a 32-byte value gets no padding, and an empty value is the length
// word alone.
void PutPadded(Bytes& out, std::span<const std::uint8_t> b) {
  PutWord(out, U256(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  out.resize(out.size() + (kWord - b.size() % kWord) % kWord, 0);
}

Status EncodeValue(Bytes& out, const Type& t, const Value& v);

// The tuple encoding: static parts and offsets in the head, dynamic parts after it. `typeAt`
// gives the type of component i (an array repeats one type).
Status EncodeSequence(Bytes& out, const std::function<const Type&(std::size_t)>& typeAt,
                      const std::vector<Value>& values) {
  // Offsets count from the start of this head, so its full size must be known before any tail is
  // written. For (uint256,string "abc") the head is 64 bytes and the offset word says 64; the tail
  // holds the length 3 and "abc" padded to one word.
  std::size_t headSize = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Type& t = typeAt(i);
    headSize += IsDynamic(t) ? kWord : StaticSize(t);
  }
  Bytes head;
  Bytes tail;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Type& t = typeAt(i);
    if (IsDynamic(t)) {
      // The offset of this part is the head size plus what the tail already holds, so it is
      // written before the part is appended to the tail.
      PutWord(head, U256(headSize + tail.size()));
      if (auto st = EncodeValue(tail, t, values[i]); !st) return st;
    } else if (auto st = EncodeValue(head, t, values[i]); !st) {
      return st;
    }
  }
  // Head and tail are built apart and appended only once every component has succeeded, so a
  // failing value leaves out unchanged at this level.
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return {};
}

Status EncodeValue(Bytes& out, const Type& t, const Value& v) {
  // A kind mismatch fails before anything is written for this value.
  if (v.kind != t.kind) return Fail(kMismatch);
  switch (t.kind) {
    case Kind::kUint256:
      PutWord(out, v.number);
      return {};
    case Kind::kAddress:
      // An address fills the low 20 bytes of its word, after 12 zero bytes.
      out.resize(out.size() + 12, 0);
      out.insert(out.end(), v.address.begin(), v.address.end());
      return {};
    case Kind::kString:
    case Kind::kBytes:
      PutPadded(out, v.data);
      return {};
    case Kind::kTuple:
      if (v.items.size() != t.elems.size()) return Fail(kMismatch);
      return EncodeSequence(
          out, [&](std::size_t i) -> const Type& { return t.elems[i]; }, v.items);
    case Kind::kArray:
      // An array type carries exactly one element type. Its length word comes before the element
      // sequence, so element offsets count from just after the length word.
      if (t.elems.size() != 1) return Fail(kMismatch);
      PutWord(out, U256(v.items.size()));
      return EncodeSequence(
          out, [&](std::size_t) -> const Type& { return t.elems[0]; }, v.items);
  }
  return Fail(kMismatch);
}

// ---- decoding ----

struct Decoder {
  // Bytes the decoded values may still hold; see Decode.
  std::size_t budget;

  // A word at `at` of `data` that must be a size or offset no larger than `limit`.
  static std::optional<std::size_t> Size(std::span<const std::uint8_t> data, std::size_t at,
                                         std::size_t limit) {
    // The word must lie wholly inside data, its upper 24 bytes must be zero, and its low 8 bytes,
    // read big-endian, must not exceed limit.
    if (at > data.size() || data.size() - at < kWord) return std::nullopt;
    for (std::size_t i = 0; i < kWord - 8; ++i) {
      if (data[at + i] != 0) return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = kWord - 8; i < kWord; ++i) v = (v << 8) | data[at + i];
    if (v > limit) return std::nullopt;
    return static_cast<std::size_t>(v);
  }

  // Fails without touching the budget when n is more than what remains.
  bool spend(std::size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  }

  // A value whose encoding starts at data[at]: static values in place, dynamic ones at the
  // start of `data` (their tuple's offsets are resolved by the caller).
  Result<Value> value(const Type& t, std::span<const std::uint8_t> data, std::size_t at) {
    Value v;
    v.kind = t.kind;
    switch (t.kind) {
      case Kind::kUint256:
      case Kind::kAddress: {
        // Each static word costs 32 bytes of budget.
        if (at > data.size() || data.size() - at < kWord || !spend(kWord)) return Fail(kBadData);
        const auto word = data.subspan(at, kWord);
        if (t.kind == Kind::kUint256) {
          v.number = *FromBigEndian(word);
        } else {
          // An address word with any nonzero byte among its upper 12 is rejected rather than cut
          // down to 20 bytes.
          if (std::any_of(word.begin(), word.begin() + 12, [](auto b) { return b != 0; })) {
            return Fail(kBadData);
          }
          std::copy(word.begin() + 12, word.end(), v.address.begin());
        }
        return v;
      }
      case Kind::kString:
      case Kind::kBytes: {
        const auto len = Size(data, at, data.size());
        // Size bounds the length only by the whole data. This check also requires the body to fit
        // after the length word, and the charge is the length word plus the unpadded body.
        if (!len || data.size() - at - kWord < *len || !spend(kWord + *len)) return Fail(kBadData);
        const auto body = data.subspan(at + kWord, *len);
        v.data.assign(body.begin(), body.end());
        return v;
      }
      case Kind::kTuple: {
        // A tuple is decoded as its own sequence starting at at. That is in place when the tuple
        // is static, and at 0 of the span its offset selected when it is dynamic.
        if (at > data.size()) return Fail(kBadData);
        auto items = sequence([&](std::size_t i) -> const Type& { return t.elems[i]; },
                              t.elems.size(), data.subspan(at));
        if (!items) return Fail(items.error());
        v.items = std::move(*items);
        return v;
      }
      case Kind::kArray: {
        if (t.elems.size() != 1) return Fail(kBadData);
        // Every element takes at least one word of the data after the length.
        const auto n = Size(data, at, data.size() / kWord);
        // Only the length word is charged here; each element is charged as it is read.
        if (!n || !spend(kWord)) return Fail(kBadData);
        auto items = sequence([&](std::size_t) -> const Type& { return t.elems[0]; }, *n,
                              data.subspan(at + kWord));
        if (!items) return Fail(items.error());
        v.items = std::move(*items);
        return v;
      }
    }
    return Fail(kBadData);
  }

  // The components of one tuple encoding that starts at data[0].
  Result<std::vector<Value>> sequence(const std::function<const Type&(std::size_t)>& typeAt,
                                      std::size_t count, std::span<const std::uint8_t> data) {
    std::vector<Value> out;
    // head walks this sequence's head. A dynamic component reads an offset there and is decoded
    // from data.subspan(offset), so offsets count from the sequence's start.
    std::size_t head = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const Type& t = typeAt(i);
      if (IsDynamic(t)) {
        const auto off = Size(data, head, data.size());
        if (!off) return Fail(kBadData);
        auto v = value(t, data.subspan(*off), 0);
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
        head += kWord;
      } else {
        auto v = value(t, data, head);
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
        // A static tuple advances the head by its full inline size, not by one word.
        head += StaticSize(t);
      }
    }
    return out;
  }
};

}  // namespace

// Builds the canonical names used in signatures. An array without an element type is named "?[]".
std::string TypeName(const Type& t) {
  switch (t.kind) {
    case Kind::kUint256:
      return "uint256";
    case Kind::kAddress:
      return "address";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kArray:
      return (t.elems.empty() ? std::string("?") : TypeName(t.elems[0])) + "[]";
    case Kind::kTuple: {
      std::string s = "(";
      for (std::size_t i = 0; i < t.elems.size(); ++i) {
        if (i > 0) s += ',';
        s += TypeName(t.elems[i]);
      }
      return s + ")";
    }
  }
  return "?";
}

// Each factory sets the kind and only the one field that kind uses; all other fields keep their
// defaults.
Value Value::Uint(const U256& v) {
  Value x;
  x.kind = Kind::kUint256;
  x.number = v;
  return x;
}
Value Value::Addr(const Address20& a) {
  Value x;
  x.kind = Kind::kAddress;
  x.address = a;
  return x;
}
Value Value::Text(std::string_view s) {
  Value x;
  x.kind = Kind::kString;
  x.data.assign(s.begin(), s.end());
  return x;
}
Value Value::Blob(std::span<const std::uint8_t> b) {
  Value x;
  x.kind = Kind::kBytes;
  x.data.assign(b.begin(), b.end());
  return x;
}
Value Value::Tuple(std::vector<Value> components) {
  Value x;
  x.kind = Kind::kTuple;
  x.items = std::move(components);
  return x;
}
Value Value::Array(std::vector<Value> elems) {
  Value x;
  x.kind = Kind::kArray;
  x.items = std::move(elems);
  return x;
}

// The selector is the first four bytes of the Keccak hash of the signature text, so the text must
// be the canonical form with no blanks.
std::array<std::uint8_t, 4> Selector(std::string_view signature) {
  const Hash256 h = Keccak(signature);
  return {h[0], h[1], h[2], h[3]};
}

Result<Bytes> Encode(const std::vector<Type>& types, const std::vector<Value>& values) {
  if (types.size() != values.size()) return Fail(kMismatch);
  Bytes out;
  if (auto st = EncodeSequence(
          out, [&](std::size_t i) -> const Type& { return types[i]; }, values);
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<Bytes> EncodeCall(std::string_view name, const std::vector<Type>& types,
                         const std::vector<Value>& values) {
  // The argument list is named as one tuple. For name "ownerOf" and types {Uint()}, the signature
  // is "ownerOf(uint256)".
  const std::string signature(std::string(name) + TypeName(Type::Tuple(types)));
  auto args = Encode(types, values);
  // An encoding error is returned as is, with no selector.
  if (!args) return args;
  const auto sel = Selector(signature);
  Bytes out(sel.begin(), sel.end());
  out.insert(out.end(), args->begin(), args->end());
  return out;
}

Result<std::vector<Value>> Decode(const std::vector<Type>& types,
                                  std::span<const std::uint8_t> data) {
  // An empty types list decodes to an empty list, whatever the data holds.
  Decoder d{data.size()};
  return d.sequence([&](std::size_t i) -> const Type& { return types[i]; }, types.size(), data);
}

}  // namespace zarn::eth::abi
