/*
 * Tests the paying side, where a Client holds ExactEvm payers registered per network, picks one
 * entry from a parsed challenge, checks it against its SpendControl and signs a payment. The
 * helpers build an accepts entry (Entry), wrap entries into a parsed version 2 challenge (Make),
 * pin the clock and random source (Fixed), and register a payer for eip155:84532 (Registered).
 * With both pinned, signing is deterministic, so a whole payload can be compared byte for byte
 * with a reference. The tests cover window capping, nonce freshness, the signing domain, refused
 * requirements, entry selection under the spend cap, hooks and version 1 payments.
 */
#include "x402/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/hex.hpp"

namespace zarn::x402 {
namespace {

constexpr char kUSDC[] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr char kPayee[] = "0x1563915e194D8CfBA1943570603F7606A3115508";
// The fixed clock in unix seconds; the worked payload's validBefore of 1767225600 is kNow + 300,
// the entry's maxTimeoutSeconds.
constexpr std::int64_t kNow = 1767225300;

// The worked payment payload (validBefore = kNow + 300, nonce 32 x a5), computed with viem.
constexpr char kWorkedPayload[] =
    R"({"x402Version":2,"payload":{"authorization":{"from":"0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A","to":"0x1563915e194D8CfBA1943570603F7606A3115508","value":"10000","validAfter":"0","validBefore":"1767225600","nonce":"0xa5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"},"signature":"0xf35586f0d2f69efc2199b192484b866b01206517046a0c9343c1b51046d176bc7cef7fc2c174cfa79b09ab114a0dbebdbc8be70f9623692dcc4dad022fe23dcd1b"},"resource":{"url":"http://127.0.0.1:4021/report","description":"Daily report","mimeType":"application/json"},"accepted":{"scheme":"exact","network":"eip155:84532","amount":"10000","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","payTo":"0x1563915e194D8CfBA1943570603F7606A3115508","maxTimeoutSeconds":300,"extra":{"name":"USDC","version":"2"}}})";

// maxTimeout is taken as a Json so that a caller may put any JSON value there, not only a number;
// the defaults give 10000 atomic units of kUSDC on eip155:84532.
Json Entry(std::string network = "eip155:84532", std::string amount = "10000",
           std::string asset = kUSDC, Json maxTimeout = 300) {
  return Json{{"scheme", "exact"},
              {"network", std::move(network)},
              {"amount", std::move(amount)},
              {"asset", std::move(asset)},
              {"payTo", kPayee},
              {"maxTimeoutSeconds", std::move(maxTimeout)},
              {"extra", {{"name", "USDC"}, {"version", "2"}}}};
}

// A parse failure is recorded as a test failure, and an empty Challenge is returned so that the
// test still runs to its own assertions.
Challenge Make(std::vector<Json> entries) {
  Json j = {{"x402Version", 2},
            {"error", "Payment required"},
            {"resource",
             {{"url", "http://127.0.0.1:4021/report"},
              {"description", "Daily report"},
              {"mimeType", "application/json"}}},
            {"accepts", entries}};
  auto c = ParseChallenge(j);
  // The error is read only when c failed, because the message operand is built whatever the
  // outcome.
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? *c : Challenge{};
}

// A cap of 0 leaves the window at the requirement's maxTimeoutSeconds.
// CapsTheWindowButEchoesTheRequirement shows that a positive cap only shortens it: 120 gives 120
// and 600 still gives 300.
ExactEvmOptions Fixed(std::int64_t cap = 0) {
  ExactEvmOptions o;
  o.clock = [] { return kNow; };
  // Every byte comes out as 0xa5, so the 32-byte nonce is the a5 run seen in kWorkedPayload.
  o.random = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xa5);
    // An empty Status means success for the random source.
    return Status{};
  };
  o.maxValiditySeconds = cap;
  return o;
}

// The key is 64 hex digits of '1'; its address is the "from" of kWorkedPayload.
std::shared_ptr<ExactEvm> Payer(ExactEvmOptions o = Fixed()) {
  return std::make_shared<ExactEvm>(*eth::KeyFromHex(std::string(64, '1')), std::move(o));
}

// Only eip155:84532 is registered, so entries for any other network are skipped by Select.
Client Registered(SpendControl control = {}, ExactEvmOptions o = Fixed()) {
  Client c(std::move(control));
  c.Register("eip155:84532", Payer(std::move(o)));
  return c;
}

