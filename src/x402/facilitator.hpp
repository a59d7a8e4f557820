// The facilitator that verifies and settles payments for a resource server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/context.hpp"
#include "net/http.hpp"
#include "x402/wire.hpp"

namespace zarn::x402 {

struct VerifyResponse {
  bool isValid = false;
  std::string invalidReason;
  std::string invalidMessage;
  std::string payer;
};

struct SupportedKind {
  int x402Version = 0;
  std::string scheme;
  std::string network;
};

// How a call to the facilitator failed when it gave no verdict: it could not be reached or
// refused the call (the payer is told in a 402), or it answered with something that is not a
// verdict or not in time (502).
struct FacilitatorError {
  enum class Kind { kUnreachable, kBadAnswer };
  Kind kind = Kind::kUnreachable;
  std::string text;
};
template <class T>
using FacilitatorResult = tl::expected<T, FacilitatorError>;

class Facilitator {
 public:
  virtual ~Facilitator() = default;
  // payload: the PaymentPayload as the payer sent it; requirement: the server's own matching
  // requirement.
  virtual FacilitatorResult<VerifyResponse> Verify(const Context& ctx, const Json& payload,
                                                   const Json& requirement) = 0;
  virtual FacilitatorResult<Settlement> Settle(const Context& ctx, const Json& payload,
                                               const Json& requirement) = 0;
  virtual FacilitatorResult<std::vector<SupportedKind>> Supported(const Context& ctx) = 0;
};

// A facilitator over HTTP: POST <base>/verify and <base>/settle, GET <base>/supported, each
// bounded by the timeout. Non-2xx answers that still carry a verdict (isValid, success) count
// as that verdict; other non-2xx answers are "facilitator <op> failed (<status>): <excerpt>".
// Redirects are not followed.
class HTTPFacilitator : public Facilitator {
 public:
  static constexpr std::chrono::seconds kTimeout{90};

  // http absent: libcurl.
  explicit HTTPFacilitator(std::string baseURL, std::shared_ptr<net::Transport> http = nullptr,
                           std::chrono::milliseconds timeout = kTimeout);

  FacilitatorResult<VerifyResponse> Verify(const Context& ctx, const Json& payload,
                                           const Json& requirement) override;
  FacilitatorResult<Settlement> Settle(const Context& ctx, const Json& payload,
                                       const Json& requirement) override;
  FacilitatorResult<std::vector<SupportedKind>> Supported(const Context& ctx) override;

  const std::string& base() const { return base_; }

 private:
  struct Answer {
    int status = 0;
    std::optional<Json> body;  // a JSON object
    std::string text;          // the raw body, for messages
  };
  FacilitatorResult<Answer> Call(const Context& ctx, std::string_view op, const Json* body);
  // The answer of verify or settle when it carries its boolean verdict member.
  FacilitatorResult<Json> Verdict(const Context& ctx, std::string_view op, const Json& payload,
                                  const Json& requirement, std::string_view key);

  std::string base_;
  std::shared_ptr<net::Transport> http_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zarn::x402
