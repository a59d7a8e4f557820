// The wallet commands of the built executable against the development ledger and scripted
// loopback servers: output, exit codes, files, signals, and where a raw key may go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/devledger.hpp"
#include "support/loopback.hpp"
#include "support/paid_resource.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zarn::testing::Child;
using zarn::testing::ModeOf;
using zarn::testing::ProcessResult;
using zarn::testing::Put;
using zarn::testing::Slurp;
using zarn::testing::TempDir;

// Passed in lower case to init here and to limit's --allow-payto, yet limit and show print it in
// mixed case, so the agent reformats the address it stores.
constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

// Each test gets a fresh temporary directory in which agent n1 is already initialised. Helpers run
// the built executable with a fixed environment and data directory, find files in the agent
// directory and in the wallet home, and can start a development ledger whose HTTP port Summary
// queries.
class WalletCommands : public ::testing::Test {
 protected:
  // Writes the export passphrase file before init, so every test finds it ready whether or not it
  // exports.
  void SetUp() override {
    Put(tmp_ / "export.pass", "export secret\n");
    ProcessResult r = Agent({"init", "--name", "n1", "--payout", kPayout});
    ASSERT_EQ(r.code, 0) << r.err;
    // Skips the 9 characters of "Address: " and takes 42: "0x" plus 40 hex digits.
    address_ = r.out.substr(r.out.find("Address: ") + 9, 42);
  }
  // Sets the locale variables and the agent's own variables to empty, so the calling shell cannot
  // choose a ledger, passphrase file, data directory or language. Entries in extra replace these,
  // e.g. Env({{"LANG", "zh_TW.UTF-8"}}) changes LANG only.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {{"LANG", ""},
                                              {"LC_ALL", ""},
                                              {"ZARN_AGENT_LEDGER", ""},
                                              {"ZARN_AGENT_PASSPHRASE_FILE", ""},
                                              {"ZARN_AGENT_DATA", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // Takes args by value and puts --data-dir <tmp>/data in front, so every run of a test shares one
  // data directory.
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--data-dir", tmp_.path() + "/data"});
    return args;
  }
  // Runs the executable to completion with Args and Env applied and returns its exit code, stdout
  // and stderr.
  ProcessResult Agent(std::vector<std::string> args,
                      std::map<std::string, std::string> extra = {}) {
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, Args(std::move(args)), Env(extra));
  }
  // Path under the agent directory data/n1, as opposed to inHome's wallet home.
  std::string in(std::string_view rel) const { return tmp_ / ("data/n1/" + std::string(rel)); }
  // The wallet's home in root's custody.
  std::string inHome(std::string_view rel) const {
    return tmp_ / ("data/wallets/n1/" + std::string(rel));
  }
  // Keeps the ledger process in ledger_ for the rest of the test and stores its port for Summary;
  // until this runs, port_ is 0. A second call replaces the first ledger.
  std::string StartLedger() {
    ledger_ =
        std::make_unique<zarn::testing::DevLedgerProcess>(ZARN_DEVLEDGER_BIN, tmp_ / "ledger.db");
    port_ = ledger_->port();
    return ledger_->base();
  }
  // Asks the ledger on loopback for /agents/<agent address> and returns its "summary" object, or
  // an empty object when the reply has none. A failed request records a test failure and returns a
  // null json value.
  json Summary() {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(("/agents/" + address_).c_str());
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body).value("summary", json::object());
  }
  // An absent log and an empty one both give "", so EXPECT_EQ(audit(), "") holds in either case.
  std::string audit() const {
    return std::filesystem::exists(inHome("export-audit.log")) ? Slurp(inHome("export-audit.log"))
                                                               : "";
  }

  // Members are destroyed in reverse order, so ledger_ stops before tmp_ goes.
  TempDir tmp_;
  std::string address_;
  std::unique_ptr<zarn::testing::DevLedgerProcess> ledger_;
  int port_ = 0;
};

