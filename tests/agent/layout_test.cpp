/*
 * Tests the agent directory layout. They cover name, role, token and label validation, and check
 * that Create writes the tree with its file modes and refuses bad input before touching the disk.
 * They also cover Open, List and ForEach reading agents back, the NextSeq counter across
 * concurrent processes, and the LockRun lock. The ChownTree tests run only as root and check
 * ChownWalk and Create's hand-over to a service account: links and multiply-linked files are never
 * followed or changed, and an interrupted hand-over is finished later. Each test works in its own
 * TempDir, and MustCreate builds a default agent there.
 */
#include "agent/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace zarn::agent {
namespace {

using zarn::testing::ModeOf;
using zarn::testing::TempDir;

// The payout is passed to Create in lower case. The mixed-case constant below is what meta.json is
// expected to hold.
constexpr char kPayoutLower[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kPayoutChecksum[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
// The service account the ownership tests hand trees to (no such account need exist).
constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

// EXPECT rather than ASSERT records a failure but still returns, giving a default Layout with an
// empty Dir. An empty label falls back to the name, as Validation.Labels shows.
Layout MustCreate(const TempDir& tmp, std::string_view name, std::string_view label = "") {
  CreateOptions o;
  o.root = tmp.path();
  o.name = name;
  o.payout = kPayoutLower;
  o.label = label;
  auto l = Create(o);
  EXPECT_TRUE(l) << (l ? "" : l.error().text);
  return l ? *l : Layout{};
}

TEST(Validation, Names) {
  // 64 characters is the longest allowed name; max + "b", at 65, is refused.
  const std::string max(64, 'a');
  // Only the first character is restricted, so "A.." passes while ".." fails because it starts
  // with a dot.
  for (const std::string& ok : std::vector<std::string>{"a", "7", max, "a-b.c_d9", "A.."}) {
    EXPECT_TRUE(ValidateName(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", ".a", "-a", "_a", max + "b", "a/b", "a b", "..", "é"}) {
    auto st = ValidateName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "name must match ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$");
  }
  // The data root's own entries: an agent there would give root's files to the service.
  for (const std::string& reserved :
       std::vector<std::string>{"backups", "update-result.json", "upgrade.lock", "wallets"}) {
    auto st = ValidateName(reserved);
    ASSERT_FALSE(st) << reserved;
    EXPECT_EQ(st.error().text, "name " + reserved + " is reserved");
  }
  // The reserved check is exact and case-sensitive, so a different case or a suffix is an ordinary
  // name.
  EXPECT_TRUE(ValidateName("Backups"));
  EXPECT_TRUE(ValidateName("backups2"));
}

TEST(Validation, RolesAndTokens) {
  // An empty role defaults to light-node with code "light".
  EXPECT_EQ(*NormalizeRole(""), std::make_pair(std::string("light-node"), std::string("light")));
  EXPECT_EQ(*NormalizeRole("server-node"),
            std::make_pair(std::string("server-node"), std::string("server")));
  // Roles are matched exactly, with no trimming or case folding, unlike tokens.
  for (const char* bad : {"server", "Light-node", " light-node", "SERVER-NODE"}) {
    auto r = NormalizeRole(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "role must be light-node or server-node");
  }
  // Tokens are trimmed, and an all-blank token becomes the empty string, which is accepted.
  EXPECT_EQ(*CleanToken("  "), "");
  EXPECT_EQ(*CleanToken(" ab-1.x_Y "), "ab-1.x_Y");
  EXPECT_EQ(*CleanToken(std::string(64, 't')), std::string(64, 't'));
  // Refused: 65 characters is one over the limit, and an inner space or slash is not an allowed
  // character.
  for (std::string bad : {std::string(65, 't'), std::string("a b"), std::string("a/b")}) {
    auto r = CleanToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text,
              "token must be 1-64 characters of letters, digits, dot, underscore or hyphen");
  }
}

TEST(Validation, Labels) {
  // A blank label falls back to the name, and a label is trimmed before it is cut.
  EXPECT_EQ(CutLabel("node1", "   "), "node1");
  EXPECT_EQ(CutLabel("node1", " Rack 4 "), "Rack 4");
  EXPECT_EQ(CutLabel("n", std::string(41, 'x')), std::string(40, 'x'));
  // Forty characters counted as code points, not bytes.
  std::string han;
  for (int i = 0; i < 41; ++i) han += "\xE5\xB8\xB3";  // 帳
  // Each of the 41 characters is 3 bytes, so keeping 40 characters means keeping the first 120
  // bytes.
  EXPECT_EQ(CutLabel("n", han), han.substr(0, 40 * 3));
  // An invalid byte counts as one character and becomes U+FFFD when cut.
  EXPECT_EQ(CutLabel("n", "\xFF" + std::string(40, 'y')), "\xEF\xBF\xBD" + std::string(39, 'y'));
}

TEST(Create, WritesTheTreeWithItsModes) {
  TempDir tmp;
  // The data root does not exist yet, so Create makes it, and its mode is checked as 0755.
  const std::string root = tmp / "data";
  CreateOptions o;
  o.root = root;
  o.name = "node1";
  o.payout = kPayoutLower;
  o.role = "server-node";
  // The spaces around the ref are trimmed, so meta.json stores "r1".
  o.ref = " r1 ";
  auto l = Create(o);
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->Dir, root + "/node1");
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_EQ(ModeOf(root + "/node1/keys"), 0700u);
  EXPECT_EQ(ModeOf(root + "/node1/meta.json"), 0644u);
  EXPECT_EQ(ModeOf(root + "/node1/state.json"), 0600u);
  EXPECT_EQ(ModeOf(root + "/node1/keys/ledger.key"), 0600u);
  // The counter starts at seq 0, so the first NextSeq returns 1.
  EXPECT_EQ(*base::ReadFile(root + "/node1/state.json"), "{\n  \"v\": 1,\n  \"seq\": 0\n}\n");

  const std::string meta = *base::ReadFile(root + "/node1/meta.json");
  auto j = nlohmann::ordered_json::parse(meta);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the file's member order, so this checks the order Create writes the members
  // in.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "name", "address", "payout", "label", "role",
                                            "code", "platform", "ref", "createdAt", "keyPurpose"}));
  EXPECT_EQ(j["payout"], kPayoutChecksum);
  EXPECT_EQ(j["label"], "node1");
  EXPECT_EQ(j["code"], "server");
  EXPECT_EQ(j["ref"], "r1");
  EXPECT_EQ(j["address"], l->Meta.Address);
  EXPECT_EQ(meta.substr(meta.size() - 2), "}\n");
  // createdAt: RFC 3339 with seconds and an offset.
  const std::string created = j["createdAt"];
  // The date and time take 19 characters, followed by "Z" (20 in all) or a six-character offset
  // whose sign is at index 19 (25 in all).
  EXPECT_TRUE((created.size() == 20 && created.back() == 'Z') ||
              (created.size() == 25 && (created[19] == '+' || created[19] == '-')))
      << created;

  auto opened = Open(root, "node1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Meta.Address, l->Meta.Address);
  // A null passphrase opens the key written by a Create that had no passphrase.
  auto key = OpenKey(*opened, nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Address(), l->Meta.Address);
}

