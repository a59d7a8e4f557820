/*
 * Tests the ledger client: how base URLs are cleaned or refused, which bases are used by default,
 * how a reply is decoded and a summary read, and how Post, Lookup and Get walk the bases in
 * client_.URLs. FakeTransport records every request and answers by URL prefix, refusing any URL it
 * has no answer for. Post moves the base that succeeded to the front of URLs, while Lookup and Get
 * leave the order alone. After most failures the next base is tried and the last answer or
 * transport error is reported. Get stops early on 400, 404 or 409, a malformed summary ends
 * Lookup, and Lookup reports a 404 from any base as not registered.
 */
#include "ledger/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/settings.hpp"
#include "base/strings.hpp"
#include "support/loopback.hpp"

namespace zarn::ledger {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The primary has no trailing slash and the fallback has one. Request URLs still join base and
// endpoint with a single slash, and reply.Ledger reports the base exactly as configured, slash
// included.
constexpr const char* kPrimary = "https://primary.example/agent-ledger/api";
constexpr const char* kFallback = "https://fallback.example/agent-ledger/api/";

net::Response Answer(int status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A transport with canned answers per URL prefix; an unknown URL is unreachable.
class FakeTransport : public net::Transport {
 public:
  std::map<std::string, net::Response> answers;
  std::vector<net::Request> seen;

  // Answers from the first key that is a prefix of the URL; std::map visits keys in sorted order.
  // An unmatched URL gives a transport error made of method, quoted URL and "connection refused",
  // which later tests expect to reach the caller unchanged.
  Result<net::Response> Do(const Context&, const net::Request& req) override {
    seen.push_back(req);
    for (const auto& [prefix, resp] : answers) {
      if (req.url.rfind(prefix, 0) == 0) return resp;
    }
    return Fail(req.method + " \"" + req.url + "\": connection refused");
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.url);
    return out;
  }
};

// Only the type varies between calls; the signature is "0x" followed by 130 hex digits.
Envelope TestEnvelope(std::string type = "heartbeat") {
  Envelope env;
  env.payload.Type = std::move(type);
  env.payload.Agent = "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F";
  env.payload.Seq = 3;
  env.payload.TS = 1700000000000;
  env.payload.Body["version"] = "0.5.0";
  env.sig = "0x" + std::string(128, 'a') + "1b";
  return env;
}

class ClientTest : public ::testing::Test {
 protected:
  // Every fixture test sees primary then fallback, a fixed agent text for User-Agent, and the fake
  // held through a shared_ptr, so the test can still read fake_->seen after handing it to the
  // client.
  ClientTest() {
    client_.URLs = {kPrimary, kFallback};
    client_.HTTP = fake_;
    client_.Agent = "zarn-agent/0.5.0";
  }
  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  Client client_;
  Context ctx_;
};

// ---- SanitizeBase / ResolveURLs ----

TEST(SanitizeBase, AcceptsAndCleans) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://ledger.example.org:8443/agent-ledger/api/?x=1#top",
       "https://ledger.example.org:8443/agent-ledger/api"},
      {"  HTTPS://Ledger.Example.org//  ", "https://Ledger.Example.org"},
      {"https://ledger.example.org", "https://ledger.example.org"},
      {"https://ledger.example.org/a%2Fb/", "https://ledger.example.org/a%2Fb"},
      {"https://ledger.example.org?only=query", "https://ledger.example.org"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      {"http://localhost/", "http://localhost"},
      {"http://LocalHost:1", "http://LocalHost:1"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://10.0.0.2/", "https://10.0.0.2"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeBase(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SanitizeBase, Refuses) {
  const std::string explorer(settings::kExplorerDomain);
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"http://ledger.example.org/api", "bad ledger url"},
      {"http://127.0.0.2/", "bad ledger url"},
      {"http://[::1]/", "bad ledger url"},
      {"http://localhost.example.org/", "bad ledger url"},
      {"https://user:pw@ledger.example.org", "bad ledger url"},
      {"https://user@ledger.example.org", "bad ledger url"},
      {"https://@ledger.example.org", "bad ledger url"},
      {"ledger.example.org/api", "bad ledger url"},
      {"//ledger.example.org", "bad ledger url"},
      {"https:ledger.example.org", "bad ledger url"},
      {"https://", "bad ledger url"},
      {"https:///path", "bad ledger url"},
      {"https://:443/", "bad ledger url"},
      {"ftp://ledger.example.org", "bad ledger url"},
      {"1https://ledger.example.org", "bad ledger url"},
      {"https://ledger.example.org:99999", "bad ledger url"},
      {"https://ledger.example.org:", "bad ledger url"},
      {"https://ledger.example.org:8a", "bad ledger url"},
      {"https://led ger.example.org", "bad ledger url"},
      {"https://ledger.example.org/a b", "bad ledger url"},
      {"https://ledger.example.org/%zz", "bad ledger url"},
      {"https://ledger.example.org/%4", "bad ledger url"},
      {"https://[zz::1]/", "bad ledger url"},
      {"https://[::1", "bad ledger url"},
      {"https://ledger.example.org\\@evil/", "bad ledger url"},
      {"https://l\xc3\xa9"
       "dger.example.org/",
       "bad ledger url"},
      {"", "bad ledger url"},
      {"   ", "bad ledger url"},
      {"https://" + explorer, "ledger host is not used"},
      {"https://" + explorer + ":8443/api", "ledger host is not used"},
      {"https://API." + base::ToLowerASCII(explorer) + "/x", "ledger host is not used"},
      {"https://a.b." + explorer + "./", "ledger host is not used"},
      {"HTTPS://" + explorer + ".", "ledger host is not used"},
      // The explorer check comes before the scheme check.
      {"http://rpc." + explorer, "ledger host is not used"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeBase(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text, c.want) << c.in;
  }
  // Upper-case explorer host.
  std::string upper = explorer;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(SanitizeBase("https://WWW." + upper).error().text, "ledger host is not used");
  // A host that merely ends in the same letters is a different host.
  EXPECT_TRUE(SanitizeBase("https://not" + explorer));
}

