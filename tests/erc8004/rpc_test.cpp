#include "erc8004/rpc.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/settings.hpp"
#include "erc8004/fake_node.hpp"
#include "eth/keccak.hpp"

namespace zarn::erc8004 {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeNode;

constexpr char kAgent[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kKeyHex = "0xAbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";

std::string Word(std::uint64_t v) { return base::HexEncode(eth::ToWord(eth::U256(v))); }

TEST(SanitizeRPC, CleansAndRefuses) {
  const struct {
    const char* in;
    const char* want;  // cleaned URL, or the error text
  } cases[] = {
      {"  https://rpc.example.org/rpc/0/?key=1#frag \n", "https://rpc.example.org/rpc/0/"},
      {"https://RPC.example.org:8545", "https://RPC.example.org:8545"},
      {"http://localhost:8545/x", "http://localhost:8545/x"},
      {"http://127.0.0.1:8545", "http://127.0.0.1:8545"},
      {"https://[2001:db8::1]:443/r", "https://[2001:db8::1]:443/r"},
      {"http://10.0.0.1:8545", "bad dezav0 rpc"},
      {"http://[::1]:8545", "bad dezav0 rpc"},
      {"ftp://rpc.example.org", "bad dezav0 rpc"},
      {"https://user:pass@rpc.example.org", "bad dezav0 rpc"},
      {"https://", "bad dezav0 rpc"},
      {"rpc.example.org", "bad dezav0 rpc"},
      {"", "bad dezav0 rpc"},
      {"https://rpc.example.org:99999", "bad dezav0 rpc"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeRPC(c.in);
    EXPECT_EQ(got ? *got : got.error().text, c.want) << c.in;
  }
}

// The refused hosts come from the deployment settings; with the defaults the explorer domain is
// a placeholder under ".invalid".
TEST(SanitizeRPC, RefusesTheExplorerDomain) {
  const std::string explorer(settings::kExplorerDomain);
  ASSERT_FALSE(explorer.empty());
  for (const std::string& in :
       {"https://" + explorer + "/rpc", "https://api." + explorer, "http://" + explorer}) {
    auto got = SanitizeRPC(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text, "dezav0 rpc host is not used") << in;
  }
}

TEST(DecodeAnswer, TellsResultsFromErrors) {
  const struct {
    int status;
    std::string body;
    std::string want;  // "=" + result dump, or the error text
    bool reverted = false;
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x1630"})", "=\"0x1630\""},
      {200, R"({"jsonrpc":"2.0","id":1,"result":null})", "=null"},
      {200, R"({"jsonrpc":"2.0","id":1})", "=null"},
      {200, R"({"id":1,"error":{"code":-32000,"message":""},"result":"0x1"})", "=\"0x1\""},
      {502, "<html><body>Bad Gateway</body></html>", "eth_chainId"},
      {200, "[1,2]", "eth_chainId"},
      {200, R"({"error":"boom"})", "eth_chainId"},
      {200, R"({"error":{"message":7}})", "eth_chainId"},
      {500, R"({"error":{"code":-32000,"message":"insufficient funds"}})", "insufficient funds"},
      {200, R"({"error":{"message":"line one\nline two"}})", "line one line two"},
      {200, R"({"error":{"message":"bad key )" + kKeyHex + R"( here"}})", "bad key 0x[key] here"},
      {404, R"({"jsonrpc":"2.0"})", "dezav0 rpc HTTP 404"},
      {302, "", "eth_chainId"},
      {200, std::string(100, '[') + std::string(100, ']'), "eth_chainId"},
      // A revert is told apart from the node's own failures (a rate limit above all).
      {200, R"({"error":{"code":3,"message":"execution reverted","data":"0x"}})",
       "execution reverted", true},
      {200, R"({"error":{"message":"VM Exception while processing transaction: revert no such"}})",
       "VM Exception while processing transaction: revert no such", true},
      {500, R"({"error":{"code":-32000,"message":"Execution Reverted"}})", "Execution Reverted",
       true},
      {429, R"({"error":{"code":-32005,"message":"daily request count exceeded"}})",
       "daily request count exceeded"},
  };
  for (const auto& c : cases) {
    auto got = DecodeAnswer("eth_chainId", c.status, c.body);
    EXPECT_EQ(got ? "=" + got->dump() : got.error().text, c.want) << c.body;
    EXPECT_EQ(!got && got.error().Is(ErrorCode::kReverted), c.reverted) << c.body;
  }
  // Long messages are cut.
  auto got = DecodeAnswer("m", 200, R"({"error":{"message":")" + std::string(5000, 'x') + "\"}}");
  ASSERT_FALSE(got);
  EXPECT_LE(got.error().text.size(), 600u);
}

TEST(Scrub, MasksKeysAndNewlines) {
  EXPECT_EQ(scrub("a\nb " + kKeyHex + "ff"), "a b 0x[key]ff");
  EXPECT_EQ(scrub("address " + std::string(kAgent)), "address " + std::string(kAgent));
}

TEST(ParseHex, NumbersAndRefusals) {
  EXPECT_EQ(*parseHex("0x1630"), 5680);
  EXPECT_EQ(*parseHex("1630"), 5680);
  EXPECT_EQ(*parseHex("0x00"), 0);
  EXPECT_EQ(*parseHex("0x" + std::string(64, 'f')), std::numeric_limits<eth::U256>::max());
  for (const json& bad : {json("0x"), json(""), json("0xzz"), json("0x1 "), json("0X10"),
                          json("0x1" + std::string(64, '0')), json(5680), json(nullptr)}) {
    auto got = parseHex(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().text, "bad hex");
  }
}

TEST(GasLimit, AddsAFifthAndRefusesAbsurdEstimates) {
  EXPECT_EQ(*gasLimit("0x186a0"), 120000u);  // 100000
  EXPECT_EQ(*gasLimit("0x4"), 4u);
  for (const char* bad : {"0x0", "0x1c9c3801", "0xffffffffffffffffff"}) {
    auto got = gasLimit(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "bad gas estimate");
  }
  EXPECT_EQ(gasLimit("0xq").error().text, "bad hex");
}

TEST(TxHash, MustBe66HexCharacters) {
  const std::string good = "0x" + std::string(64, 'a');
  EXPECT_EQ(*txHash(good), good);
  for (const json& bad : {json(good.substr(0, 65)), json(good + "a"), json(std::string(66, 'a')),
                          json("0x" + std::string(63, 'a') + "g"), json(1), json(nullptr)}) {
    auto got = txHash(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().text, "bad transaction hash");
  }
}

TEST(DecodeReceipt, StatusAndLogs) {
  EXPECT_FALSE(decodeReceipt(nullptr)->has_value());
  const struct {
    const char* status;
    bool success;
  } statuses[] = {{"0x1", true}, {"0x01", true}, {"0x0", false}, {"0x001", false}, {"1", false}};
  for (const auto& s : statuses) {
    auto r = decodeReceipt(json{{"status", s.status}, {"logs", json::array()}});
    ASSERT_TRUE(r && *r) << s.status;
    EXPECT_EQ((*r)->success, s.success) << s.status;
  }
  auto r = decodeReceipt(json::parse(
      R"({"status":"0x1","logs":[{"address":"0xab","topics":["0x1","0x2"],"transactionHash":"0x3"}]})"));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->logs.size(), 1u);
  EXPECT_EQ((*r)->logs[0].Topics, (std::vector<std::string>{"0x1", "0x2"}));
  for (const char* bad : {R"("0x1")", R"({"status":1})", R"({"status":"0x1","logs":{}})",
                          R"({"status":"0x1","logs":[{"topics":[1]}]})"}) {
    EXPECT_FALSE(decodeReceipt(json::parse(bad))) << bad;
  }
}

