// The paying HTTP layer: a transport that answers a 402 challenge once with a payment.
#pragma once

#include <memory>

#include "net/http.hpp"
#include "x402/client.hpp"

namespace zarn::x402 {

// Sends the request through the lower transport. A 402 answer's challenge is decoded, the
// client creates a payment, and the same request is sent once more with it; the response hook
// sees the settlement of that answer, which is returned whatever its status. Redirects are
// never followed (a 3xx is an answer), and the request's timeout bounds the whole exchange.
// Errors: a request that already carries a payment header ("payment already attempted"), the
// challenge's decoding error, the client's errors, and transport errors.
class PayingTransport : public net::Transport {
 public:
  PayingTransport(std::shared_ptr<net::Transport> lower, std::shared_ptr<const Client> client);
  Result<net::Response> Do(const Context& ctx, const net::Request& req) override;

 private:
  std::shared_ptr<net::Transport> lower_;
  std::shared_ptr<const Client> client_;
};

}  // namespace zarn::x402