// An override is cleaned by the same rules and becomes the only base; a bad override returns the
// error rather than the defaults.
TEST(ResolveURLs, OverrideGivesExactlyOneBase) {
  auto one = ResolveURLs("  https://ledger.example.org/agent-ledger/api/ ");
  ASSERT_TRUE(one);
  EXPECT_THAT(*one, ElementsAre("https://ledger.example.org/agent-ledger/api"));

  auto bad = ResolveURLs("http://ledger.example.org");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad ledger url");
}

TEST(ResolveURLs, DefaultBasesArePrimaryThenFallbackWithoutPlaceholders) {
  EXPECT_THAT(DefaultBases("ledger.example.org", "backup.example.net"),
              ElementsAre("https://ledger.example.org/agent-ledger/api",
                          "https://backup.example.net/agent-ledger/api"));
  EXPECT_THAT(DefaultBases("ledger-primary.zarn.invalid", "backup.example.net"),
              ElementsAre("https://backup.example.net/agent-ledger/api"));
  EXPECT_THAT(DefaultBases("", "invalid"), ::testing::IsEmpty());
  // A host setting may carry a port; a placeholder stays one with a port after it.
  EXPECT_THAT(DefaultBases("127.0.0.1:47443", "ledger-fallback.zarn.invalid:8443"),
              ElementsAre("https://127.0.0.1:47443/agent-ledger/api"));
  EXPECT_THAT(DefaultBases("[::1]:8443", "backup.example.net:443"),
              ElementsAre("https://[::1]:8443/agent-ledger/api",
                          "https://backup.example.net:443/agent-ledger/api"));

  // This build's own hosts: without any, blank means "tell me where".
  const auto configured = DefaultBases(settings::kLedgerPrimaryHost, settings::kLedgerFallbackHost);
  for (const char* blank : {"", "  \t"}) {
    auto got = ResolveURLs(blank);
    if (configured.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text,
                "ledger hosts are not configured in this build; set --ledger or "
                "ZARN_AGENT_LEDGER");
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, configured);
    }
  }
}