// Each row makes one more field valid than the row before, so the error shows the checking order:
// name, payout form, checksum, role, ref, src. The first row has every field bad, yet only the
// name is reported.
TEST(Create, RefusesInOrderAndChangesNothing) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* payout;
    const char* role;
    const char* ref;
    const char* src;
    const char* error;
  } cases[] = {
      {"a/b", "0xzz", "bad", "bad ref", "", "name must match ^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$"},
      {"n", "0xzz", "bad", "", "", "payout must be a 0x address"},
      {"n", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", "", "", "",
       "payout checksum does not match"},
      {"n", kPayoutLower, "server", "", "", "role must be light-node or server-node"},
      {"n", kPayoutLower, "", "bad ref", "",
       "token must be 1-64 characters of letters, digits, "
       "dot, underscore or hyphen"},
      {"n", kPayoutLower, "", "", "bad src",
       "token must be 1-64 characters of letters, digits, "
       "dot, underscore or hyphen"},
  };
  const std::string root = tmp / "data";
  for (const auto& c : cases) {
    CreateOptions o;
    o.root = root;
    o.name = c.name;
    o.payout = c.payout;
    o.role = c.role;
    o.ref = c.ref;
    o.src = c.src;
    auto l = Create(o);
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().text, c.error);
    // No case may leave the data root behind, not even the first.
    EXPECT_FALSE(base::Exists(root)) << "nothing may be created before validation passes";
  }
}

