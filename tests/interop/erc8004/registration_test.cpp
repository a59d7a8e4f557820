// erc8004 register and run's automatic registration, as built for a local chain, against
// ganache with chain id 5680 and a registry of our own (dezav0-node.mjs). What the agent sends is
// decoded with ethers; the registry is read back through ethers too. One chain serves every case
// of this binary, in order.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/faults/points.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zarn::testing::Child;
using zarn::testing::ProcessResult;
using zarn::testing::Slurp;

constexpr char kRegistry[] = ZARN_INTEROP_REGISTRY;
constexpr int kPort = ZARN_INTEROP_DEZAV0_PORT;
constexpr int kOtherPort = ZARN_INTEROP_OTHER_CHAIN_PORT;
constexpr char kLedgerBase[] = "https://" ZARN_INTEROP_LEDGER_HOST "/agent-ledger/api";
constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

std::string Endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool Found(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

class Registration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = ZARN_INTEROP_DIR;
    missing_ = zarn::testing::MissingPeer(dir, {"ganache", "solc", "ethers"});
    if (missing_.empty() && ::access(ZARN_INTEROP_AGENT_BIN, X_OK) != 0) {
      missing_ = "the test deployment's agent (" ZARN_INTEROP_AGENT_BIN
                 "; scripts/test builds it, or configure with -DZARN_DEPLOY_BUILD)";
    }
    if (!missing_.empty()) return;
    const auto node = zarn::testing::FindInPath("node");
    node_ = std::make_unique<Child>(
        *node, std::vector<std::string>{dir + "/erc8004/dezav0-node.mjs", std::to_string(kPort),
                                        std::to_string(kOtherPort), kRegistry,
                                        std::to_string(::getpid())});
    // solc and two chains: slow on a busy machine.
    if (!node_->waitForOutput("\n", 180s)) {
      error_ = "the local chain did not start: " + node_->wait(5s).err;
      return;
    }
    data_ = std::make_unique<zarn::testing::TempDir>();
  }
  static void TearDownTestSuite() {
    if (node_) {
      node_->signal(SIGTERM);
      node_->wait(10s);
    }
    node_.reset();
    data_.reset();
  }
  void SetUp() override {
    ZARN_REQUIRE_PEERS(missing_);
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // One JSON-RPC call to the chain (through the recording proxy); the result, or null with a
  // test failure.
  static json Call(const std::string& method, json params = json::array(), int port = kPort) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto res = c.Post("/", body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << method << ": no answer";
      return nullptr;
    }
    json answer = json::parse(res->body, nullptr, false);
    if (!answer.is_object() || answer.contains("error")) {
      ADD_FAILURE() << method << ": " << res->body;
      return nullptr;
    }
    return answer["result"];
  }

  static std::map<std::string, std::string> Env() {
    return {{"LANG", "C"},
            {"LC_ALL", ""},
            {"ZARN_AGENT_LEDGER", ""},
            {"ZARN_AGENT_PASSPHRASE_FILE", ""},
            {"ZARN_AGENT_DATA", ""},
            {"TZ", "UTC"}};
  }
  static std::vector<std::string> Args(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", Root()});
    return args;
  }
  static std::string Root() { return data_->path() + "/data"; }
  static std::string Record(const std::string& name) {
    return Root() + "/" + name + "/erc8004.json";
  }
  static ProcessResult Agent(std::vector<std::string> args) {
    return zarn::testing::RunProcess(ZARN_INTEROP_AGENT_BIN, Args(std::move(args)), Env());
  }
  // A new agent; with gas, funded with one ZARN. Returns its address.
  static std::string NewAgent(const std::string& name, bool gas) {
    ProcessResult r = Agent({"init", "--name", name, "--payout", kPayout});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto at = r.out.find("Address: ");
    if (at == std::string::npos) return "";
    const std::string address = r.out.substr(at + 9, 42);
    if (gas) Call("evm_setAccountBalance", {address, "0xde0b6b3a7640000"});
    return address;
  }
  static std::vector<std::string> Register(const std::string& name, ProcessResult& r,
                                           bool defaults = false) {
    std::vector<std::string> args = {"erc8004", "register", "--name", name};
    if (!defaults) args.insert(args.end(), {"--rpc", Endpoint(kPort)});
    r = Agent(args);
    return args;
  }
  // The raw transactions the chain received from an address, decoded by ethers.
  static std::vector<json> SentBy(const std::string& address) {
    std::vector<json> out;
    for (const json& tx : Call("test_rawTransactions")) {
      if (tx["from"] == address) out.push_back(tx);
    }
    return out;
  }
  static std::string Line(const std::string& out, const std::string& prefix) {
    const auto at = out.find(prefix);
    if (at == std::string::npos) return "";
    return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  }

  static inline std::string missing_;
  static inline std::string error_;
  static inline std::unique_ptr<Child> node_;
  static inline std::unique_ptr<zarn::testing::TempDir> data_;
};

