// Every writing command of the built executable killed part way, at many points: the fault
// injector (tests/support/faults/preload.c) counts what a clean run writes, in units (a byte
// written to a regular file, a cut, a directory operation), and the command is then run again
// from the same starting files, killed with SIGKILL at one unit after another. After each kill
// every file the command writes must parse (or be refused by the program with a clear message),
// nothing the peer was told was done may be missing from the files, and the same command run
// once more without faults must finish the job. A second pass runs each command under a small
// file-size limit: a write that fails must make the command fail with a message, never report
// success, and leave the files as they were or as they should be.
//
// A clean run of a command writes up to a few thousand units. Every unit worth killing at (each
// cut and directory operation, the first and last byte of each write) is tried, and the other
// bytes are sampled evenly, so that each command costs a bounded number of runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "eth/key.hpp"
#include "keys/store.hpp"
#include "net/http.hpp"
#include "support/deploy.hpp"
#include "support/faults/points.hpp"
#include "support/loopback.hpp"
#include "support/paid_resource.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "wallet/spendlog.hpp"
#include "x402/client.hpp"
#include "x402/wire.hpp"
#include "zarn_test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zarn::testing::Child;
using zarn::testing::ProcessResult;
using zarn::testing::Put;
using zarn::testing::ScriptServer;
using zarn::testing::Slurp;
using zarn::testing::TempDir;
using zarn::testing::faults::Points;
using zarn::testing::faults::ReadMarks;

constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr int kKilled = 128 + SIGKILL;

