// The spend log's file form and the rolling 24-hour total.
#include "wallet/spendlog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace zarn::wallet {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Turns an RFC 3339 literal into a Time. The parse result is dereferenced directly, and every
// caller passes a well-formed literal.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
// Every window, archive and reservation case is measured from this instant. For example, a
// reservation made at kNow ends at 10:02:00Z, 120 seconds later.
const Time kNow = At("2025-03-04T10:00:00Z");

// Sets only amount, at, until and state. ID, Nonce and Tx stay empty, which the encoding tests
// rely on to see empty members left out of the written text.
spendEntry Entry(std::string amount, std::string at, std::string until, std::string state) {
  spendEntry e;
  e.Amount = std::move(amount);
  e.At = std::move(at);
  e.Until = std::move(until);
  e.State = std::move(state);
  return e;
}

// An empty log writes its entries as null, not as an empty array. The layout uses two-space
// indentation and ends with a newline.
TEST(SpendLogFile, EmptyLogIsWrittenWithNullEntries) {
  spendLog log;
  log.V = 1;
  EXPECT_EQ(EncodeSpendLog(log), "{\n  \"v\": 1,\n  \"entries\": null\n}\n");
}

// The writer must produce byte for byte what nlohmann's ordered_json gives with dump(2) plus a
// newline, so member order and string escaping follow that library. The seeded entry shows that
// empty id, until, nonce and tx members are omitted.
TEST(SpendLogFile, MatchesTheJSONLibraryLayout) {
  spendLog log;
  log.V = 1;
  // reservePending sets at to kNow, until to two minutes later and state to pending, as the
  // expected JSON below shows.
  reservePending(log, "00112233aabbccdd", "1000000", kNow);
  // The nonce holds a quote, a backslash, a control byte and a two-byte UTF-8 sequence, so the
  // comparison also checks how strings are escaped.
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

  // Reading the text back must give equal entries, so nothing an entry holds is lost by encoding.
  auto back = DecodeSpendLog(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->V, 1);
  EXPECT_EQ(back->Entries, log.Entries);
}

// A nonzero archived count is written after entries. The empty-log test shows the member is left
// out when the count is zero.
TEST(SpendLogFile, ArchivedCountFollowsTheEntriesInTheJSONLibraryLayout) {
  spendLog log;
  log.V = 1;
  log.Archived = 1234567;
  EXPECT_EQ(EncodeSpendLog(log),
            "{\n  \"v\": 1,\n  \"entries\": null,\n  \"archived\": 1234567\n}\n");
  reservePending(log, "00112233aabbccdd", "5", kNow);
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["entries"] = {{{"id", "00112233aabbccdd"},
                   {"amount", "5"},
                   {"at", "2025-03-04T10:00:00Z"},
                   {"until", "2025-03-04T10:02:00Z"},
                   {"state", "pending"}}};
  j["archived"] = 1234567;
  EXPECT_EQ(EncodeSpendLog(log), j.dump(2) + "\n");
  auto back = DecodeSpendLog(EncodeSpendLog(log));
  ASSERT_TRUE(back) << back.error().text;
  // The count is compared as unsigned, matching the std::uint64_t that OldAndRecent takes for it.
  EXPECT_EQ(back->Archived, 1234567u);
  EXPECT_EQ(back->Entries, log.Entries);
}

TEST(SpendLogFile, ArchiveLineIsTheEntryOnOneLine) {
  // The aggregate order is ID, Amount, At, Until, Nonce, Tx, State. The empty Until is why the
  // expected JSON has no until member.
  spendEntry e{"00112233aabbccdd", "7", "2025-03-04T10:00:00Z", "", "0xn\"o\n\x01\xc3\xa9", "0xtx",
               "settled"};
  nlohmann::ordered_json j = {{"id", e.ID},       {"amount", e.Amount}, {"at", e.At},
                              {"nonce", e.Nonce}, {"tx", e.Tx},         {"state", e.State}};
  const std::string line = EncodeArchiveLine(e);
  // An archive line is the compact dump of the entry, with the same member order and the same
  // omissions as in the log file.
  EXPECT_EQ(line, j.dump());
  // The nonce holds a raw newline, so this checks that it is escaped and each archived entry stays
  // on a single line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto seeded = Entry("3", "2025-03-04T09:00:00Z", "", "settled");
  EXPECT_EQ(EncodeArchiveLine(seeded),
            R"({"amount":"3","at":"2025-03-04T09:00:00Z","state":"settled"})");
}

