// The version floor: the newest release this machine has run, kept by root in the data root as
// version-floor.json. A feed that offers anything older is refused even when its manifest is
// correctly signed (an old manifest replayed by a host, or a mirror that went back), also after
// the executable in place went back to an older release. Only the updater writes the record, in
// one atomic step; a file at its name that it did not write is never believed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"
#include "update/feed.hpp"

namespace zarn::update {

inline constexpr std::string_view kFloorFile = "version-floor.json";

struct Floor {
  std::string Version;  // empty when nothing is recorded
  // Why a file at the record's name was passed over, or empty: a symbolic link, something that
  // is not a regular file, or a file that is not the updater's own (another owner, writable by
  // others, linked elsewhere).
  std::string Ignored;
};

// Reads the record from the data root (a missing data root or record: nothing recorded). A file
// of the updater's own that cannot be read or names no version is an error: the record is
// never guessed.
Result<Floor> LoadFloor(const std::string& dataRoot);

// Records `version` unless the record already names one at least as new, and returns what is
// recorded afterwards (Ignored set when a file that was not believed was replaced). The record is
// written atomically (a temporary file, flushed, renamed) with mode 0644, the data root made
// (0755) when missing. A text that is not a version records nothing.
Result<Floor> RaiseFloor(const std::string& dataRoot, std::string_view version);

// The log line of a release older than the floor, or nothing (also for an empty floor).
std::optional<std::string> BelowFloorLine(const Manifest& m, std::string_view floor);

}  // namespace zarn::update
