// The wallet's files in an agent directory: documents, salt, spend log, the wallet lock and the
// approval step, and what planted links and damaged files do to them.
#include "wallet/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"

namespace zarn::wallet {
namespace {

using testing::AllPlants;
using testing::ModeOf;
using testing::Plant;
using testing::PlantAt;
using testing::Put;
using testing::Slurp;
using testing::TempDir;
using testing::Victim;

// Dereferences the parse result without checking it, so callers pass only fixed, well-formed
// times.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
// One fixed clock shared by every test, so reservation ages, lapses and archive moves are computed
// from a known instant.
const Time kNow = At("2025-03-04T10:00:00Z");

// Fixes the network, asset, payee and resource so each test varies only the amount (in atomic
// units) and the time, which defaults to kNow.
Decision Pay(std::string amount, Time now = kNow) {
  Decision d;
  d.Network = std::string(kNetwork);
  d.Asset = std::string(kUSDC);
  d.PayTo = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  d.Amount = std::move(amount);
  d.Resource = "https://api.example.com/x";
  d.Now = now;
  return d;
}

// Each test gets a fresh temporary directory with an "agent" subdirectory opened as dir_; store
// calls work through dir_, while in() gives full paths for the test's own reads, writes, stats and
// plants.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion failing in SetUp ends the test before any store call runs against a missing
    // directory.
    ASSERT_EQ(::mkdir((tmp_ / "agent").c_str(), 0755), 0);
    auto d = base::Dir::Open(tmp_ / "agent");
    ASSERT_TRUE(d) << d.error().text;
    dir_ = std::move(*d);
  }
  // Full path of a file in the agent directory, for Put, Slurp, stat and PlantAt, which work by
  // path rather than through dir_.
  std::string in(std::string_view rel) const { return tmp_ / ("agent/" + std::string(rel)); }

  TempDir tmp_;
  base::Dir dir_;
};

// A wallet that has never been saved is not an error: the load yields a default-constructed Doc.
TEST_F(StoreTest, MissingDocumentReadsAsTheDefault) {
  auto doc = loadDoc(dir_);
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(*doc, Doc{});
}

TEST_F(StoreTest, MalformedDocumentIsReportedNeverReplaced) {
  // An unterminated object, an array, a number where MaxAtomic holds a string, and a byte that is
  // not text; each must fail to load.
  for (const char* text : {"{", "[]", R"({"maxAtomic": 5})", "\xff"}) {
    Put(in("wallet.json"), text);
    auto doc = loadDoc(dir_);
    ASSERT_FALSE(doc) << text;
    // The error names the full path, so an operator can find the file at fault.
    EXPECT_NE(doc.error().text.find(in("wallet.json")), std::string::npos) << doc.error().text;
    // An update starts from the loaded document, so it must fail too rather than fall back to a
    // default Doc and overwrite the operator's file.
    auto changed = updateDoc(dir_, [](Doc& d) -> Status {
      d.Killed = true;
      return {};
    });
    EXPECT_FALSE(changed) << text;
    EXPECT_EQ(Slurp(in("wallet.json")), text);
  }
}

