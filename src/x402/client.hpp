// The paying side of x402: the exact-scheme EVM payment creator, a client that selects one of a
// challenge's requirements under a spend control and creates the payment, and the hooks through
// which the caller follows and vetoes each payment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "eth/key.hpp"
#include "x402/wire.hpp"

namespace zarn::x402 {

struct ExactEvmOptions {
  // When positive, no authorisation is valid for longer: validBefore is at most now plus this
  // many seconds, whatever the requirement's maxTimeoutSeconds. The requirement itself is
  // echoed unchanged.
  std::int64_t maxValiditySeconds = 0;
  // Unix seconds; absent: the system clock.
  std::function<std::int64_t()> clock;
  // Source of the 32-byte authorisation nonces; absent: the system's secure random source.
  std::function<Status(std::span<std::uint8_t>)> random;
};

// Creates exact-scheme payments on EVM networks: an EIP-3009 TransferWithAuthorization of the
// requirement's amount to its payee, signed as EIP-712 typed data under the token's domain
// (extra.name, extra.version, the network's chain id, the asset as verifying contract). Needs
// no chain access.
class ExactEvm {
 public:
  explicit ExactEvm(eth::Key signer, ExactEvmOptions options = {});

  // The payer's checksummed address.
  std::string address() const { return signer_.Address(); }
  // Why this creator cannot pay the requirement, or nothing when it can.
  std::optional<std::string> unusable(const Requirement& r) const;
  // {"authorization": {...}, "signature": "0x..."}. validAfter is "0"; validBefore is now plus
  // the requirement's maxTimeoutSeconds (capped as configured). Errors begin with
  // "bad payment requirement".
  Result<Json> CreatePayload(const Requirement& r) const;

 private:
  eth::Key signer_;
  ExactEvmOptions opts_;
};

// What the paying layer saw after the paid attempt.
struct PaidResponse {
  int status = 0;
  // Decoded from PAYMENT-RESPONSE (X-PAYMENT-RESPONSE for version 1); absent when the answer
  // carried none or it did not decode.
  std::optional<Settlement> settlement;
  // Why a settlement header that was present did not decode.
  std::string settlementError;
};

struct Hooks {
  // After a requirement was selected, before anything is signed. An error aborts the payment
  // and is returned unchanged by the creating call.
  std::function<Status(const Challenge&, const Requirement&)> beforeCreate;
  // After the payment was created: the whole payment payload as it will be sent (in version 2
  // the authorisation nonce is at payload.authorization.nonce). An error stops the payment
  // before it is sent and is returned unchanged by the creating call.
  std::function<Status(const Requirement&, const Json& paymentPayload)> afterCreate;
  // After the paid attempt was answered.
  std::function<void(const PaidResponse&)> onResponse;
};

// The most that one payment may cost, in dollars of a network's default stablecoin. Payments
// in any other asset are refused.
struct SpendControl {
  std::string maxAmountPerPayment = "$1";
};

struct Payment {
  Requirement requirement;
  Json payload;            // the PaymentPayload object
  std::string headerName;  // PAYMENT-SIGNATURE, or X-PAYMENT for version 1
  std::string headerValue;
};

class Client {
 public:
  explicit Client(SpendControl control = {});

  // The creator for a network ("eip155:84532", or "eip155:*" for every EVM network); the
  // scheme is "exact".
  void Register(std::string network, std::shared_ptr<const ExactEvm> scheme);
  Hooks& hooks() { return hooks_; }
  const Hooks& hooks() const { return hooks_; }

  // The requirement to pay, in this order: keep entries of a registered scheme and network
  // (none left: "no supported payment schemes ..."), drop those whose transfer method or
  // payment flow is not implemented, apply the spend control (none left: an error holding
  // "maxAmountPerPayment" or "spendControls"), then take the first.
  Result<std::size_t> Select(const Challenge& c) const;
  // The entries Select chooses among before its spend control: a registered scheme and
  // network, and an implemented transfer method; in the challenge's order.
  std::vector<std::size_t> Candidates(const Challenge& c) const;
  // Select, the before-hook, signing, the after-hook.
  Result<Payment> CreatePayment(const Challenge& c) const;

 private:
  const ExactEvm* schemeFor(const Requirement& r) const;

  SpendControl control_;
  std::vector<std::pair<std::string, std::shared_ptr<const ExactEvm>>> schemes_;
  Hooks hooks_;
};

}  // namespace zarn::x402