// One wallet through every command in turn: register the agent, create, limit, show, freeze and
// its alias, unfreeze and its alias, then export a keystore.
TEST_F(WalletCommands, LifeOfAWalletOnTheDevelopmentLedger) {
  const std::string ledger = StartLedger();
  {
    // The ledger answers about agents that have registered: run until it has.
    Child run(ZARN_AGENT_BIN, Args({"run", "--name", "n1", "--ledger", ledger}), Env());
    // The ledger only knows agents that have sent a heartbeat, so the test waits for that line
    // before it signals.
    ASSERT_TRUE(run.waitForOutput("heartbeat ok", 30s)) << run.out();
    run.signal(SIGTERM);
    // SIGTERM is expected to end the run loop cleanly with exit 0.
    ASSERT_EQ(run.wait(20s).code, 0);
  }
  ProcessResult c =
      Agent({"wallet", "create", "--bot", "n1", "--email", "Op@Example.com", "--ledger", ledger});
  ASSERT_EQ(c.code, 0) << c.err;
  // The wallet document lives in the wallet home, data/wallets/n1, not in the agent directory.
  const json doc = json::parse(Slurp(inHome("wallet.json")));
  const std::string wallet = doc["address"];
  // The Ledger line points at the agent's address (address_), not at the wallet's. The email given
  // on the command line is never printed; only its commitment is.
  EXPECT_EQ(c.out, "Wallet " + wallet + " is bound for bot n1.\n" + "Address: " + address_ +
                       "\nNetwork: eip155:84532\nEmail commitment: " +
                       doc["emailCommit"].get<std::string>() + "\nLedger: " + ledger + "/agents/" +
                       address_ + "\nYour keys stay on your machine. ZARN never holds them.\n");
  // Each Summary call makes its own HTTP request.
  EXPECT_EQ(Summary()["wallet"], wallet);
  EXPECT_EQ(Summary()["botId"], "n1");

  // The domain is given with an upper-case scheme, host and a path. The expected output keeps only
  // the lower-cased host, and daily stays at its default of 5.
  ProcessResult l =
      Agent({"wallet", "limit", "--bot", "n1", "--per-payment", "0.5", "--allow-domain",
             "HTTPS://API.Example.com/x", "--allow-payto", kPayout});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(l.out,
            "Per payment: 0.500000 USDC\nDaily: 5.000000 USDC\n"
            "Payees: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\nDomains: api.example.com\n");
  // Caps are stored as a string of atomic units: 0.5 times 10^6 (6 decimals) gives "500000".
  EXPECT_EQ(json::parse(Slurp(inHome("wallet.json")))["maxAtomic"], "500000");

  // show accepts --name as well as --bot.
  ProcessResult s = Agent({"wallet", "show", "--name", "n1"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "Bot: n1\nBot wallet: " + wallet + "\nAddress: " + address_ +
                       "\nNetwork: eip155:84532\nEmail commitment: " +
                       doc["emailCommit"].get<std::string>() +
                       "\nPer payment: 0.500000 USDC\nDaily: 5.000000 USDC\n"
                       "Spent in the last 24 hours: 0.000000 USDC\n"
                       "Payees: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\n"
                       "Domains: api.example.com\nKill switch: off\n"
                       "Your keys stay on your machine. ZARN never holds them.\n");

  ProcessResult f = Agent({"wallet", "freeze", "--bot", "n1", "--ledger", ledger});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "Payments are stopped and the ledger record is frozen.\n");
  // Freeze acts on two things: the ledger record here, and the local kill switch checked just
  // below.
  EXPECT_EQ(Summary().value("frozen", false), true);
  EXPECT_NE(Agent({"wallet", "show", "--bot", "n1"}).out.find("Kill switch: on\n"),
            std::string::npos);
  // kill is checked only for printing exactly what freeze printed.
  ProcessResult k = Agent({"wallet", "kill", "--bot", "n1", "--ledger", ledger});
  EXPECT_EQ(k.out, f.out);

  ProcessResult u = Agent({"wallet", "unkill", "--bot", "n1", "--ledger", ledger});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, "Payments are allowed and the ledger record is unfrozen.\n");
  // Unfreezing drops the "frozen" key from the summary rather than setting it to false.
  EXPECT_FALSE(Summary().contains("frozen"));
  EXPECT_EQ(Agent({"wallet", "unfreeze", "--bot", "n1", "--ledger", ledger}).out, u.out);

  ProcessResult x = Agent({"wallet", "export", "--bot", "n1", "--out", tmp_ / "ks.json",
                           "--export-passphrase-file", tmp_ / "export.pass"});
  ASSERT_EQ(x.code, 0) << x.err;
  // Only the path goes to stdout; the reminder goes to stderr.
  EXPECT_EQ(x.out, "Keystore: " + (tmp_ / "ks.json") + "\n");
  EXPECT_EQ(x.err, "Your keys stay on your machine. ZARN never holds them.\n");
  EXPECT_EQ(ModeOf(tmp_ / "ks.json"), 0600u);
  const json ks = json::parse(Slurp(tmp_ / "ks.json"));
  // The keystore stores the address without "0x" and in lower case, so the wallet address is
  // lower-cased before comparing.
  EXPECT_EQ("0x" + ks["address"].get<std::string>(), [&] {
    std::string lower = wallet;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    return lower;
  }());
  // 262144 is 2^18.
  EXPECT_EQ(ks["crypto"]["kdfparams"]["n"], 262144);
  // Audit lines are tab-separated and end with "\tkeystore\t<wallet>\n" for this kind of export.
  EXPECT_NE(audit().find("\tkeystore\t" + wallet + "\n"), std::string::npos);
}

