/*
 * Previews, makes and posts wallet payments to resources that answer HTTP 402. Pay opens the key
 * pair, tightens the cap for the run, and under the recording lock first posts any earlier payment
 * the ledger has not heard of. It then asks the ledger whether the agent is frozen and sends the
 * request through a paying transport. The client's hooks reserve the payment, note its nonce and
 * validity, and capture the settlement. A settlement is booked into the spend log and the
 * document, posted as a signed spend, and marked recorded. Preview makes the same choice and
 * policy check without a key, and Record posts the document's last payment on its own.
 */
#include "wallet/pay.hpp"

#include <charconv>

#include "agent/wallet_home.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/notice.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "ledger/client.hpp"
#include "wallet/amounts.hpp"
#include "wallet/store.hpp"
#include "wallet/wallet.hpp"
#include "x402/client.hpp"
#include "x402/paying.hpp"

namespace zarn::wallet {
namespace {

using nlohmann::ordered_json;

// Nesting limit passed to every JSON parse of a challenge in this file.
constexpr int kMaxDepth = 32;
constexpr std::string_view kOnlySepolia = "only Base Sepolia (eip155:84532) payments are enabled";

// Gives an empty string for a missing or non-string member, so callers cannot tell absent from
// empty.
std::string strField(const ordered_json& o, std::string_view key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Uses the clock in the options when one is set, otherwise the system clock.
Time NowOf(const PayOptions& o) { return o.Now ? o.Now() : std::chrono::system_clock::now(); }

// The document's cap tightened by the run's cap, when one is given.
Status ApplyRunCap(Doc& doc, std::string_view runCap) {
  // Example: a document cap of "1000000" with a run cap of "250000" becomes "250000"; a run cap of
  // "5000000" leaves "1000000".
  if (base::IsBlank(runCap)) return {};
  auto cap = tighterCap(doc.MaxAtomic, base::Trim(runCap));
  if (!cap) return Fail(cap.error());
  doc.MaxAtomic = *cap;
  return {};
}

// Gives nullopt when the header is not valid base64, so Preview falls back to the response body.
std::optional<std::string> Decoded(std::string_view base64) {
  auto bytes = base::Base64Decode(base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Unix seconds in decimal, as an authorisation's validBefore is written.
std::optional<Time> UnixSeconds(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses empty text, overflow, any trailing character ("12x" stops before the end) and negative
  // values; from_chars also refuses a leading "+" or space.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) {
    return std::nullopt;
  }
  return Time{std::chrono::seconds(v)};
}

// The payment client of a run and of its preview, so that both choose the same requirement:
// the run's cap in dollars as its one spend control, and the exact scheme on Base Sepolia.
std::shared_ptr<x402::Client> PaymentClient(const Doc& capped, eth::Key key) {
  // Bounds the signed authorisation's validity by the same cap that capChallenge applies to
  // offers.
  x402::ExactEvmOptions evmOpts;
  evmOpts.maxValiditySeconds = kChallengeCapSeconds;
  auto scheme = std::make_shared<x402::ExactEvm>(std::move(key), evmOpts);
  // The spend control sees the atomic cap in dollars, for example "1000000" becomes "$1".
  auto client = std::make_shared<x402::Client>(x402::SpendControl{USDCap(capped.MaxAtomic)});
  client->Register(std::string(kNetwork), scheme);
  return client;
}

// What a payment would pay: the payment client's choice. When its spend control refuses every
// offer, the first offer it could otherwise pay, which the policy then refuses with its reason.
Result<x402::Requirement> previewChoice(const x402::Challenge& c, const Doc& capped) {
  // An empty key is enough here: this client only selects and never signs.
  auto client = PaymentClient(capped, eth::Key{});
  auto index = client->Select(c);
  if (index) return c.accepts[*index];
  const std::string& why = index.error().text;
  // A refusal by the spend control is recognised only by these words in the client's error text.
  if (Contains(why, "maxAmountPerPayment") || Contains(why, "spendControls")) {
    const auto candidates = client->Candidates(c);
    // Returns the first candidate so that Allow refuses it with the policy's own reason.
    if (!candidates.empty()) return c.accepts[candidates.front()];
  }
  return Fail(classifyPay(index.error(), std::nullopt).error());
}

// What the hooks learn during one exchange.
struct Run {
  // Set in beforeCreate for every requirement the client tries to create a payment for.
  std::optional<Decision> decision;
  // Held only for policy errors, so classifyPay can report them ahead of the client's wrapped
  // failure.
  std::optional<Error> refusal;
  std::string id;
  std::string nonce;
  // Kept only for a successful settlement that names a transaction.
  std::optional<x402::Settlement> settlement;
};

}  // namespace

// ---- Challenge handling ----

std::string capChallenge(std::string_view bytes) {
  // Any text that is not an object with an "accepts" array comes back unchanged.
  auto parsed = base::ParseJSON(bytes, kMaxDepth);
  if (!parsed || !parsed->is_object()) return std::string(bytes);
  auto accepts = parsed->find("accepts");
  if (accepts == parsed->end() || !accepts->is_array()) return std::string(bytes);
  bool changed = false;
  for (auto& entry : *accepts) {
    if (!entry.is_object()) continue;
    auto t = entry.find("maxTimeoutSeconds");
    if (t == entry.end() || !t->is_number()) continue;
    // Compared as a double so integer and fractional timeouts are both caught; a larger value is
    // replaced by the cap.
    if (t->get<double>() > static_cast<double>(kChallengeCapSeconds)) {
      *t = kChallengeCapSeconds;
      changed = true;
    }
  }
  // With no entry lowered, the original bytes are returned exactly, not re-serialised.
  if (!changed) return std::string(bytes);
  try {
    // Converting to the unordered json type sorts members, and dump can throw on invalid UTF-8;
    // then the original bytes are returned.
    return nlohmann::json(*parsed).dump();  // members in sorted order
  } catch (const std::exception&) {
    return std::string(bytes);
  }
}

Result<Accept> pickAccept(std::string_view bytes) {
  auto parsed = base::ParseJSON(bytes, kMaxDepth);
  if (!parsed || !parsed->is_object()) return Fail("payment requirements");
  const auto accepts = parsed->find("accepts");
  if (accepts == parsed->end() || !accepts->is_array()) return Fail("payment requirements");
  const ordered_json* chosen = nullptr;
  // A single non-object entry makes the whole list unreadable.
  for (const auto& entry : *accepts) {
    if (!entry.is_object()) return Fail("payment requirements");
  }
  // Non-exact offers are skipped. The first exact offer on Base Sepolia paying in USDC wins;
  // otherwise the first exact offer of any network or asset is kept. Example: [upto, exact on
  // another network, exact Sepolia USDC] picks the third.
  for (const auto& entry : *accepts) {
    if (strField(entry, "scheme") != "exact") continue;
    if (strField(entry, "network") == kNetwork && sameAddr(strField(entry, "asset"), kUSDC)) {
      chosen = &entry;
      break;
    }
    if (chosen == nullptr) chosen = &entry;
  }
  // Only a list with no exact offer at all ends here.
  if (chosen == nullptr) return Fail(policyError(std::string(kOnlySepolia)));
  return Accept{strField(*chosen, "network"), strField(*chosen, "asset"),
                strField(*chosen, "payTo"), strField(*chosen, "amount")};
}

// Turns the client's "no scheme" and "no network" failures into the policy's Sepolia message; any
// other failure passes through as it is.
Error sepoliaOnly(const Error& failure) {
  if (Contains(failure.text, "no supported payment schemes") ||
      Contains(failure.text, "no client registered for network")) {
    return policyError(std::string(kOnlySepolia));
  }
  return failure;
}

Status classifyPay(const std::optional<Error>& failure, const std::optional<Error>& refusal) {
  // The recorded policy refusal wins over the failure the client reported for it.
  if (refusal) return Fail(*refusal);
  if (!failure) return {};
  // Spend-control failures are reported as the per-payment cap, matching previewChoice.
  if (Contains(failure->text, "maxAmountPerPayment") || Contains(failure->text, "spendControls")) {
    return Fail(policyError("amount is above the per-payment cap"));
  }
  return Fail(sepoliaOnly(*failure));
}

Result<std::string> tighterCap(std::string_view walletCap, std::string_view requested) {
  // The requested amount must be a positive integer and the wallet cap must parse. On a tie the
  // wallet's own text is kept.
  const auto want = ParseInteger(requested);
  if (!want || *want <= 0) return Fail(policyError("bad amount"));
  const auto have = ParseInteger(walletCap);
  if (!have) return Fail(policyError("bad spend cap"));
  return *want >= *have ? std::string(walletCap) : std::string(requested);
}

std::string USDCap(std::string_view atomic) {
  // Text that does not parse or is negative gives "$1".
  const auto v = ParseInteger(base::TrimView(atomic));
  if (!v || *v < 0) return "$1";
  const Atomic whole = *v / 1000000;
  const Atomic fraction = *v % 1000000;
  if (fraction == 0) return "$" + IntegerText(whole);
  std::string digits = IntegerText(fraction);
  // Padded to six digits before trailing zeros go: 1500 gives "001500", then "0015", so "$0.0015";
  // 2500000 gives "$2.5".
  digits.insert(0, 6 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return "$" + IntegerText(whole) + "." + digits;
}

Result<net::Response> payTransport::Do(const Context& ctx, const net::Request& req) {
  net::Request out = req;
  const auto signature = net::FindHeader(req.headers, x402::kPaymentSignature);
  const auto legacy = net::FindHeader(req.headers, x402::kXPayment);
  // Copies the payment signature into the legacy header when that is absent or empty, so the
  // request carries the payment under both names.
  if (signature && !signature->empty() && (!legacy || legacy->empty())) {
    out.headers.emplace_back(std::string(x402::kXPayment), *signature);
  }
  // Never lets a caller raise the answer limit above kAnswerLimit.
  out.maxBody = std::min(out.maxBody, kAnswerLimit);
  return lower_->Do(ctx, out);
}

// ---- The flow ----

std::string explorerLink(std::string_view tx) {
  // Trailing slashes are stripped so the link never holds "//tx/".
  std::string_view base = settings::kBaseSepoliaExplorer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/tx/" + std::string(tx);
}

Status rejectFrozen(const Context& ctx, const std::vector<std::string>& ledgerURLs,
                    std::string_view address) {
  ledger::Client client;
  // Without given URLs the default ones are resolved; if that fails, nothing is checked.
  if (ledgerURLs.empty()) {
    auto urls = ledger::ResolveURLs("");
    if (!urls) return {};  // no ledger to ask: nothing says frozen
    client.URLs = std::move(*urls);
  } else {
    client.URLs = ledgerURLs;
  }
  client.Agent = std::string(kUserAgent);
  const ledger::ReplyResult r = client.Get(ctx, "/agents/" + std::string(address));
  // Only a 200 reply whose body has a "summary" object is looked at; every other answer lets the
  // payment go on.
  if (r.reply.Status != 200 || !r.reply.Body) return {};
  const auto summary = r.reply.Body->find("summary");
  if (summary == r.reply.Body->end() || !summary->is_object()) return {};
  const auto frozen = summary->find("frozen");
  // Any value other than null in "frozen" counts as frozen.
  if (frozen != summary->end() && !frozen->is_null()) {
    return Fail(policyError("wallet is frozen on the ledger"));
  }
  return {};
}

Result<std::string> record(const Context& ctx, const agent::Layout& layout, const eth::Key& key,
                           const std::vector<std::string>& ledgerURLs, const Doc& doc, Time t) {
  // The transaction, payee and amount are required; resource and nonce are sent only when set.
  if (doc.LastTx.empty() || doc.LastPayTo.empty() || doc.LastAmount.empty()) {
    return Fail("no payment to record");
  }
  ordered_json body = ordered_json::object();
  body["network"] = std::string(kNetwork);
  body["amount"] = doc.LastAmount;
  body["payTo"] = doc.LastPayTo;
  body["tx"] = doc.LastTx;
  if (!doc.LastResource.empty()) body["resource"] = doc.LastResource;
  if (!doc.LastNonce.empty()) body["nonce"] = doc.LastNonce;
  // The spend is posted signed with the agent's ledger key, not the wallet key.
  return postSigned(ctx, layout, key, "spend", body, ledgerURLs, t);
}

Status notePayment(const base::Dir& dir, std::string_view id, std::string_view nonce,
                   Time validBefore) {
  // Runs under the spend lock; the reservation made by approvePayment must still be in the log.
  return withSpendLock(dir, [&](spendLog& log) -> Status {
    if (!noteValidUntil(log, id, validBefore)) return Fail("the payment's reservation is gone");
    if (!nonce.empty()) noteNonce(log, id, nonce);
    return {};
  });
}

// The spend log entry is marked settled first, then the document is booked, both under the spend
// lock.
Booking bookSettlement(const base::Dir& dir, std::string_view id, std::string_view tx, Time t,
                       const std::function<void(Doc&)>& book) {
  Booking out;
  auto logged = withSpendLock(dir, [&](spendLog& log) -> Status {
    // Looks only at the first entry with this id; a rerun for an already settled id does not book
    // it again.
    bool settledBefore = false;
    for (const auto& e : log.Entries) {
      if (e.ID == id) {
        settledBefore = e.State == "settled";
        break;
      }
    }
    noteSettled(log, id, tx, t);
    auto doc = loadDoc(dir);
    if (!doc) {
      out.err = Fail(doc.error());
      // The lock callback still succeeds, so the settlement stays in the log even when the
      // document cannot be read.
      return {};  // the log still records the settlement
    }
    if (!settledBefore) book(*doc);
    out.err = saveDoc(dir, *doc);
    // saved is true only when saveDoc succeeded.
    out.saved = out.err.has_value();
    out.doc = std::move(*doc);
    return {};
  });
  // The document holds the payment whatever became of the log: it is never booked twice.
  if (out.saved) {
    // The document already holds the payment; a failure of the log is only reported.
    if (!logged) out.err = logged;
    return out;
  }
  // The log was written but the document failed: its load or save error is returned as it stands.
  if (logged) return out;
  // The log could not be changed (its lock or an unreadable file): the document still books
  // the payment.
  auto saved = updateDoc(dir, [&](Doc& doc) -> Status {
    book(doc);
    return {};
  });
  if (saved) {
    out.doc = std::move(*saved);
    out.saved = true;
    out.err = logged;
  } else {
    out.err = Fail(saved.error());
  }
  return out;
}

Result<base::File> LockRecording(const base::Dir& dir) {
  // Waits for the lock rather than failing when another run holds it.
  return dir.lock(kRecordingLock, 0600, /*wait=*/true);
}

bool NeedsRecording(const Doc& doc) {
  // A payment the ledger refused for good is not posted again by Pay.
  return !doc.LastTx.empty() && !doc.LastRecorded && doc.LastRefused.empty();
}

Status markRecorded(const base::Dir& dir, std::string_view tx, std::string_view refusal) {
  auto saved = updateDoc(dir, [&](Doc& d) -> Status {
    // Changes nothing when another payment has become the last one meanwhile.
    if (d.LastTx != tx) return {};
    // Success clears any earlier refusal; a refusal is noted only while the payment is not
    // recorded.
    if (refusal.empty()) {
      d.LastRecorded = true;
      d.LastRefused.clear();
    } else if (!d.LastRecorded) {
      d.LastRefused = std::string(refusal);
    }
    return {};
  });
  if (!saved) return Fail(saved.error());
  return {};
}

PayOutcome Preview(const Context& ctx, const PayOptions& o) {
  PayOutcome out;
  auto layout = agent::Open(o.Root, o.Name);
  if (!layout) return {{}, Fail(layout.error())};
  // Opening with create=true makes the wallet home when it does not yet exist.
  auto dir = agent::OpenWalletHome(*layout, o.Passphrase, /*create=*/true);
  if (!dir) return {{}, Fail(dir.error())};
  auto doc = loadDoc(*dir);
  if (!doc) return {{}, Fail(doc.error())};
  const Time now = NowOf(o);
  Doc capped = *doc;
  if (auto st = ApplyRunCap(capped, o.MaxAtomic); !st) return {{}, st};
  if (auto st = rejectFrozen(ctx, o.LedgerURLs, layout->Meta.Address); !st) return {{}, st};
  // Today's enforced spend is computed under the spend lock, so Allow checks the daily budget as
  // the payment would.
  auto locked = withSpendLock(*dir, [&](spendLog& log) -> Status {
    seedHistory(log, now, *doc);
    capped.SpentAtomic = IntegerText(enforcedSpent(log, now, *doc));
    capped.SpentDay = DayKey(now);
    return {};
  });
  if (!locked) return {{}, locked};

  std::shared_ptr<net::Transport> http = o.HTTP;
  if (!http) http = std::make_shared<net::CurlTransport>();
  net::Request req;
  req.url = o.URL;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = o.Timeout.count() > 0 ? o.Timeout : kPreviewTimeout;
  req.maxBody = kAnswerLimit;
  // A body cut at the limit still lets the status and what was read be used.
  req.keepStatusOnBodyError = true;  // what was read is used
  auto answer = http->Do(ctx, req);
  if (!answer) return {{}, Fail(answer.error())};
  if (answer->status != 402) return {{}, Fail("resource did not return HTTP 402")};

  // Read and chosen as the payment reads and chooses it.
  const auto header = answer->header(x402::kPaymentRequired);
  auto challenge = x402::DecodeChallenge(header, answer->body);
  // If the challenge cannot be decoded, pickAccept tells a list with no exact offer (a policy
  // refusal) from something that is no challenge at all.
  if (!challenge) {
    // A list of offers with nothing of the exact scheme is the policy's refusal; what is no
    // challenge at all is "payment requirements".
    std::optional<std::string> decoded;
    if (header && !header->empty()) decoded = Decoded(*header);
    auto picked = pickAccept(decoded ? *decoded : answer->body);
    if (!picked) return {{}, Fail(picked.error())};
    // pickAccept found an exact offer, so the decoder's own error is the one reported.
    return {{}, Fail(challenge.error())};
  }
  auto chosen = previewChoice(*challenge, capped);
  if (!chosen) return {{}, Fail(chosen.error())};
  Decision d{chosen->network, chosen->asset, chosen->payTo, chosen->amount, o.URL, now};
  // Refused here exactly as the payment hook would refuse it, against the capped document.
  if (auto st = Allow(capped, d); !st) return {{}, st};

  out.Result.Agent = layout->Meta.Address;
  out.Result.Wallet = doc->Address;
  auto payee = eth::ChecksumAddress(chosen->payTo);
  // Falls back to the payee as written when it is not a valid address.
  out.Result.PayTo = payee ? *payee : chosen->payTo;
  out.Result.Amount = chosen->amount;
  out.Result.Resource = o.URL;
  return out;
}

PayOutcome Pay(const Context& ctx, const PayOptions& o) {
  // A dry run never opens the keys; it goes through Preview.
  if (o.DryRun) return Preview(ctx, o);
  auto pair = openPair(o.Root, o.Name, o.Passphrase);  // its keys are wiped when it goes
  if (!pair) return {{}, Fail(pair.error())};
  const Time now = NowOf(o);
  Doc capped = pair->Doc;
  if (auto st = ApplyRunCap(capped, o.MaxAtomic); !st) return {{}, st};
  // A bad run cap is reported ahead of the kill switch.
  if (pair->Doc.Killed) return {{}, Fail(policyError("wallet kill switch is on"))};

  const std::string agentAddr = AddressOf(pair->LedgerKey);
  const std::string walletAddr = AddressOf(pair->WalletKey);
  const base::Dir& dir = pair->Home;

  // The document keeps one last payment: one the ledger has not heard of yet goes there
  // before a new payment can take its place. Postings take turns on the recording lock, so
  // that a payment another run is posting right now is not posted twice.
  {
    // The lock is released when this block ends, before the new payment starts.
    auto recording = LockRecording(dir);
    if (!recording) return {{}, Fail(recording.error())};
    auto last = loadDoc(dir);
    if (!last) return {{}, Fail(last.error())};
    // Three outcomes: posted and marked, refused for good and marked with its reason, or any other
    // failure, which stops this payment.
    if (NeedsRecording(*last)) {
      auto link = record(ctx, pair->Layout, pair->LedgerKey, o.LedgerURLs, *last, now);
      if (link) {
        if (auto st = markRecorded(dir, last->LastTx, ""); !st) return {{}, st};
      } else if (link.error().Is(ErrorCode::kLedgerRefused)) {
        if (auto st = markRecorded(dir, last->LastTx, link.error().text); !st) return {{}, st};
        base::Notice("the ledger refused the spend of the last payment " + last->LastTx +
                     " for good: " + link.error().text + " (it is not posted again)");
      } else {
        return {
            {},
            Fail("the last payment " + last->LastTx +
                 " is not recorded on the ledger yet (run wallet record): " + link.error().text)};
      }
    }
  }

  if (auto st = rejectFrozen(ctx, o.LedgerURLs, agentAddr); !st) return {{}, st};

  // The wallet key moves into the scheme; walletAddr was taken from it before.
  auto client = PaymentClient(capped, std::move(pair->WalletKey));
  Run run;
  client->hooks().beforeCreate = [&](const x402::Challenge&, const x402::Requirement& r) -> Status {
    Decision d{r.network, r.asset, r.payTo, r.amount, o.URL, now};
    run.decision = d;
    // The payee must be one the ledger can be told about before anything is signed.
    if (auto payee = eth::ChecksumAddress(r.payTo); !payee) return Fail(payee.error());
    // approvePayment rereads the document, so the run cap is applied to that fresh copy too.
    auto id = approvePayment(dir, d, [&](Doc& fresh) { return ApplyRunCap(fresh, o.MaxAtomic); });
    if (!id) {
      if (id.error().Is(ErrorCode::kPolicy)) run.refusal = id.error();
      return Fail(id.error());
    }
    run.id = std::move(*id);
    return {};
  };
  // Nothing is sent unless the reservation holds the payment's nonce and lasts as long as the
  // signed authorisation.
  client->hooks().afterCreate = [&](const x402::Requirement&, const x402::Json& payload) -> Status {
    std::string nonce, validBefore;
    const auto inner = payload.find("payload");
    if (inner != payload.end() && inner->is_object()) {
      const auto auth = inner->find("authorization");
      if (auth != inner->end() && auth->is_object()) {
        nonce = strField(*auth, "nonce");
        validBefore = strField(*auth, "validBefore");
      }
    }
    if (nonce.size() > kMaxNonceChars) nonce.clear();
    run.nonce = nonce;
    const auto until = UnixSeconds(validBefore);
    if (!until) return Fail("the payment names no end of its authorisation");
    return notePayment(dir, run.id, run.nonce, *until);
  };
  client->hooks().onResponse = [&](const x402::PaidResponse& r) {
    if (r.settlement && r.settlement->success && !r.settlement->transaction.empty()) {
      run.settlement = r.settlement;
    }
  };

  std::shared_ptr<net::Transport> lower = o.HTTP;
  if (!lower) lower = std::make_shared<net::CurlTransport>();
  x402::PayingTransport paying(std::make_shared<payTransport>(lower), client);
  net::Request req;
  req.url = o.URL;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = o.Timeout.count() > 0 ? o.Timeout : kPayTimeout;
  req.maxBody = kAnswerLimit;
  // Redirects are not followed, so the payment cannot be sent on to another URL.
  req.followRedirects = false;
  auto answer = paying.Do(ctx, req);
  // Failures before or during payment carry the policy refusal when the hook recorded one.
  if (!answer) return {{}, classifyPay(answer.error(), run.refusal)};
  const int status = answer->status;
  const bool ok = status >= 200 && status <= 299;
  // Without a settlement nothing was paid, and a non-2xx status is reported first.
  if (!run.settlement || !run.decision) {
    if (!ok) return {{}, Fail("payment HTTP " + std::to_string(status))};
    return {{}, Fail("payment response missing a transaction")};
  }

  // A settled payment is booked, posted and shown whatever fails from here on; it counts from
  // the time it settled.
  const std::string tx = run.settlement->transaction;
  const Decision& d = *run.decision;
  // The spend counts at the time it settled, not when the run began.
  const Time settledAt = NowOf(o);
  const std::string payee = eth::ChecksumAddress(d.PayTo).value_or(d.PayTo);
  // A resource longer than kMaxResourceBytes is kept out of the document and the ledger.
  const std::string resource = o.URL.size() <= kMaxResourceBytes ? o.URL : std::string();
  PayOutcome out;
  out.Result = {agentAddr, walletAddr, tx, payee, d.Amount, resource, "", explorerLink(tx)};

  // Replaces the document's last payment with this one and resets its recorded and refused marks.
  auto book = [&](Doc& doc) {
    addSpent(doc, d.Amount, settledAt);
    doc.LastTx = tx;
    doc.LastPayTo = payee;
    doc.LastAmount = d.Amount;
    doc.LastResource = resource;
    doc.LastNonce = run.nonce;
    doc.LastRecorded = false;
    doc.LastRefused.clear();
  };
  // Booked and posted under the recording lock: no other run posts this payment meanwhile.
  // Should the lock fail, the payment is still booked and posted.
  auto recording = LockRecording(dir);
  Booking booking = bookSettlement(dir, run.id, tx, settledAt, book);
  Doc booked = booking.saved ? std::move(booking.doc) : pair->Doc;
  // If the document was not saved with this payment, a copy is booked in memory so the post names
  // it.
  if (booked.LastTx != tx) book(booked);  // what is posted is this payment
  Status saveErr = booking.err;

  auto link = record(ctx, pair->Layout, pair->LedgerKey, o.LedgerURLs, booked, now);
  if (!link) {
    // A permanent refusal is noted only when the document holds this payment.
    if (link.error().Is(ErrorCode::kLedgerRefused) && booking.saved) {
      (void)markRecorded(dir, tx, link.error().text);
    }
    return {out.Result, Fail(link.error())};
  }
  out.Result.Ledger = *link;
  if (booking.saved) {
    // A failed mark replaces saveErr only when no earlier save error is held.
    if (auto marked = markRecorded(dir, tx, ""); !marked && saveErr) saveErr = marked;
  }
  if (!saveErr) return {out.Result, saveErr};
  // A settled payment with a non-2xx answer still returns its result, with the status as the
  // error.
  if (!ok) return {out.Result, Fail("payment HTTP " + std::to_string(status))};
  return out;
}

PayOutcome Record(const Context& ctx, const PayOptions& o) {
  auto pair = openPair(o.Root, o.Name, o.Passphrase);
  if (!pair) return {{}, Fail(pair.error())};
  PayResult res;
  res.Agent = AddressOf(pair->LedgerKey);
  res.Wallet = AddressOf(pair->WalletKey);
  // Decided under the recording lock: a payment that a pay run is posting now is not posted
  // again, and one that was posted meanwhile is not either.
  auto recording = LockRecording(pair->Home);
  if (!recording) return {{}, Fail(recording.error())};
  auto loaded = loadDoc(pair->Home);
  if (!loaded) return {{}, Fail(loaded.error())};
  const Doc& doc = *loaded;
  // An already recorded payment is not posted again; its ledger link is looked up instead.
  if (doc.LastRecorded) {
    res.Tx = doc.LastTx;
    res.Ledger = lookup(o.LedgerURLs, res.Agent);
    return {res, {}};
  }
  const Time now = NowOf(o);
  auto link = record(ctx, pair->Layout, pair->LedgerKey, o.LedgerURLs, doc, now);
  if (!link) {
    // A permanent refusal is written to the document, so Pay does not post this payment again.
    if (link.error().Is(ErrorCode::kLedgerRefused)) {
      (void)markRecorded(pair->Home, doc.LastTx, link.error().text);
    }
    return {{}, Fail(link.error())};
  }
  if (auto st = markRecorded(pair->Home, doc.LastTx, ""); !st) return {{}, st};
  res.Tx = doc.LastTx;
  res.PayTo = doc.LastPayTo;
  res.Amount = doc.LastAmount;
  res.Ledger = *link;
  res.Explorer = explorerLink(doc.LastTx);
  return {res, {}};
}

}  // namespace zarn::wallet
