// The paywall: its route, the paid answer, the receipt log, and serving until cancelled.
#include "wallet/paywall.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/layout.hpp"
#include "base/time.hpp"
#include "eth/key.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"
#include "wallet/bot_fixture.hpp"
#include "wallet/store.hpp"
#include "wallet/wallet.hpp"
#include "x402/client.hpp"
#include "x402/facilitator.hpp"
#include "x402/middleware.hpp"

namespace zarn::wallet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using x402::Json;

using testbot::kPayout;
// A transaction hash of "0x" and 64 hex digits. The fake facilitator reports it as settled, and
// the expected receipt line carries it unchanged.
const std::string kTx = "0x" + std::string(64, 'e');

// A facilitator double. Verify accepts any payment for payer 0xPayer, and Settle counts its calls
// and returns whatever `settlement` holds at that moment. Tests can therefore change the
// settlement between two paid requests on the same handler. Supported offers only the exact scheme
// on eip155:84532.
class Settling : public x402::Facilitator {
 public:
  // Filled with a successful default by the constructor. It is read again on each Settle, so
  // changes made later by a test take effect on the next paid request.
  x402::Settlement settlement;
  // The free-request test expects this to stay 0, which shows that no request without payment
  // reached settlement.
  int settles = 0;
  Settling() {
    settlement.success = true;
    settlement.transaction = kTx;
    settlement.payer = "0xPayer";
  }
  x402::FacilitatorResult<x402::VerifyResponse> Verify(const Context&, const Json&,
                                                       const Json&) override {
    return x402::VerifyResponse{true, "", "", "0xPayer"};
  }
  x402::FacilitatorResult<x402::Settlement> Settle(const Context&, const Json&,
                                                   const Json&) override {
    ++settles;
    return settlement;
  }
  x402::FacilitatorResult<std::vector<x402::SupportedKind>> Supported(const Context&) override {
    return std::vector<x402::SupportedKind>{{2, "exact", "eip155:84532"}};
  }
};

// Despite its name this builds a request with any method, so HEAD and POST cases use it too. Every
// request carries the same fixed Host header.
net::ServerRequest Get(std::string method, std::string target) {
  net::ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:8410"}};
  return r;
}