// The JSON files below top (temporary files of an unfinished write left out), by relative path.
std::vector<std::string> JsonFiles(const std::string& top) {
  std::vector<std::string> out;
  if (!fs::exists(top)) return out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename();
    if (name.rfind(".tmp-", 0) == 0) continue;
    // The spend log and its archive are logs of records with marks, not one JSON value; their
    // writers are proven byte by byte in tests/wallet/processes_test.cpp, and the readers of
    // the commands here read them.
    if (name.rfind("spend-log", 0) == 0) continue;
    const std::string ext = e.path().extension();
    if (ext == ".json" || ext == ".key") out.push_back(fs::relative(e.path(), top));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The seq of each signed request a peer received.
std::vector<long long> Seqs(const std::vector<ScriptServer::Hit>& hits, std::size_t from) {
  std::vector<long long> out;
  for (std::size_t i = from; i < hits.size(); ++i) {
    const json body = json::parse(hits[i].body, nullptr, false);
    const json seq =
        body.is_object() ? body.value("payload", json::object()).value("seq", json()) : json();
    if (seq.is_number_integer()) out.push_back(seq.get<long long>());
  }
  return out;
}

// One run of the executable in a work directory, perhaps with the fault injector.
struct Faults {
  long long killAt = -1;
  long long fileSize = -1;
  bool count = false;
};

class FaultProof : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(ZARN_FAULT_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no " << ZARN_FAULT_PRELOAD;
  }

  std::map<std::string, std::string> Env(const std::string& work, const Faults& f) const {
    std::map<std::string, std::string> env = {{"LANG", ""},
                                              {"LC_ALL", ""},
                                              {"ZARN_AGENT_LEDGER", ""},
                                              {"ZARN_AGENT_PASSPHRASE_FILE", ""},
                                              {"ZARN_AGENT_DATA", ""},
                                              {"TZ", "UTC"}};
    if (f.killAt >= 0 || f.fileSize >= 0 || f.count) {
      env["LD_PRELOAD"] = ZARN_FAULT_PRELOAD;
      // The sanitizer's runtime would insist on coming first.
      env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    if (f.killAt >= 0) env["ZARN_FAULT_KILL_AT"] = std::to_string(f.killAt);
    if (f.fileSize >= 0) env["ZARN_FAULT_FSIZE"] = std::to_string(f.fileSize);
    if (f.count) {
      env["ZARN_FAULT_COUNT"] = work + "/units";
      env["ZARN_FAULT_MARKS"] = work + "/marks";
    }
    return env;
  }
  std::vector<std::string> Args(const std::string& work, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--data-dir", work + "/data"});
    return args;
  }
  ProcessResult Agent(const std::string& work, std::vector<std::string> args,
                      const Faults& f = {}) {
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, Args(work, std::move(args)), Env(work, f));
  }

  // A service command runs until its first accepted heartbeat, then is asked to stop.
  // "{work}" in an argument stands for the work directory.
  ProcessResult Execute(const std::string& work, std::vector<std::string> args, bool service,
                        const Faults& f = {}) {
    for (std::string& a : args) {
      if (const auto at = a.find("{work}"); at != std::string::npos) a.replace(at, 6, work);
    }
    if (!service) return Agent(work, args, f);
    Child c(ZARN_AGENT_BIN, Args(work, args), Env(work, f));
    // Until the first accepted heartbeat, or the first failure the service reports (it goes on
    // trying, as it should).
    for (int i = 0; i < 200 && !c.waitForOutput("heartbeat ok", 100ms); ++i) {
      if (c.out().find(" failed ") != std::string::npos) break;
    }
    c.signal(SIGTERM);
    return c.wait(20s);
  }

  // A fresh copy of the starting files.
  std::string Fresh(const std::string& name) {
    const std::string work = tmp_ / name;
    fs::remove_all(work);
    fs::create_directories(work);
    if (fs::exists(start_ / "data")) {
      fs::copy(start_ / "data", work + "/data",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    for (const char* f : {"export.pass"}) {
      if (fs::exists(start_ / f)) fs::copy_file(start_ / f, work + "/" + f);
    }
    return work;
  }

  // Every JSON file of the data directory parses (but for those the row checks itself).
  void ExpectParseable(const std::string& work, const std::string& where,
                       const std::set<std::string>& own = {}) {
    for (const std::string& rel : JsonFiles(work + "/data")) {
      if (own.count(rel) > 0) continue;
      const std::string text = Slurp(work + "/data/" + rel);
      EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded())
          << where << ": " << rel << " does not parse:\n"
          << text;
    }
  }

  // A writing command proven at every point: setup has made start_; run is the command;
  // afterKill checks the files a kill left (and what the peer had been told); finish checks
  // the files after the command ran again without faults (whose result it is given).
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::size_t samples;
    std::function<void(const std::string& work, const std::string& where)> afterKill;
    std::function<void(const std::string& work, const ProcessResult& rerun,
                       const std::string& where)>
        finish;
    // A command that reads what this one writes: it must work, or refuse with a message.
    std::vector<std::string> reader = {"status", "--name", "n1"};
    bool service = false;
    // Files that do not always parse, which afterKill and finish check as the program reads them.
    std::set<std::string> own = {};
    // Runs the command its own way instead of with Execute (a server and the test's client).
    std::function<ProcessResult(const std::string& work, const Faults& f)> execute = nullptr;
  };

  ProcessResult Run(const Row& row, const std::string& work, const Faults& f = {}) {
    return row.execute ? row.execute(work, f) : Execute(work, row.args, row.service, f);
  }

  // The reader after a kill: a refusal is a message of the program, never a crash or silence.
  void ExpectReadable(const std::string& work, const Row& row, const std::string& where) {
    std::vector<std::string> args = row.reader;
    if (args.front() == "status") args.insert(args.end(), {"--ledger", peer_.base()});
    const ProcessResult r = Agent(work, args);
    EXPECT_LT(r.code, 128) << where << ": " << row.reader.front() << " crashed\n" << r.err;
    if (r.code != 0 && !(args.front() == "status" && r.code == 1 && r.err.empty())) {
      EXPECT_FALSE(r.err.empty()) << where << ": " << row.reader.front() << " failed silently";
    }
  }

  // Signed requests the peer received since `from` have rising numbers: no number it accepted
  // was handed out again after a kill.
  void ExpectRisingSeqs(std::size_t from, const std::string& where) {
    const std::vector<long long> seqs = Seqs(peer_.hits(), from);
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      EXPECT_LT(seqs[i - 1], seqs[i]) << where << ": seq " << seqs[i] << " again";
    }
  }

  void Prove(const Row& row) {
    // A clean run: its units and the points worth killing at.
    const std::string clean = Fresh("clean");
    const ProcessResult c = Run(row, clean, {.count = true});
    ASSERT_EQ(c.code, 0) << row.name << ": " << c.err;
    row.finish(clean, c, row.name + " clean");
    const long long units = std::stoll(Slurp(clean + "/units"));
    ASSERT_GT(units, 0) << row.name;
    const std::vector<long long> points = Points(units, ReadMarks(clean + "/marks"), row.samples);
    std::size_t killed = 0;
    for (long long k : points) {
      const std::string where =
          row.name + " killed at unit " + std::to_string(k) + " of " + std::to_string(units);
      const std::string work = Fresh("k");
      hitsFrom_ = peer_.hits().size();
      const ProcessResult r = Run(row, work, {.killAt = k});
      // A run may write a little less than the counted one (a name of another length).
      ASSERT_TRUE(r.code == kKilled || r.code == 0) << where << ": exit " << r.code << "\n"
                                                    << r.err;
      killed += r.code == kKilled;
      ExpectParseable(work, where, row.own);
      ExpectReadable(work, row, where);
      if (row.afterKill) row.afterKill(work, where);
      if (r.code == 0) {
        row.finish(work, r, where);
      } else {
        const ProcessResult again = Run(row, work);
        row.finish(work, again, where + ", then run again");
      }
      ExpectRisingSeqs(hitsFrom_, where);
      if (HasFailure()) return;
    }
    std::cout << row.name << ": " << units << " units, " << points.size() << " points, " << killed
              << " killed\n";
    EXPECT_GT(killed, points.size() / 2) << row.name;

    // Writes cut short by the file-size limit: a failure said as one, files old or new.
    std::set<long long> sizes;
    for (long long s : {0LL, 1LL, 150LL, 1000LL}) {
      sizes.insert(s);
    }
    for (long long size : sizes) {
      const std::string where = row.name + " with files limited to " + std::to_string(size);
      const std::string work = Fresh("f");
      hitsFrom_ = peer_.hits().size();
      const ProcessResult r = Run(row, work, {.fileSize = size});
      ExpectParseable(work, where, row.own);
      ExpectReadable(work, row, where);
      if (r.code == 0 && (!row.service || r.out.find("heartbeat ok") != std::string::npos)) {
        // Success is only ever said of a job that is done.
        row.finish(work, r, where);
      } else {
        EXPECT_LT(r.code, 128) << where << ": " << r.err;
        // A command says why it failed; the service logs it and goes on trying.
        EXPECT_NE((row.service ? r.out : r.err).find("file too large"), std::string::npos)
            << where << ": failed without saying why\n"
            << r.out << r.err;
        if (row.afterKill) row.afterKill(work, where);
        const ProcessResult again = Run(row, work);
        row.finish(work, again, where + ", then run again");
      }
      ExpectRisingSeqs(hitsFrom_, where);
      if (HasFailure()) return;
    }
  }

  // The starting files: an agent n1 made by init.
  void StartWithAgent() {
    fs::create_directories(start_.path());
    ProcessResult r = Agent(start_.path(), {"init", "--name", "n1", "--payout", kPayout});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The starting files: agent n1 with a wallet.
  void StartWithWallet() {
    StartWithAgent();
    ProcessResult r = Agent(start_.path(), {"wallet", "create", "--bot", "n1", "--email",
                                            "Op@Example.com", "--ledger", peer_.base()});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // What wallet show says was spent in the last 24 hours, in micro-USDC; -1 when it says
  // nothing of it.
  long long Spent(const std::string& work) {
    const ProcessResult r = Agent(work, {"wallet", "show", "--bot", "n1"});
    const std::string label = "Spent in the last 24 hours: ";
    const auto at = r.out.find(label);
    if (r.code != 0 || at == std::string::npos) return -1;
    const std::string amount =
        r.out.substr(at + label.size(), r.out.find(' ', at + label.size()) - at - label.size());
    const auto dot = amount.find('.');
    return std::stoll(amount.substr(0, dot)) * 1000000 + std::stoll(amount.substr(dot + 1));
  }

  json Doc(const std::string& work) const {
    return json::parse(Slurp(work + "/data/wallets/n1/wallet.json"));
  }
  // The requests of one kind the peer received since this point began.
  std::vector<json> Received(const std::string& kind) {
    std::vector<json> out;
    const auto hits = peer_.hits();
    for (std::size_t i = hitsFrom_; i < hits.size(); ++i) {
      if (hits[i].path != "/" + kind) continue;
      out.push_back(json::parse(hits[i].body, nullptr, false));
    }
    return out;
  }

  TempDir tmp_;
  TempDir start_;
  ScriptServer peer_;
  std::size_t hitsFrom_ = 0;
};

TEST_F(FaultProof, Init) {
  Prove(
      {.name = "init",
       .args = {"init", "--name", "n1", "--payout", kPayout},
       .samples = 16,
       .afterKill = nullptr,
       .finish = [&](const std::string& work, const ProcessResult& r, const std::string& where) {
         ASSERT_EQ(r.code, 0) << where << ": " << r.err;
         const json meta = json::parse(Slurp(work + "/data/n1/meta.json"));
         EXPECT_NE(r.out.find("Address: " + meta["address"].get<std::string>()), std::string::npos)
             << where << ": " << r.out;
         const json state = json::parse(Slurp(work + "/data/n1/state.json"));
         EXPECT_EQ(state["seq"], 0) << where;
         // The key init reported is the one the agent signs with.
         auto key = zarn::keys::Store(work + "/data/n1/keys").Open("ledger", nullptr);
         ASSERT_TRUE(key) << where << ": " << key.error().text;
         EXPECT_EQ(key->Address(), meta["address"]) << where;
       }});
}

TEST_F(FaultProof, WalletCreate) {
  StartWithAgent();
  Prove({.name = "wallet create",
         .args = {"wallet", "create", "--bot", "n1", "--email", "Op@Example.com", "--ledger",
                  peer_.base()},
         .samples = 16,
         .afterKill = nullptr,
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               ASSERT_EQ(r.code, 0) << where << ": " << r.err;
               const json doc = Doc(work);
               EXPECT_EQ(doc["botId"], "n1") << where;
               EXPECT_NE(r.out.find("Wallet " + doc["address"].get<std::string>() + " is bound"),
                         std::string::npos)
                   << where << ": " << r.out;
               // Every wallet the ledger was told of is the one kept: a kill never costs the key.
               for (const json& bind : Received("bind")) {
                 EXPECT_EQ(bind["payload"]["body"]["wallets"]["eip155:84532"], doc["address"])
                     << where;
               }
             },
         .reader = {"wallet", "show", "--bot", "n1"}});
}

