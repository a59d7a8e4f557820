/*
 * Builds x402 payments on the paying side. A Client holds network patterns, each paired with an
 * ExactEvm creator. Select filters a challenge's requirements by registered scheme, implemented
 * transfer method and the spend control, then picks one. CreatePayment takes that requirement
 * through the before-hook, ExactEvm::CreatePayload, the version-1 or version-2 envelope and the
 * after-hook. ExactEvm checks the requirement with unusable, then signs an EIP-3009 authorisation
 * with a fresh nonce and a validBefore taken from the clock. Register appends to the list that
 * schemeFor scans in order, so when patterns overlap the earlier registration wins.
 */
#include "x402/client.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/redact.hpp"
#include "eth/eip712.hpp"
#include "x402/price.hpp"

namespace zarn::x402 {
namespace {

// Gives an empty string when extra is not an object, the key is absent or the member is not a
// string. Callers therefore cannot tell "missing" from "present but unusable", which is why
// HasExtra exists alongside it.
std::string ExtraText(const Requirement& r, std::string_view key) {
  if (!r.extra.is_object()) return {};
  const auto it = r.extra.find(key);
  return it != r.extra.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasExtra(const Requirement& r, std::string_view key) {
  return r.extra.is_object() && r.extra.contains(key);
}

// Compares the parsed addresses, not the text, so two spellings of one address that both parse are
// equal. Either side failing to parse gives false.
bool SameAddress(std::string_view a, std::string_view b) {
  const auto x = eth::ParseAddress(a);
  const auto y = eth::ParseAddress(b);
  return x && y && *x == *y;
}

// Only EIP-3009 authorisations are implemented.
bool Implemented(const Requirement& r) {
  // A present assetTransferMethod must read exactly "eip3009". A non-string value reads as empty
  // and is refused too.
  if (HasExtra(r, "assetTransferMethod") && ExtraText(r, "assetTransferMethod") != "eip3009") {
    return false;
  }
  // An absent paymentFlow is accepted; a present one must be "authorization".
  return !HasExtra(r, "paymentFlow") || ExtraText(r, "paymentFlow") == "authorization";
}

}  // namespace

// ---- ExactEvm ----

ExactEvm::ExactEvm(eth::Key signer, ExactEvmOptions options)
    : signer_(std::move(signer)), opts_(std::move(options)) {}

// Only the first failing check is named, in this order: a requirement with both a bad network and
// a bad asset yields "network". CreatePayload dereferences the parsed network, amount, asset and
// payTo without testing them again, so it relies on every check here.
std::optional<std::string> ExactEvm::unusable(const Requirement& r) const {
  if (r.scheme != "exact") return "scheme";
  if (!EvmChainId(r.network)) return "network";
  if (!eth::ParseUint256(r.amount)) return "amount";
  if (!eth::ParseAddress(r.asset)) return "asset";
  if (!eth::ParseAddress(r.payTo)) return "payTo";
  if (!r.maxTimeoutSeconds) return "maxTimeoutSeconds";
  if (ExtraText(r, "name").empty() || ExtraText(r, "version").empty()) {
    return "extra.name and extra.version";
  }
  if (!Implemented(r)) return "extra.assetTransferMethod";
  return std::nullopt;
}

Result<Json> ExactEvm::CreatePayload(const Requirement& r) const {
  if (auto why = unusable(r)) return Fail("bad payment requirement: " + *why);
  if (!signer_.valid()) return Fail("no payment key");
  // An injected clock lets tests fix the time; otherwise the system clock in Unix seconds is used.
  const std::int64_t now =
      opts_.clock ? opts_.clock() : static_cast<std::int64_t>(std::time(nullptr));
  // Worked example: with maxTimeoutSeconds 600, maxValiditySeconds 300 and now 1000, the window is
  // 300 and validBefore is "1300". A maxValiditySeconds of zero or less leaves the requirement's
  // window as it is.
  std::int64_t window = *r.maxTimeoutSeconds;
  if (opts_.maxValiditySeconds > 0) window = std::min(window, opts_.maxValiditySeconds);
  // This one decimal string is parsed back for the signed message and also sent in the
  // authorisation, so the signed and sent values agree.
  const std::string validBefore = std::to_string(now + window);

  eth::Word nonce{};
  // Fills the 32-byte nonce. A failing source aborts before anything is signed.
  const Status random = opts_.random ? opts_.random(nonce) : base::RandomBytes(nonce);
  if (!random) return Fail(random.error());

  eth::TypedDomain domain;
  domain.name = ExtraText(r, "name");
  domain.version = ExtraText(r, "version");
  domain.chainId = *EvmChainId(r.network);
  domain.verifyingContract = *eth::ParseAddress(r.asset);

  eth::TransferWithAuthorization m;
  // The signer's own address text is parsed back to bytes for the message's from field.
  m.from = *eth::ParseAddress(signer_.Address());
  m.to = *eth::ParseAddress(r.payTo);
  m.value = *eth::ParseUint256(r.amount);
  // Zero makes the authorisation valid at once; it is sent as "0" below to match.
  m.validAfter = eth::Word{};
  m.validBefore = *eth::ParseUint256(validBefore);
  m.nonce = nonce;
  auto sig = eth::SignTransferWithAuthorization(signer_, domain, m);
  if (!sig) return Fail(sig.error());

  Json auth;
  auth["from"] = signer_.Address();
  auth["to"] = eth::ChecksumHex(m.to);
  // Echoes the requirement's amount text as given, which is the same value parsed into m.value.
  auth["value"] = r.amount;
  auth["validAfter"] = "0";
  auth["validBefore"] = validBefore;
  auth["nonce"] = "0x" + base::HexEncode(nonce);
  Json payload;
  payload["authorization"] = std::move(auth);
  payload["signature"] = "0x" + base::HexEncode(*sig);
  return payload;
}

// ---- Client ----

Client::Client(SpendControl control) : control_(std::move(control)) {}

// Creators are kept in registration order, and schemeFor returns the first match.
void Client::Register(std::string network, std::shared_ptr<const ExactEvm> scheme) {
  schemes_.emplace_back(std::move(network), std::move(scheme));
}

const ExactEvm* Client::schemeFor(const Requirement& r) const {
  if (r.scheme != "exact" || r.network.empty()) return nullptr;
  for (const auto& [network, scheme] : schemes_) {
    // Worked example: the pattern "eip155:*" has the prefix "eip155:", which is compared against
    // the first seven characters of the network, so "eip155:8453" matches. A lone "*" has size 1
    // and is not treated as a wildcard. A network shorter than the prefix compares unequal.
    const bool wildcard =
        network.size() > 1 && network.back() == '*' &&
        r.network.compare(0, network.size() - 1, network, 0, network.size() - 1) == 0;
    if (network == r.network || wildcard) return scheme.get();
  }
  return nullptr;
}

std::vector<std::size_t> Client::Candidates(const Challenge& c) const {
  std::vector<std::size_t> fit;
  for (std::size_t i = 0; i < c.accepts.size(); ++i) {
    if (schemeFor(c.accepts[i]) != nullptr && Implemented(c.accepts[i])) fit.push_back(i);
  }
  return fit;
}

Result<std::size_t> Client::Select(const Challenge& c) const {
  // Checked first, separately from Candidates, so the error can say whether nothing was registered
  // or only unimplemented methods were offered.
  const bool registered =
      std::any_of(c.accepts.begin(), c.accepts.end(),
                  [&](const Requirement& r) { return schemeFor(r) != nullptr; });
  if (!registered) {
    return Fail("no supported payment schemes: no offered requirement has a registered scheme");
  }
  const std::vector<std::size_t> fit = Candidates(c);
  if (fit.empty()) {
    return Fail("no supported payment schemes: only unimplemented transfer methods offered");
  }

  // Only the first refusal is kept; it is reported when no candidate survives.
  std::string refusal;
  std::vector<std::size_t> allowed;
  for (const std::size_t i : fit) {
    const Requirement& r = c.accepts[i];
    const DefaultAsset* asset = DefaultAssetFor(r.network);
    // Only the network's default asset passes the spend control. A network without one refuses
    // every requirement.
    if (asset == nullptr || !SameAddress(r.asset, asset->address)) {
      if (refusal.empty()) {
        refusal = "payment refused by spendControls: " + base::EscapeControl(r.asset) +
                  " is not an allowed asset on " + base::EscapeControl(r.network);
      }
      continue;
    }
    // The dollar cap is converted into the asset's atomic units using its decimals, then compared
    // with the requirement's amount.
    const auto cap = DollarsToAtomic(control_.maxAmountPerPayment, asset->decimals);
    const auto cmp = cap ? CompareAmounts(r.amount, *cap) : std::nullopt;
    // A cap that does not convert, or an amount that does not compare, counts as over the cap.
    if (!cmp || *cmp > 0) {
      if (refusal.empty()) {
        refusal = "payment refused by spendControls: amount " + base::EscapeControl(r.amount) +
                  " exceeds maxAmountPerPayment " + control_.maxAmountPerPayment;
      }
      continue;
    }
    allowed.push_back(i);
  }
  if (allowed.empty()) return Fail(refusal);
  // The first one this client can sign, else the first (whose creation then says why not).
  for (const std::size_t i : allowed) {
    // Prefers the first allowed requirement that the creator finds nothing wrong with.
    if (!schemeFor(c.accepts[i])->unusable(c.accepts[i])) return i;
  }
  // Returning an unusable requirement lets CreatePayload's "bad payment requirement" error explain
  // the reason.
  return allowed.front();
}

Result<Payment> Client::CreatePayment(const Challenge& c) const {
  auto index = Select(c);
  if (!index) return Fail(index.error());
  const Requirement& r = c.accepts[*index];
  if (hooks_.beforeCreate) {
    if (auto st = hooks_.beforeCreate(c, r); !st) return Fail(st.error());
  }
  auto inner = schemeFor(r)->CreatePayload(r);
  if (!inner) return Fail(inner.error());

  Payment p;
  p.requirement = r;
  // Version 1 sends a flat envelope under X-PAYMENT. Any other version sends the version-2
  // envelope under PAYMENT-SIGNATURE.
  if (c.version == 1) {
    // Version 1 names the network as the server did.
    p.payload = {{"x402Version", 1},
                 {"scheme", r.scheme},
                 {"network", r.raw.at("network")},
                 {"payload", std::move(*inner)}};
    p.headerName = std::string(kXPayment);
  } else {
    p.payload["x402Version"] = 2;
    p.payload["payload"] = std::move(*inner);
    if (c.resource.is_object()) p.payload["resource"] = c.resource;
    // The requirement is echoed as received (raw), because the server matches "accepted" against
    // its own JSON member by member.
    p.payload["accepted"] = r.raw;
    if (c.extensions.is_object()) p.payload["extensions"] = c.extensions;
    p.headerName = std::string(kPaymentSignature);
  }
  // The header is encoded before the after-hook runs. The hook sees the payload as it will be sent
  // but receives it as const.
  p.headerValue = EncodeHeader(p.payload);
  if (hooks_.afterCreate) {
    if (auto st = hooks_.afterCreate(r, p.payload); !st) return Fail(st.error());
  }
  return p;
}

}  // namespace zarn::x402