// A state that is not valid UTF-8 is not refused on writing. The writer substitutes a replacement
// sequence, so the file it writes always reads back.
TEST(SpendLogFile, InvalidUTF8IsReplacedOnWriting) {
  spendLog log;
  log.Entries.push_back(Entry("1", "t", "", "\xff"));
  const std::string text = EncodeSpendLog(log);
  // This is the three-byte sequence the writer puts in place of the bad byte.
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_TRUE(DecodeSpendLog(text));
}

// Shows what the reader accepts. Null and empty entries both give zero entries, and v may be
// missing. Unknown members at any depth are skipped. A null entry still counts as an entry, which
// is why that case expects 2. With a duplicate "entries" key, the last one wins.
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

// The reader refuses all of the following: an empty or truncated text; a top level that is not an
// object; a v that is not an in-range integer or has a leading zero; non-array entries; non-object
// entries; a non-string amount; a trailing comma or trailing text; raw invalid UTF-8 or a raw
// control character; a lone surrogate or a bad escape; a negative, string or fractional archived;
// a malformed archiving record; a leading control byte; and nesting this deep.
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
      R"({"archived":-1})",
      R"({"archived":"1"})",
      R"({"archived":1.5})",
      R"({"archiving":[]})",
      R"({"archiving":{"archiveSize":0,"entries":1}})",
      R"({"archiving":{"archiveSize":0,"entries":-1,"keptFrom":9}})",
      "\x01{\"v\":1,\"entries\":null}",
      R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
  };
  // DecodeSpendLog's result converts to false on error, so each damaged text must yield an error,
  // never a partial log.
  for (const char* in : cases) EXPECT_FALSE(DecodeSpendLog(in)) << in;
}

// A log whose first byte is the rewrite mark gets its own error naming the interruption, rather
// than the generic parse failure the damage cases get.
TEST(SpendLogFile, InterruptedRewriteIsItsOwnError) {
  std::string text = EncodeSpendLog(spendLog{});
  text[0] = detail::kRewriteMark;
  const auto got = DecodeSpendLog(text);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("interrupted"), std::string::npos);
}