TEST_F(FaultProof, WalletLimit) {
  StartWithWallet();
  Prove({.name = "wallet limit",
         .args = {"wallet", "limit", "--bot", "n1", "--per-payment", "0.5", "--daily", "3",
                  "--allow-domain", "api.example.com", "--allow-payto", kPayout},
         .samples = 16,
         .afterKill = nullptr,
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               ASSERT_EQ(r.code, 0) << where << ": " << r.err;
               const json doc = Doc(work);
               EXPECT_EQ(doc["maxAtomic"], "500000") << where;
               EXPECT_EQ(doc["dailyAtomic"], "3000000") << where;
             },
         .reader = {"wallet", "show", "--bot", "n1"}});
}

TEST_F(FaultProof, WalletFreeze) {
  StartWithWallet();
  Prove({.name = "wallet freeze",
         .args = {"wallet", "freeze", "--bot", "n1", "--ledger", peer_.base()},
         .samples = 16,
         .afterKill =
             [&](const std::string& work, const std::string& where) {
               // Once the ledger shows the wallet frozen, so does the file payments read.
               if (!Received("freeze").empty()) {
                 EXPECT_EQ(Doc(work)["killed"], true) << where;
               }
             },
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               ASSERT_EQ(r.code, 0) << where << ": " << r.err;
               EXPECT_EQ(Doc(work)["killed"], true) << where;
               EXPECT_FALSE(Received("freeze").empty()) << where;
             },
         .reader = {"wallet", "show", "--bot", "n1"}});
}