TEST_F(Registration, AFreshAgentWithGasRegistersAndIsFoundAgain) {
  const std::string address = NewAgent("fresh", true);
  ProcessResult r;
  Register("fresh", r);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string id = Line(r.out, "Agent id: ");
  const std::string tx = Line(r.out, "Transaction: ");
  const std::string uri = std::string(kLedgerBase) + "/agents/" + address + "/registration.json";
  EXPECT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(Line(r.out, "Registration: "), uri);
  EXPECT_TRUE(Found(r.out, "ERC-8004 identity " + address + " is registered.")) << r.out;
  EXPECT_EQ(r.err, "");

  // The record, handed to the directory's owner with mode 0600.
  EXPECT_EQ(Slurp(Record("fresh")), "{\n  \"v\": 1,\n  \"agentId\": \"" + id + "\",\n  \"tx\": \"" +
                                        tx + "\",\n  \"uri\": \"" + uri +
                                        "\",\n  \"registry\": \"" + kRegistry + "\"\n}\n");
  EXPECT_EQ(zarn::testing::ModeOf(Record("fresh")), 0600u);

  // What was sent, as ethers reads it.
  const auto sent = SentBy(address);
  ASSERT_EQ(sent.size(), 1u);
  const json& t = sent[0];
  EXPECT_EQ(t["type"], 0);
  EXPECT_EQ(t["chainId"], "5680");
  EXPECT_TRUE(t["v"] == "11395" || t["v"] == "11396") << t["v"];
  EXPECT_EQ(t["hash"], tx);
  EXPECT_EQ(t["to"], kRegistry);
  EXPECT_EQ(t["value"], "0");
  EXPECT_EQ(t["nonce"], 0);
  EXPECT_EQ(t["function"], "register(string,(string,bytes)[])");
  EXPECT_EQ(t["uri"], uri);
  std::string hexAddress = "0x";
  for (unsigned char c : address) {
    static constexpr char kHex[] = "0123456789abcdef";
    hexAddress += {kHex[c >> 4], kHex[c & 15]};
  }
  EXPECT_EQ(t["metadata"], json::parse(R"([["zarnLedgerAgent",")" + hexAddress + "\"]]"));
  EXPECT_EQ(t["reencoded"], true) << "ethers encodes the same call data";

  // The registry's own view.
  const json identity = Call("test_identity", {id});
  EXPECT_EQ(identity["owner"], address);
  EXPECT_EQ(identity["metadata"], address);
  EXPECT_EQ(identity["uri"], uri);

  // Again: found by the record, nothing sent.
  Register("fresh", r);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Line(r.out, "Agent id: "), id);
  EXPECT_EQ(Line(r.out, "Transaction: "), tx);
  EXPECT_TRUE(Found(r.out, "ERC-8004 identity " + address + " is already registered.")) << r.out;

  // Without the record: found in the registry's log, and recorded again.
  const std::string record = Slurp(Record("fresh"));
  ASSERT_EQ(::unlink(Record("fresh").c_str()), 0);
  Register("fresh", r);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Found(r.out, "is already registered.")) << r.out;
  EXPECT_EQ(Slurp(Record("fresh")), record);
  EXPECT_EQ(SentBy(address).size(), 1u);
  EXPECT_EQ(Call("test_registrations", {address}).size(), 1u);
}

TEST_F(Registration, AnAgentWithoutGasSendsNothing) {
  const std::string address = NewAgent("poor", false);
  ProcessResult r;
  Register("poor", r);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Dezav0 account " + address + " has no ZARN for gas\n");
  // A failed run still names the agent URI; nothing was sent, so no transaction line.
  EXPECT_EQ(r.out, "Registration: " + std::string(kLedgerBase) + "/agents/" + address +
                       "/registration.json\n");
  EXPECT_TRUE(SentBy(address).empty());
  EXPECT_FALSE(std::filesystem::exists(Record("poor")));
}

// The built-in endpoints name a node of another chain first: it is asked for its chain id only,
// and the registration goes to the next one.
TEST_F(Registration, TheBuiltInEndpointsSkipANodeOfAnotherChain) {
  const std::string address = NewAgent("defaults", true);
  const std::size_t before = Call("test_methods", {std::to_string(kOtherPort)}).size();
  ProcessResult r;
  Register("defaults", r, true);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const json other = Call("test_methods", {std::to_string(kOtherPort)});
  ASSERT_EQ(other.size(), before + 1);
  EXPECT_EQ(other.back(), "eth_chainId");
  EXPECT_EQ(SentBy(address).size(), 1u);
}

