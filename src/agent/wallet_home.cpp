#include "agent/wallet_home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/notice.hpp"
#include "base/strings.hpp"
#include "keys/keyfile.hpp"
#include "keys/store.hpp"

namespace zarn::agent {
namespace {

constexpr mode_t kHomeMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kWalletKeyFile = "keys/wallet.key";
// Written once the wallets of the old layout have been moved (see ConvertOnce).
constexpr std::string_view kConvertedMark = ".converted";
// Agents whose wallet could not be moved then: only these may still be moved later. Dot names
// never clash with agent names.
constexpr std::string_view kUnmovedDir = ".unmoved";
// The largest file the old layout wrote (a spend log of about a million payments).
constexpr std::size_t kMaxMoveBytes = std::size_t{256} << 20;

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string AccountOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  std::string who = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who += " (" + std::string(pw.pw_name) + ")";
  }
  return who;
}

// A directory of the custody chain (data root, wallets, a home) must belong to this process's
// user, root in a real installation, and be writable by no one else: otherwise another account
// could rename a home away or put one of its own in its place.
Status CheckCustody(const base::Dir& dir, const std::string& name) {
  auto st = dir.stat();
  if (!st) return Fail(st.error());
  const uid_t me = ::geteuid();
  if (st->st_uid == me && (st->st_mode & 022) == 0) return {};
  if (me != 0 && st->st_uid == 0) {
    return Fail("the wallet of " + name + " is in root's custody: run this command as root");
  }
  return Fail(dir.path() + ": belongs to " + AccountOf(st->st_uid) + " with mode " +
              Octal(st->st_mode) + "; a wallet is kept only where " +
              (me == 0 ? std::string("root") : AccountOf(me)) +
              " alone can write (chown it and chmod go-w)");
}

// What a custody directory may still lack: group and other bits are taken away.
Result<base::Dir> Guarded(Result<base::Dir> dir, const std::string& name) {
  if (!dir) return dir;
  if (auto st = CheckCustody(*dir, name); !st) return Fail(st.error());
  auto st = dir->stat();
  if (st && (st->st_mode & 077) != 0) {
    if (auto ch = dir->chmod(kHomeMode); !ch) return Fail(ch.error());
  }
  return dir;
}

Result<base::Dir> OpenOrMake(const base::Dir& parent, std::string_view rel, bool make,
                             const std::string& name) {
  auto dir = parent.sub(rel);
  if (!dir && dir.error().Is(ErrorCode::kNotFound) && make) {
    dir = parent.makeSub(rel, kHomeMode);
  }
  return Guarded(std::move(dir), name);
}

// One file of a wallet in the old layout: read only when it is a regular file with no other
// link, so that nothing the service account planted (a link to a file of root's, a FIFO, a
// second name of another agent's file) is carried into custody.
struct OldFile {
  std::string rel;
  SecureBytes bytes;
  uid_t uid = 0;
  mode_t mode = 0;
};

Result<std::optional<OldFile>> TakeOld(const base::Dir& agentDir, std::string_view rel) {
  auto st = agentDir.lstat(rel);
  if (!st) {
    if (st.error().Is(ErrorCode::kNotFound)) return std::optional<OldFile>();
    return Fail(st.error());
  }
  const std::string path = agentDir.pathOf(rel);
  if (S_ISLNK(st->st_mode)) return Fail(path + ": is a symbolic link");
  if (!S_ISREG(st->st_mode)) return Fail(path + ": not a regular file");
  auto file = agentDir.openFile(rel, O_RDONLY);
  if (!file) return Fail(file.error());
  auto opened = file->stat();
  if (!opened) return Fail(opened.error());
  if (opened->st_nlink != 1) {
    return Fail(path + ": has " + std::to_string(opened->st_nlink) + " hard links");
  }
  auto bytes = file->readAllSecure(kMaxMoveBytes);
  if (!bytes) return Fail(bytes.error());
  OldFile out{std::string(rel), std::move(*bytes), opened->st_uid, opened->st_mode};
  return std::optional<OldFile>(std::move(out));
}