TEST_F(FaultProof, WalletExport) {
  StartWithWallet();
  Put(start_ / "export.pass", "export secret\n");
  const std::string wallet = Doc(start_.path())["address"];
  Prove({.name = "wallet export",
         .args = {"wallet", "export", "--bot", "n1", "--out", "{work}/ks.json",
                  "--export-passphrase-file", "{work}/export.pass"},
         // Each run derives the keystore's key (scrypt, n = 262144): fewer points.
         .samples = 4,
         .afterKill =
             [&](const std::string& work, const std::string& where) {
               // The keystore file is whole or absent; none leaves the process before its
               // audit line is on disk.
               if (fs::exists(work + "/ks.json")) {
                 EXPECT_FALSE(json::parse(Slurp(work + "/ks.json"), nullptr, false).is_discarded())
                     << where;
                 EXPECT_NE(Slurp(work + "/data/wallets/n1/export-audit.log")
                               .find("\tkeystore\t" + wallet + "\n"),
                           std::string::npos)
                     << where;
               }
             },
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               ASSERT_EQ(r.code, 0) << where << ": " << r.err;
               const json ks = json::parse(Slurp(work + "/ks.json"), nullptr, false);
               ASSERT_FALSE(ks.is_discarded()) << where << ": " << Slurp(work + "/ks.json");
               EXPECT_EQ(ks["crypto"]["kdfparams"]["n"], 262144) << where;
               // Every line of the audit is whole.
               const std::string audit = Slurp(work + "/data/wallets/n1/export-audit.log");
               // Every line of the audit is whole, but for the pieces of lines whose export
               // was killed part way; those are lines of their own.
               ASSERT_EQ(audit.back(), '\n') << where;
               const auto lines =
                   zarn::base::Split(std::string_view(audit).substr(0, audit.size() - 1), '\n');
               for (std::size_t i = 0; i < lines.size(); ++i) {
                 const std::string line(lines[i]);
                 const std::string whole = line.substr(0, std::min<std::size_t>(20, line.size())) +
                                           "\tkeystore\t" + wallet;
                 if (i + 1 < lines.size() && line.size() < whole.size()) {
                   EXPECT_EQ(line, whole.substr(0, line.size())) << where;
                   continue;
                 }
                 EXPECT_EQ(line.size(), 20 + 1 + 8 + 1 + 42) << where << ": " << line;
                 EXPECT_EQ(line, whole) << where;
               }
             },
         .reader = {"wallet", "show", "--bot", "n1"}});
}

