/*
 * Talks to an x402 facilitator over HTTP. Call builds each request, bounds it by the timeout, caps
 * the answer size, keeps a JSON-object body and an escaped excerpt of the raw text. Verdict
 * requires the boolean verdict member and otherwise sorts the answer into an error kind by status.
 * Verify and Settle turn a verdict into typed results with default reasons, and Supported lists
 * the kinds on offer. Transport failures and non-2xx answers without a verdict become
 * kUnreachable; time-outs, oversized answers and malformed 2xx answers become kBadAnswer.
 */
#include "x402/facilitator.hpp"

#include "base/json.hpp"
#include "base/redact.hpp"

namespace zarn::x402 {
namespace {

// Answer bodies are capped at 1 MiB.
constexpr std::size_t kMaxAnswer = 1 << 20;
// At most 200 bytes of a raw answer go into messages.
constexpr std::size_t kExcerpt = 200;

tl::unexpected<FacilitatorError> Unreachable(std::string text) {
  return tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kUnreachable, std::move(text)});
}
tl::unexpected<FacilitatorError> BadAnswer(std::string text) {
  return tl::unexpected<FacilitatorError>(
      FacilitatorError{FacilitatorError::Kind::kBadAnswer, std::move(text)});
}

std::string Text(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the payload's integer x402Version into the call body. A missing or non-integer version
// becomes 2.
Json CallBody(const Json& payload, const Json& requirement) {
  Json body;
  const auto v = payload.find("x402Version");
  body["x402Version"] = v != payload.end() && v->is_number_integer() ? *v : Json(2);
  body["paymentPayload"] = payload;
  body["paymentRequirements"] = requirement;
  return body;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace

// Trailing slashes are stripped so that a base ending in "/" does not produce "//verify".
HTTPFacilitator::HTTPFacilitator(std::string baseURL, std::shared_ptr<net::Transport> http,
                                 std::chrono::milliseconds timeout)
    : base_(std::move(baseURL)), http_(std::move(http)), timeout_(timeout) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // Without a transport, libcurl is used.
  if (!http_) http_ = std::make_shared<net::CurlTransport>();
}

FacilitatorResult<HTTPFacilitator::Answer> HTTPFacilitator::Call(const Context& ctx,
                                                                 std::string_view op,
                                                                 const Json* body) {
  net::Request req;
  // Supported passes no body and so sends a GET; verify and settle send a POST.
  req.method = body != nullptr ? "POST" : "GET";
  req.url = base_ + "/" + std::string(op);
  req.headers = {{"Accept", "application/json"}};
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    // The replace handler substitutes invalid UTF-8 instead of throwing during serialisation.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The context's deadline ends a slow call, so a time-out is told apart from other failures
  // by its cancellation code.
  const Context call = ctx.WithTimeout(timeout_);
  // The transport's own limit is one second longer than the context deadline, so the context
  // normally fires first. Its kCancelled code is then mapped to a kBadAnswer time-out below.
  req.timeout = timeout_ + std::chrono::seconds(1);
  req.maxBody = kMaxAnswer;
  auto resp = http_->Do(call, req);
  if (!resp) {
    if (resp.error().Is(ErrorCode::kCancelled)) {
      return BadAnswer("facilitator " + std::string(op) + " timed out");
    }
    return Unreachable(resp.error().text);
  }
  // An answer cut at kMaxAnswer is not parsed at all.
  if (resp->truncated) return BadAnswer("facilitator " + std::string(op) + " answer too large");
  Answer a;
  a.status = resp->status;
  // A body that does not parse, or is not an object, leaves body empty. Verdict and Supported then
  // treat the answer as carrying no result.
  if (auto j = base::ParseJSON(resp->body, kMaxDepth); j && j->is_object()) a.body = std::move(*j);
  // The excerpt ends up in messages: no control characters from the facilitator.
  a.text = base::EscapeControl(std::string_view(resp->body).substr(0, kExcerpt));
  return a;
}

FacilitatorResult<Json> HTTPFacilitator::Verdict(const Context& ctx, std::string_view op,
                                                 const Json& payload, const Json& requirement,
                                                 std::string_view key) {
  const Json body = CallBody(payload, requirement);
  auto a = Call(ctx, op, &body);
  if (!a) return tl::unexpected(a.error());
  // Holds only when the answer is an object and its key member is a boolean.
  if (!a->body || !a->body->contains(key) || !(*a->body)[std::string(key)].is_boolean()) {
    // A 2xx answer without a verdict is malformed (kBadAnswer). A non-2xx answer without one
    // reports its status and excerpt as kUnreachable.
    if (IsSuccess(a->status)) return BadAnswer("facilitator response error: " + std::string(op));
    return Unreachable("facilitator " + std::string(op) + " failed (" + std::to_string(a->status) +
                       "): " + a->text);
  }
  // A verdict counts whatever the status: a 400 carrying {"isValid": false} is a normal refusal.
  return std::move(*a->body);
}

FacilitatorResult<VerifyResponse> HTTPFacilitator::Verify(const Context& ctx, const Json& payload,
                                                          const Json& requirement) {
  auto body = Verdict(ctx, "verify", payload, requirement, "isValid");
  if (!body) return tl::unexpected(body.error());
  VerifyResponse v;
  v.isValid = (*body)["isValid"].get<bool>();
  v.invalidReason = Text(*body, "invalidReason");
  v.invalidMessage = Text(*body, "invalidMessage");
  v.payer = Text(*body, "payer");
  // A refusal without a reason is given "invalid_payment" so callers always have one to report.
  if (!v.isValid && v.invalidReason.empty()) v.invalidReason = "invalid_payment";
  return v;
}

FacilitatorResult<Settlement> HTTPFacilitator::Settle(const Context& ctx, const Json& payload,
                                                      const Json& requirement) {
  auto body = Verdict(ctx, "settle", payload, requirement, "success");
  if (!body) return tl::unexpected(body.error());
  auto s = ParseSettlement(*body);
  // A verdict that ParseSettlement rejects is reported as a bad answer with its text.
  if (!s) return BadAnswer("facilitator response error: " + s.error().text);
  // A failed settlement without a reason is given "unexpected_settle_error".
  if (!s->success && s->errorReason.empty()) s->errorReason = "unexpected_settle_error";
  return std::move(*s);
}

FacilitatorResult<std::vector<SupportedKind>> HTTPFacilitator::Supported(const Context& ctx) {
  auto a = Call(ctx, "supported", nullptr);
  if (!a) return tl::unexpected(a.error());
  // Unlike verify and settle, a non-2xx answer fails here even if it carries kinds.
  if (!IsSuccess(a->status)) {
    return Unreachable("facilitator supported failed (" + std::to_string(a->status) +
                       "): " + a->text);
  }
  if (!a->body || !a->body->contains("kinds") || !(*a->body)["kinds"].is_array()) {
    return BadAnswer("facilitator response error: supported");
  }
  std::vector<SupportedKind> out;
  for (const auto& k : (*a->body)["kinds"]) {
    // Entries that are not objects, or lack an integer x402Version, are skipped rather than
    // failing the whole list. A missing scheme or network reads as empty.
    if (!k.is_object()) continue;
    const auto v = k.find("x402Version");
    if (v == k.end() || !v->is_number_integer()) continue;
    out.push_back(
        {static_cast<int>(v->get<std::int64_t>()), Text(k, "scheme"), Text(k, "network")});
  }
  return out;
}

}  // namespace zarn::x402