// What a rewrite cut short left, read back as the log it was writing or the one before it.
// keep 17 keeps the head of the log; the journal stands past the end of both texts.
TEST(SpendLogFile, ARewriteCutShortReadsAsTheOldOrTheNewLog) {
  // Log a holds one pending reservation, and b is the same log after it is settled. Their texts
  // share a head and differ in the tail, which is the shape a rewrite writes.
  spendLog a;
  reservePending(a, "00000000000000aa", "1", kNow);
  spendLog b = a;
  noteSettled(b, "00000000000000aa", "0xtx", kNow);
  const std::string old = EncodeSpendLog(a), fresh = EncodeSpendLog(b);
  constexpr std::size_t keep = 17;
  // A journal that keeps 17 bytes is only valid if both texts agree on those bytes, so this assert
  // guards the whole test.
  ASSERT_EQ(old.substr(0, keep), fresh.substr(0, keep));
  const std::string tail = fresh.substr(keep);
  // The record says to keep the first `keep` bytes of the file and write `tail` after them, giving
  // the new log.
  const std::string record = detail::JournalRecord(keep, tail);
  // The journal sits past the end of both texts, so neither the old text nor a part-way copy of
  // the new one overwrites it.
  const std::size_t journalAt = std::max(old.size(), fresh.size());
  // Replacing the first byte with the journal mark is how a file announces a rewrite in progress.
  const auto marked = [](std::string text) {
    text[0] = detail::kJournalMark;
    return text;
  };
  // journalAt is at least the size of each text, so resize only ever extends it here.
  const auto padded = [&](std::string text) {
    text.resize(journalAt, 'x');  // the copy part way, or the gap before the journal
    return text;
  };
  std::string badSum = padded(marked(old)) + record;
  // Flips one bit in the record. The expected result is the old log, so a record that fails its
  // check is treated as if no journal were written.
  badSum[journalAt + 3] ^= 1;
  std::string tooLong = padded(marked(old)) + record;
  tooLong[journalAt + tail.size() + 15] = 0x7f;  // a length far past the file's
  // A whole journal yields the new log however far the copy got, including a journal that keeps
  // nothing. A partial or failing journal means the copy never began, so the old text comes back,
  // first byte included. A file already cut to the new length yields the new log, an empty old
  // file yields an empty text, and a mark before unparseable text is an error.
  const struct {
    const char* what;
    std::string text;
    std::string want;  // "!" for an error
  } cases[] = {
      {"journal whole, copy not begun", padded(marked(old)) + record, fresh},
      {"journal whole, copy part way",
       padded(marked(fresh.substr(0, fresh.size() / 2) + old.substr(fresh.size() / 2))) + record,
       fresh},
      {"journal whole, keeping nothing", padded(marked(old)) + detail::JournalRecord(0, fresh),
       fresh},
      {"journal part way", marked(old) + record.substr(0, record.size() - 1), old},
      {"journal part way after a gap",
       padded(marked(old)).replace(old.size(), 1, std::string(1, '\0')) + record.substr(0, 5), old},
      {"journal whose checksum fails", badSum, old},
      {"journal whose length does not fit", tooLong, old},
      {"cut to the new length", marked(fresh), fresh},
      {"into an empty file, mark only", std::string(1, detail::kJournalMark), ""},
      {"into an empty file, journal part way",
       std::string(1, detail::kJournalMark) + std::string(fresh.size() - 1, '\0') +
           record.substr(0, 9),
       ""},
      {"nothing readable", marked(std::string("{\"v\": x")), "!"},
  };
  for (const auto& c : cases) {
    // RecoverRewrite returns the text the file should hold, not a parsed log.
    auto got = detail::RecoverRewrite(c.text);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().text.find("cannot be read"), std::string::npos) << got.error().text;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Marked, the log is not read as a log by those who do not finish it.
  const auto plain = DecodeSpendLog(marked(fresh));
  // Only the recovery path reads a journal-marked file. The plain reader refuses it and says that
  // the next change of the log finishes the rewrite.
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text.find("the next change of the log finishes it"), std::string::npos);
}

// Once entries have moved to the archive the wallet has paid before: the day counter of the
// document never stands in for the window again, even when the log holds no entry.
TEST(Window, AnEmptiedLogIsStillJudgedByTheWindow) {
  // Archived is 3 with no entries, so enforcedSpent gives 0 and ignores the document's 4000000 for
  // the same day. A log with no archived entries and no entries falls back to that counter.
  Doc doc;
  doc.SpentDay = "2025-03-04";
  doc.SpentAtomic = "4000000";
  spendLog emptied;
  emptied.Archived = 3;
  EXPECT_EQ(enforcedSpent(emptied, kNow, doc), 0);
  // Since the log has archived entries, seedHistory does not turn the day counter into an entry,
  // even though the log is empty.
  seedHistory(emptied, kNow, doc);
  EXPECT_TRUE(emptied.Entries.empty());
  spendLog never;
  EXPECT_EQ(enforcedSpent(never, kNow, doc), 4000000);
}