// The spend log at the level of the command (its writer is proven unit by unit in
// tests/wallet/processes_test.cpp): no payment the facilitator settled is missing from it, and
// a kill inside a rewrite of the log is finished by the next payment, which goes through.
TEST_F(FaultProof, Pay) {
  StartWithWallet();
  zarn::testing::PaidResource resource("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  int settledBefore = 0;
  int marked = 0;
  auto settledHere = [&] { return resource.fac->settles.load() - settledBefore; };
  Prove({.name = "pay",
         .args = {"pay", resource.url("/paid"), "--bot", "n1", "--ledger", peer_.base()},
         // Every write of the log is a marked point already: few samples besides.
         .samples = 4,
         .afterKill =
             [&](const std::string& work, const std::string& where) {
               EXPECT_GE(Spent(work), 10000LL * settledHere()) << where;
               const std::string log = Slurp(work + "/data/wallets/n1/spend-log.json");
               if (!log.empty() && log[0] == zarn::wallet::detail::kJournalMark) ++marked;
             },
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               ASSERT_EQ(r.code, 0) << where << ": " << r.err;
               EXPECT_NE(r.out.find("Transaction: "), std::string::npos) << where << ": " << r.out;
               EXPECT_GE(Spent(work), 10000LL * settledHere()) << where;
               const std::string log = Slurp(work + "/data/wallets/n1/spend-log.json");
               ASSERT_FALSE(log.empty()) << where;
               EXPECT_EQ(log[0], '{') << where;
               settledBefore = resource.fac->settles.load();
             },
         .reader = {"wallet", "show", "--bot", "n1"}});
  std::cout << "pay: " << marked << " kills inside a rewrite of the log, each finished\n";
  EXPECT_GT(marked, 0);
}

TEST_F(FaultProof, Run) {
  StartWithAgent();
  Prove({.name = "run",
         .args = {"run", "--name", "n1", "--ledger", peer_.base()},
         .samples = 16,
         .afterKill = nullptr,
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               EXPECT_EQ(r.code, 0) << where << ": " << r.err;
               EXPECT_NE(r.out.find("heartbeat ok"), std::string::npos) << where << ": " << r.out;
               const json state = json::parse(Slurp(work + "/data/n1/state.json"));
               // The file holds the last number handed out.
               const std::vector<long long> seqs = Seqs(peer_.hits(), hitsFrom_);
               ASSERT_FALSE(seqs.empty()) << where;
               EXPECT_GE(state["seq"].get<long long>(), seqs.back()) << where;
             },
         .service = true});
}

