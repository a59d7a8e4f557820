#include "agent/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent/wallet_home.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "keys/store.hpp"

namespace zarn::agent {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kMaxLabel = 40;
constexpr mode_t kMetaMode = 0644;
constexpr mode_t kStateMode = 0600;

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsTokenChar(char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; }

Status ReadString(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("meta.json: ") + key + " is not a text");
  out = it->get<std::string>();
  return {};
}

Status ReadInt(const ordered_json& obj, const char* key, std::int64_t& out, bool& present) {
  present = false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      return Fail(std::string("meta.json: ") + key + " is out of range");
    }
    out = it->get<std::int64_t>();
    present = true;
    return {};
  }
  return Fail(std::string("meta.json: ") + key + " is not an integer");
}

// The JSON parser must not throw across the module boundary.
std::optional<ordered_json> ParseJSON(std::string_view text) {
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kStateFile = "state.json";
// meta.json and state.json are a few hundred bytes; anything this large is not ours.
constexpr std::size_t kMaxDocBytes = 1 << 20;

}  // namespace

namespace detail {

void ChownWalk(const base::Dir& dir, uid_t uid, gid_t gid) {
  (void)dir.chown(uid, gid);
  auto entries = dir.list();
  if (!entries) return;
  for (const base::Entry& e : *entries) {
    if (e.isDir()) {
      if (auto sub = dir.sub(e.name)) ChownWalk(*sub, uid, gid);
      continue;
    }
    // A regular file, or a link itself, and only while this is its one name: a hard link
    // planted here would hand over a file of root's elsewhere on the file system. Nothing
    // else (a FIFO, a device) is the agent's to be given.
    (void)dir.chownEntry(e.name, uid, gid);
  }
}

}  // namespace detail

std::string RootOrDefault(std::string_view root) {
  return root.empty() ? std::string(kDefaultRoot) : std::string(root);
}

ordered_json MetaToJSON(const Meta& m) {
  ordered_json j = ordered_json::object();
  j["v"] = m.V;
  j["name"] = m.Name;
  j["address"] = m.Address;
  j["payout"] = m.Payout;
  j["label"] = m.Label;
  j["role"] = m.Role;
  j["code"] = m.Code;
  j["platform"] = m.Platform;
  if (!m.Ref.empty()) j["ref"] = m.Ref;
  if (!m.Src.empty()) j["src"] = m.Src;
  j["createdAt"] = m.CreatedAt;
  j["keyPurpose"] = m.KeyPurpose;
  if (m.GPUIndex) j["gpuIndex"] = *m.GPUIndex;
  if (!m.GPUModel.empty()) j["gpuModel"] = m.GPUModel;
  if (m.GPUVramMiB != 0) j["gpuVramMiB"] = m.GPUVramMiB;
  if (!m.XHandle.empty()) j["xHandle"] = m.XHandle;
  if (!m.XUserID.empty()) j["xUserId"] = m.XUserID;
  return j;
}

Result<Meta> ParseMeta(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Fail("meta.json is not a JSON object");
  const ordered_json& j = *parsed;
  Meta m;
  m.V = 0;
  bool present = false;
  std::int64_t gpuIndex = 0;
  for (auto st : {ReadInt(j, "v", m.V, present), ReadString(j, "name", m.Name),
                  ReadString(j, "address", m.Address), ReadString(j, "payout", m.Payout),
                  ReadString(j, "label", m.Label), ReadString(j, "role", m.Role),
                  ReadString(j, "code", m.Code), ReadString(j, "platform", m.Platform),
                  ReadString(j, "ref", m.Ref), ReadString(j, "src", m.Src),
                  ReadString(j, "createdAt", m.CreatedAt),
                  ReadString(j, "keyPurpose", m.KeyPurpose), ReadString(j, "gpuModel", m.GPUModel),
                  ReadString(j, "xHandle", m.XHandle), ReadString(j, "xUserId", m.XUserID)}) {
    if (!st) return Fail(st.error());
  }
  if (auto st = ReadInt(j, "gpuIndex", gpuIndex, present); !st) return Fail(st.error());
  if (present) m.GPUIndex = gpuIndex;
  if (auto st = ReadInt(j, "gpuVramMiB", m.GPUVramMiB, present); !st) return Fail(st.error());
  return m;
}

Status ValidateName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && IsAlnum(name[0]);
  for (std::size_t i = 1; ok && i < name.size(); ++i) ok = IsTokenChar(name[i]);
  if (!ok) return Fail("name must match " + std::string(kNamePattern));
  for (auto reserved : kReservedNames) {
    if (name == reserved) return Fail("name " + std::string(name) + " is reserved");
  }
  return {};
}

