// Interop tests need independent software (node and the npm packages of tests/interop). On a
// developer's machine without it they are skipped; in CI (the CI variable set) a missing peer
// fails the test, so a broken installation can never pass as green.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

// The first executable of that name on PATH.
inline std::optional<std::string> FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

inline bool InCI() {
  const char* ci = std::getenv("CI");  // NOLINT(concurrency-mt-unsafe)
  return ci != nullptr && *ci != '\0';
}

// Why the peers cannot run here: node missing, or one of the npm packages of interopDir.
inline std::string MissingPeer(const std::string& interopDir,
                               const std::vector<std::string>& packages) {
  if (!FindInPath("node")) return "node is not installed";
  for (const auto& p : packages) {
    if (!std::filesystem::exists(interopDir + "/node_modules/" + p + "/package.json")) {
      return p + " is missing: run `npm ci` in tests/interop (scripts/install-deps does it)";
    }
  }
  return "";
}

}  // namespace zarn::testing

// Skips the test (fails it in CI) when reason is not empty.
#define ZARN_REQUIRE_PEERS(reason)                                         \
  do {                                                                     \
    const std::string zarn_missing_peer = (reason);                        \
    if (!zarn_missing_peer.empty()) {                                      \
      if (::zarn::testing::InCI()) FAIL() << zarn_missing_peer << " (CI)"; \
      GTEST_SKIP() << zarn_missing_peer;                                   \
    }                                                                      \
  } while (0)