class PaywallTest : public testbot::BotTest {
 protected:
  // Builds the paywall for bot "b1" with a fixed clock. Every receipt's "at" is therefore
  // 2025-01-02T03:04:05Z, which is what the receipt assertions compare against. An empty path
  // leaves the route to the paywall, and the tests below charge "/answer" in that case.
  Result<PaywallHandler> make(std::string price = "0.01", std::string path = "") {
    return Paywall(root_, "b1", price, path, nullptr, fac_,
                   [] { return *base::ParseRFC3339("2025-01-02T03:04:05Z"); });
  }
  // The requirement a 402 of the handler offers.
  static Json Offered(const PaywallHandler& h, const std::string& target) {
    // An unpaid request must get 402. The requirement comes from the first entry of "accepts" in
    // the PAYMENT-REQUIRED header, whose name is matched case-insensitively. If the header is
    // absent, an empty Json is returned and the caller's field checks fail.
    const auto r = h.middleware->Handle(Context(), Get("GET", target), h.paid);
    EXPECT_EQ(r.status, 402);
    for (const auto& [k, v] : r.headers) {
      if (net::EqualFold(k, "PAYMENT-REQUIRED")) return x402::DecodeHeader(v)->at("accepts")[0];
    }
    return Json();
  }
  // A paid GET by a payer of our own.
  static net::ServerResponse PaidGet(const PaywallHandler& h, const std::string& target) {
    // Takes the 402 challenge first and decodes it from the header and body. It then signs a
    // payment with a fixed test key registered for eip155:84532 and sends the same target again
    // with the payment header added. The result is whatever the middleware answers to that second
    // request.
    const auto challenge = h.middleware->Handle(Context(), Get("GET", target), h.paid);
    std::string header;
    for (const auto& [k, v] : challenge.headers) {
      if (net::EqualFold(k, "PAYMENT-REQUIRED")) header = v;
    }
    auto decoded = x402::DecodeChallenge(header, challenge.body);
    EXPECT_TRUE(decoded);
    x402::Client client;
    client.Register("eip155:84532", std::make_shared<x402::ExactEvm>(
                                        *eth::KeyFromHex("0x" + std::string(64, '1'))));
    auto payment = client.CreatePayment(*decoded);
    EXPECT_TRUE(payment) << payment.error().text;
    auto req = Get("GET", target);
    req.headers.emplace_back(payment->headerName, payment->headerValue);
    return h.middleware->Handle(Context(), req, h.paid);
  }
  // Reads receipts.jsonl as one JSON object per line, and a missing file means no receipts. A
  // trailing fragment without a line feed fails the test and is not parsed.
  std::vector<json> receipts() const {
    std::vector<json> out;
    if (!std::filesystem::exists(in("receipts.jsonl"))) return out;
    const std::string text = testing::Slurp(in("receipts.jsonl"));
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
      if (end == std::string::npos) break;
      out.push_back(json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }

  // This is shared with the handler, so a test can change `settlement` or read `settles` after
  // make() has built the paywall.
  std::shared_ptr<Settling> fac_ = std::make_shared<Settling>();
};

// Every bad path is refused with the text "path". The three cases are a path without a leading
// slash, one containing a space, and one with a leading blank. A price of blanks alone gives
// "price", and a bot name the layout does not know fails as well.
TEST_F(PaywallTest, ArgumentsAreCheckedBeforeAnythingListens) {
  const std::pair<std::string, std::string> bad[] = {
      {"answer", "path"}, {"/an swer", "path"}, {" /x", "path"}};
  for (const auto& [path, text] : bad) {
    auto h = make("0.01", path);
    ASSERT_FALSE(h) << path;
    EXPECT_EQ(h.error().text, text);
  }
  auto blank = make("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "price");
  auto noAgent = Paywall(root_, "nobody", "0.01", "", nullptr, fac_);
  EXPECT_FALSE(noAgent);
}

// The route's description and MIME type are the paywall's own, not the caller's.
TEST_F(PaywallTest, TheChallengeDescribesTheAnswer) {
  auto h = make();
  ASSERT_TRUE(h) << h.error().text;
  const auto r = h->middleware->Handle(Context(), Get("GET", "/answer"), h->paid);
  ASSERT_EQ(r.status, 402);
  std::string header;
  for (const auto& [k, v] : r.headers) {
    if (net::EqualFold(k, "PAYMENT-REQUIRED")) header = v;
  }
  const auto challenge = x402::DecodeHeader(header);
  ASSERT_TRUE(challenge);
  // The description and MIME type are fixed by the paywall, so make() has no argument for either.
  EXPECT_EQ((*challenge)["resource"]["description"], "ZARN bot answer");
  EXPECT_EQ((*challenge)["resource"]["mimeType"], "application/json");
}

// A facilitator that does not answer at start is said once, right away, and the paywall
// serves on (each payment asks the facilitator again).
TEST_F(PaywallTest, AFacilitatorThatDoesNotAnswerIsSaidAtStart) {
  // Only Supported fails, as unreachable; Verify and Settle are inherited from Settling.
  class Refusing : public Settling {
   public:
    x402::FacilitatorResult<std::vector<x402::SupportedKind>> Supported(const Context&) override {
      return tl::unexpected(
          x402::FacilitatorError{x402::FacilitatorError::Kind::kUnreachable, "connection refused"});
    }
  };
  Context ctx;
  std::mutex mu;
  std::vector<std::string> lines;
  // ServePaywall blocks until ctx is cancelled, so it runs on its own thread. Its last callback
  // receives status lines from that thread, which is why `lines` is guarded by `mu`.
  std::thread t([&] {
    (void)ServePaywall(ctx, root_, "b1", "0.01", "", "127.0.0.1:0", nullptr,
                       std::make_shared<Refusing>(), {}, {}, {}, [&](const std::string& line) {
                         std::lock_guard<std::mutex> hold(mu);
                         lines.push_back(line);
                       });
  });
  // Polls for up to 10s until the first line arrives. Cancelling and joining before the assertions
  // keeps `lines` from changing while it is checked.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu);
      if (!lines.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ctx.cancel();
  t.join();
  // Exactly one line is expected, starting with "facilitator " and carrying the facilitator's own
  // error text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("facilitator ", 0), 0u) << lines[0];
}

TEST_F(PaywallTest, ChargesTheDollarPriceIntoTheWallet) {
  // A price may carry a leading "$" and surrounding blanks. The dollar figure becomes atomic units
  // with six decimals: 0.01 gives 10000, and 1.5 gives 1500000 below.
  for (const char* price : {"0.01", "$0.01", " 0.01 "}) {
    auto h = make(price);
    ASSERT_TRUE(h) << price << ": " << h.error().text;
    const Json offered = Offered(*h, "/answer");
    EXPECT_EQ(offered["amount"], "10000") << price;
    EXPECT_EQ(offered["scheme"], "exact");
    EXPECT_EQ(offered["network"], "eip155:84532");
    EXPECT_EQ(offered["asset"], "0x036CbD53842c5426634e7929541eC2318f3dCF7e");
    EXPECT_EQ(offered["maxTimeoutSeconds"], 120);
    EXPECT_EQ(offered["payTo"], wallet_);
  }
  // The payee is the key's own address, whatever a document says.
  ASSERT_TRUE(updateDoc(home(), [&](Doc& d) -> Status {
    // The document's address is changed and the kill switch set, yet payTo stays wallet_. A killed
    // wallet also still gets a working paywall.
    d.Address = kPayout;
    d.Killed = true;  // receiving is allowed for a killed wallet
    return {};
  }));
  auto h = make("1.5", "/report");
  ASSERT_TRUE(h);
  const Json offered = Offered(*h, "/report");
  EXPECT_EQ(offered["payTo"], wallet_);
  EXPECT_EQ(offered["amount"], "1500000");
}

TEST_F(PaywallTest, APaidRequestGetsTheAnswerAndOneReceipt) {
  // The facilitator's settle answer names no amount or network: the route's are logged.
  auto h = make();
  ASSERT_TRUE(h);
  // The paid answer is the same fixed body that free requests get, 11 bytes long.
  const auto paid = PaidGet(*h, "/answer");
  EXPECT_EQ(paid.status, 200);
  EXPECT_EQ(paid.body, R"({"ok":true})");
  EXPECT_EQ(paid.body.size(), 11u);
  auto lines = receipts();
  ASSERT_EQ(lines.size(), 1u);
  // The receipt is compared byte for byte, so the key order at, network, tx, payer, amount,
  // resource and the trailing line feed are all part of the format. With the settlement naming no
  // amount or network, the route's "10000" and eip155:84532 are used.
  EXPECT_EQ(testing::Slurp(in("receipts.jsonl")),
            R"({"at":"2025-01-02T03:04:05Z","network":"eip155:84532","tx":")" + kTx +
                R"(","payer":"0xPayer","amount":"10000","resource":"/answer"})"
                "\n");
  EXPECT_EQ(testing::ModeOf(in("receipts.jsonl")), 0600u);

