/*
 * Builds the fixed sentinel errors and turns errno values into "op path: reason" errors, mapping
 * ENOENT and EEXIST to codes callers test by identity.
 */
#include "base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zarn {

Error ErrAgentExists() { return {ErrorCode::kAgentExists, "agent already exists"}; }
Error ErrAgentRunning() { return {ErrorCode::kAgentRunning, "agent is already running"}; }
Error ErrKeyFileExists() { return {ErrorCode::kKeyFileExists, "key file already exists"}; }
Error ErrPassphraseRefused() {
  return {ErrorCode::kPassphraseRefused, "key passphrase was refused"};
}
Error ErrCancelled() { return {ErrorCode::kCancelled, "context canceled"}; }

Error SysError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string reason = msg ? msg : "unknown error";
  // Lower-cases only a leading capital followed by a non-capital, so "No such file or directory"
  // becomes "no such file or directory" while an all-capital start such as an acronym stays as it
  // is.
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      (reason.size() < 2 || !std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op);
  // An empty path gives "op: reason" with no double space.
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(reason);
  const ErrorCode code = err == ENOENT   ? ErrorCode::kNotFound
                         : err == EEXIST ? ErrorCode::kExists
                                         : ErrorCode::kFailed;
  return {code, std::move(text)};
}

}  // namespace zarn
