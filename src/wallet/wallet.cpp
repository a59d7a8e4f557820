/*
 * Implements the wallet operations on top of the agent layout, the wallet's home files and the
 * ledger client. openPair opens, in order, the layout, the agent directory, the wallet home and
 * its document, the ledger key, then the wallet key. Create signs a "bind" message with both keys,
 * posts it, and only after the ledger accepts does it write its fields through updateDoc.
 * postSigned signs once with the next sequence number and reposts that same envelope when a spend
 * fails. Show reads the local files only, while ApplyLimit, AllowPayee and SetKilled change the
 * document through updateDoc.
 */
#include "wallet/wallet.hpp"

#include "agent/wallet_home.hpp"
#include "base/files.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "keys/store.hpp"
#include "ledger/client.hpp"
#include "ledger/envelope.hpp"
#include "wallet/amounts.hpp"
#include "wallet/store.hpp"

namespace zarn::wallet {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// Failed spend attempt n sleeps n × 200 ms, the fourth included, so four failures wait 200 + 400 +
// 600 + 800 = 2000 ms in all.
constexpr int kSpendAttempts = 4;
constexpr milliseconds kSpendPause{200};

// Wipes the keys it watches on every way out of a scope.
class KeyWiper {
 public:
  // Holds raw pointers, so the watched keys must outlive the wiper; each one is wiped through
  // wipeKey when the wiper is destroyed.
  explicit KeyWiper(std::initializer_list<eth::Key*> keys) : keys_(keys) {}
  ~KeyWiper() {
    for (eth::Key* k : keys_) wipeKey(*k);
  }
  KeyWiper(const KeyWiper&) = delete;
  KeyWiper& operator=(const KeyWiper&) = delete;

