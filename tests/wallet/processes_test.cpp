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
#include <random>
#include <string>
#include <thread>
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

// A writer that dies at a chosen byte of its rewrite (the file size limit kills it with
// SIGXFSZ when it writes there), for every byte of the region a rewrite changes: what it
// leaves is the old log, the new one, or a log marked as interrupted; never a shorter or mixed
// log that reads as valid.
TEST(WalletProcesses, WriterKilledAtEveryByteLeavesOldNewOrMarked) {
  const spendLog before = SmallLog();
  const std::string old = EncodeSpendLog(before);
  for (const std::string kind : {"append", "settle"}) {
    spendLog after = before;
    const Time at = *base::ParseRFC3339("2025-03-04T10:05:00Z");
    if (kind == "append") {
      reservePending(after, "ffffffffffffffff", "7", at);
    } else {
      noteSettled(after, after.Entries.front().ID, "0x" + std::string(64, 'b'), at);
    }
    const std::string fresh = EncodeSpendLog(after);
    const auto diff = static_cast<std::size_t>(
        std::mismatch(old.begin(), old.end(), fresh.begin(), fresh.end()).first - old.begin());
    // Limits below the first changed byte stop the writer right after it marked the file;
    // the rest cut the rewrite at each byte up to the new length.
    std::vector<std::size_t> limits = {1, diff / 2, diff};
    for (std::size_t k = diff + 1; k <= fresh.size(); k += kind == "append" ? 1 : 97) {
      limits.push_back(k);
    }
    int marked = 0, completed = 0;
    for (const std::size_t limit : limits) {
      testing::TempDir tmp;
      const std::string path = tmp / "spend-log.json";
      testing::Put(path, old);
      const auto r = testing::RunProcess(ZARN_WALLET_HELPER,
                                         {"step", tmp.path(), kind, std::to_string(limit)});
      const std::string text = testing::Slurp(path);
      auto log = DecodeSpendLog(text);
      if (r.code == 0) {
        ASSERT_EQ(text, fresh) << kind << " limit " << limit;
        ++completed;
        continue;
      }
      ASSERT_EQ(r.code, 128 + SIGXFSZ) << kind << " limit " << limit << ": " << r.err;
      if (log) {
        ASSERT_TRUE(log->Entries == before.Entries || log->Entries == after.Entries)
            << kind << " limit " << limit << " left a log that is neither:\n"
            << text;
      } else {
        ASSERT_FALSE(text.empty()) << kind << " limit " << limit << ": an empty log forgets all";
        ASSERT_EQ(text[0], detail::kRewriteMark) << kind << " limit " << limit;
        ++marked;
      }
    }
    EXPECT_GT(marked, 0) << kind;
    std::printf("%s: %zu kill points, %d marked, %d completed\n", kind.c_str(), limits.size(),
                marked, completed);
  }
}

// Writers killed at random moments, many times over: each state on disk is a complete log
// that holds at least what the last one held, or a log marked as interrupted.
TEST(WalletProcesses, KilledWritersNeverShrinkTheLog) {
  testing::TempDir tmp;
  const std::string path = tmp / "spend-log.json";
  std::mt19937 rng(12345);
  std::string lastGood = EncodeSpendLog(SmallLog());
  testing::Put(path, lastGood);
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
    const std::string text = testing::Slurp(path);
    auto log = DecodeSpendLog(text);
    if (!log) {
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text[0], detail::kRewriteMark)
          << "undecodable without the mark: " << log.error().text;
      ++marked;
      testing::Put(path, lastGood);  // the operator's repair
      continue;
    }
    ASSERT_GE(log->Entries.size(), lastCount) << "kill " << i << " lost entries";
    for (const auto& e : log->Entries) {
      ASSERT_EQ(e.Amount, "1");
      ASSERT_TRUE(e.State == "pending" || e.State == "settled") << e.State;
      ASSERT_EQ(e.ID.size(), 16u);
    }
    if (log->Entries.size() > lastCount) ++grown;
    lastCount = log->Entries.size();
    lastGood = text;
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

