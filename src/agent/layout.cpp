#include "agent/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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

std::string StatePath(const Layout& layout) { return base::JoinPath(layout.Dir, "state.json"); }

// Holds an exclusive flock on the agent directory itself, so concurrent signers in separate
// processes never hand out the same sequence number. The directory is never replaced, unlike
// state.json, whose inode changes at every atomic rewrite.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

template <class F>
int RetryEINTR(F f) {
  int rc;
  do {
    rc = f();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace detail {

void ChownWalk(const std::string& path, uid_t uid, gid_t gid) {
  RetryEINTR([&] { return ::lchown(path.c_str(), uid, gid); });
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) ChownWalk(base::JoinPath(path, n), uid, gid);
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
  const std::string metaPath = base::JoinPath(layout.Dir, "meta.json");
  if (base::Exists(metaPath)) return Fail(ErrAgentExists());

  if (auto st = base::MakeDir(layout.Root, 0755, true); !st) return Fail(st.error());
  ::chmod(layout.Root.c_str(), 0755);  // best effort: the root may belong to someone else
  if (auto st = base::MakeDir(layout.Dir, 0755); !st) return Fail(st.error());
  const std::string keysDir = base::JoinPath(layout.Dir, "keys");
  if (auto st = base::MakeDir(keysDir, 0700); !st) return Fail(st.error());
  if (::chmod(keysDir.c_str(), 0700) != 0) return Fail(SysError("chmod", keysDir, errno));

  auto key = keys::Store(keysDir).Create("ledger", opts.passphrase);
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
  if (auto st = base::WriteJSONAtomic(metaPath, MetaToJSON(m), kMetaMode); !st) {
    return Fail(st.error());
  }
  ordered_json state = {{"v", 1}, {"seq", 0}};
  if (auto st = base::WriteJSONAtomic(StatePath(layout), state, kStateMode); !st) {
    return Fail(st.error());
  }
  chownTree(layout.Dir);
  return layout;
}

Result<Layout> Open(std::string_view root, std::string_view name) {
  if (auto st = ValidateName(name); !st) return Fail(st.error());
  Layout layout;
  layout.Root = RootOrDefault(root);
  layout.Name = std::string(name);
  layout.Dir = base::JoinPath(layout.Root, layout.Name);
  const auto notInit = [&] { return Fail("agent " + layout.Name + " is not initialised"); };
  auto text = base::ReadFile(base::JoinPath(layout.Dir, "meta.json"));
  if (!text) return notInit();
  auto meta = ParseMeta(*text);
  if (!meta) return notInit();
  layout.Meta = std::move(*meta);
  if (layout.Meta.Name.empty()) layout.Meta.Name = layout.Name;
  return layout;
}

Result<eth::Key> OpenKey(const Layout& layout, const SecureBytes* passphrase) {
  return keys::Store(base::JoinPath(layout.Dir, "keys")).Open("ledger", passphrase);
}

Status EnsureWallet(const std::string& dir, const SecureBytes* passphrase) {
  keys::Store store(base::JoinPath(dir, "keys"));
  auto path = store.Path("wallet");
  if (!path) return Fail(path.error());
  if (base::Exists(*path)) return {};
  auto key = store.Create("wallet", passphrase);
  if (!key) {
    // Another process created it between the test and the creation: that is the same outcome.
    if (key.error().Is(ErrorCode::kKeyFileExists)) return {};
    return Fail(key.error());
  }
  return {};
}

Status SaveMeta(const Layout& layout) {
  return base::WriteJSONAtomic(base::JoinPath(layout.Dir, "meta.json"), MetaToJSON(layout.Meta),
                               kMetaMode);
}

Result<std::vector<Meta>> List(std::string_view root) {
  const std::string dir = RootOrDefault(root);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<Meta>{};
    return Fail(SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Meta> out;
  for (const auto& n : names) {
    const std::string path = base::JoinPath(dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = base::ReadFile(base::JoinPath(path, "meta.json"));
    if (!text) continue;
    auto meta = ParseMeta(*text);
    if (!meta) continue;
    if (meta->Name.empty()) meta->Name = n;
    out.push_back(std::move(*meta));
  }
  return out;
}

Result<std::int64_t> NextSeq(const Layout& layout) {
  DirLock lock(layout.Dir);
  const std::string path = StatePath(layout);
  std::int64_t seq = 0;
  auto text = base::ReadFile(path);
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
  if (auto st = base::WriteJSONAtomic(path, state, kStateMode); !st) return Fail(st.error());
  return seq + 1;
}

Result<base::FileLock> LockRun(const Layout& layout) {
  const std::string path = base::JoinPath(layout.Dir, "run.lock");
  auto lock = base::FileLock::TryExclusive(path, 0600);
  if (!lock) {
    if (lock.error().text == "locked") return Fail(ErrAgentRunning());
    return Fail(lock.error());
  }
  return lock;
}

void chownTree(const std::string& dir) {
  if (::geteuid() != 0) return;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(std::string(kServiceAccount).c_str(), &pw, buf.data(), buf.size(), &found) !=
          0 ||
      found == nullptr) {
    return;
  }
  detail::ChownWalk(dir, pw.pw_uid, pw.pw_gid);
}

}  // namespace zarn::agent
