// The test deployment: the executables of a build configured with tests/deploy/settings.cmake
// (made by scripts/test), its key material, and the one fixed port its settings name.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/feed_server.hpp"
#include "support/peers.hpp"
#include "support/port_lock.hpp"
#include "zarn_test_paths.hpp"

#ifndef ZARN_DEPLOY_BUILD
#define ZARN_DEPLOY_BUILD ""
#endif

namespace zarn::testing::deploy {

inline constexpr int kPort = ZARN_DEPLOY_PORT;
// The port of the paywall's facilitator its settings name on 127.0.0.1 (the x402 interop suite
// serves the reference facilitator there; tests that listen on it hold the ctest resource lock
// "facilitator-port" and a PortFileLock).
inline constexpr int kFacilitatorPort = ZARN_DEPLOY_FACILITATOR_PORT;

inline std::string Build() { return ZARN_DEPLOY_BUILD; }
inline std::string Agent() { return Build() + "/zarn-agent"; }
inline std::string Release() { return Build() + "/tools/release/zarn-release"; }
// A file of tests/deploy: ca.pem, server.pem, server-key.pem, feed-test-key.pem,
// feed-rotation-test-key.pem.
inline std::string File(const std::string& name) {
  return std::string(ZARN_SOURCE_DIR) + "/tests/deploy/" + name;
}
inline FeedServer::TLS ServerTLS() { return {File("server.pem"), File("server-key.pem")}; }
// Where the deployment's executable finds the programs it runs as root (systemctl, the graphics
// tools): its settings name this directory of its build, which tests fill with their stand-ins.
inline std::string StandInDir() { return Build() + "/stand-ins"; }

// Why the deployment's executables cannot be used here, or empty.
inline std::string Missing() {
  if (Build().empty()) {
    return "no test deployment build (scripts/test makes one; configure with -DZARN_DEPLOY_BUILD)";
  }
  for (const std::string& exe : {Agent(), Release()}) {
    if (::access(exe.c_str(), X_OK) != 0) return exe + " is missing";
  }
  return "";
}

// Holds the deployment's port for this process (see PortFileLock).
class PortLock : public PortFileLock {
 public:
  explicit PortLock(std::chrono::seconds wait = std::chrono::seconds(600))
      : PortFileLock(kPort, wait) {}
};

}  // namespace zarn::testing::deploy