// The first save creates the file 0600 with exactly EncodeDoc's bytes; a later save must keep a
// mode the operator changed (0640 here) even though it writes a new file.
TEST_F(StoreTest, SaveIsAtomicAndKeepsTheMode) {
  Doc d;
  d.BotID = "b1";
  ASSERT_TRUE(saveDoc(dir_, d));
  EXPECT_EQ(ModeOf(in("wallet.json")), 0600u);
  EXPECT_EQ(Slurp(in("wallet.json")), EncodeDoc(d));
  ASSERT_EQ(::chmod(in("wallet.json").c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(in("wallet.json").c_str(), &before), 0);
  d.Killed = true;
  ASSERT_TRUE(saveDoc(dir_, d));
  struct stat after {};
  ASSERT_EQ(::stat(in("wallet.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A changed inode shows the save wrote a new file and renamed it over the name, not rewrote it
  // in place.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(*loadDoc(dir_), d);
  // rfind with position 0 tests for a ".tmp-" prefix, so any temporary file left beside the
  // document fails the test.
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "agent")) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  }
}

// Root works in directories the service account owns: what it creates there becomes the
// account's, and what it rewrites keeps the owner it had.
TEST_F(StoreTest, RootKeepsOwnersAndHandsNewFilesToTheDirectoryOwner) {
  // Changing ownership needs an effective uid of 0; other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  // Ids that only need to differ from root's, so files created as root show whether they were
  // handed over.
  constexpr uid_t kUid = 54321;
  constexpr gid_t kGid = 54322;
  ASSERT_EQ(::chown((tmp_ / "agent").c_str(), kUid, kGid), 0);
  // This first update creates both wallet.json and spend-log.json, and the salt call creates
  // email.salt; all three must belong to the directory's owner, not to root.
  ASSERT_TRUE(updateDoc(dir_, [](Doc& d) -> Status {
    d.BotID = "b";
    return {};
  }));
  ASSERT_TRUE(loadOrCreateSalt(dir_));
  struct stat st {};
  for (const char* rel : {"wallet.json", "spend-log.json", "email.salt"}) {
    ASSERT_EQ(::stat(in(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, kUid) << rel;
    EXPECT_EQ(st.st_gid, kGid) << rel;
  }
  // A file that is already root's must stay root's after rewriting: only newly created files take
  // the directory owner.
  ASSERT_EQ(::chown(in("wallet.json").c_str(), 0, 0), 0);
  ASSERT_TRUE(updateDoc(dir_, [](Doc& d) -> Status {
    d.Killed = true;
    return {};
  }));
  ASSERT_EQ(::stat(in("wallet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(loadDoc(dir_)->Killed);
}

// Two commands changing the wallet at once: the second reads the document only once it holds
// the lock, so it changes the first one's result, never a copy from before it.
TEST_F(StoreTest, UpdateChangesTheDocumentAsItStandsUnderTheLock) {
  // Set from inside the first update, so the main thread calls the second update only once the
  // lock is certainly held.
  std::atomic<bool> holding{false};
  std::thread first([&] {
    ASSERT_TRUE(updateDoc(dir_, [&](Doc& d) -> Status {
      holding = true;
      // Keeps the lock held long enough that the second update has to wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      d.Killed = true;
      return {};
    }));
  });
  while (!holding) std::this_thread::yield();
  // Blocks until the first update's write lands; its callback then sees Killed and sets MaxAtomic
  // on top, so both changes survive.
  auto second = updateDoc(dir_, [](Doc& d) -> Status {
    EXPECT_TRUE(d.Killed);  // the first command's change is there to build on
    d.MaxAtomic = "7";
    return {};
  });
  first.join();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(loadDoc(dir_)->Killed);
  EXPECT_EQ(loadDoc(dir_)->MaxAtomic, "7");

  // A failing callback returns its own error text unchanged, and its edit to MaxAtomic is never
  // written.
  auto failed = updateDoc(dir_, [](Doc& d) -> Status {
    d.MaxAtomic = "8";
    return Fail("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "refused");
  EXPECT_EQ(loadDoc(dir_)->MaxAtomic, "7");
}

// For each kind of planted entry that can be made at wallet.json, pointing at the victim, loading
// must fail.
TEST_F(StoreTest, PlantedDocumentNeverRedirectsReadOrWrite) {
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    if (!PlantAt(plant.kind, in("wallet.json"), victim)) continue;
    EXPECT_FALSE(loadDoc(dir_)) << plant.name;
    // Saving replaces the planted name with a real file, never writing through it.
    const bool saved = saveDoc(dir_, Doc{}).has_value();
    victim.ExpectIntact(plant.name);
    if (saved) {
      struct stat st {};
      ASSERT_EQ(::lstat(in("wallet.json").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << plant.name;
      EXPECT_EQ(st.st_nlink, 1u) << plant.name;
    }
    // Clears whatever is left at the name, file or directory, before the next kind is planted.
    std::filesystem::remove_all(in("wallet.json"));
  }
}

// The first call makes a 32-byte salt with mode 0600; a second call returns the same bytes rather
// than making new ones.
TEST_F(StoreTest, SaltIsMadeOnceAndChecked) {
  auto a = loadOrCreateSalt(dir_);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(ModeOf(in("email.salt")), 0600u);
  auto b = loadOrCreateSalt(dir_);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->view(), b->view());
  // Lengths 0, 31, 33 and 100 are all refused with "email salt", and the file is left as it was:
  // an empty or short salt is never replaced.
  for (std::size_t n : {0, 31, 33, 100}) {
    Put(in("email.salt"), std::string(n, 'x'));
    auto bad = loadOrCreateSalt(dir_);
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().text, "email salt") << n;
    EXPECT_EQ(Slurp(in("email.salt")), std::string(n, 'x'));
  }
  // A planted salt path is never read through or written through.
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    if (!PlantAt(plant.kind, in("email.salt"), victim)) continue;
    EXPECT_FALSE(loadOrCreateSalt(dir_)) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

// The callback's changes reach the file only when it returns success; the first write creates the
// log with mode 0600 and version 1.
TEST_F(StoreTest, SpendLockWritesBackOnlyAcceptedChanges) {
  ASSERT_TRUE(withSpendLock(dir_, [](spendLog& log) -> Status {
    reservePending(log, "aaaaaaaaaaaaaaaa", "5", kNow);
    return {};
  }));
  EXPECT_EQ(ModeOf(in("spend-log.json")), 0600u);
  const std::string written = Slurp(in("spend-log.json"));
  EXPECT_EQ(readSpend(dir_).Entries.size(), 1u);
  EXPECT_EQ(readSpend(dir_).V, 1);

  // The callback empties the log and then fails; the file must be byte-identical to before.
  auto refused = withSpendLock(dir_, [](spendLog& log) -> Status {
    log.Entries.clear();
    return Fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no");
  EXPECT_EQ(Slurp(in("spend-log.json")), written);
}

// A damaged log stops every hold before its callback runs, so nothing can be built on a log the
// code could not read.
TEST_F(StoreTest, DamagedLogRefusesEveryChangeButReadsAsEmpty) {
  Put(in("spend-log.json"), "{\"entries\": [");
  bool ran = false;
  auto st = withSpendLock(dir_, [&](spendLog&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_NE(st.error().text.find("spend-log.json"), std::string::npos);
  EXPECT_EQ(Slurp(in("spend-log.json")), "{\"entries\": [");
  // readSpend returns a plain log, not a result, so for display a damaged log reads as having no
  // entries.
  EXPECT_TRUE(readSpend(dir_).Entries.empty());
  auto approved = approvePayment(dir_, Pay("1"));
  ASSERT_FALSE(approved);
  // The refusal is not a policy error, so a caller can tell a broken store from a payment over a
  // limit.
  EXPECT_FALSE(approved.error().Is(ErrorCode::kPolicy));
}

// Both hold types touch the log, so a planted log makes updateDoc fail as well as withSpendLock.
TEST_F(StoreTest, PlantedLogNeverRedirects) {
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    if (!PlantAt(plant.kind, in("spend-log.json"), victim)) continue;
    EXPECT_FALSE(withSpendLock(dir_, [](spendLog&) -> Status { return {}; })) << plant.name;
    EXPECT_FALSE(updateDoc(dir_, [](Doc&) -> Status { return {}; })) << plant.name;
    EXPECT_TRUE(readSpend(dir_).Entries.empty()) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

// A second hold from the thread already holding the lock is refused with a fixed message rather
// than waiting on itself forever.
TEST_F(StoreTest, TheLockIsNotTakenTwiceByOneThread) {
  auto st = withSpendLock(dir_, [&](spendLog&) -> Status {
    auto inner = updateDoc(dir_, [](Doc&) -> Status { return {}; });
    if (inner) return Fail("nested hold was granted");
    // Passes the inner error up, so the outer result carries the refusal text checked below.
    return Fail(inner.error());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the wallet lock is already held by this thread");
  // Released again on the way out.
  EXPECT_TRUE(updateDoc(dir_, [](Doc&) -> Status { return {}; }));
}

// Two threads hold the lock at once; the exchange returns true only if another hold was already
// inside, which would mark an overlap.
TEST_F(StoreTest, OtherThreadsWaitForTheLock) {
  std::atomic<bool> inside{false}, overlapped{false};
  auto hold = [&] {
    return withSpendLock(dir_, [&](spendLog& log) -> Status {
      if (inside.exchange(true)) overlapped = true;
      // Widens the window in which an overlap would be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reservePending(log, "bbbbbbbbbbbbbbbb", "1", kNow);
      inside = false;
      return {};
    });
  };
  std::thread t1([&] { EXPECT_TRUE(hold()); });
  std::thread t2([&] { EXPECT_TRUE(hold()); });
  t1.join();
  t2.join();
  EXPECT_FALSE(overlapped);
  // Both reserve the same ID and still leave two entries, so each hold read the other's write
  // rather than a stale copy.
  EXPECT_EQ(readSpend(dir_).Entries.size(), 2u);
}

// The document counts 3000000 spent today with an empty log; the approval first carries that into
// the log as a settled entry, then reserves the new 2000000 as pending.
TEST_F(StoreTest, ApprovalSeedsJudgesAndReserves) {
  Doc d;
  d.MaxAtomic = "5000000";
  d.SpentDay = "2025-03-04";
  d.SpentAtomic = "3000000";
  ASSERT_TRUE(saveDoc(dir_, d));
  auto id = approvePayment(dir_, Pay("2000000"));
  ASSERT_TRUE(id) << id.error().text;
  const spendLog log = readSpend(dir_);
  ASSERT_EQ(log.Entries.size(), 2u);
  EXPECT_EQ(log.Entries[0].State, "settled");
  EXPECT_EQ(log.Entries[0].Amount, "3000000");
  EXPECT_EQ(log.Entries[1].ID, *id);
  EXPECT_EQ(log.Entries[1].State, "pending");
  const std::string before = Slurp(in("spend-log.json"));
  // 3000000 + 2000000 already reach the default daily cap of 5000000, so one more unit is refused
  // as a policy error and the log is not written.
  auto over = approvePayment(dir_, Pay("1"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrorCode::kPolicy));
  EXPECT_EQ(over.error().text, "Payment stopped: over today's limit");
  EXPECT_EQ(Slurp(in("spend-log.json")), before);
  // Once the reservation has lapsed, only the seeded payment counts.
  EXPECT_TRUE(approvePayment(dir_, Pay("2000000", kNow + std::chrono::seconds(121))));
}

// Approval reads the document under the lock, so the kill switch and caps in force are those on
// disk now, not those in any copy loaded earlier.
TEST_F(StoreTest, ApprovalReadsTheSwitchAndCapsAsTheyStandNow) {
  // A payer that loaded the document before the operator acted must still be stopped.
  const Doc early = *loadDoc(dir_);
  ASSERT_FALSE(early.Killed);
  ASSERT_TRUE(updateDoc(dir_, [](Doc& d) -> Status {
    d.Killed = true;
    return {};
  }));
  auto killed = approvePayment(dir_, Pay("1"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "wallet kill switch is on");

  ASSERT_TRUE(updateDoc(dir_, [](Doc& d) -> Status {
    d.Killed = false;
    d.MaxAtomic = "10";
    return {};
  }));
  // With MaxAtomic at 10, an amount of 11 is refused with a message naming both numbers.
  EXPECT_EQ(approvePayment(dir_, Pay("11")).error().text,
            "amount 11 is above the per-payment cap 10");
  // A run's own cap tightens the fresh copy.
  auto tighter = approvePayment(dir_, Pay("6"), [](Doc& d) -> Status {
    d.MaxAtomic = "5";
    return {};
  });
  // The callback tightens only this approval's copy: 6 exceeds 5, yet the next approval of 10
  // passes, so the tightened cap was not saved.
  EXPECT_EQ(tighter.error().text, "amount 6 is above the per-payment cap 5");
  EXPECT_TRUE(approvePayment(dir_, Pay("10")));
}

// Builds logs that grow, change one entry's state, and grow again, so rewrites go longer, shorter
// and equal in every pairing.
TEST_F(StoreTest, RewriteReachesTheNewBytesFromAnyOldOnes) {
  spendLog a;
  for (int i = 0; i < 5; ++i) reservePending(a, "000000000000000" + std::to_string(i), "1", kNow);
  spendLog b = a;
  noteSettled(b, "0000000000000002", "0xtx", kNow + std::chrono::seconds(5));
  spendLog c = b;
  reservePending(c, "00000000000000ff", "7", kNow);
  const std::string texts[] = {"", EncodeSpendLog(spendLog{}), EncodeSpendLog(a), EncodeSpendLog(b),
                               EncodeSpendLog(c)};
  // Each non-empty text is written over each old text, including an empty file, and the file must
  // end up holding exactly the new bytes.
  for (const auto& old : texts) {
    for (const auto& fresh : texts) {
      if (fresh.empty()) continue;
      Put(in("spend-log.json"), old);
      // RewriteMarked works on an open handle, so the file is opened read-write through dir_
      // first.
      auto file = dir_.openFile("spend-log.json", O_RDWR);
      ASSERT_TRUE(file);
      ASSERT_TRUE(detail::RewriteMarked(*file, old, 0, fresh));
      EXPECT_EQ(Slurp(in("spend-log.json")), fresh);
    }
  }
}

// A rewrite whose journal cannot be written (here: the file may not grow past a limit, as on a
// full disk) takes its mark back: the log is as it was, and the next approval goes on from it.
TEST_F(StoreTest, ARewriteWithoutRoomForItsJournalLeavesTheOldLog) {
  ASSERT_TRUE(withSpendLock(dir_, [](spendLog& log) -> Status {
    reservePending(log, "aaaaaaaaaaaaaaaa", "5", kNow);
    return {};
  }));
  // Bytes of the one-entry log, which the failed rewrite must leave in place.
  const std::string before = Slurp(in("spend-log.json"));
  {
    // Lets the file grow only 40 bytes past the current log, too little for a second entry and its
    // journal.
    testing::FileSizeLimit limit(before.size() + 40);
    auto st = withSpendLock(dir_, [](spendLog& log) -> Status {
      reservePending(log, "bbbbbbbbbbbbbbbb", "6", kNow);
      return {};
    });
    ASSERT_FALSE(st);
  }
  EXPECT_EQ(Slurp(in("spend-log.json")), before);
  // The next approval builds on the one-entry log and adds its own entry, giving two.
  ASSERT_TRUE(approvePayment(dir_, Pay("1")));
  EXPECT_EQ(readSpend(dir_).Entries.size(), 2u);
}

// A log left marked by an earlier release, which wrote no journal, cannot be finished: payments
// are refused, saying why, and the file is left for the operator.
TEST_F(StoreTest, ALogMarkedWithoutAJournalIsRefused) {
  std::string text = EncodeSpendLog(spendLog{});
  // A valid empty log whose first byte is replaced by the rewrite mark, with no journal beside it.
  text[0] = detail::kRewriteMark;
  Put(in("spend-log.json"), text);
  auto next = approvePayment(dir_, Pay("1"));
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().text.find("a rewrite was interrupted; payments stay refused until the "
                                   "file is repaired or removed"),
            std::string::npos)
      << next.error().text;
  // The refusal writes nothing, leaving the marked file for the operator.
  EXPECT_EQ(Slurp(in("spend-log.json")), text);
}

// ---- The archive ----

constexpr std::string_view kEarlier =
    R"({"amount":"9","at":"2025-01-01T00:00:00Z","state":"settled"})"
    "\n";

// `old` payments settled two days before kNow, then `recent` ones signed in the last hour.
spendLog OldAndRecent(int old, int recent) {
  // IDs are the index as 16 hex digits; old entries sit 48 hours before kNow and settle 3 seconds
  // later, recent ones fall within the last 600 seconds and stay pending; e.g. with old = 30,
  // index 30 is 570 seconds before kNow.
  spendLog log;
  log.V = 1;
  for (int i = 0; i < old + recent; ++i) {
    char id[17];
    // id holds 16 hex digits and the terminating zero.
    std::snprintf(id, sizeof id, "%016x", i);
    const Time at = i < old ? kNow - std::chrono::hours(48) + std::chrono::seconds(i)
                            : kNow - std::chrono::seconds(600 - i);
    reservePending(log, id, "1", at);
    log.Entries.back().Nonce = "0x" + std::string(64, '5');
    if (i < old) noteSettled(log, id, "0x" + std::string(64, 'a'), at + std::chrono::seconds(3));
  }
  return log;
}

// Expected archive text for entries [from, to): each encoded as one line ending in a newline.
std::string Lines(const std::vector<spendEntry>& entries, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += EncodeArchiveLine(entries[i]) + "\n";
  return out;
}

// The log with a move of its leading entries recorded at its end, as a move leaves it before
// it touches the archive, and the log the move ends with.
struct Recorded {
  std::string text;
  std::string fresh;
  std::size_t moved = 0;
};
// Encodes the log, decodes it again to learn each entry's byte span, and asks PlanMove at kNow
// which leading entries move.
Recorded RecordMove(const spendLog& log, std::uint64_t archiveSize) {
  const std::string plain = EncodeSpendLog(log);
  detail::LogText where;
  auto decoded = detail::DecodeSpendLog(plain, &where);
  auto move = detail::PlanMove(plain, where, *decoded, kNow);
  // On a failed plan this returns an empty Recorded, so callers fail their own checks instead of
  // reading a missing plan.
  EXPECT_TRUE(move);
  if (!move) return {};
  // The archive's size before the move, which finishing the move appends from.
  move->archiveSize = archiveSize;
  Recorded r;
  // Cuts the log after its last entry and appends the record, the state left after recording but
  // before touching the archive.
  r.text = plain.substr(0, where.entries.back().end) + detail::RecordTail(log.Archived, *move);
  r.moved = move->entries;
  std::vector<spendEntry> kept(log.Entries.begin() + static_cast<long>(r.moved), log.Entries.end());
  // The finished log: the kept entries, with Archived advanced by the number moved.
  r.fresh = EncodeSpendLog(spendLog{1, kept, log.Archived + r.moved});
  return r;
}

TEST_F(StoreTest, ApprovalMovesWhatCanNoLongerCountToTheArchive) {
  // Thirty entries settled two days ago, five reserved minutes ago.
  const spendLog log = OldAndRecent(30, 5);
  Put(in("spend-log.json"), EncodeSpendLog(log));
  Put(in("spend-log.archive.jsonl"), kEarlier);
  // Only the approval moves: the other holds leave the log as it is.
  ASSERT_TRUE(withSpendLock(dir_, [](spendLog&) -> Status { return {}; }));
  EXPECT_EQ(Slurp(in("spend-log.json")), EncodeSpendLog(log));

  auto id = approvePayment(dir_, Pay("1"));
  ASSERT_TRUE(id) << id.error().text;
  auto live = DecodeSpendLog(Slurp(in("spend-log.json")));
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(live->Archived, 30u);
  std::vector<spendEntry> kept(log.Entries.begin() + 30, log.Entries.end());
  ASSERT_EQ(live->Entries.size(), kept.size() + 1);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), live->Entries.begin()));
  EXPECT_EQ(live->Entries[kept.size()].ID, *id);
  const std::string archive = Slurp(in("spend-log.archive.jsonl"));
  EXPECT_EQ(archive, std::string(kEarlier) + Lines(log.Entries, 0, 30));
  EXPECT_EQ(ModeOf(in("spend-log.archive.jsonl")), 0600u);
  EXPECT_EQ(ModeOf(in("spend-log.json")), 0600u);

  // A day later everything there moves on: the archive grows by exactly those lines.
  const spendLog before = readSpend(dir_);
  // Twenty-six hours later every entry in the log, the twelve reservations added here included, is
  // old enough to move.
  const Time later = kNow + std::chrono::hours(26);
  ASSERT_TRUE(withSpendLock(dir_, [&](spendLog& l) -> Status {
    for (int i = 0; i < 12; ++i)
      reservePending(l, "cccccccccccccc" + std::to_string(10 + i), "1", kNow);
    return {};
  }));
  const spendLog grown = readSpend(dir_);
  ASSERT_TRUE(approvePayment(dir_, Pay("1", later)));
  EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")),
            archive + Lines(grown.Entries, 0, grown.Entries.size()));
  live = DecodeSpendLog(Slurp(in("spend-log.json")));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Archived, 30u + grown.Entries.size());
  ASSERT_EQ(live->Entries.size(), 1u);
  // Only the new reservation, stamped with the later time, is left in the log.
  EXPECT_EQ(live->Entries[0].At, "2025-03-05T12:00:00Z");
  EXPECT_EQ(before.Entries.size() + 12, grown.Entries.size());
}

// A wallet whose log the move emptied has paid before: the document's day counter, which
// would refuse this payment, never stands in for the window again.
TEST_F(StoreTest, AnEmptiedLogIsJudgedByTheWindowNotTheDayCounter) {
  // The day counter shows 4000000 of a 5000000 daily cap, so by it a payment of 2000000 would be
  // refused.
  Doc d;
  d.MaxAtomic = d.DailyAtomic = "5000000";
  d.SpentDay = "2025-03-04";
  d.SpentAtomic = "4000000";
  ASSERT_TRUE(saveDoc(dir_, d));
  Put(in("spend-log.json"), EncodeSpendLog(OldAndRecent(20, 0)));
  // The move empties the log but Archived records 20 payments, so the window, now empty, is used
  // instead of the day counter and nothing is seeded.
  auto id = approvePayment(dir_, Pay("2000000"));
  ASSERT_TRUE(id) << id.error().text;
  const spendLog live = readSpend(dir_);
  EXPECT_EQ(live.Archived, 20u);
  ASSERT_EQ(live.Entries.size(), 1u);  // nothing seeded
  EXPECT_EQ(live.Entries[0].ID, *id);
}

// Payments are judged by the log alone: lines in the archive, even ones that would count,
// damaged ones or a huge one, change nothing, and a hold with no move due leaves it alone.
TEST_F(StoreTest, TheArchiveIsNeverJudged) {
  // Archived is set to 40 and the four reservations are raised to 1000000 each.
  spendLog log = OldAndRecent(0, 4);  // four reservations of 1 unit
  log.Archived = 40;
  for (auto& e : log.Entries) e.Amount = "1000000";
  spendEntry recent = log.Entries.back();
  recent.Amount = "5000000";
  // The archive holds a recent 5000000 line that would exceed the cap if counted, a line that is
  // not an entry, and a megabyte with no newline.
  const std::string archive =
      EncodeArchiveLine(recent) + "\nnot an entry\n" + std::string(1 << 20, 'x');
  Put(in("spend-log.json"), EncodeSpendLog(log));
  Put(in("spend-log.archive.jsonl"), archive);
  // 4000000 in the log plus this 1000000 reach the 5000000 daily cap, so the next payment is
  // refused by policy.
  EXPECT_TRUE(approvePayment(dir_, Pay("1000000")));  // 4 + 1 of the default 5 USDC a day
  auto refused = approvePayment(dir_, Pay("1000000"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kPolicy)) << refused.error().text;
  // No entry was old enough to move, so the archive is never opened for writing and stays
  // byte-identical.
  EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")), archive);
  EXPECT_EQ(readSpend(dir_).Entries.size(), 5u);
}

TEST_F(StoreTest, AnyHoldFinishesARecordedMove) {
  const spendLog log = OldAndRecent(20, 4);
  const Recorded r = RecordMove(log, kEarlier.size());
  const std::string moved = Lines(log.Entries, 0, r.moved);
  // Archive states a move could have been stopped in: nothing appended, part of a line, every
  // line, and every line plus a stray tail.
  const struct {
    const char* name;
    std::string archive;
  } cases[] = {
      {"archive not reached", std::string(kEarlier)},
      {"half a line appended", std::string(kEarlier) + moved.substr(0, 100)},
      {"every line appended", std::string(kEarlier) + moved},
      {"more than that", std::string(kEarlier) + moved + moved.substr(0, 7)},
  };
  for (const auto& c : cases) {
    Put(in("spend-log.json"), r.text);
    Put(in("spend-log.archive.jsonl"), c.archive);
    EXPECT_EQ(readSpend(dir_).Entries, log.Entries) << c.name;  // nothing hidden meanwhile
    // A hold that changes nothing still finishes the recorded move: the log becomes the finished
    // one, and the archive is cut back to its recorded size and holds each moved line exactly
    // once.
    ASSERT_TRUE(withSpendLock(dir_, [](spendLog&) -> Status { return {}; })) << c.name;
    EXPECT_EQ(Slurp(in("spend-log.json")), r.fresh) << c.name;
    EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")), std::string(kEarlier) + moved) << c.name;
  }
}

// A shift killed part way is finished by the next holder, and read as finished meanwhile.
TEST_F(StoreTest, AShiftCutShortIsFinishedNeverRefused) {
  const spendLog log = OldAndRecent(20, 4);
  const Recorded r = RecordMove(log, kEarlier.size());
  // The archive as a completed move leaves it.
  const std::string archive = std::string(kEarlier) + Lines(log.Entries, 0, r.moved);
  // Cut points at the first byte, halfway through and at the full length of the finished log.
  for (const std::size_t x : {std::size_t{1}, r.fresh.size() / 2, r.fresh.size()}) {
    // A shift stopped after x bytes: the move mark, the finished log's bytes up to x, then the
    // recorded log's remaining bytes.
    const std::string cut = detail::kMoveMark + r.fresh.substr(1, x - 1) + r.text.substr(x);
    for (const std::string& text : {cut, detail::kMoveMark + r.fresh.substr(1)}) {
      Put(in("spend-log.json"), text);
      Put(in("spend-log.archive.jsonl"), archive);
      // Reading treats the cut log as already moved (20 archived, 4 live) and writes nothing.
      const spendLog seen = readSpend(dir_);
      EXPECT_EQ(seen.Archived, r.moved) << x;
      EXPECT_EQ(seen.Entries.size(), 4u) << x;
      EXPECT_EQ(Slurp(in("spend-log.json")), text);  // reading writes nothing
      // The approval completes the shift without appending to the archive again and adds one
      // entry, giving five.
      auto id = approvePayment(dir_, Pay("1"));
      ASSERT_TRUE(id) << x << ": " << id.error().text;
      auto live = DecodeSpendLog(Slurp(in("spend-log.json")));
      ASSERT_TRUE(live) << x;
      EXPECT_EQ(live->Entries.size(), 5u) << x;
      EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")), archive) << x;
    }
  }
}

TEST_F(StoreTest, ARecordThatDoesNotFitTheLogStopsEveryHold) {
  const spendLog log = OldAndRecent(20, 4);
  Recorded r = RecordMove(log, kEarlier.size());
  // The record now names a different count than the archive plan holds, so it cannot be finished.
  r.text.replace(r.text.rfind("\"entries\": 20"), 14, "\"entries\": 21");
  Put(in("spend-log.json"), r.text);
  Put(in("spend-log.archive.jsonl"), kEarlier);
  // The hold fails naming the log file, and approval fails with an error that is not a policy
  // refusal; neither file is changed.
  auto st = withSpendLock(dir_, [](spendLog&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("spend-log.json"), std::string::npos) << st.error().text;
  auto approved = approvePayment(dir_, Pay("1"));
  ASSERT_FALSE(approved);
  EXPECT_FALSE(approved.error().Is(ErrorCode::kPolicy));
  EXPECT_EQ(Slurp(in("spend-log.json")), r.text);
  EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")), kEarlier);
}

TEST_F(StoreTest, PlantedArchiveNeverRedirects) {
  // A log with twenty entries due to move, so the approval has to open the archive.
  const std::string text = EncodeSpendLog(OldAndRecent(20, 4));
  Victim victim(tmp_);
  for (const auto& plant : AllPlants()) {
    Put(in("spend-log.json"), text);
    if (!PlantAt(plant.kind, in("spend-log.archive.jsonl"), victim)) continue;
    // The approval fails, the log keeps its bytes and the plant's target is untouched.
    EXPECT_FALSE(approvePayment(dir_, Pay("1"))) << plant.name;
    EXPECT_EQ(Slurp(in("spend-log.json")), text) << plant.name;
    victim.ExpectIntact(plant.name);
  }
}

TEST_F(StoreTest, AnArchiveLineLeftOpenIsClosedFirst) {
  const spendLog log = OldAndRecent(20, 4);
  Put(in("spend-log.json"), EncodeSpendLog(log));
  // The earlier archive line without its closing newline.
  const std::string open(kEarlier.substr(0, kEarlier.size() - 1));
  Put(in("spend-log.archive.jsonl"), open);
  ASSERT_TRUE(approvePayment(dir_, Pay("1")));
  // A newline is written first, so the moved lines start on a line of their own.
  EXPECT_EQ(Slurp(in("spend-log.archive.jsonl")), open + "\n" + Lines(log.Entries, 0, 20));
}

}  // namespace
}  // namespace zarn::wallet
