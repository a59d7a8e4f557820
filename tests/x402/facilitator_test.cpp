#include "x402/facilitator.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace zarn::x402 {
namespace {

using namespace std::chrono_literals;

// A facilitator on 127.0.0.1 answering every call with the status and body set by the test.
class StubFacilitator {
 public:
  StubFacilitator() {
    srv_.set_keep_alive_timeout(1);
    // Path, body, content type, status and body are all read under mu_ so that set() from the test
    // thread cannot tear them; the delay is slept outside the lock.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::string content;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lastPath = req.path;
        lastBody = req.body;
        lastContentType = req.get_header_value("Content-Type");
        res.status = status;
        content = body;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.set_content(content, "application/json");
    };
    // Both methods are routed through the same handler for every path, so the stub answers
    // whatever endpoint is called.
    srv_.Post(".*", answer);
    srv_.Get(".*", answer);
    // Binding to any free port first lets base() know the port before listen_after_bind runs on
    // the thread.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() must come before join(), since listen_after_bind returns only once the server is
  // stopped.
  ~StubFacilitator() {
    srv_.stop();
    thread_.join();
  }
  // The trailing path shows that endpoint names are appended under the base path, as in
  // /facilitator/verify.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/facilitator/"; }
  void set(int st, std::string b) {
    std::lock_guard<std::mutex> lock(mu_);
    // The next request answers with this status and body until set is called again.
    status = st;
    body = std::move(b);
  }

  std::string lastPath, lastBody, lastContentType;
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mu_;
  int status = 200;
  std::string body;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Minimal payload and requirement; the checks below show they are forwarded as they are.
const Json kPayload = {{"x402Version", 2}, {"payload", {{"signature", "0x"}}}};
const Json kRequirement = {{"scheme", "exact"}, {"network", "eip155:84532"}, {"amount", "1"}};
// A transaction hash of 0x plus 64 hex digits, the form Settle accepts.
const std::string kTx = "0x" + std::string(64, 'd');

TEST(HTTPFacilitator, Verify) {
  StubFacilitator stub;
  HTTPFacilitator f(stub.base());
  Context ctx;
  struct Case {
    int status;
    std::string body;
    // Cases: a 400 that carries a verdict is still a verdict; isValid false without a reason
    // becomes "invalid_payment"; 500 and 502 quote the body in the error; isValid as a string or a
    // top-level array is kBadAnswer.
    int outcome;  // 1 valid, 0 invalid verdict, -1 unreachable, -2 bad answer
    std::string text;
  };
  const Case cases[] = {
      {200, R"({"isValid":true,"payer":"0xp"})", 1, ""},
      {200, R"({"isValid":false,"invalidReason":"invalid_exact_evm_signature"})", 0,
       "invalid_exact_evm_signature"},
      {400, R"({"isValid":false,"invalidReason":"invalid_payload"})", 0, "invalid_payload"},
      {200, R"({"isValid":false})", 0, "invalid_payment"},
      {500, R"({"error":"boom"})", -1, R"(facilitator verify failed (500): {"error":"boom"})"},
      {502, "<html>", -1, "facilitator verify failed (502): <html>"},
      {503, "down\n\x1b[2J", -1, "facilitator verify failed (503): down\\n\\x1b[2J"},
      {200, "not json", -2, "facilitator response error: verify"},
      {200, R"({"isValid":"yes"})", -2, "facilitator response error: verify"},
      {200, "[true]", -2, "facilitator response error: verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stub.set(c.status, c.body);
    auto v = f.Verify(ctx, kPayload, kRequirement);
    if (c.outcome >= 0) {
      ASSERT_TRUE(v) << v.error().text;
      EXPECT_EQ(v->isValid, c.outcome == 1);
      EXPECT_EQ(v->invalidReason, c.text);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind, c.outcome == -1 ? FacilitatorError::Kind::kUnreachable
                                                : FacilitatorError::Kind::kBadAnswer);
      EXPECT_EQ(v.error().text, c.text);
    }
  }
  // What was sent: the version, the payer's payload and our requirement, as JSON.
  EXPECT_EQ(stub.lastPath, "/facilitator/verify");
  EXPECT_EQ(stub.lastContentType, "application/json");
  // The request body wraps the version, the payload and the requirement under fixed member names.
  EXPECT_EQ(Json::parse(stub.lastBody), (Json{{"x402Version", 2},
                                              {"paymentPayload", kPayload},
                                              {"paymentRequirements", kRequirement}}));
}

TEST(HTTPFacilitator, Settle) {
  StubFacilitator stub;
  HTTPFacilitator f(stub.base());
  Context ctx;
  // A success with a 64-digit hash yields that transaction, posted to /facilitator/settle.
  stub.set(200, R"({"success":true,"transaction":")" + kTx + R"(","network":"eip155:84532"})");
  auto ok = f.Settle(ctx, kPayload, kRequirement);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->transaction, kTx);
  EXPECT_EQ(stub.lastPath, "/facilitator/settle");