// The boundaries are as follows. A settled entry, or one in an unknown state, moves only when at
// is more than 25 hours before now: exactly 09:00:00 on the 3rd stays, one second earlier moves.
// An unsigned reservation moves once until is at least an hour past. Unparseable times move, and a
// future settled entry stays.
TEST(Archivable, OnlyWhatCanNeverCountAgain) {
  const struct {
    const char* name;
    spendEntry e;
    bool want;
  } cases[] = {
      {"settled over 25 hours ago", Entry("1", "2025-03-03T08:59:59Z", "", "settled"), true},
      {"settled 25 hours ago", Entry("1", "2025-03-03T09:00:00Z", "", "settled"), false},
      {"settled, no time", Entry("1", "yesterday", "", "settled"), true},
      {"never signed, ended an hour ago",
       Entry("1", "2025-03-04T08:58:00Z", "2025-03-04T09:00:00Z", "pending"), true},
      {"never signed, ended a second later",
       Entry("1", "2025-03-04T08:58:01Z", "2025-03-04T09:00:01Z", "pending"), false},
      {"never signed, no end", Entry("1", "2025-03-04T09:59:00Z", "soon", "pending"), true},
      {"signed over 25 hours ago",
       [] {
         auto e = Entry("1", "2025-03-03T08:59:59Z", "2025-03-03T09:01:59Z", "pending");
         e.Nonce = "0xn";
         return e;
       }(),
       true},
      {"signed 25 hours ago",
       [] {
         auto e = Entry("1", "2025-03-03T09:00:00Z", "2025-03-03T09:02:00Z", "pending");
         e.Nonce = "0xn";
         return e;
       }(),
       false},
      {"signed long ago, still valid",
       [] {
         auto e = Entry("1", "2025-03-03T09:00:00Z", "2025-03-04T09:30:00Z", "pending");
         e.Nonce = "0xn";
         return e;
       }(),
       false},
      {"unknown state, old", Entry("1", "2025-03-03T08:59:59Z", "", "other"), true},
      {"unknown state, recent", Entry("1", "2025-03-04T09:00:00Z", "", "other"), false},
      {"settled in the future", Entry("1", "2025-03-05T10:00:00Z", "", "settled"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archivable(c.e, kNow), c.want) << c.name;
    if (!c.want) continue;
    // What moves never counts from an hour before the move on.
    spendLog one;
    one.Entries = {c.e};
    for (const Time t : {kNow - hours(1), kNow, kNow + hours(30)}) {
      EXPECT_EQ(window(one, t), 0) << c.name;
    }
  }
}

// A pending entry counts while until is strictly after now. A settled entry counts while at is
// within 24 hours, inclusive. Unknown states, non-numeric amounts and unparseable times are
// skipped. The expected total is 1 + 100 + 99999999999999999999999 = 100000000000000000000100,
// which is past 64 bits and hence printed with IntegerText.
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
  // The reservation ended at 09:02:00Z. It adds nothing, yet because the log is not empty the day
  // counter is no longer used.
  spendLog log;
  reservePending(log, "a", "3000000", kNow - hours(1));
  Doc doc;
  doc.SpentDay = "2025-03-04";
  doc.SpentAtomic = "4000000";
  EXPECT_EQ(enforcedSpent(log, kNow, doc), 0);
  EXPECT_EQ(enforcedSpent(spendLog{}, kNow, doc), 4000000);
}

// Today's counter becomes one settled entry with no ID, dated now and carrying LastTx. It counts
// through kNow+24h inclusive.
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

  // The log already holds an entry, so the counter is not added twice.
  seedHistory(log, kNow, doc);  // not empty any more
  EXPECT_EQ(log.Entries.size(), 1u);

  spendLog fresh;
  // A counter from a day other than kNow's is not carried over.
  doc.SpentDay = "2025-03-03";
  seedHistory(fresh, kNow, doc);
  EXPECT_TRUE(fresh.Entries.empty());
}