TEST(Create, SecondCreateIsRefusedAndLeavesTheFirst) {
  TempDir tmp;
  Layout first = MustCreate(tmp, "node1");
  // The key bytes are captured to prove that the refused Create rewrites nothing.
  const std::string keyBefore = *base::ReadFile(first.Dir + "/keys/ledger.key");
  CreateOptions o;
  o.root = tmp.path();
  o.name = "node1";
  o.payout = kPayoutLower;
  auto again = Create(o);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kAgentExists));
  EXPECT_EQ(again.error().text, "agent already exists");
  EXPECT_EQ(*base::ReadFile(first.Dir + "/keys/ledger.key"), keyBefore);

  // With meta.json gone (an init that did not finish) the key is never replaced: init goes on
  // with it, sealed as it was.
  ASSERT_EQ(::unlink((first.Dir + "/meta.json").c_str()), 0);
  // A passphrase is given for a key that was left unsealed, so Create refuses, naming the key
  // path.
  const SecureBytes pass(std::string_view("a passphrase"));
  o.passphrase = &pass;
  again = Create(o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, first.Dir +
                                    "/keys/ledger.key is left by an init that did not finish, "
                                    "without a passphrase: run init without one");
  // Without the passphrase the leftover key is reused, which gives the same address and the same
  // bytes.
  o.passphrase = nullptr;
  again = Create(o);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->Meta.Address, first.Meta.Address);
  EXPECT_EQ(*base::ReadFile(first.Dir + "/keys/ledger.key"), keyBefore);
}

// A directory without meta.json is taken for a new agent only when it is empty or holds what an
// unfinished init left: whatever else is in it would otherwise be handed to the service account
// with the agent, or taken for its files.
TEST(Create, AnExistingDirectoryMustBeEmpty) {
  TempDir tmp;
  CreateOptions o;
  o.root = tmp.path();
  o.payout = kPayoutLower;
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> fill;
  };
  // Each fill adds something an unfinished init would not leave: a stray file, a stray directory,
  // an extra key file, a state.json that shares its inode with another name, or a state.json that
  // is a symlink.
  const std::vector<Case> cases = {
      {"a-file", [](const std::string& d) { ASSERT_TRUE(base::WriteInPlace(d + "/x", "", 0644)); }},
      {"a-dir", [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/other").c_str(), 0700), 0); }},
      {"keys-with-more",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "/keys").c_str(), 0700), 0);
         ASSERT_TRUE(base::WriteInPlace(d + "/keys/wallet.key", "{}", 0600));
       }},
      {"a-hard-link",
       [](const std::string& d) {
         ASSERT_TRUE(base::WriteInPlace(d + "/.tmp-1", "", 0600));
         // After this, state.json and .tmp-1 are two names of one file, so its link count is 2.
         ASSERT_EQ(::link((d + "/.tmp-1").c_str(), (d + "/state.json").c_str()), 0);
       }},
      {"a-link",
       [](const std::string& d) { ASSERT_EQ(::symlink("/etc", (d + "/state.json").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    const std::string dir = tmp / c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.fill(dir);
    o.name = c.name;
    auto made = Create(o);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().text,
              "agent directory " + dir + " already exists without meta.json and is not empty");
    // A refused Create writes no meta.json into the directory it turned down.
    EXPECT_FALSE(base::Exists(dir + "/meta.json")) << c.name;
  }
  // What an unfinished init leaves is taken over, its temporary files removed.
  ASSERT_EQ(::mkdir((tmp / "left").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "left/keys").c_str(), 0700), 0);
  // The .tmp- files both in keys and at the top level count as leftovers, and Create deletes them.
  ASSERT_TRUE(base::WriteInPlace(tmp / "left/keys/.tmp-123", "{", 0600));
  ASSERT_TRUE(base::WriteInPlace(tmp / "left/.tmp-456", "{", 0600));
  o.name = "left";
  auto left = Create(o);
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_FALSE(base::Exists(tmp / "left/keys/.tmp-123"));
  EXPECT_FALSE(base::Exists(tmp / "left/.tmp-456"));
  EXPECT_TRUE(Open(tmp.path(), "left"));
  // An empty one (left by an attempt that failed early) is used.
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
  o.name = "empty";
  auto made = Create(o);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(base::Exists(tmp / "empty/keys/ledger.key"));
  EXPECT_TRUE(Open(tmp.path(), "empty"));
}

