#include "update/floor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace zarn::update {
namespace {

constexpr std::size_t kMaxFloorBytes = 4096;
constexpr mode_t kFloorMode = 0644;
constexpr mode_t kRootMode = 0755;

// Only a regular file of one link that root (or this process's own account, the only writer of
// a data root of its own) owns and no one else may write can have come from the updater:
// anything else at the name is passed over.
std::string NotOurs(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & 022) != 0) return "writable by others";
  if (st.st_nlink != 1) return "linked elsewhere";
  return {};
}

Result<Floor> load(const base::Dir& root) {
  auto f = root.openFile(kFloorFile, O_RDONLY);
  if (!f) {
    if (f.error().Is(ErrorCode::kNotFound)) return Floor{};
    // A link, a FIFO, a directory: refused by the open, and never ours.
    auto st = root.lstat(kFloorFile);
    if (st && S_ISLNK(st->st_mode)) return Floor{{}, "a symbolic link"};
    if (st && !S_ISREG(st->st_mode)) return Floor{{}, "not a regular file"};
    return Fail(f.error());
  }
  auto st = f->stat();
  if (!st) return Fail(st.error());
  if (std::string why = NotOurs(*st); !why.empty()) return Floor{{}, std::move(why)};
  auto text = f->readAll(kMaxFloorBytes);
  if (!text) return Fail(text.error());
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  auto it = doc.is_object() ? doc.find("version") : doc.end();
  if (!doc.is_object() || it == doc.end() || !it->is_string() ||
      !IsVersion(it->get<std::string>())) {
    return Fail(root.pathOf(kFloorFile) +
                ": names no version (remove it to record the running one)");
  }
  return Floor{it->get<std::string>(), {}};
}

}  // namespace

Result<Floor> LoadFloor(const std::string& dataRoot) {
  auto root = base::Dir::Open(dataRoot);
  if (!root) {
    if (root.error().Is(ErrorCode::kNotFound)) return Floor{};
    return Fail(root.error());
  }
  return load(*root);
}

Result<Floor> RaiseFloor(const std::string& dataRoot, std::string_view version) {
  auto root = base::Dir::Make(dataRoot, kRootMode);
  if (!root) return Fail(root.error());
  auto floor = load(*root);
  if (!floor) return floor;
  const bool believed = floor->Ignored.empty();
  if (!IsVersion(version) ||
      (believed && !floor->Version.empty() && CompareVersions(floor->Version, version) >= 0)) {
    return floor;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = std::string(base::TrimView(version));
  // The writer's own, whoever owns the data root: that is what load() believes.
  const base::WriteOptions own{.owner = base::Owner{::geteuid(), ::getegid()}};
  if (auto st = root->writeAtomic(kFloorFile, base::DumpFileJSON(doc), kFloorMode, own); !st) {
    return Fail(st.error());
  }
  // The rename on disk too: a floor that a power cut takes back is no floor.
  if (auto st = root->sync(); !st) return Fail(st.error());
  return Floor{doc["version"].get<std::string>(), std::move(floor->Ignored)};
}

std::optional<std::string> BelowFloorLine(const Manifest& m, std::string_view floor) {
  if (floor.empty() || CompareVersions(m.Version, floor) >= 0) return std::nullopt;
  return "feed version " + m.Version + " is older than " + std::string(floor) +
         ", which ran here before; refused";
}

}  // namespace zarn::update
