// The clients of the paywall load figure (x402-junk-figures.sh); a plain program.
//
//   paywall_load pay URL COUNT
//     An honest payer (key 0x11..11): COUNT payments one after another, each the unpaid
//     request, the challenge and the paid request. Prints one JSON line: {"paid", "count",
//     "ms": [each payment], "p50", "p99", "max"}; exits 1 unless every payment settled.
//   paywall_load junk URL FILE
//     Writes FILE, one PAYMENT-SIGNATURE value a line, of payments that must never reach the
//     facilitator, from the junk payer (key 0x44..44): signatures that do not recover the payer,
//     authorisations of the wrong amount correctly signed, and replays of authorisations already
//     settled (paid here first, once each). Prints {"payer", "lines"}.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "eth/eip712.hpp"
#include "net/http.hpp"
#include "x402/client.hpp"
#include "x402/paying.hpp"

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using x402::Json;

int Usage() {
  std::fprintf(stderr, "usage: paywall_load pay URL COUNT | junk URL FILE\n");
  return 2;
}

std::shared_ptr<x402::Client> ClientFor(const eth::Key& key) {
  auto c = std::make_shared<x402::Client>();
  c->Register("eip155:84532", std::make_shared<x402::ExactEvm>(key));
  return c;
}

net::Request Get(const std::string& url) {
  net::Request r;
  r.url = url;
  r.headers = {{"Accept", "application/json"}};
  r.timeout = 30s;
  r.maxBody = 1 << 16;
  return r;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * v.size())));
  return v[std::min(rank, v.size()) - 1];
}

int Pay(const std::string& url, int count) {
  const eth::Key key = *eth::KeyFromHex(std::string(64, '1'));
  x402::PayingTransport paying(std::make_shared<net::CurlTransport>(), ClientFor(key));
  std::vector<double> ms;
  int paid = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = paying.Do(Context(), Get(url));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r && r->status == 200 && r->header("PAYMENT-RESPONSE")) {
      auto s = x402::DecodeSettlement(*r->header("PAYMENT-RESPONSE"));
      if (s && s->success) ++paid;
    }
  }
  Json out = {{"paid", paid},
              {"count", count},
              {"ms", ms},
              {"p50", Percentile(ms, 50)},
              {"p99", Percentile(ms, 99)},
              {"max", Percentile(ms, 100)}};
  std::printf("%s\n", out.dump().c_str());
  return paid == count ? 0 : 1;
}

std::string Nonce() {
  eth::Word n{};
  (void)base::RandomBytes(n);
  return "0x" + base::HexEncode(n);
}

int Junk(const std::string& url, const std::string& file) {
  const eth::Key key = *eth::KeyFromHex(std::string(64, '4'));
  const eth::Key stranger = *eth::KeyFromHex(std::string(64, '5'));
  net::CurlTransport http;
  auto unpaid = http.Do(Context(), Get(url));
  if (!unpaid || unpaid->status != 402) {
    std::fprintf(stderr, "no challenge from %s\n", url.c_str());
    return 1;
  }
  auto challenge = x402::DecodeChallenge(unpaid->header("PAYMENT-REQUIRED"), unpaid->body);
  if (!challenge) {
    std::fprintf(stderr, "%s\n", challenge.error().text.c_str());
    return 1;
  }
  const x402::Requirement& req = challenge->accepts.at(0);
  eth::TypedDomain domain;
  domain.name = req.extra["name"];
  domain.version = req.extra["version"];
  domain.chainId = *x402::EvmChainId(req.network);
  domain.verifyingContract = *eth::ParseAddress(req.asset);
  const std::int64_t validBefore = std::time(nullptr) + 3600;

  // An authorisation of value, signed by signer (the payer's own key unless told otherwise).
  auto payment = [&](const std::string& value, const eth::Key& signer) {
    Json auth = {{"from", key.Address()},
                 {"to", req.payTo},
                 {"value", value},
                 {"validAfter", "0"},
                 {"validBefore", std::to_string(validBefore)},
                 {"nonce", Nonce()}};
    eth::TransferWithAuthorization m;
    m.from = *eth::ParseAddress(key.Address());
    m.to = *eth::ParseAddress(req.payTo);
    m.value = *eth::ParseUint256(value);
    m.validAfter = eth::Word{};
    m.validBefore = eth::WordFromU64(static_cast<std::uint64_t>(validBefore));
    const auto nonce = *base::HexDecode(auth["nonce"].get<std::string>().substr(2));
    std::copy(nonce.begin(), nonce.end(), m.nonce.begin());
    const auto sig = *eth::SignTransferWithAuthorization(signer, domain, m);
    Json p = {{"x402Version", 2},
              {"payload", {{"authorization", auth}, {"signature", "0x" + base::HexEncode(sig)}}},
              {"resource", challenge->resource},
              {"accepted", req.raw}};
    return p;
  };

  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    // Signed by someone else, and plain noise in the signature's place.
    lines.push_back(x402::EncodeHeader(payment(req.amount, stranger)));
    Json noise = payment(req.amount, key);
    eth::Word a{}, b{};
    (void)base::RandomBytes(a);
    (void)base::RandomBytes(b);
    noise["payload"]["signature"] = "0x" + base::HexEncode(a) + base::HexEncode(b) + "1b";
    lines.push_back(x402::EncodeHeader(noise));
    // The right signature of the wrong amount.
    for (const char* value : {"1", "9999", "10001", "1000000"}) {
      if (value != req.amount) lines.push_back(x402::EncodeHeader(payment(value, key)));
    }
  }
  // Replays of settled authorisations.
  for (int i = 0; i < 4; ++i) {
    const std::string header = x402::EncodeHeader(payment(req.amount, key));
    auto r = Get(url);
    r.headers.emplace_back("PAYMENT-SIGNATURE", header);
    auto got = http.Do(Context(), r);
    if (!got || got->status != 200) {
      std::fprintf(stderr, "the junk payer's own payment was not taken: %d\n",
                   got ? got->status : 0);
      return 1;
    }
    for (int j = 0; j < 32; ++j) lines.push_back(header);
  }
  // Mixed, so that every kind comes all through the flood.
  std::shuffle(lines.begin(), lines.end(), std::mt19937(1));
  std::ofstream out(file);
  for (const auto& l : lines) out << l << "\n";
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  std::printf("%s\n", Json{{"payer", key.Address()}, {"lines", lines.size()}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "pay") return Pay(argv[2], std::atoi(argv[3]));
  if (cmd == "junk") return Junk(argv[2], argv[3]);
  return Usage();
}