Result<std::pair<std::string, std::string>> NormalizeRole(std::string_view role) {
  if (role.empty() || role == "light-node") return std::make_pair("light-node", "light");
  if (role == "server-node") return std::make_pair("server-node", "server");
  return Fail("role must be light-node or server-node");
}

Result<std::string> CleanToken(std::string_view token) {
  const std::string_view t = base::TrimView(token);
  if (t.empty()) return std::string();
  const bool ok = t.size() <= 64 && std::all_of(t.begin(), t.end(), IsTokenChar);
  if (!ok) {
    return Fail("token must be 1-64 characters of letters, digits, dot, underscore or hyphen");
  }
  return std::string(t);
}

std::string CutLabel(std::string_view name, std::string_view label) {
  std::string_view l = base::TrimView(label);
  if (l.empty()) l = name;
  std::size_t count = 0;
  for (std::size_t i = 0; i < l.size(); ++count) base::DecodeUTF8(l, i);
  if (count <= kMaxLabel) return std::string(l);
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < kMaxLabel; ++n) base::AppendUTF8(out, base::DecodeUTF8(l, i));
  return out;
}

// Whether an agent directory without meta.json is what an unfinished init of this account
// left: nothing in it but a keys directory holding at most the ledger key, state.json and
// temporary files, all this account's (an init that finished hands them to the service account
// only after meta.json). Its temporary files are removed. An empty directory is new; anything
// else is refused.
Result<bool> Unfinished(const base::Dir& dir) {
  const std::string refusal = dir.path() + " already exists without meta.json and is not empty";
  const uid_t self = ::geteuid();
  auto ours = [&](const base::Dir& d, std::initializer_list<std::string_view> files,
                  bool& any) -> Result<bool> {
    auto st = d.stat();
    if (!st) return Fail(st.error());
    if (st->st_uid != self) return false;
    auto entries = d.list(16);
    if (!entries) return Fail(entries.error());
    if (entries->size() >= 16) return false;
    for (const base::Entry& e : *entries) {
      any = true;
      const bool temporary = e.name.rfind(".tmp-", 0) == 0;
      const bool known = std::find(files.begin(), files.end(), e.name) != files.end();
      if (e.name == "keys" && &d == &dir) {
        if (!e.isDir()) return false;
        continue;
      }
      if (!e.isFile() || !(temporary || known)) return false;
      auto fst = d.lstat(e.name);
      if (!fst) return Fail(fst.error());
      if (fst->st_uid != self || fst->st_nlink != 1) return false;
    }
    return true;
  };
  auto dropTemporary = [](const base::Dir& d) -> Status {
    auto entries = d.list(16);
    if (!entries) return Fail(entries.error());
    for (const base::Entry& e : *entries) {
      if (e.name.rfind(".tmp-", 0) != 0) continue;
      if (auto st = d.remove(e.name); !st) return st;
    }
    return {};
  };
  bool any = false;
  auto top = ours(dir, {kStateFile}, any);
  if (!top) return Fail(top.error());
  if (!*top) return Fail("agent directory " + refusal);
  if (!any) return false;
  if (dir.exists("keys")) {
    auto keysDir = dir.sub("keys");
    if (!keysDir) return Fail(keysDir.error());
    bool anyKey = false;
    auto inner = ours(*keysDir, {"ledger.key"}, anyKey);
    if (!inner) return Fail(inner.error());
    if (!*inner) return Fail("agent directory " + refusal);
    if (auto st = dropTemporary(*keysDir); !st) return Fail(st.error());
  }
  if (auto st = dropTemporary(dir); !st) return Fail(st.error());
  return true;
}

// The ledger key an unfinished init left: the agent goes on with it, sealed as this init asks
// or not at all.
Result<eth::Key> Resume(const keys::Store& store, const SecureBytes* passphrase) {
  const std::string path = base::JoinPath(store.dir(), "ledger.key");
  auto sealed = store.Encrypted("ledger");
  if (!sealed) return Fail(sealed.error());
  if (*sealed != (passphrase != nullptr)) {
    return Fail(path + " is left by an init that did not finish, " +
                (*sealed ? "sealed under a passphrase: run init with that passphrase"
                         : "without a passphrase: run init without one"));
  }
  auto key = store.Open("ledger", passphrase);
  if (!key) {
    return Fail(key.error().code,
                path + " is left by an init that did not finish: " + key.error().text);
  }
  return key;
}

