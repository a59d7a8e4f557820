// The spend log's file form and the rolling 24-hour total.
#include "wallet/spendlog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.hpp"

namespace zarn::wallet {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
const Time kNow = At("2025-03-04T10:00:00Z");

spendEntry Entry(std::string amount, std::string at, std::string until, std::string state) {
  spendEntry e;
  e.Amount = std::move(amount);
  e.At = std::move(at);
  e.Until = std::move(until);
  e.State = std::move(state);
  return e;
}

TEST(SpendLogFile, EmptyLogIsWrittenWithNullEntries) {
  spendLog log;
  log.V = 1;
  EXPECT_EQ(EncodeSpendLog(log), "{\n  \"v\": 1,\n  \"entries\": null\n}\n");
}

TEST(SpendLogFile, MatchesTheJSONLibraryLayout) {
  spendLog log;
  log.V = 1;
  reservePending(log, "00112233aabbccdd", "1000000", kNow);
  noteNonce(log, "00112233aabbccdd", "0xn\"o\\n\x01\xc3\xa9");
  seedHistory(log, kNow, Doc{});  // not empty: nothing added
  spendEntry seeded = Entry("5", "2025-03-04T09:00:00Z", "", "settled");
  log.Entries.push_back(seeded);
  const std::string text = EncodeSpendLog(log);

  nlohmann::ordered_json j;
  j["v"] = 1;
  j["entries"] = nlohmann::ordered_json::array();
  j["entries"].push_back({{"id", "00112233aabbccdd"},
                          {"amount", "1000000"},
                          {"at", "2025-03-04T10:00:00Z"},
                          {"until", "2025-03-04T10:02:00Z"},
                          {"nonce", "0xn\"o\\n\x01\xc3\xa9"},
                          {"state", "pending"}});
  j["entries"].push_back({{"amount", "5"}, {"at", "2025-03-04T09:00:00Z"}, {"state", "settled"}});
  EXPECT_EQ(text, j.dump(2) + "\n");

  auto back = DecodeSpendLog(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->V, 1);
  EXPECT_EQ(back->Entries, log.Entries);
}

TEST(SpendLogFile, InvalidUTF8IsReplacedOnWriting) {
  spendLog log;
  log.Entries.push_back(Entry("1", "t", "", "\xff"));
  const std::string text = EncodeSpendLog(log);
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_TRUE(DecodeSpendLog(text));
}

TEST(SpendLogFile, ReadsWhatTheJSONLibraryAccepts) {
  const struct {
    const char* in;
    std::size_t entries;
  } cases[] = {
      {R"({"v":1,"entries":null})", 0},
      {R"({"v":1,"entries":[]})", 0},
      {R"({"entries":[{"amount":"1"}]})", 1},
      {R"( { "v" : 1 , "x" : {"deep":[1,2.5e3,-0.1,true,false,null,"s"]}, "entries" : [ {"amount":"1","future":[{}],"tx":null} , null ] } )",
       2},
      {R"({"entries":[{"state":"\u0070ending","nonce":"\ud83d\ude00\/"}]})", 1},
      {R"({"entries":[{"amount":"1"}],"entries":[]})", 0},
  };
  for (const auto& c : cases) {
    const auto got = DecodeSpendLog(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text;
    EXPECT_EQ(got->Entries.size(), c.entries) << c.in;
  }
  const auto escaped =
      DecodeSpendLog(R"({"entries":[{"state":"\u0070ending","nonce":"\ud83d\ude00\/"}]})");
  EXPECT_EQ(escaped->Entries[0].State, "pending");
  EXPECT_EQ(escaped->Entries[0].Nonce, "\xf0\x9f\x98\x80/");
}

TEST(SpendLogFile, RefusesDamage) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"v":"1"})",
      R"({"v":1.5})",
      R"({"v":99999999999999999999})",
      R"({"entries":{}})",
      R"({"entries":[1]})",
      R"({"entries":[{"amount":5}]})",
      R"({"entries":[{"amount":"1"},]})",
      R"({"entries":[{"amount":"1"}]}x)",
      "{\"entries\":[{\"amount\":\"\xff\"}]}",
      "{\"entries\":[{\"amount\":\"a\nb\"}]}",
      R"({"entries":[{"amount":"\ud800"}]})",
      R"({"entries":[{"amount":"\x"}]})",
      R"({"v":01})",
      R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
  };
  for (const char* in : cases) EXPECT_FALSE(DecodeSpendLog(in)) << in;
}