  // What the settlement names is logged as named; an existing log gets its mode back.
  ::chmod(in("receipts.jsonl").c_str(), 0644);
  // Once the settlement names a network and amount, those replace the route's. An empty payer
  // drops the "payer" key entirely, as the expected second line shows.
  fac_->settlement.network = "eip155:1";
  fac_->settlement.amount = "9";
  fac_->settlement.payer = "";
  ASSERT_EQ(PaidGet(*h, "/answer").status, 200);
  lines = receipts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (json{{"at", "2025-01-02T03:04:05Z"},
                            {"network", "eip155:1"},
                            {"tx", kTx},
                            {"amount", "9"},
                            {"resource", "/answer"}}));
  EXPECT_EQ(testing::ModeOf(in("receipts.jsonl")), 0600u);

  // A failed settlement is no receipt.
  fac_->settlement.success = false;
  fac_->settlement.errorReason = "invalid";
  // An unsuccessful settlement answers 402 and appends nothing.
  EXPECT_EQ(PaidGet(*h, "/answer").status, 402);
  EXPECT_EQ(receipts().size(), 2u);
}

// Only GET on the route is charged. HEAD on it gets the 402 challenge, but since no payment is
// sent, Settle is never called and no receipt is written. Other paths and POST get the free body.
TEST_F(PaywallTest, OtherRequestsAreFreeAndHeadIsNeverCharged) {
  auto h = make();
  ASSERT_TRUE(h);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/other", 200},
      {"POST", "/answer", 200},
      {"HEAD", "/answer", 402},
      {"GET", "/answer", 402},
  };
  for (const Case& c : cases) {
    const auto r = h->middleware->Handle(Context(), Get(c.method, c.target), h->paid);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})");
    }
  }
  EXPECT_EQ(fac_->settles, 0);
  EXPECT_TRUE(receipts().empty());
}