// A log query that is not a list is an error, never "nothing found".
TEST(DecodeLogs, OnlyListsOfLogObjects) {
  EXPECT_TRUE(decodeLogs(json::array())->empty());
  for (const char* bad :
       {"null", "{}", R"("[]")", "[1]", R"([{"topics":"0x1"}])", R"([{"transactionHash":5}])"}) {
    auto got = decodeLogs(json::parse(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "bad eth_getLogs result");
  }
}

TEST(PickRegistrations, KeepsOnlyTheRegistrysLogsForTheAgent) {
  const std::string registry = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
  const std::string topic0 = RegisteredTopic();
  const std::string owner = topicAddress(kAgent);
  const std::string other = topicAddress("0x0000000000000000000000000000000000000001");
  auto tx = [](char c) { return "0x" + std::string(64, c); };
  auto id = [](std::uint64_t v) { return "0x" + Word(v); };
  const std::string lowered = "0x" + base::ToLowerASCII(registry.substr(2));
  std::vector<LogEntry> logs = {
      {registry, {topic0, id(7), owner}, tx('1')},                      // kept
      {registry, {topic0, id(8)}, tx('2')},                             // two topics
      {registry, {topic0, id(9), other}, tx('3')},                      // another owner
      {registry, {topic0, id(0), owner}, tx('4')},                      // id zero
      {"0x" + std::string(40, '1'), {topic0, id(10), owner}, tx('5')},  // another contract
      {registry, {id(1), id(11), owner}, tx('6')},                      // another event
      {registry, {topic0, "0x12", owner}, tx('7')},                     // short id topic
      {registry, {topic0, id(12), owner}, "0x12"},                      // bad transaction hash
      {lowered, {base::ToLowerASCII(topic0), id(3), base::ToLowerASCII(owner)}, tx('8')},  // kept
  };
  // Upper-case hex in the node's answer compares equal.
  logs.push_back({registry, {topic0, "0x" + std::string(62, '0') + "0A", owner}, tx('9')});
  const auto got = pickRegistrations(logs, registry, kAgent);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 7);
  EXPECT_EQ(got[0].tx, tx('1'));
  EXPECT_EQ(got[1].id, 3);
  EXPECT_EQ(got[2].id, 10);
}

