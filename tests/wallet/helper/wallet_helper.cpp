// Child processes for the wallet's multi-process tests.
//   approve DIR AMOUNT   waits for end of file on descriptor 3, then asks for one approval;
//                        prints "approved <id>" (exit 0) or "refused <reason>" (exit 3)
//   write DIR            rewrites the spend log forever: adds entries, then settles old ones;
//                        prints "writing" after its first rewrite
//   step DIR KIND BUDGET one rewrite of the log (KIND "append" adds an entry, "settle" settles
//                        the first one), dying (SIGKILL) after BUDGET units written in any file
//                        (write_budget.hpp); with BUDGET "-" it runs to the end and traces every
//                        write and cut on standard error
//   move DIR BUDGET      the same for one approval of 1 unit at 2025-03-06T12:00:00Z, which
//                        moves what can no longer count to the archive
//   steps DIR KIND UNITS "step" for each budget from 0 to UNITS - 1 (or for each of a list of
//                        budgets, "B1,B2,..."), each in a forked child on a copy of DIR's spend log
//                        and archive in DIR/<budget>; prints "<budget> <exit code or 128 + signal>"
//                        for each
//   moves DIR UNITS      the same for "move"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/dir.hpp"
#include "base/time.hpp"
#include "wallet/store.hpp"
#include "write_budget.hpp"

using namespace zarn;
using namespace zarn::wallet;

namespace {

Decision Payment(const std::string& amount, Time now) {
  Decision d;
  d.Network = std::string(kNetwork);
  d.Asset = std::string(kUSDC);
  d.PayTo = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  d.Amount = amount;
  d.Resource = "https://api.example.com/x";
  d.Now = now;
  return d;
}

int Approve(const base::Dir& dir, const std::string& amount) {
  char c;
  while (::read(3, &c, 1) > 0) {
  }
  auto id = approvePayment(dir, Payment(amount, std::chrono::system_clock::now()));
  if (id) {
    std::printf("approved %s\n", id->c_str());
    return 0;
  }
  std::printf("refused %s\n", id.error().text.c_str());
  return id.error().Is(ErrorCode::kPolicy) ? 3 : 1;
}

int Write(const base::Dir& dir) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  const Time now = std::chrono::system_clock::now();
  for (std::uint64_t n = 0;; ++n) {
    auto st = withSpendLock(dir, [&](spendLog& log) -> Status {
      if (n % 2 == 0) {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(rng()));
        reservePending(log, id, "1", now);
      } else {
        // Settling an early entry changes the file far from its end: a long rewrite.
        const auto& e = log.Entries[rng() % 64];
        char tx[67];
        std::snprintf(tx, sizeof tx, "0x%064llx", static_cast<unsigned long long>(n));
        noteSettled(log, e.ID, tx, now);
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
    if (n == 0) {
      std::printf("writing\n");  // the test kills from now on
      std::fflush(stdout);
    }
  }
}

int Move(const base::Dir& dir, const std::string& budget) {
  const Time now = *base::ParseRFC3339("2025-03-06T12:00:00Z");
  const Decision d = Payment("1", now);
  testing::SetWriteBudget(budget == "-" ? -1 : std::stoll(budget), budget == "-");
  auto id = approvePayment(dir, d);
  testing::SetWriteBudget(-1, false);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text.c_str());
    return 1;
  }
  std::printf("approved %s\n", id->c_str());
  return 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forking is far cheaper than starting the helper afresh for each of thousands of kill points.
int EachBudget(const std::string& path, const std::string& units,
               int (*run)(const base::Dir&, const std::string&, const std::string&),
               const std::string& arg) {
  const std::string files[] = {std::string(kSpendFile), std::string(kArchiveFile)};
  std::string start[2];
  for (int i = 0; i < 2; ++i) start[i] = Slurp(path + "/" + files[i]);
  std::vector<long long> budgets;
  if (units.find(',') == std::string::npos) {
    for (long long b = 0; b < std::stoll(units); ++b) budgets.push_back(b);
  } else {
    for (std::size_t at = 0; at < units.size();) {
      const std::size_t comma = std::min(units.find(',', at), units.size());
      budgets.push_back(std::stoll(units.substr(at, comma - at)));
      at = comma + 1;
    }
  }
  for (const long long budget : budgets) {
    const std::string sub = path + "/" + std::to_string(budget);
    if (::mkdir(sub.c_str(), 0700) != 0) return 1;
    for (int i = 0; i < 2; ++i) {
      std::ofstream out(sub + "/" + files[i], std::ios::binary);
      out << start[i];
      if (!out) return 1;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      auto dir = base::Dir::Open(sub);
      ::_exit(dir ? run(*dir, arg, std::to_string(budget)) : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 1;
    std::printf("%lld %d\n", budget,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return 0;
}

int Step(const base::Dir& dir, const std::string& kind, const std::string& budget) {
  testing::SetWriteBudget(budget == "-" ? -1 : std::stoll(budget), budget == "-");
  auto st = withSpendLock(dir, [&](spendLog& log) -> Status {
    const Time at = *base::ParseRFC3339("2025-03-04T10:05:00Z");
    if (kind == "append") {
      reservePending(log, "ffffffffffffffff", "7", at);
    } else if (!log.Entries.empty()) {
      noteSettled(log, log.Entries.front().ID, "0x" + std::string(64, 'b'), at);
    }
    return {};
  });
  testing::SetWriteBudget(-1, false);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  return 0;
}

int MoveWith(const base::Dir& dir, const std::string&, const std::string& budget) {
  return Move(dir, budget);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto dir = base::Dir::Open(argv[2]);
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text.c_str());
    return 1;
  }
  const std::string mode = argv[1];
  if (mode == "approve" && argc == 4) return Approve(*dir, argv[3]);
  if (mode == "write") return Write(*dir);
  if (mode == "step" && argc == 5) return Step(*dir, argv[3], argv[4]);
  if (mode == "move" && argc == 4) return Move(*dir, argv[3]);
  if (mode == "steps" && argc == 5) return EachBudget(argv[2], argv[4], Step, argv[3]);
  if (mode == "moves" && argc == 4) return EachBudget(argv[2], argv[3], MoveWith, {});
  return 2;
}