// Each plant from AllPlants is placed at the receipt path, and plants that cannot be placed are
// skipped. appendReceipt must then fail and leave the victim's contents as they were.
TEST_F(PaywallTest, ReceiptsFollowNoLink) {
  testing::Victim victim(tmp_);
  for (const auto& plant : testing::AllPlants()) {
    if (!testing::PlantAt(plant.kind, in("receipts.jsonl"), victim)) continue;
    receipt r;
    r.tx = kTx;
    r.network = "eip155:84532";
    EXPECT_FALSE(appendReceipt(dir(), r)) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

TEST(Stamp, WholeSecondsInUTC) {
  // The time is converted to UTC and its fraction dropped: 04:04:05.900+01:00 becomes 03:04:05Z.
  EXPECT_EQ(stamp([] { return *base::ParseRFC3339("2025-01-02T04:04:05.900+01:00"); }),
            "2025-01-02T03:04:05Z");
  // With no clock given, the stamp still has 20 characters, the length of "YYYY-MM-DDTHH:MM:SSZ".
  EXPECT_EQ(stamp({}).size(), 20u);
}

// An idle keep-alive connection does not hold the shutdown up.
TEST_F(PaywallTest, ServingEndsPromptlyWhenCancelled) {
  // The listen callback publishes the bound port, since the address asks for port 0. It is atomic
  // because it is written from the serving thread.
  Context ctx;
  std::atomic<int> port{0};
  Status served;
  std::thread t([&] {
    served = ServePaywall(ctx, root_, "b1", "0.01", "", "127.0.0.1:0", nullptr, fac_, {},
                          [&](int p) { port = p; });
  });
  // Waits up to 10s for the port; a port still at 0 means serving never started listening.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (port == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port.load()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  // The keep-alive connection is deliberately left open and idle before cancelling. The 3s limit
  // below shows it does not delay shutdown.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // answered; the connection stays open

  const auto start = std::chrono::steady_clock::now();
  ctx.cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(served) << served.error().text;
  ::close(fd);

  // A port in use fails before serving.
  Context other;
  // `busy` keeps its port bound for the rest of the test. Serving on that same port must fail,
  // with an error text containing "listen".
  auto busy = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const Status st = ServePaywall(other, root_, "b1", "0.01", "",
                                 "127.0.0.1:" + std::to_string((*busy)->port()), nullptr, fac_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("listen"), std::string::npos) << st.error().text;
}

}  // namespace
}  // namespace zarn::wallet