// ---- response decoding ----

TEST(DecodeReply, SharedRule) {
  // OK only for status 200 with a JSON object whose ok is literally true. When not OK, Error is
  // the body's nonempty string error, else "HTTP <status>". Body is set whenever the text parses
  // as a JSON object, whatever the status, so non-JSON, arrays, invalid UTF-8 and the oversized
  // body leave it empty.
  const std::string big = R"({"ok":true,"pad":")" + std::string(9000, 'x') + R"("})";
  const struct {
    int status;
    std::string body;
    bool ok;
    std::string error;
    bool hasBody;
  } cases[] = {
      {200, R"({"ok":true})", true, "", true},
      {200, R"({"ok":true,"error":"ignored"})", true, "", true},
      {200, "not json", false, "HTTP 200", false},
      {200, "", false, "HTTP 200", false},
      {200, R"({"ok":"true"})", false, "HTTP 200", true},
      {200, R"({"ok":1})", false, "HTTP 200", true},
      {200, R"([{"ok":true}])", false, "HTTP 200", false},
      {200, big, false, "HTTP 200", false},
      {201, R"({"ok":true})", false, "HTTP 201", true},
      {302, "", false, "HTTP 302", false},
      {302, R"({"error":"moved"})", false, "moved", true},
      {409, R"({"ok":false,"error":"seq already used"})", false, "seq already used", true},
      {500, R"({"error":""})", false, "HTTP 500", true},
      {500, R"({"error":42})", false, "HTTP 500", true},
      {503, "<html>busy</html>", false, "HTTP 503", false},
      {200, "{\"ok\":true,\"s\":\"\xff\"}", false, "HTTP 200", false},
      {200, std::string(100, '[') + std::string(100, ']'), false, "HTTP 200", false},
  };
  for (const auto& c : cases) {
    const LedgerReply r = DecodeReply(c.status, c.body, "https://l.example");
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Ledger, "https://l.example");
    EXPECT_EQ(r.Body.has_value(), c.hasBody);
  }
}

// Only the first kMaxReplyBytes are read. An object complete inside that prefix decodes despite
// trailing garbage, while the same object pushed past it by leading spaces is never seen.
TEST(DecodeReply, ReadsOnlyTheFirst8192Bytes) {
  // A complete object inside the first 8192 bytes counts, whatever follows.
  std::string body = R"({"ok":true})" + std::string(kMaxReplyBytes, ' ') + "garbage";
  EXPECT_TRUE(DecodeReply(200, body, "b").OK);
  body = std::string(kMaxReplyBytes, ' ') + R"({"ok":true})";
  EXPECT_FALSE(DecodeReply(200, body, "b").OK);
}

// A summary that is absent, null or an empty object gives zero values. A present summary must be
// an object whose known members have the right JSON kind, and lastSeen must be an integer in
// range, so 1.5, "17" and 2^64−1 are refused. Unknown members such as extra are ignored.
TEST(ReadSummary, MembersAndShapes) {
  using nlohmann::ordered_json;
  auto full = ReadSummary(ordered_json::parse(R"({"ok":true,"summary":{
      "agent":"0xAb","online":true,"lastSeen":1700000000123,"code":"A1","platform":"linux",
      "payout":"0xCd","version":"0.5.0","extra":[1]}})"));
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->Agent, "0xAb");
  EXPECT_TRUE(full->Online);
  EXPECT_EQ(full->LastSeen, 1700000000123);
  EXPECT_EQ(full->Code, "A1");
  EXPECT_EQ(full->Platform, "linux");
  EXPECT_EQ(full->Payout, "0xCd");
  EXPECT_EQ(full->Version, "0.5.0");

  for (const char* empty :
       {R"({"ok":true})", R"({"ok":true,"summary":null})", R"({"ok":true,"summary":{}})"}) {
    auto s = ReadSummary(ordered_json::parse(empty));
    ASSERT_TRUE(s) << empty;
    EXPECT_EQ(s->Agent, "");
    EXPECT_FALSE(s->Online);
    EXPECT_EQ(s->LastSeen, 0);
  }
  for (const char* bad :
       {R"({"summary":"x"})", R"({"summary":[]})", R"({"summary":{"agent":5}})",
        R"({"summary":{"online":"yes"}})", R"({"summary":{"lastSeen":1.5}})",
        R"({"summary":{"lastSeen":"17"}})", R"({"summary":{"lastSeen":18446744073709551615}})"}) {
    auto s = ReadSummary(ordered_json::parse(bad));
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text.rfind("bad summary", 0), 0u) << s.error().text;
  }
}

