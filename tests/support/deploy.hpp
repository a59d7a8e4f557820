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

#ifndef ZARN_DEPLOY_BUILD
#define ZARN_DEPLOY_BUILD ""
#endif

namespace zarn::testing::deploy {

inline constexpr int kPort = ZARN_DEPLOY_PORT;
#ifdef ZARN_DEPLOY_FACILITATOR_PORT
// The deployment's x402 facilitator (http on 127.0.0.1).
inline constexpr int kFacilitatorPort = ZARN_DEPLOY_FACILITATOR_PORT;
#endif

inline std::string Build() { return ZARN_DEPLOY_BUILD; }
inline std::string Agent() { return Build() + "/zarn-agent"; }
inline std::string Release() { return Build() + "/tools/release/zarn-release"; }
// A file of tests/deploy: ca.pem, server.pem, server-key.pem, feed-test-key.pem.
inline std::string File(const std::string& name) {
  return std::string(ZARN_SOURCE_DIR) + "/tests/deploy/" + name;
}
inline FeedServer::TLS ServerTLS() { return {File("server.pem"), File("server-key.pem")}; }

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

// Holds one of the deployment's ports (by default the ledger's) for this process. The ctest resource lock keeps one test run's
// tests apart; this lock file does the same for test runs of other checkouts on the machine.
class PortLock {
 public:
  explicit PortLock(int port = kPort, std::chrono::seconds wait = std::chrono::seconds(600)) {
    const std::string path = "/tmp/zarn-deploy-port-" + std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held_ = fd_ >= 0;
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace zarn::testing::deploy