bool HasOldWallet(const base::Dir& agentDir) {
  if (agentDir.exists(kWalletKeyFile)) return true;
  for (std::string_view f : kWalletFiles) {
    if (agentDir.exists(f)) return true;
  }
  return false;
}

std::string_view AddressInDoc(const nlohmann::json& doc) {
  const auto it = doc.find("address");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Checks a wallet of the old layout and writes it whole as into/<name>: in a staging
// directory first, renamed to its name only when complete. Gives the files to remove from the
// agent directory afterwards.
Result<std::vector<std::string>> MoveOne(const base::Dir& agentDir, const base::Dir& into,
                                         const std::string& name, const SecureBytes* passphrase) {
  std::vector<OldFile> files;
  std::optional<OldFile> key;
  for (std::string_view rel : kWalletFiles) {
    auto f = TakeOld(agentDir, rel);
    if (!f) return Fail(f.error());
    if (*f) files.push_back(std::move(**f));
  }
  if (auto k = TakeOld(agentDir, kWalletKeyFile); !k) {
    return Fail(k.error());
  } else if (*k) {
    key = std::move(**k);
  }

  // The wallet the document names, if any: only that key moves with it. A key that no
  // document names (made for an agent whose wallet was never created) stays behind, and the
  // wallet gets a fresh key in custody when it is created: such a key could have been put there
  // by anyone who could write the agent directory.
  const std::string keyPath = agentDir.pathOf(kWalletKeyFile);
  std::string docAddress;
  for (const OldFile& f : files) {
    if (f.rel != "wallet.json") continue;
    const auto doc = nlohmann::json::parse(f.bytes.view(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return Fail(agentDir.pathOf(f.rel) + ": not a wallet document");
    }
    docAddress = std::string(AddressInDoc(doc));
    if (!docAddress.empty() && !key) {
      return Fail(agentDir.pathOf(f.rel) + ": names wallet " + docAddress + ", but " + keyPath +
                  " is missing");
    }
  }
  if (key && docAddress.empty()) {
    base::Notice("left the wallet key " + keyPath + " behind: no wallet.json names it, and " +
                 name + " gets a new wallet key in root's custody when its wallet is created");
    key.reset();
  }
  std::string keyAddress;
  if (key) {
    auto parsed = keys::detail::ParseKeyFile(key->bytes.view());
    if (!parsed) return Fail(keyPath + ": " + parsed.error().text);
    parsed->key.wipe();
    if (parsed->kdf == "scrypt" && (passphrase == nullptr || passphrase->empty())) {
      return Fail(ErrorCode::kNeedsPassphrase,
                  keyPath +
                      ": the wallet key is encrypted; its passphrase (--passphrase-file) "
                      "is needed to move the wallet of " +
                      name + " into root's custody");
    }
    auto opened = keys::detail::OpenKeyFile(key->bytes.view(), "wallet", passphrase);
    if (!opened) {
      if (opened.error().Is(ErrorCode::kPassphraseRefused)) return Fail(opened.error());
      return Fail(keyPath + ": " + opened.error().text);
    }
    keyAddress = opened->Address();
    if (base::ToLowerASCII(docAddress) != base::ToLowerASCII(keyAddress)) {
      return Fail(keyPath + ": its address " + keyAddress + " is not the wallet's address " +
                  docAddress + " in wallet.json");
    }
  }

  const std::string staging = ".new-" + name;
  if (into.exists(staging)) {
    if (auto st = into.removeTree(staging); !st) return Fail(st.error());
  }
  auto home = into.makeSub(staging, kHomeMode, /*mustBeNew=*/true);
  if (!home) return Fail(home.error());
  for (const OldFile& f : files) {
    if (auto st = home->writeAtomic(f.rel, f.bytes.view(), kFileMode, {.noReplace = true}); !st) {
      return Fail(st.error());
    }
  }
  if (key) {
    auto keysDir = home->makeSub(kWalletKeysDir, kHomeMode);
    if (!keysDir) return Fail(keysDir.error());
    if (auto st =
            keysDir->writeAtomic("wallet.key", key->bytes.view(), kFileMode, {.noReplace = true});
        !st) {
      return Fail(st.error());
    }
    if (auto st = keysDir->sync(); !st) return Fail(st.error());
  }
  if (auto st = home->sync(); !st) return Fail(st.error());
  if (::renameat2(into.fd(), staging.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(SysError("rename", into.pathOf(staging), errno));
  }
  if (auto st = into.sync(); !st) return Fail(st.error());

  std::vector<std::string> moved;
  for (const OldFile& f : files) moved.push_back(f.rel);
  if (key) {
    moved.emplace_back(kWalletKeyFile);
    // The service account owned the agent directory, so it could read the key whatever the
    // file's own mode said, unless root owned the file and kept it to itself.
    if (key->uid != ::geteuid() || (key->mode & 044) != 0) {
      const std::string who =
          key->uid != ::geteuid() ? AccountOf(key->uid) : std::string("other accounts");
      base::Notice(
          "the wallet key of " + name + " (" + keyAddress + ") could be read by " + who +
          " before it moved into root's custody: treat it as exposed and move the wallet's "
          "funds to a new wallet");
    }
  }
  return moved;
}

void RemoveOld(const base::Dir& agentDir, const std::vector<std::string>& moved) {
  for (const std::string& rel : moved) (void)agentDir.remove(rel);
}

// Once per data root, before any agent of this layout exists: every agent's wallet of the old
// layout moves into its home (each whole or not at all), and an agent whose wallet could not be
// moved is noted. Afterwards only noted agents are ever moved, so that wallet files planted in
// an agent directory later are never taken into custody.
Status ConvertOnce(const base::Dir& root, const base::Dir& wallets, const SecureBytes* passphrase) {
  if (wallets.exists(kConvertedMark)) return {};
  if (auto locked = wallets.lockSelf(); !locked) return Fail(locked.error());
  if (wallets.exists(kConvertedMark)) return {};
  auto entries = root.list();
  if (!entries) return Fail(entries.error());
  for (const base::Entry& e : *entries) {
    if (!e.isDir() || !ValidateName(e.name) || wallets.exists(e.name)) continue;
    auto agentDir = root.sub(e.name);
    if (!agentDir || !agentDir->exists("meta.json") || !HasOldWallet(*agentDir)) continue;
    auto moved = MoveOne(*agentDir, wallets, e.name, passphrase);
    if (moved) {
      RemoveOld(*agentDir, *moved);
      base::Notice("moved the wallet of " + e.name +
                   " into root's custody: " + wallets.pathOf(e.name));
      continue;
    }
    auto unmoved = OpenOrMake(wallets, kUnmovedDir, /*make=*/true, e.name);
    if (!unmoved) return Fail(unmoved.error());
    if (auto st = unmoved->writeAtomic(e.name, "", kFileMode); !st) return Fail(st.error());
    base::Notice("the wallet of " + e.name + " stays in " + agentDir->path() +
                 " until it can be moved into root's custody: " + moved.error().text);
  }
  return wallets.writeAtomic(kConvertedMark, "", kFileMode);
}

// An agent noted by the conversion gets its wallet moved now.
Result<bool> MoveNoted(const base::Dir& root, const base::Dir& wallets, const std::string& name,
                       const SecureBytes* passphrase) {
  const std::string note = base::JoinPath(kUnmovedDir, name);
  if (!wallets.exists(note)) return false;
  auto agentDir = root.sub(name);
  if (!agentDir) return Fail(agentDir.error());
  auto moved = MoveOne(*agentDir, wallets, name, passphrase);
  if (!moved) return Fail(moved.error());
  (void)wallets.remove(note);
  RemoveOld(*agentDir, *moved);
  base::Notice("moved the wallet of " + name + " into root's custody: " + wallets.pathOf(name));
  return true;
}

}  // namespace

Result<base::Dir> OpenWalletHome(const Layout& layout, const SecureBytes* passphrase, bool create) {
  if (auto st = ValidateName(layout.Name); !st) return Fail(st.error());
  const std::string& name = layout.Name;
  auto root = base::Dir::Open(RootOrDefault(layout.Root));
  if (!root) return Fail(root.error());
  // The data root keeps its mode (the services pass through it to their directories).
  if (auto st = CheckCustody(*root, name); !st) return Fail(st.error());

  auto wallets = root->sub(kWalletsDir);
  if (!wallets && wallets.error().Is(ErrorCode::kNotFound) && !create) {
    auto agentDir = root->sub(name);
    if (!agentDir || !HasOldWallet(*agentDir)) {
      return Fail(SysError("open", root->pathOf(kWalletsDir), ENOENT));
    }
  }
  wallets = OpenOrMake(*root, kWalletsDir, /*make=*/true, name);
  if (!wallets) return Fail(wallets.error());
  if (auto st = ConvertOnce(*root, *wallets, passphrase); !st) return Fail(st.error());

  auto home = wallets->sub(name);
  if (home || !home.error().Is(ErrorCode::kNotFound)) return Guarded(std::move(home), name);
  // Made once, by whoever comes first; the others wait and open it.
  if (auto locked = wallets->lockSelf(); !locked) return Fail(locked.error());
  home = wallets->sub(name);
  if (home || !home.error().Is(ErrorCode::kNotFound)) return Guarded(std::move(home), name);
  auto moved = MoveNoted(*root, *wallets, name, passphrase);
  if (!moved) return Fail(moved.error());
  if (!*moved && !create) return Fail(home.error());
  return OpenOrMake(*wallets, name, /*make=*/true, name);
}

void PrepareWallets(std::string_view root) {
  auto dir = base::Dir::Open(RootOrDefault(root));
  if (!dir || !CheckCustody(*dir, "")) return;
  auto wallets = OpenOrMake(*dir, kWalletsDir, /*make=*/true, "");
  if (wallets) (void)ConvertOnce(*dir, *wallets, nullptr);
}

Status EnsureWallet(const Layout& layout, const SecureBytes* passphrase) {
  auto home = OpenWalletHome(layout, passphrase, /*create=*/true);
  if (!home) return Fail(home.error());
  auto keysDir = OpenOrMake(*home, kWalletKeysDir, /*make=*/true, layout.Name);
  if (!keysDir) return Fail(keysDir.error());
  keys::Store store(std::move(*keysDir));
  if (store.Exists("wallet")) return {};

  // Sealed exactly when the ledger key is, with the same passphrase.
  auto agentDir = OpenDir(layout);
  if (!agentDir) return Fail(agentDir.error());
  auto ledgerKeys = agentDir->sub("keys");
  if (!ledgerKeys) return Fail(ledgerKeys.error());
  keys::Store ledgerStore(std::move(*ledgerKeys));
  auto encrypted = ledgerStore.Encrypted("ledger");
  if (!encrypted) return Fail(encrypted.error());
  const SecureBytes* seal = nullptr;
  if (*encrypted) {
    if (passphrase == nullptr || passphrase->empty()) {
      return Fail(ErrorCode::kNeedsPassphrase,
                  "the ledger key of " + layout.Name +
                      " is encrypted, and its wallet key is sealed with the same passphrase");
    }
    auto ledgerKey = ledgerStore.Open("ledger", passphrase);
    if (!ledgerKey) return Fail(ledgerKey.error());
    seal = passphrase;
  }
  auto key = store.Create("wallet", seal);
  // Made by another process between the test and the creation: the same outcome.
  if (!key && !key.error().Is(ErrorCode::kKeyFileExists)) return Fail(key.error());
  return {};
}

}  // namespace zarn::agent
