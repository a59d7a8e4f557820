// A fixed loopback port that tests of several checkouts on one machine may want at once. The
// ctest resource lock keeps one test run's tests apart; this lock file does the same for test
// runs of other checkouts.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace zarn::testing {

class PortFileLock {
 public:
  explicit PortFileLock(int port, std::chrono::seconds wait = std::chrono::seconds(600)) {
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
  ~PortFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortFileLock(const PortFileLock&) = delete;
  PortFileLock& operator=(const PortFileLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace zarn::testing