// ---- Post ----

TEST_F(ClientTest, PostFallsBackAndPromotes) {
  fake_->answers[kPrimary] = Answer(503, "unavailable");
  fake_->answers["https://fallback.example"] = Answer(200, R"({"ok":true,"seq":3})");

  // The 503 from the primary sends the post on to the fallback, whose success moves it to the
  // front of URLs.
  auto [reply, err] = client_.Post(ctx_, "heartbeat", TestEnvelope());
  ASSERT_FALSE(err) << err->text;
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Ledger, kFallback);
  ASSERT_TRUE(reply.Body);
  EXPECT_EQ((*reply.Body)["seq"], 3);
  EXPECT_THAT(client_.URLs, ElementsAre(kFallback, kPrimary));

  // The next post starts with the promoted base and stops there.
  auto second = client_.Post(ctx_, "heartbeat", TestEnvelope());
  EXPECT_FALSE(second.err);
  EXPECT_THAT(fake_->urls(), ElementsAre("https://primary.example/agent-ledger/api/heartbeat",
                                         "https://fallback.example/agent-ledger/api/heartbeat",
                                         "https://fallback.example/agent-ledger/api/heartbeat"));
  EXPECT_THAT(client_.URLs, ElementsAre(kFallback, kPrimary));
}

// The request is a POST of exactly EnvelopeJSON's text to the type's endpoint, with redirects off,
// the reply capped at kMaxReplyBytes and a ten-second timeout. ElementsAre pins both the headers'
// order and their count.
TEST_F(ClientTest, PostSendsTheEnvelope) {
  fake_->answers[kPrimary] = Answer(200, R"({"ok":true})");
  const Envelope env = TestEnvelope("spend");
  ASSERT_FALSE(client_.Post(ctx_, "spend", env).err);
  ASSERT_EQ(fake_->seen.size(), 1u);
  const net::Request& req = fake_->seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://primary.example/agent-ledger/api/ledger/spend");
  EXPECT_EQ(req.body, EnvelopeJSON(env).value());
  EXPECT_THAT(req.headers, ElementsAre(Pair("Content-Type", "application/json"),
                                       Pair("User-Agent", "zarn-agent/0.5.0")));
  EXPECT_FALSE(req.followRedirects);
  EXPECT_EQ(req.maxBody, kMaxReplyBytes);
  EXPECT_EQ(req.timeout, std::chrono::seconds(10));

  // No User-Agent header without an agent text.
  client_.Agent.clear();
  ASSERT_FALSE(client_.Post(ctx_, "spend", env).err);
  EXPECT_THAT(fake_->seen[1].headers, ElementsAre(Pair("Content-Type", "application/json")));
}

// Most types post to a path of their own name, while spend, xrevoke and batch map to longer paths.
TEST_F(ClientTest, EndpointPerType) {
  fake_->answers[kPrimary] = Answer(200, R"({"ok":true})");
  const std::pair<const char*, const char*> cases[] = {
      {"register", "register"},     {"heartbeat", "heartbeat"},
      {"report", "report"},         {"bind", "bind"},
      {"freeze", "freeze"},         {"unfreeze", "unfreeze"},
      {"spend", "ledger/spend"},    {"heal", "heal"},
      {"xrevoke", "bind/x/revoke"}, {"batch", "operator/batch"},
  };
  for (const auto& [type, path] : cases) {
    ASSERT_FALSE(client_.Post(ctx_, type, TestEnvelope(type)).err) << type;
    EXPECT_EQ(fake_->seen.back().url, std::string(kPrimary) + "/" + path);
  }
}