namespace {

// An agent whose init was stopped after meta.json, before its files went to the service
// account: a later init as root hands them over and gives the agent as made. Nothing for an
// agent handed over already, or when there is no account to hand it to.
std::optional<Layout> FinishHandOver(const base::Dir& root, const Layout& layout,
                                     const AccountLookup& account) {
  if (::geteuid() != 0) return std::nullopt;
  const auto owner = account ? account() : LookupServiceAccount();
  if (!owner || owner->uid == 0) return std::nullopt;
  auto dir = root.sub(layout.Name);
  if (!dir) return std::nullopt;
  bool handed = true;
  const auto ownedBy = [&](const base::Dir& d, std::string_view name) {
    auto st = name.empty() ? d.stat() : d.lstat(name);
    if (st && st->st_uid != owner->uid) handed = false;
  };
  ownedBy(*dir, {});
  ownedBy(*dir, kMetaFile);
  ownedBy(*dir, kStateFile);
  if (auto keysDir = dir->sub("keys")) {
    ownedBy(*keysDir, {});
    ownedBy(*keysDir, "ledger.key");
  }
  if (handed) return std::nullopt;
  auto made = Open(layout.Root, layout.Name);
  if (!made) return std::nullopt;
  detail::ChownWalk(*dir, owner->uid, owner->gid);
  return std::move(*made);
}

}  // namespace

Result<Layout> Create(const CreateOptions& opts) {
  if (auto st = ValidateName(opts.name); !st) return Fail(st.error());
  auto payout = eth::ChecksumAddress(opts.payout);
  if (!payout) return Fail(payout.error());
  auto role = NormalizeRole(opts.role);
  if (!role) return Fail(role.error());
  auto ref = CleanToken(opts.ref);
  if (!ref) return Fail(ref.error());
  auto src = CleanToken(opts.src);
  if (!src) return Fail(src.error());

  Layout layout;
  layout.Root = RootOrDefault(opts.root);
  layout.Name = std::string(opts.name);
  layout.Dir = base::JoinPath(layout.Root, layout.Name);

  // The root is the operator's path; below it nothing is followed.
  auto root = base::Dir::Make(layout.Root, 0755);
  if (!root) return Fail(root.error());
  if (root->exists(base::JoinPath(layout.Name, kMetaFile))) {
    if (auto made = FinishHandOver(*root, layout, opts.serviceAccount)) return std::move(*made);
    return Fail(ErrAgentExists());
  }
  // Best effort: the root may belong to someone else. A directory that every account shares
  // (one with the sticky bit or writable by all, /tmp named by mistake) is never made root's
  // or stripped of its mode; wallets then refuse to live there.
  if (auto st = root->stat(); st && (st->st_mode & (S_ISVTX | S_IWOTH)) == 0) {
    (void)root->chmod(0755);
    if (::geteuid() == 0) (void)root->chown(0, 0);  // the services never own the data root
  }
  PrepareWallets(layout.Root);
  auto dir = root->makeSub(layout.Name, 0755, /*mustBeNew=*/true);
  bool resumed = false;
  if (!dir && dir.error().Is(ErrorCode::kExists)) {
    // Left by an attempt that failed before meta.json, or made by someone else: taken only
    // when it holds nothing but what an unfinished init of this account leaves, so that
    // nothing else in it is handed to the service account with the new agent or taken for
    // one of its files.
    dir = root->sub(layout.Name);
    if (!dir) return Fail(dir.error());
    auto left = Unfinished(*dir);
    if (!left) return Fail(left.error());
    resumed = *left;
  }
  if (!dir) return Fail(dir.error());
  auto keysDir = dir->makeSub("keys", 0700, /*mustBeNew=*/!resumed);
  if (!keysDir) return Fail(keysDir.error());
  if (auto st = keysDir->chmod(0700); !st) return Fail(st.error());

  const keys::Store store(std::move(*keysDir));
  auto key = resumed && store.Exists("ledger") ? Resume(store, opts.passphrase)
                                               : store.Create("ledger", opts.passphrase);
  if (!key) return Fail(key.error());

  Meta& m = layout.Meta;
  m.V = 1;
  m.Name = layout.Name;
  m.Address = key->Address();
  m.Payout = *payout;
  m.Label = CutLabel(opts.name, opts.label);
  m.Role = role->first;
  m.Code = role->second;
  m.Platform = "linux";
  m.Ref = *ref;
  m.Src = *src;
  m.CreatedAt = base::FormatRFC3339Local(std::time(nullptr));
  m.KeyPurpose = "ledger";
  // meta.json last: an agent directory with it is a finished one.
  ordered_json state = {{"v", 1}, {"seq", 0}};
  if (auto st = dir->writeAtomic(kStateFile, base::DumpFileJSON(state), kStateMode); !st) {
    return Fail(st.error());
  }
  if (auto st = dir->writeAtomic(kMetaFile, base::DumpFileJSON(MetaToJSON(m)), kMetaMode); !st) {
    return Fail(st.error());
  }
  chownTree(*dir, opts.serviceAccount);
  return layout;
}