TEST(Reservation, LifecycleByID) {
  spendLog log;
  reservePending(log, "aaaa", "5", kNow);
  reservePending(log, "bbbb", "7", kNow);
  // Each reservation ends 120 seconds after its at time.
  EXPECT_EQ(log.Entries[0].Until, "2025-03-04T10:02:00Z");
  EXPECT_EQ(window(log, kNow + seconds(119)), 12);
  // At exactly 120 seconds both reservations have lapsed, matching the strict comparison shown in
  // the window test.
  EXPECT_EQ(window(log, kNow + seconds(120)), 0);

  noteNonce(log, "bbbb", "0xnonce");
  // An unknown ID changes nothing.
  noteNonce(log, "zzzz", "0xother");
  EXPECT_EQ(log.Entries[1].Nonce, "0xnonce");
  EXPECT_TRUE(log.Entries[0].Nonce.empty());
  // A signed authorisation may still be settled by the payee: it counts for 24 hours from its
  // reservation, not 120 seconds; an unsigned reservation lapses.
  EXPECT_EQ(window(log, kNow + seconds(120)), 7);
  EXPECT_EQ(window(log, kNow + hours(24)), 7);
  EXPECT_EQ(window(log, kNow + hours(24) + seconds(1)), 0);

  const Time later = kNow + seconds(300);
  // Settling rewrites at to the settle time, clears until, and records tx and the settled state.
  // The ID zzzz below matches nothing.
  noteSettled(log, "bbbb", "0xtx", later);
  noteSettled(log, "zzzz", "0xnone", later);
  EXPECT_EQ(log.Entries[1],
            (spendEntry{"bbbb", "7", "2025-03-04T10:05:00Z", "", "0xnonce", "0xtx", "settled"}));
  noteNonce(log, "bbbb", "0xlate");  // settled entries keep their nonce
  EXPECT_EQ(log.Entries[1].Nonce, "0xnonce");
  EXPECT_EQ(window(log, later), 7);
  // The settled entry now counts 24 hours from the settle time at 10:05, not from the reservation
  // at 10:00.
  EXPECT_EQ(window(log, later + hours(24) + seconds(1)), 0);
}

// The seeded entry has an empty ID, and noteSettled with an empty ID must not match it. Its at
// time and empty tx are left as they were.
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
  // Four pending entries with IDs ending 0 to 3 give the canonical text. The other texts vary
  // member order, add unknown members, null entries and escapes, and use v 0 or null entries.
  spendLog base;
  base.V = 1;
  for (int i = 0; i < 4; ++i)
    reservePending(base, "000000000000000" + std::to_string(i), "1", kNow);
  const std::string canonical = EncodeSpendLog(base);
  spendLog archivedBase = base;
  archivedBase.Archived = 7;
  const std::string texts[] = {
      canonical,
      EncodeSpendLog(archivedBase),
      R"({"archived":2,"v":1,"entries":[{"id":"a","amount":"1","at":"t","state":"pending"}]})",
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
      // The LogText filled here records where each part of the old text sits, and PlanRewrite uses
      // it to decide how much text it can keep.
      auto log = detail::DecodeSpendLog(old, &where);
      ASSERT_TRUE(log) << old;
      // The version the old text holds is passed on separately, because log->V is overwritten
      // below.
      const std::int64_t oldV = log->V;
      changes[c](*log);
      // Forcing version 1 means even the v 0 text must come out as version 1.
      log->V = 1;
      const auto plan = detail::PlanRewrite(old, oldV, where, *log);
      // keep indexes into the old text, so it may never pass its end.
      ASSERT_LE(plan.keep, old.size());
      const std::string fresh = old.substr(0, plan.keep) + plan.tail;
      auto back = DecodeSpendLog(fresh);
      ASSERT_TRUE(back) << "change " << c << " of\n" << old << "\ngave\n" << fresh;
      EXPECT_EQ(back->V, 1) << fresh;
      EXPECT_EQ(back->Entries, log->Entries) << "change " << c << " of\n" << old;
      EXPECT_EQ(back->Archived, log->Archived) << "change " << c << " of\n" << old;
    }
  }
  // An append to a log in the file layout writes only the new entry.
  detail::LogText where;
  auto log = detail::DecodeSpendLog(canonical, &where);
  reservePending(*log, "ffffffffffffffff", "9", kNow);
  const auto plan = detail::PlanRewrite(canonical, 1, where, *log);
  // For a canonical log, an append gives exactly the canonical encoding of the new log. The tail
  // stays under 300 bytes, so only the new entry and the closing text are written.
  EXPECT_EQ(canonical.substr(0, plan.keep) + plan.tail, EncodeSpendLog(*log));
  EXPECT_LT(plan.tail.size(), 300u);
}

