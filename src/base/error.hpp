// Error values shared by every library: an error code for the few failures callers test by
// identity, and the operator-facing text (short, lower case, no final period).
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace zarn {

enum class ErrorCode {
  kFailed,             // any failure that callers do not tell apart
  kAgentExists,        // "agent already exists"
  kAgentRunning,       // "agent is already running"
  kKeyFileExists,      // "key file already exists"
  kPassphraseRefused,  // "key passphrase was refused"
  kPolicy,             // payment refused by the spending policy
  kCancelled,          // the operation's context was cancelled
  kNotFound,           // a file or record that does not exist (ENOENT)
  kExists,             // a file that must be new already exists (EEXIST)
  kTooLarge,           // a file or body above its size cap
  kLocked,             // a lock taken without waiting is held elsewhere
  kReverted,           // a chain node answered that the contract call reverted
  kNeedsPassphrase,    // an encrypted key is needed and no passphrase was given
  kLedgerRefused,      // the ledger refused a message for good (HTTP 400, 409 or 413)
};

struct Error {
  ErrorCode code = ErrorCode::kFailed;
  std::string text;

  bool Is(ErrorCode c) const { return code == c; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error{ErrorCode::kFailed, std::move(text)});
}
inline tl::unexpected<Error> Fail(ErrorCode code, std::string text) {
  return tl::unexpected<Error>(Error{code, std::move(text)});
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Sentinel errors with their fixed texts.
Error ErrAgentExists();
Error ErrAgentRunning();
Error ErrKeyFileExists();
Error ErrPassphraseRefused();
Error ErrCancelled();

// A system call failure in the usual "op path: reason" form, the reason being strerror's text
// with its first letter in lower case ("open /x: no such file or directory"). errno ENOENT gives
// the code kNotFound.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace zarn
