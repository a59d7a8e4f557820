/*
 * Checks that ledger envelopes are signed, rendered, parsed and verified consistently, and that
 * wallet proofs use the same domain-line scheme. The fixture loads one private key from hex in
 * SetUp, and MustSign signs with it at the fixed timestamp kTS, so every signature in a test is
 * repeatable. The signed text is the domain line followed by the canonical JSON of the payload,
 * whose keys come out sorted. The wire form instead keeps payload members in a fixed order and
 * canonicalizes only the body. Refusal tests pin the exact error texts, so changing a message
 * means changing these tables.
 */
#include "ledger/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ledger/canonical.hpp"

namespace zarn::ledger {
namespace {

using nlohmann::ordered_json;

constexpr std::int64_t kTS = 1700000000000;

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = eth::KeyFromHex(std::string(62, '0') + "2a");
    ASSERT_TRUE(k.has_value());
    key_ = *k;
  }
  // A failed Sign is recorded as a non-fatal failure and a default Envelope is returned, so the
  // calling test goes on and reports its own mismatches.
  Envelope MustSign(std::string_view type, std::int64_t seq, const ordered_json& body) {
    auto env = Sign(key_, type, seq, body, kTS);
    // Google Test streams the message only on failure, so error() is read only when there is an
    // error.
    EXPECT_TRUE(env.has_value()) << env.error().text;
    return env.value_or(Envelope{});
  }
  eth::Key key_;
};

// The table fixes the order of checks: a missing key wins over a bad type, type comes before seq,
// and seq before body. Type matching is case-sensitive and empty is refused, seq must be at least
// 1, and the body must be an object or null. An error from the canonical encoder is passed through
// unchanged.
TEST_F(EnvelopeTest, ErrorOrder) {
  const eth::Key none;
  const struct {
    const eth::Key* key;
    const char* type;
    std::int64_t seq;
    ordered_json body;
    const char* err;
  } cases[] = {
      {&none, "nope", 0, nullptr, "no agent key"},
      {&none, "heartbeat", 1, nullptr, "no agent key"},
      {&key_, "nope", 0, nullptr, "bad type"},
      {&key_, "Heartbeat", 1, nullptr, "bad type"},
      {&key_, "", 1, nullptr, "bad type"},
      {&key_, "heartbeat", 0, nullptr, "seq"},
      {&key_, "heartbeat", -5, nullptr, "seq"},
      {&key_, "heartbeat", 1, ordered_json::array(), "bad body"},
      {&key_, "heartbeat", 1, ordered_json{{"b", ordered_json::binary({1})}},
       "canonical: unsupported binary"},
  };
  for (const auto& c : cases) {
    auto env = Sign(*c.key, c.type, c.seq, c.body, kTS);
    ASSERT_FALSE(env.has_value()) << c.type << " " << c.seq;
    EXPECT_EQ(env.error().text, c.err);
  }
}

TEST_F(EnvelopeTest, EveryMessageTypeSigns) {
  // The count pins the list at ten types; each one must sign with a null body and verify.
  ASSERT_EQ(kMessageTypes.size(), 10U);
  for (const auto type : kMessageTypes) {
    EXPECT_TRUE(IsMessageType(type));
    const Envelope env = MustSign(type, 1, nullptr);
    EXPECT_EQ(env.payload.Type, type);
    EXPECT_TRUE(VerifyEnvelope(env).has_value()) << type;
  }
  // wallet-proof has its own signer, WalletProof, and is not an envelope type.
  EXPECT_FALSE(IsMessageType("wallet-proof"));
}

