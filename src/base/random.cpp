/*
 * Fills a buffer from OpenSSL's random generator and turns an OpenSSL error into a readable
 * failure.
 */
#include "base/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>
#include <string>

namespace zarn::base {

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // RAND_bytes takes its length as an int.
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("random source: request too large");
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  // The error is taken off the queue and the queue cleared, so no stale entry reaches a later
  // OpenSSL caller.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Fail(std::string("random source: ") + (reason != nullptr ? reason : "failure"));
}

}  // namespace zarn::base
