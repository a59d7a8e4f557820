#include "base/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

namespace zarn::base {

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Fail(std::string("random source: ") + (reason != nullptr ? reason : "failure"));
}

}  // namespace zarn::base
