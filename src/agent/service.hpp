// The long-running register/heartbeat loop of one agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/layout.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "eth/key.hpp"
#include "ledger/client.hpp"

namespace zarn::agent {

inline constexpr std::string_view kDefaultVersion = "0.5.0";

// The outcome of the last self-update as the updater left it for the services to report.
struct UpdateRecord {
  std::string From;
  std::string To;
  std::string Outcome;
  bool Reported = false;
};

struct Service {
  agent::Layout Layout;
  eth::Key Key;
  // One client for the whole run, so a promoted base stays first.
  ledger::Client Client;
  std::string Version;  // empty: kDefaultVersion
  // Zero or negative values take the defaults: 300 s, 15 s, 3 tries, 400 ms.
  std::chrono::milliseconds Interval{0};
  std::chrono::milliseconds RetryEvery{0};
  int Attempts = 0;
  std::chrono::milliseconds RetryDelay{0};
  std::function<std::int64_t()> Now;                     // Unix ms; absent: the system clock
  std::function<void(std::chrono::milliseconds)> Sleep;  // pause between tries
  // One line, with control characters escaped and key-shaped hex masked.
  std::function<void(std::string_view)> Log;
  // Called once per process, on the service thread, after the first accepted heartbeat and
  // its last-heartbeat stamp.
  std::function<void(const Context&)> OnStart;
  // The update record of the data root: nullopt when absent or unreadable. The updater's
  // library owns the file; the command wires these two in.
  std::function<std::optional<UpdateRecord>()> LoadUpdate;
  std::function<void()> MarkUpdateReported;

  bool registered = false;
  bool started = false;  // OnStart has been called

  // Runs until ctx is cancelled (no error then). Fails at once with "agent is already
  // running" or a lock-file error when the run lock cannot be taken.
  Status Run(const Context& ctx);
  // One cycle; true when this cycle's heartbeat was accepted.
  bool Tick(const Context& ctx);
  // Signs and posts one message, retrying within the cycle; no error when accepted.
  Status deliver(const Context& ctx, std::string_view type, const nlohmann::ordered_json& body);
  // Passes a line through base::LogSafe to Log.
  void log(std::string_view line) const;

  nlohmann::ordered_json registerBody() const;
  nlohmann::ordered_json heartbeatBody(const std::optional<UpdateRecord>& pending) const;
  nlohmann::ordered_json reportBody(const UpdateRecord& r) const;
};

// The host of a base URL for log lines; the URL itself when it does not parse or has no host.
std::string LedgerHost(std::string_view url);

}  // namespace zarn::agent