TEST(Topics, RegisteredAndAddressTopics) {
  EXPECT_EQ(RegisteredTopic(), "0x" + base::HexEncode(eth::Keccak(kRegisteredEvent)));
  EXPECT_EQ(topicAddress(kAgent),
            "0x0000000000000000000000005aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(topicAddress("5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"), topicAddress(kAgent));
}

TEST(CallOutputs, OwnerAndMetadata) {
  const std::string owner =
      "0x000000000000000000000000" + base::ToLowerASCII(std::string(kAgent).substr(2));
  EXPECT_EQ(*decodeOwner(owner), kAgent);
  EXPECT_EQ(*decodeOwner(owner.substr(2)), kAgent);
  EXPECT_EQ(*decodeOwner("0x"), "");
  for (const json& bad : {json("0x123"), json("0x01" + owner.substr(4)), json("0x1234"), json(1)}) {
    EXPECT_FALSE(decodeOwner(bad)) << bad.dump();
  }
  EXPECT_EQ(*decodeMetadata("0x" + Word(0x20) + Word(2) + "abcd" + std::string(60, '0')),
            (Bytes{0xab, 0xcd}));
  EXPECT_TRUE(decodeMetadata("0x")->empty());
  EXPECT_FALSE(decodeMetadata("0x" + Word(0x20) + Word(64) + "abcd"));
}

// ---- the client over a transport ----

RPC Bound(const std::shared_ptr<FakeNode>& node) {
  RPC rpc;
  rpc.HTTP = node;
  rpc.URLs = {"http://127.0.0.1:1/"};
  rpc.base = rpc.URLs[0];
  rpc.Registry = node->registry;
  return rpc;
}

// Bound, polling for receipts every millisecond for 30 milliseconds.
RPC Polling(const std::shared_ptr<FakeNode>& node) {
  RPC rpc = Bound(node);
  rpc.PollEvery = milliseconds(1);
  rpc.WaitLimit = milliseconds(30);
  return rpc;
}

TEST(RPCCall, SendsSortedCompactBodiesWithBoundedRequests) {
  auto node = std::make_shared<FakeNode>();
  RPC rpc = Bound(node);
  Context ctx;
  ASSERT_TRUE(rpc.estimate(ctx, kAgent, {0x8e, 0xa4}));
  const net::Request& req = node->raw.back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:1/");
  EXPECT_EQ(req.body,
            R"({"id":1,"jsonrpc":"2.0","method":"eth_estimateGas","params":[{"data":"0x8ea4",)"
            R"("from":")" +
                std::string(kAgent) + R"(","to":")" + node->registry + R"(","value":"0x0"}]})");
  EXPECT_EQ(req.headers,
            (net::Headers{{"Content-Type", "application/json"}, {"User-Agent", "zarn-agent"}}));
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  EXPECT_FALSE(req.followRedirects);
  EXPECT_EQ(req.maxBody, 4u << 20);

  ASSERT_TRUE(rpc.registrations(ctx, kAgent));
  EXPECT_EQ(node->requests.back()["params"],
            json::parse(R"([{"address":")" + node->registry +
                        R"(","fromBlock":"0x0","toBlock":"latest","topics":[")" +
                        RegisteredTopic() + R"(",null,")" + topicAddress(kAgent) + R"("]}])"));

  RPC unbound;
  EXPECT_EQ(unbound.call(ctx, "eth_chainId", json::array()).error().text, "no dezav0 rpc");
}