// The service reports the last update once and marks the record reported, rewriting it in
// place (the record is root's file; the service may only write into it). A service killed part
// way leaves "reported": true over the false up to a point: the program reads that as
// reported, which it is, since the mark follows the report.
TEST_F(FaultProof, RunReportsAnUpdate) {
  StartWithAgent();
  const std::string head =
      "{\n  \"from\": \"0.4.0\",\n  \"to\": \"0.5.0\",\n  \"outcome\": \"ok\",\n"
      "  \"reported\": ";
  const std::string unmarked = head + "false\n}\n";
  const std::string marked = head + "true\n}\n";
  Put(start_ / "data/update-result.json", unmarked);
  bool markedAtKill = false;
  std::size_t reportsAtKill = 0;
  // As it stands: unmarked, marked, or the marked bytes over the unmarked ones up to a point.
  auto state = [&](const std::string& work, const std::string& where) {
    const std::string text = Slurp(work + "/data/update-result.json");
    if (text == unmarked) return false;
    if (text == marked) return true;
    const std::size_t k = static_cast<std::size_t>(
        std::mismatch(marked.begin(), marked.end(), text.begin(), text.end()).first -
        marked.begin());
    EXPECT_TRUE(text.size() == unmarked.size() && text.substr(k) == unmarked.substr(k))
        << where << ": neither record:\n"
        << text;
    return true;
  };
  Prove({.name = "run reporting an update",
         .args = {"run", "--name", "n1", "--ledger", peer_.base()},
         .samples = 8,
         .afterKill =
             [&](const std::string& work, const std::string& where) {
               markedAtKill = state(work, where);
               reportsAtKill = Received("report").size();
               EXPECT_TRUE(!markedAtKill || reportsAtKill >= 1)
                   << where << ": marked, never reported";
             },
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               EXPECT_EQ(r.code, 0) << where << ": " << r.err;
               EXPECT_NE(r.out.find("heartbeat ok"), std::string::npos) << where << ": " << r.out;
               EXPECT_TRUE(state(work, where)) << where;
               // Delivered, and once marked never again (a kill between the two delivers twice).
               EXPECT_GE(Received("report").size(), 1u) << where;
               EXPECT_TRUE(!markedAtKill || Received("report").size() == reportsAtKill)
                   << where << ": reported again after the mark";
               markedAtKill = false;
             },
         .service = true,
         .own = {"update-result.json"}});
}

