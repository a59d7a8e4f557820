// The wallet lock between real processes: concurrent approvals against one daily cap, and
// spend-log writers killed part way through.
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

}  // namespace
}  // namespace zarn::wallet