TEST(SpendLogFile, InterruptedRewriteIsItsOwnError) {
  std::string text = EncodeSpendLog(spendLog{});
  text[0] = detail::kRewriteMark;
  const auto got = DecodeSpendLog(text);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("interrupted"), std::string::npos);
}

TEST(Window, CountsLiveReservationsAndTheLast24Hours) {
  spendLog log;
  log.Entries = {
      Entry("1", "", "2025-03-04T10:00:01Z", "pending"),     // reserved one more second: counts
      Entry("10", "", "2025-03-04T10:00:00Z", "pending"),    // ends now: does not count
      Entry("100", "2025-03-03T10:00:00Z", "", "settled"),   // exactly 24 hours old: counts
      Entry("1000", "2025-03-03T09:59:59Z", "", "settled"),  // one second older: does not
      Entry("10000", "2025-03-04T09:00:00Z", "", "other"),   // unknown state
      Entry("abc", "2025-03-04T09:00:00Z", "", "settled"),   // not an amount
      Entry("100000", "yesterday", "", "settled"),           // not a time
      Entry("1000000", "", "soon", "pending"),               // not a time
      Entry("99999999999999999999999", "2025-03-04T09:30:00Z", "", "settled"),  // big
  };
  EXPECT_EQ(IntegerText(window(log, kNow)), "100000000000000000000100");
}

TEST(Window, OnlyExpiredReservationsLeaveNothingAndHideTheDayCounter) {
  spendLog log;
  reservePending(log, "a", "3000000", kNow - hours(1));
  Doc doc;
  doc.SpentDay = "2025-03-04";
  doc.SpentAtomic = "4000000";
  EXPECT_EQ(enforcedSpent(log, kNow, doc), 0);
  EXPECT_EQ(enforcedSpent(spendLog{}, kNow, doc), 4000000);
}

TEST(SeedHistory, MovesTodaysCounterIntoAnEmptyLog) {
  Doc doc;
  doc.SpentDay = "2025-03-04";
  doc.SpentAtomic = "3000000";
  doc.LastTx = "0xtx";
  spendLog log;
  seedHistory(log, kNow, doc);
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(log.Entries[0],
            (spendEntry{"", "3000000", "2025-03-04T10:00:00Z", "", "", "0xtx", "settled"}));
  EXPECT_EQ(window(log, kNow), 3000000);
  EXPECT_EQ(window(log, kNow + hours(24)), 3000000);
  EXPECT_EQ(window(log, kNow + hours(24) + seconds(1)), 0);

  seedHistory(log, kNow, doc);  // not empty any more
  EXPECT_EQ(log.Entries.size(), 1u);

  spendLog fresh;
  doc.SpentDay = "2025-03-03";
  seedHistory(fresh, kNow, doc);
  EXPECT_TRUE(fresh.Entries.empty());
}

TEST(Reservation, LifecycleByID) {
  spendLog log;
  reservePending(log, "aaaa", "5", kNow);
  reservePending(log, "bbbb", "7", kNow);
  EXPECT_EQ(log.Entries[0].Until, "2025-03-04T10:02:00Z");
  EXPECT_EQ(window(log, kNow + seconds(119)), 12);
  EXPECT_EQ(window(log, kNow + seconds(120)), 0);

  noteNonce(log, "bbbb", "0xnonce");
  noteNonce(log, "zzzz", "0xother");
  EXPECT_EQ(log.Entries[1].Nonce, "0xnonce");
  EXPECT_TRUE(log.Entries[0].Nonce.empty());
  // A signed authorisation may still be settled by the payee: it counts for 24 hours from its
  // reservation, not 120 seconds; an unsigned reservation lapses.
  EXPECT_EQ(window(log, kNow + seconds(120)), 7);
  EXPECT_EQ(window(log, kNow + hours(24)), 7);
  EXPECT_EQ(window(log, kNow + hours(24) + seconds(1)), 0);

  const Time later = kNow + seconds(300);
  noteSettled(log, "bbbb", "0xtx", later);
  noteSettled(log, "zzzz", "0xnone", later);
  EXPECT_EQ(log.Entries[1],
            (spendEntry{"bbbb", "7", "2025-03-04T10:05:00Z", "", "0xnonce", "0xtx", "settled"}));
  noteNonce(log, "bbbb", "0xlate");  // settled entries keep their nonce
  EXPECT_EQ(log.Entries[1].Nonce, "0xnonce");
  EXPECT_EQ(window(log, later), 7);
  EXPECT_EQ(window(log, later + hours(24) + seconds(1)), 0);
}

