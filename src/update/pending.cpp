// The marker of an update under way, in its backup directory (root's only).
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "update/install.hpp"

namespace zarn::update {
namespace {

constexpr std::size_t kMaxPendingBytes = 4096;

}  // namespace

Status writePending(const base::Dir& backupDir, const Pending& p) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["from"] = p.From;
  doc["to"] = p.To;
  doc["sha256"] = p.NewSHA256;
  doc["state"] = p.State;
  if (auto st = backupDir.writeAtomic(kPendingFile, base::DumpFileJSON(doc), 0600); !st) return st;
  // The marker must be on disk before the executable is replaced.
  return backupDir.sync();
}

Status clearPending(const base::Dir& backupDir) {
  if (auto st = backupDir.remove(kPendingFile); !st && !st.error().Is(ErrorCode::kNotFound)) {
    return st;
  }
  return backupDir.sync();
}

Result<std::optional<std::pair<BackupDir, Pending>>> findPending(const std::string& dataRoot) {
  using Found = std::optional<std::pair<BackupDir, Pending>>;
  auto root = base::Dir::Open(dataRoot);
  if (!root) {
    if (root.error().Is(ErrorCode::kNotFound)) return Found();
    return Fail(root.error());
  }
  auto backups = root->sub(kBackupsDir);
  if (!backups) {
    if (backups.error().Is(ErrorCode::kNotFound)) return Found();
    return Fail(backups.error());
  }
  auto entries = backups->list();
  if (!entries) return Fail(entries.error());
  // The newest backup with a marker: an older marker belongs to a run that a later one
  // already superseded.
  for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
    if (!e->isDir() || !IsStamp(e->name)) continue;
    auto dir = backups->sub(e->name);
    if (!dir) return Fail(dir.error());
    auto text = dir->read(kPendingFile, kMaxPendingBytes);
    if (!text) {
      if (text.error().Is(ErrorCode::kNotFound)) continue;
      return Fail(text.error());
    }
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    auto field = [&](const char* key) -> std::string {
      if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return "";
      return doc[key].get<std::string>();
    };
    Pending p{field("from"), field("to"), field("sha256"), field("state")};
    if (p.To.empty() || (p.State != kStateInstalling && p.State != kStateRollingBack)) {
      return Fail("unreadable " + dir->pathOf(kPendingFile));
    }
    return Found(std::make_pair(BackupDir{dir->path(), std::move(*dir)}, std::move(p)));
  }
  return Found();
}

}  // namespace zarn::update