// A log of `old` payments settled two days before kNow, then `recent` ones signed in the last
// hour, as the file holds them.
spendLog OldAndRecent(int old, int recent, std::uint64_t archived = 0) {
  spendLog log;
  log.V = 1;
  log.Archived = archived;
  for (int i = 0; i < old + recent; ++i) {
    char id[17];
    // The ID is i as 16 zero-padded lowercase hex digits, which is why id holds 17 chars.
    std::snprintf(id, sizeof id, "%016x", i);
    // Old entries fall 48 hours back, a second apart. Recent ones fall 600 - i seconds back, all
    // within the last ten minutes for the counts used here.
    const Time at = i < old ? kNow - hours(48) + seconds(i) : kNow - seconds(600 - i);
    reservePending(log, id, "1", at);
    // Every entry is signed with a 66-character nonce. Recent ones stay signed and pending within
    // 25 hours, so they are not archivable.
    log.Entries.back().Nonce = "0x" + std::string(64, '5');
    // Old entries settle 3 seconds after their reservation, which is well over 25 hours before
    // kNow, so they are archivable.
    if (i < old) noteSettled(log, id, "0x" + std::string(64, 'a'), at + seconds(3));
  }
  return log;
}

// Holds a text together with the log and positions decoded from it, since PlanMove and MovedText
// take all three.
struct Decoded {
  std::string text;
  spendLog log;
  detail::LogText where;
};
Decoded Decode(std::string text) {
  Decoded d{std::move(text), {}, {}};
  auto log = detail::DecodeSpendLog(d.text, &d.where);
  // A decode failure fails the test and leaves log empty.
  EXPECT_TRUE(log) << log.error().text;
  if (log) d.log = std::move(*log);
  return d;
}

