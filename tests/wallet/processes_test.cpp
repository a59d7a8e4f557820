// The wallet lock between real processes: concurrent approvals against one daily cap, and
// spend-log writers killed part way through, also while they move entries to the archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dir.hpp"
#include "base/time.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "wallet/spendlog.hpp"
#include "wallet/store.hpp"
#include "zarn_test_paths.hpp"

namespace zarn::wallet {
namespace {

using namespace std::chrono_literals;

// A child whose descriptor 3 is the read end of a pipe held by the test: it blocks there until
// the test closes the write end, which releases every child at once.
struct Gated {
  pid_t pid = -1;
  int out = -1;
};

Gated SpawnGated(const std::vector<std::string>& args, int gate) {
  int pipeOut[2];
  if (::pipe2(pipeOut, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, gate, 3);
  posix_spawn_file_actions_adddup2(&fa, pipeOut[1], 1);
  std::vector<std::string> store = {ZARN_WALLET_HELPER};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  Gated g;
  if (::posix_spawn(&g.pid, ZARN_WALLET_HELPER, &fa, nullptr, argv.data(), environ) != 0) {
    g.pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeOut[1]);
  g.out = pipeOut[0];
  return g;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(WalletProcesses, TwentyPayersAgainstOneDailyCap) {
  constexpr int kRounds = 20;
  constexpr int kPayers = 20;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir tmp;  // default document: 1 USDC per payment, 5 USDC a day
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<Gated> kids;
    for (int i = 0; i < kPayers; ++i) {
      kids.push_back(SpawnGated({"approve", tmp.path(), "1000000"}, gate[0]));
      ASSERT_GT(kids.back().pid, 0);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // go
    int approved = 0, refused = 0;
    for (auto& k : kids) {
      const std::string out = ReadAll(k.out);
      int status = 0;
      ::waitpid(k.pid, &status, 0);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 0 && out.rfind("approved ", 0) == 0) {
        ++approved;
      } else if (code == 3 && out == "refused Payment stopped: over today's limit\n") {
        ++refused;
      } else {
        ADD_FAILURE() << "round " << round << ": exit " << code << ": " << out;
      }
    }
    ASSERT_EQ(approved, 5) << "round " << round;
    ASSERT_EQ(refused, 15) << "round " << round;
    auto log = DecodeSpendLog(testing::Slurp(tmp / "spend-log.json"));
    ASSERT_TRUE(log) << log.error().text;
    ASSERT_EQ(log->Entries.size(), 5u);
    for (const auto& e : log->Entries) EXPECT_EQ(e.State, "pending");
  }
}

spendLog SmallLog() {
  spendLog log;
  log.V = 1;
  const Time at = *base::ParseRFC3339("2025-03-04T10:00:00Z");
  for (int i = 0; i < 40; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    reservePending(log, id, "1", at);
  }
  return log;
}

// The units of each write and cut the helper traced with budget "-", as [first, end).
std::vector<std::pair<long long, long long>> OpsOf(const std::string& trace) {
  std::vector<std::pair<long long, long long>> ops;
  std::size_t at = 0;
  while ((at = trace.find("op ", at)) != std::string::npos) {
    long long first = 0, last = 0;
    if (std::sscanf(trace.c_str() + at, "op %lld %lld", &first, &last) == 2) {
      ops.emplace_back(first, last);
    }
    at += 3;
  }
  return ops;
}

struct Killed {
  long long budget;
  std::string dir;
};

// Runs the helper's MODE once to the end on files made by prepare, then, in a forked child of
// the helper each, killed after a number of units written: every number (stride 1), or every
// stride-th and those at both ends of each write and cut. Gives the directories the kills left,
// in order of the budget.
std::vector<Killed> KilledAt(const testing::TempDir& all, const std::string& mode,
                             const std::vector<std::string>& args,
                             const std::function<void(const std::string&)>& prepare,
                             long long stride = 1) {
  std::vector<std::pair<long long, long long>> ops;
  {
    testing::TempDir tmp;
    prepare(tmp.path());
    std::vector<std::string> once = {mode, tmp.path()};
    once.insert(once.end(), args.begin(), args.end());
    once.push_back("-");
    const auto r = testing::RunProcess(ZARN_WALLET_HELPER, once);
    EXPECT_EQ(r.code, 0) << r.err;
    ops = OpsOf(r.err);
  }
  const long long units = ops.empty() ? 0 : ops.back().second;
  EXPECT_GT(units, 0);
  std::set<long long> budgets;
  for (long long b = 0; b < units; b += stride) budgets.insert(b);
  for (const auto& [first, end] : ops) {
    for (const long long b : {first, first + 1, end - 1}) {
      if (b >= 0 && b < units) budgets.insert(b);
    }
  }
  std::string list, expected;
  std::vector<Killed> out;
  for (const long long b : budgets) {
    list += (list.empty() ? "" : ",") + std::to_string(b);
    expected += std::to_string(b) + " " + std::to_string(128 + SIGKILL) + "\n";
    out.push_back({b, all / std::to_string(b)});
  }
  if (budgets.size() == 1) list += ",";
  prepare(all.path());
  std::vector<std::string> each = {mode + "s", all.path()};
  each.insert(each.end(), args.begin(), args.end());
  each.push_back(list);
  testing::Child kills(ZARN_WALLET_HELPER, each);
  const auto r = kills.wait(std::chrono::minutes(30));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  return out;
}

// A rewrite killed at every unit it writes (each byte, each cut) into an empty file and at the
// end of the log, and far from its end at every 97th and at both ends of each write: it leaves
// the old log, the new one, or a marked one that a reader without the lock sees as one of the
// two, and the next hold of the lock finishes it to exactly that one. Once the journal is whole
// the change is never lost.
TEST(WalletProcesses, RewriteKilledAtEveryUnitIsFinishedByTheNextHold) {
  for (const std::string kind : {"first", "append", "settle"}) {
    SCOPED_TRACE(kind);
    const spendLog before = kind == "first" ? spendLog{} : SmallLog();
    const std::string old = kind == "first" ? "" : EncodeSpendLog(before);
    spendLog after = kind == "first" ? spendLog{1, {}, 0} : before;
    const Time at = *base::ParseRFC3339("2025-03-04T10:05:00Z");
    if (kind == "settle") {
      noteSettled(after, after.Entries.front().ID, "0x" + std::string(64, 'b'), at);
    } else {
      reservePending(after, "ffffffffffffffff", "7", at);
    }
    const std::string fresh = EncodeSpendLog(after);
    testing::TempDir all;
    const auto killed = KilledAt(
        all, "step", {kind == "first" ? "append" : kind},
        [&](const std::string& path) { testing::Put(path + "/spend-log.json", old); },
        kind == "settle" ? 97 : 1);
    int untouched = 0, marked = 0, done = 0;
    bool changed = false;
    for (const Killed& k : killed) {
      SCOPED_TRACE("killed after " + std::to_string(k.budget) + " units");
      const std::string path = k.dir + "/spend-log.json";
      const std::string text = testing::Slurp(path);
      if (text == old) {
        ++untouched;
      } else if (text == fresh) {
        ++done;
      } else {
        ASSERT_EQ(text[0], detail::kJournalMark) << text;
        ++marked;
      }
      auto dir = base::Dir::Open(k.dir);
      ASSERT_TRUE(dir);
      const spendLog seen = readSpend(*dir);
      ASSERT_TRUE(seen.Entries == before.Entries || seen.Entries == after.Entries);
      ASSERT_TRUE(withSpendLock(*dir, [](spendLog&) -> Status { return {}; }));
      const std::string now = testing::Slurp(path);
      const bool isNew = seen.Entries == after.Entries;
      // An untouched empty file is written as an empty log by the hold.
      ASSERT_EQ(now, isNew ? fresh : !old.empty() ? old : EncodeSpendLog(spendLog{1, {}, 0}));
      ASSERT_FALSE(changed && !isNew) << "a later kill lost the change";
      changed = changed || isNew;
    }
    std::printf("%s: %zu kill points, %d untouched, %d marked, %d done\n", kind.c_str(),
                killed.size(), untouched, marked, done);
    EXPECT_GT(marked, 0);
    EXPECT_TRUE(changed);
  }
}

// Writers killed at random moments, many times over, each finishing what the last left: each
// state on disk is a log, or a marked one that reads as a log, holding at least what the last
// one held.
TEST(WalletProcesses, KilledWritersNeverShrinkTheLog) {
  testing::TempDir tmp;
  const std::string path = tmp / "spend-log.json";
  std::mt19937 rng(12345);
  testing::Put(path, EncodeSpendLog(SmallLog()));
  std::size_t lastCount = 40;
  int kills = 0, marked = 0, grown = 0;
  for (int i = 0; i < 40; ++i) {
    testing::Child writer(ZARN_WALLET_HELPER, {"write", tmp.path()});
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.waitForOutput("writing\n", 30s));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    writer.signal(SIGKILL);
    const auto r = writer.wait(10s);
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;
    ++kills;
    std::string text = testing::Slurp(path);
    ASSERT_FALSE(text.empty());
    if (text[0] == detail::kJournalMark) {
      ++marked;
      auto recovered = detail::RecoverRewrite(text);
      ASSERT_TRUE(recovered) << recovered.error().text;
      text = std::move(*recovered);
    }
    auto log = DecodeSpendLog(text);
    ASSERT_TRUE(log) << "kill " << i << ": " << log.error().text;
    ASSERT_GE(log->Entries.size(), lastCount) << "kill " << i << " lost entries";
    for (const auto& e : log->Entries) {
      ASSERT_EQ(e.Amount, "1");
      ASSERT_TRUE(e.State == "pending" || e.State == "settled") << e.State;
      ASSERT_EQ(e.ID.size(), 16u);
    }
    if (log->Entries.size() > lastCount) ++grown;
    lastCount = log->Entries.size();
  }
  std::printf("kills %d, marked logs %d, logs that grew %d, entries %zu\n", kills, marked, grown,
              lastCount);
  EXPECT_GT(grown, 10);
}

// What the helper's "move" starts from, at its time 2025-03-06T12:00:00Z: payments settled two
// days before and reservations that lapsed unsigned two hours before, which can no longer
// count, then three of the last half hour, which can.
spendLog MoveLog() {
  spendLog log;
  log.V = 1;
  log.Archived = 2;
  for (int i = 0; i < 19; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0xa0 + i);
    const bool old = i < 16;
    const std::string day =
        old ? (i % 2 == 0 ? "2025-03-04T10:" : "2025-03-06T10:") : "2025-03-06T11:";
    char minute[8];
    std::snprintf(minute, sizeof minute, "%02d:00Z", old ? i : 30 + i);
    const Time at = *base::ParseRFC3339(day + minute);
    reservePending(log, id, std::to_string(100 + i), at);
    if (old && i % 2 == 1) continue;  // never signed
    noteNonce(log, id, "0x" + std::string(8, static_cast<char>('0' + i % 10)));
    if (i % 3 != 2) noteSettled(log, id, "0x" + std::string(8, 'c'), at + std::chrono::seconds(5));
  }
  return log;
}

// An approval that moves sixteen entries to the archive, killed at every unit it writes (each
// byte of either file, each cut): the log then holds a rewrite, a move or a shift cut short, or
// no change under way, and every later hold finishes it, after which
// each entry stands in exactly one of the two files, the archive only ever grew at its end,
// and the spent total never changed on the way. A log without a record of a move in progress
// holds exactly the entries the archive does not.
TEST(WalletProcesses, MoveKilledAtEveryByteLosesAndRepeatsNothing) {
  const spendLog before = MoveLog();
  const std::string earlier = R"({"amount":"9","at":"2025-01-01T00:00:00Z","state":"settled"})"
                              "\n"
                              R"({"amount":"8","at":"2025-01-01T00:00:01Z","state":"settled"})"
                              "\n";
  std::string moved = earlier;
  for (std::size_t i = 0; i < 16; ++i) moved += EncodeArchiveLine(before.Entries[i]) + "\n";
  const Time t = *base::ParseRFC3339("2025-03-06T12:00:00Z");
  const Atomic spent = window(before, t);
  ASSERT_GT(spent, 0);

  const auto prepare = [&](const std::string& path) {
    testing::Put(path + "/spend-log.json", EncodeSpendLog(before));
    testing::Put(path + "/spend-log.archive.jsonl", earlier);
  };
  {
    testing::TempDir tmp;
    prepare(tmp.path());
    const auto r = testing::RunProcess(ZARN_WALLET_HELPER, {"move", tmp.path(), "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto ops = OpsOf(r.err);
    ASSERT_FALSE(ops.empty());
    ASSERT_GT(ops.back().second, static_cast<long long>(moved.size() - earlier.size()));
    ASSERT_EQ(testing::Slurp(tmp / "spend-log.archive.jsonl"), moved);
    auto log = DecodeSpendLog(testing::Slurp(tmp / "spend-log.json"));
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(log->Archived, 18u);
    ASSERT_EQ(log->Entries.size(), 4u);
    EXPECT_TRUE(
        std::equal(before.Entries.begin() + 16, before.Entries.end(), log->Entries.begin()));
  }

  testing::TempDir all;
  const auto killed = KilledAt(all, "move", {}, prepare);
  int marked = 0, recorded = 0, shifting = 0, unmoved = 0, done = 0, withReservation = 0;
  for (const Killed& k : killed) {
    SCOPED_TRACE("killed after " + std::to_string(k.budget) + " units");
    const std::string& path = k.dir;
    const std::string text = testing::Slurp(path + "/spend-log.json");
    const std::string archive = testing::Slurp(path + "/spend-log.archive.jsonl");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(archive.compare(0, earlier.size(), earlier), 0) << "the archive was rewritten";
    auto dir = base::Dir::Open(path);
    ASSERT_TRUE(dir);
    const spendLog seen = readSpend(*dir);  // as a reader without the lock sees it
    // The approval's own reservation of 1 counts once its journal is whole.
    const bool reserved = window(seen, t) == spent + 1;
    ASSERT_TRUE(reserved || window(seen, t) == spent) << window(seen, t);
    if (text[0] == detail::kJournalMark) {
      // Recording the move or writing the reservation: the archive before the move or after
      // it, never between.
      ASSERT_TRUE(archive == earlier || archive == moved) << archive;
      ++marked;
    } else if (text[0] == detail::kMoveMark) {
      ++shifting;
    } else if (text.find("\"archiving\"") != std::string::npos) {
      ++recorded;
    } else {
      // At rest: the entries missing from the log are exactly those the archive gained.
      auto log = DecodeSpendLog(text);
      ASSERT_TRUE(log) << log.error().text;
      const std::size_t gone = before.Entries.size() + (reserved ? 1 : 0) - log->Entries.size();
      ASSERT_TRUE(gone == 0 || gone == 16) << gone;
      (gone == 16 ? done : unmoved) += 1;
      ASSERT_EQ(archive, gone == 16 ? moved : earlier);
      ASSERT_EQ(log->Archived, gone == 16 ? 18u : 2u);
    }
    // The next hold finishes what was cut short.
    ASSERT_TRUE(withSpendLock(*dir, [](spendLog&) -> Status { return {}; }));
    const std::string after = testing::Slurp(path + "/spend-log.archive.jsonl");
    auto log = DecodeSpendLog(testing::Slurp(path + "/spend-log.json"));
    ASSERT_TRUE(log) << log.error().text;
    const bool tookPlace = after == moved;
    ASSERT_TRUE(tookPlace || after == earlier) << after;
    ASSERT_EQ(log->Archived, tookPlace ? 18u : 2u);
    // The reservation's own write comes last: it is there once its journal was whole.
    const std::size_t from = tookPlace ? 16 : 0;
    ASSERT_EQ(log->Entries.size(), before.Entries.size() - from + (reserved ? 1 : 0));
    ASSERT_TRUE(std::equal(before.Entries.begin() + static_cast<long>(from), before.Entries.end(),
                           log->Entries.begin()));
    if (reserved) {
      EXPECT_EQ(log->Entries.back().Amount, "1");
      EXPECT_EQ(log->Entries.back().State, "pending");
      ++withReservation;
    }
    ASSERT_EQ(window(*log, t), window(seen, t));
  }
  std::printf(
      "%zu kill points: %d marked, %d with the move recorded, %d shifting, %d before the "
      "move, %d after it, %d with the reservation\n",
      killed.size(), marked, recorded, shifting, unmoved, done, withReservation);
  EXPECT_GT(marked, 0);
  EXPECT_GT(recorded, 0);
  EXPECT_GT(shifting, 0);
  EXPECT_GT(done, 0);
  EXPECT_GT(withReservation, 0);
}

}  // namespace
}  // namespace zarn::wallet