TEST(RPCDial, TakesTheFirstEndpointOfChain5680) {
  auto node = std::make_shared<FakeNode>();
  std::vector<std::string> urls;
  // The chain id depends on the endpoint asked.
  node->overrides["eth_chainId"] = [&](const json&) -> std::optional<std::pair<int, std::string>> {
    const std::string& url = node->raw.back().url;
    urls.push_back(url);
    if (url.find(":1/") != std::string::npos) return std::pair(200, R"({"result":"0x1"})");
    if (url.find(":2/") != std::string::npos) return std::pair(503, "<html>down</html>");
    return std::pair(200, R"({"result":"0x1630"})");
  };
  Context ctx;
  RPC rpc;
  rpc.HTTP = node;

  rpc.URLs = {"ftp://x", "http://127.0.0.1:1/", "http://127.0.0.1:3/"};
  auto bound = rpc.dial(ctx);
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->base, "http://127.0.0.1:3/");
  EXPECT_EQ(bound->URLs, (std::vector<std::string>{"http://127.0.0.1:3/"}));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:1/", "http://127.0.0.1:3/"}));

  rpc.URLs = {"http://127.0.0.1:1/", "http://127.0.0.1:2/"};
  EXPECT_EQ(rpc.dial(ctx).error().text, "eth_chainId");  // the last endpoint's error
  rpc.URLs = {"http://127.0.0.1:2/", "http://127.0.0.1:1/"};
  EXPECT_EQ(rpc.dial(ctx).error().text, "dezav0 rpc chain id 1");
  rpc.URLs = {"http://10.1.1.1/"};
  EXPECT_EQ(rpc.dial(ctx).error().text, "bad dezav0 rpc");
  rpc.URLs = {};
  EXPECT_EQ(rpc.dial(ctx).error().text, "no dezav0 rpc");
}

TEST(RPCWait, PollsUntilMinedOrTheLimit) {
  auto node = std::make_shared<FakeNode>();
  RPC rpc = Polling(node);
  Context ctx;
  const std::string hash = "0x" + std::string(64, 'e');
  auto none = rpc.wait(ctx, hash);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "registration transaction was not mined");
  EXPECT_GE(node->count("eth_getTransactionReceipt"), 2);

  int polls = 0;
  node->overrides["eth_getTransactionReceipt"] =
      [&](const json&) -> std::optional<std::pair<int, std::string>> {
    if (++polls < 3) return std::pair(200, R"({"result":null})");
    return std::pair(200, R"({"result":{"status":"0x1","logs":[]}})");
  };
  auto mined = rpc.wait(ctx, hash);
  ASSERT_TRUE(mined);
  EXPECT_TRUE(mined->success);
  EXPECT_EQ(polls, 3);

  // Cancellation ends the wait at once with the context's error.
  polls = -1000000;
  rpc.WaitLimit = std::chrono::seconds(45);
  rpc.PollEvery = std::chrono::seconds(1);
  Context cancelled;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancelled.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = rpc.wait(cancelled, hash);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorCode::kCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Several transactions of one nonce: whichever is mined first ends the wait; none within the
// limit is no error, the caller decides.
TEST(RPCWait, WaitsForAnyOfSeveralTransactions) {
  auto node = std::make_shared<FakeNode>();
  RPC rpc = Polling(node);
  Context ctx;
  const std::vector<std::string> hashes = {"0x" + std::string(64, 'a'),
                                           "0x" + std::string(64, 'b')};
  auto none = rpc.waitAny(ctx, hashes);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);

  std::vector<std::string> asked;
  node->overrides["eth_getTransactionReceipt"] =
      [&](const json& params) -> std::optional<std::pair<int, std::string>> {
    asked.push_back(params[0]);
    if (asked.size() < 5 || params[0] != hashes[1]) return std::pair(200, R"({"result":null})");
    return std::pair(200, R"({"result":{"status":"0x1","logs":[]}})");
  };
  rpc.WaitLimit = std::chrono::seconds(30);
  auto mined = rpc.waitAny(ctx, hashes);
  ASSERT_TRUE(mined) << mined.error().text;
  ASSERT_TRUE(*mined);
  EXPECT_EQ((*mined)->first, hashes[1]);
  EXPECT_TRUE((*mined)->second.success);
  EXPECT_EQ(asked, (std::vector<std::string>{hashes[0], hashes[1], hashes[0], hashes[1], hashes[0],
                                             hashes[1]}));
}

