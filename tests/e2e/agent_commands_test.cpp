// The built zarn-agent executable run as operators run it: output, exit codes, files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zarn_test_paths.hpp"

namespace {

using zarn::testing::ModeOf;
using zarn::testing::ProcessResult;
using zarn::testing::TempDir;

// kPayout is all lowercase; init is expected to print it back in the mixed-case form of
// kPayoutChecksum.
constexpr char kPayout[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kPayoutChecksum[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

class AgentCommands : public ::testing::Test {
 protected:
  // Every run gets --data-dir under the temp dir. emplace does not overwrite keys already present,
  // so a value the caller passes for one of these four names is kept and the rest are set to empty
  // strings.
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--data-dir", tmp_.path() + "/data"});
    for (const char* k : {"LANG", "LC_ALL", "ZARN_AGENT_DATA", "ZARN_AGENT_PASSPHRASE_FILE"}) {
      env.emplace(k, "");
    }
    return zarn::testing::RunProcess(ZARN_AGENT_BIN, args, env);
  }
  // Writes a file under the temp dir in binary mode and returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = tmp_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Path of the agent data root, or of rel within it.
  std::string Data(const std::string& rel = "") { return tmp_.path() + "/data" + rel; }

  TempDir tmp_;
};

TEST_F(AgentCommands, InitPrintsTheAgentAndListShowsIt) {
  ProcessResult r = Run({"init", "--name", "node1", "--payout", kPayout, "--label", "Rack 4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  // Splits stdout at each newline; text after the last newline is dropped.
  for (std::size_t s = 0, e; (e = r.out.find('\n', s)) != std::string::npos; s = e + 1) {
    lines.push_back(r.out.substr(s, e - s));
  }
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "Agent node1 is ready.");
  ASSERT_EQ(lines[1].rfind("Address: 0x", 0), 0u);
  // substr(9) skips "Address: ", leaving "0x" and 40 hex digits, 42 characters.
  const std::string address = lines[1].substr(9);
  EXPECT_EQ(address.size(), 42u);
  EXPECT_EQ(lines[2], std::string("Payout: ") + kPayoutChecksum);
  EXPECT_EQ(lines[3], "Role: bookkeeping node");
  EXPECT_EQ(lines[4], "Data: " + Data("/node1"));
  EXPECT_EQ(lines[5], "Next:");
  EXPECT_EQ(lines[6], "  sudo systemctl enable --now zarn-agent@node1.service");
  EXPECT_EQ(lines[7], "  zarn-agent status --name node1");
  // The key is never printed.
  std::ifstream keyFile(Data("/node1/keys/ledger.key"));
  std::string keyText((std::istreambuf_iterator<char>(keyFile)), {});
  // The 10-character prefix "key": "0x is skipped at + 10, so the next 64 characters are the key's
  // hex digits, which must not appear in stdout.
  const auto at = keyText.find("\"key\": \"0x");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.out.find(keyText.substr(at + 10, 64)), std::string::npos);
  EXPECT_EQ(ModeOf(Data("/node1/keys/ledger.key")), 0600u);

  // --role server-node is printed as "Role: server node".
  r = Run({"init", "--name", "alpha", "--payout", kPayout, "--role", "server-node"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Role: server node\n"), std::string::npos);

  r = Run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Agents:");
  EXPECT_NE(r.out.find("alpha  0x"), std::string::npos);
  EXPECT_NE(r.out.find("node1  " + address + "\n"), std::string::npos);
  // alpha is listed before node1.
  EXPECT_LT(r.out.find("alpha"), r.out.find("node1"));
}

// The shared libraries a command loads, as the dynamic loader reports them.
std::string LoadedBy(const ProcessResult& r) {
  // Looks for "file=<lib>" or "/<lib>" in the loader trace on stderr and returns each found name
  // followed by a space, e.g. "libcrypto ".
  std::string out;
  for (const std::string lib : {"libcrypto", "libcurl"}) {
    if (r.err.find("file=" + lib) != std::string::npos ||
        r.err.find("/" + lib) != std::string::npos) {
      out += lib + " ";
    }
  }
  return out;
}

// Commands that use no cryptography and no network start without loading libcrypto or
// libcurl; init, which makes a key, loads libcrypto on its first use.
TEST_F(AgentCommands, OnlyCommandsThatNeedThemLoadLibcryptoAndLibcurl) {
  // LD_DEBUG=files makes the glibc loader print each file it loads to stderr.
  const std::map<std::string, std::string> trace = {{"LD_DEBUG", "files"}};
  ProcessResult r = Run({"init", "--name", "node1", "--payout", kPayout}, trace);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(LoadedBy(r), "libcrypto ") << r.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--help"}, {"list"}, {"logs", "--name", "node1"}}) {
    r = Run(args, trace);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    // Checks that a trace was produced at all, so an empty LoadedBy result really means the
    // libraries were not loaded.
    EXPECT_NE(r.err.find("file="), std::string::npos) << "no loader trace";
    EXPECT_EQ(LoadedBy(r), "") << args[0];
  }
}

// The file the dynamic loader gave this process for libcrypto.so.3 (the tests link it).
std::string LibcryptoFile() {
  // Reads this test process's own memory map and returns the path part, from the first '/', of the
  // line that maps libcrypto.so.3.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("/libcrypto.so.3", at) != std::string::npos) {
      return line.substr(at);
    }
  }
  return "";
}

// Without a usable libcrypto, a command that needs it stops with one line that names the library
// and exit code 1, not a crash, and commands that do not need it are unaffected. The library is
// hidden from the command alone, in a mount namespace of its own (root only).
TEST_F(AgentCommands, WithoutLibcryptoOnlyCommandsThatNeedItStopAndSayWhy) {
  const std::string lib = LibcryptoFile();
  ASSERT_NE(lib, "");
  // Runs program in a private mount namespace: sh binds /dev/null over the library path passed as
  // $0, then execs the program with its arguments, so only that process tree sees the library
  // hidden.
  const auto hidden = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--mount",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind /dev/null \"$0\" && exec \"$@\"",
                                     lib,
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return zarn::testing::RunProcess("/usr/bin/unshare", argv,
                                     {{"LANG", ""}, {"LC_ALL", ""}, {"ZARN_AGENT_DATA", ""}});
  };
  // Skipped unless running as root and the namespace setup works for a plain program.
  if (::geteuid() != 0 || hidden("/bin/true", {}).code != 0) {
    GTEST_SKIP() << "no mount namespace for this test";
  }
  const std::vector<std::string> agent = {"--data-dir", Data()};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), agent.begin(), agent.end());
    return hidden(ZARN_AGENT_BIN, args);
  };
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"list"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
  }

  // init makes a key, so with the library hidden it must stop.
  ProcessResult r = run({"init", "--name", "node1", "--payout", kPayout});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("zarn-agent: cannot use libcrypto.so.3 (OpenSSL 3 is required): ", 0), 0u)
      << r.err;
  // The only newline is the final character, so the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  EXPECT_EQ(r.out, "");
  struct stat st {};
  // stat must fail: init leaves no meta.json behind.
  EXPECT_NE(::stat(Data("/node1/meta.json").c_str(), &st), 0);
}