// Both refusals come before any request: first an unknown type, then an empty base list.
TEST_F(ClientTest, PostRefusesBeforeSending) {
  auto bad = client_.Post(ctx_, "hello", TestEnvelope("hello"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->text, "bad type");

  client_.URLs.clear();
  auto none = client_.Post(ctx_, "heartbeat", TestEnvelope());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text, "no ledger");
  EXPECT_TRUE(fake_->seen.empty());
}

// With both bases refusing, the error and the reply come from the fallback, the last one tried.
// Because nothing succeeded, URLs keeps its order.
TEST_F(ClientTest, PostRefusedEverywhereKeepsTheLastAnswer) {
  fake_->answers[kPrimary] = Answer(409, R"({"ok":false,"error":"seq already used"})");
  fake_->answers["https://fallback.example"] = Answer(409, R"({"ok":false,"error":"seq too low"})");
  auto [reply, err] = client_.Post(ctx_, "heartbeat", TestEnvelope());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "seq too low");
  EXPECT_EQ(reply.Status, 409);
  EXPECT_EQ(reply.Error, "seq too low");
  EXPECT_EQ(reply.Ledger, kFallback);
  EXPECT_EQ(fake_->seen.size(), 2u);
  EXPECT_THAT(client_.URLs, ElementsAre(kPrimary, kFallback));
}

// With no answers set, both bases are unreachable. The fallback's transport error comes back word
// for word, and the reply holds no status or error text because no HTTP answer arrived.
TEST_F(ClientTest, PostTransportErrorsPassUnchanged) {
  auto [reply, err] = client_.Post(ctx_, "heartbeat", TestEnvelope());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "POST \"https://fallback.example/agent-ledger/api/heartbeat\": connection refused");
  EXPECT_EQ(reply.Status, 0);
  EXPECT_EQ(reply.Error, "");
  EXPECT_FALSE(reply.OK);
  EXPECT_EQ(fake_->seen.size(), 2u);
}

// ---- Lookup ----

TEST_F(ClientTest, LookupNotRegisteredWins) {
  // Lookup does not stop at the 404: it still asks the fallback, but a 404 from any base turns the
  // result into "not registered" with kNotFound instead of the last transport error.
  fake_->answers[kPrimary] = Answer(404, R"({"ok":false,"error":"unknown agent"})");
  auto got = client_.Lookup(ctx_, "0xAb");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "not registered");
  EXPECT_EQ(got.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(fake_->seen.size(), 2u);  // the unreachable fallback was tried too

  // A 404 from the fallback after a failing primary is "not registered" as well.
  fake_->answers.clear();
  fake_->answers[kPrimary] = Answer(500, "");
  fake_->answers["https://fallback.example"] = Answer(404, "");
  EXPECT_EQ(client_.Lookup(ctx_, "0xAb").error().text, "not registered");
}

// The fallback's summary is returned together with the base that gave it, and URLs is not
// reordered. The GET sends Accept where Post sends Content-Type.
TEST_F(ClientTest, LookupReadsTheSummaryAndNeverPromotes) {
  fake_->answers[kPrimary] = Answer(502, "");
  fake_->answers["https://fallback.example"] =
      Answer(200, R"({"ok":true,"summary":{"agent":"0xAb","online":true,"code":"Z9"}})");
  auto got = client_.Lookup(ctx_, "0xAb");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->base, kFallback);
  EXPECT_EQ(got->summary.Agent, "0xAb");
  EXPECT_TRUE(got->summary.Online);
  EXPECT_EQ(got->summary.Code, "Z9");
  EXPECT_THAT(client_.URLs, ElementsAre(kPrimary, kFallback));

  const net::Request& req = fake_->seen.back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://fallback.example/agent-ledger/api/agents/0xAb");
  EXPECT_THAT(req.headers, ElementsAre(Pair("Accept", "application/json"),
                                       Pair("User-Agent", "zarn-agent/0.5.0")));
}