// A registration interrupted while its transaction waits to be mined is not sent twice: the next
// run waits for the recorded transaction.
TEST_F(Registration, AnInterruptedRegistrationIsWaitedForNotRepeated) {
  const std::string address = NewAgent("slow", true);
  ASSERT_EQ(Call("miner_stop"), true);
  struct MinerRestart {
    ~MinerRestart() { Call("miner_start"); }
  } restart;  // the later cases need mining, also when this one fails
  Child first(ZARN_INTEROP_AGENT_BIN,
              Args({"erc8004", "register", "--name", "slow", "--rpc", Endpoint(kPort)}), Env());
  for (int i = 0; i < 600 && SentBy(address).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(SentBy(address).size(), 1u);
  std::this_thread::sleep_for(300ms);  // waiting for the receipt by now
  first.signal(SIGTERM);
  ProcessResult stopped = first.wait(20s);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "context canceled\n");
  const std::string tx = Line(stopped.out, "Transaction: ");
  EXPECT_EQ(tx, SentBy(address)[0]["hash"]);
  EXPECT_EQ(stopped.out, "Registration: " + std::string(kLedgerBase) + "/agents/" + address +
                             "/registration.json\nTransaction: " + tx + "\n");

  Child second(ZARN_INTEROP_AGENT_BIN,
               Args({"erc8004", "register", "--name", "slow", "--rpc", Endpoint(kPort)}), Env());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(Call("miner_start"), true);
  ProcessResult done = second.wait(60s);
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_TRUE(Found(done.out, "is already registered.")) << done.out;
  EXPECT_EQ(Line(done.out, "Transaction: "), tx);
  EXPECT_EQ(SentBy(address).size(), 1u);
  EXPECT_EQ(Call("test_registrations", {address}).size(), 1u);
}

// A registration the node holds but does not mine is replaced once the wait is over: the same
// nonce at a higher fee, recorded before it is sent beside the one it replaces. The replacement
// is what the chain mines, and the agent has one identity.
TEST_F(Registration, AStuckRegistrationIsReplacedAtAHigherFee) {
  const std::string address = NewAgent("stuck", true);
  // An account with a history: ganache takes a raw transaction of nonce 0 for one without a
  // nonce and gives it the next free one, which would make the replacement a second
  // transaction instead.
  ASSERT_EQ(Call("evm_setAccountNonce", {address, "0x5"}), true);
  ASSERT_EQ(Call("miner_stop"), true);
  struct MinerRestart {
    ~MinerRestart() { Call("miner_start"); }
  } restart;
  Child run(ZARN_INTEROP_AGENT_BIN,
            Args({"erc8004", "register", "--name", "stuck", "--rpc", Endpoint(kPort)}), Env());
  // The first transaction, then after the 45-second wait its replacement.
  for (int i = 0; i < 1200 && SentBy(address).size() < 2; ++i) std::this_thread::sleep_for(100ms);
  const auto sent = SentBy(address);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["nonce"], 5);
  EXPECT_EQ(sent[1]["nonce"], 5);
  EXPECT_EQ(sent[1]["gasLimit"], sent[0]["gasLimit"]);
  EXPECT_EQ(sent[1]["uri"], sent[0]["uri"]);
  const double first = std::stod(sent[0]["gasPrice"].get<std::string>());
  const double second = std::stod(sent[1]["gasPrice"].get<std::string>());
  EXPECT_GT(second, first * 1.1) << first << " -> " << second;
  // ganache keeps only the replacement.
  EXPECT_TRUE(Call("eth_getTransactionByHash", {sent[0]["hash"]}).is_null());
  EXPECT_FALSE(Call("eth_getTransactionByHash", {sent[1]["hash"]}).is_null());

  const json pending = json::parse(Slurp(Record("stuck")));
  EXPECT_EQ(pending["agentId"], "");
  EXPECT_EQ(pending["tx"], sent[1]["hash"]);
  EXPECT_EQ(pending["nonce"], 5);
  EXPECT_EQ(pending["replaced"], json::array({sent[0]["hash"]}));

  ASSERT_EQ(Call("miner_start"), true);
  ProcessResult done = run.wait(60s);
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_TRUE(Found(done.out, "ERC-8004 identity " + address + " is registered.")) << done.out;
  EXPECT_EQ(Line(done.out, "Transaction: "), sent[1]["hash"]);
  const json registrations = Call("test_registrations", {address});
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["tx"], sent[1]["hash"]);
  EXPECT_EQ(registrations[0]["id"], Line(done.out, "Agent id: "));
  const json record = json::parse(Slurp(Record("stuck")));
  EXPECT_EQ(record["tx"], sent[1]["hash"]);
  EXPECT_FALSE(record.contains("replaced"));
  EXPECT_EQ(SentBy(address).size(), 2u);
}

