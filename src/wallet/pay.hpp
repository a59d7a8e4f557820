// Paying an x402 resource from the bot wallet: the challenge handling the program keeps in its
// own hands (capping, choosing, classifying, caps), the preview, the payment with its
// reservation in the spend log, and the "spend" record on the ledger.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/layout.hpp"
#include "base/context.hpp"
#include "base/dir.hpp"
#include "base/error.hpp"
#include "base/secure.hpp"
#include "eth/key.hpp"
#include "net/http.hpp"
#include "wallet/doc.hpp"
#include "wallet/policy.hpp"

namespace zarn::wallet {

// No payment authorisation is valid for longer than this (a pending reservation lives as long).
inline constexpr std::int64_t kChallengeCapSeconds = 120;
// Unpaid and paid answers are read up to this many bytes.
inline constexpr std::size_t kAnswerLimit = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kPreviewTimeout{30};
inline constexpr std::chrono::seconds kPayTimeout{90};
inline constexpr std::size_t kMaxResourceBytes = 512;
inline constexpr std::size_t kMaxNonceChars = 80;

// ---- Challenge handling ----

// Every accepts entry whose maxTimeoutSeconds is a number above 120 gets 120; the result is
// compact JSON with sorted members. Input that is not such a challenge, or that needs no
// change, comes back byte for byte.
std::string capChallenge(std::string_view bytes);

struct Accept {
  std::string Network;
  std::string Asset;
  std::string PayTo;
  std::string Amount;
};
// The requirement a preview reports: the first "exact" entry on Base Sepolia in USDC, else the
// first "exact" entry. Errors: "payment requirements" (not a challenge), the Base Sepolia
// policy refusal (no "exact" entry).
Result<Accept> pickAccept(std::string_view bytes);

// What a failed exchange means: the before-hook's refusal first, then the client's spend
// control and unsupported networks as policy refusals; anything else unchanged.
Status classifyPay(const std::optional<Error>& failure, const std::optional<Error>& refusal);
Error sepoliaOnly(const Error& failure);
// The tighter of the wallet's cap and the run's cap (atomic units). A run cap that is not a
// positive integer is refused as "bad amount", an unreadable wallet cap as "bad spend cap".
Result<std::string> tighterCap(std::string_view walletCap, std::string_view requested);
// Atomic units as a dollar text for the payment client's spend control ("$0.5"); "$1" for
// anything unreadable or negative.
std::string USDCap(std::string_view atomic);

// The transport under the paying layer: a payment header is also sent under its version 1
// name, and a 402 answer is read up to kAnswerLimit. The challenge reaches the payment client
// as the server sent it, since the server compares the requirement echoed back with its own
// member by member; the authorisation window is capped where the payment is signed instead.
class payTransport : public net::Transport {
 public:
  explicit payTransport(std::shared_ptr<net::Transport> lower) : lower_(std::move(lower)) {}
  Result<net::Response> Do(const Context& ctx, const net::Request& req) override;

 private:
  std::shared_ptr<net::Transport> lower_;
};

// ---- The pay flow ----

struct PayOptions {
  std::string Root;
  std::string Name;
  std::string URL;
  std::string MaxAtomic;  // blank: no run cap
  bool DryRun = false;
  const SecureBytes* Passphrase = nullptr;
  std::vector<std::string> LedgerURLs;  // empty: the default bases
  std::function<Time()> Now;            // absent: the system clock
  // Absent: libcurl. Timeout zero: 30 s for a preview, 90 s for the whole payment exchange.
  std::shared_ptr<net::Transport> HTTP;
  std::chrono::milliseconds Timeout{0};
};

struct PayResult {
  std::string Agent;
  std::string Wallet;
  std::string Tx;
  std::string PayTo;
  std::string Amount;
  std::string Resource;
  std::string Ledger;
  std::string Explorer;
};

// A result and an error together: a payment that went through keeps its transaction in the
// result even when a later step failed.
struct PayOutcome {
  PayResult Result;
  Status Err;
};

PayOutcome Preview(const Context& ctx, const PayOptions& opts);
PayOutcome Pay(const Context& ctx, const PayOptions& opts);
// Posts the wallet's last settled payment when the ledger does not have it yet.
PayOutcome Record(const Context& ctx, const PayOptions& opts);

// A policy refusal when the ledger marks the agent frozen; an unreachable ledger refuses
// nothing.
Status rejectFrozen(const Context& ctx, const std::vector<std::string>& ledgerURLs,
                    std::string_view address);
// Signs and posts the document's last payment as a "spend" message; gives the ledger link.
Result<std::string> record(const Context& ctx, const agent::Layout& layout, const eth::Key& key,
                           const std::vector<std::string>& ledgerURLs, const Doc& doc, Time t);
// The pay flow's holds of the wallet's lock after the approval (approvePayment): once the
// payment is signed, its reservation gets the nonce and lasts at least until the signed end of
// the authorisation (a failure stops the payment before it is sent); then the settlement, booked
// in the log and (by book, unless that reservation was settled before) in wallet.json in one
// hold, never twice.
Status notePayment(const base::Dir& dir, std::string_view id, std::string_view nonce,
                   Time validBefore);
struct Booking {
  Doc doc;             // the document as saved, when saved
  bool saved = false;  // wallet.json holds the payment
  Status err;          // what failed; the log and the document may still hold the payment
};
Booking bookSettlement(const base::Dir& dir, std::string_view id, std::string_view tx, Time t,
                       const std::function<void(Doc&)>& book);

// Posting a settled payment to the ledger happens at most once across processes: the run that
// posts holds this lock (in the wallet's home) from the decision to the mark, and the others
// decide after it.
inline constexpr std::string_view kRecordingLock = "recording.lock";
Result<base::File> LockRecording(const base::Dir& dir);
// The document's last payment still waits for the ledger (neither recorded nor refused).
bool NeedsRecording(const Doc& doc);
// Marks the document's last payment, when it is still tx, recorded (empty refusal) or refused
// for good by the ledger (the refusal's text).
Status markRecorded(const base::Dir& dir, std::string_view tx, std::string_view refusal);

// The block-explorer link of a Base Sepolia transaction.
std::string explorerLink(std::string_view tx);

}  // namespace zarn::wallet