// The other side of the trace the helper writes with budget "-": the units it spent.
long long UnitsOf(const std::string& trace) {
  long long end = 0;
  std::size_t at = 0;
  while ((at = trace.find("op ", at)) != std::string::npos) {
    long long first = 0, last = 0;
    if (std::sscanf(trace.c_str() + at, "op %lld %lld", &first, &last) == 2) end = last;
    at += 3;
  }
  return end;
}

// An approval that moves sixteen entries to the archive, killed at every unit it writes (each
// byte of either file, each cut): the log is then either marked as interrupted, with the
// archive as it was or as the move left it, or a log that every later hold finishes, after which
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

  const auto prepare = [&](const testing::TempDir& tmp) {
    testing::Put(tmp / "spend-log.json", EncodeSpendLog(before));
    testing::Put(tmp / "spend-log.archive.jsonl", earlier);
  };
  long long units = 0;
  {
    testing::TempDir tmp;
    prepare(tmp);
    const auto r = testing::RunProcess(ZARN_WALLET_HELPER, {"move", tmp.path(), "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    units = UnitsOf(r.err);
    ASSERT_EQ(testing::Slurp(tmp / "spend-log.archive.jsonl"), moved);
    auto log = DecodeSpendLog(testing::Slurp(tmp / "spend-log.json"));
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(log->Archived, 18u);
    ASSERT_EQ(log->Entries.size(), 4u);
    EXPECT_TRUE(
        std::equal(before.Entries.begin() + 16, before.Entries.end(), log->Entries.begin()));
  }
  ASSERT_GT(units, static_cast<long long>(moved.size() - earlier.size()));

  testing::TempDir all;
  prepare(all);
  testing::Child kills(ZARN_WALLET_HELPER, {"moves", all.path(), std::to_string(units)});
  const auto r = kills.wait(std::chrono::minutes(30));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected;
  for (long long budget = 0; budget < units; ++budget) {
    expected += std::to_string(budget) + " " + std::to_string(128 + SIGKILL) + "\n";
  }
  ASSERT_EQ(r.out, expected);

  int marked = 0, recorded = 0, shifting = 0, unmoved = 0, done = 0;
  for (long long budget = 0; budget < units; ++budget) {
    SCOPED_TRACE("killed after " + std::to_string(budget) + " units");
    const std::string path = all / std::to_string(budget);
    const std::string text = testing::Slurp(path + "/spend-log.json");
    const std::string archive = testing::Slurp(path + "/spend-log.archive.jsonl");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(archive.compare(0, earlier.size(), earlier), 0) << "the archive was rewritten";
    if (text[0] == detail::kRewriteMark) {
      // Refused until repaired, with the archive before the move or after it, never between.
      ASSERT_TRUE(archive == earlier || archive == moved) << archive;
      ++marked;
      continue;
    }
    auto dir = base::Dir::Open(path);
    ASSERT_TRUE(dir);
    const spendLog seen = readSpend(*dir);  // as a reader without the lock sees it
    ASSERT_EQ(window(seen, t), spent);
    if (text[0] == detail::kMoveMark) {
      ++shifting;
    } else if (text.find("\"archiving\"") != std::string::npos) {
      ++recorded;
    } else {
      // At rest: the entries missing from the log are exactly those the archive gained.
      auto log = DecodeSpendLog(text);
      ASSERT_TRUE(log) << log.error().text;
      const std::size_t gone = before.Entries.size() - log->Entries.size();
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
    // The reservation's own write comes last: every kill point lies before it ends.
    const std::size_t from = tookPlace ? 16 : 0;
    ASSERT_EQ(log->Entries.size(), before.Entries.size() - from);
    ASSERT_TRUE(std::equal(before.Entries.begin() + static_cast<long>(from), before.Entries.end(),
                           log->Entries.begin()));
    ASSERT_EQ(window(*log, t), window(seen, t));
  }
  std::printf(
      "%lld kill points: %d marked, %d with the move recorded, %d shifting, %d before the "
      "move, %d after it\n",
      units, marked, recorded, shifting, unmoved, done);
  EXPECT_GT(marked, 0);
  EXPECT_GT(recorded, 0);
  EXPECT_GT(shifting, 0);
  EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace zarn::wallet