// A record of a transaction the node never saw: its nonce is still free, so the replacement
// takes it.
TEST_F(Registration, AnUnknownRecordedTransactionIsReplacedWithItsNonce) {
  const std::string address = NewAgent("replaced", true);
  zarn::testing::Put(Record("replaced"), "{\n  \"v\": 1,\n  \"agentId\": \"\",\n  \"tx\": \"0x" +
                                             std::string(64, 'e') + "\",\n  \"uri\": \"u\",\n  " +
                                             "\"registry\": \"" + kRegistry +
                                             "\",\n  \"nonce\": 0\n}\n");
  ProcessResult r;
  Register("replaced", r);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Found(r.out, "is registered.")) << r.out;
  const auto sent = SentBy(address);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["nonce"], 0);
  EXPECT_EQ(Call("test_registrations", {address}).size(), 1u);
}

// run with erc8004 = true registers once, after the first accepted heartbeat, through the
// built-in endpoints, and keeps running. Started again, it finds the identity and sends nothing.
TEST_F(Registration, RunRegistersAfterTheFirstHeartbeat) {
  const std::string address = NewAgent("svc", true);
  const std::string config = data_->path() + "/etc";
  std::filesystem::create_directories(config);
  zarn::testing::Put(config + "/config.toml", "# automatic registration\nerc8004 = yes\n");
  zarn::testing::ScriptServer ledger;
  // One run until its registration line: what it logged.
  auto runOnce = [&] {
    Child run(ZARN_INTEROP_AGENT_BIN,
              Args({"run", "--name", "svc", "--ledger", ledger.base(), "--config-dir", config}),
              Env());
    EXPECT_TRUE(run.waitForOutput("erc8004 ", 120s)) << run.out();
    std::this_thread::sleep_for(300ms);
    run.signal(SIGTERM);
    ProcessResult end = run.wait(20s);
    EXPECT_EQ(end.code, 0) << end.err;
    return end.out;
  };
  // The lines of a log without their time stamps.
  auto linesOf = [](const std::string& log) {
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; (e = log.find('\n', s)) != std::string::npos; s = e + 1) {
      lines.push_back(log.substr(s + 21, e - s - 21));
    }
    return lines;
  };
  const std::string log = runOnce();
  const std::vector<std::string> lines = linesOf(log);
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_EQ(lines[1], "register ok seq=1 ledger=127.0.0.1");
  EXPECT_EQ(lines[2], "heartbeat ok seq=2 ledger=127.0.0.1");
  const auto record = json::parse(Slurp(Record("svc")));
  // The transaction hash is 32 bytes of hex, which log lines mask.
  EXPECT_EQ(lines[3], "erc8004 registered " + record["agentId"].get<std::string>() + " tx 0x[key]");
  const auto sent = SentBy(address);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hash"], record["tx"]);
  EXPECT_EQ(sent[0]["chainId"], "5680");
  EXPECT_EQ(ledger.hits().size(), 2u);

  const std::string log2 = runOnce();
  const std::vector<std::string> again = linesOf(log2);
  ASSERT_FALSE(again.empty()) << log2;
  EXPECT_EQ(again.back(), "erc8004 already " + record["agentId"].get<std::string>());
  EXPECT_EQ(SentBy(address).size(), 1u);
}

