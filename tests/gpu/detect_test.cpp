#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "gpu/gpu.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace zarn::gpu {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// This serves both as nvidia-smi's first argument and as FakeRunner's lookup key, since that key
// is the tool name paired with the first argument only.
constexpr const char* kCSV = "--query-gpu=index,name,memory.total";
const Args kCSVArgs = {kCSV, "--format=csv,noheader,nounits"};
// Its first element, "--showproductname", is the key FakeRunner answers rocm-smi by.
const Args kRocmArgs = {"--showproductname", "--showmeminfo", "vram"};

// nvidia-smi once the last card is gone: its notice, with exit status 6.
const Output kNoDevices{"No devices were found\n", 6};

// Answers from a table: a tool's answer per first argument (exit status 0 unless an Output
// says otherwise); a missing answer is a run that printed nothing and exited 1.
class FakeRunner : public Runner {
 public:
  // Names Look reports as present; a tool missing from this set counts as not installed.
  std::set<std::string> installed;
  std::map<std::pair<std::string, std::string>, std::string> answers;
  // Full answers with their own exit status, checked before answers, so a case can make a tool
  // print text and still fail, as kNoDevices does.
  std::map<std::pair<std::string, std::string>, Output> outputs;
  // Mutable because Run is const; holds each call with its whole argument list, in order.
  mutable std::vector<std::pair<std::string, Args>> calls;

  bool Look(const std::string& name) const override { return installed.count(name) != 0; }
  Result<Output> Run(const Context&, const std::string& name, const Args& args) const override {
    calls.emplace_back(name, args);
    // Only the first argument selects the answer; the full argument list is checked through calls
    // instead.
    const std::pair<std::string, std::string> key{name, args.empty() ? "" : args[0]};
    if (auto out = outputs.find(key); out != outputs.end()) return out->second;
    auto it = answers.find(key);
    // No entry means the tool ran, printed nothing and failed, which is how most cases make an
    // installed tool fail.
    if (it == answers.end()) return Output{"", 1};
    return Output{it->second, 0};
  }
};