TEST(Open, MissingOrBrokenMetaIsNotInitialised) {
  TempDir tmp;
  Layout l = MustCreate(tmp, "node1");
  auto missing = Open(tmp.path(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "agent ghost is not initialised");

  // A truncated object, an array, a non-string name and an empty file all give the same "not
  // initialised" text as a missing meta.json.
  for (const char* broken : {"{", "[]", "{\"name\": 5}", ""}) {
    ASSERT_TRUE(base::WriteInPlace(l.Dir + "/meta.json", broken, 0644));
    auto o = Open(tmp.path(), "node1");
    ASSERT_FALSE(o) << broken;
    EXPECT_EQ(o.error().text, "agent node1 is not initialised");
  }
  // An empty stored name takes the requested one; unknown members are ignored.
  ASSERT_TRUE(
      base::WriteInPlace(l.Dir + "/meta.json", "{\"v\":1,\"extra\":[1],\"name\":\"\"}", 0644));
  EXPECT_EQ(Open(tmp.path(), "node1")->Meta.Name, "node1");
}

TEST(Meta, OptionalFieldsRoundTrip) {
  Meta m;
  m.Name = "gpu0";
  // Index 0 is set to check that presence, not truthiness, decides whether gpuIndex is written.
  m.GPUIndex = 0;
  m.GPUModel = "RTX";
  m.GPUVramMiB = 24576;
  m.XUserID = "42";
  const std::string text = base::DumpFileJSON(MetaToJSON(m));
  EXPECT_NE(text.find("\"gpuIndex\": 0"), std::string::npos) << "index 0 must be kept";
  // An empty optional text such as ref or xHandle is left out of the file, not written as "".
  EXPECT_EQ(text.find("\"ref\""), std::string::npos);
  EXPECT_EQ(text.find("\"xHandle\""), std::string::npos);
  auto back = ParseMeta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GPUIndex, 0);
  EXPECT_EQ(back->GPUVramMiB, 24576);
  EXPECT_EQ(back->XUserID, "42");
  EXPECT_FALSE(ParseMeta(base::DumpFileJSON(MetaToJSON(Meta{})))->GPUIndex.has_value());
}

