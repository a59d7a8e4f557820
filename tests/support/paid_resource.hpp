// A paid resource on loopback for tests of paying clients: our x402 middleware on a server of
// our own, with a facilitator whose answers the test sets (nothing reaches a chain).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.hpp"
#include "x402/facilitator.hpp"
#include "x402/middleware.hpp"

namespace zarn::testing {

// Verifies everything, settles with `settlement`, and keeps each verified payment payload.
class ScriptedFacilitator : public x402::Facilitator {
 public:
  std::atomic<int> verifies{0}, settles{0};
  std::mutex mu;
  x402::Settlement settlement;
  std::vector<x402::Json> payloads;

  ScriptedFacilitator() {
    settlement.success = true;
    settlement.transaction = "0x" + std::string(64, 'a');
    settlement.network = "eip155:84532";
    settlement.payer = "0xpayer";
  }
  x402::FacilitatorResult<x402::VerifyResponse> Verify(const Context&, const x402::Json& payload,
                                                       const x402::Json&) override {
    ++verifies;
    std::lock_guard<std::mutex> lock(mu);
    payloads.push_back(payload);
    return x402::VerifyResponse{true, "", "", "0xpayer"};
  }
  x402::FacilitatorResult<x402::Settlement> Settle(const Context&, const x402::Json&,
                                                   const x402::Json&) override {
    ++settles;
    std::lock_guard<std::mutex> lock(mu);
    return settlement;
  }
  x402::FacilitatorResult<std::vector<x402::SupportedKind>> Supported(const Context&) override {
    return std::vector<x402::SupportedKind>{{2, "exact", "eip155:84532"}};
  }
};

// Routes priced $0.01 with a maxTimeoutSeconds of 300: /paid answers {"ok":true}; /again
// answers 402 even after a payment; /odd is settled but answers 302. Unpriced: /moved
// redirects to /paid, and anything else is free.
class PaidResource {
 public:
  explicit PaidResource(std::string payee) {
    std::vector<x402::Route> routes;
    for (const char* path : {"/paid", "/again", "/odd"}) {
      routes.push_back(x402::PricedRoute(std::string("GET ") + path, "eip155:84532", payee, "$0.01",
                                         300, "test", "application/json"));
    }
    x402::MiddlewareOptions o;
    o.facilitator = fac;
    auto mw = x402::Middleware::Create(routes, o);
    EXPECT_TRUE(mw) << mw.error().text;
    mw_ = *mw;
    auto server = net::Server::Listen("127.0.0.1:0");
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    thread_ = std::thread([this] {
      (void)server_->Serve(serving_, x402::Host(*server_, mw_, [](const net::ServerRequest& r) {
                             const std::string path(r.path());
                             if (path == "/again") return net::ServerResponse{402, {}, "{}"};
                             if (path == "/odd" || path == "/moved") {
                               return net::ServerResponse{302, {{"Location", "/paid"}}, ""};
                             }
                             return net::ServerResponse{
                                 200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
                           }));
    });
  }
  ~PaidResource() {
    serving_.cancel();
    thread_.join();
  }
  PaidResource(const PaidResource&) = delete;
  PaidResource& operator=(const PaidResource&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  std::shared_ptr<ScriptedFacilitator> fac = std::make_shared<ScriptedFacilitator>();

 private:
  std::shared_ptr<x402::Middleware> mw_;
  std::unique_ptr<net::Server> server_;
  Context serving_;
  std::thread thread_;
};

}  // namespace zarn::testing
