#include "update/systemctl.hpp"

#include <time.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace zarn::update {
namespace {

constexpr std::string_view kUnitPrefix = "zarn-agent@";
constexpr std::string_view kUnitSuffix = ".service";
// A heartbeat file holds one decimal number; anything longer is not one.
constexpr std::size_t kMaxHeartbeatBytes = 64;
// `systemctl show --value` of one number.
constexpr std::size_t kMaxShowBytes = 256;

std::string_view ProgramOf(const Systemctl& s) {
  return s.Program.empty() ? kSystemctl : std::string_view(s.Program);
}

// The program to run as root: a path as it is given (the tests' stand-ins), a bare name only
// from the system directories. PATH is the caller's environment, and a directory in it that
// someone else can write would hand them root.
Result<std::string> Resolve(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  auto found = base::FindProgram(program, base::SystemProgramDirs());
  if (!found) return Fail(SysError("exec", program, ENOENT));
  return std::move(*found);
}

Result<base::RunResult> RunSystemctl(std::string_view program, const std::vector<std::string>& args,
                                     const base::RunOptions& opts = {}) {
  auto path = Resolve(program);
  if (!path) return Fail(path.error());
  return base::RunProgram(*path, args, opts);
}

// Runs systemctl with its output discarded; a non-zero exit is a failure naming the status.
Status Run(std::string_view program, std::vector<std::string> args) {
  auto run = RunSystemctl(program, args);
  if (!run) return Fail(run.error());
  if (!run->ok()) return Fail(run->describe());
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string UnitName(std::string_view agent) {
  return std::string(kUnitPrefix) + std::string(agent) + std::string(kUnitSuffix);
}

std::vector<std::string> ParseUnitList(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : base::Split(output, '\n')) {
    std::size_t i = 0;
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    const std::string_view first = line.substr(i, end - i);
    if (first.size() < kUnitPrefix.size() + kUnitSuffix.size()) continue;
    if (!base::StartsWith(first, kUnitPrefix) || !base::EndsWith(first, kUnitSuffix)) continue;
    const std::string_view name =
        first.substr(kUnitPrefix.size(), first.size() - kUnitPrefix.size() - kUnitSuffix.size());
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> Systemctl::ListUnits() const {
  base::RunOptions opts;
  opts.capture = true;
  // The pattern reaches systemctl as it is: no shell expands it.
  auto run =
      RunSystemctl(ProgramOf(*this),
                   {"list-units", "--type=service", "--all", "--no-legend", "zarn-agent@*"}, opts);
  if (!run) return Fail(run.error());
  // systemctl may exit non-zero and still list units; only a silent failure counts.
  if (!run->ok() && run->output.empty()) return Fail(run->describe());
  return ParseUnitList(run->output);
}

Status Systemctl::Restart(const std::string& name) const {
  return Run(ProgramOf(*this), {"restart", UnitName(name)});
}

bool Systemctl::Active(const std::string& name) const {
  auto run = RunSystemctl(ProgramOf(*this), {"is-active", "--quiet", UnitName(name)});
  return run && run->ok();
}

Status Systemctl::EnableNow(const std::string& name) const {
  return update::EnableNow(name, ProgramOf(*this));
}

Status Systemctl::Stop(const std::string& name) const {
  return StopDisable(name, ProgramOf(*this));
}

std::optional<Time> Systemctl::Heartbeat(const std::string& name) const {
  // The file belongs to the service: read without following links, never from a FIFO or device.
  auto root = base::Dir::Open(DataRoot.empty() ? std::string(base::kDefaultDataRoot) : DataRoot);
  if (!root) return std::nullopt;
  auto text = root->read(base::JoinPath(name, kHeartbeatFile), kMaxHeartbeatBytes);
  if (!text) return std::nullopt;
  std::string_view digits = base::TrimView(*text);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  auto ms = base::ParseInt64(digits);
  if (!ms) return std::nullopt;
  return Time(std::chrono::milliseconds(*ms));
}

std::optional<Time> Systemctl::Started(const std::string& name) const {
  base::RunOptions opts;
  opts.capture = true;
  opts.maxOutput = kMaxShowBytes;
  auto run = RunSystemctl(
      ProgramOf(*this),
      {"show", "--property=ExecMainStartTimestampMonotonic", "--value", UnitName(name)}, opts);
  if (!run || !run->ok()) return std::nullopt;
  auto micros = base::ParseInt64(base::TrimView(run->output));
  if (!micros || *micros <= 0) return std::nullopt;  // 0: never started
  return FromMonotonic(std::chrono::microseconds(*micros));
}

std::optional<Time> FromMonotonic(std::chrono::microseconds at) {
  timespec mono{};
  if (::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const std::chrono::nanoseconds monoNow =
      std::chrono::seconds(mono.tv_sec) + std::chrono::nanoseconds(mono.tv_nsec);
  // Rounded up: a heartbeat stamped in the same millisecond as the start came before it.
  return std::chrono::ceil<std::chrono::milliseconds>(now - (monoNow - at));
}

Status EnableNow(const std::string& name, std::string_view program) {
  return Run(program, {"enable", "--now", UnitName(name)});
}

Status StopDisable(const std::string& name, std::string_view program) {
  (void)Run(program, {"disable", UnitName(name)});  // an instance that was never enabled is fine
  return Run(program, {"stop", UnitName(name)});
}

}  // namespace zarn::update