// dump() compares the serialised text, so member order and number formatting must match the
// reference too; the header value must decode back to the same JSON.
TEST(ExactEvm, ReproducesTheWorkedPayment) {
  Client client = Registered();
  auto p = client.CreatePayment(Make({Entry()}));
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->payload.dump(), kWorkedPayload);
  EXPECT_EQ(p->headerName, "PAYMENT-SIGNATURE");
  EXPECT_EQ(*DecodeHeader(p->headerValue), p->payload);
}

TEST(ExactEvm, CapsTheWindowButEchoesTheRequirement) {
  // Worked cases: a cap of 0 gives kNow + 300, 120 gives kNow + 120, and 600 gives kNow + 300
  // because the requirement's 300 is shorter. In each case accepted still carries 300 as a number.
  for (const std::int64_t cap : {0, 120, 600}) {
    Client client = Registered({}, Fixed(cap));
    auto p = client.CreatePayment(Make({Entry()}));
    ASSERT_TRUE(p) << p.error().text;
    const std::int64_t window = cap == 120 ? 120 : 300;
    EXPECT_EQ(p->payload["payload"]["authorization"]["validBefore"], std::to_string(kNow + window))
        << cap;
    EXPECT_EQ(p->payload["accepted"], Entry()) << cap;
    // Compared as text so that 300 must stay a JSON number and not become "300".
    EXPECT_EQ(p->payload["accepted"]["maxTimeoutSeconds"].dump(), "300");
  }
}