TEST_F(EnvelopeTest, MessageTextLayout) {
  const Envelope env = MustSign("heartbeat", 3, ordered_json::object());
  const std::string agent = key_.Address();
  EXPECT_EQ(env.payload.Agent, agent);
  EXPECT_EQ(env.payload.V, 1);
  EXPECT_EQ(env.payload.ChainID, 5680);
  EXPECT_EQ(env.payload.Seq, 3);
  EXPECT_EQ(env.payload.TS, kTS);
  EXPECT_EQ(env.payload.Body, ordered_json::object());
  // The signed text is the domain line, then the seven payload members with keys sorted: agent,
  // body, chainId, seq, ts, type, v.
  const std::string want = "ZARN Agent Ledger v1\n{\"agent\":\"" + agent +
                           "\",\"body\":{},\"chainId\":5680,\"seq\":3,\"ts\":1700000000000,"
                           "\"type\":\"heartbeat\",\"v\":1}";
  EXPECT_EQ(MessageText(env.payload).value_or(""), want);
  // The twenty characters of the domain text plus the newline.
  EXPECT_EQ(kDomainLine.size(), 21U);

  // The same text as the canonical form of the seven-member object.
  const ordered_json obj = {
      {"v", 1},   {"chainId", 5680}, {"type", "heartbeat"},           {"agent", agent},
      {"seq", 3}, {"ts", kTS},       {"body", ordered_json::object()}};
  // obj is written in wire order; Canonical sorts the keys, so it must give the same text.
  EXPECT_EQ(want, std::string(kDomainLine) + Canonical(obj).value_or(""));

  // The signature is the personal-message signature of exactly that text.
  EXPECT_EQ(env.sig, key_.SignPersonal(want).value_or(""));
  EXPECT_EQ(eth::RecoverPersonal(want, env.sig).value_or(""), agent);

  // An absent body is an empty object.
  EXPECT_EQ(MustSign("heartbeat", 3, nullptr).sig, env.sig);
}

TEST_F(EnvelopeTest, WireFormAndRoundTrip) {
  // The body mixes unsorted and nested keys, a fraction, a negative number, a control character,
  // null and the largest unsigned 64-bit value, all of which must survive canonical encoding and
  // parsing.
  const ordered_json body = ordered_json::parse(
      R"({"z":1,"a":{"y":2.5,"b":[0.1,-7,"t\u0001"]},"m":null,"big":18446744073709551615})");
  const Envelope env = MustSign("spend", 9, body);
  const std::string json = EnvelopeJSON(env).value_or("");
  EXPECT_EQ(json, "{\"payload\":{\"v\":1,\"chainId\":5680,\"type\":\"spend\",\"agent\":\"" +
                      key_.Address() +
                      "\",\"seq\":9,\"ts\":1700000000000,\"body\":{\"a\":{\"b\":[0.1,-7,"
                      "\"t\\u0001\"],\"y\":2.5},\"big\":18446744073709551615,\"m\":null,\"z\":1}},"
                      "\"sig\":\"" +
                      env.sig + "\"}");

  auto back = ParseEnvelope(json);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->payload.Type, "spend");
  EXPECT_EQ(back->payload.Agent, key_.Address());
  EXPECT_EQ(back->payload.Seq, 9);
  EXPECT_EQ(back->payload.TS, kTS);
  EXPECT_EQ(back->sig, env.sig);
  // The two fallbacks differ, so a failure on both sides cannot pass as equal.
  EXPECT_EQ(MessageText(back->payload).value_or("a"), MessageText(env.payload).value_or("b"));
  EXPECT_TRUE(VerifyEnvelope(*back).has_value());
}

// Text that is not valid UTF-8 travels as U+FFFD; the verifier still sees the signed text.
TEST_F(EnvelopeTest, InvalidUTF8BodySurvivesTheWire) {
  const Envelope env = MustSign("report", 2, ordered_json{{"note", "bad \xFF byte"}});
  auto back = ParseEnvelope(EnvelopeJSON(env).value_or(""));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // EF BF BD is the UTF-8 encoding of U+FFFD, which replaced the lone \xFF byte.
  EXPECT_EQ(back->payload.Body["note"], "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(VerifyEnvelope(*back).has_value());
}

TEST_F(EnvelopeTest, ParseRefusals) {
  // good is a valid wire envelope; edit parses it, applies one change and dumps it again, so each
  // entry differs from good in one way.
  const std::string good = EnvelopeJSON(MustSign("heartbeat", 1, nullptr)).value_or("");
  const auto edit = [&](auto&& change) {
    ordered_json doc = ordered_json::parse(good);
    change(doc);
    return doc.dump();
  };
  // Every entry must be refused: empty or non-JSON text, a non-object, a truncated document, a
  // missing or extra member, and members of the wrong type. That includes seq as a string or as
  // 1.0, ts one past the int64 range, and a body that is an array or null, even though Sign takes
  // a null body as an empty object.
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      good.substr(0, good.size() - 1),
      edit([](ordered_json& d) { d.erase("sig"); }),
      edit([](ordered_json& d) { d["extra"] = 1; }),
      edit([](ordered_json& d) { d["sig"] = 5; }),
      edit([](ordered_json& d) { d["payload"] = "x"; }),
      edit([](ordered_json& d) { d["payload"]["extra"] = 1; }),
      edit([](ordered_json& d) { d["payload"].erase("body"); }),
      edit([](ordered_json& d) { d["payload"]["seq"] = "1"; }),
      edit([](ordered_json& d) { d["payload"]["seq"] = 1.0; }),
      edit([](ordered_json& d) { d["payload"]["ts"] = 9223372036854775808ULL; }),
      edit([](ordered_json& d) { d["payload"]["v"] = true; }),
      edit([](ordered_json& d) { d["payload"]["chainId"] = nullptr; }),
      edit([](ordered_json& d) { d["payload"]["type"] = 1; }),
      edit([](ordered_json& d) { d["payload"]["agent"] = ordered_json::array(); }),
      edit([](ordered_json& d) { d["payload"]["body"] = ordered_json::array(); }),
      edit([](ordered_json& d) { d["payload"]["body"] = nullptr; }),
  };
  for (const auto& b : bad) {
    auto got = ParseEnvelope(b);
    ASSERT_FALSE(got.has_value()) << b;
    // rfind at position 0 is a prefix test: the text must start with "bad envelope: ".
    EXPECT_EQ(got.error().text.rfind("bad envelope: ", 0), 0U) << got.error().text;
  }
}

