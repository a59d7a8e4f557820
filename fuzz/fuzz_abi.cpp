// Contract-ABI return data from a node: decode arbitrary bytes as the registry's outputs and a
// few nested shapes. Whatever decodes encodes again, and that encoding decodes to the same
// values; decoded values never hold more bytes than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "eth/abi.hpp"

namespace {

using zarn::eth::abi::Type;
using zarn::eth::abi::Value;

bool Same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.number != b.number || a.address != b.address || a.data != b.data ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  return true;
}

std::size_t Held(const Value& v) {
  std::size_t n = v.data.size();
  for (const Value& c : v.items) n += Held(c);
  return n;
}

const std::vector<std::vector<Type>>& Shapes() {
  static const std::vector<std::vector<Type>> shapes = {
      {Type::Addr()},
      {Type::Blob()},
      {Type::Uint(), Type::Text()},
      {Type::Text(), Type::Array(Type::Tuple({Type::Text(), Type::Blob()}))},
      {Type::Array(Type::Array(Type::Uint())), Type::Array(Type::Text())},
      {Type::Tuple({Type::Uint(), Type::Addr()}), Type::Blob()},
  };
  return shapes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& shapes = Shapes();
  const std::vector<Type>& types = shapes[data[0] % shapes.size()];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  auto values = zarn::eth::abi::Decode(types, in);
  if (!values) return 0;
  if (values->size() != types.size()) std::abort();
  std::size_t held = 0;
  for (const Value& v : *values) held += Held(v);
  if (held > in.size()) std::abort();
  auto encoded = zarn::eth::abi::Encode(types, *values);
  if (!encoded) std::abort();
  auto again = zarn::eth::abi::Decode(types, *encoded);
  if (!again || again->size() != values->size()) std::abort();
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (!Same((*values)[i], (*again)[i])) std::abort();
  }
  return 0;
}
