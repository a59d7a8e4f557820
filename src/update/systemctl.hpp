// The one place that talks to systemd: each agent runs as an instance of the template unit
// zarn-agent@.service, named after the agent. systemctl, from the system directories, is run
// with fixed argument lists and no shell, and an agent's health is read from its heartbeat file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "update/install.hpp"

namespace zarn::update {

inline constexpr std::string_view kSystemctl = "systemctl";
inline constexpr std::string_view kHeartbeatFile = "last-heartbeat";

// "zarn-agent@" + name + ".service"
std::string UnitName(std::string_view agent);

// Agent names in `systemctl list-units` output, in order: the first field of each line when it
// is an instance unit of the template.
std::vector<std::string> ParseUnitList(std::string_view output);

struct Systemctl {
  std::string DataRoot;  // only Heartbeat reads it
  // The systemctl program: empty is "systemctl"; a name without a slash is found only in the
  // system directories (base::SystemProgramDirs, never PATH), a path is run as it is.
  std::string Program{};

  Result<std::vector<std::string>> ListUnits() const;
  Status Restart(const std::string& name) const;
  // True exactly when systemd reports the instance active.
  bool Active(const std::string& name) const;
  Status EnableNow(const std::string& name) const;
  Status Stop(const std::string& name) const;
  // The instant in <DataRoot>/<name>/last-heartbeat; nothing when it is missing or unreadable.
  std::optional<Time> Heartbeat(const std::string& name) const;
  // When systemd last started the instance's main process (ExecMainStartTimestampMonotonic,
  // in microseconds); nothing when it never did or cannot tell. A heartbeat stamped before it
  // was written by a process that the start replaced.
  std::optional<Time> Started(const std::string& name) const;
};

// The wall-clock time of an instant of the monotonic clock, rounded up to the millisecond.
std::optional<Time> FromMonotonic(std::chrono::microseconds at);

// Without a data root, for callers that only start and stop instances.
Status EnableNow(const std::string& name, std::string_view program = kSystemctl);
// Disables, then stops; only the stop decides the result.
Status StopDisable(const std::string& name, std::string_view program = kSystemctl);

}  // namespace zarn::update
