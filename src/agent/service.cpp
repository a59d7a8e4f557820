/*
 * Runs one agent's ledger bookkeeping: Run takes the run lock and calls Tick until the context is
 * cancelled, waiting the long interval after an accepted heartbeat and the short retry interval
 * otherwise. Tick registers once per Service, reports a pending update outcome, then sends a
 * heartbeat and stamps last-heartbeat. Every message goes through deliver, which takes a fresh
 * sequence number from NextSeq, signs it with Key and posts it through the one Client, retrying
 * with growing pauses. The registered and started flags carry state across ticks, so register
 * succeeds once and OnStart runs once.
 */
#include "agent/service.hpp"

#include <thread>

#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "net/url.hpp"

namespace zarn::agent {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// Zero or negative durations mean unset and take the default d.
milliseconds OrDefault(milliseconds v, milliseconds d) { return v.count() > 0 ? v : d; }

}  // namespace

std::string LedgerHost(std::string_view url) {
  const auto u = net::ParseURL(url);
  // A URL that does not parse, or has no host, is logged whole.
  return u && !u->host.empty() ? u->host : std::string(url);
}

void Service::log(std::string_view line) const {
  if (Log) Log(base::LogSafe(line));
}

ordered_json Service::registerBody() const {
  const Meta& m = Layout.Meta;
  ordered_json b = {{"version", Version.empty() ? std::string(kDefaultVersion) : Version},
                    {"platform", "linux"},
                    {"label", m.Label},
                    {"role", m.Role},
                    {"payout", m.Payout}};
  if (!m.Ref.empty()) b["ref"] = m.Ref;
  if (!m.Src.empty()) b["src"] = m.Src;
  if (!m.GPUModel.empty()) {
    b["gpuModel"] = m.GPUModel;
    if (m.GPUVramMiB > 0) b["gpuVramMiB"] = m.GPUVramMiB;
  }
  return b;
}

ordered_json Service::heartbeatBody(const std::optional<UpdateRecord>& pending) const {
  const Meta& m = Layout.Meta;
  ordered_json b = {{"version", Version.empty() ? std::string(kDefaultVersion) : Version},
                    {"code", m.Code.empty() ? std::string("light") : m.Code}};
  if (!m.GPUModel.empty()) {
    b["gpuModel"] = m.GPUModel;
    if (m.GPUVramMiB > 0) b["gpuVramMiB"] = m.GPUVramMiB;
  }
  if (pending && !pending->Reported) {
    b["updateFrom"] = pending->From;
    b["updateTo"] = pending->To;
    b["updateOutcome"] = pending->Outcome;
  }
  return b;
}

ordered_json Service::reportBody(const UpdateRecord& r) const {
  return {
      {"kind", "update"},    {"message", r.From + " -> " + r.To + " " + r.Outcome},
      {"stack", ""},         {"version", Version.empty() ? std::string(kDefaultVersion) : Version},
      {"platform", "linux"}, {"from", r.From},
      {"to", r.To},          {"outcome", r.Outcome}};
}

Status Service::deliver(const Context& ctx, std::string_view type, const ordered_json& body) {
  // With Attempts and RetryDelay unset, a message gets 3 tries with base pause 400 ms.
  const int attempts = Attempts > 0 ? Attempts : 3;
  const milliseconds retryDelay = OrDefault(RetryDelay, milliseconds(400));
  std::string lastError;
  for (int i = 1; i <= attempts; ++i) {
    // A local failure ends delivery at once; it is logged like a try that reached no ledger.
    auto localFailure = [&](const Error& e) {
      log(base::Substitute("%s failed status=%d ledger=%s error=%s",
                           {std::string(type), "0", "", e.text}));
      return Fail(e);
    };
    // Each try takes a new sequence number, so a retry is signed with a different number than the
    // try before it.
    auto seq = NextSeq(Layout);
    if (!seq) return localFailure(seq.error());
    const std::int64_t now = Now ? Now() : base::NowMillis();
    auto env = ledger::Sign(Key, type, *seq, body, now);
    if (!env) return localFailure(env.error());
    ledger::ReplyResult r = Client.Post(ctx, type, *env);
    const std::string host = LedgerHost(r.reply.Ledger);
    if (r.reply.OK) {
      log(base::Substitute("%s ok seq=%d ledger=%s",
                           {std::string(type), std::to_string(*seq), host}));
      return {};
    }
    // The ledger's own error text wins over the transport error; with neither, the error is empty.
    lastError = !r.reply.Error.empty() ? r.reply.Error : (r.err ? r.err->text : "");
    log(base::Substitute("%s failed status=%d ledger=%s error=%s",
                         {std::string(type), std::to_string(r.reply.Status), host, lastError}));
    const int status = r.reply.Status;
    // These statuses end the retries at once; any other status, including a post that got no
    // reply, is tried again.
    if (status == 400 || status == 409 || status == 413) break;
    if (i == attempts) break;
    // The pause grows with the try number: with the defaults, 400 ms after the first try and 800
    // ms after the second, none after the last.
    const milliseconds pause = retryDelay * i;
    if (Sleep) {
      Sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return Fail(lastError);
}

bool Service::Tick(const Context& ctx) {
  if (!registered) {
    // A failed register ends the tick before any report or heartbeat; it is tried again next tick.
    if (!deliver(ctx, "register", registerBody())) return false;
    registered = true;
  }

  // Report the last update's outcome once; the heartbeat carries it when the report fails.
  std::optional<UpdateRecord> pending = LoadUpdate ? LoadUpdate() : std::nullopt;
  if (pending && pending->Reported) pending.reset();
  // An accepted report is marked and dropped, so the heartbeat does not carry it too.
  if (pending && deliver(ctx, "report", reportBody(*pending))) {
    if (MarkUpdateReported) MarkUpdateReported();
    pending.reset();
  }

  // When the report failed, this heartbeat carries the outcome instead.
  if (!deliver(ctx, "heartbeat", heartbeatBody(pending))) return false;
  const std::int64_t now = Now ? Now() : base::NowMillis();
  // The stamp is best effort: an unopenable directory or a failed write still counts the tick as
  // accepted.
  if (auto dir = OpenDir(Layout)) {
    (void)dir->writeInPlace("last-heartbeat", std::to_string(now) + "\n", 0644);
  }
  // Marked only after the heartbeat carrying the outcome was accepted, so it is not sent again.
  if (pending && MarkUpdateReported) MarkUpdateReported();
  // The start hook waits for this first stamp: the updater's health check reads it, and a
  // slow hook must not hold it back.
  if (!started) {
    started = true;
    if (OnStart) OnStart(ctx);
  }
  return true;
}

Status Service::Run(const Context& ctx) {
  auto lock = LockRun(Layout);
  if (!lock) return Fail(lock.error());
  log("agent " + Layout.Meta.Address + " bookkeeping");
  const milliseconds interval = OrDefault(Interval, std::chrono::seconds(300));
  const milliseconds retry = OrDefault(RetryEvery, std::chrono::seconds(15));
  while (!ctx.done()) {
    const bool ok = Tick(ctx);
    // An accepted tick waits the full interval (300 s by default); a failed one retries after 15
    // s.
    ctx.sleepFor(ok ? interval : retry);
  }
  lock->reset();
  return {};
}

}  // namespace zarn::agent