TEST(Detect, ProbesInOrderAndTrustsOnlyTheVendorToolWhenOneIsInstalled) {
  const std::string nvCSV = "0, Tesla T4, 15360\n1, Tesla T4, 15360\n";
  const std::string nvList = "GPU 0: Tesla T4 (UUID: GPU-1)\n";
  const std::string notice = "NVIDIA-SMI has failed because it couldn't communicate\n";
  const std::string rocm = "GPU[0]: Card series: Radeon\n";
  const std::string lspciReal = "01:00.0 VGA compatible controller [0300]: NVIDIA X [10de:1]\n";
  const std::string lspciBasic =
      "00:08.0 VGA compatible controller: Microsoft Corporation Basic Display Adapter\n";
  // Each case gives the installed tools, their answers, the models Detect must return in order (or
  // nullopt for a failed probe), and the exact calls expected.
  struct Case {
    const char* name;
    std::set<std::string> installed;
    std::map<std::pair<std::string, std::string>, std::string> answers;
    std::optional<std::vector<std::string>> wantModels;  // nullopt: "graphics probe failed"
    std::vector<std::pair<std::string, Args>> wantCalls;
    // Empty by default, so most cases give only plain answers.
    std::map<std::pair<std::string, std::string>, Output> outputs{};
  };
  // Read together, the cases show the rules: an installed vendor tool that fails ends the probe
  // with failure rather than falling back to lspci, while nvidia's exact no-devices notice with
  // exit 6 counts as an empty answer that skips -L but still lets rocm-smi be asked.
  const std::vector<Case> cases = {
      {"nvidia csv",
       {"nvidia-smi", "rocm-smi", "lspci"},
       {{{"nvidia-smi", kCSV}, nvCSV}},
       std::vector<std::string>{"Tesla T4", "Tesla T4"},
       {{"nvidia-smi", kCSVArgs}}},
      {"nvidia failure notice, then the list",
       {"nvidia-smi"},
       {{{"nvidia-smi", kCSV}, notice}, {{"nvidia-smi", "-L"}, nvList}},
       std::vector<std::string>{"Tesla T4"},
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}}},
      {"nvidia installed but failing: no PCI fallback",
       {"nvidia-smi", "lspci"},
       {{{"lspci", "-nn"}, lspciReal}},
       std::nullopt,
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}}},
      {"nvidia sees only virtual displays: no PCI fallback",
       {"nvidia-smi", "lspci"},
       {{{"nvidia-smi", kCSV}, "0, Parsec Virtual Display, 0\n"},
        {{"nvidia-smi", "-L"}, "GPU 0: Parsec Virtual Display (UUID: x)\n"},
        {{"lspci", "-nn"}, lspciReal}},
       std::nullopt,
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}}},
      {"nvidia failing, rocm answers",
       {"nvidia-smi", "rocm-smi", "lspci"},
       {{{"rocm-smi", "--showproductname"}, rocm}},
       std::vector<std::string>{"Radeon"},
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}, {"rocm-smi", kRocmArgs}}},
      {"rocm installed but failing: no PCI fallback",
       {"rocm-smi", "lspci"},
       {{{"lspci", "-nn"}, lspciReal}},
       std::nullopt,
       {{"rocm-smi", kRocmArgs}}},
      {"only the PCI lister",
       {"lspci"},
       {{{"lspci", "-nn"}, lspciReal}},
       std::vector<std::string>{"NVIDIA X [10de:1]"},
       {{"lspci", {"-nn"}}}},
      {"only the PCI lister, basic display only: found, empty",
       {"lspci"},
       {{{"lspci", "-nn"}, lspciBasic}},
       std::vector<std::string>{},
       {{"lspci", {"-nn"}}}},
      {"only the PCI lister, failing", {"lspci"}, {}, std::nullopt, {{"lspci", {"-nn"}}}},
      {"no tool", {}, {}, std::nullopt, {}},
      // The cards are gone and the driver says so: an answer, not a failed probe.
      {"nvidia finds no devices: none, without the PCI lister",
       {"nvidia-smi", "lspci"},
       {{{"lspci", "-nn"}, lspciReal}},
       std::vector<std::string>{},
       {{"nvidia-smi", kCSVArgs}},
       {{{"nvidia-smi", kCSV}, kNoDevices}}},
      {"nvidia finds no devices, the list says so too",
       {"nvidia-smi"},
       {{{"nvidia-smi", kCSV}, notice}},
       std::vector<std::string>{},
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}},
       {{{"nvidia-smi", "-L"}, kNoDevices}}},
      {"nvidia finds no devices, rocm answers",
       {"nvidia-smi", "rocm-smi"},
       {{{"rocm-smi", "--showproductname"}, rocm}},
       std::vector<std::string>{"Radeon"},
       {{"nvidia-smi", kCSVArgs}, {"rocm-smi", kRocmArgs}},
       {{{"nvidia-smi", kCSV}, kNoDevices}}},
      {"nvidia finds no devices, rocm failing: no answer",
       {"nvidia-smi", "rocm-smi"},
       {},
       std::nullopt,
       {{"nvidia-smi", kCSVArgs}, {"rocm-smi", kRocmArgs}},
       {{{"nvidia-smi", kCSV}, kNoDevices}}},
      // Only the whole notice counts; a failure that says more, or less, is no answer.
      {"nvidia failing with other words",
       {"nvidia-smi", "lspci"},
       {},
       std::nullopt,
       {{"nvidia-smi", kCSVArgs}, {"nvidia-smi", {"-L"}}},
       {{{"nvidia-smi", kCSV}, {"No devices were found, or the driver failed\n", 6}},
        {{"nvidia-smi", "-L"}, {"NVIDIA-SMI has failed because it couldn't communicate\n", 9}}}},
      {"a failing PCI lister that prints adapters is no answer",
       {"lspci"},
       {},
       std::nullopt,
       {{"lspci", {"-nn"}}},
       {{{"lspci", "-nn"}, {lspciReal, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner for each case keeps the calls of one case out of the next.
    FakeRunner runner;
    runner.installed = c.installed;
    runner.answers = c.answers;
    runner.outputs = c.outputs;
    auto cards = Detect(Context(), &runner);
    if (c.wantModels) {
      ASSERT_TRUE(cards) << cards.error().text;
      std::vector<std::string> models;
      for (const auto& card : *cards) models.push_back(card.Model);
      EXPECT_EQ(models, *c.wantModels);
    } else {
      ASSERT_FALSE(cards);
      EXPECT_EQ(cards.error().text, "graphics probe failed");
    }
    // Exact equality also proves that no tool outside wantCalls ran, such as lspci when a vendor
    // tool was installed.
    EXPECT_EQ(runner.calls, c.wantCalls);
  }
}

// The real operating system, with stand-in tools found in a directory of the test's own.
class DetectOS : public ::testing::Test {
 protected:
  DetectOS() : tools_(bin_.path()) {}
  // Searches only the temporary directory, so real tools on the machine are never found.
  OS os() const { return OS({bin_.path()}); }

  zarn::testing::TempDir bin_;
  zarn::testing::StandIns tools_;
};

TEST_F(DetectOS, RunsTheToolsWithTheirArgumentLists) {
  tools_.install("nvidia-smi");
  tools_.install("lspci");
  // The CSV query fails with status 9 and text that is not the no-devices notice, so Detect has to
  // fall back to -L.
  tools_.answer("nvidia-smi", "NVIDIA-SMI has failed\n", 9, kCSV);
  tools_.answer("nvidia-smi", "GPU 0: NVIDIA L4 (UUID: GPU-1)\nGPU 1: NVIDIA L4 (UUID: GPU-2)\n", 0,
                "-L");
  const OS runner = os();
  auto cards = Detect(Context(), &runner);
  ASSERT_TRUE(cards) << cards.error().text;
  ASSERT_EQ(cards->size(), 2u);
  // The second card, built from the -L list with its index 1 taken from "GPU 1".
  EXPECT_EQ((*cards)[1], (Card{1, "NVIDIA L4", 0, "nvidia"}));
  EXPECT_EQ(tools_.calls("nvidia-smi"), (std::vector<Args>{kCSVArgs, {"-L"}}));
  EXPECT_TRUE(tools_.calls("lspci").empty());
}

TEST_F(DetectOS, NoDevicesFoundIsAnAnswerAndOtherFailuresAreNot) {
  tools_.install("nvidia-smi");
  tools_.install("lspci");
  tools_.answer("lspci", "01:00.0 3D controller: NVIDIA X\n");
  // Exit 6 with exactly the no-devices notice is an empty, successful answer, and lspci is never
  // consulted.
  tools_.answer("nvidia-smi", "No devices were found\n", 6, kCSV);
  const OS runner = os();
  auto cards = Detect(Context(), &runner);
  ASSERT_TRUE(cards) << cards.error().text;
  EXPECT_TRUE(cards->empty());
  EXPECT_TRUE(tools_.calls("lspci").empty());

  // Replacing both answers turns the same setup into a failure: status 9 with other text, then an
  // empty -L list, also with status 9.
  tools_.answer("nvidia-smi", "NVIDIA-SMI has failed because it couldn't communicate\n", 9, kCSV);
  tools_.answer("nvidia-smi", "", 9, "-L");
  cards = Detect(Context(), &runner);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().text, "graphics probe failed");
}

// The tools run as root: the caller's PATH is never searched for them.
TEST_F(DetectOS, TheDefaultLooksInTheSystemDirectoriesNeverOnPath) {
  constexpr char kDecoy[] = "zarn-test-decoy-tool";
  tools_.install(kDecoy);
  // PATH is saved so it can be put back after the default OS has been queried.
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", bin_.path().c_str(), 1);
  // A default-constructed OS, which searches the system program directories rather than PATH.
  const OS system;
  const bool looked = system.Look(kDecoy);
  auto run = system.Run(Context(), kDecoy, {});
  ::setenv("PATH", saved.c_str(), 1);
  // Assertions come only after PATH is restored, because a failing ASSERT returns early and would
  // otherwise leave PATH pointing at the temporary directory for later tests.
  EXPECT_FALSE(looked);
  ASSERT_FALSE(run);
  // A missing program reports kNotFound rather than a run that failed.
  EXPECT_TRUE(run.error().Is(ErrorCode::kNotFound)) << run.error().text;
  EXPECT_TRUE(tools_.calls(kDecoy).empty());
  // Every system directory is absolute, so no search depends on the working directory.
  for (const std::string& dir : base::SystemProgramDirs()) {
    EXPECT_EQ(dir.front(), '/') << dir;
    EXPECT_NE(dir, bin_.path());
  }
}

TEST_F(DetectOS, LooksOnlyWhereItIsTold) {
  zarn::testing::TempDir other;
  zarn::testing::StandIns elsewhere(other.path());
  elsewhere.install("lspci");
  elsewhere.answer("lspci", "01:00.0 3D controller: NVIDIA X\n");
  // A file that is not executable, and a directory, are not programs.
  zarn::testing::Put(bin_ / "nvidia-smi", "#!/bin/sh\n");
  ::mkdir((bin_ / "rocm-smi").c_str(), 0755);
  const OS runner = os();
  // nvidia-smi exists but is not executable, and rocm-smi is a directory; neither counts as a
  // program.
  EXPECT_FALSE(runner.Look("nvidia-smi"));
  EXPECT_FALSE(runner.Look("rocm-smi"));
  EXPECT_FALSE(runner.Look("lspci"));
  EXPECT_FALSE(runner.Look(other / "lspci"));  // a path is not a name
  // Relative and empty entries in the directory list are ignored, so nothing is found through
  // them.
  EXPECT_FALSE(OS({"relative/dir", ""}).Look("sh"));
  // A directory that does not exist is passed over, and the search goes on to the next one.
  EXPECT_TRUE(OS({"/nonexistent", other.path()}).Look("lspci"));
  auto none = Detect(Context(), &runner);
  ASSERT_FALSE(none);
  // Finding no tool at all is a failed probe, not an empty list.
  EXPECT_EQ(none.error().text, "graphics probe failed");
  auto run = runner.Run(Context(), "lspci", {"-nn"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(ErrorCode::kNotFound));
  // Run refuses a name Look cannot find and does not start the copy in the other directory.
  EXPECT_TRUE(elsewhere.calls("lspci").empty());

  const OS found({other.path()});
  auto cards = Detect(Context(), &found);
  ASSERT_TRUE(cards) << cards.error().text;
  // From lspci, the card gets index 0 and, as its model, the text after the device class and
  // colon.
  EXPECT_EQ(*cards, (std::vector<Card>{{0, "NVIDIA X", 0, "lspci"}}));
}

// True once the process is gone (or a zombie nobody has reaped yet).
bool Gone(pid_t pid) {
  // Signal 0 only checks whether the process exists; any failure is taken to mean it has gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name in parentheses; rfind passes over any ')' inside the
  // name, and the letter sits two characters on, after a space.
  const auto close = line.rfind(')');
  // 'Z' marks a zombie, a process that has exited but not been reaped, so it counts as gone.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    // An empty or still unwritten file fails the read, so the loop waits and tries again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST_F(DetectOS, AHungToolIsKilledWithItsChildrenAfterTheProbeTimeout) {
  tools_.install("nvidia-smi");
  tools_.install("lspci");
  tools_.hang("nvidia-smi");
  const OS runner = os();
  const auto start = std::chrono::steady_clock::now();
  // A 300ms timeout per probe; the 10s bound on took leaves room for slow machines while still
  // catching a detector that keeps waiting on the hung tool.
  auto cards = Detect(Context(), &runner, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().text, "graphics probe failed");
  EXPECT_LT(took, 10s);
  // Timed out once: not asked again with -L.
  EXPECT_EQ(tools_.calls("nvidia-smi"), std::vector<Args>{kCSVArgs});
  const pid_t child = ReadPid(tools_.path("nvidia-smi") + ".child");
  ASSERT_GT(child, 0);
  // Waits up to 250 x 20ms = 5s for the child to vanish or become a zombie.
  for (int i = 0; i < 250 && !Gone(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(child));
}

TEST_F(DetectOS, CancellingTheCallerEndsDetectionAtOnce) {
  tools_.install("rocm-smi");
  tools_.install("lspci");
  tools_.hang("rocm-smi");
  const OS runner = os();
  Context ctx;
  // Cancels only once the child's pid has been written, that is, once rocm-smi is really running,
  // so cancellation hits a live tool.
  std::thread canceller([&] {
    ReadPid(tools_.path("rocm-smi") + ".child");
    ctx.cancel();
  });
  auto cards = Detect(ctx, &runner);
  // Joined before any assertion, because a failing ASSERT would otherwise destroy a joinable
  // thread, and that terminates the process.
  canceller.join();
  ASSERT_FALSE(cards);
  EXPECT_TRUE(cards.error().Is(ErrorCode::kCancelled)) << cards.error().text;
  // Cancellation ends the whole probe: lspci is never started afterwards.
  EXPECT_TRUE(tools_.calls("lspci").empty());

  // An already cancelled context starts nothing.
  auto again = Detect(ctx, &runner);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kCancelled));
  // Still only the one call from the first Detect: the second, with ctx already cancelled, ran no
  // tool.
  EXPECT_EQ(tools_.calls("rocm-smi").size(), 1u);
}

}  // namespace
}  // namespace zarn::gpu