// A move takes the leading run of archivable entries only when the run holds at least kMinMove
// entries and the remaining log fits in the bytes before the first kept entry. keptFrom is that
// entry's start offset, or the end of the last entry when everything moves.
TEST(PlanMove, TakesTheLeadingRunOnceItOutweighsWhatStays) {
  const struct {
    const char* name;
    int old, recent;
    std::uint64_t entries;  // 0: no move
  } cases[] = {
      {"a batch and a few that stay", 20, 4, 20},
      {"everything", 16, 0, 16},
      {"fewer than a batch", int(kMinMove) - 1, 0, 0},
      {"more stays than moves", 20, 30, 0},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(EncodeSpendLog(OldAndRecent(c.old, c.recent, 5)));
    const auto move = detail::PlanMove(d.text, d.where, d.log, kNow);
    if (c.entries == 0) {
      EXPECT_FALSE(move) << c.name;
      continue;
    }
    ASSERT_TRUE(move) << c.name;
    EXPECT_EQ(move->entries, c.entries) << c.name;
    const std::size_t from = c.entries < d.log.Entries.size() ? d.where.entries[c.entries].start
                                                              : d.where.entries.back().end;
    EXPECT_EQ(move->keptFrom, from) << c.name;
  }
  // Around the point where the log that is left grows longer than the text that moves.
  bool moved = false, stayed = false;
  // For 20 old entries, this sweeps recent counts across the point where the remaining log, with
  // Archived 5 + 20 = 25, stops fitting before entry 20. It then checks that both outcomes
  // occurred.
  for (int recent = 10; recent <= 30; ++recent) {
    const spendLog log = OldAndRecent(20, recent, 5);
    const Decoded d = Decode(EncodeSpendLog(log));
    // The aggregate order is V, Entries, Archived.
    spendLog left{1, std::vector<spendEntry>(log.Entries.begin() + 20, log.Entries.end()), 25};
    const bool fits = EncodeSpendLog(left).size() <= d.where.entries[20].start;
    EXPECT_EQ(static_cast<bool>(detail::PlanMove(d.text, d.where, d.log, kNow)), fits) << recent;
    (fits ? moved : stayed) = true;
  }
  EXPECT_TRUE(moved && stayed);
  // Only a leading run moves: one recent entry in front keeps everything.
  spendLog front = OldAndRecent(20, 1);
  // Rotating puts the recent entry first, so the run of archivable entries at the head is empty.
  std::rotate(front.Entries.begin(), front.Entries.end() - 1, front.Entries.end());
  const Decoded d = Decode(EncodeSpendLog(front));
  EXPECT_FALSE(detail::PlanMove(d.text, d.where, d.log, kNow));
  // A layout the next rewrite normalises waits for it.
  std::string text = EncodeSpendLog(OldAndRecent(20, 0));
  // Puts a zero archived member before v, a layout the writer never produces, and PlanMove
  // declines it.
  text.insert(1, "\"archived\": 0,");
  const Decoded odd = Decode(text);
  EXPECT_FALSE(detail::PlanMove(odd.text, odd.where, odd.log, kNow));
}

// The text a move ends with, from the log that records it.
struct Recorded {
  std::string text;   // the log with its record
  std::string fresh;  // the log once the moved entries are gone
};
// Plans a move and cuts the text just after the last entry. RecordTail supplies the rest, now
// holding the archiving record. Decoding that text must give back the same move and unchanged
// entries, and MovedText then yields the log as it is after the move.
Recorded RecordMove(const spendLog& log, std::uint64_t archiveSize = 0) {
  const Decoded d = Decode(EncodeSpendLog(log));
  auto move = detail::PlanMove(d.text, d.where, d.log, kNow);
  EXPECT_TRUE(move);
  if (!move) return {};
  // archiveSize is not set by PlanMove. It is filled in here, the way a caller that has grown the
  // archive would.
  move->archiveSize = archiveSize;
  const std::size_t end = d.where.entries.back().end;
  Recorded r{d.text.substr(0, end) + detail::RecordTail(d.log.Archived, *move), {}};
  const Decoded withRecord = Decode(r.text);
  EXPECT_EQ(withRecord.where.move, move);
  EXPECT_EQ(withRecord.log.Entries, log.Entries);
  auto fresh = detail::MovedText(r.text, withRecord.where, withRecord.log);
  EXPECT_TRUE(fresh) << fresh.error().text;
  if (fresh) r.fresh = *fresh;
  return r;
}

TEST(MoveRecord, TheLogWithoutTheMovedEntries) {
  for (const std::uint64_t before : {0u, 5u}) {
    const spendLog log = OldAndRecent(20, 4, before);
    const Recorded r = RecordMove(log, 4096);
    auto fresh = DecodeSpendLog(r.fresh);
    ASSERT_TRUE(fresh) << fresh.error().text;
    // The moved entries add to the archived count, for example 5 + 20 = 25. The result is in
    // canonical layout, so reading and re-encoding it changes nothing.
    EXPECT_EQ(fresh->Archived, before + 20);
    EXPECT_EQ(fresh->Entries, std::vector<spendEntry>(log.Entries.begin() + 20, log.Entries.end()));
    EXPECT_EQ(r.fresh, EncodeSpendLog(*fresh));
  }
  const Recorded all = RecordMove(OldAndRecent(16, 0));
  // When every entry moves, the entries member becomes null and only the count remains.
  EXPECT_EQ(all.fresh, "{\n  \"v\": 1,\n  \"entries\": null,\n  \"archived\": 16\n}\n");
}

