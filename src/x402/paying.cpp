/*
 * Sends a request unpaid and, on a 402, has the client pay that challenge and sends the same
 * request once more with the payment header added. Both sends share one deadline taken from the
 * request's timeout. The response hook learns the paid answer's receipt, or why it failed to
 * decode, and that answer is returned whatever its status.
 */
#include "x402/paying.hpp"

#include <chrono>

namespace zarn::x402 {

PayingTransport::PayingTransport(std::shared_ptr<net::Transport> lower,
                                 std::shared_ptr<const Client> client)
    : lower_(std::move(lower)), client_(std::move(client)) {}

Result<net::Response> PayingTransport::Do(const Context& ctx, const net::Request& req) {
  if (net::FindHeader(req.headers, kPaymentSignature) || net::FindHeader(req.headers, kXPayment)) {
    return Fail("payment already attempted");
  }
  // One deadline for the unpaid request, the payment and the paid request together.
  const Context exchange = ctx.WithTimeout(req.timeout);
  net::Request first = req;
  first.followRedirects = false;
  auto answer = lower_->Do(exchange, first);
  // A transport error or any status other than 402 is returned as it is, and no payment is made.
  if (!answer || answer->status != 402) return answer;

  const auto header = answer->header(kPaymentRequired);
  auto challenge = DecodeChallenge(header ? std::optional<std::string_view>(*header) : std::nullopt,
                                   answer->body);
  if (!challenge) return Fail(challenge.error());
  auto payment = client_->CreatePayment(*challenge);
  if (!payment) return Fail(payment.error());

  net::Request paid = first;
  paid.headers.emplace_back(payment->headerName, payment->headerValue);
  // The paid send gets only the time left, rounded up and floored at 1 ms, so that a nearly spent
  // deadline never gives a zero or negative timeout; 0.4 ms left gives 1 ms.
  if (auto deadline = exchange.deadline()) {
    paid.timeout =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()));
  }
  auto final = lower_->Do(exchange, paid);
  if (!final) return final;

  PaidResponse seen;
  seen.status = final->status;
  auto receipt = final->header(kPaymentResponse);
  if (!receipt) receipt = final->header(kXPaymentResponse);
  if (receipt) {
    if (auto s = DecodeSettlement(*receipt)) {
      seen.settlement = std::move(*s);
    } else {
      seen.settlementError = s.error().text;
    }
  }
  if (client_->hooks().onResponse) client_->hooks().onResponse(seen);
  return final;
}

}  // namespace zarn::x402
