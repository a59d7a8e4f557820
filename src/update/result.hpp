// The outcome of the last update run, kept in update-result.json in the data root so that the
// restarted agent services can report it to the ledger (until one marks it reported) and
// upgrade-now can print it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/dir.hpp"
#include "base/error.hpp"

namespace zarn::update {

inline constexpr std::string_view kResultFile = "update-result.json";
inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeRolledBack = "rolled-back";

struct ResultDoc {
  std::string From;     // installed version before the run
  std::string To;       // the release the run installed or tried to install
  std::string Outcome;  // kOutcomeOK or kOutcomeRolledBack
  bool Reported = false;
};

struct LoadedResult {
  ResultDoc doc;
  bool found = false;
  std::optional<Error> err;
};

// <root>/update-result.json
std::string pathOf(std::string_view root);

// Writes the record (mode 0644), creating the data root (0755) when missing. The updater runs
// as root and writes a new file that it hands to owner (the service account), so that the
// services can mark it reported; no link or hard link at the name is ever written through.
Status writeResult(const std::string& root, std::string_view from, std::string_view to,
                   std::string_view outcome, bool reported,
                   std::optional<base::Owner> owner = std::nullopt);

// A missing file is found = false without error; an unreadable or malformed one is found =
// false with the error. Unknown keys are ignored, missing ones stay empty.
LoadedResult LoadResult(const std::string& root);

// Rewrites an existing record in place with reported = true (its owner and inode stay); no
// file means nothing to do.
Status MarkReported(const std::string& root);

}  // namespace zarn::update
