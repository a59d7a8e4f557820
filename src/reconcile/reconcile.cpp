#include "reconcile/reconcile.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "agent/layout.hpp"
#include "agent/wallet_home.hpp"
#include "base/dir.hpp"
#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "bindings/bindings.hpp"
#include "eth/key.hpp"
#include "ledger/client.hpp"
#include "ledger/envelope.hpp"

namespace zarn::reconcile {
namespace {

// config.toml holds a handful of keys, x-accounts.toml one short table per account; a file
// larger than this is not one of them.
constexpr std::size_t kMaxConfigBytes = 16u << 20;
constexpr std::string_view kAdapterSrc = "adapter";
constexpr std::string_view kAccountSrc = "x-account";
constexpr std::string_view kRole = "light-node";

// What every step of one run needs.
struct Pass {
  const Context& ctx;
  const Options& opts;
  const SecureBytes* passphrase;  // null for plain key files

  void log(std::string_view line) const {
    if (opts.Log) opts.Log(base::LogSafe(line));
  }
};

// "gpu" + decimal digits: the name pattern of adapter agents.
bool IsAdapterName(std::string_view name) {
  if (!base::StartsWith(name, "gpu") || name.size() == 3) return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every present derived agent gets its wallet key and its service enabled on every run (both
// change nothing the second time), so a card that came back, or an agent whose first enable
// failed, is served again.
// A wallet key is sealed exactly when the ledger key is: without the passphrase of an encrypted
// ledger key the wallet key waits for a run that has it.
Status giveWallet(const Pass& run, const agent::Layout& layout) {
  auto st = agent::EnsureWallet(layout, run.passphrase);
  if (!st && st.error().Is(ErrorCode::kNeedsPassphrase)) {
    run.log("left the wallet key of " + layout.Name +
            " for later: its ledger key is encrypted and no passphrase was given");
    return {};
  }
  return st;
}

// A derived agent: a light node labelled after its card or account, with no referral.
Result<agent::Layout> create(const Pass& run, const std::string& name, const std::string& payout,
                             const std::string& label, std::string_view src) {
  agent::CreateOptions opts;
  opts.root = run.opts.Root;
  opts.name = name;
  opts.payout = payout;
  opts.label = label;
  opts.role = kRole;
  opts.src = src;
  opts.passphrase = run.passphrase;
  return agent::Create(opts);
}

// A failed enable is not reported: the next run tries again.
void enable(const Pass& run, const std::string& name) {
  if (run.opts.System != nullptr) (void)run.opts.System->EnableNow(name);
}

// Tells the ledger that a retired adapter agent is offline, signed with its own key.
Status reportGone(const Pass& run, const agent::Layout& layout) {
  auto key = agent::OpenKey(layout, run.passphrase);
  if (!key) return Fail(key.error());
  std::vector<std::string> urls = run.opts.LedgerURLs;
  if (urls.empty()) {
    auto defaults = ledger::ResolveURLs("");
    if (!defaults) return Fail(defaults.error());
    urls = std::move(*defaults);
  }
  auto seq = agent::NextSeq(layout);
  if (!seq) return Fail(seq.error());
  nlohmann::ordered_json body = {
      {"kind", "offline"},   {"message", layout.Name + " adapter not present"},
      {"stack", ""},         {"version", std::string(settings::kVersion)},
      {"platform", "linux"},
  };
  if (!layout.Meta.GPUModel.empty()) body["gpuModel"] = layout.Meta.GPUModel;
  auto env = ledger::Sign(*key, "report", *seq, body, base::NowMillis());
  if (!env) return Fail(env.error());
  ledger::Client client;
  client.URLs = std::move(urls);
  client.Agent = "zarn-agent/" + std::string(settings::kVersion);
  auto posted = client.Post(run.ctx, "report", *env);
  if (posted.err) return Fail(*posted.err);
  return {};
}

Status adapters(const Pass& run) {
  const Options& o = run.opts;
  auto cards = gpu::Detect(run.ctx, o.GPU);
  if (!cards) {
    run.log(cards.error().text + "; leaving adapter agents in place");
    return {};
  }
  const std::string payout = findPayout(o.Root, o.ConfigDir).value_or("");
  std::set<std::string> present;
  for (const gpu::Card& card : *cards) {
    const std::string name = "gpu" + std::to_string(card.Index);
    present.insert(name);
    auto layout = agent::Open(o.Root, name);
    bool created = false;
    if (!layout) {
      if (payout.empty()) {
        run.log("skip " + name + ": no payout configured");
        continue;
      }
      layout = create(run, name, payout, card.Model, kAdapterSrc);
      if (!layout) return Fail(layout.error());
      created = true;
    }
    // The facts are saved before the service starts: it reads them once, at start, for the
    // bodies it sends.
    layout->Meta.GPUIndex = card.Index;
    layout->Meta.GPUModel = card.Model;
    layout->Meta.GPUVramMiB = card.VRAMMiB;
    if (auto st = agent::SaveMeta(*layout); !st) return st;
    if (auto st = giveWallet(run, *layout); !st) return st;
    if (created) run.log("created " + name);
    enable(run, name);
  }

  std::vector<std::string> gone;
  auto listed = agent::ForEach(o.Root, [&](const std::string& dirName, const agent::Meta&) {
    if (IsAdapterName(dirName) && present.count(dirName) == 0) gone.push_back(dirName);
    return true;
  });
  if (!listed) return Fail(listed.error());
  for (const auto& name : gone) {
    auto layout = agent::Open(o.Root, name);
    if (!layout) continue;
    (void)reportGone(run, *layout);  // the ledger learns of it on the next run at the latest
    if (o.System != nullptr) {
      if (auto st = o.System->Stop(name); !st) run.log("stop " + name + ": " + st.error().text);
    }
    run.log(name + " adapter not present; directory kept");
  }
  return {};
}

// Brings an existing account agent's X facts in line with its row; writes only on a change.
Status touchBinding(agent::Layout& layout, const bindings::Account& row) {
  if (layout.Meta.XHandle == row.Handle && layout.Meta.XUserID == row.UserID) return {};
  layout.Meta.XHandle = row.Handle;
  layout.Meta.XUserID = row.UserID;
  return agent::SaveMeta(layout);
}

Status accounts(const Pass& run) {
  const Options& o = run.opts;
  auto text = base::ReadConfigFile(o.ConfigDir, bindings::kFileName, kMaxConfigBytes);
  if (!text) return Fail(text.error());
  if (!*text) return {};
  auto rows = bindings::Parse(**text);
  if (!rows) return Fail(rows.error());
  text->reset();
  const std::string payout = findPayout(o.Root, o.ConfigDir).value_or("");
  for (const bindings::Account& row : *rows) {
    auto layout = agent::Open(o.Root, row.Agent);
    if (layout) {
      if (auto st = touchBinding(*layout, row); !st) return st;
      if (auto st = giveWallet(run, *layout); !st) return st;
      enable(run, row.Agent);
      continue;
    }
    if (payout.empty()) {
      return Fail("payout is required in " + base::JoinPath(o.ConfigDir, base::kConfigFile) +
                  " before creating " + row.Agent);
    }
    layout = create(run, row.Agent, payout, row.Handle, kAccountSrc);
    if (!layout) return Fail(layout.error());
    layout->Meta.XHandle = row.Handle;
    layout->Meta.XUserID = row.UserID;
    if (auto st = agent::SaveMeta(*layout); !st) return st;
    if (auto st = giveWallet(run, *layout); !st) return st;
    run.log("created agent " + row.Agent);
    enable(run, row.Agent);
  }
  return {};
}

}  // namespace

std::optional<std::string> payoutLine(std::string_view text) {
  for (const std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimView(raw);
    if (line.empty() || line.front() == '#' || !base::StartsWith(line, "payout")) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::TrimView(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    value = base::TrimView(value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> findPayout(std::string_view root, std::string_view configDir) {
  auto config = base::ReadConfigFile(configDir, base::kConfigFile, kMaxConfigBytes);
  if (config && *config) {
    if (auto value = payoutLine(**config)) return eth::ChecksumAddress(*value);
  }
  std::string payout;
  auto listed = agent::ForEach(root, [&](const std::string&, const agent::Meta& meta) {
    payout = meta.Payout;
    return payout.empty();  // stop at the first agent that has one
  });
  if (!listed) return Fail(listed.error());
  return payout;
}

Status Run(const Context& ctx, Options opts) {
  if (opts.Root.empty()) opts.Root = std::string(agent::kDefaultRoot);
  if (opts.ConfigDir.empty()) opts.ConfigDir = std::string(base::kDefaultConfigDir);
  const SecureBytes* passphrase =
      opts.Passphrase != nullptr && !opts.Passphrase->empty() ? opts.Passphrase : nullptr;
  const Pass run{ctx, opts, passphrase};
  if (auto st = adapters(run); !st) run.log("adapters: " + st.error().text);
  return accounts(run);
}

}  // namespace zarn::reconcile