TEST(List, ByteOrderSkippingWhatIsNotAnAgent) {
  TempDir tmp;
  // A missing data root gives an empty list, not an error.
  EXPECT_TRUE(List(tmp / "missing")->empty());
  MustCreate(tmp, "a");
  MustCreate(tmp, "B");
  ASSERT_EQ(::mkdir((tmp / "empty-dir").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteInPlace(tmp / "plain-file", "x", 0644));
  // Only a and B are listed; the symlink to a, the empty directory, the plain file and c with its
  // broken meta.json are skipped.
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  Layout broken = MustCreate(tmp, "c");
  ASSERT_TRUE(base::WriteInPlace(broken.Dir + "/meta.json", "not json", 0644));
  auto list = List(tmp.path());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.Name);
  // Byte order puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a"}));

  // ForEach walks the same agents, with their directory names, and stops when told.
  std::vector<std::string> seen;
  ASSERT_TRUE(ForEach(tmp.path(), [&](const std::string& dir, const Meta& m) {
    seen.push_back(dir + "=" + m.Name);
    // Returning false stops the walk, so only the first agent is seen.
    return false;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"B=B"});
  // A missing root is still a success for ForEach.
  EXPECT_TRUE(ForEach(tmp / "missing", [](const std::string&, const Meta&) { return true; }));
}

TEST(NextSeq, CountsFromOneAndRefusesBadState) {
  TempDir tmp;
  Layout l = MustCreate(tmp, "n");
  EXPECT_EQ(*NextSeq(l), 1);
  EXPECT_EQ(*NextSeq(l), 2);
  // The file is rewritten in the same indented form as Create's, now holding 2.
  EXPECT_EQ(*base::ReadFile(l.Dir + "/state.json"), "{\n  \"v\": 1,\n  \"seq\": 2\n}\n");
  ASSERT_EQ(::unlink((l.Dir + "/state.json").c_str()), 0);
  // A missing state file restarts the count at 1 and is recreated with mode 0600.
  EXPECT_EQ(*NextSeq(l), 1);
  EXPECT_EQ(ModeOf(l.Dir + "/state.json"), 0600u);
  // A negative seq, text that is not JSON, a string seq and a fractional seq are each refused, and
  // the file is left as it was.
  for (const char* bad : {"{\"v\":1,\"seq\":-1}", "garbage", "{\"seq\":\"3\"}", "{\"seq\":1.5}"}) {
    ASSERT_TRUE(base::WriteInPlace(l.Dir + "/state.json", bad, 0600));
    auto r = NextSeq(l);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "seq file is unreadable");
    EXPECT_EQ(*base::ReadFile(l.Dir + "/state.json"), bad) << "a refused read changes nothing";
  }
}

TEST(NextSeq, ConcurrentProcessesNeverShareANumber) {
  TempDir tmp;
  Layout l = MustCreate(tmp, "n");
  constexpr int kProcs = 4;
  // Four processes taking 100 numbers each should produce 400 numbers in total.
  constexpr int kEach = 100;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0; i < kEach; ++i) {
        auto s = NextSeq(l);
        // A failed NextSeq is sent as -1, which would break both the uniqueness and the minimum
        // checks.
        const std::int64_t v = s ? *s : -1;
        // A short write exits with status 2, which the WEXITSTATUS check catches.
        if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  std::vector<std::int64_t> got;
  // read returns 0 only once every child has exited and the parent has closed its own write end.
  std::int64_t v;
  while (::read(fds[0], &v, sizeof v) == sizeof v) got.push_back(v);
  ::close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProcs * kEach));
  std::set<std::int64_t> unique(got.begin(), got.end());
  // 400 distinct values whose smallest is 1 and largest is 400 must be exactly 1 to 400, so there
  // are no repeats and no gaps.
  EXPECT_EQ(unique.size(), got.size());
  EXPECT_EQ(*unique.begin(), 1);
  EXPECT_EQ(*unique.rbegin(), kProcs * kEach);
}

TEST(LockRun, ExclusiveAcrossProcessesUntilReleased) {
  TempDir tmp;
  Layout l = MustCreate(tmp, "n");
  auto held = LockRun(l);
  ASSERT_TRUE(held);
  EXPECT_EQ(ModeOf(l.Dir + "/run.lock"), 0600u);
  // The lock is not re-entrant: a second LockRun in the same process is refused while the first is
  // held.
  auto second = LockRun(l);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCode::kAgentRunning));
  EXPECT_EQ(second.error().text, "agent is already running");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code, and _exit skips the test framework's teardown in the
  // child.
  if (pid == 0) ::_exit(LockRun(l) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "another process must be refused too";

  // Releasing the held lock lets it be taken again, and run.lock stays on disk.
  held->reset();
  EXPECT_TRUE(LockRun(l));
  EXPECT_TRUE(base::Exists(l.Dir + "/run.lock"));
}

// A data root every account shares (a mistaken --data-dir /tmp) keeps its owner and mode.
TEST(Create, ASharedDataRootIsLeftAsItIs) {
  TempDir tmp;
  const std::string shared = tmp / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is masked by the umask, so chmod sets the sticky, world-writable 01777
  // explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  CreateOptions o;
  o.root = shared;
  o.name = "n";
  o.payout = kPayoutLower;
  ASSERT_TRUE(Create(o));
  // Create kept the data root's mode and did not tighten it to 0755.
  EXPECT_EQ(ModeOf(shared), 01777u);
}