// Every malformed command must exit 2 with exactly the expected stderr and print nothing on
// stdout.
TEST_F(WalletCommands, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"wallet"}, "Run zarn-agent help for usage.\n"},
      {{"wallet", "Create", "--bot", "n1"}, "Run zarn-agent help for usage.\n"},
      {{"wallet", "show"}, "A bot id is required: --bot <id>\n"},
      {{"wallet", "show", "--bot", "a/b"}, "A bot id is required: --bot <id>\n"},
      // The parser's reason, then the usage line.
      {{"wallet", "show", "--bot", "n1", "--lang", "zh"},
       "unknown option --lang\nA bot id is required: --bot <id>\n"},
      {{"wallet", "limit", "--bot", "n1", "--allow-domain", ""},
       "option --allow-domain is empty\nA bot id is required: --bot <id>\n"},
      {{"wallet", "limit", "--bot", "n1", "--ledger", "http://127.0.0.1:9"},
       "unknown option --ledger\nA bot id is required: --bot <id>\n"},
      {{"wallet", "freeze", "--bot", "n1", "--ledger"},
       "option --ledger needs a value\nA bot id is required: --bot <id>\n"},
      {{"wallet", "limit", "--bot", "n1"},
       "Set --per-payment, --daily, --allow-domain, or --allow-payto.\n"},
      {{"wallet", "allow", "--bot", "n1"}, "A payout address is required: --payout 0x...\n"},
      {{"wallet", "export", "--bot", "n1"},
       "Set --export-passphrase-file to encrypt the keystore.\n"},
      {{"wallet", "freeze", "--name", " "}, "A bot id is required: --bot <id>\n"},
  };
  // Parser failures print their own reason first, then the bot-id usage line. An unknown
  // subcommand ("Create") and an unknown second word print the general help hint instead.
  for (const auto& c : cases) {
    ProcessResult r = Agent(c.args);
    EXPECT_EQ(r.code, 2) << c.args[1];
    // The argument count and last argument tell apart the cases that share a subcommand.
    EXPECT_EQ(r.err, c.err) << c.args.size() << " " << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // The other cases get English because Env blanks LANG; setting it alone switches the message.
  ProcessResult zh =
      zarn::testing::RunProcess(ZARN_AGENT_BIN, Args({"wallet"}), Env({{"LANG", "zh_TW.UTF-8"}}));
  EXPECT_EQ(zh.err, "執行 zarn-agent help 查看用法。\n");
}

// These commands parse but fail while running. Each must exit 1, and none may write a wallet or
// reach the ledger.
TEST_F(WalletCommands, OperationErrorsExitOne) {
  zarn::testing::ScriptServer ledger;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"wallet", "limit", "--bot", "n1", "--per-payment", "1.0000001"},
       "USDC supports 6 decimals\n"},
      {{"wallet", "limit", "--bot", "n1", "--daily", "-1"}, "bad amount\n"},
      {{"wallet", "limit", "--bot", "n1", "--allow-payto",
        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD"},
       "payout checksum does not match\n"},
      {{"wallet", "limit", "--bot", "n1", "--allow-domain", "a b"}, "domain\n"},
      {{"wallet", "allow", "--bot", "n1", "--payee", "0x12"}, "payout must be a 0x address\n"},
      {{"wallet", "show", "--bot", "ghost"}, "agent ghost is not initialised\n"},
      {{"wallet", "create", "--bot", "n1", "--platform", "Grok", "--ledger", ledger.base()},
       "platform\n"},
      {{"wallet", "create", "--bot", "n1", "--ledger", "http://example.com"}, "bad ledger url\n"},
      {{"wallet", "create", "--bot", "n1", "--passphrase-file", "/nonexistent/p"}, nullptr},
  };
  for (const auto& c : cases) {
    ProcessResult r = Agent(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back() << ": " << r.err;
    // The message for a missing passphrase file is not fixed; only the exit code is checked.
    if (c.err) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(inHome("wallet.json")));
  // Even create with a bad platform fails before any request reaches the scripted ledger.
  EXPECT_TRUE(ledger.hits().empty());
}