// No random override here, so the ExactEvm default source supplies the nonces.
TEST(ExactEvm, FreshRandomNonces) {
  ExactEvmOptions o;
  o.clock = [] { return kNow; };
  Client client(SpendControl{});
  client.Register("eip155:84532", Payer(o));
  std::set<std::string> nonces;
  for (int i = 0; i < 8; ++i) {
    auto p = client.CreatePayment(Make({Entry()}));
    ASSERT_TRUE(p);
    const std::string n = p->payload["payload"]["authorization"]["nonce"];
    // A nonce must be 0x followed by 64 hex digits, in lower case only.
    EXPECT_TRUE(IsHex0x(n, 64)) << n;
    EXPECT_EQ(n.find_first_of("ABCDEF"), std::string::npos) << n;
    nonces.insert(n);
  }
  // Eight payments must give eight distinct nonces.
  EXPECT_EQ(nonces.size(), 8u);

  // The error of a failing random source must reach the caller with its text unchanged.
  o.random = [](std::span<std::uint8_t>) { return Status(Fail("random source: failure")); };
  Client broken;
  broken.Register("eip155:84532", Payer(o));
  auto p = broken.CreatePayment(Make({Entry()}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "random source: failure");
}

TEST(ExactEvm, UsesTheDomainOfTheRequirement) {
  // Base mainnet USDC calls itself "USD Coin": the domain comes from extra, the chain id from
  // the network, the verifying contract from the asset; each changes the signature.
  Client client(SpendControl{});
  // The wildcard registration covers eip155:8453 and eip155:84532 with one payer.
  client.Register("eip155:*", Payer());
  Json base = Entry("eip155:8453", "10000", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  base["extra"]["name"] = "USD Coin";
  auto a = client.CreatePayment(Make({base}));
  ASSERT_TRUE(a) << a.error().text;
  Json renamed = base;
  renamed["extra"]["name"] = "USDC";
  auto b = client.CreatePayment(Make({renamed}));
  ASSERT_TRUE(b);
  // Only extra.name differs between a and b, and it alone changes the signature.
  EXPECT_NE(a->payload["payload"]["signature"], b->payload["payload"]["signature"]);
  auto sepolia = client.CreatePayment(Make({Entry()}));
  ASSERT_TRUE(sepolia);
  // Against b, the sepolia payment differs in chain id and asset.
  EXPECT_NE(sepolia->payload["payload"]["signature"], b->payload["payload"]["signature"]);
}

TEST(ExactEvm, RefusesRequirementsItCannotSign) {
  // A $1000 cap keeps the spend control from refusing any well-formed amount here, so each failure
  // comes from the edited field.
  Client client = Registered(SpendControl{"$1000"});
  struct Case {
    std::string field;
    Json value;
    const char* want;  // the error's beginning
  };
  const Case cases[] = {
      {"payTo", "0x1234", "bad payment requirement: payTo"},
      {"payTo", 5, "bad payment requirement: payTo"},
      {"maxTimeoutSeconds", "300", "bad payment requirement: maxTimeoutSeconds"},
      {"maxTimeoutSeconds", 0, "bad payment requirement: maxTimeoutSeconds"},
      {"extra", Json::object(), "bad payment requirement: extra.name and extra.version"},
      {"extra", {{"name", "USDC"}}, "bad payment requirement: extra.name and extra.version"},
      // Not an amount at all: the spend control cannot judge it, and refuses it.
      {"amount", "1e4", "payment refused by spendControls: amount 1e4 exceeds"},
      {"amount", "-1", "payment refused by spendControls: amount -1 exceeds"},
  };
  for (const auto& c : cases) {
    Json e = Entry();
    e[c.field] = c.value;
    auto p = client.CreatePayment(Make({e}));
    ASSERT_FALSE(p) << c.field << " " << c.value.dump();
    // rfind with position 0 matches only at the start, so this checks that the error begins with
    // want.
    EXPECT_EQ(p.error().text.rfind(c.want, 0), 0u) << c.field << ": " << p.error().text;
  }
}

// A cap is a number of any size: one far beyond 256 bits of atomic units still allows what is
// below it.
TEST(Client, CapsOfAnySize) {
  // The three caps are 31 nines of dollars, 1 followed by 80 zeros, and the same plus ".5". Each
  // is far above the $0.01 (10000 units) the entry asks, and all must allow it.
  for (const std::string& cap : {"$" + std::string(31, '9'), "$1" + std::string(80, '0'),
                                 "$1" + std::string(80, '0') + ".5"}) {
    Client client = Registered(SpendControl{cap});
    auto p = client.CreatePayment(Make({Entry()}));
    EXPECT_TRUE(p) << cap << ": " << p.error().text;
  }
}

// Selection walks accepts in order and returns the index of the first entry that is registered,
// implemented, well-formed and within the cap. An entry that fails only the cap is passed over
// when a later one fits.
TEST(Client, SelectsRegisteredNetworksWithinTheSpendControl) {
  Client client = Registered();  // $1 cap by default
  struct Case {
    std::string name;
    std::vector<Json> entries;
    int want;                // index, or -1 for an error
    std::string errorHolds;  // part of the error
  };
  Json permit2 = Entry();
  permit2["extra"]["assetTransferMethod"] = "permit2";
  Json upfront = Entry();
  upfront["extra"]["paymentFlow"] = "upfront";
  Json other = Entry();
  other["scheme"] = "upto";
  Json broken = Entry();
  broken["payTo"] = "nobody";
  // "at the cap" shows $1 is 1000000 units, so the asset has six decimals, and 1000001 is one unit
  // too many. The lower-case asset must match kUSDC, and an unknown asset has no price the spend
  // control can judge.
  const Case cases[] = {
      {"first fitting", {Entry("eip155:8453"), Entry(), Entry("eip155:84532", "5")}, 1, ""},
      {"lower-case asset",
       {Entry("eip155:84532", "1", "0x036cbd53842c5426634e7929541ec2318f3dcf7e")},
       0,
       ""},
      {"at the cap", {Entry("eip155:84532", "1000000")}, 0, ""},
      {"above the cap", {Entry("eip155:84532", "1000001")}, -1, "maxAmountPerPayment"},
      {"above, then within",
       {Entry("eip155:84532", "1000001"), Entry("eip155:84532", "999")},
       1,
       ""},
      {"other asset",
       {Entry("eip155:84532", "1", "0x0000000000000000000000000000000000000001")},
       -1,
       "spendControls"},
      {"other network only", {Entry("eip155:8453")}, -1, "no supported payment schemes"},
      {"v1 name unknown", {Entry("solana")}, -1, "no supported payment schemes"},
      {"other scheme", {other}, -1, "no supported payment schemes"},
      {"unimplemented transfer", {permit2, upfront}, -1, "no supported payment schemes"},
      {"unimplemented, then eip3009", {permit2, Entry()}, 1, ""},
      {"unusable, then usable", {broken, Entry()}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Select returns the chosen index into accepts, or an error when none fits.
    auto got = client.Select(Make(c.entries));
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find(c.errorHolds), std::string::npos) << got.error().text;
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, static_cast<std::size_t>(c.want));
    }
  }

  // A run cap below a dollar, and one that does not read.
  Client half = Registered(SpendControl{"$0.5"});
  EXPECT_TRUE(half.Select(Make({Entry("eip155:84532", "500000")})));
  EXPECT_FALSE(half.Select(Make({Entry("eip155:84532", "500001")})));
  // A cap that is not a dollar amount refuses every payment, even one of a single unit.
  Client garbled = Registered(SpendControl{"lots"});
  auto g = garbled.Select(Make({Entry("eip155:84532", "1")}));
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().text.find("maxAmountPerPayment"), std::string::npos);
}