TEST(DecodeTransaction, GasPriceOfAKnownTransaction) {
  EXPECT_FALSE(*decodeTransaction(nullptr));
  auto tx = decodeTransaction(json::parse(R"({"hash":"0x1","gasPrice":"0x77359400"})"));
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ((*tx)->GasPrice, 2000000000);
  for (const char* bad :
       {R"("0x1")", R"({"hash":"0x1"})", R"({"gasPrice":12})", R"({"gasPrice":"0xzz"})", "[]"}) {
    auto r = decodeTransaction(json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "bad transaction");
  }
}

TEST(RPCOperations, ReadNumbersAndCheckThem) {
  auto node = std::make_shared<FakeNode>();
  node->balances[base::ToLowerASCII(kAgent)] = 12345;
  RPC rpc = Bound(node);
  Context ctx;
  EXPECT_EQ(*rpc.chainID(ctx), 5680);
  EXPECT_EQ(*rpc.balance(ctx, kAgent), 12345);
  EXPECT_EQ(*rpc.gasPrice(ctx), 2000000000);
  EXPECT_EQ(*rpc.nonce(ctx, kAgent), 0u);
  EXPECT_EQ(node->requests.back()["params"],
            json::parse(R"([")" + std::string(kAgent) + R"(","pending"])"));
  node->estimate = "0x186a0";
  EXPECT_EQ(*rpc.estimate(ctx, kAgent, {}), 120000u);
  node->estimate = "0x0";
  EXPECT_EQ(rpc.estimate(ctx, kAgent, {}).error().text, "bad gas estimate");
  node->overrides["eth_getTransactionCount"] = [](const json&) {
    return std::optional(std::pair(200, R"({"result":"0x10000000000000000"})"));
  };
  EXPECT_EQ(rpc.nonce(ctx, kAgent).error().text, "bad hex");
  node->overrides["eth_sendRawTransaction"] = [](const json&) {
    return std::optional(std::pair(200, R"({"result":"0x1234"})"));
  };
  EXPECT_EQ(rpc.send(ctx, {0xc0}).error().text, "bad transaction hash");
  node->overrides["eth_getLogs"] = [](const json&) {
    return std::optional(std::pair(200, R"({"result":null})"));
  };
  EXPECT_EQ(rpc.registrations(ctx, kAgent).error().text, "bad eth_getLogs result");

  const std::string tx = node->addRegistration(kAgent, kAgent);
  EXPECT_EQ(*rpc.ownerOf(ctx, 1), kAgent);
  const Bytes meta = *rpc.metadata(ctx, 1);
  EXPECT_EQ(std::string(meta.begin(), meta.end()), kAgent);
  EXPECT_EQ(rpc.ownerOf(ctx, 2).error().text, "execution reverted");
  EXPECT_FALSE(*rpc.transaction(ctx, "0x" + std::string(64, '0')));
}

// Over a real loopback connection: a redirect is the answer itself, and an answer larger than
// the read limit is not taken.
TEST(RPCCall, RealHTTPNeitherFollowsRedirectsNorReadsWithoutLimit) {
  httplib::Server server;
  std::string agent, type;
  server.Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    type = req.get_header_value("Content-Type");
    res.status = 302;
    res.set_header("Location", "/ok");
  });
  server.Post("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"result":"0x1630"})", "application/json");
  });
  server.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"result":")" + std::string(5u << 20, 'a') + "\"}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Context ctx;
  RPC rpc;
  rpc.base = base + "/ok";
  EXPECT_EQ(*rpc.chainID(ctx), 5680);
  rpc.base = base + "/moved";
  EXPECT_EQ(rpc.chainID(ctx).error().text, "eth_chainId");
  EXPECT_EQ(agent, "zarn-agent");
  EXPECT_EQ(type, "application/json");
  rpc.base = base + "/huge";
  EXPECT_EQ(rpc.chainID(ctx).error().text, "eth_chainId");
  server.stop();
  t.join();
}

}  // namespace
}  // namespace zarn::erc8004