TEST(ChownTree, ChangesLinksThemselvesNeverTheirTargets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  TempDir tmp;
  Layout l = MustCreate(tmp, "n");
  const std::string outside = tmp / "outside-secret";
  ASSERT_TRUE(base::WriteInPlace(outside, "x", 0600));
  // Symlinks to a file and to a directory outside the agent are planted, to check that ChownWalk
  // does not follow them.
  ASSERT_EQ(::symlink(outside.c_str(), (l.Dir + "/planted").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "outside-dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "outside-dir").c_str(), (l.Dir + "/planted-dir").c_str()), 0);

  detail::ChownWalk(*OpenDir(l), kUid, kGid);
  struct stat st {};
  for (const std::string& p :
       std::vector<std::string>{l.Dir, l.Dir + "/keys", l.Dir + "/keys/ledger.key",
                                l.Dir + "/meta.json", l.Dir + "/planted", l.Dir + "/planted-dir"}) {
    // lstat inspects the link itself, which must now belong to the service account.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid) << p;
    EXPECT_EQ(st.st_gid, kGid) << p;
  }
  for (const std::string& p : std::vector<std::string>{outside, tmp / "outside-dir"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p << " is outside the agent directory";
  }
}

// A hard link is a second name of a file elsewhere (any file of root's on the same file
// system, where protected_hardlinks is off): its owner is never changed from here.
TEST(ChownTree, NeverChangesAFileWithOtherLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  TempDir tmp;
  Layout l = MustCreate(tmp, "n");
  const std::string outside = tmp / "root-secret";
  ASSERT_TRUE(base::WriteInPlace(outside, "x", 0600));
  // The root-owned file gains a second name inside the agent directory, so its link count is 2.
  ASSERT_EQ(::link(outside.c_str(), (l.Dir + "/planted").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (tmp / "outside-link").c_str()), 0);
  ASSERT_EQ(::link((tmp / "outside-link").c_str(), (l.Dir + "/planted-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "outside-fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((tmp / "outside-fifo").c_str(), (l.Dir + "/keys/planted-fifo").c_str()), 0);

  detail::ChownWalk(*OpenDir(l), kUid, kGid);
  struct stat st {};
  for (const std::string& p :
       std::vector<std::string>{outside, tmp / "outside-link", tmp / "outside-fifo"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 0u) << p;
  }
  // A FIFO or a device of one name is not the agent's either: never opened, never handed over.
  ASSERT_EQ(::mkfifo((l.Dir + "/keys/fifo").c_str(), 0600), 0);
  // mknod may fail where device nodes cannot be made, so the device checks run only when it
  // succeeded.
  const bool device = ::mknod((l.Dir + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  detail::ChownWalk(*OpenDir(l), kUid, kGid);
  for (const std::string& p : {l.Dir + "/keys/fifo", l.Dir + "/null"}) {
    if (p == l.Dir + "/null" && !device) continue;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  // The agent's own files, of one name each, are handed over.
  for (const std::string& p :
       std::vector<std::string>{l.Dir, l.Dir + "/keys", l.Dir + "/keys/ledger.key"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid) << p;
  }

  // Create never meets them in a new directory; in an existing one it refuses before.
  const std::string other = tmp / "m";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // The existing directory "m" holds a second name of root's file, so Create must refuse it as not
  // empty before any hand-over.
  ASSERT_EQ(::link(outside.c_str(), (other + "/state.json").c_str()), 0);
  CreateOptions o;
  o.root = tmp.path();
  o.name = "m";
  o.payout = kPayoutLower;
  o.serviceAccount = [] { return std::optional<base::Owner>(base::Owner{kUid, kGid}); };
  EXPECT_FALSE(Create(o));
  ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
  // The refusal came before any ownership change, so root's file keeps owner 0.
  EXPECT_EQ(st.st_uid, 0u);
}

// As root, Create hands the whole new tree to the service account it is given.
TEST(ChownTree, CreateAsRootHandsTheTreeToTheServiceAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  TempDir tmp;
  CreateOptions o;
  o.root = tmp.path();
  o.name = "n";
  o.payout = kPayoutLower;
  // Counting lookups shows that the service account is asked for once per Create.
  int lookups = 0;
  o.serviceAccount = [&]() -> std::optional<base::Owner> {
    ++lookups;
    return base::Owner{kUid, kGid};
  };
  auto l = Create(o);
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(lookups, 1);
  struct stat st {};
  for (const char* rel : {"n", "n/keys", "n/keys/ledger.key", "n/meta.json", "n/state.json"}) {
    ASSERT_EQ(::lstat((tmp / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, kUid) << rel;
    EXPECT_EQ(st.st_gid, kGid) << rel;
  }
  ASSERT_EQ(::lstat(tmp.path().c_str(), &st), 0);
  // Only the agent's tree is handed over; the data root keeps owner 0 and mode 0755.
  EXPECT_EQ(st.st_uid, 0u) << "the data root stays root's";
  EXPECT_EQ(ModeOf(tmp.path()), 0755u);

  // Without the account, ownership is left as it is and Create still succeeds.
  o.name = "m";
  // An empty optional means no account, so ownership is left as it is and Create still succeeds.
  o.serviceAccount = [] { return std::optional<base::Owner>(); };
  ASSERT_TRUE(Create(o));
  ASSERT_EQ(::lstat((tmp / "m/meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Files root writes later into the service's directory stay the service's.
  Layout n = *Open(tmp.path(), "n");
  // NextSeq and LockRun, run as root, create state.json and run.lock, and both are checked to
  // belong to the service account.
  ASSERT_TRUE(NextSeq(n));
  ASSERT_TRUE(LockRun(n));
  for (const char* rel : {"n/state.json", "n/run.lock"}) {
    ASSERT_EQ(::lstat((tmp / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, kUid) << rel;
  }
}

// An init as root stopped after meta.json but before the hand-over (here: no account yet), or
// part way through it: the next init finishes the hand-over and gives the same agent as made,
// key untouched; once handed over, the agent exists.
TEST(ChownTree, AHandOverCutShortIsFinishedByTheNextCreate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  TempDir tmp;
  CreateOptions o;
  o.root = tmp.path();
  o.name = "n";
  o.payout = kPayoutLower;
  // The first Create has no account, so the whole tree stays root's, as if the hand-over never
  // started.
  o.serviceAccount = [] { return std::optional<base::Owner>(); };
  auto first = Create(o);
  ASSERT_TRUE(first) << first.error().text;
  const std::string key = *base::ReadFile(tmp / "n/keys/ledger.key");
  o.serviceAccount = [] { return std::optional<base::Owner>(base::Owner{kUid, kGid}); };
  const char* const tree[] = {"n", "n/keys", "n/keys/ledger.key", "n/meta.json", "n/state.json"};
  // In the first pass the whole tree is still root's from the first Create. Each later pass gives
  // one entry back to root, like a hand-over that stopped part way.
  for (const char* cut : {"", "n/meta.json", "n/keys/ledger.key", "n"}) {
    SCOPED_TRACE(std::string("root's again: ") + cut);
    if (*cut != '\0') {
      // lchown changes the named entry itself, without following it.
      ASSERT_EQ(::lchown((tmp / cut).c_str(), 0, 0), 0);
    }
    auto again = Create(o);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->Meta.Address, first->Meta.Address);
    EXPECT_EQ(again->Dir, first->Dir);
    for (const char* rel : tree) {
      struct stat st {};
      ASSERT_EQ(::lstat((tmp / rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_uid, kUid) << rel;
      EXPECT_EQ(st.st_gid, kGid) << rel;
    }
    EXPECT_EQ(*base::ReadFile(tmp / "n/keys/ledger.key"), key);
    // Once every entry belongs to the service account, another Create reports kAgentExists.
    auto handed = Create(o);
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().Is(ErrorCode::kAgentExists));
  }
}

}  // namespace
}  // namespace zarn::agent