// The facilitator the test deployment's paywall calls, on the port its settings name: it takes
// every payment and settles each with a transaction hash of its own, counting up.
class DeploymentFacilitator {
 public:
  explicit DeploymentFacilitator(const std::string& payer)
      : lock_(zarn::testing::deploy::kFacilitatorPort) {
    if (!lock_.held()) return;
    const auto answer = [](httplib::Response& res, const json& body) {
      res.set_content(body.dump(), "application/json");
    };
    server_.Get("/supported", [answer](const httplib::Request&, httplib::Response& res) {
      answer(res, {{"kinds", {{{"x402Version", 2}, {"scheme", "exact"}, {"network", kNetwork}}}}});
    });
    server_.Post("/verify", [answer, payer](const httplib::Request&, httplib::Response& res) {
      answer(res, {{"isValid", true}, {"payer", payer}});
    });
    server_.Post("/settle", [this, answer, payer](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(mu_);
      const std::string n = std::to_string(settled_.size() + 1);
      settled_.push_back("0x" + std::string(64 - n.size(), '0') + n);
      answer(res, {{"success", true},
                   {"transaction", settled_.back()},
                   {"network", kNetwork},
                   {"payer", payer}});
    });
    if (!server_.bind_to_port("127.0.0.1", zarn::testing::deploy::kFacilitatorPort)) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~DeploymentFacilitator() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  DeploymentFacilitator(const DeploymentFacilitator&) = delete;
  DeploymentFacilitator& operator=(const DeploymentFacilitator&) = delete;

  bool up() const { return thread_.joinable(); }
  // The transaction hashes of the settlements so far, in order.
  std::vector<std::string> settled() {
    std::lock_guard<std::mutex> hold(mu_);
    return settled_;
  }

  static constexpr char kNetwork[] = "eip155:84532";

 private:
  zarn::testing::PortFileLock lock_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> settled_;
};

// What a paying client got: the status and body of the paid request, and the transaction its
// settlement header names.
struct PaidAnswer {
  int status = 0;
  std::string body;
  std::string tx;
};

// One paid GET through the x402 flow, as a client does it: the 402 and its challenge, a signed
// authorisation of the price, the request again with the payment.
PaidAnswer PayOnce(const std::string& url, const zarn::eth::Key& payer) {
  zarn::net::CurlTransport http;
  zarn::net::Request ask;
  ask.url = url;
  auto challenge = http.Do(zarn::Context(), ask);
  if (!challenge || challenge->status != 402) return {};
  auto decoded =
      zarn::x402::DecodeChallenge(challenge->header(zarn::x402::kPaymentRequired), challenge->body);
  if (!decoded) return {};
  zarn::x402::Client client;
  client.Register(DeploymentFacilitator::kNetwork, std::make_shared<zarn::x402::ExactEvm>(payer));
  auto payment = client.CreatePayment(*decoded);
  if (!payment) return {};
  zarn::net::Request paid;
  paid.url = url;
  paid.headers = {{payment->headerName, payment->headerValue}};
  auto r = http.Do(zarn::Context(), paid);
  if (!r) return {};
  PaidAnswer out{r->status, r->body, ""};
  if (auto header = r->header(zarn::x402::kPaymentResponse)) {
    if (auto j = zarn::x402::DecodeHeader(*header)) {
      if (auto settled = zarn::x402::ParseSettlement(*j)) out.tx = settled->transaction;
    }
  }
  return out;
}

// serve-paywall and its receipts: the test deployment's server killed at every point while it
// serves one paid request, paid by the test's own client through the x402 flow. The paid answer
// waits for the receipt's append (the settlement callback runs before the answer is sent) but
// not for its success: a receipt that cannot be written is let go and the payer still gets the
// answer. So after a kill no paid answer lacks its whole receipt, while a write that fails (the
// file-size limit) leaves one without, as the program means to. A kill between the settlement and
// the end of the receipt's write leaves a settled payment with neither an answer nor a whole
// receipt: nothing is written before the facilitator settles, so nothing can tell of it.
TEST_F(FaultProof, ServePaywall) {
  namespace deploy = zarn::testing::deploy;
  if (deploy::Build().empty() || ::access(deploy::Agent().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no test deployment build (scripts/test makes one)";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto payer = zarn::eth::KeyFromHex("0x" + std::string(64, '1'));
  ASSERT_TRUE(payer);
  DeploymentFacilitator facilitator(payer->Address());
  ASSERT_TRUE(facilitator.up()) << "port " << deploy::kFacilitatorPort << " stays taken";
  StartWithWallet();

  // A receipt line as the paywall writes it, and the same with its time masked.
  auto line = [&](const std::string& at, const std::string& tx) {
    return R"({"at":")" + at + R"(","network":"eip155:84532","tx":")" + tx + R"(","payer":")" +
           payer->Address() + R"(","amount":"10000","resource":"/answer"})";
  };
  auto masked = [](std::string text) {
    for (std::size_t i = 7; i < std::min<std::size_t>(27, text.size()); ++i) text[i] = '#';
    return text;
  };
  // An earlier payment's receipt, which no kill may touch.
  const std::string earlierTx = "0x" + std::string(64, 'e');
  Put(start_ / "data/n1/receipts.jsonl", line("2026-01-02T03:04:05Z", earlierTx) + "\n");