TEST_F(WalletCommands, CreateStoresCapsAsAtomicUnitsAndIgnoresTheRunLedgerVariable) {
  zarn::testing::ScriptServer ledger;
  // ZARN_AGENT_LEDGER names the scripted server, but create must not use it: the server records no
  // hit.
  ProcessResult viaEnv = Agent({"wallet", "create", "--bot", "n1", "--max", "2"},
                               {{"ZARN_AGENT_LEDGER", ledger.base()}});
  EXPECT_EQ(viaEnv.code, 1);  // this build's default ledger hosts are placeholders
  EXPECT_TRUE(ledger.hits().empty());

  // create's --max counts atomic units: "2" is stored as "2" and show prints 2 / 10^6 = 0.000002.
  // The payee " 0xabc " is stored trimmed and without a checksum check.
  ProcessResult r = Agent({"wallet", "create", "--bot", "n1", "--max", "2", "--payee", " 0xabc ",
                           "--ledger", ledger.base()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(Slurp(inHome("wallet.json")));
  EXPECT_EQ(doc["maxAtomic"], "2");
  EXPECT_EQ(doc["payees"], json::array({"0xabc"}));
  EXPECT_NE(Agent({"wallet", "show", "--bot", "n1"}).out.find("Per payment: 0.000002 USDC\n"),
            std::string::npos);

  // The list printed by `allow` comes from a file the service account can write: its control
  // characters reach the terminal escaped.
  json planted = json::parse(Slurp(inHome("wallet.json")));
  // Plants an escape sequence and a newline followed by text that would read as a line of its own.
  planted["payees"] = json::array({"0xabc\u001b[2J\nforged line"});
  Put(inHome("wallet.json"), planted.dump());
  ProcessResult allow = Agent({"wallet", "allow", "--bot", "n1", "--payee", kPayout});
  ASSERT_EQ(allow.code, 0) << allow.err;
  // No escape byte may reach stdout, and the planted text may not start a line.
  EXPECT_EQ(allow.out.find('\x1b'), std::string::npos) << allow.out;
  EXPECT_EQ(allow.out.find("\nforged line"), std::string::npos) << allow.out;
}

// Agent enc has a key sealed with a passphrase that no later command is given.
TEST_F(WalletCommands, ShowNeedsNoPassphraseForEncryptedKeys) {
  Put(tmp_ / "p", "secret\n");
  ASSERT_EQ(
      Agent({"init", "--name", "enc", "--payout", kPayout, "--passphrase-file", tmp_ / "p"}).code,
      0);
  ProcessResult r = Agent({"wallet", "show", "--name", "enc"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without a wallet document, show prints the defaults: 1 per payment, 5 daily, any payee, any
  // host.
  EXPECT_NE(r.out.find("Per payment: 1.000000 USDC\nDaily: 5.000000 USDC\n"), std::string::npos);
  EXPECT_NE(r.out.find("Payees: any Base Sepolia address\nDomains: any host\n"), std::string::npos);
  // Freezing needs the keys: without the passphrase it says so and changes nothing.
  ProcessResult f = Agent({"wallet", "freeze", "--name", "enc", "--ledger", "http://127.0.0.1:9"});
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.err, "key passphrase was refused\n");
}

TEST_F(WalletCommands, SignalCancelsTheBinding) {
  zarn::testing::LoopbackListener silent;  // accepts nothing: the request hangs
  Child c(ZARN_AGENT_BIN, Args({"wallet", "create", "--bot", "n1", "--ledger", silent.url("")}),
          Env());
  // Waits up to 20 s for the silent listener to become readable, that is, for the agent's
  // connection, so the signal arrives while the request is pending.
  pollfd p{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the request never arrived";
  const auto start = std::chrono::steady_clock::now();
  c.signal(SIGTERM);
  ProcessResult r = c.wait(20s);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
  // Cancellation must end the process within 5 s of the signal, well before wait's 20 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A cancelled binding leaves no wallet document behind.
  EXPECT_FALSE(std::filesystem::exists(inHome("wallet.json")));
}

// Runs the executable with standard output on a new pseudo-terminal and returns what it
// printed there; standard error goes to a pipe.
ProcessResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  // If the terminal or the pipe cannot be made, an empty result is returned.
  ProcessResult r;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  int errPipe[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that dup2 places on fd 2,
  // which loses the flag.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The child must not hold the master side; only the parent reads it.
  posix_spawn_file_actions_addclose(&fa, master);
  // store owns the strings whose data() pointers argv holds, so it must outlive the spawn.
  std::vector<std::string> store = {ZARN_AGENT_BIN};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = zarn::testing::MakeEnv(env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, ZARN_AGENT_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  ::close(errPipe[1]);
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Gives up after 30 s with no output, so a hung child cannot block the test forever.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  // stderr is drained only after the terminal closes, until the child's end of the pipe is gone.
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) {
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal number, the way shells report it.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(master);
  ::close(errPipe[0]);
  return r;
}

// A raw key may only be written to a terminal, only with the acknowledgement, and only after its
// audit line has been written.
TEST_F(WalletCommands, RawKeyOnlyOnATerminal) {
  zarn::testing::ScriptServer ledger;
  ASSERT_EQ(Agent({"wallet", "create", "--bot", "n1", "--ledger", ledger.base()}).code, 0);
  const std::string wallet = json::parse(Slurp(inHome("wallet.json")))["address"];
  const std::vector<std::string> raw = {"wallet", "export", "--bot",
                                        "n1",     "--raw",  "--i-understand-this-reveals-the-key"};

  // A pipe, a regular file, a character device that is no terminal.
  ProcessResult piped = Agent(raw);
  // Agent captures stdout through a pipe, so this is the pipe case.
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "a raw key is only printed on a terminal\n");
  EXPECT_EQ(piped.out, "");
  // The shell's $0 is the agent binary and $@ the remaining arguments. exec replaces the shell, so
  // the exit code and stderr are the agent's, while stdout goes to the redirected file.
  ProcessResult toFile = zarn::testing::RunProcess(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" > " + (tmp_ / "out.txt"), ZARN_AGENT_BIN, "--data-dir",
       tmp_ / "data", "wallet", "export", "--bot", "n1", "--raw", "--i-understand-raw-key"},
      Env());
  EXPECT_EQ(toFile.code, 1);
  EXPECT_EQ(toFile.err, "a raw key is only printed on a terminal\n");
  EXPECT_EQ(Slurp(tmp_ / "out.txt"), "");
  // /dev/null is a character device but not a terminal.
  ProcessResult toNull = zarn::testing::RunProcess(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" > /dev/null", ZARN_AGENT_BIN, "--data-dir", tmp_ / "data",
       "wallet", "export", "--bot", "n1", "--raw", "--i-understand-raw-key"},
      Env());
  EXPECT_EQ(toNull.code, 1);
  // None of the refused exports wrote an audit line.
  EXPECT_EQ(audit(), "");

  // Without the acknowledgement even a terminal gets nothing.
  ProcessResult noAck = RunOnTerminal(Args({"wallet", "export", "--bot", "n1", "--raw"}), Env());
  EXPECT_EQ(noAck.code, 1);
  EXPECT_EQ(noAck.err, "raw export needs --i-understand-raw-key\n");

  ProcessResult term = RunOnTerminal(Args(raw), Env());
  ASSERT_EQ(term.code, 0) << term.err;
  // 66 characters hold "0x" and 64 hex digits; only the prefix and the length are checked.
  ASSERT_GE(term.out.size(), 66u);
  EXPECT_EQ(term.out.substr(0, 2), "0x");
  EXPECT_EQ(term.err, "Your keys stay on your machine. ZARN never holds them.\n");
  const std::string lines = audit();
  // Exactly one audit line, of kind raw, for the single export that succeeded.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_NE(lines.find("\traw\t" + wallet + "\n"), std::string::npos);

  // No key without its audit line.
  std::filesystem::remove(inHome("export-audit.log"));
  // A directory at the log's path makes writing the audit line fail.
  ASSERT_EQ(::mkdir(inHome("export-audit.log").c_str(), 0755), 0);
  ProcessResult noAudit = RunOnTerminal(Args(raw), Env());
  EXPECT_EQ(noAudit.code, 1);
  // With the audit line unwritten, the key must not appear on the terminal at all.
  EXPECT_EQ(noAudit.out.find("0x"), std::string::npos) << noAudit.out;
}

// Exporting over an existing world-readable file must leave it mode 0600 and holding only the new
// keystore. Here the passphrase comes from ZARN_AGENT_PASSPHRASE_FILE instead of
// --export-passphrase-file.
TEST_F(WalletCommands, KeystoreFileEndsPrivate) {
  zarn::testing::ScriptServer ledger;
  ASSERT_EQ(Agent({"wallet", "create", "--bot", "n1", "--ledger", ledger.base()}).code, 0);
  const std::string out = tmp_ / "old.json";
  Put(out, "old content that is longer than nothing\n");
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  ProcessResult r = Agent({"wallet", "export", "--bot", "n1", "--out", out},
                          {{"ZARN_AGENT_PASSPHRASE_FILE", tmp_ / "export.pass"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ModeOf(out), 0600u);
  const std::string text = Slurp(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // json::parse throws on trailing text, so leftover bytes of the old content would fail here.
  EXPECT_EQ(json::parse(text)["version"], 3);
}

// Wallet files that turn up in the agent directory, which the service account owns, are not the
// wallet: links, a document with other limits and a key of someone else's are never read.
TEST_F(WalletCommands, WalletFilesInTheAgentDirectoryAreNeverRead) {
  // Links into a file outside the wallet's reach, an empty audit log, and a copy of the agent's
  // own key are planted in the agent directory.
  Put(tmp_ / "victim", "precious\n");
  ASSERT_EQ(::symlink((tmp_ / "victim").c_str(), in("wallet.json").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "victim").c_str(), in("spend-log.json").c_str()), 0);
  Put(in("export-audit.log"), "");
  std::filesystem::copy_file(in("keys/ledger.key"), in("keys/wallet.key"));
  ProcessResult show = Agent({"wallet", "show", "--bot", "n1"});
  ASSERT_EQ(show.code, 0) << show.err;
  // The defaults show that the linked wallet.json was not followed.
  EXPECT_NE(show.out.find("Per payment: 1.000000 USDC\nDaily: 5.000000 USDC\n"), std::string::npos)
      << show.out;
  EXPECT_EQ(show.err, "");
  ProcessResult limit = Agent({"wallet", "limit", "--bot", "n1", "--daily", "3"});
  ASSERT_EQ(limit.code, 0) << limit.err;
  // limit writes the new daily cap, 3 × 10^6 = "3000000", into the wallet home.
  EXPECT_EQ(json::parse(Slurp(inHome("wallet.json")))["dailyAtomic"], "3000000");
  // The link target is unchanged and the link is still in place, so nothing wrote through it or
  // removed it.
  EXPECT_EQ(Slurp(tmp_ / "victim"), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(in("wallet.json")));
  EXPECT_TRUE(std::filesystem::exists(in("keys/wallet.key")));
  // The planted key is neither moved nor copied into the wallet home.
  EXPECT_FALSE(std::filesystem::exists(inHome("keys/wallet.key")));
}

}  // namespace

namespace {

// pay, wallet pay and wallet record against a paid resource of the test's own (a facilitator
// that settles without a chain) and the development ledger.
class PayCommands : public WalletCommands {
 protected:
  // The base fixture's init comes first, then a ledger, then a wallet bound on that ledger, whose
  // address later checks compare with.
  void SetUp() override {
    WalletCommands::SetUp();
    ledgerURL_ = StartLedger();
    ProcessResult c = Agent({"wallet", "create", "--bot", "n1", "--ledger", ledgerURL_});
    ASSERT_EQ(c.code, 0) << c.err;
    wallet_ = json::parse(Slurp(inHome("wallet.json")))["address"];
  }
  // Freezes on the ledger and locally. With killedLocally false, the "killed" key is then erased
  // from wallet.json, so only the ledger's frozen state can stop a payment.
  void Freeze(bool killedLocally) {
    ASSERT_EQ(Agent({"wallet", "freeze", "--bot", "n1", "--ledger", ledgerURL_}).code, 0);
    if (!killedLocally) {
      json doc = json::parse(Slurp(inHome("wallet.json")));
      doc.erase("killed");
      Put(inHome("wallet.json"), doc.dump(2) + "\n");
    }
  }

  // Declared before resource_ so that it is already built when resource_ is built from it: members
  // initialise in declaration order.
  const std::string kPayee = "0x1563915e194D8CfBA1943570603F7606A3115508";
  zarn::testing::PaidResource resource_{kPayee};
  std::string ledgerURL_, wallet_;
};

// Like the wallet usage errors, each case exits 2 with nothing on stdout. Bad numbers for
// serve-paywall options only print the general help hint.
TEST_F(PayCommands, UsageErrors) {
  const std::string url = resource_.url("/paid");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"pay", "--bot", "n1"}, "A URL is required.\n"},
      {{"pay", url, url, "--bot", "n1"}, "A URL is required.\n"},
      {{"wallet", "pay", "--bot", "n1"}, "A URL is required.\n"},
      {{"pay", url}, "A bot id is required: --bot <id>\n"},
      {{"pay", url, "--bot", "n1", "--unknown"},
       "unknown option --unknown\nA bot id is required: --bot <id>\n"},
      {{"pay", url, "--bot", "n1", "--dry-run=maybe"},
       "option --dry-run takes true or false\nA bot id is required: --bot <id>\n"},
      {{"pay", url, "--bot", "n1", "--max", "0"}, "bad amount\n"},
      {{"pay", url, "--bot", "n1", "--max", "0.0000001"}, "USDC supports 6 decimals\n"},
      {{"wallet", "record"}, "A bot id is required: --bot <id>\n"},
      {{"serve-paywall", "--bot", "n1"}, "A price is required: --price 0.01\n"},
      {{"serve-paywall", "--price", "0.01"}, "A bot id is required: --bot <id>\n"},
      {{"serve-paywall", "--bot", "n1", "--price", "1", "--port", "84x"},
       "Run zarn-agent help for usage.\n"},
      {{"serve-paywall", "--bot", "n1", "--price", "1", "--nope"},
       "Run zarn-agent help for usage.\n"},
      {{"serve-paywall", "--bot", "n1", "--price", "1", "--client-connections", "-1"},
       "Run zarn-agent help for usage.\n"},
      {{"serve-paywall", "--bot", "n1", "--price", "1", "--client-payments", "4x"},
       "Run zarn-agent help for usage.\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Agent(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // No usage error gets as far as asking the facilitator to verify a payment.
  EXPECT_EQ(resource_.fac->verifies, 0);
}

// serve-paywall prints its ready line first, with the price exactly as given (" 0.01 " yields two
// spaces on each side). Only then does it reject both a path without a leading slash and one with
// a space, exiting 1.
TEST_F(PayCommands, ServePaywallChecksItsPathAfterTheReadyLine) {
  for (const char* path : {"answer", "/an swer"}) {
    ProcessResult r =
        Agent({"serve-paywall", "--bot", "n1", "--price", " 0.01 ", "--path", path, "--port", "0"});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.out, std::string("Paywall for n1 at  0.01  USDC on ") + path +
                         " port 0. Facilitator: https://x402.org/facilitator\n");
    EXPECT_EQ(r.err, "path\n");
  }
  // An unknown bot fails with exit 1 rather than as a usage error.
  ProcessResult ghost = Agent({"serve-paywall", "--bot", "ghost", "--price", "0.01"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err, "agent ghost is not initialised\n");
}

TEST_F(PayCommands, DryRunPrintsOneLineWhereverTheOptionsStand) {
  const std::string url = resource_.url("/paid");
  // The resource's price is 10000 atomic units, i.e. 0.01.
  const std::string line = "Would pay 10000 atomic units to " + kPayee + ".\n";
  // Options before or after the URL give the same line. --max 0.05 is 50000 units, above the
  // price; the third form has no --max, so the wallet's 1 cap applies.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"pay", url, "--bot", "n1", "--dry-run", "--max", "0.05", "--ledger", ledgerURL_},
           {"pay", "--bot", "n1", "--dry-run", "--max", "0.05", "--ledger", ledgerURL_, url},
           {"wallet", "pay", "--name", "n1", url, "--dry-run", "--ledger", ledgerURL_}}) {
    ProcessResult r = Agent(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  // --max 0.005 is below the price.
  ProcessResult capped =
      Agent({"pay", url, "--bot", "n1", "--dry-run", "--max", "0.005", "--ledger", ledgerURL_});
  EXPECT_EQ(capped.code, 3);
  EXPECT_EQ(capped.err,
            "Payment stopped: over today's limit\namount 10000 is above the per-payment cap "
            "5000\n");
  EXPECT_EQ(resource_.fac->verifies, 0);
}

TEST_F(PayCommands, PaysRecordsAndRefuses) {
  const std::string url = resource_.url("/paid");
  // The transaction hash the test's paid resource is expected to report for a settled payment.
  const std::string tx = "0x" + std::string(64, 'a');
  ProcessResult r = Agent({"pay", url, "--bot", "n1", "--ledger", ledgerURL_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Bot wallet: " + wallet_ + "\nTransaction: https://sepolia.basescan.org/tx/" +
                       tx + "\nLedger: " + ledgerURL_ + "/agents/" + address_ + "\n");
  EXPECT_EQ(r.err, "");
  // After a paid request, wallet.json holds the transaction and marks it recorded on the ledger,
  // and the spend log holds a settled entry.
  const json doc = json::parse(Slurp(inHome("wallet.json")));
  EXPECT_EQ(doc["lastTx"], tx);
  EXPECT_EQ(doc["lastRecorded"], true);
  EXPECT_EQ(json::parse(Slurp(inHome("spend-log.json")))["entries"][0]["state"], "settled");

  // Refusals exit 3 after the stop line, and pay nothing.
  Freeze(/*killedLocally=*/true);
  ProcessResult killed = Agent({"pay", url, "--bot", "n1", "--ledger", ledgerURL_});
  EXPECT_EQ(killed.code, 3);
  EXPECT_EQ(killed.err, "Payment stopped: over today's limit\nwallet kill switch is on\n");
  EXPECT_EQ(killed.out, "");
  // Only the ledger freeze remains. The agent is run again afterwards, and the test checks the
  // ledger reports the wallet frozen before paying.
  Freeze(/*killedLocally=*/false);
  {
    // The ledger answers about agents that have registered: run until it has.
    Child run(ZARN_AGENT_BIN, Args({"run", "--name", "n1", "--ledger", ledgerURL_}), Env());
    ASSERT_TRUE(run.waitForOutput("heartbeat ok", 30s)) << run.out();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(20s).code, 0);
  }
  ASSERT_EQ(Summary().value("frozen", false), true);
  ProcessResult frozen = Agent({"wallet", "pay", url, "--bot", "n1", "--ledger", ledgerURL_});
  EXPECT_EQ(frozen.code, 3);
  EXPECT_EQ(frozen.err, "Payment stopped: over today's limit\nwallet is frozen on the ledger\n");
  // Only the first payment ever settled; both refusals paid nothing.
  EXPECT_EQ(resource_.fac->settles, 1);
}

// Payment and ledger record are separate steps. When the ledger is down, the payment still settles
// but is marked unrecorded, and wallet record sends it later.
TEST_F(PayCommands, APaymentTheLedgerMissedIsRecordedLater) {
  const std::string url = resource_.url("/paid");
  const std::string tx = "0x" + std::string(64, 'a');
  const std::string down = "http://127.0.0.1:9";
  ProcessResult r = Agent({"pay", url, "--bot", "n1", "--ledger", down});
  // Exit 1 with the wallet and transaction lines printed but no Ledger line, since recording
  // failed.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Bot wallet: " + wallet_ + "\nTransaction: https://sepolia.basescan.org/tx/" +
                       tx + "\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(json::parse(Slurp(inHome("wallet.json"))).value("lastRecorded", false));

  const std::string lines = "Bot wallet: " + wallet_ +
                            "\nTransaction: https://sepolia.basescan.org/tx/" + tx +
                            "\nLedger: " + ledgerURL_ + "/agents/" + address_ + "\n";
  // With a live ledger, record prints the full three lines and marks the payment recorded.
  ProcessResult rec = Agent({"wallet", "record", "--bot", "n1", "--ledger", ledgerURL_});
  ASSERT_EQ(rec.code, 0) << rec.err;
  EXPECT_EQ(rec.out, lines);
  EXPECT_EQ(json::parse(Slurp(inHome("wallet.json")))["lastRecorded"], true);
  // Recorded: the ledger is not asked again, so a dead one does not matter.
  ProcessResult again = Agent({"wallet", "record", "--bot", "n1", "--ledger", down});
  EXPECT_EQ(again.code, 0) << again.err;
  // The Ledger line is built from the URL given, even though that ledger was not contacted.
  EXPECT_EQ(again.out, "Bot wallet: " + wallet_ +
                           "\nTransaction: https://sepolia.basescan.org/tx/" + tx +
                           "\nLedger: " + down + "/agents/" + address_ + "\n");
}

}  // namespace