TEST(Reservation, EmptyIDNamesNoEntry) {
  spendLog log;
  seedHistory(log, kNow, [] {
    Doc d;
    d.SpentDay = "2025-03-04";
    d.SpentAtomic = "9";
    return d;
  }());
  noteSettled(log, "", "0xtx", kNow + hours(5));
  EXPECT_EQ(log.Entries[0].At, "2025-03-04T10:00:00Z");
  EXPECT_TRUE(log.Entries[0].Tx.empty());
}

// A rewrite keeps the text of the unchanged leading entries: whatever the old text looked like,
// the kept text followed by the new tail reads as exactly the changed log.
TEST(PlanRewrite, KeptTextAndTailReadAsTheChangedLog) {
  spendLog base;
  base.V = 1;
  for (int i = 0; i < 4; ++i)
    reservePending(base, "000000000000000" + std::to_string(i), "1", kNow);
  const std::string canonical = EncodeSpendLog(base);
  const std::string texts[] = {
      canonical,
      // Written by hand: compact, unknown members, a null entry, escapes.
      R"({"v":1,"x":[1],"entries":[{"id":"a","amount":"1","at":"t","state":"pending","y":2},)"
      R"(null,{"id":"b\u0031","amount":"2","at":"t","state":"pending"},)"
      R"({"id":"c","amount":"3","at":"t","state":"pending"}]})",
      R"({"entries":[{"id":"a","amount":"1","at":"t","state":"pending"}],"v":1})",
      R"({"v":0,"entries":[{"id":"a","amount":"1","at":"t","state":"pending"}]})",
      R"({"v":1,"entries":null})",
  };
  const std::function<void(spendLog&)> changes[] = {
      [](spendLog&) {},
      [](spendLog& l) { reservePending(l, "ffffffffffffffff", "9", kNow); },
      [](spendLog& l) {
        noteSettled(l, l.Entries.empty() ? "" : l.Entries.back().ID, "0xt", kNow);
      },
      [](spendLog& l) {
        if (!l.Entries.empty()) l.Entries.front().Nonce = "n\"1";
      },
      [](spendLog& l) {
        if (l.Entries.size() > 1) l.Entries[1].Amount = "77";
        reservePending(l, "eeeeeeeeeeeeeeee", "5", kNow);
      },
      [](spendLog& l) {
        if (!l.Entries.empty()) l.Entries.pop_back();
      },
  };
  for (const auto& old : texts) {
    for (std::size_t c = 0; c < std::size(changes); ++c) {
      detail::LogText where;
      auto log = detail::DecodeSpendLog(old, &where);
      ASSERT_TRUE(log) << old;
      const std::int64_t oldV = log->V;
      changes[c](*log);
      log->V = 1;
      const auto plan = detail::PlanRewrite(old, oldV, where, *log);
      ASSERT_LE(plan.keep, old.size());
      const std::string fresh = old.substr(0, plan.keep) + plan.tail;
      auto back = DecodeSpendLog(fresh);
      ASSERT_TRUE(back) << "change " << c << " of\n" << old << "\ngave\n" << fresh;
      EXPECT_EQ(back->V, 1) << fresh;
      EXPECT_EQ(back->Entries, log->Entries) << "change " << c << " of\n" << old;
    }
  }
  // An append to a log in the file layout writes only the new entry.
  detail::LogText where;
  auto log = detail::DecodeSpendLog(canonical, &where);
  reservePending(*log, "ffffffffffffffff", "9", kNow);
  const auto plan = detail::PlanRewrite(canonical, 1, where, *log);
  EXPECT_EQ(canonical.substr(0, plan.keep) + plan.tail, EncodeSpendLog(*log));
  EXPECT_LT(plan.tail.size(), 300u);
}

TEST(NewID, IsSixteenFreshHexDigits) {
  const auto a = newID();
  const auto b = newID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zarn::wallet
