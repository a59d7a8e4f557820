// 402 challenges come from any server a payer visits. Input: one byte choosing where the rest
// goes (even: the PAYMENT-REQUIRED header value, odd: a body without header), then the bytes.
// What decodes is then selected from, as the payer does before signing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "x402/client.hpp"

using namespace zarn::x402;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool header = (data[0] & 1) == 0;
  auto c = header ? DecodeChallenge(rest, "") : DecodeChallenge(std::nullopt, rest);
  if (!c) {
    if (c.error().text.rfind("payment requirements", 0) != 0) std::abort();
    return 0;
  }
  if (c->accepts.empty() || c->accepts.size() > kMaxAccepts) std::abort();
  // A header holds only version 2; a body may hold either.
  if (header && c->version != 2) std::abort();
  for (const auto& r : c->accepts) {
    if (!r.raw.is_object()) std::abort();
    if (r.maxTimeoutSeconds && *r.maxTimeoutSeconds <= 0) std::abort();
    // What the payer echoes must encode to a header that decodes.
    if (!DecodeHeader(EncodeHeader(r.raw))) std::abort();
  }
  static const Client client = [] {
    Client cl;
    cl.Register("eip155:*",
                std::make_shared<ExactEvm>(*zarn::eth::KeyFromHex(std::string(64, '1'))));
    return cl;
  }();
  if (auto i = client.Select(*c); i && *i >= c->accepts.size()) std::abort();
  return 0;
}