TEST_F(AgentCommands, InitInChinese) {
  // --lang zh switches the messages to Chinese, still with the checksummed payout.
  ProcessResult r = Run({"--lang", "zh", "init", "--name", "n", "--payout", kPayout});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "代理 n 已就緒。");
  EXPECT_NE(r.out.find("\n下一步：\n"), std::string::npos);
  EXPECT_NE(r.out.find("收款地址：" + std::string(kPayoutChecksum)), std::string::npos);
}

TEST_F(AgentCommands, InitRefusals) {
  // Each case gives arguments, expected exit code and exact stderr: 2 for usage errors such as a
  // missing or unknown flag, 1 for values that fail validation.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"init", "--name", "n"}, 2, "A payout address is required: --payout 0x...\n"},
      {{"init", "--payout", kPayout}, 2, "A name is required: --name <name>\n"},
      {{"init", "--name", " ", "--payout", kPayout}, 2, "A name is required: --name <name>\n"},
      {{"init", "-h"}, 2, "Run zarn-agent help for usage.\n"},
      {{"init", "--bogus"}, 2, "Run zarn-agent help for usage.\n"},
      {{"init", "--name", "n", "--payout", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD"},
       1,
       "payout checksum does not match\n"},
      {{"init", "--name", "n", "--payout", "0X5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
       1,
       "payout must be a 0x address\n"},
      {{"init", "--name", "n", "--payout", kPayout, "--role", "server"},
       1,
       "role must be light-node or server-node\n"},
      {{"init", "--name", "a/b", "--payout", kPayout},
       1,
       "name must match ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$\n"},
      {{"init", "--name", "n", "--payout", kPayout, "--ref", "no spaces"},
       1,
       "token must be 1-64 characters of letters, digits, dot, underscore or hyphen\n"},
  };
  // Every refusal must write nothing to stdout and create no agent directory; ModeOf is taken here
  // to be 0 for a path that does not exist.
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(zarn::testing::ModeOf(Data("/n")) != 0) << "nothing may be created";
  }
}