 private:
  std::vector<eth::Key*> keys_;
};

std::string_view TrimSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string AgentLink(std::string_view base, std::string_view address) {
  return std::string(TrimSlashes(base)) + "/agents/" + std::string(address);
}

// A caller's non-empty list is used as given; only an empty one is replaced by what
// ledger::ResolveURLs("") gives, its error included.
Result<std::vector<std::string>> BasesOrDefault(const std::vector<std::string>& urls) {
  if (!urls.empty()) return urls;
  return ledger::ResolveURLs("");
}

// Milliseconds since the epoch; duration_cast truncates, so 1.9 ms counts as 1.
std::int64_t Millis(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// A wallet that has no home yet has no key either.
Error NoWalletKey(const agent::Layout& layout) {
  // Reports ENOENT for the path where the wallet key would live, root (or the default root), the
  // wallets directory, the agent's name, then keys/wallet.key, so a wallet with no home reads as a
  // missing key file.
  return SysError(
      "open",
      base::JoinPath(agent::RootOrDefault(layout.Root),
                     std::string(agent::kWalletsDir) + "/" + layout.Name + "/keys/wallet.key"),
      ENOENT);
}

// A transport error is reported as it is; otherwise the reply's status becomes a kFailed "HTTP
// <status>" error, for example "HTTP 502".
Error ReplyError(const ledger::ReplyResult& r) {
  if (r.err) return *r.err;
  return Error{ErrorCode::kFailed, "HTTP " + std::to_string(r.reply.Status)};
}

}  // namespace

void wipeKey(eth::Key& key) { key.wipe(); }

// A missing keys directory becomes the same ENOENT on keys/wallet.key that a missing file gives;
// any other error passes through unchanged.
Result<eth::Key> OpenWalletKey(const base::Dir& home, const SecureBytes* passphrase) {
  auto keysDir = home.sub(agent::kWalletKeysDir);
  if (!keysDir) {
    if (keysDir.error().Is(ErrorCode::kNotFound)) {
      return Fail(SysError("open", home.pathOf("keys/wallet.key"), ENOENT));
    }
    return Fail(keysDir.error());
  }
  return keys::Store(std::move(*keysDir)).Open("wallet", passphrase);
}

Pair::~Pair() {
  wipeKey(LedgerKey);
  wipeKey(WalletKey);
}

Result<Pair> openPair(std::string_view root, std::string_view name, const SecureBytes* passphrase) {
  Pair p;
  auto layout = agent::Open(root, name);
  if (!layout) return Fail(layout.error());
  p.Layout = std::move(*layout);
  auto dir = agent::OpenDir(p.Layout);
  if (!dir) return Fail(dir.error());
  p.Dir = std::move(*dir);
  // A wallet without a home yet has the default document and no key; the ledger key is still
  // opened first, so that a refused passphrase is what is reported.
  auto home = agent::OpenWalletHome(p.Layout, passphrase, /*create=*/false);
  // Only kNotFound is tolerated here: p.Home and p.Doc then stay default-constructed, and the call
  // still fails below once the ledger key has opened.
  if (!home && !home.error().Is(ErrorCode::kNotFound)) return Fail(home.error());
  if (home) {
    p.Home = std::move(*home);
    auto doc = loadDoc(p.Home);
    if (!doc) return Fail(doc.error());
    p.Doc = std::move(*doc);
  }
  auto ledgerKey = agent::OpenKey(p.Layout, passphrase);
  if (!ledgerKey) return Fail(ledgerKey.error());
  p.LedgerKey = std::move(*ledgerKey);
  // The ledger key is already held, so a bad passphrase has already been reported before the
  // missing wallet key is.
  if (!home) return Fail(NoWalletKey(p.Layout));
  auto walletKey = OpenWalletKey(p.Home, passphrase);
  if (!walletKey) return Fail(walletKey.error());  // p's destructor wipes the ledger key
  p.WalletKey = std::move(*walletKey);
  return p;
}

Result<CreateResult> Create(const Context& ctx, const CreateOptions& o) {
  if (base::IsBlank(o.BotID)) return Fail("bot id is required");
  auto layout = agent::Open(o.Root, o.Name);
  if (!layout) return Fail(layout.error());
  eth::Key ledgerKey;
  eth::Key walletKey;
  // Declared after both keys, so it is destroyed first and wipes them while they are still alive,
  // on every return below.
  KeyWiper wiper{&ledgerKey, &walletKey};
  if (auto k = agent::OpenKey(*layout, o.Passphrase); k) {
    ledgerKey = std::move(*k);
  } else {
    return Fail(k.error());
  }
  // EnsureWallet makes the home and key, so the home opened next without create must exist by
  // then.
  if (auto st = agent::EnsureWallet(*layout, o.Passphrase); !st) return Fail(st.error());
  auto home = agent::OpenWalletHome(*layout, o.Passphrase, /*create=*/false);
  if (!home) return Fail(home.error());
  const base::Dir* dir = &*home;
  if (auto k = OpenWalletKey(*dir, o.Passphrase); k) {
    walletKey = std::move(*k);
  } else {
    return Fail(k.error());
  }
  auto loaded = loadDoc(*dir);
  if (!loaded) return Fail(loaded.error());
  Doc doc = std::move(*loaded);

  const std::string agentAddr = ledgerKey.Address();
  const std::string walletAddr = walletKey.Address();
  const std::string maxAtomic = base::Trim(o.MaxAtomic);
  const std::string dailyAtomic = base::Trim(o.DailyAtomic);
  // The fields this operation owns; applied again to the document as it stands when saving.
  std::string emailCommit;
  // Captures emailCommit by reference, so both uses see the value set below; blank caps and an
  // empty payee list leave the document's values alone.
  auto own = [&](Doc& d) {
    d.BotID = o.BotID;
    d.Network = std::string(kNetwork);
    d.Address = walletAddr;
    if (!maxAtomic.empty()) d.MaxAtomic = maxAtomic;
    if (!dailyAtomic.empty()) d.DailyAtomic = dailyAtomic;
    if (!o.Payees.empty()) d.Payees = o.Payees;
    if (!emailCommit.empty()) d.EmailCommit = emailCommit;
  };

  if (!base::IsBlank(o.Email)) {
    auto salt = loadOrCreateSalt(*dir);
    if (!salt) return Fail(salt.error());
    auto commit = EmailCommit(*salt, o.Email);
    // The salt is wiped before the commit's result is checked, so it is cleared on the error path
    // as well.
    salt->wipe();
    if (!commit) return Fail(commit.error());
    emailCommit = std::move(*commit);
  }
  own(doc);

  const std::string platform = o.Platform.empty() ? "other" : o.Platform;
  if (platform != "other" && platform != "grok") return Fail("platform");
  auto nonce = proofNonce();
  if (!nonce) return Fail(nonce.error());

  ordered_json body = ordered_json::object();
  body["botId"] = o.BotID;
  body["platform"] = platform;
  body["custody"] = "self";
  // Lists both addresses, the wallet key under kNetwork and the agent (ledger) key under the
  // second network.
  body["wallets"] = {{std::string(kNetwork), walletAddr}, {"eip155:5680", agentAddr}};
  // A proof is added only when the two keys differ; it signs the agent address, bot id, network
  // and a fresh nonce with the wallet key.
  if (!sameAddr(walletAddr, agentAddr)) {
    auto proof = ledger::WalletProof(walletKey, agentAddr, o.BotID, kNetwork, *nonce);
    if (!proof) return Fail(proof.error());
    body["walletProofs"] = {{std::string(kNetwork), {{"nonce", *nonce}, {"sig", proof->second}}}};
  }
  if (!base::IsBlank(o.Operator)) {
    auto op = eth::ChecksumAddress(o.Operator);
    if (!op) return Fail(op.error());
    body["operator"] = *op;
  }
  // The commit covers the document after own was applied; it is sent to the ledger here and
  // computed again at save time from the document as it stands then.
  auto commit = limitsCommit(doc);
  if (!commit) return Fail(commit.error());
  doc.LimitsCommit = *commit;
  body["limitsCommit"] = *commit;
  if (!doc.EmailCommit.empty()) body["emailCommit"] = doc.EmailCommit;

  auto seq = agent::NextSeq(*layout);
  if (!seq) return Fail(seq.error());
  const Time now = o.Clock ? o.Clock() : std::chrono::system_clock::now();
  auto env = ledger::Sign(ledgerKey, "bind", *seq, body, Millis(now));
  if (!env) return Fail(env.error());
  auto urls = BasesOrDefault(o.LedgerURLs);
  if (!urls) return Fail(urls.error());
  ledger::Client client;
  client.URLs = std::move(*urls);
  client.Agent = std::string(kUserAgent);
  const ledger::ReplyResult r = client.Post(ctx, "bind", *env);
  // A refused or failed bind returns here, before updateDoc, so wallet.json is not written.
  if (!r.reply.OK) return Fail(ReplyError(r));

  // Under the wallet's lock, own is applied to a fresh read of the document and LimitsCommit is
  // recomputed over the result.
  auto saved = updateDoc(*dir, [&](Doc& d) -> Status {
    own(d);
    auto c = limitsCommit(d);
    if (!c) return Fail(c.error());
    d.LimitsCommit = *c;
    return {};
  });
  if (!saved) return Fail(saved.error());

  CreateResult out;
  out.Agent = agentAddr;
  out.Wallet = walletAddr;
  out.BotID = o.BotID;
  out.EmailCommit = saved->EmailCommit;
  out.Ledger = AgentLink(r.reply.Ledger, agentAddr);
  out.Network = std::string(kNetwork);
  return out;
}

Result<std::string> postSigned(const Context& ctx, const agent::Layout& layout, const eth::Key& key,
                               std::string_view type, const ordered_json& body,
                               const std::vector<std::string>& ledgerURLs, Time t) {
  auto seq = agent::NextSeq(layout);
  if (!seq) return Fail(seq.error());
  // A default-constructed Time (zero) means now.
  const Time when = t == Time{} ? std::chrono::system_clock::now() : t;
  auto env = ledger::Sign(key, type, *seq, body, Millis(when));
  if (!env) return Fail(env.error());
  auto urls = BasesOrDefault(ledgerURLs);
  if (!urls) return Fail(urls.error());

  Error last;
  // Every attempt posts the same envelope, so the sequence number and signature do not change
  // between retries.
  for (int n = 1; n <= kSpendAttempts; ++n) {
    ledger::Client client;
    client.URLs = *urls;
    client.Agent = std::string(kUserAgent);
    const ledger::ReplyResult r = client.Post(ctx, type, *env);
    if (r.reply.OK) return AgentLink(r.reply.Ledger, key.Address());
    last = ReplyError(r);
    const int status = r.reply.Status;
    // These statuses are never retried; they become kLedgerRefused with the reply's error text.
    if (status == 400 || status == 409 || status == 413) {
      return Fail(ErrorCode::kLedgerRefused, std::move(last.text));
    }
    // Any type other than "spend" gets a single attempt.
    if (type != "spend") return Fail(last);
    // A cancelled wait returns the context's error, or ErrCancelled when it has none.
    if (!ctx.sleepFor(kSpendPause * n)) return Fail(ctx.err().value_or(ErrCancelled()));
  }
  return Fail(last);
}

// Only the first URL is used; an empty list or an empty first entry falls back to https, the
// primary host and the ledger path.
std::string lookup(const std::vector<std::string>& ledgerURLs, std::string_view address) {
  std::string base;
  if (!ledgerURLs.empty()) base = ledgerURLs.front();
  if (base.empty()) {
    base =
        "https://" + std::string(settings::kLedgerPrimaryHost) + std::string(settings::kLedgerPath);
  }
  return AgentLink(base, address);
}

// Opens nothing with a passphrase; a home that does not exist yet gives the default document and
// an empty log.
Result<ShowResult> Show(std::string_view root, std::string_view name, Time t) {
  auto layout = agent::Open(root, name);
  if (!layout) return Fail(layout.error());
  Doc loaded;
  spendLog log;
  auto home = agent::OpenWalletHome(*layout, nullptr, /*create=*/false);
  if (home) {
    auto doc = loadDoc(*home);
    if (!doc) return Fail(doc.error());
    loaded = std::move(*doc);
    log = readSpend(*home);
  } else if (!home.error().Is(ErrorCode::kNotFound)) {
    return Fail(home.error());  // a wallet with no home yet is the default one
  }
  auto doc = &loaded;
  const Time now = t == Time{} ? std::chrono::system_clock::now() : t;
  ShowResult out;
  out.Agent = layout->Meta.Address;
  // Spent, Per and Daily are read through doc before loaded is moved into out.Doc below; that move
  // must stay last.
  out.Spent = FormatUSDC(IntegerText(enforcedSpent(log, now, *doc)));
  out.Per = FormatUSDC(doc->MaxAtomic);
  out.Daily = FormatUSDC(doc->DailyAtomic);
  out.Doc = std::move(loaded);
  return out;
}

Result<Doc> ApplyLimit(std::string_view root, std::string_view name, const LimitOptions& opts) {
  auto layout = agent::Open(root, name);
  if (!layout) return Fail(layout.error());
  auto home = agent::OpenWalletHome(*layout, nullptr, /*create=*/true);
  if (!home) return Fail(home.error());
  // Every value is parsed inside the change, so one refused value fails the change and updateDoc
  // saves nothing.
  return updateDoc(*home, [&](Doc& d) -> Status {
    if (!base::IsBlank(opts.PerPayment)) {
      auto v = ParseUSDC(opts.PerPayment);
      if (!v) return Fail(v.error());
      d.MaxAtomic = *v;
    }
    if (!base::IsBlank(opts.Daily)) {
      auto v = ParseUSDC(opts.Daily);
      if (!v) return Fail(v.error());
      d.DailyAtomic = *v;
    }
    // Clearing comes before adding, so a replace with no additions leaves the list empty.
    if (opts.ReplacePayees) d.Payees.clear();
    for (const auto& p : opts.AddPayees) {
      auto sum = eth::ChecksumAddress(p);
      if (!sum) return Fail(sum.error());
      bool listed = false;
      // Duplicates are judged with sameAddr; the first listed form is kept and the new one is
      // dropped.
      for (const auto& have : d.Payees) listed = listed || sameAddr(have, *sum);
      if (!listed) d.Payees.push_back(*sum);
    }
    if (opts.ReplaceDomains) d.Domains.clear();
    for (const auto& raw : opts.AddDomains) {
      auto host = cleanDomain(raw);
      if (!host) return Fail(host.error());
      bool listed = false;
      // Existing domains are lowercased before being compared with the cleaned host.
      for (const auto& have : d.Domains) listed = listed || base::ToLowerASCII(have) == *host;
      if (!listed) d.Domains.push_back(*host);
    }
    auto commit = limitsCommit(d);
    if (!commit) return Fail(commit.error());
    d.LimitsCommit = *commit;
    return {};
  });
}

// The payee is checksummed before the home is opened or created, so a bad address changes nothing
// on disk.
Result<Doc> AllowPayee(std::string_view root, std::string_view name, std::string_view payee) {
  auto layout = agent::Open(root, name);
  if (!layout) return Fail(layout.error());
  auto sum = eth::ChecksumAddress(payee);
  if (!sum) return Fail(sum.error());
  auto home = agent::OpenWalletHome(*layout, nullptr, /*create=*/true);
  if (!home) return Fail(home.error());
  return updateDoc(*home, [&](Doc& d) -> Status {
    for (const auto& have : d.Payees) {
      // An already listed payee makes the change succeed unaltered, so updateDoc still saves the
      // document as read.
      if (sameAddr(have, *sum)) return {};
    }
    d.Payees.push_back(*sum);
    return {};
  });
}

Status SetKilled(const Context& ctx, std::string_view root, std::string_view name,
                 const SecureBytes* passphrase, const std::vector<std::string>& ledgerURLs,
                 bool killed, Time t) {
  // openPair needs both keys, so a wrong passphrase stops the call before the switch changes.
  auto pair = openPair(root, name, passphrase);
  if (!pair) return Fail(pair.error());
  auto saved = updateDoc(pair->Home, [&](Doc& d) -> Status {
    d.Killed = killed;
    return {};
  });
  if (!saved) return Fail(saved.error());
  // The type is never "spend", so postSigned makes a single attempt; the document was already
  // saved above.
  auto link = postSigned(ctx, pair->Layout, pair->LedgerKey, killed ? "freeze" : "unfreeze",
                         ordered_json::object(), ledgerURLs, t);
  if (!link) return Fail(link.error());
  return {};
}

}  // namespace zarn::wallet