// erc8004 register killed at every point where it writes (the fault injector of
// tests/support/faults: a unit is a byte written to a file, a cut or a directory operation), each
// time for a new agent with gas, since the chain keeps what a run sent. The chain mines nothing
// until the transaction of a run is out and, if the run was killed before its transaction was
// mined, until the next run is under way: a run that forgot a transaction it sent would send a
// second one. After each kill erc8004.json is absent or parses, nothing was sent twice, and the
// same command run again ends with exactly one identity of the agent on the chain, the one the
// file names.
TEST_F(Registration, AKilledRegistrationIsFinishedOnceByTheNextRun) {
  if (::access(ZARN_FAULT_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no " << ZARN_FAULT_PRELOAD;
  struct MinerRestart {
    ~MinerRestart() { Call("miner_start"); }
  } restart;
  const std::string counted = data_->path() + "/units";
  const std::string marked = data_->path() + "/marks";
  // A run of the command for an agent, perhaps killed at unit killAt, perhaps counting.
  auto start = [&](const std::string& name, long long killAt, bool count) {
    auto env = Env();
    env["LD_PRELOAD"] = ZARN_FAULT_PRELOAD;
    if (killAt >= 0) env["ZARN_FAULT_KILL_AT"] = std::to_string(killAt);
    if (count) {
      env["ZARN_FAULT_COUNT"] = counted;
      env["ZARN_FAULT_MARKS"] = marked;
    }
    return std::make_unique<Child>(
        ZARN_INTEROP_AGENT_BIN,
        Args({"erc8004", "register", "--name", name, "--rpc", Endpoint(kPort)}), env);
  };
  // Mining is stopped while a run goes on until it has sent a transaction beyond the `sent` the
  // agent had: then, if it still runs a little later, the chain mines on until it ends. A run
  // that ends before leaves its transaction unmined.
  auto mineOnceSent = [&](Child& run, const std::string& address, std::size_t sent) {
    EXPECT_EQ(Call("miner_stop"), true);
    auto grace = std::chrono::steady_clock::time_point::max();
    for (int i = 0; i < 1200 && std::chrono::steady_clock::now() < grace; ++i) {
      siginfo_t ended{};
      if (::waitid(P_PID, run.pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == run.pid()) {
        return run.wait(10s);
      }
      if (grace == std::chrono::steady_clock::time_point::max() && SentBy(address).size() > sent) {
        grace = std::chrono::steady_clock::now() + 300ms;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Call("miner_start"), true);
    return run.wait(60s);
  };
  // The run that finished: one registration of the agent on the chain, from its one
  // transaction, and the record names it.
  auto finished = [&](const std::string& name, const std::string& address, const ProcessResult& r,
                      const std::string& where) {
    ASSERT_EQ(r.code, 0) << where << ": " << r.out << r.err;
    const json registrations = Call("test_registrations", {address});
    ASSERT_EQ(registrations.size(), 1u) << where << ": " << registrations.dump();
    EXPECT_EQ(SentBy(address).size(), 1u) << where;
    EXPECT_EQ(Line(r.out, "Agent id: "), registrations[0]["id"]) << where << ": " << r.out;
    EXPECT_EQ(Line(r.out, "Transaction: "), registrations[0]["tx"]) << where << ": " << r.out;
    const json record = json::parse(Slurp(Record(name)), nullptr, false);
    ASSERT_TRUE(record.is_object()) << where << ": " << Slurp(Record(name));
    EXPECT_EQ(record["agentId"], registrations[0]["id"]) << where;
    EXPECT_EQ(record["tx"], registrations[0]["tx"]) << where;
    EXPECT_FALSE(record.contains("nonce")) << where;
  };

  const std::string cleanAddress = NewAgent("fault-clean", true);
  finished("fault-clean", cleanAddress,
           mineOnceSent(*start("fault-clean", -1, true), cleanAddress, 0), "clean");
  const long long units = std::stoll(Slurp(counted));
  ASSERT_GT(units, 0);
  const auto points =
      zarn::testing::faults::Points(units, zarn::testing::faults::ReadMarks(marked), 4);
  std::size_t killed = 0;
  std::size_t pending = 0;
  for (long long k : points) {
    const std::string where =
        "killed at unit " + std::to_string(k) + " of " + std::to_string(units);
    const std::string name = "fault-" + std::to_string(k);
    const std::string address = NewAgent(name, true);
    const ProcessResult r = mineOnceSent(*start(name, k, false), address, 0);
    // A run may write a little less than the counted one (an agent id of fewer digits).
    ASSERT_TRUE(r.code == 128 + SIGKILL || r.code == 0) << where << ": " << r.code << r.err;
    killed += r.code != 0;
    const std::size_t sent = SentBy(address).size();
    EXPECT_LE(sent, 1u) << where;
    if (std::filesystem::exists(Record(name))) {
      const json record = json::parse(Slurp(Record(name)), nullptr, false);
      EXPECT_TRUE(record.is_object()) << where << ": " << Slurp(Record(name));
      pending += record.is_object() && record.value("agentId", "").empty();
    }
    if (r.code == 0) {
      finished(name, address, r, where);
    } else {
      finished(name, address, mineOnceSent(*start(name, -1, false), address, sent),
               where + ", then run again");
    }
    if (HasFailure()) return;
  }
  std::cout << "erc8004 register: " << units << " units, " << points.size() << " points, " << killed
            << " killed, " << pending << " left the transaction recorded unfinished\n";
  EXPECT_GT(killed, points.size() / 2);
}

}  // namespace