TEST_F(AgentCommands, InitTwiceKeepsTheFirstKey) {
  ProcessResult first = Run({"init", "--name", "n", "--payout", kPayout});
  ASSERT_EQ(first.code, 0);
  // From "Address: " to the end of stdout; below it is cut just after its newline, to be the last
  // line of the refusal.
  const std::string addressLine = first.out.substr(first.out.find("Address: "));
  std::ifstream before(Data("/n/keys/ledger.key"));
  std::string keyBefore((std::istreambuf_iterator<char>(before)), {});

  // A second init under the same name exits 1, prints the existing address, and leaves the key
  // file byte for byte unchanged.
  ProcessResult again = Run({"init", "--name", "n", "--payout", kPayout});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Agent n already exists. The existing key was left in place.\n" +
                           addressLine.substr(0, addressLine.find('\n') + 1));
  std::ifstream after(Data("/n/keys/ledger.key"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), keyBefore);
}

TEST_F(AgentCommands, InitWithPassphraseEncryptsTheKey) {
  // The trailing newline is part of the file's content.
  const std::string pass = Write("pass", "correct horse\n");
  ProcessResult r =
      Run({"init", "--name", "enc", "--payout", kPayout}, {{"ZARN_AGENT_PASSPHRASE_FILE", pass}});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream f(Data("/enc/keys/ledger.key"));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // An encrypted key file names scrypt as its kdf and has no plain "key" field.
  EXPECT_NE(text.find("\"kdf\": \"scrypt\""), std::string::npos);
  EXPECT_EQ(text.find("\"key\""), std::string::npos);

  // A file holding only a newline counts as empty.
  const std::string empty = Write("empty", "\n");
  r = Run({"init", "--name", "e2", "--payout", kPayout, "--passphrase-file", empty});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "passphrase file is empty\n");
  // A 4097-byte passphrase file is refused as too large.
  r = Run({"init", "--name", "e3", "--payout", kPayout, "--passphrase-file",
           Write("big", std::string(4097, 'p'))});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "passphrase file is too large\n");
  // Neither refused init may leave its agent directory behind.
  EXPECT_EQ(ModeOf(Data("/e2")), 0u);
  EXPECT_EQ(ModeOf(Data("/e3")), 0u);
}

TEST_F(AgentCommands, ListAndLogs) {
  ProcessResult r = Run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No agents.\n");
  r = Run({"list", "--name", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Run zarn-agent help for usage.\n");

  // logs only prints where the log is; it works even though no agent named node1 exists.
  r = Run({"logs", "--name", "node1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Service log: journalctl -u zarn-agent@node1.service -f\n"
            "A foreground run writes the same lines to standard output.\n");
  // Each logs refusal exits 2 with the given message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"logs"}, "A name is required: --name <name>\n"},
      {{"logs", "-help"}, "A name is required: --name <name>\n"},
      {{"logs", "--name", "a/b"}, "name must match ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$\n"},
  };
  for (const auto& c : refusals) {
    r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(AgentCommands, DataRootFromEnvironment) {
  std::vector<std::string> args = {"init", "--name", "envnode", "--payout", kPayout};
  // Calls RunProcess directly, so no --data-dir is passed and the data root comes from
  // ZARN_AGENT_DATA; the surrounding spaces must be trimmed for meta.json to land under envroot.
  ProcessResult r = zarn::testing::RunProcess(
      ZARN_AGENT_BIN, args, {{"ZARN_AGENT_DATA", " " + tmp_.path() + "/envroot "}, {"LANG", ""}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ModeOf(tmp_.path() + "/envroot/envnode/meta.json"), 0u);
}

}  // namespace