// The order is spend control, then beforeCreate with the chosen requirement, then signing, then
// afterCreate with the signed payload. An error from either hook ends CreatePayment with that
// error.
TEST(Client, HooksSeeAndVetoThePayment) {
  Client client = Registered();
  std::vector<std::string> calls;
  std::string nonce;
  client.hooks().beforeCreate = [&](const Challenge&, const Requirement& r) -> Status {
    calls.push_back("before " + r.network + " " + r.asset + " " + r.payTo + " " + r.amount);
    // The veto keeps its own code and text, as the kPolicy check below shows.
    if (r.amount == "7") return Fail(ErrorCode::kPolicy, "over today's cap");
    return {};
  };
  client.hooks().afterCreate = [&](const Requirement& r, const Json& payload) -> Status {
    calls.push_back("after");
    nonce = payload["payload"]["authorization"]["nonce"];
    // Amount "8" makes the after-hook fail only after the payment was signed and its nonce seen.
    if (r.amount == "8") return Fail("the nonce could not be noted");
    return {};
  };
  auto ok = client.CreatePayment(Make({Entry()}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::string("before eip155:84532 ") + kUSDC + " " + kPayee + " 10000");
  EXPECT_EQ(nonce, ok->payload["payload"]["authorization"]["nonce"]);

  calls.clear();
  auto vetoed = client.CreatePayment(Make({Entry("eip155:84532", "7")}));
  ASSERT_FALSE(vetoed);
  EXPECT_TRUE(vetoed.error().Is(ErrorCode::kPolicy));
  EXPECT_EQ(vetoed.error().text, "over today's cap");
  EXPECT_EQ(calls.size(), 1u);  // nothing signed, no after-hook

  // An after-hook that fails stops the payment: no payment to send.
  calls.clear();
  auto unnoted = client.CreatePayment(Make({Entry("eip155:84532", "8")}));
  ASSERT_FALSE(unnoted);
  EXPECT_EQ(unnoted.error().text, "the nonce could not be noted");
  EXPECT_EQ(calls.size(), 2u);

  // The spend control refuses before the hook is asked.
  calls.clear();
  // 2000000 units is $2, above the default $1 cap, so no hook runs.
  EXPECT_FALSE(client.CreatePayment(Make({Entry("eip155:84532", "2000000")})));
  EXPECT_TRUE(calls.empty());
}

// A version 1 body names its network "base-sepolia", gives maxAmountRequired and puts resource
// inside the entry.
TEST(Client, Version1Payments) {
  Client client = Registered();
  Json body = {{"x402Version", 1},
               {"accepts",
                {{{"scheme", "exact"},
                  {"network", "base-sepolia"},
                  {"maxAmountRequired", "10000"},
                  {"resource", "http://h/r"},
                  {"payTo", kPayee},
                  {"maxTimeoutSeconds", 300},
                  {"asset", kUSDC},
                  {"extra", {{"name", "USDC"}, {"version", "2"}}}}}}};
  auto c = ParseChallenge(body);
  ASSERT_TRUE(c);
  auto p = client.CreatePayment(*c);
  ASSERT_TRUE(p) << p.error().text;
  // Version 1 is sent under X-PAYMENT, with scheme and network at the top of the payload and no
  // accepted member.
  EXPECT_EQ(p->headerName, "X-PAYMENT");
  EXPECT_EQ(p->payload["x402Version"], 1);
  EXPECT_EQ(p->payload["scheme"], "exact");
  EXPECT_EQ(p->payload["network"], "base-sepolia");
  EXPECT_FALSE(p->payload.contains("accepted"));
  // Signed exactly as the version 2 payment: same typed data.
  auto v2 = client.CreatePayment(Make({Entry()}));
  // The equality holds only because Fixed pins both clock and nonce for the two payments.
  EXPECT_EQ(p->payload["payload"], v2->payload["payload"]);
}

}  // namespace
}  // namespace zarn::x402