  // The log read back: the whole receipts by their transaction, in order, and the pieces of
  // receipts cut short by a kill (the last one perhaps without its line feed yet).
  struct Log {
    std::vector<std::string> whole;
    std::size_t cut = 0;
    bool open = false;
  };
  auto read = [&](const std::string& work, const std::string& where) {
    Log log;
    std::vector<std::string> txs = facilitator.settled();
    txs.push_back(earlierTx);
    const std::string text = Slurp(work + "/data/n1/receipts.jsonl");
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      log.open = end == std::string::npos;
      const std::string piece = masked(text.substr(at, log.open ? std::string::npos : end - at));
      at = log.open ? text.size() : end + 1;
      bool cut = false;
      std::string whole;
      for (const std::string& tx : txs) {
        const std::string full = line(std::string(20, '#'), tx);
        if (piece == full) whole = tx;
        cut = cut || (!piece.empty() && piece.size() < full.size() &&
                      full.compare(0, piece.size(), piece) == 0);
      }
      if (!whole.empty() && !log.open) {
        EXPECT_EQ(std::count(log.whole.begin(), log.whole.end(), whole), 0) << where << ": twice";
        log.whole.push_back(whole);
      } else {
        EXPECT_TRUE(cut || !whole.empty()) << where << ": neither a receipt nor a piece of one:\n"
                                           << text;
        ++log.cut;
      }
    }
    EXPECT_TRUE(!log.whole.empty() && log.whole.front() == earlierTx) << where << ":\n" << text;
    return log;
  };
  auto recorded = [](const Log& log, const std::string& tx) {
    return std::find(log.whole.begin(), log.whole.end(), tx) != log.whole.end();
  };

  PaidAnswer answer;
  bool limited = false;
  std::size_t settledBefore = 0;
  int unrecorded = 0;
  int letGo = 0;
  auto serve = [&](const std::string& work, const Faults& f) {
    limited = f.fileSize >= 0;
    answer = {};
    settledBefore = facilitator.settled().size();
    // Started as root it serves as nobody, who owns the agent directory as the service account
    // does.
    const fs::path agent = work + "/data/n1";
    for (const auto& e : fs::recursive_directory_iterator(agent)) {
      EXPECT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
    }
    EXPECT_EQ(::chown(agent.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const int port = zarn::testing::FreeLoopbackPort();
    Child c(deploy::Agent(),
            Args(work, {"serve-paywall", "--bot", "n1", "--price", "0.01", "--port",
                        std::to_string(port), "--user", "nobody"}),
            Env(work, f));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/answer";
    if (c.waitForOutput("\n", 30s)) {
      // Listening begins just after the line.
      for (int i = 0; i < 200; ++i) {
        zarn::net::CurlTransport http;
        zarn::net::Request probe;
        probe.url = url;
        probe.method = "HEAD";
        if (auto r = http.Do(zarn::Context(), probe); r && r->status == 402) break;
        std::this_thread::sleep_for(50ms);
      }
      answer = PayOnce(url, *payer);
    }
    c.signal(SIGTERM);
    return c.wait(20s);
  };

  Prove({.name = "serve-paywall",
         .args = {},
         .samples = 8,
         .afterKill =
             [&](const std::string& work, const std::string& where) {
               const Log log = read(work, where);
               if (answer.status == 200) {
                 EXPECT_TRUE(recorded(log, answer.tx)) << where << ": paid answer, no receipt";
               }
               const auto settled = facilitator.settled();
               if (answer.status != 200 && settled.size() > settledBefore &&
                   !recorded(log, settled.back())) {
                 ++unrecorded;
               }
             },
         .finish =
             [&](const std::string& work, const ProcessResult& r, const std::string& where) {
               EXPECT_EQ(r.code, 0) << where << ": " << r.err;
               EXPECT_EQ(r.err, "") << where;
               ASSERT_EQ(answer.status, 200) << where;
               EXPECT_EQ(answer.body, R"({"ok":true})") << where;
               ASSERT_FALSE(answer.tx.empty()) << where;
               EXPECT_EQ(answer.tx, facilitator.settled().back()) << where;
               const Log log = read(work, where);
               if (limited && !recorded(log, answer.tx)) {
                 // Let go, as the program means to; the log is as it was.
                 EXPECT_EQ(log.whole.size(), 1u) << where;
                 ++letGo;
                 return;
               }
               // The receipt is whole and last, after a line feed that ends any piece before.
               EXPECT_FALSE(log.open) << where;
               EXPECT_EQ(log.whole.back(), answer.tx) << where;
             },
         .reader = {"wallet", "show", "--bot", "n1"},
         .execute = serve});
  std::cout << "serve-paywall: " << unrecorded
            << " kills left a settled payment unanswered without a whole receipt; " << letGo
            << " runs under the file-size limit answered without one\n";
}

}  // namespace