TEST_F(EnvelopeTest, VerifyRefusals) {
  const Envelope good = MustSign("heartbeat", 4, ordered_json{{"uptime", 10}});
  auto other = eth::KeyFromHex(std::string(63, '0') + "3");
  ASSERT_TRUE(other.has_value());
  const auto with = [&](auto&& change) {
    Envelope e = good;
    change(e);
    return e;
  };
  const struct {
    Envelope env;
    const char* err;
  } cases[] = {
      {with([](Envelope& e) { e.payload.Body["uptime"] = 11; }), "signature does not match agent"},
      {with([](Envelope& e) { e.payload.TS += 1; }), "signature does not match agent"},
      {with([&](Envelope& e) { e.payload.Agent = other->Address(); }),
       "signature does not match agent"},
      {with([](Envelope& e) {
         // Changing only the letter case of the address still changes the signed text, so the
         // signature no longer matches.
         for (auto& c : e.payload.Agent) c = static_cast<char>(std::tolower(c));
       }),
       "signature does not match agent"},
      {with([](Envelope& e) { e.payload.V = 2; }), "bad envelope: v must be 1"},
      {with([](Envelope& e) { e.payload.ChainID = 1; }), "bad envelope: chainId must be 5680"},
      {with([](Envelope& e) { e.payload.Type = "nope"; }), "bad type"},
      {with([](Envelope& e) { e.payload.Seq = 0; }), "seq"},
      {with([](Envelope& e) { e.sig = "0x00"; }), "bad signature"},
  };
  // The unedited envelope must verify, so each failure below comes from its one edit.
  ASSERT_TRUE(VerifyEnvelope(good).has_value());
  for (const auto& c : cases) {
    auto st = VerifyEnvelope(c.env);
    ASSERT_FALSE(st.has_value()) << c.err;
    EXPECT_EQ(st.error().text, c.err);
  }
}

TEST_F(EnvelopeTest, WalletProof) {
  const std::string agent = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  EXPECT_EQ(WalletProofMessage(agent, std::string("bot-7"), "eip155:84532", "n-1"),
            "ZARN Agent Ledger v1\n{\"agent\":\"" + agent +
                "\",\"botId\":\"bot-7\",\"network\":\"eip155:84532\",\"nonce\":\"n-1\","
                "\"type\":\"wallet-proof\"}");
  // A missing botId becomes a JSON null, and the quote in the nonce is escaped by the canonical
  // encoder.
  const std::string absent = WalletProofMessage(agent, std::nullopt, "eip155:84532", "n\"2");
  const ordered_json obj = {{"type", "wallet-proof"},
                            {"agent", agent},
                            {"botId", nullptr},
                            {"network", "eip155:84532"},
                            {"nonce", "n\"2"}};
  EXPECT_EQ(absent, std::string(kDomainLine) + Canonical(obj).value_or(""));

  // WalletProof returns the text and its signature; the signer recovered is key_, not the agent
  // named in the text.
  auto proof = WalletProof(key_, agent, std::nullopt, "eip155:84532", "n\"2");
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->first, absent);
  EXPECT_EQ(eth::RecoverPersonal(proof->first, proof->second).value_or(""), key_.Address());
  // A default-constructed key is refused with the same error text as Sign.
  EXPECT_EQ(WalletProof(eth::Key(), agent, std::nullopt, "x", "y").error().text, "no agent key");
}

}  // namespace
}  // namespace zarn::ledger