  stub.set(
      200,
      R"({"success":false,"errorReason":"invalid_exact_evm_transaction_failed","transaction":""})");
  // A refusal is still a well-formed answer, so the result holds a failed Settlement with its
  // errorReason and not an error.
  auto refused = f.Settle(ctx, kPayload, kRequirement);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->errorReason, "invalid_exact_evm_transaction_failed");

  // A success without a real transaction hash is no verdict.
  stub.set(200, R"({"success":true,"transaction":"0x12"})");
  auto lying = f.Settle(ctx, kPayload, kRequirement);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().kind, FacilitatorError::Kind::kBadAnswer);

  // A 500 settle answer is kUnreachable, as it is for verify.
  stub.set(500, "oops");
  auto down = f.Settle(ctx, kPayload, kRequirement);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, FacilitatorError::Kind::kUnreachable);
}

TEST(HTTPFacilitator, Supported) {
  StubFacilitator stub;
  HTTPFacilitator f(stub.base());
  Context ctx;
  stub.set(
      200,
      R"({"kinds":[{"x402Version":2,"scheme":"exact","network":"eip155:84532"},{"x402Version":1,"scheme":"exact","network":"base-sepolia"},7],"extensions":[],"signers":{}})");
  // The non-object member 7 in kinds is dropped and the two objects are kept in order.
  auto kinds = f.Supported(ctx);
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2u);
  EXPECT_EQ((*kinds)[0].x402Version, 2);
  EXPECT_EQ((*kinds)[0].network, "eip155:84532");
  EXPECT_EQ(stub.lastPath, "/facilitator/supported");
  stub.set(200, R"({"kinds":"all"})");
  // kinds that is not an array fails the whole call.
  EXPECT_FALSE(f.Supported(ctx));
}

TEST(HTTPFacilitator, DownAndSlow) {
  Context ctx;
  // ClosedLoopbackPort gives a port with no listener, so the connection fails as kUnreachable.
  HTTPFacilitator down("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  auto v = down.Verify(ctx, kPayload, kRequirement);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, FacilitatorError::Kind::kUnreachable);

  StubFacilitator stub;
  stub.set(200, R"({"isValid":true})");
  stub.delay = 2s;
  // A 300 ms timeout against a 2 s delay: the timeout is reported as kBadAnswer with its own text,
  // not as kUnreachable.
  HTTPFacilitator slow(stub.base(), nullptr, 300ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = slow.Verify(ctx, kPayload, kRequirement);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FacilitatorError::Kind::kBadAnswer);
  EXPECT_EQ(late.error().text, "facilitator verify timed out");
  // Under 1900 ms, less than the stub's 2 s delay, shows the call returned at its timeout without
  // waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
}

}  // namespace
}  // namespace zarn::x402