TEST_F(ClientTest, LookupErrors) {
  // A summary of the wrong shape ends the lookup with the read error.
  fake_->answers[kPrimary] = Answer(200, R"({"ok":true,"summary":{"online":"yes"}})");
  fake_->answers["https://fallback.example"] = Answer(200, R"({"ok":true})");
  auto bad = client_.Lookup(ctx_, "0xAb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad summary: online is not a boolean");
  // Only one request was made, so the fallback, whose reply would have decoded, was never asked.
  EXPECT_EQ(fake_->seen.size(), 1u);

  // Otherwise the last failure.
  fake_->answers.clear();
  // A 200 with ok false counts as a failure and moves on. The unreachable fallback then fails
  // last, so its transport error is reported rather than "maintenance".
  fake_->answers[kPrimary] = Answer(200, R"({"ok":false,"error":"maintenance"})");
  auto down = client_.Lookup(ctx_, "0xAb");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text,
            "GET \"https://fallback.example/agent-ledger/api/agents/0xAb\": connection refused");

  // Path characters in the address are escaped.
  fake_->seen.clear();
  (void)client_.Lookup(ctx_, "../x y");
  // Slash and space are percent-escaped so the address stays one path segment; the dots stay
  // literal.
  EXPECT_EQ(fake_->seen[0].url, std::string(kPrimary) + "/agents/..%2Fx%20y");

  client_.URLs.clear();
  EXPECT_EQ(client_.Lookup(ctx_, "0xAb").error().text, "no ledger");
}

// ---- Get ----

TEST_F(ClientTest, GetStopsOnClientErrors) {
  // 400, 404 and 409 end Get at the primary with "HTTP <status>". 401, 500 and 302 move on to the
  // fallback, whose transport error leaves status 0.
  const struct {
    int status;
    std::size_t tries;
  } cases[] = {{400, 1}, {404, 1}, {409, 1}, {401, 2}, {500, 2}, {302, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_->seen.clear();
    fake_->answers.clear();
    fake_->answers[kPrimary] = Answer(c.status, "");
    auto [reply, err] = client_.Get(ctx_, "bots/7");
    ASSERT_TRUE(err);
    EXPECT_EQ(fake_->seen.size(), c.tries);
    EXPECT_EQ(fake_->seen[0].url, std::string(kPrimary) + "/bots/7");
    if (c.tries == 1) {
      EXPECT_EQ(reply.Status, c.status);
      EXPECT_EQ(err->text, "HTTP " + std::to_string(c.status));
    } else {
      EXPECT_EQ(reply.Status, 0);  // the unreachable fallback answered last
    }
  }
}

TEST_F(ClientTest, GetReturnsTheFirstSuccessWithoutPromoting) {
  fake_->answers[kPrimary] = Answer(503, "");
  fake_->answers["https://fallback.example"] = Answer(200, R"({"ok":true,"frozen":false})");
  // This path starts with a slash and the previous test's did not; both give one slash after the
  // base.
  auto [reply, err] = client_.Get(ctx_, "/bots/7");
  ASSERT_FALSE(err);
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.Ledger, kFallback);
  EXPECT_EQ(fake_->seen.back().url, "https://fallback.example/agent-ledger/api/bots/7");
  // Unlike Post, a fallback success leaves URLs in its original order.
  EXPECT_THAT(client_.URLs, ElementsAre(kPrimary, kFallback));

  client_.URLs.clear();
  EXPECT_EQ(client_.Get(ctx_, "/x").err->text, "no ledger");
}

// ---- against a real local server, through the default libcurl transport ----