TEST(MoveRecord, ARecordThatDoesNotFitTheLogIsRefused) {
  // Each tampered text still decodes with its record: a wrong entry count (19, 25 or 0), keptFrom
  // with a leading 1 that makes it larger, and an extra trailing newline. MovedText refuses all of
  // them, so a record must agree exactly with the text around it.
  const Recorded r = RecordMove(OldAndRecent(20, 4));
  const auto tamper = [&](std::string_view from, std::string_view to) {
    std::string t = r.text;
    const auto at = t.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  for (const std::string& text :
       {tamper("\"entries\": 20", "\"entries\": 19"), tamper("\"entries\": 20", "\"entries\": 25"),
        tamper("\"entries\": 20", "\"entries\": 0"), tamper("\"keptFrom\": ", "\"keptFrom\": 1"),
        tamper("\n  }\n}\n", "\n  }\n}\n\n")}) {
    const Decoded d = Decode(text);
    ASSERT_TRUE(d.where.move) << text;
    EXPECT_FALSE(detail::MovedText(d.text, d.where, d.log)) << text;
  }
}

// A shift killed at any byte leaves the mark, what it wrote so far and what it had not yet
// reached; and once cut to length, the new log but for its first byte. Either way the log it
// was writing comes back.
TEST(RecoverShift, FromEveryByteTheShiftReached) {
  for (const auto& [old, recent] : std::vector<std::pair<int, int>>{{20, 4}, {16, 0}, {30, 29}}) {
    const Recorded r = RecordMove(OldAndRecent(old, recent, 9));
    // The shift overwrites the file in place, so the log after the move must fit within the text
    // it replaces.
    ASSERT_LE(r.fresh.size(), r.text.size());
    for (std::size_t x = 1; x <= r.fresh.size(); ++x) {
      // Simulates a stop after x bytes: the mark at byte 0, the new log's bytes 1 to x - 1, then
      // the old text from x on.
      std::string cut = detail::kMoveMark + r.fresh.substr(1, x - 1) + r.text.substr(x);
      auto got = detail::RecoverShift(cut);
      ASSERT_TRUE(got) << "copied " << x << ": " << got.error().text;
      ASSERT_EQ(*got, r.fresh) << "copied " << x;
    }
    // The file has already been cut to the new length, but its first byte is still the mark.
    auto cut = detail::RecoverShift(detail::kMoveMark + r.fresh.substr(1));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, r.fresh);
  }
}

TEST(RecoverShift, RefusesWhatNoShiftLeaves) {
  const Recorded r = RecordMove(OldAndRecent(20, 4));
  std::string marked = r.text;
  marked[0] = detail::kMoveMark;
  // The marked record text itself recovers, as if no byte had been copied yet.
  ASSERT_TRUE(detail::RecoverShift(marked));
  std::string noRecord = marked;
  // Renaming the record key, changing one space after "entries":, or altering keptFrom leaves text
  // that no shift could have produced. An unmarked text is refused too.
  noRecord.replace(noRecord.rfind("\"archiving\""), 11, "\"archivink\"");
  std::string wrongTail = marked;
  wrongTail.replace(wrongTail.rfind("\"entries\": "), 11, "\"entries\":  ");
  std::string overlapping = marked;
  overlapping.replace(overlapping.rfind("\"keptFrom\": "), 12, "\"keptFrom\": 1");
  for (const std::string& text : {noRecord, wrongTail, overlapping, std::string(r.text)}) {
    EXPECT_FALSE(detail::RecoverShift(text)) << text.substr(text.size() - 120);
  }
}

TEST(NewID, IsSixteenFreshHexDigits) {
  const auto a = newID();
  const auto b = newID();
  // Each call returns a result that may fail. Two IDs taken in a row must differ and be 16
  // lowercase hex digits.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zarn::wallet
