// Graphics adapter detection: the vendors' tools first, the PCI lister only on a machine with
// neither, their text output parsed into cards. Adapters of remote-desktop and virtual-display
// software are dropped by name. Programs are reached through Runner, so detection runs on
// canned output in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zarn::gpu {

inline constexpr std::string_view kProbeFailed = "graphics probe failed";
// nvidia-smi's whole answer (with a non-zero exit) when its driver finds no card.
inline constexpr std::string_view kNvidiaNoDevices = "No devices were found";
// Each probe (one tool, with its retry) gets this long before it is killed.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// One detected adapter.
struct Card {
  std::int64_t Index = 0;  // the tool's own number, or the position among lspci's adapters
  std::string Model;
  std::int64_t VRAMMiB = 0;  // 0 when the source does not tell
  std::string Source;        // "nvidia", "rocm" or "lspci"

  bool operator==(const Card&) const = default;
};

// What a program that ran said, and how it ended.
struct Output {
  std::string text;  // standard output and standard error together
  int exitCode = 0;  // -1 when a signal ended it
  bool ok() const { return exitCode == 0; }
};

// External programs, by name.
class Runner {
 public:
  virtual ~Runner() = default;
  // True when a program of that name can be run.
  virtual bool Look(const std::string& name) const = 0;
  // Runs the program with the argument list (no shell) under ctx and gives its standard output
  // and standard error together, with its exit status. Not starting and ctx ending are
  // failures; a non-zero exit is not, since a tool may answer with one ("No devices were
  // found").
  virtual Result<Output> Run(const Context& ctx, const std::string& name,
                             const std::vector<std::string>& args) const = 0;
};

// The operating system: programs are found in a list of directories (when none is given, the
// system directories of base::SystemProgramDirs, never PATH: the tools run as root) and run by
// their absolute path through base::RunProgram.
class OS : public Runner {
 public:
  OS() = default;
  explicit OS(std::vector<std::string> dirs) : dirs_(std::move(dirs)), fixed_(true) {}
  bool Look(const std::string& name) const override;
  Result<Output> Run(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args) const override;

 private:
  std::vector<std::string> dirs() const;
  std::vector<std::string> dirs_;
  bool fixed_ = false;
};

// The machine's adapters; the list may be empty when it comes from the PCI lister, or when
// every installed vendor tool answers that it finds no device (nvidia-smi's "No devices were
// found" once the last card is gone). Fails with kProbeFailed when no probe can tell: no tool
// is installed, an installed vendor tool fails otherwise, hangs or lists no card (its numbering
// is what the adapter agents are named by, so the PCI lister, which numbers differently, must
// not stand in for it), or the PCI lister fails. A cancelled ctx ends the detection with its
// error. runner null: OS. Each probe (one tool) is given probeTimeout.
Result<std::vector<Card>> Detect(const Context& ctx, const Runner* runner = nullptr,
                                 std::chrono::milliseconds probeTimeout = kProbeTimeout);

// The parsers never fail: lines they do not understand are skipped.
std::vector<Card> parseNvidiaCSV(std::string_view text);
std::vector<Card> parseNvidiaList(std::string_view text);
std::vector<Card> parseRocm(std::string_view text);
std::vector<Card> parseLspci(std::string_view text);

// True when the model names an adapter of remote-desktop or virtual-display software.
bool virtualName(std::string_view model);

}  // namespace zarn::gpu
