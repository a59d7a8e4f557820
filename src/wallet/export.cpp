#include "wallet/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "wallet/wallet.hpp"

namespace zarn::wallet {
namespace {

// The keystore file the operator named: its directory is the operator's choice, but what is
// there already must be a regular file (never a link, FIFO or device, nor one with another hard
// link). The keystore goes into a new 0600 file beside it that then takes its name, so that an
// export that dies part way leaves the old file or the whole keystore, never a piece of one.
Status WriteKeystoreFile(const std::string& path, std::string_view json) {
  auto dir = base::Dir::Open(base::DirName(path));
  if (!dir) return Fail(dir.error());
  const std::string name = base::BaseName(path);
  if (dir->exists(name)) {
    auto old = dir->openFile(name, O_WRONLY);
    if (!old) return Fail(old.error());
  }
  std::string bytes(json);
  bytes.push_back('\n');
  return dir->writeAtomic(name, bytes, 0600, {.owner = base::Owner{::geteuid(), ::getegid()}});
}

}  // namespace

void zeroECDSA(eth::Key* key) {
  if (key != nullptr) key->wipe();
}

Result<std::string> encryptKeystore(const eth::Key& key, const SecureBytes& exportPassphrase,
                                    const eth::KeystoreCosts& costs) {
  SecureBytes scalar = key.Scalar();
  auto object = eth::Key::FromScalar(scalar);
  scalar.wipe();
  if (!object) return Fail(object.error());
  auto out = eth::EncryptKeystore(*object, exportPassphrase, costs);
  zeroECDSA(&*object);
  return out;
}

Status audit(const base::Dir& dir, Time t, std::string_view kind, std::string_view address) {
  auto file = dir.openFile(kAuditFile, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return Fail(file.error());
  if (auto st = file->chmod(0600); !st) return st;
  std::string line = UTCText(t);
  line.push_back('\t');
  line.append(kind);
  line.push_back('\t');
  line.append(address);
  // One write: concurrent exports never interleave a line, and a line an export killed part
  // way left unfinished is never continued.
  if (auto st = file->appendLine(line); !st) return st;
  return file->sync();
}

Result<ExportResult> ExportKey(const ExportOptions& o) {
  auto pair = openPair(o.Root, o.Name, o.Passphrase);
  if (!pair) return Fail(pair.error());
  ExportResult out;
  out.Address = eth::AddressOf(pair->WalletKey);
  const Time when = o.At == Time{} ? std::chrono::system_clock::now() : o.At;

  if (o.Raw) {
    if (!o.Acknowledged) return Fail("raw export needs --i-understand-raw-key");
    if (!o.Terminal) return Fail("a raw key is only printed on a terminal");
    SecureBytes text = eth::ScalarHex(pair->WalletKey.Scalar());
    if (auto st = audit(pair->Home, when, "raw", out.Address); !st) return Fail(st.error());
    out.Kind = "raw";
    out.Data = std::move(text);
    return out;
  }

  if (o.ExportPassphrase == nullptr || o.ExportPassphrase->empty()) {
    return Fail("an export passphrase file is required");
  }
  auto keystore = encryptKeystore(pair->WalletKey, *o.ExportPassphrase, o.Costs);
  if (!keystore) return Fail(keystore.error());
  // The audit line is on disk before the keystore leaves the process in any form.
  if (auto st = audit(pair->Home, when, "keystore", out.Address); !st) return Fail(st.error());
  if (!o.OutPath.empty()) {
    if (auto st = WriteKeystoreFile(o.OutPath, *keystore); !st) return Fail(st.error());
  }
  out.Kind = "keystore";
  out.OutPath = o.OutPath;
  out.Data = SecureBytes(std::string_view(*keystore));
  return out;
}

}  // namespace zarn::wallet