Result<base::Dir> OpenDir(const Layout& layout) {
  auto root = base::Dir::Open(RootOrDefault(layout.Root));
  if (!root) return Fail(root.error());
  return root->sub(layout.Name);
}

Result<Layout> Open(std::string_view root, std::string_view name) {
  if (auto st = ValidateName(name); !st) return Fail(st.error());
  Layout layout;
  layout.Root = RootOrDefault(root);
  layout.Name = std::string(name);
  layout.Dir = base::JoinPath(layout.Root, layout.Name);
  const auto notInit = [&] { return Fail("agent " + layout.Name + " is not initialised"); };
  auto dir = OpenDir(layout);
  if (!dir) return notInit();
  auto text = dir->read(kMetaFile, kMaxDocBytes);
  if (!text) return notInit();
  auto meta = ParseMeta(*text);
  if (!meta) return notInit();
  layout.Meta = std::move(*meta);
  if (layout.Meta.Name.empty()) layout.Meta.Name = layout.Name;
  return layout;
}

Result<eth::Key> OpenKey(const Layout& layout, const SecureBytes* passphrase) {
  auto dir = OpenDir(layout);
  if (!dir) return Fail(dir.error());
  auto keysDir = dir->sub("keys");
  if (!keysDir) return Fail(keysDir.error());
  return keys::Store(std::move(*keysDir)).Open("ledger", passphrase);
}

Status SaveMeta(const Layout& layout) {
  auto dir = OpenDir(layout);
  if (!dir) return Fail(dir.error());
  return dir->writeAtomic(kMetaFile, base::DumpFileJSON(MetaToJSON(layout.Meta)), kMetaMode);
}

Status ForEach(std::string_view root,
               const std::function<bool(const std::string& dirName, const Meta&)>& fn) {
  const std::string path = RootOrDefault(root);
  auto dir = base::Dir::Open(path);
  if (!dir) {
    if (dir.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(dir.error());
  }
  auto entries = dir->list();
  if (!entries) return Fail(entries.error());
  for (const base::Entry& e : *entries) {
    if (!e.isDir()) continue;  // a link to a directory is not an agent
    auto text = dir->read(base::JoinPath(e.name, kMetaFile), kMaxDocBytes);
    if (!text) continue;
    auto meta = ParseMeta(*text);
    if (!meta) continue;
    if (meta->Name.empty()) meta->Name = e.name;
    if (!fn(e.name, *meta)) break;
  }
  return {};
}

Result<std::vector<Meta>> List(std::string_view root) {
  std::vector<Meta> out;
  auto st = ForEach(root, [&](const std::string&, const Meta& m) {
    out.push_back(m);
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::int64_t> NextSeq(const Layout& layout) {
  auto dir = OpenDir(layout);
  if (!dir) return Fail(dir.error());
  // Concurrent signers in separate processes (the service, the wallet commands) must never hand
  // out one number twice: they take turns on a lock of the agent directory itself, which, unlike
  // state.json, is never replaced.
  if (auto locked = dir->lockSelf(); !locked) return Fail(locked.error());
  std::int64_t seq = 0;
  auto text = dir->read(kStateFile, kMaxDocBytes);
  if (!text) {
    if (!text.error().Is(ErrorCode::kNotFound)) return Fail("seq file is unreadable");
  } else {
    auto parsed = ParseJSON(*text);
    if (!parsed || !parsed->is_object()) return Fail("seq file is unreadable");
    bool present = false;
    if (!ReadInt(*parsed, "seq", seq, present) || seq < 0) return Fail("seq file is unreadable");
  }
  if (seq == INT64_MAX) return Fail("seq file is unreadable");
  ordered_json state = {{"v", 1}, {"seq", seq + 1}};
  if (auto st = dir->writeAtomic(kStateFile, base::DumpFileJSON(state), kStateMode); !st) {
    return Fail(st.error());
  }
  return seq + 1;
}

Result<base::File> LockRun(const Layout& layout) {
  auto dir = OpenDir(layout);
  if (!dir) return Fail(dir.error());
  auto lock = dir->lock("run.lock", 0600, /*wait=*/false);
  if (!lock) {
    if (lock.error().Is(ErrorCode::kLocked)) return Fail(ErrAgentRunning());
    return Fail(lock.error());
  }
  return lock;
}

std::optional<base::Owner> LookupServiceAccount() { return base::LookupAccount(kServiceAccount); }

void chownTree(const base::Dir& dir, const AccountLookup& account) {
  if (::geteuid() != 0) return;
  const auto owner = account ? account() : LookupServiceAccount();
  if (!owner) return;
  detail::ChownWalk(dir, owner->uid, owner->gid);
}

}  // namespace zarn::agent
