// Our paywall stack for whole-process figures: the public server with the x402 middleware
// guarding GET /answer at $0.01 (the paid handler answers {"ok":true}). Prints
// "listening <port>" and serves until SIGTERM or SIGINT.
// Usage: paywall_serve [PORT] [FACILITATOR_URL]
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "base/signals.hpp"
#include "x402/middleware.hpp"

int main(int argc, char** argv) {
  using namespace zarn;
  const std::string port = argc > 1 ? argv[1] : "0";
  const std::string facilitator = argc > 2 ? argv[2] : "http://127.0.0.1:9";
  const x402::Route r =
      x402::PricedRoute("GET /answer", "eip155:84532", "0x1563915e194D8CfBA1943570603F7606A3115508",
                        "$0.01", 120, "ZARN bot answer", "application/json");
  x402::MiddlewareOptions opts;
  opts.facilitator = std::make_shared<x402::HTTPFacilitator>(facilitator);
  auto mw = x402::Middleware::Create({r}, opts);
  if (!mw) {
    std::fprintf(stderr, "%s\n", mw.error().text.c_str());
    return 1;
  }
  auto server = net::Server::Listen("127.0.0.1:" + port);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  Context ctx;
  base::ScopedSignalCancel stop(ctx);
  std::printf("listening %d\n", (*server)->port());
  std::fflush(stdout);
  auto st = (*server)->Serve(
      ctx, x402::Host(**server, *mw, [](const net::ServerRequest&) {
        return net::ServerResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
      }));
  return st ? 0 : 1;
}