// Answers each request from a handler of method and path, one request per connection.
class LoopbackLedger {
 public:
  using Handler = std::function<std::pair<int, std::string>(const std::string& method,
                                                            const std::string& path)>;
  // Reads the request line, asks the handler for status and body, and writes a minimal HTTP/1.1
  // reply with Content-Length and Connection: close. A 302 also carries a Location pointing at
  // /fallback/heartbeat, so following it would be visible in the hits.
  explicit LoopbackLedger(Handler h)
      : server_([h = std::move(h)](const std::string& in) {
          const auto [method, path] = zarn::testing::RequestLine(in);
          auto [status, body] = h(method, path);
          std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
          if (status == 302) out += "Location: /fallback/heartbeat\r\n";
          return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }) {}
  std::string base(const std::string& path) const { return server_.url(path); }

 private:
  zarn::testing::RawServer server_;
};

// client.HTTP is left unset, so the default transport carries the requests. The primary base has a
// trailing slash and the fallback none; both still reach .../heartbeat.
TEST(ClientLoopback, DefaultTransportPostsFallsBackAndPromotes) {
  std::vector<std::string> hits;
  LoopbackLedger ledger([&](const std::string& method, const std::string& path) {
    hits.push_back(method + " " + path);
    if (path == "/primary/heartbeat") return std::pair{503, std::string("busy")};
    if (path == "/redirect/heartbeat") return std::pair{302, std::string()};
    if (path == "/big/heartbeat") {
      return std::pair{200, R"({"ok":true,"pad":")" + std::string(20000, 'x') + "\"}"};
    }
    return std::pair{200, std::string(R"({"ok":true})")};
  });
  Client client;
  client.URLs = {ledger.base("/primary/"), ledger.base("/fallback")};
  client.Agent = "zarn-agent/0.5.0";
  auto [reply, err] = client.Post(Context(), "heartbeat", TestEnvelope());
  ASSERT_FALSE(err) << err->text;
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.Ledger, ledger.base("/fallback"));
  EXPECT_EQ(client.URLs.front(), ledger.base("/fallback"));

  // A redirect is an answer of its own; a body beyond 8192 bytes is no valid reply.
  client.URLs = {ledger.base("/redirect"), ledger.base("/big")};
  hits.clear();
  auto refused = client.Post(Context(), "heartbeat", TestEnvelope());
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->text, "HTTP 200");
  EXPECT_THAT(hits, ElementsAre("POST /redirect/heartbeat", "POST /big/heartbeat"));
}

// A reply whose status line and headers arrived but whose body was cut keeps its status.
TEST(ClientLoopback, ACutReplyKeepsItsStatus) {
  std::vector<std::string> hits;
  zarn::testing::RawServer server([&](const std::string& in) {
    const auto [method, path] = zarn::testing::RequestLine(in);
    hits.push_back(path);
    const std::string status = path.find("/gone") != std::string::npos ? "404" : "409";
    return "HTTP/1.1 " + status + " X\r\nContent-Length: 100\r\n\r\n{\"ok\":false,";
  });
  Client client;
  client.URLs = {server.url("/a"), server.url("/b")};
  auto [reply, err] = client.Post(Context(), "heartbeat", TestEnvelope());
  EXPECT_FALSE(reply.OK);
  EXPECT_EQ(reply.Status, 409);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("Post \"" + server.url("/b/heartbeat") + "\": "), std::string::npos)
      << err->text;

  // A 404 cut mid-body is still "not registered", and Get stops there.
  client.URLs = {server.url("/gone"), server.url("/b")};
  // The cut 404 from the first base is still read as kNotFound "not registered", even though its
  // body never completed.
  auto looked = client.Lookup(Context(), "0xabc");
  ASSERT_FALSE(looked);
  EXPECT_TRUE(looked.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(looked.error().text, "not registered");
  hits.clear();
  auto got = client.Get(Context(), "/x");
  EXPECT_EQ(got.reply.Status, 404);
  EXPECT_THAT(hits, ElementsAre("/gone/x")) << "a 404 ends Get without the fallback";
}

}  // namespace
}  // namespace zarn::ledger
